#include "platform/WorkerTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/WaitAny.h"

namespace sdr::platform {
namespace {

using Outcome = WorkerTask::StartOutcome;
using StopOutcome = WorkerTask::StopOutcome;

// A body that runs until stopped or released; a stopped run returns the negated code.
struct Gate {
  Event release;
  std::atomic<bool> entered{false};
  WorkerTask::Body Body(int code) {
    return [this, code](const Event& stop) {
      entered = true;
      const int fds[] = {stop.fd(), release.fd()};
      return WaitAny(fds, -1) == 0 ? -code : code;
    };
  }
};

void WaitUntilEnded(const WorkerTask& task) {
  for (int i = 0; i < 30000 && task.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(WorkerTask, RunsKeepsItsResultAndAnswersStillRunning) {
  WorkerTask task;
  Gate gate;
  EXPECT_EQ(task.Result(), 0);
  EXPECT_FALSE(task.Running());
  ASSERT_TRUE(task.Start(gate.Body(5)));
  EXPECT_TRUE(task.Running());
  EXPECT_EQ(task.TryStart(gate.Body(6)), Outcome::StillRunning);

  gate.release.Set();
  WaitUntilEnded(task);
  EXPECT_FALSE(task.Running());
  EXPECT_EQ(task.Result(), 5);

  // A finished run is reaped by the next start.
  gate.release.Reset();
  ASSERT_TRUE(task.Start(gate.Body(7)));
  gate.release.Set();
  WaitUntilEnded(task);
  EXPECT_EQ(task.Result(), 7);
}

TEST(WorkerTask, StopSetsTheStopEventAndJoins) {
  WorkerTask task;
  Gate gate;
  EXPECT_EQ(task.TryStop(), StopOutcome::NotRunning);
  ASSERT_TRUE(task.Start(gate.Body(3)));
  EXPECT_EQ(task.TryStop(), StopOutcome::Stopped);
  EXPECT_FALSE(task.Running());
  EXPECT_EQ(task.Result(), -3);  // the body saw the stop
  EXPECT_TRUE(task.StopEvent().IsSet());

  // A new start resets the stop event.
  ASSERT_TRUE(task.Start(gate.Body(4)));
  EXPECT_FALSE(task.StopEvent().IsSet());
  task.Stop();
  EXPECT_EQ(task.Result(), -4);
}

TEST(WorkerTask, WaitedStartFinishesOrTimesOutAndHoldsOthersOffMeanwhile) {
  WorkerTask task;
  Gate gate;
  gate.release.Set();
  EXPECT_EQ(task.TryStart(gate.Body(2), 30000), Outcome::Finished);
  EXPECT_EQ(task.Result(), 2);

  gate.release.Reset();
  gate.entered = false;
  std::atomic<bool> waiting{true};
  std::thread starter([&] {
    EXPECT_EQ(task.TryStart(gate.Body(9), 400), Outcome::TimedOut);
    waiting = false;
  });
  while (!gate.entered) std::this_thread::yield();
  // While the waited start holds the lock, others are answered at once.
  if (waiting) {
    EXPECT_EQ(task.TryStart(gate.Body(1)), Outcome::Busy);
  }
  starter.join();
  EXPECT_TRUE(task.Running());  // the run itself goes on
  gate.release.Set();
  WaitUntilEnded(task);
  EXPECT_EQ(task.Result(), 9);
}

TEST(WorkerTask, BusyStopCanStillAskTheRunToEnd) {
  WorkerTask task;
  Gate gate;
  std::atomic<Outcome> outcome{Outcome::Started};
  std::thread starter([&] { outcome = task.TryStart(gate.Body(8), 60000); });
  while (!gate.entered) std::this_thread::yield();
  // Lock held by the waited start: no waiting, but the stop event is set, which ends
  // the run and with it the waited start.
  const StopOutcome stop = task.TryStop(true);
  starter.join();
  if (stop == StopOutcome::Busy) {
    EXPECT_EQ(outcome.load(), Outcome::Finished);
  }
  EXPECT_EQ(task.Result(), -8);
}

TEST(WorkerTask, AThrowingBodyEndsWithAFailureCode) {
  WorkerTask task;
  ASSERT_TRUE(task.Start([](const Event&) -> int { throw std::runtime_error("boom"); }));
  task.Stop();
  EXPECT_EQ(task.Result(), -1);
}

TEST(WorkerTask, DestructionStopsARunningTask) {
  std::atomic<bool> sawStop{false};
  {
    WorkerTask task;
    ASSERT_TRUE(task.Start([&](const Event& stop) {
      sawStop = stop.Wait(-1);
      return 0;
    }));
  }
  EXPECT_TRUE(sawStop.load());
}

}  // namespace
}  // namespace sdr::platform
