#include "store/Repair.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "store/Schema.h"
#include "store/Sqlite.h"

namespace sdr::store::repair {
namespace {

std::string SystemMessage() {
  return std::strerror(errno);
}

// The folder 0700 and the file 0600, made before the engine creates anything, so
// no moment exists in which another user could open them.
void PrepareFile(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir)) {
    std::error_code error;
    std::filesystem::create_directories(dir.parent_path(), error);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      throw StoreError("Data folder " + dir.string() + ": " + SystemMessage());
    }
  }
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw StoreError("Database file " + file.string() + ": " + SystemMessage());
  close(fd);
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

// An exclusive lock between processes for the time of a rebuild.
class RepairLock {
 public:
  explicit RepairLock(const std::filesystem::path& file) {
    const std::string name = file.string() + ".lock";
    fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw StoreError("Repair lock " + name + ": " + SystemMessage());
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        throw StoreError("Repair lock " + name + ": " + SystemMessage());
      }
    }
  }
  ~RepairLock() { close(fd_); }
  RepairLock(const RepairLock&) = delete;
  RepairLock& operator=(const RepairLock&) = delete;

 private:
  int fd_ = -1;
};

// Copies the readable rows of one table. Rows are read in rowid order; where a
// page cannot be read the copy looks for the first rowid after the damage that
// can be reached again and goes on from there.
void CopyTable(sqlite::Connection& from, sqlite::Connection& to, const schema::Table& table,
               RebuildResult& result) {
  const std::string name(table.name);
  const std::string fields(table.fields);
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
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

void RemoveIfPresent(const std::string& name) {
  if (unlink(name.c_str()) != 0 && errno != ENOENT) {
    throw StoreError("Database repair " + name + ": " + SystemMessage());
  }
}

RebuildResult RebuildLocked(const std::filesystem::path& file) {
  RebuildResult result;
  const std::string base = file.string();
  const std::string fresh = base + ".rebuild";
  RemoveIfPresent(fresh);
  RemoveIfPresent(fresh + "-wal");
  RemoveIfPresent(fresh + "-shm");
  PrepareFile(fresh);
  {
    sqlite::Connection to(fresh, false);
    to.Exec("PRAGMA journal_mode=DELETE");
    to.Exec("PRAGMA synchronous=FULL");
    std::vector<const schema::Table*> present;
    std::unique_ptr<sqlite::Connection> from;
    try {
      from = std::make_unique<sqlite::Connection>(file, false);
      for (const schema::Table& table : schema::AllTables()) {
        if (from->TableExists(table.name)) present.push_back(&table);
      }
    } catch (const sqlite::EngineError& error) {
      if (!error.IsCorrupt()) throw;
      result.gapsSkipped = true;  // the table list itself is unreadable
    }
    to.Exec("BEGIN IMMEDIATE");
    for (const schema::Table* table : present) {
      to.Exec(schema::CreateSql(*table));
      CopyTable(*from, to, *table, result);
    }
    to.Exec("COMMIT");
  }
  // The damaged file is kept beside the new one; its WAL goes with it, since a
  // WAL file left under the old name would be replayed onto the new file.
  result.damagedCopy = base + ".damaged";
  RemoveIfPresent(result.damagedCopy.string());
  RemoveIfPresent(result.damagedCopy.string() + "-wal");
  if (link(base.c_str(), result.damagedCopy.c_str()) != 0) {
    throw StoreError("Database repair " + result.damagedCopy.string() + ": " + SystemMessage());
  }
  if (rename((base + "-wal").c_str(), (result.damagedCopy.string() + "-wal").c_str()) != 0 &&
      errno != ENOENT) {
    throw StoreError("Database repair " + base + "-wal: " + SystemMessage());
  }
  RemoveIfPresent(base + "-shm");
  if (rename(fresh.c_str(), base.c_str()) != 0) {
    throw StoreError("Database repair " + base + ": " + SystemMessage());
  }
  SyncFolder(file.parent_path());
  return result;
}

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

bool IsSound(const std::filesystem::path& file, bool full) {
  return SoundOrCorrupt(file, full);
}

RebuildResult Rebuild(const std::filesystem::path& file) {
  RepairLock lock(file);
  return RebuildLocked(file);
}

std::unique_ptr<sqlite::Connection> OpenDatabase(const std::filesystem::path& file, TableSet set) {
  PrepareFile(file);
  try {
    auto db = std::make_unique<sqlite::Connection>(file);
    if (!AlreadyChecked(file)) {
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
    if (!SoundOrCorrupt(file, false)) RebuildLocked(file);
  }
  auto db = std::make_unique<sqlite::Connection>(file);
  MarkChecked(file);
  schema::CreateMissingTables(*db, set);
  return db;
}

}  // namespace sdr::store::repair
