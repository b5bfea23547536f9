#include "store/RepairLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string>

#include "common/SystemMessage.h"
#include "store/FileOwner.h"
#include "store/StoreError.h"

namespace sdr::store {

RepairLock::RepairLock(const std::filesystem::path& file) {
  const std::string name = file.string() + ".lock";
  fd_.Reset(open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_) throw StoreError("Repair lock " + name + ": " + SystemMessage(errno));
  // Made by root (the configuration program), it must still open for the service.
  GiveToFolderOwner(name);
  while (flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw StoreError("Repair lock " + name + ": " + SystemMessage(errno));
  }
}

}  // namespace sdr::store
