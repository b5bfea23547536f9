// Throughput of the inter-process objects against plain peers measured in the same run:
//   manual-sync round trips (512-byte request, 4-byte reply) over the pipe queue, against
//     a plain Unix-socket echo on one kept connection and with a connection per request
//     (in 100 alternating turns);
//   status block reads, against a plain memcpy of 544 bytes from a mapped file.
// The servers run in a child process, as they do in the service.
// Usage: bench_ipc [seconds per figure, default 2]

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "ipc/kvMemData.h"
#include "platform/Session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace sdr;

// The servers this run started: a failed figure ends them too.
std::vector<pid_t> g_children;

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  // A server that failed the call may still be ending: give it a moment to be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const pid_t child : g_children) {
    // A server that ended by itself is what failed: say how.
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "server %d ended by signal %d\n", child, WTERMSIG(status));
      } else {
        std::fprintf(stderr, "server %d ended with status %d\n", child, WEXITSTATUS(status));
      }
      continue;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::exit(1);
}

double PerSecond(double seconds, const std::function<bool()>& once) {
  long count = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (int i = 0; i < 16; ++i) {
      if (!once()) Fail("operation failed");
      ++count;
    }
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Plain echo peer: reads a message, answers 4 bytes, on every connection until it closes.
[[noreturn]] void EchoServer(const std::string& path) {
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const sockaddr_un address = Address(path);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    _exit(1);
  }
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::uint8_t buffer[4096];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      if (send(fd, buffer, 4, MSG_NOSIGNAL) != 4) break;
    }
    close(fd);
  }
}

[[noreturn]] void QueueServer(const std::filesystem::path& path) {
  const auto handle = ipc::CreatePipeQueue(
      path,
      [](std::span<const std::uint8_t>) {
        return std::vector<std::uint8_t>{0, 0, 0, 0};
      },
      [](int error, std::string_view operation) {
        std::fprintf(stderr, "pipe queue %.*s: %s\n", static_cast<int>(operation.size()),
                     operation.data(), std::strerror(error));
      },
      ipc::kPipeInstances, ipc::kPipeBufferSize, ipc::PipeAccess::Everyone);
  if (!handle) _exit(1);
  for (;;) pause();
}

pid_t Spawn(const std::function<void()>& serve) {
  const pid_t pid = fork();
  if (pid == 0) {
    serve();
    _exit(0);
  }
  g_children.push_back(pid);
  return pid;
}

// A server is ready once it answers: its socket file exists a moment before it listens.
void WaitUntilServed(const std::function<bool()>& once) {
  for (int i = 0; i < 5000 && !once(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  char rootPattern[] = "/tmp/sdrbench.XXXXXX";
  if (mkdtemp(rootPattern) == nullptr) return 1;
  setenv("SUNDREL_ROOT", rootPattern, 1);
  platform::EnsureRuntimeDir();

  // --- pipe queue round trips ---
  const std::filesystem::path queuePath = ipc::ManualSyncPipePath();
  const std::string echoPath = std::string(rootPattern) + "/echo";
  const pid_t queueServer = Spawn([&] { QueueServer(queuePath); });
  const pid_t echoServer = Spawn([&] { EchoServer(echoPath); });

  const auto request = *ipc::EncodePasswordRequest("password");
  std::uint8_t reply[4];
  const sockaddr_un echoAddress = Address(echoPath);
  const auto queueOnce = [&] { return ipc::CallPipe(queuePath, request, 1000, reply); };
  const auto echoOnce = [&] {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const bool ok =
        connect(fd, reinterpret_cast<const sockaddr*>(&echoAddress), sizeof echoAddress) == 0 &&
        send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()) &&
        recv(fd, reply, sizeof reply, 0) == 4;
    close(fd);
    return ok;
  };
  WaitUntilServed(queueOnce);
  WaitUntilServed(echoOnce);
  // The two are measured in many short turns, one after the other, so that a change in the
  // machine's other load falls on both alike; the median of the turns' ratios is told
  // beside the ratio of the totals.
  constexpr int kTurns = 100;
  double queue = 0;
  double echoPerConnection = 0;
  std::vector<double> turnRatios;
  for (int turn = 0; turn < kTurns; ++turn) {
    const double queueTurn = PerSecond(seconds / kTurns, [&] {
      if (queueOnce()) return true;
      std::perror("CallPipe");
      return false;
    });
    const double echoTurn = PerSecond(seconds / kTurns, echoOnce);
    queue += queueTurn / kTurns;
    echoPerConnection += echoTurn / kTurns;
    turnRatios.push_back(queueTurn / echoTurn);
  }
  std::sort(turnRatios.begin(), turnRatios.end());
  const double medianRatio = turnRatios[turnRatios.size() / 2];

  const int kept = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (connect(kept, reinterpret_cast<const sockaddr*>(&echoAddress), sizeof echoAddress) != 0) {
    return 1;
  }
  const double echoKept = PerSecond(seconds, [&] {
    return send(kept, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()) &&
           recv(kept, reply, sizeof reply, 0) == 4;
  });
  close(kept);
  Stop(queueServer);
  Stop(echoServer);

  // --- status block reads ---
  ipc::StatusBlock block;
  block.SetServerUtf8("pool.ntp.org");
  block.offset = 0.0123;
  if (!ipc::WriteDataEx(block, 1000)) return 1;
  ipc::StatusBlock copy;
  const double reads = PerSecond(seconds, [&] { return ipc::ReadDataEx(copy, 10); });

  const std::string plainPath = std::string(rootPattern) + "/plain";
  const int plainFd = open(plainPath.c_str(), O_RDWR | O_CREAT, 0644);
  if (plainFd < 0 || ftruncate(plainFd, 4096) != 0) return 1;
  void* plain = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, plainFd, 0);
  std::uint8_t target[ipc::kStatusBlockSize];
  const double memcpyKept = PerSecond(seconds, [&] {
    std::memcpy(target, plain, sizeof target);
    asm volatile("" : : "r"(target) : "memory");
    return true;
  });
  const double memcpyOpened = PerSecond(seconds, [&] {
    const int fd = open(plainPath.c_str(), O_RDONLY);
    void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return false;
    std::memcpy(target, map, sizeof target);
    asm volatile("" : : "r"(target) : "memory");
    munmap(map, 4096);
    return true;
  });
  munmap(plain, 4096);
  close(plainFd);
  ipc::DestroyStatusBlock();
  std::filesystem::remove_all(rootPattern);

  std::printf("pipe queue, 512-byte request / 4-byte reply (CallPipe):  %10.0f round trips/s\n",
              queue);
  std::printf(
      "  plain Unix-socket echo, connection per request:        %10.0f /s  (queue = %.2fx, "
      "median of %d turns %.2fx)\n",
      echoPerConnection, queue / echoPerConnection, kTurns, medianRatio);
  std::printf(
      "  plain Unix-socket echo, one kept connection:           %10.0f /s  (queue = %.2fx)\n",
      echoKept, queue / echoKept);
  std::printf("status block reads (ReadDataEx, 544 bytes):              %10.0f reads/s\n", reads);
  std::printf(
      "  plain open+mmap+memcpy+munmap of a file:               %10.0f /s  (ReadDataEx = %.2fx)\n",
      memcpyOpened, reads / memcpyOpened);
  std::printf(
      "  plain memcpy from a kept mapping:                      %10.0f /s  (ReadDataEx = %.4fx)\n",
      memcpyKept, reads / memcpyKept);
  return 0;
}
