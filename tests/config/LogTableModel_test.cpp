// The log grid's model over a real database file: rows read page by page from either end
// of the range come in order, and records added after the count keep their places out. A
// large range opens with the span of its record numbers as the row count and settles on
// the exact count, counted while the program is idle, rows keeping their records. Log cells
// read the same in the grid and in an export, in every locale.

#include "config/LogTableModel.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableView>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "config/ConfigTestApp.h"
#include "config/LogPages.h"
#include "gui/HeadlessApp.h"
#include "gui/TimeText.h"
#include "lang/LangUnit.h"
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

// Events written in the order of `seconds`, each within that second after local midnight
// of `day`, its text naming the second.
void AddEventsAt(store::TSdrDataBase& db, const QDate& day, const std::vector<int>& seconds) {
  const double midnight = LogTableModel::MidnightUtc(day);
  db.WithConnection(
      [&](store::sqlite::Connection& c) {
        auto insert = c.Prepare("INSERT INTO EventLog (LOGTIME, EVENT) VALUES (?1, ?2)");
        for (const int second : seconds) {
          insert.Bind(1, midnight + (second + 0.5) / 86400.0)
              .Bind(2, "event " + std::to_string(second));
          insert.Run();
        }
      },
      true);
}

// Deletes the events written at seconds [from, to) by AddEventsAt.
void DeleteEvents(store::TSdrDataBase& db, int from, int to) {
  db.WithConnection(
      [&](store::sqlite::Connection& c) {
        auto erase = c.Prepare("DELETE FROM EventLog WHERE EVENT = ?1");
        for (int second = from; second < to; ++second) {
          erase.Bind(1, "event " + std::to_string(second));
          erase.Run();
        }
      },
      true);
}

std::vector<int> Seconds(int from, int to) {
  std::vector<int> seconds;
  for (int s = from; s < to; ++s) seconds.push_back(s);
  return seconds;
}

struct CountCase {
  const char* name;
  std::vector<std::vector<int>> writes;  // seconds of the events, batch by batch
  int deleteFrom, deleteTo;              // seconds deleted afterwards, [from, to)
  int span;                              // the row count until the exact count is there
  int exact;
};

TEST(LogTableModel, LargeRangeSettlesOnTheExactCountAndRowsKeepTheirRecords) {
  StartConfigTestApp();
  const std::vector<CountCase> cases = {
      {"numbers in time order", {Seconds(0, 900)}, 0, 0, 900, 900},
      // Deleted inside: the span counts the deleted numbers too.
      {"records deleted inside", {Seconds(0, 900)}, 200, 500, 900, 600},
      // The clock was set back: later numbers for earlier times; the span of the first and
      // the last record's numbers is less than the count.
      {"clock set back", {Seconds(0, 100), Seconds(600, 1100), Seconds(100, 600)}, 0, 0, 600, 1100},
      // Records of the same time, counted across slices.
      {"same times", {Seconds(0, 300), Seconds(0, 300), Seconds(0, 300)}, 0, 0, 900, 900},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    sdr::test::TempRoot root;
    store::TSdrDataBase db(store::TableSet::All);
    const QDate day = QDate::currentDate().addDays(-1);
    std::vector<int> all;
    for (const std::vector<int>& batch : c.writes) {
      AddEventsAt(db, day, batch);
      all.insert(all.end(), batch.begin(), batch.end());
    }
    if (c.deleteTo > c.deleteFrom) {
      DeleteEvents(db, c.deleteFrom, c.deleteTo);
      std::erase_if(all, [&](int s) { return s >= c.deleteFrom && s < c.deleteTo; });
    }
    std::sort(all.begin(), all.end());

    LogTableModel model([&]() -> store::TSdrDataBase& { return db; }, LogTable::Event);
    // Slices that end on records of the same time, and a last one short.
    model.SetCountAtOnceBelow(100, 64);
    QSignalSpy settled(&model, &LogTableModel::CountSettled);
    model.SetRange(day, day);
    const int text = model.columnCount() - 1;
    ASSERT_FALSE(model.CountIsExact());
    ASSERT_EQ(model.rowCount(), c.span);
    // The last row is the newest record before the count is there.
    EXPECT_EQ(model.Text(c.span - 1, text).toStdString(), "event " + std::to_string(all.back()));

    ASSERT_TRUE(settled.count() > 0 || settled.wait(60000));
    ASSERT_TRUE(model.CountIsExact());
    EXPECT_EQ(settled.front().front().toInt(), c.exact - c.span);
    ASSERT_EQ(model.rowCount(), c.exact);
    ASSERT_EQ(static_cast<int>(all.size()), c.exact);
    for (int r = 0; r < c.exact; ++r) {
      ASSERT_EQ(model.Text(r, text).toStdString(), "event " + std::to_string(all[r]))
          << "row " << r;
    }
  }
}

TEST(LogTableModel, ACountOfAnEarlierRangeIsDroppedAndTheModelCanGoWhileCounting) {
  StartConfigTestApp();
  sdr::test::TempRoot root;
  store::TSdrDataBase db(store::TableSet::All);
  const QDate day = QDate::currentDate().addDays(-1);
  AddEventsAt(db, day.addDays(-1), Seconds(0, 3000));
  AddEventsAt(db, day, Seconds(0, 50));
  {
    LogTableModel model([&]() -> store::TSdrDataBase& { return db; }, LogTable::Event);
    model.SetCountAtOnceBelow(100, 64);
    QSignalSpy settled(&model, &LogTableModel::CountSettled);
    model.SetRange(day.addDays(-1), day);
    ASSERT_FALSE(model.CountIsExact());
    // Yesterday alone is small: counted at once, and the count of both days, when it
    // arrives, changes nothing.
    model.SetRange(day, day);
    ASSERT_TRUE(model.CountIsExact());
    ASSERT_EQ(model.rowCount(), 50);
    QCoreApplication::processEvents();
    EXPECT_FALSE(settled.wait(300));
    EXPECT_EQ(model.rowCount(), 50);
    EXPECT_EQ(model.Text(49, model.columnCount() - 1).toStdString(), "event 49");
  }
  // Gone while counting both days.
  LogTableModel model([&]() -> store::TSdrDataBase& { return db; }, LogTable::Event);
  model.SetCountAtOnceBelow(100, 64);
  model.SetRange(day.addDays(-1), day);
  EXPECT_FALSE(model.CountIsExact());
}

TEST(LogTableModel, ThePageShowsTheSameRecordsWhenTheExactCountArrives) {
  StartConfigTestApp();
  // The page takes its texts when it is built; the screenshots show them in English.
  lang::SelectLanguage(lang::kLangEnglish);
  struct PageCase {
    const char* name;
    std::vector<std::vector<int>> writes;
    int deleteFrom, deleteTo;
    std::string newest;
  };
  const std::vector<PageCase> cases = {
      {"rows-removed", {Seconds(0, 900)}, 200, 500, "event 899"},
      {"rows-added", {Seconds(0, 100), Seconds(600, 1100), Seconds(100, 600)}, 0, 0, "event 1099"},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    sdr::test::TempRoot root;
    store::TSdrDataBase db(store::TableSet::All);
    const QDate day = QDate::currentDate().addDays(-1);
    for (const std::vector<int>& batch : c.writes) AddEventsAt(db, day, batch);
    DeleteEvents(db, c.deleteFrom, c.deleteTo);

    ListPageContext context{
        [&]() -> store::TSdrDataBase& { return db; }, [](int) { return true; }, {}};
    TLogPage page(nullptr, context, 13, LogTable::Event);
    page.Model()->SetCountAtOnceBelow(100, 64);
    page.AutoUpdate()->setChecked(false);
    page.resize(700, 500);
    page.show();
    QSignalSpy settled(page.Model(), &LogTableModel::CountSettled);
    page.Shown();
    QTableView& grid = *page.Grid();
    grid.doItemsLayout();
    ASSERT_FALSE(page.Model()->CountIsExact());
    const int text = page.Model()->columnCount() - 1;
    auto shown = [&] {
      grid.doItemsLayout();
      std::vector<std::string> texts;
      for (int r = grid.rowAt(0); r >= 0 && r <= grid.rowAt(grid.viewport()->height() - 1); ++r) {
        texts.push_back(page.Model()->Text(r, text).toStdString());
      }
      return texts;
    };
    const std::vector<std::string> before = shown();
    ASSERT_FALSE(before.empty());
    // The page opens on the newest record.
    EXPECT_EQ(before.back(), c.newest);
    sdr::test::SaveScreenshot(
        page, QStringLiteral(SDR_SCREENSHOT_DIR),
        QStringLiteral("logpage-count-") + QLatin1String(c.name) + QStringLiteral("-span"));

    ASSERT_TRUE(settled.count() > 0 || settled.wait(60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown(), before);
    // The newest record is still the current row.
    EXPECT_EQ(grid.currentIndex().row(), page.Model()->rowCount() - 1);
    EXPECT_EQ(page.Model()->Text(grid.currentIndex().row(), text).toStdString(), before.back());
    sdr::test::SaveScreenshot(
        page, QStringLiteral(SDR_SCREENSHOT_DIR),
        QStringLiteral("logpage-count-") + QLatin1String(c.name) + QStringLiteral("-exact"));
  }
}

// Restores the default locale on every path out of a test.
class DefaultLocale {
 public:
  ~DefaultLocale() { QLocale::setDefault(saved_); }

 private:
  QLocale saved_;
};

TEST(LogTableModel, TimeTextIsTheLocalesShortDateAndLongTimeInEveryLocale) {
  const DefaultLocale restore;
  static const QRegularExpression zoneName(QStringLiteral("\\s*\\(?t+\\)?"));
  // Both halves of the day, midnight and noon, a second before the next day.
  const QDate day(2026, 3, 9);
  std::vector<TDateTime> moments;
  for (const int seconds : {0, 1, 9 * 3600 + 5 * 60 + 7, 12 * 3600, 13 * 3600 + 59 * 60 + 59,
                            23 * 3600 + 59 * 60 + 59}) {
    moments.push_back(Local(day, 0, 0, 0) + seconds / 86400.0);
  }
  const auto locales =
      QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
  ASSERT_GT(locales.size(), 100);
  for (const QLocale& locale : locales) {
    QLocale::setDefault(locale);
    const QString date = locale.dateFormat(QLocale::ShortFormat);
    const QString time = locale.timeFormat(QLocale::LongFormat).remove(zoneName).trimmed();
    for (const TDateTime utc : moments) {
      const QDateTime local =
          QDateTime::fromMSecsSinceEpoch(UnixMsFromDateTime(utc), Qt::UTC).toLocalTime();
      const QString expected = locale.toString(local.date(), date) + QLatin1Char(' ') +
                               locale.toString(local.time(), time);
      ASSERT_EQ(gui::LocalTimeText(utc).toStdString(), expected.toStdString())
          << locale.name().toStdString();
    }
  }
}

TEST(LogTableModel, ExportTextsAreTheGridTexts) {
  const DefaultLocale restore;
  sdr::test::TempRoot root;
  store::TSdrDataBase db(store::TableSet::All);
  const QDate day = QDate::currentDate().addDays(-1);
  const double midnight = LogTableModel::MidnightUtc(day);
  db.WithConnection(
      [&](store::sqlite::Connection& c) {
        auto time = c.Prepare(
            "INSERT INTO TimeLog (LOGTIME, SERVER, OFFSET, DELAY, STRATUM) VALUES (?1, ?2, ?3, "
            "?4, ?5)");
        time.Bind(1, midnight + 0.25).Bind(2, "ntp.example").Bind(3, -0.0123456).Bind(4, 12.5);
        time.Bind(5, 2).Run();
        time.Bind(1, midnight + 0.75).Bind(2, "192.0.2.1").Bind(3, 1e-9).Bind(4, 1234567.0);
        time.Bind(5, 16).Run();
        auto server = c.Prepare(
            "INSERT INTO ServerLog (LOGTIME, IP, PORT, SIZE, MODE, ORGTIME) VALUES (?1, ?2, ?3, "
            "?4, ?5, ?6)");
        // ORGTIME as the service writes it, and numbers at the edges of the plain form.
        for (const double org : {midnight + 0.123456789, 46000.0, 0.000012, 1e22, -3.5, 0.0}) {
          server.Bind(1, midnight + 0.5).Bind(2, "198.51.100.7").Bind(3, 123).Bind(4, 48);
          server.Bind(5, "Client").Bind(6, org).Run();
        }
      },
      true);
  for (const char* name : {"en_US", "de_DE", "fi_FI", "ar_EG", "ja_JP", "C"}) {
    QLocale::setDefault(QLocale(QString::fromLatin1(name)));
    for (const LogTable table : {LogTable::Time, LogTable::Server}) {
      LogTableModel model([&]() -> store::TSdrDataBase& { return db; }, table);
      model.SetRange(day, day);
      ASSERT_GT(model.rowCount(), 0);
      // The export reads while it holds the database: the grid's texts are read after.
      std::vector<std::vector<std::string>> exported;
      model.ForEachRecord(
          [&](const std::vector<std::string>& texts) { exported.push_back(texts); });
      ASSERT_EQ(static_cast<int>(exported.size()), model.rowCount());
      for (int r = 0; r < model.rowCount(); ++r) {
        const auto& texts = exported[static_cast<std::size_t>(r)];
        ASSERT_EQ(static_cast<int>(texts.size()), model.columnCount());
        for (int c = 0; c < model.columnCount(); ++c) {
          EXPECT_EQ(texts[static_cast<std::size_t>(c)], model.Text(r, c).toStdString())
              << name << " row " << r << " column " << c;
        }
      }
    }
  }
}

// The server log's original time is the client's own clock (local, as the service stores
// it): a date-time text in the grid and the export, never moved by the time zone.
TEST(LogTableModel, OriginalTimeIsADateTimeTextWithoutZoneConversion) {
  const DefaultLocale restore;
  const std::string zone = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
  sdr::test::TempRoot root;
  store::TSdrDataBase db(store::TableSet::All);
  const QDate day = QDate::currentDate().addDays(-1);
  const double midnight = LogTableModel::MidnightUtc(day);
  db.WithConnection(
      [&](store::sqlite::Connection& c) {
        auto server = c.Prepare(
            "INSERT INTO ServerLog (LOGTIME, IP, PORT, SIZE, MODE, ORGTIME) VALUES (?1, "
            "'192.0.2.1', 123, 48, 'Client', ?2)");
        for (const double org : {46000.498684, 2.0416666666678793, 1e22}) {
          server.Bind(1, midnight + 0.5).Bind(2, org).Run();
        }
      },
      true);
  QLocale::setDefault(QLocale(QStringLiteral("en_US")));
  const std::vector<std::string> expected{"12/9/25 11:58:06 AM", "1/1/00 1:00:00 AM", "1e+22"};
  for (const char* tz : {"UTC", "Asia/Tokyo", "America/New_York"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    tzset();
    LogTableModel model([&]() -> store::TSdrDataBase& { return db; }, LogTable::Server);
    model.SetRange(day, day);
    ASSERT_EQ(model.rowCount(), 3);
    const int column = model.columnCount() - 1;
    EXPECT_EQ(model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
              QString::fromStdString(lang::LangText(128)));
    std::vector<std::string> grid;
    for (int r = 0; r < 3; ++r) grid.push_back(model.Text(r, column).toStdString());
    EXPECT_EQ(grid, expected);
    std::vector<std::string> exported;
    model.ForEachRecord([&](const std::vector<std::string>& texts) {
      exported.push_back(texts[static_cast<std::size_t>(column)]);
    });
    EXPECT_EQ(exported, expected);
  }
  if (zone.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", zone.c_str(), 1);
  }
  tzset();
}

}  // namespace
}  // namespace sdr::config::test
