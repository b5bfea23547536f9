/*
 * Decides who may own the runtime folder and its objects, and whether the folder can be trusted.
 * IsServiceOwner accepts root, the looked-up service user, the owner of the data folder and, under
 * a relocated root, this process's user. RuntimeDirRefusal checks the folder.
 * IsTrustedRuntimeObject needs both checks to pass.
 */
#include "platform/RuntimeTrust.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/Paths.h"

namespace sdr::platform {
namespace {

constexpr const char* kServiceUserName = "_sundrel";

// The `_sundrel` user's uid, looked up once; -1 when there is none.
long ServiceUserByName() {
  // The lookup runs once per process, so a user added later is not seen. A failed lookup,
  // including an entry too large for the buffer, gives -1.
  static const long uid = [] {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(kServiceUserName, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
      return -1L;
    }
    return static_cast<long>(found->pw_uid);
  }();
  return uid;
}

std::string UserText(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    text += " (" + std::string(found->pw_name) + ")";
  }
  return text;
}

std::string ModeText(mode_t mode) {
  char text[8];
  // Keeps the permission, setuid, setgid and sticky bits; 040775 prints as "0775".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool IsServiceOwner(uid_t uid) {
  if (uid == 0) return true;
  if (static_cast<long>(uid) == ServiceUserByName()) return true;
  struct stat data {};
  // lstat means a data folder reached through a symlink does not count.
  if (lstat(paths::DataDir().c_str(), &data) == 0 && S_ISDIR(data.st_mode) && data.st_uid == uid) {
    return true;
  }
  return paths::Root() != "/" && uid == geteuid();
}

std::string RuntimeDirRefusal() {
  const std::string dir = paths::RuntimeDir().string();
  struct stat st {};
  // Any lstat failure, a missing folder included, gives no refusal.
  if (lstat(dir.c_str(), &st) != 0) return {};
  const std::string name = "Runtime folder " + dir;
  if (!S_ISDIR(st.st_mode)) return name + " is not a folder: refused";
  if (!IsServiceOwner(st.st_uid)) {
    return name + " is owned by " + UserText(st.st_uid) +
           ", not by the service's user or root: refused";
  }
  // 022 is write permission for group or others: 0755 passes, 0775 is refused.
  if ((st.st_mode & 022) != 0) {
    return name + " may be written by other users (mode " + ModeText(st.st_mode) + "): refused";
  }
  return {};
}

bool IsTrustedRuntimeObject(uid_t owner) {
  if (IsServiceOwner(owner) && RuntimeDirRefusal().empty()) return true;
  errno = EPERM;
  return false;
}

int SetModeOfOpened(int fd, mode_t mode) {
  if (fchmod(fd, mode) == 0) return 0;
  // EBADF is taken as an O_PATH descriptor; any other error is returned as it is.
  if (errno != EBADF) return errno;
  // An O_PATH descriptor: its file through the descriptor's own link, which names the
  // file that was opened whatever is at its path now.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  return chmod(link.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace sdr::platform
