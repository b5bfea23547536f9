#pragma once
// SIGTERM, SIGINT and SIGHUP (the end of the desktop session, Ctrl+C, a closed terminal)
// as a call in the event loop, so a window ends as if closed: what it still holds (a
// password typed a moment ago) is written first. The handler only writes the signal's
// number into a pipe; the call follows in the loop. While the object lives, the signals'
// previous handlers are replaced.

#include <QObject>
#include <csignal>
#include <functional>

class QSocketNotifier;

namespace sdr::gui {

class QuitSignals : public QObject {
 public:
  // `quit` gets the signal's number.
  explicit QuitSignals(std::function<void(int)> quit, QObject* parent = nullptr);
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // False when the pipe could not be made (the signals then keep their handlers).
  bool Installed() const { return notifier_ != nullptr; }

 private:
  void Arrived();

  std::function<void(int)> quit_;
  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  struct sigaction previous_[3] = {};
};

}  // namespace sdr::gui
