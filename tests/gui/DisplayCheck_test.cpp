// The display check before Qt opens its platform: a real X server (Xvfb on a display number
// of its own) and a listening Wayland socket count as open; displays nobody serves do not,
// and platforms that are not X or Wayland are left to Qt.
#include "gui/DisplayCheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "StartRefusals.h"
#include "platform/UniqueFd.h"
#include "support/TempRoot.h"

extern char** environ;

namespace sdr::gui {
namespace {

namespace fs = std::filesystem;

// Xvfb on a display number nobody uses, ended by its process id.
class Xvfb {
 public:
  Xvfb() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
      const std::string display = test::UnusedXDisplay();
      const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
      char* argv[] = {const_cast<char*>("/usr/bin/Xvfb"), const_cast<char*>(display.c_str()),
                      const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until && !fs::exists(socket)) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;  // the number was taken after all
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (fs::exists(socket)) {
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

// Sets the display variables for one case and puts the old values back.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DisplayCheck, OpenOnlyWhereADisplayAnswers) {
  Xvfb xvfb;
  if (xvfb.Display().empty()) GTEST_SKIP() << "Xvfb could not start";
  test::TempRoot root;
  const fs::path wayland = root.path() / "wayland-3";
  const platform::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, wayland.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  const std::string unused = test::UnusedXDisplay();

  using Values = std::map<std::string, std::optional<std::string>>;
  struct Case {
    Values values;
    bool usable;
    std::string why;
  };
  const std::string runtime = root.path().string();
  const Case cases[] = {
      {{{"DISPLAY", xvfb.Display()}}, true, ""},
      {{{"DISPLAY", unused}}, false, "cannot open the display (DISPLAY=" + unused + ")"},
      {{{"DISPLAY", unused}, {"QT_QPA_PLATFORM", "offscreen"}}, true, ""},
      {{{"DISPLAY", xvfb.Display()}, {"QT_QPA_PLATFORM", "xcb:nograb"}}, true, ""},
      {{{"DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", "xcb"}},
       false,
       "cannot open the display (DISPLAY not set)"},
      // Qt's list of platforms: the first that opens counts.
      {{{"DISPLAY", xvfb.Display()}, {"QT_QPA_PLATFORM", "wayland;xcb"}}, true, ""},
      {{{"WAYLAND_DISPLAY", "wayland-3"}, {"XDG_RUNTIME_DIR", runtime}}, true, ""},
      {{{"WAYLAND_DISPLAY", wayland.string()}}, true, ""},
      {{{"WAYLAND_DISPLAY", "wayland-4"}, {"XDG_RUNTIME_DIR", runtime}},
       false,
       "cannot open the display (WAYLAND_DISPLAY=wayland-4)"},
      {{{"WAYLAND_DISPLAY", "wayland-4"},
        {"XDG_RUNTIME_DIR", runtime},
        {"DISPLAY", xvfb.Display()}},
       true,
       ""},
      {{{"DISPLAY", std::nullopt}},
       false,
       "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
  };
  for (const Case& c : cases) {
    Values values = {{"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"QT_QPA_PLATFORM", std::nullopt},
                     {"XDG_RUNTIME_DIR", std::nullopt}};
    std::string shown;
    for (const auto& [name, value] : c.values) {
      values[name] = value;
      shown += name + "=" + value.value_or("(unset)") + " ";
    }
    SCOPED_TRACE(shown);
    const Environment environment(values);
    const DisplayCheck check = CheckDisplay();
    EXPECT_EQ(check.usable, c.usable);
    EXPECT_EQ(check.why, c.why);
  }
}

}  // namespace
}  // namespace sdr::gui
