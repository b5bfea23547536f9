/*
 * Encodes and decodes UTF-8 and converts it to and from UTF-16. NextCodePoint is the single
 * decoder. CodePointCount, IsValidUtf8 and Utf8ToUtf16 all walk the text through it, so they
 * reject exactly the same input. Utf16ToUtf8 encodes each code point through AppendUtf8. A
 * conversion returns nothing at the first bad unit and never gives a partial result.
 */
#include "common/Unicode.h"

#include <cstdint>

namespace sdr {

// The caller must keep pos below text.size(), because the lead byte is read without a check. On
// failure pos is left unchanged.
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  std::uint32_t cp = 0;
  std::size_t extra = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) {
    ++pos;
    return static_cast<char32_t>(lead);
  }
  if ((lead & 0xE0) == 0xC0) {
    cp = lead & 0x1Fu;
    extra = 1;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    cp = lead & 0x0Fu;
    extra = 2;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    cp = lead & 0x07u;
    extra = 3;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The last continuation byte sits at pos + extra, so that index must lie inside the text;
  // otherwise the sequence is truncated.
  if (pos + extra >= text.size()) return std::nullopt;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<std::uint8_t>(text[pos + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3Fu);
  }
  // The per-length minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80. The
  // check also rejects surrogate values and leads above F4 that decode past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += extra + 1;
  return static_cast<char32_t>(cp);
}

std::optional<std::size_t> CodePointCount(std::string_view text) {
  std::size_t count = 0;
  // count rises once per pass, after NextCodePoint has moved i past one code point. An empty text
  // gives 0.
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (!NextCodePoint(text, i)) return std::nullopt;
  }
  return count;
}

bool IsValidUtf8(std::string_view text) {
  return CodePointCount(text).has_value();
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = NextCodePoint(text, i);
    if (!decoded) return std::nullopt;
    std::uint32_t cp = *decoded;
    // A code point above the basic plane becomes a pair. For U+1F600, subtracting 0x10000 gives
    // 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t c) {
  // U+00E9 takes the two-byte form: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    // A high surrogate must be followed at once by a low one. D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = U+1F600, and i skips the low unit.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    AppendUtf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

}  // namespace sdr
