// Manual synchronization against a server the test runs on the real socket.
#include "gui/ManualSync.h"

#include <QFrame>
#include <atomic>
#include <cstring>

#include "ControlFixture.h"
#include "lang/LangUnit.h"

namespace sdr::control::test {
namespace {

class ManualSync : public ControlFixture {
 protected:
  // Clicks the button and waits until it is idle again; the error box, if any, is closed
  // (after its text was recorded).
  QString RunOnce(QString* boxText = nullptr) {
    TControlForm& form = Form();
    QSignalSpy finished(&form, &TControlForm::ManualSyncFinished);
    Child<QPushButton>("Button23")->click();
    EXPECT_TRUE(form.SyncBusy());
    QString text;
    EXPECT_TRUE(Until([&] {
      if (QMessageBox* box = Box("SyncErrorBox")) {
        text = box->text();
        EXPECT_EQ(box->windowTitle(), "Sundrel - Control Center");
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->parent(), &form);
        EXPECT_TRUE(form.SyncBusy());  // idle only after the box is closed
        box->done(QMessageBox::Ok);
      }
      return finished.count() == 1;
    }));
    EXPECT_FALSE(form.SyncBusy());
    EXPECT_EQ(Child<QPushButton>("Button23")->text(), "Synchronize now");
    EXPECT_TRUE(Child<QPushButton>("Button23")->icon().isNull());
    EXPECT_TRUE(form.TrayMenu()->findChild<QAction*>("Synchronizenow1") == nullptr ||
                form.TrayMenu()->findChild<QAction*>("Synchronizenow1")->isEnabled());
    if (boxText != nullptr) *boxText = text;
    return text;
  }
};

TEST_F(ManualSync, EveryResultCodeAtTheButton) {
  struct Case {
    std::int32_t code;
    int text;
    int icon;
  };
  const Case cases[] = {{0, 95, 1},  {1, 96, 2},  {2, 97, 3},  {3, 98, 3},  {4, 99, 2},
                        {5, 100, 3}, {6, 101, 3}, {7, 102, 3}, {99, 97, 3}, {-1, 97, 3}};
  std::atomic<std::int32_t> answer{0};
  SyncServer server([&](const Bytes&) -> std::optional<Bytes> {
    const auto reply = ipc::EncodeSyncReply(answer.load());
    return Bytes(reply.begin(), reply.end());
  });
  TControlForm& form = Form();
  form.show();
  Child<QLineEdit>("PasswordEdit")->setText(QString::fromUtf8("p\xc3\xa4ss"));
  QSignalSpy balloons(&form, &TControlForm::ButtonBalloon);
  QSignalSpy tray(&form, &TControlForm::TrayMessage);
  for (const Case& c : cases) {
    answer = c.code;
    balloons.clear();
    EXPECT_EQ(RunOnce(), QString()) << c.code;
    ASSERT_EQ(balloons.count(), 1) << c.code;
    EXPECT_EQ(balloons[0][0].toString(), "Manually synchronization");
    EXPECT_EQ(balloons[0][1].toString(), T(c.text)) << c.code;
    EXPECT_EQ(balloons[0][2].toInt(), c.icon) << c.code;
    auto* balloon = form.findChild<QFrame*>("ButtonBalloon");
    ASSERT_NE(balloon, nullptr);
    EXPECT_TRUE(balloon->isVisible());
    EXPECT_EQ(balloon->findChild<QLabel*>("BalloonText")->text(), T(c.text));
    if (c.code == 7) Screenshot(*balloon, "button-balloon-wrong-password");
  }
  EXPECT_EQ(tray.count(), 0);  // the window was visible: no tray messages

  // Each request: exactly 512 bytes, the password as UTF-16LE, zeros after it.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  Bytes expected(512, 0);
  const char16_t units[] = u"p\u00e4ss";
  std::memcpy(expected.data(), units, 8);
  EXPECT_EQ(requests[0], expected);

  // Hiding the window takes the balloon away.
  form.HideToTray();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(form.findChild<QFrame*>("ButtonBalloon"), nullptr);
}

// From the tray menu with the window hidden: failures go to the tray if the option is on;
// a success is left to the status tip.
TEST_F(ManualSync, HiddenWindowReportsFailuresInTheTray) {
  std::atomic<std::int32_t> answer{0};
  SyncServer server([&](const Bytes&) -> std::optional<Bytes> {
    const auto reply = ipc::EncodeSyncReply(answer.load());
    return Bytes(reply.begin(), reply.end());
  });
  TControlForm& form = Form();
  QSignalSpy balloons(&form, &TControlForm::ButtonBalloon);
  QSignalSpy tray(&form, &TControlForm::TrayMessage);
  QAction* menuEntry = form.TrayMenu()->findChild<QAction*>("Synchronizenow1");
  ASSERT_NE(menuEntry, nullptr);
  struct Case {
    std::int32_t code;
    bool balloonOption;
    bool message;
  };
  for (const Case& c : {Case{0, true, false}, Case{7, true, true}, Case{5, false, false}}) {
    if (Child<QCheckBox>("ChkBxBalloon")->isChecked() != c.balloonOption)
      Child<QCheckBox>("ChkBxBalloon")->click();
    answer = c.code;
    tray.clear();
    QSignalSpy finished(&form, &TControlForm::ManualSyncFinished);
    menuEntry->trigger();
    EXPECT_FALSE(menuEntry->isEnabled());
    ASSERT_TRUE(Until([&] { return finished.count() == 1; }));
    EXPECT_TRUE(menuEntry->isEnabled());
    ASSERT_EQ(tray.count(), c.message ? 1 : 0) << c.code;
    if (c.message) {
      EXPECT_EQ(tray[0][0].toString(), "Sundrel - Control Center");
      EXPECT_EQ(tray[0][1].toString(), "The password is wrong.");
      EXPECT_EQ(tray[0][2].toInt(), static_cast<int>(QSystemTrayIcon::Critical));
    }
  }
  EXPECT_EQ(balloons.count(), 0);
}

TEST_F(ManualSync, FailedTransactionShowsTheSystemText) {
  TControlForm& form = Form();
  form.show();
  // Nobody serves the socket: the service is not running, said in the window's language.
  EXPECT_EQ(RunOnce(),
            "The Sundrel Service is not running. Start it on the Service page of the "
            "configuration.");
  lang::SelectLanguage(lang::kLangRussian);
  for (const int error : {ENOENT, ECONNREFUSED}) {
    EXPECT_EQ(gui::SyncFailureText(error),
              QString::fromUtf8("Служба Sundrel не запущена. Запустите её на странице «Служба» "
                                "в конфигурации."));
  }
  lang::SelectLanguage(lang::kLangEnglish);
  // A reply one byte short, and no reply at all: in the window's language, never the
  // system's text.
  const QString broken =
      "The connection broke off or the answer could not be read. Try again; if it keeps "
      "failing, restart the Sundrel Service on the Service page of the configuration.";
  {
    SyncServer shortReply([](const Bytes&) -> std::optional<Bytes> { return Bytes{0, 0, 0}; });
    EXPECT_EQ(RunOnce(), broken);
  }
  {
    SyncServer silent([](const Bytes&) -> std::optional<Bytes> { return std::nullopt; });
    EXPECT_EQ(RunOnce(), broken);
  }
  lang::SelectLanguage(lang::kLangRussian);
  EXPECT_EQ(gui::SyncFailureText(EPIPE),
            QString::fromUtf8("Соединение прервалось или ответ не удалось прочитать. "
                              "Повторите попытку; если ошибка повторяется, перезапустите "
                              "службу Sundrel на странице «Служба» конфигурации."));
  // Failures without words of their own: the number and its symbol, the same in every
  // language, after the window's own words.
  lang::SelectLanguage(lang::kLangFrench);
  EXPECT_EQ(gui::SyncFailureText(EMFILE),
            QString::fromUtf8("Le système a signalé une erreur : EMFILE (24)"));
  EXPECT_EQ(gui::SyncFailureText(EACCES),
            QString::fromUtf8("Accès refusé : cet utilisateur n’en a pas le droit."));
  lang::SelectLanguage(lang::kLangEnglish);
}

// The window stays responsive while the service works: the animation runs, a second
// click does nothing, the password field keeps its 255-unit limit.
TEST_F(ManualSync, ButtonAnimatesWhileTheServiceWorks) {
  std::atomic<bool> release{false};
  SyncServer server([&](const Bytes&) -> std::optional<Bytes> {
    for (int i = 0; i < 3000 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto reply = ipc::EncodeSyncReply(0);
    return Bytes(reply.begin(), reply.end());
  });
  TControlForm& form = Form();
  form.show();
  auto* edit = Child<QLineEdit>("PasswordEdit");
  edit->setText(QString(300, QLatin1Char('x')));
  EXPECT_EQ(edit->text().size(), 255);
  auto* button = Child<QPushButton>("Button23");
  QSignalSpy finished(&form, &TControlForm::ManualSyncFinished);
  button->click();
  EXPECT_TRUE(button->text().isEmpty());
  QList<qint64> frames;
  ASSERT_TRUE(Until([&] {
    const qint64 key = button->icon().cacheKey();
    if (!button->icon().isNull() && (frames.isEmpty() || frames.back() != key)) frames << key;
    return frames.size() >= 10;
  }));
  Screenshot(form, "button-during-request");
  form.ManualSynchronization();  // ignored while busy
  EXPECT_FALSE(button->isEnabled());
  release = true;
  ASSERT_TRUE(Until([&] { return finished.count() == 1; }));
  EXPECT_EQ(server.Requests().size(), 1u);
  // The eight frames come round again: at most eight different pictures.
  QSet<qint64> distinct(frames.begin(), frames.end());
  EXPECT_EQ(distinct.size(), 8);
  // 255 'x' units, then zeros.
  const Bytes request = server.Requests()[0];
  EXPECT_EQ(request[508], 'x');
  EXPECT_EQ(request[510], 0);
}

}  // namespace
}  // namespace sdr::control::test
