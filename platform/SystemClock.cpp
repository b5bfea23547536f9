/*
 * Implements the three kinds of clock behind one SystemClock interface and picks one per process
 * from SUNDREL_CLOCK. The real clock passes steps, slews and frequency changes to the kernel with
 * clock_settime and adjtimex; the measure-only clock only records what it would have passed. The
 * simulated clock keeps a ClockModelState under a mutex and publishes it to a one-line text file,
 * so other processes and later runs read the same time. Each mutating call builds the next state,
 * writes the file, and only then commits the state in memory. Watches report clock sets by other
 * parties: a cancelled CLOCK_REALTIME timer for the real clock, an inotify notice that a changed
 * file appeared for the simulated one.
 */
#include "platform/SystemClock.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/Paths.h"
#include "common/SystemMessage.h"
#include "platform/UniqueFd.h"

namespace sdr::platform {
namespace {

// Used for floor division and for the millisecond part of the state file's offset text.
constexpr std::int64_t kNsPerMs = 1000000;

std::int64_t RealNowUnixNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Signed 64-bit nanoseconds stay in range until the year 2262.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class RealClock final : public SystemClock {
 public:
  Kind kind() const override { return Kind::Real; }
  std::int64_t NowUnixNs() const override { return RealNowUnixNs(); }
  bool StepNs(std::int64_t offsetNs, std::string& error) override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds and nanoseconds are added separately so the sum stays within timespec fields; e.g.
    // tv_nsec 200000000 with offset -1500000000 gives ns -300000000 and sec -1, which normalizes
    // to ns 700000000 and sec -2.
    std::int64_t ns = static_cast<std::int64_t>(ts.tv_nsec) + offsetNs % 1000000000;
    std::int64_t sec = static_cast<std::int64_t>(ts.tv_sec) + offsetNs / 1000000000;
    if (ns < 0) {
      ns += 1000000000;
      --sec;
    } else if (ns >= 1000000000) {
      ns -= 1000000000;
      ++sec;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(ns);
    // Raised before the set, so a watch that wakes on the kernel's cancellation already sees this
    // step as the process's own.
    ++ownSteps_;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
      error = sdr::SystemMessage(errno);
      return false;
    }
    // Only steps the kernel accepted are counted.
    stepsTotalNs_ += offsetNs;
    return true;
  }
  bool SlewNs(std::int64_t offsetNs, std::int64_t pollIntervalSeconds,
              std::string& error) override {
    timex current{};
    // The current status word is read first so the slew keeps every bit SlewTimex does not touch.
    if (adjtimex(&current) < 0) {
      error = sdr::SystemMessage(errno);
      return false;
    }
    timex next = SlewTimex(current.status, offsetNs, pollIntervalSeconds);
    if (adjtimex(&next) < 0) {
      error = sdr::SystemMessage(errno);
      return false;
    }
    slewsTotalNs_ += offsetNs;
    // Records the same argument that was passed to the kernel.
    RecordSlew(SlewTimex(current.status, offsetNs, pollIntervalSeconds));
    return true;
  }
  bool ReadLoop(LoopReading& reading, std::string& error) const override {
    timex current{};
    if (adjtimex(&current) < 0) {
      error = sdr::SystemMessage(errno);
      return false;
    }
    // The kernel's freq is in units of 2^-16 ppm, so 65536 means 1 ppm; its offset is in
    // nanoseconds when STA_NANO is set and in microseconds otherwise.
    reading.frequencyPpm = static_cast<double>(current.freq) / 65536.0;
    reading.pendingPhaseNs =
        static_cast<double>(current.offset) * ((current.status & STA_NANO) != 0 ? 1.0 : 1000.0);
    reading.timeConstant = static_cast<int>(current.constant);
    return true;
  }
  bool SetFrequencyPpm(double ppm, std::string& error) override {
    timex next = FrequencyTimex(ppm);
    if (adjtimex(&next) < 0) {
      error = sdr::SystemMessage(errno);
      return false;
    }
    // Records the clamped value, the same bound FrequencyTimex applies.
    RecordFrequency(std::clamp(ppm, -kMaxFrequencyPpm, kMaxFrequencyPpm));
    return true;
  }
  bool MarkSynchronized(std::int64_t estErrorUs, std::int64_t maxErrorUs,
                        std::string& error) override {
    timex current{};
    if (adjtimex(&current) < 0) {
      error = sdr::SystemMessage(errno);
      return false;
    }
    timex next = SynchronizedTimex(current.status, estErrorUs, maxErrorUs);
    if (adjtimex(&next) < 0) {
      error = sdr::SystemMessage(errno);
      return false;
    }
    RecordTimex(SynchronizedTimex(current.status, estErrorUs, maxErrorUs));
    return true;
  }
};

// A fresh kernel's status word: unsynchronized, nothing else set.
constexpr int kUnsynchronizedStatus = STA_UNSYNC;

// Treats the kernel as freshly started: each recorded argument is built from
// kUnsynchronizedStatus, never from a live status word.
class MeasureOnlyClock final : public SystemClock {
 public:
  Kind kind() const override { return Kind::MeasureOnly; }
  std::int64_t NowUnixNs() const override { return RealNowUnixNs(); }
  bool StepNs(std::int64_t offsetNs, std::string& /*error*/) override {
    stepsTotalNs_ += offsetNs;
    return true;
  }
  bool SlewNs(std::int64_t offsetNs, std::int64_t pollIntervalSeconds,
              std::string& /*error*/) override {
    slewsTotalNs_ += offsetNs;
    RecordSlew(SlewTimex(kUnsynchronizedStatus, offsetNs, pollIntervalSeconds));
    return true;
  }
  bool ReadLoop(LoopReading& reading, std::string& /*error*/) const override {
    // Nothing is ever applied, so every field reads zero.
    reading = LoopReading{};
    return true;
  }
  bool SetFrequencyPpm(double ppm, std::string& /*error*/) override {
    RecordFrequency(std::clamp(ppm, -kMaxFrequencyPpm, kMaxFrequencyPpm));
    return true;
  }
  bool MarkSynchronized(std::int64_t estErrorUs, std::int64_t maxErrorUs,
                        std::string& /*error*/) override {
    RecordTimex(SynchronizedTimex(kUnsynchronizedStatus, estErrorUs, maxErrorUs));
    return true;
  }
};

// Milliseconds with the nanoseconds as up to six decimals: "2500", "-2500.000123".
std::string OffsetText(std::int64_t offsetNs) {
  const bool negative = offsetNs < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN exact. Example: -2500000123 gives 2500 whole
  // milliseconds and rest 123, padded to "000123".
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(offsetNs) : static_cast<std::uint64_t>(offsetNs);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / kNsPerMs);
  std::uint64_t rest = magnitude % kNsPerMs;
  if (rest != 0) {
    std::string digits = std::to_string(rest);
    digits.insert(0, 6 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

// Reverses OffsetText. The range check keeps ms * kNsPerMs from overflowing, and the fraction
// takes the sign of the whole part, so "-0.5" gives ms 0, rest 500000 and offset -500000 ns.
bool ParseOffsetText(const std::string& text, std::int64_t& offsetNs) {
  const std::size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  std::int64_t ms = 0;
  const auto result = std::from_chars(whole.data(), whole.data() + whole.size(), ms);
  if (result.ec != std::errc() || result.ptr != whole.data() + whole.size() || whole.empty() ||
      ms > INT64_MAX / kNsPerMs || ms < INT64_MIN / kNsPerMs) {
    return false;
  }
  std::int64_t rest = 0;
  if (point != std::string::npos) {
    const std::string digits = text.substr(point + 1);
    if (digits.empty() || digits.size() > 6) return false;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    // Pads to six digits before converting, so "5" is read as 500000 ns.
    rest = std::stoll(digits + std::string(6 - digits.size(), '0'));
  }
  const bool negative = !whole.empty() && whole[0] == '-';
  offsetNs = ms * kNsPerMs + (negative ? -rest : rest);
  return true;
}

std::string DoubleText(double value) {
  char buffer[40];
  // Seventeen significant digits let the double read back bit for bit, so a parsed state compares
  // equal to the state that was written.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

bool ParseInteger(const std::string& text, std::int64_t& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no leading whitespace or '+', and the whole text must be used.
  return result.ec == std::errc() && result.ptr == text.data() + text.size() && !text.empty();
}

bool ParseDouble(const std::string& text, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  // errno catches out-of-range text; isfinite rejects "inf" and "nan".
  return !text.empty() && end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

// One line: the offset at the anchor in the old form (milliseconds with up to six
// decimals; a reader that knows only that form reads the clock as it was then), then
// the anchor's reference time, the oscillator's error, the loop's frequency, the phase
// left, the time constant and the loop's last update second.
std::string StateText(const ClockModelState& state) {
  return OffsetText(state.anchorClockNs - state.anchorRealNs) + ' ' +
         std::to_string(state.anchorRealNs) + ' ' + DoubleText(state.hardwarePpm) + ' ' +
         DoubleText(state.frequencyPpm) + ' ' + DoubleText(state.phaseNs) + ' ' +
         std::to_string(state.timeConstant) + ' ' + std::to_string(state.refTimeSeconds);
}

// An old file (the offset alone) is a clock without frequency error, anchored at realNowNs.
bool ParseStateText(const std::string& line, std::int64_t realNowNs, ClockModelState& state) {
  // Whitespace-separated tokens: one in the old form, seven in the current one. With no tokens the
  // size check fails before tokens[0] is read.
  std::istringstream fields(line);
  std::vector<std::string> tokens;
  for (std::string token; fields >> token;) tokens.push_back(token);
  std::int64_t offsetNs = 0;
  if ((tokens.size() != 1 && tokens.size() != 7) || !ParseOffsetText(tokens[0], offsetNs)) {
    return false;
  }
  ClockModelState parsed;
  if (tokens.size() == 1) {
    // An old file becomes a state anchored now, so it reads realNowNs plus the offset.
    parsed.anchorRealNs = realNowNs;
  } else {
    std::int64_t timeConstant = 0;
    // Every field must parse and stay within the bounds that writing and the model keep; otherwise
    // the whole line is rejected and state is left untouched.
    if (!ParseInteger(tokens[1], parsed.anchorRealNs) ||
        !ParseDouble(tokens[2], parsed.hardwarePpm) ||
        !ParseDouble(tokens[3], parsed.frequencyPpm) || !ParseDouble(tokens[4], parsed.phaseNs) ||
        !ParseInteger(tokens[5], timeConstant) || !ParseInteger(tokens[6], parsed.refTimeSeconds) ||
        std::fabs(parsed.hardwarePpm) > kMaxSimulatedPpm ||
        std::fabs(parsed.frequencyPpm) > kMaxFrequencyPpm ||
        std::fabs(parsed.phaseNs) > static_cast<double>(kMaxSlewNs) || timeConstant < 0 ||
        timeConstant > kMaxTimeConstant) {
      return false;
    }
    parsed.timeConstant = static_cast<int>(timeConstant);
  }
  // The clock-side anchor is rebuilt from the offset and refused if the sum overflows.
  if (__builtin_add_overflow(parsed.anchorRealNs, offsetNs, &parsed.anchorClockNs)) return false;
  state = parsed;
  return true;
}

bool WriteStateFile(const ClockModelState& state, std::string& error) {
  const std::filesystem::path file = SimulatedClockFile();
  std::error_code ec;
  // The runtime folder may not exist yet on first publication.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  // Write beside it and rename, so a reader never sees half a line.
  const std::filesystem::path temp = file.string() + ".tmp";
  {
    // The stream is checked after an explicit flush, so a failed write is reported before rename
    // replaces the good file.
    std::ofstream out(temp, std::ios::trunc);
    out << StateText(state) << '\n';
    out.flush();
    if (!out) {
      error = sdr::SystemMessage(errno);
      return false;
    }
  }
  // Rename replaces the target in one step, so readers see the old line or the new one.
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

// Only the first line is read. False when the file is missing, empty or malformed.
bool ReadStateFile(std::int64_t realNowNs, ClockModelState& state) {
  std::ifstream in(SimulatedClockFile());
  std::string line;
  if (!std::getline(in, line)) return false;
  return ParseStateText(line, realNowNs, state);
}

// The state in memory and the published file move together: each mutator works on a copy, and the
// copy replaces state_ only after WriteStateFile succeeds.
class SimulatedClock final : public SystemClock {
 public:
  SimulatedClock(const ClockModelState& state, RealTimeSource realNow)
      : realNow_(std::move(realNow)), state_(state) {
    std::string ignored;
    // Publishes at once so other processes read this clock from the start. A write failure is
    // ignored here and surfaces on the next mutating call.
    WriteStateFile(state_, ignored);
  }
  Kind kind() const override { return Kind::Simulated; }
  std::int64_t NowUnixNs() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The model's reading at the current reference time, taken under the lock so a concurrent step
    // cannot tear the state.
    return ClockModelReading(state_, realNow_());
  }
  bool StepNs(std::int64_t offsetNs, std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ClockModelState next = state_;
    ClockModelStep(next, realNow_(), offsetNs);
    if (!WriteStateFile(next, error)) return false;
    state_ = next;
    stepsTotalNs_ += offsetNs;
    return true;
  }
  bool SlewNs(std::int64_t offsetNs, std::int64_t pollIntervalSeconds,
              std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ClockModelState next = state_;
    ClockModelSlew(next, realNow_(), offsetNs, TimeConstantForPoll(pollIntervalSeconds));
    if (!WriteStateFile(next, error)) return false;
    state_ = next;
    slewsTotalNs_ += offsetNs;
    // Records the adjtimex argument a fresh kernel would get, as the measure-only clock does.
    RecordSlew(SlewTimex(kUnsynchronizedStatus, offsetNs, pollIntervalSeconds));
    return true;
  }
  bool ReadLoop(LoopReading& reading, std::string& /*error*/) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = realNow_();
    reading.frequencyPpm = state_.frequencyPpm;
    reading.pendingPhaseNs = ClockModelPendingPhaseNs(state_, now);
    reading.timeConstant = state_.timeConstant;
    return true;
  }
  bool SetFrequencyPpm(double ppm, std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ClockModelState next = state_;
    ClockModelSetFrequency(next, realNow_(), ppm);
    if (!WriteStateFile(next, error)) return false;
    state_ = next;
    // Records the frequency the model stored, not the ppm asked for.
    RecordFrequency(next.frequencyPpm);
    return true;
  }
  std::unique_ptr<ClockSetWatch> WatchForeignSets() override;

  // Takes the published state when another process changed it; true then.
  bool AdoptPublished() {
    std::lock_guard<std::mutex> lock(mutex_);
    ClockModelState published;
    // A file this clock wrote itself parses back equal to state_, so only a change by someone else
    // is adopted and reported.
    if (!ReadStateFile(realNow_(), published) || published == state_) return false;
    state_ = published;
    return true;
  }
  bool MarkSynchronized(std::int64_t estErrorUs, std::int64_t maxErrorUs,
                        std::string& /*error*/) override {
    RecordTimex(SynchronizedTimex(kUnsynchronizedStatus, estErrorUs, maxErrorUs));
    return true;
  }
  std::optional<ClockModelState> ModelState() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

 private:
  RealTimeSource realNow_;
  mutable std::mutex mutex_;
  ClockModelState state_;
};

// The real clock's announcement: a timer on CLOCK_REALTIME far in the future that the
// kernel cancels whenever the clock is set.
class TimerClockSetWatch final : public ClockSetWatch {
 public:
  TimerClockSetWatch(UniqueFd fd, const std::atomic<std::uint64_t>& ownSteps)
      : fd_(std::move(fd)), ownSteps_(ownSteps), seenSteps_(ownSteps.load()) {}
  bool Arm() {
    itimerspec far{};
    // 2^40 seconds after the epoch lies tens of thousands of years ahead, so the timer never
    // expires and only a clock set wakes it.
    far.it_value.tv_sec = static_cast<time_t>(1) << 40;
    const int flags = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
    return timerfd_settime(fd_.get(), flags, &far, nullptr) == 0;
  }
  int fd() const override { return fd_.get(); }
  bool Consume() override {
    std::uint64_t expirations = 0;
    const bool cancelled =
        read(fd_.get(), &expirations, sizeof expirations) < 0 && errno == ECANCELED;
    // Cancellation disarms the timer, so it is armed again before the next wait.
    Arm();
    const std::uint64_t steps = ownSteps_.load();
    const bool own = steps != seenSteps_;
    seenSteps_ = steps;
    // Any own step since the last Consume hides the notice, because the kernel does not say who
    // set the clock.
    return cancelled && !own;
  }

 private:
  UniqueFd fd_;
  const std::atomic<std::uint64_t>& ownSteps_;
  std::uint64_t seenSteps_;
};

class FileClockSetWatch final : public ClockSetWatch {
 public:
  FileClockSetWatch(UniqueFd fd, SimulatedClock& clock) : fd_(std::move(fd)), clock_(clock) {}
  int fd() const override { return fd_.get(); }
  bool Consume() override {
    alignas(inotify_event) char buffer[4096];
    // Drains every queued event until the non-blocking read fails, then checks the file once for
    // all of them.
    while (read(fd_.get(), buffer, sizeof buffer) > 0) {
    }
    return clock_.AdoptPublished();
  }

 private:
  UniqueFd fd_;
  SimulatedClock& clock_;
};

std::unique_ptr<ClockSetWatch> SimulatedClock::WatchForeignSets() {
  UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // On failure errno is left as inotify_init1 set it.
  if (!fd) return nullptr;
  // The folder, not the file: a publisher renames a new file into place.
  if (inotify_add_watch(fd.get(), SimulatedClockFile().parent_path().c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    return nullptr;
  }
  return std::make_unique<FileClockSetWatch>(std::move(fd), *this);
}

// "<ppm>" after the offset: the oscillator's error.
bool ParsePpm(std::string_view text, double& ppm) {
  // Same bound ParseStateText applies to hardwarePpm.
  return ParseDouble(std::string(text), ppm) && std::fabs(ppm) <= kMaxSimulatedPpm;
}

// Up to 4e9 s either way (over a century): a clock past the 2036 rollover, or decades
// away from real time, stays within the nanosecond range of the clock.
bool ParseSeconds(std::string_view text, std::int64_t& ns) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || errno != 0 || !std::isfinite(seconds) ||
      std::fabs(seconds) > 4e9) {
    return false;
  }
  // 4e9 s is 4e18 ns, below the int64 limit of about 9.22e18, so llround cannot overflow; "2.5"
  // gives 2500000000.
  ns = std::llround(seconds * 1e9);
  return true;
}

}  // namespace

std::optional<timex> SystemClock::LastSynchronizedTimex() const {
  // Each recorded value is guarded by timexMutex_, separate from any state a derived clock locks.
  std::lock_guard<std::mutex> lock(timexMutex_);
  return lastTimex_;
}

void SystemClock::RecordTimex(const timex& value) {
  std::lock_guard<std::mutex> lock(timexMutex_);
  lastTimex_ = value;
}

std::optional<timex> SystemClock::LastSlewTimex() const {
  std::lock_guard<std::mutex> lock(timexMutex_);
  return lastSlew_;
}

void SystemClock::RecordSlew(const timex& value) {
  std::lock_guard<std::mutex> lock(timexMutex_);
  lastSlew_ = value;
}

void SystemClock::RecordFrequency(double ppm) {
  std::lock_guard<std::mutex> lock(timexMutex_);
  lastFrequency_ = ppm;
}

std::optional<double> SystemClock::LastFrequencyPpm() const {
  std::lock_guard<std::mutex> lock(timexMutex_);
  return lastFrequency_;
}

timex FrequencyTimex(double ppm) {
  timex value{};
  value.modes = ADJ_FREQUENCY;
  // Example: 1.5 ppm becomes 98304 in the kernel's 2^-16 ppm units.
  value.freq = std::lround(std::clamp(ppm, -kMaxFrequencyPpm, kMaxFrequencyPpm) * 65536.0);
  return value;
}

timex SlewTimex(int currentStatus, std::int64_t offsetNs, std::int64_t pollIntervalSeconds) {
  timex value{};
  value.modes = ADJ_OFFSET | ADJ_STATUS | ADJ_NANO | ADJ_TIMECONST;
  // Other status bits pass through unchanged.
  value.status = (currentStatus & ~(STA_FLL | STA_FREQHOLD)) | STA_PLL;
  value.offset = static_cast<long>(std::clamp(offsetNs, -kMaxSlewNs, kMaxSlewNs));
  value.constant = TimeConstantForPoll(pollIntervalSeconds);
  return value;
}

timex SynchronizedTimex(int currentStatus, std::int64_t estErrorUs, std::int64_t maxErrorUs) {
  // The kernel's NTP_PHASE_LIMIT: a larger maximum error means unsynchronized.
  constexpr std::int64_t kLimitUs = 16000000;
  // Negative errors become 0; values above the limit become kLimitUs.
  const auto clamp = [](std::int64_t us) { return us < 0 ? 0 : us > kLimitUs ? kLimitUs : us; };
  timex value{};
  value.modes = ADJ_STATUS | ADJ_ESTERROR | ADJ_MAXERROR;
  value.status = currentStatus & ~STA_UNSYNC;
  value.esterror = static_cast<long>(clamp(estErrorUs));
  // The maximum error is never below the estimate.
  value.maxerror = static_cast<long>(clamp(std::max(estErrorUs, maxErrorUs)));
  return value;
}

ErrorBounds ErrorBoundsAfterStep(double delaySeconds, double rootDelaySeconds,
                                 double rootDispersionSeconds) {
  const auto us = [](double seconds) {
    // Non-finite or non-positive inputs count as 0 µs.
    return std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1e6) : 0LL;
  };
  ErrorBounds bounds;
  bounds.estimatedUs = us(delaySeconds / 2);
  // Example: delay 0.02 s, root delay 0.01 s, dispersion 0.005 s give estimate 10000 µs and
  // maximum 10000 + 5000 + 5000 = 20000 µs.
  bounds.maximumUs = bounds.estimatedUs + us(rootDelaySeconds / 2) + us(rootDispersionSeconds);
  return bounds;
}

ErrorBounds ErrorBoundsAfterSlew(double offsetSeconds, double delaySeconds, double rootDelaySeconds,
                                 double rootDispersionSeconds) {
  const auto us = [](double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1e6) : 0LL;
  };
  ErrorBounds bounds;
  // Example: offset -0.003 s and delay 0.02 s give an estimate of 10000 + 3000 = 13000 µs.
  bounds.estimatedUs = us(delaySeconds / 2) + us(std::fabs(offsetSeconds));
  bounds.maximumUs = bounds.estimatedUs + us(rootDelaySeconds / 2) + us(rootDispersionSeconds);
  return bounds;
}

std::int64_t SystemClock::NowUnixMs() const {
  const std::int64_t ns = NowUnixNs();
  // Rounds toward negative infinity: -1 ns gives quotient 0 and remainder -1, so the result is -1
  // ms.
  return ns / kNsPerMs - (ns % kNsPerMs < 0 ? 1 : 0);
}

TDateTime SystemClock::NowLocal() const {
  return LocalFromUnixMs(NowUnixMs());
}

TDateTime LocalFromUnixMs(std::int64_t unixMs) {
  std::int64_t seconds = unixMs / 1000;
  // Floors to whole seconds for the same reason, so times before 1970 pick the right local offset.
  if (unixMs % 1000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  long bias = 0;
  // tm_gmtoff is seconds east of UTC. If localtime_r fails, the bias stays 0 and the result is
  // UTC.
  if (localtime_r(&t, &local) != nullptr) bias = local.tm_gmtoff;
  return DateTimeFromUnixMs(unixMs + static_cast<std::int64_t>(bias) * 1000);
}

// Used by the real and measure-only clocks. The measure-only clock never raises ownSteps_, so
// every set it sees is foreign.
std::unique_ptr<ClockSetWatch> SystemClock::WatchForeignSets() {
  UniqueFd fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd) return nullptr;
  auto watch = std::make_unique<TimerClockSetWatch>(std::move(fd), ownSteps_);
  if (!watch->Arm()) return nullptr;
  return watch;
}

bool WriteSimulatedOffsetMs(std::int64_t offsetMs, std::string& error) {
  const std::int64_t now = RealNowUnixNs();
  ClockModelState state;
  // A missing or unreadable file starts a clock with no offset at now.
  if (!ReadStateFile(now, state)) state.anchorRealNs = state.anchorClockNs = now;
  // Steps by the difference between the target and the current reading: a clock reading now + 3000
  // ms with offsetMs 5000 is stepped 2000 ms.
  ClockModelStep(state, now, now + offsetMs * kNsPerMs - ClockModelReading(state, now));
  return WriteStateFile(state, error);
}

std::filesystem::path SimulatedClockFile() {
  return paths::RuntimeDir() / "simclock";
}

bool ReadSimulatedClockState(std::int64_t realNowNs, ClockModelState& state) {
  return ReadStateFile(realNowNs, state);
}

bool ReadSimulatedOffsetNs(std::int64_t& offsetNs) {
  const std::int64_t now = RealNowUnixNs();
  ClockModelState state;
  if (!ReadStateFile(now, state)) return false;
  offsetNs = ClockModelReading(state, now) - now;
  return true;
}

bool ReadSimulatedOffsetMs(std::int64_t& offsetMs) {
  std::int64_t ns = 0;
  if (!ReadSimulatedOffsetNs(ns)) return false;
  // Rounds half away from zero: 1500000 ns gives 2 ms, -1500000 gives -2, 1499999 gives 1.
  offsetMs = ns >= 0 ? (ns + kNsPerMs / 2) / kNsPerMs : -((-ns + kNsPerMs / 2) / kNsPerMs);
  return true;
}

std::unique_ptr<SystemClock> MakeClock(std::string_view spec, std::string& error,
                                       RealTimeSource realNow) {
  // An unset or empty value means the real clock.
  if (spec.empty() || spec == "real") return std::make_unique<RealClock>();
  if (spec == "measure-only") return std::make_unique<MeasureOnlyClock>();
  constexpr std::string_view kSimulated = "simulated:";
  if (spec.substr(0, kSimulated.size()) == kSimulated) {
    const std::string_view rest = spec.substr(kSimulated.size());
    // The ppm part is optional: "simulated:30" is 30 s ahead with ppm 0; "simulated:-1.5:20" is
    // 1.5 s behind and 20 ppm fast.
    const std::size_t colon = rest.find(':');
    std::int64_t offsetNs = 0;
    double ppm = 0;
    if (!ParseSeconds(rest.substr(0, colon), offsetNs)) {
      error = "invalid simulated clock offset: " + std::string(spec);
      return nullptr;
    }
    if (colon != std::string_view::npos && !ParsePpm(rest.substr(colon + 1), ppm)) {
      error = "invalid simulated clock frequency error (ppm): " + std::string(spec);
      return nullptr;
    }
    if (!realNow) realNow = RealNowUnixNs;
    const std::int64_t now = realNow();
    // A clock already published under this root (a restarted service) keeps its time
    // and what its loop learned; an old file knew no oscillator error.
    ClockModelState state;
    // An existing file wins over the offset in spec.
    if (ReadStateFile(now, state)) {
      std::ifstream in(SimulatedClockFile());
      std::string first, second;
      // Fewer than two tokens means the old one-token form, which has no oscillator error, so the
      // spec's ppm is used.
      if (!(in >> first >> second)) state.hardwarePpm = ppm;
    } else {
      state.anchorRealNs = now;
      state.anchorClockNs = now + offsetNs;
      state.hardwarePpm = ppm;
    }
    return std::make_unique<SimulatedClock>(state, std::move(realNow));
  }
  error = "unknown clock kind: " + std::string(spec);
  return nullptr;
}

SystemClock& Clock() {
  // One clock per (kind, root) for the life of the process: the environment decides,
  // and a test that gives each case its own root gets a fresh simulated clock.
  static std::mutex mutex;
  // Allocated and never freed, so returned references stay valid even while other statics are
  // destroyed at exit.
  static auto* clocks = new std::map<std::string, std::unique_ptr<SystemClock>>();
  const char* specValue = std::getenv("SUNDREL_CLOCK");
  const std::string spec = specValue != nullptr ? specValue : "";
  std::string key = spec;
  // The runtime folder is part of the key, so each root gets its own simulated clock.
  if (spec.rfind("simulated:", 0) == 0) key += "|" + paths::RuntimeDir().string();
  std::lock_guard<std::mutex> lock(mutex);
  auto found = clocks->find(key);
  if (found != clocks->end()) return *found->second;
  std::string error;
  std::unique_ptr<SystemClock> clock = MakeClock(spec, error);
  // The fallback is cached under the same key, so a bad value is not parsed again and the clock
  // never changes within a run.
  if (!clock) clock = std::make_unique<MeasureOnlyClock>();
  return *clocks->emplace(key, std::move(clock)).first->second;
}

}  // namespace sdr::platform
