/*
 * Converts the status block between its struct form and the fixed 544-byte layout in the header,
 * writing every multibyte value low byte first whatever the host's order. The server name is kept
 * as UTF-16 and cut to fit the field on encode, while the UTF-8 accessors serve the programs' own
 * text.
 */
#include "ipc/StatusBlock.h"

#include <bit>
#include <cstring>

#include "common/Unicode.h"

namespace sdr::ipc {
namespace {

constexpr std::size_t kOffsetField = 512;
constexpr std::size_t kDelayField = 520;
constexpr std::size_t kLastField = 528;
constexpr std::size_t kNextField = 536;

// The double's bits are copied as they are and written least significant byte first.
void PutDouble(std::uint8_t* at, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

double GetDouble(const std::uint8_t* at) {
  std::uint64_t bits = 0;
  // Reading from byte 7 down puts byte 0 in the lowest position, mirroring PutDouble.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | at[i];
  return std::bit_cast<double>(bits);
}

}  // namespace

std::string StatusBlock::ServerUtf8() const {
  std::u16string_view units(server);
  // find gives npos when there is no zero, so the view ends at 256 units or the first zero,
  // whichever comes first.
  units = units.substr(0, std::min(units.find(u'\0'), kServerFieldUnits));
  if (auto text = Utf16ToUtf8(units)) return *text;
  // An unpaired surrogate from a foreign writer: keep what is readable.
  std::string out;
  for (const char16_t unit : units) {
    // Each surrogate unit is replaced alone and every other unit converted alone, so one bad unit
    // spoils only itself.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\xEF\xBF\xBD";
    } else if (auto one = Utf16ToUtf8(std::u16string_view(&unit, 1))) {
      out += *one;
    }
  }
  return out;
}

bool StatusBlock::SetServerUtf8(std::string_view name) {
  auto units = Utf8ToUtf16(name);
  if (!units || units->size() > kServerFieldUnits) return false;
  server = std::move(*units);
  return true;
}

StatusBlockBytes EncodeStatusBlock(const StatusBlock& block) {
  StatusBlockBytes bytes{};
  // Example: 300 units with a high surrogate at index 255 are cut to 255, leaving that slot's
  // bytes zero.
  std::size_t units = std::min(block.server.size(), kServerFieldUnits);
  // Cutting between the two halves of a pair would leave an unpaired surrogate.
  if (units < block.server.size() && units > 0 && block.server[units - 1] >= 0xD800 &&
      block.server[units - 1] <= 0xDBFF) {
    --units;
  }
  for (std::size_t i = 0; i < units; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(block.server[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(block.server[i] >> 8);
  }
  PutDouble(&bytes[kOffsetField], block.offset);
  PutDouble(&bytes[kDelayField], block.delay);
  PutDouble(&bytes[kLastField], block.lastSynchronized);
  PutDouble(&bytes[kNextField], block.nextSynchronization);
  return bytes;
}

StatusBlock DecodeStatusBlock(std::span<const std::uint8_t, kStatusBlockSize> bytes) {
  StatusBlock block;
  // A full 256-unit field needs no zero terminator.
  for (std::size_t i = 0; i < kServerFieldUnits; ++i) {
    const auto unit = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (unit == 0) break;
    block.server.push_back(unit);
  }
  block.offset = GetDouble(&bytes[kOffsetField]);
  block.delay = GetDouble(&bytes[kDelayField]);
  block.lastSynchronized = GetDouble(&bytes[kLastField]);
  block.nextSynchronization = GetDouble(&bytes[kNextField]);
  return block;
}

}  // namespace sdr::ipc
