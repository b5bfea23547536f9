#include "xls/ReplacingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"
#include "xls/ByteSink.h"
#include "xls/XlsError.h"

namespace sdr::xls {
namespace {

// The mode a plainly created file would get: 0666 less the umask. The umask is read from
// /proc because umask() can only be queried by changing it, which would race other threads.
mode_t NewFileMode() {
  mode_t mask = 0022;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(status);
  }
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

ReplacingFile::ReplacingFile(std::filesystem::path target) : target_(std::move(target)) {
  std::string pattern = target_.string() + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  platform::UniqueFd fd(::mkstemp(name.data()));
  if (!fd) throw XlsError(FileErrorText("create", target_, errno));
  temporary_ = name.data();
  // Keep the mode of the file being replaced; a new file gets the usual one.
  struct stat existing {};
  const mode_t mode =
      ::stat(target_.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : NewFileMode();
  ::fchmod(fd.get(), mode);
  file_ = ::fdopen(fd.get(), "wb");
  if (file_ == nullptr) {
    const int error = errno;
    fd.Reset();
    ::unlink(temporary_.c_str());
    throw XlsError(FileErrorText("create", target_, error));
  }
  fd.Release();  // the stream owns it now
  static constexpr std::size_t kBufferSize = 1 << 16;
  std::setvbuf(file_, nullptr, _IOFBF, kBufferSize);
}

ReplacingFile::~ReplacingFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void ReplacingFile::commit() {
  errno = 0;
  bool ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  int error = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (ok && !closed) error = errno;
  ok = ok && closed;
  if (!ok) throw XlsError(FileErrorText("write", target_, error != 0 ? error : EIO));
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw XlsError(FileErrorText("replace", target_, errno));
  }
  temporary_.clear();
}

}  // namespace sdr::xls
