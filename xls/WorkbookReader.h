#pragma once
// Reads Excel 97-2003 workbooks (BIFF8, also BIFF5 and older as FreeXL reads them): the
// list of sheets and every cell of one sheet as text. The first sheet is selected when
// the file opens. Opening checks the file fully; a file that is missing, damaged, not a
// workbook or protected by a password gives XlsError with the file name and the reason.
// FreeXL 1.0.6 also fails on a text spanning more than two BIFF records (over about
// 8,000 non-Latin or 16,000 Latin characters in one cell); no list has such texts.
//
//   xls::WorkbookReader book("/home/me/list.xls");
//   for (std::uint32_t r = 1; r < book.rowCount(); ++r)
//     addServer(book.cellText(r, 0), book.cellText(r, 1), ...);

#include <cstdint>
#include <filesystem>
#include <string>

namespace sdr::xls {

class WorkbookReader {
 public:
  // Files larger than this are refused before FreeXL reads them; a server list is far
  // smaller, and FreeXL keeps every cell of a sheet in memory.
  static constexpr std::uintmax_t kMaxFileSize = 256u << 20;
  // FreeXL allocates 16 bytes for every cell position a sheet announces, filled or not;
  // sheets announcing more than this (65,536 rows of 64 columns) are refused instead.
  static constexpr std::uint64_t kMaxSheetCells = 4u << 20;

  explicit WorkbookReader(const std::filesystem::path& path);
  ~WorkbookReader();
  WorkbookReader(const WorkbookReader&) = delete;
  WorkbookReader& operator=(const WorkbookReader&) = delete;

  std::uint32_t sheetCount() const { return sheetCount_; }
  std::string sheetName(std::uint32_t sheet) const;
  void selectSheet(std::uint32_t sheet);

  // Extent of the selected sheet: one past its last row and last column holding cells.
  std::uint32_t rowCount() const { return rows_; }
  std::uint32_t columnCount() const { return columns_; }

  // The cell as text: texts as they are, whole numbers without decimals ("123"), other
  // numbers in their shortest exact form ("2.5"), dates as "YYYY-MM-DD[ HH:MM:SS]"; an
  // empty string for missing cells and for positions outside the sheet.
  std::string cellText(std::uint32_t row, std::uint32_t column) const;

 private:
  [[noreturn]] void fail(const std::string& what, int code) const;

  std::filesystem::path path_;
  const void* handle_ = nullptr;
  std::uint32_t sheetCount_ = 0;
  std::uint32_t rows_ = 0;
  std::uint32_t columns_ = 0;
};

// Text of a number cell as cellText gives it.
std::string FormatNumber(double value);

}  // namespace sdr::xls
