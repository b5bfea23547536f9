#pragma once
// danted as a real SOCKS5 proxy with UDP relay on loopback, on a free high port, in a
// private folder, stopped by its process id. With a user it runs in a private mount
// namespace over a copy of /etc that holds that user, so the real /etc stays untouched.

#include <optional>
#include <string>

#include "support/ChronyPeer.h"

namespace sdr::test {

class DantePeer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/danted";

  DantePeer();
  ~DantePeer();

  static std::optional<std::string> MissingReason();

  // Without a user the proxy asks for no authentication; with one it requires RFC 1929
  // user name and password and accepts only that pair.
  bool Start(std::string& error, const std::string& user = {}, const std::string& password = {});
  void Stop();

  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // danted's own log, for failure messages.
  std::string Log() const;

 private:
  PrivateDir dir_;
  PeerProcess process_;
  int port_ = 0;
};

}  // namespace sdr::test
