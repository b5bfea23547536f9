// The own NTP server on loopback: what goes on the wire, what is logged, and whether a
// standard client accepts it.
#include "service/TimeServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/Paths.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemClock.h"
#include "service/LogEvent.h"
#include "service/NtpUtils.h"
#include "service/SyncRecord.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/ChronyPeer.h"
#include "support/TempRoot.h"

namespace sdr::service {
namespace {

using namespace std::chrono_literals;

class Client {
 public:
  // from: the local address to send from (any address of 127.0.0.0/8 is this machine's).
  explicit Client(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { close(fd_); }
  int fd() const { return fd_; }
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

// A synchronization of this process a moment ago: 4 ms to a stratum-1 server whose own
// root delay and dispersion are 2 ms and 1 ms.
SyncRecord RecentSync() {
  SyncRecord record;
  record.unixNs = platform::Clock().NowUnixNs();
  record.utc = platform::Clock().NowUtc();
  record.server = "127.0.0.1";
  record.delaySeconds = 0.004;
  record.rootDelaySeconds = 0.002;
  record.rootDispersionSeconds = 0.001;
  record.stratum = 1;
  return record;
}

std::uint32_t Word(const std::vector<std::uint8_t>& reply, std::size_t offset) {
  return static_cast<std::uint32_t>(reply[offset]) << 24 | reply[offset + 1] << 16 |
         reply[offset + 2] << 8 | reply[offset + 3];
}

class TimeServerTest : public ::testing::Test {
 protected:
  // Every case starts as a fresh service: not synchronized since its start.
  void SetUp() override { records.Forget(); }
  void Start(int stratum = 3) {
    NtpServerParams params;
    params.bindAddress = "127.0.0.1";
    params.port = std::to_string(port);
    params.stratum = stratum;
    params.rateLimit = limit;
    server.Start(params, db);
    for (int i = 0; i < 100 && !Contains(EventLog(db), "NTP server running"); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);  // the socket is bound right after that line
  }
  void TearDown() override {
    server.Stop(db);
    records.Forget();
  }

  test::TempRoot root;
  store::TSdrDataBase db;
  int port = test::FreeLoopbackPort();
  // Off unless a case is about it: the other cases ask from one address many times a
  // second.
  RateLimitParams limit{false, 3, 8, 2};
  LineLimiter lines;
  SyncRecords records;
  ServiceLog log;
  NtpServer server{lines, records, log};
};

std::int64_t ServerLogRows(store::TSdrDataBase& db) {
  std::int64_t rows = 0;
  db.WithConnection([&](store::sqlite::Connection& c) {
    auto statement = c.Prepare("SELECT COUNT(*) FROM ServerLog");
    statement.Step();
    rows = statement.Int64(0);
  });
  return rows;
}

// How many incidents the lines starting with prefix count: one each, and the "(and N more
// like it)" they fold in.
std::uint64_t Counted(const std::vector<std::string>& lines, const std::string& prefix) {
  std::uint64_t total = 0;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) != 0) continue;
    ++total;
    const auto more = line.find("(and ");
    if (more != std::string::npos) total += std::stoull(line.substr(more + 5));
  }
  return total;
}

// "NTP server log: N requests not recorded", added up.
std::uint64_t NotRecorded(const std::vector<std::string>& lines) {
  std::uint64_t total = 0;
  for (const std::string& line : lines) {
    if (line.rfind("NTP server log: ", 0) != 0) continue;
    const auto end = line.find(" requests not recorded");
    if (end != std::string::npos) total += std::stoull(line.substr(16, end - 16));
  }
  return total;
}

bool IsKissOfDeath(const std::uint8_t* reply) {
  return reply[1] == 0 && std::memcmp(reply + 12, "RATE", 4) == 0;
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

std::size_t LinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

TEST_F(TimeServerTest, AnswersRequestsOnTheWireAndLogsEachOne) {
  server.SetReferenceTimeSource([](TDateTime& last) {
    last = 0;
    return false;
  });
  const SyncRecord sync = RecentSync();
  records.Record(sync);
  Start(300);
  Client client(port);
  struct Case {
    const char* name;
    std::uint8_t first;
    std::uint64_t originate, transmit;
    std::uint64_t expectedOriginate;
    std::uint8_t expectedFirst;
    std::uint64_t orgTime;  // what the server log records as the request's time
  };
  const Case cases[] = {
      // A standard client (transmit set) gets its transmit back as the originate; the log
      // records that transmit time, as its originate is 0.
      {"standard client", 0x23, 0, 0xE1234567'89ABCDEFull, 0xE1234567'89ABCDEFull, 0x24,
       0xE1234567'89ABCDEFull},
      // This system's own request format (transmit 0) keeps its originate as it came.
      {"own client", 0x23, 0xE0000001'00000002ull, 0, 0xE0000001'00000002ull, 0x24,
       0xE0000001'00000002ull},
      // A symmetric-active peer is answered in symmetric-passive mode (2).
      {"symmetric active, version 3", 0x19, 0xE0000003'00000000ull, 9, 9, 0x22,
       0xE0000003'00000000ull},
  };
  for (const Case& c : cases) {
    const auto reply = client.Ask(Request(c.first, c.originate, c.transmit));
    ASSERT_EQ(reply.size(), 48u) << c.name;
    EXPECT_EQ(reply[0], c.expectedFirst) << c.name << ": LI 0, version 4";
    EXPECT_EQ(reply[1], 44) << c.name << ": stratum 300 goes out as its low byte";
    EXPECT_EQ(reply[2], 3);
    // The clock's measured step, far finer than a millisecond (2^-10 s).
    EXPECT_LT(static_cast<std::int8_t>(reply[3]), -10);
    EXPECT_GE(static_cast<std::int8_t>(reply[3]), -30);
    EXPECT_EQ(std::string(reply.begin() + 12, reply.begin() + 16), "LCOL");
    std::uint64_t originate = 0;
    for (int i = 0; i < 8; ++i) originate = originate << 8 | reply[24 + i];
    EXPECT_EQ(originate, c.expectedOriginate) << c.name;
    // Synchronized since the start: the last synchronization is the reference, at full
    // resolution.
    std::uint64_t reference = 0;
    for (int i = 0; i < 8; ++i) reference = reference << 8 | reply[16 + i];
    EXPECT_EQ(reference, NtpFromUnixNs(sync.unixNs)) << c.name;
    // Root delay: the server's own 2 ms and the 4 ms to it. Root dispersion: its 1 ms,
    // this clock's precision and 15 ppm of the few seconds since.
    EXPECT_NEAR(SecondsFromNtpShort(Word(reply, 4)), 0.006, 1.0 / 65536);
    EXPECT_GE(SecondsFromNtpShort(Word(reply, 8)), 0.001);
    EXPECT_LT(SecondsFromNtpShort(Word(reply, 8)), 0.0012);
    // Receive and transmit are this machine's time at full resolution, receive not after
    // transmit.
    std::uint32_t words[4];
    std::memcpy(words, reply.data() + 32, 16);
    const std::int64_t nowNs = platform::Clock().NowUnixNs();
    const std::int64_t received = UnixNsFromNtp(ReadNtpTimestamp({words[0], words[1]}), nowNs);
    const std::int64_t sent = UnixNsFromNtp(ReadNtpTimestamp({words[2], words[3]}), nowNs);
    EXPECT_LE(received, sent);
    EXPECT_NEAR(static_cast<double>(nowNs - sent) / 1e9, 0, 2.0);
  }
  // A request longer than the receive buffer is answered and logged with its real size.
  std::vector<std::uint8_t> extended = Request(0x23, 0, 5);
  extended.resize(1500, 0xAB);
  EXPECT_EQ(client.Ask(extended).size(), 48u);

  // Every answered request reaches the server log without a stop (within about a second
  // on an idle machine; the wait is longer for a busy one).
  for (int i = 0; i < 400 && ServerLogRows(db) < 4; ++i) std::this_thread::sleep_for(50ms);
  db.WithConnection([&](store::sqlite::Connection& c) {
    auto statement = c.Prepare("SELECT IP, SIZE, MODE, ORGTIME FROM ServerLog ORDER BY ID");
    std::vector<std::pair<int, std::string>> rows;
    std::vector<std::int64_t> orgTimes;
    while (statement.Step()) {
      EXPECT_EQ(statement.Text(0), "127.0.0.1");
      rows.emplace_back(statement.Int(1), statement.Text(2));
      orgTimes.push_back(UnixMsFromDateTime(statement.Double(3)));
    }
    EXPECT_EQ(rows,
              (std::vector<std::pair<int, std::string>>{
                  {48, "Client"}, {48, "Client"}, {48, "Symmetric Active"}, {1500, "Client"}}));
    // The time each request carried, as a local date-time: never 1900 for a standard
    // client that leaves its originate 0.
    ASSERT_EQ(orgTimes.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint64_t t = cases[i].orgTime;
      EXPECT_EQ(orgTimes[i],
                UnixMsFromDateTime(NtpToDateTime(htonl(static_cast<std::uint32_t>(t >> 32)),
                                                 htonl(static_cast<std::uint32_t>(t)))))
          << cases[i].name;
    }
    EXPECT_EQ(orgTimes[3], UnixMsFromDateTime(NtpToDateTime(0, htonl(5))))
        << "transmit only: its time is recorded";
  });
  EXPECT_GT(db.ReadFloat("LastServerLogTime", 0), 40000.0);
}

// Anyone can send datagrams: replies of other servers, control and broadcast messages and
// short datagrams get no answer, never reach the server log, and cost at most one event
// line per kind and minute, however many come.
TEST_F(TimeServerTest, JunkIsCountedNotAnsweredAndNotWrittenOneLineEach) {
  server.SetReferenceTimeSource(nullptr);
  Start();
  Client client(port);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    const char* line;
  };
  std::vector<Case> cases = {
      {"a reply (mode 4)", Request(0x24, 0, 5), "NTP server: request of mode Server not answered"},
      {"symmetric passive", Request(0x22, 0, 5), nullptr},
      {"broadcast", Request(0x25, 0, 5), nullptr},
      {"control message", Request(0x26, 0, 5), nullptr},
      {"private mode 7", Request(0x17, 0, 5), nullptr},
      {"mode 0", Request(0x20, 0, 5), nullptr},
      {"version 0", Request(0x03, 0, 5), "NTP server: request of version 0 not answered"},
      {"version 7", Request(0x3B, 0, 5), nullptr},
      {"empty datagram", {}, "NTP server RecvBufferEx: 0"},
      {"20 bytes", std::vector<std::uint8_t>(20, 0x23), nullptr},
  };
  // In rounds of 50 junk datagrams and one valid request: the valid one is answered, and
  // its reply shows the junk before it got none (the receive queue stays short).
  constexpr int kEach = 300;
  constexpr int kRound = 50;
  int asked = 0;
  for (const Case& c : cases) {
    for (int round = 0; round < kEach / kRound; ++round) {
      for (int i = 0; i < kRound; ++i) {
        ASSERT_EQ(send(client.fd(), c.datagram.data(), c.datagram.size(), 0),
                  static_cast<ssize_t>(c.datagram.size()));
      }
      const std::uint8_t mark = static_cast<std::uint8_t>(++asked);
      const auto reply = client.Ask(Request(0x23, 0, mark));
      ASSERT_EQ(reply.size(), 48u) << c.name;
      ASSERT_EQ(reply[31], mark) << c.name << ": the first reply answers the valid request";
    }
  }
  server.Stop(db);  // the writer writes out what it counted

  const auto events = EventLog(db);
  EXPECT_EQ(ServerLogRows(db), asked) << "only the valid requests are recorded";
  for (const Case& c : cases) {
    if (c.line == nullptr) continue;
    EXPECT_LE(LinesStartingWith(events, c.line), 2u) << c.name << "\n"
                                                     << testing::PrintToString(events);
    EXPECT_GE(LinesStartingWith(events, c.line), 1u) << c.name;
  }
  // Every junk datagram is accounted for in the counts.
  auto counted = [&](const std::string& prefix) {
    std::uint64_t total = 0;
    for (const std::string& line : events) {
      if (line.rfind(prefix, 0) != 0) continue;
      ++total;
      const auto more = line.find("(and ");
      if (more != std::string::npos) total += std::stoull(line.substr(more + 5));
    }
    return total;
  };
  EXPECT_EQ(counted("NTP server: request of mode "), 6u * kEach);
  EXPECT_EQ(counted("NTP server RecvBufferEx: "), 2u * kEach);
  EXPECT_EQ(counted("NTP server: request of version "), 2u * kEach);
}

// A request from source port 0 cannot be answered: the failed send is counted through the
// log writer like any junk, and nothing is recorded for it.
TEST_F(TimeServerTest, RequestsWhoseReplyCannotBeSentAreCountedNotRecorded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a raw socket";
  server.SetReferenceTimeSource(nullptr);
  Start();
  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0);
  struct {
    iphdr ip;
    udphdr udp;
    std::uint8_t ntp[48];
  } datagram{};
  datagram.ip.version = 4;
  datagram.ip.ihl = 5;
  datagram.ip.ttl = 64;
  datagram.ip.protocol = IPPROTO_UDP;
  datagram.ip.tot_len = htons(sizeof datagram);
  datagram.ip.saddr = htonl(INADDR_LOOPBACK);
  datagram.ip.daddr = htonl(INADDR_LOOPBACK);
  datagram.udp.source = 0;
  datagram.udp.dest = htons(static_cast<std::uint16_t>(port));
  datagram.udp.len = htons(sizeof datagram.udp + sizeof datagram.ntp);
  datagram.ntp[0] = 0x23;
  datagram.ntp[47] = 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kCount = 200;
  Client client(port);
  for (int round = 0; round < kCount / 50; ++round) {
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(
          sendto(raw, &datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
          static_cast<ssize_t>(sizeof datagram));
    }
    ASSERT_EQ(client.Ask(Request(0x23, 0, 9)).size(), 48u) << "valid requests still answered";
  }
  close(raw);
  server.Stop(db);
  const auto events = EventLog(db);
  EXPECT_EQ(ServerLogRows(db), kCount / 50) << "only the requests that got their reply";
  std::uint64_t counted = 0;
  for (const std::string& line : events) {
    if (line.rfind("NTP server SendBufferTo: Invalid argument", 0) != 0) continue;
    ++counted;
    const auto more = line.find("(and ");
    if (more != std::string::npos) counted += std::stoull(line.substr(more + 5));
  }
  EXPECT_EQ(counted, static_cast<std::uint64_t>(kCount)) << testing::PrintToString(events);
  EXPECT_LE(LinesStartingWith(events, "NTP server SendBufferTo: "), 2u);
}

// Refused in the words of the table of keys, as the window and the command line refuse.
TEST_F(TimeServerTest, PortsOutsideTheRangeAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", ", not 0"},
      {"65536", ", not 65536"},
      {"70000", ", not 70000"},
      {"-1", ", not -1"},
      {"12x", ""},
      {"", ""},
  };
  for (const auto& [bad, tail] : cases) {
    SCOPED_TRACE(bad);
    db.WithConnection([](store::sqlite::Connection& c) { c.Exec("DELETE FROM EventLog"); }, true);
    NtpServerParams params;
    params.bindAddress = "127.0.0.1";
    params.port = bad;
    server.Start(params, db);
    std::vector<std::string> events;
    for (int i = 0; i < 200 && !Contains(events, "NTP server stopped"); ++i) {
      std::this_thread::sleep_for(20ms);
      events = EventLog(db);
    }
    EXPECT_EQ(events, (std::vector<std::string>{
                          "NTP server start", "NTP server running",
                          std::string("NTP server Bind: OwnNtpServerPort takes a whole number "
                                      "from 1 to 65535") +
                              tail + " [22]",
                          "NTP server stopped"}));
    server.Stop(db);
  }
}

// The reference time is the last synchronization in UTC, whatever daylight-saving rule was
// in force at that date and is in force now.
TEST_F(TimeServerTest, ReferenceTimestampIsTheLastSynchronizationInUtc) {
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "Europe/Zurich", 1);
  tzset();
  // A date whose rule differs from today's: winter when it is summer now, and back.
  const std::int64_t winter = 1705320000;  // 2024-01-15 12:00:00 UTC
  const std::int64_t summer = 1721044800;  // 2024-07-15 12:00:00 UTC
  const bool summerNow = CurrentUtcBiasSeconds() == 7200;
  const std::int64_t lastUnix = summerNow ? winter : summer;
  server.SetReferenceTimeSource([lastUnix](TDateTime& last) {
    last = DateTimeFromUnixMs(lastUnix * 1000);
    return true;
  });
  Start();
  Client client(port);
  const auto reply = client.Ask(Request(0x23, 0, 5));
  if (oldTz != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(reply.size(), 48u);
  std::uint64_t seconds = 0;
  for (int i = 0; i < 4; ++i) seconds = seconds << 8 | reply[16 + i];
  EXPECT_EQ(static_cast<std::int64_t>(seconds), lastUnix + kNtpToUnixSeconds);
}

TEST_F(TimeServerTest, AStartWhileRunningKeepsTheServerAndABusyPortIsReported) {
  Start();
  NtpServerParams other;
  other.bindAddress = "127.0.0.1";
  other.port = std::to_string(test::FreeLoopbackPort());
  server.Start(other, db);
  EXPECT_TRUE(Contains(EventLog(db), "NTP server still running"));
  server.Stop(db);

  // The port is now taken by somebody else.
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Start();
  std::vector<std::string> events;
  for (int i = 0; i < 100; ++i) {
    events = EventLog(db);
    if (Contains(events, "NTP server stopped") && Contains(events, "NTP server Bind: ")) break;
    std::this_thread::sleep_for(20ms);
  }
  close(blocker);
  bool bindLine = false;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    if (events[i] == "NTP server Bind: Address already in use [98]") {
      bindLine = true;
      EXPECT_EQ(events[i + 1], "NTP server stopped");
    }
  }
  EXPECT_TRUE(bindLine) << "the error text and its code";
}

// What the replies say about the server itself, before and after this process
// synchronized, and as the synchronization ages.
TEST(ReplyHeader, TellsWhatTheServerKnowsOfItsOwnTime) {
  SyncRecord last;
  last.unixNs = 1797206400LL * 1000000000;
  last.delaySeconds = 0.004;
  last.rootDelaySeconds = 0.010;
  last.rootDispersionSeconds = 0.020;
  constexpr std::int64_t kDayNs = 86400LL * 1000000000;
  struct Case {
    const char* name;
    bool synchronized;
    std::int64_t sinceNs;
    std::uint8_t leap, stratum;
    double rootDelay, rootDispersion;
    NtpTimestamp reference;
  };
  const NtpTimestamp earlier = 0xE0000000'00000000ULL;
  const double precision = std::ldexp(1.0, -20);
  const Case cases[] = {
      {"never synchronized since the start", false, 0, 3, 16, 0.0, 16.0, earlier},
      {"just synchronized", true, 0, 0, 44, 0.014, 0.020 + precision, NtpFromUnixNs(last.unixNs)},
      {"an hour later", true, 3600LL * 1000000000, 0, 44, 0.014, 0.020 + precision + 0.054,
       NtpFromUnixNs(last.unixNs)},
      // 1.3 s a day: a client's limit is reached within days without a synchronization.
      {"two days later", true, 2 * kDayNs, 0, 44, 0.014, 0.020 + precision + 2.592,
       NtpFromUnixNs(last.unixNs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplyHeader header =
        MakeReplyHeader(300, -20, c.synchronized ? std::optional(last) : std::nullopt,
                        last.unixNs + c.sinceNs, earlier);
    EXPECT_EQ(c.leap, header.leap);
    EXPECT_EQ(c.stratum, header.stratum);
    EXPECT_EQ(-20, header.precision);
    EXPECT_NEAR(c.rootDelay, SecondsFromNtpShort(header.rootDelay), 1.0 / 65536);
    EXPECT_NEAR(c.rootDispersion, SecondsFromNtpShort(header.rootDispersion), 1.0 / 65536);
    EXPECT_EQ(c.reference, header.reference);
  }
}

// The upstream's leap warning goes on until the end of the UTC month of the
// synchronization that brought it (a leap second is inserted or deleted right before),
// and never before this process synchronized.
TEST(ReplyHeader, PassesTheUpstreamsLeapSecondOnUntilTheEndOfThatMonth) {
  constexpr std::int64_t kS = 1000000000;
  constexpr std::int64_t kJune14 = 1781438400;      // 2026-06-14 12:00:00 UTC
  constexpr std::int64_t kJuly1 = 1782864000;       // 2026-07-01 00:00:00 UTC
  constexpr std::int64_t kDecember31 = 1798675200;  // 2026-12-31 00:00:00 UTC
  constexpr std::int64_t kJanuary1 = 1798761600;    // 2027-01-01 00:00:00 UTC
  struct Case {
    const char* name;
    bool synchronized;
    std::uint8_t upstreamLeap;
    std::int64_t syncNs, nowNs;
    std::uint8_t leap;
  };
  const Case cases[] = {
      {"never synchronized: unsynchronized whatever was heard", false, 1, kJune14 * kS,
       kJune14 * kS, 3},
      {"no leap announced", true, 0, kJune14 * kS, kJune14 * kS, 0},
      {"insert, two weeks before", true, 1, kJune14 * kS, kJune14 * kS, 1},
      {"insert, the leap's last nanosecond before", true, 1, kJune14 * kS, kJuly1 * kS - 1, 1},
      {"insert, the leap is over", true, 1, kJune14 * kS, kJuly1 * kS, 0},
      {"delete, on the last day of the year", true, 2, kDecember31 * kS, kDecember31 * kS, 2},
      {"delete, the next year", true, 2, kDecember31 * kS, kJanuary1 * kS + 3600 * kS, 0},
      {"a synchronization at the month's very last moment", true, 1, kJuly1 * kS - 1,
       kJuly1 * kS - 1, 1},
      {"a synchronization at the first moment of a month", true, 1, kJuly1 * kS,
       kJuly1 * kS + 86400 * kS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRecord last;
    last.unixNs = c.syncNs;
    last.leap = c.upstreamLeap;
    const ReplyHeader header =
        MakeReplyHeader(3, -20, c.synchronized ? std::optional(last) : std::nullopt, c.nowNs, 0);
    EXPECT_EQ(c.leap, header.leap);
  }
  SyncRecord december;
  december.unixNs = kDecember31 * kS;
  december.leap = 2;
  december.server = "ntp.example";
  EXPECT_EQ(kJanuary1, LeapMomentUnixSeconds(december.unixNs));
  EXPECT_EQ(
      "NTP server passes on the leap second ntp.example announced: one second deleted at "
      "the end of 2026-12-31 (UTC)",
      LeapAnnouncementText(december));
}

// At stratum 2 and above the reference ID names the upstream, so a client that is that
// upstream sees the loop: its IPv4 address, or the first four bytes of the MD5 of its IPv6
// address (the digests as `openssl dgst -md5` gives them for the sixteen address bytes).
TEST(ReplyHeader, NamesTheUpstreamAsReferenceAtStratumTwoAndAbove) {
  const auto address = [](const char* text) {
    sockaddr_storage storage{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
      storage.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr) ==
               1) {
      storage.ss_family = AF_INET6;
    }
    return IpAddressOf(storage);
  };
  struct Case {
    const char* name;
    bool synchronized;
    int stratum;
    IpAddress upstream;
    std::array<std::uint8_t, 4> id;
  };
  const Case cases[] = {
      {"IPv4", true, 3, address("127.0.0.5"), {0x7F, 0x00, 0x00, 0x05}},
      {"IPv4 at stratum 2", true, 2, address("192.0.2.10"), {0xC0, 0x00, 0x02, 0x0A}},
      {"IPv4 at stratum 15", true, 15, address("192.0.2.10"), {0xC0, 0x00, 0x02, 0x0A}},
      {"IPv4 mapped into IPv6", true, 3, address("::ffff:127.0.0.5"), {0x7F, 0x00, 0x00, 0x05}},
      {"IPv6 loopback", true, 3, address("::1"), {0xCF, 0x40, 0x4D, 0xC8}},
      {"IPv6", true, 4, address("2001:db8::123"), {0xC9, 0x75, 0xCE, 0xCC}},
      {"stratum 1 names a kind of clock", true, 1, address("::1"), {'L', 'C', 'O', 'L'}},
      {"upstream not known", true, 3, IpAddress{}, {'L', 'C', 'O', 'L'}},
      {"not synchronized since the start", false, 3, address("::1"), {'L', 'C', 'O', 'L'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRecord last;
    last.serverAddress = c.upstream;
    const ReplyHeader header =
        MakeReplyHeader(c.stratum, -20, c.synchronized ? std::optional(last) : std::nullopt, 0, 0);
    EXPECT_EQ(c.id, header.referenceId);
    std::uint8_t packet[48] = {0x23};
    BuildNtpReply(packet, header, 1, 2);
    EXPECT_EQ(0, std::memcmp(packet + 12, c.id.data(), 4)) << "on the wire";
  }
}

// chronyd as a real client: it refuses the server until this process synchronized (LI 3,
// stratum 16), then takes its time within a fraction of a millisecond.
TEST_F(TimeServerTest, ChronydRefusesTheServerUntilItSynchronizedThenAgreesWithIt) {
  if (auto missing = test::ChronyPeer::MissingReason()) GTEST_SKIP() << *missing;
  server.SetReferenceTimeSource(nullptr);
  Start();
  Client client(port);
  const auto unsynchronized = client.Ask(Request(0x23, 0, 5));
  ASSERT_EQ(unsynchronized.size(), 48u);
  EXPECT_EQ(unsynchronized[0], 0xE4) << "LI 3, version 4, mode 4";
  EXPECT_EQ(unsynchronized[1], 16);
  std::string refusedLog;
  EXPECT_FALSE(test::ChronyPeer::OneShotOffset("127.0.0.1", port, refusedLog).has_value())
      << refusedLog;

  records.Record(RecentSync());
  // A busy machine can delay one exchange; the best of three measurements counts.
  std::string logs;
  double best = 1.0;
  for (int attempt = 0; attempt < 3 && best >= 0.0005; ++attempt) {
    std::string chronydLog;
    const auto offset = test::ChronyPeer::OneShotOffset("127.0.0.1", port, chronydLog);
    ASSERT_TRUE(offset.has_value()) << chronydLog;
    best = std::min(best, std::abs(*offset));
    logs += chronydLog;
  }
  EXPECT_LT(best, 0.0005) << logs;
}

// Each owner's server is its own: two run side by side with their own stratum, and the
// one whose owner goes stops and frees its port while the other goes on answering.
TEST_F(TimeServerTest, EachOwnersServerIsItsOwnAndEndsWithItsOwner) {
  records.Record(RecentSync());
  Start(3);
  const int otherPort = test::FreeLoopbackPort();
  {
    NtpServer other(lines, records, log);
    NtpServerParams params;
    params.bindAddress = "127.0.0.1";
    params.port = std::to_string(otherPort);
    params.stratum = 5;
    other.Start(params, db);
    Client otherClient(otherPort);
    std::vector<std::uint8_t> reply;
    for (int i = 0; i < 50 && reply.empty(); ++i) {
      reply = otherClient.Ask(Request(0x23, 0, 5));
      if (reply.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(reply.size(), 48u);
    EXPECT_EQ(reply[1], 5);
    other.SetStratum(7);
    EXPECT_EQ(otherClient.Ask(Request(0x23, 0, 6))[1], 7);
    EXPECT_TRUE(other.Running());
  }
  Client client(port);
  const auto reply = client.Ask(Request(0x23, 0, 5));
  ASSERT_EQ(reply.size(), 48u);
  EXPECT_EQ(reply[1], 3) << "the other owner's stratum is not this server's";
  EXPECT_TRUE(server.Running());
  // The gone owner's port is free again: it can be bound at once.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(otherPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  close(probe);
}

}  // namespace
}  // namespace sdr::service

namespace sdr::service {
namespace {

// One address asking 5,000 times in a second, as chronyd's defaults allow: its burst of 8,
// then one request in four answered (the first a kiss-of-death RATE) and the rest not.
// The server log takes the records of the burst and counts the rest; another address is
// answered as before.
TEST_F(TimeServerTest, AFloodFromOneSourceGetsItsBurstThenAQuarterOfTheRest) {
  records.Record(RecentSync());
  limit = {};
  Start();
  Client flood(port);
  constexpr int kRequests = 5000;
  constexpr int kRound = 100;
  int replies = 0;
  int kisses = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (int sent = 0; sent < kRequests; sent += kRound) {
    for (int i = 0; i < kRound; ++i) {
      const auto request = Request(0x23, 0, static_cast<std::uint64_t>(sent + i + 1));
      ASSERT_EQ(send(flood.fd(), request.data(), request.size(), 0), 48);
    }
    std::uint8_t reply[64];
    while (Readable(flood.fd(), 30)) {
      if (recv(flood.fd(), reply, sizeof reply, 0) != 48) continue;
      ++replies;
      if (IsKissOfDeath(reply)) {
        ++kisses;
        EXPECT_EQ(reply[0] & 0xC7, 0xC4) << "LI 3, mode 4";
        EXPECT_GE(reply[2], 3) << "poll: the interval to keep";
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  Client other(port, "127.0.0.2");
  const auto answer = other.Ask(Request(0x23, 0, 7));
  ASSERT_EQ(answer.size(), 48u) << "another address is answered";
  EXPECT_EQ(answer[1], 3);
  server.Stop(db);

  // Within the limit: the burst, and one more each 8 s the flood took.
  const int within = 8 + static_cast<int>(seconds / 8);
  const double beyond = (kRequests - within) / 4.0;
  const double deviation = std::sqrt((kRequests - within) * 0.25 * 0.75);
  EXPECT_NEAR(replies, within + beyond, 5 * deviation + 1);
  EXPECT_GE(kisses, 1);
  EXPECT_LE(kisses, 1 + static_cast<int>(seconds / 8));

  const auto events = EventLog(db);
  const std::string prefix = "NTP server rate limit: ";
  EXPECT_EQ(ServerLogRows(db), within + 1) << "the burst and the other address";
  EXPECT_LE(LinesStartingWith(events, prefix + "request from 127.0.0.1 not answered"), 2u);
  EXPECT_LE(LinesStartingWith(events, prefix + "request from 127.0.0.1 answered beyond"), 2u);
  EXPECT_EQ(Counted(events, prefix + "request from 127.0.0.1 answered beyond") +
                Counted(events, prefix + "kiss-of-death RATE sent to 127.0.0.1"),
            static_cast<std::uint64_t>(replies - within));
  EXPECT_EQ(Counted(events, prefix + "request from 127.0.0.1 not answered"),
            static_cast<std::uint64_t>(kRequests - replies));
}

// A test that runs in a copy of this program inside a network namespace of its own, whose
// only interface is its loopback: Inside, where the test goes on; Ran, outside, after the
// copy ran it; Skip when this machine gives no such namespace.
enum class Network { Inside, Ran, Skip };

Network InOwnNetwork(const char* test, std::string& skip) {
  if (std::getenv("SDR_SERVER_NAMESPACE") != nullptr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    ioctl(fd, SIOCGIFFLAGS, &request);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    const bool up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    EXPECT_TRUE(up) << "loopback not up: " << std::strerror(errno);
    return Network::Inside;
  }
  skip = geteuid() != 0                          ? "a network namespace needs root"
         : access("/usr/bin/unshare", X_OK) != 0 ? "unshare is not installed"
                                                 : "";
  if (!skip.empty()) return Network::Skip;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    skip = "no path of this program";
    return Network::Skip;
  }
  setenv("SDR_SERVER_NAMESPACE", "1", 1);
  const platform::ProcessResult r = platform::RunProcess(
      {"/usr/bin/unshare", "--net", self, std::string("--gtest_filter=") + test},
      std::chrono::minutes(4));
  unsetenv("SDR_SERVER_NAMESPACE");
  if (r.exited && r.exitCode != 0 && r.out.find("[ RUN      ]") == std::string::npos) {
    skip = "no network namespace here: " + r.FailureText();
    return Network::Skip;
  }
  EXPECT_TRUE(r.Succeeded()) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  return Network::Ran;
}

// Datagrams dropped by this namespace's UDP sockets for a full receive queue.
std::uint64_t ReceiveBufferErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string line, names;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoull(value);
    }
  }
  return 0;
}

// Every UDP datagram this namespace receives from the server's port: the replies, by the
// address they go to, seen by a raw socket whether or not anyone listens there.
class ReplyCapture {
 public:
  explicit ReplyCapture(int serverPort) : port_(static_cast<std::uint16_t>(serverPort)) {
    fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    const int big = 64 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    thread_ = std::thread([this] { Run(); });
  }
  ~ReplyCapture() { Stop(); }
  bool Ok() const { return fd_ >= 0; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::map<std::uint32_t, int> replies;  // by destination, host order
  std::map<std::uint32_t, int> kisses;

 private:
  void Run() {
    std::uint8_t buffer[2048];
    while (!stop_) {
      if (!Readable(fd_, 50)) continue;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr))) continue;
      iphdr ip{};
      std::memcpy(&ip, buffer, sizeof ip);
      const std::size_t at = static_cast<std::size_t>(ip.ihl) * 4;
      if (static_cast<std::size_t>(n) < at + sizeof(udphdr) + 48) continue;
      udphdr udp{};
      std::memcpy(&udp, buffer + at, sizeof udp);
      if (ntohs(udp.source) != port_) continue;
      const std::uint32_t to = ntohl(ip.daddr);
      ++replies[to];
      if (IsKissOfDeath(buffer + at + sizeof udp)) ++kisses[to];
    }
  }
  std::uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// 50,000 requests with forged sources, 1,000 addresses 50 times each: each address gets its
// burst and about a quarter of the rest, and a kiss-of-death; the server log grows by a
// bounded number of records and a few lines of counts, not by a record per answer; a client
// at an address of its own is answered all along.
TEST_F(TimeServerTest, ASpoofedFloodFromManySourcesIsBoundedPerSourceAndCounted) {
  std::string skip;
  switch (InOwnNetwork("TimeServerTest.ASpoofedFloodFromManySourcesIsBoundedPerSourceAndCounted",
                       skip)) {
    case Network::Skip:
      GTEST_SKIP() << skip;
    case Network::Ran:
      return;
    case Network::Inside:
      break;
  }
  records.Record(RecentSync());
  limit = {};
  Start();
  ReplyCapture capture(port);
  ASSERT_TRUE(capture.Ok());
  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0);
  constexpr int kSources = 1000;
  constexpr int kEach = 50;
  std::vector<std::uint32_t> sources;
  std::srand(7);
  while (sources.size() < kSources) {
    // Anywhere in 127.0.0.0/8 but 127.0.0.0/16, where the clients of this test live.
    const std::uint32_t address = 0x7F000000u | static_cast<std::uint32_t>(std::rand() & 0xFFFFFF);
    if ((address & 0xFFFF0000u) == 0x7F000000u) continue;
    if (std::find(sources.begin(), sources.end(), address) == sources.end()) {
      sources.push_back(address);
    }
  }
  struct Datagram {
    iphdr ip;
    udphdr udp;
    std::uint8_t ntp[48];
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint64_t droppedBefore = ReceiveBufferErrors();
  int legitimate = 0;
  int legitimateAnswered = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (int round = 0; round < kEach; ++round) {
    for (int s = 0; s < kSources; ++s) {
      Datagram d{};
      d.ip.version = 4;
      d.ip.ihl = 5;
      d.ip.ttl = 64;
      d.ip.protocol = IPPROTO_UDP;
      d.ip.tot_len = htons(sizeof d);
      d.ip.saddr = htonl(sources[static_cast<std::size_t>(s)]);
      d.ip.daddr = htonl(INADDR_LOOPBACK);
      d.udp.source = htons(static_cast<std::uint16_t>(1024 + s));
      d.udp.dest = htons(static_cast<std::uint16_t>(port));
      d.udp.len = htons(sizeof d.udp + sizeof d.ntp);
      d.ntp[0] = 0x23;
      d.ntp[47] = static_cast<std::uint8_t>(round + 1);
      ASSERT_EQ(sendto(raw, &d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sizeof d));
      // Paced so that the server's queue, as this namespace sizes it, holds the flood.
      if (s % 100 == 99) std::this_thread::sleep_for(2ms);
    }
    // A client at an address of its own asks once now and then, and is answered.
    const std::string from = "127.0.1." + std::to_string(round + 1);
    Client client(port, from.c_str());
    ++legitimate;
    const auto reply = client.Ask(Request(0x23, 0, 1));
    if (reply.size() == 48 && reply[1] == 3) ++legitimateAnswered;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  close(raw);
  std::this_thread::sleep_for(500ms);
  capture.Stop();
  server.Stop(db);
  const std::uint64_t dropped = ReceiveBufferErrors() - droppedBefore;
  EXPECT_EQ(dropped, 0u) << "the flood outran the server's queue; the counts below are short";
  EXPECT_EQ(legitimateAnswered, legitimate);

  // Per source: the burst, one more each 8 s, and about a quarter of the rest.
  const int within = 8 + 1 + static_cast<int>(seconds / 8);
  const double quarter = (kEach - 8) / 4.0;
  const double deviation = std::sqrt((kEach - 8) * 0.25 * 0.75);
  int total = 0;
  int worst = 0;
  int kissed = 0;
  for (const std::uint32_t source : sources) {
    const int n = capture.replies[source];
    total += n;
    worst = std::max(worst, n);
    EXPECT_GE(n, 8) << "its burst";
    kissed += capture.kisses[source] > 0 ? 1 : 0;
    EXPECT_LE(capture.kisses[source], 1 + static_cast<int>(seconds / 8));
  }
  EXPECT_LE(worst, within + quarter + 6 * deviation) << "replies to one source";
  EXPECT_LE(total, kSources * (within + quarter) + 5 * deviation * std::sqrt(kSources))
      << "of " << kSources * kEach;
  EXPECT_GE(kissed, kSources - 10) << "a kiss-of-death to each source";

  // The server log: at most the record budget's burst and rate; the rest are counts.
  const auto events = EventLog(db);
  const std::int64_t rows = ServerLogRows(db);
  EXPECT_LE(rows, 1000 + static_cast<std::int64_t>(50 * (seconds + 1)) + legitimate);
  EXPECT_GE(rows, 1000);
  for (const char* line : {"NTP server rate limit: request from ",
                           "NTP server rate limit: kiss-of-death", "NTP server log: "}) {
    EXPECT_LE(LinesStartingWith(events, line), 6u) << line;
  }
  const std::uint64_t accounted =
      static_cast<std::uint64_t>(rows) + NotRecorded(events) +
      Counted(events, "NTP server rate limit: request from ") +
      Counted(events, "NTP server rate limit: kiss-of-death RATE sent to ");
  EXPECT_EQ(accounted, static_cast<std::uint64_t>(kSources * kEach + legitimate))
      << "every request a record or in a count\n"
      << testing::PrintToString(events);
}

}  // namespace
}  // namespace sdr::service
