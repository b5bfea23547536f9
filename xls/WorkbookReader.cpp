#include "xls/WorkbookReader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/UniqueFd.h"
#include "xls/ByteSink.h"
#include "xls/FreeXlDump.h"
#include "xls/XlsError.h"

#if defined(__SANITIZE_ADDRESS__)
#define SDR_XLS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SDR_XLS_ASAN 1
#endif
#endif

namespace sdr::xls {
namespace {

// The most the child may hand back; a bigger answer is no list.
constexpr std::size_t kMaxDumpSize = std::size_t{512} << 20;

constexpr char kAnswerOk = 'O';
constexpr char kAnswerError = 'E';

void WriteAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The child: FreeXL on the file, the answer to `fd`, then _exit without running the
// parent's exit handlers. Some damaged files send FreeXL round a loop for ever; the CPU
// limit ends such a child even when the parent is gone, and it dies with its parent.
[[noreturn]] void RunChild(const char* path, int fd, std::chrono::milliseconds timeLimit) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const auto cpuSeconds = static_cast<rlim_t>(timeLimit.count() / 1000 + 2);
  const rlimit cpu{cpuSeconds, cpuSeconds + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
#ifndef SDR_XLS_ASAN
  // Room for FreeXL's cells of the largest sheet allowed and their texts. The address
  // sanitizer reserves far more address space than this; its builds go without.
  constexpr rlim_t kChildMemory = rlim_t{1} << 30;
  const rlimit memory{kChildMemory, kChildMemory};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  std::string answer;
  try {
    answer = kAnswerOk + DumpWorkbook(path);
  } catch (const XlsError& error) {
    answer = std::string(1, kAnswerError) + error.what();
  } catch (const std::bad_alloc&) {
    answer = std::string(1, kAnswerError) + "not enough memory";
  } catch (...) {
    answer = std::string(1, kAnswerError) + "damaged workbook";
  }
  WriteAll(fd, answer);
  ::_exit(0);
}

class DumpParser {
 public:
  explicit DumpParser(const std::string& dump) : dump_(dump) {}

  std::uint32_t u32() {
    need(4);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value |= std::uint32_t{static_cast<unsigned char>(dump_[position_++])} << (8 * i);
    }
    return value;
  }
  std::string_view text() {
    const std::uint32_t size = u32();
    need(size);
    const std::string_view value(dump_.data() + position_, size);
    position_ += size;
    return value;
  }
  bool atEnd() const { return position_ == dump_.size(); }

 private:
  void need(std::size_t size) const {
    if (dump_.size() - position_ < size) throw XlsError("incomplete answer of the reader");
  }
  const std::string& dump_;
  std::size_t position_ = 1;  // after the answer kind
};

}  // namespace

std::string FormatNumber(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

WorkbookReader::WorkbookReader(const std::filesystem::path& path,
                               std::chrono::milliseconds timeLimit,
                               const std::function<bool()>& keepGoing)
    : path_(path) {
  const std::string prefix = "cannot read \"" + path_.string() + "\": ";
  std::error_code error;
  if (std::filesystem::is_directory(path_, error)) throw XlsError(prefix + "is a folder");
  const auto size = std::filesystem::file_size(path_, error);
  if (error) throw XlsError(prefix + error.message());
  if (size > kMaxFileSize) throw XlsError(prefix + "file too large for a workbook");

  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw XlsError(FileErrorText("read", path_, errno));
  platform::UniqueFd readEnd(ends[0]);
  platform::UniqueFd writeEnd(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) throw XlsError(FileErrorText("read", path_, errno));
  if (child == 0) {
    readEnd.Reset();
    RunChild(path_.c_str(), writeEnd.get(), timeLimit);
  }
  writeEnd.Reset();

  std::string dump;
  bool tooLarge = false;
  bool tooSlow = false;
  bool cancelled = false;
  std::array<char, 1 << 16> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      tooSlow = true;
      ::kill(child, SIGKILL);
      break;
    }
    if (keepGoing && !keepGoing()) {
      cancelled = true;
      ::kill(child, SIGKILL);
      break;
    }
    pollfd ready{readEnd.get(), POLLIN, 0};
    const int polled = ::poll(
        &ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), keepGoing ? 50 : 1000)));
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (dump.size() + static_cast<std::size_t>(n) > kMaxDumpSize) {
      tooLarge = true;
      ::kill(child, SIGKILL);
      break;
    }
    dump.append(buffer.data(), static_cast<std::size_t>(n));
  }
  readEnd.Reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  if (cancelled) throw ReadCancelled(prefix + "cancelled");
  if (tooLarge) throw XlsError(prefix + "more cells than a list can have");
  if (tooSlow) {
    throw XlsError(prefix + "damaged workbook (not read within " +
                   std::to_string(std::chrono::ceil<std::chrono::seconds>(timeLimit).count()) +
                   " s)");
  }
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!exited || dump.empty()) {
    throw XlsError(prefix + "damaged workbook (the reader stopped" +
                   (WIFSIGNALED(status) ? " on signal " + std::to_string(WTERMSIG(status)) : "") +
                   ")");
  }
  if (dump[0] == kAnswerError) throw XlsError(prefix + dump.substr(1));
  try {
    parse(dump);
  } catch (const XlsError& parseError) {
    throw XlsError(prefix + parseError.what());
  }
}

void WorkbookReader::parse(const std::string& dump) {
  if (dump[0] != kAnswerOk) throw XlsError("unexpected answer of the reader");
  DumpParser in(dump);
  const std::uint32_t count = in.u32();
  if (count == 0) throw XlsError("workbook without sheets");
  for (std::uint32_t s = 0; s < count; ++s) {
    Sheet sheet;
    sheet.name = in.text();
    sheet.rows = in.u32();
    sheet.columns = in.u32();
    const std::uint64_t cells = std::uint64_t{sheet.rows} * sheet.columns;
    if (cells > kMaxSheetCells) throw XlsError("sheet with too many cells");
    sheet.ends.reserve(static_cast<std::size_t>(cells));
    for (std::uint64_t c = 0; c < cells; ++c) {
      sheet.texts += in.text();
      sheet.ends.push_back(static_cast<std::uint32_t>(sheet.texts.size()));
    }
    const std::uint32_t formulas = in.u32();
    if (formulas > cells) throw XlsError("unexpected answer of the reader");
    for (std::uint32_t f = 0; f < formulas; ++f) {
      const std::uint32_t row = in.u32();
      sheet.emptyFormulas.emplace_back(row, in.u32());
    }
    std::sort(sheet.emptyFormulas.begin(), sheet.emptyFormulas.end());
    sheets_.push_back(std::move(sheet));
  }
  if (!in.atEnd()) throw XlsError("unexpected answer of the reader");
}

std::string WorkbookReader::sheetName(std::uint32_t sheet) const {
  if (sheet >= sheets_.size()) throw std::out_of_range("no sheet " + std::to_string(sheet));
  return sheets_[sheet].name;
}

void WorkbookReader::selectSheet(std::uint32_t sheet) {
  if (sheet >= sheets_.size()) throw std::out_of_range("no sheet " + std::to_string(sheet));
  selected_ = sheet;
}

std::string WorkbookReader::cellText(std::uint32_t row, std::uint32_t column) const {
  const Sheet& sheet = sheets_[selected_];
  if (row >= sheet.rows || column >= sheet.columns) return {};
  const std::size_t index = std::size_t{row} * sheet.columns + column;
  const std::uint32_t begin = index == 0 ? 0 : sheet.ends[index - 1];
  return sheet.texts.substr(begin, sheet.ends[index] - begin);
}

bool WorkbookReader::isEmptyFormula(std::uint32_t row, std::uint32_t column) const {
  const auto& formulas = sheets_[selected_].emptyFormulas;
  return std::binary_search(formulas.begin(), formulas.end(), std::make_pair(row, column));
}

}  // namespace sdr::xls
