#include "service/FrequencyLearner.h"

#include <algorithm>
#include <cmath>

#include "platform/ClockModel.h"

namespace sdr::service {
namespace {

// How far a correction may leave the clock off at best: half its round trip, and never
// less than a microsecond (the clock's and the server's own reading).
constexpr double kFloorUncertaintyNs = 1000;
// How much a crystal's frequency wanders (temperature, age): a variance of 1e-6 ppm^2
// a second is 0.06 ppm in an hour, so hourly runs keep following it.
constexpr double kWanderPpm2PerSecond = 1e-6;
// Corrections closer than this tell nothing about the frequency: the measurement's noise
// swamps it.
constexpr double kShortestSpacingSeconds = 1;

double Uncertainty(double delayNs) {
  return std::max(kFloorUncertaintyNs, std::fabs(delayNs) / 2);
}

}  // namespace

FrequencyDecision LearnFrequency(FrequencyState& state, const FrequencyObservation& observation) {
  FrequencyDecision decision;
  const double uncertaintyNs = Uncertainty(observation.delayNs);
  if (!state.anchored) {
    state.anchorUncertaintyNs = uncertaintyNs;
    return decision;
  }
  const double spacingSeconds =
      static_cast<double>(observation.clockNs - state.anchorClockNs) / 1e9;
  if (spacingSeconds > 0) decision.spacingSeconds = std::llround(spacingSeconds);
  if (!(spacingSeconds >= kShortestSpacingSeconds)) {
    state.anchorUncertaintyNs = uncertaintyNs;
    return decision;
  }
  // What the clock drifted since the last correction: the offset less what the kernel
  // was still to slew in (which the new correction takes over). Positive: the clock fell
  // behind, so it runs slow and the frequency goes up.
  const double driftNs = observation.offsetNs - observation.pendingPhaseNs;
  const double measuredPpm = driftNs / spacingSeconds / 1e3;
  const double sigmaPpm =
      std::hypot(uncertaintyNs, state.anchorUncertaintyNs) / spacingSeconds / 1e3;
  const double measurementVariance = sigmaPpm * sigmaPpm;
  double gain = 1;
  if (state.estimated) {
    const double prior = state.variancePpm2 + kWanderPpm2PerSecond * spacingSeconds;
    gain = prior / (prior + measurementVariance);
    state.variancePpm2 = (1 - gain) * prior;
  } else {
    state.variancePpm2 = measurementVariance;
    state.estimated = true;
  }
  decision.frequencyPpm = std::clamp(observation.currentFrequencyPpm + gain * measuredPpm,
                                     -platform::kMaxFrequencyPpm, platform::kMaxFrequencyPpm);
  state.anchorUncertaintyNs = uncertaintyNs;
  return decision;
}

void AnchorAt(FrequencyState& state, std::int64_t clockNs) {
  state.anchored = true;
  state.anchorClockNs = clockNs;
}

FrequencyDecision FrequencyLearner::Observe(const FrequencyObservation& observation) {
  std::lock_guard<std::mutex> lock(lock_);
  return LearnFrequency(state_, observation);
}

void FrequencyLearner::Corrected(std::int64_t clockNs) {
  std::lock_guard<std::mutex> lock(lock_);
  AnchorAt(state_, clockNs);
}

void FrequencyLearner::Forget() {
  std::lock_guard<std::mutex> lock(lock_);
  state_.anchored = false;
}

}  // namespace sdr::service
