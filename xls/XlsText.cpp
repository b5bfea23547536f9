/*
 * Turns UTF-8 into the two text forms BIFF8 stores and estimates display widths. EncodeText
 * decodes every code point first, since a single one above U+00FF makes the whole text UTF-16LE;
 * otherwise each becomes one byte. DisplayWidth decodes the same way but counts ASCII bytes
 * without the decoder.
 */
#include "xls/XlsText.h"

#include <vector>

namespace sdr::xls {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point starting at `i` and advances `i`; malformed input yields U+FFFD
// and consumes one byte, so decoding always makes progress.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + length > text.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, values above U+10FFFF and surrogates are refused too: C0 80 encodes 0, below
  // the minimum 0x80, so it yields U+FFFD and the lone 80 byte then yields a second one.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return value;
}

bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

XlsText EncodeText(std::string_view utf8) {
  std::vector<char32_t> codePoints;
  codePoints.reserve(utf8.size());
  bool wide = false;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = NextCodePoint(utf8, i);
    // U+FFFD from a malformed byte is above 0xFF, so any malformed input makes the text wide.
    wide = wide || c > 0xFF;
    codePoints.push_back(c);
  }
  XlsText text;
  text.wide = wide;
  for (const char32_t c : codePoints) {
    if (!wide) {
      text.bytes.push_back(static_cast<char>(c));
      ++text.unitCount;
      continue;
    }
    auto unit = [&text](char32_t u) {
      text.bytes.push_back(static_cast<char>(u & 0xFF));
      text.bytes.push_back(static_cast<char>(u >> 8));
      ++text.unitCount;
    };
    // Code points beyond U+FFFF take two units: U+1F600 gives 0xF600 after the subtraction, so
    // D83D and DE00, and unitCount grows by 2.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return text;
}

std::uint32_t DisplayWidth(std::string_view utf8) {
  std::uint32_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++width;
      ++i;
      continue;
    }
    width += IsWide(NextCodePoint(utf8, i)) ? 2 : 1;
  }
  return width;
}

}  // namespace sdr::xls
