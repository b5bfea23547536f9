/*
 * Resets the data folder and its private files to owner-only modes when they were opened to
 * others. The folder is opened once without following links. Each file is then opened relative to
 * that descriptor, checked with fstat and passed to Tighten, which changes the mode only when
 * group or other bits exceed the target. Every change, or failure to change, becomes one returned
 * line.
 */
#include "service/DataModes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "common/Paths.h"
#include "common/SystemMessage.h"
#include "platform/RuntimeTrust.h"
#include "platform/UniqueFd.h"

namespace sdr::service {
namespace {

constexpr const char* kPrivateFiles[] = {"Sundrel.db", "Sundrel.db-wal", "Sundrel.db-shm",
                                         "Sundrel.key"};

std::string ModeText(mode_t mode) {
  char text[8];
  // Only the permission bits are shown, e.g. 0100644 gives "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Sets `mode` on the opened `fd` when its mode gives others more; adds the line.
void Tighten(int fd, const struct stat& st, mode_t mode, const std::string& what,
             std::vector<std::string>& lines) {
  // For example, 0644 against 0600 leaves 044, so the mode is set; 0600 or 0400 leaves 0, so
  // nothing is done. The owner's own bits are never judged.
  if ((st.st_mode & 077 & ~mode) == 0) return;
  const std::string found = what + " was open to other users (" + ModeText(st.st_mode) + ")";
  if (const int error = platform::SetModeOfOpened(fd, mode); error != 0) {
    lines.push_back(found + "; could not set " + ModeText(mode) + ": " + SystemMessage(error));
  } else {
    lines.push_back(found + ": set to " + ModeText(mode));
  }
}

}  // namespace

std::vector<std::string> TightenDataModes() {
  std::vector<std::string> lines;
  const std::filesystem::path dir = paths::DataDir();
  const platform::UniqueFd folder(
      open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!folder || fstat(folder.get(), &st) != 0) return lines;  // the database opening says why
  Tighten(folder.get(), st, 0700, "Data folder " + dir.string(), lines);
  for (const char* name : kPrivateFiles) {
    const platform::UniqueFd file(openat(folder.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // A missing file, or one that is not a regular file (such as a link opened by O_NOFOLLOW), is
    // skipped silently.
    if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Tighten(file.get(), st, 0600, "File " + (dir / name).string(), lines);
  }
  return lines;
}

}  // namespace sdr::service
