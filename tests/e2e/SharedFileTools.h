#pragma once
// What the whole-program tests on the shared database file need besides the service:
// the sqlite3 tool as a second program, an NTP client load, the tray program's manual
// request with a time limit, and looks at the service process from outside.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ServiceProcess.h"
#include "ipc/Catalogue.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "support/ChronyPeer.h"

namespace sdr::test {

// One run of the sqlite3 tool on the file, as an administrator would type it; the
// output without its final line break.
inline std::string SqliteTool(const std::filesystem::path& file, const std::string& sql) {
  std::string output;
  RunProgram({"/usr/bin/sqlite3", "-batch", "-cmd", ".timeout 20000", file.string(), sql}, output);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// The row count a fresh connection of another process sees; -1 when the tool failed.
inline std::int64_t RowsSeenByAnotherProgram(const std::filesystem::path& file,
                                             const std::string& table) {
  const std::string text = SqliteTool(file, "SELECT COUNT(*) FROM " + table);
  try {
    std::size_t used = 0;
    const std::int64_t rows = std::stoll(text, &used);
    return used == text.size() ? rows : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

inline std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// A descriptor of the process that still points at a removed WAL file: the process
// then writes rows nobody else will ever read. Empty when there is none.
inline std::string DeletedWalOf(pid_t pid) {
  std::error_code error;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::error_code readError;
    const std::string target = std::filesystem::read_symlink(entry.path(), readError).string();
    if (target.find("-wal") != std::string::npos && target.find("(deleted)") != std::string::npos) {
      return entry.path().filename().string() + " -> " + target;
    }
  }
  return {};
}

// True when this process could bind the UDP port on loopback right now.
inline bool UdpPortFree(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound =
      fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return bound;
}

// One NTP client request to 127.0.0.1:port; true when a server reply came in time.
inline bool NtpAnswers(int port, int timeoutMs = 2000) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<std::uint8_t, 48> packet{};
  packet[0] = 0x23;  // version 4, client
  packet[47] = 1;
  bool answered = false;
  if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&target),
             sizeof target) == static_cast<ssize_t>(packet.size())) {
    pollfd p{fd, POLLIN, 0};
    answered = poll(&p, 1, timeoutMs) == 1 && recv(fd, packet.data(), packet.size(), 0) == 48 &&
               (packet[0] & 7) == 4;
  }
  close(fd);
  return answered;
}

// NTP clients on loopback: several sockets, each with a few requests outstanding, until
// the limit is sent or Stop(). A request without a reply for half a second counts as
// lost and makes room for the next; replies that come late are still counted.
class NtpLoad {
 public:
  NtpLoad(int port, std::uint64_t limit, int sockets = 8, int window = 4)
      : port_(port), limit_(limit), sockets_(sockets), window_(window) {
    thread_ = std::thread([this] { Run(); });
  }
  ~NtpLoad() { Stop(); }
  NtpLoad(const NtpLoad&) = delete;
  NtpLoad& operator=(const NtpLoad&) = delete;

  // Stops sending, collects the replies still on their way and ends the thread.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t Sent() const { return sent_; }
  std::uint64_t Answered() const { return answered_; }

 private:
  struct Flow {
    int fd = -1;
    int outstanding = 0;
    std::chrono::steady_clock::time_point lastProgress;
  };

  void Run() {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port_));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<Flow> flows(static_cast<std::size_t>(sockets_));
    std::vector<pollfd> polls;
    for (Flow& flow : flows) {
      flow.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int big = 1 << 20;
      setsockopt(flow.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      connect(flow.fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
      flow.lastProgress = std::chrono::steady_clock::now();
      polls.push_back({flow.fd, POLLIN, 0});
    }
    std::uint32_t serial = 0;
    auto receive = [&](int waitMs) {
      poll(polls.data(), polls.size(), waitMs);
      const auto now = std::chrono::steady_clock::now();
      for (Flow& flow : flows) {
        std::array<std::uint8_t, 64> reply{};
        while (recv(flow.fd, reply.data(), reply.size(), 0) == 48) {
          if ((reply[0] & 7) != 4) continue;
          ++answered_;
          if (flow.outstanding > 0) --flow.outstanding;
          flow.lastProgress = now;
        }
        if (flow.outstanding > 0 && now - flow.lastProgress > std::chrono::milliseconds(500)) {
          flow.outstanding = 0;  // lost on the way; the next requests go out
          flow.lastProgress = now;
        }
      }
    };
    while (!stop_ && sent_ < limit_) {
      for (Flow& flow : flows) {
        while (flow.outstanding < window_ && sent_ < limit_) {
          std::array<std::uint8_t, 48> request{};
          request[0] = 0x23;  // version 4, client
          ++serial;
          std::memcpy(request.data() + 40, &serial, sizeof serial);  // transmit: never zero
          if (send(flow.fd, request.data(), request.size(), 0) != 48) break;
          ++flow.outstanding;
          ++sent_;
        }
      }
      receive(20);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end) receive(20);
    for (Flow& flow : flows) close(flow.fd);
  }

  const int port_;
  const std::uint64_t limit_;
  const int sockets_;
  const int window_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> answered_{0};
  std::thread thread_;
};

// The tray program's "synchronize now" over the manual-synchronization socket.
struct ManualSyncAnswer {
  bool inTime = false;  // the call returned within the time-out
  bool replied = false;
  int error = 0;  // errno of a call without reply
  std::int32_t code = -1;
};

// A call that gets no answer in time ends the service (only then does the blocked call
// return), so a hanging queue fails the test instead of stopping it.
inline ManualSyncAnswer CallManualSync(const std::string& password, ServiceProcess& service,
                                       std::chrono::seconds timeout) {
  auto call = std::async(std::launch::async, [password] {
    ManualSyncAnswer answer;
    std::array<std::uint8_t, 4> reply{};
    const auto request = ipc::EncodePasswordRequest(password);
    answer.replied = request && ipc::CallPipe(ipc::ManualSyncPipePath(), *request, 5000, reply);
    answer.error = errno;
    if (answer.replied) answer.code = ipc::DecodeSyncReply(reply).value_or(-1);
    answer.inTime = true;
    return answer;
  });
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (call.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= end) {
      service.Signal(SIGKILL);
      ManualSyncAnswer late = call.get();
      late.inTime = false;
      return late;
    }
    service.Drain(std::chrono::milliseconds(50));  // the service must not block on its output
  }
  return call.get();
}

}  // namespace sdr::test
