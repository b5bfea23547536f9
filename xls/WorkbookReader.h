#pragma once
// Reads Excel 97-2003 workbooks (BIFF8 with our own reader, older BIFF as FreeXL reads
// them): the sheets and their cells as text.
//
// The reading runs in a short-lived child process, the program SdrXlsRead (a fork of the
// caller when that is not found), that sends the rows back while it reads them: FreeXL 1.0.6
// overruns its buffers on some damaged files, and our reader, though it checks every length and
// index, is held to the same limits. A child that crashes, runs out of its memory allowance or
// overruns its time makes a damaged-file error, never a crash or a hang of the caller. A file that
// is missing, damaged, not a workbook or protected by a password gives XlsError with the file name
// and the reason. Our reader keeps memory flat in the file's size (only the shared texts of the
// columns asked for are kept); FreeXL, for older files, loads the whole file and fails on a text
// spanning more than two records.
//
// ReadWorkbookRows hands each row to the caller as it arrives, so the caller's memory does
// not grow with the file; WorkbookReader keeps every cell for access in any order.
//
//   xls::WorkbookReader book("/home/me/list.xls");
//   for (std::uint32_t r = 1; r < book.rowCount(); ++r)
//     addServer(book.cellText(r, 0), book.cellText(r, 1), ...);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "xls/XlsError.h"

namespace sdr::xls {

// The caller stopped the reading (WorkbookReader's keepGoing returned false).
class ReadCancelled : public XlsError {
 public:
  using XlsError::XlsError;
};

// FreeXL allocates 16 bytes for every cell position a sheet announces, filled or not, and
// WorkbookReader keeps an end for each; sheets announcing more than this (65,536 rows of 64
// columns) are refused instead.
inline constexpr std::uint64_t kMaxSheetCells = 4u << 20;
// Files larger than this are refused before they are read.
inline constexpr std::uintmax_t kMaxFileSize = 256u << 20;

// How long the reader may take for a file of `fileSize` bytes: a minute, and a second more
// per megabyte (FreeXL took about 16 s for the 74 MB of a full sheet of ten long columns
// on a busy machine, our reader takes a fraction of a second; three times as long in the
// address sanitizer's build).
std::chrono::milliseconds TimeLimitFor(std::uintmax_t fileSize);

struct ReadCell {
  std::string text;
  // A formula cell whose stored result is empty or an error: the text is empty although
  // the cell is not (xlwt stores no results at all).
  bool emptyFormula = false;
};

// Receives the workbook as the child reads it.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Sheet `index` (from 0) of `count` begins; `rows` and `columns` are its extent: one past
  // its last row and last column holding cells.
  virtual void sheet(std::uint32_t index, std::uint32_t count, const std::string& name,
                     std::uint32_t rows, std::uint32_t columns) = 0;
  // A row of the current sheet holding at least one cell, rows in increasing order; the
  // rows not given are empty. `cells` covers the columns from 0 up to the sheet's extent
  // or the reader's column limit.
  virtual void row(std::uint32_t row, const std::vector<ReadCell>& cells) = 0;
};

struct ReadOptions {
  // 0: TimeLimitFor the file's size.
  std::chrono::milliseconds timeLimit{0};
  // When given, called on the caller's thread at least every 50 ms while the child reads
  // and rows arrive, so a window can answer meanwhile; when it returns false the child is
  // stopped and ReadCancelled is thrown.
  std::function<bool()> keepGoing;
  // When not 0, only the first `columns` cells of each row are sent.
  std::uint32_t columns = 0;
};

// Throws XlsError (ReadCancelled when cancelled) after the rows read so far went to `sink`.
// Exceptions of `sink` stop the child and pass through, an XlsError with the file name put
// in front.
void ReadWorkbookRows(const std::filesystem::path& path, RowSink& sink,
                      const ReadOptions& options = {});

class WorkbookReader {
 public:
  // Reads the whole workbook; the first sheet is selected. A `timeLimit` of 0 is
  // TimeLimitFor the file's size; `keepGoing` as in ReadOptions.
  explicit WorkbookReader(const std::filesystem::path& path,
                          std::chrono::milliseconds timeLimit = std::chrono::milliseconds{0},
                          const std::function<bool()>& keepGoing = {});

  std::uint32_t sheetCount() const { return static_cast<std::uint32_t>(sheets_.size()); }
  std::string sheetName(std::uint32_t sheet) const;
  void selectSheet(std::uint32_t sheet);

  // Extent of the selected sheet: one past its last row and last column holding cells.
  std::uint32_t rowCount() const { return sheets_[selected_].rows; }
  std::uint32_t columnCount() const { return sheets_[selected_].columns; }

  // The cell as text (a formula's as the result the saving program stored): texts as they are,
  // whole numbers without decimals ("123"), other numbers in their shortest exact form ("2.5"),
  // dates as "YYYY-MM-DD[ HH:MM:SS]"; an empty string for missing cells and for positions outside
  // the sheet.
  std::string cellText(std::uint32_t row, std::uint32_t column) const;
  // True for a formula cell whose stored result is empty or an error: cellText is empty
  // there although the cell is not (xlwt stores no results at all).
  bool isEmptyFormula(std::uint32_t row, std::uint32_t column) const;

 private:
  struct Sheet {
    std::string name;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    std::string texts;                // all cell texts, row by row, back to back
    std::vector<std::uint32_t> ends;  // end of each cell's text in `texts`
    std::vector<std::pair<std::uint32_t, std::uint32_t>> emptyFormulas;  // sorted
  };

  class Collector;

  std::vector<Sheet> sheets_;
  std::uint32_t selected_ = 0;
};

// Text of a number cell as cellText gives it.
std::string FormatNumber(double value);

}  // namespace sdr::xls
