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

}  // namespace
}  // namespace sdr::service
