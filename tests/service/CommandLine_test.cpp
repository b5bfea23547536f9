#include "service/CommandLine.h"

#include <gtest/gtest.h>

namespace sdr::service {
namespace {

TEST(CommandLine, SwitchesAreWholeLowerCaseDashArgumentsAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool stop, uninstall, install, start;
  };
  const Case cases[] = {
      {{}, false, false, false, false},
      {{"-i", "-r"}, false, false, true, true},
      {{"-s", "-u"}, true, true, false, false},
      {{"extra", "-i"}, false, false, true, false},  // anywhere on the line
      {{"-I"}, false, false, false, false},          // upper case is no switch
      {{"/i"}, false, false, false, false},          // nor is another prefix
      {{"--i"}, false, false, false, false},
      {{"-ir"}, false, false, false, false},  // letters are not combined
      {{"i"}, false, false, false, false},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    const std::string where = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(line.stop, c.stop) << where;
    EXPECT_EQ(line.uninstall, c.uninstall) << where;
    EXPECT_EQ(line.install, c.install) << where;
    EXPECT_EQ(line.start, c.start) << where;
  }
}

TEST(CommandLine, KeepsTheFirstParameterForTheElevatedRun) {
  EXPECT_EQ(ParseCommandLine({"-i", "-r"}).firstParameter, "-i");
  EXPECT_EQ(ParseCommandLine({}).firstParameter, "");
  EXPECT_TRUE(ParseCommandLine({"--foreground"}).foreground);
  EXPECT_TRUE(ParseCommandLine({"--status"}).status);
}

TEST(CommandLine, AdministrationCommandsTakeTheirValues) {
  struct Case {
    std::vector<std::string> args;
    AdminCommand admin;
    std::string operand, second, before;
    bool usageError;
  };
  const Case cases[] = {
      {{"--get", "SynchronizeInterval"}, AdminCommand::Get, "SynchronizeInterval", "", "", false},
      {{"--set", "A=b=c"}, AdminCommand::Set, "A=b=c", "", "", false},
      {{"--settings"}, AdminCommand::Settings, "", "", "", false},
      {{"--servers"}, AdminCommand::Servers, "", "", "", false},
      {{"--add-server", "h:1", "--before", "g"}, AdminCommand::AddServer, "h:1", "", "g", false},
      {{"--before", "g", "--add-server", "h"}, AdminCommand::AddServer, "h", "", "g", false},
      {{"--remove-server", "h"}, AdminCommand::RemoveServer, "h", "", "", false},
      {{"--move-server", "h", "up"}, AdminCommand::MoveServer, "h", "up", "", false},
      {{"--set-password", "manual"}, AdminCommand::SetPassword, "manual", "", "", false},
      {{"--help"}, AdminCommand::Help, "", "", "", false},
      {{"--version"}, AdminCommand::Version, "", "", "", false},
      {{"--get"}, AdminCommand::Get, "", "", "", true},
      {{"--move-server", "h"}, AdminCommand::MoveServer, "", "", "", true},
      {{"--get", "a", "--settings"}, AdminCommand::Settings, "a", "", "", true},
      {{"--before", "g", "--servers"}, AdminCommand::Servers, "", "", "g", true},
      {{"--before"}, AdminCommand::None, "", "", "", true},
      {{"--json"}, AdminCommand::None, "", "", "", true},
      {{"--status", "--get", "a"}, AdminCommand::Get, "a", "", "", true},
      {{"--unknown"}, AdminCommand::None, "", "", "", true},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    const std::string where = c.args.front();
    EXPECT_EQ(line.admin, c.admin) << where;
    EXPECT_EQ(line.operand, c.operand) << where;
    EXPECT_EQ(line.second, c.second) << where;
    EXPECT_EQ(line.before, c.before) << where;
    EXPECT_EQ(!line.usageError.empty(), c.usageError) << where << ": " << line.usageError;
  }
  EXPECT_TRUE(ParseCommandLine({"--status", "--json"}).json);
  EXPECT_TRUE(ParseCommandLine({"--status", "--json"}).usageError.empty());
}

}  // namespace
}  // namespace sdr::service
