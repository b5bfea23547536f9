#pragma once
// An NTP server on loopback for tests: it answers every request as a standard server does
// (mode 4, stratum 1, the request's transmit time as the originate, its receive and
// transmit times from the real clock plus an offset, written as the wire has them). A
// script may edit or replace each reply: send several datagrams, none, or odd sizes.
// The server can be silenced and woken while it runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sdr::test {

class FakeNtpServer {
 public:
  using Datagram = std::vector<std::uint8_t>;
  // The datagrams to send for the index-th request (from 0), given the reply a standard
  // server would send.
  using Script = std::function<std::vector<Datagram>(int index, const Datagram& reply)>;

  // On address (an IPv4 loopback address) and port (0: a free one).
  explicit FakeNtpServer(std::int64_t offsetNs = 0, Script script = {},
                         const std::string& address = "127.0.0.1", int port = 0);
  ~FakeNtpServer();
  FakeNtpServer(const FakeNtpServer&) = delete;
  FakeNtpServer& operator=(const FakeNtpServer&) = delete;

  int port() const { return port_; }
  bool bound() const { return fd_ >= 0; }
  // Requests received so far, answered or not.
  int requests() const { return requests_; }
  // A silent server reads requests and answers none.
  void SetSilent(bool silent) { silent_ = silent; }

  // The 64-bit timestamp at byte offset at of a datagram (host order), and back.
  static std::uint64_t ReadTimestamp(const Datagram& datagram, std::size_t at);
  static void WriteTimestamp(Datagram& datagram, std::size_t at, std::uint64_t value);
  // Unix nanoseconds as an NTP timestamp, seconds modulo 2^32.
  static std::uint64_t TimestampFromUnixNs(std::int64_t unixNs);
  // Byte offsets of the fields.
  static constexpr std::size_t kReference = 16;
  static constexpr std::size_t kOriginate = 24;
  static constexpr std::size_t kReceive = 32;
  static constexpr std::size_t kTransmit = 40;

 private:
  void Serve();

  std::int64_t offsetNs_;
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace sdr::test
