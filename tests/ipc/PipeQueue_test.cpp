#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Peer.h"
#include "ipc/Catalogue.h"
#include "ipc/kvIpc.h"
#include "platform/Session.h"
#include "platform/UniqueFd.h"
#include "support/TempRoot.h"

namespace sdr::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using test::Peer;
using test::RunPeer;

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// A queue in this process that records what its handlers saw.
class Server {
 public:
  using Handler = std::function<std::optional<Bytes>(std::span<const std::uint8_t>)>;

  Server(const std::filesystem::path& path, Handler handler, unsigned instances = kPipeInstances,
         std::size_t bufferSize = kPipeBufferSize, PipeAccess access = PipeAccess::Owner)
      : handler_(std::move(handler)) {
    queue_ = CreatePipeQueue(
        path,
        [this](std::span<const std::uint8_t> request) {
          {
            std::lock_guard guard(mutex_);
            requests_.emplace_back(request.begin(), request.end());
          }
          return handler_(request);
        },
        [this](int error, std::string_view operation) {
          std::lock_guard guard(mutex_);
          errors_.emplace_back(std::string(operation) + ":" + std::to_string(error));
          changed_.notify_all();
        },
        instances, bufferSize, access);
  }
  // The queue goes first: its thread may still report into the members below.
  ~Server() { queue_.reset(); }
  bool Running() const { return queue_ != nullptr; }
  // Destroys the queue: returns once its thread ended and the socket is gone.
  void Destroy() { queue_.reset(); }
  std::vector<Bytes> Requests() {
    std::lock_guard guard(mutex_);
    return requests_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard guard(mutex_);
    return errors_;
  }
  // Waits until the error handler has been called n times.
  bool WaitForErrors(std::size_t n) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return errors_.size() >= n; });
  }

 private:
  Handler handler_;
  std::unique_ptr<PipeQueue> queue_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> requests_;
  std::vector<std::string> errors_;
};

// Sockets bound to path: the listener plus the server end of every connection,
// accepted or still waiting in the backlog.
int SocketsAt(const std::filesystem::path& path) {
  std::ifstream table("/proc/net/unix");
  int count = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.size() > path.native().size() &&
        line.compare(line.size() - path.native().size(), std::string::npos, path.native()) == 0) {
      ++count;
    }
  }
  return count;
}

class PipeQueueTest : public ::testing::Test {
 protected:
  PipeQueueTest() { path_ = platform::EnsureSessionDir() / "queue"; }
  test::TempRoot root_;
  std::filesystem::path path_;
};

struct TransactionCase {
  const char* name;
  std::size_t requestSize;
  std::optional<std::size_t> replyOfHandler;  // nullopt: the handler sets no reply
  std::size_t replySize;                      // what the client expects
  int expectedErrno;                          // 0 = success
  bool handlerCalled;
};

class PipeTransactionTest : public PipeQueueTest,
                            public ::testing::WithParamInterface<TransactionCase> {};

TEST_P(PipeTransactionTest, ClientAndQueueAgree) {
  const TransactionCase& c = GetParam();
  Server server(path_, [&](std::span<const std::uint8_t>) -> std::optional<Bytes> {
    if (!c.replyOfHandler) return std::nullopt;
    return Pattern(*c.replyOfHandler);
  });
  const Bytes request = Pattern(c.requestSize);
  Bytes reply(c.replySize);
  errno = -1;
  const bool ok = CallPipe(path_, request, 5000, reply);
  EXPECT_EQ(ok, c.expectedErrno == 0);
  EXPECT_EQ(errno, c.expectedErrno) << std::strerror(errno);
  if (ok) {
    EXPECT_EQ(reply, Pattern(c.replySize));
  }

  // The instance is recycled: the next client is served as usual.
  const Bytes next = Pattern(3);
  ASSERT_TRUE(CallPipe(path_, next, 5000, {}));
  server.Destroy();
  const std::vector<Bytes> seen = server.Requests();
  ASSERT_EQ(seen.size(), c.handlerCalled ? 2u : 1u);
  if (c.handlerCalled) {
    EXPECT_EQ(seen.front(), request);  // whole, however long
  }
  EXPECT_EQ(seen.back(), next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeTransactionTest,
    ::testing::Values(TransactionCase{"PasswordRequest", kPasswordRequestSize, kSyncReplySize,
                                      kSyncReplySize, 0, true},
                      TransactionCase{"LongRequestArrivesWhole", 10000, 4, 4, 0, true},
                      TransactionCase{"RequestOfExactlyOneBuffer", kPipeBufferSize, 4, 4, 0, true},
                      TransactionCase{"LongReply", 1, 9000, 9000, 0, true},
                      TransactionCase{"ZeroByteRequestIsDropped", 0, 4, 0, 0, false},
                      TransactionCase{"ZeroByteRequestGetsNoReply", 0, 4, 4, EPIPE, false},
                      TransactionCase{"NoReplyNoneExpected", 512, std::nullopt, 0, 0, true},
                      TransactionCase{"NoReplyButOneExpected", 512, std::nullopt, 4, EPIPE, true},
                      TransactionCase{"EmptyReplyCountsAsNone", 512, 0, 4, EPIPE, true},
                      TransactionCase{"ShortReply", 512, 3, 4, EBADMSG, true},
                      TransactionCase{"LongerReplyThanExpected", 512, 5, 4, EMSGSIZE, true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(PipeQueueTest, CreateChecksItsArguments) {
  struct Case {
    unsigned instances;
    std::size_t bufferSize;
    bool handler;
    std::string path;
    bool accepted;
  };
  const std::string longPath = "/tmp/" + std::string(120, 'x');
  const Case cases[] = {
      {0, 4096, true, path_, false},     {64, 4096, true, path_, false},
      {63, 0, true, path_, false},       {63, 4096, false, path_, false},
      {63, 4096, true, longPath, false}, {63, 4096, true, "", false},
      {63, 4096, true, path_, true},     {1, 1, true, path_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.instances) + "/" + std::to_string(c.bufferSize) + " " + c.path);
    PipeRequestHandler handler;
    if (c.handler) handler = [](std::span<const std::uint8_t>) { return std::nullopt; };
    errno = 0;
    auto queue = CreatePipeQueue(c.path, handler, {}, c.instances, c.bufferSize, PipeAccess::Owner);
    EXPECT_EQ(queue != nullptr, c.accepted);
    if (!queue) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
}

TEST_F(PipeQueueTest, DestroyingTheOwnerRemovesTheSocket) {
  auto queue = CreatePipeQueue(
      path_, [](std::span<const std::uint8_t>) { return std::nullopt; }, {}, 1, 16,
      PipeAccess::Owner);
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(std::filesystem::exists(path_));
  queue.reset();
  // The socket is gone with the queue.
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(CallPipe(path_, Pattern(1), 0, {}));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PipeQueueTest, CallingANameNobodyServesFailsAtOnce) {
  struct Case {
    const char* name;
    bool staleSocket;
  };
  for (const Case c : {Case{"missing", false}, Case{"stale", true}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = path_.parent_path() / c.name;
    if (c.staleSocket) {
      // What a killed server leaves behind: a socket file nobody listens on.
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path.c_str());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      close(fd);
    }
    const auto start = Clock::now();
    Bytes reply(4);
    EXPECT_FALSE(CallPipe(path, Pattern(512), 5000, reply));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
}

TEST_F(PipeQueueTest, AStaleSocketIsReusedButALiveQueueIsNotTakenOver) {
  {
    // What a killed server leaves behind.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  Server first(path_, [](auto) { return Bytes{1, 2, 3, 4}; });
  EXPECT_TRUE(first.Errors().empty());
  Server second(path_, [](auto) { return Bytes{9, 9, 9, 9}; });
  ASSERT_TRUE(second.WaitForErrors(1));
  EXPECT_EQ(second.Errors().front(), "CreateNamedPipe:" + std::to_string(EADDRINUSE));
  Bytes reply(4);
  ASSERT_TRUE(CallPipe(path_, Pattern(1), 5000, reply));
  EXPECT_EQ(reply, (Bytes{1, 2, 3, 4}));
}

TEST_F(PipeQueueTest, AClientThatLeavesWithoutARequestIsReportedAndTheNextOneServed) {
  Server server(
      path_, [](auto request) { return Bytes(request.begin(), request.end()); }, 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  ASSERT_TRUE(server.WaitForErrors(1));
  EXPECT_EQ(server.Errors().front(), "ReadPipe:" + std::to_string(EPIPE));

  Bytes reply(2);
  ASSERT_TRUE(CallPipe(path_, Bytes{7, 8}, 5000, reply));
  EXPECT_EQ(reply, (Bytes{7, 8}));
}

TEST_F(PipeQueueTest, RequestsAreServedOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  Server server(path_, [&](auto) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return Bytes{0, 0, 0, 0};
  });
  std::vector<std::thread> clients;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      Bytes reply(4);
      if (CallPipe(path_, Pattern(512), 30000, reply)) ++succeeded;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(succeeded.load(), 16);
  EXPECT_EQ(most.load(), 1);
}

TEST_F(PipeQueueTest, StopLetsTheRunningHandlerFinishAndWriteItsReply) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  Server server(path_, [&](auto) {
    std::unique_lock guard(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(guard, [&] { return release; });
    return Bytes{4, 3, 2, 1};
  });
  Bytes reply(4);
  bool clientOk = false;
  std::thread client([&] { clientOk = CallPipe(path_, Pattern(512), 5000, reply); });
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(30), [&] { return entered; }));
  }
  std::atomic<bool> destroyed{false};
  std::thread stopper([&] {
    server.Destroy();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(destroyed.load());  // still waiting for the handler
  {
    std::lock_guard guard(mutex);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  client.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(clientOk);
  EXPECT_EQ(reply, (Bytes{4, 3, 2, 1}));
}

TEST_F(PipeQueueTest, AClientThatExpectsNoReplyLeavesNothingBehind) {
  Server server(path_, [](auto) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Bytes(4096, 0xEE);
  });
  for (int i = 0; i < 3; ++i) {
    // The reply arrives after the call returned and its buffers are gone; under the
    // address sanitizer any write into them would end the test.
    auto request = std::make_unique<Bytes>(Pattern(512));
    auto reply = std::make_unique<Bytes>();
    const auto start = Clock::now();
    ASSERT_TRUE(CallPipe(path_, *request, 5000, *reply));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
  }
  Bytes reply(4096);
  ASSERT_TRUE(CallPipe(path_, Pattern(1), 30000, reply));
  EXPECT_EQ(reply, Bytes(4096, 0xEE));
  // The queue noticed each client that had gone, and went on.
  const std::string gone = "WritePipe:" + std::to_string(EPIPE);
  EXPECT_EQ(server.Errors(), (std::vector<std::string>{gone, gone, gone}));
}

TEST_F(PipeQueueTest, AHandlerThatThrowsCostsThatClientItsReplyButNotTheQueue) {
  std::atomic<int> calls{0};
  Server server(path_, [&](auto) -> std::optional<Bytes> {
    if (calls++ == 0) throw std::runtime_error("the store is gone for a moment");
    return Bytes{1, 2, 3, 4};
  });
  Bytes reply(4);
  EXPECT_FALSE(CallPipe(path_, Pattern(8), 5000, reply));
  EXPECT_EQ(errno, EPIPE);
  ASSERT_TRUE(server.WaitForErrors(1));
  EXPECT_EQ(server.Errors().front().rfind("HandleRequest:", 0), 0u);
  // The next client is served by the same queue.
  ASSERT_TRUE(CallPipe(path_, Pattern(8), 5000, reply));
  EXPECT_EQ(reply, (Bytes{1, 2, 3, 4}));
}

TEST_F(PipeQueueTest, NoFreeInstanceWithinTheTimeOut) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  Server server(
      path_,
      [&](auto) {
        std::unique_lock guard(mutex);
        cv.wait(guard, [&] { return release; });
        return Bytes{1, 0, 0, 0};
      },
      1);
  // One client in the handler, the rest queue up until the backlog is full; after that
  // a caller waits its time-out for a free instance and gives up.
  std::vector<std::thread> clients;
  std::atomic<int> succeeded{0};
  std::atomic<int> timedOut{0};
  std::atomic<int> other{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      Bytes reply(4);
      if (CallPipe(path_, Pattern(16), 300, reply)) {
        ++succeeded;
      } else {
        (errno == ETIMEDOUT ? timedOut : other)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    std::lock_guard guard(mutex);
    release = true;
  }
  cv.notify_all();
  for (std::thread& client : clients) client.join();
  EXPECT_GT(timedOut.load(), 0);
  EXPECT_GT(succeeded.load(), 0);
  EXPECT_EQ(other.load(), 0);
}

// The socket is open to every local user: connections that never send must not hold the
// instances. Each is dropped once its request is overdue, and a real client gets through.
TEST_F(PipeQueueTest, ConnectionsThatSendNothingAreDroppedAndTheNextClientIsServed) {
  Server server(path_, [](auto) { return Bytes{7, 0, 0, 0}; });
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  std::vector<platform::UniqueFd> idle;
  for (unsigned i = 0; i < kPipeInstances; ++i) {
    platform::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    idle.push_back(std::move(fd));
  }
  const auto start = Clock::now();
  Bytes reply(4);
  ASSERT_TRUE(CallPipe(path_, Pattern(16), 60000, reply, 60000))
      << std::strerror(errno) << " after " << server.Errors().size() << " errors";
  EXPECT_EQ(reply, (Bytes{7, 0, 0, 0}));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kRequestArrivalLimitMs - 500))
      << "every instance was held until the idle ones were dropped";
  // Each idle connection was closed by the queue and reported once.
  for (const platform::UniqueFd& fd : idle) {
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    char byte = 0;
    EXPECT_EQ(recv(fd.get(), &byte, 1, 0), 0) << "closed without a reply";
  }
  ASSERT_TRUE(server.WaitForErrors(kPipeInstances));
  const auto errors = server.Errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "ReadPipe:" + std::to_string(ETIMEDOUT)),
            static_cast<std::ptrdiff_t>(kPipeInstances));
}

// The caller's whole wait is bounded: a queue that never answers costs the reply limit,
// reported as a failed transaction.
TEST_F(PipeQueueTest, ACallWithoutReplyEndsAtItsReplyLimit) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  Server server(path_, [&](auto) {
    std::unique_lock guard(mutex);
    cv.wait(guard, [&] { return release; });
    return Bytes{1, 0, 0, 0};
  });
  const auto start = Clock::now();
  Bytes reply(4);
  EXPECT_FALSE(CallPipe(path_, Pattern(16), 1000, reply, 1500));
  EXPECT_EQ(errno, ETIMEDOUT);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(15));
  {
    std::lock_guard guard(mutex);
    release = true;
  }
  cv.notify_all();
}

// Signals that reach the caller while it waits (a GUI's timers, a child that ended) neither
// end the wait early nor stretch it: the reply still arrives, and a missing one still ends
// the call at its limit.
TEST_F(PipeQueueTest, SignalsDuringTheReplyWaitChangeNothing) {
  struct sigaction interrupting {};
  interrupting.sa_handler = [](int) {};
  sigemptyset(&interrupting.sa_mask);  // no SA_RESTART: every signal interrupts the wait
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);

  struct Case {
    const char* name;
    int answerAfterMs;  // -1: never within the call
    int replyLimitMs;
    bool ok;
  };
  for (const Case c : {Case{"answered", 600, 10000, true}, Case{"never", -1, 900, false}}) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    Server server(path_, [&](auto) {
      std::unique_lock guard(mutex);
      if (c.answerAfterMs >= 0) {
        cv.wait_for(guard, std::chrono::milliseconds(c.answerAfterMs), [&] { return release; });
      } else {
        cv.wait(guard, [&] { return release; });
      }
      return Bytes{9, 8, 7, 6};
    });
    std::atomic<bool> waiting{true};
    const pthread_t caller = pthread_self();
    std::thread signaller([&] {
      while (waiting) {
        pthread_kill(caller, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto start = Clock::now();
    Bytes reply(4);
    const bool ok = CallPipe(path_, Pattern(16), 1000, reply, c.replyLimitMs);
    const int error = errno;
    const auto took = Clock::now() - start;
    waiting = false;
    signaller.join();
    {
      std::lock_guard guard(mutex);
      release = true;
    }
    cv.notify_all();
    EXPECT_EQ(ok, c.ok) << std::strerror(error);
    if (c.ok) {
      EXPECT_EQ(reply, (Bytes{9, 8, 7, 6}));
      EXPECT_GE(took, std::chrono::milliseconds(c.answerAfterMs - 50));
    } else {
      EXPECT_EQ(error, ETIMEDOUT);
      EXPECT_GE(took, std::chrono::milliseconds(c.replyLimitMs - 100));
      EXPECT_LT(took, std::chrono::milliseconds(c.replyLimitMs + 5000));
    }
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// An idle queue waits inside accept(): destroying it ends that wait at once, and the name
// is served no more.
TEST_F(PipeQueueTest, AnIdleQueueStopsAtOnce) {
  for (const int served : {0, 3}) {
    SCOPED_TRACE(served);
    Server server(path_, [](auto) { return Bytes{1, 0, 0, 0}; });
    for (int i = 0; i < served; ++i) {
      Bytes reply(4);
      ASSERT_TRUE(CallPipe(path_, Pattern(64), 1000, reply)) << std::strerror(errno);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // back in its wait
    const auto start = Clock::now();
    server.Destroy();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    Bytes reply(4);
    EXPECT_FALSE(CallPipe(path_, Pattern(64), 0, reply));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(server.Errors(), std::vector<std::string>{});
  }
}

TEST_F(PipeQueueTest, ServerInOneProcessAnd63ClientProcessesAtOnce) {
  Peer server({"serve", path_.string(), "63", "owner"});
  ASSERT_EQ(server.ReadLine(), "ready");
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < 63; ++i) {
    clients.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"call", path_.string(), std::to_string(500 + i), "4", "60000"}));
  }
  for (int i = 0; i < 63; ++i) {
    EXPECT_EQ(clients[i]->ReadLine(), "ok " + std::to_string(500 + i));
    EXPECT_EQ(clients[i]->Wait(), 0);
  }
}

TEST_F(PipeQueueTest, SixtyThreeConnectionsAreHeldWhileOneHandlerBlocks) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> served{0};
  Server server(path_, [&](auto request) {
    if (served++ == 0) {
      std::unique_lock guard(mutex);
      cv.wait(guard, [&] { return release; });
    }
    const auto size = static_cast<std::uint8_t>(request.size());
    return Bytes{size, 0, 0, 0};
  });
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < 63; ++i) {
    clients.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"call", path_.string(), std::to_string(100 + i), "4", "60000"}));
  }
  // The listener and the server ends of all 63 connections exist at the same time,
  // while everyone but the first waits behind the blocked handler.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (SocketsAt(path_) < 64 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(SocketsAt(path_), 64);
  EXPECT_EQ(served.load(), 1);
  {
    std::lock_guard guard(mutex);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 63; ++i) {
    EXPECT_EQ(clients[i]->ReadLine(), "ok " + std::to_string(100 + i));
  }
  EXPECT_EQ(served.load(), 63);
}

TEST_F(PipeQueueTest, SocketModesFollowTheirAccess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a part as nobody";
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  const std::filesystem::path manual = ManualSyncPipePath();
  platform::EnsureRuntimeDir();
  Server open(
      manual,
      [](auto) {
        return Bytes{7, 0, 0, 0};
      },
      kPipeInstances, kPipeBufferSize, PipeAccess::Everyone);
  Server mine(path_, [](auto) { return Bytes{1, 0, 0, 0}; });

  struct stat st {};
  ASSERT_EQ(stat(manual.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  // Any local user may ask for a manual synchronization; nobody reaches another user's
  // per-session objects.
  EXPECT_EQ(RunPeer({"--as-nobody", "call", manual.string(), "512", "4", "5000"}), "ok 7");
  EXPECT_EQ(RunPeer({"--as-nobody", "call", path_.string(), "512", "4", "5000"}),
            "errno=" + std::to_string(EACCES));
}

// Two users on the public socket: the queue tells its handler who called, serves the
// user whose turn came longest ago first, and lets no user hold every instance.
class PipeQueueUsersTest : public PipeQueueTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a part as nobody";
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
    platform::EnsureRuntimeDir();
  }
  const std::filesystem::path manual_ = ManualSyncPipePath();
};

TEST_F(PipeQueueUsersTest, AnotherUsersRequestIsNotHeldBehindOneUsersStream) {
  std::mutex mutex;
  std::condition_variable changed;
  bool gateOpen = false;
  std::vector<uid_t> served;
  auto queue = CreatePipeQueue(
      manual_,
      [&](std::span<const std::uint8_t>, const PipePeer& peer) {
        std::unique_lock guard(mutex);
        served.push_back(peer.uid);
        changed.notify_all();
        changed.wait(guard, [&] { return gateOpen; });
        return std::optional<Bytes>(Bytes{0, 0, 0, 0});
      },
      {}, kPipeInstances, kPipeBufferSize, PipeAccess::Everyone);
  ASSERT_NE(queue, nullptr);
  // Our first request holds the handler; meanwhile nobody queues six and we one more.
  std::thread first([&] {
    Bytes reply(4);
    EXPECT_TRUE(CallPipe(manual_, Pattern(512), 5000, reply));
  });
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return !served.empty(); }));
  }
  Peer stream({"--as-nobody", "send-many", manual_.string(), "6"});
  ASSERT_EQ(stream.ReadLine(), "sent");
  platform::UniqueFd ours(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, manual_.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(ours.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const Bytes request = Pattern(512);
  ASSERT_EQ(send(ours.get(), request.data(), request.size(), 0), 512);
  {
    std::lock_guard guard(mutex);
    gateOpen = true;
  }
  changed.notify_all();
  std::uint8_t reply[4];
  EXPECT_EQ(recv(ours.get(), reply, sizeof reply, 0), 4);
  EXPECT_EQ(stream.ReadLine(), "replies 6");
  first.join();
  queue.reset();

  ASSERT_EQ(served.size(), 8u);
  EXPECT_EQ(served[0], 0u);
  EXPECT_EQ(std::count(served.begin(), served.end(), 65534u), 6);
  // In the order of connecting ours would come last; by turns it comes after one of the
  // other user's.
  const auto ourSecond = std::find(served.begin() + 1, served.end(), 0u) - served.begin();
  EXPECT_EQ(ourSecond, 2) << "served in the order of connecting, not by users' turns";
}

// The handler is told who called whether the request was served alone (the credentials
// that came with it) or chosen among others (the credentials of the connection).
TEST_F(PipeQueueUsersTest, TheHandlerIsToldWhoCalledAloneAndAmongOthers) {
  std::mutex mutex;
  std::vector<PipePeer> peers;
  auto queue = CreatePipeQueue(
      manual_,
      [&](std::span<const std::uint8_t>, const PipePeer& peer) {
        std::lock_guard guard(mutex);
        peers.push_back(peer);
        return std::optional<Bytes>(Bytes{0, 0, 0, 0});
      },
      {}, kPipeInstances, kPipeBufferSize, PipeAccess::Everyone);
  ASSERT_NE(queue, nullptr);
  Bytes reply(4);
  ASSERT_TRUE(CallPipe(manual_, Pattern(512), 5000, reply));
  EXPECT_EQ(RunPeer({"--as-nobody", "call", manual_.string(), "512", "4", "5000"}), "ok 0");
  Peer stream({"--as-nobody", "send-many", manual_.string(), "6"});
  ASSERT_EQ(stream.ReadLine(), "sent");
  EXPECT_EQ(stream.ReadLine(), "replies 6");
  queue.reset();
  ASSERT_EQ(peers.size(), 8u);
  EXPECT_EQ(peers[0].pid, getpid());
  EXPECT_EQ(peers[0].uid, 0u);
  EXPECT_EQ(peers[0].gid, 0u);
  for (std::size_t i = 1; i < peers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(peers[i].uid, 65534u);
    EXPECT_GT(peers[i].pid, 0);
    EXPECT_NE(peers[i].pid, getpid());
  }
}

TEST_F(PipeQueueUsersTest, OneUserCannotHoldEveryInstance) {
  Server server(
      manual_,
      [](auto) {
        return Bytes{1, 0, 0, 0};
      },
      kPipeInstances, kPipeBufferSize, PipeAccess::Everyone);
  ASSERT_TRUE(server.Running());
  Peer idle({"--as-nobody", "hold", manual_.string(), std::to_string(kPipeInstances)});
  ASSERT_EQ(idle.ReadLine(), "held");
  Bytes reply(4);
  ASSERT_TRUE(CallPipe(manual_, Pattern(512), 10000, reply)) << std::strerror(errno);
  EXPECT_EQ(reply, (Bytes{1, 0, 0, 0}));
  // Served while the idle connections were still held, not after they were dropped late.
  EXPECT_EQ(server.Errors(), std::vector<std::string>{});
}

// An answering queue: nobody's six requests are held by their answers (as a slow password
// check holds them) while our own request is answered at once; the held connections keep
// their instances past the arrival limit, are not dropped as idle, and get their replies
// when the answers are sent from another thread.
TEST_F(PipeQueueUsersTest, AnswersGivenLaterHoldBackNoOtherUser) {
  std::mutex mutex;
  std::vector<PipeAnswer> held;
  std::vector<std::string> errors;
  auto queue = CreateAnsweringPipeQueue(
      manual_,
      [&](std::span<const std::uint8_t>, const PipePeer& peer, PipeAnswer answer) {
        if (peer.uid == 0) {
          answer.Send(Bytes{0, 0, 0, 0});
          return;
        }
        std::lock_guard guard(mutex);
        held.push_back(std::move(answer));
      },
      [&](int error, std::string_view operation) {
        std::lock_guard guard(mutex);
        errors.push_back(std::string(operation) + ":" + std::to_string(error));
      },
      kPipeInstances, kPipeBufferSize, PipeAccess::Everyone);
  ASSERT_NE(queue, nullptr);
  Peer stream({"--as-nobody", "send-many", manual_.string(), "6"});
  ASSERT_EQ(stream.ReadLine(), "sent");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    {
      std::lock_guard guard(mutex);
      if (held.size() == 6) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Bytes reply(4);
  ASSERT_TRUE(CallPipe(manual_, Pattern(512), 5000, reply)) << std::strerror(errno);
  EXPECT_EQ(reply, (Bytes{0, 0, 0, 0}));
  {
    std::lock_guard guard(mutex);
    ASSERT_EQ(held.size(), 6u) << "every request of nobody reached the handler";
  }
  // Past the time a connection may stay without a request: an answered one is not idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(kRequestArrivalLimitMs + 500));
  std::thread answering([&] {
    std::lock_guard guard(mutex);
    for (PipeAnswer& answer : held) answer.Send(Bytes{7, 0, 0, 0});
    held.clear();
  });
  answering.join();
  EXPECT_EQ(stream.ReadLine(), "replies 6");
  // The slots came back: a full round of further requests is served.
  for (unsigned i = 0; i < kPipeInstances; ++i) {
    ASSERT_TRUE(CallPipe(manual_, Pattern(512), 5000, reply)) << i << ": " << std::strerror(errno);
  }
  queue.reset();
  std::lock_guard guard(mutex);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

// An answer dropped without a reply ends its connection: the client learns the server
// closed, and the instance is free again.
TEST_F(PipeQueueTest, AnAnswerDroppedWithoutAReplyEndsTheConnection) {
  auto queue = CreateAnsweringPipeQueue(
      path_, [](std::span<const std::uint8_t>, const PipePeer&, PipeAnswer) {}, {}, 1,
      kPipeBufferSize, PipeAccess::Owner);
  ASSERT_NE(queue, nullptr);
  for (int i = 0; i < 3; ++i) {
    Bytes reply(4);
    EXPECT_FALSE(CallPipe(path_, Pattern(512), 5000, reply));
    EXPECT_EQ(errno, EPIPE) << i;
  }
}

}  // namespace
}  // namespace sdr::ipc
