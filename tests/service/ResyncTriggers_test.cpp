/*
 * Checks that clock sets, resumes from suspend and the process's own clock steps become
 * resynchronization runs, each case on a simulated clock inside a temporary root. Each case acts
 * on the clock or on a fake suspended-time counter, then polls the triggers' descriptor and
 * collects the reasons of every run that Handle asks for. Bursts of events must fold into one run
 * after the debounce, while the process's own steps and a short suspend jump must give none. The
 * last test checks that the simulated clock takes up an offset another process publishes.
 */
#include "service/ResyncTriggers.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/SystemClock.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

using namespace std::chrono_literals;

// Every run the triggers ask for within the time, as their reasons.
std::vector<std::string> DueRuns(ResyncTriggers& triggers, std::chrono::milliseconds duration) {
  // Polls in 20 ms slices until the steady-clock deadline; a readable descriptor only counts when
  // Handle returns reasons, so a wake-up that owes no run adds nothing.
  std::vector<std::string> runs;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{triggers.fd(), POLLIN, 0};
    if (poll(&p, 1, 20) == 1) {
      if (std::optional<std::string> reasons = triggers.Handle()) runs.push_back(*reasons);
    }
  }
  return runs;
}

struct Case {
  const char* name;
  // act gets the clock and the counter that options.suspendedNs reads, so a case can fake a
  // suspend by moving that counter.
  std::function<void(platform::SystemClock&, std::atomic<std::int64_t>& suspendedNs)> act;
  std::vector<std::string> runs;
};

TEST(ResyncTriggers, EachBurstGivesOneRunAFewMomentsLater) {
  const auto publish = [](std::int64_t offsetMs) {
    std::string error;
    ASSERT_TRUE(platform::WriteSimulatedOffsetMs(offsetMs, error)) << error;
  };
  const Case cases[] = {
      {"ten clock sets by another process",
       [&](platform::SystemClock&, std::atomic<std::int64_t>&) {
         // Ten sets from 1 s to 10 s, published in quick succession, fall within one 300 ms
         // debounce and so must give a single run.
         for (int i = 1; i <= 10; ++i) publish(i * 1000);
       },
       {"clock set by someone else"}},
      {"the process's own steps",
       [](platform::SystemClock& clock, std::atomic<std::int64_t>&) {
         std::string error;
         // The process's own steps are expected to give no run at all.
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(clock.Step(500, error)) << error;
       },
       {}},
      {"a resume from a ten-second suspend",
       [](platform::SystemClock&, std::atomic<std::int64_t>& suspended) {
         suspended += 10'000'000'000;
       },
       {"resumed from suspend (1 event)"}},
      {"a one-second jump of the suspended time",
       [](platform::SystemClock&, std::atomic<std::int64_t>& suspended) {
         // A one-second jump must not count as a resume, unlike the ten-second one above.
         suspended += 1'000'000'000;
       },
       {}},
      {"a resume and a clock set together",
       [&](platform::SystemClock&, std::atomic<std::int64_t>& suspended) {
         // A resume and a clock set at once give one run; its reasons must contain the resume
         // text, and other reasons may sit beside it.
         suspended += 60'000'000'000;
         publish(-5000);
       },
       {"resumed from suspend"}},
  };
  for (const Case& c : cases) {
    // Each case starts from its own temporary root, clock, counter and triggers.
    test::TempRoot root;
    std::string error;
    const auto clock = platform::MakeClock("simulated:0", error);
    ASSERT_TRUE(clock) << error;
    std::atomic<std::int64_t> suspended{0};
    ResyncOptions options;
    options.debounceMs = 300;
    // A 50 ms resume check lets a suspend be noticed well within the 1200 ms the runs are
    // collected for.
    options.resumeCheckMs = 50;
    options.watchNetwork = false;
    options.suspendedNs = [&] { return suspended.load(); };
    std::string missing;
    ResyncTriggers triggers(*clock, options, missing);
    EXPECT_EQ(missing, "") << c.name;
    c.act(*clock, suspended);
    const std::vector<std::string> runs = DueRuns(triggers, 1200ms);
    // The number of runs must match exactly, and each expected reason must be a substring of the
    // run's reasons, in order.
    ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_NE(runs[i].find(c.runs[i]), std::string::npos) << c.name << ": " << runs[i];
    }
  }
}

TEST(ResyncTriggers, TheSimulatedClockTakesAnotherProcesssSet) {
  test::TempRoot root;
  std::string error;
  const auto clock = platform::MakeClock("simulated:0", error);
  ASSERT_TRUE(clock);
  ResyncOptions options;
  options.debounceMs = 100;
  options.watchNetwork = false;
  std::string missing;
  ResyncTriggers triggers(*clock, options, missing);
  // Another process publishes an offset of one hour.
  ASSERT_TRUE(platform::WriteSimulatedOffsetMs(3'600'000, error)) << error;
  EXPECT_EQ(DueRuns(triggers, 600ms).size(), 1u);
  // How far the simulated clock is ahead of the system clock, in milliseconds; it must be within a
  // second of the published hour.
  const std::int64_t ahead =
      clock->NowUnixMs() - std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  EXPECT_NEAR(static_cast<double>(ahead), 3'600'000.0, 1000.0);
}

}  // namespace
}  // namespace sdr::service
