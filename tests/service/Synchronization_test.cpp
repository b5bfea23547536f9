// The synchronization engine against real peers on loopback (chronyd as the reference
// server, danted as the SOCKS5 proxy) and scripted servers for the failures, with the
// simulated clock: nothing here touches this machine's clock.

#include "service/Synchronization.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "common/Paths.h"
#include "common/SettingsKeys.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "platform/SystemClock.h"
#include "platform/Waits.h"
#include "service/LogEvent.h"
#include "service/ManualRequest.h"
#include "service/NtpUtils.h"
#include "service/SyncRecord.h"
#include "service/TimeServer.h"
#include "service/TimesyncFlag.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/ChronyPeer.h"
#include "support/DantePeer.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

#define REQUIRE_PEER(Peer) \
  if (auto missing = Peer::MissingReason()) GTEST_SKIP() << *missing

// A scripted NTP server on a loopback address: silent, or answering with a chosen fault.
class ScriptedServer {
 public:
  enum class Mode {
    Silent,
    Version2,
    WrongOriginate,
    FarAhead,
    KeepsOriginate,
    Unsynchronized,  // LI 3: the server says its own time is not valid
    KissRate,        // stratum 0 with the kiss code RATE
    Stratum16,
    FarFromItsReference,  // root dispersion 16 s: its time is no better than a guess
  };

  ScriptedServer(const char* address, Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (mode_ != Mode::Silent) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      TNtpPacket packet;
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      if (recvfrom(fd_, &packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &fromLen) !=
          48) {
        continue;
      }
      ++requests_;
      const TDateTime now =
          platform::LocalFromUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      TNtpPacket reply = packet;
      reply.LiVnMode = PackLiVnMode(0, 4, 4);
      reply.Stratum = 2;
      if (mode_ != Mode::KeepsOriginate) {  // as standard servers do
        reply.OriginateTimestamp[0] = packet.TransmitTimestamp[0];
        reply.OriginateTimestamp[1] = packet.TransmitTimestamp[1];
      }
      TDateTime served = now;
      if (mode_ == Mode::Version2) reply.LiVnMode = PackLiVnMode(0, 2, 4);
      if (mode_ == Mode::WrongOriginate) reply.OriginateTimestamp[1] ^= htonl(0x01000000U);
      if (mode_ == Mode::FarAhead) served += 30.0;  // 30 days: beyond a 32-bit ms count
      // The three refusals carry an hour's offset: accepted, they would set the clock.
      if (mode_ == Mode::Unsynchronized) {
        reply.LiVnMode = PackLiVnMode(3, 4, 4);
        reply.Stratum = 0;
        served += 1.0 / 24;
      }
      if (mode_ == Mode::KissRate) {
        reply.Stratum = 0;
        std::memcpy(reply.ReferenceId, "RATE", 4);
        served += 1.0 / 24;
      }
      if (mode_ == Mode::Stratum16) {
        reply.Stratum = 16;
        served += 1.0 / 24;
      }
      if (mode_ == Mode::FarFromItsReference) {
        reply.RootDispersion = htonl(16U << 16);
        served += 1.0 / 24;
      }
      DateTimeToNtp(served, reply.ReceiveTimestamp[0], reply.ReceiveTimestamp[1]);
      DateTimeToNtp(served, reply.TransmitTimestamp[0], reply.TransmitTimestamp[1]);
      sendto(fd_, &reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A standard NTP server on a loopback address (127.0.0.1 unless told, IPv4 or IPv6) whose
// clock runs serverOffsetNs away from real time, with the timestamps written as the wire
// has them (seconds modulo 2^32, full fraction), announcing the given leap indicator. Each
// reply can be held back after its transmit time was taken, as a queue on the way back
// would: the n-th request waits holdMs[n].
class FakeNtpServer {
 public:
  // What goes back for the n-th request: the datagrams to send, in order, made from the
  // reply the server would send.
  using Script =
      std::function<std::vector<std::vector<std::uint8_t>>(int index, const TNtpPacket& reply)>;
  static std::vector<std::uint8_t> Bytes(const TNtpPacket& packet) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&packet);
    return std::vector<std::uint8_t>(p, p + sizeof packet);
  }

  FakeNtpServer(std::int64_t serverOffsetNs, std::vector<int> holdMs = {}, Script script = {},
                const char* address = "127.0.0.1", std::uint8_t leap = 0)
      : offsetNs_(serverOffsetNs),
        holdMs_(std::move(holdMs)),
        script_(std::move(script)),
        leap_(leap) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(sockaddr_in);
    if (inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in&>(addr).sin_addr) == 1) {
      addr.ss_family = AF_INET;
    } else {
      inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6&>(addr).sin6_addr);
      addr.ss_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    }
    fd_ = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNtpServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  std::int64_t Now() const {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + offsetNs_;
  }
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      TNtpPacket packet;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof(from);
      if (recvfrom(fd_, &packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &fromLen) !=
          48) {
        continue;
      }
      const std::int64_t received = Now();
      const int index = requests_++;
      TNtpPacket reply{};
      reply.LiVnMode = PackLiVnMode(leap_, 4, 4);
      reply.Stratum = 1;
      reply.Precision = -20;
      std::memcpy(reply.ReferenceId, "GPS", 3);
      reply.OriginateTimestamp[0] = packet.TransmitTimestamp[0];
      reply.OriginateTimestamp[1] = packet.TransmitTimestamp[1];
      WriteNtpTimestamp(NtpFromUnixNs(received - 16000000000LL), reply.ReferenceTimestamp);
      WriteNtpTimestamp(NtpFromUnixNs(received), reply.ReceiveTimestamp);
      WriteNtpTimestamp(NtpFromUnixNs(Now()), reply.TransmitTimestamp);
      if (index < static_cast<int>(holdMs_.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs_[index]));
      }
      const std::vector<std::vector<std::uint8_t>> datagrams =
          script_ ? script_(index, reply) : std::vector<std::vector<std::uint8_t>>{Bytes(reply)};
      for (const auto& datagram : datagrams) {
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLen);
      }
    }
  }
  std::int64_t offsetNs_;
  std::vector<int> holdMs_;
  Script script_;
  std::uint8_t leap_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

std::int64_t RealNowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A private root, the simulated clock 2.5 s behind real time, the service's database
// and the status-changed event owned as the service would own it.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SUNDREL_CLOCK", "simulated:-2.5", 1);
    std::filesystem::create_directories(paths::RuntimeDir());
    std::filesystem::create_directories(paths::DataDir());
    ASSERT_EQ(platform::SystemClock::Kind::Simulated, platform::Clock().kind());
    db_ = std::make_unique<store::TSdrDataBase>();
    statusEvent_ = ipc::NamedEvent::Create(ipc::kStatusChangedEvent);
    ASSERT_NE(nullptr, statusEvent_);
  }
  void TearDown() override {
    sync_.Stop(*db_);
    unsetenv("SUNDREL_CLOCK");
  }

  void AddServer(const std::string& server, int port) {
    db_->WithConnection(
        [&](store::sqlite::Connection& c) {
          c.Prepare(
               "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) "
               "VALUES (?, (SELECT COUNT(*) FROM NtpServer), ?, 2, '')")
              .Bind(1, server)
              .Bind(2, port)
              .Run();
        },
        true);
  }
  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    db_->WithConnection([&](store::sqlite::Connection& c) {
      auto s = c.Prepare("SELECT EVENT FROM EventLog ORDER BY ID");
      while (s.Step()) lines.push_back(s.Text(0));
    });
    return lines;
  }
  int TimeLogCount() {
    int count = 0;
    db_->WithConnection([&](store::sqlite::Connection& c) {
      auto s = c.Prepare("SELECT COUNT(*) FROM TimeLog");
      if (s.Step()) count = s.Int(0);
    });
    return count;
  }
  // The newest TimeLog record's correction, "(null)" when it has none.
  std::string LastTimeLogCorrection() {
    std::string correction;
    db_->WithConnection([&](store::sqlite::Connection& c) {
      auto s = c.Prepare("SELECT coalesce(CORRECTION, '(null)') FROM TimeLog ORDER BY ID DESC");
      if (s.Step()) correction = s.Text(0);
    });
    return correction;
  }
  // The direct exchange (the console's) belongs to no run, so no stop of a run reaches it;
  // its cases start with an empty event log.
  void ClearEvents() {
    db_->WithConnection([](store::sqlite::Connection& c) { c.Exec("DELETE FROM EventLog"); }, true);
  }
  // Sets the simulated clock to read the given Unix second now.
  void SetClockTo(std::int64_t unixSeconds) {
    std::int64_t offsetNs = 0;
    ASSERT_TRUE(platform::ReadSimulatedOffsetNs(offsetNs));
    std::string error;
    ASSERT_TRUE(platform::Clock().StepNs(unixSeconds * 1000000000 - RealNowNs() - offsetNs, error))
        << error;
  }
  // The simulated clock's distance from real time, as published for other processes.
  double ClockErrorSeconds() {
    std::int64_t offsetMs = 0;
    EXPECT_TRUE(platform::ReadSimulatedOffsetMs(offsetMs));
    return static_cast<double>(offsetMs) / 1000.0;
  }
  bool WaitForEvent(const std::string& line, int timeoutMs = 20000) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (SteadyClock::now() < deadline) {
      const auto lines = Events();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The success record of one exchange with a clock that was 2.5 s behind.
  void ExpectRecordedSuccess(const std::string& server) {
    EXPECT_NEAR(2.5, db_->ReadFloat("LastOffset", 0), 0.05);
    EXPECT_GE(db_->ReadFloat("LastDelay", -1), 0.0);
    EXPECT_LT(db_->ReadFloat("LastDelay", -1), 0.5);
    EXPECT_EQ(server, db_->ReadString("LastServer", ""));
    const double nowUtc = platform::Clock().NowUtc();
    EXPECT_NEAR(nowUtc, db_->ReadFloat("LastSynchronized", 0), 30.0 / kSecondsPerDay);
    EXPECT_EQ(1, TimeLogCount());
    EXPECT_TRUE(statusEvent_->Drain()) << "the status-changed event was set";
    EXPECT_LT(std::fabs(ClockErrorSeconds()), 0.05) << "the simulated clock was stepped";
  }
  // The console's settings: no proxy, no IPv4 preference, the stored threshold.
  SyncSettings Direct() {
    SyncSettings settings;
    ReadCorrectionSettings(log_, *db_, settings);
    return settings;
  }
  // A second exchange with the stepped clock measures almost nothing.
  void ExpectSecondExchangeUnder2ms(int port) {
    ASSERT_TRUE(
        SynchronizeWithServer("127.0.0.1", std::to_string(port), Direct(), records_, log_, *db_));
    EXPECT_LT(std::fabs(db_->ReadFloat("LastOffset", 1.0)), 0.002);
  }

  test::TempRoot root_;
  std::unique_ptr<store::TSdrDataBase> db_;
  std::unique_ptr<ipc::NamedEvent> statusEvent_;
  SyncRecords records_;
  ServiceLog log_;
  SynchronizationTask sync_{records_, log_};
};

TEST_F(SyncTest, ConsoleExchangeWithChronydStepsTheClockAndRecords) {
  REQUIRE_PEER(test::ChronyPeer);
  test::ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  EXPECT_NEAR(-2.5, ClockErrorSeconds(), 0.001);

  // As the console's "t" calls it: no SOCKS, no IPv4 preference; the four result
  // lines go to the console.
  log_.SetConsole(true);
  ::testing::internal::CaptureStdout();
  const bool synchronized =
      SynchronizeWithServer("127.0.0.1", chrony.portText(), Direct(), records_, log_, *db_);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  log_.SetConsole(false);
  ASSERT_TRUE(synchronized) << ::testing::PrintToString(Events());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(printed, match,
                               std::regex("Time synchronized with: 127\\.0\\.0\\.1\n"
                                          "Offset: ([0-9.e-]+)\n"
                                          "Delay: [0-9.e-]+\n"
                                          "Stratum: 1\n"
                                          "Correction: stepped\n")))
      << printed;
  // Whole-millisecond timestamps: half a millisecond either way of the 2.5 s.
  EXPECT_NEAR(std::stod(match[1].str()), 2.5, 0.0015) << printed;
  ExpectRecordedSuccess("127.0.0.1");
  EXPECT_TRUE(Events().empty()) << "no event line for a success";
  ExpectSecondExchangeUnder2ms(chrony.port());
}

TEST_F(SyncTest, RunWithChronydEndsWithZeroAndRecords) {
  REQUIRE_PEER(test::ChronyPeer);
  test::ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  AddServer("127.0.0.1", chrony.port());

  EXPECT_EQ(kSyncOk, sync_.Start(true, *db_));
  ExpectRecordedSuccess("127.0.0.1");
  EXPECT_EQ((std::vector<std::string>{"Sync start", "Sync begin: 127.0.0.1"}), Events());
  ExpectSecondExchangeUnder2ms(chrony.port());
}

TEST_F(SyncTest, RunThroughDantedWithAndWithoutPassword) {
  REQUIRE_PEER(test::ChronyPeer);
  REQUIRE_PEER(test::DantePeer);
  test::ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  AddServer("127.0.0.1", chrony.port());

  struct Case {
    const char* user;
    const char* password;
  };
  for (const Case c : {Case{"", ""}, Case{"sdrproxy", "Corr3ctHorse"}}) {
    SCOPED_TRACE(std::string("user '") + c.user + "'");
    test::DantePeer dante;
    ASSERT_TRUE(dante.Start(error, c.user, c.password)) << error;
    db_->WriteBool("UseSocks", true);
    db_->WriteString("SocksServerName", "127.0.0.1");
    db_->WriteString("SocksServerPort", dante.portText());
    db_->WriteString("SocksUsername", c.user);
    db_->SetSocksPassword(c.password);
    // A type the socket does not know leaves it at SOCKS5.
    db_->WriteInteger("SocksType", std::string(c.user).empty() ? 7 : 0);
    EXPECT_EQ(kSyncOk, sync_.Start(true, *db_))
        << ::testing::PrintToString(Events()) << dante.Log();
    EXPECT_NEAR(std::string(c.user).empty() ? 2.5 : 0.0, db_->ReadFloat("LastOffset", 9), 0.05);
    EXPECT_TRUE(statusEvent_->Drain());
    EXPECT_LT(std::fabs(ClockErrorSeconds()), 0.05);
  }
}

TEST_F(SyncTest, SocksFailuresNameThemselvesAndTheNextServerIsTried) {
  REQUIRE_PEER(test::ChronyPeer);
  REQUIRE_PEER(test::DantePeer);
  test::ChronyPeer chrony;
  test::DantePeer dante;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  ASSERT_TRUE(dante.Start(error, "sdrproxy", "Corr3ctHorse")) << error;
  AddServer("127.0.0.1", chrony.port());
  AddServer("localhost", chrony.port());
  db_->WriteBool("UseSocks", true);
  db_->WriteString("SocksServerName", "127.0.0.1");
  db_->WriteString("SocksUsername", "sdrproxy");

  struct Case {
    const char* name;
    std::string port;
    const char* password;
    int type;
    std::string text;
  };
  const Case cases[] = {
      {"wrong password", dante.portText(), "wrong", 0,
       "SOCKS: user name or password rejected by the proxy"},
      {"dead proxy", std::to_string(test::FreeLoopbackPort(true)), "Corr3ctHorse", 0,
       "SOCKS: cannot connect to the proxy (Connection refused)"},
      {"SOCKS4", dante.portText(), "Corr3ctHorse", 1,
       "SOCKS: SOCKS4 cannot relay UDP datagrams, use SOCKS5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_->WithConnection([](store::sqlite::Connection& conn) { conn.Exec("DELETE FROM EventLog"); },
                        true);
    db_->WriteString("SocksServerPort", c.port);
    db_->SetSocksPassword(c.password);
    db_->WriteInteger("SocksType", c.type);
    EXPECT_EQ(kSyncFailed, sync_.Start(true, *db_));
    const std::string line = "Sync Connect (Socks): " + c.text;
    EXPECT_EQ((std::vector<std::string>{"Sync start", "Sync begin: 127.0.0.1", line,
                                        "Sync begin: localhost", line, "Sync not possible"}),
              Events());
  }
  EXPECT_EQ(0, TimeLogCount());
  EXPECT_NEAR(-2.5, ClockErrorSeconds(), 0.001) << "the clock was never touched";
}

TEST_F(SyncTest, FailoverRefusesBadServersInOrderAndEndsAtTheWorkingOne) {
  REQUIRE_PEER(test::ChronyPeer);
  test::ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  ScriptedServer silent("127.0.0.2", ScriptedServer::Mode::Silent);
  const int refusedPort = test::FreeLoopbackPort();
  ScriptedServer version2("127.0.0.4", ScriptedServer::Mode::Version2);
  ScriptedServer spoofed("127.0.0.5", ScriptedServer::Mode::WrongOriginate);
  ScriptedServer unsynchronized("127.0.0.6", ScriptedServer::Mode::Unsynchronized);
  ScriptedServer kiss("127.0.0.8", ScriptedServer::Mode::KissRate);
  ScriptedServer stratum16("127.0.0.9", ScriptedServer::Mode::Stratum16);
  ScriptedServer far("127.0.0.10", ScriptedServer::Mode::FarFromItsReference);
  AddServer("127.0.0.2", silent.port());
  AddServer("127.0.0.3", refusedPort);
  AddServer("127.0.0.4", version2.port());
  AddServer("127.0.0.5", spoofed.port());
  AddServer("127.0.0.6", unsynchronized.port());
  AddServer("127.0.0.8", kiss.port());
  AddServer("127.0.0.9", stratum16.port());
  AddServer("127.0.0.10", far.port());
  // An empty name would resolve to this machine; one with a NUL would be cut short.
  AddServer("", chrony.port());
  AddServer(std::string("127.0.0.1\0.example", 18), chrony.port());
  AddServer("127.0.0.1", chrony.port());
  db_->WriteInteger("ConnectionTimeout", 2000);

  const auto start = SteadyClock::now();
  EXPECT_EQ(kSyncOk, sync_.Start(true, *db_));
  const double took = SecondsSince(start);
  EXPECT_EQ((std::vector<std::string>{
                "Sync start",
                "Sync begin: 127.0.0.2",
                "Sync RecvBufferEx: Connection timed out",
                "Sync begin: 127.0.0.3",
                "Sync RecvBufferEx: Connection refused",
                "Sync begin: 127.0.0.4",
                "Sync 127.0.0.4 uses NTP-protocol version 2 which is not supported",
                "Sync begin: 127.0.0.5",
                "Sync 127.0.0.5 reply refused: its originate timestamp does not match the request",
                "Sync begin: 127.0.0.6",
                "Sync 127.0.0.6 reply refused: the server's clock is not synchronized (leap "
                "indicator 3)",
                "Sync begin: 127.0.0.8",
                "Sync 127.0.0.8 reply refused: kiss-of-death RATE",
                "Sync begin: 127.0.0.9",
                "Sync 127.0.0.9 reply refused: stratum 16 is above 15",
                "Sync begin: 127.0.0.10",
                "Sync 127.0.0.10 reply refused: root distance 16 s is above 1.5 s",
                "Sync begin: ",
                "Sync Connect: Invalid host: ''",
                std::string("Sync begin: 127.0.0.1\0.example", 30),
                "Sync Connect: Invalid host: '127.0.0.1\\0.example'",
                "Sync begin: 127.0.0.1",
            }),
            Events());
  // Two time-outs of 2 s (the silent server, and the one whose replies answer no request
  // of ours: they are dropped while the real answer is awaited), ten pauses of 1 s; the
  // refused port costs nothing extra.
  EXPECT_GE(took, 13.9);
  EXPECT_LT(took, 30.0);
  EXPECT_EQ(1, version2.requests());
  EXPECT_EQ(1, spoofed.requests());
  EXPECT_EQ(1, kiss.requests());
  EXPECT_EQ(1, far.requests());
  ExpectRecordedSuccess("127.0.0.1");
}

// A machine that starts a month off (no real-time clock, a dead battery) is corrected in
// one step; nothing refuses the offset as too large.
TEST_F(SyncTest, AnOffsetOfAMonthIsSetInOneStep) {
  ScriptedServer farAhead("127.0.0.6", ScriptedServer::Mode::FarAhead);
  AddServer("127.0.0.6", farAhead.port());
  EXPECT_EQ(kSyncOk, sync_.Start(true, *db_)) << ::testing::PrintToString(Events());
  EXPECT_NEAR(30 * 86400.0 + 2.5, db_->ReadFloat("LastOffset", 0), 0.05);
  EXPECT_NEAR(30 * 86400.0, ClockErrorSeconds(), 0.05) << "the clock now reads the server's time";
  EXPECT_EQ(1, TimeLogCount());
}

// A proxy switched on with an unusable host is refused before anything is sent: an empty
// one from the settings, one with a NUL from the console's direct call.
TEST_F(SyncTest, AnEmptyOrCutProxyHostIsRefused) {
  ScriptedServer own("127.0.0.7", ScriptedServer::Mode::KeepsOriginate);
  AddServer("127.0.0.7", own.port());
  db_->WriteBool("UseSocks", true);
  db_->WriteString("SocksServerName", "");
  EXPECT_EQ(kSyncFailed, sync_.Start(true, *db_));
  EXPECT_EQ(
      (std::vector<std::string>{"Sync start", "Sync begin: 127.0.0.7",
                                "Sync Connect (Socks): Invalid host: ''", "Sync not possible"}),
      Events());
  db_->WithConnection([](store::sqlite::Connection& conn) { conn.Exec("DELETE FROM EventLog"); },
                      true);
  SyncSettings proxied;
  proxied.timeoutMs = 2000;
  proxied.useSocks = true;
  proxied.preferIPv4 = true;
  proxied.socksPort = "1080";
  proxied.socksServer = std::string("\0proxy", 6);
  EXPECT_FALSE(SynchronizeWithServer("127.0.0.7", std::to_string(own.port()), proxied, records_,
                                     log_, *db_));
  EXPECT_EQ((std::vector<std::string>{"Sync Connect (Socks): Invalid host: '\\0proxy'"}), Events());
  EXPECT_EQ(0, own.requests()) << "nothing went around the proxy";
  EXPECT_EQ(0, TimeLogCount());
}

TEST_F(SyncTest, ReplyThatKeepsTheOriginateFieldAsItCameIsAccepted) {
  // This system's own server leaves the originate field of the request untouched.
  ScriptedServer own("127.0.0.7", ScriptedServer::Mode::KeepsOriginate);
  EXPECT_TRUE(SynchronizeWithServer("127.0.0.7", std::to_string(own.port()), Direct(), records_,
                                    log_, *db_))
      << ::testing::PrintToString(Events());
  EXPECT_NEAR(2.5, db_->ReadFloat("LastOffset", 0), 0.05);
  EXPECT_EQ(1, TimeLogCount());
  EXPECT_LT(std::fabs(ClockErrorSeconds()), 0.05);
}

TEST_F(SyncTest, StopDuringReceiveCancelsWithinASecond) {
  ScriptedServer silent("127.0.0.2", ScriptedServer::Mode::Silent);
  AddServer("127.0.0.2", silent.port());
  AddServer("127.0.0.3", silent.port());
  db_->WriteInteger("ConnectionTimeout", 60000);

  // A waiting start holds the lock: the stop only sets the event and returns at once,
  // and the waiting start hands back the run's code.
  auto waiting = std::async(std::launch::async, [this] { return sync_.Start(true, *db_); });
  ASSERT_TRUE(WaitForEvent("Sync begin: 127.0.0.2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopAt = SteadyClock::now();
  sync_.Stop(*db_);
  EXPECT_LT(SecondsSince(stopAt), 0.5) << "a stop meeting a waiting start does not block";
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(10)));
  EXPECT_LT(SecondsSince(stopAt), 3.0) << "ended within about a second";
  EXPECT_EQ(kSyncFailed, waiting.get());
  const auto lines = Events();
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ((std::vector<std::string>{"Sync canceled: 127.0.0.2", "Sync not possible"}),
            std::vector<std::string>(lines.end() - 2, lines.end()));
  EXPECT_EQ(lines.end(), std::find(lines.begin(), lines.end(), "Sync begin: 127.0.0.3"));
  EXPECT_NEAR(-2.5, ClockErrorSeconds(), 0.001);
}

TEST_F(SyncTest, ResultCodesOfStartAndRun) {
  // 2: an empty list, nothing sent.
  EXPECT_EQ(kSyncNotStarted, sync_.Start(true, *db_));
  EXPECT_EQ((std::vector<std::string>{"Sync start", "No NTP server specified"}), Events());

  // 1: a run is going on.
  ScriptedServer silent("127.0.0.2", ScriptedServer::Mode::Silent);
  AddServer("127.0.0.2", silent.port());
  db_->WriteInteger("ConnectionTimeout", 60000);
  EXPECT_EQ(kSyncOk, sync_.Start(false, *db_));
  ASSERT_TRUE(WaitForEvent("Sync begin: 127.0.0.2"));
  EXPECT_EQ(kSyncStillRunning, sync_.Start(false, *db_));
  EXPECT_EQ(kSyncStillRunning, sync_.Start(true, *db_));
  sync_.Stop(*db_);
  sync_.Stop(*db_);
  EXPECT_EQ((std::vector<std::string>{"Sync start", "No NTP server specified",  // 2
                                      "Sync start", "Sync begin: 127.0.0.2",    // 0: started
                                      "Sync start", "Sync still running",       // 1
                                      "Sync start", "Sync still running",       // 1 (waiting)
                                      "Sync stop", "Sync canceled: 127.0.0.2",  // the receive ends
                                      "Sync not possible", "Sync stop", "Sync not running"}),
            Events());
}

// The run belongs to its task: a task whose owner goes ends its run within about a second
// (the socket's heartbeat), and a stop of one task leaves another task's run alone.
TEST_F(SyncTest, ARunEndsWithItsTaskAndOnlyWithIt) {
  ScriptedServer silent("127.0.0.2", ScriptedServer::Mode::Silent);
  AddServer("127.0.0.2", silent.port());
  db_->WriteInteger("ConnectionTimeout", 60000);
  EXPECT_EQ(kSyncOk, sync_.Start(false, *db_));
  ASSERT_TRUE(WaitForEvent("Sync begin: 127.0.0.2"));
  auto other = std::make_unique<SynchronizationTask>(records_, log_);
  EXPECT_EQ(kSyncOk, other->Start(false, *db_)) << "another task runs beside the first";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sync_.Stop(*db_);
  const auto count = [this](const std::string& line) {
    const auto lines = Events();
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_EQ(1, count("Sync canceled: 127.0.0.2")) << "only the stopped task's run ended";
  const auto goneAt = SteadyClock::now();
  other.reset();
  EXPECT_LT(SecondsSince(goneAt), 3.0) << "the gone task's run ended within about a second";
  EXPECT_EQ(2, count("Sync canceled: 127.0.0.2"));
  EXPECT_EQ(2, count("Sync not possible"));
}

TEST_F(SyncTest, NoConnectionWithTheCheckOnEndsWithThree) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  AddServer("127.0.0.1", 123);
  db_->WriteBool("CheckForConnection", true);
  // A child in a network namespace of its own has no route at all.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(100);
    store::TSdrDataBase db;
    _exit(CheckInternetConnection() ? 101 : sync_.Start(true, db));
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(100, WEXITSTATUS(status)) << "unshare refused";
  EXPECT_EQ(kSyncNoConnection, WEXITSTATUS(status));
  EXPECT_EQ((std::vector<std::string>{"Sync start", "No Internet connection available"}), Events());
}

// The unit shows the service only its own process under /proc (ProcSubset=pid): the
// connection check reads the same routes there as with the whole of /proc.
TEST_F(SyncTest, TheConnectionCheckWorksWithOnlyTheProcessesPartOfProc) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount /proc in a mount namespace";
  if (!CheckInternetConnection()) GTEST_SKIP() << "this machine has no default route to find";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0) {
      _exit(100);
    }
    if (access("/proc/net/route", F_OK) == 0) _exit(101);  // the subset hides it
    _exit(CheckInternetConnection() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "this kernel mounts no /proc subset";
  ASSERT_NE(101, WEXITSTATUS(status)) << "/proc/net still visible";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the default route was not found";
}

// The 30 s a waiting start allows, shortened tenfold through the tests' wait seam.
TEST_F(SyncTest, WaitingStartGivesUpAfterThirtySecondsAndTheRunGoesOn) {
  setenv("SUNDREL_WAIT_SCALE", "0.1", 1);
  ASSERT_EQ(3000, platform::ScaledWaitMs(kSyncWaitMs));
  ScriptedServer silent("127.0.0.2", ScriptedServer::Mode::Silent);
  AddServer("127.0.0.2", silent.port());
  db_->WriteInteger("ConnectionTimeout", 120000);
  const auto start = SteadyClock::now();
  EXPECT_EQ(kSyncWaitTimeout, sync_.Start(true, *db_));
  unsetenv("SUNDREL_WAIT_SCALE");
  EXPECT_GE(SecondsSince(start), 2.99);
  EXPECT_LT(SecondsSince(start), 20.0) << "gave up at the shortened limit";
  EXPECT_EQ("Sync WaitForSingleObject: Timeout", Events().back());
  EXPECT_EQ(kSyncStillRunning, sync_.Start(false, *db_));
  const auto stopAt = SteadyClock::now();
  sync_.Stop(*db_);
  EXPECT_LT(SecondsSince(stopAt), 3.0);
  EXPECT_EQ("Sync not possible", Events().back());
}

}  // namespace
}  // namespace sdr::service

namespace sdr::service {
namespace {

constexpr std::int64_t kRollover = 2085978496;  // 2036-02-07 06:28:16 UTC: NTP seconds wrap
constexpr std::int64_t kNs = 1000000000;

// A clock reset to 1970, one in 2026, one either side of the 2036 rollover and one in 2100
// against servers from 1980 to 2105 and across the rollover: the offset is the difference
// of the two clocks, chronyd measures the same with its clock at the same time (faketime),
// and the clock is set to the server's time.
TEST_F(SyncTest, EveryEraMeasuresAsChronydMeasuresIt) {
  std::optional<std::string> noChronyd = test::ChronyPeer::MissingReason();
  if (!noChronyd) noChronyd = test::ChronyPeer::FaketimeMissingReason();
  struct Case {
    std::int64_t client;  // Unix seconds the client's clock reads
    std::int64_t server;
  };
  const std::int64_t clients[] = {0, 1781438400, kRollover - 5, kRollover + 5, 4102444800};
  const std::int64_t servers[] = {315532800, 1798675200, 2208988800, 4118083200, 4260211200};
  std::vector<Case> cases;
  for (const std::int64_t client : clients) {
    for (const std::int64_t server : servers) cases.push_back({client, server});
  }
  cases.push_back({kRollover - 5, kRollover + 5});
  cases.push_back({kRollover + 5, kRollover - 5});
  cases.push_back({kRollover + 5, kRollover + 7});

  ClearEvents();
  std::vector<std::string> logs(cases.size());
  std::vector<std::unique_ptr<FakeNtpServer>> fakes;
  std::vector<std::future<std::optional<double>>> chronyd;  // ends before what it reads
  std::vector<double> ours;
  std::vector<std::int64_t> clientOffsets;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(c.client) + " against " + std::to_string(c.server));
    // Whole seconds from real time, the same for the simulated clock and for chronyd's.
    const std::int64_t clientOffset = c.client - RealNowNs() / kNs;
    clientOffsets.push_back(clientOffset);
    std::int64_t offsetNs = 0;
    ASSERT_TRUE(platform::ReadSimulatedOffsetNs(offsetNs));
    std::string error;
    ASSERT_TRUE(platform::Clock().StepNs(clientOffset * kNs - offsetNs, error)) << error;
    const std::int64_t serverOffsetNs = (c.server - c.client + clientOffset) * kNs;
    fakes.push_back(std::make_unique<FakeNtpServer>(serverOffsetNs));
    const int port = fakes.back()->port();
    records_.Forget();  // each case stepped as a first synchronization
    ASSERT_TRUE(
        SynchronizeWithServer("127.0.0.1", std::to_string(port), Direct(), records_, log_, *db_))
        << ::testing::PrintToString(Events());
    ASSERT_TRUE(records_.Last());
    ours.push_back(records_.Last()->offsetSeconds);
    EXPECT_NEAR(static_cast<double>(c.server - c.client), ours.back(), 0.001);
    const std::int64_t reads = platform::Clock().NowUnixNs();
    const std::int64_t serverReads = RealNowNs() + serverOffsetNs;
    EXPECT_NEAR(0.0, static_cast<double>(reads - serverReads) / kNs, 0.001)
        << "the clock now reads the server's time";
    // chronyd's clock starts where the client's did; its exchanges go on beside the next case.
    if (!noChronyd) {
      chronyd.push_back(std::async(std::launch::async, [port, clientOffset, &log = logs[i]] {
        return test::ChronyPeer::OneShotOffset("127.0.0.1", port, log, clientOffset);
      }));
    }
  }
  if (noChronyd) GTEST_SKIP() << "not compared with chronyd: " << *noChronyd;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].client) + " against " + std::to_string(cases[i].server));
    // A busy machine can delay one of chronyd's exchanges: it measures again, up to twice,
    // while 1 ms or more apart.
    std::optional<double> theirs = chronyd[i].get();
    for (int again = 0; again < 2 && theirs && std::fabs(*theirs - ours[i]) >= 0.001; ++again) {
      theirs =
          test::ChronyPeer::OneShotOffset("127.0.0.1", fakes[i]->port(), logs[i], clientOffsets[i]);
    }
    ASSERT_TRUE(theirs.has_value()) << logs[i];
    EXPECT_NEAR(*theirs, ours[i], 0.001) << logs[i];
  }
}

// The own server passes on what its upstream told: chronyd, a client of the own server,
// sees the upstream's leap warning, and the upstream's address as reference ID (IPv4 as
// it is, IPv6 as the first bytes of its MD5, the digest as `openssl dgst -md5` gives it
// for the sixteen bytes of ::1). The warning is logged once, however often repeated.
TEST_F(SyncTest, ChronydSeesTheUpstreamsLeapAndAddressThroughTheOwnServer) {
  REQUIRE_PEER(test::ChronyPeer);
  struct Case {
    const char* upstream;
    std::uint8_t leap;
    const char* chronydLeap;
    const char* referenceId;
    const char* announced;
  };
  const Case cases[] = {
      {"127.0.0.5", 1, "Insert second", "7F000005", "one second inserted"},
      {"::1", 2, "Delete second", "CF404DC8", "one second deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    ClearEvents();
    records_.Forget();
    FakeNtpServer upstream(0, {}, {}, c.upstream, c.leap);
    const std::string upstreamPort = std::to_string(upstream.port());
    ASSERT_TRUE(SynchronizeWithServer(c.upstream, upstreamPort, Direct(), records_, log_, *db_))
        << ::testing::PrintToString(Events());
    ASSERT_TRUE(records_.Last());
    EXPECT_EQ(c.leap, records_.Last()->leap);

    LineLimiter lines;
    NtpServer own(lines, records_, log_);
    NtpServerParams params;
    params.bindAddress = "127.0.0.1";
    params.port = std::to_string(test::FreeLoopbackPort());
    params.stratum = 3;
    own.Start(params, *db_);
    ASSERT_TRUE(WaitForEvent("NTP server running"));
    std::string log;
    const auto view = test::ChronyPeer::ClientView("127.0.0.1", std::stoi(params.port), log);
    ASSERT_TRUE(view.has_value()) << log;
    EXPECT_EQ(c.chronydLeap, view->leap);
    EXPECT_EQ(c.referenceId, view->referenceId);
    EXPECT_EQ(3, view->stratum);
    // The next synchronization repeats the warning; the next reply carries it again.
    ASSERT_TRUE(SynchronizeWithServer(c.upstream, upstreamPort, Direct(), records_, log_, *db_));
    ASSERT_TRUE(test::ChronyPeer::ClientView("127.0.0.1", std::stoi(params.port), log)) << log;
    own.Stop(*db_);
    const auto events = Events();
    const auto announcements =
        std::count_if(events.begin(), events.end(), [&](const std::string& line) {
          return line.rfind("NTP server passes on the leap second " + std::string(c.upstream) +
                                " announced: " + c.announced + " at the end of ",
                            0) == 0;
        });
    EXPECT_EQ(1, announcements) << ::testing::PrintToString(events);
  }
}

// A burst of four exchanges: the reply that waited least on its way back gives the offset.
// Held back replies look late, as if the server were behind by half the hold.
TEST_F(SyncTest, TheBurstUsesTheExchangeWithTheSmallestDelay) {
  ClearEvents();
  FakeNtpServer server(2500000000LL, {160, 2, 80, 240});
  const auto start = SteadyClock::now();
  ASSERT_TRUE(SynchronizeWithServer("127.0.0.1", std::to_string(server.port()), Direct(), records_,
                                    log_, *db_))
      << ::testing::PrintToString(Events());
  EXPECT_GE(SecondsSince(start), 0.75) << "a few hundred milliseconds between the exchanges";
  EXPECT_EQ(4, server.requests());
  EXPECT_LT(db_->ReadFloat("LastDelay", 1), 0.040);
  EXPECT_NEAR(5.0, db_->ReadFloat("LastOffset", 0), 0.020);
  EXPECT_NEAR(2.5, ClockErrorSeconds(), 0.020);
  EXPECT_TRUE(Events().empty()) << "no event line for a success";
  EXPECT_EQ(1, TimeLogCount()) << "one record per run, not per exchange";
}

// systemd-time-wait-sync ends on the flag file: each step creates it or renews its time,
// a refused run leaves it alone, without the unit's folder nothing is created, and a flag
// that cannot be written costs one line but never the synchronization.
TEST_F(SyncTest, EachStepRenewsTheFlagSystemdsTimeWaitWaitsFor) {
  const std::filesystem::path flag = paths::TimesyncFlagFile();
  const auto runAgainst = [&](int port) {
    db_->WithConnection([](store::sqlite::Connection& c) { c.Exec("DELETE FROM NtpServer"); },
                        true);
    db_->WithConnection([](store::sqlite::Connection& c) { c.Exec("DELETE FROM EventLog"); }, true);
    AddServer("127.0.0.1", port);
    return sync_.Start(true, *db_);
  };
  FakeNtpServer good(0);
  ScriptedServer unsynchronized("127.0.0.3", ScriptedServer::Mode::Unsynchronized);

  ASSERT_EQ(kSyncOk, runAgainst(good.port())) << ::testing::PrintToString(Events());
  EXPECT_FALSE(std::filesystem::exists(flag.parent_path())) << "no folder of the unit: none made";
  EXPECT_EQ((std::vector<std::string>{"Sync start", "Sync begin: 127.0.0.1"}), Events());

  std::filesystem::create_directories(flag.parent_path());
  db_->WithConnection([](store::sqlite::Connection& c) { c.Exec("DELETE FROM NtpServer"); }, true);
  AddServer("127.0.0.3", unsynchronized.port());
  EXPECT_NE(kSyncOk, sync_.Start(true, *db_));
  EXPECT_FALSE(std::filesystem::exists(flag)) << "a refused run does not announce anything";

  ASSERT_EQ(kSyncOk, runAgainst(good.port())) << ::testing::PrintToString(Events());
  ASSERT_TRUE(std::filesystem::is_regular_file(flag));
  // An old flag (from a run before a suspend, say) gets the new synchronization's time.
  const timespec old[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, flag.c_str(), old, 0));
  ASSERT_EQ(kSyncOk, runAgainst(good.port()));
  const auto age =
      std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(flag);
  EXPECT_LT(std::chrono::duration<double>(age).count(), 60.0) << "the flag's time was renewed";
  EXPECT_EQ((std::vector<std::string>{"Sync start", "Sync begin: 127.0.0.1"}), Events());

  // A flag that cannot be written (here a folder in its place, which stops root too).
  std::filesystem::remove(flag);
  std::filesystem::create_directory(flag);
  EXPECT_EQ(kSyncOk, runAgainst(good.port())) << "the clock was set: the run succeeded";
  const auto lines = Events();
  ASSERT_EQ(3u, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_EQ("Sync synchronized flag: " + flag.string() + ": Is a directory", lines[2]);
}

// A flag left by root (the console's test synchronization while the service runs) does
// not stop the service user from renewing it: the folder is the user's, the file is
// replaced.
TEST_F(SyncTest, TheServiceUserRenewsAFlagRootLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = 65534;
  const std::filesystem::path flag = paths::TimesyncFlagFile();
  std::filesystem::create_directories(flag.parent_path());
  // The way down to the folder is open to the user; the folder is the user's.
  for (std::filesystem::path p = flag.parent_path(); p != p.parent_path(); p = p.parent_path()) {
    if (p == root_.path().parent_path()) break;
    ASSERT_EQ(0, chmod(p.c_str(), 0755)) << p;
  }
  ASSERT_EQ(0, chown(flag.parent_path().c_str(), kUser, kUser));
  const int fd = open(flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  const timespec old[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, flag.c_str(), old, 0));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(100);
    std::string error;
    _exit(TouchTimesyncFlag(error) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(100, WEXITSTATUS(status)) << "could not become the user";
  EXPECT_EQ(0, WEXITSTATUS(status));
  struct stat info {};
  ASSERT_EQ(0, stat(flag.c_str(), &info));
  EXPECT_EQ(kUser, info.st_uid) << "the flag is the service user's again";
  EXPECT_GT(info.st_mtim.tv_sec, 946684800) << "and carries this synchronization's time";
}

// The best of a burst at full resolution: a second run against chronyd leaves the
// simulated clock within a fraction of a millisecond of real time.
TEST_F(SyncTest, AfterTwoRunsTheClockIsWithinAFractionOfAMillisecond) {
  REQUIRE_PEER(test::ChronyPeer);
  test::ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  AddServer("127.0.0.1", chrony.port());
  ASSERT_EQ(kSyncOk, sync_.Start(true, *db_));
  ASSERT_EQ(kSyncOk, sync_.Start(true, *db_));
  std::int64_t offsetNs = 0;
  ASSERT_TRUE(platform::ReadSimulatedOffsetNs(offsetNs));
  EXPECT_LT(std::llabs(offsetNs), 500000) << offsetNs << " ns";
  EXPECT_LT(std::fabs(db_->ReadFloat("LastOffset", 1)), 0.0005);
  EXPECT_GT(db_->ReadFloat("LastDelay", 0), 0.0) << "a loopback delay is no longer rounded to 0";
}

// Small offsets are slewed: the clock, read every 10 ms through the exchange and after
// it, never goes backward. Large ones, the first since the start and every one with the
// threshold 0 are stepped, and the readings show that step.
TEST_F(SyncTest, SmallOffsetsAreSlewedLargeOnesStepped) {
  struct Case {
    const char* name;
    const char* threshold;
    bool firstSinceStart;
    std::int64_t serverOffsetMs;  // from the clock's time
    const char* correction;
  };
  const Case cases[] = {
      {"small offset behind", "0.128", false, -50, "slewed"},
      {"small offset ahead", "0.128", false, 40, "slewed"},
      {"above the threshold", "0.128", false, -300, "stepped"},
      {"threshold 0 steps every time", "0", false, -50, "stepped"},
      {"first run since the start", "0.128", true, -50, "stepped"},
      {"beyond what the kernel loop takes", "86400", false, -700, "stepped"},
  };
  // Five minutes between runs: the loop takes an offset in with a 64 s time constant.
  db_->WriteInteger("SynchronizeInterval", 5);
  platform::SystemClock& clock = platform::Clock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(settings::CheckValue(settings::keys::StepThreshold, c.threshold).stored);
    db_->WriteFloat("StepThreshold", std::stod(c.threshold));
    // The clock on real time and synchronized once before, unless the case is the first.
    std::int64_t offsetNs = 0;
    ASSERT_TRUE(platform::ReadSimulatedOffsetNs(offsetNs));
    std::string error;
    ASSERT_TRUE(clock.StepNs(-offsetNs, error)) << error;
    if (c.firstSinceStart) {
      records_.Forget();
    } else {
      records_.Record(SyncRecord{});
    }
    const std::int64_t stepsBefore = clock.StepsTotalNs();
    const std::int64_t slewsBefore = clock.SlewsTotalNs();

    std::atomic<bool> done{false};
    std::int64_t largestBackwardNs = 0;
    std::thread reader([&] {
      std::int64_t previous = clock.NowUnixNs();
      for (int afterwards = 0; afterwards < 100;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::int64_t reading = clock.NowUnixNs();
        largestBackwardNs = std::max(largestBackwardNs, previous - reading);
        previous = reading;
        if (done) ++afterwards;
      }
    });
    FakeNtpServer server(c.serverOffsetMs * 1000000);
    const bool synchronized = SynchronizeWithServer("127.0.0.1", std::to_string(server.port()),
                                                    Direct(), records_, log_, *db_);
    done = true;
    reader.join();
    ASSERT_TRUE(synchronized) << ::testing::PrintToString(Events());
    EXPECT_EQ(c.correction, db_->ReadString("LastCorrection", ""));
    EXPECT_EQ(c.correction, LastTimeLogCorrection()) << "the run's TimeLog record says so too";
    ASSERT_TRUE(records_.Last());
    EXPECT_EQ(std::string(c.correction) == "slewed", records_.Last()->slewed);
    const double measured = db_->ReadFloat("LastOffset", 0);
    EXPECT_NEAR(static_cast<double>(c.serverOffsetMs) / 1000, measured, 0.01);
    const double stepped = static_cast<double>(clock.StepsTotalNs() - stepsBefore) / 1e9;
    const double slewed = static_cast<double>(clock.SlewsTotalNs() - slewsBefore) / 1e9;
    if (std::string(c.correction) == "slewed") {
      EXPECT_EQ(0.0, stepped);
      EXPECT_DOUBLE_EQ(measured, slewed);
      EXPECT_EQ(0, largestBackwardNs) << "the clock went backward";
      const std::optional<timex> kernel = clock.LastSynchronizedTimex();
      ASSERT_TRUE(kernel);
      EXPECT_GE(kernel->esterror, std::llround(std::fabs(measured) * 1e6))
          << "the estimated error covers the offset still to slew";
    } else {
      EXPECT_EQ(0.0, slewed);
      EXPECT_DOUBLE_EQ(measured, stepped);
      if (c.serverOffsetMs < 0) {
        EXPECT_GT(largestBackwardNs, -c.serverOffsetMs * 1000000 / 2)
            << "the readings show the step back";
      }
    }
  }
}

// A waited run (a manual request) spaces its exchanges closer, but still makes all four
// and keeps the one with the smallest delay, as the automatic run does.
TEST_F(SyncTest, AWaitedRunsBurstKeepsFourExchangesAndTheSmallestDelay) {
  FakeNtpServer server(2500000000LL, {160, 2, 80, 240});
  AddServer("127.0.0.1", server.port());
  ASSERT_EQ(kSyncOk, sync_.Start(true, *db_)) << ::testing::PrintToString(Events());
  EXPECT_EQ(4, server.requests());
  EXPECT_LT(db_->ReadFloat("LastDelay", 1), 0.040);
  EXPECT_NEAR(5.0, db_->ReadFloat("LastOffset", 0), 0.020);
  EXPECT_NEAR(2.5, ClockErrorSeconds(), 0.020);
}

// Two users of the service's manual queue, each a real process: while one user's request
// waits for its run (held by a server that never answers), another user's wrong password
// is checked and answered, and its right one (after the second the wrong one costs) is told
// that a run is going on. The first user gets its own run's result afterwards.
TEST_F(SyncTest, AnotherUsersRequestIsAnsweredWhileOnesCheckAndRunAreUnderWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kUser = 65534;
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(paths::RuntimeDir(), std::filesystem::perms(0755));
  ScriptedServer silent("127.0.0.3", ScriptedServer::Mode::Silent);
  AddServer("127.0.0.3", silent.port());
  // Long enough for this user's right password to wait out the delay his wrong one earned.
  db_->WriteInteger("ConnectionTimeout", 5000);
  db_->SetManualPassword("the-right-one");
  ClearEvents();
  PasswordGuard passwords;
  LineLimiter limiter;
  auto requests = std::make_unique<ManualRequests>(sync_, passwords, limiter, *db_);
  auto queue = ipc::CreateAnsweringPipeQueue(
      ipc::ManualSyncPipePath(),
      [&](std::span<const std::uint8_t> request, const ipc::PipePeer& peer,
          ipc::PipeAnswer answer) { requests->Take(request, peer, std::move(answer)); },
      {}, ipc::kPipeInstances, ipc::kPipeBufferSize, ipc::PipeAccess::Everyone);
  ASSERT_NE(nullptr, queue);
  const auto call = [](const std::string& password) {
    std::array<std::uint8_t, 4> reply{};
    const auto request = ipc::EncodePasswordRequest(password);
    if (!ipc::CallPipe(ipc::ManualSyncPipePath(), *request, 5000, reply, 60000)) return -errno;
    return static_cast<int>(ipc::DecodeSyncReply(reply).value_or(-1000));
  };

  int codeOut[2];
  ASSERT_EQ(0, pipe2(codeOut, O_CLOEXEC));
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(100);
    const int code = call("the-right-one");
    _exit(write(codeOut[1], &code, sizeof code) == sizeof code ? 0 : 101);
  }
  close(codeOut[1]);
  const auto firstAnswered = [&] {
    pollfd p{codeOut[0], POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  ASSERT_TRUE(WaitForEvent("Sync begin: 127.0.0.3")) << ::testing::PrintToString(Events());

  EXPECT_EQ(ipc::kSyncResultWrongPassword, call("a-guess"));
  EXPECT_FALSE(firstAnswered()) << "the other user's run was still going on";
  EXPECT_EQ(kSyncStillRunning, call("the-right-one"));
  EXPECT_FALSE(firstAnswered()) << "the other user's run was still going on";

  int code = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof code), read(codeOut[0], &code, sizeof code));
  close(codeOut[0]);
  int status = 0;
  ASSERT_EQ(first, waitpid(first, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status)) << "100: could not become the user";
  EXPECT_EQ(kSyncFailed, code) << "the first user got its own run's result";
  queue.reset();
  requests.reset();
  const auto lines = Events();
  const std::string wrong =
      "IPC: wrong password for the manual synchronization from user 0 (process " +
      std::to_string(getpid()) + ")";
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), wrong)) << ::testing::PrintToString(lines);
}

// One reply of a burst a second off and back fastest (a server's hiccup, a forged answer)
// does not set the clock, wherever it comes in the burst: the others agree, and the
// fastest of them is used.
TEST_F(SyncTest, ABurstsOneFastBadSampleIsLeftOutInEveryPosition) {
  for (int bad = 0; bad < 4; ++bad) {
    SCOPED_TRACE(testing::Message() << "bad reply " << bad);
    ClearEvents();
    std::vector<int> hold = {30, 30, 30, 30};
    hold[static_cast<std::size_t>(bad)] = 0;
    FakeNtpServer server(2500000000LL, hold, [bad](int index, const TNtpPacket& reply) {
      TNtpPacket edited = reply;
      if (index == bad) {
        for (auto* field : {&edited.ReceiveTimestamp, &edited.TransmitTimestamp}) {
          WriteNtpTimestamp(ReadNtpTimestamp(*field) + (NtpTimestamp{1} << 32), *field);
        }
      }
      return std::vector<std::vector<std::uint8_t>>{FakeNtpServer::Bytes(edited)};
    });
    const std::int64_t before = platform::Clock().NowUnixNs() - RealNowNs();
    ASSERT_TRUE(SynchronizeWithServer("127.0.0.1", std::to_string(server.port()), Direct(),
                                      records_, log_, *db_))
        << ::testing::PrintToString(Events());
    EXPECT_EQ(4, server.requests());
    const double offset = db_->ReadFloat("LastOffset", 0);
    EXPECT_NEAR(2.5 - static_cast<double>(before) / 1e9, offset, 0.05)
        << "the clock was set by the replies that agree, not the second-off one";
    EXPECT_GT(db_->ReadFloat("LastDelay", 0), 0.020) << "the bad reply was the fastest";
    EXPECT_NEAR(2.5, ClockErrorSeconds(), 0.02);
  }
}

// Two replies a second off against two true ones: no majority in the burst, so the
// server fails like any bad answer and the next one is used.
TEST_F(SyncTest, ABurstWithoutAgreementFailsOverToTheNextServer) {
  FakeNtpServer split(2500000000LL, {}, [](int index, const TNtpPacket& reply) {
    TNtpPacket edited = reply;
    if (index % 2 == 1) {
      for (auto* field : {&edited.ReceiveTimestamp, &edited.TransmitTimestamp}) {
        WriteNtpTimestamp(ReadNtpTimestamp(*field) + (NtpTimestamp{1} << 32), *field);
      }
    }
    return std::vector<std::vector<std::uint8_t>>{FakeNtpServer::Bytes(edited)};
  });
  FakeNtpServer good(0);
  AddServer("127.0.0.1", split.port());
  AddServer("127.0.0.1", good.port());
  ASSERT_EQ(kSyncOk, sync_.Start(true, *db_)) << ::testing::PrintToString(Events());
  EXPECT_EQ((std::vector<std::string>{"Sync start", "Sync begin: 127.0.0.1",
                                      "Sync 127.0.0.1 replies disagree: 0 of 4 agree within "
                                      "their delays",
                                      "Sync begin: 127.0.0.1"}),
            Events());
  EXPECT_NEAR(0.0, ClockErrorSeconds(), 0.02);
}

// Datagrams that do not answer the request in hand: a stray copy with another originate
// before the real reply is dropped and the real one measured; a server's echo in mode 3
// is never an answer; a reply too short for a header is refused at once, not after the
// time-out.
TEST_F(SyncTest, StrayEchoedAndShortRepliesAreToldApart) {
  ClearEvents();
  FakeNtpServer stray(2500000000LL, {}, [](int, const TNtpPacket& reply) {
    TNtpPacket other = reply;
    other.OriginateTimestamp[1] ^= htonl(0x00100000U);
    WriteNtpTimestamp(ReadNtpTimestamp(other.TransmitTimestamp) + (NtpTimestamp{600} << 32),
                      other.TransmitTimestamp);
    return std::vector<std::vector<std::uint8_t>>{FakeNtpServer::Bytes(other),
                                                  FakeNtpServer::Bytes(reply)};
  });
  ASSERT_TRUE(SynchronizeWithServer("127.0.0.1", std::to_string(stray.port()), Direct(), records_,
                                    log_, *db_))
      << ::testing::PrintToString(Events());
  EXPECT_NEAR(5.0, db_->ReadFloat("LastOffset", 0), 0.05) << "the real reply, not the stray one";
  EXPECT_TRUE(Events().empty()) << ::testing::PrintToString(Events());

  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(const TNtpPacket&)> make;
    std::string line;
    double atMostSeconds;
  };
  const Case cases[] = {
      {"mode 3",
       [](const TNtpPacket& reply) {
         TNtpPacket echoed = reply;
         echoed.LiVnMode = PackLiVnMode(0, 4, 3);
         return FakeNtpServer::Bytes(echoed);
       },
       "reply refused: mode 3 (Client) is not a server's reply", 4.0},
      {"40 bytes",
       [](const TNtpPacket& reply) {
         std::vector<std::uint8_t> bytes = FakeNtpServer::Bytes(reply);
         bytes.resize(40);
         return bytes;
       },
       "reply refused: 40 bytes are too short for an NTP reply (48)", 1.0},
      {"44 bytes",
       [](const TNtpPacket& reply) {
         std::vector<std::uint8_t> bytes = FakeNtpServer::Bytes(reply);
         bytes.resize(44);
         return bytes;
       },
       "reply refused: 44 bytes are too short for an NTP reply (48)", 1.0},
  };
  db_->WriteInteger("ConnectionTimeout", 2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    FakeNtpServer server(0, {}, [&c](int, const TNtpPacket& reply) {
      return std::vector<std::vector<std::uint8_t>>{c.make(reply)};
    });
    SyncSettings settings = Direct();
    settings.timeoutMs = 2000;
    const auto start = SteadyClock::now();
    EXPECT_FALSE(SynchronizeWithServer("127.0.0.1", std::to_string(server.port()), settings,
                                       records_, log_, *db_));
    EXPECT_LT(SecondsSince(start), c.atMostSeconds);
    EXPECT_EQ((std::vector<std::string>{"Sync 127.0.0.1 " + c.line}), Events());
    EXPECT_EQ(1, server.requests()) << "the burst ends with the first refusal";
  }
}

}  // namespace
}  // namespace sdr::service
