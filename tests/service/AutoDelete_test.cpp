// Log retention: what goes, what stays, which lines are written, and a stop between
// tables.
#include "service/AutoDelete.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/SystemClock.h"
#include "service/LogEvent.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

using namespace std::chrono_literals;

TEST(RetentionCutoff, IsMidnightOfTheLocalDayThatManyDaysAgo) {
  const TDateTime noon = EncodeDateTime({2017, 9, 19, 12, 30, 0, 0});
  EXPECT_DOUBLE_EQ(RetentionCutoff(noon, 365), EncodeDateTime({2016, 9, 19, 0, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(RetentionCutoff(noon, 0), EncodeDateTime({2017, 9, 19, 0, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(RetentionCutoff(noon, 1), EncodeDateTime({2017, 9, 18, 0, 0, 0, 0}));
}

class AutoDeleteTest : public ::testing::Test {
 protected:
  std::int64_t Count(const char* table, bool onlyOld) {
    std::int64_t count = 0;
    db.WithConnection([&](store::sqlite::Connection& c) {
      auto statement = c.Prepare(std::string("SELECT COUNT(*) FROM ") + table +
                                 (onlyOld ? " WHERE LOGTIME < ?" : " WHERE ? IS NOT NULL"));
      statement.Bind(1, cutoff);
      statement.Step();
      count = statement.Int64(0);
    });
    return count;
  }

  // Old records a day before the cut-off and one exactly at it, in each log.
  void AddRecords(int oldPerTable) {
    db.WithConnection(
        [&](store::sqlite::Connection& c) {
          // One statement a table: the engine makes the rows (a statement a row took over
          // a minute for 150,000 rows in the sanitizer build).
          for (const char* target : {"EventLog (LOGTIME, EVENT)", "TimeLog (LOGTIME, SERVER)",
                                     "ServerLog (LOGTIME, IP)"}) {
            c.Prepare(std::string("INSERT INTO ") + target +
                      " WITH RECURSIVE n(i) AS (SELECT 0 WHERE ?1 > 0"
                      " UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1)"
                      " SELECT ?2 - 1.0 + i * 1e-7, 'old' FROM n")
                .Bind(1, static_cast<std::int64_t>(oldPerTable))
                .Bind(2, cutoff)
                .Run();
          }
          for (const char* table : {"EventLog", "TimeLog", "ServerLog"}) {
            c.Prepare(std::string("INSERT INTO ") + table + " (LOGTIME) VALUES (?)")
                .Bind(1, cutoff)
                .Run();
          }
        },
        true);
  }

  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    db.WithConnection([&](store::sqlite::Connection& c) {
      auto statement = c.Prepare("SELECT EVENT FROM EventLog WHERE EVENT IS NOT NULL ORDER BY ID");
      while (statement.Step()) lines.push_back(statement.Text(0));
    });
    return lines;
  }

  void WaitForRunEnd() {
    for (int i = 0; i < 3000 && retention.Running(); ++i) std::this_thread::sleep_for(10ms);
  }

  test::TempRoot root;
  store::TSdrDataBase db;
  TDateTime cutoff = RetentionCutoff(platform::Clock().NowLocal(), 30);
  ServiceLog log;
  AutoDeleteTask retention{log};  // before the database goes, the run is stopped
};

TEST_F(AutoDeleteTest, DeletesWhatIsOlderThanTheCutoffAndSaysHowMuch) {
  AddRecords(3);
  retention.Start(30, db);
  WaitForRunEnd();
  EXPECT_EQ(Count("EventLog", true), 0);
  EXPECT_EQ(Count("TimeLog", true), 0);
  EXPECT_EQ(Count("ServerLog", true), 0);
  EXPECT_EQ(Count("TimeLog", false), 1) << "the record exactly at the cut-off stays";
  const auto lines = Events();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 4], "AutoDelete start");
  EXPECT_EQ(lines[lines.size() - 3], "Deleted in event log: 3");
  EXPECT_EQ(lines[lines.size() - 2], "Deleted in time log: 3");
  EXPECT_EQ(lines[lines.size() - 1], "Deleted in server log: 3");

  // Nothing left to delete: only the start line is written.
  retention.Start(30, db);
  WaitForRunEnd();
  const auto again = Events();
  EXPECT_EQ(again.size(), lines.size() + 1);
  EXPECT_EQ(again.back(), "AutoDelete start");
  retention.Stop(db);
}

// True once another connection holds the file's write lock: the run's deletion is under
// way (nothing else writes meanwhile).
bool WaitUntilSomebodyWrites(const std::filesystem::path& file) {
  sqlite3* probe = nullptr;
  sqlite3_open(file.c_str(), &probe);
  bool busy = false;
  for (int i = 0; i < 20000 && !busy; ++i) {
    busy = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    if (!busy) {
      sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(1ms);
    }
  }
  sqlite3_close(probe);
  return busy;
}

TEST_F(AutoDeleteTest, AStopLetsTheCurrentTableFinishAndSkipsTheRest) {
  AddRecords(150000);
  retention.Start(30, db);
  ASSERT_TRUE(WaitUntilSomebodyWrites(db.FileName()));
  retention.Stop(db);  // asked for while the first table is in progress
  EXPECT_FALSE(retention.Running());
  EXPECT_EQ(Count("EventLog", true), 0) << "the table in progress is finished";
  EXPECT_EQ(Count("TimeLog", true), 150000) << "the next tables are skipped";
  EXPECT_EQ(Count("ServerLog", true), 150000);
  const auto lines = Events();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "AutoDelete stop"), lines.end());
}

TEST_F(AutoDeleteTest, ASecondStartWhileARunWorksIsRefused) {
  AddRecords(150000);
  retention.Start(30, db);
  ASSERT_TRUE(WaitUntilSomebodyWrites(db.FileName()));
  retention.Start(30, db);
  retention.Stop(db);
  const auto lines = Events();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "AutoDelete still running"), lines.end());
}

}  // namespace
}  // namespace sdr::service
