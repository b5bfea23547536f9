#pragma once
// The administrator's copy: what a person made (the settings, the NTP server list, the
// private server list) kept in a second file beside the database, "<file>.admin", so that
// a damaged file does not take it along. Every change of those tables raises a counter in
// Config in the same transaction; the copy holds the counter of the state it keeps, so a
// repair can tell which of the two is newer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "store/RepairReport.h"

namespace sdr::store::sqlite {
class Connection;
}

namespace sdr::store::admincopy {

// The Config row of the counter; the store's own, not a setting of the key table.
inline constexpr std::string_view kChangeCountKey = "AdminChanges";

std::filesystem::path FileOf(const std::filesystem::path& database);

// True for the tables the copy keeps.
bool IsKeptTable(std::string_view table);

// Raises the counter; inside the caller's write transaction.
void CountChange(sqlite::Connection& db);
// The counter of a file of the connection ("main" or an attached one); 0 when missing.
std::int64_t ChangeCount(sqlite::Connection& db, std::string_view schema);

// Writes the copy of the database file: a new file, flushed, then renamed over the old
// copy, under the repair lock (never while the file is rebuilt). Throws StoreError; the
// old copy then stays as it was.
void Write(const std::filesystem::path& database);

// Takes the kept tables from the copy into a rebuilt file (the connection's "main", in no
// transaction) where the copy is newer or the rebuilt file lost them, keeps the counter
// of the newer, and marks the file as installed so that no first-run seeding ever
// replaces the administrator's server list. Fills the parts of `result`.
void Restore(sqlite::Connection& rebuilt, const std::filesystem::path& database,
             repair::RebuildResult& result);

// Renews the copy a moment after the last change, on a thread of its own, so that a burst
// of changes costs one copy and no caller waits for it.
class Renewal {
 public:
  static constexpr std::chrono::milliseconds kQuiet{1000};
  static constexpr std::chrono::milliseconds kLongest{10000};

  explicit Renewal(std::filesystem::path database);
  // A copy still due is written before the object goes.
  ~Renewal();
  Renewal(const Renewal&) = delete;
  Renewal& operator=(const Renewal&) = delete;

  // A change was made (or the copy is missing).
  void Due();

 private:
  void Loop();
  void WriteNow() noexcept;

  const std::filesystem::path database_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  std::chrono::steady_clock::time_point first_;
  std::chrono::steady_clock::time_point last_;
  std::thread thread_;
};

}  // namespace sdr::store::admincopy
