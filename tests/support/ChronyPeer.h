#pragma once
// Real third-party peers for tests and benchmarks: chronyd as a reference NTP server
// on loopback, on a free high port, in a private folder, stopped by its process id.
// chronyd always runs with -x: it never touches this machine's clock.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sdr::test {

// A child process started from an argument vector with its output going to a file.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv[0] (a full path) with stdout and stderr appended to logFile.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
             std::string& error);
  // SIGTERM, then SIGKILL after a grace period; reaps the child. Only this child.
  void Stop();
  bool Running();
  // Waits for the child to end by itself; its exit code (-1 when killed), or nothing
  // when it still runs after timeoutMs.
  std::optional<int> WaitExit(int timeoutMs);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end and returns its exit code (-1 when it could not run or
// was killed); its output goes to output.
int RunProgram(const std::vector<std::string>& argv, std::string& output, int timeoutMs = 30000);

// A UDP or TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort(bool tcp = false);

// A private folder below /tmp, removed with everything in it.
class PrivateDir {
 public:
  explicit PrivateDir(const std::string& prefix);
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ChronyPeer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/chronyd";

  ChronyPeer();
  ~ChronyPeer();

  // Why the peer cannot be used, or nothing. Tests call GTEST_SKIP() with it when the
  // binary is missing and fail on any other reason.
  static std::optional<std::string> MissingReason();

  // Starts chronyd serving on 127.0.0.1:port() and waits until it answers.
  bool Start(std::string& error);
  void Stop();

  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // chronyd's own one-shot measurement of a server (chronyd -Q -x): the offset of
  // this machine's real clock against it in seconds, or nothing on failure. With
  // localClockOffsetSeconds, chronyd runs under faketime and its clock reads that many
  // seconds away from the real one (a clock reset to 1970, one in 2100).
  static std::optional<double> OneShotOffset(
      const std::string& host, int port, std::string& log,
      std::optional<std::int64_t> localClockOffsetSeconds = std::nullopt);
  static constexpr const char* kFaketime = "/usr/bin/faketime";
  // Why chronyd cannot be given a clock of its own, or nothing.
  static std::optional<std::string> FaketimeMissingReason();

  // What chronyd as a client saw of a server once a reply passed its tests (chronyc
  // ntpdata): the leap status ("Normal", "Insert second", "Delete second"), the reference
  // ID in hex ("7F000005") and the stratum. Nothing when no reply passed within 20 s.
  struct ServerView {
    std::string leap;
    std::string referenceId;
    int stratum = 0;
  };
  static std::optional<ServerView> ClientView(const std::string& host, int port, std::string& log);

 private:
  PrivateDir dir_;
  PeerProcess process_;
  int port_ = 0;
};

}  // namespace sdr::test
