/*
 * Turns a measured offset into a clock correction. ChooseCorrection picks step or slew and
 * ApplyCorrection carries it out. DisciplineClock first reads the kernel loop for the learner,
 * then applies the correction, then sets any learned frequency, and finally tells the learner when
 * the correction took place.
 */
#include "service/ClockCorrection.h"

#include <cmath>

namespace sdr::service {

std::string_view CorrectionText(Correction correction) {
  return correction == Correction::Slewed ? "slewed" : "stepped";
}

Correction ChooseCorrection(std::int64_t offsetNs, double stepThresholdSeconds,
                            bool firstSinceStart) {
  // The negated comparison also sends a NaN threshold to a step.
  if (firstSinceStart || !(stepThresholdSeconds > 0)) return Correction::Stepped;
  const double magnitude = std::fabs(static_cast<double>(offsetNs));
  if (magnitude > static_cast<double>(platform::kMaxSlewNs)) return Correction::Stepped;
  // Example with 0.128 s: an offset of 50 ms is slewed, one of 200 ms is stepped.
  return magnitude < stepThresholdSeconds * 1e9 ? Correction::Slewed : Correction::Stepped;
}

bool ApplyCorrection(platform::SystemClock& clock, Correction correction, std::int64_t offsetNs,
                     std::int64_t pollIntervalSeconds, std::string& error) {
  if (correction == Correction::Slewed) return clock.SlewNs(offsetNs, pollIntervalSeconds, error);
  return clock.StepNs(offsetNs, error);
}

bool DisciplineClock(platform::SystemClock& clock, FrequencyLearner& learner,
                     const DisciplineRequest& request, DisciplineResult& result,
                     std::string& error) {
  platform::SystemClock::LoopReading loop;
  std::string loopError;
  const bool loopKnown = clock.ReadLoop(loop, loopError);
  FrequencyObservation observation;
  observation.clockNs = clock.NowUnixNs();
  observation.offsetNs = static_cast<double>(request.offsetNs);
  observation.delayNs = static_cast<double>(request.delayNs);
  observation.pendingPhaseNs = loop.pendingPhaseNs;
  observation.currentFrequencyPpm = loop.frequencyPpm;
  FrequencyDecision decision;
  if (loopKnown) {
    decision = learner.Observe(observation);
  } else {
    learner.Forget();  // without the loop's state nothing can be concluded
  }
  result.correction =
      ChooseCorrection(request.offsetNs, request.stepThresholdSeconds, request.firstSinceStart);
  // A spacing concluded by the learner replaces the configured poll interval for the loop's time
  // constant.
  const std::int64_t pollSeconds = decision.spacingSeconds.value_or(request.pollIntervalSeconds);
  if (!ApplyCorrection(clock, result.correction, request.offsetNs, pollSeconds, error)) {
    // A refused correction invalidates what the learner has gathered, as an unknown loop state
    // does.
    learner.Forget();
    return false;
  }
  if (decision.frequencyPpm) {
    // A refused frequency still counts as success: frequencyPpm stays empty and frequencyError
    // says why.
    if (clock.SetFrequencyPpm(*decision.frequencyPpm, result.frequencyError)) {
      result.frequencyPpm = decision.frequencyPpm;
    }
  }
  // Taken after the correction, so the next interval is measured from the corrected clock.
  learner.Corrected(clock.NowUnixNs());
  return true;
}

}  // namespace sdr::service
