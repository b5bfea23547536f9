/*
 * Encodes and decodes the pipe messages laid out in the header, all built on UTF-16 code units
 * stored low byte first. Passwords travel in a fixed zero-padded array, sync replies as four
 * bytes, hand-overs as a CR LF-separated list closed by a zero unit. Each decoder checks the byte
 * count before reading.
 */
#include "ipc/Requests.h"

#include "common/Unicode.h"

namespace sdr::ipc {
namespace {

// The caller provides at least twice units.size() bytes; each unit is written low byte first.
void PutUnits(std::u16string_view units, std::uint8_t* out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
  }
}

char16_t UnitAt(std::span<const std::uint8_t> bytes, std::size_t i) {
  return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

}  // namespace

std::optional<PasswordRequest> EncodePasswordRequest(std::string_view passwordUtf8) {
  const auto units = Utf8ToUtf16(passwordUtf8);
  // The 255-unit cap leaves at least the last two of the 512 bytes zero, so the decoder always
  // finds an end.
  if (!units || units->size() > kMaxPasswordUnits) return std::nullopt;
  PasswordRequest request{};
  PutUnits(*units, request.data());
  return request;
}

std::optional<std::u16string> DecodePasswordRequest(std::span<const std::uint8_t> request) {
  if (request.size() != kPasswordRequestSize) return std::nullopt;
  std::u16string password;
  // A foreign sender that fills all 512 bytes without a zero unit yields 256 units.
  for (std::size_t i = 0; i < kPasswordRequestSize / 2; ++i) {
    const char16_t unit = UnitAt(request, i);
    if (unit == 0) break;
    password.push_back(unit);
  }
  return password;
}

std::array<std::uint8_t, kSyncReplySize> EncodeSyncReply(std::int32_t code) {
  const auto bits = static_cast<std::uint32_t>(code);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

std::optional<std::int32_t> DecodeSyncReply(std::span<const std::uint8_t> reply) {
  if (reply.size() != kSyncReplySize) return std::nullopt;
  // The top byte is widened before its shift: shifted as int, a byte of 0x80 or more would
  // overflow.
  const std::uint32_t bits =
      reply[0] | (reply[1] << 8) | (reply[2] << 16) | (static_cast<std::uint32_t>(reply[3]) << 24);
  return static_cast<std::int32_t>(bits);
}

std::optional<std::vector<std::uint8_t>> EncodeHandOver(const std::vector<std::string>& params) {
  std::u16string units;
  for (const std::string& param : params) {
    const auto converted = Utf8ToUtf16(param);
    if (!converted) return std::nullopt;
    units += *converted;
    units += u"\r\n";
  }
  // Example: {"a"} becomes the units a, CR, LF and zero, eight bytes; no parameters give the zero
  // unit alone.
  units.push_back(u'\0');
  std::vector<std::uint8_t> message(units.size() * 2);
  PutUnits(units, message.data());
  return message;
}

std::optional<std::vector<std::string>> DecodeHandOver(std::span<const std::uint8_t> message) {
  if (message.size() < 2 || message.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  const std::size_t count = message.size() / 2;
  std::size_t i = 0;
  for (; i < count; ++i) {
    const char16_t unit = UnitAt(message, i);
    if (unit == 0) break;
    units.push_back(unit);
  }
  // Units after the first zero are ignored; a message with no zero unit is rejected whole.
  if (i == count) return std::nullopt;  // no final zero unit
  std::vector<std::string> params;
  std::size_t start = 0;
  while (start < units.size()) {
    const std::size_t end = units.find(u"\r\n", start);
    // A trailing parameter without CR LF is still taken: a sender's slip loses nothing.
    const std::size_t stop = end == std::u16string::npos ? units.size() : end;
    auto param = Utf16ToUtf8(std::u16string_view(units).substr(start, stop - start));
    if (!param) return std::nullopt;
    params.push_back(std::move(*param));
    // Each CR LF ends a parameter, so a, CR LF, CR LF gives "a" and then an empty parameter.
    start = end == std::u16string::npos ? units.size() : end + 2;
  }
  return params;
}

}  // namespace sdr::ipc
