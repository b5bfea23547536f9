// The kernel loop's model in virtual time: a slew never moves the clock backward and
// takes the offset in, the loop learns an oscillator's error from successive offsets,
// a step drops the phase left but keeps the frequency. The simulated clock runs on the
// model, publishes its state, and a second process reading the file reads the same time.

#include "platform/ClockModel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "platform/SystemClock.h"
#include "support/TempRoot.h"

namespace sdr::platform {
namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kStart = 1'780'000'000 * kSecond;

// A slewed offset, read every 10 ms: never a step back, and after ten time constants
// the clock is off from where it started by the offset (clamped to what the loop takes).
TEST(ClockModel, SlewNeverMovesBackwardAndTakesTheOffsetIn) {
  struct Case {
    std::int64_t offsetNs;
    int timeConstant;
    double hardwarePpm;
  };
  const std::vector<Case> cases = {
      {-100'000'000, 0, 0},  {100'000'000, 0, 0},
      {-127'000'000, 4, 50}, {-400'000'000, 0, -500},
      {-3 * kSecond, 0, 0},  {-20'000, 6, 50},
      {1'000, 10, 0},        {-kMaxSlewNs, 0, -kMaxSimulatedPpm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.offsetNs << " ns, tc " << c.timeConstant << ", " << c.hardwarePpm << " ppm");
    ClockModelState state;
    state.anchorRealNs = kStart;
    state.anchorClockNs = kStart + 5'000'000;
    state.hardwarePpm = c.hardwarePpm;
    ClockModelState unslewed = state;
    ClockModelSlew(state, kStart, c.offsetNs, c.timeConstant);
    // The frequency learned from the offset is kept out of the comparison.
    unslewed.frequencyPpm = state.frequencyPpm;
    const std::int64_t span = (std::int64_t{1} << (2 + c.timeConstant)) * 12 * kSecond;
    std::int64_t previous = ClockModelReading(state, kStart);
    for (std::int64_t t = kStart; t <= kStart + span; t += 10'000'000) {
      const std::int64_t reading = ClockModelReading(state, t);
      ASSERT_GT(reading, previous - (t == kStart ? 1 : 0)) << "at " << (t - kStart) << " ns";
      previous = reading;
    }
    const std::int64_t taken =
        ClockModelReading(state, kStart + span) - ClockModelReading(unslewed, kStart + span);
    const double expected = static_cast<double>(std::clamp(c.offsetNs, -kMaxSlewNs, kMaxSlewNs));
    EXPECT_NEAR(expected, static_cast<double>(taken), std::fabs(expected) * 0.001 + 2);
    EXPECT_NEAR(0.0, ClockModelPendingPhaseNs(state, kStart + span), std::fabs(expected) * 0.001);
  }
}

// An oscillator 50 ppm fast, corrected every 64 s by the offset measured then: the
// loop's frequency comes to cancel it and the offsets shrink to nothing.
TEST(ClockModel, LoopLearnsTheFrequencyErrorAway) {
  ClockModelState state;
  state.anchorRealNs = state.anchorClockNs = kStart;
  state.hardwarePpm = 50;
  std::int64_t t = kStart;
  std::vector<double> offsets;
  for (int i = 0; i < 40; ++i) {
    t += 64 * kSecond;
    const std::int64_t offset = t - ClockModelReading(state, t);
    offsets.push_back(static_cast<double>(offset));
    ClockModelSlew(state, t, offset, TimeConstantForPoll(64));
  }
  // Unsynchronized the first interval costs 3.2 ms.
  EXPECT_NEAR(-3'200'000.0, offsets.front(), 1000.0);
  EXPECT_NEAR(-50.0, state.frequencyPpm, 0.5);
  EXPECT_LT(std::fabs(offsets.back()), 20'000.0);
  // After the loop settled the clock gains less than a twentieth of the raw drift.
  for (std::size_t i = 25; i < offsets.size(); ++i) {
    EXPECT_LT(std::fabs(offsets[i]), 3'200'000.0 / 20) << "correction " << i;
  }
}

// A step drops the phase still to slew and keeps the frequency; the loop's frequency is
// clamped to the kernel's 500 ppm; ADJ_FREQUENCY sets it outright.
TEST(ClockModel, StepKeepsTheFrequencyAndDropsThePhase) {
  ClockModelState state;
  state.anchorRealNs = state.anchorClockNs = kStart;
  for (int i = 0; i < 3; ++i) ClockModelSlew(state, kStart + i * 16 * kSecond, -kMaxSlewNs, 0);
  EXPECT_DOUBLE_EQ(-kMaxFrequencyPpm, state.frequencyPpm);
  const std::int64_t t = kStart + 100 * kSecond;
  const std::int64_t before = ClockModelReading(state, t);
  ClockModelStep(state, t, 7 * kSecond);
  EXPECT_EQ(before + 7 * kSecond, ClockModelReading(state, t));
  EXPECT_EQ(0.0, state.phaseNs);
  EXPECT_NEAR(
      10 * kSecond * (1 - 500e-6),
      static_cast<double>(ClockModelReading(state, t + 10 * kSecond) - ClockModelReading(state, t)),
      1.0);
  ClockModelSetFrequency(state, t, 12.5);
  EXPECT_DOUBLE_EQ(12.5, state.frequencyPpm);
}

TEST(ClockModel, TimeConstantFollowsThePollInterval) {
  const std::vector<std::pair<std::int64_t, int>> table = {
      {0, 0}, {16, 0}, {31, 0}, {32, 1}, {64, 2}, {300, 4}, {3600, 7}, {86400, 10}, {1 << 30, 10}};
  for (const auto& [poll, tc] : table) EXPECT_EQ(tc, TimeConstantForPoll(poll)) << poll;
}

// The simulated clock on a virtual time source: its oscillator error shows, a slew
// through it never steps back (read every 10 ms), and the slew is what the real clock
// would pass to adjtimex.
TEST(SimulatedClockModel, FrequencyErrorShowsAndSlewRunsForward) {
  test::TempRoot root;
  std::int64_t now = kStart;
  std::string error;
  auto clock = MakeClock("simulated:0.25:-80", error, [&now] { return now; });
  ASSERT_TRUE(clock) << error;
  EXPECT_EQ(kStart + 250'000'000, clock->NowUnixNs());
  now += 100 * kSecond;
  EXPECT_EQ(kStart + 100 * kSecond + 250'000'000 - 8'000'000, clock->NowUnixNs());

  ASSERT_TRUE(clock->SlewNs(-120'000'000, 300, error)) << error;
  EXPECT_EQ(-120'000'000, clock->SlewsTotalNs());
  EXPECT_EQ(0, clock->StepsTotalNs());
  const std::optional<timex> slew = clock->LastSlewTimex();
  ASSERT_TRUE(slew);
  EXPECT_EQ(ADJ_OFFSET | ADJ_STATUS | ADJ_NANO | ADJ_TIMECONST, slew->modes);
  EXPECT_EQ(STA_PLL, slew->status & (STA_PLL | STA_FLL));
  EXPECT_EQ(-120'000'000, slew->offset);
  EXPECT_EQ(4, slew->constant);
  std::int64_t previous = clock->NowUnixNs();
  const std::int64_t start = previous;
  // Twelve time constants of 64 s.
  for (int i = 0; i < 100 * 64 * 12; ++i) {
    now += 10'000'000;
    const std::int64_t reading = clock->NowUnixNs();
    ASSERT_GT(reading, previous) << "after " << i * 10 << " ms";
    previous = reading;
  }
  // The phase is taken in; the rest is the drift of -80 ppm and what the loop learned.
  const double drift = 768e9 * (-80e-6 + clock->ModelState()->frequencyPpm * 1e-6);
  EXPECT_NEAR(768e9 - 120e6 + drift, static_cast<double>(previous - start), 120e6 * 0.001);
}

// The published file gives a second process the same reading at the same moment, also
// after a slew and with a frequency error; a file of the old form (the offset alone) is
// still read.
TEST(SimulatedClockModel, SecondProcessReadsTheSameTime) {
  test::TempRoot root;
  std::int64_t now = kStart;
  std::string error;
  auto clock = MakeClock("simulated:-3:42", error, [&now] { return now; });
  ASSERT_TRUE(clock) << error;
  now += 30 * kSecond;
  ASSERT_TRUE(clock->SlewNs(90'000'000, 64, error)) << error;
  now += 7 * kSecond + 123'456;
  const std::int64_t mine = clock->NowUnixNs();

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string childError;
    const std::int64_t at = now;
    auto other = MakeClock("simulated:0", childError, [at] { return at; });
    const std::int64_t theirs = other ? other->NowUnixNs() : 0;
    const bool written = write(fds[1], &theirs, sizeof theirs) == sizeof theirs;
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::int64_t theirs = 0;
  EXPECT_EQ(static_cast<ssize_t>(sizeof theirs), read(fds[0], &theirs, sizeof theirs));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mine, theirs);
  EXPECT_NE(0.0, ClockModelPendingPhaseNs(*clock->ModelState(), now)) << "still slewing";

  {
    std::ofstream old(SimulatedClockFile(), std::ios::trunc);
    old << "-1500.25\n";
  }
  std::int64_t offsetNs = 0;
  ASSERT_TRUE(ReadSimulatedOffsetNs(offsetNs));
  EXPECT_EQ(-1'500'250'000, offsetNs);
  auto restarted = MakeClock("simulated:0:10", error, [&now] { return now; });
  ASSERT_TRUE(restarted) << error;
  EXPECT_EQ(now - 1'500'250'000, restarted->NowUnixNs());
  EXPECT_DOUBLE_EQ(10.0, restarted->ModelState()->hardwarePpm);

  for (const char* bad : {"1 2 3", "1 x 0 0 0 0 0", "1 5 0 0 0 99 0", "1 5 0 900 0 0 0"}) {
    std::ofstream broken(SimulatedClockFile(), std::ios::trunc);
    broken << bad << '\n';
    broken.close();
    EXPECT_FALSE(ReadSimulatedOffsetNs(offsetNs)) << bad;
  }
}

}  // namespace
}  // namespace sdr::platform
