// Export and import of a 70,000-row server list: our writer and reader against headless
// LibreOffice converting the same rows (csv -> xls, xls -> csv) in the same run, and the
// peak memory of export and import for 10,000 and 70,000 rows.
//
//   sdr_xls_bench [rows]     (default 70000; needs soffice in PATH)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  fs::remove_all(dir);
  return 0;
}
