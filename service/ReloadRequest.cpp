/*
 * Routes SIGHUP into the wait loop. The handler only writes to two descriptors read from atomics,
 * and the loop does the work.
 */
#include "service/ReloadRequest.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace sdr::service {
namespace {

// -1 while no handler is installed; Set then writes nothing.
std::atomic<int> g_statusFd{-1};
std::atomic<int> g_serverFd{-1};

void Set(const std::atomic<int>& event) {
  const int fd = event.load();
  if (fd < 0) return;
  const char one = 1;
  // write() is async-signal-safe; a full FIFO already holds a pending set.
  [[maybe_unused]] const ssize_t n = write(fd, &one, 1);
}

void OnReloadSignal(int) {
  Set(g_statusFd);
  Set(g_serverFd);
}

}  // namespace

void InstallReloadSignal(int statusChangedFd, int serverSettingsChangedFd) {
  // The descriptors are stored before the handler exists, so a SIGHUP right after sigaction finds
  // them.
  g_statusFd = statusChangedFd;
  g_serverFd = serverSettingsChangedFd;
  struct sigaction action {};
  action.sa_handler = OnReloadSignal;
  sigemptyset(&action.sa_mask);
  // Resumes system calls the signal interrupted instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}

void RemoveReloadSignal() {
  std::signal(SIGHUP, SIG_DFL);
  g_statusFd = -1;
  g_serverFd = -1;
}

}  // namespace sdr::service
