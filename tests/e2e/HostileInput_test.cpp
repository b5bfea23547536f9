// The real SdrService against what anyone on the network or any local user can send it,
// and against clocks and servers that would set the time wrongly.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/EventLogReader.h"
#include "e2e/ServiceFixture.h"
#include "e2e/SharedFileTools.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "platform/SystemClock.h"
#include "platform/UniqueFd.h"
#include "support/ChronyPeer.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

std::int64_t RealUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// NTP timestamp words of a Unix millisecond count, in network order.
void PutNtp(std::uint8_t* field, std::int64_t unixMs) {
  const auto seconds = static_cast<std::uint32_t>(unixMs / 1000 + 2208988800LL);
  const auto fraction =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(unixMs % 1000) * 4294967296ULL / 1000);
  const std::uint32_t words[2] = {htonl(seconds), htonl(fraction)};
  std::memcpy(field, words, 8);
}

std::int64_t GetNtpMs(const std::uint8_t* field) {
  std::uint32_t words[2];
  std::memcpy(words, field, 8);
  const std::int64_t seconds = ntohl(words[0]);
  const std::int64_t fraction = ntohl(words[1]);
  return (seconds - 2208988800LL) * 1000 + (fraction * 1000 + (1LL << 31)) / (1LL << 32);
}

platform::UniqueFd LoopbackUdp(int connectTo = 0) {
  platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connectTo != 0) {
    address.sin_port = htons(static_cast<std::uint16_t>(connectTo));
    connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  return fd;
}

bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

// One client exchange with a standard request; the offset the client measures, in ms.
std::optional<double> MeasureOffsetMs(int fd) {
  std::array<std::uint8_t, 48> packet{};
  packet[0] = 0x23;
  const std::int64_t t1 = RealUnixMs();
  PutNtp(packet.data() + 40, t1);
  if (send(fd, packet.data(), packet.size(), 0) != 48) return std::nullopt;
  std::array<std::uint8_t, 48> sent = packet;
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    if (!Readable(fd, 100)) continue;
    if (recv(fd, packet.data(), packet.size(), 0) != 48) continue;
    const std::int64_t t4 = RealUnixMs();
    if (std::memcmp(packet.data() + 24, sent.data() + 40, 8) != 0) continue;  // a late one
    const std::int64_t t2 = GetNtpMs(packet.data() + 32);
    const std::int64_t t3 = GetNtpMs(packet.data() + 40);
    return ((t2 - t1) + (t3 - t4)) / 2.0;
  }
  return std::nullopt;
}

std::size_t LinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; }));
}

bool StartChrony(ChronyPeer& chrony) {
  if (auto missing = ChronyPeer::MissingReason()) {
    ADD_FAILURE() << *missing;
    return false;
  }
  std::string error;
  if (!chrony.Start(error)) {
    ADD_FAILURE() << error;
    return false;
  }
  return true;
}

// A server on loopback that answers every request with a reply the test shapes: the
// current real time, an hour ahead (accepted, it would step the clock by an hour).
class FakeNtpServer {
 public:
  explicit FakeNtpServer(std::function<void(std::uint8_t*)> shape) : shape_(std::move(shape)) {
    fd_ = LoopbackUdp();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNtpServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      if (!Readable(fd_.get(), 50)) continue;
      std::array<std::uint8_t, 48> packet{};
      sockaddr_in from{};
      socklen_t length = sizeof from;
      if (recvfrom(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   &length) != 48) {
        continue;
      }
      std::memcpy(packet.data() + 24, packet.data() + 40, 8);
      packet[0] = 0x24;
      packet[1] = 2;
      const std::int64_t hourAhead = RealUnixMs() + 3600 * 1000;
      PutNtp(packet.data() + 32, hourAhead);
      PutNtp(packet.data() + 40, hourAhead);
      shape_(packet.data());
      sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from),
             length);
    }
  }
  std::function<void(std::uint8_t*)> shape_;
  platform::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HostileInput : public ::testing::Test {
 protected:
  std::vector<std::string> Events() { return EventLogLines(paths::DatabaseFile()); }
  ServiceFixture fixture;
};

// A reply sent to the own server (its own, or another server's) gets no answer: nothing
// can start an endless exchange. A stream of junk costs the valid clients nothing, and
// the event log a line per kind and minute.
TEST_F(HostileInput, OwnServerIgnoresRepliesAndKeepsTimeUnderAStreamOfJunk) {
  const int port = FreeLoopbackPort();
  fixture.SetOwnServer(port);
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:0");
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  platform::UniqueFd client = LoopbackUdp(port);
  bool answers = false;  // the socket is bound just after the line
  for (int i = 0; i < 10 && !answers; ++i) answers = MeasureOffsetMs(client.get()).has_value();
  ASSERT_TRUE(answers) << "the server answers";

  std::array<std::uint8_t, 48> reply{};
  reply[0] = 0x24;  // a server's reply, as another server would send it
  PutNtp(reply.data() + 40, RealUnixMs());
  ASSERT_EQ(send(client.get(), reply.data(), reply.size(), 0), 48);
  EXPECT_FALSE(Readable(client.get(), 1500)) << "a reply is not answered";

  // Junk from another socket: empty, short and mode-4 datagrams, as fast as they go.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> junk{0};
  std::thread flood([&] {
    platform::UniqueFd fd = LoopbackUdp(port);
    const std::uint8_t shortOne[20] = {0x23};
    while (!stop) {
      for (int i = 0; i < 64; ++i) {
        send(fd.get(), nullptr, 0, 0);
        send(fd.get(), shortOne, sizeof shortOne, 0);
        send(fd.get(), reply.data(), reply.size(), 0);
        junk += 3;
      }
      service->Drain(0ms);
    }
  });
  std::vector<double> offsets;
  int lost = 0;
  for (int i = 0; i < 40; ++i) {
    if (auto offset = MeasureOffsetMs(client.get())) {
      offsets.push_back(std::fabs(*offset));
    } else {
      ++lost;
    }
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  flood.join();
  ASSERT_GE(offsets.size(), 30u) << lost << " of 40 requests unanswered under " << junk << " junk";
  std::sort(offsets.begin(), offsets.end());
  EXPECT_LT(offsets[offsets.size() / 2], 20.0) << "median offset in ms under junk";

  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(60s), 0);
  const auto lines = Events();
  EXPECT_LE(LinesStartingWith(lines, "NTP server RecvBufferEx: "), 2u);
  EXPECT_LE(LinesStartingWith(lines, "NTP server: request of mode Server not answered"), 2u);
  EXPECT_GE(LinesStartingWith(lines, "NTP server RecvBufferEx: "), 1u);
  EXPECT_LT(RowsSeenByAnotherProgram(paths::DatabaseFile(), "ServerLog"), 100)
      << "only the valid requests are recorded";
  EXPECT_GT(junk.load(), 1000u);
}

// Nice values of a process's threads, from /proc (field 19 of each task's stat).
std::vector<int> ThreadNiceValues(pid_t pid) {
  std::vector<int> values;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are plain.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) values.push_back(std::stoi(field));
    }
  }
  return values;
}

// Only the thread that answers runs at the raised priority: the server-log writer must
// not take the processor from the replies under a flood.
TEST_F(HostileInput, OnlyTheAnsweringThreadRunsAtTheRaisedPriority) {
  if (geteuid() != 0) GTEST_SKIP() << "raising a thread's priority needs root";
  const int port = FreeLoopbackPort();
  fixture.SetOwnServer(port);
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:0");
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  platform::UniqueFd client = LoopbackUdp(port);
  bool answers = false;
  for (int i = 0; i < 10 && !answers; ++i) answers = MeasureOffsetMs(client.get()).has_value();
  ASSERT_TRUE(answers);
  const std::vector<int> nice = ThreadNiceValues(service->pid());
  EXPECT_EQ(std::count(nice.begin(), nice.end(), -20), 1) << ::testing::PrintToString(nice);
  EXPECT_GE(nice.size(), 3u) << "main thread, server thread and its log writer";
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(60s), 0);
}

TEST_F(HostileInput, OwnServerPortOutsideTheRangeIsRefused) {
  for (const int port : {0, 65536, 70000}) {
    SCOPED_TRACE(port);
    fixture.SetOwnServer(port);
    fixture.db().WriteBool("AutoSynchronize", false);
    fixture.CloseDatabase();
    auto service = fixture.StartForeground("simulated:0");
    const std::string line =
        "NTP server Bind: OwnNtpServerPort takes a whole number from 1 to 65535, not " +
        std::to_string(port) + " [22]";
    EXPECT_TRUE(service->WaitFor(line, 20s)) << service->Output();
    EXPECT_TRUE(service->WaitFor("NTP server stopped", 10s));
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(60s), 0);
  }
}

// Values stored around the window and the command line (with the sqlite3 tool, say) that
// the table of keys refuses are not acted on: the service names each, with what the key
// takes, and uses its default.
TEST_F(HostileInput, SettingsTheKeyTableRefusesAreNotUsed) {
  fixture.SetOwnServer(FreeLoopbackPort());
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.db().WriteString("OwnNtpStratum", "99");
  fixture.db().WriteString("SynchronizeInterval", "0");
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:0");
  for (const char* line :
       {"Setting not used: OwnNtpStratum takes a whole number from 1 to 15, not 99; the default "
        "3 applies",
        "Setting not used: SynchronizeInterval takes a whole number from 5 to 999999999, not 0; "
        "the default 60 applies"}) {
    EXPECT_TRUE(service->WaitFor(line, 20s)) << service->Output();
  }
  EXPECT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(60s), 0);
}

// A machine whose clock went back a month (no real-time clock, a dead battery) after its
// last synchronization: due at once, and set in one step however far off it is.
TEST_F(HostileInput, AClockAMonthBehindItsLastSynchronizationIsSetAtOnce) {
  ChronyPeer chrony;
  ASSERT_TRUE(StartChrony(chrony));
  fixture.SetServers({{"127.0.0.1", chrony.port()}});
  fixture.SetOwnServer(FreeLoopbackPort(), false);
  fixture.db().WriteFloat("LastSynchronized", DateTimeFromUnixMs(RealUnixMs()));
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:-2592000");
  ASSERT_TRUE(service->WaitFor("Time synchronized with: 127.0.0.1", 30s)) << service->Output();
  std::int64_t offsetMs = 0;
  ASSERT_TRUE(platform::ReadSimulatedOffsetMs(offsetMs));
  EXPECT_LT(std::llabs(offsetMs), 50) << "the clock now reads chronyd's time";
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(60s), 0);
}

// Servers that say their time is not valid, send a kiss-of-death or are unsynchronized
// leave the clock alone; an empty name is not this machine. The run goes on to the
// next server.
TEST_F(HostileInput, BadRepliesAndAnEmptyNameAreRefusedAndTheNextServerSetsTheClock) {
  ChronyPeer chrony;
  ASSERT_TRUE(StartChrony(chrony));
  FakeNtpServer unsynchronized([](std::uint8_t* p) {
    p[0] = 0xE4;  // LI 3, version 4, mode 4
    p[1] = 0;
  });
  FakeNtpServer kiss([](std::uint8_t* p) {
    p[1] = 0;
    std::memcpy(p + 12, "RATE", 4);
  });
  FakeNtpServer stratum16([](std::uint8_t* p) { p[1] = 16; });
  fixture.SetServers({{"", chrony.port()},
                      {"127.0.0.1", unsynchronized.port()},
                      {"127.0.0.1", kiss.port()},
                      {"127.0.0.1", stratum16.port()},
                      {"127.0.0.1", chrony.port()}});
  fixture.SetOwnServer(FreeLoopbackPort(), false);
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:0.5");
  ASSERT_TRUE(service->WaitFor("Time synchronized with: 127.0.0.1", 40s)) << service->Output();
  std::int64_t offsetMs = 0;
  ASSERT_TRUE(platform::ReadSimulatedOffsetMs(offsetMs));
  EXPECT_LT(std::llabs(offsetMs), 50) << "set by chronyd, not an hour ahead";
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(60s), 0);
  const auto lines = Events();
  for (const char* line :
       {"Sync Connect: Invalid host: ''",
        "Sync 127.0.0.1 reply refused: the server's clock is not synchronized (leap indicator 3)",
        "Sync 127.0.0.1 reply refused: kiss-of-death RATE",
        "Sync 127.0.0.1 reply refused: stratum 16 is above 15"}) {
    EXPECT_EQ(LinesStartingWith(lines, line), 1u) << line << "\n" << testing::PrintToString(lines);
  }
}

// Any local user may connect to the manual-synchronization socket: connections that never
// send are dropped, wrong-size requests cost one line a minute, and the tray program's
// request still gets its answer.
TEST_F(HostileInput, IdleConnectionsAndWrongSizeRequestsDoNotBlockOrFloodTheQueue) {
  ChronyPeer chrony;
  ASSERT_TRUE(StartChrony(chrony));
  fixture.SetServers({{"127.0.0.1", chrony.port()}});
  fixture.SetOwnServer(FreeLoopbackPort(), false);
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.db().SetManualPassword("pw");
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:0.5");
  ASSERT_TRUE(service->WaitFor("Service running", 20s)) << service->Output();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = ipc::ManualSyncPipePath().string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  auto connectOnce = [&] {
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    for (int i = 0; i < 200; ++i) {
      if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        break;
      std::this_thread::sleep_for(50ms);
    }
    return fd;
  };
  constexpr int kWrongSize = 300;
  for (int i = 0; i < kWrongSize; ++i) {
    platform::UniqueFd fd = connectOnce();
    const std::vector<std::uint8_t> wrong(static_cast<std::size_t>(1 + i % 100), 1);
    send(fd.get(), wrong.data(), wrong.size(), MSG_NOSIGNAL);
    service->Drain(0ms);
  }
  // The closed senders are served before the idle connections come: otherwise one user's
  // backlog of waiting clients is full and that user's newest client gives way, which is
  // the queue's rule for a user who crowds it, not the idle connections' doing.
  ASSERT_TRUE(service->WaitFor("IPC: wrong request ", 20s)) << service->Output();
  std::this_thread::sleep_for(1s);
  std::vector<platform::UniqueFd> idle;
  for (unsigned i = 0; i < ipc::kPipeInstances; ++i) idle.push_back(connectOnce());

  const ManualSyncAnswer answer = CallManualSync("pw", *service, 60s);
  ASSERT_TRUE(answer.inTime) << "the request was held behind idle connections";
  ASSERT_TRUE(answer.replied) << std::strerror(answer.error);
  EXPECT_EQ(answer.code, 0);
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(60s), 0);
  const auto lines = Events();
  EXPECT_EQ(LinesStartingWith(lines, "IPC: wrong request "), 1u) << testing::PrintToString(lines);
  EXPECT_LE(LinesStartingWith(lines, "IPC ReadPipe: "), 1u);
}

// A child of this process that guesses the manual password as user nobody, from eight
// threads, until it is killed; a wrong guess gets 7 whether it was checked or refused.
class PasswordGuesser {
 public:
  PasswordGuesser() {
    pid_ = fork();
    if (pid_ != 0) return;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::vector<std::thread> loops;
    for (int i = 0; i < 8; ++i) {
      loops.emplace_back([i] {
        for (int n = 0;; ++n) {
          std::array<std::uint8_t, 4> reply{};
          const auto request =
              ipc::EncodePasswordRequest("guess-" + std::to_string(i) + "-" + std::to_string(n));
          if (ipc::CallPipe(ipc::ManualSyncPipePath(), *request, 5000, reply) &&
              ipc::DecodeSyncReply(reply) != ipc::kSyncResultWrongPassword) {
            _exit(4);  // a guess got through
          }
        }
      });
    }
    for (std::thread& loop : loops) loop.join();
    _exit(0);
  }
  ~PasswordGuesser() { Stop(); }
  // 0 when it was still guessing (killed here); otherwise how it ended on its own.
  int Stop() {
    if (pid_ <= 0) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status_ = 0;
    } else {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// A local user who guesses the password is refused after three wrong guesses without
// the slow check; another user's synchronizations are answered meanwhile, and the
// guesses are logged a line a minute, never with what was typed.
TEST_F(HostileInput, PasswordGuessesOfOneUserAreRefusedAndDoNotHoldBackAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to guess as another user";
  ChronyPeer chrony;
  ASSERT_TRUE(StartChrony(chrony));
  fixture.SetServers({{"127.0.0.1", chrony.port()}});
  fixture.SetOwnServer(FreeLoopbackPort(), false);
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.db().SetManualPassword("the-right-one");
  fixture.CloseDatabase();
  std::filesystem::permissions(fixture.root().path(), std::filesystem::perms(0755));
  auto service = fixture.StartForeground("simulated:0.5");
  ASSERT_TRUE(service->WaitFor("Service running", 20s)) << service->Output();

  {
    PasswordGuesser guesser;
    ASSERT_TRUE(service->WaitFor("refused for 30 s", 60s)) << service->Output();
    for (int i = 0; i < 5; ++i) {
      const ManualSyncAnswer answer = CallManualSync("the-right-one", *service, 60s);
      ASSERT_TRUE(answer.inTime);
      ASSERT_TRUE(answer.replied) << std::strerror(answer.error);
      EXPECT_EQ(answer.code, 0);
    }
    EXPECT_EQ(guesser.Stop(), 0) << "the guesser ended early: 3 no access, 4 a guess got through";
  }
  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(60s), 0);
  const auto lines = Events();
  EXPECT_GE(LinesStartingWith(lines,
                              "IPC: wrong password for the manual synchronization from "
                              "user 65534 (process "),
            1u)
      << testing::PrintToString(lines);
  EXPECT_LE(LinesStartingWith(lines, "IPC: wrong password "), 2u) << "one line a minute";
  const std::size_t refusals = LinesStartingWith(lines, "IPC: user 65534 (process ");
  EXPECT_TRUE(refusals == 1 || refusals == 2) << testing::PrintToString(lines);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("guess-"), std::string::npos) << "a password in the log: " << line;
  }
}

// The service started with a limit on the size of the files it writes: the database and
// its WAL cannot grow, every write fails as on a full disk.
std::unique_ptr<ServiceProcess> StartWithFileSizeLimit(ServiceFixture& fixture, rlim_t bytes,
                                                       const std::string& list) {
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  rlimit limited = before;
  limited.rlim_cur = bytes;
  // Ignored, the signal of a write beyond the limit stays ignored across exec: the write
  // fails with EFBIG instead of ending the program.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limited);
  auto service = fixture.StartForeground("simulated:0", {"SUNDREL_COMMON_LIST=" + list});
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  return service;
}

// A disk that fails every write while a flood of requests comes in: each kind of failure
// line is written once a minute, and the count of the others is told when the service
// stops.
TEST_F(HostileInput, AFullDiskCostsALineAMinuteForEachKindOfFailure) {
  const int port = FreeLoopbackPort();
  fixture.SetOwnServer(port);
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.CloseDatabase();  // the last connection folds the WAL into the file
  const auto list = fixture.root().path() / "commonlist.xml";
  std::ofstream(list) << "<?xml version=\"1.0\"?>\n<Servers time=\"1765584000\"></Servers>\n";
  const auto size = std::filesystem::file_size(paths::DatabaseFile());
  // Room for the start's few lines, none for the records of the flood.
  auto service = StartWithFileSizeLimit(fixture, size + 256 * 1024, list.string());
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  {
    NtpLoad load(port, 20000, 4, 4);
    ASSERT_TRUE(service->WaitFor("NTP server log: ", 60s)) << service->Output();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) service->Drain(100ms);
    load.Stop();
    EXPECT_GT(load.Answered(), 0u) << "the replies go on without the disk";
  }
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(60s), 0) << service->Output();
  const auto lines = Lines(service->Output());
  std::size_t serverLog = 0;
  std::size_t eventLog = 0;
  bool counted = false;
  for (const std::string& line : lines) {
    if (line.rfind("NTP server log: ", 0) == 0 && line.find("not recorded") == std::string::npos) {
      ++serverLog;
    }
    // Repeated failures are counted in a "Left out" line; a writer that gave up on the
    // disk after its first failure counts the requests it could not record instead.
    counted =
        counted ||
        (line.rfind("Left out: ", 0) == 0 && line.find("NTP server log: ") != std::string::npos) ||
        (line.rfind("NTP server log: ", 0) == 0 && line.find("not recorded") != std::string::npos);
    if (line.rfind("Event log: ", 0) == 0) ++eventLog;
  }
  EXPECT_GE(serverLog, 1u);
  EXPECT_LE(serverLog, 2u) << service->Output();
  EXPECT_TRUE(counted) << "the failures left out are counted\n" << service->Output();
  // One line per error text a minute (the disk's, and the engine's own after it).
  EXPECT_LE(eventLog, 4u) << service->Output();
}

// SIGHUP reads the settings again, as both named events do, and the service goes on.
TEST_F(HostileInput, HangUpReadsTheSettingsAgainAndTheServiceGoesOn) {
  const int port = FreeLoopbackPort();
  fixture.SetOwnServer(port, false);
  fixture.db().WriteBool("AutoSynchronize", false);
  auto service = fixture.StartForeground("simulated:0");
  ASSERT_TRUE(service->WaitFor("Service running", 20s)) << service->Output();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(NtpAnswers(port, 500));

  fixture.db().WriteBool("UseNtpServer", true);
  fixture.db().WriteString("LastServer", "after.hangup");
  fixture.CloseDatabase();
  const std::size_t before = service->Output().size();
  service->Signal(SIGHUP);
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s, before)) << service->Output();
  // The reload says what it found changed; the service's own status values are not news.
  EXPECT_TRUE(service->WaitFor("Settings read again: UseNtpServer false -> true", 10s, before))
      << service->Output();
  EXPECT_EQ(service->Output().find("after.hangup", before), std::string::npos);
  bool answers = false;  // the socket is bound just after the line
  for (int i = 0; i < 10 && !answers; ++i) answers = NtpAnswers(port);
  EXPECT_TRUE(answers);
  std::string status;
  for (int i = 0; i < 50 && status.find("after.hangup") == std::string::npos; ++i) {
    RunService({"--status"}, status);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(status.find("after.hangup"), std::string::npos) << status;
  const std::size_t again = service->Output().size();
  service->Signal(SIGHUP);
  EXPECT_TRUE(service->WaitFor("Settings read again: nothing changed", 10s, again))
      << service->Output();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(60s), 0) << "an orderly stop after the hang-up";
}

}  // namespace
}  // namespace sdr::test
