// What root may act on: a file or folder that another user could have put there or could
// change is refused with the step at fault; what only root (or this user) controls is
// opened, and the descriptor is the object that was checked.

#include "platform/TrustedPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/TempRoot.h"

namespace sdr::platform {
namespace {

namespace fs = std::filesystem;

// Neither root nor this user (Debian's "nobody").
constexpr uid_t kOtherUser = 65534;

class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Top() / "keys");
    fs::permissions(Top() / "keys", fs::perms(0755));
    Write(Top() / "keys" / "a.pub");
  }
  fs::path Top() const { return root_.path() / "top"; }
  static void Write(const fs::path& file) {
    std::ofstream(file) << "x\n";
    fs::permissions(file, fs::perms(0644));
  }
  sdr::test::TempRoot root_;
};

TEST_F(TrustedPathTest, OnlyWhatNoOtherUserControlsIsOpened) {
  const bool root = ::geteuid() == 0;
  const fs::path keys = Top() / "keys";
  const fs::path file = keys / "a.pub";
  struct Case {
    const char* name;
    bool needsRoot;  // gives a file to another user
    std::function<void()> arrange;
    fs::path path;
    bool folder;
    TrustProblem problem;
    fs::path at;
  } cases[] = {
      {"file", false, [] {}, file, false, TrustProblem::None, file},
      {"folder", false, [] {}, keys, true, TrustProblem::None, keys},
      // ".." and repeated slashes are taken as written, never through a link.
      {"dots", false, [] {}, keys / ".." / "keys" / "" / "a.pub", false, TrustProblem::None, file},
      {"missing", false, [] {}, keys / "b.pub", false, TrustProblem::Missing, keys / "b.pub"},
      {"missing-folder", false, [] {}, Top() / "none" / "a.pub", false, TrustProblem::Missing,
       Top() / "none"},
      {"file-as-folder", false, [] {}, file, true, TrustProblem::Kind, file},
      {"folder-as-file", false, [] {}, keys, false, TrustProblem::Kind, keys},
      {"file-on-the-way", false, [] {}, file / "x", false, TrustProblem::Kind, file},
      {"relative", false, [] {}, "top/keys/a.pub", false, TrustProblem::System, "top/keys/a.pub"},
      {"link-to-file", false, [&] { fs::create_symlink(file, keys / "l.pub"); }, keys / "l.pub",
       false, TrustProblem::Link, keys / "l.pub"},
      {"link-on-the-way", false, [&] { fs::create_directory_symlink(keys, Top() / "lk"); },
       Top() / "lk" / "a.pub", false, TrustProblem::Link, Top() / "lk"},
      {"file-group-writable", false, [&] { fs::permissions(file, fs::perms(0664)); }, file, false,
       TrustProblem::Writable, file},
      {"folder-open-to-all", false,
       [&] {
         fs::permissions(file, fs::perms(0644));
         fs::permissions(keys, fs::perms(0777));
       },
       file, false, TrustProblem::Writable, keys},
      // Sticky and root's, as /tmp: no one else may rename what lies in it.
      {"sticky-folder", true, [&] { fs::permissions(keys, fs::perms(01777)); }, file, false,
       TrustProblem::None, file},
      {"file-of-another-user", true,
       [&] {
         fs::permissions(keys, fs::perms(0755));
         ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
       },
       file, false, TrustProblem::Owner, file},
      {"folder-of-another-user", true,
       [&] {
         ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
         ASSERT_EQ(::chown(keys.c_str(), kOtherUser, kOtherUser), 0);
       },
       file, false, TrustProblem::Owner, keys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    c.arrange();
    const TrustedOpen opened = c.folder ? OpenTrustedFolder(c.path) : OpenTrustedFile(c.path);
    EXPECT_EQ(opened.problem, c.problem);
    EXPECT_EQ(opened.at, c.at);
    EXPECT_EQ(opened.fd.valid(), c.problem == TrustProblem::None);
    EXPECT_EQ(opened.Untrusted(), c.problem == TrustProblem::Link ||
                                      c.problem == TrustProblem::Owner ||
                                      c.problem == TrustProblem::Writable);
  }
}

// The descriptor is the file that was checked: renaming another file into its place later
// does not change what it reads.
TEST_F(TrustedPathTest, TheOpenFileIsTheCheckedOne) {
  const fs::path file = Top() / "keys" / "a.pub";
  const TrustedOpen opened = OpenTrustedFile(file);
  ASSERT_TRUE(opened);
  std::ofstream(Top() / "keys" / "b.pub") << "other\n";
  fs::rename(Top() / "keys" / "b.pub", file);
  char text[8] = {};
  EXPECT_EQ(::pread(opened.fd.get(), text, sizeof text, 0), 2);
  EXPECT_STREQ(text, "x\n");
}

TEST_F(TrustedPathTest, MissingFoldersAreMadeClosed) {
  const fs::path folder = Top() / "cache" / "sundrel" / "updates";
  const TrustedOpen made = OpenTrustedFolder(folder, true, 0700);
  ASSERT_TRUE(made) << static_cast<int>(made.problem) << " " << made.at;
  struct stat st {};
  ASSERT_EQ(::fstat(made.fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat((Top() / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u) << "folders on the way closed to others";
  // A link where the folder should be is never followed, nor replaced.
  fs::remove(folder);
  fs::create_directory_symlink(Top() / "keys", folder);
  const TrustedOpen link = OpenTrustedFolder(folder, true, 0700);
  EXPECT_EQ(link.problem, TrustProblem::Link);
  EXPECT_TRUE(fs::is_symlink(folder));
}

}  // namespace
}  // namespace sdr::platform
