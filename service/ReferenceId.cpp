/*
 * Turns an upstream's address into the four-byte reference ID, and a socket address into the plain
 * address kept for it.
 */
#include "service/ReferenceId.h"

#include <netinet/in.h>
#include <nettle/md5.h>

#include <algorithm>
#include <cstring>

namespace sdr::service {

ReferenceId UpstreamReferenceId(const IpAddress& upstream) {
  ReferenceId id = kLocalClockReferenceId;
  if (upstream.family == AF_INET) {
    // The IPv4 address bytes as stored from sin_addr, in network order.
    std::copy_n(upstream.bytes.begin(), id.size(), id.begin());
  } else if (upstream.family == AF_INET6) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, upstream.bytes.size(), upstream.bytes.data());
    std::uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&context, sizeof digest, digest);
    std::copy_n(digest, id.size(), id.begin());
  }
  return id;
}

IpAddress IpAddressOf(const sockaddr_storage& address) {
  IpAddress ip;
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    // Copying into the typed struct reads its fields without accessing the storage through another
    // type.
    std::memcpy(&v4, &address, sizeof v4);
    ip.family = AF_INET;
    std::memcpy(ip.bytes.data(), &v4.sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ip.family = AF_INET;
      std::memcpy(ip.bytes.data(), v6.sin6_addr.s6_addr + 12, 4);
    } else {
      ip.family = AF_INET6;
      std::memcpy(ip.bytes.data(), v6.sin6_addr.s6_addr, 16);
    }
  }
  return ip;
}

}  // namespace sdr::service
