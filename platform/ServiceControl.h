#pragma once
// Installation and control of the time service under systemd, shared by the service
// program's console and the configuration program: the unit SdrSvc.service in the
// system unit directory, driven through systemctl run from an argument vector.
//
// Every operation returns the line a console prints or a window shows.
//
// The systemctl used is $SUNDREL_SYSTEMCTL when set (an absolute path), else the
// system's own. With a relocated root (SUNDREL_ROOT) the unit is written below the
// root and $SUNDREL_SYSTEMCTL is required: the real manager must never see or control
// a unit that belongs to a test or a demo.

#include <filesystem>
#include <string>
#include <string_view>

namespace sdr::platform {

inline constexpr std::string_view kServiceName = "SdrSvc";
inline constexpr std::string_view kServiceUnit = "SdrSvc.service";
inline constexpr std::string_view kServiceDisplayName = "Sundrel Service";
inline constexpr std::string_view kServiceUser = "_sundrel";
inline constexpr std::string_view kPackageName = "sundrel";
inline constexpr std::string_view kServiceDescription =
    "Sundrel is an NTP-client that synchronizes the system time with a server over the "
    "Internet by using the Network Time Protocol (RFC 5905).";

// The unit file with @SDR_SERVICE_PROGRAM@ in place of the program path: the text of
// packaging/SdrSvc.service.in, embedded when the program is built.
std::string_view UnitTemplate();
// packaging/sundrel.sysusers: the service user, created by installation.
std::string_view SysusersText();
// The unit file for the given program. Throws std::invalid_argument when the path is
// not absolute or holds text a unit file cannot carry safely (control characters,
// invalid UTF-8); blanks, quotes, '%', '$' and '\' are escaped.
std::string UnitFileText(const std::filesystem::path& program);
// <unit directory>/SdrSvc.service: the unit the program installs itself.
std::filesystem::path UnitFilePath();
// <root>/lib/systemd/system/SdrSvc.service: the package's unit. Either unit counts as
// installed; one of our own takes precedence, as it does for systemd.
std::filesystem::path PackagedUnitFilePath();
// The running program's own path (/proc/self/exe); empty when it cannot be read.
std::filesystem::path RunningExecutable();

// Why an operation failed, as values: the console prints `message`, a window words the
// failure in its own language from these (the system's and systemctl's texts would be in
// the system's language).
enum class ServiceStep { Install, Uninstall, StartType, Start, Stop, Query };
enum class ServiceFailure {
  None,
  NoManager,     // no systemctl to run; `error` its errno, 0 for a relocated root without one
  NotInstalled,  // no unit in place
  AlreadyInstalled,
  PackageOwned,    // the package's unit, which only removing the package removes
  AlreadyRunning,  // `detail`: the state word
  NotRunning,
  BadProgramPath,  // the program's path cannot stand in a unit; `detail`: the path
  FileError,       // `error`: errno; `detail`: the file
  ToolFailed,      // a program ran and failed: `tool`, `error` (its start errno), `exitCode`,
                   // `signal`, `timedOut`, `detail`: its own last words
};
struct ServiceFault {
  ServiceStep step = ServiceStep::Query;
  ServiceFailure failure = ServiceFailure::None;
  int error = 0;
  int exitCode = -1;
  int signal = 0;
  bool timedOut = false;
  std::string tool;
  std::string detail;
};

struct ServiceResult {
  bool ok = false;
  std::string message;  // the console line, e.g. "Service installed."
  ServiceFault fault;   // failure None when ok
};

// Creates the service user (systemd-sysusers), writes the unit (0644) for `program`,
// reloads the manager and enables the unit. Fails when a unit is installed already.
ServiceResult InstallService(const std::filesystem::path& program);
// Stops the service when it runs, disables it, removes the unit and reloads. Refused for
// the package's unit, which only removing the package removes.
ServiceResult UninstallService();
// Rewrites our own unit for `program` and reloads (the package's unit stays as it is),
// then enables (automatic) or disables it.
ServiceResult SetServiceStartType(bool automatic, const std::filesystem::path& program);
// Starts the service; fails when it already runs. Waits for systemctl's start job, so a
// service that fails to come up is reported as a failure.
ServiceResult StartService();
// Stops the service; fails when it is not running.
ServiceResult StopService();

struct ServiceStatus {
  bool installed = false;  // the unit file is in place
  bool automatic = false;  // enabled: started at boot
  bool running = false;    // active (or reloading)
  std::string state;       // systemctl's word: active, inactive, failed, activating, ...
  std::string error;       // why the manager could not be asked; the flags above are then
                           // only what the unit directory shows
  ServiceFault fault;      // the same as values (step Query), failure None without an error
};

// The systemctl this process uses (see above); empty with `error` set when there is none.
std::string SystemctlProgram(std::string& error);

ServiceStatus ServiceQueryStatus();
bool ServiceQueryRunning();

}  // namespace sdr::platform
