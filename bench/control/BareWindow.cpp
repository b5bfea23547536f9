// The peer: a bare Qt Widgets window that reads the status block once after it is shown,
// as the Control-Center does; nothing else.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "ipc/kvMemData.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window(QStringLiteral("Sundrel"));
  window.resize(542, 330);
  window.show();
  sdr::ipc::StatusBlock block;
  sdr::ipc::ReadDataEx(block);
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { sdr::ipc::ReadDataEx(block); });
  timer.start(1000);
  return QApplication::exec();
}
