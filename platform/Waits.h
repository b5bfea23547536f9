#pragma once
// The fixed waits of the service as this process takes them: the minute between looks at
// the schedule (and so between retries of a failing server list), the 30 s a waiting start
// gives a run, the quiet time after a burst of resynchronization triggers.
//
// Tests shorten them with SUNDREL_WAIT_SCALE=<factor> (0 < factor <= 1), so the behaviour
// still runs in full, only sooner. Like the simulated clock it is a test seam: the factor
// is honoured only together with a SUNDREL_CLOCK that is not the real clock, so a service
// that sets the real clock always waits the full time.

namespace sdr::platform {

// 1 unless the seam is in use; read each time, so a test may change it between cases.
double WaitScale();

// ms scaled by WaitScale(), at least 1.
int ScaledWaitMs(int ms);

}  // namespace sdr::platform
