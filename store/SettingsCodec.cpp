#include "store/SettingsCodec.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/Unicode.h"
#include "store/StoreError.h"

namespace sdr::store::codec {

std::string EncodeInteger(std::int32_t value) {
  return std::to_string(value);
}

namespace {

// Drops one leading plus sign; false when what follows cannot start a number.
bool DropPlus(std::string_view& text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  return !text.empty();
}

}  // namespace

std::optional<std::int32_t> DecodeInteger(std::string_view text) {
  if (!DropPlus(text)) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string EncodeFloat(double value) {
  if (!std::isfinite(value)) throw StoreError("A setting cannot hold a number that is not finite");
  // The shortest form that reads back as the same number: most values need 15
  // digits or fewer (0.25 stays 0.25); the rest take up to 17 rather than change.
  // Between 0.0001 and 10^15 in plain decimals, as a person writes them (0.0005, not
  // 5e-04); beyond, with an exponent.
  std::array<char, 400> buffer{};
  const double magnitude = std::fabs(value);
  const auto result = magnitude >= 1e-4 && magnitude < 1e15
                          ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::fixed)
                          : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), result.ptr);
  if (text == "-0") text = "0";
  return text;
}

std::optional<double> DecodeFloat(std::string_view text) {
  if (!DropPlus(text)) return std::nullopt;
  // from_chars also takes "inf" and "nan"; a stored setting is always a plain number,
  // optionally with an exponent whose sign may be written ("1e+15").
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E';
    const bool exponentPlus = c == '+' && i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E');
    if (!allowed && !exponentPlus) return std::nullopt;
    if (!exponentPlus) plain.push_back(c);
  }
  double value = 0;
  const auto [end, error] =
      std::from_chars(plain.data(), plain.data() + plain.size(), value, std::chars_format::general);
  if (error != std::errc() || end != plain.data() + plain.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::string EncodeBool(bool value) {
  return value ? "-1" : "0";
}

std::optional<bool> DecodeBool(std::string_view text) {
  if (const auto number = DecodeFloat(text)) return *number != 0.0;
  auto equalsIgnoringCase = [text](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (equalsIgnoringCase("true")) return true;
  if (equalsIgnoringCase("false")) return false;
  return std::nullopt;
}

std::optional<std::size_t> CharacterCount(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  return CodePointCount(utf8);
}

void CheckText(std::string_view what, std::string_view text, std::size_t limit) {
  const auto count = CharacterCount(text);
  if (!count) {
    throw StoreError(std::string(what) + " is not valid UTF-8 text or holds a NUL character");
  }
  if (*count > limit) {
    throw StoreError(std::string(what) + " is " + std::to_string(*count) +
                     " characters long; at most " + std::to_string(limit) + " are allowed");
  }
}

}  // namespace sdr::store::codec
