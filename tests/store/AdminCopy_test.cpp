// A damaged first page must not cost the administrator's settings and lists: the rows
// of intact pages are found page by page, the administrator's copy beside the file gives
// what they lack (or what is newer), and the rebuild says what it kept.
#include "store/AdminCopy.h"

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "StoreTestSupport.h"
#include "common/SettingsKeys.h"
#include "store/Repair.h"

namespace sdr::store::test {
namespace {

namespace keys = settings::keys;

constexpr int kPrivateServers = 30000;  // several levels of pages
constexpr int kEvents = 3000;

class AdminCopyTest : public StoreTest {
 protected:
  std::filesystem::path Copy() const { return admincopy::FileOf(File()); }

  // Settings, the administrator's own NTP server, a private list and some log.
  void Fill() {
    TSdrDataBase db(TableSet::All);
    ASSERT_FALSE(db.WriteSetting(keys::SynchronizeInterval, "45", {}).Refused());
    ASSERT_FALSE(db.WriteSetting(keys::UseNtpServer, "-1", {}).Refused());
    db.SetManualPassword("secret");
    db.WithConnection(
        [&](sqlite::Connection& c) {
          c.Exec(
              "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) "
              "VALUES ('time.admin.example', 0, 1123, 2, 'Switzerland')");
          auto server = c.Prepare(
              "INSERT INTO PrivateServer (SERVER, PORT, STRATUM, COUNTRY) VALUES (?1, 123, 2, "
              "'Switzerland')");
          for (int i = 0; i < kPrivateServers; ++i) {
            server.Bind(1, "host" + std::to_string(i) + ".private.example").Run();
          }
          auto event = c.Prepare("INSERT INTO EventLog (LOGTIME, EVENT) VALUES (?1, ?2)");
          for (int i = 0; i < kEvents; ++i) {
            event.Bind(1, 46000.0 + i).Bind(2, "event " + std::to_string(i)).Run();
          }
        },
        true);
    db.SeedNtpServerList(46000.0);  // installed: the administrator's server stays alone
    db.WithConnection([](sqlite::Connection& c) { c.Exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
  }

  // Random bytes over [offset, offset + size) of the closed file.
  void Scramble(std::int64_t offset, std::int64_t size) {
    std::fstream file(File(), std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 random(7);
    std::string garbage(static_cast<std::size_t>(size), '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    file.seekp(offset);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  static std::int64_t Counter(const std::filesystem::path& file) {
    sqlite::Connection c(file, false);
    return admincopy::ChangeCount(c, "main");
  }
};

struct DamageCase {
  const char* name;
  bool wholeFile;    // every byte garbage: nothing to find page by page
  bool copyDamaged;  // the copy's pages garbage too: it is no copy
  repair::Origin settings;
  repair::Origin lists;  // at the same count of changes the copy's lists are whole
};

class FirstPageDamage : public AdminCopyTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(FirstPageDamage, KeepsSettingsAndListsAndSaysSo) {
  const DamageCase& c = GetParam();
  Fill();
  ASSERT_TRUE(std::filesystem::exists(Copy())) << "written when the last object went";
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(File()));
  Scramble(0, c.wholeFile ? size : 4096);
  if (c.copyDamaged) {
    std::fstream copy(Copy(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(static_cast<std::size_t>(std::filesystem::file_size(Copy()) - 4096),
                              '\x33');
    copy.seekp(4096);
    copy.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  (void)repair::TakeRebuilds();

  TSdrDataBase db(TableSet::All);
  EXPECT_EQ(db.ReadInteger(keys::SynchronizeInterval), 45);
  EXPECT_TRUE(db.ReadBool(keys::UseNtpServer));
  EXPECT_TRUE(db.CheckManualPassword("secret"));
  ASSERT_EQ(db.NtpServers().size(), 1u);
  EXPECT_EQ(db.NtpServers()[0].server, "time.admin.example");
  EXPECT_EQ(db.NtpServers()[0].port, 1123);
  EXPECT_EQ(CountRows(db, "PrivateServer"), kPrivateServers);
  EXPECT_EQ(CountRows(db, "EventLog"), c.wholeFile ? 0 : kEvents);
  // The administrator's list is never replaced by the bundled one.
  db.SeedNtpServerList(47000.0);
  ASSERT_EQ(db.NtpServers().size(), 1u);
  EXPECT_EQ(db.NtpServers()[0].server, "time.admin.example");

  const std::vector<repair::RebuildResult> rebuilds = repair::TakeRebuilds();
  ASSERT_EQ(rebuilds.size(), 1u);
  const repair::RebuildResult& result = rebuilds[0];
  EXPECT_EQ(result.settings.origin, c.settings);
  EXPECT_EQ(result.ntpServers.origin, c.lists);
  EXPECT_EQ(result.privateServers.origin, c.lists);
  EXPECT_EQ(result.privateServers.rows, kPrivateServers);
  const std::string line = repair::Summary(result);
  EXPECT_NE(line.find(File().string() + ".damaged"), std::string::npos) << line;
  EXPECT_NE(line.find("private server list (" + std::to_string(kPrivateServers)), std::string::npos)
      << line;
  EXPECT_TRUE(std::filesystem::exists(File().string() + ".damaged"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstPageDamage,
    ::testing::Values(DamageCase{"RandomBytesOverPageOne", false, false,
                                 repair::Origin::DamagedFile, repair::Origin::KeptCopy},
                      DamageCase{"WholeFileGarbage", true, false, repair::Origin::KeptCopy,
                                 repair::Origin::KeptCopy},
                      DamageCase{"CopyDamagedToo", false, true, repair::Origin::DamagedFile,
                                 repair::Origin::DamagedFile}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Without a copy, what the pages hold is all there is, and it is enough.
TEST_F(AdminCopyTest, WithoutACopyTheRowsOfIntactPagesAreKept) {
  Fill();
  std::filesystem::remove(Copy());
  Scramble(0, 4096);
  (void)repair::TakeRebuilds();
  {
    TSdrDataBase db(TableSet::All);
    EXPECT_EQ(db.ReadInteger(keys::SynchronizeInterval), 45);
    ASSERT_EQ(db.NtpServers().size(), 1u);
    EXPECT_EQ(db.NtpServers()[0].server, "time.admin.example");
    EXPECT_EQ(CountRows(db, "PrivateServer"), kPrivateServers);
    EXPECT_EQ(CountRows(db, "EventLog"), kEvents);
  }
  const auto rebuilds = repair::TakeRebuilds();
  ASSERT_EQ(rebuilds.size(), 1u);
  EXPECT_EQ(rebuilds[0].privateServers.origin, repair::Origin::DamagedFile);
  EXPECT_EQ(rebuilds[0].settings.origin, repair::Origin::DamagedFile);
}

// Nothing left at all: the list stays empty (the service says so when it synchronizes)
// rather than quietly becoming the bundled public server.
TEST_F(AdminCopyTest, NothingLeftNeverBringsInTheBundledServer) {
  Fill();
  std::filesystem::remove(Copy());
  Scramble(0, static_cast<std::int64_t>(std::filesystem::file_size(File())));
  (void)repair::TakeRebuilds();
  TSdrDataBase db(TableSet::All);
  db.SeedNtpServerList(47000.0);
  EXPECT_TRUE(db.NtpServers().empty());
  const auto rebuilds = repair::TakeRebuilds();
  ASSERT_EQ(rebuilds.size(), 1u);
  EXPECT_EQ(rebuilds[0].ntpServers.origin, repair::Origin::Lost);
  const std::string line = repair::Summary(rebuilds[0]);
  EXPECT_NE(line.find("Lost: settings, NTP server list, private server list"), std::string::npos)
      << line;
}

// A change the copy has not caught up with: the damaged file is newer and wins; what it
// lost comes from the older copy.
TEST_F(AdminCopyTest, TheNewerOfFileAndCopyWins) {
  Fill();
  const std::string olderCopy = FileBytes(Copy());
  {
    TSdrDataBase db(TableSet::All);
    db.WriteSetting(keys::SynchronizeInterval, "50", {});
  }
  std::ofstream(Copy(), std::ios::binary | std::ios::trunc) << olderCopy;
  Scramble(0, 4096);
  TSdrDataBase db(TableSet::All);
  EXPECT_EQ(db.ReadInteger(keys::SynchronizeInterval), 50);
  EXPECT_EQ(CountRows(db, "PrivateServer"), kPrivateServers);
  const auto rebuilds = repair::TakeRebuilds();
  ASSERT_EQ(rebuilds.size(), 1u);
  EXPECT_EQ(rebuilds[0].settings.origin, repair::Origin::DamagedFile);
}

// Only what an administrator makes renews the copy, and a renewal is a new file put in
// place by renaming: a reader never sees half a copy.
TEST_F(AdminCopyTest, CopyIsRenewedAfterAChangeByAWholeNewFile) {
  Fill();
  struct stat before {};
  ASSERT_EQ(stat(Copy().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  const std::int64_t counted = Counter(Copy());
  EXPECT_GT(counted, 0);
  {
    TSdrDataBase db(TableSet::All);
    db.WriteStatus(keys::LastServer, "status.example");
    db.AddEvent("a log line", 50000.0);
  }
  EXPECT_EQ(Counter(Copy()), counted) << "status values and logs are not the administrator's";
  {
    TSdrDataBase db(TableSet::All);
    db.WithConnection(
        [](sqlite::Connection& c) { c.Exec("DELETE FROM PrivateServer WHERE ID <= 10"); }, true);
    db.WriteSetting(keys::SynchronizeInterval, "60", {});
  }
  struct stat after {};
  ASSERT_EQ(stat(Copy().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "renamed into place, never written over";
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(Counter(Copy()), counted + 2) << "two transactions, two changes";
  EXPECT_EQ(Counter(Copy()), Counter(File()));
  EXPECT_FALSE(std::filesystem::exists(Copy().string() + ".new"));
  sqlite::Connection copy(Copy(), false);
  auto rows = copy.Prepare("SELECT count(*) FROM PrivateServer");
  rows.Step();
  EXPECT_EQ(rows.Int64(0), kPrivateServers - 10);
  auto interval = copy.Prepare("SELECT CONFIGVALUE FROM Config WHERE CONFIGNAME = ?1");
  interval.Bind(1, keys::SynchronizeInterval.name);
  ASSERT_TRUE(interval.Step());
  EXPECT_EQ(interval.Text(0), "60");
}

// Renewals run off the writer's thread a moment after the last of a burst of changes.
TEST_F(AdminCopyTest, ChangesAreCopiedOffTheWritersThreadWhileTheObjectLives) {
  Fill();
  TSdrDataBase db(TableSet::All);
  const std::int64_t before = Counter(Copy());
  for (int i = 0; i < 20; ++i) {
    db.WriteSetting(keys::SynchronizeInterval, std::to_string(30 + i), {});
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Counter(Copy()) != before + 20 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Counter(Copy()), before + 20);
}

}  // namespace
}  // namespace sdr::store::test
