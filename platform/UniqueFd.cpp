#include "platform/UniqueFd.h"

#include <unistd.h>

#include <cerrno>

namespace sdr::platform {

void UniqueFd::Reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

int UniqueFd::Close() noexcept {
  const int old = std::exchange(fd_, -1);
  if (old < 0) return 0;
  // Linux frees the descriptor even when close() reports an error: never retry.
  return ::close(old) == 0 ? 0 : errno;
}

}  // namespace sdr::platform
