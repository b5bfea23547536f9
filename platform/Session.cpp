#include "platform/Session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "common/Paths.h"
#include "platform/RuntimeTrust.h"
#include "platform/UniqueFd.h"

namespace sdr::platform {
namespace {

// A decimal number without leading zeros, or empty when text is not one.
std::string Canonical(std::string_view text) {
  if (text.empty() || text.size() > 20) return {};
  for (const char c : text) {
    if (c < '0' || c > '9') return {};
  }
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(text.substr(first));
}

[[noreturn]] void Fail(int error, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), path.string());
}

void MakeParents(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) Fail(ec.value(), dir.parent_path());
}

}  // namespace

std::string SessionNumber() {
  if (const char* xdg = std::getenv("XDG_SESSION_ID")) {
    const std::string number = Canonical(xdg);
    if (!number.empty()) return number;
  }
  std::ifstream audit("/proc/self/sessionid");
  std::string text;
  if (audit >> text) {
    // (uint32_t)-1 means the process belongs to no audit session.
    const std::string number = Canonical(text);
    if (!number.empty() && number != "4294967295") return number;
  }
  return "0";
}

std::filesystem::path EnsureRuntimeDir() {
  const std::filesystem::path dir = paths::RuntimeDir();
  MakeParents(dir);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail(errno, dir);
  // Checked and set on what was opened: the name could be swapped in between.
  const UniqueFd opened(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) Fail(errno == ELOOP ? ENOTDIR : errno, dir);
  struct stat st {};
  if (fstat(opened.get(), &st) != 0) Fail(errno, dir);
  if (!IsServiceOwner(st.st_uid)) Fail(EPERM, dir);
  if (st.st_uid == geteuid()) {
    // The umask may have narrowed it, someone may have widened it; readers of other users
    // must get in, and only its owner may write.
    if ((st.st_mode & 07777) != 0755 && fchmod(opened.get(), 0755) != 0) Fail(errno, dir);
  } else if ((st.st_mode & 022) != 0) {
    Fail(EPERM, dir);
  }
  return dir;
}

std::filesystem::path EnsureSessionDir() {
  const std::filesystem::path dir = paths::SessionDir();
  MakeParents(dir);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) Fail(errno, dir);
  // Never trust what is already there: in /tmp anybody could have made it first.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) Fail(errno, dir);
  if (!S_ISDIR(st.st_mode)) Fail(ENOTDIR, dir);
  if (st.st_uid != geteuid()) Fail(EPERM, dir);
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) Fail(errno, dir);
  return dir;
}

}  // namespace sdr::platform
