// The Service page against the stand-in systemctl, and the manual synchronization test
// against a request server of the test's own and against the real service.
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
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

QString BoxText(const char* name) {
  QMessageBox* box = ConfigFixture::Box(name);
  if (box == nullptr) return "(no box)";
  const QString text = box->text();
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  box->done(0);
  return text;
}

TEST_F(ServicePage, StatesFollowTheButtons) {
  Show(kNodeService);
  EXPECT_EQ(State(*this), kNotInstalled);
  Screenshot(Form(), "service-not-installed");

  struct Step {
    const char* button;
    PageState after;
  };
  for (const Step& step : {Step{"InstallService", kStopped}, Step{"StartService", kRunning},
                           Step{"StopService", kStopped}, Step{"StartService", kRunning},
                           Step{"UninstallService", kNotInstalled}}) {
    Child<QPushButton>(step.button)->click();
    EXPECT_EQ(Box("ServiceErrorBox"), nullptr) << step.button;
    EXPECT_EQ(State(*this), step.after) << step.button;
    if (std::strcmp(step.button, "StartService") == 0) Screenshot(Form(), "service-running");
  }
  // The unit names the service program the page was given.
  Child<QPushButton>("InstallService")->click();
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
  const Case cases[] = {
      {"service program missing", [&] { serviceProgram_ = missing.toStdString(); },
       "InstallService", QString::fromLocal8Bit(std::strerror(ENOENT)) + " " + missing},
      {"no systemctl", [] { unsetenv("SUNDREL_SYSTEMCTL"); }, "InstallService",
       "OpenSCManager: no service manager for the relocated root " +
           QString::fromStdString(paths::Root().string()) + " (SUNDREL_SYSTEMCTL is not set)"},
      {"systemctl not executable", [] { setenv("SUNDREL_SYSTEMCTL", "/nonexistent/systemctl", 1); },
       "InstallService", "OpenSCManager: " + QString::fromLocal8Bit(std::strerror(ENOENT))},
      {"start refused",
       [] {
         std::filesystem::create_directories(StandinState());
         std::ofstream(StandinState() / "fail-start") << "Job for SdrSvc.service failed.\n";
         platform::InstallService(SDR_SERVICE_BINARY);
       },
       "StartService", "StartService: Job for SdrSvc.service failed."},
  };
  for (const Case& c : cases) {
    form_.reset();
    c.arrange();
    Show(kNodeService);
    Child<QPushButton>(c.button)->setEnabled(true);
    Child<QPushButton>(c.button)->click();
    EXPECT_EQ(BoxText("ServiceErrorBox"), c.text) << c.what;
    setenv("SUNDREL_SYSTEMCTL", SDR_SYSTEMCTL_STANDIN, 1);
    serviceProgram_ = SDR_SERVICE_BINARY;
  }
  // Not installed: the page says so; the buttons of an uninstalled service report it.
  std::filesystem::remove(paths::UnitDir() / "SdrSvc.service");
  form_.reset();
  Show(kNodeService);
  EXPECT_EQ(State(*this), kNotInstalled);
  for (const char* button : {"UninstallService", "StopService"}) {
    Child<QPushButton>(button)->setEnabled(true);
    Child<QPushButton>(button)->click();
    EXPECT_EQ(BoxText("ServiceErrorBox"),
              "OpenService: " + QString::fromLocal8Bit(std::strerror(ENOENT)))
        << button;
  }
  Screenshot(Form(), "service-error-box");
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
  EXPECT_TRUE(text == QString::fromLocal8Bit(std::strerror(ENOENT)) ||
              text == QString::fromLocal8Bit(std::strerror(ECONNREFUSED)))
      << text.toStdString();
  EXPECT_EQ(balloons.count(), 1);
  EXPECT_TRUE(Child<QPushButton>("SyncNow")->isEnabled());
}

}  // namespace
}  // namespace sdr::config::test
