#pragma once
// Wait for the first of several pollable objects (events, sockets, FIFOs).

#include <span>

namespace sdr::platform {

inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Waits until at least one fd is readable (or hung up, or in error), at most timeoutMs
// (negative: no limit; 0: just look). Returns the index of the LOWEST ready fd, so the
// caller can put its stop event last and still serve everything that is ready first.
// kWaitTimeout on time-out, kWaitFailed with errno set when poll() fails.
// Signals (EINTR) do not end the wait early.
int WaitAny(std::span<const int> fds, int timeoutMs);

}  // namespace sdr::platform
