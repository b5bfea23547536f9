#pragma once
// Administration from the command line: settings and the server list through the one
// table of keys, with the same checks and named events as the configuration program.

#include <optional>
#include <string>
#include <string_view>

#include "service/CommandLine.h"

namespace sdr::service {

// Exit codes of the administration commands and --status.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotRunning = 3;
inline constexpr int kExitRefused = 4;

// Why a server name cannot be stored, or nothing when it can: a host name (letters,
// digits and hyphens in dot-separated labels), an IPv4 address or an IPv6 address.
std::optional<std::string> ServerNameError(std::string_view host);

// Runs command.admin (not None); prints to standard output, messages to standard error.
int RunAdminCommand(const CommandLine& command);

}  // namespace sdr::service
