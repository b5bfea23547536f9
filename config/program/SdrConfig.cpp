// The configuration program: the administrator's window on every setting of the service.
#include <QApplication>
#include <QMessageBox>

#include "config/ConfigFrm.h"
#include "config/ConfigInit.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The title only; a display name would be appended to every caption.
  QApplication::setApplicationName(QString::fromLatin1(sdr::config::kApplicationTitle));

  const QStringList params = QApplication::arguments().mid(1);
  if (!sdr::config::ConfigInitCheck(params)) return 0;

  QString error;
  std::unique_ptr<sdr::config::TConfigForm> form =
      sdr::config::CreateConfigWindow(params, {}, error);
  if (!form) {
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(sdr::config::kInitCaption), error);
    box.setObjectName(QStringLiteral("OpenDatabaseErrorBox"));
    box.exec();
    return 0;
  }
  form->show();
  QApplication::exec();
  return 0;
}
