#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "PackagedText.h"  // generated from packaging/
#include "common/Paths.h"
#include "common/SystemMessage.h"
#include "common/Unicode.h"
#include "platform/ProcessRunner.h"
#include "platform/UniqueFd.h"

namespace sdr::platform {
namespace {

using packaged::kSysusers;
using packaged::kUnitTemplate;

constexpr std::string_view kProgramPlaceholder = "@SDR_SERVICE_PROGRAM@";

// The program path as ExecStart= takes it. systemd resolves '%' specifiers in the whole
// line and splits words at blanks, but takes '$' in the executable path literally and
// refuses quotes and backslashes there; so those are the only characters to care about.
std::string ExecStartValue(const std::filesystem::path& program) {
  const std::string& text = program.native();
  if (text.empty() || text.front() != '/') {
    throw std::invalid_argument("the program path is not absolute");
  }
  if (program.lexically_normal().native() != text) {
    throw std::invalid_argument("the program path is not in normal form");
  }
  if (!IsValidUtf8(text)) throw std::invalid_argument("the program path is not valid UTF-8");
  bool blank = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '"' || ch == '\'' || ch == '\\') {
      throw std::invalid_argument("the program path holds characters a unit file cannot carry");
    }
    if (ch == ' ') blank = true;
  }
  std::string value;
  if (blank) value += '"';
  for (const char ch : text) {
    value += ch;
    if (ch == '%') value += '%';
  }
  if (blank) value += '"';
  return value;
}

// Which systemctl to run, or why there is none.
struct Manager {
  std::string program;
  std::string error;
  int errorNumber = 0;
};

Manager FindManager() {
  Manager m;
  const char* configured = std::getenv("SUNDREL_SYSTEMCTL");
  if (configured != nullptr && *configured != '\0') {
    if (configured[0] != '/') {
      m.error = "SUNDREL_SYSTEMCTL is not an absolute path";
    } else if (::access(configured, X_OK) != 0) {
      m.errorNumber = errno;
      m.error = SystemMessage(m.errorNumber);
    } else {
      m.program = configured;
    }
    return m;
  }
  if (paths::Root() != "/") {
    m.error = "no service manager for the relocated root " + paths::Root().string() +
              " (SUNDREL_SYSTEMCTL is not set)";
    return m;
  }
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(candidate, X_OK) == 0) {
      m.program = candidate;
      return m;
    }
  }
  m.errorNumber = ENOENT;
  m.error = SystemMessage(ENOENT);
  return m;
}

ServiceFault Fault(ServiceStep step, ServiceFailure failure, int error = 0,
                   std::string detail = {}) {
  ServiceFault fault;
  fault.step = step;
  fault.failure = failure;
  fault.error = error;
  fault.detail = std::move(detail);
  return fault;
}

ServiceFault NoManager(ServiceStep step, const Manager& m) {
  return Fault(step, ServiceFailure::NoManager, m.errorNumber);
}

std::string LastWords(const ProcessResult& r) {
  std::string text = r.err.empty() ? r.out : r.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const size_t line = text.rfind('\n');
  return line == std::string::npos ? text : text.substr(line + 1);
}

// A run of systemctl or another tool that failed, with what it said.
ServiceFault ToolFault(ServiceStep step, std::string_view tool, const ProcessResult& r) {
  ServiceFault fault = Fault(step, ServiceFailure::ToolFailed, r.startError, LastWords(r));
  fault.tool = tool;
  fault.exitCode = r.exited ? r.exitCode : -1;
  fault.signal = r.exited ? 0 : r.signal;
  fault.timedOut = r.timedOut;
  return fault;
}

ProcessResult Systemctl(const Manager& m, std::string_view verb, bool withUnit = true) {
  std::vector<std::string> argv{m.program, std::string(verb)};
  if (withUnit) argv.emplace_back(kServiceUnit);
  return RunProcess(argv);
}

// The unit's active state as systemctl reports it; nullopt with `error` set when
// systemctl could not answer.
std::optional<std::string> ActiveState(const Manager& m, std::string& error, ServiceFault& fault,
                                       ServiceStep step) {
  const ProcessResult r = Systemctl(m, "is-active");
  std::string word = r.out;
  while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
  // is-active exits non-zero for every state but active; only a missing word is an error.
  if (r.startError != 0 || r.timedOut || !r.exited || word.empty() ||
      word.find_first_of(" \n") != std::string::npos) {
    error = r.FailureText();
    fault = ToolFault(step, "systemctl", r);
    return std::nullopt;
  }
  return word;
}

bool IsStopped(const std::string& state) {
  return state == "inactive" || state == "failed";
}

// Writes the unit next to its final place and moves it there: a reader never sees half a
// unit. With `exclusive` an existing unit is left alone and EEXIST reported.
int WriteUnit(const std::string& text, bool exclusive) {
  const std::filesystem::path dir = paths::UnitDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.value();
  // The temporary name does not end in ".service": the manager never picks it up.
  std::string temp = (dir / ("." + std::string(kServiceUnit) + ".XXXXXX")).string();
  UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file) return errno;
  const int fd = file.get();
  int error = 0;
  size_t done = 0;
  while (error == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (const int closeError = file.Close(); closeError != 0 && error == 0) error = closeError;
  const std::string target = UnitFilePath().string();
  if (error == 0) {
    if (exclusive) {
      if (::link(temp.c_str(), target.c_str()) != 0) error = errno;
    } else if (::rename(temp.c_str(), target.c_str()) != 0) {
      error = errno;
    }
  }
  if (exclusive || error != 0) ::unlink(temp.c_str());
  if (error == 0) {
    const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
  }
  return error;
}

// 0 when the file is a regular file, else the reason it is not.
int RegularFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

// 0 when a unit is in place (the program's own or the package's), else the reason.
int UnitPresent() {
  const int own = RegularFile(UnitFilePath());
  return own == 0 || RegularFile(PackagedUnitFilePath()) != 0 ? own : 0;
}

// The package's unit is the one in use: it is there and no unit of our own hides it.
bool PackagedUnitInUse() {
  return RegularFile(UnitFilePath()) != 0 && RegularFile(PackagedUnitFilePath()) == 0;
}

// Creates the service user the unit runs as, from the package's sysusers.d entry
// (nothing happens when it exists). A relocated root gets it in its own /etc.
ProcessResult CreateServiceUser() {
  std::vector<std::string> argv;
  for (const char* candidate : {"/usr/bin/systemd-sysusers", "/bin/systemd-sysusers"}) {
    if (::access(candidate, X_OK) == 0) {
      argv.emplace_back(candidate);
      break;
    }
  }
  if (argv.empty()) {
    ProcessResult missing;
    missing.startError = ENOENT;
    return missing;
  }
  if (paths::Root() != "/") {
    std::error_code ec;
    std::filesystem::create_directories(paths::Root() / "etc", ec);
    argv.push_back("--root=" + paths::Root().string());
  }
  argv.emplace_back("--inline");
  size_t at = 0;
  while (at < kSysusers.size()) {
    size_t end = kSysusers.find('\n', at);
    if (end == std::string_view::npos) end = kSysusers.size();
    const std::string_view line = kSysusers.substr(at, end - at);
    if (!line.empty() && line.front() != '#') argv.emplace_back(line);
    at = end + 1;
  }
  return RunProcess(argv);
}

// Whether the service user (passwd) or its group (group) is in the root's account files.
bool AccountExists(const char* file) {
  std::ifstream accounts(paths::Root() / "etc" / file);
  const std::string prefix = std::string(kServiceUser) + ":";
  for (std::string line; std::getline(accounts, line);) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

struct Accounts {
  bool user = AccountExists("passwd");
  bool group = AccountExists("group");
};

// Removes the service user and group that a failed installation created.
void RemoveCreatedAccounts(const Accounts& before) {
  for (const auto& [existed, tool] :
       {std::pair{before.user, "userdel"}, std::pair{before.group, "groupdel"}}) {
    if (existed) continue;
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
      const std::string program = std::string(dir) + tool;
      if (::access(program.c_str(), X_OK) != 0) continue;
      std::vector<std::string> argv{program};
      if (paths::Root() != "/") argv.push_back("--prefix=" + paths::Root().string());
      argv.emplace_back(kServiceUser);
      RunProcess(argv);
      break;
    }
  }
}

ServiceResult Fail(std::string_view prefix, const std::string& message, ServiceFault fault) {
  return {false, std::string(prefix) + message, std::move(fault)};
}

// Every operation on an installed service starts here: a manager to ask and the unit in
// place. Returns the failure, or nothing when both are there.
std::optional<ServiceResult> OpenInstalledService(Manager& m, ServiceStep step) {
  m = FindManager();
  if (!m.error.empty()) return Fail("OpenSCManager: ", m.error, NoManager(step, m));
  if (const int error = UnitPresent(); error != 0) {
    return Fail("OpenService: ", SystemMessage(error),
                error == ENOENT
                    ? Fault(step, ServiceFailure::NotInstalled)
                    : Fault(step, ServiceFailure::FileError, error, UnitFilePath().string()));
  }
  return std::nullopt;
}

}  // namespace

std::string_view UnitTemplate() {
  return kUnitTemplate;
}

std::string UnitFileText(const std::filesystem::path& program) {
  std::string text(kUnitTemplate);
  const size_t at = text.find(kProgramPlaceholder);
  text.replace(at, kProgramPlaceholder.size(), ExecStartValue(program));
  return text;
}

std::filesystem::path UnitFilePath() {
  return paths::UnitDir() / kServiceUnit;
}

std::filesystem::path PackagedUnitFilePath() {
  return paths::Root() / "lib/systemd/system" / kServiceUnit;
}

std::string_view SysusersText() {
  return kSysusers;
}

std::filesystem::path RunningExecutable() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

ServiceResult InstallService(const std::filesystem::path& program) {
  constexpr ServiceStep kStep = ServiceStep::Install;
  const Manager m = FindManager();
  if (!m.error.empty()) return Fail("OpenSCManager: ", m.error, NoManager(kStep, m));
  std::string text;
  try {
    text = UnitFileText(program);
  } catch (const std::invalid_argument& e) {
    return Fail("CreateService: ", e.what(),
                Fault(kStep, ServiceFailure::BadProgramPath, 0, program.string()));
  }
  // An installed unit, the package's included, is an existing service: left alone.
  if (UnitPresent() == 0) {
    return Fail("CreateService: ", SystemMessage(EEXIST),
                Fault(kStep, ServiceFailure::AlreadyInstalled));
  }
  const Accounts before;
  if (const ProcessResult r = CreateServiceUser(); !r.Succeeded()) {
    return Fail("CreateService: ", r.FailureText(), ToolFault(kStep, "systemd-sysusers", r));
  }
  // The description is part of the unit, so it is set together with the registration.
  if (const int error = WriteUnit(text, true); error != 0) {
    RemoveCreatedAccounts(before);
    return Fail("CreateService: ", SystemMessage(error),
                Fault(kStep, ServiceFailure::FileError, error, UnitFilePath().string()));
  }
  for (const std::string_view verb : {"daemon-reload", "enable"}) {
    const ProcessResult r = Systemctl(m, verb, verb != "daemon-reload");
    if (!r.Succeeded()) {
      // A half installation is none: what this call made goes again, so the unit never
      // shows as installed while the manager does not know it.
      Systemctl(m, "disable");
      ::unlink(UnitFilePath().c_str());
      Systemctl(m, "daemon-reload", false);
      RemoveCreatedAccounts(before);
      return Fail("CreateService: ", r.FailureText(), ToolFault(kStep, "systemctl", r));
    }
  }
  return {true, "Service installed.", {}};
}

ServiceResult UninstallService() {
  constexpr ServiceStep kStep = ServiceStep::Uninstall;
  Manager m;
  if (auto failed = OpenInstalledService(m, kStep)) return *failed;
  // The package's files belong to dpkg: removing the package removes the service.
  if (PackagedUnitInUse()) {
    return Fail("DeleteService: ",
                std::string(kServiceUnit) + " belongs to the package " + std::string(kPackageName) +
                    "; remove the package",
                Fault(kStep, ServiceFailure::PackageOwned, 0, std::string(kPackageName)));
  }
  std::string error;
  ServiceFault fault;
  const std::optional<std::string> state = ActiveState(m, error, fault, kStep);
  if (!state) return Fail("DeleteService: ", error, fault);
  if (!IsStopped(*state)) {
    const ProcessResult r = Systemctl(m, "stop");
    if (!r.Succeeded()) {
      return Fail("DeleteService: ", r.FailureText(), ToolFault(kStep, "systemctl", r));
    }
  }
  if (const ProcessResult r = Systemctl(m, "disable"); !r.Succeeded()) {
    return Fail("DeleteService: ", r.FailureText(), ToolFault(kStep, "systemctl", r));
  }
  if (::unlink(UnitFilePath().c_str()) != 0) {
    const int unlinkError = errno;
    return Fail("DeleteService: ", SystemMessage(unlinkError),
                Fault(kStep, ServiceFailure::FileError, unlinkError, UnitFilePath().string()));
  }
  if (const ProcessResult r = Systemctl(m, "daemon-reload", false); !r.Succeeded()) {
    return Fail("DeleteService: ", r.FailureText(), ToolFault(kStep, "systemctl", r));
  }
  return {true, "Service uninstalled.", {}};
}

ServiceResult SetServiceStartType(bool automatic, const std::filesystem::path& program) {
  constexpr ServiceStep kStep = ServiceStep::StartType;
  Manager m;
  if (auto failed = OpenInstalledService(m, kStep)) return *failed;
  // Like the registration, our own unit then points to the program that ran this; the
  // package's unit keeps the package's program and only changes its start type.
  if (!PackagedUnitInUse()) {
    std::string text;
    try {
      text = UnitFileText(program);
    } catch (const std::invalid_argument& e) {
      return Fail("ChangeServiceConfig: ", e.what(),
                  Fault(kStep, ServiceFailure::BadProgramPath, 0, program.string()));
    }
    if (const int error = WriteUnit(text, false); error != 0) {
      return Fail("ChangeServiceConfig: ", SystemMessage(error),
                  Fault(kStep, ServiceFailure::FileError, error, UnitFilePath().string()));
    }
    if (const ProcessResult r = Systemctl(m, "daemon-reload", false); !r.Succeeded()) {
      return Fail("ChangeServiceConfig: ", r.FailureText(), ToolFault(kStep, "systemctl", r));
    }
  }
  if (const ProcessResult r = Systemctl(m, automatic ? "enable" : "disable"); !r.Succeeded()) {
    return Fail("ChangeServiceConfig: ", r.FailureText(), ToolFault(kStep, "systemctl", r));
  }
  return {true, automatic ? "Start type set to automatically." : "Start type set to manually.", {}};
}

ServiceResult StartService() {
  constexpr ServiceStep kStep = ServiceStep::Start;
  Manager m;
  if (auto failed = OpenInstalledService(m, kStep)) return *failed;
  std::string error;
  ServiceFault fault;
  const std::optional<std::string> state = ActiveState(m, error, fault, kStep);
  if (!state) return Fail("StartService: ", error, fault);
  if (!IsStopped(*state)) {
    return Fail(
        "StartService: ", "Unit " + std::string(kServiceUnit) + " is already " + *state + ".",
        Fault(kStep, ServiceFailure::AlreadyRunning, 0, *state));
  }
  if (const ProcessResult r = Systemctl(m, "start"); !r.Succeeded()) {
    return Fail("StartService: ", r.FailureText(), ToolFault(kStep, "systemctl", r));
  }
  return {true, "Service started.", {}};
}

ServiceResult StopService() {
  constexpr ServiceStep kStep = ServiceStep::Stop;
  Manager m;
  if (auto failed = OpenInstalledService(m, kStep)) return *failed;
  std::string error;
  ServiceFault fault;
  const std::optional<std::string> state = ActiveState(m, error, fault, kStep);
  if (!state) return Fail("ControlService: ", error, fault);
  if (IsStopped(*state)) {
    return Fail("ControlService: ", "Unit " + std::string(kServiceUnit) + " is not active.",
                Fault(kStep, ServiceFailure::NotRunning, 0, *state));
  }
  if (const ProcessResult r = Systemctl(m, "stop"); !r.Succeeded()) {
    return Fail("ControlService: ", r.FailureText(), ToolFault(kStep, "systemctl", r));
  }
  return {true, "Service stopped.", {}};
}

std::string SystemctlProgram(std::string& error) {
  const Manager m = FindManager();
  error = m.error;
  return m.error.empty() ? m.program : std::string();
}

ServiceStatus ServiceQueryStatus() {
  ServiceStatus status;
  status.installed = UnitPresent() == 0;
  const Manager m = FindManager();
  if (!m.error.empty()) {
    status.error = m.error;
    status.fault = NoManager(ServiceStep::Query, m);
    return status;
  }
  const std::optional<std::string> state =
      ActiveState(m, status.error, status.fault, ServiceStep::Query);
  if (!state) return status;
  status.state = *state;
  status.running = *state == "active" || *state == "reloading";
  if (status.installed) {
    const ProcessResult r = Systemctl(m, "is-enabled");
    if (r.startError != 0 || r.timedOut || !r.exited) {
      status.error = r.FailureText();
      status.fault = ToolFault(ServiceStep::Query, "systemctl", r);
    } else {
      std::string word = r.out;
      while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
      status.automatic = word == "enabled" || word == "enabled-runtime";
    }
  }
  return status;
}

bool ServiceQueryRunning() {
  return ServiceQueryStatus().running;
}

}  // namespace sdr::platform
