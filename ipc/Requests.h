#pragma once
// Layouts of the messages that cross the pipes.
//   manual-synchronization request: exactly 512 bytes, the password as UTF-16LE code
//     units (at most 255), zero bytes up to the end;
//   its reply: exactly 4 bytes, the signed 32-bit little-endian sync result code;
//   instance hand-over: the parameters from the first on, each followed by CR LF, then
//     one zero code unit, all UTF-16LE (no parameters: the zero unit alone, 2 bytes).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/Catalogue.h"

namespace sdr::ipc {

inline constexpr std::size_t kMaxPasswordUnits = 255;
inline constexpr std::int32_t kSyncResultWrongPassword = 7;

using PasswordRequest = std::array<std::uint8_t, kPasswordRequestSize>;

// nullopt when the password is not valid UTF-8 or needs more than 255 code units.
std::optional<PasswordRequest> EncodePasswordRequest(std::string_view passwordUtf8);
// The password up to its first zero code unit (at most 256 units); nullopt unless the
// request has exactly 512 bytes.
std::optional<std::u16string> DecodePasswordRequest(std::span<const std::uint8_t> request);

std::array<std::uint8_t, kSyncReplySize> EncodeSyncReply(std::int32_t code);
// nullopt unless exactly 4 bytes.
std::optional<std::int32_t> DecodeSyncReply(std::span<const std::uint8_t> reply);

// nullopt when a parameter is not valid UTF-8.
std::optional<std::vector<std::uint8_t>> EncodeHandOver(const std::vector<std::string>& params);
// nullopt when the message is not whole code units, lacks the final zero unit, or
// carries invalid UTF-16.
std::optional<std::vector<std::string>> DecodeHandOver(std::span<const std::uint8_t> message);

}  // namespace sdr::ipc
