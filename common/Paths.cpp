/*
 * Builds system and per-user paths from fixed absolute locations, moved below the folder named by
 * SUNDREL_ROOT when that variable is set and not empty. System paths always follow the relocation;
 * the session and config folders follow it only for root or for a user with write and search
 * access to the root folder.
 */
#include "common/Paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace sdr::paths {
namespace {

std::filesystem::path Below(const std::filesystem::path& absolute) {
  const std::filesystem::path root = Root();
  if (root == "/") return absolute;
  // relative_path drops the leading slash, since appending an absolute path would discard root:
  // root /tmp/t and /var/lib/sundrel give /tmp/t/var/lib/sundrel.
  return root / absolute.relative_path();
}

// A user's own folders follow the relocation only where that user may create them:
// a program of an ordinary user under a root-owned test or demo root keeps working
// with the user's own folders.
std::filesystem::path BelowForUser(const std::filesystem::path& absolute) {
  const std::filesystem::path root = Root();
  if (root == "/") return absolute;
  // AT_EACCESS tests with the effective ids, matching the geteuid check before it.
  if (geteuid() == 0 || faccessat(AT_FDCWD, root.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
    return root / absolute.relative_path();
  }
  return absolute;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both give an empty string, and every caller here treats
  // them alike.
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::filesystem::path Root() {
  const std::string root = Env("SUNDREL_ROOT");
  return root.empty() ? std::filesystem::path("/") : std::filesystem::path(root);
}

std::filesystem::path DataDir() {
  return Below("/var/lib/sundrel");
}
std::filesystem::path DatabaseFile() {
  return DataDir() / "Sundrel.db";
}
std::filesystem::path PackageCacheDir() {
  return Below("/var/cache/sundrel/updates");
}
std::filesystem::path UpdateKeyDir() {
  return Below("/etc/sundrel/update-keys.d");
}
std::filesystem::path RuntimeDir() {
  return Below("/run/sundrel");
}
std::filesystem::path UnitDir() {
  return Below("/etc/systemd/system");
}

std::filesystem::path TimesyncFlagFile() {
  return Below("/run/systemd/timesync/synchronized");
}

std::filesystem::path SessionDir() {
  const std::string xdg = Env("XDG_RUNTIME_DIR");
  if (!xdg.empty()) return BelowForUser(std::filesystem::path(xdg) / "sundrel");
  // getuid is the real user id, so the fallback folder is named for the real user.
  return BelowForUser("/tmp/sundrel-" + std::to_string(getuid()));
}

std::filesystem::path UserConfigHome() {
  const std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty()) return BelowForUser(xdg);
  const std::string home = Env("HOME");
  // With HOME unset or empty the folder falls back to /root/.config.
  return BelowForUser(std::filesystem::path(home.empty() ? "/root" : home) / ".config");
}

}  // namespace sdr::paths
