/*
 * Runs the service-control functions (install, uninstall, start type, start, stop and query)
 * inside a temporary root. SUNDREL_SYSTEMCTL points at a test systemctl that appends each argument
 * vector to .systemctl/calls and keeps its active and loaded state below the root. The fixture
 * saves and restores that variable, and its helpers read back the recorded calls and the enabled,
 * active and loaded state. The tests check each result's message and ok flag, the exact calls
 * made, and what is left on disk, including failures injected per verb, a packaged unit, and a
 * missing or invalid systemctl. Further tests check the generated unit text, and a systemd-analyze
 * fixture, skipped when that tool is absent, checks the unit with verify and with an exposure
 * threshold.
 */
#include "service/SvcUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/Paths.h"
#include "platform/ProcessRunner.h"
#include "service/LogEvent.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A path that cannot be opened gives an empty string, because the failed stream supplies no
// characters.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private root with the stand-in systemctl, which keeps its state below the root.
class SvcUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is kept so that TearDown can put it back, since some tests below unset the
    // variable or replace it.
    if (const char* old = std::getenv("SUNDREL_SYSTEMCTL")) savedSystemctl_ = old;
    ::setenv("SUNDREL_SYSTEMCTL", SDR_SYSTEMCTL_STANDIN, 1);
    program_ = root_.path() / "opt/sundrel/SdrService";
  }
  void TearDown() override {
    // An empty saved value counts as unset, so a variable that was set to an empty string comes
    // back unset.
    if (savedSystemctl_.empty()) {
      ::unsetenv("SUNDREL_SYSTEMCTL");
    } else {
      ::setenv("SUNDREL_SYSTEMCTL", savedSystemctl_.c_str(), 1);
    }
  }

  fs::path StateDir() const { return root_.path() / ".systemctl"; }

  // Every argument vector the stand-in was called with, without the program itself.
  std::vector<Argv> Calls() const {
    std::vector<Argv> calls;
    // The calls file holds records: one line with the argument count, then that many lines with
    // one argument each. With no file the loop never runs, so the list is empty.
    std::ifstream in(StateDir() / "calls");
    std::string count;
    while (std::getline(in, count)) {
      Argv argv(std::stoul(count));
      for (std::string& arg : argv) std::getline(in, arg);
      calls.push_back(argv);
    }
    return calls;
  }
  // Removing the file starts a fresh record, so the next Calls() sees only what came after.
  // fs::remove on a missing file returns false and does not throw.
  void ForgetCalls() const { fs::remove(StateDir() / "calls"); }

  bool Enabled() const {
    // Enabled means the wants symlink exists in the unit directory. Active and Loaded read the
    // files the test systemctl keeps under .systemctl.
    return fs::is_symlink(paths::UnitDir() / "multi-user.target.wants" / kServiceUnit);
  }
  bool Active() const { return fs::exists(StateDir() / "active" / kServiceUnit); }
  std::string Loaded() const { return ReadFile(StateDir() / "loaded" / kServiceUnit); }

  test::TempRoot root_;
  fs::path program_;
  std::string savedSystemctl_;
};

TEST_F(SvcUtilsTest, InstallWritesTheUnitReloadsAndEnables) {
  const ServiceResult r = InstallService(program_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Service installed.");

  struct stat st {};
  ASSERT_EQ(::stat(UnitFilePath().c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, so the unit's permission bits must be exactly
  // 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(UnitFilePath()), UnitFileText(program_));
  EXPECT_THAT(ReadFile(UnitFilePath()), HasSubstr("\nExecStart=" + program_.string() + "\n"));
  // The manager read the finished unit, then enabled it.
  EXPECT_EQ(Loaded(), UnitFileText(program_));
  EXPECT_THAT(Calls(), ElementsAre(Argv{"daemon-reload"}, Argv{"enable", "SdrSvc.service"}));
  EXPECT_TRUE(Enabled());
  EXPECT_FALSE(Active());
  // Nothing else is left in the unit directory (no temporary file).
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(paths::UnitDir())) ++entries;
  // Exactly two entries means no temporary file from writing the unit was left behind.
  EXPECT_EQ(entries, 2u);  // the unit and multi-user.target.wants

  // A second install leaves the registration alone and asks the manager nothing.
  ForgetCalls();
  // This second install names a different program. It must fail with "File exists", keep the first
  // unit's text and run no systemctl call at all.
  const ServiceResult again = InstallService(root_.path() / "elsewhere/SdrService");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.message, "CreateService: File exists");
  EXPECT_EQ(ReadFile(UnitFilePath()), UnitFileText(program_));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SvcUtilsTest, InstallCreatesTheServiceUserTheUnitRunsAs) {
  ASSERT_TRUE(InstallService(program_).ok);
  // systemd-sysusers wrote the user into the root's own account files.
  const std::string passwd = ReadFile(root_.path() / "etc/passwd");
  EXPECT_THAT(passwd, StartsWith(std::string(platform::kServiceUser) + ":x:"));
  // The entry must start with the service user and must not have uid 0. It also needs that home
  // and the nologin shell.
  EXPECT_THAT(passwd, Not(StartsWith(std::string(platform::kServiceUser) + ":x:0:")));
  EXPECT_THAT(passwd, HasSubstr(":/var/lib/sundrel:/usr/sbin/nologin\n"));
  EXPECT_THAT(ReadFile(root_.path() / "etc/group"),
              HasSubstr(std::string(platform::kServiceUser) + ":x:"));
}

// The package put its unit into /lib/systemd/system; the program's switches work on it.
TEST_F(SvcUtilsTest, PackagedUnitIsAnInstalledServiceThatOnlyThePackageRemoves) {
  const fs::path packaged = platform::PackagedUnitFilePath();
  fs::create_directories(packaged.parent_path());
  const std::string text = UnitFileText("/usr/bin/SdrService");
  // The unit sits at the packaged path before any install. InstallService then reports "File
  // exists" and writes no unit at UnitFilePath().
  std::ofstream(packaged) << text;

  const ServiceResult install = InstallService(program_);
  EXPECT_EQ(install.message, "CreateService: File exists");
  EXPECT_FALSE(fs::exists(UnitFilePath()));

  // Start-type changes act on the packaged unit through enable and disable only. They leave the
  // packaged file byte for byte as written and create no unit at UnitFilePath().
  const ServiceResult manual = SetServiceStartType(false, program_);
  EXPECT_EQ(manual.message, "Start type set to manually.");
  const ServiceResult automatic = SetServiceStartType(true, program_);
  EXPECT_EQ(automatic.message, "Start type set to automatically.");
  EXPECT_FALSE(fs::exists(UnitFilePath()));  // no copy of our own hides the package's
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(ReadFile(packaged), text);

  EXPECT_EQ(StartService().message, "Service started.");
  EXPECT_TRUE(ServiceQueryStatus().installed);
  EXPECT_TRUE(ServiceQueryRunning());
  // Uninstall is refused with a message naming the package. The service stays active and the
  // packaged file unchanged, while StopService still works afterwards.
  const ServiceResult uninstall = UninstallService();
  EXPECT_FALSE(uninstall.ok);
  EXPECT_EQ(uninstall.message,
            "DeleteService: SdrSvc.service belongs to the package sundrel; remove the package");
  EXPECT_TRUE(Active());
  EXPECT_EQ(ReadFile(packaged), text);
  EXPECT_EQ(StopService().message, "Service stopped.");
}

TEST_F(SvcUtilsTest, ConsoleSequenceFromInstallToUninstallOfARunningService) {
  // Each step as the console keys run it, with the exact line and the vectors it sent.
  struct Step {
    const char* what;
    std::function<ServiceResult()> run;
    std::string message;
    std::vector<Argv> calls;
    // These give the expected state after the step: whether the wants symlink exists and whether
    // the unit is active.
    bool enabled, active;
  };
  // The m and a steps pass this path, so the unit is rewritten to point at it.
  const fs::path moved = root_.path() / "moved/SdrService";
  const std::vector<Step> steps = {
      {"i",
       [&] { return InstallService(program_); },
       "Service installed.",
       {{"daemon-reload"}, {"enable", "SdrSvc.service"}},
       true,
       false},
      {"r",
       [] { return StartService(); },
       "Service started.",
       {{"is-active", "SdrSvc.service"}, {"start", "SdrSvc.service"}},
       true,
       true},
      {"r again",
       [] { return StartService(); },
       "StartService: Unit SdrSvc.service is already active.",
       {{"is-active", "SdrSvc.service"}},
       true,
       true},
      {"m",
       [&] { return SetServiceStartType(false, moved); },
       "Start type set to manually.",
       {{"daemon-reload"}, {"disable", "SdrSvc.service"}},
       false,
       true},
      {"a",
       [&] { return SetServiceStartType(true, moved); },
       "Start type set to automatically.",
       {{"daemon-reload"}, {"enable", "SdrSvc.service"}},
       true,
       true},
      {"s",
       [] { return StopService(); },
       "Service stopped.",
       {{"is-active", "SdrSvc.service"}, {"stop", "SdrSvc.service"}},
       true,
       false},
      {"s again",
       [] { return StopService(); },
       "ControlService: Unit SdrSvc.service is not active.",
       {{"is-active", "SdrSvc.service"}},
       true,
       false},
      {"r",
       [] { return StartService(); },
       "Service started.",
       {{"is-active", "SdrSvc.service"}, {"start", "SdrSvc.service"}},
       true,
       true},
      {"u while running",
       [] { return UninstallService(); },
       "Service uninstalled.",
       {{"is-active", "SdrSvc.service"},
        {"stop", "SdrSvc.service"},
        {"disable", "SdrSvc.service"},
        {"daemon-reload"}},
       false,
       false},
  };
  // Every step clears the record first, so step.calls lists only that step's systemctl calls, in
  // order. For example, "u while running" must make four calls: is-active, stop, disable,
  // daemon-reload.
  for (const Step& step : steps) {
    ForgetCalls();
    const ServiceResult r = step.run();
    EXPECT_EQ(r.message, step.message) << step.what;
    // ok is derived from the message. Every failure message has the form "Prefix: text", and no
    // success message contains ": ". So "Service started." must be ok, and "StartService: Unit
    // SdrSvc.service is already active." must not.
    EXPECT_EQ(r.ok, step.message.find(": ") == std::string::npos) << step.what;
    EXPECT_EQ(Calls(), step.calls) << step.what;
    EXPECT_EQ(Enabled(), step.enabled) << step.what;
    EXPECT_EQ(Active(), step.active) << step.what;
    // Only the m step checks the unit text. There SetServiceStartType rewrites ExecStart to moved,
    // and the following daemon-reload makes the loaded copy match.
    if (step.what == std::string("m")) {
      // The start type change points the unit to the program that ran it, and the
      // manager reloaded the rewritten unit.
      EXPECT_EQ(ReadFile(UnitFilePath()), UnitFileText(moved));
      EXPECT_EQ(Loaded(), UnitFileText(moved));
    }
  }
  // After uninstall neither the unit file nor the manager's loaded copy remains.
  EXPECT_FALSE(fs::exists(UnitFilePath()));
  EXPECT_FALSE(fs::exists(StateDir() / "loaded" / kServiceUnit));
}

// With no unit installed, all five operations fail with "OpenService: " followed by
// strerror(ENOENT). The empty call list shows that the missing unit is found before any systemctl
// call is made.
TEST_F(SvcUtilsTest, OperationsOnAMissingServiceStopAtOpenServiceAndRunNothing) {
  const std::string missing = "OpenService: " + std::string(std::strerror(ENOENT));
  const std::vector<std::pair<const char*, std::function<ServiceResult()>>> ops = {
      {"uninstall", [] { return UninstallService(); }},
      {"automatic", [&] { return SetServiceStartType(true, program_); }},
      {"manual", [&] { return SetServiceStartType(false, program_); }},
      {"start", [] { return StartService(); }},
      {"stop", [] { return StopService(); }},
  };
  for (const auto& [name, run] : ops) {
    const ServiceResult r = run();
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.message, missing) << name;
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(fs::exists(UnitFilePath()));
}

// Writing .systemctl/fail-<verb> makes the test systemctl fail that verb and print the text on
// stderr. The result must then be the operation's prefix followed by that text. The three flags
// give the unit file, symlink and active state the failed call left behind.
TEST_F(SvcUtilsTest, ManagerFailuresCarryItsTextAndLeaveTheStateAsTheFailedCallLeftIt) {
  struct Case {
    const char* failingVerb;
    bool installedBefore, activeBefore;
    std::function<ServiceResult()> run;
    std::string prefix;
    bool unitAfter, enabledAfter, activeAfter;
  };
  const std::string text = "Failed to talk to the manager: Connection timed out";
  const std::vector<Case> cases = {
      // A failed installation is undone whole: no unit stays behind.
      {"daemon-reload", false, false, [&] { return InstallService(program_); },
       "CreateService: ", false, false, false},
      {"enable", false, false, [&] { return InstallService(program_); }, "CreateService: ", false,
       false, false},
      {"start", true, false, [] { return StartService(); }, "StartService: ", true, true, false},
      {"stop", true, true, [] { return StopService(); }, "ControlService: ", true, true, true},
      {"is-active", true, true, [] { return StopService(); }, "ControlService: ", true, true, true},
      {"stop", true, true, [] { return UninstallService(); }, "DeleteService: ", true, true, true},
      {"disable", true, false, [] { return UninstallService(); }, "DeleteService: ", true, true,
       false},
      // The unit is gone already; only the reload that follows failed.
      {"daemon-reload", true, false, [] { return UninstallService(); }, "DeleteService: ", false,
       false, false},
      {"daemon-reload", true, false, [&] { return SetServiceStartType(false, program_); },
       "ChangeServiceConfig: ", true, true, false},
      {"disable", true, false, [&] { return SetServiceStartType(false, program_); },
       "ChangeServiceConfig: ", true, true, false},
  };
  for (const Case& c : cases) {
    // The fail file and the active state are looked up under this case's root, not under root_.
    test::TempRoot root;  // a fresh root and manager state per case
    if (c.installedBefore) {
      // The preconditions run before the fail file exists, so they still succeed.
      ASSERT_TRUE(InstallService(program_).ok);
    }
    if (c.activeBefore) {
      ASSERT_TRUE(StartService().ok);
    }
    // From here the stand-in fails this verb with the text on stderr.
    fs::create_directories(root.path() / ".systemctl");
    std::ofstream(root.path() / ".systemctl" / ("fail-" + std::string(c.failingVerb)))
        << text << "\n";
    const ServiceResult r = c.run();
    // The label joins prefix and verb, for example "ControlService: is-active", to tell the cases
    // apart in failure output.
    const std::string where = c.prefix + c.failingVerb;
    EXPECT_FALSE(r.ok) << where;
    EXPECT_EQ(r.message, c.prefix + text) << where;
    EXPECT_EQ(fs::exists(UnitFilePath()), c.unitAfter) << where;
    // The enabledAfter expectations show the rollback. An install whose enable failed leaves no
    // symlink, while an uninstall whose reload failed has already removed the unit and the
    // symlink.
    EXPECT_EQ(fs::is_symlink(paths::UnitDir() / "multi-user.target.wants" / kServiceUnit),
              c.enabledAfter)
        << where;
    EXPECT_EQ(fs::exists(root.path() / ".systemctl/active" / kServiceUnit), c.activeAfter) << where;
  }
}

TEST_F(SvcUtilsTest, WithoutAUsableSystemctlNothingIsTouched) {
  struct Case {
    const char* systemctl;  // nullptr: not set
    std::string message;
  };
  // The three settings are an unset variable, an absolute path that does not exist, and a relative
  // path. Each yields one OpenSCManager message that every operation must return unchanged.
  const Case cases[] = {
      // A relocated root never falls back to the real manager.
      {nullptr, "OpenSCManager: no service manager for the relocated root " +
                    root_.path().string() + " (SUNDREL_SYSTEMCTL is not set)"},
      {"/nonexistent/systemctl", "OpenSCManager: " + std::string(std::strerror(ENOENT))},
      {"bin/systemctl", "OpenSCManager: SUNDREL_SYSTEMCTL is not an absolute path"},
  };
  for (const Case& c : cases) {
    if (c.systemctl == nullptr) {
      ::unsetenv("SUNDREL_SYSTEMCTL");
    } else {
      ::setenv("SUNDREL_SYSTEMCTL", c.systemctl, 1);
    }
    // Building the list runs all five operations before any check, and each must fail on its own.
    for (const ServiceResult& r :
         {InstallService(program_), UninstallService(), SetServiceStartType(true, program_),
          StartService(), StopService()}) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, c.message);
    }
    // No operation may create the unit directory when systemctl is unusable.
    EXPECT_FALSE(fs::exists(paths::UnitDir())) << c.message;
    const ServiceStatus status = ServiceQueryStatus();
    // "OpenSCManager: " is 15 characters, so status.error is the message after that prefix. For
    // the missing path this is strerror(ENOENT).
    EXPECT_EQ(status.error, c.message.substr(std::string("OpenSCManager: ").size()));
    EXPECT_FALSE(status.running);
  }
}

TEST_F(SvcUtilsTest, QueryReportsInstalledStartTypeAndRunning) {
  // A fresh root gives no error, not installed, not running and state "inactive", so the query
  // itself must not fail when no unit exists.
  ServiceStatus s = ServiceQueryStatus();
  EXPECT_TRUE(s.error.empty()) << s.error;
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.state, "inactive");

  ASSERT_TRUE(InstallService(program_).ok);
  ASSERT_TRUE(StartService().ok);
  s = ServiceQueryStatus();
  // After install and start all three flags are set and the state reads "active".
  EXPECT_TRUE(s.installed && s.automatic && s.running);
  EXPECT_EQ(s.state, "active");
  EXPECT_TRUE(ServiceQueryRunning());

  ASSERT_TRUE(SetServiceStartType(false, program_).ok);
  ASSERT_TRUE(StopService().ok);
  s = ServiceQueryStatus();
  // Manual start type plus stop clears automatic and running, while installed stays true.
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.automatic || s.running);
  EXPECT_FALSE(ServiceQueryRunning());
}

TEST_F(SvcUtilsTest, ConsoleOperationsPrintOnlyWhileTheConsoleExists) {
  // Switches run before any console exists: silent.
  ServiceLog log;
  ::testing::internal::CaptureStdout();
  ServiceInstall(log);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The console's own path is the running program.
  EXPECT_EQ(ReadFile(UnitFilePath()), UnitFileText(RunningExecutable()));

  // From here every operation prints its result line, failures included. The second stop prints
  // "ControlService: ... is not active", and the start after uninstall prints the OpenService
  // error.
  log.SetConsole(true);
  ::testing::internal::CaptureStdout();
  ServiceSetStartType(false, log);
  ServiceSetStartType(true, log);
  ServiceStart(log);
  ServiceStop(log);
  ServiceStop(log);
  ServiceUninstall(log);
  ServiceStart(log);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Start type set to manually.\n"
            "Start type set to automatically.\n"
            "Service started.\n"
            "Service stopped.\n"
            "ControlService: Unit SdrSvc.service is not active.\n"
            "Service uninstalled.\n"
            "OpenService: " +
                std::string(std::strerror(ENOENT)) + "\n");
}

TEST(SvcUtilsUnit, ProgramPathIsWrittenSafelyOrRefused) {
  struct Case {
    std::string path;
    std::string execStart;  // empty: refused
  };
  // In a case with a non-empty execStart, UnitFileText must produce that exact ExecStart line. A
  // path with blanks is wrapped in double quotes, '%' is doubled, and '$' stays literal. Paths
  // with line breaks, quotes, an apostrophe, a backslash, "..", "//", or a relative or empty path
  // must throw invalid_argument.
  const Case cases[] = {
      {"/usr/sbin/SdrService", "/usr/sbin/SdrService"},
      {"/opt/Sundrel Time/SdrService", "\"/opt/Sundrel Time/SdrService\""},
      {"/opt/100%/SdrService", "/opt/100%%/SdrService"},     // no specifier expansion
      {"/opt/a$HOME/SdrService", "/opt/a$HOME/SdrService"},  // taken literally there
      {"/opt/Zeitgeber-\xC3\xBC/SdrService", "/opt/Zeitgeber-\xC3\xBC/SdrService"},
      {"/usr/sbin/SdrService\nExecStartPre=/bin/sh -c evil", ""},  // no injected line
      {"/usr/sbin/SdrService\r", ""},
      {"/opt/\"q\"/SdrService", ""},
      {"/opt/it's/SdrService", ""},
      {"/opt/a\\b/SdrService", ""},
      {"/opt/\xC3/SdrService", ""},  // not UTF-8
      {"/opt/../etc/SdrService", ""},
      {"/opt//SdrService", ""},
      {"SdrService", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // An empty execStart marks a path that must be refused.
    if (c.execStart.empty()) {
      EXPECT_THROW(UnitFileText(c.path), std::invalid_argument) << c.path;
      continue;
    }
    const std::string text = UnitFileText(c.path);
    EXPECT_THAT(text, HasSubstr("\nExecStart=" + c.execStart + "\n")) << c.path;
  }
}

// The unit's settings as key -> values, in order, with comments and sections left out.
std::multimap<std::string, std::string> Settings(const std::string& unit) {
  std::multimap<std::string, std::string> settings;
  std::istringstream lines(unit);
  std::string line;
  while (std::getline(lines, line)) {
    // Empty lines, comments and section headers are skipped.
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    // A line with no '=' gives npos. substr(0, npos) is then the whole line, and eq + 1 wraps to
    // 0, so the value is the whole line as well.
    const size_t eq = line.find('=');
    // The multimap keeps repeated keys, so count() below can find a setting that is given twice.
    settings.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return settings;
}

TEST(SvcUtilsUnit, UnitCarriesTheRegistrationAndTheHardening) {
  const std::string unit = UnitFileText("/usr/sbin/SdrService");
  const auto settings = Settings(unit);
  const std::pair<std::string, std::string> expected[] = {
      {"Description", "Sundrel Service"},
      {"Conflicts", "systemd-timesyncd.service chrony.service"},
      {"Wants", "time-sync.target"},
      {"Before", "time-sync.target"},
      {"Type", "notify"},
      {"ExecStart", "/usr/sbin/SdrService"},
      {"ExecReload", "/bin/sh -c \"kill -HUP ${MAINPID}\""},
      {"Restart", "on-failure"},
      {"User", "_sundrel"},
      {"Group", "_sundrel"},
      {"AmbientCapabilities", "CAP_SYS_TIME CAP_NET_BIND_SERVICE"},
      {"CapabilityBoundingSet", "CAP_SYS_TIME CAP_NET_BIND_SERVICE"},
      {"LimitNICE", "-20"},
      {"RestrictRealtime", "yes"},
      {"ProcSubset", "pid"},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"StateDirectory", "sundrel"},
      {"StateDirectoryMode", "0700"},
      {"RuntimeDirectory", "sundrel systemd/timesync"},
      {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},
      {"WantedBy", "multi-user.target"},
  };
  for (const auto& [key, value] : expected) {
    // A count of exactly one rejects a key that appears twice, even when its first value matches.
    EXPECT_EQ(settings.count(key), 1u) << key;
    const auto it = settings.find(key);
    if (it != settings.end()) {
      EXPECT_EQ(it->second, value) << key;
    }
  }
  // Nothing writable beyond its own folders, and the clock is not protected from it.
  for (const char* absent : {"ReadWritePaths", "ProtectClock", "DynamicUser"}) {
    EXPECT_EQ(settings.count(absent), 0u) << absent;
  }
  // The unit must open with a comment line holding kServiceDescription.
  EXPECT_THAT(unit, StartsWith("# " + std::string(kServiceDescription) + "\n"));
}

TEST(SvcUtilsUnit, PackagedTemplateIsTheOneTheProgramWrites) {
  // The packaging files in the source tree must match UnitTemplate() and SysusersText() byte for
  // byte.
  EXPECT_EQ(ReadFile(fs::path(SDR_SOURCE_DIR) / "packaging/SdrSvc.service.in"),
            std::string(UnitTemplate()));
  EXPECT_EQ(ReadFile(fs::path(SDR_SOURCE_DIR) / "packaging/sundrel.sysusers"),
            std::string(platform::SysusersText()));
}

// A unit for a real program below a folder with a blank and a '%', so that systemd
// itself checks the quoting and escaping; skipped where systemd-analyze is missing.
class SystemdUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture is skipped when /usr/bin/systemd-analyze is not executable. The folder name has
    // blanks and a '%' sign, and /bin/true is copied in so that ExecStart names a real program
    // that verify can find only if the quoting and escaping are right.
    if (::access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    const fs::path dir = root_.path() / "Sundrel Time 100%";
    fs::create_directories(dir);
    const fs::path program = dir / "SdrService";
    fs::copy_file("/bin/true", program);
    unit_ = root_.path() / std::string(kServiceUnit);
    std::ofstream(unit_) << UnitFileText(program);
  }
  static constexpr const char* kAnalyze = "/usr/bin/systemd-analyze";
  test::TempRoot root_;
  fs::path unit_;
};

TEST_F(SystemdUnitTest, VerifyAcceptsTheUnit) {
  const platform::ProcessResult r =
      platform::RunProcess({kAnalyze, "verify", "--man=no", unit_.string()});
  // verify must exit successfully and must name nothing about this unit on stderr.
  EXPECT_TRUE(r.Succeeded()) << r.err << r.out;
  // verify is quiet about a good unit; anything it says about ours is a finding.
  EXPECT_THAT(r.err, Not(HasSubstr(kServiceUnit.data()))) << r.err;
}

TEST_F(SystemdUnitTest, ExposureStaysBelowThatOfTheDistributionsTimeDaemon) {
  // systemd rates the unit 2.1 of 10 (systemd-timesyncd's unit 2.3 offline, 2.1 booted);
  // chrony's unit rates 3.7 on the same scale. The threshold (0-100) keeps the hardening
  // from being weakened unnoticed.
  const platform::ProcessResult r = platform::RunProcess(
      {kAnalyze, "security", "--offline=true", "--threshold=21", unit_.string()});
  // rfind finds the last "Overall exposure" line so that only the verdict is printed. If that line
  // is missing, the whole output is printed instead.
  const size_t verdict = r.out.rfind("Overall exposure");
  EXPECT_TRUE(r.Succeeded()) << (verdict == std::string::npos ? r.out : r.out.substr(verdict))
                             << r.err;
}

}  // namespace
}  // namespace sdr::service
