#pragma once
// The clock's frequency error, learned from every correction, steps included. Between two
// corrections the clock drifts by what its frequency is off; the offset measured at the
// next one, less the phase the kernel still had to slew in, over the time between them is
// that error. Each measurement is weighed against what was learned before by how precise
// it is (its delay over that time), so runs an hour apart teach at once and runs seconds
// apart average out their noise. The result is set in the kernel's loop (ADJ_FREQUENCY)
// after each correction, so the kernel's own phase-locked loop only slews the phase.
// Safe from any thread.

#include <cstdint>
#include <mutex>
#include <optional>

namespace sdr::service {

// One correction as the learner sees it.
struct FrequencyObservation {
  std::int64_t clockNs = 0;        // the clock's reading when it was measured
  double offsetNs = 0;             // measured: the server's time less the clock's
  double delayNs = 0;              // the round trip the offset came with
  double pendingPhaseNs = 0;       // the phase the kernel still had to slew in then
  double currentFrequencyPpm = 0;  // the kernel loop's frequency then
};

// What the learner makes of an observation.
struct FrequencyDecision {
  // The frequency to set now; nothing before a second correction.
  std::optional<double> frequencyPpm;
  // The time since the previous correction (seconds), which sets the loop's time
  // constant; nothing when there was none.
  std::optional<std::int64_t> spacingSeconds;
};

// The arithmetic, for tests and the simulations. The state after a correction.
struct FrequencyState {
  bool anchored = false;
  std::int64_t anchorClockNs = 0;  // the clock's reading right after the last correction
  double anchorUncertaintyNs = 0;  // how far off that correction may have left it
  bool estimated = false;
  double variancePpm2 = 0;  // of the frequency now in the kernel
};

// The decision for an observation against the state. The state takes in the new
// estimate and the observation's uncertainty; its anchor stays until the correction was
// applied (AnchorAt).
FrequencyDecision LearnFrequency(FrequencyState& state, const FrequencyObservation& observation);
void AnchorAt(FrequencyState& state, std::int64_t clockNs);

class FrequencyLearner {
 public:
  // What to set for this correction. Call Corrected once the correction was applied,
  // Forget when it could not be.
  FrequencyDecision Observe(const FrequencyObservation& observation);
  // The correction was applied at clockNs (the clock's reading right after it): the next
  // observation counts its time from here.
  void Corrected(std::int64_t clockNs);
  // The clock was set by someone else, the machine slept or a correction failed: the
  // time since the last correction no longer tells anything about the frequency. What
  // was learned stays in the kernel.
  void Forget();

 private:
  std::mutex lock_;
  FrequencyState state_;
};

}  // namespace sdr::service
