#include <sys/stat.h>

#include "StoreTestSupport.h"
#include "store/Repair.h"

namespace sdr::store::test {
namespace {

class RepairTest : public StoreTest {
 protected:
  static constexpr int kEvents = 5000;

  // A file with settings, a server and kEvents log records; returns the page size.
  int Fill() {
    TSdrDataBase db;
    db.WriteString("LastServer", "ntp.example.org");
    db.WriteInteger("SynchronizeInterval", 30);
    int pageSize = 0;
    db.WithConnection(
        [&](sqlite::Connection& c) {
          c.Exec(
              "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) "
              "VALUES ('ch.example', 0, 123, 1, 'Switzerland')");
          auto insert = c.Prepare("INSERT INTO EventLog (LOGTIME, EVENT) VALUES (?1, ?2)");
          for (int i = 0; i < kEvents; ++i) {
            insert.Bind(1, 46000.0 + i)
                .Bind(2, "event number " + std::to_string(i) + " with some text to fill the page");
            insert.Run();
          }
          auto size = c.Prepare("PRAGMA page_size");
          size.Step();
          pageSize = size.Int(0);
        },
        true);
    return pageSize;
  }

  // Page number of a leaf page of EventLog's rows in the middle of the table.
  std::int64_t MiddleEventLeaf() {
    TSdrDataBase db;
    std::vector<std::int64_t> leaves;
    db.WithConnection([&](sqlite::Connection& c) {
      auto q = c.Prepare(
          "SELECT pageno FROM dbstat WHERE name='EventLog' AND pagetype='leaf' ORDER BY pageno");
      while (q.Step()) leaves.push_back(q.Int64(0));
    });
    return leaves.at(leaves.size() / 2);
  }

  void Overwrite(std::int64_t offset, std::size_t size, char byte) {
    std::fstream file(File(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    const std::string garbage(size, byte);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    file.close();
    // A process checks a file once per state (identity, size, modification time);
    // the coarse file-system clock could give the damaged file the time of the
    // last check, so the damage is dated a moment later.
    std::filesystem::last_write_time(
        File(), std::filesystem::last_write_time(File()) + std::chrono::seconds(1));
  }
};

TEST_F(RepairTest, DamagedPageIsRepairedOnOpenAndReadableRowsSurvive) {
  const int pageSize = Fill();
  const std::int64_t page = MiddleEventLeaf();
  ASSERT_FALSE(std::filesystem::exists(File().string() + "-wal")) << "all objects closed";
  Overwrite((page - 1) * pageSize, static_cast<std::size_t>(pageSize), '\x5a');

  TSdrDataBase db;  // repairs without asking
  EXPECT_EQ(db.ReadString("LastServer", ""), "ntp.example.org");
  EXPECT_EQ(db.ReadInteger("SynchronizeInterval", 0), 30);
  ASSERT_EQ(db.NtpServers().size(), 1u);
  const std::int64_t events = CountRows(db, "EventLog");
  EXPECT_LT(events, kEvents) << "the rows of the damaged page are gone";
  EXPECT_GT(events, kEvents - 200) << "every other row survives";
  // The rows on both sides of the damage are there, and the file is sound again.
  db.WithConnection([&](sqlite::Connection& c) {
    auto q = c.Prepare("SELECT min(ID), max(ID) FROM EventLog");
    q.Step();
    EXPECT_EQ(q.Int64(0), 1);
    EXPECT_EQ(q.Int64(1), kEvents);
    auto check = c.Prepare("PRAGMA integrity_check");
    check.Step();
    EXPECT_EQ(check.Text(0), "ok");
  });
  db.AddEvent("after the repair", 50000.0);
  EXPECT_TRUE(std::filesystem::exists(File().string() + ".damaged"));
  struct stat info {};
  ASSERT_EQ(stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A program a user starts opens at once whatever the size of the logs: only what the
// engine reads to open is looked at, the damage in a log page stays for the service's
// next start (the whole-file check of this process then finds and mends it).
TEST_F(RepairTest, OpeningOnlyLeavesADamagedLogPageForTheWholeFileCheck) {
  const int pageSize = Fill();
  const std::int64_t page = MiddleEventLeaf();
  Overwrite((page - 1) * pageSize, static_cast<std::size_t>(pageSize), '\x5a');

  repair::SetOpenCheck(repair::OpenCheck::Opening);
  {
    TSdrDataBase db;
    EXPECT_EQ(db.ReadString("LastServer", ""), "ntp.example.org");
    EXPECT_FALSE(std::filesystem::exists(File().string() + ".damaged")) << "not rebuilt";
    EXPECT_FALSE(repair::IsSound(File(), false));
  }
  repair::SetOpenCheck(repair::OpenCheck::WholeFile);
  TSdrDataBase db;
  EXPECT_TRUE(std::filesystem::exists(File().string() + ".damaged")) << "rebuilt at this open";
  EXPECT_TRUE(repair::IsSound(File(), false));
  EXPECT_GT(CountRows(db, "EventLog"), kEvents - 200);
}

// The leaves of a table whose root page is damaged are found page by page.
TEST_F(RepairTest, TableWhoseRootIsDamagedComesBackFromItsLeaves) {
  const int pageSize = Fill();
  std::int64_t root = 0;
  {
    TSdrDataBase db;
    db.WithConnection([&](sqlite::Connection& c) {
      auto q = c.Prepare("SELECT rootpage FROM sqlite_master WHERE name='EventLog'");
      ASSERT_TRUE(q.Step());
      root = q.Int64(0);
    });
  }
  Overwrite((root - 1) * pageSize, static_cast<std::size_t>(pageSize), '\x00');
  TSdrDataBase db;
  EXPECT_EQ(db.ReadString("LastServer", ""), "ntp.example.org");
  EXPECT_EQ(db.NtpServers().size(), 1u);
  EXPECT_EQ(CountRows(db, "EventLog"), kEvents);
  db.AddEvent("the log goes on", 50000.0);
  EXPECT_EQ(CountRows(db, "EventLog"), kEvents + 1);
}

TEST_F(RepairTest, FileThatIsNoDatabaseIsReplacedAndKept) {
  Fill();
  Overwrite(0, 100, '\x01');  // the header
  const std::string damaged = FileBytes(File());
  TSdrDataBase db;
  EXPECT_EQ(CountRows(db, "EventLog"), kEvents) << "every row is found page by page";
  EXPECT_EQ(db.ReadString("LastServer", ""), "ntp.example.org");
  db.WriteString("After", "works");
  EXPECT_EQ(db.ReadString("After", ""), "works");
  EXPECT_EQ(FileBytes(File().string() + ".damaged"), damaged) << "nothing is thrown away";
}

TEST_F(RepairTest, MaintenanceOfAClosedFile) {
  const int pageSize = Fill();
  EXPECT_EQ(RepairDatabase(File()), "") << "a sound file is left alone";
  {
    TSdrDataBase db;
    db.DeleteEventsBefore(46000.0 + kEvents - 10);
  }
  const auto before = std::filesystem::file_size(File());
  CompactDatabase(File());
  EXPECT_LT(std::filesystem::file_size(File()), before / 4);
  {
    TSdrDataBase db;
    EXPECT_EQ(CountRows(db, "EventLog"), 10);
    EXPECT_EQ(db.ReadString("LastServer", ""), "ntp.example.org");
  }
  TSdrDataBase(TableSet::Service).WithConnection([](sqlite::Connection& c) {
    c.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  });
  Overwrite(2 * static_cast<std::int64_t>(pageSize), static_cast<std::size_t>(pageSize), '\x7f');
  const std::string message = RepairDatabase(File());
  EXPECT_NE(message.find("rebuilt"), std::string::npos) << message;
  EXPECT_EQ(RepairDatabase(File()), "");
}

}  // namespace
}  // namespace sdr::store::test
