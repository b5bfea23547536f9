#pragma once
// The service program's command line: the four one-letter switches, the long options
// for people and scripts, and the administration commands that read and change the
// settings and the server list without the configuration program.

#include <string>
#include <vector>

namespace sdr::service {

enum class AdminCommand {
  None,
  Get,           // --get KEY
  Set,           // --set KEY=VALUE
  Settings,      // --settings
  Servers,       // --servers
  AddServer,     // --add-server HOST[:PORT] [--before HOST]
  RemoveServer,  // --remove-server HOST
  MoveServer,    // --move-server HOST up|down
  SetPassword,   // --set-password manual|socks (the password from standard input)
  Sync,          // --sync: synchronize now and wait for the result (root)
  Help,          // -h, --help
  Version,       // --version
};

struct CommandLine {
  bool stop = false;        // -s
  bool uninstall = false;   // -u
  bool install = false;     // -i
  bool start = false;       // -r
  bool foreground = false;  // --foreground: run the service loop in this terminal
  bool status = false;      // --status: print the last synchronization and exit
  bool json = false;        // --json, with --status
  AdminCommand admin = AdminCommand::None;
  std::string operand;  // KEY, KEY=VALUE, HOST[:PORT], manual|socks
  std::string second;   // up|down
  std::string before;   // --before HOST
  bool hasBefore = false;
  // Set when the long options cannot be understood; the program exits with 2.
  std::string usageError;
  // Every parameter as given, handed on when the program re-runs itself elevated.
  std::vector<std::string> parameters;
};

// Parsed with getopt_long: switches anywhere, letters may be combined ("-ir"). An
// unknown switch or option, a word that belongs to no option, a missing value or two
// commands at once are usage errors (the program exits with 2 and the usage line).
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The one-line synopsis shown with every usage error, and the text of --help.
std::string UsageLine();
std::string UsageText();

}  // namespace sdr::service
