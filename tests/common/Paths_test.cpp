// Per-user folders under a relocated root: root's programs (and tests) stay below
// the root; an ordinary user's program keeps working with its own folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/Paths.h"

namespace sdr::paths {
namespace {

TEST(Paths, UserFoldersFollowTheRootOnlyWhereTheUserMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "switches to another user";
  char pattern[] = "/tmp/sdr-paths.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;  // root-owned, 0700
  setenv("SUNDREL_ROOT", root.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", "/run/user/65534", 1);
  setenv("XDG_CONFIG_HOME", "/home/someone/.config", 1);

  EXPECT_EQ(SessionDir(), root / "run/user/65534/sundrel");
  EXPECT_EQ(UserConfigHome(), root / "home/someone/.config");
  EXPECT_EQ(DatabaseFile(), root / "var/lib/sundrel/Sundrel.db");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // The system paths stay relocated; the user's own are the user's.
    const bool ok = SessionDir() == "/run/user/65534/sundrel" &&
                    UserConfigHome() == "/home/someone/.config" &&
                    DatabaseFile() == root / "var/lib/sundrel/Sundrel.db";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  unsetenv("SUNDREL_ROOT");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace sdr::paths
