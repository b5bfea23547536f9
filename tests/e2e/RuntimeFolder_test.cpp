// The real service and `--status` on a runtime folder or status block of another user
// (uid 65534 here): refused with a line that names the owner. And modes someone loosened
// in the data folder are set back at the start, each with a line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/Paths.h"
#include "e2e/ServiceFixture.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "ipc/kvIpc.h"
#include "ipc/kvMemData.h"
#include "platform/Session.h"

namespace sdr::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 65534;

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RuntimeFolder, AFolderOfAnotherUserIsRefusedWithAClearLine) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
  ServiceFixture fixture;
  const auto runtime = paths::RuntimeDir();
  std::filesystem::create_directories(runtime);
  ASSERT_EQ(chown(runtime.c_str(), kOtherUser, kOtherUser), 0);
  const std::string line = "Runtime folder " + runtime.string() +
                           " is owned by user 65534 (nobody), not by the service's user or "
                           "root: refused";

  auto service = fixture.StartForeground("simulated:0");
  EXPECT_EQ(service->Wait(20s), 1) << service->Output();
  EXPECT_NE(service->Output().find(line), std::string::npos) << service->Output();
  EXPECT_EQ(service->Output().find("Service running"), std::string::npos) << service->Output();

  std::string status;
  EXPECT_EQ(RunService({"--status"}, status), 1) << status;
  EXPECT_NE(status.find(line), std::string::npos) << status;

  // The owner's squatted event and socket: the programs neither set the one nor call the
  // other, where a password would go.
  const auto event = ipc::NamedEventPath(ipc::kStatusChangedEvent);
  ASSERT_EQ(mkfifo(event.c_str(), 0666), 0);
  const int reader = open(event.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = ipc::ManualSyncPipePath().string();
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  for (const std::string& path : {event.string(), socketPath}) {
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
  }
  EXPECT_FALSE(ipc::SetNamedEvent(ipc::kStatusChangedEvent));
  EXPECT_EQ(errno, EPERM);
  const std::uint8_t request[4] = {};
  std::uint8_t reply[4] = {};
  EXPECT_FALSE(ipc::CallPipe(ipc::ManualSyncPipePath(), request, 0, reply));
  EXPECT_EQ(errno, EPERM);
  close(listener);
  close(reader);
}

// A block written by root and given to another user afterwards: a forgery as far as
// anybody can tell, in a folder that is in order.
TEST(RuntimeFolder, AStatusBlockOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the block to another user needs root";
  ServiceFixture fixture;
  ipc::StatusBlock block;
  block.offset = 0.25;
  ASSERT_TRUE(ipc::WriteDataEx(block));
  const auto path = ipc::StatusBlockPath();
  ipc::StatusBlock read;
  ASSERT_TRUE(ipc::ReadDataEx(read));
  ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);

  std::string status;
  EXPECT_EQ(RunService({"--status"}, status), 1) << status;
  EXPECT_NE(status.find("Status block " + path.string() +
                        " is owned by user 65534, not by the service's user or root: refused"),
            std::string::npos)
      << status;
  ipc::DestroyStatusBlock();
}

TEST(RuntimeFolder, LoosenedModesOfTheDataFolderAreSetBackAtTheStart) {
  ServiceFixture fixture;
  fixture.CloseDatabase();
  const auto data = paths::DataDir();
  const auto database = paths::DatabaseFile();
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(chmod(database.c_str(), 0644), 0);
  // Another user's program may have made the runtime folder open to all.
  const auto runtime = platform::EnsureRuntimeDir();
  ASSERT_EQ(chmod(runtime.c_str(), 0777), 0);

  auto service = fixture.StartForeground("simulated:0");
  EXPECT_TRUE(service->WaitFor(
      "Data folder " + data.string() + " was open to other users (0755): set to 0700", 20s))
      << service->Output();
  EXPECT_TRUE(service->WaitFor(
      "File " + database.string() + " was open to other users (0644): set to 0600", 5s))
      << service->Output();
  EXPECT_TRUE(service->WaitFor("Service running", 20s)) << service->Output();
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(database), 0600u);
  EXPECT_EQ(ModeOf(runtime), 0755u);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->Output();
}

}  // namespace
}  // namespace sdr::test
