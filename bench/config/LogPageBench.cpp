// The Server log page over a large log: opening it, scrolling from top to bottom, changing
// the date range and exporting 65,535 rows, each timed against the sqlite3 tool running
// the same statements on the same file; resident memory at two table sizes.
//
//   sdr_log_page_bench [records]      (default 1,000,000; a tenth is measured first)
//
// The records are spread over the 30 days before today; yesterday holds exactly 65,535 of
// them, the rows one workbook sheet takes, so exporting yesterday writes one full sheet.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Paths.h"
#include "config/LogPages.h"
#include "config/LogTableModel.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using sdr::config::LogTableModel;
constexpr int kExportRows = 65535;
constexpr int kRepeats = 5;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Adds records until the server log holds `total`: yesterday exactly kExportRows, the rest
// evenly over the 29 days before it.
void FillTo(sdr::store::TSdrDataBase& db, std::int64_t have, std::int64_t total) {
  const QDate today = QDate::currentDate();
  const double yesterdayStart = LogTableModel::MidnightUtc(today.addDays(-1));
  const double firstDay = LogTableModel::MidnightUtc(today.addDays(-30));
  const std::int64_t others = total - kExportRows;
  std::vector<sdr::store::TSdrDataBase::ServerLogRecord> batch;
  auto flush = [&] {
    db.AddServerLogs(batch);
    batch.clear();
  };
  auto add = [&](double utc) {
    sdr::store::TSdrDataBase::ServerLogRecord r;
    r.address = "192.0.2.17";
    r.port = 40000 + static_cast<int>(batch.size() % 20000);
    r.size = 48;
    r.mode = "Client";
    r.orgTime = utc;
    r.utc = utc;
    batch.push_back(std::move(r));
    if (batch.size() == 20000) flush();
  };
  // The older days first, then yesterday, so record numbers follow time as the service's do.
  const std::int64_t haveOthers = have == 0 ? 0 : have - kExportRows;
  const double span = yesterdayStart - firstDay;
  for (std::int64_t i = haveOthers; i < others; ++i) {
    add(firstDay + span * (static_cast<double>(i) + 0.5) / static_cast<double>(others));
  }
  if (have == 0) {
    for (int i = 0; i < kExportRows; ++i) add(yesterdayStart + (i + 0.5) / (kExportRows + 1.0));
  }
  flush();
}

// The sqlite3 tool running one statement, its output to a file; wall time in ms.
double Sqlite3Ms(const std::string& db, const std::string& sql, const std::string& out, bool csv) {
  std::vector<std::string> args = {"/usr/bin/sqlite3"};
  if (csv) args.push_back("-csv");
  args.push_back(db);
  args.push_back(sql);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  const double ms = MsSince(start);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) std::fprintf(stderr, "sqlite3 failed: %s\n", sql.c_str());
  return ms;
}

std::string Bounds(const QDate& from, const QDate& to) {
  char text[128];
  std::snprintf(text, sizeof text, "LOGTIME > %.10f AND LOGTIME < %.10f",
                LogTableModel::MidnightUtc(from), LogTableModel::MidnightUtc(to.addDays(1)));
  return text;
}

// Paints the page now, as a screen would after the event.
void Paint(QWidget& page) {
  QApplication::processEvents();
  page.grab();
}

struct Figures {
  double openMs, countedMs, scrollStepMaxMs, scrollTotalMs, rangeMs, exportMs, readMs;
  double sqlCountMs, sqlLastPageMs, sqlExportMs;
  long rssKb;
  int rows;
};

Figures Measure(sdr::store::TSdrDataBase& db, const std::string& dbFile, const std::string& dir) {
  Figures f{};
  const QDate today = QDate::currentDate();
  std::vector<double> open, counted, stepMax, total, range, exportMs, read;
  for (int run = 0; run < kRepeats; ++run) {
    sdr::config::ListPageContext context{
        [&]() -> sdr::store::TSdrDataBase& { return db; }, [](int) { return true; }, {}};
    auto start = Clock::now();
    sdr::config::TLogPage page(nullptr, context, 11, sdr::config::LogTable::Server);
    page.AutoUpdate()->setChecked(false);
    page.resize(900, 600);
    page.show();
    page.Shown();
    Paint(page);
    open.push_back(MsSince(start));
    // A large range is counted while the page is idle: until the count is there the row
    // count is the span of the record numbers.
    while (!page.Model()->CountIsExact()) {
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    Paint(page);
    counted.push_back(MsSince(start));
    f.rows = page.Model()->rowCount();

    // Top to bottom in twenty steps of the scroll bar, each painted.
    QScrollBar* bar = page.Grid()->verticalScrollBar();
    bar->setValue(0);
    Paint(page);
    double worst = 0;
    start = Clock::now();
    for (int step = 1; step <= 20; ++step) {
      const auto stepStart = Clock::now();
      bar->setValue(bar->maximum() * step / 20);
      Paint(page);
      worst = std::max(worst, MsSince(stepStart));
    }
    total.push_back(MsSince(start));
    stepMax.push_back(worst);

    start = Clock::now();
    page.SetRange(today.addDays(-1), today.addDays(-1));
    Paint(page);
    range.push_back(MsSince(start));

    const QString file = QString::fromStdString(dir + "/export.xls");
    start = Clock::now();
    page.ExportTo(file);
    exportMs.push_back(MsSince(start));
    // The reading half of the export alone: the records and the texts of their cells.
    start = Clock::now();
    std::size_t bytes = 0;
    page.Model()->ForEachRecord([&](const std::vector<std::string>& texts) {
      for (const std::string& t : texts) bytes += t.size();
    });
    read.push_back(MsSince(start));
    if (bytes == 0) std::fprintf(stderr, "the records read have no text\n");
    if (page.Model()->rowCount() != kExportRows) {
      std::fprintf(stderr, "yesterday shows %d rows, not %d\n", page.Model()->rowCount(),
                   kExportRows);
    }
    f.rssKb = std::max(f.rssKb, RssKb());
  }
  f.openMs = Median(open);
  f.countedMs = Median(counted);
  f.scrollStepMaxMs = Median(stepMax);
  f.scrollTotalMs = Median(total);
  f.rangeMs = Median(range);
  f.exportMs = Median(exportMs);
  f.readMs = Median(read);

  // The same statements through the sqlite3 tool (each start of the tool included).
  const std::string all = Bounds(today.addDays(-30), today);
  const std::string yesterday = Bounds(today.addDays(-1), today.addDays(-1));
  const std::string columns = "ID, LOGTIME, IP, PORT, SIZE, MODE, ORGTIME";
  std::vector<double> count, last, csv;
  for (int run = 0; run < kRepeats; ++run) {
    count.push_back(
        Sqlite3Ms(dbFile, "SELECT COUNT(*) FROM ServerLog WHERE " + all, dir + "/c.txt", false));
    last.push_back(Sqlite3Ms(dbFile,
                             "SELECT " + columns + " FROM ServerLog WHERE " + all +
                                 " ORDER BY LOGTIME, ID LIMIT 256 OFFSET " +
                                 std::to_string(std::max(0, f.rows - 256)),
                             dir + "/l.txt", false));
    csv.push_back(Sqlite3Ms(
        dbFile,
        "SELECT " + columns + " FROM ServerLog WHERE " + yesterday + " ORDER BY LOGTIME, ID",
        dir + "/export.csv", true));
  }
  f.sqlCountMs = Median(count);
  f.sqlLastPageMs = Median(last);
  f.sqlExportMs = Median(csv);
  return f;
}

void Print(std::int64_t records, const Figures& f) {
  std::printf("server log of %lld records (%d in the default range of 31 days), medians of %d:\n",
              static_cast<long long>(records), f.rows, kRepeats);
  std::printf("  open the page, first paint      %8.1f ms   (sqlite3: the count   %7.1f ms)\n",
              f.openMs, f.sqlCountMs);
  std::printf("    exact row count shown after      %8.1f ms\n", f.countedMs);
  std::printf(
      "  scroll top to bottom, 20 steps  %8.1f ms   slowest step %.1f ms"
      "   (sqlite3: the last page %.1f ms)\n",
      f.scrollTotalMs, f.scrollStepMaxMs, f.sqlLastPageMs);
  std::printf("  change the range to yesterday   %8.1f ms\n", f.rangeMs);
  std::printf("  export %d rows (.xls)        %8.1f ms   (sqlite3 -csv: %.1f ms, ratio %.2f)\n",
              kExportRows, f.exportMs, f.sqlExportMs, f.exportMs / f.sqlExportMs);
  std::printf("    of it reading the rows and their texts %6.1f ms\n", f.readMs);
  std::printf("  resident memory                 %8ld KiB\n", f.rssKb);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t total =
      argc > 1 ? std::max<std::int64_t>(200000, std::atoll(argv[1])) : 1000000;
  char pattern[] = "/tmp/sdrlogbench.XXXXXX";
  const std::string root = mkdtemp(pattern);
  setenv("SUNDREL_ROOT", root.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  std::vector<std::pair<std::int64_t, Figures>> results;
  // A new file for each size, filled oldest first, so that record numbers follow time as
  // the service's do (topping up a smaller log would number older records after newer).
  const std::filesystem::path file = sdr::paths::DatabaseFile();
  for (const std::int64_t size : {total / 10, total}) {
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + end);
    sdr::store::TSdrDataBase db(sdr::store::TableSet::All);
    db.WriteFloat("InstallTime", 1.0);
    const auto start = Clock::now();
    FillTo(db, 0, size);
    std::fprintf(stderr, "filled %lld records in %.1f s\n", static_cast<long long>(size),
                 MsSince(start) / 1000);
    results.emplace_back(size, Measure(db, file.string(), root));
  }
  for (const auto& [size, figures] : results) Print(size, figures);
  std::printf(
      "goals: open and every step within 100 ms at any size; export within 2x of "
      "sqlite3's csv; memory flat in the table size\n");
  std::filesystem::remove_all(root);
  return 0;
}
