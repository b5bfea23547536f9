// The real SdrService while the own NTP server's settings change under it: a stratum
// change is announced and a new rate limit applied on the same socket, and a burst of
// settings events is acted on once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServiceFixture.h"
#include "e2e/SharedFileTools.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "support/ChronyPeer.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

// The stratum of one reply of the server on 127.0.0.1:port, or -1.
int StratumOf(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<std::uint8_t, 48> packet{};
  packet[0] = 0x23;
  packet[47] = 1;
  int stratum = -1;
  if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
             sizeof target) == 48) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1 && recv(fd, packet.data(), packet.size(), 0) == 48) {
      stratum = packet[1];
    }
  }
  close(fd);
  return stratum;
}

class ServiceLifecycle : public ::testing::Test {
 protected:
  ServiceFixture fixture;
};

// The stratum is applied in place: the socket stays, the server is not restarted, and
// clients sending all along lose no request.
TEST_F(ServiceLifecycle, AStratumChangeUnderLoadLosesNoRequest) {
  ChronyPeer chrony;
  if (auto missing = ChronyPeer::MissingReason()) FAIL() << *missing;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  fixture.SetServers({{"127.0.0.1", chrony.port()}});
  const int port = FreeLoopbackPort();
  fixture.SetOwnServer(port);
  fixture.db().WriteInteger("OwnNtpStratum", 3);
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:0");
  // Synchronized first: a server that has not synchronized may announce no stratum.
  ASSERT_TRUE(service->WaitFor("Time synchronized with: 127.0.0.1", 30s)) << service->Output();
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  ASSERT_EQ(StratumOf(port), 3);

  NtpLoad load(port, 100000, 4, 2);
  auto answeredAtLeast = [&](std::uint64_t count) {
    for (int i = 0; i < 600 && load.Answered() < count; ++i) service->Drain(50ms);
    return load.Answered() >= count;
  };
  ASSERT_TRUE(answeredAtLeast(300));
  fixture.db().WriteInteger("OwnNtpStratum", 5);
  ASSERT_TRUE(ipc::SetNamedEvent(ipc::kServerSettingsChangedEvent));
  ASSERT_TRUE(service->WaitFor("NTP server stratum: 5", 20s)) << service->Output();
  const std::uint64_t atChange = load.Answered();
  ASSERT_TRUE(answeredAtLeast(atChange + 300));
  load.Stop();
  service->Drain(200ms);
  EXPECT_EQ(StratumOf(port), 5);
  EXPECT_EQ(load.Answered(), load.Sent()) << "requests lost across the change";
  EXPECT_EQ(CountOf(service->Output(), "NTP server running"), 1u) << "the server was restarted";
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(60s), 0);
}

// How many of `count` requests sent at once from one new socket of 127.0.0.1 are answered.
int AnsweredOf(int port, int count) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<std::uint8_t, 48> packet{};
  packet[0] = 0x23;
  for (int i = 0; i < count; ++i) {
    packet[47] = static_cast<std::uint8_t>(i + 1);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
           sizeof target);
  }
  int answered = 0;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 500) == 1 && recv(fd, packet.data(), packet.size(), 0) == 48) ++answered;
  close(fd);
  return answered;
}

// The limit per source is applied in place too: on, one address asking 40 times at once
// gets its burst of 8 and about a quarter of the rest; off again, all 40. One socket all
// along.
TEST_F(ServiceLifecycle, TheRateLimitChangesOnTheRunningServer) {
  const int port = FreeLoopbackPort();
  fixture.SetOwnServer(port);
  fixture.db().WriteBool("AutoSynchronize", false);
  auto service = fixture.StartForeground("simulated:0");
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  bool answers = false;  // the socket is bound just after the line
  for (int i = 0; i < 10 && !answers; ++i) answers = NtpAnswers(port);
  ASSERT_TRUE(answers);
  EXPECT_EQ(AnsweredOf(port, 40), 40) << "limit off";

  fixture.db().WriteBool("OwnNtpRateLimit", true);
  ASSERT_TRUE(ipc::SetNamedEvent(ipc::kServerSettingsChangedEvent));
  ASSERT_TRUE(service->WaitFor("NTP server rate limit: interval 3 (8 s), burst 8, leak 2", 20s))
      << service->Output();
  const int limited = AnsweredOf(port, 40);
  EXPECT_GE(limited, 8);
  EXPECT_LE(limited, 8 + 8 + 12) << "the burst and about a quarter of the other 32";

  fixture.db().WriteBool("OwnNtpRateLimit", false);
  ASSERT_TRUE(ipc::SetNamedEvent(ipc::kServerSettingsChangedEvent));
  ASSERT_TRUE(service->WaitFor("NTP server rate limit: off", 20s)) << service->Output();
  EXPECT_EQ(AnsweredOf(port, 40), 40) << "limit off again";
  EXPECT_EQ(CountOf(service->Output(), "NTP server running"), 1u) << "the server was restarted";
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(60s), 0);
}

// Typing a port in the configuration program writes it and sets the event on every
// keystroke: the service binds the port typed last, once, and none of the ones on the way,
// whether the keys come at once or at a person's pace (slower than the quiet time of the
// other settings).
TEST_F(ServiceLifecycle, APortTypedKeyByKeyIsBoundOnce) {
  struct Pace {
    const char* name;
    std::chrono::milliseconds gap;
  };
  for (const Pace pace : {Pace{"at once", 0ms}, Pace{"a person's pace", 450ms}}) {
    SCOPED_TRACE(pace.name);
    fixture.SetOwnServer(FreeLoopbackPort());
    fixture.db().WriteBool("AutoSynchronize", false);
    std::vector<int> typed;
    for (int i = 0; i < 5; ++i) typed.push_back(FreeLoopbackPort());
    auto service = fixture.StartForeground("simulated:0");
    ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
    const std::size_t before = service->Output().size();

    for (const int port : typed) {
      fixture.db().WriteInteger("OwnNtpServerPort", port);
      ASSERT_TRUE(ipc::SetNamedEvent(ipc::kServerSettingsChangedEvent));
      std::this_thread::sleep_for(pace.gap);
    }
    ASSERT_TRUE(service->WaitFor("NTP server running", 20s, before)) << service->Output();
    bool answers = false;  // the socket is bound just after the line
    for (int i = 0; i < 10 && !answers; ++i) answers = NtpAnswers(typed.back());
    EXPECT_TRUE(answers);
    service->Drain(1500ms);
    const std::string after = service->Output().substr(before);
    EXPECT_EQ(CountOf(after, "NTP server running"), 1u) << after;
    EXPECT_EQ(CountOf(after, "NTP server stop\n"), 1u) << after;
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(60s), 0);
  }
}

}  // namespace
}  // namespace sdr::test
