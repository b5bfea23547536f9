/*
 * Tests the elevation helpers. It checks how the argument vector for sudo or pkexec is built, how
 * the prompt text is picked by language number, and that the polkit policy file carries that
 * prompt for each listed language. It also checks running the elevator to collect its exit code
 * and error output, and turning pkexec's exit code and text into a failure kind. The process tests
 * put an executable shell script named sudo or pkexec at the front of PATH and call RunAsAdmin.
 * They restore PATH before asserting, so a failed assertion cannot leave it changed.
 */
#include "ipc/RunAdmin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "ipc/kvUserUtils.h"
#include "support/TempRoot.h"

namespace sdr::ipc {
namespace {

using Argv = std::vector<std::string>;

// The Console form puts "--" after sudo, so a parameter starting with a dash, such as "-i", goes
// to the program and not to sudo. The Graphical form has no separator.
TEST(RunAsAdminArgv, PassesEveryParameterAsItsOwnArgument) {
  struct Case {
    Elevation how;
    Argv params;
    Argv expected;
  };
  const Case cases[] = {
      {Elevation::Console, {}, {"sudo", "--", "/usr/bin/SdrService"}},
      {Elevation::Console, {"-i"}, {"sudo", "--", "/usr/bin/SdrService", "-i"}},
      {Elevation::Console,
       {"--set", "UpdateHost=a b"},
       {"sudo", "--", "/usr/bin/SdrService", "--set", "UpdateHost=a b"}},
      {Elevation::Graphical, {}, {"pkexec", "/usr/bin/SdrService"}},
      {Elevation::Graphical, {"service"}, {"pkexec", "/usr/bin/SdrService", "service"}},
      // Each passed as one argument, never parsed by a shell; an empty one stays.
      {Elevation::Graphical,
       {"a b; rm -rf /", "", "$(id)", "--", "-x"},
       {"pkexec", "/usr/bin/SdrService", "a b; rm -rf /", "", "$(id)", "--", "-x"}},
  };
  // The parameter count printed on failure tells which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(RunAsAdminArgv(c.how, "/usr/bin/SdrService", c.params), c.expected)
        << c.params.size();
  }
}

TEST(ElevationMessage, ByPrimaryLanguage) {
  // These numbers match the tags in the policy test below: 7 is de and 25 is ru. Number 9 gives
  // the text the policy file carries without a language tag.
  EXPECT_TRUE(ElevationMessage(7).starts_with("Zum starten des Programms"));
  EXPECT_TRUE(ElevationMessage(25).starts_with("Для запуска"));
  // Portuguese (22) and unknown languages get English.
  EXPECT_EQ(ElevationMessage(22), ElevationMessage(9));
  EXPECT_TRUE(ElevationMessage(0).starts_with("To start the program you must have"));
}

TEST(PolkitPolicy, CarriesTheElevationTextInEveryLanguage) {
  // The policy file is read whole into one string, so each action block can be cut out with plain
  // find and substr.
  std::ifstream in(std::string(SDR_SOURCE_DIR) + "/packaging/org.sundrel.policy");
  ASSERT_TRUE(in);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::pair<int, const char*> languages[] = {{4, "zh"},  {7, "de"},  {10, "es"}, {12, "fr"},
                                                   {16, "it"}, {17, "ja"}, {18, "ko"}, {25, "ru"}};
  for (const char* action : {"org.sundrel.service", "org.sundrel.config"}) {
    SCOPED_TRACE(action);
    // A block runs from its opening tag to the next "</action>". If that closing tag is missing,
    // find returns npos and substr takes the rest of the file.
    const auto begin = xml.find(std::string("<action id=\"") + action + "\">");
    ASSERT_NE(begin, std::string::npos);
    const std::string block = xml.substr(begin, xml.find("</action>", begin) - begin);
    // The untagged message must equal the language-9 text exactly, so any edit to ElevationMessage
    // has to be copied into the policy XML.
    EXPECT_NE(block.find("<message>" + std::string(ElevationMessage(9)) + "</message>"),
              std::string::npos);
    for (const auto& [language, tag] : languages) {
      EXPECT_NE(block.find(std::string("<message xml:lang=\"") + tag + "\">" +
                           std::string(ElevationMessage(language)) + "</message>"),
                std::string::npos)
          << tag;
    }
    EXPECT_NE(block.find("org.freedesktop.policykit.exec.path"), std::string::npos);
  }
}

TEST(RunAsAdmin, StartsTheOwnProgramThroughTheElevatorAndWaitsOnTheConsole) {
  // A stand-in for sudo early in PATH records what it was given.
  test::TempRoot root;
  const std::string fake = (root.path() / "sudo").string();
  const std::string record = (root.path() / "args").string();
  {
    std::ofstream script(fake);
    // The script writes each argument on its own line, so an empty argument shows as an empty
    // line. It exits with 3, which shows that RunAsAdmin hands back the child's own exit code.
    script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << record << "\nexit 3\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms(0755));
  const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  // Putting the temporary directory first makes this script be found before any real sudo. PATH is
  // reset right after the call, before any ASSERT can return early.
  setenv("PATH", (root.path().string() + ":" + oldPath).c_str(), 1);
  int code = -1;
  const bool started = RunAsAdmin(Elevation::Console, {"--set", "a b; c", "", "-i"}, &code);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(started);
  EXPECT_EQ(code, 3);
  std::ifstream in(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // RunAsAdmin starts the running executable, so the expected path is read from /proc/self/exe,
  // which here is the test binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Every parameter arrives as it was given, each as one argument.
  EXPECT_EQ(args, (Argv{"--", self, "--set", "a b; c", "", "-i"}));
}

// pkexec tells its failures by exit code (126 dismissed, 127 otherwise) and one line of
// text; every other exit code is the elevated program's own.
TEST(ClassifyElevation, NamesWhatWentWrong) {
  struct Case {
    int startError;
    int exitCode;
    const char* errors;
    ElevationFailure failure;
    const char* detail;
  };
  // For the Not authorized text the detail is the last non-empty line, while single-line texts
  // keep that line. The trailing newline is dropped in every case.
  const Case cases[] = {
      {0, 0, "", ElevationFailure::None, ""},
      {0, 1, "some warning of the program\n", ElevationFailure::None, ""},
      {ENOENT, 0, "", ElevationFailure::NotInstalled, ""},
      {0, 127, "Error executing command as another user: No authentication agent found.\n",
       ElevationFailure::NoAgent,
       "Error executing command as another user: No authentication agent found."},
      {0, 127,
       "Error executing command as another user: Not authorized\n\nThis incident has been "
       "reported.\n",
       ElevationFailure::NotAuthorized, "This incident has been reported."},
      {0, 126, "Error executing command as another user: Request dismissed\n",
       ElevationFailure::Cancelled, "Error executing command as another user: Request dismissed"},
      {0, 127,
       "Error getting authority: Error initializing authority: Could not connect: No such file "
       "or directory\n",
       ElevationFailure::NoBus,
       "Error getting authority: Error initializing authority: Could not connect: No such file "
       "or directory"},
      {0, 127, "Refusing to render service to dead parents.\n", ElevationFailure::Other,
       "Refusing to render service to dead parents."},
  };
  for (const Case& c : cases) {
    const ElevationOutcome outcome = ClassifyElevation(c.startError, c.exitCode, c.errors);
    EXPECT_EQ(outcome.failure, c.failure) << c.errors;
    EXPECT_EQ(outcome.detail, c.detail) << c.errors;
  }
  // A start error other than ENOENT is reported as Other.
  EXPECT_EQ(ClassifyElevation(EACCES, 0, "").failure, ElevationFailure::Other);
}

// The graphical start waits for pkexec and keeps what it said.
TEST(RunAsAdmin, WaitsForTheGraphicalElevatorAndKeepsItsErrors) {
  test::TempRoot root;
  const std::string fake = (root.path() / "pkexec").string();
  {
    std::ofstream script(fake);
    // The sleep checks that the call waits for the script to end. Both error lines must come back
    // in order with their newlines, and $2 is the first parameter after the program path.
    script << "#!/bin/sh\nsleep 0.3\necho 'first' >&2\necho \"last: $2\" >&2\nexit 127\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms(0755));
  const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (root.path().string() + ":" + oldPath).c_str(), 1);
  int code = -1;
  std::string errors;
  const bool started = RunAsAdmin(Elevation::Graphical, {"service"}, &code, &errors);
  const std::filesystem::path empty = root.path() / "empty";
  std::filesystem::create_directories(empty);
  // With PATH set to an empty directory the lookup fails. RunAsAdmin then returns false with errno
  // set to ENOENT, and it accepts a null exit-code pointer.
  setenv("PATH", empty.c_str(), 1);  // no pkexec anywhere
  errno = 0;
  std::string none;
  const bool missing = RunAsAdmin(Elevation::Graphical, {}, nullptr, &none);
  // errno is saved at once, before setenv can change it.
  const int missingError = errno;
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(started);
  EXPECT_EQ(code, 127);
  EXPECT_EQ(errors, "first\nlast: service\n");
  EXPECT_FALSE(missing);
  EXPECT_EQ(missingError, ENOENT);
}

TEST(CanManageServices, IsTheEffectiveRootUser) {
  // Only the effective user id decides, so the result depends on which user runs the tests.
  EXPECT_EQ(CanManageServices(), geteuid() == 0);
}

}  // namespace
}  // namespace sdr::ipc
