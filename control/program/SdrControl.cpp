// The Control-Center: the per-user tray program.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "control/ControlFrm.h"
#include "control/ControlInit.h"
#include "gui/ProgramStart.h"

namespace {

int g_signalFd = -1;

void OnTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(g_signalFd, &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int code = sdr::gui::EarlyStart("SdrControl", "[starthidden]", argc, argv); code >= 0) {
    return code;
  }
  sdr::gui::PlatformStartGuard guard("SdrControl");
  QApplication app(argc, argv);
  guard.End();
  QApplication::setApplicationName(QString::fromLatin1(sdr::control::kApplicationTitle));
  // The title only: a display name would be appended to every caption.
  // The window hides to the tray; only Exit and the end of the session end the program.
  QApplication::setQuitOnLastWindowClosed(false);

  const QStringList params = QApplication::arguments().mid(1);
  if (!sdr::control::ControlInitCheck(params)) return 0;

  sdr::control::TControlForm form;
  QObject::connect(&form, &sdr::control::TControlForm::Ended, &app, &QApplication::quit);

  // A desktop session that ends by signal ends the program the same way as Exit.
  int fds[2];
  std::unique_ptr<QSocketNotifier> terminate;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    g_signalFd = fds[1];
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    terminate = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    QObject::connect(terminate.get(), &QSocketNotifier::activated, &form, [&form] { form.Exit(); });
  }

  // Hidden start only when the tray can take the program; otherwise it would be lost.
  const bool hidden = sdr::control::StartHidden(params) && QSystemTrayIcon::isSystemTrayAvailable();
  if (!hidden) form.show();
  form.RefreshStatus();
  return QApplication::exec();
}
