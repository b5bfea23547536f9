#pragma once
// TControlForm: the Control-Center window. It shows the latest synchronization from the
// status block once a second, offers the manual synchronization, the autostart and
// balloon options and the language, lives behind a tray icon, and ends only through the
// tray menu's exit entry or the end of the desktop session.

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ipc/StatusBlock.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStackedWidget;
class QFrame;

namespace sdr::gui {
class TkvPrevInst;
class ManualSyncRun;
struct ManualSyncCall;
}  // namespace sdr::gui

namespace sdr::control {

class ClickLabel;
class TSparkline;
class TDrawMenuStyle;

class TControlForm : public QWidget {
  Q_OBJECT

 public:
  // Where the window reaches the desktop; the defaults are the real ones.
  struct Hooks {
    std::function<bool()> trayAvailable;
    // Starts a program detached; the system's error text, empty on success.
    std::function<QString(const QString& program, const QStringList& args)> startProgram;
    std::function<void(const QUrl& url)> openUrl;
    QString executable;  // the path written into the autostart entry
  };

  explicit TControlForm(Hooks hooks = {});
  ~TControlForm() override;
  TControlForm(const TControlForm&) = delete;
  TControlForm& operator=(const TControlForm&) = delete;

  // StatusTimer tick: read the block, show it, announce a new synchronization.
  void RefreshStatus();
  // Button23 / Synchronizenow1.
  void ManualSynchronization();
  bool SyncBusy() const;
  // Tray click, Show1, a second start.
  void ShowWindow();
  // Close and minimize.
  void HideToTray();
  // Exit1 and the end of the desktop session.
  void Exit();
  // ComboBox1: language number 1 to 9.
  void ChangeLanguage(int number);

  QString IniPath() const { return iniPath_; }
  QMenu* TrayMenu() const { return trayMenu_.get(); }
  bool Closing() const { return closing_; }

 signals:
  void TrayMessage(const QString& title, const QString& text, int icon);
  void ButtonBalloon(const QString& title, const QString& text, int icon);
  void ManualSyncFinished();
  void Ended();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void BuildLayout();
  void BuildTray();
  void ApplyTexts();
  void ShowValues();
  void CheckTray();
  void ShowTrayMessage(const QString& title, const QString& text,
                       QSystemTrayIcon::MessageIcon icon);
  void RemoveBalloon();
  void FinishSynchronization(const gui::ManualSyncCall& call);
  void SyncIdle();
  void StartConfiguration(const QStringList& args);
  void OpenHomepage();

  Hooks hooks_;
  QString iniPath_;
  bool closing_ = false;
  double lastSeen_ = 0;
  std::optional<ipc::StatusBlock> block_;
  bool trayWasAvailable_ = false;

  // Controls, named as the window always named them.
  QLabel* Label16 = nullptr;
  ClickLabel* Label13 = nullptr;
  QLabel* Label14 = nullptr;
  QLabel* Label12 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* Label8 = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* Label10 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label3 = nullptr;
  ClickLabel* Label6 = nullptr;
  QStackedWidget* statusStack_ = nullptr;
  QWidget* statusPanel_ = nullptr;
  TSparkline* sparkline_ = nullptr;
  QLabel* Label15 = nullptr;
  QLabel* Label11 = nullptr;
  QLineEdit* PasswordEdit = nullptr;
  QPushButton* Button23 = nullptr;
  QLabel* Label17 = nullptr;
  QCheckBox* ChkBoxAutoStart = nullptr;
  QCheckBox* ChkBxBalloon = nullptr;
  QPushButton* Button1 = nullptr;
  QLabel* Label18 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QLabel* banner_ = nullptr;
  QWidget* panel_ = nullptr;

  QTimer StatusTimer;
  // The manual synchronization's request, button animation and balloon.
  gui::ManualSyncRun* syncRun_ = nullptr;

  std::unique_ptr<TDrawMenuStyle> menuStyle_;
  std::unique_ptr<QMenu> trayMenu_;
  QAction* Show1 = nullptr;
  QAction* Configuration1 = nullptr;
  QAction* Synchronizenow1 = nullptr;
  QAction* Exit1 = nullptr;
  QSystemTrayIcon* TrayIcon = nullptr;
  gui::TkvPrevInst* PrevInst = nullptr;
};

}  // namespace sdr::control
