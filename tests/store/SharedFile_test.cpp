// The live file shared by several programs: what one program does with its own
// objects never costs another its locks, a repair happens in place under open
// connections, and a failed repair leaves nothing behind.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "StoreTestSupport.h"

extern char** environ;

namespace sdr::store::test {
namespace {

// Runs a program to its end with its output in a file; returns the output.
std::string RunProgram(std::vector<std::string> args, const std::filesystem::path& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args.front();
  std::string text = FileBytes(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Runs the sqlite3 tool on the file, as an administrator would: it closes the file
// when done, and believing itself the last user it would checkpoint and delete the
// WAL if nobody held a lock on it.
std::string Sqlite3(const std::filesystem::path& file, const std::string& sql) {
  return RunProgram({"/usr/bin/sqlite3", file.string(), sql}, file.parent_path() / "sqlite3.out");
}

// Descriptors of this process whose file was deleted under it.
std::vector<std::string> DeletedFilesHeldOpen() {
  std::vector<std::string> deleted;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.find("Sundrel.db") != std::string::npos &&
        target.find("(deleted)") != std::string::npos) {
      deleted.push_back(target);
    }
  }
  return deleted;
}

ino_t Inode(const std::filesystem::path& file) {
  struct stat info {};
  return stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

using SharedFileTest = StoreTest;

TEST_F(SharedFileTest, OpeningAndClosingOtherObjectsKeepsTheLocksOfTheLiveOne) {
  TSdrDataBase live;  // the service's long-lived object
  live.AddEvent("first", 46000.0);
  // Workers come and go with objects of their own, as every synchronization run does.
  for (int i = 0; i < 5; ++i) {
    TSdrDataBase worker;
    worker.ReadString("LastServer", "");
  }
  // Another program opens and closes the file while the live object holds it.
  EXPECT_EQ(Sqlite3(File(), "SELECT count(*) FROM EventLog"), "1");
  for (const std::string& deleted : DeletedFilesHeldOpen()) ADD_FAILURE() << deleted;
  EXPECT_TRUE(std::filesystem::exists(File().string() + "-wal"));
  live.AddEvent("second", 46000.5);
  EXPECT_EQ(Sqlite3(File(), "SELECT group_concat(EVENT) FROM EventLog"), "first,second");
  struct stat info {};
  ASSERT_EQ(stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "a new database file is private";
}

TEST_F(SharedFileTest, FilesRootCreatesBelongToTheDataFolderOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as the configuration program runs";
  // The service's own user owns the data folder; root (the configuration program)
  // creates the database there first.
  constexpr uid_t kServiceUser = 65534;
  constexpr gid_t kServiceGroup = 65534;
  std::filesystem::create_directories(File().parent_path());
  ASSERT_EQ(chown(File().parent_path().c_str(), kServiceUser, kServiceGroup), 0);
  TSdrDataBase db(TableSet::All);
  db.WriteString("LastServer", "ntp.example.org");
  db.SetSocksPassword("secret");
  for (const auto& entry : std::filesystem::directory_iterator(File().parent_path())) {
    struct stat info {};
    ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kServiceUser) << entry.path();
    EXPECT_EQ(info.st_gid, kServiceGroup) << entry.path();
  }
}

class SharedRepairTest : public StoreTest {
 protected:
  static constexpr int kEvents = 3000;

  // Fills the file, folds the WAL into it and returns the page size and a leaf page
  // of EventLog in the middle of the table.
  std::pair<int, std::int64_t> Fill(TSdrDataBase& db) {
    db.WriteString("LastServer", "ntp.example.org");
    int pageSize = 0;
    std::vector<std::int64_t> leaves;
    db.WithConnection(
        [&](sqlite::Connection& c) {
          auto insert = c.Prepare("INSERT INTO EventLog (LOGTIME, EVENT) VALUES (?1, ?2)");
          for (int i = 0; i < kEvents; ++i) {
            insert.Bind(1, 46000.0 + i).Bind(2, "event " + std::to_string(i) + " padded out");
            insert.Run();
          }
        },
        true);
    db.WithConnection([&](sqlite::Connection& c) {
      c.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
      auto size = c.Prepare("PRAGMA page_size");
      size.Step();
      pageSize = size.Int(0);
      auto q = c.Prepare("SELECT pageno FROM dbstat WHERE name='EventLog' AND pagetype='leaf'");
      while (q.Step()) leaves.push_back(q.Int64(0));
    });
    return {pageSize, leaves.at(leaves.size() / 2)};
  }

  // Zeroes one page from another process: a descriptor of this process on the
  // file, once closed, would drop the locks of the connections held here.
  void Damage(int pageSize, std::int64_t page) {
    RunProgram({"/usr/bin/dd", "if=/dev/zero", "of=" + File().string(), "bs=" + std::to_string(pageSize),
         "seek=" + std::to_string(page - 1), "count=1", "conv=notrunc"},
        File().parent_path() / "dd.out");
  }
};

TEST_F(SharedRepairTest, RepairHappensInPlaceUnderAnOpenConnection) {
  TSdrDataBase live;
  const auto [pageSize, page] = Fill(live);
  Damage(pageSize, page);
  const ino_t before = Inode(File());

  const std::string message = RepairDatabase(File());
  EXPECT_NE(message.find("rebuilt"), std::string::npos) << message;

  // The same file, and the open object goes on with the repaired content.
  EXPECT_EQ(Inode(File()), before);
  const std::int64_t events = CountRows(live, "EventLog");
  EXPECT_LT(events, kEvents);
  EXPECT_GT(events, kEvents - 200);
  live.AddEvent("after the repair", 50000.0);
  EXPECT_EQ(CountRows(live, "EventLog"), events + 1);
  EXPECT_EQ(live.ReadString("LastServer", ""), "ntp.example.org");
  EXPECT_EQ(Sqlite3(File(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Sqlite3(File(), "SELECT count(*) FROM EventLog"), std::to_string(events + 1));
  for (const std::string& deleted : DeletedFilesHeldOpen()) ADD_FAILURE() << deleted;
  EXPECT_TRUE(std::filesystem::exists(File().string() + ".damaged"));
  EXPECT_FALSE(std::filesystem::exists(File().string() + ".rebuild"));
}

TEST_F(SharedRepairTest, AFailedRepairLeavesTheFileAsItWasAndNoHalfBuiltCopy) {
  {
    TSdrDataBase db;
    const auto [pageSize, page] = Fill(db);
    db.WithConnection([](sqlite::Connection& c) { c.Exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
    Damage(pageSize, page);
  }
  const std::string damaged = FileBytes(File());
  // The damaged copy cannot be kept: a folder holds its name.
  std::filesystem::create_directories(File().string() + ".damaged/in-the-way");
  EXPECT_THROW(RepairDatabase(File()), StoreError);
  for (const char* suffix : {".rebuild", ".rebuild-wal", ".rebuild-shm", ".rebuild-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(File().string() + suffix)) << suffix;
  }
  EXPECT_EQ(FileBytes(File()), damaged);
}

TEST_F(StoreTest, ServerLogIsPrunedToNineTenthsOfItsLimitOldestFirst) {
  TSdrDataBase db;
  std::vector<TSdrDataBase::ServerLogRecord> batch(1200);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].address = "127.0.0.1";
    batch[i].port = static_cast<std::int32_t>(i);
    batch[i].mode = "Client";
    batch[i].utc = 46000.0 + static_cast<double>(i) / 86400.0;
  }
  db.AddServerLogs(batch);
  struct Case {
    std::int64_t limit;
    std::int64_t deleted;
    std::int64_t oldestPortLeft;
  };
  for (const Case& c : {Case{1200, 0, 0}, Case{2000, 0, 0}, Case{1000, 300, 300},
                        Case{900, 0, 300}, Case{100, 810, 1110}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(db.PruneServerLog(c.limit), c.deleted);
    db.WithConnection([&](sqlite::Connection& conn) {
      auto q = conn.Prepare("SELECT min(PORT), max(PORT) FROM ServerLog");
      q.Step();
      EXPECT_EQ(q.Int64(0), c.oldestPortLeft);
      EXPECT_EQ(q.Int64(1), 1199) << "the newest record always stays";
    });
  }
  EXPECT_THROW(db.PruneServerLog(0), StoreError);
}

}  // namespace
}  // namespace sdr::store::test
