// Failures the service meets while it runs, induced from outside as they happen in the
// field (another program damages a table, the process runs out of descriptors): each
// ends in order, and what keeps running keeps working.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/Paths.h"
#include "e2e/ServiceFixture.h"
#include "e2e/SharedFileTools.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "ipc/Requests.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "failure paths";

void ExpectNoAbort(const std::string& output) {
  EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
}

class FailurePaths : public ::testing::Test {
 protected:
  // The service with its own server on a port of its own (off unless `ownServer`), no
  // automatic synchronization and a manual password; the test keeps no connection.
  void Start(bool ownServer, std::vector<std::string> environment = {}) {
    fixture_.SetServers({{"127.0.0.1", FreeLoopbackPort()}});
    port_ = FreeLoopbackPort();
    fixture_.SetOwnServer(port_, ownServer);
    fixture_.db().WriteBool("AutoSynchronize", false);
    fixture_.db().SetManualPassword(kPassword);
    fixture_.CloseDatabase();
    file_ = paths::DatabaseFile();
    service_ = fixture_.StartForeground("simulated:0", std::move(environment));
    ASSERT_TRUE(service_->WaitFor("Service running", 20s)) << service_->Output();
    // Ready once the named events and the manual-synchronization socket exist.
    std::string status;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!(std::filesystem::exists(ipc::ManualSyncPipePath()) &&
             RunService({"--status"}, status) == 0)) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << status << service_->Output();
      service_->Drain(50ms);
    }
  }

  void Sql(const std::string& statement) {
    EXPECT_EQ(SqliteTool(file_, statement), "") << statement;
  }

  ServiceFixture fixture_;
  int port_ = 0;
  std::filesystem::path file_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(FailurePaths, ADatabaseFailureUnderTheWaitLoopEndsTheServiceWithCodeOne) {
  Start(false);
  Sql("ALTER TABLE Config RENAME TO Config_x");
  // The configuration program's "status changed": the loop reads the schedule anew.
  ASSERT_TRUE(ipc::SetNamedEvent(ipc::kStatusChangedEvent));
  const int code = service_->Wait(20s);
  EXPECT_EQ(code, 1) << "-1: still running after 20 s; 134: aborted\n" << service_->Output();
  ExpectNoAbort(service_->Output());
  std::string status;
  EXPECT_EQ(RunService({"--status"}, status), 3) << status;
  EXPECT_FALSE(std::filesystem::exists(ipc::ManualSyncPipePath()))
      << "the manual-synchronization socket is left behind";
}

TEST_F(FailurePaths, AStoreErrorWhileCheckingThePasswordLeavesTheQueueServing) {
  Start(false);
  Sql("ALTER TABLE Config RENAME TO Config_x");
  const ManualSyncAnswer refused = CallManualSync(kPassword, *service_, 20s);
  ASSERT_TRUE(refused.inTime) << "a request with the settings table gone hangs";
  if (refused.replied) {
    EXPECT_NE(refused.code, 0) << "no synchronization without a checked password";
  }

  Sql("ALTER TABLE Config_x RENAME TO Config");
  const ManualSyncAnswer accepted = CallManualSync(kPassword, *service_, 20s);
  ASSERT_TRUE(accepted.inTime) << service_->Output();
  EXPECT_TRUE(accepted.replied) << "errno " << accepted.error
                                << " (2: the queue thread has ended)\n"
                                << service_->Output();
  EXPECT_NE(accepted.code, ipc::kSyncResultWrongPassword) << "the password was not checked";

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0) << service_->Output();
  ExpectNoAbort(service_->Output());
}

// The server-log writer opens its own connection after the server's socket is bound.
// Its open is made to fail by leaving the process exactly the descriptors for the
// server's connection and socket: the socket must not stay bound to a server that no
// longer runs.
TEST_F(FailurePaths, AServerLogWriterThatCannotOpenTheFileLeavesThePortFree) {
  Start(false);
  const pid_t pid = service_->pid();
  std::set<int> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  // The three lowest free numbers: the server's database, its WAL, its socket.
  int third = -1;
  for (int fd = 0, found = 0; found < 3; ++fd) {
    if (open.count(fd) == 0) {
      ++found;
      third = fd;
    }
  }
  rlimit original{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(third + 1);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  fixture_.db().WriteBool("UseNtpServer", true);
  fixture_.CloseDatabase();
  std::size_t from = service_->Output().size();
  // A sanitizer build probes memory through a pipe, which the tight limit refuses: the
  // vptr check then takes a fresh object (the server's thread, the writer's exception) for
  // a bad one and ends the process. Whether it probes depends on its cache of types seen,
  // so it may happen at the server's start or later. Only a build without sanitizers can
  // tell.
  const auto sanitizerGaveUp = [&] {
    return service_->Output().find("invalid vptr", from) != std::string::npos;
  };
  ASSERT_TRUE(ipc::SetNamedEvent(ipc::kServerSettingsChangedEvent));
  if (!service_->WaitFor("NTP server running", 20s, from) && sanitizerGaveUp()) {
    GTEST_SKIP() << "the sanitizer cannot work under the descriptor limit\n"
                 << service_->Output().substr(from);
  }
  ASSERT_NE(service_->Output().find("NTP server running", from), std::string::npos)
      << "the limit already stopped the server's own connection\n"
      << service_->Output().substr(from);
  service_->Drain(500ms);
  ASSERT_EQ(service_->Output().find("NTP server Bind:", from), std::string::npos)
      << "the limit stopped the bind, not the log writer\n"
      << service_->Output().substr(from);
  bool freed = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!freed && std::chrono::steady_clock::now() < end) {
    freed = UdpPortFree(port_);
    if (!freed) service_->Drain(100ms);
  }
  EXPECT_TRUE(freed) << "the port stays bound after the server-log writer failed\n"
                     << service_->Output().substr(from);

  // With descriptors to spare again, the next start binds the same port and serves.
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0) << "the service has ended\n"
                                                                << service_->Output().substr(from);
  const std::size_t again = service_->Output().size();
  if (sanitizerGaveUp()) {
    GTEST_SKIP() << "the sanitizer cannot work under the descriptor limit\n"
                 << service_->Output().substr(from);
  }
  ASSERT_TRUE(ipc::SetNamedEvent(ipc::kServerSettingsChangedEvent))
      << "the service has ended\n"
      << service_->Output().substr(from);
  from = again;
  ASSERT_TRUE(service_->WaitFor("NTP server start", 20s, from)) << service_->Output();
  bool answered = false;
  for (int i = 0; i < 20 && !answered; ++i) {
    answered = NtpAnswers(port_, 250);
    service_->Drain(50ms);
  }
  EXPECT_TRUE(answered) << service_->Output().substr(from);
  EXPECT_EQ(service_->Output().find("NTP server Bind:", from), std::string::npos)
      << service_->Output().substr(from);

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30s), 0) << service_->Output();
  ExpectNoAbort(service_->Output());
}

}  // namespace
}  // namespace sdr::test
