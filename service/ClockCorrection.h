#pragma once
// How a measured offset reaches the clock: small offsets are slewed through the kernel's
// loop, so the clock never runs backward and the loop learns the frequency error
// between runs; large ones are stepped. The synchronization run and the simulations of
// bench/ntp take the same decision here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/SystemClock.h"
#include "service/FrequencyLearner.h"

namespace sdr::service {

enum class Correction { Stepped, Slewed };

// "stepped" or "slewed", as the console, the logs and the status say it.
std::string_view CorrectionText(Correction correction);

// Offsets below the threshold (seconds) are slewed, the others stepped; 0 steps every
// time. The first correction since the process started steps whatever the offset (the
// loop's state is unknown then), and an offset beyond what the kernel's loop takes
// (kMaxSlewNs) is stepped whatever the threshold: slewed, most of it would be lost.
Correction ChooseCorrection(std::int64_t offsetNs, double stepThresholdSeconds,
                            bool firstSinceStart);

// Steps or slews the clock; the poll interval sets the loop's time constant. False
// with error set when the clock refused.
bool ApplyCorrection(platform::SystemClock& clock, Correction correction, std::int64_t offsetNs,
                     std::int64_t pollIntervalSeconds, std::string& error);

// One measured offset taken in by the clock: slewed or stepped as ChooseCorrection says,
// the loop's time constant following the real time since the last correction (the poll
// interval before there was one), and the frequency the learner concluded set in the
// kernel afterwards (after the slew: the kernel's loop would otherwise add its own
// guess).
struct DisciplineRequest {
  std::int64_t offsetNs = 0;
  std::int64_t delayNs = 0;
  double stepThresholdSeconds = 0.128;
  bool firstSinceStart = false;
  std::int64_t pollIntervalSeconds = 3600;
};
struct DisciplineResult {
  Correction correction = Correction::Stepped;
  // The frequency set (ppm); nothing when nothing was learned yet.
  std::optional<double> frequencyPpm;
  // The correction was applied but the frequency could not be set: why.
  std::string frequencyError;
};
// False with error set when the clock refused the correction itself.
bool DisciplineClock(platform::SystemClock& clock, FrequencyLearner& learner,
                     const DisciplineRequest& request, DisciplineResult& result,
                     std::string& error);

}  // namespace sdr::service
