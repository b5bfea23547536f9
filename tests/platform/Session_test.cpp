/*
 * Tests SessionNumber, which takes the number from XDG_SESSION_ID when that holds a non-negative
 * decimal and otherwise from the audit session, and EnsureRuntimeDir and EnsureSessionDir, which
 * create the service's folders below the test root with fixed modes. ScopedEnv sets a variable for
 * one case and restores it after, and the planted-folder test checks that the session folder is
 * refused when another user owns it or it is a symbolic link, and narrowed when it is ours but
 * open.
 */
#include "platform/Session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "common/Paths.h"
#include "support/TempRoot.h"

namespace sdr::platform {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // name is held as a pointer and must outlive the object; the old value is copied before setenv
  // can change it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that had no value before is unset again, so each case leaves the environment as
  // found.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A missing file and the value 4294967295 both give "0", the number SessionNumber is expected to
// fall back to.
std::string AuditSession() {
  std::ifstream in("/proc/self/sessionid");
  std::string id;
  in >> id;
  return id.empty() || id == "4294967295" ? "0" : id;
}

TEST(SessionNumber, FromTheLogindSessionElseTheAuditSession) {
  struct Case {
    const char* xdg;
    std::string expected;
  };
  const std::string fallback = AuditSession();
  // Leading zeros are dropped; a non-digit, empty or negative id, or an unset variable, falls back
  // to the audit session.
  for (const Case& c : {Case{"3", "3"}, Case{"0042", "42"}, Case{"0", "0"}, Case{"c2", fallback},
                        Case{"", fallback}, Case{"-1", fallback}, Case{nullptr, fallback}}) {
    ScopedEnv env("XDG_SESSION_ID", c.xdg);
    EXPECT_EQ(SessionNumber(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

// lstat examines a symbolic link itself; the mask keeps permission, setuid, setgid and sticky
// bits.
mode_t ModeOf(const std::filesystem::path& path, uid_t* owner = nullptr) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  if (owner != nullptr) *owner = st.st_uid;
  return st.st_mode & 07777;
}

TEST(RuntimeDirs, AreCreatedBelowTheRootWithTheirModes) {
  test::TempRoot root;
  ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/4242");
  // Under umask 077 a plain mkdir would give 0700, so the 0755 check shows the mode is set
  // explicitly.
  const mode_t oldMask = umask(077);  // must not narrow the machine-wide folder
  const auto runtime = EnsureRuntimeDir();
  const auto session = EnsureSessionDir();
  umask(oldMask);
  EXPECT_EQ(runtime, root.path() / "run/sundrel");
  EXPECT_EQ(session, root.path() / "run/user/4242/sundrel");
  EXPECT_EQ(ModeOf(runtime), 0755u);
  EXPECT_EQ(ModeOf(session), 0700u);
  // Twice is fine.
  EXPECT_EQ(EnsureRuntimeDir(), runtime);
  EXPECT_EQ(EnsureSessionDir(), session);
}

TEST(RuntimeDirs, APlantedSessionFolderIsRefused) {
  test::TempRoot root;
  ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
  // With XDG_RUNTIME_DIR unset the session folder lies below /tmp, where another user could make
  // it first.
  const std::filesystem::path dir = paths::SessionDir();  // below /tmp
  std::filesystem::create_directories(dir.parent_path());

  // Someone else's folder.
  if (geteuid() == 0) {
    // Only root can give a folder to another id, so this case runs only as root.
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    try {
      EnsureSessionDir();
      ADD_FAILURE() << "accepted a folder of another user";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EPERM);
    }
    ASSERT_EQ(rmdir(dir.c_str()), 0);
  }
  // A symbolic link to somewhere else.
  const auto elsewhere = root.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, dir);
  try {
    EnsureSessionDir();
    ADD_FAILURE() << "followed a symbolic link";
  } catch (const std::system_error& e) {
    // ENOTDIR shows the link was refused rather than followed.
    EXPECT_EQ(e.code().value(), ENOTDIR);
  }
  std::filesystem::remove(dir);

  // Our own folder left open to others is closed again.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  // This case is accepted without throwing, and the mode is narrowed back to 0700.
  EnsureSessionDir();
  uid_t owner = 0;
  EXPECT_EQ(ModeOf(dir, &owner), 0700u);
  EXPECT_EQ(owner, geteuid());
}

}  // namespace
}  // namespace sdr::platform
