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
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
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
