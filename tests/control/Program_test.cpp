// The real SdrControl program: one per session, another session runs its own, the end
// of the session ends it cleanly; and the start-up parameter that hides the window.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/Paths.h"
#include "control/ControlInit.h"
#include "gui/ChildApp.h"
#include "gui/StartRefusals.h"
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

TEST(ControlProgram, UnknownSwitchesAndDisplaysThatCannotBeOpened) {
  sdr::test::ExpectStartRefusals(SDR_CONTROL_PROGRAM, "SdrControl");
}

}  // namespace
}  // namespace sdr::control
