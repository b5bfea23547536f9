#pragma once
// A blocking UDP socket for one thread, with a heartbeat while a call blocks, an abort
// that ends any blocking call (name resolution included), and SOCKS5 UDP relaying
// (RFC 1928 UDP ASSOCIATE, RFC 1929 user name and password).
//
// Failures never throw: every call leaves its outcome in LastError() / LastErrorDesc().

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/UniqueFd.h"

namespace sdr::net {

// Status reasons passed to OnStatus, in the order the socket reports them.
enum class THookSocketReason {
  ResolvingBegin = 0,
  ResolvingEnd = 1,
  SocketCreate = 2,
  SocketClose = 3,
  Bind = 4,
  Connect = 5,
  CanRead = 6,
  CanWrite = 7,
  Listen = 8,
  Accept = 9,
  ReadCount = 10,
  WriteCount = 11,
  Wait = 12,
  Error = 13,
};

enum class TSocksType { Socks5, Socks4 };

enum class TAddressFamily { Unspecified, IPv6 };

// Error codes beyond errno values.
inline constexpr int kErrSocks = 20000;           // the SOCKS layer failed, see SocksLastError
inline constexpr int kErrNameResolution = 20001;  // the name could not be resolved
inline constexpr int kErrInvalidPort = 20002;     // the port text is not a port

// SOCKS error codes beyond the reply codes 1-8 of RFC 1928.
inline constexpr int kSocksErrProxyUnreachable = 0x100;
inline constexpr int kSocksErrNoAcceptableMethod = 0x101;
inline constexpr int kSocksErrAuthFailed = 0x102;
inline constexpr int kSocksErrBadReply = 0x103;
inline constexpr int kSocksErrTimeout = 0x104;
inline constexpr int kSocksErrClosed = 0x105;
inline constexpr int kSocksErrNoUdpOverSocks4 = 0x106;
inline constexpr int kSocksErrCredentialsTooLong = 0x107;
inline constexpr int kSocksErrProxyName = 0x108;

// Text of a SOCKS error code.
std::string SocksErrorText(int code);

// Reads the SOCKS5 address field (ATYP, address, port) of an IPv4 or IPv6 address at the
// start of field, as the proxy's replies and relayed datagrams carry it. Returns its
// length, or 0 when the field is incomplete or of another type.
std::size_t ParseSocksAddress(std::span<const std::uint8_t> field, sockaddr_storage& out);
// The payload of a datagram from the proxy's UDP relay, or nothing for a fragment, a
// malformed header or a datagram that does not come from peer.
std::optional<std::span<const std::uint8_t>> StripSocksRelayHeader(
    std::span<const std::uint8_t> datagram, const sockaddr_storage& peer);

class TUDPBlockSocket {
 public:
  TUDPBlockSocket();
  ~TUDPBlockSocket();
  TUDPBlockSocket(const TUDPBlockSocket&) = delete;
  TUDPBlockSocket& operator=(const TUDPBlockSocket&) = delete;

  // When a name resolves to both families, take the IPv4 address.
  bool PreferIP4 = true;
  // Family for Bind: unspecified follows the bind address, IPv6 asks for IPv6.
  TAddressFamily Family = TAddressFamily::Unspecified;

  // SOCKS proxy: with SocksIP set, Connect negotiates with the proxy and the datagrams
  // travel through its UDP relay.
  std::string SocksIP;
  std::string SocksPort = "1080";
  std::string SocksUsername;
  std::string SocksPassword;
  int SocksTimeout = 60000;
  TSocksType SocksType = TSocksType::Socks5;

  // Called in this socket's thread. The heartbeat comes every HeartbeatRate ms while a
  // call blocks (0: never); setting StopFlag or calling AbortSocket ends that call.
  std::function<void(THookSocketReason reason, const std::string& value)> OnStatus;
  std::function<void()> OnHeartbeat;
  int HeartbeatRate = 0;
  std::atomic<bool> StopFlag{false};

  // Ends any blocking call with ECANCELED; may be called from any thread. Holds until
  // the next CloseSocket.
  void AbortSocket();
  // Drops the socket, the peer and any SOCKS association; clears abort and StopFlag.
  void CloseSocket();

  // Resolves host and fixes the peer (through the proxy when one is set).
  void Connect(const std::string& host, const std::string& port);
  // Sends to the connected peer; returns the bytes sent.
  int SendBuffer(const void* buffer, int size);
  // Collects up to size bytes from the connected peer across datagrams, waiting at most
  // timeoutMs in all; returns the bytes collected (ETIMEDOUT when fewer arrived).
  int RecvBufferEx(void* buffer, int size, int timeoutMs);
  // Receives one datagram from the connected peer, waiting at most timeoutMs; returns its
  // size (at most size bytes are kept; a longer one is cut).
  int RecvDatagram(void* buffer, int size, int timeoutMs);

  // Server side: binds to address and port; receives one datagram from anyone
  // (remembering the sender); answers the last sender.
  void Bind(const std::string& address, const std::string& port);
  int RecvPacket(void* buffer, int size, int timeoutMs);
  int SendBufferTo(const void* buffer, int size);
  // The connected peer's resolved address, also through a proxy (the name is resolved
  // here and the proxy relays to that address); nothing before a Connect succeeded.
  std::optional<sockaddr_storage> GetPeerAddress() const;
  std::string GetRemoteSinIP() const;
  int GetRemoteSinPort() const;
  std::string GetLocalSinIP() const;
  int GetLocalSinPort() const;

  int LastError() const { return lastError_; }
  const std::string& LastErrorDesc() const { return lastErrorDesc_; }
  bool UsingSocks() const { return !SocksIP.empty(); }
  int SocksLastError() const { return socksLastError_; }
  int Handle() const { return fd_.get(); }

 private:
  enum class WaitResult { Ready, TimedOut, Aborted, Failed };

  void ResetError();
  void SetError(int code, const std::string& text);
  void SetErrno(int code);
  void SetSocksError(int socksCode, const std::string& detail = {});
  void Status(THookSocketReason reason, const std::string& value = {});
  bool Aborted() const { return aborted_.load() || StopFlag.load(); }
  // Waits until fd is ready for events (and optionally watches a second fd), calling
  // the heartbeat every HeartbeatRate ms. otherReady reports the second fd's readiness.
  WaitResult Wait(int fd, short events, int timeoutMs, int otherFd = -1,
                  bool* otherReady = nullptr);
  bool Resolve(const std::string& host, const std::string& port, bool passive,
               sockaddr_storage& out, socklen_t& outLen);
  bool CreateSocket(int family);
  void ConnectSocks5(const sockaddr_storage& target, socklen_t targetLen);
  bool TcpConnect(const sockaddr_storage& addr, socklen_t len, int timeoutMs);
  bool TcpSendAll(const std::uint8_t* data, std::size_t size, int timeoutMs);
  bool TcpRecvAll(std::uint8_t* data, std::size_t size, int timeoutMs);
  int ReceiveDatagram(std::uint8_t* buffer, int size, int timeoutMs, bool fromAnyone);

  platform::UniqueFd fd_;
  platform::UniqueFd tcpFd_;  // SOCKS control connection, open while the association lasts
  platform::UniqueFd abortFd_;
  std::atomic<bool> aborted_{false};
  bool connected_ = false;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  sockaddr_storage relay_{};  // the proxy's UDP relay
  socklen_t relayLen_ = 0;
  sockaddr_storage remote_{};  // sender of the last datagram received
  socklen_t remoteLen_ = 0;
  int lastError_ = 0;
  std::string lastErrorDesc_;
  int socksLastError_ = 0;
};

}  // namespace sdr::net
