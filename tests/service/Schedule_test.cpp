/*
 * Checks the schedule planning, which takes a ScheduleState and the current time and returns the
 * next due time, how long to wait and whether to start a synchronization now. PlanAtStart and
 * PlanAfterChange only plan; PlanAtTimeout is the one that may start a run. After failures,
 * RetryMinutes sets the backoff and is counted from the last failure. The retention day comes from
 * LocalDayNumber.
 */
#include "service/Schedule.h"

#include <gtest/gtest.h>

namespace sdr::service {
namespace {

constexpr TDateTime kNow = 46000.5;  // some local noon
// TDateTime counts days, so one second is 1/86400 of a day, and the .5 of kNow is midday.
constexpr double kSecond = 1.0 / 86400.0;

TEST(Schedule, PlansTheNextWaitFromTheLastSynchronization) {
  struct Case {
    const char* name;
    ScheduleState state;
    bool atTimeout;
    TDateTime expectedNext;
    int expectedWaitMs;
    bool expectedStart;
  };
  // The second value is the interval in minutes; with 60, a run 3570 s ago makes next now + 30 s,
  // so the wait is 30000 ms rather than the 60000 ms cap. Never synchronized gives next 0 + 3600
  // s, long past, so the run is due with a one-second wait.
  const Case cases[] = {
      {"never synchronized: first run a second after start",
       {true, 60, 0, 0},
       false,
       3600 * kSecond,
       1000,
       false},
      {"automatic off: no next, wake every minute", {false, 60, kNow, 0}, false, 0, 60000, false},
      {"automatic off at time-out: nothing starts", {false, 60, 0, 0}, true, 0, 60000, false},
      {"next within the minute: wait exactly until then",
       {true, 60, kNow - 3570 * kSecond, 0},
       false,
       kNow + 30 * kSecond,
       30000,
       false},
      {"next far away: wait at most a minute",
       {true, 60, kNow, 0},
       false,
       kNow + 3600 * kSecond,
       60000,
       false},
      {"due at time-out: start now, look again in a minute",
       {true, 60, kNow - 3601 * kSecond, 0},
       true,
       kNow - 1 * kSecond,
       60000,
       true},
      {"interval 0 after a success: due again a second later",
       {true, 0, kNow, 0},
       false,
       kNow,
       1000,
       false},
      {"interval 0 at time-out: start", {true, 0, kNow, 0}, true, kNow, 60000, true},
      {"not yet due at time-out: no start",
       {true, 60, kNow - 3590 * kSecond, 0},
       true,
       kNow + 10 * kSecond,
       10000,
       false},
      // The clock went back a day (a dead battery, a manual change): correct it now.
      {"last synchronization in the future: due a second after start",
       {true, 60, kNow + 1.0, 0},
       false,
       kNow,
       1000,
       false},
      {"last synchronization in the future at time-out: start now",
       {true, 60, kNow + 1.0, 0},
       true,
       kNow,
       60000,
       true},
  };
  for (const Case& c : cases) {
    const ScheduleStep step =
        c.atTimeout ? PlanAtTimeout(c.state, kNow) : PlanAfterChange(c.state, kNow);
    // 1e-9 days is under a tenth of a millisecond, and waits may differ by 1 ms.
    EXPECT_NEAR(step.next, c.expectedNext, 1e-9) << c.name;
    EXPECT_NEAR(step.waitMs, c.expectedWaitMs, 1) << c.name;
    EXPECT_EQ(step.startSynchronization, c.expectedStart) << c.name;
  }
}

TEST(Schedule, EveryStartSynchronizesWhateverTheLastRun) {
  struct Case {
    const char* name;
    ScheduleState state;
    bool expectedStart;
  };
  // The fifth value marks a start still pending, which makes the run due whatever the last
  // synchronization was.
  const Case cases[] = {
      {"synchronized a second ago", {true, 60, kNow - kSecond, 0, true}, true},
      {"synchronized in the future (clock went back)",
       {true, 60, kNow + 3600 * kSecond, 0, true},
       true},
      {"never synchronized", {true, 60, 0, 0, true}, true},
      {"automatic off", {false, 60, kNow - kSecond, 0, true}, false},
  };
  for (const Case& c : cases) {
    const ScheduleStep first = PlanAtStart(c.state, kNow);
    // The start never begins a run itself; it only waits kDueWaitMs.
    EXPECT_FALSE(first.startSynchronization) << c.name;
    if (!c.expectedStart) continue;
    EXPECT_EQ(first.waitMs, kDueWaitMs) << c.name << ": about a second after start";
    // A settings change before that keeps the start's run due.
    EXPECT_EQ(PlanAfterChange(c.state, kNow).waitMs, kDueWaitMs) << c.name;
    const ScheduleStep due = PlanAtTimeout(c.state, kNow + kSecond);
    EXPECT_TRUE(due.startSynchronization) << c.name;
    // The run that starts one second after kNow puts next one interval later, at kNow + 3601 s.
    EXPECT_NEAR(due.next, kNow + 3601 * kSecond, 1e-9) << c.name;
    // Once begun, the last synchronization rules again.
    ScheduleState begun = c.state;
    begun.startPending = false;
    begun.lastSynchronized = kNow;
    EXPECT_FALSE(PlanAtTimeout(begun, kNow + 2 * kSecond).startSynchronization) << c.name;
  }
}

// After failed runs the retry follows the failures, not the last synchronization of an
// earlier start: a boot whose first run failed retries a minute later though the last
// success was a minute before the boot, and a day offline backs off to the interval.
TEST(Schedule, FailedRunsRetrySoonThenBackOffToTheInterval) {
  // The retry waits 1 minute for the first two failures, then doubles (2, 4, up to 32 at the
  // seventh). The eighth would be 64, so the interval of 60 caps it, and an interval of 5 caps it
  // at 5.
  EXPECT_EQ(1, RetryMinutes(1, 60));
  EXPECT_EQ(1, RetryMinutes(2, 60));
  EXPECT_EQ(2, RetryMinutes(3, 60));
  EXPECT_EQ(4, RetryMinutes(4, 60));
  EXPECT_EQ(32, RetryMinutes(7, 60));
  EXPECT_EQ(60, RetryMinutes(8, 60));
  EXPECT_EQ(60, RetryMinutes(1000, 60));
  EXPECT_EQ(5, RetryMinutes(10, 5));

  struct Case {
    const char* name;
    bool synchronizedSinceStart;
    int failedRuns;
    TDateTime lastSynchronized;
    TDateTime lastFailure;
    TDateTime expectedNext;
  };
  // Traced from the last failure, 10 s ago: one failure gives +60 s, so now + 50 s. Three failures
  // give +120 s, so now + 110 s. Forty failures are capped at 3600 s, so now + 3590 s. A success
  // 60 s ago that is newer than the failure gives now - 60 s + 3600 s.
  const Case cases[] = {
      {"boot: the start's run failed, the last success 3 minutes old", false, 1,
       kNow - 180 * kSecond, kNow - 10 * kSecond, kNow + 50 * kSecond},
      {"boot: third failure in a row waits two minutes", false, 3, kNow - 600 * kSecond,
       kNow - 10 * kSecond, kNow + 110 * kSecond},
      {"a day offline: an hour at most", true, 40, kNow - 1.0, kNow - 10 * kSecond,
       kNow + 3590 * kSecond},
      {"synchronized since the failure: the interval from the success", true, 2,
       kNow - 60 * kSecond, kNow - 120 * kSecond, kNow + 3540 * kSecond},
  };
  for (const Case& c : cases) {
    ScheduleState state;
    state.lastSynchronized = c.lastSynchronized;
    state.synchronizedSinceStart = c.synchronizedSinceStart;
    state.failedRuns = c.failedRuns;
    state.lastFailure = c.lastFailure;
    const ScheduleStep step = PlanAfterChange(state, kNow);
    EXPECT_NEAR(step.next, c.expectedNext, 1e-6) << c.name;
    EXPECT_FALSE(PlanAtTimeout(state, kNow).startSynchronization) << c.name;
    // Planned at kNow nothing starts, but one second past the expected next a run does.
    EXPECT_TRUE(PlanAtTimeout(state, c.expectedNext + kSecond).startSynchronization) << c.name;
  }
}

TEST(Schedule, RetentionDayChangesAtLocalMidnight) {
  // 23:59:30 on day 46000 is still that day; 31 s later lies past local midnight.
  const TDateTime beforeMidnight = 46000.0 + (23 * 3600 + 59 * 60 + 30) * kSecond;
  EXPECT_EQ(LocalDayNumber(beforeMidnight), 46000);
  EXPECT_EQ(LocalDayNumber(beforeMidnight + 31 * kSecond), 46001);
}

}  // namespace
}  // namespace sdr::service
