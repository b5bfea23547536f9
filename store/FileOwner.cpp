/*
 * As root, gives a file the owner and group of its parent folder, throwing StoreError on any
 * failed call; for any other user it returns at once without checking the file.
 */
#include "store/FileOwner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/SystemMessage.h"
#include "store/StoreError.h"

namespace sdr::store {

void GiveToFolderOwner(const std::filesystem::path& file) {
  if (geteuid() != 0) return;
  struct stat folder {};
  if (stat(file.parent_path().c_str(), &folder) != 0) {
    throw StoreError("Data folder " + file.parent_path().string() + ": " + SystemMessage(errno));
  }
  struct stat own {};
  if (lstat(file.c_str(), &own) != 0) {
    throw StoreError("Database file " + file.string() + ": " + SystemMessage(errno));
  }
  if (own.st_uid == folder.st_uid && own.st_gid == folder.st_gid) return;
  // lchown, like the lstat above, acts on a symbolic link itself rather than on its target.
  if (lchown(file.c_str(), folder.st_uid, folder.st_gid) != 0) {
    throw StoreError("Database file " + file.string() + ": " + SystemMessage(errno));
  }
}

}  // namespace sdr::store
