/*
 * Runs one thread per task behind a timed mutex that start and stop only try to take, so a
 * concurrent caller gets Busy instead of waiting. The thread stores result_, then clears running_,
 * then sets finished_, so whoever sees finished_ also sees the result. A thread that ended but was
 * not joined is joined at the next start or at a stop.
 */
#include "platform/WorkerTask.h"

#include <chrono>

namespace sdr::platform {

WorkerTask::~WorkerTask() {
  // The stop event is set before the lock is taken, so a body that a waited start is holding the
  // lock for can end and let the lock go.
  stop_.Set();
  std::lock_guard guard(lock_);
  JoinLocked();
}

void WorkerTask::JoinLocked() {
  if (thread_.joinable()) thread_.join();
}

void WorkerTask::ReapLocked() {
  if (thread_.joinable() && !running_.load()) thread_.join();
}

bool WorkerTask::Running() const {
  return running_.load();
}

WorkerTask::StartOutcome WorkerTask::TryStart(Body body, int waitMs, const WhenLocked& whenLocked) {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return StartOutcome::Busy;
  if (whenLocked) whenLocked();
  if (running_.load()) return StartOutcome::StillRunning;
  ReapLocked();

  stop_.Reset();
  finished_.Reset();
  running_.store(true);
  try {
    thread_ = std::thread([this, body = std::move(body)] {
      int code = 0;
      try {
        code = body(stop_);
      } catch (...) {
        // A task never lets an exception cross its boundary; its code says "failed".
        code = -1;
      }
      result_.store(code);
      running_.store(false);
      finished_.Set();
    });
  } catch (...) {
    // A thread that could not be created leaves running_ false, so later starts are not refused as
    // StillRunning.
    running_.store(false);
    throw;
  }
  if (waitMs <= 0) return StartOutcome::Started;
  if (!finished_.Wait(waitMs)) return StartOutcome::TimedOut;
  JoinLocked();
  return StartOutcome::Finished;
}

WorkerTask::StopOutcome WorkerTask::TryStop(bool setStopWhenBusy, const WhenLocked& whenLocked) {
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) {
    if (setStopWhenBusy) stop_.Set();
    return StopOutcome::Busy;
  }
  if (whenLocked) whenLocked();
  if (!thread_.joinable()) return StopOutcome::NotRunning;
  stop_.Set();
  JoinLocked();
  return StopOutcome::Stopped;
}

void WorkerTask::Stop() {
  stop_.Set();
  std::lock_guard guard(lock_);
  stop_.Set();  // a waiting start may have reset it before we got the lock
  JoinLocked();
}

}  // namespace sdr::platform
