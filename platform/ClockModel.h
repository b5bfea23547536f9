#pragma once
// A model of a clock disciplined by the Linux kernel's NTP loop in PLL mode, as adjtimex
// with ADJ_OFFSET | ADJ_STATUS (STA_PLL) | ADJ_NANO | ADJ_TIMECONST drives it: an offset
// is not applied at once but slewed, each second taking 1/2^(2 + time constant) of what
// is left; the loop's frequency correction (at most 500 ppm) learns from each offset
// against the time since the previous one. A clock_settime clears the phase left and
// keeps the frequency. The model is pure arithmetic on a reference time the caller
// gives (the real clock for the simulated clock, a virtual one in simulations), so a
// reading depends only on the state and that time: every process holding the same
// state reads the same clock.

#include <cstdint>

namespace sdr::platform {

// The kernel's limits: MAXPHASE (the largest offset the loop takes) and MAXFREQ.
inline constexpr std::int64_t kMaxSlewNs = 500000000;
inline constexpr double kMaxFrequencyPpm = 500.0;
// MAXTC.
inline constexpr int kMaxTimeConstant = 10;

struct ClockModelState {
  // The reference time of the last change and what the clock read then.
  std::int64_t anchorRealNs = 0;
  std::int64_t anchorClockNs = 0;
  // The oscillator's own error: positive runs fast. Fixed for the life of the clock.
  double hardwarePpm = 0;
  // The loop's frequency correction (the kernel's time_freq).
  double frequencyPpm = 0;
  // The phase still to slew at the anchor (the kernel's time_offset).
  double phaseNs = 0;
  int timeConstant = 0;
  // The clock's second at the last offset the loop took (time_reftime); 0 before.
  std::int64_t refTimeSeconds = 0;

  bool operator==(const ClockModelState&) const = default;
};

// What the clock reads at the reference time realNs. Strictly increasing in realNs
// (the phase slews at most a quarter of a second per second, the frequency at most
// 500 ppm plus the oscillator's error).
std::int64_t ClockModelReading(const ClockModelState& state, std::int64_t realNs);

// The phase the loop still has to slew at realNs.
double ClockModelPendingPhaseNs(const ClockModelState& state, std::int64_t realNs);

// clock_settime by offsetNs at realNs: the phase left is dropped, the frequency kept.
void ClockModelStep(ClockModelState& state, std::int64_t realNs, std::int64_t offsetNs);

// adjtimex ADJ_OFFSET at realNs with the loop's time constant: the offset (clamped to
// kMaxSlewNs) replaces the phase left, and the frequency learns from it.
void ClockModelSlew(ClockModelState& state, std::int64_t realNs, std::int64_t offsetNs,
                    int timeConstant);

// adjtimex ADJ_FREQUENCY at realNs: the loop's frequency set outright (clamped).
void ClockModelSetFrequency(ClockModelState& state, std::int64_t realNs, double ppm);

// The time constant for a poll interval, as systemd-timesyncd picks it: log2 of the
// interval in seconds, less 4, within 0 and kMaxTimeConstant.
int TimeConstantForPoll(std::int64_t pollIntervalSeconds);

}  // namespace sdr::platform
