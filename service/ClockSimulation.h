#pragma once
// The synchronization loop in virtual time, as chrony's simulation tests run theirs: a
// simulated clock with an oscillator error on a virtual time source, an NTP server on
// true time behind a network with random delays, a run every poll interval making a
// burst and choosing among its exchanges as a run does (BurstFilter), and the service's
// own discipline (ClockCorrection): slewing through the kernel loop's model or stepping,
// the frequency learned from every correction. Nothing
// sleeps: a simulated week takes a second. The clock publishes its state under the
// process's runtime folder, as every simulated clock does.

#include <cstdint>

namespace sdr::service {

struct SimulationSetup {
  double hardwarePpm = 50;
  // Each way's delay: the fixed part plus a uniformly random one up to the jitter.
  double baseDelaySeconds = 50e-6;
  double jitterSeconds = 200e-6;
  std::int64_t pollSeconds = 300;
  std::int64_t durationSeconds = 7 * 86400;
  // The service's setting; 0 steps every correction.
  double stepThresholdSeconds = 0.128;
  // Where the clock starts against true time.
  double initialOffsetSeconds = 2.5;
  // The offsets of the first hour are the loop settling; the largest offset counts after.
  std::int64_t settleSeconds = 3600;
  unsigned seed = 1;
};

struct SimulationResult {
  // The largest |clock - true time| between runs after the settling time, read every second.
  double largestOffsetSeconds = 0;
  // The largest step back of the clock after the first run (0: never went backward), and
  // after the second (the first run after the start that has a frequency to learn from).
  double largestBackwardSeconds = 0;
  double largestBackwardAfterSecondSeconds = 0;
  int runs = 0;
  int steps = 0;
  int slews = 0;
  int stepsAfterSecondRun = 0;
  // Bursts whose exchanges did not agree: no correction.
  int refusedBursts = 0;
  // The loop's frequency correction at the end (cancels the oscillator's error when learned).
  double frequencyPpm = 0;
};

SimulationResult SimulateSynchronization(const SimulationSetup& setup);

}  // namespace sdr::service
