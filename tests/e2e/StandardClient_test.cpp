// A standard NTP client uses SdrService's own server once the service synchronized:
// chronyd as its client selects it, and every reply passes chronyd's own tests.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/ServiceFixture.h"
#include "support/ChronyPeer.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StandardClient, ChronydSelectsTheOwnServerAndAcceptsEveryReply) {
  if (auto missing = ChronyPeer::MissingReason()) GTEST_SKIP() << *missing;
  ServiceFixture fixture;
  // The service's own reference: until it synchronized, its server says so (LI 3) and no
  // standard client takes its time.
  ChronyPeer reference;
  std::string error;
  ASSERT_TRUE(reference.Start(error)) << error;
  fixture.SetServers({{"127.0.0.1", reference.port()}});
  const int port = FreeLoopbackPort();
  fixture.SetOwnServer(port);
  auto service = fixture.StartForeground("simulated:0.2");
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  ASSERT_TRUE(service->WaitFor("Time synchronized with: 127.0.0.1", 20s)) << service->Output();

  // chronyd as a client polling four times a second; -x: it never touches the clock.
  PrivateDir dir("sdr-client");
  const passwd* user = getpwnam("_chrony");
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(chown(dir.path().c_str(), user->pw_uid, user->pw_gid), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
  const auto conf = dir.path() / "client.conf";
  std::ofstream(conf) << "server 127.0.0.1 port " << port << " iburst minpoll -2 maxpoll -2\n"
                      << "port 0\ncmdport 0\n"
                      << "bindcmdaddress " << (dir.path() / "chronyd.sock").string() << "\n"
                      << "pidfile " << (dir.path() / "chronyd.pid").string() << "\n"
                      << "logdir " << dir.path().string() << "\nlog measurements\n";
  PeerProcess chronyd;
  ASSERT_TRUE(chronyd.Start({ChronyPeer::kBinary, "-x", "-d", "-u", "_chrony", "-f", conf.string()},
                            dir.path() / "chronyd.log", error))
      << error;
  std::this_thread::sleep_for(6s);
  chronyd.Stop();

  const std::string log = ReadAll(dir.path() / "chronyd.log");
  EXPECT_NE(log.find("Selected source 127.0.0.1"), std::string::npos) << log;

  // One line per reply: "... 127.0.0.1 N 3 111 111 1111 ... offset ...". The three test
  // groups all 1 mean the reply was valid. Test C of the last group (maxdelaydevratio)
  // judges the path, not the reply: it drops a sample whose delay exceeds the minimum by
  // ten standard deviations of the offsets, and with timestamps true to the microsecond a
  // busy machine's scheduling jitter of a few microseconds is enough. Every other test
  // must pass for every reply.
  std::istringstream lines(ReadAll(dir.path() / "measurements.log"));
  std::string line;
  int total = 0;
  int valid = 0;
  std::string refused;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string date, time, address, leap, stratum, tests1, tests2, tests3, lp, rp, score, offset;
    if (!(fields >> date >> time >> address) || address != "127.0.0.1") continue;
    fields >> leap >> stratum >> tests1 >> tests2 >> tests3 >> lp >> rp >> score >> offset;
    ++total;
    if (tests1 == "111" && tests2 == "111" && tests3.size() == 4 && tests3[0] == '1' &&
        tests3[1] == '1' && tests3[3] == '1') {
      ++valid;
    } else {
      refused += line + "\n";
    }
    EXPECT_LT(std::fabs(std::stod(offset)), 0.001) << line;
    EXPECT_EQ(stratum, "3");
  }
  EXPECT_GE(total, 5);
  EXPECT_EQ(valid, total) << "every reply passes chronyd's tests\n" << refused;

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
}

}  // namespace
}  // namespace sdr::test

namespace sdr::test {
namespace {

// With the limit per source as installed (chronyd's `ratelimit` defaults), chronyd polling
// four times a second gets its burst answered, then a kiss-of-death RATE: it polls less
// often. The server log holds the answers within the limit; the rest are counted.
TEST(StandardClient, ChronydPollingTooFastIsToldToSlowDown) {
  if (auto missing = ChronyPeer::MissingReason()) GTEST_SKIP() << *missing;
  ServiceFixture fixture;
  ChronyPeer reference;
  std::string error;
  ASSERT_TRUE(reference.Start(error)) << error;
  fixture.SetServers({{"127.0.0.1", reference.port()}});
  const int port = FreeLoopbackPort();
  fixture.SetOwnServer(port);
  fixture.db().WriteBool("OwnNtpRateLimit", true);
  auto service = fixture.StartForeground("simulated:0.2");
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  ASSERT_TRUE(service->WaitFor("Time synchronized with: 127.0.0.1", 20s)) << service->Output();

  PrivateDir dir("sdr-client");
  const passwd* user = getpwnam("_chrony");
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(chown(dir.path().c_str(), user->pw_uid, user->pw_gid), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
  const auto conf = dir.path() / "client.conf";
  std::ofstream(conf) << "server 127.0.0.1 port " << port << " minpoll -2 maxpoll -2\n"
                      << "port 0\ncmdport 0\n"
                      << "bindcmdaddress " << (dir.path() / "chronyd.sock").string() << "\n"
                      << "pidfile " << (dir.path() / "chronyd.pid").string() << "\n"
                      << "logdir " << dir.path().string() << "\nlog measurements\n";
  PeerProcess chronyd;
  ASSERT_TRUE(chronyd.Start({ChronyPeer::kBinary, "-x", "-d", "-u", "_chrony", "-f", conf.string()},
                            dir.path() / "chronyd.log", error))
      << error;
  std::this_thread::sleep_for(8s);
  chronyd.Stop();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);

  const std::string log = ReadAll(dir.path() / "chronyd.log");
  EXPECT_NE(log.find("KoD RATE"), std::string::npos) << log;
  int measured = 0;
  std::istringstream lines(ReadAll(dir.path() / "measurements.log"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" 127.0.0.1 ") != std::string::npos) ++measured;
  }
  // Its burst of 8, one more each 8 s, and of the requests beyond the limit one in four
  // (leak 2) until the kiss slows it down: at most 8 + 1 + (33 - 8) / 4 of about 33 asked.
  EXPECT_GE(measured, 8);
  EXPECT_LE(measured, 8 + 1 + (33 - 8) / 4) << ReadAll(dir.path() / "measurements.log");

  std::string events;
  fixture.db().WithConnection([&](store::sqlite::Connection& c) {
    auto statement = c.Prepare("SELECT EVENT FROM EventLog ORDER BY ID");
    while (statement.Step()) events += statement.Text(0) + "\n";
  });
  EXPECT_NE(events.find("NTP server rate limit: kiss-of-death RATE sent to 127.0.0.1"),
            std::string::npos)
      << events;
  std::int64_t rows = 0;
  fixture.db().WithConnection([&](store::sqlite::Connection& c) {
    auto statement = c.Prepare("SELECT COUNT(*) FROM ServerLog WHERE IP = '127.0.0.1'");
    statement.Step();
    rows = statement.Int64(0);
  });
  EXPECT_GE(rows, 8);
  EXPECT_LE(rows, 10) << "the answers within the limit";
}

}  // namespace
}  // namespace sdr::test
