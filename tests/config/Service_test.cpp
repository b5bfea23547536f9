// The Service page against the stand-in systemctl, and the manual synchronization test
// against a request server of the test's own and against the real service.
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <cstring>
#include <fstream>

#include "ConfigFixture.h"
#include "ServiceRun.h"
#include "common/Paths.h"
#include "ipc/Requests.h"
#include "ipc/kvIpc.h"
#include "platform/ServiceControl.h"

namespace sdr::config::test {
namespace {

using ServicePage = ConfigFixture;

struct PageState {
  bool notInstalledShown, installedShown, installEnabled, uninstallEnabled, runningLineShown;
  bool runningShown, startEnabled, stopEnabled;
  bool operator==(const PageState&) const = default;
};

PageState State(ConfigFixture& t) {
  auto shown = [&](const char* name) { return t.Child<QLabel>(name)->isVisibleTo(&t.Form()); };
  auto enabled = [&](const char* name) { return t.Child<QPushButton>(name)->isEnabled(); };
  return {shown("InstallServiceState"),
          shown("UninstallServiceState"),
          enabled("InstallService"),
          enabled("UninstallService"),
          t.Child<QPushButton>("StartService")->isVisibleTo(&t.Form()),
          shown("StopServiceState"),
          enabled("StartService"),
          enabled("StopService")};
}

constexpr PageState kNotInstalled{true, false, true, false, false, false, false, false};
constexpr PageState kStopped{false, true, false, true, true, false, true, false};
constexpr PageState kRunning{false, true, false, true, true, true, false, true};

std::filesystem::path StandinState() {
  return paths::Root() / ".systemctl";
}

// Clicks a button of the page and waits until the manager has answered the command and
// the question after it.
void Click(ConfigFixture& t, const char* button) {
  t.Child<QPushButton>(button)->click();
  EXPECT_TRUE(ConfigFixture::Until([&] { return !t.Form().ServiceBusy(); }, 60)) << button;
}

// The page's first answer.
void ShowServicePage(ConfigFixture& t) {
  t.Show(kNodeService);
  EXPECT_TRUE(ConfigFixture::Until([&] { return !t.Form().ServiceBusy(); }, 60));
}

QString BoxText(const char* name) {
  QMessageBox* box = ConfigFixture::Box(name);
  if (box == nullptr) return "(no box)";
  const QString text = box->text();
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  box->done(0);
  return text;
}

TEST_F(ServicePage, StatesFollowTheButtons) {
  ShowServicePage(*this);
  EXPECT_EQ(State(*this), kNotInstalled);
  Screenshot(Form(), "service-not-installed");

  struct Step {
    const char* button;
    PageState after;
  };
  for (const Step& step : {Step{"InstallService", kStopped}, Step{"StartService", kRunning},
                           Step{"StopService", kStopped}, Step{"StartService", kRunning},
                           Step{"UninstallService", kNotInstalled}}) {
    Click(*this, step.button);
    EXPECT_EQ(Box("ServiceErrorBox"), nullptr) << step.button;
    EXPECT_EQ(State(*this), step.after) << step.button;
    if (std::strcmp(step.button, "StartService") == 0) Screenshot(Form(), "service-running");
  }
  // The unit names the service program the page was given.
  Click(*this, "InstallService");
  std::ifstream unit(paths::UnitDir() / "SdrSvc.service");
  const std::string text((std::istreambuf_iterator<char>(unit)), {});
  EXPECT_NE(text.find("ExecStart=" SDR_SERVICE_BINARY "\n"), std::string::npos);
  // The page follows changes made elsewhere within a second.
  std::filesystem::remove(paths::UnitDir() / "SdrSvc.service");
  EXPECT_TRUE(Until([&] { return State(*this) == kNotInstalled; }, 10));
}

TEST_F(ServicePage, FailuresGiveTheirBoxes) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* button;
    QString text;
  };
  const QString missing = QString::fromStdString(root_.path().string()) + "/SdrService";
  // In the window's language: what could not be done, why, and what to do; systemctl's
  // own words only quoted, with its exit code.
  const QString noManager =
      "The service could not be installed.\nThe service manager systemctl is not available; "
      "the Sundrel Service runs under systemd.";
  const Case cases[] = {
      {"service program missing", [&] { serviceProgram_ = missing.toStdString(); },
       // In the window's language, not the system's, naming the missing program.
       "InstallService", "This program is not installed: " + missing},
      {"no systemctl", [] { unsetenv("SUNDREL_SYSTEMCTL"); }, "InstallService", noManager},
      {"systemctl not executable", [] { setenv("SUNDREL_SYSTEMCTL", "/nonexistent/systemctl", 1); },
       "InstallService", noManager},
      {"start refused",
       [] {
         std::filesystem::create_directories(StandinState());
         std::ofstream(StandinState() / "fail-start") << "Job for SdrSvc.service failed.\n";
         platform::InstallService(SDR_SERVICE_BINARY);
       },
       "StartService",
       QString::fromUtf8("The service could not be started.\nA program of the service manager "
                         "reported a failure: systemctl (1): \u201cJob for SdrSvc.service "
                         "failed.\u201d")},
  };
  for (const Case& c : cases) {
    form_.reset();
    c.arrange();
    ShowServicePage(*this);
    Child<QPushButton>(c.button)->setEnabled(true);
    Click(*this, c.button);
    EXPECT_EQ(BoxText("ServiceErrorBox"), c.text) << c.what;
    setenv("SUNDREL_SYSTEMCTL", SDR_SYSTEMCTL_STANDIN, 1);
    serviceProgram_ = SDR_SERVICE_BINARY;
  }
  // Not installed: the page says so; the buttons of an uninstalled service report it.
  std::filesystem::remove(paths::UnitDir() / "SdrSvc.service");
  form_.reset();
  ShowServicePage(*this);
  EXPECT_EQ(State(*this), kNotInstalled);
  const std::pair<const char*, QString> notInstalled[] = {
      {"UninstallService", "The service could not be uninstalled."},
      {"StopService", "The service could not be stopped."}};
  for (const auto& [button, lead] : notInstalled) {
    Child<QPushButton>(button)->setEnabled(true);
    Click(*this, button);
    EXPECT_EQ(BoxText("ServiceErrorBox"),
              lead + "\nThe service is not installed. Install it on the Service page first.")
        << button;
  }
  Screenshot(Form(), "service-error-box");
  // The same in Russian, box and all.
  form_.reset();
  db_->WriteInteger("Language", lang::kLangRussian);
  ShowServicePage(*this);
  Child<QPushButton>("StopService")->setEnabled(true);
  Click(*this, "StopService");
  ASSERT_NE(Box("ServiceErrorBox"), nullptr);
  Screenshot(*Box("ServiceErrorBox"), "service-error-box-ru");
  EXPECT_EQ(BoxText("ServiceErrorBox"),
            QString::fromUtf8("Не удалось остановить службу.\nСлужба не установлена. Сначала "
                              "установите её на странице Служба."));
}

// When the manager cannot tell the state, the page says "unknown" and why, instead of
// "not running" or "not installed".
TEST_F(ServicePage, StateUnknownWhenTheManagerCannotTell) {
  platform::InstallService(SDR_SERVICE_BINARY);
  std::filesystem::create_directories(StandinState());
  std::ofstream(StandinState() / "fail-is-active") << "Failed to connect to bus: No medium found\n";
  ShowServicePage(*this);
  auto* unknown = Child<QLabel>("ServiceStateUnknown");
  EXPECT_TRUE(unknown->isVisibleTo(&Form()));
  EXPECT_EQ(unknown->text(),
            QString::fromUtf8("The state of the service is unknown: A program of the service "
                              "manager reported a failure: systemctl (1): \u201cFailed to "
                              "connect to bus: No medium found\u201d"));
  EXPECT_FALSE(Child<QLabel>("StartServiceState")->isVisibleTo(&Form()));    // not running
  EXPECT_FALSE(Child<QLabel>("InstallServiceState")->isVisibleTo(&Form()));  // not installed
  EXPECT_TRUE(Child<QPushButton>("StartService")->isEnabled());
  EXPECT_TRUE(Child<QPushButton>("StopService")->isEnabled());
  Screenshot(Form(), "service-state-unknown");

  // No manager at all; in French.
  form_.reset();
  setenv("SUNDREL_SYSTEMCTL", "/nonexistent/systemctl", 1);
  db_->WriteInteger("Language", lang::kLangFrench);
  ShowServicePage(*this);
  EXPECT_EQ(Child<QLabel>("ServiceStateUnknown")->text(),
            QString::fromUtf8("L’état du service est inconnu\u00a0: Le gestionnaire de services "
                              "systemctl n’est pas disponible\u00a0; le service Sundrel "
                              "fonctionne sous systemd."));
  EXPECT_FALSE(Child<QLabel>("InstallServiceState")->isVisibleTo(&Form()));

  // The manager answers again: the page says so.
  setenv("SUNDREL_SYSTEMCTL", SDR_SYSTEMCTL_STANDIN, 1);
  std::filesystem::remove(StandinState() / "fail-is-active");
  EXPECT_TRUE(Until([&] { return State(*this) == kStopped; }, 30));
  EXPECT_FALSE(Child<QLabel>("ServiceStateUnknown")->isVisibleTo(&Form()));
}

// A systemctl that takes its time: the window goes on (other pages, other clicks) while
// the page waits with the wait cursor on the page only.
TEST_F(ServicePage, SlowManagerDoesNotHoldTheWindow) {
  const std::filesystem::path gate = root_.path() / "gate";
  const std::filesystem::path slow = root_.path() / "slow-systemctl";
  {
    std::ofstream script(slow);
    script << "#!/bin/sh\n"
              "while [ ! -e '"
           << gate.string() << "' ] && [ -d '" << root_.path().string()
           << "' ]; do sleep 0.05; done\n"
              "exec '" SDR_SYSTEMCTL_STANDIN "' \"$@\"\n";
  }
  std::filesystem::permissions(slow, std::filesystem::perms(0755));
  setenv("SUNDREL_SYSTEMCTL", slow.c_str(), 1);
  struct Open {
    std::filesystem::path gate;
    ~Open() { std::ofstream(gate) << ""; }
  } open{gate};

  Show(kNodeService);
  QWidget* page = Form().findChild<QWidget*>("Page1");
  EXPECT_TRUE(Form().ServiceBusy());
  EXPECT_EQ(page->cursor().shape(), Qt::WaitCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The window answers meanwhile: another page, a setting stored, and back.
  Show(kNodeLogs);
  auto* retention = Child<QSpinBox>("AutoDeleteLogs");
  QTest::keyClick(retention, Qt::Key_Up);
  EXPECT_EQ(db_->ReadInteger("AutoDeleteLogs", -1), 366);
  Show(kNodeService);
  EXPECT_TRUE(Form().ServiceBusy());

  std::ofstream(gate) << "";
  EXPECT_TRUE(Until([&] { return !Form().ServiceBusy(); }, 60));
  EXPECT_EQ(State(*this), kNotInstalled);
  EXPECT_NE(page->cursor().shape(), Qt::WaitCursor);

  // A command too: the buttons wait, the page shows the wait cursor, the window goes on.
  std::filesystem::remove(gate);
  Child<QPushButton>("InstallService")->click();
  EXPECT_TRUE(Form().ServiceBusy());
  EXPECT_FALSE(Child<QPushButton>("InstallService")->isEnabled());
  EXPECT_EQ(page->cursor().shape(), Qt::WaitCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  std::ofstream(gate) << "";
  EXPECT_TRUE(Until([&] { return !Form().ServiceBusy(); }, 60));
  EXPECT_EQ(Box("ServiceErrorBox"), nullptr);
  EXPECT_EQ(State(*this), kStopped);
}

// An installation the manager refuses leaves nothing behind: no unit, no service user, and
// the page keeps "not installed".
TEST_F(ServicePage, FailedInstallationIsUndone) {
  std::filesystem::create_directories(StandinState());
  std::ofstream(StandinState() / "fail-daemon-reload")
      << "System has not been booted with systemd as init system (PID 1). Can't operate.\n";
  ShowServicePage(*this);
  Click(*this, "InstallService");
  EXPECT_EQ(BoxText("ServiceErrorBox"),
            QString::fromUtf8("The service could not be installed.\nA program of the service "
                              "manager reported a failure: systemctl (1): \u201cSystem has not "
                              "been booted with systemd as init system (PID 1). Can't "
                              "operate.\u201d"));
  EXPECT_FALSE(std::filesystem::exists(paths::UnitDir() / "SdrSvc.service"));
  std::ifstream passwd(root_.path() / "etc/passwd");
  const std::string accounts((std::istreambuf_iterator<char>(passwd)), {});
  EXPECT_EQ(accounts.find("_sundrel:"), std::string::npos) << accounts;
  std::ifstream group(root_.path() / "etc/group");
  const std::string groups((std::istreambuf_iterator<char>(group)), {});
  EXPECT_EQ(groups.find("_sundrel:"), std::string::npos) << groups;
  EXPECT_EQ(State(*this), kNotInstalled);

  // The same installation once the manager works.
  std::filesystem::remove(StandinState() / "fail-daemon-reload");
  Click(*this, "InstallService");
  EXPECT_EQ(Box("ServiceErrorBox"), nullptr);
  EXPECT_EQ(State(*this), kStopped);
}

// A request server of the test's own answering with the code a case asks for.
class CodeServer {
 public:
  explicit CodeServer(std::int32_t code) {
    platform::EnsureRuntimeDir();
    queue_ = ipc::CreatePipeQueue(
        ipc::ManualSyncPipePath(),
        [this, code](std::span<const std::uint8_t> request) {
          password_ = ipc::DecodePasswordRequest(request).value_or(u"?");
          const auto reply = ipc::EncodeSyncReply(code);
          return std::optional<std::vector<std::uint8_t>>(std::in_place, reply.begin(),
                                                          reply.end());
        },
        [](int, std::string_view) {}, ipc::kPipeInstances, ipc::kPipeBufferSize,
        ipc::PipeAccess::Everyone);
  }
  std::u16string password_;

 private:
  std::unique_ptr<ipc::PipeQueue> queue_;
};

TEST_F(ServicePage, ManualTestShowsTheCodeInABalloon) {
  struct Case {
    std::int32_t code;
    int text;
    int icon;
  };
  Show(kNodeManualSync);
  QSignalSpy balloons(&Form(), &TConfigForm::BalloonShown);
  QSignalSpy finished(&Form(), &TConfigForm::ManualSyncFinished);
  for (const Case& c : {Case{0, 95, 1}, Case{1, 96, 2}, Case{2, 97, 3}, Case{4, 99, 2},
                        Case{7, 102, 3}, Case{42, 97, 3}}) {
    CodeServer server(c.code);
    Child<QLineEdit>("ManualPassword")->setText("pässword");
    balloons.clear();
    Child<QPushButton>("SyncNow")->click();
    EXPECT_FALSE(Child<QPushButton>("SyncNow")->isEnabled());
    ASSERT_TRUE(Until([&] { return finished.count() > 0; })) << c.code;
    finished.clear();
    ASSERT_EQ(balloons.count(), 1) << c.code;
    EXPECT_EQ(balloons[0][0].toString(), T(20));
    EXPECT_EQ(balloons[0][1].toString(), T(c.text)) << c.code;
    EXPECT_EQ(balloons[0][2].toInt(), c.icon) << c.code;
    EXPECT_EQ(server.password_, u"pässword");
    EXPECT_TRUE(Child<QPushButton>("SyncNow")->isEnabled());
    EXPECT_EQ(Child<QPushButton>("SyncNow")->text(), T(103));
    if (c.code == 0) Screenshot(*Form().Balloon(), "balloon-synchronized");
    if (c.code == 7) Screenshot(*Form().Balloon(), "balloon-wrong-password");
  }
}

// The real service: a wrong password gives 7; once the service is gone the transaction
// fails and the system's text shows in a box.
TEST_F(ServicePage, ManualTestAgainstTheRealService) {
  db_->SetManualPassword("right");
  db_->WriteBool("UseNtpServer", false);
  db_->WriteBool("AutoSynchronize", false);
  auto service = StartRealService();
  ASSERT_TRUE(sdr::test::WaitForService());

  Show(kNodeManualSync);
  QSignalSpy balloons(&Form(), &TConfigForm::BalloonShown);
  QSignalSpy finished(&Form(), &TConfigForm::ManualSyncFinished);
  Child<QLineEdit>("ManualPassword")->setText("wrong");
  Child<QPushButton>("SyncNow")->click();
  ASSERT_TRUE(Until([&] { return finished.count() == 1; }));
  ASSERT_EQ(balloons.count(), 1);
  EXPECT_EQ(balloons[0][1].toString(), T(102));

  service.reset();
  Child<QPushButton>("SyncNow")->click();
  ASSERT_TRUE(Until([&] { return finished.count() == 2; }));
  const QString text = BoxText("SyncErrorBox");
  EXPECT_EQ(text,
            "The Sundrel Service is not running. Start it on the Service page of the "
            "configuration.");
  EXPECT_EQ(balloons.count(), 1);
  EXPECT_TRUE(Child<QPushButton>("SyncNow")->isEnabled());
}

}  // namespace
}  // namespace sdr::config::test
