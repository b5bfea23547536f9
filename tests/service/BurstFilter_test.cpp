// Which exchange of a burst sets the clock: the smallest delay among the samples that
// agree, never a lone sample that is off however fast it came back.

#include "service/BurstFilter.h"

#include <gtest/gtest.h>

#include <vector>

#include "service/FrequencyLearner.h"

namespace sdr::service {
namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kUs = 1000;

// Four exchanges 250 ms apart, 100 us round trips, offsets a few microseconds apart.
std::vector<BurstSample> HonestBurst() {
  return {{0, 2500 * kMs + 5 * kUs, 120 * kUs, 0},
          {250 * kMs, 2500 * kMs - 8 * kUs, 100 * kUs, 0},
          {500 * kMs, 2500 * kMs + 2 * kUs, 140 * kUs, 0},
          {750 * kMs, 2500 * kMs, 110 * kUs, 0}};
}

TEST(BurstFilter, OneFastSampleOffByASecondIsLeftOutInEveryPosition) {
  for (std::size_t bad = 0; bad < 4; ++bad) {
    SCOPED_TRACE(testing::Message() << "bad sample " << bad);
    std::vector<BurstSample> burst = HonestBurst();
    burst[bad].offsetNs += 1000 * kMs;
    burst[bad].delayNs = 20 * kUs;  // the smallest delay of all
    const BurstChoice choice = ChooseFromBurst(burst);
    ASSERT_TRUE(choice.chosen);
    EXPECT_NE(bad, *choice.chosen);
    EXPECT_EQ(3u, choice.agreeing);
    EXPECT_EQ(bad == 1 ? 3u : 1u, *choice.chosen) << "the smallest delay of the others";
  }
}

TEST(BurstFilter, WithoutTwoThatAgreeNothingIsChosen) {
  struct Case {
    const char* name;
    std::vector<BurstSample> burst;
  };
  const std::vector<BurstSample> honest = HonestBurst();
  const Case cases[] = {
      {"no sample", {}},
      {"a single sample", {honest[0]}},
      {"two that disagree", {honest[0], {250 * kMs, 3500 * kMs, 100 * kUs, 0}}},
      {"two against two",
       {honest[0],
        honest[1],
        {500 * kMs, 3500 * kMs, 90 * kUs, 0},
        {750 * kMs, 3500 * kMs + 3 * kUs, 95 * kUs, 0}}},
      {"all apart",
       {{0, 0, 100 * kUs, 0},
        {250 * kMs, 10 * kMs, 100 * kUs, 0},
        {500 * kMs, 20 * kMs, 100 * kUs, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ChooseFromBurst(c.burst).chosen);
  }
}

TEST(BurstFilter, AgreementAllowsForDelaysDriftAndTheServersTick) {
  // A reply held back 80 ms on its way looks 40 ms early, and its delay says so.
  std::vector<BurstSample> held = HonestBurst();
  held[2].offsetNs -= 40 * kMs;
  held[2].delayNs += 80 * kMs;
  EXPECT_EQ(4u, ChooseFromBurst(held).agreeing);

  // A clock still slewing in 100 ms with a time constant of 0 moves 25 ms a second: the
  // samples drift 6 ms apart in 250 ms; without that allowance they would disagree.
  std::vector<BurstSample> slewing = HonestBurst();
  for (std::size_t i = 0; i < slewing.size(); ++i) {
    slewing[i].offsetNs -= static_cast<std::int64_t>(i) * 6 * kMs;
  }
  EXPECT_FALSE(ChooseFromBurst(slewing).chosen);
  EXPECT_EQ(4u, ChooseFromBurst(slewing, BurstDriftPpm(100.0 * kMs, 0)).agreeing);

  // A server whose clock ticks in milliseconds (precision -10) reads up to a tick apart.
  std::vector<BurstSample> coarse = HonestBurst();
  coarse[1].offsetNs += 900 * kUs;
  EXPECT_EQ(3u, ChooseFromBurst(coarse).agreeing);
  for (BurstSample& s : coarse) s.serverTickNs = TickNs(-10);
  EXPECT_EQ(4u, ChooseFromBurst(coarse).agreeing);
}

// The learner from an hour's drift: a clock 50 ppm fast measures -180 ms an hour after a
// step; the frequency goes down by 50 ppm at once, and the loop's time constant follows
// the hour.
TEST(FrequencyLearner, AnHoursDriftTeachesTheFrequency) {
  FrequencyState state;
  FrequencyObservation first;
  first.clockNs = 1000 * kMs;
  first.offsetNs = 2.5e9;
  first.delayNs = 100e3;
  const FrequencyDecision none = LearnFrequency(state, first);
  EXPECT_FALSE(none.frequencyPpm) << "nothing to learn from before a second correction";
  EXPECT_FALSE(none.spacingSeconds);
  AnchorAt(state, first.clockNs);

  FrequencyObservation second;
  second.clockNs = first.clockNs + 3600 * 1000 * kMs;
  second.offsetNs = -180e6;
  second.delayNs = 100e3;
  second.currentFrequencyPpm = 3;
  const FrequencyDecision learned = LearnFrequency(state, second);
  ASSERT_TRUE(learned.frequencyPpm);
  EXPECT_NEAR(3 - 50.0, *learned.frequencyPpm, 0.01);
  EXPECT_EQ(3600, learned.spacingSeconds.value_or(0));

  // Phase the kernel still had to slew in is not drift.
  AnchorAt(state, second.clockNs);
  FrequencyObservation third = second;
  third.clockNs += 3600 * 1000 * kMs;
  third.offsetNs = 2e6;
  third.pendingPhaseNs = 2e6;
  third.currentFrequencyPpm = -47;
  EXPECT_NEAR(-47.0, LearnFrequency(state, third).frequencyPpm.value_or(0), 0.01);
}

}  // namespace
}  // namespace sdr::service
