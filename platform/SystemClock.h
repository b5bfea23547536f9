#pragma once
// The computer's clock as the service reads, steps and slews it. Three kinds:
//   real        CLOCK_REALTIME, stepped with clock_settime and slewed through the
//               kernel's phase-locked loop with adjtimex (needs CAP_SYS_TIME);
//   simulated   real time through a model of that kernel loop (ClockModel): an offset
//               that stepping changes, an oscillator error, slewing and the loop's
//               learned frequency (tests and demos);
//   measure-only reads the real time, records steps and slews but never performs them.
// SUNDREL_CLOCK selects the kind: "simulated:<seconds>[:<ppm>]" starts that many seconds
// off and runs ppm parts per million fast (negative: slow), "measure-only", or unset for
// the real clock.

#include <sys/timex.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/DateTime.h"
#include "platform/ClockModel.h"

namespace sdr::platform {

// Tells when someone other than this process set the clock, the way a system announces
// it: for the real clock a CLOCK_REALTIME timerfd with TFD_TIMER_CANCEL_ON_SET, for the
// simulated clock a replaced offset file (the clock takes the new offset, as every
// process sees a set real clock).
class ClockSetWatch {
 public:
  virtual ~ClockSetWatch() = default;
  // Readable when the clock may have been set.
  virtual int fd() const = 0;
  // After fd() turned readable: consumes the notice and re-arms; true when the clock was
  // set by someone else (this process's own steps do not count).
  virtual bool Consume() = 0;
};

class SystemClock {
 public:
  enum class Kind { Real, Simulated, MeasureOnly };

  virtual ~SystemClock() = default;

  virtual Kind kind() const = 0;
  // Nanoseconds since 1970-01-01 00:00 UTC as this clock reads now, at its full
  // resolution; NowUnixMs is the same moment in whole milliseconds (rounded down).
  virtual std::int64_t NowUnixNs() const = 0;
  std::int64_t NowUnixMs() const;
  // Moves the clock by offsetNs nanoseconds. On failure returns false and sets error to
  // the system's text. Step takes whole milliseconds.
  virtual bool StepNs(std::int64_t offsetNs, std::string& error) = 0;
  bool Step(std::int64_t offsetMs, std::string& error) { return StepNs(offsetMs * 1000000, error); }
  // Slews the clock by offsetNs through the kernel's phase-locked loop (adjtimex with
  // ADJ_OFFSET, STA_PLL, ADJ_NANO and the time constant of the poll interval): the
  // clock keeps running forward while the loop takes the offset in over a few time
  // constants and learns the frequency error from successive offsets. The loop takes
  // at most kMaxSlewNs either way. On failure returns false and sets error.
  virtual bool SlewNs(std::int64_t offsetNs, std::int64_t pollIntervalSeconds,
                      std::string& error) = 0;

  // Tells the kernel the clock is synchronized after a step: STA_UNSYNC cleared, the
  // estimated and maximum error set (microseconds), as NTP daemons do, so timedatectl
  // shows "System clock synchronized: yes" until the maximum error grows past 16 s.
  // The real clock calls adjtimex; the others record the value they would pass.
  virtual bool MarkSynchronized(std::int64_t estErrorUs, std::int64_t maxErrorUs,
                                std::string& error) = 0;
  // The last value MarkSynchronized passed or would have passed; nullopt before.
  std::optional<timex> LastSynchronizedTimex() const;

  // What the kernel's loop holds now: its frequency correction (ppm, positive speeds
  // the clock up) and the phase it has still to slew in (nanoseconds, to be added to
  // the clock). A measure-only clock changes nothing, so it reads 0 and 0.
  struct LoopReading {
    double frequencyPpm = 0;
    double pendingPhaseNs = 0;
    int timeConstant = 0;  // how fast the phase is slewed in
  };
  virtual bool ReadLoop(LoopReading& reading, std::string& error) const = 0;
  // Sets the loop's frequency correction outright (adjtimex ADJ_FREQUENCY), clamped to
  // the kernel's kMaxFrequencyPpm. The real clock needs CAP_SYS_TIME.
  virtual bool SetFrequencyPpm(double ppm, std::string& error) = 0;
  // The last frequency SetFrequencyPpm passed or would have passed; nullopt before.
  std::optional<double> LastFrequencyPpm() const;

  // UTC and local date-time of this clock's now (local through the UTC offset in
  // effect at that moment).
  TDateTime NowUtc() const { return DateTimeFromUnixMs(NowUnixMs()); }
  TDateTime NowLocal() const;

  // nullptr with errno set when the system gives no way to watch.
  virtual std::unique_ptr<ClockSetWatch> WatchForeignSets();

  // Sum of all steps asked of this clock object so far (measure-only records here), in
  // milliseconds (toward zero) and nanoseconds.
  std::int64_t StepsTotalMs() const { return stepsTotalNs_.load() / 1000000; }
  std::int64_t StepsTotalNs() const { return stepsTotalNs_.load(); }
  // Sum of all slews asked of this clock object, and the adjtimex argument of the last
  // one (what the real clock passed or the others would have passed).
  std::int64_t SlewsTotalNs() const { return slewsTotalNs_.load(); }
  std::optional<timex> LastSlewTimex() const;

  // The simulated clock's model state; nullopt for the other kinds.
  virtual std::optional<ClockModelState> ModelState() const { return std::nullopt; }

 protected:
  void RecordTimex(const timex& value);
  void RecordSlew(const timex& value);
  void RecordFrequency(double ppm);

  std::atomic<std::int64_t> stepsTotalNs_{0};
  std::atomic<std::int64_t> slewsTotalNs_{0};
  // Raised before each step of the real clock, so a watch can tell its own steps apart.
  std::atomic<std::uint64_t> ownSteps_{0};

 private:
  mutable std::mutex timexMutex_;
  std::optional<timex> lastTimex_;
  std::optional<timex> lastSlew_;
  std::optional<double> lastFrequency_;
};

// The adjtimex argument that sets the loop's frequency to ppm (clamped), in the kernel's
// units of 2^-16 ppm.
timex FrequencyTimex(double ppm);

// The adjtimex argument of a slew from the kernel's current status word: STA_PLL on,
// the frequency-locked and hold modes off, nanosecond units, the offset clamped to
// kMaxSlewNs, the time constant of the poll interval.
timex SlewTimex(int currentStatus, std::int64_t offsetNs, std::int64_t pollIntervalSeconds);

// The adjtimex argument that marks the clock synchronized, from the kernel's current
// status word: only STA_UNSYNC is cleared; both errors are kept within the kernel's
// limit of 16 s.
timex SynchronizedTimex(int currentStatus, std::int64_t estErrorUs, std::int64_t maxErrorUs);

// Error bounds after a step by an NTP measurement, in microseconds: the estimate is half
// the round-trip delay (the step itself is exact to the nanosecond); the maximum adds the
// server's own distance to its reference (half its root delay plus its root dispersion,
// both in seconds).
struct ErrorBounds {
  std::int64_t estimatedUs = 0;
  std::int64_t maximumUs = 0;
};
ErrorBounds ErrorBoundsAfterStep(double delaySeconds, double rootDelaySeconds,
                                 double rootDispersionSeconds);
// After a slew the clock is still off by the offset the loop has yet to take in: the
// estimate is half the delay plus that offset, the maximum adds the server's distance.
ErrorBounds ErrorBoundsAfterSlew(double offsetSeconds, double delaySeconds, double rootDelaySeconds,
                                 double rootDispersionSeconds);

// Local date-time of a moment given in Unix milliseconds.
TDateTime LocalFromUnixMs(std::int64_t unixMs);

// The largest oscillator error a simulated clock takes, in ppm.
inline constexpr double kMaxSimulatedPpm = 100000;

// Where a simulated clock publishes its state, so other processes read the same time
// as the service's clock and a restarted service keeps it. One line: the offset at the
// last change (milliseconds, decimal text with up to six decimals: the whole file of
// older versions, still read as a clock without frequency error), then the model state.
std::filesystem::path SimulatedClockFile();
// The published clock's state; an old file is anchored at realNowNs. False when there
// is none or it is unreadable.
bool ReadSimulatedClockState(std::int64_t realNowNs, ClockModelState& state);
// What the published clock reads now less the real time (in milliseconds: rounded to
// the nearest); false when there is none.
bool ReadSimulatedOffsetMs(std::int64_t& offsetMs);
bool ReadSimulatedOffsetNs(std::int64_t& offsetNs);
// Sets the published clock to the real time plus offsetMs, as another process that
// sets the simulated clock would: the frequency stays, the phase left is dropped
// (written beside the file and renamed into place).
bool WriteSimulatedOffsetMs(std::int64_t offsetMs, std::string& error);

// The reference time a simulated clock runs on: the real clock, or a virtual one.
using RealTimeSource = std::function<std::int64_t()>;

// Builds a clock from a SUNDREL_CLOCK value. Returns nullptr with error set when the
// value is not understood. A simulated clock runs on realNow (default: CLOCK_REALTIME).
std::unique_ptr<SystemClock> MakeClock(std::string_view spec, std::string& error,
                                       RealTimeSource realNow = nullptr);

// The process's clock, chosen by SUNDREL_CLOCK (and, for the simulated clock, the
// runtime folder of SUNDREL_ROOT). An unreadable value falls back to measure-only,
// never to stepping the real clock by mistake. The reference stays valid for the
// life of the process.
SystemClock& Clock();

}  // namespace sdr::platform
