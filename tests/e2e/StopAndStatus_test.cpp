// The real service stopping in the middle of root's `--sync`, and what `--status` shows
// the moment `--sync` has returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/Paths.h"
#include "e2e/ServiceFixture.h"
#include "platform/SystemClock.h"
#include "support/ChronyPeer.h"
#include "support/FakeNtpServer.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

// A server that never answers, and tells whether anybody asked it.
class SilentServer {
 public:
  SilentServer() { server_.SetSilent(true); }
  int port() const { return server_.port(); }
  bool Asked() const { return server_.requests() > 0; }

 private:
  FakeNtpServer server_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Root's --sync socket exists a moment after "Service running": waits for it.
bool AdminSyncReady(ServiceProcess& service) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(paths::RuntimeDir() / "sync.sock")) return true;
    service.Drain(50ms);
  }
  return false;
}

// SIGTERM while `--sync` waits on the first of three silent servers: the service ends
// within about a second, asks no further server and leaves the clock alone; `--sync`
// gets its answer (not synchronized) instead of hanging.
TEST(StopAndStatus, AStopEndsARunRootWaitsFor) {
  if (geteuid() != 0) GTEST_SKIP() << "root's --sync socket belongs to the service's user";
  SilentServer first;
  SilentServer second;
  SilentServer third;
  ServiceFixture fixture;
  fixture.SetServers(
      {{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}, {"127.0.0.1", third.port()}});
  fixture.SetOwnServer(FreeLoopbackPort(), false);
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.db().WriteInteger("ConnectionTimeout", 5000);
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:-3.5");
  ASSERT_TRUE(service->WaitFor("Service running", 20s)) << service->Output();
  ASSERT_TRUE(AdminSyncReady(*service)) << service->Output();
  std::int64_t before = 0;
  ASSERT_TRUE(platform::ReadSimulatedOffsetMs(before));

  auto sync = std::async(std::launch::async, [] {
    std::string output;
    return std::make_pair(RunService({"--sync"}, output), output);
  });
  ASSERT_TRUE(service->WaitFor("Sync begin: 127.0.0.1", 20s)) << service->Output();
  service->Drain(300ms);
  const auto stopAt = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0) << service->Output();
  EXPECT_LT(SecondsSince(stopAt), 2.5) << "ended within about a second\n" << service->Output();
  ASSERT_EQ(sync.wait_for(10s), std::future_status::ready) << "--sync got its answer";
  EXPECT_NE(sync.get().first, 0) << "not synchronized";
  EXPECT_TRUE(first.Asked());
  EXPECT_FALSE(second.Asked()) << service->Output();
  EXPECT_FALSE(third.Asked()) << service->Output();
  std::int64_t after = 0;
  ASSERT_TRUE(platform::ReadSimulatedOffsetMs(after));
  EXPECT_EQ(before, after) << "nothing was applied after the stop began";
}

// Each `--sync` that returns has its run in `--status` at once: the status block and the
// run's result are written before the answer goes back.
TEST(StopAndStatus, StatusShowsTheRunAsSoonAsSyncReturns) {
  if (geteuid() != 0) GTEST_SKIP() << "root's --sync socket belongs to the service's user";
  if (auto missing = ChronyPeer::MissingReason()) GTEST_SKIP() << *missing;
  ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  ServiceFixture fixture;
  fixture.SetServers({{"127.0.0.1", chrony.port()}});
  fixture.SetOwnServer(FreeLoopbackPort(), false);
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.CloseDatabase();
  auto service = fixture.StartForeground("simulated:-3.5");
  ASSERT_TRUE(service->WaitFor("Service running", 20s)) << service->Output();
  ASSERT_TRUE(AdminSyncReady(*service)) << service->Output();
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    std::string output;
    ASSERT_EQ(RunService({"--sync"}, output), 0) << output << service->Output();
    ASSERT_EQ(RunService({"--status", "--json"}, output), 0) << output;
    const nlohmann::json status = nlohmann::json::parse(output, nullptr, false);
    ASSERT_FALSE(status.is_discarded()) << output;
    EXPECT_EQ(status["server"], "127.0.0.1") << output;
    EXPECT_EQ(status["lastResult"], 0) << output;
    EXPECT_TRUE(status["correction"].is_string()) << output;
    ASSERT_TRUE(status["lastSync"].is_string()) << output;
    // The offset shown is this run's: the first steps 3.5 s, the later ones almost nothing.
    const double offset = status["offsetSeconds"].get<double>();
    if (run == 0) {
      EXPECT_NEAR(offset, 3.5, 0.1) << output;
    } else {
      EXPECT_LT(std::abs(offset), 0.05) << output;
    }
    service->Drain(1100ms);  // a new second for the next run's time
  }
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(20s), 0) << service->Output();
}

}  // namespace
}  // namespace sdr::test
