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
  for (const char* spec :
       {"simulated:", "simulated:abc", "simulated:1e20", "fast", "Simulated:1"}) {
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

}  // namespace
}  // namespace sdr::platform
