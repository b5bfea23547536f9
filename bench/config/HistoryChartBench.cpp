// The History page over a large time log, with its chart and without it (the chart
// hidden, so it reads nothing), in one run: opening the page to its first paint, the
// chart's full picture (every record read in idle slices), scrolling the grid top to
// bottom in twenty painted steps, and changing the range to one day and back.
//
//   sdr_history_chart_bench [records]      (default 1,000,000)
//
// A scroll step paints the grid, as a screen repaints only what scrolled; the other steps
// paint the whole page.
//
// The records are spread over the 30 days before today, as a service synchronizing every
// few seconds would leave them; a failed run every 500 records in the event log.
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Paths.h"
#include "config/HistoryChart.h"
#include "config/LogPages.h"
#include "config/LogTableModel.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

namespace {

using Clock = std::chrono::steady_clock;
using sdr::config::LogTableModel;
constexpr int kRepeats = 5;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Fill(sdr::store::TSdrDataBase& db, std::int64_t count) {
  const QDate today = QDate::currentDate();
  const double first = LogTableModel::MidnightUtc(today.addDays(-30));
  const double last = LogTableModel::MidnightUtc(today);
  db.WithConnection(
      [&](sdr::store::sqlite::Connection& c) {
        auto s = c.Prepare(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
            "INSERT INTO TimeLog (LOGTIME, SERVER, OFFSET, DELAY, STRATUM, CORRECTION) "
            "SELECT ?2 + (?3 - ?2) * (i + 0.5) / ?1, 'ntp' || (i % 3) || '.example.org', "
            "CASE WHEN i % 5000 = 4999 THEN 0.2 + (i % 7) * 0.01 "
            "ELSE 0.004 * ((i * 37) % 101 - 50) / 50.0 END, "
            "0.02 + ((i * 13) % 31) / 1000.0, 2, "
            "CASE WHEN i % 5000 = 4999 THEN 'stepped' ELSE 'slewed' END FROM n");
        s.Bind(1, count).Bind(2, first).Bind(3, last);
        s.Step();
        auto e = c.Prepare(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
            "INSERT INTO EventLog (LOGTIME, EVENT) "
            "SELECT ?2 + (?3 - ?2) * (i + 0.25) / ?1, CASE WHEN i % 2 = 0 "
            "THEN 'Sync not possible' ELSE 'Sync: no server of the list answered' END FROM n");
        e.Bind(1, count / 250).Bind(2, first).Bind(3, last);
        e.Step();
      },
      true);
}

void Paint(QWidget& page) {
  QApplication::processEvents();
  page.grab();
}

struct Figures {
  double openMs, completeMs, scrollStepMaxMs, rangeMs, rangeBackMs;
};

Figures Measure(sdr::store::TSdrDataBase& db, bool chart) {
  const QDate today = QDate::currentDate();
  std::vector<double> open, complete, step, range, back;
  for (int run = 0; run < kRepeats; ++run) {
    sdr::config::ListPageContext context{
        [&]() -> sdr::store::TSdrDataBase& { return db; }, [](int) { return true; }, {}};
    auto start = Clock::now();
    sdr::config::TLogPage page(nullptr, context, 7, sdr::config::LogTable::Time);
    page.AutoUpdate()->setChecked(false);
    page.Chart()->setVisible(chart);
    page.resize(900, 700);
    page.show();
    page.Shown();
    Paint(page);
    open.push_back(MsSince(start));
    while (!page.Model()->CountIsExact() || (chart && !page.Chart()->Complete())) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    Paint(page);
    complete.push_back(MsSince(start));

    QScrollBar* bar = page.Grid()->verticalScrollBar();
    bar->setValue(0);
    Paint(page);
    double worst = 0;
    for (int s = 1; s <= 20; ++s) {
      const auto stepStart = Clock::now();
      bar->setValue(bar->maximum() * s / 20);
      // A scroll repaints the grid; the chart above it is not touched.
      Paint(*page.Grid());
      worst = std::max(worst, MsSince(stepStart));
    }
    step.push_back(worst);

    start = Clock::now();
    page.SetRange(today.addDays(-3), today.addDays(-3));
    Paint(page);
    range.push_back(MsSince(start));
    start = Clock::now();
    page.SetRange(today.addDays(-30), today);
    Paint(page);
    back.push_back(MsSince(start));
  }
  return {Median(open), Median(complete), Median(step), Median(range), Median(back)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t total = argc > 1 ? std::max<std::int64_t>(1000, std::atoll(argv[1])) : 1000000;
  char pattern[] = "/tmp/sdrchartbench.XXXXXX";
  const std::string root = mkdtemp(pattern);
  setenv("SUNDREL_ROOT", root.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  Figures with{};
  Figures without{};
  {
    sdr::store::TSdrDataBase db(sdr::store::TableSet::All);
    db.WriteFloat("InstallTime", 1.0);
    const auto start = Clock::now();
    Fill(db, total);
    std::fprintf(stderr, "filled %lld records in %.1f s\n", static_cast<long long>(total),
                 MsSince(start) / 1000);
    // Alternating, so both see the same state of the page cache.
    without = Measure(db, false);
    with = Measure(db, true);
  }
  std::printf("History page over %lld time-log records, medians of %d:\n",
              static_cast<long long>(total), kRepeats);
  std::printf("                                        with chart   without chart\n");
  std::printf("  open the page, first paint            %8.1f ms   %8.1f ms\n", with.openMs,
              without.openMs);
  std::printf("  every record read, painted            %8.1f ms   %8.1f ms\n", with.completeMs,
              without.completeMs);
  std::printf("  scroll, slowest of 20 painted steps   %8.1f ms   %8.1f ms\n", with.scrollStepMaxMs,
              without.scrollStepMaxMs);
  std::printf("  range to one day, painted             %8.1f ms   %8.1f ms\n", with.rangeMs,
              without.rangeMs);
  std::printf("  range back to 31 days, painted        %8.1f ms   %8.1f ms\n", with.rangeBackMs,
              without.rangeBackMs);
  std::printf(
      "goals: open with the chart within 200 ms; every scroll step and range change "
      "within 50 ms\n");
  std::filesystem::remove_all(root);
  return 0;
}
