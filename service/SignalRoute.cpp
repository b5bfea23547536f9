/*
 * Turns SIGTERM, SIGINT and SIGHUP into single bytes on a non-blocking pipe. Create installs Route
 * as the handler and publishes the write end in g_signalFd. The loop polls fd() and drains it with
 * Take, and the destructor restores the default handlers before the pipe ends close.
 * RequestServiceStop calls Route to put a SIGTERM byte in the pipe.
 */
#include "service/SignalRoute.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace sdr::service {
namespace {

// -1 while no route exists, so Route and RequestServiceStop then do nothing; atomic because a
// handler reads it.
std::atomic<int> g_signalFd{-1};

constexpr int kRouted[] = {SIGTERM, SIGINT, SIGHUP};

void Route(int signal) {
  const int fd = g_signalFd.load();
  if (fd < 0) return;
  // write may change errno under the interrupted code, so it is put back.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // write() is async-signal-safe; a full pipe already holds more than the loop needs.
  [[maybe_unused]] const ssize_t n = write(fd, &number, 1);
  errno = saved;
}

}  // namespace

std::unique_ptr<SignalRoute> SignalRoute::Create() {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  std::unique_ptr<SignalRoute> route(
      new SignalRoute(platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])));
  g_signalFd = route->write_.get();
  struct sigaction action {};
  action.sa_handler = Route;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kRouted) sigaction(signal, &action, nullptr);
  return route;
}

SignalRoute::SignalRoute(platform::UniqueFd read, platform::UniqueFd write)
    : read_(std::move(read)), write_(std::move(write)) {}

SignalRoute::~SignalRoute() {
  for (const int signal : kRouted) std::signal(signal, SIG_DFL);
  g_signalFd = -1;
}

SignalRoute::Arrived SignalRoute::Take() {
  Arrived arrived;
  unsigned char numbers[64];
  for (;;) {
    const ssize_t n = read(read_.get(), numbers, sizeof numbers);
    // The pipe is non-blocking: an empty pipe gives -1 and ends the drain.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (numbers[i] == SIGHUP) {
        arrived.reload = true;
      } else {
        arrived.stop = true;
      }
    }
  }
  return arrived;
}

void RequestServiceStop() {
  Route(SIGTERM);
}

}  // namespace sdr::service
