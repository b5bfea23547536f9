#pragma once
// The local addresses the own NTP server may bind to, for the "Bind to" list.

#include <netinet/in.h>

#include <string>
#include <vector>

namespace sdr::config {

// Eight groups of 16 bits in lower-case hexadecimal without leading zeros, separated by
// ":", never shortened with "::" (fe80:0:0:0:20c:29ff:fe3a:1b2c).
std::string Ipv6Groups(const in6_addr& address);

// The fixed entries ("0.0.0.0", "127.0.0.1" or "::0", "::1") and `found`, sorted as text,
// each once.
std::vector<std::string> BindList(bool ipv6, const std::vector<std::string>& found);

// Every non-empty IPv4 address, or every unicast IPv6 address, of every interface the
// system lists (getifaddrs); empty when the system cannot tell.
std::vector<std::string> InterfaceAddresses(bool ipv6);

}  // namespace sdr::config
