#pragma once
// The start-up refusals both window programs share, against the real binary: an unknown
// switch is a usage error (exit 2, the usage line), and a display that is missing or
// cannot be opened ends the program with one line and exit code 1, never Qt's abort.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ProcessRunner.h"

namespace sdr::test {

// A display number no X server uses: neither its socket nor its lock file exists.
inline std::string UnusedXDisplay() {
  for (int n = 99; n < 400; ++n) {
    const std::string number = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) &&
        !std::filesystem::exists("/tmp/.X" + number + "-lock")) {
      return ":" + number;
    }
  }
  return ":399";
}

inline void ExpectStartRefusals(const std::string& program, const std::string& name) {
  const std::string x = UnusedXDisplay();
  struct Case {
    std::vector<std::string> environment;  // for env(1): -u NAME or NAME=value
    std::vector<std::string> arguments;
    int exitCode;
    std::string says;
  };
  const std::vector<std::string> none = {"-u", "DISPLAY",        "-u", "WAYLAND_DISPLAY",
                                         "-u", "QT_QPA_PLATFORM"};
  const auto with = [&none](std::vector<std::string> more) {
    std::vector<std::string> all = none;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {none, {}, 1, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {with({"DISPLAY=" + x}), {}, 1, "cannot open the display (DISPLAY=" + x + ")"},
      {with({"DISPLAY=" + x, "QT_QPA_PLATFORM=xcb"}),
       {"service"},
       1,
       "cannot open the display (DISPLAY=" + x + ")"},
      {with({"WAYLAND_DISPLAY=/nonexistent/wayland-7"}),
       {},
       1,
       "cannot open the display (WAYLAND_DISPLAY=/nonexistent/wayland-7)"},
      {with({"DISPLAY=" + x, "WAYLAND_DISPLAY=/nonexistent/wayland-7"}),
       {},
       1,
       "cannot open the display (WAYLAND_DISPLAY=/nonexistent/wayland-7, DISPLAY=" + x + ")"},
      // What the check leaves to Qt and Qt cannot start either: one line all the same.
      {with({"QT_QPA_PLATFORM=nosuchplatform"}), {}, 1, "cannot open the display ("},
      // Usage errors come before the display.
      {none, {"-x"}, 2, "unknown option -x"},
      {with({"QT_QPA_PLATFORM=offscreen"}), {"--frobnicate"}, 2, "unknown option --frobnicate"},
      {none, {"starthidden", "-platform", "offscreen"}, 2, "unknown option -platform"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), c.environment.begin(), c.environment.end());
    argv.push_back(program);
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::string shown;
    for (std::size_t i = 1; i < argv.size(); ++i) shown += argv[i] + " ";
    SCOPED_TRACE(shown);
    const platform::ProcessResult result = platform::RunProcess(argv, std::chrono::seconds(60));
    ASSERT_TRUE(result.exited) << "signal " << result.signal << ": " << result.err;
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(name + ": " + c.says, 0), 0u) << result.err;
    if (c.exitCode == 1) {
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    } else {
      EXPECT_NE(result.err.find("\nUsage: " + name + " "), std::string::npos) << result.err;
    }
  }
}

}  // namespace sdr::test
