#include "store/SettingsCodec.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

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
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::general, 15);
  std::string text(buffer.data(), result.ptr);
  if (text == "-0") text = "0";
  return text;
}

std::optional<double> DecodeFloat(std::string_view text) {
  if (!DropPlus(text)) return std::nullopt;
  // from_chars also takes "inf" and "nan"; a stored setting is always a plain number.
  for (const char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E';
    if (!allowed) return std::nullopt;
  }
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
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
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead == 0) return std::nullopt;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return std::nullopt;
    }
    if (i + length > utf8.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3Fu);
    }
    static constexpr std::array<std::uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    i += length;
    ++count;
  }
  return count;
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
