/*
 * Tests the status block that the service publishes in a shared file, inside a temporary root.
 * Blocks are written and read in this process with WriteDataEx and ReadDataEx, and in ipc_peer
 * helper processes that report on one line. The file holds the encoded block followed by an 8-byte
 * sequence number. One test maps the file and changes that number directly to simulate a stalled
 * writer. PatternBlock lets a reader tell a block mixed from two writes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "BlockPattern.h"
#include "Peer.h"
#include "ipc/kvMemData.h"
#include "support/TempRoot.h"

namespace sdr::ipc {
namespace {

using test::Peer;
using test::RunPeer;

// Reads the integer after "name=" in a peer's report: for "torn=0 ok=512", "ok" gives 512, since
// stol stops at the space. A missing field gives -1, so a check for 0 or for more than 100 then
// fails.
long Field(const std::string& line, const std::string& name) {
  const auto at = line.find(name + "=");
  if (at == std::string::npos) return -1;
  return std::stol(line.substr(at + name.size() + 1));
}

class MemDataTest : public ::testing::Test {
 protected:
  // Removes the block after every test, so the next test starts as if the service never ran, which
  // ReadFailsWhenTheServiceNeverRan relies on.
  void TearDown() override { DestroyStatusBlock(); }
  test::TempRoot root_;
};

// Two reader processes read while one process writes. Each reader reports how many copies were
// torn, how many were other failures and how many were good. More than 100 good reads per reader,
// and over 1000 writes, show that the reading overlapped the writing.
TEST_F(MemDataTest, WriterAndTwoReaderProcessesNeverSeeATornBlock) {
  Peer writer({"write-blocks", "5000"});
  ASSERT_EQ(writer.ReadLine(), "ready");
  Peer reader1({"read-blocks", "3000"});
  Peer reader2({"read-blocks", "3000"});
  const std::string first = reader1.ReadLine();
  const std::string second = reader2.ReadLine();
  const std::string wrote = writer.ReadLine();
  for (const std::string& line : {first, second}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Field(line, "torn"), 0);
    EXPECT_EQ(Field(line, "other"), 0);
    EXPECT_GT(Field(line, "ok"), 100);
  }
  EXPECT_GT(Field(wrote, "wrote"), 1000) << wrote;
}

TEST_F(MemDataTest, ReadFailsWhenTheServiceNeverRan) {
  StatusBlock block;
  errno = 0;
  EXPECT_FALSE(ReadDataEx(block, 10));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(MemDataTest, ReadFailsAfterTheWriterWasKilledAndANewWriterTakesOver) {
  Peer writer({"write-blocks", "0"});
  ASSERT_EQ(writer.ReadLine(), "ready");
  StatusBlock block;
  ASSERT_TRUE(ReadDataEx(block, 1000));
  EXPECT_TRUE(test::IsPatternBlock(block));

  // SIGKILL gives the writer no chance to clean up, and Wait reports it as 128 + 9.
  writer.Kill(SIGKILL);
  EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
  // The file is still there, possibly in the middle of a write; the reader must still
  // tell that nobody serves it.
  EXPECT_TRUE(std::filesystem::exists(StatusBlockPath()));
  errno = 0;
  EXPECT_FALSE(ReadDataEx(block, 10));
  EXPECT_EQ(errno, ENOENT);
  // The same check from another process, whose errno the peer prints.
  EXPECT_EQ(RunPeer({"read-once", "10"}), "errno=" + std::to_string(ENOENT));

  // A service started again publishes afresh.
  StatusBlock fresh;
  ASSERT_TRUE(fresh.SetServerUtf8("pool.ntp.org"));
  fresh.offset = -0.25;
  // A writer in this process takes over the file the killed one left, and a fresh process reads
  // its block.
  ASSERT_TRUE(WriteDataEx(fresh, 1000));
  EXPECT_EQ(RunPeer({"read-once", "10"}), "ok pool.ntp.org");
}

TEST_F(MemDataTest, DestroyEndsReadingAndKeepsNothingBehind) {
  StatusBlock written;
  ASSERT_TRUE(written.SetServerUtf8("ntp.example.org"));
  written.offset = 0.125;
  written.delay = 0.031;
  written.lastSynchronized = 46000.5;
  ASSERT_TRUE(WriteDataEx(written, 1000));
  StatusBlock read;
  ASSERT_TRUE(ReadDataEx(read, 10));
  EXPECT_EQ(read, written);

  // After destroying the block, the file is gone and a read fails with ENOENT, the same as before
  // any write.
  DestroyStatusBlock();
  EXPECT_FALSE(std::filesystem::exists(StatusBlockPath()));
  EXPECT_FALSE(ReadDataEx(read, 10));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(MemDataTest, FileHoldsTheBlockByteForByteWithModeAndOwner) {
  StatusBlock written;
  ASSERT_TRUE(written.SetServerUtf8("time.example"));
  written.offset = 1.5;
  written.nextSynchronization = 46001.25;
  ASSERT_TRUE(WriteDataEx(written, 1000));

  struct stat st {};
  ASSERT_EQ(stat(StatusBlockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::ifstream in(StatusBlockPath(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The 8 bytes after the encoded block hold the sequence number that the stalled-write test
  // changes, so the file is that much longer than the block.
  ASSERT_EQ(bytes.size(), kStatusBlockSize + 8);
  const StatusBlockBytes expected = EncodeStatusBlock(written);
  EXPECT_EQ(bytes.substr(0, kStatusBlockSize), std::string(expected.begin(), expected.end()));
}

// One increment makes the sequence odd, as during a write, so the reader retries until its 10 ms
// limit and fails with ETIMEDOUT. A second increment makes it even again, and the same read then
// succeeds.
TEST_F(MemDataTest, ReaderGivesUpAtItsTimeOutWhileAWriteSeemsStuck) {
  ASSERT_TRUE(WriteDataEx(test::PatternBlock(1), 1000));
  // Make the sequence odd, as if the writer stopped in the middle of a write.
  const int fd = open(StatusBlockPath().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, kStatusBlockSize + 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* sequence = reinterpret_cast<std::uint64_t*>(static_cast<char*>(map) + kStatusBlockSize);
  // atomic_ref, because ReadDataEx in this process reads the same mapped word.
  std::atomic_ref<std::uint64_t>(*sequence).fetch_add(1);

  StatusBlock block;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadDataEx(block, 10));
  EXPECT_EQ(errno, ETIMEDOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(10));
  EXPECT_LT(took, std::chrono::seconds(5));

  std::atomic_ref<std::uint64_t>(*sequence).fetch_add(1);
  EXPECT_TRUE(ReadDataEx(block, 10));
  munmap(map, kStatusBlockSize + 8);
  close(fd);
}

// With a time-out of 0, the writer may not wait at all, yet all 19,998 writes must succeed while
// two processes keep reading. The readers must still see no torn block.
TEST_F(MemDataTest, ReadersNeverHoldTheWriterUp) {
  ASSERT_TRUE(WriteDataEx(test::PatternBlock(1), 1000));
  Peer reader1({"read-blocks", "2000"});
  Peer reader2({"read-blocks", "2000"});
  // A writer that may not wait at all still gets through every time.
  for (std::uint64_t n = 2; n < 20000; ++n) {
    ASSERT_TRUE(WriteDataEx(test::PatternBlock(n), 0)) << n;
  }
  EXPECT_EQ(Field(reader1.ReadLine(), "torn"), 0);
  EXPECT_EQ(Field(reader2.ReadLine(), "torn"), 0);
}

// Only runs as root. The root folder is opened to 0755 so that user nobody can reach the file and
// only its 0644 mode decides. Nobody may read it but gets EACCES when opening it for writing and
// from WriteDataEx, and root's block stays unchanged.
TEST_F(MemDataTest, AnotherUserMayReadTheBlockButNeverWriteIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a part as nobody";
  // Let nobody reach the runtime folder, so only the modes of the objects decide.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  StatusBlock written;
  ASSERT_TRUE(written.SetServerUtf8("root.example"));
  ASSERT_TRUE(WriteDataEx(written, 1000));

  EXPECT_EQ(RunPeer({"--as-nobody", "read-once", "10"}), "ok root.example");
  EXPECT_EQ(RunPeer({"--as-nobody", "open-write", StatusBlockPath().string()}),
            "errno=" + std::to_string(EACCES));
  EXPECT_EQ(RunPeer({"--as-nobody", "write-once", "intruder"}), "errno=" + std::to_string(EACCES));

  StatusBlock read;
  ASSERT_TRUE(ReadDataEx(read, 10));
  EXPECT_EQ(read, written);
}

}  // namespace
}  // namespace sdr::ipc
