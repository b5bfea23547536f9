#pragma once
// TConfigForm: the one window of the configuration program. A navigation tree on the
// left selects one of 16 pages on the right; every control on a page is bound to one
// setting, written the moment the user changes it (no OK or Apply), and the service is
// told through its named events when a change concerns it.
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

namespace sdr::store {
class TSdrDataBase;
}
namespace sdr::gui {
class TkvPrevInst;
struct ManualSyncCall;
}  // namespace sdr::gui

namespace sdr::config {

class TServerListPages;
class TLogPages;
class TTimeServicePage;
class TDatabasePage;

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

  void OpenDatabase();
  void CloseDatabase();
  store::TSdrDataBase& Database() { return *db_; }

  // Selects tree node 0 to 15 (runs the page change).
  void SelectNode(int node);
  int CurrentPage() const;
  QTreeWidget* Tree() const { return tree_; }

  // Balloon tip at a screen point; icon 0 none, 1 information, 2 warning, 3 error.
  void ShowButtonBalloon(QWidget* owner, QPoint point, const QString& text, const QString& title,
                         int icon);
  void CloseBalloon();
  QFrame* Balloon() const { return balloon_; }

  // ServiceTimer and StatusTimer ticks (also run once when their page is shown).
  void ServiceTick();
  // A question to or a command for the service manager is under way.
  bool ServiceBusy() const;
  void StatusTick();
  // The manual synchronization test; finishes on its own through ProgressTimer.
  void ManualSynchronization();
  bool SyncBusy() const;

  // The list the "Bind to" drop-down shows for the checked IP version.
  QStringList BindAddresses() const;

  // Writes a pending password change now (typing waits for a pause: hashing is slow).
  void FlushPassword();

  void ApplyTexts();

 signals:
  void BalloonShown(const QString& title, const QString& text, int icon);
  void ManualSyncFinished();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Text {
    QObject* target;
    int index;  // -1: fixed text
    bool colon;
  };

  void BuildFrame();
  QWidget* NewPage(int page, QVBoxLayout*& content);
  QWidget* PageWidget(int page) const { return pageWidgets_[static_cast<std::size_t>(page)]; }
  void BuildAbout(QVBoxLayout* v);
  void BuildService(QVBoxLayout* v);
  void BuildAutoSync(QVBoxLayout* v);
  void BuildManualSync(QVBoxLayout* v);
  void BuildConnection(QVBoxLayout* v);
  void BuildOwnServer(QVBoxLayout* v);
  void BuildLogs(QVBoxLayout* v);
  void BuildLanguage(QVBoxLayout* v);

  QLabel* Caption(QWidget* parent, int index, bool colon = true);
  QCheckBox* BoolControl(QWidget* parent, const settings::Key& key, int page, int text);
  QSpinBox* IntControl(QWidget* parent, const settings::Key& key, int page);
  QLineEdit* TextControl(QWidget* parent, const settings::Key& key, int page);
  void AddText(QObject* target, int index, bool colon = false);

  bool OnPage(int page) const;
  void Signal(const settings::Key& key);
  // The one way a page stores a setting: the value in its stored form ("1"/"0" for
  // booleans, decimal integers, texts as they are), remembered as what the window shows,
  // then the key's event.
  void StoreSetting(const settings::Key& key, const QString& value);
  // A control bound to a key: how to read the stored value and how to show it.
  void Bind(const settings::Key& key, int page, std::function<QString()> read,
            std::function<void(const QString&)> show);
  // All bound controls (start); with onlyChanged, those of the shown page whose stored
  // value differs from what they show (another program changed it).
  void LoadSettings(bool onlyChanged = false);
  void SettingsTick();
  void ShowPasswordState(bool set);
  void PlaceWindow();
  void SavePlacement();
  void PageChanged();
  void LayoutPass();
  void ServiceButton(const char* which);
  void ServicePoll();
  void ShowServiceStatus(const platform::ServiceStatus& status);
  void ErrorBox(const QString& text, const char* name);
  void ProgressTick();
  void FinishSynchronization();
  void ChangeLanguage(int number);
  void OwnServerVersionClicked();
  void PartLinkClicked(int part);
  QCheckBox* FirewallBox(QWidget* page, QVBoxLayout* v, int pageIndex, const char* direction);
  void FirewallPageShown(int page);
  void FirewallClicked(int page, bool checked);
  FirewallPorts CurrentFirewallPorts() const;
  void LogEvent(const std::string& line);

  struct Bound {
    const settings::Key* key;
    int page;
    std::function<QString()> read;
    std::function<void(const QString&)> show;
  };

  ConfigHooks hooks_;
  QStringList params_;
  std::vector<Bound> bound_;
  // By key: the stored value the window last showed or wrote.
  std::map<std::string_view, QString> shown_;
  bool loading_ = false;
  bool placedOnScreen_ = false;  // controls being set from the store: nothing writes
  std::int64_t dataVersion_ = -1;
  std::unique_ptr<store::TSdrDataBase> db_;
  std::vector<Text> texts_;
  std::unique_ptr<TServerListPages> lists_;  // the three server-list pages
  std::unique_ptr<TLogPages> logs_;          // History, Server log, Event log
  TTimeServicePage* timeService_ = nullptr;
  TDatabasePage* database_ = nullptr;

  QSplitter* splitter_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  std::array<QTreeWidgetItem*, kNodeCount> nodes_{};
  QStackedWidget* pages_ = nullptr;
  std::array<QWidget*, kPageCount> pageWidgets_{};  // each page's content
  std::array<QLabel*, kPageCount> titles_{};
  std::array<QLabel*, kPageCount> descriptions_{};
  QLabel* statusText_ = nullptr;

  // About
  QLabel* version_ = nullptr;
  QLabel* homepage_ = nullptr;
  QPushButton* checkVersion_ = nullptr;
  std::array<QLabel*, 3> partLinks_{};
  // Service
  QLabel* notInstalled_ = nullptr;
  QLabel* installed_ = nullptr;
  QLabel* notRunning_ = nullptr;
  QLabel* running_ = nullptr;
  QPushButton* install_ = nullptr;
  QPushButton* uninstall_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QWidget* runningLine_ = nullptr;
  QLabel* unknown_ = nullptr;
  // The service manager's answers arrive from threads of their own.
  struct ServiceJob {
    std::atomic<bool> done{false};
    platform::ServiceStatus status;
    platform::ServiceResult result;
  };
  std::shared_ptr<ServiceJob> serviceQuery_;
  std::shared_ptr<ServiceJob> serviceCommand_;
  QTimer servicePoll_;
  bool serviceKnown_ = false;
  // Automatic synchronization
  QCheckBox* autoSync_ = nullptr;
  QLabel* lastSync_ = nullptr;
  QLabel* nextSync_ = nullptr;
  // Manual synchronization
  QLineEdit* password_ = nullptr;
  QPushButton* syncNow_ = nullptr;
  bool passwordPending_ = false;
  QTimer passwordTimer_;
  // Own NTP server
  QRadioButton* ipv4_ = nullptr;
  QRadioButton* ipv6_ = nullptr;
  QComboBox* bind_ = nullptr;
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
  // Language
  std::array<QRadioButton*, 9> languages_{};

  QTimer ServiceTimer;
  QTimer StatusTimer;
  QTimer SettingsTimer;  // while a page of settings is shown: changes by other programs
  QTimer TipTimer;
  QTimer ProgressTimer;
  std::array<QIcon, 8> progressImages_;
  int progressFrame_ = -1;
  std::shared_ptr<gui::ManualSyncCall> call_;
  QPointer<QFrame> balloon_;
  gui::TkvPrevInst* PrevInst = nullptr;
};

}  // namespace sdr::config
