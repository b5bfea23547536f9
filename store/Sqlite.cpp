/*
 * Wraps the SQLite C API in two classes: Statement owns one prepared statement, and Connection
 * owns one open database. Every failing engine call goes through Check, which throws EngineError
 * with the extended result code. Write and Read run a body inside BEGIN…COMMIT through Retry,
 * which rolls back and reruns the whole body on busy errors until kRetryLimit passes. A snapshot
 * connection opens the file immutable and read-only, and turns any write into the stored failure.
 */
#include "store/Sqlite.h"

#include <sqlite3.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace sdr::store::sqlite {
namespace {

// Prefers the connection's own message, which describes the last failure; without a connection,
// only the generic text of rc is available.
std::string Message(sqlite3* db, int rc, std::string_view what) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!what.empty()) text = std::string(what) + ": " + text;
  return text;
}

}  // namespace

bool EngineError::IsCorrupt() const {
  // Extended codes keep the primary code in the low eight bits. For example, SQLITE_IOERR_WRITE is
  // 778 = 3·256 + 10, and 778 & 0xff gives 10, which is SQLITE_IOERR.
  const int primary = code_ & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool EngineError::IsNoRoom() const {
  const int primary = code_ & 0xff;
  // Any I/O error counts, not only a full disk, because a failing write is treated as lack of
  // room.
  return primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

bool EngineError::IsBusy() const {
  const int primary = code_ & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void Check(sqlite3* db, int rc, std::string_view what) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  // The connection's extended code is more specific than rc, which may be only the primary code.
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  throw EngineError(code, Message(db, rc, what));
}

// ---- Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // Whatever prepare left is finalized before the throw, since the destructor of a half-built
    // object never runs.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    Check(db, rc, "");
  }
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

// The moved-from statement keeps a null handle, so its destructor finalizes nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::Bind(int index, std::int64_t value) {
  Check(db_, sqlite3_bind_int64(stmt_, index, value), "");
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  Check(db_, sqlite3_bind_double(stmt_, index, value), "");
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: the engine copies the text, the view may end before Step.
  Check(db_,
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
        "");
  return *this;
}

Statement& Statement::BindNull(int index) {
  Check(db_, sqlite3_bind_null(stmt_, index), "");
  return *this;
}

Statement& Statement::BindColumn(int index, const Statement& from, int column) {
  // The from statement must stand on a row (its Step returned true); the value is bound with its
  // own type.
  Check(db_, sqlite3_bind_value(stmt_, index, sqlite3_column_value(from.stmt_, column)), "");
  return *this;
}

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Check(db_, rc, "");
  // Check throws for any other code, so this return is reached only if it does not.
  return false;
}

void Statement::Run() {
  // Rows are stepped through and discarded, then Reset lets the statement run again with new
  // bindings.
  while (Step()) {
  }
  Reset();
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::Int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::Double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // A NULL column yields an empty string here; TextOrNull is the way to tell NULL from empty text.
  if (text == nullptr) return {};
  // The byte count is read after the text, because the text conversion can change it.
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::TextOrNull(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

std::optional<std::int64_t> Statement::Int64OrNull(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int64(column);
}

int Statement::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

int Statement::ColumnType(int column) const {
  return sqlite3_column_type(stmt_, column);
}

// ---- Connection

namespace {

// Memory statistics put a global lock around every allocation of the engine; nothing
// here reads them. This has to happen before the engine's first use in the process
// (a later call is refused by the engine and changes nothing).
void ConfigureEngineOnce() {
  static std::once_flag once;
  // call_once makes the configuration run once per process, even with several threads opening
  // connections.
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Opens name (a path, or a file: URI with SQLITE_OPEN_URI) with flags; a failure throws,
// naming the file.
sqlite3* OpenOrThrow(const std::string& name, int flags, const std::filesystem::path& file) {
  ConfigureEngineOnce();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db,
                                 flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    // The message and code are taken before close_v2, which frees the handle they come from.
    const std::string text = Message(db, rc, "") + ": " + file.string();
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw EngineError(code, text);
  }
  return db;
}

}  // namespace

Connection::Connection(const std::filesystem::path& file, bool shared)
    : file_(file),
      db_(OpenOrThrow(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, file)) {
  sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeout.count()));
  sqlite3_extended_result_codes(db_, 1);
  if (!shared) return;
  try {
    Share();
  } catch (...) {
    // The constructor is throwing, so ~Connection never runs and the handle must be closed here.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

namespace {

// A path as a file: URI takes it: the characters that would end or change the path
// escaped.
std::string FileUri(const std::filesystem::path& file) {
  std::string uri = "file:";
  for (const char c : file.string()) {
    // For example, "/d/a?b.db" becomes "file:/d/a%3Fb.db", so the "?immutable=1" added after it is
    // the only query.
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri;
}

}  // namespace

Connection::Connection(const std::filesystem::path& file, Snapshot snapshot)
    : file_(file),
      db_(OpenOrThrow(FileUri(file) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      file)),
      snapshot_(std::move(snapshot)) {
  // No busy timeout is set, because immutable mode takes no locks.
  sqlite3_extended_result_codes(db_, 1);
}

void Connection::RefuseWritesOfSnapshot() const {
  if (snapshot_) throw EngineError(snapshot_->code, snapshot_->why);
}

void Connection::Share() {
  // The journal mode is stored in the file; switching needs a moment of
  // exclusive access, so it is retried like a write.
  Retry(nullptr, [this] {
    // A null begin means no transaction is opened; only the busy retry loop applies.
    Statement mode(db_, "PRAGMA journal_mode=WAL");
    mode.Step();
  });
  Exec("PRAGMA synchronous=FULL");
  Exec("PRAGMA foreign_keys=OFF");
}

Connection::~Connection() {
  sqlite3_close_v2(db_);
}

Statement Connection::Prepare(std::string_view sql) {
  return Statement(db_, sql);
}

void Connection::Exec(std::string_view sql) {
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  // A snapshot reads (BEGIN ... COMMIT around reads is fine); a write says why not.
  if ((rc & 0xff) == SQLITE_READONLY) RefuseWritesOfSnapshot();
  Check(db_, rc, "");
}

std::int64_t Connection::Changes() const {
  // Counts the rows changed by the last INSERT, UPDATE or DELETE on this connection.
  return sqlite3_changes64(db_);
}

std::int64_t Connection::LastInsertRowId() const {
  return sqlite3_last_insert_rowid(db_);
}

bool Connection::TableExists(std::string_view table) {
  Statement query(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  query.Bind(1, table);
  return query.Step();
}

bool Connection::ColumnExists(std::string_view table, std::string_view column) {
  Statement query(db_, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE");
  query.Bind(1, table).Bind(2, column);
  return query.Step();
}

bool Connection::InTransaction() const {
  // The engine is in autocommit mode exactly when no transaction is open.
  return sqlite3_get_autocommit(db_) == 0;
}

void Connection::Write(const std::function<void()>& body) {
  // Checked before BEGIN, so a snapshot write reports the stored cause instead of a read-only
  // error.
  RefuseWritesOfSnapshot();
  Retry("BEGIN IMMEDIATE", body);
}

void Connection::Read(const std::function<void()>& body) {
  Retry("BEGIN", body);
}

void Connection::Retry(const char* begin, const std::function<void()>& body) {
  if (InTransaction()) {
    // Nested use inside an open transaction: the outer one retries.
    body();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kRetryLimit;
  // Each call gets its own jitter, so two processes that collide do not wait in step.
  std::minstd_rand jitter(std::random_device{}());
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    try {
      if (begin != nullptr) Exec(begin);
      body();
      // The hook runs only for write transactions, inside them, so its writes commit or roll back
      // with the body.
      if (begin != nullptr && beforeCommit_ && std::string_view(begin) == "BEGIN IMMEDIATE") {
        beforeCommit_();
      }
      if (begin != nullptr) Exec("COMMIT");
      return;
    } catch (const EngineError& error) {
      // A rollback failure is ignored, so the original error is the one rethrown.
      if (InTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      if (!error.IsBusy() || std::chrono::steady_clock::now() >= deadline) throw;
    } catch (...) {
      if (InTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    // Waits grow 2, 4, 8, … up to 128 ms, each plus 0–7 ms of jitter, then stay at 128 ms until
    // the deadline.
    std::this_thread::sleep_for(pause + std::chrono::milliseconds(jitter() % 8));
    if (pause < std::chrono::milliseconds(100)) pause *= 2;
  }
}

}  // namespace sdr::store::sqlite
