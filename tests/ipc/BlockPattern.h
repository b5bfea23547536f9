#pragma once
// Status blocks whose every byte depends on one number, so a copy mixed from two writes
// shows at once.

#include <cstdint>

#include "ipc/StatusBlock.h"

namespace sdr::test {

inline ipc::StatusBlock PatternBlock(std::uint64_t n) {
  ipc::StatusBlock block;
  block.server.assign(ipc::kServerFieldUnits, static_cast<char16_t>(u'A' + n % 26));
  const auto value = static_cast<double>(n);
  block.offset = value;
  block.delay = value;
  block.lastSynchronized = value;
  block.nextSynchronization = value;
  return block;
}

inline bool IsPatternBlock(const ipc::StatusBlock& block) {
  const auto n = static_cast<std::uint64_t>(block.offset);
  return block == PatternBlock(n);
}

}  // namespace sdr::test
