/*
 * Implements a blocking UDP socket on top of non-blocking POSIX descriptors: every wait goes
 * through Wait, which polls the data descriptor together with an eventfd that AbortSocket signals
 * and, when a SOCKS5 control connection exists, that connection, calling OnHeartbeat between
 * slices of HeartbeatRate milliseconds. Connect resolves the peer, with names looked up on a
 * detached helper thread so the wait stays abortable, then either connects the datagram socket
 * directly or runs the SOCKS5 handshake in ConnectSocks5; afterwards SendBuffer prefixes each
 * datagram with a relay header and ReceiveDatagram strips and filters it. Bind, RecvPacket and
 * SendBufferTo serve the unconnected case by answering the last sender. Errors go through SetError
 * and, like each step, are reported through OnStatus.
 */
#include "net/UdpBlockSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/SystemMessage.h"

namespace sdr::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Clamped at 0 once the deadline has passed, so poll gets a zero timeout rather than a negative
// one, which would mean waiting without limit.
int MsLeft(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The buffer starts zeroed and inet_ntop is skipped for other families, so those give an empty
// text.
std::string AddressText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  }
  return text;
}

int AddressPort(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return 0;
}

void SetPort(sockaddr_storage& addr, std::uint16_t port) {
  if (addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
  } else if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
  }
}

// SOCKS5 address field (ATYP, address, port) of an IPv4 or IPv6 socket address.
void AppendSocksAddress(std::vector<std::uint8_t>& out, const sockaddr_storage& addr) {
  // Every family other than IPv6 is written as IPv4. The port goes high byte first: port 1080
  // appends 4 and 56.
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    out.push_back(4);
    out.insert(out.end(), in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16);
    const std::uint16_t port = ntohs(in6->sin6_port);
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    out.push_back(1);
    // s_addr is already in network order, so its four bytes are copied as they lie in memory.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
    out.insert(out.end(), bytes, bytes + 4);
    const std::uint16_t port = ntohs(in->sin_port);
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  }
}

// Bytes that follow ATYP in a SOCKS5 address field of an IPv4 (1) or IPv6 (4) address,
// port included; 0 for any other type.
std::size_t SocksAddressBodySize(std::uint8_t type) {
  return type == 1 ? 4 + 2 : type == 4 ? 16 + 2 : 0;
}

// Returns the bytes consumed, type byte included, or 0 for an unknown type or a span too short for
// its body; out is overwritten only after both checks. Example: type 1 needs 1 + 6 = 7 bytes.
std::size_t ReadSocksAddress(std::span<const std::uint8_t> field, sockaddr_storage& out) {
  if (field.empty()) return 0;
  const std::size_t body = SocksAddressBodySize(field[0]);
  if (body == 0 || field.size() < 1 + body) return 0;
  out = sockaddr_storage{};
  const std::uint8_t* address = field.data() + 1;
  // For both types the port is the last two bytes of the body, big-endian: 4 and 56 give 1080.
  const auto port = static_cast<std::uint16_t>(address[body - 2] << 8 | address[body - 1]);
  if (field[0] == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr.s_addr, address, 4);
    in->sin_port = htons(port);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, address, 16);
    in6->sin6_port = htons(port);
  }
  return 1 + body;
}

// Compares address and port only; IPv6 flow information and scope are not compared, and a family
// other than IPv4 or IPv6 never equals anything, itself included.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0 && x->sin6_port == y->sin6_port;
  }
  return false;
}

bool IsUnspecified(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (addr.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
  }
  return true;
}

// Parses a port given as digits or as a service name.
bool ParsePort(const std::string& text, std::string& numeric) {
  // Digits are canonicalised, "00123" becoming "123"; more than five digits are rejected before
  // stoi, so it cannot overflow, and anything above 65535 after it.
  if (text.empty()) return false;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 5) return false;
    const int value = std::stoi(text);
    if (value > 65535) return false;
    numeric = std::to_string(value);
    return true;
  }
  const servent* entry = nullptr;
  servent result{};
  char scratch[1024];
  // The reentrant lookup keeps the entry in result and scratch rather than in shared static
  // storage, so sockets on different threads do not overwrite each other's lookups.
  if (getservbyname_r(text.c_str(), "udp", &result, scratch, sizeof(scratch),
                      const_cast<servent**>(&entry)) != 0 ||
      entry == nullptr) {
    return false;
  }
  // The service database holds the port in network order, hence ntohs.
  numeric = std::to_string(ntohs(static_cast<std::uint16_t>(entry->s_port)));
  return true;
}

// Result of one name lookup, shared with the thread that performs it: an abandoned
// lookup finishes on its own and frees what it found.
struct ResolveJob {
  std::mutex mutex;
  std::condition_variable done;
  // Set by the helper thread under mutex; the waiting side reads it in the predicate under the
  // same lock.
  bool finished = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~ResolveJob() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

}  // namespace

std::size_t ParseSocksAddress(std::span<const std::uint8_t> field, sockaddr_storage& out) {
  return ReadSocksAddress(field, out);
}

std::optional<std::span<const std::uint8_t>> StripSocksRelayHeader(
    std::span<const std::uint8_t> datagram, const sockaddr_storage& peer) {
  // RSV (two zero bytes) and FRAG 0: fragments are not reassembled.
  if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 0 || datagram[2] != 0) {
    return std::nullopt;
  }
  sockaddr_storage from{};
  // A datagram whose header names any sender other than peer is dropped. Example: an IPv4 sender
  // takes 3 + 7 = 10 header bytes and the payload starts at offset 10.
  const std::size_t field = ReadSocksAddress(datagram.subspan(3), from);
  if (field == 0 || !SameAddress(from, peer)) return std::nullopt;
  return datagram.subspan(3 + field);
}

std::string SocksErrorText(int code) {
  // Codes 0 to 8 are reply codes a SOCKS5 proxy sends, passed through unchanged by ConnectSocks5;
  // the named constants must differ from them, or the switch would not compile.
  switch (code) {
    case 0:
      return "No SOCKS error";
    case 1:
      return "SOCKS: general SOCKS server failure";
    case 2:
      return "SOCKS: connection not allowed by ruleset";
    case 3:
      return "SOCKS: network unreachable";
    case 4:
      return "SOCKS: host unreachable";
    case 5:
      return "SOCKS: connection refused";
    case 6:
      return "SOCKS: TTL expired";
    case 7:
      return "SOCKS: command not supported";
    case 8:
      return "SOCKS: address type not supported";
    case kSocksErrProxyUnreachable:
      return "SOCKS: cannot connect to the proxy";
    case kSocksErrNoAcceptableMethod:
      return "SOCKS: the proxy accepts none of the offered authentication methods";
    case kSocksErrAuthFailed:
      return "SOCKS: user name or password rejected by the proxy";
    case kSocksErrBadReply:
      return "SOCKS: invalid reply from the proxy";
    case kSocksErrTimeout:
      return "SOCKS: the proxy did not answer in time";
    case kSocksErrClosed:
      return "SOCKS: the proxy closed the connection";
    case kSocksErrNoUdpOverSocks4:
      return "SOCKS: SOCKS4 cannot relay UDP datagrams, use SOCKS5";
    case kSocksErrCredentialsTooLong:
      return "SOCKS: user name or password longer than 255 bytes";
    case kSocksErrProxyName:
      return "SOCKS: cannot resolve the proxy address";
    default:
      return "SOCKS: error " + std::to_string(code);
  }
}

TUDPBlockSocket::TUDPBlockSocket() {
  // AbortSocket adds to this counter to wake a poll in Wait and CloseSocket drains it. If eventfd
  // fails the descriptor stays invalid, poll ignores it, and an abort is noticed only when a slice
  // ends and Aborted() is checked again.
  abortFd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

TUDPBlockSocket::~TUDPBlockSocket() {
  CloseSocket();
}

void TUDPBlockSocket::AbortSocket() {
  aborted_ = true;
  if (abortFd_.valid()) {
    const std::uint64_t one = 1;
    // The eventfd write wakes a poll already in progress; the flag alone would only be seen after
    // the current slice.
    [[maybe_unused]] const ssize_t written = write(abortFd_.get(), &one, sizeof(one));
  }
}

void TUDPBlockSocket::CloseSocket() {
  if (fd_) {
    fd_.Reset();
    // SocketClose is reported only when a datagram socket existed.
    Status(THookSocketReason::SocketClose);
  }
  tcpFd_.Reset();  // ends the proxy's UDP association
  connected_ = false;
  // relayLen_ above 0 is what switches sending and receiving into relay mode, so clearing it
  // returns the object to direct mode.
  peerLen_ = 0;
  relayLen_ = 0;
  // Draining the counter and clearing both flags means a closed socket starts unaborted; Connect
  // and Bind put back the flags they want to survive the close.
  if (abortFd_.valid()) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(abortFd_.get(), &count, sizeof(count));
  }
  aborted_ = false;
  StopFlag = false;
}

void TUDPBlockSocket::ResetError() {
  lastError_ = 0;
  lastErrorDesc_.clear();
  socksLastError_ = 0;
}

void TUDPBlockSocket::SetError(int code, const std::string& text) {
  lastError_ = code;
  lastErrorDesc_ = text;
  // The Error status value is the code and the text joined by a comma.
  Status(THookSocketReason::Error, std::to_string(code) + "," + text);
}

void TUDPBlockSocket::SetErrno(int code) {
  SetError(code, sdr::SystemMessage(code));
}

// Every SOCKS failure leaves lastError_ at kErrSocks; the specific code is kept in socksLastError_
// and only appears in the text.
void TUDPBlockSocket::SetSocksError(int socksCode, const std::string& detail) {
  socksLastError_ = socksCode;
  std::string text = SocksErrorText(socksCode);
  if (!detail.empty()) text += " (" + detail + ")";
  SetError(kErrSocks, text);
}

void TUDPBlockSocket::Status(THookSocketReason reason, const std::string& value) {
  if (OnStatus) OnStatus(reason, value);
}

// Returns Ready when fd has any event, error and hang-up included, or when otherFd has one, in
// which case *otherReady is set; otherFd is checked first. A negative timeoutMs waits without
// limit. With HeartbeatRate 100 and timeoutMs 1000, about ten polls of 100 ms run, each quiet one
// followed by OnHeartbeat, before TimedOut.
TUDPBlockSocket::WaitResult TUDPBlockSocket::Wait(int fd, short events, int timeoutMs, int otherFd,
                                                  bool* otherReady) {
  // A negative timeout never consults the deadline; the max only keeps it from lying in the past.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (Aborted()) {
      SetErrno(ECANCELED);
      return WaitResult::Aborted;
    }
    pollfd fds[3] = {{fd, events, 0}, {abortFd_.get(), POLLIN, 0}, {otherFd, POLLIN, 0}};
    // A negative otherFd leaves the third entry out of the poll set.
    const nfds_t count = otherFd >= 0 ? 3 : 2;
    const int left = timeoutMs < 0 ? -1 : MsLeft(deadline);
    int slice = left;
    // A positive HeartbeatRate caps each poll, also the unlimited one, so OnHeartbeat keeps
    // running during long waits.
    if (HeartbeatRate > 0 && (slice < 0 || slice > HeartbeatRate)) slice = HeartbeatRate;
    const int rc = poll(fds, count, slice);
    if (rc < 0) {
      if (errno == EINTR) continue;
      SetErrno(errno);
      return WaitResult::Failed;
    }
    // An abort wins over readiness: data already waiting is left unread when the eventfd fired.
    if (fds[1].revents != 0 || Aborted()) {
      SetErrno(ECANCELED);
      return WaitResult::Aborted;
    }
    if (count == 3 && fds[2].revents != 0) {
      if (otherReady != nullptr) *otherReady = true;
      return WaitResult::Ready;
    }
    if (fds[0].revents != 0) return WaitResult::Ready;
    // Checked after readiness, so data arriving right at the deadline still counts as Ready.
    if (timeoutMs >= 0 && MsLeft(deadline) == 0) {
      SetErrno(ETIMEDOUT);
      return WaitResult::TimedOut;
    }
    if (OnHeartbeat) OnHeartbeat();
  }
}

// The lookup uses AI_NUMERICSERV because ParsePort already turned the port into digits. An empty
// host passes a null node, which gives the wildcard address for a passive lookup and the loopback
// address otherwise.
bool TUDPBlockSocket::Resolve(const std::string& host, const std::string& port, bool passive,
                              sockaddr_storage& out, socklen_t& outLen) {
  std::string numericPort;
  if (!ParsePort(port, numericPort)) {
    SetError(kErrInvalidPort, "Invalid port: '" + port + "'");
    return false;
  }
  Status(THookSocketReason::ResolvingBegin, host + ":" + port);
  addrinfo hints{};
  // Only a passive lookup honours Family IPv6; every other lookup accepts both families and the
  // choice is made below.
  hints.ai_family = passive && Family == TAddressFamily::IPv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const char* node = host.empty() ? nullptr : host.c_str();

  // Numeric addresses need no lookup; names are looked up by a helper thread so that
  // an abort or a stop ends the wait within a heartbeat.
  auto job = std::make_shared<ResolveJob>();
  addrinfo numericHints = hints;
  numericHints.ai_flags |= AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // A numeric host resolves here without blocking; a failure only means the host is a name, so the
  // full lookup follows.
  int rc = getaddrinfo(node, numericPort.c_str(), &numericHints, &found);
  if (rc == 0) {
    job->result = found;
  } else {
    // The thread holds the job by shared_ptr and its own copies of host, port and hints, so it may
    // outlive this call after an abort; whichever side lets go last frees the result.
    std::thread([job, host, numericPort, hints] {
      addrinfo* result = nullptr;
      const int code =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), numericPort.c_str(), &hints, &result);
      std::lock_guard<std::mutex> lock(job->mutex);
      job->rc = code;
      job->result = result;
      job->finished = true;
      job->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(job->mutex);
    // Without a heartbeat rate the wait still wakes every 100 ms to check for an abort.
    const int slice = HeartbeatRate > 0 ? HeartbeatRate : 100;
    while (!job->finished) {
      if (Aborted()) {
        lock.unlock();
        SetErrno(ECANCELED);
        return false;
      }
      // wait_for with a predicate returns false only on a timeout with the job unfinished; the
      // lock is released around OnHeartbeat so the helper can deliver meanwhile.
      if (!job->done.wait_for(lock, std::chrono::milliseconds(slice),
                              [&job] { return job->finished; })) {
        lock.unlock();
        if (OnHeartbeat) OnHeartbeat();
        lock.lock();
      }
    }
    rc = job->rc;
  }
  if (rc != 0 || job->result == nullptr) {
    SetError(kErrNameResolution, "Cannot resolve '" + host + "': " + gai_strerror(rc));
    return false;
  }
  const addrinfo* chosen = job->result;
  // Otherwise the first address returned wins; PreferIP4 takes the first IPv4 one when there is
  // any.
  if (PreferIP4) {
    for (const addrinfo* ai = job->result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        chosen = ai;
        break;
      }
    }
  }
  std::memset(&out, 0, sizeof(out));
  std::memcpy(&out, chosen->ai_addr, chosen->ai_addrlen);
  outLen = chosen->ai_addrlen;
  Status(THookSocketReason::ResolvingEnd, AddressText(out) + ":" + numericPort);
  return true;
}

bool TUDPBlockSocket::CreateSocket(int family) {
  // The datagram socket is non-blocking; every blocking behaviour of this class comes from Wait.
  fd_.Reset(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) {
    SetErrno(errno);
    return false;
  }
  Status(THookSocketReason::SocketCreate, family == AF_INET6 ? "IPv6" : "IPv4");
  return true;
}

void TUDPBlockSocket::Connect(const std::string& host, const std::string& port) {
  ResetError();
  if (fd_.valid() || tcpFd_.valid()) {
    // A new peer: drop the old socket but keep a pending abort.
    const bool wasAborted = aborted_.load();
    const bool wasStopped = StopFlag.load();
    CloseSocket();
    // CloseSocket clears both flags; restoring them lets an abort requested before this call still
    // make the Resolve below fail with ECANCELED.
    aborted_ = wasAborted;
    StopFlag = wasStopped;
  }
  if (UsingSocks() && SocksType == TSocksType::Socks4) {
    // SOCKS4 has no UDP relay: going around the proxy the user set is not an option.
    SetSocksError(kSocksErrNoUdpOverSocks4);
    return;
  }
  sockaddr_storage target{};
  socklen_t targetLen = 0;
  if (!Resolve(host, port, false, target, targetLen)) return;
  // Through SOCKS5 the resolved target is only written into each datagram header; the socket
  // itself connects to the relay.
  if (UsingSocks()) {
    ConnectSocks5(target, targetLen);
    return;
  }
  if (!CreateSocket(target.ss_family)) return;
  // Connecting a UDP socket sends nothing: it fixes the default destination and makes the kernel
  // accept datagrams from that address only.
  if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&target), targetLen) != 0) {
    SetErrno(errno);
    return;
  }
  peer_ = target;
  peerLen_ = targetLen;
  connected_ = true;
  Status(THookSocketReason::Connect,
         AddressText(target) + ":" + std::to_string(AddressPort(target)));
}

// EINPROGRESS means the handshake goes on; its outcome is read from SO_ERROR once the socket turns
// writable. Abort and poll failures return false with the error Wait set, not a SOCKS error.
bool TUDPBlockSocket::TcpConnect(const sockaddr_storage& addr, socklen_t len, int timeoutMs) {
  tcpFd_.Reset(socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!tcpFd_.valid()) {
    SetErrno(errno);
    return false;
  }
  if (connect(tcpFd_.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      SetSocksError(kSocksErrProxyUnreachable, sdr::SystemMessage(errno));
      return false;
    }
    const WaitResult waited = Wait(tcpFd_.get(), POLLOUT, timeoutMs);
    if (waited == WaitResult::TimedOut) {
      SetSocksError(kSocksErrTimeout);
      return false;
    }
    if (waited != WaitResult::Ready) return false;
    int error = 0;
    socklen_t errorLen = sizeof(error);
    getsockopt(tcpFd_.get(), SOL_SOCKET, SO_ERROR, &error, &errorLen);
    if (error != 0) {
      SetSocksError(kSocksErrProxyUnreachable, sdr::SystemMessage(error));
      return false;
    }
  }
  return true;
}

// One deadline covers all chunks, not each one; MSG_NOSIGNAL turns a closed connection into an
// error return instead of a SIGPIPE.
bool TUDPBlockSocket::TcpSendAll(const std::uint8_t* data, std::size_t size, int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = send(tcpFd_.get(), data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      SetSocksError(kSocksErrClosed, sdr::SystemMessage(errno));
      return false;
    }
    const WaitResult waited = Wait(tcpFd_.get(), POLLOUT, MsLeft(deadline));
    if (waited == WaitResult::TimedOut) SetSocksError(kSocksErrTimeout);
    if (waited != WaitResult::Ready) return false;
  }
  return true;
}

bool TUDPBlockSocket::TcpRecvAll(std::uint8_t* data, std::size_t size, int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = recv(tcpFd_.get(), data + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A zero-byte recv means the proxy closed the connection before size bytes arrived.
    if (n == 0) {
      SetSocksError(kSocksErrClosed);
      return false;
    }
    if (errno != EAGAIN && errno != EINTR) {
      SetSocksError(kSocksErrClosed, sdr::SystemMessage(errno));
      return false;
    }
    const WaitResult waited = Wait(tcpFd_.get(), POLLIN, MsLeft(deadline));
    if (waited == WaitResult::TimedOut) SetSocksError(kSocksErrTimeout);
    if (waited != WaitResult::Ready) return false;
  }
  return true;
}

void TUDPBlockSocket::ConnectSocks5(const sockaddr_storage& target, socklen_t /*targetLen*/) {
  sockaddr_storage proxy{};
  socklen_t proxyLen = 0;
  // The proxy's own name failing to resolve is a SOCKS failure, reported as such.
  if (!Resolve(SocksIP, SocksPort, false, proxy, proxyLen)) {
    // An abort keeps its ECANCELED error rather than being reported as a failure to resolve the
    // proxy.
    if (lastError_ != ECANCELED) SetSocksError(kSocksErrProxyName, lastErrorDesc_);
    return;
  }
  // SocksTimeout of 0 or less means 60 s; each send and receive below gets this budget anew, not
  // the handshake as a whole.
  const int timeout = SocksTimeout > 0 ? SocksTimeout : 60000;
  if (!TcpConnect(proxy, proxyLen, timeout)) return;

  // Method selection (RFC 1928 section 3): no authentication, and user/password when
  // a user name is given.
  const bool withPassword = !SocksUsername.empty();
  if (withPassword && (SocksUsername.size() > 255 || SocksPassword.size() > 255)) {
    SetSocksError(kSocksErrCredentialsTooLong);
    return;
  }
  // Version 5, the number of methods, then method 0 and, with a user name, method 2: a user name
  // gives 5, 2, 0, 2.
  std::vector<std::uint8_t> greeting = {5, static_cast<std::uint8_t>(withPassword ? 2 : 1), 0};
  if (withPassword) greeting.push_back(2);
  if (!TcpSendAll(greeting.data(), greeting.size(), timeout)) return;
  std::uint8_t choice[2] = {};
  if (!TcpRecvAll(choice, 2, timeout)) return;
  if (choice[0] != 5) {
    SetSocksError(kSocksErrBadReply);
    return;
  }
  // The reply must name an offered method: 0, or 2 only when it was offered; 0xFF and every other
  // value fail.
  if (choice[1] == 0xFF || (choice[1] == 2 && !withPassword) ||
      (choice[1] != 0 && choice[1] != 2)) {
    SetSocksError(kSocksErrNoAcceptableMethod);
    return;
  }
  if (choice[1] == 2) {
    // RFC 1929 sub-negotiation.
    std::vector<std::uint8_t> auth = {1, static_cast<std::uint8_t>(SocksUsername.size())};
    auth.insert(auth.end(), SocksUsername.begin(), SocksUsername.end());
    auth.push_back(static_cast<std::uint8_t>(SocksPassword.size()));
    auth.insert(auth.end(), SocksPassword.begin(), SocksPassword.end());
    const bool sent = TcpSendAll(auth.data(), auth.size(), timeout);
    // The copy holding the password is zeroed after sending, whether or not the send succeeded.
    std::fill(auth.begin(), auth.end(), 0);
    if (!sent) return;
    std::uint8_t status[2] = {};
    if (!TcpRecvAll(status, 2, timeout)) return;
    if (status[0] != 1 || status[1] != 0) {
      SetSocksError(kSocksErrAuthFailed);
      return;
    }
  }

  // The UDP socket takes the local address of the control connection, and the exact
  // address and port are announced: the relay accepts datagrams only from there.
  sockaddr_storage local{};
  socklen_t localLen = sizeof(local);
  if (getsockname(tcpFd_.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    SetErrno(errno);
    return;
  }
  // Port 0 lets the kernel choose; the chosen port is read back below so the request announces it
  // exactly.
  SetPort(local, 0);
  if (!CreateSocket(local.ss_family)) return;
  if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), localLen) != 0) {
    SetErrno(errno);
    return;
  }
  localLen = sizeof(local);
  getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &localLen);

  // Version 5, command 3 and a reserved zero, then the local UDP address and port.
  std::vector<std::uint8_t> request = {5, 3, 0};
  AppendSocksAddress(request, local);
  if (!TcpSendAll(request.data(), request.size(), timeout)) return;
  std::uint8_t head[4] = {};
  // The head is version, reply code, a reserved byte and the address type; a non-zero reply code
  // is reported as the matching SOCKS error.
  if (!TcpRecvAll(head, 4, timeout)) return;
  if (head[0] != 5) {
    SetSocksError(kSocksErrBadReply);
    return;
  }
  if (head[1] != 0) {
    SetSocksError(head[1]);
    return;
  }
  sockaddr_storage relay{};
  socklen_t relayLen = 0;
  if (const std::size_t body = SocksAddressBodySize(head[3]); body != 0) {
    // The type byte is kept in front so ReadSocksAddress sees a whole field; 18 bytes hold the
    // larger body, 16 + 2.
    std::uint8_t field[1 + 18] = {head[3]};
    if (!TcpRecvAll(field + 1, body, timeout)) return;
    ReadSocksAddress(std::span(field, 1 + body), relay);
    relayLen = relay.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  } else if (head[3] == 3) {
    std::uint8_t length = 0;
    if (!TcpRecvAll(&length, 1, timeout)) return;
    std::vector<std::uint8_t> rest(length + 2U);
    if (!TcpRecvAll(rest.data(), rest.size(), timeout)) return;
    const std::string name(rest.begin(), rest.begin() + length);
    // Big-endian like the other fields: 156 and 64 give 40000.
    const int relayPort = rest[length] << 8 | rest[length + 1U];
    if (!Resolve(name, std::to_string(relayPort), false, relay, relayLen)) {
      SetSocksError(kSocksErrBadReply, lastErrorDesc_);
      return;
    }
  } else {
    SetSocksError(kSocksErrBadReply);
    return;
  }
  // A relay given as "any address" lives on the proxy host itself.
  if (IsUnspecified(relay)) {
    // Example: an unspecified address with port 40000 sends datagrams to the proxy's resolved
    // address at port 40000.
    const int relayPort = AddressPort(relay);
    relay = proxy;
    relayLen = proxyLen;
    SetPort(relay, static_cast<std::uint16_t>(relayPort));
  }
  // The UDP socket was bound in the control connection's family, so it can only reach a relay of
  // that family.
  if (relay.ss_family != local.ss_family) {
    SetSocksError(kSocksErrBadReply, "relay address of another family");
    return;
  }
  if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&relay), relayLen) != 0) {
    SetErrno(errno);
    return;
  }
  relay_ = relay;
  relayLen_ = relayLen;
  peer_ = target;
  // Taken from the family because the length given with target is not used here.
  peerLen_ = static_cast<socklen_t>(target.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                 : sizeof(sockaddr_in));
  connected_ = true;
  Status(THookSocketReason::Connect,
         AddressText(target) + ":" + std::to_string(AddressPort(target)));
}

// Returns the payload bytes sent, the relay header not counted; 0 on any failure, with the error
// set.
int TUDPBlockSocket::SendBuffer(const void* buffer, int size) {
  ResetError();
  if (!connected_ || !fd_.valid()) {
    SetErrno(ENOTCONN);
    return 0;
  }
  if (size < 0) {
    SetErrno(EINVAL);
    return 0;
  }
  std::vector<std::uint8_t> datagram;
  std::size_t header = 0;
  if (relayLen_ > 0) {
    // RFC 1928 section 7: RSV RSV FRAG, then the destination.
    datagram = {0, 0, 0};
    AppendSocksAddress(datagram, peer_);
    header = datagram.size();
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  datagram.insert(datagram.end(), bytes, bytes + size);
  for (;;) {
    if (Aborted()) {
      SetErrno(ECANCELED);
      return 0;
    }
    const ssize_t n = send(fd_.get(), datagram.data(), datagram.size(), 0);
    if (n >= 0) {
      // Example: 48 bytes sent directly return 48; through the relay to an IPv4 peer send reports
      // 58 and 58 - 10 = 48 is returned.
      const int sent = static_cast<int>(
          static_cast<std::size_t>(n) > header ? static_cast<std::size_t>(n) - header : 0);
      Status(THookSocketReason::WriteCount, std::to_string(sent));
      return sent;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      SetErrno(errno);
      return 0;
    }
    // Waits up to 30 s for buffer space after EAGAIN, then sends the same datagram again.
    if (Wait(fd_.get(), POLLOUT, 30000) != WaitResult::Ready) return 0;
  }
}

// Returns the bytes copied, or -1 with the error set here or in Wait. With fromAnyone each sender
// is recorded in remote_ for SendBufferTo; relay mode never records one, since every datagram
// there comes from the relay.
int TUDPBlockSocket::ReceiveDatagram(std::uint8_t* buffer, int size, int timeoutMs,
                                     bool fromAnyone) {
  // A negative timeoutMs counts as 0: one poll, no waiting.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  // A relayed datagram carries its header, so it is read whole into 64 KiB, enough for any UDP
  // datagram, before the payload is copied out.
  std::vector<std::uint8_t> scratch(relayLen_ > 0 ? 65536 : 0);
  for (;;) {
    bool controlEvent = false;
    // Any event on the control connection ends the receive, so a proxy that closes the association
    // is noticed while waiting.
    const WaitResult waited = Wait(fd_.get(), POLLIN, MsLeft(deadline), tcpFd_.get(),
                                   tcpFd_.valid() ? &controlEvent : nullptr);
    if (waited != WaitResult::Ready) return -1;
    if (controlEvent) {
      // The proxy ended the association: nothing more can come through it.
      SetSocksError(kSocksErrClosed, "control connection ended");
      return -1;
    }
    ssize_t n = 0;
    if (relayLen_ > 0) {
      n = recv(fd_.get(), scratch.data(), scratch.size(), 0);
    } else if (fromAnyone) {
      remoteLen_ = sizeof(remote_);
      n = recvfrom(fd_.get(), buffer, static_cast<std::size_t>(size), 0,
                   reinterpret_cast<sockaddr*>(&remote_), &remoteLen_);
    } else {
      n = recv(fd_.get(), buffer, static_cast<std::size_t>(size), 0);
    }
    if (n < 0) {
      // Readiness is only a hint; on EAGAIN the loop waits again with what is left of the
      // deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      SetErrno(errno);
      return -1;
    }
    if (relayLen_ == 0) return static_cast<int>(n);

    // Strip the relay header; drop fragments and datagrams that do not come from the
    // peer we are talking to.
    const auto payload =
        StripSocksRelayHeader(std::span(scratch.data(), static_cast<std::size_t>(n)), peer_);
    // A foreign or fragmented relayed datagram is skipped and the wait resumes with the remaining
    // time.
    if (!payload) continue;
    // A payload longer than size is cut to size, as recv also does with a direct datagram.
    const std::size_t kept = std::min(payload->size(), static_cast<std::size_t>(size));
    std::memcpy(buffer, payload->data(), kept);
    return static_cast<int>(kept);
  }
}

// Collects datagrams under one deadline until size bytes are filled or a receive fails, and
// returns what was collected even then. Example: size 100 and datagrams of 48 and 60 bytes give
// 48, then 52 of the second with its rest dropped, 100 in all.
int TUDPBlockSocket::RecvBufferEx(void* buffer, int size, int timeoutMs) {
  ResetError();
  if (!connected_ || !fd_.valid()) {
    SetErrno(ENOTCONN);
    return 0;
  }
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  int collected = 0;
  while (collected < size) {
    const int n = ReceiveDatagram(bytes + collected, size - collected, MsLeft(deadline), false);
    if (n < 0) break;
    collected += n;
    Status(THookSocketReason::ReadCount, std::to_string(n));
  }
  return collected;
}

// Reads one datagram; 0 stands both for a failure and for an empty datagram.
int TUDPBlockSocket::RecvDatagram(void* buffer, int size, int timeoutMs) {
  ResetError();
  if (!connected_ || !fd_.valid()) {
    SetErrno(ENOTCONN);
    return 0;
  }
  const int n = ReceiveDatagram(static_cast<std::uint8_t*>(buffer), size, timeoutMs, false);
  if (n < 0) return 0;
  Status(THookSocketReason::ReadCount, std::to_string(n));
  return n;
}

void TUDPBlockSocket::Bind(const std::string& address, const std::string& port) {
  ResetError();
  if (fd_.valid() || tcpFd_.valid()) {
    // Only a pending abort is carried across the close; StopFlag stays as CloseSocket leaves it.
    const bool wasAborted = aborted_.load();
    CloseSocket();
    aborted_ = wasAborted;
  }
  sockaddr_storage local{};
  socklen_t localLen = 0;
  // A passive lookup, so an empty address binds to the wildcard address.
  if (!Resolve(address, port, true, local, localLen)) return;
  if (!CreateSocket(local.ss_family)) return;
  if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), localLen) != 0) {
    SetErrno(errno);
    return;
  }
  Status(THookSocketReason::Bind, AddressText(local) + ":" + std::to_string(AddressPort(local)));
}

// Needs a socket but no connection: each sender is recorded so SendBufferTo can answer it.
int TUDPBlockSocket::RecvPacket(void* buffer, int size, int timeoutMs) {
  ResetError();
  if (!fd_.valid()) {
    SetErrno(EBADF);
    return 0;
  }
  const int n = ReceiveDatagram(static_cast<std::uint8_t*>(buffer), size, timeoutMs, true);
  if (n < 0) return 0;
  Status(THookSocketReason::ReadCount, std::to_string(n));
  return n;
}

int TUDPBlockSocket::SendBufferTo(const void* buffer, int size) {
  ResetError();
  // Answers the sender recorded by the last RecvPacket; while none is recorded the call fails with
  // EDESTADDRREQ. A negative size sends an empty datagram.
  if (!fd_.valid() || remoteLen_ == 0) {
    SetErrno(EDESTADDRREQ);
    return 0;
  }
  const ssize_t n = sendto(fd_.get(), buffer, static_cast<std::size_t>(std::max(size, 0)), 0,
                           reinterpret_cast<const sockaddr*>(&remote_), remoteLen_);
  if (n < 0) {
    SetErrno(errno);
    return 0;
  }
  Status(THookSocketReason::WriteCount, std::to_string(n));
  return static_cast<int>(n);
}

std::optional<sockaddr_storage> TUDPBlockSocket::GetPeerAddress() const {
  // A peer is reported only while connected, both direct and through the relay.
  if (!connected_) return std::nullopt;
  return peer_;
}

std::string TUDPBlockSocket::GetRemoteSinIP() const {
  // Empty while no sender has been recorded.
  return remoteLen_ > 0 ? AddressText(remote_) : std::string();
}

int TUDPBlockSocket::GetRemoteSinPort() const {
  return remoteLen_ > 0 ? AddressPort(remote_) : 0;
}

std::string TUDPBlockSocket::GetLocalSinIP() const {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  // Asks the kernel each time, so after a bind to port 0 the port it chose is shown.
  if (!fd_.valid() || getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return {};
  return AddressText(local);
}

int TUDPBlockSocket::GetLocalSinPort() const {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (!fd_.valid() || getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return 0;
  return AddressPort(local);
}

}  // namespace sdr::net
