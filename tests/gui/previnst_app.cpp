// A small Qt program with the single-instance guard, started twice by the tests. It does
// what a GUI program's start-up does: hand the parameters to a running instance and end,
// or listen itself. It reports on standard output, one line per event, and ends when its
// standard input is closed. After each hand-over it minimizes its window again, so every
// hand-over has to bring it back.
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/kvPrevInst.h"
#include "ipc/Catalogue.h"
#include "ipc/kvPrevInst.h"

namespace {

void Report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const std::string name = sdr::ipc::PrevInstName(sdr::ipc::kConfigInstancePipe);
  const std::vector<std::string> params(argv + 1, argv + argc);
  if (sdr::ipc::SendToPrevInstance(name, params)) {
    Report("handed-over");
    return 0;
  }

  QWidget window;
  window.resize(200, 100);
  window.showMinimized();
  sdr::gui::TkvPrevInst guard(&window);
  guard.SetAllowShow(true);
  guard.SetOnFile(
      [](sdr::gui::TkvPrevInst*, const QString& value) { Report("file:" + value.toStdString()); });
  QObject::connect(&guard, &sdr::gui::TkvPrevInst::HandedOver, [&](const QStringList& list) {
    Report("arrived n=" + std::to_string(list.size()) +
           " visible=" + std::to_string(window.isVisible() ? 1 : 0) +
           " minimized=" + std::to_string(window.isMinimized() ? 1 : 0));
    window.showMinimized();
  });
  guard.SetUniqeID(QString::fromStdString(name));
  Report(std::string("ready listening=") + (guard.Listening() ? "1" : "0"));

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[64];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) QApplication::quit();
  });
  return QApplication::exec();
}
