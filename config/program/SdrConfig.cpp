// The configuration program: the administrator's window on every setting of the service.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "config/ConfigFrm.h"
#include "config/ConfigInit.h"
#include "config/DatabaseError.h"
#include "gui/Placement.h"
#include "gui/ProgramStart.h"
#include "gui/QuitSignals.h"
#include "store/Repair.h"

namespace {

// For the start-up benchmark and the placement test: one line on standard output at the
// first paint of the page, then one with the window's frame and its screen's free area.
class PaintReporter : public QObject {
 public:
  using QObject::QObject;
  QWidget* window = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      std::puts("painted");
      std::fflush(stdout);
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        if (window == nullptr) return;
        const QRect f = window->frameGeometry();
        const QRect a = sdr::gui::ScreenArea(window);
        std::printf("placed %d %d %d %d in %d %d %d %d\n", f.x(), f.y(), f.width(), f.height(),
                    a.x(), a.y(), a.width(), a.height());
        std::fflush(stdout);
      });
    }
    return false;
  }
};

// The last net under every handler of the window: a failure that no page caught (a
// setting read from a damaged file while a page is shown) ends in an error box, and the
// window stays.
class ConfigApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      QWidget* owner = QApplication::activeWindow();
      if (owner == nullptr && !QApplication::topLevelWidgets().isEmpty()) {
        owner = QApplication::topLevelWidgets().front();
      }
      if (owner != nullptr)
        sdr::config::ShowDatabaseError(owner, sdr::config::DatabaseErrorText(e));
      return false;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (const int code = sdr::gui::EarlyStart("SdrConfig", "[service]", argc, argv); code >= 0) {
    return code;
  }
  sdr::gui::PlatformStartGuard guard("SdrConfig");
  ConfigApplication app(argc, argv);
  guard.End();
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
    QMessageBox box(QMessageBox::Critical, sdr::config::InitCaption(), error);
    box.setObjectName(QStringLiteral("OpenDatabaseErrorBox"));
    box.exec();
    return 0;
  }
  // Started at the same instant as another: that one shows the window.
  if (form->HandedToOtherInstance()) return 0;
  PaintReporter reporter;
  if (std::getenv("SUNDREL_REPORT_PAINT") != nullptr) {
    if (QWidget* page = form->findChild<QWidget*>(QStringLiteral("Page0"))) {
      page->installEventFilter(&reporter);
    }
    reporter.window = form.get();
  }
  // The end of the session (SIGTERM), Ctrl+C and a closed terminal close the window as a
  // person would: what it still holds is written first.
  sdr::gui::QuitSignals quitSignals([&form](int) {
    form->close();
    QApplication::quit();
  });
  form->show();
  QApplication::exec();
  return 0;
}
