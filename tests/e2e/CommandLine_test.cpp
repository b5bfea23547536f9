// The service program's command line against the real binary on a private root: usage
// errors, server names, the server list before the first start, what --set and --settings
// tell an administrator, and --sync with the running service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "e2e/ServiceFixture.h"
#include "store/Sqlite.h"
#include "support/ChronyPeer.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

// Substring check used by every assertion on the program's output; an empty part always matches.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Holds a ServiceFixture, which gives a private root with its database, and two helpers that run
// the real binary through RunService and read everything it printed.
class CommandLineE2e : public ::testing::Test {
 protected:
  // Returns the exit code and copies the output out only when a pointer is given, so cases that
  // check just the code can leave it off.
  int Run(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::string text;
    const int rc = RunService(arguments, text);
    if (output != nullptr) *output = text;
    return rc;
  }
  // Turns the --servers listing into the names in list order, separated by spaces:
  // "a.example\t123\nb.example\t123\n" gives "a.example b.example". Each line is cut at its first
  // tab, so ports are dropped. A failing --servers is recorded as a test failure, but whatever was
  // printed is still parsed.
  std::string Names() {
    std::string output;
    EXPECT_EQ(Run({"--servers"}, &output), 0) << output;
    std::string names;
    std::size_t start = 0;
    // After a final newline, start reaches the size and the loop stops, so no empty name is added;
    // output without a final newline ends through the npos break instead.
    while (start < output.size()) {
      const std::size_t end = output.find('\n', start);
      const std::string line = output.substr(start, end - start);
      names += (names.empty() ? "" : " ") + line.substr(0, line.find('\t'));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return names;
  }

  ServiceFixture fixture;
};

// Every bad command line must exit with 2 and print both its own message and the usage line; -h
// and --help instead exit 0 with the usage first.
TEST_F(CommandLineE2e, UnknownSwitchesAndWordsAreUsageErrorsWithTheUsageLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "unknown option -x"},
      {{"-I"}, "unknown option -I"},
      {{"status"}, "unexpected argument status"},
      {{"/i"}, "unexpected argument /i"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--servers", "extra"}, "unexpected argument extra"},
      {{"--get"}, "--get needs a value"},
      {{"--move-server", "a.example"}, "--move-server needs two values"},
      {{"-i", "--servers"}, "go with no other option"},
      {{"--settings", "--servers"}, "one command at a time"},
  };
  for (const Case& c : cases) {
    std::string output;
    // The first argument labels the case in a failure message.
    EXPECT_EQ(Run(c.arguments, &output), 2) << c.arguments.front() << ": " << output;
    EXPECT_TRUE(Has(output, c.message)) << c.arguments.front() << ": " << output;
    EXPECT_TRUE(Has(output, "Usage: SdrService ")) << c.arguments.front() << ": " << output;
  }
  for (const char* help : {"-h", "--help"}) {
    std::string output;
    EXPECT_EQ(Run({help}, &output), 0) << help;
    // rfind from position 0 only matches a prefix, so the usage must be the first text printed.
    EXPECT_EQ(output.rfind("Usage: SdrService ", 0), 0u) << output;
    EXPECT_TRUE(Has(output, "--sync")) << output;
  }
}

// Accepted names exit 0 and are listed as name, tab, port: 123 when no port is given, and IPv6
// without its brackets. Rejected names exit 4 with one shared message.
TEST_F(CommandLineE2e, ServerNamesAreHostNamesOrAddresses) {
  // Starting empty lets the final line count equal the number of accepted cases.
  fixture.SetServers({});
  struct Case {
    std::string argument;
    int exitCode;
    std::string stored;  // as --servers lists it
  };
  const Case cases[] = {
      {"ntp.example.org", 0, "ntp.example.org\t123"},
      {"Host-1.Example.", 0, "Host-1.Example.\t123"},
      {"192.0.2.7:1123", 0, "192.0.2.7\t1123"},
      {"[::1]:123", 0, "::1\t123"},
      {"[2001:db8::5]", 0, "2001:db8::5\t123"},
      {"fe80::1", 0, "fe80::1\t123"},
      {"bad name", 4, ""},
      {"\"quoted\".example", 4, ""},
      {"it's.example", 4, ""},
      {"a..example", 4, ""},
      {"-lead.example", 4, ""},
      {"under_score.example", 4, ""},
      {"1.2.3.256", 4, ""},
      {"[not:an:address]", 4, ""},
      {std::string(64, 'a') + ".example", 4, ""},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Run({"--add-server", c.argument}, &output), c.exitCode) << c.argument << output;
    std::string list;
    Run({"--servers"}, &list);
    if (c.exitCode == 0) {
      EXPECT_TRUE(Has(list, c.stored + "\n")) << c.argument << ": " << list;
    } else {
      EXPECT_TRUE(Has(output, "not a host name or IP address")) << c.argument << ": " << output;
    }
  }
  std::string list;
  Run({"--servers"}, &list);
  // Six of the fifteen cases are accepted, so a rejected name that got stored would raise the
  // count above six.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 6) << list;
}

TEST_F(CommandLineE2e, ServersAddedBeforeTheFirstStartAreTheListAndMove) {
  fixture.SetServers({});
  // A zero InstallTime lets the coming start count as the installation's first, which the check
  // after the run confirms.
  fixture.db().WriteFloat("InstallTime", 0);
  // No run at start: the names are not looked up.
  fixture.db().WriteBool("AutoSynchronize", false);
  // The test's connection is closed before each run of the binary; db() is used again afterwards
  // to read the results.
  fixture.CloseDatabase();
  ASSERT_EQ(Run({"--add-server", "a.example"}), 0);
  ASSERT_EQ(Run({"--add-server", "b.example"}), 0);
  {
    auto service = fixture.StartForeground("simulated:0");
    ASSERT_TRUE(service->WaitFor("Service running", 20s)) << service->Output();
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(20s), 0);
  }
  // The list must hold exactly the two added names, in the order they were added.
  EXPECT_EQ(Names(), "a.example b.example") << "no default server joins a list";
  EXPECT_NE(fixture.db().ReadFloat("InstallTime", 0), 0.0) << "the installation is recorded";
  fixture.CloseDatabase();

  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;
    std::string names;
  };
  // Rows run in order on one list, so each row's names are what the row before left. Moving the
  // last server down or the first up exits 4 and leaves the order as it was.
  const Case cases[] = {
      {{"--move-server", "a.example", "down"}, 0, "a.example moved down", "b.example a.example"},
      {{"--move-server", "a.example", "down"},
       4,
       "last in the list already",
       "b.example a.example"},
      {{"--move-server", "b.example", "up"}, 4, "first in the list already", "b.example a.example"},
      {{"--move-server", "a.example", "up"}, 0, "a.example moved up", "a.example b.example"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Run(c.arguments, &output), c.exitCode) << c.arguments[1] << ": " << output;
    EXPECT_TRUE(Has(output, c.message)) << output;
    EXPECT_EQ(Names(), c.names) << c.arguments[1] << " " << c.arguments[2];
  }
}

// With every IDX equal, the order rests on ties, yet a move must still swap the named server with
// its listed neighbour: a b c becomes b a c, and moving c up then gives b c a.
TEST_F(CommandLineE2e, MovesWorkOnAListWithEqualPositions) {
  fixture.SetServers({{"a.example", 123}, {"b.example", 123}, {"c.example", 123}});
  fixture.db().WithConnection(
      [](store::sqlite::Connection& c) { c.Prepare("UPDATE NtpServer SET IDX = 0").Run(); }, true);
  fixture.CloseDatabase();
  std::string output;
  EXPECT_EQ(Run({"--move-server", "a.example", "down"}, &output), 0) << output;
  EXPECT_EQ(Names(), "b.example a.example c.example");
  EXPECT_EQ(Run({"--move-server", "c.example", "up"}, &output), 0) << output;
  EXPECT_EQ(Names(), "b.example c.example a.example");
}

// Rows run in order, so the second SynchronizeInterval=30 finds the value the first one stored and
// reports it unchanged.
TEST_F(CommandLineE2e, SetSaysWhetherTheValueChangedAndWhenItTakesEffect) {
  fixture.CloseDatabase();
  struct Case {
    std::string assignment;
    std::string output;
  };
  // The service is not running: every key's change waits for its start.
  const Case cases[] = {
      {"SynchronizeInterval=30", "SynchronizeInterval changed: 60 -> 30"},
      {"SynchronizeInterval=30", "SynchronizeInterval unchanged: 30"},
      {"ConnectionTimeout=2000", "ConnectionTimeout changed: 5000 -> 2000"},
      {"AutoDeleteLogs=365", "AutoDeleteLogs unchanged: 365"},
      {"OwnNtpServerPort=1123", "OwnNtpServerPort changed"},
      {"PreferIP4=false", "PreferIP4 changed: true -> false"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Run({"--set", c.assignment}, &output), 0) << output;
    EXPECT_TRUE(Has(output, c.output)) << c.assignment << ": " << output;
    // The leading space keeps "unchanged" from matching, so a row like "AutoDeleteLogs unchanged:
    // 365" expects no note about taking effect.
    const bool changed = Has(c.output, " changed");
    EXPECT_EQ(Has(output, "takes effect when it starts"), changed) << c.assignment << output;
  }
}

// Stored times must be printed as UTC with milliseconds and a trailing Z, never as the raw stored
// number.
TEST_F(CommandLineE2e, SettingsShowTimesAsIsoUtc) {
  fixture.db().WriteFloat("LastSynchronized", EncodeDateTime({2026, 12, 13, 17, 40, 2, 250}));
  fixture.db().WriteFloat("LastEventLogTime", 0);
  fixture.CloseDatabase();
  std::string output;
  ASSERT_EQ(Run({"--settings"}, &output), 0);
  EXPECT_TRUE(Has(output, "LastSynchronized=2026-12-13T17:40:02.250Z\n")) << output;
  // Either "never" or a printed time is accepted for the value written as zero.
  EXPECT_TRUE(Has(output, "LastEventLogTime=never\n") || Has(output, "LastEventLogTime=20"))
      << output;
  // The raw stored number would begin with these digits, so their absence shows the value was
  // converted.
  EXPECT_FALSE(Has(output, "LastSynchronized=46")) << output;
  // InstallTime must be either "never" or a full time with exactly three fraction digits.
  EXPECT_TRUE(std::regex_search(
      output,
      std::regex("\nInstallTime=(never|\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z)\n")))
      << output;
}

// --sync exits 3 while no service runs. With the service running and an empty list it exits 1 with
// result code 2. Once a reachable server is added it exits 0, and the service's own output shows
// both the request and the synchronization.
TEST_F(CommandLineE2e, SyncAsksTheRunningServiceAndWaitsForTheResult) {
  std::string output;
  EXPECT_EQ(Run({"--sync"}, &output), 3) << output;
  EXPECT_TRUE(Has(output, "not running")) << output;

  if (auto missing = ChronyPeer::MissingReason()) FAIL() << *missing;
  ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  fixture.SetServers({});
  fixture.db().WriteBool("UseNtpServer", false);
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:-3");
  ASSERT_TRUE(service->WaitFor("Service running", 20s)) << service->Output();
  service->Drain(2s);

  EXPECT_EQ(Run({"--sync"}, &output), 1) << output;
  EXPECT_TRUE(Has(output, "result code 2")) << output;

  // The server is added while the service runs, and the very next --sync already uses it.
  ASSERT_EQ(Run({"--add-server", "127.0.0.1:" + chrony.portText()}, &output), 0) << output;
  EXPECT_EQ(Run({"--sync"}, &output), 0) << output << service->Output();
  EXPECT_TRUE(Has(output, "synchronized (result code 0)")) << output;
  EXPECT_TRUE(service->WaitFor("Command line: synchronization requested", 5s));
  EXPECT_TRUE(service->WaitFor("Time synchronized with: 127.0.0.1", 5s)) << service->Output();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0);
}

// The switches against the systemctl stand-in: each says what it did, or why not.
TEST_F(CommandLineE2e, SwitchesSayWhatTheyDidOrWhyNot) {
  fixture.CloseDatabase();
  // SUNDREL_SYSTEMCTL names the service-manager program that the switches call; here it is the
  // program the build defines.
  const std::vector<std::string> environment = {"SUNDREL_SYSTEMCTL=" SDR_SYSTEMCTL_STANDIN};
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::vector<std::string> lines;  // each expected in the output, in order
  };
  // Rows share state and run in order. A second -i fails because the unit exists. -i -r reports
  // the failed install and an already active service. -s -u cannot stop an inactive unit but still
  // uninstalls. -ir then installs and starts again.
  const Case cases[] = {
      {{"-i"}, 0, {"Service installed."}},
      {{"-i"}, 1, {"SdrService: CreateService: File exists"}},
      {{"-r"}, 0, {"Service started."}},
      {{"-i", "-r"}, 1, {"CreateService: File exists", "already active"}},
      {{"-s"}, 0, {"Service stopped."}},
      {{"-s", "-u"},
       1,
       {"ControlService: Unit SdrSvc.service is not active.", "Service uninstalled."}},
      {{"-u"}, 1, {"OpenService: "}},
      {{"-ir"}, 0, {"Service installed.", "Service started."}},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(RunService(c.arguments, output, environment), c.exitCode)
        << c.arguments.front() << ": " << output;
    // Each line is searched from the end of the previous match, so the lines must appear in the
    // listed order; a missing line leaves the position where it was.
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      const std::size_t found = output.find(line, at);
      EXPECT_NE(found, std::string::npos)
          << c.arguments.front() << ": " << line << " in " << output;
      if (found != std::string::npos) at = found + line.size();
    }
  }
}

}  // namespace
}  // namespace sdr::test
