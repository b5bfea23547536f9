// The own NTP server on loopback: what goes on the wire, what is logged, and whether a
// standard client accepts it.
#include "service/TimeServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/Paths.h"
#include "platform/SystemClock.h"
#include "service/NtpUtils.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/ChronyPeer.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the bytes and returns the reply (empty on time-out).
  std::vector<std::uint8_t> Ask(const std::vector<std::uint8_t>& request) {
    send(fd_, request.data(), request.size(), 0);
    std::vector<std::uint8_t> reply(512);
    const ssize_t n = recv(fd_, reply.data(), reply.size(), 0);
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return reply;
  }

 private:
  int fd_ = -1;
};

std::vector<std::uint8_t> Request(std::uint8_t first, std::uint64_t originate,
                                  std::uint64_t transmit) {
  std::vector<std::uint8_t> packet(48, 0);
  packet[0] = first;
  for (int i = 0; i < 8; ++i) {
    packet[24 + i] = static_cast<std::uint8_t>(originate >> (56 - 8 * i));
    packet[40 + i] = static_cast<std::uint8_t>(transmit >> (56 - 8 * i));
  }
  return packet;
}

std::vector<std::string> EventLog(store::TSdrDataBase& db) {
  std::vector<std::string> lines;
  db.WithConnection([&](store::sqlite::Connection& c) {
    auto statement = c.Prepare("SELECT EVENT FROM EventLog ORDER BY ID");
    while (statement.Step()) lines.push_back(statement.Text(0));
  });
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class TimeServerTest : public ::testing::Test {
 protected:
  void Start(int stratum = 3) {
    NtpServerParams params;
    params.bindAddress = "127.0.0.1";
    params.port = std::to_string(port);
    params.stratum = stratum;
    StartNtpServer(params, db);
    for (int i = 0; i < 100 && !Contains(EventLog(db), "NTP server running"); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);  // the socket is bound right after that line
  }
  void TearDown() override { StopNtpServer(db); }

  test::TempRoot root;
  store::TSdrDataBase db;
  int port = test::FreeLoopbackPort();
};

TEST_F(TimeServerTest, RepliesOnTheWireAndLogsEveryRequest) {
  SetReferenceTimeSource([](TDateTime& last) {
    last = 0;
    return false;
  });
  Start(300);
  Client client(port);
  struct Case {
    const char* name;
    std::uint8_t first;
    std::uint64_t originate, transmit;
    std::uint64_t expectedOriginate;
    const char* modeText;
  };
  const Case cases[] = {
      // A standard client (transmit set) gets its transmit back as the originate.
      {"standard client", 0x23, 0, 0xE1234567'89ABCDEFull, 0xE1234567'89ABCDEFull, "Client"},
      // This system's own request format (transmit 0) keeps its originate as it came.
      {"own client", 0x23, 0xE0000001'00000002ull, 0, 0xE0000001'00000002ull, "Client"},
      {"control message", 0x26, 7, 9, 9, "NTP control message"},
      {"mode 7, version 2", 0x17, 0, 5, 5, "7"},
  };
  for (const Case& c : cases) {
    const auto reply = client.Ask(Request(c.first, c.originate, c.transmit));
    ASSERT_EQ(reply.size(), 48u) << c.name;
    EXPECT_EQ(reply[0], 0x24) << c.name << ": LI 0, version 4, mode 4 whatever was asked";
    EXPECT_EQ(reply[1], 44) << c.name << ": stratum 300 goes out as its low byte";
    EXPECT_EQ(reply[2], 3);
    EXPECT_EQ(reply[3], 0);
    EXPECT_EQ(std::string(reply.begin() + 12, reply.begin() + 16), "LCOL");
    std::uint64_t originate = 0;
    for (int i = 0; i < 8; ++i) originate = originate << 8 | reply[24 + i];
    EXPECT_EQ(originate, c.expectedOriginate) << c.name;
    for (int i = 16; i < 24; ++i) EXPECT_EQ(reply[i], 0) << "no status block: reference 0";
    // Receive and transmit are this machine's time, receive not after transmit.
    std::uint32_t words[4];
    std::memcpy(words, reply.data() + 32, 16);
    const TDateTime received = NtpToDateTime(words[0], words[1]);
    const TDateTime sent = NtpToDateTime(words[2], words[3]);
    EXPECT_LE(received, sent);
    EXPECT_NEAR((sent - platform::Clock().NowLocal()) * 86400.0, 0, 2.0);
  }
  EXPECT_TRUE(client.Ask(std::vector<std::uint8_t>(20, 0x23)).empty())
      << "a datagram shorter than the header gets no reply";

  // Every answered request is in the server log within about a second.
  std::int64_t logged = 0;
  for (int i = 0; i < 40 && logged < 4; ++i) {
    std::this_thread::sleep_for(50ms);
    db.WithConnection([&](store::sqlite::Connection& c) {
      auto statement = c.Prepare("SELECT COUNT(*) FROM ServerLog");
      statement.Step();
      logged = statement.Int64(0);
    });
  }
  EXPECT_EQ(logged, 4);
  db.WithConnection([&](store::sqlite::Connection& c) {
    auto statement = c.Prepare("SELECT IP, SIZE, MODE FROM ServerLog ORDER BY ID");
    std::vector<std::string> modes;
    while (statement.Step()) {
      EXPECT_EQ(statement.Text(0), "127.0.0.1");
      EXPECT_EQ(statement.Int(1), 48);
      modes.push_back(statement.Text(2));
    }
    EXPECT_EQ(modes, (std::vector<std::string>{"Client", "Client", "NTP control message", "7"}));
  });
  EXPECT_TRUE(Contains(EventLog(db), "NTP server RecvBufferEx: 20"));
  EXPECT_GT(db.ReadFloat("LastServerLogTime", 0), 40000.0);
}

TEST_F(TimeServerTest, AStartWhileRunningKeepsTheServerAndABusyPortIsReported) {
  Start();
  NtpServerParams other;
  other.bindAddress = "127.0.0.1";
  other.port = std::to_string(test::FreeLoopbackPort());
  StartNtpServer(other, db);
  EXPECT_TRUE(Contains(EventLog(db), "NTP server still running"));
  StopNtpServer(db);

  // The port is now taken by somebody else.
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Start();
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    lines = EventLog(db);
    if (Contains(lines, "NTP server stopped") && Contains(lines, "NTP server Bind: ")) break;
    std::this_thread::sleep_for(20ms);
  }
  close(blocker);
  bool bindLine = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "NTP server Bind: Address already in use [98]") {
      bindLine = true;
      EXPECT_EQ(lines[i + 1], "NTP server stopped");
    }
  }
  EXPECT_TRUE(bindLine) << "the error text and its code";
}

TEST_F(TimeServerTest, ChronydAcceptsTheServerWithinAMillisecond) {
  if (auto missing = test::ChronyPeer::MissingReason()) GTEST_SKIP() << *missing;
  SetReferenceTimeSource(nullptr);
  Start();
  // A busy machine can delay one exchange; the best of three measurements counts.
  std::string logs;
  double best = 1.0;
  for (int attempt = 0; attempt < 3 && best >= 0.001; ++attempt) {
    std::string log;
    const auto offset = test::ChronyPeer::OneShotOffset("127.0.0.1", port, log);
    ASSERT_TRUE(offset.has_value()) << log;
    best = std::min(best, std::abs(*offset));
    logs += log;
  }
  EXPECT_LT(best, 0.001) << logs;
}

}  // namespace
}  // namespace sdr::service
