// Start-up time of the configuration program to its first page painted, and its resident
// memory once running, against a bare Qt window painting once. The database holds a million
// log records (the log pages must not load them at start). Measured offscreen and then on
// a real X display: an Xvfb of its own on a free display number (skipped without Xvfb).
//
//   sdr_config_startup [runs]
//
// Both programs print "painted" at their first paint (SdrConfig when SUNDREL_REPORT_PAINT
// is set); memory is VmRSS from /proc two seconds after start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"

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

void FillDatabase() {
  sdr::store::TSdrDataBase db(sdr::store::TableSet::All);
  db.WriteFloat("InstallTime", 1.0);
  std::vector<sdr::store::TSdrDataBase::ServerLogRecord> batch(10000);
  for (auto& r : batch) {
    r.address = "192.0.2.17";
    r.port = 40123;
    r.size = 48;
    r.mode = "client";
    r.orgTime = 46000.5;
    r.utc = 46000.5;
  }
  for (int i = 0; i < 80; ++i) db.AddServerLogs(batch);
  // The other two logs in one transaction each (one durable append per record would take
  // minutes).
  db.WithConnection(
      [](sdr::store::sqlite::Connection& c) {
        auto time = c.Prepare(
            "INSERT INTO TimeLog (LOGTIME, SERVER, OFFSET, DELAY, STRATUM) "
            "VALUES (46000.5, 'ntp.example', 0.001, 0.02, 2)");
        for (int i = 0; i < 100000; ++i) {
          time.Run();
          time.Reset();
        }
        auto event =
            c.Prepare("INSERT INTO EventLog (LOGTIME, EVENT) VALUES (46000.5, 'Synchronized')");
        for (int i = 0; i < 100000; ++i) {
          event.Run();
          event.Reset();
        }
      },
      true);
}

Sample RunOnce(const char* program, int run) {
  setenv("XDG_SESSION_ID", std::to_string(9000 + run).c_str(), 1);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(program), nullptr};
  Sample sample;
  pid_t pid = 0;
  const auto start = Clock::now();
  const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return sample;
  }
  pollfd p{out[0], POLLIN, 0};
  if (poll(&p, 1, 30000) > 0) {
    sample.startupMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(2));
  sample.rssKb = RssKb(pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return sample;
}

template <typename T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Xvfb on the first display number from :90 that nobody uses; its pid and display, or
// pid 0 when it cannot start.
std::pair<pid_t, std::string> StartXvfb() {
  namespace fs = std::filesystem;
  if (access("/usr/bin/Xvfb", X_OK) != 0) return {0, {}};
  for (int n = 90; n < 200; ++n) {
    const std::string number = std::to_string(n);
    if (fs::exists("/tmp/.X11-unix/X" + number) || fs::exists("/tmp/.X" + number + "-lock")) {
      continue;
    }
    const std::string display = ":" + number;
    char* argv[] = {const_cast<char*>("/usr/bin/Xvfb"), const_cast<char*>(display.c_str()),
                    const_cast<char*>("-screen"),       const_cast<char*>("0"),
                    const_cast<char*>("1280x1024x24"),  const_cast<char*>("-nolisten"),
                    const_cast<char*>("tcp"),           nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {0, {}};
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && !fs::exists("/tmp/.X11-unix/X" + number)) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // the number was taken after all
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fs::exists("/tmp/.X11-unix/X" + number)) return {pid, display};
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  return {0, {}};
}

// `runs` start-ups of each program, interleaved so both see the same machine load.
void Measure(int runs, const char* platform) {
  std::vector<double> cfgMs, bareMs;
  std::vector<long> cfgKb, bareKb;
  for (int i = 0; i < runs; ++i) {
    const Sample c = RunOnce(SDR_CONFIG_PROGRAM, 2 * i);
    const Sample b = RunOnce(SDR_BARE_WINDOW, 2 * i + 1);
    cfgMs.push_back(c.startupMs);
    bareMs.push_back(b.startupMs);
    cfgKb.push_back(c.rssKb);
    bareKb.push_back(b.rssKb);
  }
  const double c = Median(cfgMs), b = Median(bareMs);
  const long cr = Median(cfgKb), br = Median(bareKb);
  std::printf("runs: %d (medians), %s\n", runs, platform);
  std::printf(
      "  start-up to first page painted: SdrConfig %.1f ms, bare Qt window %.1f ms, "
      "ratio %.2f (goal: SdrConfig below 300 ms)\n",
      c, b, c / b);
  std::printf(
      "  resident memory after start:    SdrConfig %ld KiB, bare Qt window %ld KiB, "
      "ratio %.2f\n",
      cr, br, static_cast<double>(cr) / static_cast<double>(br));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char pattern[] = "/tmp/sdrbench.XXXXXX";
  const std::string root = mkdtemp(pattern);
  setenv("SUNDREL_ROOT", root.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("SUNDREL_REPORT_PAINT", "1", 1);
  const auto filled = Clock::now();
  FillDatabase();
  std::printf(
      "database: 1,000,000 log records (800,000 server log, 100,000 history, 100,000 "
      "events) in %.1f s\n",
      std::chrono::duration<double>(Clock::now() - filled).count());

  Measure(runs, "QT_QPA_PLATFORM=offscreen");
  const auto [xvfb, display] = StartXvfb();
  if (xvfb > 0) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DISPLAY", display.c_str(), 1);
    Measure(runs, ("QT_QPA_PLATFORM=xcb on Xvfb " + display + " (no window manager)").c_str());
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  } else {
    std::printf("no Xvfb: the X display runs are skipped\n");
  }
  std::filesystem::remove_all(root);
  return 0;
}
