// The configuration program: the administrator's window on every setting of the service.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

#include "config/ConfigFrm.h"
#include "config/ConfigInit.h"
#include "gui/ProgramStart.h"
#include "store/Repair.h"

namespace {

// For the start-up benchmark: one line on standard output at the first paint of the page.
class PaintReporter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      std::puts("painted");
      std::fflush(stdout);
      watched->removeEventFilter(this);
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (const int code = sdr::gui::EarlyStart("SdrConfig", "[service]", argc, argv); code >= 0) {
    return code;
  }
  QApplication app(argc, argv);
  // The title only; a display name would be appended to every caption.
  QApplication::setApplicationName(QString::fromLatin1(sdr::config::kApplicationTitle));

  const QStringList params = QApplication::arguments().mid(1);
  if (!sdr::config::ConfigInitCheck(params)) return 0;

  // The window opens at once whatever the size of the logs; the service checks every
  // page of the file when it starts, and the Database page repairs on request.
  sdr::store::repair::SetOpenCheck(sdr::store::repair::OpenCheck::Opening);
  QString error;
  std::unique_ptr<sdr::config::TConfigForm> form =
      sdr::config::CreateConfigWindow(params, {}, error);
  if (!form) {
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(sdr::config::kInitCaption), error);
    box.setObjectName(QStringLiteral("OpenDatabaseErrorBox"));
    box.exec();
    return 0;
  }
  PaintReporter reporter;
  if (std::getenv("SUNDREL_REPORT_PAINT") != nullptr) {
    if (QWidget* page = form->findChild<QWidget*>(QStringLiteral("Page0"))) {
      page->installEventFilter(&reporter);
    }
  }
  form->show();
  QApplication::exec();
  return 0;
}
