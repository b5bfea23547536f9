#pragma once
// Text as BIFF8 stores it: a count of UTF-16 code units and the characters either
// "compressed" (one byte each, when every character is below U+0100) or as UTF-16LE.
// Callers hand in UTF-8; invalid UTF-8 bytes become U+FFFD rather than failing an export.

#include <cstdint>
#include <string>
#include <string_view>

namespace sdr::xls {

struct XlsText {
  std::string bytes;            // the character bytes, no header
  std::uint32_t unitCount = 0;  // UTF-16 code units (the "cch" of the formats)
  bool wide = false;            // UTF-16LE when true, one byte per character when false

  std::size_t unitSize() const { return wide ? 2 : 1; }
};

XlsText EncodeText(std::string_view utf8);

// Approximate width of the text in widths of the digit "0" of the default font, for
// fitting column widths: East Asian wide characters count two, everything else one.
std::uint32_t DisplayWidth(std::string_view utf8);

}  // namespace sdr::xls
