/*
 * Carries out the service's command-line administration. Help and version print at once, and
 * --sync asks the running service for a run. Every other command opens the store, reports any file
 * the store rebuilt, and dispatches. Changes are written through the store and recorded in the
 * event log, plus the journal for the real root. Whether the service runs is judged by whether its
 * status FIFO has a reader. Each path ends with a kExit code that becomes the process's exit
 * status.
 */
#include "service/AdminCommands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Version.h"
#include "common/DateTime.h"
#include "common/Paths.h"
#include "common/SettingsKeys.h"
#include "common/SystemMessage.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "platform/UniqueFd.h"
#include "service/AdminSync.h"
#include "service/Journal.h"
#include "service/LogEvent.h"
#include "service/Synchronization.h"
#include "store/NtpServerList.h"
#include "store/Repair.h"
#include "store/StoreError.h"
#include "store/SvcSdrDB.h"
#include "store/TimeUtils.h"

namespace sdr::service {
namespace {

// A request that was understood but not carried out: the reason goes to standard error and the
// status is kExitRefused.
int Refuse(const std::string& text) {
  std::fprintf(stderr, "SdrService: %s\n", text.c_str());
  return kExitRefused;
}

int Usage(const std::string& text) {
  std::fprintf(stderr, "SdrService: %s\n%s\nTry 'SdrService --help'.\n", text.c_str(),
               UsageLine().c_str());
  return kExitUsage;
}

// The service owns its named events while it runs: a FIFO with no reader is a service
// that is not running.
bool ServiceListening() {
  const std::string path = ipc::NamedEventPath(ipc::kStatusChangedEvent).string();
  // Opening a FIFO for writing without blocking fails (ENXIO) when no process has it open for
  // reading, so a descriptor held here means a reader exists. O_NOFOLLOW refuses a link in the
  // FIFO's place, and the descriptor closes at once.
  return static_cast<bool>(
      platform::UniqueFd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW)));
}

void NoteNotRunning() {
  std::fprintf(stderr,
               "SdrService: the service is not running; the change takes effect when it starts\n");
}

// ISO 8601 in UTC, to the millisecond; 0 is no time at all.
std::string IsoUtc(TDateTime utc) {
  if (utc == 0) return "never";
  const DateTimeFields f = DecodeDateTime(utc);
  // Forty bytes hold the 24 characters of a four-digit-year time and the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", f.year, f.month, f.day,
                f.hour, f.minute, f.second, f.millisecond);
  return text;
}

// A change is an event-log record and, for the machine's own database (not a relocated
// test or demo root), a journal entry.
void Record(const std::string& text, ServiceLog& log, store::TSdrDataBase& db) {
  log.Event(text, db);
  if (paths::Root() == "/") SendChangeToJournal(text);
}

// The value as a person reads it: booleans as true/false, secrets only as set or not.
std::string Shown(const settings::Key& key, store::TSdrDataBase& db) {
  switch (key.type) {
    case settings::Type::Secret: {
      // The secrets are told apart by the key's address: the manual password has its own test, and
      // any other secret is checked as the SOCKS password, shown as set when it is not empty.
      const bool set = &key == &settings::keys::ManualPassword ? db.HasManualPassword()
                                                               : !db.ReadSocksPassword().empty();
      return set ? "(set)" : "(not set)";
    }
    case settings::Type::Bool:
      return db.ReadBool(key) ? "true" : "false";
    case settings::Type::Float:
      // The times the service keeps: the installation in local time, the rest in UTC.
      if (&key == &settings::keys::InstallTime) {
        const TDateTime local = db.ReadFloat(key.name, 0);
        // The installation time is stored in local time and converted to UTC for printing; 0 stays
        // 0, so it shows as "never" rather than as a zone-shifted zero.
        return IsoUtc(local == 0 ? 0 : store::LocalToUniversal(local));
      }
      if (&key == &settings::keys::LastSynchronized || &key == &settings::keys::LastEventLogTime ||
          &key == &settings::keys::LastServerLogTime || &key == &settings::keys::LastTimeLogTime) {
        return IsoUtc(db.ReadFloat(key.name, 0));
      }
      return db.ReadString(key);
    case settings::Type::Integer:
      // Seconds since 1970 (the list's own time stamp, no zone): a date like the others.
      if (&key == &settings::keys::CommonServerTime) {
        const std::int64_t seconds = db.ReadInteger(key);
        // The stored seconds become milliseconds for the conversion; 86400, for example, becomes
        // 86400000 ms.
        return seconds == 0 ? std::string("never") : IsoUtc(DateTimeFromUnixMs(seconds * 1000));
      }
      return db.ReadString(key);
    default:
      return db.ReadString(key);
  }
}

// Tells the running service through the store's setting write; a service that is not
// running reads the settings when it starts, and the administrator is told so.
void TellService(settings::Signal signal) {
  // A service with no reader on its FIFO cannot be signalled; the administrator is told the change
  // waits for its start.
  if (!ServiceListening()) {
    NoteNotRunning();
    return;
  }
  if (ipc::SetSettingEvent(signal)) return;
  // ENOENT or ENXIO here means the FIFO vanished or lost its reader after the check above, which
  // is treated the same as a stopped service.
  if (errno == ENOENT || errno == ENXIO) {
    NoteNotRunning();
  } else {
    std::fprintf(stderr, "SdrService: the service was not told: %s\n",
                 SystemMessage(errno).c_str());
  }
}

const settings::Key* KeyOrNull(const std::string& name) {
  // An unknown name is reported here, so callers only map null to kExitUsage.
  const settings::Key* key = settings::FindKey(name);
  if (key == nullptr) std::fprintf(stderr, "SdrService: no setting named %s\n", name.c_str());
  return key;
}

int Get(const std::string& name, store::TSdrDataBase& db) {
  const settings::Key* key = KeyOrNull(name);
  if (key == nullptr) return kExitUsage;
  std::printf("%s\n", Shown(*key, db).c_str());
  return kExitDone;
}

int Set(const std::string& assignment, ServiceLog& log, store::TSdrDataBase& db) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string::npos) return Usage("--set takes KEY=VALUE");
  const settings::Key* key = KeyOrNull(assignment.substr(0, equals));
  if (key == nullptr) return kExitUsage;
  // The key's own name is used from here on for the output and the log.
  const std::string name(key->name);
  // What configuration management reports as "changed" or "ok".
  const std::string before = Shown(*key, db);
  store::SettingWrite written;
  try {
    // TellService is handed to the store as the way to signal the running service;
    // written.signalled says which signal, if any, was used.
    written = db.WriteSetting(*key, assignment.substr(equals + 1), TellService);
  } catch (const store::StoreError& error) {
    return Refuse(error.what());
  }
  if (written.Refused()) return Refuse(written.error);
  // An unchanged value is reported but not recorded, so repeated runs with the same value leave no
  // log entries.
  if (!written.changed) {
    std::printf("%s unchanged: %s\n", name.c_str(), before.c_str());
    return kExitDone;
  }
  std::printf("%s changed: %s -> %s\n", name.c_str(), before.c_str(), Shown(*key, db).c_str());
  // The record carries written.stored, the value as the store kept it, not the typed text.
  Record("Command line: " + name + " = " + written.stored, log, db);
  // A change without an event reaches a running service at its next read; one that is
  // not running takes every change when it starts.
  if (written.signalled == settings::Signal::None && !ServiceListening()) NoteNotRunning();
  return kExitDone;
}

int Settings(store::TSdrDataBase& db) {
  for (const settings::Key* key : settings::AllKeys()) {
    // One KEY=VALUE line per key, in AllKeys order, with values formatted by Shown.
    std::printf("%s=%s\n", std::string(key->name).c_str(), Shown(*key, db).c_str());
  }
  return kExitDone;
}

int Servers(store::TSdrDataBase& db) {
  for (const store::NtpServerRow& row : db.NtpServers()) {
    // One line per server in list order: name, a tab, then the port.
    std::printf("%s\t%d\n", row.server.c_str(), row.port);
  }
  return kExitDone;
}

struct HostPort {
  std::string host;
  // 123 is the port used when none is given.
  int port = 123;
};

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; an IPv6 address without brackets has no port.
std::optional<HostPort> ParseHostPort(const std::string& text, std::string& error) {
  HostPort result;
  std::string portText;
  // Bracketed form: "[::1]:124" gives host ::1 and port text 124, while "[::1]" gives host ::1 and
  // no port text.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
      error = "missing ] in " + text;
      return std::nullopt;
    }
    result.host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        error = "unexpected text after ] in " + text;
        return std::nullopt;
      }
      portText = text.substr(close + 2);
    }
  } else if (const std::size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    // Exactly one colon means HOST:PORT. Two or more, as in "::1", mean an unbracketed IPv6
    // address, which is kept whole with port 123.
    result.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  } else {
    result.host = text;
  }
  // "[]" and ":124" both end here. An empty text does too, which ensures text.back() below is
  // never read on an empty string.
  if (result.host.empty()) {
    error = "the server name is empty";
    return std::nullopt;
  }
  // A trailing colon with nothing after it, such as "host:", is checked as well, so it is refused
  // rather than silently taking 123.
  if (!portText.empty() || text.back() == ':') {
    int port = 0;
    const auto [end, rc] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars must consume the whole text: "12a" stops short and "99999" is out of range, so
    // both are refused.
    if (portText.empty() || rc != std::errc() || end != portText.data() + portText.size() ||
        port < 1 || port > 65535) {
      error = "PORT takes a whole number from 1 to 65535, not " + portText;
      return std::nullopt;
    }
    result.port = port;
  }
  return result;
}

// --sync: the result code of a run the service starts now, in words; 0 only when it
// synchronized.
int Sync() {
  // Only root may ask, judged by the effective user.
  if (geteuid() != 0) {
    std::fprintf(stderr, "SdrService: --sync is for root\n");
    return kExitFailure;
  }
  const std::optional<std::int32_t> code = RequestAdminSync();
  if (!code) {
    // No socket or no listener is reported as a service that is not running; any other errno is a
    // failure to answer.
    if (errno == ENOENT || errno == ECONNREFUSED) {
      std::fprintf(stderr, "SdrService: the service is not running\n");
      return kExitNotRunning;
    }
    std::fprintf(stderr, "SdrService: the service did not answer: %s\n",
                 SystemMessage(errno).c_str());
    return kExitFailure;
  }
  const char* text = "unknown result";
  switch (*code) {
    case kSyncOk:
      text = "synchronized";
      break;
    case kSyncStillRunning:
      text = "a synchronization is running already";
      break;
    case kSyncNotStarted:
      text = "not started (is the server list empty?)";
      break;
    case kSyncNoConnection:
      text = "no network connection";
      break;
    case kSyncFailed:
      text = "no server gave a usable answer";
      break;
    case kSyncWaitTimeout:
      text = "no result in time; the synchronization goes on";
      break;
    default:
      break;
  }
  // Only success goes to standard output without the prefix. Every other code, known or not, goes
  // to standard error and ends with kExitFailure.
  std::FILE* out = *code == kSyncOk ? stdout : stderr;
  std::fprintf(out, "%s%s (result code %d)\n", *code == kSyncOk ? "" : "SdrService: ", text,
               static_cast<int>(*code));
  return *code == kSyncOk ? kExitDone : kExitFailure;
}

int AddServer(const CommandLine& command, ServiceLog& log, store::TSdrDataBase& db) {
  std::string error;
  const std::optional<HostPort> target = ParseHostPort(command.operand, error);
  if (!target) return Refuse(error);
  if (const std::optional<std::string> bad = ServerNameError(target->host)) return Refuse(*bad);
  // Servers are matched by host alone, so the same host with another port counts as already
  // listed.
  if (store::FindNtpServerRow(db, target->host)) {
    return Refuse(target->host + " is in the list already");
  }
  std::optional<std::int64_t> above;
  // With --before, the new row goes above the named server; otherwise above stays empty when
  // handed to the store.
  if (command.hasBefore) {
    above = store::FindNtpServerRow(db, command.before);
    if (!above) return Refuse("no server " + command.before + " in the list");
  }
  try {
    store::InsertNtpServerRow(db, above, target->host, target->port);
  } catch (const store::StoreError& e) {
    return Refuse(e.what());
  }
  // Said as it was given: a port other than 123 belongs to the name.
  const std::string shown =
      target->port == 123 ? target->host
                          : (target->host.find(':') != std::string::npos ? "[" + target->host + "]"
                                                                         : target->host) +
                                ":" + std::to_string(target->port);
  Record("Command line: server added: " + shown, log, db);
  std::printf("%s added\n", shown.c_str());
  // Nothing is signalled for list changes; only a stopped service gets a note.
  if (!ServiceListening()) NoteNotRunning();
  return kExitDone;
}

int RemoveServer(const std::string& host, ServiceLog& log, store::TSdrDataBase& db) {
  const std::optional<std::int64_t> id = store::FindNtpServerRow(db, host);
  if (!id) return Refuse("no server " + host + " in the list");
  // The row is removed by the id found for its host, so only that one entry goes.
  store::RemoveNtpServerRow(db, *id);
  Record("Command line: server removed: " + host, log, db);
  std::printf("%s removed\n", host.c_str());
  if (!ServiceListening()) NoteNotRunning();
  return kExitDone;
}

int MoveServer(const std::string& host, const std::string& direction, ServiceLog& log,
               store::TSdrDataBase& db) {
  if (direction != "up" && direction != "down") return Usage("--move-server takes up or down");
  const std::optional<std::int64_t> id = store::FindNtpServerRow(db, host);
  if (!id) return Refuse("no server " + host + " in the list");
  // A false return means the server is already at the end it was to move towards.
  if (!store::MoveNtpServerRow(db, *id, direction == "up")) {
    return Refuse(host + " cannot move " + direction + ": it is " +
                  (direction == "up" ? "first" : "last") + " in the list already");
  }
  Record("Command line: server moved " + direction + ": " + host, log, db);
  std::printf("%s moved %s\n", host.c_str(), direction.c_str());
  if (!ServiceListening()) NoteNotRunning();
  return kExitDone;
}

// One line from standard input, without echo on a terminal: never an argument, where
// every user of the machine could read it.
std::optional<std::string> ReadSecretLine() {
  termios saved{};
  // Echo is switched off only when standard input is a terminal whose settings could be read, so
  // those same settings can be put back afterwards. Piped input is read as it is.
  const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed before the prompt appears.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fprintf(stderr, "Password: ");
  }
  std::string line;
  // End of input with nothing read gives no password. An empty line ended with Enter gives an
  // empty password, which is stored as such.
  const bool read = static_cast<bool>(std::getline(std::cin, line)) || !line.empty();
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!read) return std::nullopt;
  // A line ending in CR LF leaves its CR out of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int SetPassword(const std::string& which, ServiceLog& log, store::TSdrDataBase& db) {
  if (which != "manual" && which != "socks") return Usage("--set-password takes manual or socks");
  const std::optional<std::string> password = ReadSecretLine();
  if (!password) return Usage("no password on standard input");
  if (which == "manual") {
    db.SetManualPassword(*password);
  } else {
    db.SetSocksPassword(*password);
  }
  // The record names only which password changed, never its text.
  Record(std::string("Command line: ") +
             std::string(which == "manual" ? settings::keys::ManualPassword.name
                                           : settings::keys::SocksPassword.name) +
             " changed",
         log, db);
  return kExitDone;
}

}  // namespace

// Any text inet_pton accepts as IPv4 or IPv6 passes at once. Anything else must be a host name of
// dot-separated labels made of letters, digits and hyphens, 1 to 63 characters each, with no label
// starting or ending in a hyphen, and at most 253 characters once one trailing dot is dropped.
std::optional<std::string> ServerNameError(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::nullopt;
  }
  const std::string refused = "not a host name or IP address: " + text;
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // fully qualified
  if (name.empty() || name.size() > 253) return refused;
  bool allDigitsAndDots = true;
  std::size_t start = 0;
  // After the last label, end is name.size() and start becomes one past it, which ends the loop. A
  // doubled dot, or a second trailing dot, yields an empty label and is refused.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return refused;
    }
    for (const char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-') return refused;
      if (!digit) allDigitsAndDots = false;
    }
    start = end + 1;
  }
  // "1.2.3.256" or "1.2" is a broken address, not a name.
  if (allDigitsAndDots) return refused;
  return std::nullopt;
}

int RunAdminCommand(const CommandLine& command) {
  // Parse errors are reported before any command runs.
  if (!command.usageError.empty()) return Usage(command.usageError);
  if (command.admin == AdminCommand::Help) {
    std::printf("%s", UsageText().c_str());
    return kExitDone;
  }
  if (command.admin == AdminCommand::Version) {
    std::printf("SdrService %s\n", SDR_VERSION);
    return kExitDone;
  }
  // --sync opens no store; it only talks to the running service.
  if (command.admin == AdminCommand::Sync) return Sync();
  std::unique_ptr<store::TSdrDataBase> db;
  try {
    // Opening the store may throw, for example when its files cannot be opened, hence the hint
    // about rights.
    db = std::make_unique<store::TSdrDataBase>();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "SdrService: %s (administrator rights needed)\n", error.what());
    return kExitFailure;
  }
  // The command's own log: no console or journal echo, only the event log.
  ServiceLog log;
  // A damaged file this command found and rebuilt: in the event log, the journal and on
  // standard error.
  for (const store::repair::RebuildResult& result : store::repair::TakeRebuilds()) {
    const std::string line = store::repair::Summary(result);
    std::fprintf(stderr, "SdrService: %s\n", line.c_str());
    // Rebuilds are recorded in the database just opened, before the command's own change.
    Record(line, log, *db);
  }
  try {
    switch (command.admin) {
      case AdminCommand::Get:
        return Get(command.operand, *db);
      case AdminCommand::Set:
        return Set(command.operand, log, *db);
      case AdminCommand::Settings:
        return Settings(*db);
      case AdminCommand::Servers:
        return Servers(*db);
      case AdminCommand::AddServer:
        return AddServer(command, log, *db);
      case AdminCommand::RemoveServer:
        return RemoveServer(command.operand, log, *db);
      case AdminCommand::MoveServer:
        return MoveServer(command.operand, command.second, log, *db);
      case AdminCommand::SetPassword:
        return SetPassword(command.operand, log, *db);

      default:
        break;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "SdrService: %s\n", error.what());
    return kExitFailure;
  }
  // A command kind with no case above is answered as a usage error.
  return kExitUsage;
}

}  // namespace sdr::service
