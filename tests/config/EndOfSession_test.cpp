// The end of the session, Ctrl+C or a closed terminal right after typing: the window ends
// as if closed, and a password typed a moment ago (still waiting for the pause in typing)
// is stored first. The signals are real ones, raised in this process.

#include <QLineEdit>
#include <csignal>

#include "ConfigFixture.h"
#include "gui/QuitSignals.h"

namespace sdr::config::test {
namespace {

class EndOfSession : public ConfigFixture {};

TEST_F(EndOfSession, ASignalRightAfterTypingKeepsThePassword) {
  struct Case {
    int signal;
    const char* password;
  };
  for (const Case c :
       {Case{SIGTERM, "term-Pa55"}, Case{SIGINT, "int-Pa55"}, Case{SIGHUP, "hup-Pa55"}}) {
    SCOPED_TRACE(c.signal);
    form_.reset();
    Show(kNodeManualSync);
    int arrived = 0;
    // As the program's entry wires it.
    gui::QuitSignals quitSignals([&](int number) {
      arrived = number;
      Form().close();
    });
    ASSERT_TRUE(quitSignals.Installed());
    auto* field = Child<QLineEdit>(QStringLiteral("ManualPassword"));
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, QString::fromLatin1(c.password));
    ASSERT_FALSE(db_->CheckManualPassword(c.password)) << "written before the pause";
    ASSERT_EQ(raise(c.signal), 0);
    ASSERT_TRUE(Until([&] { return arrived != 0; }, 10));
    EXPECT_EQ(arrived, c.signal);
    EXPECT_FALSE(Form().isVisible());
    EXPECT_TRUE(db_->CheckManualPassword(c.password));
  }
}

}  // namespace
}  // namespace sdr::config::test
