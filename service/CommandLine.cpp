/*
 * Turns the program's argument list into a CommandLine using getopt_long. One-letter switches
 * cover install, uninstall, start and stop; long options cover the rest, with at most one
 * administration command and its operand. The parse runs in two passes: the loop sets flags, the
 * command and its value as getopt_long returns them, then the words left over and the combinations
 * of options are checked. An error never stops the parse, and only its first message is kept in
 * usageError. UsageLine and UsageText give the synopsis and help that go with these rules.
 */
#include "service/CommandLine.h"

#include <getopt.h>

namespace sdr::service {
namespace {

// Long options without a short form get values past the letters' range.
enum : int {
  kForeground = 256,
  kStatus,
  kJson,
  kBefore,
  kGet,
  kSet,
  kSettings,
  kServers,
  kAddServer,
  kRemoveServer,
  kMoveServer,
  kSetPassword,
  kSync,
  kVersion,
};

// The table ends with an all-zero entry, as getopt_long requires. A null flag pointer makes
// getopt_long return the entry's val, so each long option arrives in the loop as its enum value,
// or as 'h' for --help.
constexpr option kOptions[] = {
    {"foreground", no_argument, nullptr, kForeground},
    {"status", no_argument, nullptr, kStatus},
    {"json", no_argument, nullptr, kJson},
    {"before", required_argument, nullptr, kBefore},
    {"get", required_argument, nullptr, kGet},
    {"set", required_argument, nullptr, kSet},
    {"settings", no_argument, nullptr, kSettings},
    {"servers", no_argument, nullptr, kServers},
    {"add-server", required_argument, nullptr, kAddServer},
    {"remove-server", required_argument, nullptr, kRemoveServer},
    {"move-server", required_argument, nullptr, kMoveServer},
    {"set-password", required_argument, nullptr, kSetPassword},
    {"sync", no_argument, nullptr, kSync},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Maps a value returned by getopt_long to the command it selects. Anything that is not a command,
// such as kStatus or 'i', gives None, and callers use None to tell commands from other options.
AdminCommand CommandOf(int value) {
  switch (value) {
    case kGet:
      return AdminCommand::Get;
    case kSet:
      return AdminCommand::Set;
    case kSettings:
      return AdminCommand::Settings;
    case kServers:
      return AdminCommand::Servers;
    case kAddServer:
      return AdminCommand::AddServer;
    case kRemoveServer:
      return AdminCommand::RemoveServer;
    case kMoveServer:
      return AdminCommand::MoveServer;
    case kSetPassword:
      return AdminCommand::SetPassword;
    case kSync:
      return AdminCommand::Sync;
    case 'h':
      return AdminCommand::Help;
    case kVersion:
      return AdminCommand::Version;
    default:
      return AdminCommand::None;
  }
}

// Names an option for a message: the long form when the table has the value, e.g. kBefore gives
// "--before" and 'h' gives "--help"; otherwise a dash and the letter, e.g. 'x' gives "-x".
std::string OptionName(int value) {
  for (const option& o : kOptions) {
    if (o.name != nullptr && o.val == value) return std::string("--") + o.name;
  }
  return "-" + std::string(1, static_cast<char>(value));
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine result;
  result.parameters = arguments;
  // Keeps only the first error, so later checks cannot hide the message the line failed on first.
  const auto fail = [&](std::string text) {
    if (result.usageError.empty()) result.usageError = std::move(text);
  };

  // getopt_long wants argv as the program got it: a name first, writable strings.
  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.emplace_back("SdrService");
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken only after storage is complete, so no later insert moves the strings.
  // storage must outlive the whole parse, including the words read after the loop.
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The count includes the program name but not the closing null pointer.
  const int argc = static_cast<int>(storage.size());

  // The parser's state is global: start afresh for every line, and report errors here.
  optind = 0;
  opterr = 0;
  // A leading ':' tells a missing value apart from an unknown option.
  for (;;) {
    int index = -1;
    // Letters i, u, r and s come back as themselves, long options as their table values, and h as
    // 'h'. The parse ends at -1.
    const int value = getopt_long(argc, argv.data(), ":hiurs", kOptions, &index);
    if (value == -1) break;
    switch (value) {
      case 'i':
        result.install = true;
        break;
      case 'u':
        result.uninstall = true;
        break;
      case 'r':
        result.start = true;
        break;
      case 's':
        result.stop = true;
        break;
      case kForeground:
        result.foreground = true;
        break;
      case kStatus:
        result.status = true;
        break;
      case kJson:
        result.json = true;
        break;
      case kBefore:
        result.before = optarg;
        result.hasBefore = true;
        break;
      case ':':
        // For a long option the parser puts the option's value in optopt, so the message names it,
        // e.g. "--get needs a value". When optopt is 0, the word the parser last consumed is
        // quoted instead.
        fail((optopt != 0 ? OptionName(optopt) : std::string(argv[optind - 1])) + " needs a value");
        // The command is recorded even without its value, so the checks after the loop judge the
        // line by the command that was meant. Their messages are dropped because this one came
        // first.
        if (CommandOf(optopt) != AdminCommand::None) result.admin = CommandOf(optopt);
        break;
      case '?':
        // An unknown letter is named from optopt. When optopt is 0, as for an unknown long option,
        // the parser's last word is quoted.
        fail("unknown option " + (optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt))
                                              : std::string(argv[optind - 1])));
        break;
      default: {
        const AdminCommand command = CommandOf(value);
        if (command == AdminCommand::None) {
          fail("unknown option " + std::string(argv[optind - 1]));
          break;
        }
        // A second command, e.g. "--get a --settings", is an error, and the later command still
        // replaces the earlier one.
        if (result.admin != AdminCommand::None) fail("give one command at a time");
        result.admin = command;
        // optarg is null for commands without a value, such as --sync or --help, so operand stays
        // empty.
        if (optarg != nullptr) result.operand = optarg;
        break;
      }
    }
  }
  // Words that belong to no option: only --move-server takes a second value.
  // getopt_long moved them behind the options in argv (not in the strings' own order).
  std::vector<std::string> words(argv.begin() + optind, argv.begin() + argc);
  // For example, "--move-server ntp1 up" leaves ntp1 in operand and "up" as the only word, which
  // becomes second. Without a word, operand is cleared and the command is left without its host.
  if (result.admin == AdminCommand::MoveServer) {
    if (words.empty()) {
      fail("--move-server needs two values");
      result.operand.clear();
    } else {
      result.second = words.front();
      words.erase(words.begin());
    }
  }
  // Only the first unexpected word is named.
  if (!words.empty()) fail("unexpected argument " + words.front());

  // These checks run after the loop, so an error found while parsing wins over them. For example,
  // "-i --status" fails here, and so does "--json" without --status.
  const bool switches = result.install || result.uninstall || result.start || result.stop;
  if (result.json && !result.status) fail("--json goes with --status");
  if (result.hasBefore && result.admin != AdminCommand::AddServer) {
    fail("--before goes with --add-server");
  }
  if (result.admin != AdminCommand::None && result.status) fail("give one command at a time");
  if (switches && (result.admin != AdminCommand::None || result.status || result.foreground)) {
    fail("the switches -i, -u, -r and -s go with no other option");
  }
  return result;
}

// The synopsis shown with every usage error and at the head of UsageText.
std::string UsageLine() {
  return "Usage: SdrService [-i] [-u] [-r] [-s] [--foreground | --status [--json] | COMMAND]";
}

std::string UsageText() {
  return UsageLine() +
         "\n"
         "\n"
         "Without options an interactive console opens (administrators only).\n"
         "\n"
         "  -i                          install the service\n"
         "  -u                          uninstall the service\n"
         "  -r                          start the service\n"
         "  -s                          stop the service\n"
         "  --foreground                run the service in this terminal\n"
         "  --status [--json]           the last and next synchronization\n"
         "  --sync                      synchronize now and wait for the result (root)\n"
         "  --get KEY                   print one setting\n"
         "  --set KEY=VALUE             change one setting\n"
         "  --settings                  all settings (passwords hidden, times in UTC)\n"
         "  --servers                   the NTP server list in its order\n"
         "  --add-server HOST[:PORT] [--before HOST]\n"
         "                              add a server at the end or above another\n"
         "  --remove-server HOST        remove a server\n"
         "  --move-server HOST up|down  move a server one place\n"
         "  --set-password manual|socks set a password read from standard input\n"
         "  -h, --help                  this text\n"
         "  --version                   the program's version\n"
         "\n"
         "Exit codes: 0 done, 1 failure, 2 bad usage, 3 service not running,\n"
         "4 value refused.\n";
}

}  // namespace sdr::service
