#pragma once
// Which exchange of a burst sets the clock. The one with the smallest delay waited least
// in queues and gives the truest offset, but only if it agrees with the others: a single
// reply that is off (a server's hiccup, a forged answer) must not decide because it came
// back fastest. The run and the simulations of bench/ntp take the same choice here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sdr::service {

struct BurstSample {
  std::int64_t sentNs = 0;  // the clock's reading when the request went out (T1)
  std::int64_t offsetNs = 0;
  std::int64_t delayNs = 0;
  // One tick of the server's clock as its reply gives it (the precision field): its
  // timestamps may be that far off, in each reply anew.
  std::int64_t serverTickNs = 0;
};

// What the clock may drift against the server between two samples beyond the kernel's
// largest frequency error (ppm), and the readings' own precision (ns).
inline constexpr double kBurstBaseDriftPpm = 1000;
inline constexpr std::int64_t kBurstPrecisionNs = 2000;

struct BurstChoice {
  std::optional<std::size_t> chosen;  // index of the sample to use; nothing: no agreement
  std::size_t agreeing = 0;           // how many samples agree with the others
};

// Two samples agree when the true offset can lie in both: their offsets differ by no
// more than half the sum of their delays, plus what the clock may have drifted between
// them at driftPpm, the server's tick and the precision. A sample agrees with the burst when it
// agrees with at least half of the other samples. Among those, the one with the smallest delay is
// chosen, provided at least two agree; otherwise nothing is.
BurstChoice ChooseFromBurst(std::span<const BurstSample> samples,
                            double driftPpm = kBurstBaseDriftPpm);

// The drift bound for a clock whose loop still slews pendingPhaseNs with the time
// constant timeConstant: the base bound plus the slew's current rate.
double BurstDriftPpm(double pendingPhaseNs, int timeConstant);

// One tick of a clock whose precision field is exponent (log2 seconds), in nanoseconds;
// beyond the field's sensible range it counts as a second or a nanosecond.
std::int64_t TickNs(int exponent);

}  // namespace sdr::service
