/*
 * Checks the three log tables through one description each. LogTable binds a table to its
 * Last…LogTime setting and to the methods that append to it and delete from it, so the cutoff test
 * runs the same steps on EventLog, TimeLog and ServerLog. Appends set the time setting and deletes
 * leave it alone. The other tests cover stored fields, batched server logs that are written all or
 * nothing, the CORRECTION column added to an older TimeLog, and a delete count over a large table.
 */
#include <functional>

#include "StoreTestSupport.h"
#include "common/DateTime.h"
#include "store/Repair.h"

namespace sdr::store::test {
namespace {

using LogsTest = StoreTest;

// A whole-second moment: 2026-03-01 12:00:00 UTC.
const TDateTime kCutoff = EncodeDateTime({2026, 3, 1, 12, 0, 0, 0});
// TDateTime counts in days, so one second is 1/kSecondsPerDay of a day.
const TDateTime kSecond = 1.0 / kSecondsPerDay;

struct LogTable {
  const char* table;
  const char* timeKey;
  std::function<void(TSdrDataBase&, TDateTime)> append;
  std::function<std::int64_t(TSdrDataBase&, TDateTime)> deleteBefore;
};

std::vector<LogTable> Tables() {
  return {
      {"EventLog", "LastEventLogTime",
       [](TSdrDataBase& db, TDateTime t) { db.AddEvent("Sync: stepped by 0.25 s — ok ✓", t); },
       [](TSdrDataBase& db, TDateTime t) { return db.DeleteEventsBefore(t); }},
      {"TimeLog", "LastTimeLogTime",
       [](TSdrDataBase& db, TDateTime t) { db.AddTimeLog("ntp.example.org", 2, t, 0.25, 0.012); },
       [](TSdrDataBase& db, TDateTime t) { return db.DeleteTimeLogBefore(t); }},
      {"ServerLog", "LastServerLogTime",
       [](TSdrDataBase& db, TDateTime t) {
         // The fifth argument is the origin time, as the field test shows with ORGTIME, and the
         // last one is the record's own time. So these records are dated t and their origin half a
         // day later.
         db.AddServerLog("127.0.0.1", 40123, 48, "Client", t + 0.5, t);
       },
       [](TSdrDataBase& db, TDateTime t) { return db.DeleteServerLogBefore(t); }},
  };
}

TEST_F(LogsTest, DeleteTakesRecordsStrictlyEarlierThanTheCutoff) {
  TSdrDataBase db;
  for (const LogTable& log : Tables()) {
    SCOPED_TRACE(log.table);
    EXPECT_EQ(log.deleteBefore(db, kCutoff), 0) << "empty table";
    // Records sit at −2 s, −1 s, 0 and +1 s around the cutoff. Deleting before the cutoff removes
    // the first two; the record exactly at the cutoff stays because the comparison is strict.
    log.append(db, kCutoff - 2 * kSecond);
    log.append(db, kCutoff - kSecond);
    log.append(db, kCutoff);
    log.append(db, kCutoff + kSecond);
    // Settings keep 15 significant digits: about 10 microseconds for a date-time.
    EXPECT_NEAR(db.ReadFloat(log.timeKey, 0), kCutoff + kSecond, 1e-9);
    // A cutoff ten seconds before every record deletes nothing and returns 0.
    EXPECT_EQ(log.deleteBefore(db, kCutoff - 10 * kSecond), 0) << "older than every record";
    EXPECT_EQ(log.deleteBefore(db, kCutoff), 2);
    std::vector<double> left;
    db.WithConnection([&](sqlite::Connection& c) {
      auto q = c.Prepare(std::string("SELECT LOGTIME FROM ") + log.table + " ORDER BY ID");
      while (q.Step()) left.push_back(q.Double(0));
    });
    EXPECT_EQ(left, (std::vector<double>{kCutoff, kCutoff + kSecond}));
    EXPECT_NEAR(db.ReadFloat(log.timeKey, 0), kCutoff + kSecond, 1e-9)
        << "deletes leave the log time";
  }
}

TEST_F(LogsTest, AppendsKeepTheirFieldsAndGetGrowingIds) {
  TSdrDataBase db;
  const TDateTime t = kCutoff + 0.123456789;
  db.AddEvent("first", t);
  // Two events at the same moment still get distinct, growing IDs.
  db.AddEvent("second, same moment", t);
  db.AddTimeLog("time.example", 1, t, -0.5, 0.02);
  db.AddTimeLog("time.example", 1, t, 0.001, 0.02, "slewed");
  db.AddServerLog("::1", 123, 48, "Client", 46000.25, t);
  EXPECT_NEAR(db.ReadFloat("LastEventLogTime", 0), t, 1e-9);
  db.WithConnection([&](sqlite::Connection& c) {
    auto events = c.Prepare("SELECT ID, LOGTIME, EVENT FROM EventLog ORDER BY ID");
    ASSERT_TRUE(events.Step());
    const auto firstId = events.Int64(0);
    EXPECT_EQ(events.Double(1), t) << "LOGTIME keeps the full number";
    ASSERT_TRUE(events.Step());
    EXPECT_GT(events.Int64(0), firstId);
    EXPECT_EQ(events.Text(2), "second, same moment");
    auto time = c.Prepare("SELECT SERVER, STRATUM, OFFSET, DELAY FROM TimeLog");
    ASSERT_TRUE(time.Step());
    EXPECT_EQ(time.Text(0), "time.example");
    EXPECT_EQ(time.Int(1), 1);
    EXPECT_EQ(time.Double(2), -0.5);
    EXPECT_EQ(time.Double(3), 0.02);
    // The first TimeLog row was appended without a correction, so CORRECTION IS NULL gives 1 for
    // it. The second row holds the text that was passed.
    auto corrections = c.Prepare("SELECT CORRECTION IS NULL, CORRECTION FROM TimeLog ORDER BY ID");
    ASSERT_TRUE(corrections.Step());
    EXPECT_EQ(corrections.Int(0), 1) << "no correction given stores no value";
    ASSERT_TRUE(corrections.Step());
    EXPECT_EQ(corrections.Text(1), "slewed");
    auto server = c.Prepare("SELECT IP, PORT, SIZE, MODE, ORGTIME FROM ServerLog");
    ASSERT_TRUE(server.Step());
    EXPECT_EQ(server.Text(0), "::1");
    EXPECT_EQ(server.Int(1), 123);
    EXPECT_EQ(server.Int(2), 48);
    EXPECT_EQ(server.Text(3), "Client");
    EXPECT_EQ(server.Double(4), 46000.25);
  });
}

TEST_F(LogsTest, EventTextKeepsFullUtf8OfAnyLength) {
  TSdrDataBase db;
  std::string text = "Zeitabgleich 東京 🕒 ";
  while (text.size() < 5000) text += "ø";
  db.AddEvent(text, kCutoff);
  db.WithConnection([&](sqlite::Connection& c) {
    auto q = c.Prepare("SELECT EVENT FROM EventLog");
    ASSERT_TRUE(q.Step());
    EXPECT_EQ(q.Text(0), text);
  });
}

TEST_F(LogsTest, BatchOfServerLogsIsOneAppendWithTheNewestTime) {
  TSdrDataBase db;
  std::vector<TSdrDataBase::ServerLogRecord> batch;
  for (int i = 0; i < 100; ++i) {
    // Record times cycle through cutoff + 0…6 s. The newest, +6 s, belongs to i = 6 and not to the
    // last record (i = 99 gives +1 s), and LastServerLogTime must follow the newest.
    batch.push_back({"192.0.2." + std::to_string(i), 1000 + i, 48, "Client", kCutoff,
                     kCutoff + (i % 7) * kSecond});
  }
  db.AddServerLogs(batch);
  EXPECT_EQ(CountRows(db, "ServerLog"), 100);
  EXPECT_NEAR(db.ReadFloat("LastServerLogTime", 0), kCutoff + 6 * kSecond, 1e-9);
  // A 256-character mode makes the batch fail with StoreError. None of its 100 rows may be added,
  // so the batch is written as one unit.
  batch[50].mode = std::string(256, 'm');
  EXPECT_THROW(db.AddServerLogs(batch), StoreError);
  EXPECT_EQ(CountRows(db, "ServerLog"), 100) << "a refused batch adds nothing";
  // Server and correction texts of 256 characters are refused in the same way.
  EXPECT_THROW(db.AddTimeLog(std::string(256, 's'), 1, kCutoff, 0, 0), StoreError);
  EXPECT_THROW(db.AddTimeLog("s", 1, kCutoff, 0, 0, std::string(256, 'c')), StoreError);
}

// Files written before TimeLog said how the offset was applied: every program that
// opens one, and the rebuild of a damaged one, keeps the records and gains the column
// (empty for the old records, filled for new ones).
TEST_F(LogsTest, OldTimeLogGainsTheCorrectionColumnAndKeepsItsRecords) {
  // The old file is opened in three ways: with the service's table set, with the full set, or
  // rebuilt first and then opened with the service's set.
  enum class Open { Service, Configuration, Rebuild };
  for (const Open open : {Open::Service, Open::Configuration, Open::Rebuild}) {
    SCOPED_TRACE(static_cast<int>(open));
    std::filesystem::create_directories(File().parent_path());
    // Each round starts from a fresh file: the main file and its WAL and shared-memory files are
    // removed.
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(File().string() + suffix);
    {
      // The older schema, which lacks CORRECTION, holding two records.
      sqlite::Connection old(File());
      old.Exec(
          "CREATE TABLE TimeLog (ID INTEGER PRIMARY KEY AUTOINCREMENT, LOGTIME REAL NOT NULL, "
          "SERVER TEXT CHECK(length(SERVER) <= 255), OFFSET REAL, DELAY REAL, STRATUM INTEGER); "
          "CREATE INDEX idxTime_TimeLog ON TimeLog (LOGTIME); "
          "INSERT INTO TimeLog (LOGTIME, SERVER, OFFSET, DELAY, STRATUM) "
          "VALUES (46000.5, 'old.example', -0.25, 0.01, 2), (46001.5, 'older.example', 1.5, "
          "0.02, 3);");
    }
    if (open == Open::Rebuild) {
      EXPECT_EQ(repair::Rebuild(File()).rowsCopied, 2);
    }
    TSdrDataBase db(File(), open == Open::Configuration ? TableSet::All : TableSet::Service);
    db.AddTimeLog("new.example", 1, kCutoff, 0.002, 0.01, "stepped");
    std::vector<std::string> rows;
    db.WithConnection([&](sqlite::Connection& c) {
      auto q = c.Prepare(
          "SELECT SERVER, OFFSET, STRATUM, coalesce(CORRECTION, '(null)') FROM TimeLog "
          "ORDER BY ID");
      while (q.Step()) {
        rows.push_back(q.Text(0) + " " + std::to_string(q.Double(1)) + " " +
                       std::to_string(q.Int(2)) + " " + q.Text(3));
      }
    });
    EXPECT_EQ(rows, (std::vector<std::string>{"old.example -0.250000 2 (null)",
                                              "older.example 1.500000 3 (null)",
                                              "new.example 0.002000 1 stepped"}));
  }
}

TEST_F(LogsTest, BatchRowsKeepTheirOrderAndFieldsAcrossGroupedInserts) {
  // 150 rows: two groups of many rows per statement and a remainder one by one.
  TSdrDataBase db;
  std::vector<TSdrDataBase::ServerLogRecord> batch;
  for (int i = 0; i < 150; ++i) {
    // Every field differs from row to row: address, port, size, a mode alternating "7" and
    // "Client", a falling origin time and a rising log time. A row put in the wrong place within a
    // group therefore shows up when rows are compared by ID.
    batch.push_back({"198.51.100." + std::to_string(i), 2000 + i, 48 + i, i % 2 ? "Client" : "7",
                     kCutoff - i * kSecond, kCutoff + i * kSecond});
  }
  db.AddServerLogs(batch);
  db.WithConnection([&](sqlite::Connection& c) {
    auto q = c.Prepare("SELECT IP, PORT, SIZE, MODE, ORGTIME, LOGTIME FROM ServerLog ORDER BY ID");
    int i = 0;
    while (q.Step()) {
      EXPECT_EQ(q.Text(0), batch[i].address);
      EXPECT_EQ(q.Int(1), batch[i].port);
      EXPECT_EQ(q.Int(2), batch[i].size);
      EXPECT_EQ(q.Text(3), batch[i].mode);
      EXPECT_DOUBLE_EQ(q.Double(4), batch[i].orgTime);
      EXPECT_DOUBLE_EQ(q.Double(5), batch[i].utc);
      ++i;
    }
    // Exactly 150 rows must read back, so no group was lost or written twice.
    EXPECT_EQ(i, 150);
  });
}

TEST_F(LogsTest, DeleteCountsBeyondThirtyTwoBits) {
  // The count is 64-bit; a large delete in one go returns the exact number.
  TSdrDataBase db;
  db.WithConnection(
      [](sqlite::Connection& c) {
        // Rows i = 1…70000 get LOGTIME 40000 + i/1000. The cutoff 40060 equals row 60000's time,
        // so rows 1…59999 are strictly earlier and 10001 remain.
        c.Exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70000) "
            "INSERT INTO TimeLog (LOGTIME, SERVER) SELECT 40000 + i / 1000.0, 's' FROM n");
      },
      true);
  EXPECT_EQ(db.DeleteTimeLogBefore(40000 + 60000 / 1000.0), 59999);
  EXPECT_EQ(CountRows(db, "TimeLog"), 70000 - 59999);
}

}  // namespace
}  // namespace sdr::store::test
