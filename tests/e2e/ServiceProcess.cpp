/*
 * Starts the service binary as a child, either on a pseudo-terminal whose master both carries its
 * output and takes typed keys, or on pipes where stdout and stderr share one read end.
 * ReadAvailable is the only reader and appends to output_; WaitFor, Drain and Wait keep calling it
 * so the child never blocks on a full pipe. Wait reaps the child once and sets ended_, after which
 * Signal and the destructor leave it alone.
 */
#include "e2e/ServiceProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace sdr::test {
namespace {

[[noreturn]] void Exec(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
  // Runs only in the child, so the test process's own environment is untouched.
  for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(SDR_SERVICE_BINARY));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(SDR_SERVICE_BINARY, argv.data());
  // Reached only when execv fails; Wait then reports 127.
  _exit(127);
}

}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& arguments, bool terminal,
                               const std::vector<std::string>& environment) {
  if (terminal) {
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) Exec(arguments, environment);
    // On a terminal one descriptor serves both ways, which is why the destructor closes input_
    // only when it differs from fd_.
    input_ = fd_;
    return;
  }
  int out[2];
  int in[2];
  // dup2 clears close-on-exec on the copies, so only stdin, stdout and stderr survive execv.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    Exec(arguments, environment);
  }
  // Without closing the child's ends here, read would never see end of file after the child exits.
  close(out[1]);
  close(in[0]);
  fd_ = out[0];
  input_ = in[1];
}

ServiceProcess::~ServiceProcess() {
  if (!ended_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (input_ >= 0 && input_ != fd_) close(input_);
  if (fd_ >= 0) close(fd_);
}

void ServiceProcess::Type(const std::string& keys) {
  for (char key : keys) {
    if (write(input_, &key, 1) != 1) return;
    usleep(20000);  // one key at a time, as a person types
  }
}

void ServiceProcess::ReadAvailable(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  const ssize_t n = read(fd_, buffer, sizeof buffer);
  if (n <= 0) return;
  for (ssize_t i = 0; i < n; ++i) {
    // A terminal ends lines with "\r\n"; dropping '\r' lets searches use "\n".
    if (buffer[i] != '\r') output_.push_back(buffer[i]);
  }
}

bool ServiceProcess::WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                             std::size_t from) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (output_.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ReadAvailable(50);
  }
  return true;
}

void ServiceProcess::Drain(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) ReadAvailable(20);
}

void ServiceProcess::Signal(int signal) {
  if (!ended_) kill(pid_, signal);
}

int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    ReadAvailable(20);
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      ended_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
  }
  // A few short reads after the exit collect output still buffered in the pipe or terminal.
  for (int i = 0; i < 5; ++i) ReadAvailable(10);
  // A signal death maps to 128 plus the signal, e.g. SIGKILL (9) gives 137.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int RunService(const std::vector<std::string>& arguments, std::string& output,
               const std::vector<std::string>& environment) {
  ServiceProcess process(arguments, false, environment);
  const int rc = process.Wait(std::chrono::seconds(60));
  output = process.Output();
  return rc;
}

}  // namespace sdr::test
