// The real SdrControl program: one per session, another session runs its own, the end
// of the session ends it cleanly; and the start-up parameter that hides the window.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/Paths.h"
#include "control/ControlInit.h"
#include "gui/ChildApp.h"
#include "gui/StartRefusals.h"
#include "gui/XvfbDisplay.h"
#include "ipc/Catalogue.h"
#include "support/TempRoot.h"

namespace sdr::control {
namespace {

using sdr::test::ChildApp;

std::map<std::string, std::string> Session(const std::string& number) {
  return {{"XDG_SESSION_ID", number},
          {"QT_QPA_PLATFORM", "offscreen"},
          {"LSAN_OPTIONS", "suppressions=" SDR_LSAN_SUPPRESSIONS}};
}

std::filesystem::path InstanceSocket(const std::string& session) {
  return paths::SessionDir() / (std::string(ipc::kControlInstancePipe) + session);
}

bool WaitFor(const std::function<bool()>& condition, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the process has its handler of SIGTERM in place (the window exists by then).
bool CatchesTerminate(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0;
    }
  }
  return false;
}

TEST(ControlProgram, OnePerSessionAndTheSessionEndEndsIt) {
  sdr::test::TempRoot root;
  ChildApp first(SDR_CONTROL_PROGRAM, {"starthidden"}, Session("5"));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(InstanceSocket("5")); }));

  // A second start in the session hands over and ends at once; the first goes on.
  {
    ChildApp second(SDR_CONTROL_PROGRAM, {}, Session("5"));
    EXPECT_EQ(second.Finish(), 0);
  }
  EXPECT_TRUE(first.Running());

  // Another session number runs a Control-Center of its own.
  ChildApp other(SDR_CONTROL_PROGRAM, {}, Session("6"));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(InstanceSocket("6")); }));
  EXPECT_TRUE(other.Running());

  // The end of the desktop session (SIGTERM) ends the program the same way as Exit.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(InstanceSocket("5")));
  other.Signal(SIGTERM);
  EXPECT_EQ(other.Finish(), 0);
}

TEST(ControlProgram, OnlyTheExactFirstParameterHides) {
  struct Case {
    QStringList params;
    bool hidden;
  };
  const Case cases[] = {{{"starthidden"}, true},       {{"starthidden", "x"}, true},
                        {{"StartHidden"}, false},      {{"/starthidden"}, false},
                        {{"x", "starthidden"}, false}, {{}, false},
                        {{"starthidden "}, false}};
  for (const Case& c : cases)
    EXPECT_EQ(StartHidden(c.params), c.hidden) << c.params.join(',').toStdString();
}

// On a real X display the program starts; the display check's own connection, the
// server's only client until Qt connects, does not make the server reset under Qt.
TEST(ControlProgram, StartsOnARealXDisplay) {
  sdr::test::Xvfb xvfb;
  if (xvfb.Display().empty()) GTEST_SKIP() << "Xvfb could not start";
  sdr::test::TempRoot root;
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    ChildApp program(SDR_CONTROL_PROGRAM, {},
                     {{"XDG_SESSION_ID", "8"},
                      {"DISPLAY", xvfb.Display()},
                      {"QT_QPA_PLATFORM", ""},
                      {"WAYLAND_DISPLAY", ""},
                      {"LSAN_OPTIONS", "suppressions=" SDR_LSAN_SUPPRESSIONS}});
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(InstanceSocket("8")); }));
    ASSERT_TRUE(WaitFor([&] { return CatchesTerminate(program.Pid()); }));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Finish(), 0);
  }
}

TEST(ControlProgram, UnknownSwitchesAndDisplaysThatCannotBeOpened) {
  sdr::test::ExpectStartRefusals(SDR_CONTROL_PROGRAM, "SdrControl");
}

}  // namespace
}  // namespace sdr::control
