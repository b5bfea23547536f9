#pragma once
// The automatic synchronization schedule of the service's wait loop: when the next
// run is due and how long the loop may wait before it looks again.

#include "common/DateTime.h"

namespace sdr::service {

// No single wait is longer than a minute, so the schedule and the retention day are
// looked at at least once a minute.
inline constexpr int kLongestWaitMs = 60000;
// kLongestWaitMs as this process waits it (tests shorten it, see platform/Waits.h).
int LongestWaitMs();
// A run that is due at start or after a settings change starts about a second later.
inline constexpr int kDueWaitMs = 1000;

struct ScheduleState {
  bool autoSynchronize = true;
  int intervalMinutes = 60;
  TDateTime lastSynchronized = 0;  // local
  TDateTime next = 0;              // local; 0 while automatic synchronization is off
  bool startPending = false;       // the run of this start has not begun yet
  // Since this start: whether a run synchronized, and the runs that failed one after the
  // other since the last that did, the last of them ending at lastFailure (local).
  bool synchronizedSinceStart = false;
  int failedRuns = 0;
  TDateTime lastFailure = 0;
};

// The wait after failedRuns failed runs in a row: a minute after the first two, then
// twice as long after each (2, 4, 8 ... minutes), never longer than the interval.
int RetryMinutes(int failedRuns, int intervalMinutes);

struct ScheduleStep {
  TDateTime next = 0;
  int waitMs = LongestWaitMs();
  bool startSynchronization = false;
};

// At start and when the status-changed event arrives: a due run waits one second.
ScheduleStep PlanAfterChange(const ScheduleState& state, TDateTime nowLocal);

// Every start of the service is a trigger, like a resume: with automatic synchronization
// (and startPending set) the run is due, whatever the last synchronization, and starts at
// the first time-out about a second later; a run that fails is retried when the last
// one is due.
ScheduleStep PlanAtStart(const ScheduleState& state, TDateTime nowLocal);

// When a wait timed out: a due run starts now. Until a run of this start synchronized,
// and after a failed run whose synchronization was due, the next run is RetryMinutes after
// the last failure, whatever the last synchronization of an earlier start says: a boot
// without its server retries within a minute, a day offline backs off to the interval.
ScheduleStep PlanAtTimeout(const ScheduleState& state, TDateTime nowLocal);

// The whole local day number, for the once-a-day log retention.
long LocalDayNumber(TDateTime nowLocal);

}  // namespace sdr::service
