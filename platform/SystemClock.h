#pragma once
// The computer's clock as the service reads and steps it. Three kinds:
//   real        CLOCK_REALTIME, stepped with clock_settime (needs CAP_SYS_TIME);
//   simulated   real time plus an offset that stepping changes (tests and demos);
//   measure-only reads the real time, records a step but never performs it.
// SUNDREL_CLOCK selects the kind: "simulated:<seconds>" starts that many seconds off,
// "measure-only", or unset for the real clock.

#include <sys/timex.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/DateTime.h"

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

  // Tells the kernel the clock is synchronized after a step: STA_UNSYNC cleared, the
  // estimated and maximum error set (microseconds), as NTP daemons do, so timedatectl
  // shows "System clock synchronized: yes" until the maximum error grows past 16 s.
  // The real clock calls adjtimex; the others record the value they would pass.
  virtual bool MarkSynchronized(std::int64_t estErrorUs, std::int64_t maxErrorUs,
                                std::string& error) = 0;
  // The last value MarkSynchronized passed or would have passed; nullopt before.
  std::optional<timex> LastSynchronizedTimex() const;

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

 protected:
  void RecordTimex(const timex& value);

  std::atomic<std::int64_t> stepsTotalNs_{0};
  // Raised before each step of the real clock, so a watch can tell its own steps apart.
  std::atomic<std::uint64_t> ownSteps_{0};

 private:
  mutable std::mutex timexMutex_;
  std::optional<timex> lastTimex_;
};

// The adjtimex argument that marks the clock synchronized, from the kernel's current
// status word: only STA_UNSYNC is cleared; both errors are kept within the kernel's
// limit of 16 s.
timex SynchronizedTimex(int currentStatus, std::int64_t estErrorUs, std::int64_t maxErrorUs);

// Error bounds after a step by an NTP measurement, in microseconds: the estimate is half
// the round-trip delay plus the millisecond the step is rounded to; the maximum adds the
// server's own distance to its reference (half its root delay plus its root dispersion,
// both in seconds).
struct ErrorBounds {
  std::int64_t estimatedUs = 0;
  std::int64_t maximumUs = 0;
};
ErrorBounds ErrorBoundsAfterStep(double delaySeconds, double rootDelaySeconds,
                                 double rootDispersionSeconds);

// Local date-time of a moment given in Unix milliseconds.
TDateTime LocalFromUnixMs(std::int64_t unixMs);

// Where a simulated clock publishes its offset (milliseconds, decimal text with up to six
// decimals), so other processes can see what the service's clock reads and a restarted
// service keeps it.
std::filesystem::path SimulatedClockFile();
// Reads the published offset (in milliseconds: rounded to the nearest); false when there
// is none.
bool ReadSimulatedOffsetMs(std::int64_t& offsetMs);
bool ReadSimulatedOffsetNs(std::int64_t& offsetNs);
// Publishes an offset as another process that sets the simulated clock would (written
// beside the file and renamed into place).
bool WriteSimulatedOffsetMs(std::int64_t offsetMs, std::string& error);

// Builds a clock from a SUNDREL_CLOCK value. Returns nullptr with error set when the
// value is not understood.
std::unique_ptr<SystemClock> MakeClock(std::string_view spec, std::string& error);

// The process's clock, chosen by SUNDREL_CLOCK (and, for the simulated clock, the
// runtime folder of SUNDREL_ROOT). An unreadable value falls back to measure-only,
// never to stepping the real clock by mistake. The reference stays valid for the
// life of the process.
SystemClock& Clock();

}  // namespace sdr::platform
