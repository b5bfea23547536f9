#include "store/AdminCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "common/SettingsKeys.h"
#include "common/SystemMessage.h"
#include "platform/SystemClock.h"
#include "platform/UniqueFd.h"
#include "store/FileOwner.h"
#include "store/RepairLock.h"
#include "store/Schema.h"
#include "store/SettingsCodec.h"
#include "store/Sqlite.h"

namespace sdr::store::admincopy {
namespace {

constexpr std::array<std::string_view, 3> kKeptTables = {"Config", "NtpServer", "PrivateServer"};

void RemoveWithJournal(const std::string& name) {
  // Removes the file and the side files SQLite can leave beside it (rollback journal, WAL, shared
  // memory); unlink errors, a missing file among them, are ignored.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((name + suffix).c_str());
}

void SyncFolder(const std::filesystem::path& dir) {
  // The folder's fsync makes the rename durable; a folder that cannot be opened is skipped without
  // error.
  const platform::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) fsync(folder.get());
}

// The schema name goes into the SQL text because a schema cannot be a bound parameter; callers
// pass only "main" or "kept".
bool HasTable(sqlite::Connection& db, std::string_view schema, std::string_view table) {
  sqlite::Statement query = db.Prepare("SELECT 1 FROM " + std::string(schema) +
                                       ".sqlite_master WHERE type = 'table' AND name = ?1");
  query.Bind(1, table);
  return query.Step();
}

// A missing table counts as 0 rows, so a file without the table reads like one with an empty
// table.
std::int64_t Count(sqlite::Connection& db, std::string_view schema, std::string_view table) {
  if (!HasTable(db, schema, table)) return 0;
  sqlite::Statement query =
      db.Prepare("SELECT count(*) FROM " + std::string(schema) + "." + std::string(table));
  query.Step();
  return query.Int64(0);
}

// Update first and insert only when no row changed, so an existing key keeps its row and a missing
// key gets one.
void SetConfig(sqlite::Connection& db, std::string_view key, std::string_view value) {
  sqlite::Statement update =
      db.Prepare("UPDATE main.Config SET CONFIGVALUE = ?1 WHERE CONFIGNAME = ?2");
  update.Bind(1, value).Bind(2, key).Run();
  if (db.Changes() > 0) return;
  db.Prepare("INSERT INTO main.Config (CONFIGNAME, CONFIGVALUE) VALUES (?2, ?1)")
      .Bind(1, value)
      .Bind(2, key)
      .Run();
}

}  // namespace

std::filesystem::path FileOf(const std::filesystem::path& database) {
  return database.string() + ".admin";
}

bool IsKeptTable(std::string_view table) {
  for (const std::string_view kept : kKeptTables) {
    if (kept == table) return true;
  }
  return false;
}

// Counts as text: CAST turns a non-numeric value into 0, so "41" becomes "42" and "abc" becomes
// "1"; with no row at all, '1' is inserted.
void CountChange(sqlite::Connection& db) {
  sqlite::Statement update = db.Prepare(
      "UPDATE Config SET CONFIGVALUE = CAST(CAST(CONFIGVALUE AS INTEGER) + 1 AS TEXT) "
      "WHERE CONFIGNAME = ?1");
  update.Bind(1, kChangeCountKey).Run();
  if (db.Changes() > 0) return;
  db.Prepare("INSERT INTO Config (CONFIGNAME, CONFIGVALUE) VALUES (?1, '1')")
      .Bind(1, kChangeCountKey)
      .Run();
}

// NOCASE with ORDER BY rowid LIMIT 1 means that, of several rows differing only in case, the
// oldest counts; a missing table or row gives 0.
std::int64_t ChangeCount(sqlite::Connection& db, std::string_view schema) {
  if (!HasTable(db, schema, "Config")) return 0;
  sqlite::Statement query =
      db.Prepare("SELECT CAST(CONFIGVALUE AS INTEGER) FROM " + std::string(schema) +
                 ".Config WHERE CONFIGNAME = ?1 COLLATE NOCASE "
                 "ORDER BY rowid LIMIT 1");
  query.Bind(1, kChangeCountKey);
  return query.Step() ? query.Int64(0) : 0;
}

void Write(const std::filesystem::path& database) {
  // Held until the copy is renamed and the folder synced.
  RepairLock lock(database);
  struct stat info {};
  // A file deleted meanwhile is not created again here.
  if (stat(database.c_str(), &info) != 0) return;
  const std::string copy = FileOf(database).string();
  // Built under a ".new" name and renamed only at the end, so a failed write leaves the old copy;
  // a leftover of an earlier failed try is removed first, because O_EXCL below would refuse it.
  const std::string fresh = copy + ".new";
  RemoveWithJournal(fresh);
  // Until done is set after the rename, any exit, an exception included, removes the half-written
  // file.
  struct Cleanup {
    const std::string& name;
    bool done = false;
    ~Cleanup() {
      if (!done) RemoveWithJournal(name);
    }
  } cleanup{fresh};
  // Made 0600 before the engine writes into it.
  if (!platform::UniqueFd(open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))) {
    throw StoreError("Administrator's copy " + fresh + ": " + SystemMessage(errno));
  }
  {
    sqlite::Connection live(database, false);
    // Attaching the fresh file to the live connection lets one SQL statement copy each table
    // across both files.
    live.Prepare("ATTACH ?1 AS kept").Bind(1, std::string_view(fresh)).Run();
    // DELETE journaling leaves no WAL files beside the copy once its connection closes, so the
    // rename moves a self-contained file.
    live.Exec("PRAGMA kept.journal_mode=DELETE");
    live.Exec("PRAGMA kept.synchronous=FULL");
    // One read of the live file: the tables and the counter of one state.
    live.Read([&] {
      // Each table is dropped and rebuilt from main; CREATE TABLE AS copies columns and rows but
      // no keys or constraints, and a table missing from the live file is left out, which Merge
      // treats like an empty one.
      for (const std::string_view table : kKeptTables) {
        live.Exec("DROP TABLE IF EXISTS kept." + std::string(table));
        if (!HasTable(live, "main", table)) continue;
        live.Exec("CREATE TABLE kept." + std::string(table) + " AS SELECT * FROM main." +
                  std::string(table));
      }
    });
    // The copy is detached and its connection closed before the rename, so the renamed file is
    // complete.
    live.Exec("DETACH kept");
  }
  GiveToFolderOwner(fresh);
  // rename swaps the old copy for the new one in a single step, so a reader sees either the old or
  // the new file.
  if (rename(fresh.c_str(), copy.c_str()) != 0) {
    throw StoreError("Administrator's copy " + copy + ": " + SystemMessage(errno));
  }
  cleanup.done = true;
  SyncFolder(database.parent_path());
}

namespace {

// The merge itself, with the copy attached as "kept" or without it.
void Merge(sqlite::Connection& rebuilt, bool attached, repair::RebuildResult& result);

}  // namespace

void Restore(sqlite::Connection& rebuilt, const std::filesystem::path& database,
             repair::RebuildResult& result) {
  const std::string copy = FileOf(database).string();
  struct stat info {};
  // A missing copy, or something that is not a regular file under that name, means merging without
  // it; the tables, counter and install time are still set.
  if (stat(copy.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    Merge(rebuilt, false, result);
    return;
  }
  rebuilt.Prepare("ATTACH ?1 AS kept").Bind(1, std::string_view(copy)).Run();
  try {
    Merge(rebuilt, true, result);
  } catch (const sqlite::EngineError& error) {
    // A copy that cannot be read (damaged too) is no copy; the merge was rolled back.
    rebuilt.Exec("DETACH kept");
    if (!error.IsCorrupt()) throw;
    // Merge then runs again from the start on the rebuilt file alone.
    Merge(rebuilt, false, result);
    return;
  }
  rebuilt.Exec("DETACH kept");
}

namespace {

void Merge(sqlite::Connection& rebuilt, bool attached, repair::RebuildResult& result) {
  // Everything below runs in one write transaction, so a failing copy leaves the rebuilt file as
  // it was.
  rebuilt.Write([&] {
    for (const std::string_view table : kKeptTables) {
      // Kept tables missing from the rebuilt file are created from the schema, so the statements
      // below never find a table absent.
      if (!HasTable(rebuilt, "main", table)) {
        rebuilt.Exec(schema::CreateSql(*schema::FindTable(table)));
      }
    }
    const std::int64_t salvaged = ChangeCount(rebuilt, "main");
    const std::int64_t kept = attached ? ChangeCount(rebuilt, "kept") : 0;
    // Example: salvaged 7 and kept 9 make both flags true; 9 and 9 set only copyAsNew; 10 and 9
    // set neither; without a copy both are false.
    const bool copyNewer = attached && kept > salvaged;
    // At the same count the copy is as new and whole, where the damaged file may have
    // lost rows.
    const bool copyAsNew = attached && kept >= salvaged;

    // Counted before any merge, so it tells whether the damaged file kept any Config rows of its
    // own.
    const std::int64_t settingsFound = Count(rebuilt, "main", "Config");
    if (attached && HasTable(rebuilt, "kept", "Config")) {
      if (copyNewer) {
        // The copy's keys take the copy's values; keys found only in the rebuilt file stay.
        rebuilt.Exec(
            "DELETE FROM main.Config WHERE CONFIGNAME IN (SELECT CONFIGNAME FROM kept.Config)");
        rebuilt.Exec(
            "INSERT INTO main.Config (CONFIGNAME, CONFIGVALUE) "
            "SELECT CONFIGNAME, CONFIGVALUE FROM kept.Config");
      } else {
        // The damaged file's values are newer; the copy gives the ones it lost.
        rebuilt.Exec(
            "INSERT INTO main.Config (CONFIGNAME, CONFIGVALUE) "
            "SELECT k.CONFIGNAME, k.CONFIGVALUE FROM kept.Config k WHERE NOT EXISTS "
            "(SELECT 1 FROM main.Config m WHERE m.CONFIGNAME = k.CONFIGNAME)");
      }
    }
    // The counter row is not a setting and is left out of the count.
    sqlite::Statement settingRows =
        rebuilt.Prepare("SELECT count(*) FROM main.Config WHERE CONFIGNAME <> ?1");
    settingRows.Bind(1, kChangeCountKey).Step();
    result.settings.rows = settingRows.Int64(0);
    result.settings.origin = result.settings.rows == 0 ? repair::Origin::Lost
                             : copyNewer || (settingsFound == 0 && attached)
                                 ? repair::Origin::KeptCopy
                                 : repair::Origin::DamagedFile;

    for (const auto& [table, part] :
         {std::pair{"NtpServer", &result.ntpServers}, {"PrivateServer", &result.privateServers}}) {
      const schema::Table* definition = schema::FindTable(table);
      const std::int64_t found = Count(rebuilt, "main", table);
      // The server lists move as whole tables: the copy replaces the rebuilt rows when it is as
      // new or the rebuilt table is empty, and only when the copy has rows, so an empty copy never
      // wipes salvaged rows.
      const bool fromCopy = attached && HasTable(rebuilt, "kept", table) &&
                            (copyAsNew || found == 0) && Count(rebuilt, "kept", table) > 0;
      if (fromCopy) {
        // The schema's column list names the columns on both sides, so the rows are matched by
        // column name.
        const std::string fields(definition->fields);
        rebuilt.Exec("DELETE FROM main." + std::string(table));
        rebuilt.Exec("INSERT INTO main." + std::string(table) + " (" + fields + ") SELECT " +
                     fields + " FROM kept." + std::string(table));
      }
      part->rows = Count(rebuilt, "main", table);
      part->origin = part->rows == 0 ? repair::Origin::Lost
                     : fromCopy      ? repair::Origin::KeptCopy
                                     : repair::Origin::DamagedFile;
    }

    // The larger counter is kept, so the next CountChange makes the file newer than any copy;
    // counters 9 and 7 leave 9.
    SetConfig(rebuilt, kChangeCountKey, std::to_string(std::max(salvaged, kept)));
    // Installed, whatever was lost: the first-run seeding must never put the bundled
    // server in place of the administrator's list.
    sqlite::Statement installed = rebuilt.Prepare(
        "SELECT CONFIGVALUE FROM main.Config WHERE CONFIGNAME = ?1 ORDER BY rowid LIMIT 1");
    installed.Bind(1, settings::keys::InstallTime.name);
    // A missing row, text that does not decode, or 0 all count as not installed and get the
    // current time.
    const bool known =
        installed.Step() && codec::DecodeFloat(installed.Text(0)).value_or(0.0) != 0.0;
    installed.Reset();
    if (!known) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      SetConfig(rebuilt, settings::keys::InstallTime.name,
                codec::EncodeFloat(platform::LocalFromUnixMs(now.count())));
    }
  });
}

}  // namespace

Renewal::Renewal(std::filesystem::path database) : database_(std::move(database)) {}

// Stop and any pending copy are taken under the lock, so the loop starts no further write; after
// the join the pending copy is written on this thread, and a change made just before the end is
// not lost.
Renewal::~Renewal() {
  bool due = false;
  {
    std::lock_guard guard(lock_);
    stop_ = true;
    due = due_;
    due_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (due) WriteNow();
}

void Renewal::Due() {
  std::lock_guard guard(lock_);
  const auto now = std::chrono::steady_clock::now();
  // first_ is set only when no copy is pending, so a burst keeps the time of its first change and
  // kLongest bounds the wait.
  if (!due_) first_ = now;
  due_ = true;
  last_ = now;
  // The thread starts on the first Due and serves every later one.
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  wake_.notify_all();
}

void Renewal::Loop() {
  std::unique_lock guard(lock_);
  while (!stop_) {
    if (!due_) {
      wake_.wait(guard);
      continue;
    }
    // A moment after the last change, and no later than kLongest after the first.
    const auto when = std::min(last_ + kQuiet, first_ + kLongest);
    // Example: changes at 0 s and 0.5 s give min(1.5 s, 10 s) = 1.5 s; changes every half second
    // keep moving last_, but at 10 s after the first the copy is written anyway.
    if (std::chrono::steady_clock::now() < when) {
      wake_.wait_until(guard, when);
      continue;
    }
    // Cleared before the write, and the lock is released during it, so a Due that arrives
    // meanwhile starts a new pending copy with its own first_.
    due_ = false;
    guard.unlock();
    WriteNow();
    guard.lock();
  }
}

void Renewal::WriteNow() noexcept {
  try {
    Write(database_);
  } catch (const std::exception&) {
    // The old copy stays; the next change tries again. A file that cannot be read whole
    // must not replace a good copy.
  }
}

}  // namespace sdr::store::admincopy
