/*
 * Test helpers for a real NTP peer. PeerProcess spawns a program with its output in a log file and
 * stops it with SIGTERM, then SIGKILL, and RunProgram runs one to its end and returns that log.
 * PrivateDir makes a temporary folder that is removed with the object. ChronyPeer runs chronyd
 * inside its PrivateDir as a stratum 1 server on a free loopback port, trying new ports until an
 * NTP request is answered. OneShotOffset and ClientView run chronyd as a client against a given
 * server and parse its log or chronyc output.
 */
#include "support/ChronyPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

// Passed to posix_spawn so child programs inherit this process's environment.
extern char** environ;

namespace sdr::test {
namespace {

// The pointers refer into the caller's strings, so they stay valid only while argv lives
// unchanged. The trailing null ends the list that posix_spawn expects.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Sends one client request to 127.0.0.1:port and waits briefly for any answer.
bool NtpAnswers(int port, int timeoutMs) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 48-byte NTP header. Any reply of at least 48 bytes counts as an answer; its content is not
  // checked.
  unsigned char packet[48] = {0x23};
  packet[40] = 0xE0;  // any non-zero transmit time
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      send(fd, packet, sizeof(packet), 0) == 48) {
    pollfd p{fd, POLLIN, 0};
    // True only if data arrives within timeoutMs. Failure to create, connect or send, or a
    // timeout, gives false.
    if (poll(&p, 1, timeoutMs) == 1) answered = recv(fd, packet, sizeof(packet), 0) >= 48;
  }
  close(fd);
  return answered;
}

}  // namespace

PeerProcess::~PeerProcess() {
  Stop();
}

// stdin comes from /dev/null, stdout is appended to logFile, and stderr duplicates stdout, so both
// streams land in one log in order. argv[0] is used as a path with no PATH search, so argv must be
// non-empty. On failure pid_ is -1 and error holds strerror(rc).
bool PeerProcess::Start(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
                        std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> pointers = ArgvPointers(argv);
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  return true;
}

bool PeerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaps the child without blocking. Once it has been reaped, pid_ is -1 and later calls return
  // false. A waitpid error counts as still running.
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Polls every 10 ms. It returns the exit code, or -1 if the process died by a signal or was never
// started. nullopt means the deadline passed with the process still running, so the caller must
// Stop it.
std::optional<int> PeerProcess::WaitExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Sends SIGTERM and polls every 20 ms for up to 10 s, then sends SIGKILL and waits blocking. The
// loop also ends on a waitpid error. pid_ is reset in every case, so a second call returns at
// once.
void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// The log lives in a private folder that is removed on return. A start failure returns -1 with the
// error text as output. A timeout also returns -1, after the process has been stopped, and output
// still holds whatever it wrote.
int RunProgram(const std::vector<std::string>& argv, std::string& output, int timeoutMs) {
  PrivateDir dir("sdr-run");
  const std::filesystem::path log = dir.path() / "out.log";
  PeerProcess process;
  std::string error;
  if (!process.Start(argv, log, error)) {
    output = error;
    return -1;
  }
  const int code = process.WaitExit(timeoutMs).value_or(-1);  // a hung one is stopped below
  process.Stop();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  output = text.str();
  return code;
}

// Binding port 0 lets the kernel pick a free port, read back with getsockname. The socket is
// closed before returning, so another process can take the port meanwhile, which is why
// ChronyPeer::Start retries. Any failure returns 0.
int FreeLoopbackPort(bool tcp) {
  const int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

PrivateDir::PrivateDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  // mkdtemp replaces XXXXXX in place. On failure path_ stays empty, which callers check before
  // use.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

PrivateDir::~PrivateDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Takes an error_code so that a failed removal cannot throw from the destructor.
  std::filesystem::remove_all(path_, ignored);
}

ChronyPeer::ChronyPeer() : dir_("sdr-chrony") {}

ChronyPeer::~ChronyPeer() {
  Stop();
}

// Checks in order the binary, the _chrony user and root; the first thing missing is reported.
std::optional<std::string> ChronyPeer::MissingReason() {
  if (access(kBinary, X_OK) != 0) {
    return std::string("chronyd is not installed (") + kBinary + "); install the chrony package";
  }
  if (getpwnam("_chrony") == nullptr) return std::string("the user _chrony does not exist");
  if (geteuid() != 0) return std::string("chronyd needs root to start as a server");
  return std::nullopt;
}

bool ChronyPeer::Start(std::string& error) {
  if (auto missing = MissingReason()) {
    error = *missing;
    return false;
  }
  // Not null here, since MissingReason has already found the user.
  const passwd* user = getpwnam("_chrony");
  // chronyd drops to _chrony and refuses a folder that user does not own.
  if (dir_.path().empty() || chown(dir_.path().c_str(), user->pw_uid, user->pw_gid) != 0 ||
      chmod(dir_.path().c_str(), 0770) != 0) {
    error = "cannot prepare the private folder for chronyd";
    return false;
  }
  const std::filesystem::path conf = dir_.path() / "chronyd.conf";
  // Up to five attempts, each with a fresh port and a rewritten configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    {
      std::ofstream out(conf, std::ios::trunc);
      out << "port " << port_ << "\n"
          << "bindaddress 127.0.0.1\n"
          << "allow 127.0.0.1\n"
          << "local stratum 1\n"
          << "cmdport 0\n"
          << "bindcmdaddress " << (dir_.path() / "chronyd.sock").string() << "\n"
          << "pidfile " << (dir_.path() / "chronyd.pid").string() << "\n"
          << "driftfile " << (dir_.path() / "chronyd.drift").string() << "\n";
    }
    if (!process_.Start({kBinary, "-x", "-d", "-u", "_chrony", "-f", conf.string()},
                        dir_.path() / "chronyd.log", error)) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls for up to 20 s while the process lives. Each probe waits up to 200 ms, which paces the
    // loop.
    while (std::chrono::steady_clock::now() < deadline && process_.Running()) {
      if (NtpAnswers(port_, 200)) return true;
    }
    process_.Stop();  // port taken meanwhile, or a slow start: try another port
  }
  // The log was appended by every attempt, so the error carries all their output.
  std::ifstream in(dir_.path() / "chronyd.log");
  std::stringstream log;
  log << in.rdbuf();
  error = "chronyd did not answer on 127.0.0.1: " + log.str();
  return false;
}

void ChronyPeer::Stop() {
  process_.Stop();
}

std::optional<std::string> ChronyPeer::FaketimeMissingReason() {
  if (access(kFaketime, X_OK) != 0) {
    return std::string("faketime is not installed (") + kFaketime +
           "); install the faketime package";
  }
  return std::nullopt;
}

std::optional<double> ChronyPeer::OneShotOffset(
    const std::string& host, int port, std::string& log,
    std::optional<std::int64_t> localClockOffsetSeconds) {
  PrivateDir dir("sdr-chronyq");
  const std::filesystem::path conf = dir.path() / "q.conf";
  {
    std::ofstream out(conf);
    out << "pidfile " << (dir.path() / "q.pid").string() << "\n"
        << "cmdport 0\n";
  }
  const std::string server = "server " + host + " port " + std::to_string(port) + " iburst";
  std::vector<std::string> argv = {kBinary, "-Q", "-x", "-f", conf.string(), server};
  // Example: an offset of 30 gives "+30s" and -30 gives "-30s", since a negative number already
  // carries its sign.
  if (localClockOffsetSeconds) {
    // A relative offset: the clock runs on from the real one, as far away as asked.
    const std::int64_t offset = *localClockOffsetSeconds;
    argv.insert(argv.begin(),
                {kFaketime, "-f", (offset < 0 ? "" : "+") + std::to_string(offset) + "s"});
  }
  // The exit code is ignored; only the offset line in the log decides the result, and no such line
  // gives nullopt.
  RunProgram(argv, log, 60000);
  // "System clock wrong by -0.000024 seconds (ignored)": chronyd reports how far the
  // local clock is behind the server, the sign of an NTP offset.
  static const std::regex pattern(R"(System clock wrong by (-?[0-9.]+) seconds)");
  std::smatch match;
  if (!std::regex_search(log, match, pattern)) return std::nullopt;
  return std::stod(match[1].str());
}

// Runs chronyd as a client polling every quarter second, with port 0 so it serves nobody. It asks
// chronyc over the private socket every 500 ms, for up to 20 s or until chronyd ends, and takes
// the first line that has at least 20 fields and a nonzero count of passed replies.
std::optional<ChronyPeer::ServerView> ChronyPeer::ClientView(const std::string& host, int port,
                                                             std::string& log) {
  if (auto missing = MissingReason()) {
    log = *missing;
    return std::nullopt;
  }
  PrivateDir dir("sdr-chronyc");
  const passwd* user = getpwnam("_chrony");
  // chronyd drops to _chrony, so the folder is given to that user just as in Start.
  if (dir.path().empty() || chown(dir.path().c_str(), user->pw_uid, user->pw_gid) != 0 ||
      chmod(dir.path().c_str(), 0770) != 0) {
    log = "cannot prepare the private folder for chronyd";
    return std::nullopt;
  }
  const std::filesystem::path conf = dir.path() / "client.conf";
  const std::filesystem::path socket = dir.path() / "chronyd.sock";
  {
    std::ofstream out(conf);
    out << "server " << host << " port " << port << " iburst minpoll -2 maxpoll -2\n"
        << "port 0\ncmdport 0\n"
        << "bindcmdaddress " << socket.string() << "\n"
        << "pidfile " << (dir.path() / "chronyd.pid").string() << "\n";
  }
  PeerProcess chronyd;
  if (!chronyd.Start({kBinary, "-x", "-d", "-u", "_chrony", "-f", conf.string()},
                     dir.path() / "chronyd.log", log)) {
    return std::nullopt;
  }
  // chronyc -c ntpdata: one line of comma-separated fields; 5 the leap status, 8 the
  // stratum, 15 the reference ID, the next to last the replies that passed the tests.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<ServerView> view;
  while (!view && std::chrono::steady_clock::now() < deadline && chronyd.Running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string line;
    if (RunProgram({"/usr/bin/chronyc", "-h", socket.string(), "-c", "ntpdata"}, line, 10000) !=
        0) {
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream csv(line.substr(0, line.find('\n')));
    for (std::string field; std::getline(csv, field, ',');) fields.push_back(field);
    if (fields.size() < 20 || std::stoi(fields[fields.size() - 2]) == 0) continue;
    view = ServerView{fields[5], fields[15], std::stoi(fields[8])};
  }
  // log is replaced by chronyd's own log whether or not a view was found.
  chronyd.Stop();
  std::ifstream in(dir.path() / "chronyd.log");
  std::stringstream text;
  text << in.rdbuf();
  log = text.str();
  return view;
}

}  // namespace sdr::test
