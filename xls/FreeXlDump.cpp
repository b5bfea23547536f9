/*
 * Runs in the reader's child process and writes one workbook as frames on the pipe. DumpWorkbook
 * first lets DumpBiff8 handle the input. If DumpBiff8 declines, DumpWorkbook copies the input into
 * the memory file FreeXL opens by name and checks its layout through an info-only open. It then
 * reads every cell of every sheet through FreeXL, sending a Sheet frame per sheet, a Row frame per
 * row with text, and a Done frame last. FrameWriter builds each frame in frame_, patches its size
 * prefix in end, and gathers frames in buffer_ until they are written out in blocks.
 */
#include "xls/FreeXlDump.h"

#include <freexl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "xls/Biff8Cells.h"
#include "xls/ReaderSandbox.h"
#include "xls/WorkbookReader.h"
#include "xls/XlsError.h"

namespace sdr::xls {
namespace {

// Frames are handed to the pipe in blocks about this large.
constexpr std::size_t kFlushSize = 1 << 16;

// Maps FreeXL's codes to the reasons sent in an 'E' frame; an unlisted code keeps its number in
// the text.
std::string FreeXlReason(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return "file not found";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "not enough memory";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
      return "not an Excel 97-2003 workbook";
    case FREEXL_CFBF_READ_ERROR:
    case FREEXL_CFBF_SEEK_ERROR:
      return "file truncated or unreadable";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return "no workbook inside the file";
    case FREEXL_INVALID_CHARACTER:
    case FREEXL_UNSUPPORTED_CHARSET:
      return "text in an unsupported character set";
    default:
      return "damaged workbook, or one FreeXL cannot read (FreeXL error " + std::to_string(code) +
             ")";
  }
}

// Owns a FreeXL handle; FreeXL wants the handle of a failed open released too.
class Handle {
 public:
  // The info-only open reads just the layout, enough for CheckLayout's counts and dimensions; the
  // full open is what reads the cell values.
  Handle(const char* path, bool layoutOnly) {
    const int code = layoutOnly ? freexl_open_info(path, &handle_) : freexl_open(path, &handle_);
    check(code);
  }
  ~Handle() {
    if (handle_ != nullptr) freexl_close(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const void* get() const { return handle_; }
  static void check(int code) {
    if (code != FREEXL_OK) throw XlsError(FreeXlReason(code));
  }

 private:
  const void* handle_ = nullptr;
};

// Integers and doubles are formatted here, and dates and times use FreeXL's text. Any other type,
// such as an empty cell, gives an empty text.
std::string CellText(const FreeXL_CellValue& value) {
  switch (value.type) {
    case FREEXL_CELL_INT:
      return std::to_string(value.value.int_value);
    case FREEXL_CELL_DOUBLE:
      return FormatNumber(value.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME:
      return value.value.text_value != nullptr ? value.value.text_value : "";
    default:
      return {};
  }
}

// Sheet count, after refusing what a list never is: a password-protected workbook, one
// without sheets, or a sheet announcing more cells than kMaxSheetCells (FreeXL would
// allocate room for every announced cell).
unsigned CheckLayout(const char* path) {
  const Handle info(path, true);
  unsigned sheets = 0;
  unsigned obfuscated = 0;
  Handle::check(freexl_get_info(info.get(), FREEXL_BIFF_SHEET_COUNT, &sheets));
  Handle::check(freexl_get_info(info.get(), FREEXL_BIFF_PASSWORD, &obfuscated));
  if (obfuscated == FREEXL_BIFF_OBFUSCATED) throw XlsError("workbook protected by a password");
  if (sheets == 0) throw XlsError("workbook without sheets");
  for (unsigned sheet = 0; sheet < sheets; ++sheet) {
    unsigned int rows = 0;
    unsigned short columns = 0;
    Handle::check(freexl_select_active_worksheet(info.get(), static_cast<unsigned short>(sheet)));
    Handle::check(freexl_worksheet_dimensions(info.get(), &rows, &columns));
    // The product is taken in 64 bits. Even 65536 rows of 256 columns (16,777,216 cells) fits, and
    // no product can wrap before the comparison.
    if (std::uint64_t{rows} * columns > kMaxSheetCells) {
      throw XlsError("sheet " + std::to_string(sheet + 1) + " announces " + std::to_string(rows) +
                     " rows of " + std::to_string(columns) + " columns, more than a list can have");
    }
  }
  return sheets;
}

// The input into the memory file that FreeXL opens by name (older workbooks are small).
void CopyInput() {
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    // Reads by offset from 0, so the input descriptor's own offset does not matter. A write
    // failure is reported as memory, since the copy is a memory file.
    const ssize_t got = ::pread(kInputDescriptor, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw XlsError(std::string("file unreadable (") + std::strerror(errno) + ")");
    if (got == 0) return;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(kCopyDescriptor, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw XlsError("not enough memory");
      done += put;
    }
    at += got;
  }
}

}  // namespace

// Four zero bytes hold the place of the size prefix that end fills in; the kind byte opens the
// payload.
void FrameWriter::begin(FrameKind kind) {
  frame_.clear();
  frame_.append(4, '\0');
  frame_.push_back(static_cast<char>(kind));
}

void FrameWriter::u32(std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8),
                         static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
  frame_.append(bytes, sizeof bytes);
}

void FrameWriter::text(const std::string& value) {
  u32(static_cast<std::uint32_t>(value.size()));
  frame_ += value;
}

// An empty text is written as the flags byte and a zero length in one append, the same bytes that
// u8 and text would give.
void FrameWriter::cell(std::uint8_t flags, const std::string& text) {
  if (text.empty()) {  // most cells of a wide row
    const char bytes[5] = {static_cast<char>(flags), 0, 0, 0, 0};
    frame_.append(bytes, sizeof bytes);
    return;
  }
  u8(flags);
  this->text(text);
}

// The size covers the payload only, kind byte included. A Done frame is therefore written as 01 00
// 00 00 'D'.
void FrameWriter::end() {
  const auto size = static_cast<std::uint32_t>(frame_.size() - 4);
  for (int i = 0; i < 4; ++i)
    frame_[static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
  buffer_ += frame_;
  if (buffer_.size() >= kFlushSize) flush();
}

void FrameWriter::flush() {
  for (std::size_t done = 0; done < buffer_.size();) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that fails or makes no progress ends the process at once, without exit handlers.
    if (n <= 0) ::_exit(1);
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void DumpWorkbook(std::uint32_t maxColumns, FrameWriter& out) {
  // DumpBiff8 returns true when it has written the whole workbook itself.
  if (DumpBiff8(kInputDescriptor, maxColumns, out)) return;
  // Older BIFF versions: FreeXL, which passes formula cells over and opens files by name.
  CopyInput();
  const unsigned sheets = CheckLayout(kCopyPath);
  const Handle book(kCopyPath, false);
  std::vector<std::string> texts;
  std::vector<std::uint8_t> flags;
  for (unsigned sheet = 0; sheet < sheets; ++sheet) {
    const char* name = nullptr;
    Handle::check(freexl_get_worksheet_name(book.get(), static_cast<unsigned short>(sheet), &name));
    Handle::check(freexl_select_active_worksheet(book.get(), static_cast<unsigned short>(sheet)));
    unsigned int rows = 0;
    unsigned short columns = 0;
    Handle::check(freexl_worksheet_dimensions(book.get(), &rows, &columns));
    out.begin(FrameKind::Sheet);
    out.u32(sheets);
    out.text(name != nullptr ? name : "");
    out.u32(rows);
    out.u32(columns);
    out.end();
    // maxColumns 0 keeps every column. For example, maxColumns 50 on a 256-column sheet sends 50
    // cells per row.
    const unsigned short width =
        maxColumns != 0 && maxColumns < columns ? static_cast<unsigned short>(maxColumns) : columns;
    texts.resize(width);
    flags.resize(width);
    for (unsigned int r = 0; r < rows; ++r) {
      bool any = false;
      for (unsigned short c = 0; c < width; ++c) {
        FreeXL_CellValue value{};
        Handle::check(freexl_get_cell_value(book.get(), r, c, &value));
        texts[c] = CellText(value);
        flags[c] = 0;
        // FreeXL gives no formula cells, so each flags byte is 0 and a row is sent only when some
        // cell has text.
        any = any || !texts[c].empty() || flags[c] != 0;
      }
      if (!any) continue;  // the reader gives empty cells for rows never sent
      out.begin(FrameKind::Row);
      out.u32(r);
      // Every row frame carries exactly width cells, empty ones included, so the reader can place
      // each cell by its index.
      out.u32(width);
      for (unsigned short c = 0; c < width; ++c) {
        out.u8(flags[c]);
        out.text(texts[c]);
      }
      out.end();
    }
  }
  out.begin(FrameKind::Done);
  out.end();
}

}  // namespace sdr::xls
