/*
 * Runs the service's burst choice and discipline against a simulated clock in virtual time.
 * Virtual true time advances in one-second ticks. When a run is due, a burst of exchanges with a
 * server answering on true time is made. The agreed sample is passed to DisciplineClock, and the
 * clock is read before and after each correction and every second to record backward steps and
 * offsets.
 */
#include "service/ClockSimulation.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include "platform/SystemClock.h"
#include "service/BurstFilter.h"
#include "service/ClockCorrection.h"
#include "service/FrequencyLearner.h"
#include "service/NtpUtils.h"

namespace sdr::service {
namespace {

constexpr std::int64_t kSecond = 1000000000;
// Exchanges per run and the pause between them, as a run makes them.
constexpr int kBurst = 4;
constexpr std::int64_t kBurstGapNs = 250000000;

}  // namespace

SimulationResult SimulateSynchronization(const SimulationSetup& setup) {
  SimulationResult result;
  // A fixed starting instant, so that runs with the same seed repeat exactly.
  std::int64_t trueNs = std::int64_t{1780000000} * kSecond;
  const std::int64_t start = trueNs;
  std::string error;
  // A fresh clock: a published one would bring what an earlier loop learned.
  std::error_code ignored;
  std::filesystem::remove(platform::SimulatedClockFile(), ignored);
  const std::string spec = "simulated:" + std::to_string(setup.initialOffsetSeconds) + ":" +
                           std::to_string(setup.hardwarePpm);
  std::unique_ptr<platform::SystemClock> clock =
      platform::MakeClock(spec, error, [&trueNs] { return trueNs; });
  // If the clock cannot be made, the result stays all zeros.
  if (!clock) return result;

  std::mt19937_64 random(setup.seed);
  std::uniform_real_distribution<double> jitter(0.0, setup.jitterSeconds);
  const auto oneWayNs = [&] {
    return std::llround((setup.baseDelaySeconds + jitter(random)) * 1e9);
  };

  std::int64_t previousReading = clock->NowUnixNs();
  const auto observe = [&](bool afterFirstRun) {
    const std::int64_t reading = clock->NowUnixNs();
    // Positive when the clock went backward since the previous reading.
    const double back = static_cast<double>(previousReading - reading) / 1e9;
    if (afterFirstRun)
      result.largestBackwardSeconds = std::max(result.largestBackwardSeconds, back);
    if (result.runs >= 2) {
      result.largestBackwardAfterSecondSeconds =
          std::max(result.largestBackwardAfterSecondSeconds, back);
    }
    previousReading = reading;
    // Offsets are only counted once the settling time has passed since the start.
    if (trueNs - start >= setup.settleSeconds * kSecond) {
      result.largestOffsetSeconds = std::max(
          result.largestOffsetSeconds, std::fabs(static_cast<double>(reading - trueNs)) / 1e9);
    }
  };

  const std::int64_t end = start + setup.durationSeconds * kSecond;
  std::int64_t nextRun = start;
  FrequencyLearner learner;
  while (trueNs < end) {
    if (trueNs >= nextRun) {
      // A burst: the server answers on true time; the choice among the exchanges that
      // agree, as the run makes it.
      BurstSample samples[kBurst];
      for (int i = 0; i < kBurst; ++i) {
        // The pause comes between exchanges, not before the first.
        if (i > 0) trueNs += kBurstGapNs;
        const std::int64_t t1 = clock->NowUnixNs();
        trueNs += oneWayNs();
        const std::int64_t t2 = trueNs;
        // The server answers instantly, so receive and transmit times are equal.
        const std::int64_t t3 = trueNs;
        trueNs += oneWayNs();
        const std::int64_t t4 = clock->NowUnixNs();
        // The server tick is 0, so agreement rests on delays, drift and precision alone.
        samples[i] = {t1, NtpOffsetNs(t1, t2, t3, t4), NtpDelayNs(t1, t2, t3, t4), 0};
      }
      // Reading before and after the correction catches a step backward made by the correction
      // itself.
      observe(result.runs > 0);
      const BurstChoice choice = ChooseFromBurst(samples);
      if (choice.chosen) {
        DisciplineRequest request;
        request.offsetNs = samples[*choice.chosen].offsetNs;
        request.delayNs = samples[*choice.chosen].delayNs;
        request.stepThresholdSeconds = setup.stepThresholdSeconds;
        request.firstSinceStart = result.runs == 0;
        request.pollIntervalSeconds = setup.pollSeconds;
        DisciplineResult applied;
        // A refused correction is still counted by its chosen kind; the error is not examined.
        DisciplineClock(*clock, learner, request, applied, error);
        if (applied.correction == Correction::Slewed) {
          ++result.slews;
        } else {
          ++result.steps;
          if (result.runs >= 2) ++result.stepsAfterSecondRun;
        }
      } else {
        ++result.refusedBursts;
      }
      observe(result.runs > 0);
      ++result.runs;
      // Runs are scheduled from the plan, not from when the burst ended, so bursts do not shift
      // the poll grid.
      nextRun += setup.pollSeconds * kSecond;
    }
    trueNs += kSecond;
    observe(result.runs > 0);
  }
  // The frequency is left at 0 when the clock offers no model state.
  if (const auto state = clock->ModelState()) result.frequencyPpm = state->frequencyPpm;
  return result;
}

}  // namespace sdr::service
