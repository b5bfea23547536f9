// The log operations of TSdrDataBase: appends with their Last...LogTime setting,
// and the deletes of records older than a cut-off.

#include <cmath>
#include <functional>
#include <string>

#include "store/SettingsCodec.h"
#include "store/SettingsTable.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace sdr::store {
namespace {

// A time that is not a finite number would be stored, yet match no date filter.
void CheckTime(TDateTime value) {
  codec::EncodeFloat(value);
}

// A record and its table's log-time setting in one transaction: both are on disk
// together when the call returns, or neither is.
void AppendWithTime(sqlite::Connection& db, std::string_view timeKey, TDateTime utc,
                    const std::function<void()>& insert) {
  const std::string timeText = codec::EncodeFloat(utc);
  db.Write([&] {
    insert();
    configtable::Write(db, timeKey, timeText);
  });
}

std::int64_t DeleteBefore(sqlite::Connection& db, std::string_view table, TDateTime cutoff) {
  CheckTime(cutoff);
  std::int64_t count = 0;
  db.Write([&] {
    // LOGTIME holds date-time numbers; comparing the numbers is exact, so a record
    // at the cut-off itself stays.
    sqlite::Statement erase =
        db.Prepare("DELETE FROM " + std::string(table) + " WHERE LOGTIME < ?1");
    erase.Bind(1, cutoff);
    erase.Run();
    count = db.Changes();
  });
  return count;
}

}  // namespace

void TSdrDataBase::AddEvent(std::string_view text, TDateTime utc) {
  std::lock_guard guard(lock_);
  Follow();
  AppendWithTime(*db_, settings::keys::LastEventLogTime.name, utc, [&] {
    sqlite::Statement insert =
        db_->Prepare("INSERT INTO EventLog (LOGTIME, EVENT) VALUES (?1, ?2)");
    insert.Bind(1, utc).Bind(2, text);
    insert.Run();
  });
}

void TSdrDataBase::AddTimeLog(std::string_view server, std::int32_t stratum, TDateTime utc,
                              double offset, double delay, std::string_view correction) {
  codec::CheckText("TimeLog.SERVER", server, kMaxValueLength);
  codec::CheckText("TimeLog.CORRECTION", correction, kMaxValueLength);
  std::lock_guard guard(lock_);
  Follow();
  AppendWithTime(*db_, settings::keys::LastTimeLogTime.name, utc, [&] {
    sqlite::Statement insert = db_->Prepare(
        "INSERT INTO TimeLog (LOGTIME, SERVER, OFFSET, DELAY, STRATUM, CORRECTION) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.Bind(1, utc).Bind(2, server).Bind(3, offset).Bind(4, delay).Bind(5, stratum);
    if (correction.empty()) {
      insert.BindNull(6);
    } else {
      insert.Bind(6, correction);
    }
    insert.Run();
  });
}

namespace {

constexpr std::size_t kServerLogGroup = 64;
constexpr std::string_view kInsertServerLog =
    "INSERT INTO ServerLog (LOGTIME, IP, PORT, SIZE, MODE, ORGTIME) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

void CheckServerLog(std::string_view address, std::string_view mode) {
  codec::CheckText("ServerLog.IP", address, kMaxValueLength);
  codec::CheckText("ServerLog.MODE", mode, kMaxValueLength);
}

}  // namespace

void TSdrDataBase::AddServerLog(std::string_view address, std::int32_t port, std::int32_t size,
                                std::string_view mode, TDateTime orgTime, TDateTime utc) {
  CheckServerLog(address, mode);
  std::lock_guard guard(lock_);
  Follow();
  AppendWithTime(*db_, settings::keys::LastServerLogTime.name, utc, [&] {
    sqlite::Statement insert = db_->Prepare(kInsertServerLog);
    insert.Bind(1, utc).Bind(2, address).Bind(3, port).Bind(4, size).Bind(5, mode).Bind(6, orgTime);
    insert.Run();
  });
}

void TSdrDataBase::AddServerLogs(const std::vector<ServerLogRecord>& batch) {
  if (batch.empty()) return;
  TDateTime newest = batch.front().utc;
  for (const ServerLogRecord& record : batch) {
    CheckServerLog(record.address, record.mode);
    // Only a value that is not finite is refused; checking the others costs a formatting.
    if (!std::isfinite(record.utc)) CheckTime(record.utc);
    if (record.utc > newest) newest = record.utc;
  }
  std::lock_guard guard(lock_);
  Follow();
  AppendWithTime(*db_, settings::keys::LastServerLogTime.name, newest, [&] {
    // Many rows per statement: the engine's work per statement is paid once per group.
    static const std::string kGroupInsert = [] {
      std::string sql = "INSERT INTO ServerLog (LOGTIME, IP, PORT, SIZE, MODE, ORGTIME) VALUES ";
      for (std::size_t row = 0; row < kServerLogGroup; ++row) {
        sql += row == 0 ? "(?,?,?,?,?,?)" : ",(?,?,?,?,?,?)";
      }
      return sql;
    }();
    auto bind = [](sqlite::Statement& insert, int first, const ServerLogRecord& record) {
      insert.Bind(first, record.utc)
          .Bind(first + 1, record.address)
          .Bind(first + 2, record.port)
          .Bind(first + 3, record.size)
          .Bind(first + 4, record.mode)
          .Bind(first + 5, record.orgTime);
    };
    std::size_t next = 0;
    if (batch.size() >= kServerLogGroup) {
      sqlite::Statement group = db_->Prepare(kGroupInsert);
      for (; next + kServerLogGroup <= batch.size(); next += kServerLogGroup) {
        for (std::size_t row = 0; row < kServerLogGroup; ++row) {
          bind(group, static_cast<int>(row * 6 + 1), batch[next + row]);
        }
        group.Run();
      }
    }
    sqlite::Statement single = db_->Prepare(kInsertServerLog);
    for (; next < batch.size(); ++next) {
      bind(single, 1, batch[next]);
      single.Run();
    }
  });
}

std::int64_t TSdrDataBase::DeleteEventsBefore(TDateTime cutoff) {
  std::lock_guard guard(lock_);
  Follow();
  return DeleteBefore(*db_, "EventLog", cutoff);
}

std::int64_t TSdrDataBase::DeleteTimeLogBefore(TDateTime cutoff) {
  std::lock_guard guard(lock_);
  Follow();
  return DeleteBefore(*db_, "TimeLog", cutoff);
}

std::int64_t TSdrDataBase::DeleteServerLogBefore(TDateTime cutoff) {
  std::lock_guard guard(lock_);
  Follow();
  return DeleteBefore(*db_, "ServerLog", cutoff);
}

std::int64_t TSdrDataBase::PruneServerLog(std::int64_t limit) {
  if (limit <= 0) throw StoreError("The server log limit must be positive");
  std::lock_guard guard(lock_);
  Follow();
  std::int64_t count = 0;
  db_->Write([&] {
    // Record numbers only grow and the oldest go first, so the span of numbers is
    // the number of records (or more, after a range was deleted by hand): two
    // look-ups instead of a count over millions of rows. Each its own subquery: the
    // engine looks min() or max() up in the key only when it stands alone, and scans
    // the whole table for the pair.
    sqlite::Statement span =
        db_->Prepare("SELECT (SELECT min(ID) FROM ServerLog), (SELECT max(ID) FROM ServerLog)");
    if (!span.Step() || span.IsNull(0)) return;
    const std::int64_t oldest = span.Int64(0);
    const std::int64_t newest = span.Int64(1);
    if (newest - oldest + 1 <= limit) return;
    // Down to nine tenths of the limit, so that a busy server prunes now and then
    // rather than with every batch.
    const std::int64_t keep = limit - limit / 10;
    sqlite::Statement erase = db_->Prepare("DELETE FROM ServerLog WHERE ID <= ?1");
    erase.Bind(1, newest - keep);
    erase.Run();
    count = db_->Changes();
  });
  return count;
}

}  // namespace sdr::store
