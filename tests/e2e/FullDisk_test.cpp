// The data folder on a full file system: a synchronization that stepped the clock has
// happened, whatever becomes of its record.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Paths.h"
#include "e2e/EventLogReader.h"
#include "e2e/ServiceFixture.h"
#include "e2e/SharedFileTools.h"
#include "ipc/Catalogue.h"
#include "platform/SystemClock.h"
#include "support/ChronyPeer.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

// A small tmpfs mounted over a folder, its former content copied in; unmounted at the end
// (lazily, so a file still open cannot keep it).
class SmallFileSystem {
 public:
  bool Mount(const std::filesystem::path& folder, const std::string& size, std::string& error) {
    const std::filesystem::path keep = folder.string() + ".before";
    std::error_code ec;
    std::filesystem::copy(folder, keep, std::filesystem::copy_options::recursive, ec);
    if (ec) {
      error = "copy: " + ec.message();
      return false;
    }
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0) {
      error = std::string("mount: ") + std::strerror(errno);
      return false;
    }
    folder_ = folder;
    std::filesystem::copy(keep, folder, std::filesystem::copy_options::recursive, ec);
    if (ec) {
      error = "copy back: " + ec.message();
      return false;
    }
    return true;
  }
  // Takes every free byte: the next write that needs space fails with ENOSPC.
  void Fill() {
    std::ofstream filler(folder_ / "filler", std::ios::binary);
    const std::vector<char> block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  ~SmallFileSystem() {
    if (!folder_.empty()) umount2(folder_.c_str(), MNT_DETACH);
  }

 private:
  std::filesystem::path folder_;
};

// Counts the datagrams that reach a loopback port: a server that must not be asked.
class ListeningPort {
 public:
  ListeningPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ListeningPort() { close(fd_); }
  int port() const { return port_; }
  bool Received() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(FullDisk, AStepIsASuccessThoughItsRecordCannotBeWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  if (auto missing = ChronyPeer::MissingReason()) GTEST_SKIP() << *missing;
  ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  ListeningPort second;

  ServiceFixture fixture;
  fixture.SetServers({{"127.0.0.1", chrony.port()}, {"127.0.0.1", second.port()}});
  fixture.SetOwnServer(FreeLoopbackPort(), false);
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.db().SetManualPassword("full disk");
  fixture.CloseDatabase();
  SmallFileSystem disk;
  ASSERT_TRUE(disk.Mount(paths::DataDir(), "2m", error)) << error;

  auto service = fixture.StartForeground("simulated:-3.5");
  ASSERT_TRUE(service->WaitFor("Service running", 20s)) << service->Output();
  std::string status;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!(std::filesystem::exists(ipc::ManualSyncPipePath()) &&
           RunService({"--status"}, status) == 0)) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << status << service->Output();
    service->Drain(50ms);
  }
  disk.Fill();
  const std::size_t before = service->Output().size();

  const ManualSyncAnswer answer = CallManualSync("full disk", *service, 40s);
  ASSERT_TRUE(answer.replied) << service->Output();
  EXPECT_EQ(answer.code, 0) << "the clock was set: the run succeeded\n" << service->Output();
  std::int64_t offsetMs = 9999;
  ASSERT_TRUE(platform::ReadSimulatedOffsetMs(offsetMs));
  EXPECT_LT(std::llabs(offsetMs), 50) << "stepped to chronyd's time";
  EXPECT_FALSE(second.Received()) << "no further server is asked after a step";

  // The lost record is one line, not one per write, naming the database's refusal (on the
  // console; the event log's own refusal repeats it in parentheses).
  service->Drain(500ms);
  const std::string output = service->Output().substr(before);
  std::size_t lines = 0;
  for (std::size_t at = output.find("\nSync Database: "); at != std::string::npos;
       at = output.find("\nSync Database: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << output;
  EXPECT_NE(output.find("Time synchronized with: 127.0.0.1"), std::string::npos) << output;

  // The status still shows the new synchronization.
  bool shown = false;
  for (int i = 0; i < 50 && !shown; ++i) {
    RunService({"--status"}, status);
    shown = status.find("Server: 127.0.0.1") != std::string::npos;
    if (!shown) service->Drain(100ms);
  }
  EXPECT_TRUE(shown) << status;
  // And what the database could not record: the run's result, stratum and correction.
  EXPECT_NE(status.find("Last result: 0 (synchronized)"), std::string::npos) << status;
  EXPECT_NE(status.find("Correction: stepped"), std::string::npos) << status;
  EXPECT_EQ(status.find("Stratum: 0\n"), std::string::npos) << status;

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->Output();
}

// The data folder already full when the service starts (a boot on a full disk): it still
// starts, synchronizes and serves with what it can read, and writes again once there is
// room.
TEST(FullDisk, AServiceStartedOnAFullDiskSynchronizesAndServes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  if (auto missing = ChronyPeer::MissingReason()) GTEST_SKIP() << *missing;
  ChronyPeer chrony;
  std::string error;
  ASSERT_TRUE(chrony.Start(error)) << error;
  const int ownPort = FreeLoopbackPort();

  ServiceFixture fixture;
  fixture.SetServers({{"127.0.0.1", chrony.port()}});
  fixture.SetOwnServer(ownPort, true);
  fixture.CloseDatabase();
  SmallFileSystem disk;
  ASSERT_TRUE(disk.Mount(paths::DataDir(), "2m", error)) << error;
  disk.Fill();

  auto service = fixture.StartForeground("simulated:-3.5");
  ASSERT_TRUE(service->WaitFor("Time synchronized with: 127.0.0.1", 30s)) << service->Output();
  std::int64_t offsetMs = 9999;
  ASSERT_TRUE(platform::ReadSimulatedOffsetMs(offsetMs));
  EXPECT_LT(std::llabs(offsetMs), 50) << "stepped to chronyd's time";
  // The own server answers a real client.
  std::string log;
  const std::optional<double> measured = ChronyPeer::OneShotOffset("127.0.0.1", ownPort, log);
  EXPECT_TRUE(measured.has_value()) << log << service->Output();
  std::string status;
  EXPECT_EQ(RunService({"--status"}, status), 0) << status;
  EXPECT_NE(status.find("Last result: 0 (synchronized)"), std::string::npos) << status;

  // Room again: within seconds the lines reach the event log again.
  std::filesystem::remove(paths::DataDir() / "filler");
  bool written = false;
  for (int i = 0; i < 30 && !written; ++i) {
    ASSERT_EQ(RunService({"--sync"}, status), 0) << status << service->Output();
    const std::vector<std::string> lines = EventLogLines(paths::DatabaseFile());
    written = std::find(lines.begin(), lines.end(), "Command line: synchronization requested") !=
              lines.end();
    if (!written) service->Drain(1s);
  }
  EXPECT_TRUE(written) << service->Output();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->Output();
  const std::vector<std::string> lines = EventLogLines(paths::DatabaseFile());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Service stopped"), lines.end())
      << "written once there was room again";
}

}  // namespace
}  // namespace sdr::test
