#pragma once
// The one check of a server before it enters a list, whichever way it comes: the private
// list's import and add dialog, the common-list update and the bundled list, the command
// line. What the check refuses, no list holds, so the service never meets it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sdr::store {

inline constexpr int kMinPort = 1;
inline constexpr int kMaxPort = 65535;
inline constexpr int kMinStratum = 1;
inline constexpr int kMaxStratum = 15;
// Characters, as the tables' length checks count them.
inline constexpr std::size_t kMaxServerLength = 255;
inline constexpr std::size_t kMaxCountryLength = 255;

enum class ServerRefusal {
  EmptyServer,
  ServerTooLong,
  PortOutOfRange,
  StratumOutOfRange,
  CountryTooLong,
  // Not UTF-8 text, or a NUL character inside (server or country).
  InvalidText,
};

// Why the entry cannot enter a list; nothing when it can. The server is taken as given
// (callers trim what they read from files).
std::optional<ServerRefusal> CheckServerEntry(std::string_view server, std::int64_t port,
                                              std::int64_t stratum, std::string_view country);

// The reason in English, for the service's command line and log.
const char* RefusalText(ServerRefusal refusal);

}  // namespace sdr::store
