// Helper program for the tests of the inter-process objects: each command plays one
// party (writer, reader, event owner or setter, pipe server or client) in its own
// process and reports on its standard output.

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BlockPattern.h"
#include "ipc/NamedEvent.h"
#include "ipc/kvIpc.h"
#include "ipc/kvMemData.h"
#include "platform/WaitAny.h"

namespace {

using Clock = std::chrono::steady_clock;

// Prints one line and flushes it at once, so a parent reading this process through a pipe sees
// "ready" before the process blocks; with a pipe as stdout, stdio would otherwise hold the line in
// its buffer.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Reports the current errno as "errno=N" and returns exit status 1, so a caller can write return
// SayErrno() straight after a failing call, before anything else can change errno.
int SayErrno() {
  Say("errno=" + std::to_string(errno));
  return 1;
}

// A limit of zero or less never elapses, so the write and read loops then run until the process is
// killed.
bool Elapsed(Clock::time_point start, long ms) {
  return ms > 0 && Clock::now() - start >= std::chrono::milliseconds(ms);
}

// Writes numbered pattern blocks back to back. The first write happens before "ready", so a reader
// started after that line always finds a block. The final count includes the first block: three
// writes report wrote=3.
int WriteBlocks(long ms) {
  const auto start = Clock::now();
  std::uint64_t n = 1;
  if (!sdr::ipc::WriteDataEx(sdr::test::PatternBlock(n), 1000)) return SayErrno();
  Say("ready");
  while (!Elapsed(start, ms)) {
    if (!sdr::ipc::WriteDataEx(sdr::test::PatternBlock(++n), 1000)) return SayErrno();
  }
  Say("wrote=" + std::to_string(n));
  return 0;
}

// Sorts each read into one counter: a block that fails the pattern check is torn, a failed read
// with ETIMEDOUT is a time-out, and any other failure is other. The 10 ms read limit keeps each
// pass short, so the duration is checked often.
int ReadBlocks(long ms) {
  const auto start = Clock::now();
  long ok = 0, torn = 0, timeouts = 0, other = 0;
  while (!Elapsed(start, ms)) {
    sdr::ipc::StatusBlock block;
    if (sdr::ipc::ReadDataEx(block, 10)) {
      (sdr::test::IsPatternBlock(block) ? ok : torn)++;
    } else {
      (errno == ETIMEDOUT ? timeouts : other)++;
    }
  }
  Say("ok=" + std::to_string(ok) + " torn=" + std::to_string(torn) +
      " timeouts=" + std::to_string(timeouts) + " other=" + std::to_string(other));
  return 0;
}

// Waits on the event's descriptor with no time limit. It prints "wake" only when the wait reports
// index 0 and Drain succeeds. It never returns, so the test must kill it.
int OwnEvent(const char* name) {
  auto event = sdr::ipc::NamedEvent::Create(name);
  if (!event) return SayErrno();
  Say("ready");
  const int fds[] = {event->fd()};
  for (;;) {
    if (sdr::platform::WaitAny(fds, -1) == 0 && event->Drain()) Say("wake");
  }
}

int Serve(const char* path, unsigned instances, bool everyone) {
  // The handler answers each request with its length as four little-endian bytes; for example, 512
  // gives 00 02 00 00. Call decodes the same byte order.
  auto handle = sdr::ipc::CreatePipeQueue(
      path,
      [](std::span<const std::uint8_t> request) {
        // Replies with the request size, so the client can tell it arrived whole.
        const auto size = static_cast<std::uint32_t>(request.size());
        return std::vector<std::uint8_t>{
            static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
            static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
      },
      [](int error, std::string_view operation) {
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(operation.size()), operation.data(),
                     std::strerror(error));
      },
      instances, 4096, everyone ? sdr::ipc::PipeAccess::Everyone : sdr::ipc::PipeAccess::Owner);
  if (!handle) return SayErrno();
  Say("ready");
  // Keeps the process, and with it the pipe queue, alive until the test kills it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The request is filled with 0x5A. At most the first four reply bytes are combined little-endian
// into value, so a shorter reply yields a smaller number and a longer reply shows only its first
// four bytes.
int Call(const char* path, std::size_t requestSize, std::size_t replySize, int timeoutMs) {
  std::vector<std::uint8_t> request(requestSize, 0x5A);
  std::vector<std::uint8_t> reply(replySize);
  if (!sdr::ipc::CallPipe(path, request, timeoutMs, reply)) return SayErrno();
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(replySize, 4); ++i)
    value |= reply[i] << (8 * i);
  Say("ok " + std::to_string(value));
  return 0;
}

// Opens a SOCK_SEQPACKET Unix socket to path and returns -1 on failure. strncpy leaves the last
// byte of the zeroed sun_path free, so the path stays terminated when it has to be cut.
int ConnectTo(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  return fd;
}

// Connects n times and sends a 512-byte request on each, says "sent", then collects the
// replies and says how many came.
int SendMany(const char* path, long n) {
  std::vector<int> fds;
  const std::vector<std::uint8_t> request(512, 0x5A);
  // All connections are opened and all requests sent before any reply is read, so the server holds
  // n requests at the same time.
  for (long i = 0; i < n; ++i) {
    const int fd = ConnectTo(path);
    if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return SayErrno();
    fds.push_back(fd);
  }
  Say("sent");
  int replies = 0;
  for (const int fd : fds) {
    std::uint8_t reply[4];
    // Only a reply of exactly four bytes counts; a shorter one, an error or a closed connection
    // adds nothing.
    if (recv(fd, reply, sizeof reply, 0) == 4) ++replies;
    close(fd);
  }
  Say("replies " + std::to_string(replies));
  return 0;
}

// Connects n times and sends nothing; says "held" and keeps the connections.
int Hold(const char* path, long n) {
  // The descriptors are never closed, so the server keeps n idle connections until this process is
  // killed.
  for (long i = 0; i < n; ++i) {
    if (ConnectTo(path) < 0) return SayErrno();
  }
  Say("held");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Drops the supplementary groups first, then the group, then the user, because after setuid the
// process could no longer change its groups. The && chain stops at the first failure.
bool BecomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "--as-nobody" counts only as the first argument. It is removed, so the command is args[0]
  // either way.
  if (!args.empty() && args[0] == "--as-nobody") {
    if (!BecomeNobody()) return SayErrno();
    args.erase(args.begin());
  }
  // Exit status 2 marks a missing or unknown command, kept apart from status 1, which means a call
  // failed.
  if (args.empty()) return 2;
  const std::string& command = args[0];
  // A missing argument reads as an empty string, and num turns that, or any text without leading
  // digits, into 0.
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  auto num = [&](std::size_t i) { return std::strtol(arg(i).c_str(), nullptr, 10); };

  if (command == "write-blocks") return WriteBlocks(num(1));
  if (command == "read-blocks") return ReadBlocks(num(1));
  if (command == "read-once") {
    sdr::ipc::StatusBlock block;
    if (!sdr::ipc::ReadDataEx(block, static_cast<int>(num(1)))) return SayErrno();
    Say("ok " + block.ServerUtf8());
    return 0;
  }
  if (command == "write-once") {
    sdr::ipc::StatusBlock block;
    block.SetServerUtf8(arg(1));
    if (!sdr::ipc::WriteDataEx(block, 1000)) return SayErrno();
    Say("ok");
    return 0;
  }
  if (command == "own-event") return OwnEvent(arg(1).c_str());
  if (command == "set-event") {
    if (!sdr::ipc::SetNamedEvent(arg(1))) return SayErrno();
    Say("ok");
    return 0;
  }
  if (command == "open-write") {
    // When path is a FIFO, O_NONBLOCK makes a write-only open fail at once if no reader has it
    // open, instead of blocking. The descriptor is closed straight away because only the result of
    // the open is tested.
    const int fd = open(arg(1).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return SayErrno();
    close(fd);
    Say("ok");
    return 0;
  }
  if (command == "serve") {
    // Only the exact word "everyone" as the third argument selects PipeAccess::Everyone; any other
    // value, or none, gives Owner.
    return Serve(arg(1).c_str(), static_cast<unsigned>(num(2)), arg(3) == "everyone");
  }
  if (command == "send-many") return SendMany(arg(1).c_str(), num(2));
  if (command == "hold") return Hold(arg(1).c_str(), num(2));
  if (command == "call") {
    return Call(arg(1).c_str(), static_cast<std::size_t>(num(2)), static_cast<std::size_t>(num(3)),
                static_cast<int>(num(4)));
  }
  return 2;
}
