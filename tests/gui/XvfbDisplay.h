#pragma once
// A real X display for the tests of the window programs' start: Xvfb on a display number
// nobody uses, ended by its process id (skipped by the tests when Xvfb cannot start).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "StartRefusals.h"

extern char** environ;

namespace sdr::test {

// Xvfb on a display number nobody uses, ended by its process id.
class Xvfb {
 public:
  // `reset`: as an X server does by default, reset when the last client leaves.
  explicit Xvfb(bool reset = true) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
      const std::string display = UnusedXDisplay();
      const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
      std::vector<std::string> args = {"/usr/bin/Xvfb", display, "-nolisten", "tcp"};
      if (!reset) args.emplace_back("-noreset");
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until && !std::filesystem::exists(socket)) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // the number was taken after all
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (std::filesystem::exists(socket)) {
        display_ = display;
      } else {
        Stop();
      }
    }
  }
  ~Xvfb() { Stop(); }
  const std::string& Display() const { return display_; }

 private:
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid_ = 0;
  std::string display_;
};

}  // namespace sdr::test
