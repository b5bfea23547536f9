/*
 * Makes sure only one service process runs by taking an fcntl write lock on a pid file in the
 * runtime directory. On success the file is truncated and holds the owner's pid. On failure the
 * caller gets a null pointer, with errno set to EEXIST and holder filled when another process
 * holds the lock.
 */
#include "service/InstanceLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/Session.h"

namespace sdr::service {
namespace {

constexpr const char* kLockName = "SdrService.pid";

flock WholeFile(short type) {
  flock lock{};
  // l_start and l_len stay 0, which covers the whole file however far it grows.
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// The process id the holder wrote into the file (another pid namespace sees 0 in the
// lock itself).
pid_t WrittenPid(int fd) {
  char text[32] = {0};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::Take(pid_t& holder) {
  holder = 0;
  const auto path = platform::EnsureRuntimeDir() / kLockName;
  platform::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return nullptr;
  flock lock = WholeFile(F_WRLCK);
  if (fcntl(fd.get(), F_SETLK, &lock) != 0) {
    // Any other error is not a held lock, so holder stays 0 and errno stays as fcntl left it.
    if (errno != EAGAIN && errno != EACCES) return nullptr;
    flock held = WholeFile(F_WRLCK);
    if (fcntl(fd.get(), F_GETLK, &held) == 0 && held.l_type != F_UNLCK) holder = held.l_pid;
    // When the lock reports no usable pid, the pid the holder wrote is read. atol stops at its
    // line end, and an empty file gives 0.
    if (holder <= 0) holder = WrittenPid(fd.get());
    errno = EEXIST;
    return nullptr;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // The file is emptied first so no digits of a longer earlier pid remain after the new one.
  if (ftruncate(fd.get(), 0) != 0 ||
      pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return nullptr;
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

}  // namespace sdr::service
