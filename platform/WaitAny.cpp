/*
 * Builds one pollfd per descriptor asking for input, polls until one is ready, then scans the
 * results in order. An interrupted poll is retried with the time left until a deadline fixed at
 * entry.
 */
#include "platform/WaitAny.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace sdr::platform {

int WaitAny(std::span<const int> fds, int timeoutMs) {
  std::vector<pollfd> polled(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) polled[i] = pollfd{fds[i], POLLIN, 0};

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int wait = timeoutMs;
  for (;;) {
    const int n = poll(polled.data(), polled.size(), wait);
    if (n > 0) break;
    if (n == 0) return kWaitTimeout;
    if (errno != EINTR) return kWaitFailed;
    // Only a positive time-out is recomputed: a negative one stays -1 (no limit) across retries,
    // and 0 stays a bare look.
    if (timeoutMs > 0) {
      // Rounded up: a wait must never end before its time-out.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
  }
  for (std::size_t i = 0; i < polled.size(); ++i) {
    if (polled[i].revents & POLLNVAL) {
      errno = EBADF;
      return kWaitFailed;
    }
    if (polled[i].revents != 0) return static_cast<int>(i);
  }
  return kWaitTimeout;
}

}  // namespace sdr::platform
