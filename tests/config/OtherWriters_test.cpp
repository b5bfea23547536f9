// Settings changed by another program while the window is open: the command line of the
// service (a second real process on the same file) and another connection. The page
// shows what is stored, and the window writes nothing it has not shown.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include "ConfigFixture.h"
#include "gui/ChildApp.h"

namespace sdr::config::test {
namespace {

using OtherWriters = ConfigFixture;

// `SdrService --set KEY=VALUE` on this root; its exit code.
int SetByCommandLine(const std::string& assignment) {
  sdr::test::ChildApp tool(SDR_SERVICE_BINARY, {"--set", assignment}, {});
  return tool.Finish();
}

// The writes of these keys only (the command line also logs an event).
std::vector<Write> WritesOf(std::vector<Write> writes, std::initializer_list<const char*> keys) {
  std::vector<Write> kept;
  for (Write& w : writes) {
    for (const char* key : keys) {
      if (w.name == key) kept.push_back(std::move(w));
    }
  }
  return kept;
}

TEST_F(OtherWriters, ShownPageFollowsTheCommandLine) {
  db_->WriteInteger("SynchronizeInterval", 30);
  db_->WriteInteger("OwnNtpServerPort", 4123);
  db_->WriteBool("UseNtpServer", true);
  Show(kNodeAutoSync);
  auto* interval = Child<QSpinBox>("SynchronizeInterval");
  ASSERT_EQ(interval->value(), 30);
  Writes();

  ASSERT_EQ(SetByCommandLine("SynchronizeInterval=45"), 0);
  EXPECT_TRUE(Until([&] { return interval->value() == 45; }, 30));
  // Shown, not written back.
  EXPECT_EQ(WritesOf(Writes(), {"SynchronizeInterval"}),
            (std::vector<Write>{{"SynchronizeInterval", "45"}}));
  // The next step goes on from what is shown.
  QTest::keyClick(interval, Qt::Key_Up);
  EXPECT_EQ(db_->ReadInteger("SynchronizeInterval", -1), 46);

  Show(kNodeOwnServer);
  auto* port = Child<QSpinBox>("OwnNtpServerPort");
  auto* server = Child<QCheckBox>("UseNtpServer");
  auto* bind = Child<QComboBox>("OwnNtpServerBind");
  ASSERT_TRUE(server->isChecked());
  ASSERT_EQ(SetByCommandLine("OwnNtpServerPort=5123"), 0);
  ASSERT_EQ(SetByCommandLine("UseNtpServer=false"), 0);
  ASSERT_EQ(SetByCommandLine("OwnNtpServerBind=127.0.0.1"), 0);
  EXPECT_TRUE(Until(
      [&] {
        return port->value() == 5123 && !server->isChecked() && bind->currentText() == "127.0.0.1";
      },
      30));
  Writes();
  ServerSets();
  // The user sees the server off and switches it on: that is what is stored.
  server->click();
  EXPECT_EQ(Writes(), (std::vector<Write>{{"UseNtpServer", "-1"}}));
  EXPECT_EQ(ServerSets(), 1);
  EXPECT_EQ(db_->ReadInteger("OwnNtpServerPort", -1), 5123);
  Screenshot(Form(), "other-writers-own-server");
}

// A page shown again shows the stored values at once; a change of another key leaves the
// user's typing alone.
TEST_F(OtherWriters, PageShownAgainAndTypingKept) {
  Show(kNodeLogs);
  auto* retention = Child<QSpinBox>("AutoDeleteLogs");
  Show(kNodeLanguage);
  ASSERT_EQ(SetByCommandLine("AutoDeleteLogs=99"), 0);
  Show(kNodeLogs);
  EXPECT_EQ(retention->value(), 99);

  Show(kNodeConnection);
  auto* name = Child<QLineEdit>("SocksServerName");
  auto* type = Child<QComboBox>("SocksType");
  auto* timeout = Child<QSpinBox>("ConnectionTimeout");
  name->setFocus();
  QTest::keyClicks(name, "proxy.exa");
  timeout->setFocus();
  timeout->selectAll();
  QTest::keyClick(timeout, Qt::Key_Delete);
  QTest::keyClicks(timeout, "2");  // below the range: stored as 1000, shown as typed
  Writes();
  db_->WriteInteger("SocksType", 1);
  EXPECT_TRUE(Until([&] { return type->currentIndex() == 1; }, 30));
  EXPECT_EQ(name->text(), "proxy.exa");
  EXPECT_EQ(timeout->text(), "2");
  EXPECT_EQ(WritesOf(Writes(), {"SocksServerName", "ConnectionTimeout", "SocksType"}),
            (std::vector<Write>{{"SocksType", "1"}}));
  // Another program stores a name: the field shows it.
  db_->WriteString("SocksServerName", "relay.example");
  EXPECT_TRUE(Until([&] { return name->text() == "relay.example"; }, 30));
  EXPECT_EQ(WritesOf(Writes(), {"SocksServerName"}),
            (std::vector<Write>{{"SocksServerName", "relay.example"}}));

  Show(kNodeOwnServer);
  auto* v6 = Child<QRadioButton>("OwnNtpUseIPv6");
  db_->WriteBool("OwnNtpUseIPv4", false);
  db_->WriteBool("OwnNtpUseIPv6", true);
  EXPECT_TRUE(Until([&] { return v6->isChecked(); }, 30));
  EXPECT_TRUE(WritesOf(Writes(), {"OwnNtpUseIPv4", "OwnNtpUseIPv6"}).size() == 2);
}

// The field starts empty (only a hash is stored) and says whether a password is set, also
// after another program set or removed one, and in the window's language.
TEST_F(OtherWriters, PasswordFieldSaysWhetherOneIsSet) {
  const QString english = "A password is set. Type a new one to replace it.";
  db_->SetManualPassword("old secret");
  Show(kNodeManualSync);
  auto* field = Child<QLineEdit>("ManualPassword");
  // The hint under the field, while it is shown.
  const auto Hint = [this] {
    auto* hint = Child<QLabel>("ManualPasswordHint");
    return hint->isVisible() ? hint->text() : QString();
  };
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_EQ(Hint(), english);
  Screenshot(Form(), "manual-password-set");

  db_->SetManualPassword("");
  EXPECT_TRUE(Until([&] { return Hint().isEmpty(); }, 30));
  QTest::keyClicks(field, "new");
  Form().FlushPassword();
  EXPECT_TRUE(db_->CheckManualPassword("new"));
  EXPECT_EQ(Hint(), english);
  // Cleared by the user: no password, and the field says nothing.
  field->clear();
  Form().FlushPassword();
  EXPECT_TRUE(db_->CheckManualPassword(""));
  EXPECT_TRUE(Hint().isEmpty());

  db_->SetManualPassword("again");
  db_->WriteInteger("Language", lang::kLangFrench);
  form_.reset();
  Show(kNodeManualSync);
  EXPECT_EQ(Hint(), QString::fromUtf8("Un mot de passe est défini. Saisissez-en un nouveau pour le "
                                      "remplacer."));

  // Russian at the window's minimum size: the hint wraps, nothing of it is cut.
  db_->WriteInteger("Language", lang::kLangRussian);
  form_.reset();
  Form().resize(Form().minimumSize());
  Show(kNodeManualSync);
  QCoreApplication::processEvents();
  auto* hint = Child<QLabel>("ManualPasswordHint");
  ASSERT_TRUE(hint->isVisible());
  EXPECT_GE(hint->height(), hint->heightForWidth(hint->width()));
  EXPECT_LE(hint->geometry().right(), hint->parentWidget()->width());
  Screenshot(Form(), "manual-password-set-ru-minimum");
}

}  // namespace
}  // namespace sdr::config::test
