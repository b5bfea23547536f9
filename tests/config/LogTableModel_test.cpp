// The log grid's model over a real database file: rows read page by page from either end
// of the range come in order, and records added after the count keep their places out.

#include "config/LogTableModel.h"

#include <gtest/gtest.h>

#include <QDate>
#include <string>
#include <vector>

#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::config::test {
namespace {

constexpr int kRecords = 5 * LogTableModel::kPageRows + 17;  // pages from both ends, one short

// Events of one day in the order of their numbers, in one transaction.
void AddEvents(store::TSdrDataBase& db, const QDate& day, int first, int count) {
  const double midnight = LogTableModel::MidnightUtc(day);
  db.WithConnection(
      [&](store::sqlite::Connection& c) {
        auto insert = c.Prepare("INSERT INTO EventLog (LOGTIME, EVENT) VALUES (?1, ?2)");
        for (int i = first; i < first + count; ++i) {
          insert.Bind(1, midnight + (i + 1) / 100000.0).Bind(2, "event " + std::to_string(i));
          insert.Run();
        }
      },
      true);
}

TEST(LogTableModel, EveryRowInOrderFromBothEndsAndNewRecordsWaitForTheNextCount) {
  sdr::test::TempRoot root;
  store::TSdrDataBase db(store::TableSet::All);
  const QDate day = QDate::currentDate().addDays(-1);
  AddEvents(db, day, 0, kRecords);

  LogTableModel model([&]() -> store::TSdrDataBase& { return db; }, LogTable::Event);
  model.SetRange(day, day);
  ASSERT_EQ(model.rowCount(), kRecords);
  const int text = model.columnCount() - 1;  // EVENT is the last column
  ASSERT_EQ(model.Text(0, text).toStdString(), "event 0");

  // Records of the same day written after the count stay out until the next count.
  AddEvents(db, day, kRecords, 300);
  // Last row first (where the page opens), then the whole range in an order that reads
  // pages from both ends and drops kept ones.
  std::vector<int> rows = {kRecords - 1, kRecords / 2, kRecords / 2 + 1, 0};
  for (int r = kRecords - 1; r >= 0; r -= 7) rows.push_back(r);
  for (int r = 0; r < kRecords; r += 5) rows.push_back(r);
  for (const int r : rows) {
    ASSERT_EQ(model.Text(r, text).toStdString(), "event " + std::to_string(r)) << "row " << r;
  }
  EXPECT_TRUE(model.Text(kRecords, text).isEmpty());

  model.Refresh();
  ASSERT_EQ(model.rowCount(), kRecords + 300);
  for (const int r : {kRecords + 299, kRecords, kRecords - 1, 0}) {
    EXPECT_EQ(model.Text(r, text).toStdString(), "event " + std::to_string(r)) << "row " << r;
  }
}

}  // namespace
}  // namespace sdr::config::test
