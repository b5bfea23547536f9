#pragma once
// How setting values are written as text and read back. Locale-independent:
// numbers always use "." as decimal separator, whatever the user's settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sdr::store::codec {

// Decimal digits, a leading minus sign when negative.
std::string EncodeInteger(std::int32_t value);
// The same form only (an optional sign, digits, within 32 bits); anything else is empty.
std::optional<std::int32_t> DecodeInteger(std::string_view text);

// Shortest form that reads back as the same number, "." as separator (0.25 for a
// quarter, 1e+15). Only finite numbers.
std::string EncodeFloat(double value);
// A number with "." as separator, optionally with an exponent; "0,25" is no number.
std::optional<double> DecodeFloat(std::string_view text);

// "-1" for true, "0" for false.
std::string EncodeBool(bool value);
// Any number (0 false, others true), or "True"/"False" in any letter case.
std::optional<bool> DecodeBool(std::string_view text);

// Number of characters of a UTF-8 text; empty when the text is not valid UTF-8 or
// holds a NUL character.
std::optional<std::size_t> CharacterCount(std::string_view utf8);

// Throws StoreError unless text is valid UTF-8 of at most limit characters; what
// names the field in the message.
void CheckText(std::string_view what, std::string_view text, std::size_t limit);

}  // namespace sdr::store::codec
