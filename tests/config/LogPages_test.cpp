// The log pages on a private root with a real database file: the range of local days in
// UTC bounds (daylight-saving changes included), the lazy grid, following new records,
// deleting and exporting the shown range.

#include "config/LogPages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ConfigTestApp.h"
#include "config/LogTableModel.h"
#include "gui/TimeText.h"
#include "lang/LangUnit.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"
#include "support/TempRoot.h"
#include "xls/XlsPeers.h"

namespace sdr::config::test {
namespace {

// Sets TZ for one case and restores the previous value.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      saved_ = old;
      had_ = true;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

TDateTime NowUtc() {
  return DateTimeFromUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
}

TDateTime Utc(int y, int mo, int d, int h) {
  DateTimeFields f;
  f.year = y;
  f.month = mo;
  f.day = d;
  f.hour = h;
  return EncodeDateTime(f);
}

class LogPagesTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { StartConfigTestApp(); }

 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
    // A second object as the service's writer: its own connection to the same file.
    writer_ = std::make_unique<store::TSdrDataBase>(store::TableSet::Service);
    context_.db = [this]() -> store::TSdrDataBase& { return *db_; };
    context_.onPage = [](int) { return true; };
  }
  void TearDown() override {
    window_.reset();
    QCoreApplication::processEvents();
    writer_.reset();
    db_.reset();
  }

  TLogPage& Page(LogTable table) {
    window_ = std::make_unique<QWidget>();
    window_->resize(800, 500);
    page_ = new TLogPage(window_.get(), context_, 7, table);
    page_->resize(800, 500);
    window_->show();
    page_->Shown();
    return *page_;
  }

  std::vector<QString> Column(const LogTableModel& model, int column) {
    std::vector<QString> texts;
    for (int r = 0; r < model.rowCount(); ++r) texts.push_back(model.Text(r, column));
    return texts;
  }

  sdr::test::TempRoot root_;
  std::unique_ptr<store::TSdrDataBase> db_;
  std::unique_ptr<store::TSdrDataBase> writer_;
  ListPageContext context_;
  std::unique_ptr<QWidget> window_;
  TLogPage* page_ = nullptr;
};

struct RangeCase {
  const char* name;
  const char* zone;
  QDate from, to;
  TDateTime lowerUtc, upperUtc;
};

// Each bound takes the offset valid on its own date.
TEST_F(LogPagesTest, BoundsFromLocalMidnights) {
  const RangeCase cases[] = {
      {"winter",
       "Europe/Berlin",
       {2026, 1, 10},
       {2026, 1, 12},
       Utc(2026, 1, 9, 23),
       Utc(2026, 1, 12, 23)},
      {"from before spring change, to after it",
       "Europe/Berlin",
       {2026, 3, 28},
       {2026, 3, 29},
       Utc(2026, 3, 27, 23),
       Utc(2026, 3, 29, 22)},
      {"from in summer, to after autumn change",
       "Europe/Berlin",
       {2026, 10, 24},
       {2026, 10, 25},
       Utc(2026, 10, 23, 22),
       Utc(2026, 10, 25, 23)},
      {"west of UTC",
       "America/New_York",
       {2026, 3, 7},
       {2026, 3, 8},
       Utc(2026, 3, 7, 5),
       Utc(2026, 3, 9, 4)},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ZoneScope zone(c.zone);
    LogTableModel model(context_.db, LogTable::Event);
    model.SetRange(c.from, c.to);
    EXPECT_NEAR(model.Lower(), c.lowerUtc, 1e-9);
    EXPECT_NEAR(model.Upper(), c.upperUtc, 1e-9);
  }
}

struct EdgeRecord {
  int dayOffset;  // from the From day
  int hour, minute, second;
  bool shown;
};

// Records at the edges of the range, in a zone that changes to summer time inside it.
TEST_F(LogPagesTest, RangeEdgesWithRealRecords) {
  const ZoneScope zone("Europe/Berlin");
  const QDate from(2026, 3, 27);
  const QDate to(2026, 3, 29);  // the change day
  const EdgeRecord records[] = {
      {-1, 23, 59, 59, false},  // the day before From
      {0, 0, 0, 0, false},      // exactly local midnight starting From: strict lower bound
      {0, 0, 0, 1, true},      {1, 12, 0, 0, true},
      {2, 23, 59, 59, true},  // last second of the To day
      {3, 0, 0, 0, false},    // midnight after To
  };
  for (const EdgeRecord& r : records) {
    writer_->AddEvent(
        QString::number(r.dayOffset * 1000000 + r.hour * 10000 + r.minute * 100 + r.second)
            .toStdString(),
        store::LocalToUniversal(Local(from.addDays(r.dayOffset), r.hour, r.minute, r.second)));
  }
  LogTableModel model(context_.db, LogTable::Event);
  model.SetRange(from, to);
  EXPECT_EQ(Column(model, 2), (std::vector<QString>{"1", "1120000", "2235959"}));

  model.SetRange(to, from);  // From after To
  EXPECT_EQ(model.rowCount(), 0);
}

// The grid's texts: local time, three decimals for offset and delay, other values as stored.
TEST_F(LogPagesTest, CellTextsPerTable) {
  const ZoneScope zone("UTC");
  const QDate today = QDate::currentDate();
  const TDateTime t = Local(today, 1, 2, 3);
  writer_->AddTimeLog("ntp.example", 2, t, 0.0123456, 1.5, "slewed");
  writer_->AddServerLog("127.0.0.1", 40000, 48, "client", t - 1, t);
  struct Case {
    LogTable table;
    std::vector<QString> texts;
  };
  const QString when = QLocale().toString(today, QLocale::ShortFormat) + " 1:02:03 AM";
  const Case cases[] = {
      {LogTable::Time, {when, "ntp.example", "0.012", "1.500", "2", "slewed"}},
      {LogTable::Server, {when, "127.0.0.1", "40000", "48", "client"}},
  };
  for (const Case& c : cases) {
    LogTableModel model(context_.db, c.table);
    model.SetRange(today, today);
    ASSERT_EQ(model.rowCount(), 1);
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(model.Text(0, static_cast<int>(i) + 1), c.texts[i]) << i;
    }
  }
}

// A long log: the count only at opening, rows read as the grid reaches them.
TEST_F(LogPagesTest, LazyRowsAcrossPages) {
  const ZoneScope zone("UTC");
  const QDate today = QDate::currentDate();
  std::vector<store::TSdrDataBase::ServerLogRecord> batch;
  const int n = LogTableModel::kPageRows * 5 + 7;
  for (int i = 0; i < n; ++i) {
    batch.push_back({"10.0.0." + std::to_string(i % 250), i, 48, "client", 0,
                     Local(today, 0, 0, 1) + i / kSecondsPerDay});
  }
  writer_->AddServerLogs(batch);
  LogTableModel model(context_.db, LogTable::Server);
  model.SetRange(today, today);
  ASSERT_EQ(model.rowCount(), n);
  for (int row : {n - 1, 0, LogTableModel::kPageRows, n / 2, n - 1}) {
    EXPECT_EQ(model.Text(row, 3), QString::number(row)) << row;
  }
}

// The page follows the writer's new records by its one-second check; unchecked it does not.
TEST_F(LogPagesTest, AutomaticUpdate) {
  TLogPage& page = Page(LogTable::Event);
  EXPECT_TRUE(page.AutoUpdate()->isChecked());
  EXPECT_TRUE(page.UpdateTimer()->isActive());
  auto appears = [&](int rows, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      QTest::qWait(50);
      if (page.Model()->rowCount() == rows) return true;
    }
    return page.Model()->rowCount() == rows;
  };
  writer_->AddEvent("first", NowUtc());
  EXPECT_TRUE(appears(1, std::chrono::milliseconds(3000)));
  EXPECT_EQ(page.EventText()->toPlainText(), "first");

  page.AutoUpdate()->setChecked(false);
  EXPECT_FALSE(page.UpdateTimer()->isActive());
  writer_->AddEvent("second", NowUtc());
  QTest::qWait(1500);
  EXPECT_EQ(page.Model()->rowCount(), 1);
  page.AutoUpdate()->setChecked(true);
  EXPECT_TRUE(appears(2, std::chrono::milliseconds(3000)));
  EXPECT_EQ(page.EventText()->toPlainText(), "second");

  page.Hidden();
  EXPECT_FALSE(page.UpdateTimer()->isActive());
}

// "Delete all records" removes the range only, after Yes.
TEST_F(LogPagesTest, DeleteAllRemovesOnlyTheRange) {
  const QDate today = QDate::currentDate();
  for (int days : {0, 5, 30, 31, 90}) {
    writer_->AddTimeLog("s" + std::to_string(days), 1,
                        store::LocalToUniversal(Local(today.addDays(-days), 12, 0, 0)), 0, 0);
  }
  TLogPage& page = Page(LogTable::Time);
  ASSERT_EQ(page.Model()->rowCount(), 3);  // the last 30 days and today
  for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
    QTimer::singleShot(0, [answer] {
      auto* question = qobject_cast<QMessageBox*>(qApp->activeModalWidget());
      ASSERT_NE(question, nullptr);
      EXPECT_EQ(question->text(), QString::fromStdString(lang::LangText(3)));
      question->button(answer)->click();
    });
    page.DeleteAll();
  }
  EXPECT_EQ(page.Model()->rowCount(), 0);
  page.SetRange(today.addDays(-100), today);
  EXPECT_EQ(Column(*page.Model(), 2), (std::vector<QString>{"s90", "s31"}));
}

// The export writes what the page shows: the range, local times, three decimals.
TEST_F(LogPagesTest, ExportTheRange) {
  const QDate today = QDate::currentDate();
  writer_->AddTimeLog("in", 1, store::LocalToUniversal(Local(today, 8, 0, 0)), 0.25, 0.5);
  writer_->AddTimeLog("out", 1, store::LocalToUniversal(Local(today.addDays(-40), 8, 0, 0)), 0, 0);
  TLogPage& page = Page(LogTable::Time);
  std::vector<std::vector<std::string>> rows;
  page.Model()->ForEachRecord([&](const std::vector<std::string>& r) { rows.push_back(r); });
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0][2], "in");
  EXPECT_EQ(rows[0][3], "0.250");
  EXPECT_EQ(rows[0][4], "0.500");
  const QString file = QString::fromStdString((root_.path() / "history.xls").string());
  page.ExportTo(file);
  EXPECT_TRUE(QFile::exists(file));
  EXPECT_GT(QFile(file).size(), 0);
}

// The export read back by xlrd: the titles, the texts the page shows (local times, three
// decimals), and a range longer than a sheet going on on a second sheet with its titles.
TEST_F(LogPagesTest, ExportReadByXlrd) {
  lang::SelectLanguage(lang::kLangEnglish);
  const QDate today = QDate::currentDate();
  const TDateTime marked = store::LocalToUniversal(Local(today.addDays(-1), 8, 0, 0));
  writer_->AddTimeLog("ntp.metas.ch", 2, marked, -0.0123456, 0.25, "stepped");
  writer_->AddTimeLog("old", 1, store::LocalToUniversal(Local(today.addDays(-40), 8, 0, 0)), 0, 0);
  writer_->AddTimeLog("newest", 3, store::LocalToUniversal(Local(today, 0, 0, 1)), 1.5, 0.0004,
                      "slewed");
  // The bulk of the range in one statement: the writer's one-record transactions would take
  // minutes for a sheet and a half.
  constexpr int kBulk = 70000;
  const TDateTime first = store::LocalToUniversal(Local(today.addDays(-20), 0, 0, 1));
  writer_->WithConnection(
      [&](store::sqlite::Connection& c) {
        auto s = c.Prepare(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
            "INSERT INTO TimeLog (LOGTIME, SERVER, OFFSET, DELAY, STRATUM) "
            "SELECT ?2 + i * ?3, 'bulk' || i, i / 1000.0, (i % 50) / 1000.0, 1 + i % 15 FROM n");
        s.Bind(1, kBulk).Bind(2, first).Bind(3, 15.0 / kBulk);
        s.Run();
      },
      true);
  TLogPage& page = Page(LogTable::Time);
  const int rows = kBulk + 2;
  ASSERT_EQ(page.Model()->rowCount(), rows);

  xls::test::TempFolder temp;
  const auto file = temp / "history.xls";
  page.ExportTo(QString::fromStdString(file.string()));
  const auto sheets = xls::test::ReadWithXlrd(file, temp.path());
  ASSERT_EQ(sheets.size(), 2U);
  EXPECT_EQ(sheets[0].name, "1");
  EXPECT_EQ(sheets[1].name, "2");
  ASSERT_EQ(sheets[0].rows.size(), 1U + 65535U);
  ASSERT_EQ(sheets[1].rows.size(), 1U + rows - 65535U);
  const std::vector<std::string> titles{
      "Time", "Server", "Difference (Seconds)", "Delay (Seconds)", "Stratum", "Correction"};
  EXPECT_EQ(sheets[0].rows[0], titles);
  EXPECT_EQ(sheets[1].rows[0], titles);

  // Every record once, in the page's order; the marked one with its texts.
  std::vector<std::vector<std::string>> data(sheets[0].rows.begin() + 1, sheets[0].rows.end());
  data.insert(data.end(), sheets[1].rows.begin() + 1, sheets[1].rows.end());
  ASSERT_EQ(data.size(), static_cast<std::size_t>(rows));
  int markedRows = 0;
  for (std::size_t r = 0; r < data.size(); ++r) {
    if (data[r][1] != "ntp.metas.ch") continue;
    ++markedRows;
    EXPECT_EQ(data[r],
              (std::vector<std::string>{gui::LocalTimeText(marked).toStdString(), "ntp.metas.ch",
                                        "-0.012", "0.250", "2", "stepped"}));
    EXPECT_EQ(page.Model()->Text(static_cast<int>(r), 1).toStdString(), data[r][0])
        << "the date-time as the page shows it";
  }
  EXPECT_EQ(markedRows, 1);
  EXPECT_EQ(data.front()[1], "bulk0");
  EXPECT_EQ(data.front()[2], "0.000");
  EXPECT_EQ(data[65534][1], page.Model()->Text(65534, 2).toStdString()) << "end of sheet 1";
  EXPECT_EQ(data.back(), (std::vector<std::string>{page.Model()->Text(rows - 1, 1).toStdString(),
                                                   "newest", "1.500", "0.000", "3", "slewed"}));
  EXPECT_EQ(
      std::count_if(data.begin(), data.end(), [](const auto& row) { return row[1] == "old"; }), 0)
      << "outside the range";
}

}  // namespace
}  // namespace sdr::config::test
