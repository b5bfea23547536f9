#pragma once
// The fixed BIFF8 records of a workbook and the per-cell records, each written through a
// BiffRecordWriter. Only what a plain table of text and numbers needs: one font, the
// built-in "General" format, the 16 style formats Excel requires and one cell format.

#include <cstdint>
#include <string_view>

#include "xls/BiffRecordWriter.h"

namespace sdr::xls {

// Index of the cell format every cell uses (the first after the 16 style formats).
inline constexpr std::uint16_t kCellFormat = 15;

enum class SubstreamKind : std::uint16_t { kWorkbookGlobals = 0x0005, kWorksheet = 0x0010 };

void WriteBof(BiffRecordWriter& out, SubstreamKind kind);
void WriteEof(BiffRecordWriter& out);

// CODEPAGE, WINDOW1, DATEMODE, FONT..., XF..., STYLE: the globals up to the sheet list.
void WriteWorkbookSettings(BiffRecordWriter& out);

// BOUNDSHEET: a visible worksheet named `name` whose BOF starts at `bofPosition`.
void WriteSheetEntry(BiffRecordWriter& out, std::uint32_t bofPosition, std::string_view name);

void WriteDefaultColumnWidth(BiffRecordWriter& out);
// COLINFO: column `column` is `width` 1/256ths of the digit "0" wide.
void WriteColumnWidth(BiffRecordWriter& out, std::uint16_t column, std::uint16_t width);
// DIMENSIONS: rows [0, rowCount) and columns [0, columnCount) may hold cells.
void WriteDimensions(BiffRecordWriter& out, std::uint32_t rowCount, std::uint16_t columnCount);
// WINDOW2: the sheet's view; the first sheet is the selected one.
void WriteSheetWindow(BiffRecordWriter& out, bool selected);

void WriteTextCell(BiffRecordWriter& out, std::uint16_t row, std::uint16_t column,
                   std::uint32_t sharedStringIndex);
void WriteNumberCell(BiffRecordWriter& out, std::uint16_t row, std::uint16_t column, double value);

// A BIFF8 short string (8-bit count, flags, characters), as sheet names use.
void AppendShortString(BiffRecordWriter& out, std::string_view utf8);

}  // namespace sdr::xls
