#include "service/ProgramEntry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ipc/RunAdmin.h"
#include "ipc/kvUserUtils.h"
#include "platform/ServiceControl.h"
#include "service/AdminCommands.h"
#include "service/CommandLine.h"
#include "service/Console.h"
#include "service/ConsoleActions.h"
#include "service/DatabaseFile.h"
#include "service/LineLimiter.h"
#include "service/LogEvent.h"
#include "service/ServiceMain.h"
#include "service/StatusCommand.h"
#include "service/SvcUtils.h"
#include "service/TimeServer.h"
#include "store/SvcSdrDB.h"

namespace sdr::service {
namespace {

bool IsInteractive() {
  return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
}

bool UnderDebugger() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
}

// systemd hands a Type=notify service its notification socket.
bool StartedBySystemd() {
  return std::getenv("NOTIFY_SOCKET") != nullptr;
}

int Elevate(const CommandLine& command) {
  int exitCode = 0;
  if (!ipc::RunAsAdmin(ipc::Elevation::Console, command.parameters, &exitCode)) {
    std::perror("Sundrel Service: sudo");
    return 1;
  }
  return exitCode;
}

}  // namespace

int RunProgram(int argc, char** argv) {
  const CommandLine command = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (command.admin != AdminCommand::None || !command.usageError.empty()) {
    return RunAdminCommand(command);
  }
  if (command.status) return PrintServiceStatus(command.json);

  std::unique_ptr<store::TSdrDataBase> db;
  try {
    db = std::make_unique<store::TSdrDataBase>();
  } catch (const std::exception& error) {
    // Without rights the database cannot be opened: the elevated run will.
    if (!ipc::CanManageServices()) return Elevate(command);
    std::fprintf(stderr, "Sundrel Service: %s\n", error.what());
    return 1;
  }
  // The process's one log, lent to the service loop or the console. Its echoes go on
  // only after this first line, as the mode is known.
  ServiceLog log;
  log.Event("Process started", *db);

  if (UnderDebugger()) return ServiceMain(ServiceMode::Debug, *db, log);
  if (StartedBySystemd()) {
    log.SetJournal(true);
    return ServiceMain(ServiceMode::Systemd, *db, log);
  }
  if (!ipc::CanManageServices()) return Elevate(command);
  if (command.foreground) {
    log.SetConsole(true);
    return ServiceMain(ServiceMode::Foreground, *db, log);
  }

  // Each switch says what it did or why not, on standard output or standard error.
  bool switchesOk = true;
  const auto say = [&switchesOk](const platform::ServiceResult& result) {
    if (result.ok) {
      std::printf("%s\n", result.message.c_str());
    } else {
      std::fprintf(stderr, "SdrService: %s\n", result.message.c_str());
      switchesOk = false;
    }
    std::fflush(stdout);
  };
  if (command.stop) say(platform::StopService());
  if (command.uninstall) {
    say(platform::UninstallService());
    return switchesOk ? 0 : 1;
  }
  if (command.install) say(platform::InstallService(platform::RunningExecutable()));
  if (command.start) {
    say(platform::StartService());
    return switchesOk ? 0 : 1;
  }

  if (!IsInteractive()) return switchesOk ? 0 : 1;
  log.SetConsole(true);
  LogDatabaseRepairs(log, *db);
  {
    // A time server started from the console ends with it, also on a way out by an
    // exception.
    LineLimiter lines;
    SyncRecords records;
    NtpServer server(lines, records, log);
    {
      RawTerminal terminal;
      RunConsole(ConsoleActions(server, terminal, *db), log);
    }
    if (server.Running()) server.Stop(*db);
  }
  log.Event("Process stopped", *db);
  return 0;
}

}  // namespace sdr::service
