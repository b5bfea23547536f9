/*
 * Builds a BIFF8 workbook in two stages. Each added row is written at once as cell records into an
 * anonymous temporary file, while its texts go to the shared string table and the sheet keeps only
 * its byte range there, its extent and its column widths. save() then measures the globals and
 * each sheet's head and tail with counting sinks to learn every sheet's offset. After that it
 * writes the globals and, per sheet, its head, its body copied back from the temporary file and
 * its tail into the compound file. Rows always go to the last sheet added.
 */
#include "xls/WorkbookWriter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "xls/Biff8Records.h"
#include "xls/CompoundFile.h"
#include "xls/ReplacingFile.h"
#include "xls/XlsError.h"
#include "xls/XlsText.h"

namespace sdr::xls {
namespace {

constexpr std::string_view kStreamName = "Workbook";
constexpr std::string_view kForbiddenInSheetNames = "[]:*?/\\";
// A fitted column gets one character of room beyond its widest content.
constexpr std::uint32_t kFitMargin = 1;
constexpr std::uint32_t kMaxColumnCharacters = 255;

// Gives 0 for texts of at most kMaxTextUnits bytes, which the callers' checks then accept without
// encoding; longer texts are encoded to count units, so 40,000 bytes of a two-byte letter such as
// é count 20,000 units and pass.
std::uint32_t TextUnits(std::string_view utf8) {
  // UTF-8 never has fewer bytes than UTF-16 units, so short texts need no encoding here.
  return utf8.size() <= WorkbookWriter::kMaxTextUnits ? 0 : EncodeText(utf8).unitCount;
}

// Folds ASCII letters only, so "Sheet1" and "SHEET1" match while other bytes must be equal; the
// four-iterator std::equal is false for names of different lengths.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The width counted for a number cell: up to 15 significant digits, so 2.5 gives "2.5" (3
// characters) and 1e20 gives "1e+20" (5).
std::string NumberText(double value) {
  std::array<char, 32> buffer{};
  const int length = std::snprintf(buffer.data(), buffer.size(), "%.15g", value);
  return std::string(buffer.data(), static_cast<std::size_t>(std::max(length, 0)));
}

}  // namespace

WorkbookWriter::WorkbookWriter(std::filesystem::path path)
    : path_(std::move(path)), body_(std::tmpfile(), &std::fclose) {
  if (!body_) throw XlsError(FileErrorText("create a temporary file for", path_, errno));
  bodySink_ = std::make_unique<FileSink>(body_.get(), path_);
  bodyOut_ = std::make_unique<BiffRecordWriter>(*bodySink_);
}

WorkbookWriter::~WorkbookWriter() = default;

void WorkbookWriter::addSheet(std::string_view name) {
  if (saved_) throw std::logic_error("workbook already saved");
  if (name.empty()) throw std::invalid_argument("empty sheet name");
  if (EncodeText(name).unitCount > kMaxSheetNameUnits) {
    throw std::invalid_argument("sheet name over 31 characters: " + std::string(name));
  }
  if (name.find_first_of(kForbiddenInSheetNames) != std::string_view::npos) {
    throw std::invalid_argument("sheet name with one of []:*?/\\: " + std::string(name));
  }
  for (const Sheet& sheet : sheets_) {
    if (SameNameIgnoringCase(sheet.name, name)) {
      throw std::invalid_argument("sheet name used twice: " + std::string(name));
    }
  }
  // Sheet bodies lie back to back in the temporary file: the previous sheet's range ends where the
  // new one starts, and save() closes the last range.
  if (!sheets_.empty()) sheets_.back().bodyEnd = bodySink_->position();
  Sheet sheet;
  sheet.name = name;
  sheet.bodyStart = bodySink_->position();
  sheets_.push_back(std::move(sheet));
}

// Adds the default sheet when rows or widths come before any addSheet; its name then also refuses
// a later addSheet("sheet1") in any case.
WorkbookWriter::Sheet& WorkbookWriter::currentSheet() {
  if (sheets_.empty()) addSheet(kDefaultSheetName);
  return sheets_.back();
}

std::uint32_t WorkbookWriter::rowCount() const {
  return sheets_.empty() ? 0 : sheets_.back().rows;
}

template <typename Row, typename WriteCell>
void WorkbookWriter::appendRow(const Row& row, WriteCell writeCell) {
  if (saved_) throw std::logic_error("workbook already saved");
  Sheet& sheet = currentSheet();
  if (sheet.rows >= kMaxRows) {
    throw std::length_error("sheet \"" + sheet.name + "\" already has 65536 rows");
  }
  if (row.size() > kMaxColumns) throw std::length_error("row with more than 256 cells");
  // sheet.rows is below 65536 here, so the cast keeps the value; a row whose cells are all empty
  // writes no record but still takes a row index.
  const auto rowIndex = static_cast<std::uint16_t>(sheet.rows);
  for (std::size_t column = 0; column < row.size(); ++column) {
    if (writeCell(sheet, rowIndex, static_cast<std::uint16_t>(column), row[column])) {
      sheet.columns = std::max(sheet.columns, static_cast<std::uint32_t>(column + 1));
    }
  }
  ++sheet.rows;
}

template <typename Texts>
void WorkbookWriter::appendTexts(const Texts& texts) {
  // Every text of the row is checked before appendRow, so a text too long in column 5 leaves
  // columns 0 to 4 unwritten as well.
  for (const std::string_view text : texts) {
    if (TextUnits(text) > kMaxTextUnits) throw std::length_error("cell text over 32767 characters");
  }
  appendRow(texts,
            [this](Sheet& sheet, std::uint16_t row, std::uint16_t column, std::string_view text) {
              if (text.empty()) return false;
              WriteTextCell(*bodyOut_, row, column, strings_.add(text));
              noteContentWidth(sheet, column, DisplayWidth(text));
              return true;
            });
}

void WorkbookWriter::addRow(const std::vector<std::string>& texts) {
  appendTexts(texts);
}

void WorkbookWriter::addTexts(std::span<const std::string_view> texts) {
  appendTexts(texts);
}

void WorkbookWriter::addCells(const std::vector<Cell>& cells) {
  for (const Cell& cell : cells) {
    if (cell.kind == Cell::Kind::kText && TextUnits(cell.text) > kMaxTextUnits) {
      throw std::length_error("cell text over 32767 characters");
    }
  }
  appendRow(cells, [this](Sheet& sheet, std::uint16_t row, std::uint16_t column, const Cell& cell) {
    switch (cell.kind) {
      case Cell::Kind::kText:
        if (cell.text.empty()) return false;
        WriteTextCell(*bodyOut_, row, column, strings_.add(cell.text));
        noteContentWidth(sheet, column, DisplayWidth(cell.text));
        return true;
      case Cell::Kind::kNumber:
        WriteNumberCell(*bodyOut_, row, column, cell.number);
        noteContentWidth(sheet, column, static_cast<std::uint32_t>(NumberText(cell.number).size()));
        return true;
      case Cell::Kind::kEmpty:
        break;
    }
    return false;
  });
}

void WorkbookWriter::noteContentWidth(Sheet& sheet, std::uint32_t column, std::uint32_t width) {
  if (sheet.contentWidths.size() <= column) sheet.contentWidths.resize(column + 1, 0);
  sheet.contentWidths[column] = std::max(sheet.contentWidths[column], width);
}

void WorkbookWriter::setColumnWidth(std::uint32_t column, double characters) {
  if (column >= kMaxColumns) throw std::out_of_range("column over 255");
  // Clamped to 0..255 and kept in 1/256 of a character, so 10.5 becomes 2688 and 255 becomes
  // 65280, within std::uint16_t; a later call for the same column replaces the width.
  const double clamped = std::clamp(characters, 0.0, double{kMaxColumnCharacters});
  currentSheet().widths[column] = static_cast<std::uint16_t>(std::lround(clamped * 256));
}

void WorkbookWriter::fitColumnWidths() {
  const std::vector<std::uint32_t> widths = currentSheet().contentWidths;
  for (std::uint32_t column = 0; column < widths.size(); ++column) {
    if (widths[column] == 0) continue;
    // Only columns with content get a width, one character above the widest: "ntp1.example.org"
    // (16) gives 17 characters, 4352 in 1/256 units, and a width set earlier by hand is
    // overwritten.
    setColumnWidth(column, std::min(widths[column] + kFitMargin, kMaxColumnCharacters));
  }
}

// save() calls this twice, first with zero offsets into a counting sink, then with the real ones,
// so its length must not depend on the offset values.
void WorkbookWriter::writeGlobals(BiffRecordWriter& out,
                                  const std::vector<std::uint32_t>& sheetOffsets) const {
  WriteBof(out, SubstreamKind::kWorkbookGlobals);
  WriteWorkbookSettings(out);
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    WriteSheetEntry(out, sheetOffsets[i], sheets_[i].name);
  }
  strings_.write(out);
  WriteEof(out);
}

void WorkbookWriter::writeSheetHead(BiffRecordWriter& out, const Sheet& sheet) const {
  WriteBof(out, SubstreamKind::kWorksheet);
  WriteDefaultColumnWidth(out);
  for (const auto& [column, width] : sheet.widths) {
    WriteColumnWidth(out, static_cast<std::uint16_t>(column), width);
  }
  WriteDimensions(out, sheet.rows, static_cast<std::uint16_t>(sheet.columns));
}

void WorkbookWriter::writeSheetTail(BiffRecordWriter& out, bool first) const {
  WriteSheetWindow(out, first);
  WriteEof(out);
}

void WorkbookWriter::copyBody(ByteSink& out, const Sheet& sheet) {
  if (std::fseek(body_.get(), static_cast<long>(sheet.bodyStart), SEEK_SET) != 0) {
    throw XlsError(FileErrorText("read back the temporary file of", path_, errno));
  }
  std::vector<std::uint8_t> buffer(1 << 16);
  for (std::uint64_t left = sheet.bodyEnd - sheet.bodyStart; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    // Cleared so a short read that sets no errno is reported as EIO rather than with an older
    // code.
    errno = 0;
    if (std::fread(buffer.data(), 1, want, body_.get()) != want) {
      throw XlsError(
          FileErrorText("read back the temporary file of", path_, errno != 0 ? errno : EIO));
    }
    out.write(std::span(buffer.data(), want));
    left -= want;
  }
}

void WorkbookWriter::save() {
  if (saved_) throw std::logic_error("workbook already saved");
  if (sheets_.empty()) addSheet(kDefaultSheetName);
  // Closes the last sheet's range, then flushes the sink's and the FILE's buffers so every
  // recorded byte is in the file before copyBody reads it back.
  sheets_.back().bodyEnd = bodySink_->position();
  bodySink_->flush();
  errno = 0;
  if (std::fflush(body_.get()) != 0) {
    throw XlsError(FileErrorText("write the temporary file of", path_, errno != 0 ? errno : EIO));
  }

  // Sizes first: the sheet list in the globals announces where each sheet starts.
  std::vector<std::uint32_t> offsets(sheets_.size(), 0);
  CountingSink counter;
  BiffRecordWriter counted(counter);
  writeGlobals(counted, offsets);
  // Offsets accumulate from the globals' size: globals of 1,000 bytes and a sheet 0 of 200 bytes
  // of head and tail plus 5,000 of body put sheet 1 at 6,200.
  std::uint64_t position = counter.position();
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    // Each start must fit the 32-bit offsets of the sheet list, so the check runs before the
    // offset is stored.
    if (position > UINT32_MAX) throw XlsError("workbook too large: \"" + path_.string() + "\"");
    offsets[i] = static_cast<std::uint32_t>(position);
    CountingSink sheetCounter;
    BiffRecordWriter sheetCounted(sheetCounter);
    writeSheetHead(sheetCounted, sheets_[i]);
    writeSheetTail(sheetCounted, i == 0);
    position += sheetCounter.position() + (sheets_[i].bodyEnd - sheets_[i].bodyStart);
  }
  // The stream is at least kMiniStreamCutoff bytes; the zeros written after the last sheet fill
  // the gap.
  const std::uint64_t streamSize = std::max(position, kMiniStreamCutoff);

  // Reading the rows back moves the temporary file's position; put it back at the end so a
  // failed save can be followed by more rows and another save.
  struct BackToEnd {
    std::FILE* file;
    ~BackToEnd() { std::fseek(file, 0, SEEK_END); }
  } backToEnd{body_.get()};
  ReplacingFile file(path_);
  FileSink sink(file.stream(), path_);
  WriteCompoundFile(sink, kStreamName, streamSize, [&](ByteSink& stream) {
    BiffRecordWriter out(stream);
    writeGlobals(out, offsets);
    for (std::size_t i = 0; i < sheets_.size(); ++i) {
      writeSheetHead(out, sheets_[i]);
      copyBody(stream, sheets_[i]);
      writeSheetTail(out, i == 0);
    }
    stream.writeZeros(streamSize - position);
  });
  sink.flush();
  file.commit();
  // Set only after the commit, so a save that throws leaves the writer open for another save.
  saved_ = true;
}

}  // namespace sdr::xls
