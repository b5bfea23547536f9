#pragma once
// Whether this process holds a connected socket to a peer. The network layer says when it
// starts connecting and when its request went out, but not when the connection was made;
// a server that takes the connection and never answers its TLS is told apart by this.

#include <QHostAddress>

namespace sdr::config {

// True when a socket of this process is connected to `address` and `port` (an IPv4 address
// also matches its IPv6-mapped form).
bool ConnectedTo(const QHostAddress& address, quint16 port);

}  // namespace sdr::config
