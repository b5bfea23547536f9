/*
 * Reads a workbook in a separate child process and streams its sheets back over a pipe as
 * length-prefixed frames. ReadWorkbookRows opens the file, starts the child (a spawned reader
 * program, or else a fork running RunReaderChild), then polls the pipe. It cuts the bytes into
 * frames that FrameReader checks for order and hands to a RowSink, watching a deadline and asking
 * the cancel callback at most every 30 ms. Once the pipe ends, the child's Error frame or exit
 * status decides between success and failure, and a SIGSYS death is reported apart. WorkbookReader
 * feeds a Collector sink that keeps each sheet's texts in one string with one end offset per cell,
 * and answers cellText by slicing it.
 */
#include "xls/WorkbookReader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/UniqueFd.h"
#include "xls/AddressSanitizer.h"
#include "xls/ByteSink.h"
#include "xls/FreeXlDump.h"
#include "xls/ReaderSandbox.h"
#include "xls/XlsError.h"

namespace sdr::xls {
namespace {

// FreeXL (older files) keeps the whole workbook in memory: its cells, and every shared text
// as its own allocation. Room for that of the largest file allowed, and then some; our
// reader needs a small part of it.
constexpr rlim_t kChildMemoryBase = rlim_t{1} << 30;
// The address-space limit is this base plus 8 bytes per file byte: a 100,000,000-byte file gives 1
// GiB plus 800,000,000 bytes.
constexpr rlim_t kChildMemoryPerFileByte = 8;

}  // namespace

// Some damaged files send FreeXL round a loop for ever; the CPU limit ends such a child
// even when the parent is gone, and it dies with its parent.
void RunReaderChild(int input, int output, std::uintmax_t fileSize,
                    std::chrono::milliseconds timeLimit, std::uint32_t columns) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Holds the first error; while it is set, the sandbox and the dump are skipped and only an Error
  // frame is written.
  std::string failure;
  try {
    // Caught rather than left to escape, so that even a failed arrangement reaches the parent as
    // an Error frame.
    ArrangeReaderDescriptors(input, output);
  } catch (const XlsError& error) {
    failure = error.what();
  }
  // Whole seconds of the time limit plus 2, hard limit one more: 61,500 ms gives 63 s soft
  // (SIGXCPU) and 64 s hard (SIGKILL).
  const auto cpuSeconds = static_cast<rlim_t>(timeLimit.count() / 1000 + 2);
  const rlimit cpu{cpuSeconds, cpuSeconds + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
  const rlim_t memoryLimit = kChildMemoryBase + kChildMemoryPerFileByte * fileSize;
#ifndef SDR_XLS_ASAN
  // The address sanitizer reserves far more address space than this; its builds go without.
  const rlimit memory{memoryLimit, memoryLimit};
  ::setrlimit(RLIMIT_AS, &memory);
#else
  (void)memoryLimit;
#endif
  // When arranging failed, the frames go to the descriptor the output came on, since it may never
  // have reached 1.
  FrameWriter out(failure.empty() ? 1 : output);
  try {
    if (failure.empty()) {
      // Entered only after the limits are set, as the sandbox expects; from here on the child can
      // no longer raise them.
      EnterReaderSandbox();
      DumpWorkbook(columns, out);
    }
  } catch (const XlsError& error) {
    failure = error.what();
  } catch (const std::bad_alloc&) {
    failure = "not enough memory";
  } catch (...) {
    failure = "damaged workbook";
  }
  // The Error frame ends the answer; the parent reports its text ahead of the exit status.
  if (!failure.empty()) {
    out.begin(FrameKind::Error);
    out.text(failure);
    out.end();
  }
  // _exit below runs no destructors, so whatever the writer still buffers must go out here.
  out.flush();
  ::_exit(0);
}

namespace {

// The reader program: $SUNDREL_XLS_READER when set; the installed one in
// libexec/sundrel beside the program's bin folder; the build folder's (for programs and
// tests run from there). Empty when there is none: the child is then a fork of this process.
std::filesystem::path ReaderProgram() {
  // An empty variable counts as unset and falls through to the installed program.
  if (const char* program = std::getenv("SUNDREL_XLS_READER");
      program != nullptr && *program != '\0') {
    return program;
  }
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    // Two levels up from the running binary: /usr/bin/x gives /usr/libexec/sundrel/SdrXlsRead.
    std::filesystem::path installed =
        self.parent_path().parent_path() / "libexec/sundrel/SdrXlsRead";
    if (::access(installed.c_str(), X_OK) == 0) return installed;
  }
#ifdef SDR_XLS_READER_BUILT
  if (::access(SDR_XLS_READER_BUILT, X_OK) == 0) return SDR_XLS_READER_BUILT;
#endif
  return {};
}

// Starts the reader program with the workbook `input` on its descriptor 3 and its output on
// `output`; no copy of this process is made.
pid_t SpawnReader(const std::filesystem::path& program, int input, int output,
                  std::uintmax_t fileSize, std::chrono::milliseconds timeLimit,
                  std::uint32_t columns) {
  // The pipe and the input are close-on-exec, so only the copies these actions make on 1 and 3
  // survive into the reader, with /dev/null as its standard input.
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) throw XlsError("cannot start the reader");
  ::posix_spawn_file_actions_adddup2(&actions, output, 1);
  ::posix_spawn_file_actions_adddup2(&actions, input, kInputDescriptor);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string sizeText = std::to_string(fileSize);
  const std::string limitText = std::to_string(timeLimit.count());
  const std::string columnsText = std::to_string(columns);
  // Size, time limit and columns travel as decimal text; the strings must live until posix_spawn
  // has returned.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(sizeText.c_str()),
                          const_cast<char*>(limitText.c_str()),
                          const_cast<char*>(columnsText.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence strerror(failed) below.
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw XlsError("the workbook reader " + program.string() +
                   " did not start: " + std::strerror(failed));
  }
  return pid;
}

// The child process; killed unless it ended by itself. A killed child holding a large
// workbook takes a while to give its memory back: it is reaped on a thread of its own, so
// a cancel returns at once.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  // pid_ is positive only while the child is not yet reaped; killing and reaping it on a detached
  // thread leaves no zombie and does not block the caller.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      std::thread([pid = pid_] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Only signals; the child is reaped by wait() or the destructor.
  void kill() { ::kill(pid_, SIGKILL); }
  // The exit status; the child is gone afterwards.
  int wait() {
    int status = 0;
    // Retried on EINTR; pid_ is cleared so the destructor never signals a reaped, possibly reused,
    // pid.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// Reads the fields of one frame's payload.
class FrameParser {
 public:
  FrameParser(const char* data, std::size_t size) : data_(data), size_(size) {}

  // Four bytes, least significant first.
  std::uint32_t u32() {
    need(4);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value |= std::uint32_t{static_cast<unsigned char>(data_[position_++])} << (8 * i);
    }
    return value;
  }
  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(data_[position_++]);
  }
  // A 32-bit byte count followed by that many bytes.
  void text(std::string& value) {
    const std::uint32_t size = u32();
    need(size);
    value.assign(data_ + position_, size);
    position_ += size;
  }
  bool atEnd() const { return position_ == size_; }

 private:
  // Compares against the bytes left, so a huge count cannot overflow; size_ is at least 1 (checked
  // in frame), so the subtraction cannot wrap.
  void need(std::size_t size) const {
    if (size_ - position_ < size) throw XlsError("unexpected answer of the reader");
  }
  const char* data_;
  std::size_t size_;
  std::size_t position_ = 1;  // after the frame's kind
};

// Hands the frames of the child's answer to the sink, checking their order.
class FrameReader {
 public:
  explicit FrameReader(RowSink& sink) : sink_(sink) {}

  // Frame kinds that ended the answer: Done, or Error with its text.
  bool finished() const { return finished_; }
  const std::string& failure() const { return failure_; }

  // Each payload starts with its kind byte; a frame after Done or Error is refused.
  void frame(const char* data, std::size_t size) {
    if (size == 0 || finished_) throw XlsError("unexpected answer of the reader");
    FrameParser in(data, size);
    switch (static_cast<FrameKind>(data[0])) {
      case FrameKind::Sheet: {
        const std::uint32_t count = in.u32();
        std::string name;
        in.text(name);
        rows_ = in.u32();
        columns_ = in.u32();
        // Multiplied in 64 bits: 100,000 rows by 100,000 columns is 10^10 and would wrap in 32.
        if (std::uint64_t{rows_} * columns_ > kMaxSheetCells) {
          throw XlsError("sheet with too many cells");
        }
        // Each Sheet frame repeats the total; one more sheet than announced is refused.
        if (sheets_ >= count) throw XlsError("unexpected answer of the reader");
        nextRow_ = 0;
        sink_.sheet(sheets_++, count, name, rows_, columns_);
        break;
      }
      case FrameKind::Row: {
        const std::uint32_t row = in.u32();
        const std::uint32_t count = in.u32();
        // Rows must rise strictly and lie within the sheet; skipped rows are allowed and left
        // empty by the sink.
        if (sheets_ == 0 || row < nextRow_ || row >= rows_ || count > columns_) {
          throw XlsError("unexpected answer of the reader");
        }
        // Reused across rows, so the cells' strings keep their capacity.
        cells_.resize(count);
        for (ReadCell& cell : cells_) {
          cell.emptyFormula = in.u8() != 0;
          in.text(cell.text);
        }
        nextRow_ = row + 1;
        sink_.row(row, cells_);
        break;
      }
      case FrameKind::Done:
        if (sheets_ == 0) throw XlsError("workbook without sheets");
        finished_ = true;
        break;
      case FrameKind::Error:
        in.text(failure_);
        finished_ = true;
        break;
      default:
        throw XlsError("unexpected answer of the reader");
    }
    // Every field of the payload must be used exactly, no trailing bytes.
    if (!in.atEnd()) throw XlsError("unexpected answer of the reader");
  }

 private:
  RowSink& sink_;
  std::uint32_t sheets_ = 0;
  std::uint32_t rows_ = 0;
  std::uint32_t columns_ = 0;
  std::uint32_t nextRow_ = 0;
  std::vector<ReadCell> cells_;
  bool finished_ = false;
  std::string failure_;
};

}  // namespace

std::string FormatNumber(double value) {
  // Whole numbers below 10^15 print without a fraction (3.0 gives "3"), a range a long long holds
  // exactly; others use to_chars' shortest round-trip form (0.1 gives "0.1").
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

std::chrono::milliseconds TimeLimitFor(std::uintmax_t fileSize) {
  // 60 s plus 1 s per whole million bytes: 25,500,000 bytes gives 85 s.
  const std::chrono::milliseconds limit =
      std::chrono::milliseconds{60'000} +
      std::chrono::milliseconds{static_cast<std::int64_t>(fileSize / 1'000'000) * 1000};
#ifdef SDR_XLS_ASAN
  // The sanitizer's allocator makes the millions of allocations several times slower.
  return 3 * limit;
#else
  return limit;
#endif
}

void ReadWorkbookRows(const std::filesystem::path& path, RowSink& sink,
                      const ReadOptions& options) {
  using Clock = std::chrono::steady_clock;
  const std::string prefix = "cannot read \"" + path.string() + "\": ";
  // Opened here: the child, as nobody and without open(), reads only this descriptor.
  const platform::UniqueFd input(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the file-type checks below then
  // refuse.
  if (!input) throw XlsError(prefix + std::strerror(errno));
  struct stat info {};
  // Checked on the opened descriptor, so the checks apply to the very file the child reads.
  if (::fstat(input.get(), &info) != 0) throw XlsError(prefix + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw XlsError(prefix + "is a folder");
  if (!S_ISREG(info.st_mode)) throw XlsError(prefix + "not a file");
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > kMaxFileSize) throw XlsError(prefix + "file too large for a workbook");
  // A zero or negative limit in the options means one derived from the size.
  const std::chrono::milliseconds timeLimit =
      options.timeLimit.count() > 0 ? options.timeLimit : TimeLimitFor(size);

  std::array<int, 2> ends{};
  // Close-on-exec keeps both ends out of any other program this process starts.
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw XlsError(FileErrorText("read", path, errno));
  platform::UniqueFd readEnd(ends[0]);
  platform::UniqueFd writeEnd(ends[1]);
  const std::filesystem::path program = ReaderProgram();
  pid_t pid = -1;
  if (!program.empty()) {
    try {
      pid = SpawnReader(program, input.get(), writeEnd.get(), size, timeLimit, options.columns);
    } catch (const XlsError& failure) {
      throw XlsError(prefix + failure.what());
    }
  } else {
    pid = ::fork();
    if (pid < 0) throw XlsError(FileErrorText("read", path, errno));
    if (pid == 0) {
      // The forked child drops its copy of the read end; it leaves only through _exit in
      // RunReaderChild.
      readEnd.Reset();
      RunReaderChild(input.get(), writeEnd.get(), size, timeLimit, options.columns);
    }
  }
  // Wrapped right away, so any throw below kills and reaps the child.
  Child child(pid);
  // Without closing this copy, read would never see end of file once the child is gone.
  writeEnd.Reset();

  FrameReader frames(sink);
  // Bytes received and not yet handed on: at most one frame and one read.
  std::string pending;
  // Offset of the first byte not yet handed on; pending is trimmed once per read, not once per
  // frame.
  std::size_t consumed = 0;
  std::array<char, 1 << 16> buffer{};
  bool tooSlow = false;
  const auto deadline = Clock::now() + timeLimit;
  // Set an hour back so the first pass asks the callback at once.
  auto lastAsked = Clock::now() - std::chrono::hours(1);
  // Records the time, so keepGoing runs at most once per 30 ms.
  const auto cancelled = [&] {
    if (!options.keepGoing) return false;
    lastAsked = Clock::now();
    return !options.keepGoing();
  };
  for (;;) {
    // Rounded up, so a fraction of a millisecond left still counts as time left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      tooSlow = true;
      child.kill();
      break;
    }
    if (Clock::now() - lastAsked >= std::chrono::milliseconds(30) && cancelled()) {
      child.kill();
      throw ReadCancelled(prefix + "cancelled");
    }
    pollfd ready{readEnd.get(), POLLIN, 0};
    // Waits at most 20 ms with a cancel callback and 1 s without, never past the deadline.
    const int polled = ::poll(
        &ready, 1,
        static_cast<int>(std::min<std::int64_t>(left.count(), options.keepGoing ? 20 : 1000)));
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file (the child closed its end) or a read error ends the loop; the exit status then
    // decides.
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    try {
      // A frame is a 4-byte little-endian payload size, then the payload: 05 00 00 00 is followed
      // by five payload bytes.
      while (pending.size() - consumed >= 4) {
        std::uint32_t frameSize = 0;
        for (int i = 0; i < 4; ++i) {
          frameSize |= std::uint32_t{static_cast<unsigned char>(pending[consumed + i])} << (8 * i);
        }
        // Checked before waiting for the payload, so a bogus size cannot make pending grow without
        // bound.
        if (frameSize > kMaxFrameSize) throw XlsError("more cells than a list can have");
        if (pending.size() - consumed - 4 < frameSize) break;
        frames.frame(pending.data() + consumed + 4, frameSize);
        consumed += 4 + frameSize;
        if (Clock::now() - lastAsked >= std::chrono::milliseconds(30) && cancelled()) {
          child.kill();
          throw ReadCancelled(prefix + "cancelled");
        }
      }
    } catch (const ReadCancelled&) {
      throw;
    } catch (const XlsError& answerError) {
      throw XlsError(prefix + answerError.what());
    }
    pending.erase(0, consumed);
    consumed = 0;
  }
  if (tooSlow) {
    throw XlsError(prefix + "damaged workbook (not read within " +
                   std::to_string(std::chrono::ceil<std::chrono::seconds>(timeLimit).count()) +
                   " s)");
  }
  // Closed before waiting, so a child blocked on a full pipe is woken by SIGPIPE or EPIPE rather
  // than waiting for ever.
  readEnd.Reset();
  const int status = child.wait();
  // A reported error wins over whatever the exit status says.
  if (frames.finished() && !frames.failure().empty()) throw XlsError(prefix + frames.failure());
  const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Success needs exit status 0, a Done frame and no bytes of an unfinished frame left over.
  if (!exited || !frames.finished() || consumed != pending.size()) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) {
      // The filter stopped it: the file drove the reader to a call it may not make.
      throw XlsError(prefix +
                     "damaged workbook (the reader was stopped for a system call "
                     "its sandbox does not allow)");
    }
    throw XlsError(prefix + "damaged workbook (the reader stopped" +
                   (WIFSIGNALED(status) ? " on signal " + std::to_string(WTERMSIG(status)) : "") +
                   ")");
  }
}

class WorkbookReader::Collector final : public RowSink {
 public:
  explicit Collector(std::vector<Sheet>& sheets) : sheets_(sheets) {}

  void sheet(std::uint32_t, std::uint32_t, const std::string& name, std::uint32_t rows,
             std::uint32_t columns) override {
    finishSheet();
    Sheet sheet;
    sheet.name = name;
    sheet.rows = rows;
    sheet.columns = columns;
    // One end offset per cell of the sheet.
    sheet.ends.reserve(static_cast<std::size_t>(std::uint64_t{rows} * columns));
    sheets_.push_back(std::move(sheet));
  }
  void row(std::uint32_t row, const std::vector<ReadCell>& cells) override {
    Sheet& sheet = sheets_.back();
    // Cells of skipped rows get the current end, so they read as empty: with 3 columns, row 2
    // arriving after row 0 fills cells 3 to 5.
    fillTo(sheet, std::uint64_t{row} * sheet.columns);
    // Each row adds exactly `columns` offsets, cells the frame lacks as empty ones, so cell (r, c)
    // is offset r*columns + c.
    for (std::uint32_t c = 0; c < sheet.columns; ++c) {
      if (c < cells.size()) {
        sheet.texts += cells[c].text;
        if (cells[c].emptyFormula) sheet.emptyFormulas.emplace_back(row, c);
      }
      sheet.ends.push_back(static_cast<std::uint32_t>(sheet.texts.size()));
    }
    // One long text in every cell would be gigabytes here.
    if (sheet.texts.size() > kMaxSheetText) throw XlsError("more cells than a list can have");
  }
  // Pads the last rows with empty cells; called before each new sheet and once after the read.
  void finishSheet() {
    if (sheets_.empty()) return;
    Sheet& sheet = sheets_.back();
    fillTo(sheet, std::uint64_t{sheet.rows} * sheet.columns);
  }

 private:
  static void fillTo(Sheet& sheet, std::uint64_t cells) {
    sheet.ends.resize(static_cast<std::size_t>(cells),
                      static_cast<std::uint32_t>(sheet.texts.size()));
  }
  // 512 MiB of text per sheet, which also keeps the 32-bit end offsets from wrapping.
  static constexpr std::size_t kMaxSheetText = std::size_t{512} << 20;
  std::vector<Sheet>& sheets_;
};

WorkbookReader::WorkbookReader(const std::filesystem::path& path,
                               std::chrono::milliseconds timeLimit,
                               const std::function<bool()>& keepGoing) {
  Collector collector(sheets_);
  ReadWorkbookRows(path, collector, ReadOptions{timeLimit, keepGoing, 0});
  collector.finishSheet();
}

std::string WorkbookReader::sheetName(std::uint32_t sheet) const {
  if (sheet >= sheets_.size()) throw std::out_of_range("no sheet " + std::to_string(sheet));
  return sheets_[sheet].name;
}

void WorkbookReader::selectSheet(std::uint32_t sheet) {
  if (sheet >= sheets_.size()) throw std::out_of_range("no sheet " + std::to_string(sheet));
  selected_ = sheet;
}

// A cell is the text between the previous end and its own: ends {3, 3, 8} give cell 0 texts[0,3),
// cell 1 empty and cell 2 texts[3,8).
std::string WorkbookReader::cellText(std::uint32_t row, std::uint32_t column) const {
  const Sheet& sheet = sheets_[selected_];
  if (row >= sheet.rows || column >= sheet.columns) return {};
  const std::size_t index = std::size_t{row} * sheet.columns + column;
  const std::uint32_t begin = index == 0 ? 0 : sheet.ends[index - 1];
  return sheet.texts.substr(begin, sheet.ends[index] - begin);
}

bool WorkbookReader::isEmptyFormula(std::uint32_t row, std::uint32_t column) const {
  const auto& formulas = sheets_[selected_].emptyFormulas;
  // The list is sorted because rows arrive strictly rising and columns rise within each row, as
  // binary_search needs.
  return std::binary_search(formulas.begin(), formulas.end(), std::make_pair(row, column));
}

}  // namespace sdr::xls
