#pragma once
// TConfigForm: the one window of the configuration program. A navigation tree on the
// left selects one of 16 pages on the right, each a widget of its own file that binds its
// controls to their settings (TSettingsBinder); a change is written the moment the user
// makes it (no OK or Apply), and the service is told through its named events when a
// change concerns it.
//
// Write rule: a change handler writes (and signals) only while the page holding its
// control is shown. The window loads its controls while the start page (About or
// Service) is shown, so loading never writes back or signals.

#include <QFrame>
#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/SettingsKeys.h"
#include "config/FwRule.h"
#include "platform/ServiceControl.h"
#include "store/SvcSdrDB.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QSplitter;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace sdr::gui {
class TkvPrevInst;
class ManualSyncRun;
}  // namespace sdr::gui

namespace sdr::config {

class TServerListPages;
class TLogPages;
class TTimeServicePage;
class TDatabasePage;
class TConfigPage;
struct PageContext;
class TSettingsBinder;
class TAboutPage;
class TServicePage;
class TAutoSyncPage;
class TManualSyncPage;
class TOwnServerPage;
class TLanguagePage;

// Where the window reaches the desktop; the defaults are the real ones.
struct ConfigHooks {
  // Starts a program detached; returns the system's error text, empty on success.
  std::function<QString(const QString& program, const QStringList& args)> startProgram;
  std::function<void(const QUrl& url)> openUrl;
  // The service program "Install service" registers; default: SdrService next to us.
  std::filesystem::path serviceProgram;
};

// Pages, by the index each tree node carries.
enum Page {
  kPageAbout = 0,
  kPageService = 1,
  kPageAutoSync = 2,
  kPageManualSync = 3,
  kPageServerList = 4,
  kPageConnection = 5,
  kPageTimeService = 6,
  kPageOwnServer = 7,
  kPageCommonList = 8,
  kPagePrivateList = 9,
  kPageHistory = 10,
  kPageServerLog = 11,
  kPageDatabase = 12,
  kPageLanguage = 13,
  kPageEventLog = 14,
  kPageLogs = 15,
  kPageCount = 16,
};

inline constexpr int kNodeAbout = 0;
inline constexpr int kNodeService = 10;
inline constexpr int kNodeCount = 16;

class TConfigForm : public QMainWindow {
  Q_OBJECT

 public:
  // Opens the database (throws the store's error when it cannot), seeds the server list
  // on the first run, loads every setting, selects the start page ("service" as the first
  // parameter: the Service page) and places the window. Not shown yet.
  TConfigForm(const QStringList& params, ConfigHooks hooks = {});
  ~TConfigForm() override;
  TConfigForm(const TConfigForm&) = delete;
  TConfigForm& operator=(const TConfigForm&) = delete;

  // Another start of the same instant serves the window and took this one's parameters:
  // this program ends without showing the window.
  bool HandedToOtherInstance() const;

  void OpenDatabase();
  void CloseDatabase();
  store::TSdrDataBase& Database() { return *db_; }

  // Selects tree node 0 to 15 (runs the page change).
  void SelectNode(int node);
  int CurrentPage() const;
  QTreeWidget* Tree() const { return tree_; }

  // Balloon tip below the middle of a widget; icon 0 none, 1 information, 2 warning, 3 error.
  void ShowButtonBalloon(QWidget* at, const QString& title, const QString& text, int icon);
  void CloseBalloon();
  QFrame* Balloon() const;

  // ServiceTimer and StatusTimer ticks (also run once when their page is shown).
  void ServiceTick();
  // A question to or a command for the service manager is under way.
  bool ServiceBusy() const;
  void StatusTick();
  // The manual synchronization test; finishes on its own through its progress timer.
  void ManualSynchronization();
  bool SyncBusy() const;

  // The list the "Bind to" drop-down shows for the checked IP version.
  QStringList BindAddresses();
  // Every page built now, as each would be when first shown (pages are built on first
  // need); for those who look for controls of pages not yet shown.
  void EnsureAllPages();

  // Writes a pending password change now (typing waits for a pause: hashing is slow).
  void FlushPassword();

  void ApplyTexts();

  // The one way the window stores a setting given as text: the store's setting write (the
  // key's type and range, the key's event). A refusal is shown in the status bar in the
  // window's language; false then.
  bool StoreSetting(const settings::Key& key, const QString& value);

 signals:
  void BalloonShown(const QString& title, const QString& text, int icon);
  void ManualSyncFinished();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildFrame();
  TConfigPage* NewPage(int page, const PageContext& context);
  // Builds the page into its place in the stack the first time it is needed (shown, or
  // asked for by an accessor): the window starts with the page it opens on only.
  TConfigPage* EnsurePage(int page);
  void ShowRefusal(const settings::Key& key, const store::SettingWrite& written);
  void PlaceWindow();
  void SavePlacement();
  void PageChanged();
  void LayoutPass();
  void ErrorBox(const QString& text, const char* name);
  void ChangeLanguage(int number);
  void FirewallBox(QWidget* page, QVBoxLayout* v, int pageIndex, const char* direction);
  void FirewallPageShown(int page);
  void FirewallClicked(int page, bool checked);
  FirewallPorts CurrentFirewallPorts() const;
  void LogEvent(const std::string& line);

  ConfigHooks hooks_;
  QStringList params_;
  bool placedOnScreen_ = false;
  std::int64_t dataVersion_ = -1;
  std::unique_ptr<store::TSdrDataBase> db_;
  TSettingsBinder* binder_ = nullptr;
  gui::ManualSyncRun* syncRun_ = nullptr;    // the manual test's request, animation and balloons
  std::unique_ptr<TServerListPages> lists_;  // the three server-list pages
  std::unique_ptr<TLogPages> logs_;          // History, Server log, Event log
  TTimeServicePage* timeService_ = nullptr;
  TDatabasePage* database_ = nullptr;

  QSplitter* splitter_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  std::array<QTreeWidgetItem*, kNodeCount> nodes_{};
  QStackedWidget* pages_ = nullptr;
  std::array<TConfigPage*, kPageCount> pageWidgets_{};  // each page's content, once built
  std::array<QWidget*, kPageCount> pageSlots_{};        // its place in the stack
  std::unique_ptr<PageContext> pageContext_;
  TAboutPage* about_ = nullptr;
  TServicePage* service_ = nullptr;
  TAutoSyncPage* autoSync_ = nullptr;
  TManualSyncPage* manualSync_ = nullptr;
  TOwnServerPage* ownServer_ = nullptr;
  TLanguagePage* language_ = nullptr;
  QLabel* statusText_ = nullptr;
  // Texts of the window's own controls on the pages (the firewall boxes).
  std::vector<std::pair<QAbstractButton*, int>> texts_;

  // Firewall check boxes: Connection options (outgoing), Own NTP server (incoming). The
  // firewall is looked at when the first of the two pages is shown, each box's rule when
  // its page is first shown; after that a box follows the user's clicks only.
  struct FirewallCheck {
    QCheckBox* box = nullptr;
    QLabel* hint = nullptr;
    const char* direction = "";
    bool looked = false;
    FirewallPorts ports;  // the ports the box's state was found or set for
  };
  void ShowFirewallHint(const FirewallCheck& check);
  // The stored ports changed. A change made in the window moves a ticked exception with
  // the port (once the typing pauses); a change made elsewhere leaves the firewall alone,
  // and the box shows whether a rule lets the new port through.
  void FirewallFollowsPorts(bool byWindow);
  void MoveFirewallRules();
  QTimer firewallFollow_;
  FirewallCheck firewallOut_;
  FirewallCheck firewallIn_;
  std::optional<Firewall> firewall_;

  QTimer SettingsTimer;  // while a page of settings is shown: changes by other programs
  gui::TkvPrevInst* PrevInst = nullptr;
};

}  // namespace sdr::config
