// Start-up time of the Control-Center to its first status read, and its resident memory
// once running, against a bare Qt window doing the same read (run in the same session).
//
//   sdr_control_startup [runs]
//
// The first read is seen from outside: inotify reports when the child opens the status
// block file that this program wrote. Memory is VmRSS from /proc two seconds after start.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/Catalogue.h"
#include "ipc/kvMemData.h"
#include "platform/Session.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double startupMs = -1;
  long rssKb = -1;
};

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Sample RunOnce(const char* program, int run) {
  char pattern[] = "/tmp/sdrbench.XXXXXX";
  const std::string root = mkdtemp(pattern);
  setenv("SUNDREL_ROOT", root.c_str(), 1);
  setenv("XDG_SESSION_ID", std::to_string(9000 + run).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  sdr::platform::EnsureRuntimeDir();
  sdr::ipc::StatusBlock block;
  block.SetServerUtf8("bench.example");
  block.lastSynchronized = 46000.5;
  sdr::ipc::WriteDataEx(block);

  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, sdr::ipc::StatusBlockPath().c_str(), IN_OPEN);

  Sample sample;
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return sample;
  char events[4096];
  if (read(watch, events, sizeof events) > 0) {
    sample.startupMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(2));
  sample.rssKb = RssKb(pid);
  kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid, SIGKILL);  // the peer has no handler; ours has ended already
  waitpid(pid, nullptr, 0);
  close(watch);
  sdr::ipc::DestroyStatusBlock();
  std::filesystem::remove_all(root);
  return sample;
}

template <typename T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<double> ctlMs, bareMs;
  std::vector<long> ctlKb, bareKb;
  // Interleaved, so both see the same machine load.
  for (int i = 0; i < runs; ++i) {
    const Sample c = RunOnce(SDR_CONTROL_PROGRAM, 2 * i);
    const Sample b = RunOnce(SDR_BARE_WINDOW, 2 * i + 1);
    ctlMs.push_back(c.startupMs);
    bareMs.push_back(b.startupMs);
    ctlKb.push_back(c.rssKb);
    bareKb.push_back(b.rssKb);
  }
  const double c = Median(ctlMs), b = Median(bareMs);
  const long cr = Median(ctlKb), br = Median(bareKb);
  std::printf("runs: %d (medians), QT_QPA_PLATFORM=offscreen\n", runs);
  std::printf(
      "start-up to first status read: SdrControl %.1f ms, bare Qt window %.1f ms, ratio %.2f\n", c,
      b, c / b);
  std::printf(
      "resident memory after start:   SdrControl %ld KiB, bare Qt window %ld KiB, ratio %.2f\n", cr,
      br, static_cast<double>(cr) / static_cast<double>(br));
  return 0;
}
