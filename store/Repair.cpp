#include "store/Repair.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "common/SystemMessage.h"
#include "platform/UniqueFd.h"
#include "store/AdminCopy.h"
#include "store/FileOwner.h"
#include "store/RepairLock.h"
#include "store/RowSalvage.h"
#include "store/Schema.h"
#include "store/Sqlite.h"

namespace sdr::store::repair {
namespace {

// The folder 0700, made before the engine creates anything in it. The database
// file itself is never opened here: closing any descriptor of a file drops every
// lock this process holds on it, and other programs then take the live file for
// an unused one (checkpoint, delete the WAL under the running connections).
void PrepareFolder(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.parent_path();
  if (dir.empty() || std::filesystem::exists(dir)) return;
  std::error_code error;
  std::filesystem::create_directories(dir.parent_path(), error);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw StoreError("Data folder " + dir.string() + ": " + SystemMessage(errno));
  }
}

bool Exists(const std::filesystem::path& file) {
  struct stat info {};
  return lstat(file.c_str(), &info) == 0;
}

// Opens a connection; a file the engine creates here is made 0600 by its name
// (no descriptor of ours) before the WAL and its index exist, which take its mode.
std::unique_ptr<sqlite::Connection> OpenPrivate(const std::filesystem::path& file, bool shared) {
  PrepareFolder(file);
  const bool created = !Exists(file);
  auto db = std::make_unique<sqlite::Connection>(file, false);
  if (created) {
    if (chmod(file.c_str(), 0600) != 0) {
      throw StoreError("Database file " + file.string() + ": " + SystemMessage(errno));
    }
    // Before the WAL exists: the engine gives it the file's owner.
    GiveToFolderOwner(file);
  }
  if (shared) db->Share();
  return db;
}

// The state of each file when this process last checked it (identity, size,
// modification time): the threads of one program open the file many times, and
// the check is needed again only when the file has changed since.
using FileState = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

std::optional<FileState> StateOf(const std::filesystem::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return std::nullopt;
  return FileState{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                   info.st_mtim.tv_nsec};
}

std::mutex checkedLock;
std::map<std::string, FileState> checked;
std::atomic<OpenCheck> openCheck{OpenCheck::WholeFile};

bool AlreadyChecked(const std::filesystem::path& file) {
  const auto state = StateOf(file);
  std::lock_guard guard(checkedLock);
  const auto found = checked.find(file.string());
  return state && found != checked.end() && found->second == *state;
}

void MarkChecked(const std::filesystem::path& file) {
  const auto state = StateOf(file);
  std::lock_guard guard(checkedLock);
  if (state) checked[file.string()] = *state;
}

bool CheckPasses(sqlite::Connection& db, bool full) {
  bool sound = true;
  db.Read([&] {
    sqlite::Statement check = db.Prepare(full ? "PRAGMA integrity_check" : "PRAGMA quick_check");
    sound = check.Step() && check.Text(0) == "ok";
  });
  return sound;
}

// Copies the readable rows of one table. Rows are read in rowid order; where a
// page cannot be read the copy looks for the first rowid after the damage that
// can be reached again and goes on from there.
void CopyTable(sqlite::Connection& from, sqlite::Connection& to, const schema::Table& table,
               RebuildResult& result) {
  const std::string name(table.name);
  // A file written before a column was added has fewer; the copy leaves it empty.
  const std::string fields = schema::PresentFields(from, table);
  std::size_t fieldCount = 1;
  for (const char c : fields) fieldCount += c == ',' ? 1 : 0;
  std::string placeholders;
  for (std::size_t i = 1; i <= fieldCount; ++i) {
    placeholders += (i > 1 ? ",?" : "?") + std::to_string(i);
  }
  sqlite::Statement insert =
      to.Prepare("INSERT INTO " + name + " (" + fields + ") VALUES (" + placeholders + ")");
  const std::string select =
      "SELECT rowid, " + fields + " FROM " + name + " WHERE rowid > ?1 ORDER BY rowid";
  const std::string probe =
      "SELECT rowid FROM " + name + " WHERE rowid > ?1 ORDER BY rowid LIMIT 1";

  auto readable = [&](std::int64_t start) {
    try {
      sqlite::Statement query = from.Prepare(probe);
      query.Bind(1, start);
      query.Step();
      return true;
    } catch (const sqlite::EngineError& error) {
      if (!error.IsCorrupt()) throw;
      return false;
    }
  };

  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    try {
      sqlite::Statement rows = from.Prepare(select);
      rows.Bind(1, cursor);
      while (rows.Step()) {
        cursor = rows.Int64(0);
        for (std::size_t i = 0; i < fieldCount; ++i) {
          insert.BindColumn(static_cast<int>(i + 1), rows, static_cast<int>(i + 1));
        }
        try {
          insert.Run();
          ++result.rowsCopied;
        } catch (const sqlite::EngineError&) {
          insert.Reset();  // a garbled row that breaks a constraint stays behind
          ++result.rowsLost;
        }
      }
      return;
    } catch (const sqlite::EngineError& error) {
      if (!error.IsCorrupt()) throw;
    }
    result.gapsSkipped = true;
    // Find a start after the damage that can be read: double the step until one
    // works, then narrow it down so that no readable row after the damage is lost.
    std::int64_t low = 0;  // steps known to fail
    std::int64_t high = 1;
    const std::int64_t room = cursor < 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::max() - cursor;
    while (high <= room && !readable(cursor + high)) {
      low = high;
      if (high > room / 2) return;
      high *= 2;
    }
    if (high > room) return;
    while (high - low > 1) {
      const std::int64_t middle = low + (high - low) / 2;
      if (readable(cursor + middle)) {
        high = middle;
      } else {
        low = middle;
      }
    }
    cursor += high;
  }
}

void SyncFolder(const std::filesystem::path& dir) {
  const platform::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) fsync(folder.get());
}

void RemoveIfPresent(const std::string& name) {
  if (unlink(name.c_str()) != 0 && errno != ENOENT) {
    throw StoreError("Database repair " + name + ": " + SystemMessage(errno));
  }
}

void RemoveWithJournals(const std::string& name) {
  RemoveIfPresent(name);
  RemoveIfPresent(name + "-wal");
  RemoveIfPresent(name + "-shm");
  RemoveIfPresent(name + "-journal");
}

// Writes all of data to a new file (0600), flushed.
void WriteNewFile(const std::string& name, const std::function<bool(int fd)>& fill) {
  platform::UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) throw StoreError("Database repair " + name + ": " + SystemMessage(errno));
  bool written = fill(fd.get()) && fsync(fd.get()) == 0;
  int error = errno;
  if (const int closeError = fd.Close(); written && closeError != 0) {
    written = false;
    error = closeError;
  }
  if (!written) {
    unlink(name.c_str());
    throw StoreError("Database repair " + name + ": " + SystemMessage(error));
  }
  GiveToFolderOwner(name);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Keeps the damaged bytes as they are. The main file is read through the engine's
// own descriptor of it: a descriptor of ours, once closed, would drop the locks
// of every connection this process has on the file. The WAL carries no locks and
// is copied as a plain file.
void KeepDamagedCopy(sqlite::Connection& live, const std::string& copy) {
  RemoveWithJournals(copy);
  sqlite3_file* handle = nullptr;
  if (sqlite3_file_control(live.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &handle) !=
          SQLITE_OK ||
      handle == nullptr || handle->pMethods == nullptr) {
    throw StoreError("Database repair: the damaged file cannot be read");
  }
  sqlite3_int64 size = 0;
  if (handle->pMethods->xFileSize(handle, &size) != SQLITE_OK) {
    throw StoreError("Database repair: the size of the damaged file cannot be read");
  }
  WriteNewFile(copy, [&](int fd) {
    std::vector<char> buffer(1 << 16);
    for (sqlite3_int64 offset = 0; offset < size;) {
      const int chunk = static_cast<int>(
          std::min<sqlite3_int64>(static_cast<sqlite3_int64>(buffer.size()), size - offset));
      const int rc = handle->pMethods->xRead(handle, buffer.data(), chunk, offset);
      if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
        errno = EIO;
        return false;
      }
      if (!WriteAll(fd, buffer.data(), static_cast<std::size_t>(chunk))) return false;
      offset += chunk;
    }
    return true;
  });
  const std::string wal = live.file().string() + "-wal";
  const platform::UniqueFd walFile(open(wal.c_str(), O_RDONLY | O_CLOEXEC));
  if (!walFile) return;
  const int in = walFile.get();
  WriteNewFile(copy + "-wal", [&](int fd) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!WriteAll(fd, buffer.data(), static_cast<std::size_t>(n))) return false;
    }
  });
}

// Copies every page of the rebuilt file into the live one in one write
// transaction of the engine: the connections of this and other programs stay on
// the same file and see the repaired content as an ordinary commit.
void RestoreInPlace(sqlite::Connection& from, sqlite::Connection& live) {
  sqlite3_backup* backup = sqlite3_backup_init(live.handle(), "main", from.handle(), "main");
  if (backup == nullptr) sqlite::Check(live.handle(), sqlite3_errcode(live.handle()), "repair");
  int rc = SQLITE_OK;
  const auto deadline = std::chrono::steady_clock::now() + sqlite::Connection::kRetryLimit;
  do {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
           std::chrono::steady_clock::now() < deadline);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) sqlite::Check(live.handle(), rc, "repair");
}

// The old way for a file whose first page is unreadable: the engine refuses to
// write into it, and no connection can be working on it either.
void SwapFile(const std::string& base, const std::string& fresh) {
  if (rename(fresh.c_str(), base.c_str()) != 0) {
    throw StoreError("Database repair " + base + ": " + SystemMessage(errno));
  }
  RemoveIfPresent(base + "-wal");
  RemoveIfPresent(base + "-shm");
  SyncFolder(std::filesystem::path(base).parent_path());
}

std::int64_t CountIn(sqlite::Connection& db, std::string_view table) {
  sqlite::Statement count = db.Prepare("SELECT count(*) FROM " + std::string(table));
  count.Step();
  return count.Int64(0);
}

// The rows the engine can read, table by table; then, where it met damage, the rows of
// the pages it could not reach, read from the kept damaged copy page by page.
void BuildFresh(const std::filesystem::path& file, const std::string& fresh,
                const std::filesystem::path& damagedCopy, RebuildResult& result) {
  std::unique_ptr<sqlite::Connection> to = OpenPrivate(fresh, false);
  to->Exec("PRAGMA journal_mode=DELETE");
  to->Exec("PRAGMA synchronous=FULL");
  std::vector<const schema::Table*> present;
  std::map<std::uint32_t, std::string> copiedRoots;
  std::unique_ptr<sqlite::Connection> from;
  try {
    from = std::make_unique<sqlite::Connection>(file, false);
    for (const schema::Table& table : schema::AllTables()) {
      if (from->TableExists(table.name)) present.push_back(&table);
    }
    sqlite::Statement roots =
        from->Prepare("SELECT rootpage, name FROM sqlite_master WHERE type = 'table'");
    while (roots.Step()) copiedRoots[static_cast<std::uint32_t>(roots.Int64(0))] = roots.Text(1);
  } catch (const sqlite::EngineError& error) {
    if (!error.IsCorrupt()) throw;
    // The table list itself is unreadable: every table is made, and filled page by page.
    result.gapsSkipped = true;
    result.tableListLost = true;
    present.clear();
    copiedRoots.clear();
  }
  to->Exec("BEGIN IMMEDIATE");
  for (const schema::Table* table : present) {
    to->Exec(schema::CreateSql(*table));
    CopyTable(*from, *to, *table, result);
  }
  if (result.tableListLost) {
    for (const schema::Table& table : schema::AllTables()) to->Exec(schema::CreateSql(table));
  }
  if (result.gapsSkipped) {
    try {
      const salvage::Found found = salvage::SalvageRows(damagedCopy, *to, copiedRoots);
      result.rowsCopied += found.stored;
      result.rowsLost += found.unusable;
    } catch (const StoreError&) {
      // Nothing to be read page by page either: the administrator's copy is what is left.
    }
  }
  to->Exec("COMMIT");
  from.reset();
  admincopy::Restore(*to, file, result);
  for (const char* log : {"EventLog", "TimeLog", "ServerLog"}) {
    if (to->TableExists(log)) result.logRecords += CountIn(*to, log);
  }
}

RebuildResult RebuildLocked(const std::filesystem::path& file) {
  RebuildResult result;
  result.file = file;
  const std::string base = file.string();
  const std::string fresh = base + ".rebuild";
  // Whatever happens, no half-built file stays behind.
  struct FreshCleanup {
    std::string name;
    ~FreshCleanup() {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        unlink((name + suffix).c_str());
      }
    }
  } cleanup{fresh};
  RemoveWithJournals(fresh);

  // The damaged bytes are kept first: the page-by-page reading works on the copy, never
  // on the live file.
  result.damagedCopy = base + ".damaged";
  sqlite::Connection live(file, false);
  KeepDamagedCopy(live, result.damagedCopy.string());
  BuildFresh(file, fresh, result.damagedCopy, result);

  sqlite::Connection from(fresh, false);
  try {
    live.Share();
    RestoreInPlace(from, live);
  } catch (const sqlite::EngineError& error) {
    if (!error.IsCorrupt()) throw;
    SwapFile(base, fresh);
  }
  return result;
}

std::mutex rebuiltLock;
std::vector<RebuildResult> rebuilt;

bool SoundOrCorrupt(const std::filesystem::path& file, bool full) {
  try {
    sqlite::Connection db(file, false);
    return CheckPasses(db, full);
  } catch (const sqlite::EngineError& error) {
    if (!error.IsCorrupt()) throw;
    return false;
  }
}

}  // namespace

void SetOpenCheck(OpenCheck check) {
  openCheck = check;
}

std::vector<RebuildResult> TakeRebuilds() {
  std::lock_guard guard(rebuiltLock);
  return std::exchange(rebuilt, {});
}

bool IsSound(const std::filesystem::path& file, bool full) {
  return SoundOrCorrupt(file, full);
}

RebuildResult Rebuild(const std::filesystem::path& file) {
  RepairLock lock(file);
  return RebuildLocked(file);
}

std::unique_ptr<sqlite::Connection> OpenDatabase(const std::filesystem::path& file, TableSet set) {
  try {
    auto db = OpenPrivate(file, true);
    if (openCheck == OpenCheck::WholeFile && !AlreadyChecked(file)) {
      if (!CheckPasses(*db, false)) throw sqlite::EngineError(11 /* SQLITE_CORRUPT */, "damaged");
      MarkChecked(file);
    }
    schema::CreateMissingTables(*db, set);
    return db;
  } catch (const sqlite::EngineError& error) {
    if (!error.IsCorrupt()) throw;
  }
  {
    // Another process may have repaired the file while this one waited for the lock.
    RepairLock lock(file);
    if (!SoundOrCorrupt(file, false)) {
      RebuildResult result = RebuildLocked(file);
      std::lock_guard guard(rebuiltLock);
      rebuilt.push_back(std::move(result));
    }
  }
  auto db = OpenPrivate(file, true);
  MarkChecked(file);
  schema::CreateMissingTables(*db, set);
  return db;
}

}  // namespace sdr::store::repair
