/*
 * Runs the real program with no arguments as an interactive console and drives it by typing keys.
 * The tests cover the menu's exact layout, keys that do nothing, Enter to quit, a synchronization
 * and the built-in time server started and stopped from the keyboard, and the silent end when no
 * terminal is attached. Each test works in its own TempRoot with a simulated clock set through
 * SUNDREL_CLOCK. Two of them read the database's event log afterwards to check the start and stop
 * lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/Paths.h"
#include "e2e/EventLogReader.h"
#include "e2e/ServiceProcess.h"
#include "platform/SystemClock.h"
#include "support/ChronyPeer.h"
#include "support/TempRoot.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

// The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
// counts 2.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(Console, ShowsTheMenuIgnoresUnknownKeysAndEndsOnEnter) {
  TempRoot root;
  ServiceProcess console({}, true, {"SUNDREL_CLOCK=simulated:0"});
  ASSERT_TRUE(console.WaitFor("\tv\tStart time server\n", 20s)) << console.Output();
  // The list ends with an empty line, then two more.
  ASSERT_TRUE(console.WaitFor("\t-s\tStops service\n\n\n\n", 5s)) << console.Output();

  // The banner must sit at offset 0, with nothing printed before it.
  const std::string banner =
      "SUNDREL CONSOLE\n******************\n\nConsole options:\n"
      "\th\tPrints all options\n\tENTER\tExits console\n";
  EXPECT_EQ(console.Output().find(banner), 0u) << console.Output();

  console.Type("H");  // upper case: no action
  console.Type("x");  // unknown: no action
  console.Type("h");
  ASSERT_TRUE(console.WaitFor("Console options:", 5s));
  // Longer and longer stretches of the reprinted list are awaited, so a failure shows how far the
  // output got.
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
  // If H or x had printed the list as well, the count would be 3 or more.
  EXPECT_EQ(Count(console.Output(), "Console options:"), 2u) << "only h prints the list again";

  console.Type("\r");
  EXPECT_EQ(console.Wait(20s), 0);

  // The log must start with the process start and end with its stop, whatever it records in
  // between.
  const auto lines = EventLogLines(paths::DatabaseFile());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Process started");
  EXPECT_EQ(lines.back(), "Process stopped");
}

// With no terminal the program prints nothing and exits 0, yet it still logs its start.
TEST(Console, WithoutATerminalTheProgramEndsSilently) {
  TempRoot root;
  std::string output;
  EXPECT_EQ(RunService({}, output, {"SUNDREL_CLOCK=simulated:0"}), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(EventLogLines(paths::DatabaseFile()).front(), "Process started");
}

TEST(Console, TestSynchronizationAndTimeServerKeys) {
  // This test is skipped rather than failed when chronyd is unavailable.
  if (auto missing = ChronyPeer::MissingReason()) GTEST_SKIP() << *missing;
  TempRoot root;
  ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  ServiceProcess console({}, true, {"SUNDREL_CLOCK=simulated:2.5"});
  ASSERT_TRUE(console.WaitFor("\to\tStop time server", 20s)) << console.Output();

  // "t": server, port, and a time-out that is no number (5000 ms is used).
  console.Type("t");
  ASSERT_TRUE(console.WaitFor("Server: ", 5s));
  console.Type("127.0.0.1\r");
  ASSERT_TRUE(console.WaitFor("Port: ", 5s));
  console.Type(chrony.portText() + "\r");
  ASSERT_TRUE(console.WaitFor("Timeout (5000): ", 5s));
  console.Type("abc\r");
  ASSERT_TRUE(console.WaitFor("Time synchronized with: 127.0.0.1", 20s)) << console.Output();
  EXPECT_TRUE(console.WaitFor("Stratum: 1", 5s)) << console.Output();
  EXPECT_TRUE(console.WaitFor("Correction: stepped", 5s)) << "the first since the start";
  // The value is read back from the simulated clock; it started from simulated:2.5, and a step
  // must bring it within 5 ms of zero.
  std::int64_t offsetMs = 9999;
  ASSERT_TRUE(platform::ReadSimulatedOffsetMs(offsetMs));
  EXPECT_LE(std::llabs(offsetMs), 5) << "the console's exchange stepped the clock";

  // "v" on a loopback port, twice (the second start finds it running), then "o".
  const int port = FreeLoopbackPort();
  for (int i = 0; i < 2; ++i) {
    // Output from earlier rounds is excluded, so the second round's prompts and answer are matched
    // only in the text it produced.
    const std::size_t from = console.Output().size();
    console.Type("v");
    ASSERT_TRUE(console.WaitFor("Bind to (0.0.0.0): ", 5s, from));
    console.Type("127.0.0.1\r");
    ASSERT_TRUE(console.WaitFor("Port (123): ", 5s, from));
    console.Type(std::to_string(port) + "\r");
    ASSERT_TRUE(
        console.WaitFor(i == 0 ? "NTP server running" : "NTP server still running", 10s, from))
        << console.Output();
  }
  std::string log;
  // A single chronyd query must get an answer, and the console then reports the connection with
  // its mode.
  EXPECT_TRUE(ChronyPeer::OneShotOffset("127.0.0.1", port, log).has_value()) << log;
  EXPECT_TRUE(console.WaitFor("NTP server connection: 127.0.0.1 Port: ", 5s));
  // chronyd asks as a client; the mode and the time are two words.
  EXPECT_TRUE(console.WaitFor(" Mode: Client Originate-Time: ", 5s)) << console.Output();
  console.Type("o");
  EXPECT_TRUE(console.WaitFor("NTP server stopped", 10s)) << console.Output();
  // Enter ends the console after the server was stopped, with exit code 0.
  console.Type("\r");
  EXPECT_EQ(console.Wait(20s), 0);
}

}  // namespace
}  // namespace sdr::test
