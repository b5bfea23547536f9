/*
 * Tests RunProcess, which runs a program given by absolute path with an argument vector, collects
 * its output and reports in a ProcessResult how it ended. The cases check that arguments pass
 * without shell interpretation, which text FailureText gives for each way a program fails, that a
 * time-out kills the child, that the call returns when the child ends even while a descendant
 * holds its output open, and that the child starts with no blocked signals and no stray
 * descriptors.
 */
#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>

namespace sdr::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // A shell would substitute, split, unquote or glob each of these, or drop the empty one.
  const std::vector<std::string> args = {
      "two words", "$(touch /tmp/sdr-never)", "; rm -rf /", "'quoted' \"double\"", "*", ""};
  // printf repeats its format for every argument, so each comes back bracketed on its own line.
  std::vector<std::string> argv = {"/usr/bin/printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess(argv);
  ASSERT_TRUE(r.Succeeded()) << r.FailureText();
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(::access("/tmp/sdr-never", F_OK), 0);
}

TEST(ProcessRunner, ReportsHowTheProgramEnded) {
  struct Case {
    std::vector<std::string> argv;
    bool succeeded;
    std::string failure;
  };
  // Where no program ran, FailureText is the errno text: ENOENT for a missing file, EINVAL for a
  // path that is not absolute, EACCES for a file that is not executable; a killed program gives
  // the strsignal name.
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo fine"}, true, "fine"},
      // The program's own error text wins over its output, and lines become one.
      {{"/bin/sh", "-c", "echo out; printf 'Failed to start:\\n  not found\\n' >&2; exit 5"},
       false,
       "Failed to start: not found"},
      {{"/bin/sh", "-c", "echo only-out; exit 1"}, false, "only-out"},
      {{"/bin/sh", "-c", "exit 7"}, false, "exit status 7"},
      {{"/bin/sh", "-c", "kill -KILL $$"}, false, ::strsignal(SIGKILL)},
      {{"/nonexistent/program"}, false, std::strerror(ENOENT)},
      {{"relative/program"}, false, std::strerror(EINVAL)},
      {{"/etc/passwd"}, false, std::strerror(EACCES)}  // not executable,
  };
  for (const Case& c : cases) {
    const ProcessResult r = RunProcess(c.argv);
    // argv.back() names the failing case in the message.
    EXPECT_EQ(r.Succeeded(), c.succeeded) << c.argv.back();
    if (!c.succeeded) {
      EXPECT_EQ(r.FailureText(), c.failure) << c.argv.back();
    }
  }
}

TEST(ProcessRunner, KillsAProgramThatRunsTooLong) {
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = RunProcess({"/bin/sleep", "60"}, 300ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.Succeeded());
  // A time-out shows both as timedOut and as death by SIGKILL, with ETIMEDOUT's text as the
  // failure.
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.FailureText(), std::strerror(ETIMEDOUT));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ProcessRunner, ReturnsWhenTheProgramEndsEvenIfADescendantKeepsItsOutputOpen) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's output; waiting for end of output would take 120 s,
  // so finishing under 60 s shows RunProcess returns at the shell's exit.
  const ProcessResult r = RunProcess({"/bin/sh", "-c", "sleep 120 & echo $!"}, 100s);
  ASSERT_TRUE(r.Succeeded()) << r.FailureText();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // The shell echoed the background pid, parsed here so the sleep can be killed.
  const pid_t descendant = static_cast<pid_t>(std::stol(r.out));
  ASSERT_GT(descendant, 1);
  ::kill(descendant, SIGKILL);  // the sleep this test started
}

TEST(ProcessRunner, ChildGetsNeitherOurBlockedSignalsNorOurDescriptors) {
  // The service blocks its stop signals for its loop; systemctl must still be stoppable.
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // SIGTERM is blocked in this thread; the child still dying of it below shows its mask was
  // cleared.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  const ProcessResult killed = RunProcess({"/bin/sh", "-c", "kill -TERM $$; echo survived"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, SIGTERM);

  // A descriptor opened elsewhere without close-on-exec stays in this process.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  // A copy at 200 or above would stand out among the child's descriptors.
  const int high = ::fcntl(plain, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  // ls lists its own descriptors: 0 to 2 plus the one it opens to read the folder, hence the limit
  // of 3.
  const ProcessResult r = RunProcess({"/bin/ls", "/proc/self/fd"});
  ::close(plain);
  ::close(high);
  ASSERT_TRUE(r.Succeeded()) << r.FailureText();
  std::istringstream lines(r.out);
  std::string fd;
  while (std::getline(lines, fd)) {
    EXPECT_LE(std::stoi(fd), 3) << "descriptor " << fd << " reached the child";
  }
}

}  // namespace
}  // namespace sdr::platform
