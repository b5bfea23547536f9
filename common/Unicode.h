#pragma once
// Conversions between the programs' UTF-8 text and the UTF-16 code units that cross
// the named objects.

#include <optional>
#include <string>
#include <string_view>

namespace sdr::ipc {

// nullopt on invalid UTF-8 (overlong forms, surrogates, truncated sequences).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);
// nullopt on an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

}  // namespace sdr::ipc
