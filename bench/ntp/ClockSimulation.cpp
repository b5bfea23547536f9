// The synchronization loop for a simulated week in virtual time: a clock 50 ppm fast,
// 200 us of network jitter each way, a run every 5 minutes, the service's own decision
// between slewing (through the kernel loop's model) and stepping. Prints the largest
// offset between runs after the first hour and the largest step back after the first
// run, with the default threshold and with stepping only.
//
//   sdr_clock_simulation [days] [ppm] [jitter-us] [poll-s] [seeds]

#include "service/ClockSimulation.h"

#include <stdlib.h>

#include <algorithm>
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

  std::printf("%.1f days, %.1f ppm, jitter %.0f us each way, a run every %lld s\n",
              static_cast<double>(setup.durationSeconds) / 86400, setup.hardwarePpm,
              setup.jitterSeconds * 1e6, static_cast<long long>(setup.pollSeconds));
  for (const double threshold : {0.128, 0.0}) {
    setup.stepThresholdSeconds = threshold;
    double worstOffset = 0;
    double worstBackward = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
      setup.seed = static_cast<unsigned>(seed);
      const sdr::service::SimulationResult r = sdr::service::SimulateSynchronization(setup);
      std::printf(
          "threshold %.3f s seed %d: largest offset after 1 h %8.3f ms, largest step back "
          "%8.3f ms, %d runs (%d stepped, %d slewed), loop frequency %+.3f ppm\n",
          threshold, seed, r.largestOffsetSeconds * 1e3, r.largestBackwardSeconds * 1e3, r.runs,
          r.steps, r.slews, r.frequencyPpm);
      worstOffset = std::max(worstOffset, r.largestOffsetSeconds);
      worstBackward = std::max(worstBackward, r.largestBackwardSeconds);
    }
    std::printf("%s: largest offset %.3f ms (goal <= 1 ms with slewing), %s\n",
                threshold > 0 ? "SLEW+STEP" : "STEP ONLY", worstOffset * 1e3,
                worstBackward > 0 ? "went backward after the first run" : "never went backward");
  }
  return 0;
}
