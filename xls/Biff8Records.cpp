#include "xls/Biff8Records.h"

#include <stdexcept>

#include "xls/BiffRecordTypes.h"
#include "xls/XlsText.h"

namespace sdr::xls {
namespace {

using namespace biff;

constexpr std::uint16_t kUtf16CodePage = 0x04B0;
// Excel reads font index 4 as absent, so writers emit at least five font records.
constexpr int kFontCount = 5;
constexpr int kStyleFormatCount = 15;

void WriteFont(BiffRecordWriter& out) {
  out.begin(kFont)
      .u16(200)     // height in twips: 10 points
      .u16(0)       // no italic, strikeout, ...
      .u16(0x7FFF)  // automatic colour
      .u16(400)     // normal weight
      .u16(0)       // no super-/subscript
      .u8(0)        // no underline
      .u8(0)        // family
      .u8(0)        // character set
      .u8(0);
  AppendShortString(out, "Arial");
  out.end();
}

// Style formats have no parent; the cell format inherits from style format 0.
// `ownAttributes` is the used-attribute byte, as Excel writes it for the default styles.
void WriteXf(BiffRecordWriter& out, bool style, std::uint8_t ownAttributes) {
  out.begin(kXf)
      .u16(0)                        // font 0
      .u16(0)                        // number format "General"
      .u16(style ? 0xFFF5 : 0x0001)  // locked; style flag and parent index
      .u8(0x20)                      // bottom-aligned
      .u8(0)                         // no rotation
      .u8(0)                         // no indent
      .u8(ownAttributes)
      .u32(0)        // no borders
      .u32(0)        // border colours, no fill
      .u16(0x20C0);  // automatic pattern colours
  out.end();
}

}  // namespace

void WriteBof(BiffRecordWriter& out, SubstreamKind kind) {
  out.begin(kBof)
      .u16(0x0600)  // BIFF8
      .u16(static_cast<std::uint16_t>(kind))
      .u16(0x0DBB)  // build
      .u16(0x07CC)  // build year
      .u32(0)       // file history
      .u32(0x06)    // lowest BIFF version that can read the file
      .end();
}

void WriteEof(BiffRecordWriter& out) {
  out.begin(kEof).end();
}

void WriteWorkbookSettings(BiffRecordWriter& out) {
  out.begin(kCodePage).u16(kUtf16CodePage).end();
  out.begin(kWindow1)
      .u16(0)       // left
      .u16(0)       // top
      .u16(0x3A5C)  // width
      .u16(0x23BE)  // height
      .u16(0x0038)  // horizontal and vertical scroll bars, sheet tabs shown
      .u16(0)       // active sheet
      .u16(0)       // first visible tab
      .u16(1)       // selected sheets
      .u16(0x0258)  // tab bar width ratio
      .end();
  out.begin(kDateMode).u16(0).end();
  for (int i = 0; i < kFontCount; ++i) WriteFont(out);
  // The cell format is index 15 because Excel expects 0 to 14 to be style formats.
  WriteXf(out, true, 0x00);
  for (int i = 1; i < kStyleFormatCount; ++i) WriteXf(out, true, 0xF4);
  WriteXf(out, false, 0x00);
  out.begin(kStyle).u16(0x8000).u8(0).u8(0xFF).end();  // built-in "Normal" on format 0
}

void WriteSheetEntry(BiffRecordWriter& out, std::uint32_t bofPosition, std::string_view name) {
  out.begin(kBoundSheet).u32(bofPosition).u8(0).u8(0);
  AppendShortString(out, name);
  out.end();
}

void WriteDefaultColumnWidth(BiffRecordWriter& out) {
  out.begin(kDefColWidth).u16(8).end();
}

void WriteColumnWidth(BiffRecordWriter& out, std::uint16_t column, std::uint16_t width) {
  out.begin(kColInfo).u16(column).u16(column).u16(width).u16(kCellFormat).u16(0).u16(0).end();
}

void WriteDimensions(BiffRecordWriter& out, std::uint32_t rowCount, std::uint16_t columnCount) {
  out.begin(kDimensions).u32(0).u32(rowCount).u16(0).u16(columnCount).u16(0).end();
}

void WriteSheetWindow(BiffRecordWriter& out, bool selected) {
  // Grid lines, headers, zeros, automatic header colour, outline symbols; the selected
  // sheet is also the one shown.
  const std::uint16_t options = selected ? 0x06B6 : 0x00B6;
  out.begin(kWindow2).u16(options).u16(0).u16(0).u16(0x40).u16(0).u16(0).u16(0).u32(0).end();
}

void WriteTextCell(BiffRecordWriter& out, std::uint16_t row, std::uint16_t column,
                   std::uint32_t sharedStringIndex) {
  out.begin(kLabelSst).u16(row).u16(column).u16(kCellFormat).u32(sharedStringIndex).end();
}

void WriteNumberCell(BiffRecordWriter& out, std::uint16_t row, std::uint16_t column, double value) {
  out.begin(kNumber).u16(row).u16(column).u16(kCellFormat).f64(value).end();
}

void AppendShortString(BiffRecordWriter& out, std::string_view utf8) {
  const XlsText text = EncodeText(utf8);
  if (text.unitCount > 0xFF) throw std::length_error("BIFF8 short string over 255 characters");
  out.u8(static_cast<std::uint8_t>(text.unitCount)).u8(text.wide ? 0x01 : 0x00);
  out.bytes({reinterpret_cast<const std::uint8_t*>(text.bytes.data()), text.bytes.size()});
}

}  // namespace sdr::xls
