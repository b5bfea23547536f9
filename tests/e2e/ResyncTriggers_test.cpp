// The real service resynchronizes after the clock is set by someone else and after a
// network comes up, once per burst, only with automatic synchronization on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/DateTime.h"
#include "e2e/ServiceFixture.h"
#include "e2e/SharedFileTools.h"
#include "platform/ProcessRunner.h"
#include "platform/SystemClock.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

// A network namespace of its own for one case, removed with it.
class PrivateNetwork {
 public:
  PrivateNetwork() : name_("sdr-e2e-" + std::to_string(getpid())) {
    ok_ = Ip({"netns", "add", name_});
  }
  ~PrivateNetwork() {
    if (ok_) Ip({"netns", "del", name_});
  }
  bool ok() const { return ok_; }
  // Runs fn with this thread inside the namespace: a child started there stays in it.
  bool Inside(const std::function<void()>& fn) {
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (entered) fn();
    const bool back = !entered || setns(home, CLONE_NEWNET) == 0;
    if (home >= 0) close(home);
    if (there >= 0) close(there);
    return entered && back;
  }
  bool Ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/sbin/ip");
    const platform::ProcessResult result = platform::RunProcess(arguments, 20s);
    if (!result.Succeeded()) ADD_FAILURE() << result.FailureText();
    return result.Succeeded();
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

struct Case {
  const char* name;
  bool autoSynchronize;
  bool network;  // else ten clock sets by another process
  std::size_t runs;
  const char* reason;
};

TEST(ResyncTriggersService, OneRunPerBurstOnlyWithAutomaticSynchronization) {
  const Case cases[] = {
      {"ten clock sets", true, false, 1, "clock set by someone else"},
      {"ten clock sets, automatic synchronization off", false, false, 0, ""},
      {"addresses added in a private network", true, true, 1, "network changed"},
  };
  for (const Case& c : cases) {
    ServiceFixture fixture;
    fixture.SetServers({});
    fixture.db().WriteBool("UseNtpServer", false);
    fixture.db().WriteBool("AutoSynchronize", c.autoSynchronize);
    // Synchronized just now: no run is due by the schedule after the start's own run.
    fixture.db().WriteFloat("LastSynchronized", DateTimeFromUnixMs(platform::Clock().NowUnixMs()));
    fixture.CloseDatabase();
    std::unique_ptr<PrivateNetwork> network;
    std::unique_ptr<ServiceProcess> service;
    if (c.network) {
      network = std::make_unique<PrivateNetwork>();
      ASSERT_TRUE(network->ok()) << "no private network namespace on this machine";
      ASSERT_TRUE(network->Inside([&] { service = fixture.StartForeground("simulated:0"); }));
    } else {
      service = fixture.StartForeground("simulated:0");
    }
    ASSERT_TRUE(service->WaitFor("Service running", 20s)) << c.name << service->Output();
    // Every start synchronizes (here with an empty list): that run is over first.
    if (c.autoSynchronize) {
      ASSERT_TRUE(service->WaitFor("No NTP server specified", 20s)) << c.name << service->Output();
    }
    service->Drain(500ms);
    const std::size_t from = service->Output().size();
    if (c.network) {
      ASSERT_TRUE(network->Ip({"-n", network->name(), "link", "set", "lo", "up"}));
      for (int i = 1; i <= 9; ++i) {
        ASSERT_TRUE(network->Ip({"-n", network->name(), "addr", "add",
                                 "10.77.0." + std::to_string(i) + "/32", "dev", "lo"}));
      }
    } else {
      for (int i = 1; i <= 10; ++i) {
        std::string error;
        ASSERT_TRUE(platform::WriteSimulatedOffsetMs(i * 1000, error)) << error;
      }
    }
    service->Drain(8s);
    const std::string after = service->Output().substr(from);
    EXPECT_EQ(CountOf(after, "Resynchronization: "), c.runs) << c.name << after;
    EXPECT_EQ(CountOf(after, "Sync start"), c.runs) << c.name << after;
    if (c.runs > 0) {
      EXPECT_NE(after.find(c.reason), std::string::npos) << c.name << after;
    }
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(20s), 0) << c.name;
  }
}

}  // namespace
}  // namespace sdr::test
