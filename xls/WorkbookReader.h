#pragma once
// Reads Excel 97-2003 workbooks (BIFF8, and older BIFF as FreeXL reads them): the list of
// sheets and every cell as text. The first sheet is selected when the file opens.
//
// FreeXL 1.0.6 overruns its buffers on some damaged files, so it runs in a short-lived
// child process that hands back all cells as text; a child that crashes, runs out of its
// memory allowance or overruns its time makes a damaged-file error, never a crash or a
// hang of the caller. A file that is missing, damaged, not a workbook or protected by a
// password gives XlsError with the file name and the reason. FreeXL also fails on a text spanning
// more than two BIFF records (over about 8,000 non-Latin or 16,000 Latin characters in one cell).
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

class WorkbookReader {
 public:
  // FreeXL allocates 16 bytes for every cell position a sheet announces, filled or not;
  // sheets announcing more than this (65,536 rows of 64 columns) are refused instead.
  static constexpr std::uint64_t kMaxSheetCells = 4u << 20;
  // Files larger than this are refused before FreeXL reads them.
  static constexpr std::uintmax_t kMaxFileSize = 256u << 20;

  // How long FreeXL may take. Two full sheets of server list rows take five seconds in
  // the address sanitizer's build; a sheet of the largest size allowed, far longer.
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{60'000};

  // While the child reads, `keepGoing` (when given) is called about every 50 ms on the
  // caller's thread, so a window can answer meanwhile; when it returns false the child is
  // stopped and ReadCancelled is thrown.
  explicit WorkbookReader(const std::filesystem::path& path,
                          std::chrono::milliseconds timeLimit = kDefaultTimeLimit,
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

  void parse(const std::string& dump);

  std::filesystem::path path_;
  std::vector<Sheet> sheets_;
  std::uint32_t selected_ = 0;
};

// Text of a number cell as cellText gives it.
std::string FormatNumber(double value);

}  // namespace sdr::xls
