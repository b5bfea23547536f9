/*
 * Turns termination signals into a queued call. The handler writes the signal number as one byte
 * into a non-blocking pipe. A QSocketNotifier on the read end calls Arrived in the event loop,
 * which passes the newest number to the callback.
 */
#include "gui/QuitSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

namespace sdr::gui {
namespace {

constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
// The write end for the handler: one object at a time owns it.
std::atomic<int> writeEnd{-1};

void OnSignal(int number) {
  // errno is saved and restored because write may change it under the code the signal interrupted.
  const int saved = errno;
  const int fd = writeEnd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> quit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)) {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  writeEnd.store(pipe_[1]);
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::Arrived);
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous_[i]);
}

QuitSignals::~QuitSignals() {
  if (notifier_ == nullptr) return;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  writeEnd.store(-1);
  close(pipe_[0]);
  close(pipe_[1]);
}

void QuitSignals::Arrived() {
  unsigned char byte = 0;
  int last = 0;
  while (read(pipe_[0], &byte, 1) == 1) last = byte;
  if (last != 0 && quit_) quit_(last);
}

}  // namespace sdr::gui
