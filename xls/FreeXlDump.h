#pragma once
// What the reader's child reads from a workbook (our BIFF8 reader, FreeXL for older
// files), sheet by sheet and row by row, written as frames to a descriptor. This runs in
// a child process of the reader (see WorkbookReader), because FreeXL 1.0.6 overruns its
// buffers on some damaged files; the rows go out while they are read, so neither process
// holds the whole answer.
//
// A frame is its payload size (u32, little-endian) and the payload, whose first byte is
// the frame's kind:
//   'S' a sheet begins: the workbook's sheet count, name, rows, columns (the sheet's extent)
//   'R' one row with at least one cell: row index, cell count, then per cell a flags byte
//       (1: a formula cell whose stored result is empty) and its text
//   'D' the workbook is done
//   'E' the workbook cannot be read: the reason (without the file name)
// Integers are u32, a text is its byte length and its UTF-8 bytes.

#include <chrono>
#include <cstdint>
#include <string>

namespace sdr::xls {

enum class FrameKind : char { Sheet = 'S', Row = 'R', Done = 'D', Error = 'E' };

// The largest frame a reader accepts: a row of 256 cells of the longest texts a sheet holds.
inline constexpr std::uint32_t kMaxFrameSize = 64u << 20;

// Writes frames through a buffer to `fd`; a failed write ends the process (the reader
// that wanted the answer is gone).
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  ~FrameWriter() = default;
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void begin(FrameKind kind);
  void u8(std::uint8_t value) { frame_.push_back(static_cast<char>(value)); }
  void u32(std::uint32_t value);
  void text(const std::string& value);
  // A cell of a row frame: its flags byte and its text.
  void cell(std::uint8_t flags, const std::string& text);
  // Ends the frame begun last; hands the buffer on once it is large.
  void end();
  void flush();

 private:
  int fd_;
  std::string frame_;
  std::string buffer_;
};

// Writes the sheets and their non-empty rows (each at most `maxColumns` cells wide when
// not 0) and the 'D' frame for the workbook on kInputDescriptor: BIFF8 with DumpBiff8,
// older BIFF with FreeXL, which reads its copy on kCopyDescriptor (ReaderSandbox.h).
// Throws XlsError with the reason when the file cannot be read; frames already written stay
// written.
void DumpWorkbook(std::uint32_t maxColumns, FrameWriter& out);

// The reader's child: takes the workbook open on `input` and the pipe `output` to their
// fixed descriptors, limits its CPU time (`timeLimit` and 2 s) and memory (they grow with
// `fileSize`), enters the sandbox (ReaderSandbox.h: nobody, no network, a seccomp filter;
// it dies with its parent), writes the frames of DumpWorkbook (or an 'E' frame) and ends
// the process without the parent's exit handlers. Run in a fork of the caller, or by the
// reader program SdrXlsRead that WorkbookReader starts instead.
[[noreturn]] void RunReaderChild(int input, int output, std::uintmax_t fileSize,
                                 std::chrono::milliseconds timeLimit, std::uint32_t columns);

}  // namespace sdr::xls
