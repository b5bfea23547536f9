#pragma once
// A configuration window in this process on a private root: a real database file (with
// triggers that record every write to Config), the two named events owned by the test as
// the service would own them, the stand-in systemctl, and the desktop (program start,
// browser) replaced by recorders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "ConfigTestApp.h"
#include "ServiceRun.h"
#include "config/ConfigFrm.h"
#include "ipc/Catalogue.h"
#include "ipc/NamedEvent.h"
#include "lang/LangUnit.h"
#include "platform/Session.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::config::test {

inline constexpr int kNodeAutoSync = 1;
inline constexpr int kNodeManualSync = 2;
inline constexpr int kNodeLogs = 6;
inline constexpr int kNodeConnection = 12;
inline constexpr int kNodeOwnServer = 13;
inline constexpr int kNodeLanguage = 15;

struct Write {
  std::string name;
  std::string value;
  bool operator==(const Write&) const = default;
};

class ConfigFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (StartConfigTestApp()) QApplication::setApplicationName(QStringLiteral("Sundrel"));
  }

  void SetUp() override {
    setenv("SUNDREL_SYSTEMCTL", SDR_SYSTEMCTL_STANDIN, 1);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    platform::EnsureRuntimeDir();
    statusEvent_ = ipc::NamedEvent::Create(ipc::kStatusChangedEvent);
    serverEvent_ = ipc::NamedEvent::Create(ipc::kServerSettingsChangedEvent);
    ASSERT_TRUE(statusEvent_ && serverEvent_);
    db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
    db_->WriteInteger("Language", lang::kLangEnglish);
    db_->WriteFloat("InstallTime", 1.0);  // seeded already unless a case says otherwise
    db_->WithConnection(
        [](store::sqlite::Connection& c) {
          // The settings written; the store's own count of administrator changes that
          // goes with each is not one.
          c.Exec("CREATE TABLE WriteLog (NAME TEXT, VALUE TEXT)");
          c.Exec(
              "CREATE TRIGGER LogInsert AFTER INSERT ON Config "
              "WHEN NEW.CONFIGNAME <> 'AdminChanges' BEGIN "
              "INSERT INTO WriteLog VALUES (NEW.CONFIGNAME, NEW.CONFIGVALUE); END");
          c.Exec(
              "CREATE TRIGGER LogUpdate AFTER UPDATE ON Config "
              "WHEN NEW.CONFIGNAME <> 'AdminChanges' BEGIN "
              "INSERT INTO WriteLog VALUES (NEW.CONFIGNAME, NEW.CONFIGVALUE); END");
        },
        true);
  }

  void TearDown() override {
    form_.reset();
    QCoreApplication::processEvents();
    db_.reset();
    unsetenv("SUNDREL_SYSTEMCTL");
  }

  TConfigForm& Form(const QStringList& params = {}) {
    if (!form_) {
      ConfigHooks hooks;
      hooks.startProgram = [this](const QString& program, const QStringList& args) {
        started_.push_back(program + (args.isEmpty() ? QString() : " " + args.join(' ')));
        return startError_;
      };
      hooks.openUrl = [this](const QUrl& url) { opened_.push_back(url.toString()); };
      hooks.serviceProgram = serviceProgram_;
      form_ = std::make_unique<TConfigForm>(params, hooks);
    }
    return *form_;
  }

  // A control of any page, shown yet or not (the window builds a page on first need).
  template <typename W>
  W* Child(const QString& name) {
    Form().EnsureAllPages();
    auto* w = Form().findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }

  // Every write to Config since the last call, in order.
  std::vector<Write> Writes() {
    std::vector<Write> writes;
    db_->WithConnection(
        [&](store::sqlite::Connection& c) {
          auto s = c.Prepare("SELECT NAME, VALUE FROM WriteLog ORDER BY rowid");
          while (s.Step()) writes.push_back({s.Text(0), s.IsNull(1) ? "" : s.Text(1)});
          c.Exec("DELETE FROM WriteLog");
        },
        true);
    return writes;
  }

  // How many times the event was set since the last call (one byte per set).
  static int Sets(ipc::NamedEvent& event) {
    int count = 0;
    for (;;) {
      pollfd p{event.fd(), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return count;
      char buffer[64];
      const ssize_t n = read(event.fd(), buffer, sizeof buffer);
      if (n <= 0) return count;
      count += static_cast<int>(n);
    }
  }
  int StatusSets() { return Sets(*statusEvent_); }
  int ServerSets() { return Sets(*serverEvent_); }

  static bool Until(const std::function<bool()>& condition, int seconds = 60) {
    return sdr::test::Until(condition, seconds);
  }

  static QMessageBox* Box(const char* name) {
    return sdr::test::VisibleBox(QString::fromLatin1(name));
  }

  static void Screenshot(QWidget& widget, const QString& name) {
    sdr::test::SaveScreenshot(widget, QStringLiteral(SDR_SCREENSHOT_DIR), name);
  }

  // The real service on this root; from now on it owns the two events.
  std::unique_ptr<sdr::test::ChildApp> StartRealService() {
    statusEvent_.reset();
    serverEvent_.reset();
    return sdr::test::StartService();
  }

  // Shows the window and selects a tree node, as a user clicking it.
  void Show(int node) {
    TConfigForm& form = Form();
    if (!form.isVisible()) {
      form.show();
      QCoreApplication::processEvents();
    }
    form.SelectNode(node);
  }

  sdr::test::TempRoot root_;
  std::unique_ptr<ipc::NamedEvent> statusEvent_;
  std::unique_ptr<ipc::NamedEvent> serverEvent_;
  std::unique_ptr<store::TSdrDataBase> db_;
  std::filesystem::path serviceProgram_ = SDR_SERVICE_BINARY;
  QString startError_;
  QStringList started_;
  QStringList opened_;
  std::unique_ptr<TConfigForm> form_;
};

}  // namespace sdr::config::test
