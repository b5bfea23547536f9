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
#include <system_error>

#include "common/Paths.h"
#include "common/SystemMessage.h"
#include "platform/UniqueFd.h"

namespace sdr::platform {
namespace {

constexpr std::int64_t kNsPerMs = 1000000;

std::int64_t RealNowUnixNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class RealClock final : public SystemClock {
 public:
  Kind kind() const override { return Kind::Real; }
  std::int64_t NowUnixNs() const override { return RealNowUnixNs(); }
  bool StepNs(std::int64_t offsetNs, std::string& error) override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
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
    ++ownSteps_;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
      error = sdr::SystemMessage(errno);
      return false;
    }
    stepsTotalNs_ += offsetNs;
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

class MeasureOnlyClock final : public SystemClock {
 public:
  Kind kind() const override { return Kind::MeasureOnly; }
  std::int64_t NowUnixNs() const override { return RealNowUnixNs(); }
  bool StepNs(std::int64_t offsetNs, std::string& /*error*/) override {
    stepsTotalNs_ += offsetNs;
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
    rest = std::stoll(digits + std::string(6 - digits.size(), '0'));
  }
  const bool negative = !whole.empty() && whole[0] == '-';
  offsetNs = ms * kNsPerMs + (negative ? -rest : rest);
  return true;
}

bool WriteOffsetFile(std::int64_t offsetNs, std::string& error) {
  const std::filesystem::path file = SimulatedClockFile();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  // Write beside it and rename, so a reader never sees half a number.
  const std::filesystem::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << OffsetText(offsetNs) << '\n';
    out.flush();
    if (!out) {
      error = sdr::SystemMessage(errno);
      return false;
    }
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

class SimulatedClock final : public SystemClock {
 public:
  explicit SimulatedClock(std::int64_t offsetNs) : offsetNs_(offsetNs) {
    std::string ignored;
    WriteOffsetFile(offsetNs, ignored);
  }
  Kind kind() const override { return Kind::Simulated; }
  std::int64_t NowUnixNs() const override { return RealNowUnixNs() + offsetNs_.load(); }
  bool StepNs(std::int64_t offsetNs, std::string& error) override {
    std::lock_guard<std::mutex> lock(stepMutex_);
    const std::int64_t next = offsetNs_.load() + offsetNs;
    if (!WriteOffsetFile(next, error)) return false;
    offsetNs_ = next;
    stepsTotalNs_ += offsetNs;
    return true;
  }
  std::unique_ptr<ClockSetWatch> WatchForeignSets() override;

  // Takes the published offset when another process changed it; true then.
  bool AdoptPublished() {
    std::lock_guard<std::mutex> lock(stepMutex_);
    std::int64_t published = 0;
    if (!ReadSimulatedOffsetNs(published) || published == offsetNs_.load()) return false;
    offsetNs_ = published;
    return true;
  }
  bool MarkSynchronized(std::int64_t estErrorUs, std::int64_t maxErrorUs,
                        std::string& /*error*/) override {
    RecordTimex(SynchronizedTimex(kUnsynchronizedStatus, estErrorUs, maxErrorUs));
    return true;
  }

 private:
  std::atomic<std::int64_t> offsetNs_;
  std::mutex stepMutex_;
};

// The real clock's announcement: a timer on CLOCK_REALTIME far in the future that the
// kernel cancels whenever the clock is set.
class TimerClockSetWatch final : public ClockSetWatch {
 public:
  TimerClockSetWatch(UniqueFd fd, const std::atomic<std::uint64_t>& ownSteps)
      : fd_(std::move(fd)), ownSteps_(ownSteps), seenSteps_(ownSteps.load()) {}
  bool Arm() {
    itimerspec far{};
    far.it_value.tv_sec = static_cast<time_t>(1) << 40;
    const int flags = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
    return timerfd_settime(fd_.get(), flags, &far, nullptr) == 0;
  }
  int fd() const override { return fd_.get(); }
  bool Consume() override {
    std::uint64_t expirations = 0;
    const bool cancelled =
        read(fd_.get(), &expirations, sizeof expirations) < 0 && errno == ECANCELED;
    Arm();
    const std::uint64_t steps = ownSteps_.load();
    const bool own = steps != seenSteps_;
    seenSteps_ = steps;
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
  if (!fd) return nullptr;
  // The folder, not the file: a publisher renames a new file into place.
  if (inotify_add_watch(fd.get(), SimulatedClockFile().parent_path().c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    return nullptr;
  }
  return std::make_unique<FileClockSetWatch>(std::move(fd), *this);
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
  ns = std::llround(seconds * 1e9);
  return true;
}

}  // namespace

std::optional<timex> SystemClock::LastSynchronizedTimex() const {
  std::lock_guard<std::mutex> lock(timexMutex_);
  return lastTimex_;
}

void SystemClock::RecordTimex(const timex& value) {
  std::lock_guard<std::mutex> lock(timexMutex_);
  lastTimex_ = value;
}

timex SynchronizedTimex(int currentStatus, std::int64_t estErrorUs, std::int64_t maxErrorUs) {
  // The kernel's NTP_PHASE_LIMIT: a larger maximum error means unsynchronized.
  constexpr std::int64_t kLimitUs = 16000000;
  const auto clamp = [](std::int64_t us) { return us < 0 ? 0 : us > kLimitUs ? kLimitUs : us; };
  timex value{};
  value.modes = ADJ_STATUS | ADJ_ESTERROR | ADJ_MAXERROR;
  value.status = currentStatus & ~STA_UNSYNC;
  value.esterror = static_cast<long>(clamp(estErrorUs));
  value.maxerror = static_cast<long>(clamp(std::max(estErrorUs, maxErrorUs)));
  return value;
}

ErrorBounds ErrorBoundsAfterStep(double delaySeconds, double rootDelaySeconds,
                                 double rootDispersionSeconds) {
  const auto us = [](double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1e6) : 0LL;
  };
  ErrorBounds bounds;
  bounds.estimatedUs = us(delaySeconds / 2) + 1000;
  bounds.maximumUs = bounds.estimatedUs + us(rootDelaySeconds / 2) + us(rootDispersionSeconds);
  return bounds;
}

std::int64_t SystemClock::NowUnixMs() const {
  const std::int64_t ns = NowUnixNs();
  return ns / kNsPerMs - (ns % kNsPerMs < 0 ? 1 : 0);
}

TDateTime SystemClock::NowLocal() const {
  return LocalFromUnixMs(NowUnixMs());
}

TDateTime LocalFromUnixMs(std::int64_t unixMs) {
  std::int64_t seconds = unixMs / 1000;
  if (unixMs % 1000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  long bias = 0;
  if (localtime_r(&t, &local) != nullptr) bias = local.tm_gmtoff;
  return DateTimeFromUnixMs(unixMs + static_cast<std::int64_t>(bias) * 1000);
}

std::unique_ptr<ClockSetWatch> SystemClock::WatchForeignSets() {
  UniqueFd fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd) return nullptr;
  auto watch = std::make_unique<TimerClockSetWatch>(std::move(fd), ownSteps_);
  if (!watch->Arm()) return nullptr;
  return watch;
}

bool WriteSimulatedOffsetMs(std::int64_t offsetMs, std::string& error) {
  return WriteOffsetFile(offsetMs * kNsPerMs, error);
}

std::filesystem::path SimulatedClockFile() {
  return paths::RuntimeDir() / "simclock";
}

bool ReadSimulatedOffsetNs(std::int64_t& offsetNs) {
  std::ifstream in(SimulatedClockFile());
  std::string text;
  if (!(in >> text)) return false;
  return ParseOffsetText(text, offsetNs);
}

bool ReadSimulatedOffsetMs(std::int64_t& offsetMs) {
  std::int64_t ns = 0;
  if (!ReadSimulatedOffsetNs(ns)) return false;
  offsetMs = ns >= 0 ? (ns + kNsPerMs / 2) / kNsPerMs : -((-ns + kNsPerMs / 2) / kNsPerMs);
  return true;
}

std::unique_ptr<SystemClock> MakeClock(std::string_view spec, std::string& error) {
  if (spec.empty() || spec == "real") return std::make_unique<RealClock>();
  if (spec == "measure-only") return std::make_unique<MeasureOnlyClock>();
  constexpr std::string_view kSimulated = "simulated:";
  if (spec.substr(0, kSimulated.size()) == kSimulated) {
    std::int64_t offsetNs = 0;
    if (!ParseSeconds(spec.substr(kSimulated.size()), offsetNs)) {
      error = "invalid simulated clock offset: " + std::string(spec);
      return nullptr;
    }
    // A clock already published under this root (a restarted service) keeps its time.
    std::int64_t published = 0;
    if (ReadSimulatedOffsetNs(published)) offsetNs = published;
    return std::make_unique<SimulatedClock>(offsetNs);
  }
  error = "unknown clock kind: " + std::string(spec);
  return nullptr;
}

SystemClock& Clock() {
  // One clock per (kind, root) for the life of the process: the environment decides,
  // and a test that gives each case its own root gets a fresh simulated clock.
  static std::mutex mutex;
  static auto* clocks = new std::map<std::string, std::unique_ptr<SystemClock>>();
  const char* specValue = std::getenv("SUNDREL_CLOCK");
  const std::string spec = specValue != nullptr ? specValue : "";
  std::string key = spec;
  if (spec.rfind("simulated:", 0) == 0) key += "|" + paths::RuntimeDir().string();
  std::lock_guard<std::mutex> lock(mutex);
  auto found = clocks->find(key);
  if (found != clocks->end()) return *found->second;
  std::string error;
  std::unique_ptr<SystemClock> clock = MakeClock(spec, error);
  if (!clock) clock = std::make_unique<MeasureOnlyClock>();
  return *clocks->emplace(key, std::move(clock)).first->second;
}

}  // namespace sdr::platform
