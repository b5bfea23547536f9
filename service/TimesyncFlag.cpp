#include "service/TimesyncFlag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/Paths.h"

namespace sdr::service {

bool TouchTimesyncFlag(std::string& error) {
  const std::filesystem::path file = paths::TimesyncFlagFile();
  // O_NOFOLLOW: a link placed in the folder never redirects the write.
  const auto openFlag = [&file] {
    return open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  };
  int fd = openFlag();
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    // A flag this user may not write, left by another (the program run by root from a
    // console while the service runs): the folder is this user's, so it is replaced.
    if (unlink(file.c_str()) == 0) fd = openFlag();
  }
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT) return true;  // no folder: nobody waits for the flag
    error = file.string() + ": " + std::strerror(code);
    return false;
  }
  // A file that was there already gets this synchronization's time.
  const bool renewed = futimens(fd, nullptr) == 0;
  const int code = errno;
  close(fd);
  if (!renewed) {
    error = file.string() + ": " + std::strerror(code);
    return false;
  }
  return true;
}

}  // namespace sdr::service
