#pragma once
// How a measured offset reaches the clock: small offsets are slewed through the kernel's
// loop, so the clock never runs backward and the loop learns the frequency error
// between runs; large ones are stepped. The synchronization run and the simulations of
// bench/ntp take the same decision here.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/SystemClock.h"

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

}  // namespace sdr::service
