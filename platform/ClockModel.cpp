/*
 * Implements the clock model as pure functions of a ClockModelState and a reference time. Each
 * change (step, slew or frequency set) first re-anchors at realNs, so the reading there stays
 * continuous, then alters only what governs later readings. A reading is the anchor's clock value
 * plus elapsed real time, the frequency drift and the part of the phase slewed so far. The pending
 * phase is the remaining part, so the two always add up to phaseNs.
 */
#include "platform/ClockModel.h"

#include <algorithm>
#include <cmath>

namespace sdr::platform {
namespace {

constexpr double kNsPerSecond = 1e9;
// SHIFT_PLL, MINSEC, MAXSEC, SHIFT_FLL of kernel/time/ntp.c.
constexpr int kShiftPll = 2;
constexpr std::int64_t kMinSec = 256;
constexpr std::int64_t kMaxSec = 2048;
constexpr double kShiftFllFactor = 4.0;

// The share of the phase left after each second.
double Retained(int timeConstant) {
  // For example, time constant 0 keeps 0.75 of the phase each second, and time constant 2 keeps 1
  // - 1/16 = 0.9375.
  return 1.0 - std::ldexp(1.0, -(kShiftPll + timeConstant));
}

std::int64_t FloorSeconds(std::int64_t ns) {
  const std::int64_t seconds = ns / 1000000000;
  // Division truncates toward zero, so negative values need this step to round down: -1 ns gives
  // -1, not 0.
  return ns % 1000000000 < 0 ? seconds - 1 : seconds;
}

// Moves the anchor to realNs: the reading and the phase left there become the state.
void Reanchor(ClockModelState& state, std::int64_t realNs) {
  // The reading must be taken before phaseNs changes, because ClockModelReading uses the old
  // phase.
  const std::int64_t reading = ClockModelReading(state, realNs);
  state.phaseNs = ClockModelPendingPhaseNs(state, realNs);
  state.anchorRealNs = realNs;
  state.anchorClockNs = reading;
}

}  // namespace

std::int64_t ClockModelReading(const ClockModelState& state, std::int64_t realNs) {
  const std::int64_t elapsed = realNs - state.anchorRealNs;
  const double rate = (state.hardwarePpm + state.frequencyPpm) * 1e-6;
  double adjustment = static_cast<double>(elapsed) * rate;
  if (elapsed > 0 && state.phaseNs != 0) {
    // The kernel applies each second's share evenly over that second.
    const std::int64_t seconds = elapsed / 1000000000;
    const double fraction = static_cast<double>(elapsed % 1000000000) / kNsPerSecond;
    const double retained = Retained(state.timeConstant);
    const double left = state.phaseNs * std::pow(retained, static_cast<double>(seconds));
    // With a phase of 1e6 ns, time constant 0 and 1.5 s elapsed: 1 whole second slews 250000, and
    // half of the next second's 187500 adds 93750, for 343750.
    adjustment += (state.phaseNs - left) + fraction * left * (1.0 - retained);
  }
  return state.anchorClockNs + elapsed + std::llround(adjustment);
}

double ClockModelPendingPhaseNs(const ClockModelState& state, std::int64_t realNs) {
  const std::int64_t elapsed = realNs - state.anchorRealNs;
  // Before the anchor, or with no phase, nothing has been slewed yet.
  if (elapsed <= 0 || state.phaseNs == 0) return state.phaseNs;
  const std::int64_t seconds = elapsed / 1000000000;
  const double fraction = static_cast<double>(elapsed % 1000000000) / kNsPerSecond;
  const double retained = Retained(state.timeConstant);
  const double left = state.phaseNs * std::pow(retained, static_cast<double>(seconds));
  return left - fraction * left * (1.0 - retained);
}

void ClockModelStep(ClockModelState& state, std::int64_t realNs, std::int64_t offsetNs) {
  Reanchor(state, realNs);
  state.anchorClockNs += offsetNs;
  state.phaseNs = 0;
}

void ClockModelSlew(ClockModelState& state, std::int64_t realNs, std::int64_t offsetNs,
                    int timeConstant) {
  Reanchor(state, realNs);
  const int tc = std::clamp(timeConstant, 0, kMaxTimeConstant);
  const double offset = static_cast<double>(std::clamp(offsetNs, -kMaxSlewNs, kMaxSlewNs));
  const std::int64_t now = FloorSeconds(state.anchorClockNs);
  // The kernel's time_reftime starts at 0: the first offset counts the whole epoch.
  std::int64_t secs = std::max<std::int64_t>(0, now - state.refTimeSeconds);
  double adjustNsPerSecond = 0;
  if (secs >= kMinSec && secs > kMaxSec) {
    adjustNsPerSecond = offset / kShiftFllFactor / static_cast<double>(secs);
  }
  secs = std::min<std::int64_t>(secs, std::int64_t{1} << (kShiftPll + 1 + tc));
  // With time constant 0, secs is capped at 8 and divided by 2^8: an offset of 1e6 ns gives 31250
  // ns/s, which is 31.25 ppm.
  adjustNsPerSecond += std::ldexp(offset * static_cast<double>(secs), -2 * (kShiftPll + 2 + tc));
  state.frequencyPpm = std::clamp(state.frequencyPpm + adjustNsPerSecond / 1000.0,
                                  -kMaxFrequencyPpm, kMaxFrequencyPpm);
  state.phaseNs = offset;
  state.timeConstant = tc;
  state.refTimeSeconds = now;
}

void ClockModelSetFrequency(ClockModelState& state, std::int64_t realNs, double ppm) {
  Reanchor(state, realNs);
  state.frequencyPpm = std::clamp(ppm, -kMaxFrequencyPpm, kMaxFrequencyPpm);
}

int TimeConstantForPoll(std::int64_t pollIntervalSeconds) {
  int log2 = 0;
  while (log2 < 62 && (std::int64_t{2} << log2) <= pollIntervalSeconds) ++log2;
  return std::clamp(log2 - 4, 0, kMaxTimeConstant);
}

}  // namespace sdr::platform
