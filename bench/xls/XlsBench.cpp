// Export and import of a 70,000-row server list: our writer and reader against headless
// LibreOffice converting the same rows (csv -> xls, xls -> csv) in the same run, and the
// peak memory of export and import for 10,000 and 70,000 rows. Then the import of the
// 70,000 rows and of a 71 MB workbook (a full sheet of ten long columns) as the list
// import reads them (rows streamed from the reader, four columns kept) against xlrd
// reading the same files: time and peak memory, ratios.
//
//   sdr_xls_bench [rows]     (default 70000; needs soffice in PATH and python3-xlrd)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "xls/WorkbookReader.h"
#include "xls/WorkbookWriter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kTitles{"Server", "Port", "Stratum", "Country"};

std::vector<std::string> Row(int i) {
  return {"ntp" + std::to_string(i) + ".example.org", "123", std::to_string(1 + i % 3), "Germany"};
}

// The export as the configuration program does it: full sheets of 65,535 rows under a
// title row, widths fitted per sheet.
void Export(const fs::path& file, int rows) {
  sdr::xls::WorkbookWriter book(file);
  int sheet = 1;
  book.addSheet(std::to_string(sheet));
  book.addRow(kTitles);
  for (int i = 0; i < rows; ++i) {
    if (book.rowCount() == sdr::xls::WorkbookWriter::kMaxRows) {
      book.fitColumnWidths();
      book.addSheet(std::to_string(++sheet));
      book.addRow(kTitles);
    }
    book.addRow(Row(i));
  }
  book.fitColumnWidths();
  book.save();
}

std::size_t Import(const fs::path& file) {
  sdr::xls::WorkbookReader book(file);
  std::size_t bytes = 0;
  for (std::uint32_t s = 0; s < book.sheetCount(); ++s) {
    book.selectSheet(s);
    for (std::uint32_t r = 1; r < book.rowCount(); ++r) {
      for (std::uint32_t c = 0; c < 4; ++c) bytes += book.cellText(r, c).size();
    }
  }
  return bytes;
}

// The list import's reading: rows streamed from the reader, the four columns kept.
class KeptRows final : public sdr::xls::RowSink {
 public:
  void sheet(std::uint32_t, std::uint32_t, const std::string&, std::uint32_t,
             std::uint32_t) override {}
  void row(std::uint32_t, const std::vector<sdr::xls::ReadCell>& cells) override {
    std::vector<std::string> kept;
    for (const auto& cell : cells) kept.push_back(cell.text);
    rows.push_back(std::move(kept));
  }
  std::vector<std::vector<std::string>> rows;
};

std::size_t StreamImport(const fs::path& file) {
  KeptRows kept;
  sdr::xls::ReadWorkbookRows(file, kept, sdr::xls::ReadOptions{{}, {}, 4});
  return kept.rows.size();
}

// A full sheet of 65,535 rows under a title row: the list's four columns and six notes of
// about 155 characters, 71 MB.
void WriteWide(const fs::path& file) {
  sdr::xls::WorkbookWriter book(file);
  book.addSheet("wide");
  std::vector<std::string> titles = kTitles;
  for (int c = 4; c < 10; ++c) titles.push_back("Note " + std::to_string(c));
  book.addRow(titles);
  const std::string filler(150, 'n');
  for (int r = 0; r < 65535; ++r) {
    std::vector<std::string> row = Row(r);
    for (int c = 4; c < 10; ++c)
      row.push_back(std::to_string(r) + "/" + std::to_string(c) + filler);
    book.addRow(row);
  }
  book.save();
}

struct Run {
  double seconds = 0;
  double selfMiB = 0;      // the process itself
  double childrenMiB = 0;  // the largest of its child processes (our reader's FreeXL child)
};

// `work` in a fresh child process: its time, its peak memory and its children's.
Run Measure(const std::function<void()>& work) {
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) std::exit(1);
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    work();
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    const std::array<long, 2> peaks{self.ru_maxrss, children.ru_maxrss};
    if (::write(ends[1], peaks.data(), sizeof peaks) != sizeof peaks) ::_exit(1);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::array<long, 2> peaks{};
  const bool got = ::read(ends[0], peaks.data(), sizeof peaks) == sizeof peaks;
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "measured run failed\n");
    std::exit(1);
  }
  return {seconds, static_cast<double>(peaks[0]) / 1024.0, static_cast<double>(peaks[1]) / 1024.0};
}

// xlrd opening the workbook and reading the list's four columns of every sheet, in the
// system Python.
Run Xlrd(const fs::path& file) {
  return Measure([&] {
    const pid_t python = ::fork();
    if (python == 0) {
      ::execl("/usr/bin/python3", "python3", "-c",
              "import sys, xlrd\n"
              "book = xlrd.open_workbook(sys.argv[1])\n"
              "rows = [[s.cell_value(r, c) for c in range(min(4, s.ncols))]\n"
              "        for s in book.sheets() for r in range(s.nrows)]\n",
              file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(python, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(1);
  });
}

void Compare(const char* what, const Run& ours, const Run& xlrd) {
  const double oursPeak = ours.selfMiB > ours.childrenMiB ? ours.selfMiB : ours.childrenMiB;
  std::printf(
      "%s: ours %.3f s (program %.1f MiB, reader child %.1f MiB), xlrd %.3f s %.1f MiB; "
      "time ratio xlrd/ours %.2fx, peak memory ratio xlrd/ours %.2fx\n",
      what, ours.seconds, ours.selfMiB, ours.childrenMiB, xlrd.seconds, xlrd.childrenMiB,
      xlrd.seconds / ours.seconds, xlrd.childrenMiB / oursPeak);
}

double Seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory of `work` run in a fresh child process, in MiB.
double PeakMemoryMiB(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Peak memory of the reader program alone reading `file` for the list import, in MiB, as
// GNU time measures it (the children's peak above also holds the size of the process that
// started the reader, which the kernel counts when a process execs); negative without
// /usr/bin/time.
double ReaderProgramMiB(const fs::path& file, const fs::path& dir) {
  if (::access("/usr/bin/time", X_OK) != 0) return -1;
  const fs::path report = dir / "reader-peak.txt";
  const std::string command = "/usr/bin/time -f %M -o " + report.string() + " " +
                              SDR_XLS_READER_PROGRAM + " " + file.string() + " " +
                              std::to_string(fs::file_size(file)) + " 600000 4 >/dev/null";
  if (std::system(command.c_str()) != 0) return -1;
  std::ifstream in(report);
  double kib = -1;
  in >> kib;
  return kib / 1024.0;
}

void Soffice(const fs::path& profile, const std::string& filter, const std::string& inFilter,
             const fs::path& input, const fs::path& outDir) {
  std::string command = "soffice -env:UserInstallation=file://" + profile.string() +
                        " --headless --norestore --convert-to '" + filter + "'";
  if (!inFilter.empty()) command += " '--infilter=" + inFilter + "'";
  command += " --outdir " + outDir.string() + " " + input.string() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "soffice failed: %s\n", command.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 70000;
  const fs::path dir = fs::temp_directory_path() / ("sdr-xls-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "lo");

  // Memory first, while this process is still small (children start as its copy).
  const double exportSmall = PeakMemoryMiB([&] { Export(dir / "m10k.xls", 10000); });
  const double exportLarge = PeakMemoryMiB([&] { Export(dir / "m70k.xls", 70000); });
  const double importSmall = PeakMemoryMiB([&] { Import(dir / "m10k.xls"); });
  const double importLarge = PeakMemoryMiB([&] { Import(dir / "m70k.xls"); });

  {
    std::ofstream csv(dir / "list.csv");
    csv << "Server,Port,Stratum,Country\n";
    for (int i = 0; i < rows; ++i) {
      const auto row = Row(i);
      csv << row[0] << ',' << row[1] << ',' << row[2] << ',' << row[3] << '\n';
    }
  }
  // One conversion to create LibreOffice's profile, so no timed run pays for it.
  Soffice(dir / "profile", "xls", "CSV:44,34,76,1", dir / "list.csv", dir / "warm");

  const double ourExport = Seconds([&] { Export(dir / "ours.xls", rows); });
  const double loExport = Seconds(
      [&] { Soffice(dir / "profile", "xls", "CSV:44,34,76,1", dir / "list.csv", dir / "lo"); });
  std::size_t bytes = 0;
  const double ourImport = Seconds([&] { bytes = Import(dir / "ours.xls"); });
  const double loImport = Seconds([&] {
    Soffice(dir / "profile", "csv:Text - txt - csv (StarCalc):44,34,76,1", "", dir / "ours.xls",
            dir / "lo");
  });

  std::printf("rows: %d (%zu bytes of cell text read back)\n", rows, bytes);
  std::printf("export: ours %.3f s, LibreOffice csv->xls %.3f s, ratio %.1fx\n", ourExport,
              loExport, loExport / ourExport);
  std::printf("import: ours %.3f s, LibreOffice xls->csv %.3f s, ratio %.1fx\n", ourImport,
              loImport, loImport / ourImport);
  std::printf("peak memory export: 10k rows %.1f MiB, 70k rows %.1f MiB\n", exportSmall,
              exportLarge);
  std::printf("peak memory import: 10k rows %.1f MiB, 70k rows %.1f MiB\n", importSmall,
              importLarge);

  // The list import's reading against xlrd, each in a fresh process.
  WriteWide(dir / "wide.xls");
  std::printf("wide workbook: %.1f MB\n",
              static_cast<double>(fs::file_size(dir / "wide.xls")) / 1e6);
  Compare("import 70k rows", Measure([&] { StreamImport(dir / "ours.xls"); }),
          Xlrd(dir / "ours.xls"));
  Compare("import 71 MB workbook", Measure([&] { StreamImport(dir / "wide.xls"); }),
          Xlrd(dir / "wide.xls"));
  std::printf("reader program alone (GNU time): 70k rows %.1f MiB, 71 MB workbook %.1f MiB\n",
              ReaderProgramMiB(dir / "ours.xls", dir), ReaderProgramMiB(dir / "wide.xls", dir));
  fs::remove_all(dir);
  return 0;
}
