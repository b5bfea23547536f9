// The synchronization loop for a simulated week in virtual time: a clock 50 ppm fast,
// 200 us of network jitter each way, a run every 5 minutes, the service's own discipline
// (slewing through the kernel loop's model or stepping, the frequency learned from every
// correction). Prints the largest offset between runs after the first day (after the
// first hour in runs shorter than two days), the steps and steps back after the second
// run and the learned frequency against the oscillator's error, with the default
// threshold and with stepping only.
//
//   sdr_clock_simulation [days] [ppm] [jitter-us] [poll-s] [seeds]

#include "service/ClockSimulation.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/Paths.h"
#include "support/ChronyPeer.h"

int main(int argc, char** argv) {
  sdr::service::SimulationSetup setup;
  if (argc > 1) setup.durationSeconds = static_cast<std::int64_t>(std::atof(argv[1]) * 86400);
  if (argc > 2) setup.hardwarePpm = std::atof(argv[2]);
  if (argc > 3) setup.jitterSeconds = std::atof(argv[3]) / 1e6;
  if (argc > 4) setup.pollSeconds = std::max(16L, std::atol(argv[4]));
  const int seeds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 5;
  sdr::test::PrivateDir root("sdr-clocksim");
  setenv("SUNDREL_ROOT", root.path().c_str(), 1);
  std::filesystem::create_directories(sdr::paths::RuntimeDir());

  // The loop's first day is its settling; the goal counts after it (after an hour in runs
  // shorter than two days).
  setup.settleSeconds = setup.durationSeconds >= 2 * 86400 ? 86400 : 3600;
  std::printf("%.1f days, %.1f ppm, jitter %.0f us each way, a run every %lld s\n",
              static_cast<double>(setup.durationSeconds) / 86400, setup.hardwarePpm,
              setup.jitterSeconds * 1e6, static_cast<long long>(setup.pollSeconds));
  for (const double threshold : {0.128, 0.0}) {
    setup.stepThresholdSeconds = threshold;
    double worstOffset = 0;
    double worstBackward = 0;
    double worstFrequencyError = 0;
    int lateSteps = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
      setup.seed = static_cast<unsigned>(seed);
      const sdr::service::SimulationResult r = sdr::service::SimulateSynchronization(setup);
      // The loop's frequency cancels the oscillator's error when learned.
      const double frequencyError = r.frequencyPpm + setup.hardwarePpm;
      std::printf(
          "threshold %.3f s seed %d: largest offset after %s %8.3f ms, largest step back "
          "after run 1 %8.3f ms, after run 2 %8.3f ms, %d runs (%d stepped, %d after run 2, %d "
          "slewed, %d bursts refused), loop frequency %+.3f ppm (off by %+.3f ppm)\n",
          threshold, seed, setup.settleSeconds >= 86400 ? "1 day" : "1 h",
          r.largestOffsetSeconds * 1e3, r.largestBackwardSeconds * 1e3,
          r.largestBackwardAfterSecondSeconds * 1e3, r.runs, r.steps, r.stepsAfterSecondRun,
          r.slews, r.refusedBursts, r.frequencyPpm, frequencyError);
      worstOffset = std::max(worstOffset, r.largestOffsetSeconds);
      if (threshold > 0) {
        worstBackward = std::max(worstBackward, r.largestBackwardAfterSecondSeconds);
      } else {
        worstBackward = std::max(worstBackward, r.largestBackwardSeconds);
      }
      worstFrequencyError = std::max(worstFrequencyError, std::fabs(frequencyError));
      lateSteps += r.stepsAfterSecondRun;
    }
    if (threshold > 0) {
      std::printf(
          "SLEW+STEP: largest offset %.3f ms (goal <= 2 ms), %d steps after run 2 (goal 0), "
          "%s after run 2, frequency off by at most %.3f ppm (goal <= 1 ppm)\n",
          worstOffset * 1e3, lateSteps, worstBackward > 0 ? "went backward" : "never backward",
          worstFrequencyError);
    } else {
      std::printf("STEP ONLY: largest offset %.3f ms, frequency off by at most %.3f ppm\n",
                  worstOffset * 1e3, worstFrequencyError);
    }
  }
  return 0;
}
