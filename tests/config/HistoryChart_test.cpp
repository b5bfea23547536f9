// The History page's chart on real files: what its columns hold (read at once and in
// slices alike), the failed runs from the event log, a pointer over a point, and pictures
// of the page with 10, 1,000 and 100,000 records and in the nine languages.

#include "config/HistoryChart.h"

#include <QChart>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QXYSeries>
#include <cmath>

#include "ConfigFixture.h"
#include "config/HistoryChartData.h"
#include "config/LogPages.h"
#include "config/LogTableModel.h"
#include "lang/LangWindowText.h"

namespace sdr::config::test {
namespace {

constexpr int kNodeHistory = 7;

// The 31 days the page shows by default, as UTC bounds.
TDateTime RangeStart() {
  return LogTableModel::MidnightUtc(QDate::currentDate().addDays(-30));
}
TDateTime RangeEnd() {
  return LogTableModel::MidnightUtc(QDate::currentDate().addDays(1));
}

// `count` records spread over the range as the service writes them: slewed small offsets,
// every 50th stepped by a large one, the first three from before the correction was
// recorded; the delays between 20 and 50 ms. One statement, one transaction.
void AddRecords(store::TSdrDataBase& db, int count) {
  db.WithConnection(
      [&](store::sqlite::Connection& c) {
        auto s = c.Prepare(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
            "INSERT INTO TimeLog (LOGTIME, SERVER, OFFSET, DELAY, STRATUM, CORRECTION) "
            "SELECT ?2 + (?3 - ?2) * (i + 0.5) / ?1, 'ntp' || (i % 3) || '.example.org', "
            "CASE WHEN i % 50 = 49 THEN 0.25 + (i % 7) * 0.01 "
            "ELSE 0.004 * ((i * 37) % 101 - 50) / 50.0 END, "
            "0.02 + ((i * 13) % 31) / 1000.0, 1 + i % 3, "
            "CASE WHEN i < 3 THEN NULL WHEN i % 50 = 49 THEN 'stepped' ELSE 'slewed' END "
            "FROM n");
        s.Bind(1, count).Bind(2, RangeStart()).Bind(3, RangeEnd() - 1.0);
        s.Step();
      },
      true);
}

// Five failed runs among other event lines.
void AddFailures(store::TSdrDataBase& db) {
  for (int i = 0; i < 5; ++i) {
    const TDateTime at = RangeStart() + 3 + i * 5.3;
    db.AddEvent("Sync begin: ntp0.example.org", at - 1e-5);
    db.AddEvent(HistoryChartData::kFailedRunEvent, at);
    db.AddEvent("Sync not possible here either", at + 1e-5);  // not the line of a failure
  }
}

class HistoryChart : public ConfigFixture {
 protected:
  HistoryChartData Data() {
    return HistoryChartData([this]() -> store::TSdrDataBase& { return *db_; });
  }

  // Shows the History page and waits until its chart has read every slice.
  THistoryChart* ShowChart() {
    Form().resize(980, 720);
    Show(kNodeHistory);
    auto* page = Form().findChild<TLogPage*>(QStringLiteral("HistoryPage"));
    EXPECT_NE(page, nullptr);
    THistoryChart* chart = page->Chart();
    EXPECT_NE(chart, nullptr);
    EXPECT_TRUE(Until([&] { return chart->Complete(); }));
    QCoreApplication::processEvents();
    return chart;
  }
};

// Every column, compared field by field.
void ExpectSameColumns(const HistoryChartData& a, const HistoryChartData& b) {
  ASSERT_EQ(a.Columns().size(), b.Columns().size());
  for (std::size_t i = 0; i < a.Columns().size(); ++i) {
    const ChartColumn& x = a.Columns()[i];
    const ChartColumn& y = b.Columns()[i];
    SCOPED_TRACE(i);
    for (int k = 0; k < kRunKinds; ++k) {
      const OffsetColumn& p = x.kinds[static_cast<std::size_t>(k)];
      const OffsetColumn& q = y.kinds[static_cast<std::size_t>(k)];
      EXPECT_EQ(p.count, q.count);
      EXPECT_EQ(p.minOffset, q.minOffset);
      EXPECT_EQ(p.maxOffset, q.maxOffset);
      EXPECT_EQ(p.id, q.id);
    }
    EXPECT_EQ(x.delays, y.delays);
    EXPECT_EQ(x.maxDelay, y.maxDelay);
    EXPECT_EQ(x.firstFailure, y.firstFailure);
  }
}

TEST_F(HistoryChart, ColumnsHoldEveryRecordWhetherReadAtOnceOrInSlices) {
  AddRecords(*db_, 5000);
  AddFailures(*db_);
  HistoryChartData whole = Data();
  whole.SetReadAtOnceBelow(10000);  // the whole range read in one go
  whole.SetRange(RangeStart(), RangeEnd(), 300);
  ASSERT_TRUE(whole.Complete());

  HistoryChartData sliced = Data();
  sliced.SetReadAtOnceBelow(1000, 333);
  sliced.SetRange(RangeStart(), RangeEnd(), 300);
  ASSERT_FALSE(sliced.Complete()) << "a large range is sampled first";
  int sampled = 0;
  for (const ChartColumn& c : sliced.Columns()) {
    for (const OffsetColumn& o : c.kinds) sampled += o.count;
  }
  EXPECT_GT(sampled, 250) << "one record per column at once";
  EXPECT_LE(sampled, 300);
  int slices = 0;
  while (sliced.ReadSlice()) ++slices;
  EXPECT_TRUE(sliced.Complete());
  EXPECT_GE(slices, 5000 / 333);
  ExpectSameColumns(whole, sliced);

  // The kinds as stored: 100 stepped, 3 without their correction, the failed runs only
  // from the exact line.
  std::array<int, kRunKinds> counts{};
  double largest = 0;
  for (const ChartColumn& c : whole.Columns()) {
    for (int k = 0; k < kRunKinds; ++k)
      counts[static_cast<std::size_t>(k)] += c.kinds[static_cast<std::size_t>(k)].count;
    largest = std::max(largest, c.kinds[static_cast<std::size_t>(RunKind::Stepped)].maxOffset);
  }
  EXPECT_EQ(counts[static_cast<std::size_t>(RunKind::Stepped)], 100);
  EXPECT_EQ(counts[static_cast<std::size_t>(RunKind::Unrecorded)], 3);
  EXPECT_EQ(counts[static_cast<std::size_t>(RunKind::Slewed)], 5000 - 103);
  EXPECT_EQ(counts[static_cast<std::size_t>(RunKind::Failed)], 5);
  EXPECT_DOUBLE_EQ(largest, 0.31);
  EXPECT_EQ(whole.Records(), 5005);
}

TEST_F(HistoryChart, RecordsWrittenDuringTheSlicesWaitForTheNextRange) {
  AddRecords(*db_, 2000);
  HistoryChartData data = Data();
  data.SetReadAtOnceBelow(100, 500);
  data.SetRange(RangeStart(), RangeEnd(), 100);
  ASSERT_TRUE(data.ReadSlice());
  db_->AddTimeLog("late.example.org", 2, RangeStart() + 29.5, 9.0, 0.01, "stepped");
  while (data.ReadSlice()) {
  }
  EXPECT_EQ(data.Records(), 2000);
  data.SetRange(RangeStart(), RangeEnd(), 100);
  while (data.ReadSlice()) {
  }
  EXPECT_EQ(data.Records(), 2001);
}

TEST_F(HistoryChart, PicturesWith10And1000And100000Records) {
  AddFailures(*db_);
  int have = 0;
  for (const int total : {10, 1000, 100000}) {
    SCOPED_TRACE(total);
    AddRecords(*db_, total - have);
    have = total;
    form_.reset();
    THistoryChart* chart = ShowChart();
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->Data().Records(), total + 5);
    // Decimated to the columns: at most two points a column, whatever the count.
    const auto columns = static_cast<qsizetype>(chart->Data().Columns().size());
    for (const RunKind kind : {RunKind::Slewed, RunKind::Stepped, RunKind::Unrecorded}) {
      EXPECT_LE(chart->Series(kind)->points().size(), 2 * columns);
    }
    EXPECT_EQ(chart->Series(RunKind::Failed)->points().size(), 5);
    EXPECT_FALSE(chart->DelaySeries()->points().isEmpty());
    // A pointer over the newest stepped record shows it.
    const QPointF last = chart->Series(RunKind::Stepped)->points().isEmpty()
                             ? QPointF()
                             : chart->Series(RunKind::Stepped)->points().last();
    if (total >= 50) {
      const double utc = last.x() / 86400000.0 + 25569.0;
      const QString text = chart->PointText(RunKind::Stepped, utc);
      EXPECT_TRUE(text.contains(QStringLiteral(".example.org"))) << text.toStdString();
      EXPECT_TRUE(text.contains(QStringLiteral("stepped"))) << text.toStdString();
      EXPECT_TRUE(text.contains(T(46) + QStringLiteral(": 0."))) << text.toStdString();
    }
    const double failure = chart->Series(RunKind::Failed)->points().first().x();
    EXPECT_TRUE(
        chart->PointText(RunKind::Failed, failure / 86400000.0 + 25569.0)
            .contains(QString::fromUtf8(lang::LangWindowText(lang::WindowText::ChartFailedRun))));
    Screenshot(Form(), QStringLiteral("history-chart-%1").arg(total));
  }
}

TEST_F(HistoryChart, NineLanguages) {
  AddRecords(*db_, 1000);
  AddFailures(*db_);
  const char* codes[] = {"en", "de", "es", "fr", "it", "ru", "ja", "zh", "ko"};
  for (int number = 1; number <= lang::kLanguageCount; ++number) {
    SCOPED_TRACE(codes[number - 1]);
    form_.reset();
    db_->WriteInteger("Language", number);
    THistoryChart* chart = ShowChart();
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->Series(RunKind::Stepped)->name().toStdString(),
              std::string(lang::WindowTextOf(number, lang::WindowText::ChartOffsetStepped)));
    EXPECT_EQ(chart->Series(RunKind::Failed)->name().toStdString(),
              std::string(lang::WindowTextOf(number, lang::WindowText::ChartFailedRun)));
    // The grid's correction words in the same language.
    auto* page = Form().findChild<TLogPage*>(QStringLiteral("HistoryPage"));
    const int last = page->Model()->rowCount() - 1;
    EXPECT_EQ(page->Model()->Text(last, 6).toStdString(),
              std::string(lang::WindowTextOf(number, lang::WindowText::CorrectionStepped)));
    EXPECT_EQ(page->Model()->Text(last - 1, 6).toStdString(),
              std::string(lang::WindowTextOf(number, lang::WindowText::CorrectionSlewed)));
    Screenshot(Form(), QStringLiteral("history-chart-%1").arg(QLatin1String(codes[number - 1])));
  }
}

}  // namespace
}  // namespace sdr::config::test
