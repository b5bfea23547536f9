// Compaction and repair of a closed database file (configuration program, with
// the service stopped).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/SystemMessage.h"
#include "platform/UniqueFd.h"
#include "store/FileOwner.h"
#include "store/Repair.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace sdr::store {

void CompactDatabase(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file))
    throw StoreError("Database file " + file.string() + " not found");
  const std::string temp = file.string() + ".tmp";
  std::filesystem::remove(temp);
  // VACUUM INTO fills an empty file; made here first so that it is 0600 too.
  if (!platform::UniqueFd(open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600))) {
    throw StoreError("Compaction " + temp + ": " + sdr::SystemMessage(errno));
  }
  try {
    sqlite::Connection db(file);
    sqlite::Statement vacuum = db.Prepare("VACUUM INTO ?1");
    vacuum.Bind(1, std::string_view(temp));
    vacuum.Run();
  } catch (...) {
    std::filesystem::remove(temp);
    throw;
  }
  // Closing the last connection folds the WAL into the file and removes it; a WAL
  // still there means another program has the file open, and replacing the file
  // under its connections would lose its work.
  std::error_code ignored;
  if (std::filesystem::exists(file.string() + "-wal", ignored)) {
    std::filesystem::remove(temp);
    throw FileInUseError("The database file is in use by another program");
  }
  std::filesystem::remove(file.string() + "-shm", ignored);
  std::filesystem::remove(file.string() + "-wal", ignored);
  try {
    GiveToFolderOwner(temp);
  } catch (...) {
    std::filesystem::remove(temp, ignored);
    throw;
  }
  if (rename(temp.c_str(), file.c_str()) != 0) {
    const std::string message = sdr::SystemMessage(errno);
    std::filesystem::remove(temp);
    throw StoreError("Compaction " + file.string() + ": " + message);
  }
}

std::optional<repair::RebuildResult> RepairDatabaseFile(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file))
    throw StoreError("Database file " + file.string() + " not found");
  if (repair::IsSound(file, true)) return std::nullopt;
  return repair::Rebuild(file);
}

std::string RepairDatabase(const std::filesystem::path& file) {
  const std::optional<repair::RebuildResult> result = RepairDatabaseFile(file);
  return result ? repair::Summary(*result) : std::string();
}

}  // namespace sdr::store
