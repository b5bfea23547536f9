#pragma once
// The one UTF-8 decoder of the system, and the conversions between the programs'
// UTF-8 text and the UTF-16 code units that cross the named objects.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sdr {

// The code point that starts at text[pos], moving pos past it; nothing for a
// malformed sequence (overlong form, surrogate, above U+10FFFF, truncated).
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& pos);
// Number of code points; nothing when the text is not valid UTF-8.
std::optional<std::size_t> CodePointCount(std::string_view text);
bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 bytes of one code point (the caller passes a scalar value).
void AppendUtf8(std::string& out, char32_t codePoint);

// nullopt on invalid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);
// nullopt on an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

}  // namespace sdr
