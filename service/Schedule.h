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
};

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

// When a wait timed out: a due run starts now and the next look is a minute later,
// so a failing server list is retried about once a minute.
ScheduleStep PlanAtTimeout(const ScheduleState& state, TDateTime nowLocal);

// The whole local day number, for the once-a-day log retention.
long LocalDayNumber(TDateTime nowLocal);

}  // namespace sdr::service
