/*
 * Runs a program by absolute path and collects its output and how it ended, with a time limit.
 * RunProcess spawns it with standard input from /dev/null and standard output and error sent to
 * two pipes. It then loops: check whether the child has ended, check the deadline, poll the pipes
 * (and a pidfd when there is one), and drain them without blocking. After the loop, Reap collects
 * the exit status. FailureText uses Trimmed to turn a finished result into one line.
 */
#include "platform/ProcessRunner.h"
#include "common/SystemMessage.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace sdr::platform {
namespace {

using Fd = UniqueFd;

// Reads what is available; false once the writer has closed its end.
bool Drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    // Reads until the pipe would block; true means the writer is still open. End of file and any
    // read error other than EAGAIN/EWOULDBLOCK both return false, so the caller stops polling that
    // pipe.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::string Trimmed(std::string_view text) {
  // Several lines become one: a console message is a single line.
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    // Example: "  a\r\n\n b \n" gives the parts "  a\r", "" and " b ", which become "a", nothing
    // and "b", so the result is "a b".
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    while (!part.empty() && (part.back() == '\r' || part.back() == ' ' || part.back() == '\t')) {
      part.remove_suffix(1);
    }
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    if (!part.empty()) {
      if (!line.empty()) line += ' ';
      line += part;
    }
    pos = end + 1;
  }
  return line;
}

void Reap(pid_t pid, ProcessResult& result) {
  int status = 0;
  // Blocks until the child has ended, retrying only on EINTR; after a SIGKILL this collects the
  // killed child, so signal is then SIGKILL.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

bool Exited(pid_t pid, int pidfd) {
  // A pidfd becomes readable once the process ends, and a zero time-out makes this poll only
  // check.
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // WNOWAIT leaves the child waitable, so Reap can still collect its status afterwards.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

std::string ProcessResult::FailureText() const {
  if (startError != 0) return sdr::SystemMessage(startError);
  if (timedOut) return sdr::SystemMessage(ETIMEDOUT);
  std::string text = Trimmed(err);
  if (text.empty()) text = Trimmed(out);
  if (!text.empty()) return text;
  if (!exited) return ::strsignal(signal);
  return "exit status " + std::to_string(exitCode);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ProcessResult result;
  // posix_spawn does no PATH search, so only an absolute path is accepted; an empty argv or
  // program name gives EINVAL.
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    result.startError = EINVAL;
    return result;
  }

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these ends out of the child; the dup2 copies onto 1 and 2 do not carry the
  // flag, so only those reach the program.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.startError = errno;
    return result;
  }
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawn takes non-const pointers; the strings in argv outlive the spawn.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // Descriptors opened elsewhere in this process without close-on-exec stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The service blocks its stop signals for its own loop; the child must not inherit
  // that mask nor any ignored signal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args.front(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our write ends must close, or reading would never see end of file once the child closes its
  // copies.
  outWrite.Close();
  errWrite.Close();
  if (spawned != 0) {
    result.startError = spawned;
    return result;
  }

  ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
  // Without a pidfd (kernel before 5.3) the loop polls for the end in short steps.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true;
  bool errOpen = true;
  for (;;) {
    if (Exited(pid, pidfd.get())) {
      // Whatever the program wrote is in the pipes now; a descendant that kept them
      // open must not keep us waiting.
      if (outOpen) Drain(outRead.get(), result.out);
      if (errOpen) Drain(errRead.get(), result.err);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (outOpen) fds[count++] = {outRead.get(), POLLIN, 0};
    if (errOpen) fds[count++] = {errRead.get(), POLLIN, 0};
    if (pidfd.get() >= 0) fds[count++] = {pidfd.get(), POLLIN, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // With no pipe left open and no pidfd, poll has no descriptors and only sleeps; 10 ms steps
    // let Exited notice the end soon.
    if (pidfd.get() < 0 && !(outOpen || errOpen))
      wait = std::min(wait, std::chrono::milliseconds(10));
    // Each wait is capped at one second. For example, with three minutes left, poll waits at most
    // 1000 ms before the loop checks again.
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(wait.count(), 1000)));
    // EINTR just starts the next round.
    if (ready < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL);
      result.startError = errno;
      break;
    }
    // A closed pipe sets its flag false, so it is neither polled nor drained again.
    if (outOpen) outOpen = Drain(outRead.get(), result.out);
    if (errOpen) errOpen = Drain(errRead.get(), result.err);
  }
  Reap(pid, result);
  return result;
}

}  // namespace sdr::platform
