#include "platform/Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "platform/WaitAny.h"

namespace sdr::platform {

Event::Event(bool manualReset) : manualReset_(manualReset) {
  fd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Event::~Event() = default;

void Event::Set() const {
  const std::uint64_t one = 1;
  // EAGAIN only when the counter is at its maximum: it is set either way.
  [[maybe_unused]] const ssize_t n = write(fd_.get(), &one, sizeof one);
}

void Event::Reset() const {
  std::uint64_t value = 0;
  // Reading an eventfd (not in semaphore mode) clears it; EAGAIN = it was not set.
  [[maybe_unused]] const ssize_t n = read(fd_.get(), &value, sizeof value);
}

bool Event::IsSet() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

bool Event::Wait(int timeoutMs) const {
  const int fds[1] = {fd_.get()};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int wait = timeoutMs;
  for (;;) {
    if (WaitAny(fds, wait) != 0) return false;
    if (manualReset_) return true;
    // Auto reset: only the waiter whose read empties the counter wins the wake.
    std::uint64_t value = 0;
    if (read(fd_.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
  }
}

}  // namespace sdr::platform
