// The real SdrService in its foreground mode on a private root with the simulated
// clock, against real peers on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e/EventLogReader.h"
#include "e2e/ServiceFixture.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "ipc/kvMemData.h"
#include "platform/SystemClock.h"
#include "support/ChronyPeer.h"
#include "support/FakeNtpServer.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

bool StartChrony(ChronyPeer& chrony) {
  if (auto missing = ChronyPeer::MissingReason()) {
    ADD_FAILURE() << *missing;
    return false;
  }
  std::string error;
  if (!chrony.Start(error)) {
    ADD_FAILURE() << error;
    return false;
  }
  return true;
}

std::int64_t SimulatedOffsetMs() {
  std::int64_t offset = 0;
  EXPECT_TRUE(platform::ReadSimulatedOffsetMs(offset));
  return offset;
}

std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line,
                    std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

class ServiceForeground : public ::testing::Test {
 protected:
  ServiceFixture fixture;
};

TEST_F(ServiceForeground, FirstSynchronizationAboutASecondAfterStartSetsTheClock) {
  ChronyPeer chrony;
  ASSERT_TRUE(StartChrony(chrony));
  fixture.SetServers({{"127.0.0.1", chrony.port()}});
  fixture.SetOwnServer(FreeLoopbackPort());

  const auto started = std::chrono::steady_clock::now();
  auto service = fixture.StartForeground("simulated:2.5");
  ASSERT_TRUE(service->WaitFor("Time synchronized with: 127.0.0.1", 20s)) << service->Output();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 900ms) << "the first run waits about one second";
  EXPECT_LT(took, 10s);

  // chronyd serves this machine's time; the simulated clock was 2.5 s ahead.
  EXPECT_LE(std::llabs(SimulatedOffsetMs()), 5) << service->Output();
  const double offset = fixture.db().ReadFloat("LastOffset", 0);
  EXPECT_NEAR(offset, -2.5, 0.01);
  EXPECT_EQ(fixture.db().ReadString("LastServer", ""), "127.0.0.1");
  const double last = fixture.db().ReadFloat("LastSynchronized", 0);
  EXPECT_GT(last, 40000.0);

  // The main loop publishes the new values once the status-changed event arrived.
  std::string status;
  for (int i = 0; i < 50; ++i) {
    RunService({"--status"}, status);
    if (status.find("127.0.0.1") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(status.find("Server: 127.0.0.1"), std::string::npos) << status;
  // The console shows the stored offset in milliseconds.
  const auto at = status.find("Offset: ");
  ASSERT_NE(at, std::string::npos) << status;
  EXPECT_NEAR(std::stod(status.substr(at + 8)), offset * 1000.0, 0.01) << status;
  EXPECT_NE(status.find("ms", at), std::string::npos) << status;
  EXPECT_EQ(status.find("deactivated"), std::string::npos) << status;
  // The first run after the start steps, and says so.
  EXPECT_NE(status.find("Correction: stepped"), std::string::npos) << status;
  EXPECT_EQ(fixture.db().ReadString("LastCorrection", ""), "stepped");
  std::string json;
  RunService({"--status", "--json"}, json);
  EXPECT_EQ(nlohmann::json::parse(json, nullptr, false)["correction"], "stepped") << json;

  ipc::StatusBlock block;
  ASSERT_TRUE(ipc::ReadDataEx(block, 100));
  EXPECT_DOUBLE_EQ(block.lastSynchronized, last) << "the block and LastSynchronized agree";
  EXPECT_NEAR(block.offset, offset, 1e-12);
  EXPECT_NEAR(block.nextSynchronization - block.lastSynchronized, 60.0 / 1440.0, 1e-6);

  int timeLogRecords = 0;
  fixture.db().WithConnection([&](store::sqlite::Connection& c) {
    auto statement = c.Prepare("SELECT COUNT(*), MIN(SERVER), MIN(CORRECTION) FROM TimeLog");
    ASSERT_TRUE(statement.Step());
    timeLogRecords = statement.Int(0);
    EXPECT_EQ(statement.Text(1), "127.0.0.1");
    EXPECT_EQ(statement.Text(2), "stepped") << "the record says how the offset was applied";
  });
  EXPECT_EQ(timeLogRecords, 1);

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
}

TEST_F(ServiceForeground, NamedEventsManualRequestsAndAnOrderlyStop) {
  ChronyPeer chrony;
  ASSERT_TRUE(StartChrony(chrony));
  fixture.SetServers({{"127.0.0.1", chrony.port()}});
  fixture.SetOwnServer(FreeLoopbackPort());
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.db().SetManualPassword("s3cret pässword");

  auto service = fixture.StartForeground("simulated:0.5");
  ASSERT_TRUE(service->WaitFor("NTP server running", 20s)) << service->Output();
  std::string status;
  for (int i = 0; i < 50 && RunService({"--status"}, status) != 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(status.find("Next sync: deactivated"), std::string::npos) << status;

  // Manual requests from another process over the socket.
  auto call = [](std::span<const std::uint8_t> request, std::int32_t& code) {
    std::array<std::uint8_t, 4> reply{};
    const bool ok = ipc::CallPipe(ipc::ManualSyncPipePath(), request, 5000, reply);
    if (ok) code = *ipc::DecodeSyncReply(reply);
    return ok;
  };
  std::int32_t code = -1;
  ASSERT_TRUE(call(*ipc::EncodePasswordRequest("wrong"), code));
  EXPECT_EQ(code, 7);
  ASSERT_TRUE(call(*ipc::EncodePasswordRequest("s3cret pässword"), code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(service->WaitFor("Time synchronized with: 127.0.0.1", 10s));
  const std::vector<std::uint8_t> wrongSize(100, 1);
  std::array<std::uint8_t, 4> reply{};
  EXPECT_FALSE(ipc::CallPipe(ipc::ManualSyncPipePath(), wrongSize, 5000, reply))
      << "a 100-byte request gets no reply";
  EXPECT_TRUE(service->WaitFor("IPC: wrong request 100 bytes", 5s));

  // Status changed (the configuration program's way): the block is published anew.
  fixture.db().WriteString("LastServer", "changed.example");
  ASSERT_TRUE(ipc::SetNamedEvent(ipc::kStatusChangedEvent));
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    RunService({"--status"}, status);
    seen = status.find("changed.example") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << status;

  // Own-server settings changed: switched off, the server stops.
  fixture.db().WriteBool("UseNtpServer", false);
  ASSERT_TRUE(ipc::SetNamedEvent(ipc::kServerSettingsChangedEvent));
  EXPECT_TRUE(service->WaitFor("NTP server stopped", 10s)) << service->Output();

  service->Signal(SIGTERM);
  ASSERT_EQ(service->Wait(30s), 0) << service->Output();
  const auto lines = EventLogLines(paths::DatabaseFile());
  const std::size_t pending = IndexOf(lines, "Service stop pending");
  const std::size_t sync = IndexOf(lines, "Sync stop", pending);
  const std::size_t server = IndexOf(lines, "NTP server stop", sync);
  const std::size_t retention = IndexOf(lines, "AutoDelete stop", server);
  const std::size_t stopped = IndexOf(lines, "Service stopped", retention);
  EXPECT_LT(stopped, lines.size()) << "stop pending, then the three tasks in order, then stopped";
  EXPECT_EQ(lines.back(), "Process stopped");
  EXPECT_FALSE(ipc::SetNamedEvent(ipc::kStatusChangedEvent)) << "the events are gone";
  EXPECT_EQ(RunService({"--status"}, status), 3) << "not running";
  EXPECT_NE(status.find("not running"), std::string::npos) << status;
}

// A server list that fails: retried a minute after the first failures, then after 2, 4 ...
// minutes (the minute shortened twentyfold through the tests' wait seam: 3 s). The
// failure's lines are written once for the whole outage, and its end is one line with
// since when and how many attempts.
TEST_F(ServiceForeground, AFailingServerListIsRetriedWithBackOffAndOneLinePerKind) {
  const int deadPort = FreeLoopbackPort();  // nothing listens: refused at once
  fixture.SetServers({{"127.0.0.1", deadPort}});
  fixture.SetOwnServer(FreeLoopbackPort(), false);
  auto service = fixture.StartForeground("simulated:0", {"SUNDREL_WAIT_SCALE=0.05"});
  ASSERT_TRUE(service->WaitFor("Sync not possible", 20s)) << service->Output();
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::size_t from = service->Output().size();
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(service->WaitFor("Sync start", 60s, from)) << service->Output();
    starts.push_back(std::chrono::steady_clock::now());
    from = service->Output().find("Sync start", from) + 1;
  }
  // Gaps from the end of one failed run to the next start: about 3, 6 s (each run takes
  // the pause of a second after its server).
  const auto gap = [&](std::size_t i) {
    return std::chrono::duration<double>(starts[i + 1] - starts[i]).count();
  };
  EXPECT_GT(gap(1), gap(0) + 1.5) << "the wait grows: " << gap(0) << " s, then " << gap(1);

  // The server comes up: the next retry synchronizes and ends the outage.
  FakeNtpServer server(0, {}, "127.0.0.1", deadPort);
  ASSERT_TRUE(server.bound());
  ASSERT_TRUE(service->WaitFor("Sync servers reachable again: no server reachable since ", 60s))
      << service->Output();
  const std::string output = service->Output();
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = output.find(line); at != std::string::npos;
         at = output.find(line, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("Sync not possible"), 1u) << output;
  EXPECT_EQ(count("Sync RecvBufferEx: Connection refused"), 1u) << output;
  EXPECT_GE(count("Sync start"), 4u) << output;
  EXPECT_NE(output.find(" attempts"), std::string::npos) << output;
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
}

}  // namespace
}  // namespace sdr::test
