#pragma once
// A thin layer over the SQLite C API: one connection, prepared statements with
// bound parameters, and transactions that wait for the other process instead of
// failing with "database is locked".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/StoreError.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sdr::store::sqlite {

// An engine failure; code is the SQLite (extended) result code.
class EngineError : public StoreError {
 public:
  EngineError(int code, const std::string& message) : StoreError(message), code_(code) {}
  int code() const { return code_; }
  // The file is damaged or not a database at all.
  bool IsCorrupt() const;
  // Another connection holds the lock; the whole operation may be retried.
  bool IsBusy() const;
  // The file system refused to give room (full, or failing writes): the file itself may
  // still be read.
  bool IsNoRoom() const;

 private:
  int code_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;

  // Parameters count from 1.
  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
  Statement& Bind(int index, double value);
  Statement& Bind(int index, std::string_view text);
  Statement& BindNull(int index);
  // Binds the value of a column of another statement's current row, as it is.
  Statement& BindColumn(int index, const Statement& from, int column);

  // True while a row is available; false when done. Throws EngineError.
  bool Step();
  // Runs a statement that yields no rows.
  void Run();
  void Reset();

  bool IsNull(int column) const;
  std::int64_t Int64(int column) const;
  int Int(int column) const { return static_cast<int>(Int64(column)); }
  double Double(int column) const;
  std::string Text(int column) const;
  // Nothing for a NULL value.
  std::optional<std::string> TextOrNull(int column) const;
  std::optional<std::int64_t> Int64OrNull(int column) const;
  int ColumnCount() const;
  std::string ColumnName(int column) const;
  int ColumnType(
      int column) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (creating when missing) the file with the settings every connection of
  // the system uses: WAL journal, synchronous=FULL, a long busy time-out. With
  // shared = false only the time-out is set and the file is left as it is (for
  // reading a damaged file).
  explicit Connection(const std::filesystem::path& file, bool shared = true);
  // Reads the file as it stands on the disk, without its WAL, its shared memory or any
  // lock (SQLite's immutable mode): what a full disk, which cannot give the WAL its
  // shared memory, still lets a program read. Every write throws an EngineError with
  // code and why, the failure that made the normal opening impossible.
  struct Snapshot {
    int code;
    std::string why;
  };
  Connection(const std::filesystem::path& file, Snapshot snapshot);
  // Why this connection only reads a snapshot; nothing for a normal one.
  const std::optional<Snapshot>& snapshot() const { return snapshot_; }
  // Gives a connection opened with shared = false the settings of the others.
  void Share();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Statement Prepare(std::string_view sql);
  void Exec(std::string_view sql);  // statements without parameters only
  std::int64_t Changes() const;
  std::int64_t LastInsertRowId() const;
  bool TableExists(std::string_view table);
  bool ColumnExists(std::string_view table, std::string_view column);
  bool InTransaction() const;

  // Runs body in one BEGIN IMMEDIATE ... COMMIT. When the other process holds
  // the file longer than the busy time-out, or a statement reports busy, the
  // transaction is rolled back and the whole body runs again until the retry
  // limit has passed.
  void Write(const std::function<void()>& body);
  // Runs body (reads only) in one read transaction, retried the same way.
  void Read(const std::function<void()>& body);

  sqlite3* handle() const { return db_; }
  const std::filesystem::path& file() const { return file_; }

  // Runs inside every write transaction of Write, just before its commit (for writes
  // that belong with whatever the body changed).
  void SetBeforeCommit(std::function<void()> hook) { beforeCommit_ = std::move(hook); }

  // How long one statement waits for the other writer, and how long a whole
  // operation is retried. Generous: a caller never sees "database is locked"
  // unless the other process holds the file for minutes.
  static constexpr std::chrono::milliseconds kBusyTimeout{30000};
  static constexpr std::chrono::milliseconds kRetryLimit{120000};

 private:
  void Retry(const char* begin, const std::function<void()>& body);

  void RefuseWritesOfSnapshot() const;

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  std::optional<Snapshot> snapshot_;
  std::function<void()> beforeCommit_;
};

// Throws EngineError for a result code that is not OK/ROW/DONE.
void Check(sqlite3* db, int rc, std::string_view what);

}  // namespace sdr::store::sqlite
