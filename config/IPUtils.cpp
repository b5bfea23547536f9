/*
 * Lists the local interface addresses as text and merges them with the wildcard and loopback
 * entries of a bind list.
 */
#include "config/IPUtils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <algorithm>
#include <cstdio>

namespace sdr::config {

std::string Ipv6Groups(const in6_addr& address) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    // Each group is two bytes, high byte first: 0xfe, 0x80 gives "fe80" and two zero bytes give
    // "0".
    const unsigned group = (static_cast<unsigned>(address.s6_addr[2 * i]) << 8) |
                           static_cast<unsigned>(address.s6_addr[2 * i + 1]);
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%x", group);
    if (i > 0) text += ':';
    text += buffer;
  }
  return text;
}

std::vector<std::string> BindList(bool ipv6, const std::vector<std::string>& found) {
  std::vector<std::string> list = ipv6 ? std::vector<std::string>{"::0", "::1"}
                                       : std::vector<std::string>{"0.0.0.0", "127.0.0.1"};
  list.insert(list.end(), found.begin(), found.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::vector<std::string> InterfaceAddresses(bool ipv6) {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  // On failure there is no list to free.
  if (getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
    if (!ipv6 && address->sa_family == AF_INET) {
      sockaddr_in in{};
      // The bytes are copied into a local struct rather than read through a cast pointer.
      std::copy_n(reinterpret_cast<const char*>(address), sizeof in, reinterpret_cast<char*>(&in));
      if (in.sin_addr.s_addr == 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr) result.emplace_back(text);
    } else if (ipv6 && address->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::copy_n(reinterpret_cast<const char*>(address), sizeof in6,
                  reinterpret_cast<char*>(&in6));
      if (IN6_IS_ADDR_MULTICAST(&in6.sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr)) {
        continue;
      }
      result.push_back(Ipv6Groups(in6.sin6_addr));
    }
  }
  // Freed only after every address has been copied into strings.
  freeifaddrs(list);
  return result;
}

}  // namespace sdr::config
