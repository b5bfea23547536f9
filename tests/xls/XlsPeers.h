#pragma once
// Real files and real spreadsheet programs for the workbook tests: a private temporary
// folder, xlrd's and LibreOffice's view of a file, and a way to run a program with a
// deadline. A missing peer fails the test with a message saying what to install.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sdr::xls::test {

using Rows = std::vector<std::vector<std::string>>;

struct SheetView {
  std::string name;
  Rows rows;
  std::vector<std::pair<int, int>> columnWidths;  // column, width in 1/256 characters
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sdr-xls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct RunResult {
  int exitCode = -1;
  std::string output;  // standard output
};

// Runs `argv` with standard output to a file and standard error inherited; the child is
// stopped by its pid when `deadline` passes.
inline RunResult RunProgram(const std::vector<std::string>& argv,
                            const std::filesystem::path& workDir,
                            std::chrono::seconds deadline = std::chrono::seconds(180)) {
  const auto outputFile = workDir / ".run-output";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  RunResult result;
  const auto stopAt = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > stopAt) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " did not finish in " << deadline.count() << " s";
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.output = ReadFile(outputFile);
  return result;
}

inline std::string ScriptPath(const char* name) {
  return std::string(SDR_XLS_TEST_DIR) + "/" + name;
}

inline std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// The workbook as xlrd reads it (see xlrd_dump.py).
inline std::vector<SheetView> ReadWithXlrd(const std::filesystem::path& file,
                                           const std::filesystem::path& workDir) {
  const RunResult run = RunProgram({SDR_SYSTEM_PYTHON, ScriptPath("xlrd_dump.py"), file}, workDir);
  EXPECT_EQ(run.exitCode, 0) << "xlrd could not read " << file
                             << " (is python3-xlrd installed? scripts/setup.sh installs it)";
  std::vector<SheetView> sheets;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    auto fields = SplitTabs(line);
    if (fields[0] == "S") {
      sheets.push_back({fields[1], {}, {}});
    } else if (fields[0] == "R") {
      fields.erase(fields.begin());
      // xlrd pads short rows to the sheet width; trailing empty cells are no content.
      while (!fields.empty() && fields.back().empty()) fields.pop_back();
      sheets.back().rows.push_back(std::move(fields));
    } else if (fields[0] == "W") {
      sheets.back().columnWidths.emplace_back(std::stoi(fields[1]), std::stoi(fields[2]));
    }
  }
  return sheets;
}

inline std::string FindSoffice() {
  for (const char* candidate : {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << "LibreOffice (soffice) is missing: run scripts/setup.sh";
  return "soffice";
}

// Converts `input` with headless LibreOffice into `outDir`, using a private profile so
// parallel tests and a user's own LibreOffice do not meet. `filter` is a --convert-to
// argument such as "xls" or a csv filter with options; `inputFilter`, when given, says how
// to read the input (for csv: separator, quote, character set, first line).
inline void ConvertWithLibreOffice(const std::filesystem::path& input, const std::string& filter,
                                   const std::filesystem::path& outDir,
                                   const std::filesystem::path& workDir,
                                   const std::string& inputFilter = {}) {
  const std::string profile = "-env:UserInstallation=file://" + (workDir / "lo-profile").string();
  std::vector<std::string> argv{FindSoffice(),  profile, "--headless", "--norestore",
                                "--convert-to", filter,  "--outdir",   outDir.string()};
  if (!inputFilter.empty()) argv.push_back("--infilter=" + inputFilter);
  argv.push_back(input.string());
  const RunResult run = RunProgram(argv, workDir);
  ASSERT_EQ(run.exitCode, 0) << "LibreOffice could not convert " << input;
}

// LibreOffice's csv export: UTF-8, comma-separated, every sheet to <name>-<sheet>.csv.
inline const std::string kCsvAllSheets =
    "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1";

// Parses LibreOffice's csv (quoted fields may hold commas and quotes).
inline Rows ParseCsv(const std::string& text) {
  Rows rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      while (!row.empty() && row.back().empty()) row.pop_back();
      rows.push_back(std::move(row));
      row.clear();
    } else if (c != '\r') {
      field += c;
    }
  }
  return rows;
}

}  // namespace sdr::xls::test
