#pragma once
// Writes an Excel 97-2003 workbook (BIFF8 in an OLE2 compound file): named sheets of text
// and number cells, row by row, with optional column widths.
//
// Rows go to a temporary file as they come, so memory grows only with the distinct texts
// (the shared string table), not with the rows. save() writes the workbook under a
// temporary name beside the target and renames it over the target, so an existing file is
// replaced only by a complete new one. Errors are XlsError with the file name and reason.
//
//   xls::WorkbookWriter book("/home/me/list.xls");
//   book.addSheet("1");
//   book.addRow({"Server", "Port"});
//   book.addRow({"ntp1.example.org", "123"});
//   book.fitColumnWidths();
//   book.save();

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xls/BiffRecordWriter.h"
#include "xls/ByteSink.h"
#include "xls/SharedStrings.h"

namespace sdr::xls {

// One cell of a row given to addCells: empty, text (UTF-8) or a number.
struct Cell {
  enum class Kind { kEmpty, kText, kNumber };
  Kind kind = Kind::kEmpty;
  std::string text;
  double number = 0;

  static Cell Text(std::string value) { return {Kind::kText, std::move(value), 0}; }
  static Cell Number(double value) { return {Kind::kNumber, {}, value}; }
};

class WorkbookWriter {
 public:
  // Limits of the format: rows and columns per sheet, UTF-16 units per cell text and per
  // sheet name.
  static constexpr std::uint32_t kMaxRows = 65536;
  static constexpr std::uint32_t kMaxColumns = 256;
  static constexpr std::uint32_t kMaxTextUnits = 32767;
  static constexpr std::size_t kMaxSheetNameUnits = 31;
  // The name of the sheet started by a row added before any addSheet, or by saving a
  // workbook without sheets.
  static constexpr std::string_view kDefaultSheetName = "Sheet1";

  // Nothing is written to `path` before save().
  explicit WorkbookWriter(std::filesystem::path path);
  ~WorkbookWriter();
  WorkbookWriter(const WorkbookWriter&) = delete;
  WorkbookWriter& operator=(const WorkbookWriter&) = delete;

  // Starts a new sheet; later rows go to it, from its row 0. std::invalid_argument for an
  // empty name, one over 31 characters, one with []:*?/\ or one already used (any case).
  void addSheet(std::string_view name);

  // Appends a row to the current sheet; empty texts and empty cells write no cell.
  // std::length_error when the sheet already has kMaxRows rows, a row has more than
  // kMaxColumns cells or a text is longer than kMaxTextUnits.
  void addRow(const std::vector<std::string>& texts);
  // The same for texts the caller keeps, such as views of a record's fields: no copies.
  void addTexts(std::span<const std::string_view> texts);
  void addCells(const std::vector<Cell>& cells);

  // Rows on the current sheet so far.
  std::uint32_t rowCount() const;

  // Column width of the current sheet in widths of the digit "0" (0 to 255).
  void setColumnWidth(std::uint32_t column, double characters);
  // Sets every column of the current sheet as wide as its widest text or number so far.
  void fitColumnWidths();

  // Writes the workbook and replaces `path` with it. Once only.
  void save();

 private:
  struct Sheet {
    std::string name;
    std::uint64_t bodyStart = 0;
    std::uint64_t bodyEnd = 0;
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    std::vector<std::uint32_t> contentWidths;       // in characters, per column
    std::map<std::uint32_t, std::uint16_t> widths;  // in 1/256 characters, per column
  };

  Sheet& currentSheet();
  template <typename Row, typename WriteCell>
  void appendRow(const Row& row, WriteCell writeCell);
  template <typename Texts>
  void appendTexts(const Texts& texts);
  void noteContentWidth(Sheet& sheet, std::uint32_t column, std::uint32_t width);
  void writeGlobals(BiffRecordWriter& out, const std::vector<std::uint32_t>& sheetOffsets) const;
  void writeSheetHead(BiffRecordWriter& out, const Sheet& sheet) const;
  void writeSheetTail(BiffRecordWriter& out, bool first) const;
  void copyBody(ByteSink& out, const Sheet& sheet);

  std::filesystem::path path_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> body_;  // cell records of every sheet
  std::unique_ptr<FileSink> bodySink_;
  std::unique_ptr<BiffRecordWriter> bodyOut_;
  SharedStrings strings_;
  std::vector<Sheet> sheets_;
  bool saved_ = false;
};

}  // namespace sdr::xls
