// The decision between slewing and stepping, and the synchronization loop run for a
// simulated day in virtual time with the kernel loop's model: after the first run the
// clock never goes backward and stays close to true time; stepping only keeps the
// oscillator's drift and jumps back at every run.

#include "service/ClockCorrection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/Paths.h"
#include "service/ClockSimulation.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

TEST(ClockCorrection, ThresholdFirstRunAndTheLoopsLimitDecide) {
  struct Case {
    std::int64_t offsetNs;
    double threshold;
    bool first;
    Correction expected;
  };
  const Case cases[] = {
      {100'000'000, 0.128, false, Correction::Slewed},
      {-127'999'999, 0.128, false, Correction::Slewed},
      {128'000'000, 0.128, false, Correction::Stepped},
      {-128'000'000, 0.128, false, Correction::Stepped},
      {1, 0, false, Correction::Stepped},
      {0, 0, false, Correction::Stepped},
      {-1'000, 0.128, true, Correction::Stepped},
      {-499'000'000, 1, false, Correction::Slewed},
      {-501'000'000, 86400, false, Correction::Stepped},
      {3'600'000'000'000, 86400, false, Correction::Stepped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ChooseCorrection(c.offsetNs, c.threshold, c.first))
        << c.offsetNs << " ns, threshold " << c.threshold << (c.first ? ", first" : "");
  }
  EXPECT_EQ("slewed", CorrectionText(Correction::Slewed));
  EXPECT_EQ("stepped", CorrectionText(Correction::Stepped));
}

// A day of runs every 5 minutes, 50 ppm and 200 us of jitter.
TEST(ClockSimulation, ADayOfSlewingNeverGoesBackward) {
  test::TempRoot root;
  std::filesystem::create_directories(paths::RuntimeDir());
  SimulationSetup setup;
  setup.durationSeconds = 86400;
  const SimulationResult slewing = SimulateSynchronization(setup);
  EXPECT_EQ(288, slewing.runs);
  EXPECT_EQ(1, slewing.steps) << "only the first run steps";
  EXPECT_EQ(0.0, slewing.largestBackwardSeconds);
  EXPECT_LT(slewing.largestOffsetSeconds, 0.002);
  EXPECT_NEAR(-50.0, slewing.frequencyPpm, 5.0) << "the loop learned the oscillator's error";

  // Stepping every time still learns the frequency from the steps: they shrink to the
  // measurement's noise.
  setup.stepThresholdSeconds = 0;
  const SimulationResult stepping = SimulateSynchronization(setup);
  EXPECT_EQ(288, stepping.steps);
  EXPECT_LT(stepping.largestOffsetSeconds, 0.002);
  EXPECT_LT(stepping.largestBackwardAfterSecondSeconds, 0.001);
  EXPECT_NEAR(-50.0, stepping.frequencyPpm, 1.0);
}

// The default hour between runs on ordinary crystals: the second run (an hour's drift,
// 180 ms at 50 ppm) may still step, and teaches the frequency; from then on every run
// slews, the clock never goes back and stays within 2 ms.
TEST(ClockSimulation, AnHourlyScheduleLearnsTheFrequencyAndStopsStepping) {
  test::TempRoot root;
  std::filesystem::create_directories(paths::RuntimeDir());
  for (const double ppm : {20.0, 50.0, 100.0, -100.0}) {
    SCOPED_TRACE(testing::Message() << ppm << " ppm");
    SimulationSetup setup;
    setup.hardwarePpm = ppm;
    setup.pollSeconds = 3600;
    setup.durationSeconds = 7 * 86400;
    setup.settleSeconds = 86400;
    const SimulationResult r = SimulateSynchronization(setup);
    EXPECT_EQ(168, r.runs);
    EXPECT_EQ(0, r.stepsAfterSecondRun);
    EXPECT_EQ(0.0, r.largestBackwardAfterSecondSeconds);
    EXPECT_LE(r.largestOffsetSeconds, 0.002);
    EXPECT_NEAR(-ppm, r.frequencyPpm, 1.0);
    EXPECT_EQ(0, r.refusedBursts);
  }
}

// Runs seconds apart (manual synchronizations every 10 s): each offset is mostly noise
// over so short a time; the learner averages it out and the clock converges instead of
// wandering off.
TEST(ClockSimulation, RunsTenSecondsApartConverge) {
  test::TempRoot root;
  std::filesystem::create_directories(paths::RuntimeDir());
  SimulationSetup setup;
  setup.hardwarePpm = 50;
  setup.jitterSeconds = 50e-6;
  setup.pollSeconds = 10;
  setup.durationSeconds = 2 * 3600;
  setup.settleSeconds = 600;
  const SimulationResult r = SimulateSynchronization(setup);
  EXPECT_EQ(1, r.steps);
  EXPECT_EQ(0.0, r.largestBackwardSeconds);
  EXPECT_LT(r.largestOffsetSeconds, 0.0002);
  EXPECT_NEAR(-50.0, r.frequencyPpm, 1.0);
}

}  // namespace
}  // namespace sdr::service
