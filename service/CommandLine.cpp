#include "service/CommandLine.h"

#include <array>
#include <string_view>

namespace sdr::service {
namespace {

struct LongOption {
  std::string_view name;
  AdminCommand command;
  int operands;
};

constexpr std::array<LongOption, 10> kAdminOptions = {{
    {"--get", AdminCommand::Get, 1},
    {"--set", AdminCommand::Set, 1},
    {"--settings", AdminCommand::Settings, 0},
    {"--servers", AdminCommand::Servers, 0},
    {"--add-server", AdminCommand::AddServer, 1},
    {"--remove-server", AdminCommand::RemoveServer, 1},
    {"--move-server", AdminCommand::MoveServer, 2},
    {"--set-password", AdminCommand::SetPassword, 1},
    {"--help", AdminCommand::Help, 0},
    {"--version", AdminCommand::Version, 0},
}};

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine result;
  if (!arguments.empty()) result.firstParameter = arguments.front();
  const auto fail = [&](std::string text) {
    if (result.usageError.empty()) result.usageError = std::move(text);
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-s") result.stop = true;
    if (argument == "-u") result.uninstall = true;
    if (argument == "-i") result.install = true;
    if (argument == "-r") result.start = true;
    if (argument.rfind("--", 0) != 0) continue;
    if (argument == "--foreground") {
      result.foreground = true;
    } else if (argument == "--status") {
      result.status = true;
    } else if (argument == "--json") {
      result.json = true;
    } else if (argument == "--before") {
      if (i + 1 >= arguments.size()) {
        fail("--before needs a server");
      } else {
        result.before = arguments[++i];
        result.hasBefore = true;
      }
    } else {
      const LongOption* option = nullptr;
      for (const LongOption& candidate : kAdminOptions) {
        if (candidate.name == argument) option = &candidate;
      }
      if (option == nullptr) {
        fail("unknown option " + argument);
        continue;
      }
      if (result.admin != AdminCommand::None) fail("give one command at a time");
      result.admin = option->command;
      if (i + option->operands >= arguments.size()) {
        fail(argument + " needs " + (option->operands == 2 ? "two values" : "a value"));
        break;
      }
      if (option->operands >= 1) result.operand = arguments[++i];
      if (option->operands >= 2) result.second = arguments[++i];
    }
  }
  if (result.json && !result.status) fail("--json goes with --status");
  if (result.hasBefore && result.admin != AdminCommand::AddServer) {
    fail("--before goes with --add-server");
  }
  if (result.admin != AdminCommand::None && result.status) fail("give one command at a time");
  return result;
}

std::string UsageText() {
  return "Usage: SdrService [option]\n"
         "\n"
         "Without options an interactive console opens (administrators only).\n"
         "\n"
         "  -i                          install the service\n"
         "  -u                          uninstall the service\n"
         "  -r                          start the service\n"
         "  -s                          stop the service\n"
         "  --foreground                run the service in this terminal\n"
         "  --status [--json]           the last and next synchronization\n"
         "  --get KEY                   print one setting\n"
         "  --set KEY=VALUE             change one setting\n"
         "  --settings                  all settings (passwords hidden)\n"
         "  --servers                   the NTP server list in its order\n"
         "  --add-server HOST[:PORT] [--before HOST]\n"
         "                              add a server at the end or above another\n"
         "  --remove-server HOST        remove a server\n"
         "  --move-server HOST up|down  move a server one place\n"
         "  --set-password manual|socks set a password read from standard input\n"
         "  --help                      this text\n"
         "  --version                   the program's version\n"
         "\n"
         "Exit codes: 0 done, 1 failure, 2 bad usage, 3 service not running,\n"
         "4 value refused.\n";
}

}  // namespace sdr::service
