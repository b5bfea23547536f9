/*
 * Starts danted on loopback and stops it again. Start checks what the machine needs and checks the
 * test user. It then tries up to five times. Each try takes a fresh TCP port and rewrites
 * danted.conf in the private folder. It launches danted either directly or through a shell inside
 * a private mount namespace that adds the user. It then polls the port for up to 20 s. A failed
 * try stops the child before the next one. After five failures the error carries both start.log
 * and danted.log. Stop and the destructor both end the child through PeerProcess.
 */
#include "support/DantePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace sdr::test {
namespace {

bool TcpAccepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Only letters and digits reach the shell script that creates the user.
bool PlainWord(const std::string& text) {
  // "alice1" passes, while "" or "a b" fail: the user goes unquoted into useradd, and both words
  // go inside single quotes for chpasswd, so a space or quote would change the script.
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

DantePeer::DantePeer() : dir_("sdr-dante") {}

DantePeer::~DantePeer() {
  Stop();
}

std::optional<std::string> DantePeer::MissingReason() {
  if (access(kBinary, X_OK) != 0) {
    return std::string("danted is not installed (") + kBinary +
           "); install the dante-server package";
  }
  if (access("/usr/bin/unshare", X_OK) != 0) return std::string("unshare is not installed");
  if (geteuid() != 0) return std::string("danted with a private user database needs root");
  return std::nullopt;
}

bool DantePeer::Start(std::string& error, const std::string& user, const std::string& password) {
  if (auto missing = MissingReason()) {
    error = *missing;
    return false;
  }
  // An empty user selects socksmethod none, and the password is then never checked.
  const bool withUser = !user.empty();
  if (withUser && (!PlainWord(user) || !PlainWord(password))) {
    error = "test user and password must be plain letters and digits";
    return false;
  }
  const std::filesystem::path conf = dir_.path() / "danted.conf";
  const std::filesystem::path log = dir_.path() / "danted.log";
  // The port was only free a moment ago and may be taken before danted binds it, so each try picks
  // a new port and rewrites the config.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort(true);
    {
      // trunc replaces the previous try's config; the inner scope closes the stream, so the file
      // is complete before danted reads it.
      std::ofstream out(conf, std::ios::trunc);
      out << "logoutput: " << log.string() << "\n"
          << "internal: 127.0.0.1 port = " << port_ << "\n"
          << "external: 127.0.0.1\n"
          << "clientmethod: none\n"
          << "socksmethod: " << (withUser ? "username" : "none") << "\n"
          << "user.privileged: root\n"
          << "user.unprivileged: nobody\n"
          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
          << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpassociate udpreply }\n";
    }
    bool started = false;
    if (withUser) {
      // A private mount namespace over a copy of /etc: the user exists only for danted.
      const std::string etc = (dir_.path() / "etc").string();
      // set -e ends the script at the first failing step, so danted never runs with a half-made
      // user; exec leaves no shell between the child and danted.
      const std::string script = "set -e; cp -a /etc '" + etc + "'; mount --bind '" + etc +
                                 "' /etc; useradd -M -N -s /usr/sbin/nologin " + user + "; echo '" +
                                 user + ":" + password + "' | chpasswd; exec " + kBinary + " -f '" +
                                 conf.string() + "'";
      started = process_.Start(
          {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
          dir_.path() / "start.log", error);
    } else {
      started = process_.Start({kBinary, "-f", conf.string()}, dir_.path() / "start.log", error);
    }
    // A launch that fails outright returns PeerProcess's error without another try.
    if (!started) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop also ends when the child exits, for example on a taken port, so the next try starts
    // without waiting out the 20 s.
    while (std::chrono::steady_clock::now() < deadline && process_.Running()) {
      if (TcpAccepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child is stopped before the next try, so no earlier danted holds a port.
    process_.Stop();
  }
  std::ifstream in(dir_.path() / "start.log");
  std::stringstream text;
  text << in.rdbuf();
  error = "danted did not start: " + text.str() + Log();
  return false;
}

void DantePeer::Stop() {
  process_.Stop();
}

// Gives empty text when danted has not written its log yet.
std::string DantePeer::Log() const {
  std::ifstream in(dir_.path() / "danted.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace sdr::test
