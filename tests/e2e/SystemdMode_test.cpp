// SdrService started the way systemd starts it: a notification socket in the
// environment, no terminal. It reports its states and logs to standard error (the
// journal) as well as to its event log.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/EventLogReader.h"
#include "e2e/ServiceFixture.h"
#include "support/ChronyPeer.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

// The notification socket systemd would hand the service.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  // Collects messages until one contains `text` or the time-out passed.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& message : messages_) {
        if (message.find(text) != std::string::npos) return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        char buffer[512];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) messages_.emplace_back(buffer, static_cast<std::size_t>(n));
      }
    }
    return false;
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> messages_;
};

TEST(SystemdMode, ReportsItsStatesAndLogsToTheJournal) {
  ServiceFixture fixture;
  fixture.SetOwnServer(FreeLoopbackPort());
  fixture.db().WriteBool("AutoSynchronize", false);
  NotifySocket notify(fixture.root().path() / "notify");
  ASSERT_TRUE(notify.bound());

  ServiceProcess service({}, false,
                         {"SUNDREL_CLOCK=simulated:0",
                          "NOTIFY_SOCKET=" + (fixture.root().path() / "notify").string()});
  ASSERT_TRUE(notify.WaitFor("READY=1", 20s)) << service.Output();
  EXPECT_EQ(notify.messages().front(), "STATUS=Starting");
  // Standard error is the journal: the log lines are there, the menu is not.
  ASSERT_TRUE(service.WaitFor("NTP server running", 10s)) << service.Output();
  EXPECT_NE(service.Output().find("Service running"), std::string::npos);
  EXPECT_EQ(service.Output().find("SUNDREL CONSOLE"), std::string::npos);

  service.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 10s));
  EXPECT_TRUE(notify.WaitFor("STATUS=Stopped", 20s));
  EXPECT_EQ(service.Wait(30s), 0) << service.Output();
  const auto lines = EventLogLines(paths::DatabaseFile());
  EXPECT_EQ(lines.back(), "Process stopped");
}

// A second service on the same root (a person's --foreground, or a unit started twice)
// is refused before it logs that it runs or tells systemd it is ready, and the line names
// the process that serves the root; the first one goes on.
TEST(SystemdMode, ASecondServiceOnOneRootIsRefusedBeforeItRuns) {
  ServiceFixture fixture;
  fixture.SetOwnServer(FreeLoopbackPort());
  fixture.db().WriteBool("AutoSynchronize", false);
  fixture.CloseDatabase();
  auto first = fixture.StartForeground("simulated:0");
  ASSERT_TRUE(first->WaitFor("NTP server running", 20s)) << first->Output();

  NotifySocket notify(fixture.root().path() / "notify");
  ASSERT_TRUE(notify.bound());
  ServiceProcess second({}, false,
                        {"SUNDREL_CLOCK=simulated:0",
                         "NOTIFY_SOCKET=" + (fixture.root().path() / "notify").string()});
  EXPECT_EQ(second.Wait(60s), 1) << second.Output();
  EXPECT_NE(second.Output().find("Service already running (process " +
                                 std::to_string(first->pid()) + ")"),
            std::string::npos)
      << second.Output();
  EXPECT_EQ(second.Output().find("Service running"), std::string::npos) << second.Output();
  EXPECT_FALSE(notify.WaitFor("READY=1", 1s));

  // The first still owns its objects: it answers and stops in order.
  std::string status;
  EXPECT_EQ(RunService({"--status"}, status), 0) << status;
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(60s), 0) << first->Output();
  const auto lines = EventLogLines(paths::DatabaseFile());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Service running"), 1)
      << testing::PrintToString(lines);
}

}  // namespace
}  // namespace sdr::test
