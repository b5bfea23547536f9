// The display check before Qt opens its platform: a real X server (Xvfb on a display number
// of its own) and a listening Wayland socket count as open; displays nobody serves do not,
// and platforms that are not X or Wayland are left to Qt.
#include "gui/DisplayCheck.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "StartRefusals.h"
#include "XvfbDisplay.h"
#include "platform/UniqueFd.h"
#include "support/TempRoot.h"

namespace sdr::gui {
namespace {

namespace fs = std::filesystem;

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
  // The check's connections come and go: no reset between the cases.
  test::Xvfb xvfb(false);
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
