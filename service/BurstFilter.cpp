/*
 * Picks the exchange of a burst to trust. Every pair of samples is tested for agreement, each
 * sample that agrees with at least half of the others counts, and the counting one with the
 * smallest delay wins.
 */
#include "service/BurstFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sdr::service {
namespace {

bool Agree(const BurstSample& a, const BurstSample& b, double driftPpm) {
  const double apart = std::fabs(static_cast<double>(a.sentNs - b.sentNs));
  // Example: delays of 100 µs and 300 µs give 200 µs; samples 1 s apart at 1000 ppm add 1 ms; with
  // no server tick and 2 µs precision, offsets may differ by up to 1.202 ms.
  const double allowed =
      (static_cast<double>(std::llabs(a.delayNs)) + static_cast<double>(std::llabs(b.delayNs))) /
          2 +
      apart * driftPpm * 1e-6 + static_cast<double>(a.serverTickNs + b.serverTickNs) / 2 +
      static_cast<double>(kBurstPrecisionNs);
  return std::fabs(static_cast<double>(a.offsetNs - b.offsetNs)) <= allowed;
}

}  // namespace

BurstChoice ChooseFromBurst(std::span<const BurstSample> samples, double driftPpm) {
  BurstChoice choice;
  const std::size_t count = samples.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t agreed = 0;
    for (std::size_t j = 0; j < count; ++j) {
      if (j != i && Agree(samples[i], samples[j], driftPpm)) ++agreed;
    }
    // At least half of the others (2 * agreed >= count - 1).
    if (count < 2 || 2 * agreed < count - 1) continue;
    ++choice.agreeing;
    if (!choice.chosen || samples[i].delayNs < samples[*choice.chosen].delayNs) choice.chosen = i;
  }
  if (choice.agreeing < 2) choice.chosen.reset();
  return choice;
}

double BurstDriftPpm(double pendingPhaseNs, int timeConstant) {
  // The kernel slews 1/2^(2 + time constant) of the phase left each second.
  const double slewNsPerSecond =
      std::fabs(pendingPhaseNs) / std::ldexp(1.0, 2 + std::max(0, timeConstant));
  return kBurstBaseDriftPpm + slewNsPerSecond / 1e3;
}

std::int64_t TickNs(int exponent) {
  // Example: exponent -20 is 1e9 / 2^20, about 954 ns; at the -30 end the result rounds to 1 ns.
  return std::llround(std::ldexp(1e9, std::clamp(exponent, -30, 0)));
}

}  // namespace sdr::service
