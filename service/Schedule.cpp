#include "service/Schedule.h"

#include <algorithm>
#include <cmath>

#include "platform/Waits.h"

namespace sdr::service {

int LongestWaitMs() {
  return platform::ScaledWaitMs(kLongestWaitMs);
}

namespace {

// A last synchronization after now means the clock went back (a dead clock battery, a
// manual change): that clock needs correcting now, not an interval after a moment it
// has yet to reach again.
TDateTime NextRun(const ScheduleState& state, TDateTime nowLocal) {
  // Failing: since the start nothing synchronized, or the last run failed after the
  // last synchronization.
  if (state.failedRuns > 0 &&
      (!state.synchronizedSinceStart || state.lastFailure >= state.lastSynchronized)) {
    // Scaled like the minute between looks (tests shorten both).
    return state.lastFailure + RetryMinutes(state.failedRuns, state.intervalMinutes) * 60.0 *
                                   platform::WaitScale() / kSecondsPerDay;
  }
  if (state.lastSynchronized > nowLocal) return nowLocal;
  return state.lastSynchronized + state.intervalMinutes * 60.0 / kSecondsPerDay;
}

// Milliseconds from now to a later moment, rounded up so a wait never ends early.
int WaitUntil(TDateTime nowLocal, TDateTime moment) {
  const double ms = std::ceil((moment - nowLocal) * kMsPerDay);
  return static_cast<int>(std::clamp(ms, 1.0, static_cast<double>(LongestWaitMs())));
}

}  // namespace

int RetryMinutes(int failedRuns, int intervalMinutes) {
  const int interval = std::max(1, intervalMinutes);
  if (failedRuns <= 2) return 1;
  const int doublings = std::min(failedRuns - 2, 20);
  return static_cast<int>(std::min<long long>(1LL << doublings, interval));
}

ScheduleStep PlanAfterChange(const ScheduleState& state, TDateTime nowLocal) {
  ScheduleStep step;
  if (!state.autoSynchronize) return step;
  if (state.startPending) return PlanAtStart(state, nowLocal);
  step.next = NextRun(state, nowLocal);
  step.waitMs = step.next > nowLocal ? WaitUntil(nowLocal, step.next) : kDueWaitMs;
  return step;
}

ScheduleStep PlanAtStart(const ScheduleState& state, TDateTime nowLocal) {
  if (!state.startPending) return PlanAfterChange(state, nowLocal);
  ScheduleStep step;
  if (!state.autoSynchronize) return step;
  step.next = nowLocal;
  step.waitMs = kDueWaitMs;
  return step;
}

ScheduleStep PlanAtTimeout(const ScheduleState& state, TDateTime nowLocal) {
  ScheduleStep step;
  if (!state.autoSynchronize) return step;
  if (state.startPending) {
    step.startSynchronization = true;
    step.next = nowLocal + state.intervalMinutes * 60.0 / kSecondsPerDay;
    return step;
  }
  step.next = NextRun(state, nowLocal);
  if (step.next > nowLocal) {
    step.waitMs = WaitUntil(nowLocal, step.next);
  } else {
    step.startSynchronization = true;
  }
  return step;
}

long LocalDayNumber(TDateTime nowLocal) {
  return static_cast<long>(std::floor(nowLocal));
}

}  // namespace sdr::service
