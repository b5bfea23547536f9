#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "StoreTestSupport.h"

extern char** environ;

namespace sdr::store::test {
namespace {

using ConcurrencyTest = StoreTest;

pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A root in memory (tmpfs) for the given case: the case is about locking and
// lost writes between processes, which work alike there, while 20,000 durable
// commits on a shared disk would take minutes. Falls back to the disk root.
class MemoryRoot {
 public:
  MemoryRoot() {
    std::string pattern = "/dev/shm/sdr.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    const char* previous = std::getenv("SUNDREL_ROOT");
    previous_ = previous != nullptr ? previous : "";
    setenv("SUNDREL_ROOT", path_.c_str(), 1);
  }
  ~MemoryRoot() {
    if (path_.empty()) return;
    setenv("SUNDREL_ROOT", previous_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  MemoryRoot(const MemoryRoot&) = delete;
  MemoryRoot& operator=(const MemoryRoot&) = delete;

 private:
  std::filesystem::path path_;
  std::string previous_;
};

TEST_F(ConcurrencyTest, TwoProcessesWriteTheSameFileWithoutLockErrorsOrLoss) {
  static constexpr int kAppends = 20000;
  static constexpr int kSettings = 3000;
  MemoryRoot memory;
  { TSdrDataBase create; }  // the children meet an existing file
  // Both programs start at once: one appends log records (each with its
  // log-time setting), the other writes and reads settings.
  const pid_t appender = Start({SDR_STORE_CHILD, "append", std::to_string(kAppends)});
  const pid_t writer = Start({SDR_STORE_CHILD, "settings", std::to_string(kSettings)});
  EXPECT_EQ(Wait(writer), 0) << "see the child's message above";
  EXPECT_EQ(Wait(appender), 0) << "see the child's message above";

  TSdrDataBase db;
  EXPECT_EQ(CountRows(db, "EventLog"), kAppends);
  db.WithConnection([](sqlite::Connection& c) {
    auto q = c.Prepare("SELECT count(DISTINCT ID), count(DISTINCT EVENT) FROM EventLog");
    q.Step();
    EXPECT_EQ(q.Int64(0), kAppends);
    EXPECT_EQ(q.Int64(1), kAppends);
  });
  EXPECT_NEAR(db.ReadFloat("LastEventLogTime", 0), 46000.0 + (kAppends - 1) / 86400.0, 1e-9);
  for (int k = 0; k < 50; ++k) {
    EXPECT_EQ(db.ReadInteger("ChildSetting" + std::to_string(k), -1), kSettings - 50 + k);
  }
  EXPECT_EQ(CountSettingRows(db), 51) << "50 settings and the log time, one row each";
}

TEST_F(ConcurrencyTest, MainObjectIsSharedByThreads) {
  TSdrDataBase db;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 200; ++i) {
          db.AddEvent("thread " + std::to_string(t) + " line " + std::to_string(i), 46000.0 + i);
          db.WriteInteger("Thread" + std::to_string(t), i);
          if (db.ReadInteger("Thread" + std::to_string(t), -1) != i) ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(CountRows(db, "EventLog"), 800);
}

}  // namespace
}  // namespace sdr::store::test
