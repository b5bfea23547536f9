/*
 * Gates the Control-Center's start-up: the parameters go first to an already running instance, and
 * only when none takes them is the system index checked against kMinOsIndex..kMaxOsIndex, with a
 * warning box on failure.
 */
#include "control/ControlInit.h"

#include <QMessageBox>
#include <string>
#include <vector>

#include "common/kvOs.h"
#include "ipc/Catalogue.h"
#include "ipc/kvPrevInst.h"

namespace sdr::control {

bool ControlInitCheck(const QStringList& params) {
  std::vector<std::string> list;
  for (const QString& param : params) list.push_back(param.toStdString());
  if (ipc::SendToPrevInstance(ipc::PrevInstName(ipc::kControlInstancePipe), list)) return false;

  const int index = CurrentOsIndex();
  if (index < kMinOsIndex || index > kMaxOsIndex) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kInitCaption),
                    QString::fromUtf8(kUnsupportedOsText));
    // No main window exists yet, so stay-on-top keeps the box from opening behind other windows.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    return false;
  }
  return true;
}

bool StartHidden(const QStringList& params) {
  return !params.isEmpty() && params.first() == QStringLiteral("starthidden");
}

}  // namespace sdr::control
