/*
 * Checks how the two stored passwords are kept. Neither clear text ever appears in the database
 * file or its WAL. The manual password is kept as an argon2id hash that any other instance can
 * check against. The SOCKS password reads back only while the key file in the data directory is
 * present. The key, database, WAL and data directory carry owner-only permissions.
 */
#include <sys/stat.h>

#include "StoreTestSupport.h"

namespace sdr::store::test {
namespace {

using SecretsTest = StoreTest;

// Only the permission bits are returned, so comparisons against 0600 or 0700 ignore the file-type
// bits; a failed stat is recorded as a test failure and yields 0.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST_F(SecretsTest, ClearTextOfNeitherPasswordIsInTheFile) {
  const std::string manual = "Manual-Clear-Text-4711";
  const std::string socks = "Socks-Clear-Text-0815";
  {
    TSdrDataBase db(TableSet::All);
    db.SetManualPassword(manual);
    db.SetSocksPassword(socks);
    EXPECT_TRUE(db.CheckManualPassword(manual));
    EXPECT_EQ(db.ReadSocksPassword(), socks);
    // While open, the newest pages are in the WAL file: look there too.
    for (const char* suffix : {"", "-wal"}) {
      const std::string bytes = FileBytes(File().string() + suffix);
      SCOPED_TRACE(suffix);
      EXPECT_EQ(bytes.find(manual), std::string::npos);
      EXPECT_EQ(bytes.find(socks), std::string::npos);
    }
  }
  const std::string bytes = FileBytes(File());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(manual), std::string::npos);
  EXPECT_EQ(bytes.find(socks), std::string::npos);
  // The "$argon2id$" prefix shows the manual password was stored as a hash rather than dropped.
  EXPECT_NE(bytes.find("$argon2id$"), std::string::npos) << "stored as a password hash";
}

TEST_F(SecretsTest, ManualPasswordCheck) {
  TSdrDataBase db;
  EXPECT_FALSE(db.HasManualPassword());
  EXPECT_TRUE(db.CheckManualPassword("")) << "no password set: an empty one matches";
  EXPECT_FALSE(db.CheckManualPassword("anything"));
  db.SetManualPassword("s3cret ✓");
  EXPECT_TRUE(db.HasManualPassword());
  EXPECT_TRUE(db.CheckManualPassword("s3cret ✓"));
  EXPECT_FALSE(db.CheckManualPassword("s3cret"));
  EXPECT_FALSE(db.CheckManualPassword(""));
  EXPECT_FALSE(db.CheckManualPassword(std::string(511, 'x')));
  // A second instance sees the hash set through db, so the check does not depend on state held by
  // one object.
  TSdrDataBase other;  // another program checks against the same stored hash
  EXPECT_TRUE(other.CheckManualPassword("s3cret ✓"));
  // Setting an empty password clears it: HasManualPassword turns false and an empty string matches
  // again.
  db.SetManualPassword("");
  EXPECT_TRUE(other.CheckManualPassword(""));
  EXPECT_FALSE(other.HasManualPassword());
}

TEST_F(SecretsTest, SocksPasswordNeedsThisMachinesKey) {
  {
    TSdrDataBase db;
    EXPECT_EQ(db.ReadSocksPassword(), "");
    db.SetSocksPassword("proxy pass");
    EXPECT_EQ(TSdrDataBase().ReadSocksPassword(), "proxy pass");
    EXPECT_EQ(ModeOf(paths::DataDir() / "Sundrel.key"), 0600u);
    EXPECT_EQ(ModeOf(File()), 0600u);
    EXPECT_EQ(ModeOf(File().string() + "-wal"), 0600u) << "the journal holds the same data";
    EXPECT_EQ(ModeOf(paths::DataDir()), 0700u);
  }
  {
    // The file copied to another machine (without the key) gives no password.
    std::filesystem::remove(paths::DataDir() / "Sundrel.key");
    TSdrDataBase db;
    EXPECT_EQ(db.ReadSocksPassword(), "");
    db.SetSocksPassword("new pass");  // a new key is made
    EXPECT_EQ(db.ReadSocksPassword(), "new pass");
    db.SetSocksPassword("");
    EXPECT_EQ(db.ReadSocksPassword(), "");
  }
  TSdrDataBase db;
  // A 149-character password is accepted; one more character throws StoreError and the stored
  // value stays unchanged.
  const std::string longest(149, 'p');
  db.SetSocksPassword(longest);
  EXPECT_EQ(db.ReadSocksPassword(), longest);
  EXPECT_THROW(db.SetSocksPassword(longest + "p"), StoreError);
  EXPECT_EQ(db.ReadSocksPassword(), longest) << "a refused password leaves the old one";
}

}  // namespace
}  // namespace sdr::store::test
