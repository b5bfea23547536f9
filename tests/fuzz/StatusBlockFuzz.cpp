// libFuzzer target of the status-block reader: any 544 bytes in the shared block (a
// service of another version, a torn copy) decode without a crash, and what was decoded
// is written back the same way.

#include <cstdint>
#include <cstring>
#include <span>

#include "ipc/StatusBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sdr::ipc::StatusBlockBytes bytes{};
  std::memcpy(bytes.data(), data, size < bytes.size() ? size : bytes.size());
  const sdr::ipc::StatusBlock block = sdr::ipc::DecodeStatusBlock(bytes);
  if (block.server.size() > sdr::ipc::kServerFieldUnits) __builtin_trap();
  (void)block.ServerUtf8();
  const sdr::ipc::StatusBlock again =
      sdr::ipc::DecodeStatusBlock(sdr::ipc::EncodeStatusBlock(block));
  // Doubles compare bitwise: NaN payloads must survive too.
  const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  if (again.server != block.server || !same(again.offset, block.offset) ||
      !same(again.delay, block.delay) || !same(again.lastSynchronized, block.lastSynchronized) ||
      !same(again.nextSynchronization, block.nextSynchronization)) {
    __builtin_trap();
  }
  return 0;
}
