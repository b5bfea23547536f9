#pragma once
// Events after which the clock is likely wrong or a server newly reachable: the clock
// set by someone else, a network address or route added, the machine resumed from
// suspend. The service loop polls fd(); a burst of events gives one synchronization a
// few seconds after its first event.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/SystemClock.h"
#include "platform/UniqueFd.h"

namespace sdr::service {

struct ResyncOptions {
  int debounceMs = 3000;
  // How often the suspended time is looked at (suspend stops every timer but this one
  // sees the jump when the machine wakes).
  int resumeCheckMs = 5000;
  // A jump of the suspended time beyond this counts as a resume.
  std::int64_t resumeThresholdNs = 2'000'000'000;
  // Time spent suspended since boot: CLOCK_BOOTTIME minus CLOCK_MONOTONIC. Tests give
  // their own.
  std::function<std::int64_t()> suspendedNs;
  bool watchNetwork = true;
};

class ResyncTriggers {
 public:
  // Whatever cannot be watched on this system is left out and named in `missing`.
  ResyncTriggers(platform::SystemClock& clock, ResyncOptions options, std::string& missing);
  ~ResyncTriggers();
  ResyncTriggers(const ResyncTriggers&) = delete;
  ResyncTriggers& operator=(const ResyncTriggers&) = delete;

  // One descriptor for the wait loop, readable when Handle has work.
  int fd() const { return epoll_.get(); }
  // Reads what is pending. Returns the reasons ("clock set by someone else, network
  // changed") when the quiet time after a burst has passed and a run is due now.
  std::optional<std::string> Handle();
  // True once after Handle saw the clock set by someone else or a resume from suspend.
  bool TakeClockDisturbed() { return std::exchange(clockDisturbed_, false); }

 private:
  void Note(const std::string& reason);
  void ArmTimer(int fd, int ms, bool repeat);
  bool ReadNetlink();

  ResyncOptions options_;
  platform::UniqueFd epoll_;
  std::unique_ptr<platform::ClockSetWatch> clockSet_;
  platform::UniqueFd netlink_;
  platform::UniqueFd resumeTimer_;
  platform::UniqueFd debounce_;
  std::int64_t lastSuspendedNs_ = 0;
  bool pending_ = false;
  bool clockDisturbed_ = false;
  int events_ = 0;
  std::string reasons_;
};

// CLOCK_BOOTTIME minus CLOCK_MONOTONIC in nanoseconds.
std::int64_t SuspendedNs();

}  // namespace sdr::service
