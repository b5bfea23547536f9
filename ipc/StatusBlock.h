#pragma once
// The 544-byte status block: little-endian, no padding.
//   0  512  server: UTF-16LE code units, rest zero
//   512  8  offset of the last synchronization, seconds (double)
//   520  8  round-trip delay, seconds (double)
//   528  8  last synchronization, date-time number UTC, 0 = none
//   536  8  next synchronization, date-time number UTC, 0 = automatic off

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ipc/Catalogue.h"

namespace sdr::ipc {

inline constexpr std::size_t kServerFieldUnits = 256;

struct StatusBlock {
  std::u16string server;  // at most kServerFieldUnits code units
  double offset = 0;
  double delay = 0;
  double lastSynchronized = 0;
  double nextSynchronization = 0;

  // UTF-8 views of the server field for the programs' own text.
  std::string ServerUtf8() const;
  // False (field unchanged) when the name is not valid UTF-8 or needs more than 256
  // code units.
  bool SetServerUtf8(std::string_view name);

  bool operator==(const StatusBlock&) const = default;
};

using StatusBlockBytes = std::array<std::uint8_t, kStatusBlockSize>;

// The writer fills the whole block; a server text longer than the field is cut at 256
// code units (never inside a surrogate pair).
StatusBlockBytes EncodeStatusBlock(const StatusBlock& block);
// The server is read up to the first zero code unit or the end of the field.
StatusBlock DecodeStatusBlock(std::span<const std::uint8_t, kStatusBlockSize> bytes);

}  // namespace sdr::ipc
