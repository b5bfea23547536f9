#include "ipc/NamedEvent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ipc/Catalogue.h"
#include "platform/RuntimeTrust.h"
#include "platform/Session.h"
#include "platform/UniqueFd.h"

namespace sdr::ipc {

std::unique_ptr<NamedEvent> NamedEvent::Create(std::string_view name) {
  try {
    platform::EnsureRuntimeDir();
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return nullptr;
  }
  const std::string path = NamedEventPath(name).string();
  // A live owner keeps its FIFO open for reading, so a write-only open succeeds; never
  // take the event away from it. A FIFO left by an owner that was killed has no reader
  // (ENXIO) and is replaced.
  if (platform::UniqueFd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW))) {
    errno = EEXIST;
    return nullptr;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
  if (mkfifo(path.c_str(), kNamedEventMode) != 0) return nullptr;
  // Read-write: the owner's own open never blocks and the FIFO never reports end of file.
  platform::UniqueFd fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  // The mode is set on what was opened, once it is known to be the FIFO just made.
  struct stat st {};
  if (fd && (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid())) {
    fd.Reset();
    errno = EEXIST;
  }
  if (!fd || fchmod(fd.get(), kNamedEventMode) != 0) {
    const int error = errno;
    fd.Reset();
    unlink(path.c_str());
    errno = error;
    return nullptr;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(fd), path));
}

NamedEvent::~NamedEvent() {
  // Unlink first: a setter that opens after this finds no FIFO rather than one
  // nobody reads.
  struct stat onDisk {};
  struct stat ours {};
  if (stat(path_.c_str(), &onDisk) == 0 && fstat(fd_.get(), &ours) == 0 &&
      onDisk.st_ino == ours.st_ino && onDisk.st_dev == ours.st_dev) {
    unlink(path_.c_str());
  }
}

bool NamedEvent::Drain() {
  bool any = false;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(fd_.get(), buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

bool SetNamedEvent(std::string_view name) {
  const std::string path = NamedEventPath(name).string();
  // ENXIO: the FIFO is there but its owner has gone (nobody has it open for reading).
  const platform::UniqueFd fifo(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fifo) return false;
  const int fd = fifo.get();
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    errno = ENOENT;
    return false;
  }
  // Another user's FIFO would take the wake-ups meant for the service.
  if (!platform::IsTrustedRuntimeObject(st.st_uid)) return false;
  const char one = 1;
  ssize_t n = 0;
  do {
    n = write(fd, &one, 1);
  } while (n < 0 && errno == EINTR);
  // EAGAIN: the FIFO is full of earlier sets, which wake the owner all the same.
  const bool ok = n == 1 || (n < 0 && errno == EAGAIN);
  errno = ok ? 0 : errno;
  return ok;
}

bool SetSettingEvent(settings::Signal signal) {
  switch (signal) {
    case settings::Signal::None:
      return true;
    case settings::Signal::StatusChanged:
    case settings::Signal::StatusChangedWhenAuto:
      return SetNamedEvent(kStatusChangedEvent);
    case settings::Signal::ServerSettingsChanged:
      return SetNamedEvent(kServerSettingsChangedEvent);
  }
  return true;
}

}  // namespace sdr::ipc
