#include "ipc/RunAdmin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ipc/kvUserUtils.h"
#include "support/TempRoot.h"

namespace sdr::ipc {
namespace {

using Argv = std::vector<std::string>;

TEST(RunAsAdminArgv, PassesOnlyTheFirstParameter) {
  struct Case {
    Elevation how;
    const char* param;
    Argv expected;
  };
  const Case cases[] = {
      {Elevation::Console, "", {"sudo", "--", "/usr/bin/SdrService"}},
      {Elevation::Console, "-i", {"sudo", "--", "/usr/bin/SdrService", "-i"}},
      {Elevation::Graphical, "", {"pkexec", "/usr/bin/SdrService"}},
      {Elevation::Graphical, "service", {"pkexec", "/usr/bin/SdrService", "service"}},
      // Passed as one argument, never parsed by a shell.
      {Elevation::Graphical, "a b; rm -rf /", {"pkexec", "/usr/bin/SdrService", "a b; rm -rf /"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunAsAdminArgv(c.how, "/usr/bin/SdrService", c.param), c.expected) << c.param;
  }
}

TEST(ElevationMessage, ByPrimaryLanguage) {
  EXPECT_TRUE(ElevationMessage(7).starts_with("Zum starten des Programms"));
  EXPECT_TRUE(ElevationMessage(25).starts_with("Для запуска"));
  // Portuguese (22) and unknown languages get English.
  EXPECT_EQ(ElevationMessage(22), ElevationMessage(9));
  EXPECT_TRUE(ElevationMessage(0).starts_with("To start the program you must have"));
}

TEST(PolkitPolicy, CarriesTheElevationTextInEveryLanguage) {
  std::ifstream in(std::string(SDR_SOURCE_DIR) + "/packaging/org.sundrel.policy");
  ASSERT_TRUE(in);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::pair<int, const char*> languages[] = {{4, "zh"},  {7, "de"},  {10, "es"}, {12, "fr"},
                                                   {16, "it"}, {17, "ja"}, {18, "ko"}, {25, "ru"}};
  for (const char* action : {"org.sundrel.service", "org.sundrel.config"}) {
    SCOPED_TRACE(action);
    const auto begin = xml.find(std::string("<action id=\"") + action + "\">");
    ASSERT_NE(begin, std::string::npos);
    const std::string block = xml.substr(begin, xml.find("</action>", begin) - begin);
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
    script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << record << "\nexit 3\n";
  }
  std::filesystem::permissions(fake, std::filesystem::perms(0755));
  const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (root.path().string() + ":" + oldPath).c_str(), 1);
  int code = -1;
  const bool started = RunAsAdmin(Elevation::Console, "-i", &code);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(started);
  EXPECT_EQ(code, 3);
  std::ifstream in(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(args, (Argv{"--", self, "-i"}));
}

TEST(CanManageServices, IsTheEffectiveRootUser) {
  EXPECT_EQ(CanManageServices(), geteuid() == 0);
}

}  // namespace
}  // namespace sdr::ipc
