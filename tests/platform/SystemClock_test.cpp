// The three clock kinds: the simulated clock steps and publishes its offset, a new
// simulated clock under the same root keeps it, measure-only never steps, and the
// process clock follows SUNDREL_CLOCK and the root. The real clock is never stepped.

#include "platform/SystemClock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>

#include "support/TempRoot.h"

namespace sdr::platform {
namespace {

std::int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ClockEnv {
 public:
  explicit ClockEnv(const char* value) {
    if (value != nullptr) {
      setenv("SUNDREL_CLOCK", value, 1);
    } else {
      unsetenv("SUNDREL_CLOCK");
    }
  }
  ~ClockEnv() { unsetenv("SUNDREL_CLOCK"); }
};

TEST(SystemClock, SimulatedClockStepsAndPublishesItsOffset) {
  test::TempRoot root;
  std::string error;
  auto clock = MakeClock("simulated:2.5", error);
  ASSERT_NE(nullptr, clock) << error;
  EXPECT_EQ(SystemClock::Kind::Simulated, clock->kind());
  EXPECT_NEAR(2500.0, static_cast<double>(clock->NowUnixMs() - RealMs()), 200.0);
  std::int64_t published = 0;
  ASSERT_TRUE(ReadSimulatedOffsetMs(published));
  EXPECT_EQ(2500, published);

  ASSERT_TRUE(clock->Step(-2497, error)) << error;
  ASSERT_TRUE(ReadSimulatedOffsetMs(published));
  EXPECT_EQ(3, published);
  EXPECT_NEAR(3.0, static_cast<double>(clock->NowUnixMs() - RealMs()), 200.0);
  EXPECT_EQ(-2497, clock->StepsTotalMs());

  // A clock started later under the same root (a restarted service) keeps that time.
  auto restarted = MakeClock("simulated:100", error);
  ASSERT_NE(nullptr, restarted);
  EXPECT_NEAR(3.0, static_cast<double>(restarted->NowUnixMs() - RealMs()), 200.0);
}

// Steps keep the nanosecond, also in the published offset a restarted clock takes over;
// the offset may take the clock past the 2036 NTP rollover or decades away.
TEST(SystemClock, SimulatedClockKeepsTheNanosecond) {
  test::TempRoot root;
  std::string error;
  auto clock = MakeClock("simulated:-2.5", error);
  ASSERT_NE(nullptr, clock) << error;
  ASSERT_TRUE(clock->StepNs(2500123457, error)) << error;
  std::ifstream file(SimulatedClockFile());
  std::string text;
  file >> text;
  EXPECT_EQ("0.123457", text);
  std::int64_t ns = 0;
  ASSERT_TRUE(ReadSimulatedOffsetNs(ns));
  EXPECT_EQ(123457, ns);
  ASSERT_TRUE(clock->StepNs(-1000246914, error)) << error;
  ASSERT_TRUE(ReadSimulatedOffsetNs(ns));
  EXPECT_EQ(-1000123457, ns);
  std::int64_t ms = 0;
  ASSERT_TRUE(ReadSimulatedOffsetMs(ms));
  EXPECT_EQ(-1000, ms);
  EXPECT_EQ(1499876543, clock->StepsTotalNs());
  auto restarted = MakeClock("simulated:0", error);
  ASSERT_NE(nullptr, restarted);
  const std::int64_t distance =
      restarted->NowUnixNs() - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  EXPECT_NEAR(-1000123457.0, static_cast<double>(distance), 2e8);

  test::TempRoot later;
  auto future = MakeClock("simulated:3000000000", error);
  ASSERT_NE(nullptr, future) << error;
  EXPECT_GT(future->NowUnixMs() / 1000, 2085978496LL) << "past 2036-02-07 06:28:16 UTC";
}

TEST(SystemClock, MeasureOnlyRecordsButNeverSteps) {
  test::TempRoot root;
  std::string error;
  auto clock = MakeClock("measure-only", error);
  ASSERT_NE(nullptr, clock);
  EXPECT_EQ(SystemClock::Kind::MeasureOnly, clock->kind());
  EXPECT_TRUE(clock->Step(5000, error));
  EXPECT_TRUE(clock->Step(-1, error));
  EXPECT_EQ(4999, clock->StepsTotalMs());
  EXPECT_NEAR(0.0, static_cast<double>(clock->NowUnixMs() - RealMs()), 200.0);
  std::int64_t published = 0;
  EXPECT_FALSE(ReadSimulatedOffsetMs(published));
}

TEST(SystemClock, UnknownKindsAreRefused) {
  for (const char* spec : {"simulated:", "simulated:abc", "simulated:1e20", "fast", "Simulated:1",
                           "simulated:1:", "simulated:1:abc", "simulated:1:2e5", "simulated:1:nan",
                           "simulated:1:5:5"}) {
    SCOPED_TRACE(spec);
    std::string error;
    EXPECT_EQ(nullptr, MakeClock(spec, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(SystemClock, ProcessClockFollowsTheEnvironmentAndTheRoot) {
  {
    test::TempRoot root;
    ClockEnv env("simulated:-60");
    SystemClock& clock = Clock();
    EXPECT_EQ(SystemClock::Kind::Simulated, clock.kind());
    EXPECT_EQ(&clock, &Clock()) << "one clock per root for the life of the process";
    std::string error;
    ASSERT_TRUE(clock.Step(60000, error));
    EXPECT_NEAR(0.0, static_cast<double>(Clock().NowUnixMs() - RealMs()), 200.0);
  }
  {
    test::TempRoot other;
    ClockEnv env("simulated:-60");
    EXPECT_NEAR(-60000.0, static_cast<double>(Clock().NowUnixMs() - RealMs()), 200.0)
        << "a fresh root starts its own simulated clock";
  }
  {
    ClockEnv env("nonsense");
    EXPECT_EQ(SystemClock::Kind::MeasureOnly, Clock().kind())
        << "an unreadable setting must never lead to stepping the real clock";
  }
  {
    ClockEnv env(nullptr);
    EXPECT_EQ(SystemClock::Kind::Real, Clock().kind());
    EXPECT_NEAR(0.0, static_cast<double>(Clock().NowUnixMs() - RealMs()), 200.0);
  }
}

TEST(SystemClock, LocalTimeUsesTheOffsetOfThatMoment) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2026-01-15 12:00 UTC is 13:00 in winter; 2026-07-15 12:00 UTC is 14:00 in summer.
  const std::int64_t winter = UnixMsFromDateTime(EncodeDateTime({2026, 1, 15, 12, 0, 0, 0}));
  const std::int64_t summer = UnixMsFromDateTime(EncodeDateTime({2026, 7, 15, 12, 0, 0, 7}));
  EXPECT_EQ(13, DecodeDateTime(LocalFromUnixMs(winter)).hour);
  const DateTimeFields s = DecodeDateTime(LocalFromUnixMs(summer));
  EXPECT_EQ(14, s.hour);
  EXPECT_EQ(7, s.millisecond);
  if (oldTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// After a step the simulated clock records the adjtimex value the real clock passes:
// STA_UNSYNC cleared, the errors from the measurement, nothing else changed.
TEST(SystemClockSync, SimulatedClockRecordsTheValueForTheKernel) {
  test::TempRoot root;
  std::string error;
  auto clock = MakeClock("simulated:2.5", error);
  ASSERT_TRUE(clock) << error;
  EXPECT_FALSE(clock->LastSynchronizedTimex());
  ASSERT_TRUE(clock->Step(-2500, error)) << error;
  // A reply with 4 ms round trip from a server 10 ms from its reference (root delay
  // 8 ms, root dispersion 6 ms).
  const ErrorBounds bounds = ErrorBoundsAfterStep(0.004, 0.008, 0.006);
  EXPECT_EQ(bounds.estimatedUs, 2000);  // half the delay: the step is exact
  EXPECT_EQ(bounds.maximumUs, 12000);   // + 4 ms half root delay + 6 ms dispersion
  ASSERT_TRUE(clock->MarkSynchronized(bounds.estimatedUs, bounds.maximumUs, error)) << error;
  const std::optional<timex> passed = clock->LastSynchronizedTimex();
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->modes, ADJ_STATUS | ADJ_ESTERROR | ADJ_MAXERROR);
  EXPECT_EQ(passed->status & STA_UNSYNC, 0);
  EXPECT_EQ(passed->status, 0);  // a fresh kernel's word holds only STA_UNSYNC
  EXPECT_EQ(passed->esterror, 2000);
  EXPECT_EQ(passed->maxerror, 12000);
}

TEST(SystemClockSync, ValueKeepsOtherStatusBitsAndTheKernelsLimit) {
  const timex value = SynchronizedTimex(STA_UNSYNC | STA_PLL | STA_NANO, 20000000, 5);
  EXPECT_EQ(value.status, STA_PLL | STA_NANO);
  EXPECT_EQ(value.esterror, 16000000);  // NTP_PHASE_LIMIT
  EXPECT_EQ(value.maxerror, 16000000);  // never below the estimate
  const timex negative = SynchronizedTimex(0, -1, -1);
  EXPECT_EQ(negative.esterror, 0);
  EXPECT_EQ(negative.maxerror, 0);
  // An unusable measurement counts as no delay at all, not as a huge or negative one.
  const ErrorBounds bounds =
      ErrorBoundsAfterStep(std::nan(""), -1.0, std::numeric_limits<double>::infinity());
  EXPECT_EQ(bounds.estimatedUs, 0);
  EXPECT_EQ(bounds.maximumUs, 0);
}

TEST(SystemClockSync, MeasureOnlyClockRecordsWithoutTellingTheKernel) {
  std::string error;
  auto clock = MakeClock("measure-only", error);
  ASSERT_TRUE(clock) << error;
  ASSERT_TRUE(clock->MarkSynchronized(1500, 2500, error));
  ASSERT_TRUE(clock->LastSynchronizedTimex());
  EXPECT_EQ(clock->LastSynchronizedTimex()->maxerror, 2500);
}

}  // namespace
}  // namespace sdr::platform
