// The status lines: read once a second from the status block the test writes.
#include "ControlFixture.h"

namespace sdr::control::test {
namespace {

double Utc(int year, int month, int day, int hour) {
  DateTimeFields f;
  f.year = year;
  f.month = month;
  f.day = day;
  f.hour = hour;
  return EncodeDateTime(f);
}

class Status : public ControlFixture {
 protected:
  static void SetUpTestSuite() {
    // Local times below are Berlin times, winter and summer.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    ControlFixture::SetUpTestSuite();
  }
};

TEST_F(Status, NotRunningCoverThenValuesThenCoverAgain) {
  TControlForm& form = Form();
  form.show();
  form.RefreshStatus();
  auto* cover = Child<QLabel>("Label6");
  EXPECT_TRUE(cover->isVisible());
  EXPECT_EQ(cover->text(),
            QStringLiteral(
                "The Sundrel service not running.\nPlease click here to start the configuration."));
  Screenshot(form, "not-running-cover");

  // The cover opens the configuration program at its service page.
  QTest::mouseClick(cover, Qt::LeftButton);
  EXPECT_EQ(started_, QStringList({"SdrConfig service"}));

  ASSERT_TRUE(ipc::WriteDataEx(
      Block("ntp.example.org", 0.125, -1.5, Utc(2026, 1, 15, 12), Utc(2026, 7, 15, 12))));
  // The timer alone brings the values within a second or two.
  ASSERT_TRUE(Until([&] { return !cover->isVisible(); }, 30));
  EXPECT_EQ(Child<QLabel>("Label2")->text(), "ntp.example.org");
  EXPECT_EQ(Child<QLabel>("Label8")->text(), "0.125 Seconds");
  EXPECT_EQ(Child<QLabel>("Label10")->text(), "-1.500 Seconds");
  EXPECT_EQ(Child<QLabel>("Label4")->text(), "1/15/26 1:00:00 PM");  // CET
  EXPECT_EQ(Child<QLabel>("Label3")->text(), "7/15/26 2:00:00 PM");  // CEST
  Screenshot(form, "window-english");

  // The service stops: the cover comes back, the values stay underneath.
  ipc::DestroyStatusBlock();
  form.RefreshStatus();
  EXPECT_TRUE(cover->isVisible());
  EXPECT_EQ(Child<QLabel>("Label2")->text(), "ntp.example.org");
}

TEST_F(Status, TimesAndNumbersAsTheBlockSays) {
  struct Case {
    double last;
    double next;
    const char* lastText;
    const char* nextText;
  };
  const Case cases[] = {
      {0, 0, "", ""},                     // never synchronized
      {0, Utc(2026, 1, 15, 12), "", ""},  // no last: no next either
      {Utc(2026, 1, 15, 12), 0, "1/15/26 1:00:00 PM", "deactivated"},
  };
  TControlForm& form = Form();
  for (const Case& c : cases) {
    ASSERT_TRUE(ipc::WriteDataEx(Block("a", 0, 0, c.last, c.next)));
    form.RefreshStatus();
    EXPECT_EQ(Child<QLabel>("Label4")->text(), c.lastText);
    EXPECT_EQ(Child<QLabel>("Label3")->text(), c.nextText);
    EXPECT_EQ(Child<QLabel>("Label8")->text(), "0.000 Seconds");
  }
  // The user's locale decides the decimal mark.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  ASSERT_TRUE(ipc::WriteDataEx(Block("a", 1234.5, 0.0004, 0, 0)));
  form.RefreshStatus();
  EXPECT_EQ(Child<QLabel>("Label8")->text(), QString::fromUtf8("1234,500 Seconds"));
  EXPECT_EQ(Child<QLabel>("Label10")->text(), QString::fromUtf8("0,000 Seconds"));
}

// A new synchronization is announced in the tray only while the window is hidden, the
// option is on, and it is not the first read.
TEST_F(Status, NewSynchronizationTip) {
  TControlForm& form = Form();
  QSignalSpy tips(&form, &TControlForm::TrayMessage);
  double last = Utc(2026, 3, 1, 8);
  ASSERT_TRUE(ipc::WriteDataEx(Block("first.example", 0.25, 0.031, last, 0)));
  form.RefreshStatus();  // first read while hidden: never a tip
  EXPECT_EQ(tips.count(), 0);

  struct Step {
    bool visible;
    bool balloon;
    bool tip;
  };
  const Step steps[] = {
      {false, true, true}, {true, true, false}, {false, false, false}, {false, true, true}};
  for (const Step& s : steps) {
    if (s.visible) {
      form.ShowWindow();
    } else {
      form.HideToTray();
    }
    if (Child<QCheckBox>("ChkBxBalloon")->isChecked() != s.balloon)
      Child<QCheckBox>("ChkBxBalloon")->click();
    last += 1.0 / 24;
    tips.clear();
    ASSERT_TRUE(ipc::WriteDataEx(Block("next.example", -0.0626, 0.0126, last, 0)));
    form.RefreshStatus();
    form.RefreshStatus();  // the same synchronization is announced once only
    ASSERT_EQ(tips.count(), s.tip ? 1 : 0) << s.visible << s.balloon;
    if (s.tip) {
      EXPECT_EQ(tips[0][0].toString(), "Sundrel - Control Center");
      EXPECT_EQ(tips[0][1].toString(),
                "Automatically synchronization\r\nServer: next.example\r\nDifference: -0.063\r\n"
                "Delay: 0.013");
      EXPECT_EQ(tips[0][2].toInt(), static_cast<int>(QSystemTrayIcon::Information));
    }
  }
}

}  // namespace
}  // namespace sdr::control::test

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}
