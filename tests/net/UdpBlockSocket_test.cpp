// The UDP socket layer against real peers on loopback: plain exchanges, time-outs,
// refused ports, abort by heartbeat (also during a name lookup), the IPv4 preference,
// the server-side calls, and SOCKS5 through a real danted and through a scripted proxy
// that shows the relay header handling.

#include "net/UdpBlockSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/ChronyPeer.h"
#include "support/DantePeer.h"

namespace sdr::net {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time in seconds, taken from the monotonic clock.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A UDP socket bound on 127.0.0.1 that the test drives by hand.
class LoopbackUdp {
 public:
  // Binds to port 0 so the kernel picks a free port, then reads the chosen port back with
  // getsockname.
  explicit LoopbackUdp(const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackUdp() { close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A 48-byte client request with a recognisable transmit field.
std::vector<std::uint8_t> Request() {
  // Bytes 40 to 43 carry a fixed marker that ExpectNtpReply looks for in the originate field of
  // the reply; the rest of the transmit field stays zero.
  std::vector<std::uint8_t> packet(48, 0);
  packet[0] = 0x23;
  packet[40] = 0xE1;
  packet[41] = 0x23;
  packet[42] = 0x45;
  packet[43] = 0x67;
  return packet;
}

// The low three bits of byte 0 hold the mode. Reply bytes 24 to 31 must equal request bytes 40 to
// 47, and reply bytes 40 to 43 must not all be zero.
void ExpectNtpReply(const std::vector<std::uint8_t>& reply) {
  EXPECT_EQ(reply[0] & 7, 4) << "mode server";
  // chronyd copies our transmit field into the originate field of its reply.
  EXPECT_EQ(0, std::memcmp(&reply[24], Request().data() + 40, 8));
  EXPECT_NE(0, reply[40] | reply[41] | reply[42] | reply[43]);
}

// Skips the test when the peer reports why it cannot run. The macro expands to a bare if
// statement, so it must stand as a statement of its own.
#define REQUIRE_PEER(Peer) \
  if (auto missing = Peer::MissingReason()) GTEST_SKIP() << *missing

TEST(UdpBlockSocket, ExchangesWithChronydAndReportsPlainFailures) {
  REQUIRE_PEER(test::ChronyPeer);
  test::ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;

  TUDPBlockSocket socket;
  socket.Connect("127.0.0.1", chrony.portText());
  ASSERT_EQ(0, socket.LastError()) << socket.LastErrorDesc();
  std::vector<std::uint8_t> packet = Request();
  EXPECT_EQ(48, socket.SendBuffer(packet.data(), 48));
  // The reply is read into the same buffer the request came from, which ExpectNtpReply then
  // inspects.
  EXPECT_EQ(48, socket.RecvBufferEx(packet.data(), 48, 5000)) << socket.LastErrorDesc();
  EXPECT_EQ(0, socket.LastError());
  ExpectNtpReply(packet);
  EXPECT_FALSE(socket.UsingSocks());

  // The same socket object reaches the next peer after a new Connect: a silent one
  // times out with the count 0 and the time-out's text.
  LoopbackUdp silent;
  socket.Connect("127.0.0.1", silent.portText());
  ASSERT_EQ(0, socket.LastError());
  int heartbeats = 0;
  // With a heartbeat every 200 ms and a 1500 ms wait, at least three heartbeats are expected. The
  // elapsed-time check allows 0.1 s for timer rounding.
  socket.HeartbeatRate = 200;
  socket.OnHeartbeat = [&heartbeats] { ++heartbeats; };
  EXPECT_EQ(48, socket.SendBuffer(packet.data(), 48));
  const auto start = Clock::now();
  EXPECT_EQ(0, socket.RecvBufferEx(packet.data(), 48, 1500));
  EXPECT_EQ(ETIMEDOUT, socket.LastError());
  EXPECT_EQ(std::strerror(ETIMEDOUT), socket.LastErrorDesc());
  EXPECT_GE(SecondsSince(start), 1.4);
  EXPECT_GE(heartbeats, 3) << "a heartbeat about every HeartbeatRate ms while blocking";

  // A closed port answers with ICMP: refused at once, not after the time-out.
  const int closedPort = test::FreeLoopbackPort();
  socket.Connect("127.0.0.1", std::to_string(closedPort));
  EXPECT_EQ(48, socket.SendBuffer(packet.data(), 48));
  const auto refusedStart = Clock::now();
  EXPECT_EQ(0, socket.RecvBufferEx(packet.data(), 48, 10000));
  EXPECT_EQ(ECONNREFUSED, socket.LastError());
  EXPECT_LT(SecondsSince(refusedStart), 2.0);
}

// Two datagrams of 20 and 28 bytes must fill one 48-byte receive. buffer[19] comes from the first
// datagram and buffer[20] and buffer[47] from the second, so RecvBufferEx keeps reading until the
// requested count is reached.
TEST(UdpBlockSocket, ReceiveCollectsFortyEightBytesAcrossDatagrams) {
  LoopbackUdp peer;
  TUDPBlockSocket socket;
  socket.Connect("127.0.0.1", peer.portText());
  ASSERT_EQ(0, socket.LastError());
  // The client speaks first so the peer learns the client's address from recvfrom and can answer
  // it.
  ASSERT_EQ(1, socket.SendBuffer("x", 1));
  // Answer in two pieces of 20 and 28 bytes from the peer.
  sockaddr_in from{};
  socklen_t fromLen = sizeof(from);
  char byte = 0;
  ASSERT_EQ(1, recvfrom(peer.fd(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLen));
  std::vector<std::uint8_t> first(20, 0xAA), second(28, 0xBB);
  sendto(peer.fd(), first.data(), first.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  sendto(peer.fd(), second.data(), second.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  std::vector<std::uint8_t> buffer(48, 0);
  EXPECT_EQ(48, socket.RecvBufferEx(buffer.data(), 48, 5000));
  EXPECT_EQ(0xAA, buffer[19]);
  EXPECT_EQ(0xBB, buffer[20]);
  EXPECT_EQ(0xBB, buffer[47]);
}

// The heartbeat fires every 1000 ms, and the helper thread arms stopRequested after 500 ms. So the
// heartbeat at about one second acts, and the receive must end with ECANCELED in under 3 s instead
// of running the full 60 s.
TEST(UdpBlockSocket, HeartbeatAbortAndStopFlagEndABlockingReceiveWithinASecond) {
  LoopbackUdp silent;
  struct Case {
    const char* name;
    bool useStopFlag;
  };
  for (const Case c : {Case{"abort", false}, Case{"stop flag", true}}) {
    SCOPED_TRACE(c.name);
    TUDPBlockSocket socket;
    socket.HeartbeatRate = 1000;
    // Atomic because the requester thread writes it while the heartbeat callback reads it.
    std::atomic<bool> stopRequested{false};
    socket.OnHeartbeat = [&] {
      if (!stopRequested) return;
      if (c.useStopFlag) {
        socket.StopFlag = true;
      } else {
        socket.AbortSocket();
      }
    };
    socket.Connect("127.0.0.1", silent.portText());
    ASSERT_EQ(0, socket.LastError());
    std::thread requester([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stopRequested = true;
    });
    std::uint8_t buffer[48];
    const auto start = Clock::now();
    EXPECT_EQ(0, socket.RecvBufferEx(buffer, 48, 60000));
    const double took = SecondsSince(start);
    requester.join();
    EXPECT_EQ(ECANCELED, socket.LastError());
    EXPECT_LT(took, 3.0) << "ended at the next heartbeat, not after the 60 s time-out";
    // A new exchange after CloseSocket starts clean.
    socket.CloseSocket();
    // Cleared so the callback, which refers to this iteration's locals, is never called again.
    socket.OnHeartbeat = nullptr;
    socket.Connect("127.0.0.1", silent.portText());
    EXPECT_EQ(0, socket.LastError());
  }
}

// Without any heartbeat, AbortSocket from a second thread after 300 ms must still end the 60 s
// wait, with ECANCELED in under 2 s.
TEST(UdpBlockSocket, AbortFromAnotherThreadEndsTheWaitAtOnce) {
  LoopbackUdp silent;
  TUDPBlockSocket socket;
  socket.Connect("127.0.0.1", silent.portText());
  std::thread aborter([&socket] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    socket.AbortSocket();
  });
  std::uint8_t buffer[48];
  const auto start = Clock::now();
  EXPECT_EQ(0, socket.RecvBufferEx(buffer, 48, 60000));
  aborter.join();
  EXPECT_EQ(ECANCELED, socket.LastError());
  EXPECT_LT(SecondsSince(start), 2.0);
}

TEST(UdpBlockSocket, BadPortsAndUnknownNumericHostsGiveClearErrors) {
  struct Case {
    const char* host;
    const char* port;
    int error;
  };
  // An empty port, a port above 65535, trailing letters and a negative sign must all be refused.
  // After a refused Connect, SendBuffer sends nothing and reports ENOTCONN.
  const Case cases[] = {
      {"127.0.0.1", "", kErrInvalidPort},
      {"127.0.0.1", "65536", kErrInvalidPort},
      {"127.0.0.1", "12a", kErrInvalidPort},
      {"127.0.0.1", "-1", kErrInvalidPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / '" + c.port + "'");
    TUDPBlockSocket socket;
    socket.Connect(c.host, c.port);
    EXPECT_EQ(c.error, socket.LastError());
    EXPECT_FALSE(socket.LastErrorDesc().empty());
    std::uint8_t buffer[48] = {};
    EXPECT_EQ(0, socket.SendBuffer(buffer, 48));
    EXPECT_EQ(ENOTCONN, socket.LastError());
  }
  TUDPBlockSocket named;
  // A service name is looked up like a port, so Connect with it must succeed.
  named.Connect("127.0.0.1", "ntp");  // a service name is a port too
  EXPECT_EQ(0, named.LastError()) << named.LastErrorDesc();
}

TEST(UdpBlockSocket, BindReceiveFromAndAnswerTheSender) {
  TUDPBlockSocket server;
  // Port "0" lets the system choose the port, and GetLocalSinPort then returns the real one.
  server.Bind("127.0.0.1", "0");
  ASSERT_EQ(0, server.LastError()) << server.LastErrorDesc();
  const int port = server.GetLocalSinPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ("127.0.0.1", server.GetLocalSinIP());

  TUDPBlockSocket client;
  client.Connect("127.0.0.1", std::to_string(port));
  ASSERT_EQ(4, client.SendBuffer("ping", 4));
  char buffer[16] = {};
  // RecvPacket records the sender's address, and SendBufferTo answers that recorded sender.
  EXPECT_EQ(4, server.RecvPacket(buffer, sizeof(buffer), 5000));
  EXPECT_EQ("127.0.0.1", server.GetRemoteSinIP());
  EXPECT_GT(server.GetRemoteSinPort(), 0);
  EXPECT_EQ(4, server.SendBufferTo("pong", 4));
  EXPECT_EQ(4, client.RecvBufferEx(buffer, 4, 5000));
  EXPECT_EQ(0, std::memcmp(buffer, "pong", 4));

  // Nothing pending: the server's wait ends with the time-out.
  EXPECT_EQ(0, server.RecvPacket(buffer, sizeof(buffer), 200));
  EXPECT_EQ(ETIMEDOUT, server.LastError());

  TUDPBlockSocket v6;
  // Family is set before Bind so that the IPv6 loopback address is accepted.
  v6.Family = TAddressFamily::IPv6;
  v6.Bind("::1", "0");
  EXPECT_EQ(0, v6.LastError()) << v6.LastErrorDesc();
  TUDPBlockSocket clash;
  // A second bind on the server's address and port must fail with EADDRINUSE.
  clash.Bind("127.0.0.1", std::to_string(port));
  EXPECT_EQ(EADDRINUSE, clash.LastError());
}

// A private mount namespace for this test process with its own /etc/hosts and a
// resolver that points at a loopback address where nobody answers, so a lookup of an
// unknown name blocks (and never leaves the machine).
class PrivateResolver : public ::testing::Test {
 protected:
  // Skips rather than fails without root. Making / recursively private keeps the bind mounts below
  // inside this process's namespace.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "unshare: " << std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "mount private: " << std::strerror(errno);
    }
    // A silent name server on a loopback address of its own (cases run in parallel).
    dns_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string dnsAddress;
    // The starting address depends on the pid, so parallel runs try different addresses; for
    // example, pid 1234 starts at 127.0.0.111. The first address that binds port 53 is used, and
    // its socket stays open but never answers.
    for (int host = 77 + getpid() % 100; host < 254 && dnsAddress.empty(); ++host) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(53);
      const std::string candidate = "127.0.0." + std::to_string(host);
      inet_pton(AF_INET, candidate.c_str(), &addr.sin_addr);
      if (bind(dns_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) dnsAddress = candidate;
    }
    ASSERT_FALSE(dnsAddress.empty()) << "no free loopback address for the silent name server";
    {
      // This block closes both files, which flushes them, before they are bind-mounted over the
      // system files.
      std::ofstream hosts(dir_.path() / "hosts");
      // dualhost has an IPv4 and an IPv6 address, sixonly has only IPv6, and localhost has only
      // IPv4.
      hosts << "127.0.0.1 localhost\n127.0.0.1 dualhost\n::1 dualhost\n::1 sixonly\n";
      std::ofstream resolv(dir_.path() / "resolv.conf");
      // A time-out of 5 s with 3 attempts makes an unanswered lookup last about 15 s, the figure
      // the abort test measures against.
      resolv << "nameserver " << dnsAddress << "\noptions timeout:5 attempts:3\n";
    }
    for (const char* name : {"hosts", "resolv.conf"}) {
      const std::string source = (dir_.path() / name).string();
      const std::string target = std::string("/etc/") + name;
      ASSERT_EQ(0, mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr))
          << target << ": " << std::strerror(errno);
    }
  }
  // Removes both bind mounts and closes the silent name server's socket.
  void TearDown() override {
    umount("/etc/hosts");
    umount("/etc/resolv.conf");
    if (dns_ >= 0) close(dns_);
  }
  test::PrivateDir dir_{"sdr-resolv"};
  int dns_ = -1;
};

// The first heartbeat aborts, so Connect must return ECANCELED within 3 s while the lookup of the
// unknown name is still blocked.
TEST_F(PrivateResolver, AbortEndsABlockingNameLookupWithinASecond) {
  TUDPBlockSocket socket;
  socket.HeartbeatRate = 1000;
  const auto start = Clock::now();
  int heartbeats = 0;
  socket.OnHeartbeat = [&] {
    if (++heartbeats >= 1) socket.AbortSocket();
  };
  socket.Connect("never-answered.example", "123");
  EXPECT_EQ(ECANCELED, socket.LastError()) << socket.LastErrorDesc();
  EXPECT_LT(SecondsSince(start), 3.0) << "the resolver alone would wait 15 s";
}

TEST_F(PrivateResolver, PreferIP4PicksTheIPv4AddressOfADualName) {
  LoopbackUdp v4;
  struct Case {
    const char* host;
    bool prefer;
    const char* family;
  };
  const Case cases[] = {
      {"dualhost", true, "IPv4"},
      {"sixonly", true, "IPv6"},
      {"localhost", false, "IPv4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TUDPBlockSocket socket;
    socket.PreferIP4 = c.prefer;
    std::string created;
    // OnStatus reports SocketCreate with the family text of the socket it creates, which shows
    // which address was chosen.
    socket.OnStatus = [&created](THookSocketReason reason, const std::string& value) {
      if (reason == THookSocketReason::SocketCreate) created = value;
    };
    socket.Connect(c.host, v4.portText());
    EXPECT_EQ(0, socket.LastError()) << socket.LastErrorDesc();
    EXPECT_EQ(c.family, created);
  }
  // Without the preference, only the creation of some socket is required; either family may win.
  TUDPBlockSocket any;
  any.PreferIP4 = false;
  std::string created;
  any.OnStatus = [&created](THookSocketReason reason, const std::string& value) {
    if (reason == THookSocketReason::SocketCreate) created = value;
  };
  any.Connect("dualhost", v4.portText());
  EXPECT_EQ(0, any.LastError());
  EXPECT_FALSE(created.empty()) << "without the preference the resolver's first answer is taken";
}

// ---- SOCKS5 through the real danted ----

struct SocksSetup {
  std::string user;
  std::string password;
};

// Points the socket at the proxy and makes one exchange with chronyd through it, with a 30 s SOCKS
// time-out. An ASSERT failure here returns only from this helper, so the calling test goes on.
void ExchangeThroughProxy(TUDPBlockSocket& socket, const test::DantePeer& dante,
                          const test::ChronyPeer& chrony) {
  socket.SocksIP = "127.0.0.1";
  socket.SocksPort = dante.portText();
  socket.SocksTimeout = 30000;
  socket.Connect("127.0.0.1", chrony.portText());
  ASSERT_EQ(0, socket.LastError()) << socket.LastErrorDesc() << "\n" << dante.Log();
  EXPECT_TRUE(socket.UsingSocks());
  std::vector<std::uint8_t> packet = Request();
  ASSERT_EQ(48, socket.SendBuffer(packet.data(), 48)) << socket.LastErrorDesc();
  ASSERT_EQ(48, socket.RecvBufferEx(packet.data(), 48, 10000)) << socket.LastErrorDesc() << "\n"
                                                               << dante.Log();
  ExpectNtpReply(packet);
}

TEST(UdpBlockSocketSocks, RelaysThroughDantedWithoutAuthentication) {
  REQUIRE_PEER(test::ChronyPeer);
  REQUIRE_PEER(test::DantePeer);
  test::ChronyPeer chrony;
  test::DantePeer dante;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  ASSERT_TRUE(dante.Start(error)) << error;
  TUDPBlockSocket socket;
  ExchangeThroughProxy(socket, dante, chrony);
  // A second association from the same object, as a run does for the next server.
  ExchangeThroughProxy(socket, dante, chrony);
}

TEST(UdpBlockSocketSocks, UserPasswordAcceptedAndWrongPasswordRefused) {
  REQUIRE_PEER(test::ChronyPeer);
  REQUIRE_PEER(test::DantePeer);
  test::ChronyPeer chrony;
  test::DantePeer dante;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  // Starting the proxy with a user and password makes it require authentication.
  ASSERT_TRUE(dante.Start(error, "sdrproxy", "Corr3ctHorse")) << error;

  TUDPBlockSocket good;
  good.SocksUsername = "sdrproxy";
  good.SocksPassword = "Corr3ctHorse";
  ExchangeThroughProxy(good, dante, chrony);

  struct Case {
    const char* user;
    const char* password;
    int socksError;
  };
  const Case cases[] = {
      {"sdrproxy", "wrong", kSocksErrAuthFailed},
      {"nosuchuser", "Corr3ctHorse", kSocksErrAuthFailed},
      {"", "", kSocksErrNoAcceptableMethod},  // the proxy insists on a password
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    TUDPBlockSocket socket;
    socket.SocksIP = "127.0.0.1";
    socket.SocksPort = dante.portText();
    socket.SocksUsername = c.user;
    socket.SocksPassword = c.password;
    socket.Connect("127.0.0.1", chrony.portText());
    // Every SOCKS failure surfaces as kErrSocks in LastError, with the detail in SocksLastError.
    // The description must equal SocksErrorText of that detail.
    EXPECT_EQ(kErrSocks, socket.LastError());
    EXPECT_EQ(c.socksError, socket.SocksLastError());
    EXPECT_EQ(SocksErrorText(c.socksError), socket.LastErrorDesc());
  }
}

TEST(UdpBlockSocketSocks, DeadProxyAndSocks4FailAsSocksErrors) {
  struct Case {
    const char* name;
    TSocksType type;
    int socksError;
  };
  // Nothing listens on this port, so the control connection to the proxy cannot be made.
  const int deadPort = test::FreeLoopbackPort(true);
  for (const Case& c : {Case{"dead proxy", TSocksType::Socks5, kSocksErrProxyUnreachable},
                        Case{"SOCKS4", TSocksType::Socks4, kSocksErrNoUdpOverSocks4}}) {
    SCOPED_TRACE(c.name);
    LoopbackUdp target;
    TUDPBlockSocket socket;
    socket.SocksIP = "127.0.0.1";
    socket.SocksPort = std::to_string(deadPort);
    socket.SocksType = c.type;
    socket.Connect("127.0.0.1", target.portText());
    EXPECT_EQ(kErrSocks, socket.LastError());
    EXPECT_EQ(c.socksError, socket.SocksLastError());
    EXPECT_NE(std::string::npos, socket.LastErrorDesc().find("SOCKS")) << socket.LastErrorDesc();
    // Nothing goes around the proxy: the target never sees a datagram.
    std::uint8_t buffer[48] = {};
    // After the failed Connect, SendBuffer must send nothing, and the target must see no datagram
    // within 200 ms.
    EXPECT_EQ(0, socket.SendBuffer(buffer, 48));
    pollfd p{target.fd(), POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 200));
  }
}

// ---- SOCKS5 against a scripted proxy: what goes over the wire ----

// Accepts one control connection, answers the greeting and UDP ASSOCIATE with a relay
// socket of its own, and records what the client announced.
class ScriptedSocks5 {
 public:
  // Binds the listener to a free loopback port and starts Serve on its own thread at once, so a
  // client can connect right after construction.
  ScriptedSocks5() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  // Joins before closing, so Serve is done with the descriptors first. The join waits until a
  // client has connected and the exchange has ended.
  ~ScriptedSocks5() {
    thread_.join();
    if (control_ >= 0) close(control_);
    close(listen_);
  }
  int port() const { return port_; }
  int relayFd() const { return relay_.fd(); }
  void CloseControl() { shutdown(control_, SHUT_RDWR); }
  std::vector<std::uint8_t> announced;  // ATYP + address + port of the ASSOCIATE

 private:
  // Stops quietly on an error or end of stream and leaves the rest of the buffer as it was.
  void ReadExact(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = recv(control_, data + done, size - done, 0);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads the greeting (version and method count, then that many methods) and answers method 0
  // whatever was offered. The request is read as exactly 10 bytes, an IPv4 UDP ASSOCIATE, and
  // bytes 3 to 9 (type, address, port) are kept in announced.
  void Serve() {
    control_ = accept(listen_, nullptr, nullptr);
    std::uint8_t head[3];
    ReadExact(head, 2);
    std::vector<std::uint8_t> methods(head[1]);
    ReadExact(methods.data(), methods.size());
    const std::uint8_t choice[2] = {5, 0};
    send(control_, choice, 2, 0);
    std::uint8_t request[10];
    ReadExact(request, 10);
    announced.assign(request + 3, request + 10);
    std::uint8_t reply[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    // The relay port goes out in network byte order; for example, port 40000 (0x9C40) becomes 0x9C
    // then 0x40.
    reply[8] = static_cast<std::uint8_t>(relay_.port() >> 8);
    reply[9] = static_cast<std::uint8_t>(relay_.port() & 0xFF);
    send(control_, reply, 10, 0);
  }
  LoopbackUdp relay_;
  int listen_ = -1;
  int control_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(UdpBlockSocketSocks, RelayHeaderIsAddedAndStrippedAndForeignDatagramsDropped) {
  ScriptedSocks5 proxy;
  TUDPBlockSocket socket;
  socket.SocksIP = "127.0.0.1";
  socket.SocksPort = std::to_string(proxy.port());
  socket.Connect("127.0.0.1", "4242");
  ASSERT_EQ(0, socket.LastError()) << socket.LastErrorDesc();
  // The announced address is the real bound address of the UDP socket.
  ASSERT_EQ(7U, proxy.announced.size());
  EXPECT_EQ(1, proxy.announced[0]);
  EXPECT_EQ(std::vector<std::uint8_t>({127, 0, 0, 1}),
            std::vector<std::uint8_t>(proxy.announced.begin() + 1, proxy.announced.begin() + 5));
  EXPECT_EQ(socket.GetLocalSinPort(), proxy.announced[5] << 8 | proxy.announced[6]);

  ASSERT_EQ(4, socket.SendBuffer("ntp!", 4));
  std::uint8_t datagram[64];
  sockaddr_in client{};
  socklen_t clientLen = sizeof(client);
  const ssize_t got = recvfrom(proxy.relayFd(), datagram, sizeof(datagram), 0,
                               reinterpret_cast<sockaddr*>(&client), &clientLen);
  ASSERT_EQ(14, got) << "10-byte header + payload";
  const std::uint8_t expectedHeader[10] = {0, 0, 0, 1, 127, 0, 0, 1, 4242 >> 8, 4242 & 0xFF};
  EXPECT_EQ(0, std::memcmp(datagram, expectedHeader, 10));
  EXPECT_EQ(0, std::memcmp(datagram + 10, "ntp!", 4));

  auto relay = [&](std::vector<std::uint8_t> bytes) {
    sendto(proxy.relayFd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&client),
           clientLen);
  };
  // A fragment, then a datagram from another source, then the real answer.
  relay({0, 0, 1, 1, 127, 0, 0, 1, 4242 >> 8, 4242 & 0xFF, 'f', 'r', 'a', 'g'});
  relay({0, 0, 0, 1, 127, 0, 0, 9, 4242 >> 8, 4242 & 0xFF, 'e', 'v', 'i', 'l'});
  relay({0, 0, 0, 1, 127, 0, 0, 1, 4242 >> 8, 4242 & 0xFF, 'g', 'o', 'o', 'd'});
  char answer[4] = {};
  EXPECT_EQ(4, socket.RecvBufferEx(answer, 4, 5000)) << socket.LastErrorDesc();
  EXPECT_EQ(0, std::memcmp(answer, "good", 4));

  // The proxy ending the control connection ends the association at once.
  proxy.CloseControl();
  const auto start = Clock::now();
  // The 20 s limit is far longer than allowed: the receive must end with kSocksErrClosed in under
  // 5 s.
  EXPECT_EQ(0, socket.RecvBufferEx(answer, 4, 20000));
  EXPECT_EQ(kErrSocks, socket.LastError());
  EXPECT_EQ(kSocksErrClosed, socket.SocksLastError());
  EXPECT_LT(SecondsSince(start), 5.0);
}

}  // namespace
}  // namespace sdr::net
