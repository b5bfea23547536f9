#include "service/ClockCorrection.h"

#include <cmath>

namespace sdr::service {

std::string_view CorrectionText(Correction correction) {
  return correction == Correction::Slewed ? "slewed" : "stepped";
}

Correction ChooseCorrection(std::int64_t offsetNs, double stepThresholdSeconds,
                            bool firstSinceStart) {
  if (firstSinceStart || !(stepThresholdSeconds > 0)) return Correction::Stepped;
  const double magnitude = std::fabs(static_cast<double>(offsetNs));
  if (magnitude > static_cast<double>(platform::kMaxSlewNs)) return Correction::Stepped;
  return magnitude < stepThresholdSeconds * 1e9 ? Correction::Slewed : Correction::Stepped;
}

bool ApplyCorrection(platform::SystemClock& clock, Correction correction, std::int64_t offsetNs,
                     std::int64_t pollIntervalSeconds, std::string& error) {
  if (correction == Correction::Slewed) return clock.SlewNs(offsetNs, pollIntervalSeconds, error);
  return clock.StepNs(offsetNs, error);
}

}  // namespace sdr::service
