/*
 * Holds the table of the 51 database setting keys, finds a key by name ignoring ASCII case, reads
 * each key's default text as integer, float or bool, and checks a proposed value against the key's
 * type and range. CheckValue returns either the text to store, normalized for integers and bools,
 * or no text with a message and the kind of refusal.
 */
#include "common/SettingsKeys.h"

#include <array>
#include <charconv>
#include <cmath>

namespace sdr::settings {
namespace {

// clang-format off
constexpr std::array<const Key*, 51> kDatabaseKeys = {
    &keys::AutoDeleteLogs,      &keys::AutoSynchronize,     &keys::CheckForConnection,
    &keys::CommonCountry,       &keys::CommonServerTime,    &keys::ConnectionTimeout,
    &keys::InitialDir,          &keys::InstallTime,         &keys::Language,
    &keys::LastCorrection,      &keys::LastDelay,           &keys::LastError,
    &keys::LastEventLogTime,    &keys::LastOffset,          &keys::LastResult,
    &keys::LastServer,          &keys::LastServerLogTime,   &keys::LastStratum,
    &keys::LastSynchronized,    &keys::LastTimeLogTime,     &keys::MainFormHeight,
    &keys::MainFormLeft,        &keys::MainFormTop,         &keys::MainFormWidth,
    &keys::MainFormWindowState, &keys::ManualPassword,      &keys::OwnNtpRateBurst,
    &keys::OwnNtpRateInterval,  &keys::OwnNtpRateLeak,      &keys::OwnNtpRateLimit,
    &keys::OwnNtpServerBind,    &keys::OwnNtpServerPort,    &keys::OwnNtpStratum,
    &keys::OwnNtpUseIPv4,       &keys::OwnNtpUseIPv6,       &keys::PreferIP4,
    &keys::PrivateCountry,      &keys::ServerListType,      &keys::ServerLogMaxRecords,
    &keys::SocksPassword,       &keys::SocksServerName,     &keys::SocksServerPort,
    &keys::SocksType,           &keys::SocksUsername,       &keys::StepThreshold,
    &keys::Stratum,             &keys::SynchronizeInterval, &keys::UpdateCaFile,
    &keys::UpdateHost,          &keys::UseNtpServer,        &keys::UseSocks,
};
// clang-format on

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII A to Z are folded; every other byte must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  // from_chars takes no leading plus, so one is dropped first; empty text, trailing characters or
  // a value outside int64 give nothing: "+007" gives 7, while "7 " and "" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string RangeText(const Key& key) {
  return std::to_string(key.min) + " to " + std::to_string(key.max);
}

}  // namespace

std::int32_t Key::DefaultInteger() const {
  // A default that does not parse as an integer reads as 0.
  return static_cast<std::int32_t>(ParseInteger(defaultText).value_or(0));
}

double Key::DefaultFloat() const {
  double value = 0;
  // The parse result is not checked: an unparsable default leaves 0, and a default such as "1.5x"
  // reads as 1.5.
  std::from_chars(defaultText.data(), defaultText.data() + defaultText.size(), value);
  return value;
}

bool Key::DefaultBool() const {
  // Any non-empty default other than "0", such as "-1", is true.
  return defaultText != "0" && !defaultText.empty();
}

std::span<const Key* const> AllKeys() {
  return kDatabaseKeys;
}

const Key* FindKey(std::string_view name) {
  for (const Key* key : kDatabaseKeys) {
    // The search is linear over the table and the first key whose name matches wins.
    if (EqualIgnoringCase(key->name, name)) return key;
  }
  return nullptr;
}

Checked CheckValue(const Key& key, std::string_view text) {
  const std::string name(key.name);
  switch (key.type) {
    case Type::Integer: {
      const auto value = ParseInteger(text);
      // A number outside int32 is refused as a type error, not a range error, even on keys that
      // have a range.
      if (!value || *value < INT32_MIN || *value > INT32_MAX) {
        return {std::nullopt,
                name + " takes a whole number" +
                    (key.HasRange() ? " from " + RangeText(key) : std::string()),
                Refusal::Type};
      }
      if (key.HasRange() && (*value < key.min || *value > key.max)) {
        return {std::nullopt,
                name + " takes a whole number from " + RangeText(key) + ", not " +
                    std::to_string(*value),
                Refusal::Range};
      }
      // The stored text is the parsed value, so "+007" is stored as "7".
      return {std::to_string(*value), {}, Refusal::None};
    }
    case Type::Bool: {
      if (EqualIgnoringCase(text, "true") || text == "1" || text == "-1" ||
          EqualIgnoringCase(text, "on") || EqualIgnoringCase(text, "yes")) {
        // True is stored as "-1" whatever spelling was given, false as "0"; both "1" and "-1" are
        // accepted as true.
        return {std::string("-1"), {}, Refusal::None};
      }
      if (EqualIgnoringCase(text, "false") || text == "0" || EqualIgnoringCase(text, "off") ||
          EqualIgnoringCase(text, "no")) {
        return {std::string("0"), {}, Refusal::None};
      }
      return {std::nullopt, name + " takes true or false", Refusal::Type};
    }
    case Type::Float: {
      double value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // from_chars here refuses a leading plus or spaces, and "inf" or "nan" parse but fail the
      // finite test.
      if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
          !std::isfinite(value)) {
        return {std::nullopt,
                name + " takes a number with \".\" as decimal separator" +
                    (key.HasRange() ? " from " + RangeText(key) : std::string()),
                Refusal::Type};
      }
      if (key.HasRange() &&
          (value < static_cast<double>(key.min) || value > static_cast<double>(key.max))) {
        return {std::nullopt,
                name + " takes a number from " + RangeText(key) + ", not " + std::string(text),
                Refusal::Range};
      }
      // Unlike integers, an accepted float is stored exactly as typed, so "1.50" stays "1.50".
      return {std::string(text), {}, Refusal::None};
    }
    case Type::Secret:
      // Secret keys are always refused here, whatever the text.
      return {std::nullopt, name + " is a password: set it with its own operation",
              Refusal::Secret};
    case Type::Text:
      break;
  }
  // Text keys, and any type value not handled above, are stored unchanged without checks.
  return {std::string(text), {}, Refusal::None};
}

}  // namespace sdr::settings
