/*
 * Serves NTP over UDP from a background thread. The constructor binds the socket; with port 0 the
 * kernel picks one, which is read back through getsockname. It then starts Serve. When binding
 * fails, fd_ is -1, no thread starts, and bound() is false. Serve polls in 50 ms steps, so the
 * destructor's stop_ is seen within one step. The destructor joins the thread before closing the
 * socket, because the thread may still be polling it.
 */
#include "support/FakeNtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

namespace sdr::test {
namespace {

// The seconds between the NTP epoch of 1900 and the Unix epoch of 1970.
constexpr std::int64_t kNtpToUnixSeconds = 2208988800LL;

std::int64_t RealNowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

FakeNtpServer::FakeNtpServer(std::int64_t offsetNs, Script script, const std::string& address,
                             int port)
    : offsetNs_(offsetNs), script_(std::move(script)) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  socklen_t length = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FakeNtpServer::~FakeNtpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::uint64_t FakeNtpServer::ReadTimestamp(const Datagram& datagram, std::size_t at) {
  std::uint64_t value = 0;
  // The bytes are big-endian: 00 00 00 00 00 00 00 01 reads as 1.
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | datagram[at + i];
  return value;
}

void FakeNtpServer::WriteTimestamp(Datagram& datagram, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) {
    datagram[at + 7 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

std::uint64_t FakeNtpServer::TimestampFromUnixNs(std::int64_t unixNs) {
  std::int64_t seconds = unixNs / 1000000000;
  std::int64_t ns = unixNs % 1000000000;
  // The division truncates toward zero, so -1 ns first gives seconds 0 and ns -1; this step turns
  // that into seconds -1 and ns 999999999.
  if (ns < 0) {
    ns += 1000000000;
    --seconds;
  }
  // Below 10^9 < 2^30, so shifted it stays below 2^62.
  const std::uint64_t fraction = (static_cast<std::uint64_t>(ns) << 32) / 1000000000;
  // The mask wraps the seconds modulo 2^32, so a time past 2036 lands in the next NTP era.
  return (static_cast<std::uint64_t>(seconds + kNtpToUnixSeconds) & 0xFFFFFFFFULL) << 32 | fraction;
}

void FakeNtpServer::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Timeouts and poll errors just loop again, so stop_ is checked at least every 50 ms.
    if (poll(&p, 1, 50) != 1) continue;
    Datagram request(1024);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd_, request.data(), request.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A datagram shorter than the 48-byte NTP header is dropped and not counted.
    if (n < 48) continue;
    const std::int64_t received = RealNowNs() + offsetNs_;
    const int index = requests_++;
    // A silent server still counts the request, so requests() includes unanswered ones.
    if (silent_) continue;
    Datagram reply(48, 0);
    reply[0] = 0x24;  // LI 0, version 4, mode 4
    reply[1] = 1;
    reply[3] = static_cast<std::uint8_t>(-20);
    reply[12] = 'G';
    reply[13] = 'P';
    reply[14] = 'S';
    // The reference time is set 16 s before the receive time.
    WriteTimestamp(reply, kReference, TimestampFromUnixNs(received - 16000000000LL));
    for (std::size_t i = 0; i < 8; ++i) reply[kOriginate + i] = request[kTransmit + i];
    WriteTimestamp(reply, kReceive, TimestampFromUnixNs(received));
    // The clock is read again here, so the transmit time is never earlier than the receive time.
    WriteTimestamp(reply, kTransmit, TimestampFromUnixNs(RealNowNs() + offsetNs_));
    const std::vector<Datagram> datagrams =
        script_ ? script_(index, reply) : std::vector<Datagram>{reply};
    for (const Datagram& datagram : datagrams) {
      sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
             fromLength);
    }
  }
}

}  // namespace sdr::test
