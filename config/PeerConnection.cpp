/*
 * Finds whether this process has a socket connected to a given peer. It walks the descriptor list
 * in /proc/self/fd and asks each descriptor for its peer with getpeername. The first IPv4 or IPv6
 * socket whose peer port and address both match ends the scan with true. If /proc cannot be
 * opened, or nothing matches, the result is false.
 */
#include "config/PeerConnection.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace sdr::config {

bool ConnectedTo(const QHostAddress& address, quint16 port) {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return false;
  const int own = dirfd(folder);
  bool found = false;
  while (!found) {
    const dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Entries that are not whole decimal numbers, such as "." and "..", are skipped, as is the
    // descriptor of the directory being read.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    // Only connected sockets have a peer; any other descriptor says ENOTSOCK or ENOTCONN.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      continue;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) continue;
    const QHostAddress peerAddress(reinterpret_cast<const sockaddr*>(&peer));
    quint16 peerPort = 0;
    if (peer.ss_family == AF_INET) {
      peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    } else {
      peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    }
    found = peerPort == port && peerAddress.isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
  }
  closedir(folder);
  return found;
}

}  // namespace sdr::config
