#pragma once
// The service's side of the manual-synchronization queue.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

// A request of exactly 512 bytes carries a password; a right one starts a run and waits
// for its result code, a wrong one gets 7. Any other size is logged and gets no reply.
std::optional<std::vector<std::uint8_t>> OnPipeRequest(std::span<const std::uint8_t> request,
                                                       store::TSdrDataBase& db);
void OnPipeError(int error, std::string_view operation, store::TSdrDataBase& db);

}  // namespace sdr::service
