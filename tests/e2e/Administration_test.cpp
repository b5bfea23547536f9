// The service program's administration commands against the real binary on a private
// root: settings through the one table of keys, the server list, passwords from
// standard input, and the status as text and JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/DateTime.h"
#include "e2e/EventLogReader.h"
#include "e2e/ServiceFixture.h"
#include "e2e/SharedFileTools.h"
#include "platform/SystemClock.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

// Scans the 500 ports from `from` upward and returns the first one UdpPortFree reports free, or 0
// when none is free; callers assert the result is non-zero. From 23123 it tries 23123 through
// 23622.
int FreeUdpPort(int from) {
  for (int port = from; port < from + 500; ++port) {
    if (UdpPortFree(port)) return port;
  }
  return 0;
}

std::string FileBytes(const std::filesystem::path& file) {
  // Reads raw bytes to the end; a file that cannot be opened gives an empty string, so a missing
  // side file adds nothing to the concatenation below.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls --status --json until the predicate holds; the last document.
nlohmann::json StatusJsonWhen(const std::function<bool(const nlohmann::json&)>& wanted) {
  nlohmann::json status;
  for (int i = 0; i < 100; ++i) {
    std::string output;
    // The exit code is ignored here because only the JSON matters to the predicate.
    RunService({"--status", "--json"}, output);
    // With exceptions off, output that is not JSON yields a discarded value instead of throwing,
    // so the loop keeps polling. After 100 tries, about ten seconds, the last document is returned
    // even if the predicate never held, and the caller's assertion reports it.
    status = nlohmann::json::parse(output, nullptr, false);
    if (!status.is_discarded() && wanted(status)) break;
    std::this_thread::sleep_for(100ms);
  }
  return status;
}

// Each test gets a fresh ServiceFixture. Run executes the service binary with the given arguments
// and returns its exit code. Get reads one key with --get and records a non-fatal failure on a
// non-zero exit. It returns the whole output, trailing newline included.
class Administration : public ::testing::Test {
 protected:
  int Run(const std::vector<std::string>& arguments, std::string* output = nullptr) {
    std::string text;
    const int rc = RunService(arguments, text);
    if (output != nullptr) *output = text;
    return rc;
  }
  std::string Get(const std::string& key) {
    std::string output;
    EXPECT_EQ(Run({"--get", key}, &output), 0) << output;
    return output;
  }

  ServiceFixture fixture;
};

TEST_F(Administration, SettingsAreCheckedAgainstTheTableOfKeys) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string key;       // read back afterwards
    std::string expected;  // --get's line
    std::string message;   // expected in the output
  };
  // The cases run in order against one shared database, so each read-back expects whatever earlier
  // cases left. For example, SynchronizeInterval=30 succeeds, and the rejected 4 then still reads
  // "30\n". In these cases 0 is success, 2 is a malformed command line and 4 is a value the table
  // of keys rejects.
  const Case cases[] = {
      {{"--set", "SynchronizeInterval=30"}, 0, "SynchronizeInterval", "30\n", ""},
      {{"--set", "synchronizeinterval=4"},
       4,
       "SynchronizeInterval",
       "30\n",
       "SynchronizeInterval takes a whole number from 5 to 999999999, not 4"},
      {{"--set", "OwnNtpServerPort=70000"},
       4,
       "OwnNtpServerPort",
       "123\n",
       "OwnNtpServerPort takes a whole number from 1 to 65535"},
      {{"--set", "AutoSynchronize=perhaps"},
       4,
       "AutoSynchronize",
       "true\n",
       "AutoSynchronize takes true or false"},
      {{"--set", "AutoSynchronize=off"}, 0, "AutoSynchronize", "false\n", ""},
      {{"--set", "ManualPassword=x"}, 4, "ManualPassword", "(not set)\n", "is a password"},
      {{"--set", "SocksServerName=" + std::string(300, 'a')}, 4, "SocksServerName", "\n", "255"},
      {{"--set", "NoSuchKey=1"}, 2, "SynchronizeInterval", "30\n", "no setting named NoSuchKey"},
      {{"--set", "SynchronizeInterval"}, 2, "SynchronizeInterval", "30\n", "KEY=VALUE"},
      {{"--get"}, 2, "SynchronizeInterval", "30\n", "needs a value"},
      {{"--frobnicate"}, 2, "SynchronizeInterval", "30\n", "unknown option --frobnicate"},
      {{"--servers", "--json"}, 2, "SynchronizeInterval", "30\n", "--json goes with --status"},
      {{"--set", "StepThreshold=0"}, 0, "StepThreshold", "0\n", ""},
      {{"--set", "StepThreshold=-0.5"}, 4, "StepThreshold", "0\n", "StepThreshold takes"},
      {{"--set", "StepThreshold=0.0005"}, 0, "StepThreshold", "0.0005\n", ""},
      // The own server's limit per source: on, as chronyd's `ratelimit` defaults.
      {{"--get", "OwnNtpRateLimit"}, 0, "OwnNtpRateLimit", "true\n", ""},
      {{"--get", "OwnNtpRateBurst"}, 0, "OwnNtpRateBurst", "8\n", ""},
      {{"--get", "OwnNtpRateLeak"}, 0, "OwnNtpRateLeak", "2\n", ""},
      {{"--set", "OwnNtpRateInterval=-4"}, 0, "OwnNtpRateInterval", "-4\n", ""},
      {{"--set", "OwnNtpRateInterval=13"},
       4,
       "OwnNtpRateInterval",
       "-4\n",
       "OwnNtpRateInterval takes a whole number from -19 to 12, not 13"},
      {{"--set", "OwnNtpRateBurst=0"}, 4, "OwnNtpRateBurst", "8\n", "from 1 to 255"},
      {{"--set", "OwnNtpRateLimit=off"}, 0, "OwnNtpRateLimit", "false\n", ""},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Run(c.arguments, &output), c.exitCode) << c.arguments.front() << ": " << output;
    // An empty expected message is found at position 0, so cases with "" check only the exit code
    // and the read-back.
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    // The read-back runs after every case, failed ones included, so it shows that a rejected
    // command left the stored value as it was.
    EXPECT_EQ(Get(c.key), c.expected) << c.arguments.front();
  }
  std::string all;
  ASSERT_EQ(Run({"--settings"}, &all), 0);
  EXPECT_NE(all.find("SynchronizeInterval=30\n"), std::string::npos) << all;
  EXPECT_NE(all.find("ManualPassword=(not set)\n"), std::string::npos) << all;
  EXPECT_NE(all.find("StepThreshold=0.0005\n"), std::string::npos) << all;
  std::string text;
  EXPECT_EQ(Run({"--help"}, &text), 0);
  EXPECT_NE(text.find("--set-password manual|socks"), std::string::npos);
  EXPECT_EQ(Run({"--version"}, &text), 0);
  // rfind starting at position 0 checks only a prefix: the version line must begin with
  // "SdrService ".
  EXPECT_EQ(text.rfind("SdrService ", 0), 0u) << text;
}

TEST_F(Administration, ServerListKeepsTheConfigurationProgramsOrder) {
  fixture.SetServers({{"a.example", 123}, {"b.example", 123}, {"c.example", 123}});
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string list;  // --servers afterwards, names only
  };
  // The cases chain on the list a, b, c. The --before argument B.EXAMPLE still places d ahead of
  // b, so the lookup ignores case. Each refused change exits 4 and leaves the order unchanged,
  // while a bad direction or a stray --before is a usage error, 2.
  const Case cases[] = {
      {{"--add-server", "d.example:1123", "--before", "B.EXAMPLE"}, 0, "a d b c"},
      {{"--move-server", "d.example", "up"}, 0, "d a b c"},
      {{"--move-server", "d.example", "up"}, 4, "d a b c"},    // first already
      {{"--move-server", "c.example", "down"}, 4, "d a b c"},  // last already
      {{"--move-server", "a.example", "down"}, 0, "d b a c"},
      {{"--move-server", "a.example", "sideways"}, 2, "d b a c"},
      {{"--remove-server", "b.example"}, 0, "d a c"},
      {{"--add-server", "[::1]:2123"}, 0, "d a c ::1"},
      {{"--add-server", "e.example", "--before", "nowhere"}, 4, "d a c ::1"},
      {{"--add-server", "a.example"}, 4, "d a c ::1"},
      {{"--add-server", "f.example:0"}, 4, "d a c ::1"},
      {{"--remove-server", "nowhere"}, 4, "d a c ::1"},
      {{"--before", "a.example"}, 2, "d a c ::1"},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(Run(c.arguments, &output), c.exitCode) << c.arguments[1] << ": " << output;
    ASSERT_EQ(Run({"--servers"}, &output), 0);
    std::string names;
    // Each --servers line is name, tab, port. The name is cut at the tab and then at ".example".
    // For "::1" find returns npos, so the whole name stays.
    for (const std::string& line : Lines(output)) {
      const std::string name = line.substr(0, line.find('\t'));
      names += (names.empty() ? "" : " ") + name.substr(0, name.find(".example"));
    }
    EXPECT_EQ(names, c.list) << c.arguments[0] << " " << c.arguments[1];
  }
  std::string output;
  Run({"--servers"}, &output);
  EXPECT_NE(output.find("d.example\t1123\n"), std::string::npos) << output;
  EXPECT_NE(output.find("::1\t2123\n"), std::string::npos) << output;
}

TEST_F(Administration, ChangesReachTheRunningServiceAtOnce) {
  const int first = FreeUdpPort(23123);
  // The second search starts one past the first port, so the two ports always differ.
  const int second = FreeUdpPort(first + 1);
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  fixture.SetOwnServer(first);
  fixture.SetServers({});
  // Synchronized a minute ago: the next run is an interval later.
  fixture.db().WriteFloat("LastSynchronized",
                          DateTimeFromUnixMs(platform::Clock().NowUnixMs()) - 1.0 / 1440);
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:0");
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  // The start's own run (an empty list) comes first; then the next is an interval away.
  ASSERT_TRUE(service->WaitFor("No NTP server specified", 20s)) << service->Output();

  // Gives an empty string when nextSync is absent or not a string. Waiting for a non-empty value
  // therefore waits until the service has scheduled a run.
  const auto nextSync = [](const nlohmann::json& s) {
    return s.contains("nextSync") && s["nextSync"].is_string() ? s["nextSync"].get<std::string>()
                                                               : std::string();
  };
  const nlohmann::json before = StatusJsonWhen([&](const auto& s) { return !nextSync(s).empty(); });
  ASSERT_FALSE(nextSync(before).empty()) << before.dump();
  std::string output;
  ASSERT_EQ(Run({"--set", "SynchronizeInterval=5"}, &output), 0) << output;
  const nlohmann::json after =
      StatusJsonWhen([&](const auto& s) { return nextSync(s) != nextSync(before); });
  // An hour after the last run became five minutes after it.
  EXPECT_NE(nextSync(after), nextSync(before)) << after.dump();
  EXPECT_LT(nextSync(after), nextSync(before));

  ASSERT_TRUE(NtpAnswers(first));
  ASSERT_EQ(Run({"--set", "OwnNtpServerPort=" + std::to_string(second)}, &output), 0) << output;
  bool moved = false;
  // Up to 100 tries of a 200 ms query on the new port. Drain between tries gathers the service's
  // output, which is shown if the move never happens.
  for (int i = 0; i < 100 && !moved; ++i) {
    moved = NtpAnswers(second, 200);
    service->Drain(50ms);
  }
  EXPECT_TRUE(moved) << service->Output();
  // Once the move is done, the old port must stay silent for 500 ms.
  EXPECT_FALSE(NtpAnswers(first, 500));
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0);
}

TEST_F(Administration, PasswordsComeFromStandardInputAndStayHidden) {
  const std::string manual = "Manual-p4ss wörd";
  const std::string socks = "S0cks-secret";
  struct Case {
    std::string which;
    std::string password;
  };
  for (const Case& c : {Case{"manual", manual}, Case{"socks", socks}}) {
    // The child prompts with "Password: " and reads one line from its standard input. Its whole
    // output is then searched so the typed password never appears echoed.
    ServiceProcess setter({"--set-password", c.which}, true);
    ASSERT_TRUE(setter.WaitFor("Password: ", 10s)) << setter.Output();
    setter.Type(c.password + "\n");
    EXPECT_EQ(setter.Wait(20s), 0) << setter.Output();
    EXPECT_EQ(setter.Output().find(c.password), std::string::npos) << "echoed";
  }
  // The SOCKS password is read back as stored, while the manual one can only be checked for a
  // match.
  EXPECT_EQ(fixture.db().ReadSocksPassword(), socks);
  EXPECT_TRUE(fixture.db().CheckManualPassword(manual));

  // A manual request with it starts a run (the empty list answers 2); a wrong one gets 7.
  fixture.SetServers({});
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:0");
  ASSERT_TRUE(service->WaitFor("Service running", 20s)) << service->Output();
  // Waits up to about five seconds for the manual-sync pipe to exist, so the calls below do not
  // race the service's start.
  for (int i = 0; i < 50 && !std::filesystem::exists(ipc::ManualSyncPipePath()); ++i) {
    service->Drain(100ms);
  }
  EXPECT_EQ(CallManualSync("wrong", *service, 40s).code, 7);
  EXPECT_EQ(CallManualSync(manual, *service, 40s).code, 2);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0);

  const std::filesystem::path db = fixture.db().FileName();
  std::string stored;
  // The main database file and its SQLite WAL side files are joined, so the passwords are looked
  // for in every file the database may have written.
  for (const char* suffix : {"", "-wal", "-shm"}) stored += FileBytes(db.string() + suffix);
  std::string log;
  for (const std::string& line : EventLogLines(db)) log += line + "\n";
  for (const std::string& password : {manual, socks}) {
    EXPECT_EQ(stored.find(password), std::string::npos) << "in the database file";
    EXPECT_EQ(log.find(password), std::string::npos) << log;
  }
  // The change itself is logged, but the log check above proves the value is not.
  EXPECT_NE(log.find("Command line: ManualPassword changed"), std::string::npos) << log;
  std::string output;
  Run({"--get", "SocksPassword"}, &output);
  EXPECT_EQ(output, "(set)\n");
}

TEST_F(Administration, StatusAsJsonForScripts) {
  std::string output;
  // With no service running, --status --json exits 3 and still prints JSON with running false.
  // parse here throws on bad output, which fails the test.
  EXPECT_EQ(Run({"--status", "--json"}, &output), 3);
  nlohmann::json stopped = nlohmann::json::parse(output);
  EXPECT_EQ(stopped["running"], false);

  // The port comes from the free-port search, so no server answers there and a run must end
  // without a result.
  fixture.SetServers({{"127.0.0.1", FreeUdpPort(24123)}});  // nobody answers there
  fixture.db().WriteInteger("ConnectionTimeout", 1000);
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:0");
  ASSERT_TRUE(service->WaitFor("Sync not possible", 30s)) << service->Output();
  // Waits until the finished run is reported. Result 5 is the code whose text is "no server
  // answered", as asserted below.
  const nlohmann::json status = StatusJsonWhen(
      [](const auto& s) { return s.contains("lastResult") && s["lastResult"] == 5; });
  EXPECT_EQ(status["running"], true) << status.dump();
  EXPECT_EQ(status["lastResult"], 5) << status.dump();
  EXPECT_EQ(status["lastResultText"], "no server answered");
  EXPECT_TRUE(status["lastError"].is_string());
  EXPECT_NE(status["lastError"].get<std::string>().find("Sync"), std::string::npos);
  // No run has succeeded yet, so lastSync and correction are JSON null rather than strings.
  EXPECT_TRUE(status["lastSync"].is_null());
  EXPECT_TRUE(status["stratum"].is_number_integer());
  EXPECT_TRUE(status["offsetSeconds"].is_number());
  EXPECT_TRUE(status["correction"].is_null()) << "nothing corrected yet";
  // The plain text form exits 0 while the service runs. Its labels are padded to one column, and a
  // null correction prints as "(none)".
  ASSERT_EQ(Run({"--status"}, &output), 0);
  EXPECT_NE(output.find("  Last result: 5 (no server answered)"), std::string::npos) << output;
  EXPECT_NE(output.find("      Stratum: 0"), std::string::npos) << output;
  EXPECT_NE(output.find("   Correction: (none)"), std::string::npos) << output;
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0);
}

}  // namespace
}  // namespace sdr::test
