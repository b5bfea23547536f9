/*
 * Gathers the clock-set watch, a netlink socket and two timerfds under one epoll descriptor. Each
 * event goes through Note, which counts it, records its reason once, and arms the one-shot
 * debounce timer on a burst's first event. Handle returns the collected reasons when that timer
 * fires, then resets them. The repeating resume timer only wakes the loop, so Handle compares the
 * suspended time on every call.
 */
#include "service/ResyncTriggers.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "common/SystemMessage.h"

namespace sdr::service {
namespace {

std::int64_t Ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Seconds and nanoseconds as one count of nanoseconds.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void Add(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  // data.fd is how Handle tells which source is ready.
  event.data.fd = fd;
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

constexpr std::size_t Align4(std::size_t length) {
  // Rounds up to a multiple of four, netlink's alignment: 17 gives 20, and 20 stays 20.
  return (length + 3) & ~static_cast<std::size_t>(3);
}
// Where a message's payload starts, after its header.
constexpr std::size_t kHeaderLength = Align4(sizeof(nlmsghdr));

void Drain(int fd) {
  std::uint64_t value = 0;
  // Each read takes a timerfd's expiry count. Reading until the non-blocking descriptor has
  // nothing left empties it, so epoll stops reporting it.
  while (read(fd, &value, sizeof value) > 0) {
  }
}

}  // namespace

std::int64_t SuspendedNs() {
  // CLOCK_BOOTTIME counts time suspended and CLOCK_MONOTONIC does not, so the difference grows
  // only across a suspend.
  return Ns(CLOCK_BOOTTIME) - Ns(CLOCK_MONOTONIC);
}

ResyncTriggers::ResyncTriggers(platform::SystemClock& clock, ResyncOptions options,
                               std::string& missing)
    : options_(std::move(options)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  if (!options_.suspendedNs) options_.suspendedNs = SuspendedNs;
  // Names each source left out with the message for errno from its failed call, comma-separated,
  // as in "clock set: <message>, network: <message>".
  const auto lack = [&](const std::string& what) {
    missing += (missing.empty() ? "" : ", ") + what + ": " + SystemMessage(errno);
  };

  clockSet_ = clock.WatchForeignSets();
  if (clockSet_) {
    Add(epoll_.get(), clockSet_->fd());
  } else {
    lack("clock set");
  }

  if (options_.watchNetwork) {
    netlink_ = platform::UniqueFd(
        socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE | RTMGRP_LINK;
    if (netlink_ &&
        bind(netlink_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
      Add(epoll_.get(), netlink_.get());
    } else {
      lack("network");
      // A socket that failed to bind is closed and cleared, so Handle never matches its
      // descriptor.
      netlink_ = platform::UniqueFd();
    }
  }

  // Unlike the optional sources, both timers are required: without them construction throws.
  resumeTimer_ = platform::UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  debounce_ = platform::UniqueFd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!resumeTimer_ || !debounce_) {
    throw std::system_error(errno, std::generic_category(), "timerfd_create");
  }
  // The baseline, so time suspended before construction is not taken as a resume.
  lastSuspendedNs_ = options_.suspendedNs();
  ArmTimer(resumeTimer_.get(), options_.resumeCheckMs, true);
  Add(epoll_.get(), resumeTimer_.get());
  Add(epoll_.get(), debounce_.get());
}

ResyncTriggers::~ResyncTriggers() = default;

void ResyncTriggers::ArmTimer(int fd, int ms, bool repeat) {
  itimerspec timer{};
  timer.it_value.tv_sec = ms / 1000;
  timer.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  // A zero it_value disarms a timerfd, so 0 ms becomes 1 ns and fires at once. For example, 3000
  // ms gives 3 s and 0 ns.
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_nsec == 0) timer.it_value.tv_nsec = 1;
  if (repeat) timer.it_interval = timer.it_value;
  timerfd_settime(fd, 0, &timer, nullptr);
}

void ResyncTriggers::Note(const std::string& reason) {
  ++events_;
  // Each reason appears once however often it occurs; events_ still counts every event.
  if (reasons_.find(reason) == std::string::npos) {
    reasons_ += (reasons_.empty() ? "" : ", ") + reason;
  }
  // The first event of a burst starts the quiet time; later ones join it.
  if (!pending_) {
    pending_ = true;
    ArmTimer(debounce_.get(), options_.debounceMs, false);
  }
}

// True when an address or route was added or a link came up: the moments a server may
// have become reachable. Removals are not a reason to synchronize.
bool ResyncTriggers::ReadNetlink() {
  bool added = false;
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    // The socket is non-blocking, so recv fails once the queue is empty and ends the loop after
    // every queued datagram has been read.
    const ssize_t n = recv(netlink_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    // Walked by hand: the netlink macros cast in the old style.
    std::size_t offset = 0;
    const auto size = static_cast<std::size_t>(n);
    while (offset + sizeof(nlmsghdr) <= size) {
      nlmsghdr header{};
      std::memcpy(&header, buffer + offset, sizeof header);
      // A length shorter than a header, or one running past the datagram's end, stops the walk of
      // this datagram.
      if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size) break;
      if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_NEWROUTE) added = true;
      if (header.nlmsg_type == RTM_NEWLINK &&
          header.nlmsg_len >= kHeaderLength + sizeof(ifinfomsg)) {
        ifinfomsg link{};
        std::memcpy(&link, buffer + offset + kHeaderLength, sizeof link);
        // Both flags must be set: the link is up and its up state just changed, unlike an update
        // to a link that was already up.
        if ((link.ifi_flags & IFF_UP) != 0 && (link.ifi_change & IFF_UP) != 0) added = true;
      }
      offset += Align4(header.nlmsg_len);
    }
  }
  return added;
}

std::optional<std::string> ResyncTriggers::Handle() {
  epoll_event ready[8];
  // Timeout 0 means Handle never blocks. It takes up to eight sources per call, and any others
  // stay ready for the next call.
  const int count = epoll_wait(epoll_.get(), ready, 8, 0);
  bool due = false;
  for (int i = 0; i < count; ++i) {
    const int fd = ready[i].data.fd;
    if (clockSet_ && fd == clockSet_->fd()) {
      if (clockSet_->Consume()) {
        Note("clock set by someone else");
        clockDisturbed_ = true;
      }
    } else if (netlink_ && fd == netlink_.get()) {
      if (ReadNetlink()) Note("network changed");
    } else if (fd == resumeTimer_.get()) {
      Drain(fd);
    } else if (fd == debounce_.get()) {
      Drain(fd);
      // Due only when a burst is pending.
      due = pending_;
    }
  }
  // Looked at on every wake, not only on the timer: the timer stood still while the
  // machine slept, the first wake after it shows the jump.
  const std::int64_t suspended = options_.suspendedNs();
  // Example with the 2 s threshold: suspended time going from 10 s to 70 s between calls is a 60 s
  // jump and counts as a resume.
  if (suspended - lastSuspendedNs_ > options_.resumeThresholdNs) {
    Note("resumed from suspend");
    clockDisturbed_ = true;
  }
  lastSuspendedNs_ = suspended;

  if (!due) return std::nullopt;
  // For example "clock set by someone else, network changed (2 events)".
  std::string reasons =
      reasons_ + " (" + std::to_string(events_) + (events_ == 1 ? " event)" : " events)");
  // Reset so the next event starts a new burst and arms the timer again.
  pending_ = false;
  events_ = 0;
  reasons_.clear();
  return reasons;
}

}  // namespace sdr::service
