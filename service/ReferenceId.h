#pragma once
// The reference ID the own server gives once synchronized at stratum 2 and above: the
// address of the server it synchronized to (RFC 5905 section 7.3), so that a client that
// is that server, or sits behind it, sees the loop and does not synchronize to its own
// time coming back.

#include <sys/socket.h>

#include <array>
#include <cstdint>

#include "service/SyncRecord.h"

namespace sdr::service {

using ReferenceId = std::array<std::uint8_t, 4>;

// What the server said before it knew its upstream, and says before it synchronized.
inline constexpr ReferenceId kLocalClockReferenceId = {0x4C, 0x43, 0x4F, 0x4C};  // "LCOL"

// An IPv4 upstream's four address bytes; an IPv6 upstream's first four bytes of the MD5
// digest of its sixteen address bytes; "LCOL" when the upstream is not known.
ReferenceId UpstreamReferenceId(const IpAddress& upstream);

// The numeric address of a socket address; an IPv4-mapped IPv6 address is the IPv4
// address it carries. Other families are "not known".
IpAddress IpAddressOf(const sockaddr_storage& address);

}  // namespace sdr::service
