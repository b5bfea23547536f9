#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/Paths.h"
#include "e2e/EventLogReader.h"
#include "e2e/ServiceProcess.h"
#include "support/TempRoot.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(Console, ShowsTheMenuIgnoresUnknownKeysAndEndsOnEnter) {
  TempRoot root;
  ServiceProcess console({}, true, {"SUNDREL_CLOCK=simulated:0"});
  ASSERT_TRUE(console.WaitFor("\tv\tStart time server\n", 20s)) << console.Output();
  ASSERT_TRUE(console.WaitFor("\t-s\tStops service\n", 5s)) << console.Output();

  const std::string banner =
      "SUNDREL CONSOLE\n******************\n\nConsole options:\n"
      "\th\tPrints all options\n\tENTER\tExits console\n";
  EXPECT_EQ(console.Output().find(banner), 0u) << console.Output();
  EXPECT_NE(console.Output().find("\t-s\tStops service\n\n\n\n"), std::string::npos)
      << "the list ends with an empty line, then two more";

  console.Type("H");  // upper case: no action
  console.Type("x");  // unknown: no action
  console.Type("h");
  ASSERT_TRUE(console.WaitFor("Console options:", 5s));
  EXPECT_TRUE(console.WaitFor("\t-s\tStops service\n\n\n\nConsole options:", 5s));
  ASSERT_TRUE(console.WaitFor("\t-s\tStops service\n\n\n\nConsole options:\n\th", 5s));
  EXPECT_TRUE(console.WaitFor(
      "-s\tStops service\n\n\n\nConsole options:\n\th\tPrints all options\n\tENTER"
      "\tExits console\n\ti\tInstalls service\n\tu\tUninstalls service\n\ta\tSet "
      "service start type automatically\n\tm\tSet service start type manually\n\tr"
      "\tStarts service\n\ts\tStops service\n\tt\tStart synchronization\n\tv\tStart "
      "time server\n\to\tStop time server\n\nCommand line options:\n\t-i\tInstalls "
      "service\n\t-u\tUninstalls service\n\t-r\tStarts service\n\t-s\tStops service\n",
      5s))
      << console.Output();
  EXPECT_EQ(Count(console.Output(), "Console options:"), 2u) << "only h prints the list again";

  console.Type("\r");
  EXPECT_EQ(console.Wait(20s), 0);

  const auto lines = EventLogLines(paths::DatabaseFile());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Process started");
  EXPECT_EQ(lines.back(), "Process stopped");
}

TEST(Console, WithoutATerminalTheProgramEndsSilently) {
  TempRoot root;
  std::string output;
  EXPECT_EQ(RunService({}, output, {"SUNDREL_CLOCK=simulated:0"}), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(EventLogLines(paths::DatabaseFile()).front(), "Process started");
}

}  // namespace
}  // namespace sdr::test
