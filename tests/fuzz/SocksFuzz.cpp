// libFuzzer target of what a SOCKS5 proxy sends back: the address field of its replies
// and the header of every datagram its UDP relay passes on. Nothing may be read beyond
// the bytes received, and a payload is handed on only from the peer we talk to.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "net/UdpBlockSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  sockaddr_storage address{};
  const std::size_t field = sdr::net::ParseSocksAddress(bytes, address);
  if (field > size) __builtin_trap();
  if (field != 0 && address.ss_family != AF_INET && address.ss_family != AF_INET6) {
    __builtin_trap();
  }
  sockaddr_storage peer{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(123);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (const auto payload = sdr::net::StripSocksRelayHeader(bytes, peer)) {
    // The header names 127.0.0.1:123 and the payload is the rest of the datagram.
    if (payload->data() < data || payload->data() + payload->size() != data + size || size < 10 ||
        data[3] != 1 || std::memcmp(data + 4, "\x7F\x00\x00\x01\x00\x7B", 6) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
