/*
 * Builds the console's key map and the two prompting actions that need more than one call. Each
 * key's lambda calls a service function with the server's log, or asks through the terminal for
 * its values and then runs one synchronization, or starts or stops the console's NTP server. The
 * map holds references to the server, terminal and database, so these must outlive it.
 * ParseTimeout turns the typed time-out into milliseconds and falls back to the default on any
 * unreadable text.
 */
#include "service/ConsoleActions.h"

#include <cstdlib>
#include <string>

#include "service/Console.h"
#include "service/SvcUtils.h"
#include "service/Synchronization.h"
#include "service/TimeServer.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {
namespace {

constexpr int kDefaultTimeoutMs = 5000;

// A whole, positive number of milliseconds; anything else gives the default.
int ParseTimeout(const std::string& text) {
  if (text.empty()) return kDefaultTimeoutMs;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Text counts only if every character was read and the value fits a positive int. For example,
  // "250" gives 250, while "12ms", "0" and "-5" give 5000.
  if (end == text.c_str() || *end != '\0' || value <= 0 || value > 0x7FFFFFFF) {
    return kDefaultTimeoutMs;
  }
  return static_cast<int>(value);
}

}  // namespace

void ConsoleTestSynchronization(const RawTerminal& terminal, SyncRecords& records, ServiceLog& log,
                                store::TSdrDataBase& db) {
  const std::string server = terminal.ReadLine("Server: ");
  const std::string port = terminal.ReadLine("Port: ");
  const int timeout = ParseTimeout(terminal.ReadLine("Timeout (5000): "));
  // The console's exchange goes without proxy and without the IPv4 preference; it
  // corrects the clock as a run would.
  SyncSettings settings;
  // Every other setting keeps its default; ReadCorrectionSettings then adds only the correction
  // settings from the database.
  settings.timeoutMs = timeout;
  ReadCorrectionSettings(log, db, settings);
  SynchronizeWithServer(server, port, settings, records, log, db);
}

void ConsoleStartTimeServer(const RawTerminal& terminal, NtpServer& server,
                            store::TSdrDataBase& db) {
  NtpServerParams params;
  params.bindAddress = terminal.ReadLine("Bind to (0.0.0.0): ");
  // An empty answer takes the default shown in the prompt, for both the bind address and the port.
  if (params.bindAddress.empty()) params.bindAddress = "0.0.0.0";
  params.port = terminal.ReadLine("Port (123): ");
  if (params.port.empty()) params.port = "123";
  params.stratum = 3;
  params.useIPv6 = false;
  params.useIPv4 = true;
  server.Start(params, db);
}

std::map<char, std::function<void()>> ConsoleActions(NtpServer& server, const RawTerminal& terminal,
                                                     store::TSdrDataBase& db) {
  // Every line goes through the console's server's log.
  ServiceLog& log = server.Log();
  return {
      {'h', [&log] { ShowConsoleOptions(log); }},
      {'i', [&log] { ServiceInstall(log); }},
      {'u', [&log] { ServiceUninstall(log); }},
      {'a', [&log] { ServiceSetStartType(true, log); }},
      {'m', [&log] { ServiceSetStartType(false, log); }},
      {'r', [&log] { ServiceStart(log); }},
      {'s', [&log] { ServiceStop(log); }},
      {'t', [&server, &terminal,
             &db] { ConsoleTestSynchronization(terminal, server.Records(), server.Log(), db); }},
      {'v', [&server, &terminal, &db] { ConsoleStartTimeServer(terminal, server, db); }},
      {'o', [&server, &db] { server.Stop(db); }},
  };
}

}  // namespace sdr::service
