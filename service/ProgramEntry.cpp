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
#include "service/AdminCommands.h"
#include "service/CommandLine.h"
#include "service/Console.h"
#include "service/ConsoleActions.h"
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
  if (!ipc::RunAsAdmin(ipc::Elevation::Console, command.firstParameter, &exitCode)) {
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
  LogEvent("Process started", *db);

  if (UnderDebugger()) return ServiceMain(ServiceMode::Debug, *db);
  if (StartedBySystemd()) {
    SetJournalEcho(true);
    return ServiceMain(ServiceMode::Systemd, *db);
  }
  if (!ipc::CanManageServices()) return Elevate(command);
  if (command.foreground) {
    SetConsoleFlag(true);
    return ServiceMain(ServiceMode::Foreground, *db);
  }

  // Switches work silently: the console does not exist yet.
  if (command.stop) ServiceStop();
  if (command.uninstall) {
    ServiceUninstall();
    return 0;
  }
  if (command.install) ServiceInstall();
  if (command.start) {
    ServiceStart();
    return 0;
  }

  if (!IsInteractive()) return 0;
  SetConsoleFlag(true);
  {
    RawTerminal terminal;
    RunConsole(ConsoleActions(*db));
  }
  // A time server started from the console ends with it.
  if (NtpServerRunning()) StopNtpServer(*db);
  LogEvent("Process stopped", *db);
  return 0;
}

}  // namespace sdr::service
