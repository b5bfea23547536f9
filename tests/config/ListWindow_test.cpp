// The server-list pages in the configuration window: the write rule, the language, the
// pictures of the pages and the add dialog, and the real service taking the new order of
// the NTP server list at its next synchronization run (real chronyd on two ports).
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "ConfigFixture.h"
#include "ServiceRun.h"
#include "config/AddServerFrm.h"
#include "config/ServerGrid.h"
#include "config/ServerTableModel.h"
#include "gui/ManualSync.h"
#include "support/ChronyPeer.h"

namespace sdr::config::test {
namespace {

using ListWindow = ConfigFixture;

// Indices of the pages in the window's page tree that Show() opens: the NTP server list, the
// common list and the private list.
constexpr int kNodeNtpList = 3;
constexpr int kNodeCommonList = 4;
constexpr int kNodePrivateList = 5;

// Puts servers into all three tables. Two of the NTP list's three servers are in the catalogues,
// so the add button is disabled when one of them is selected. The common list also gets its
// country and the time it was last updated.
void Fill(store::TSdrDataBase& db) {
  db.WithConnection(
      [](store::sqlite::Connection& c) {
        c.Exec(
            "INSERT INTO CommonServer (SERVER, PORT, STRATUM, COUNTRY) VALUES "
            "('ptbtime1.ptb.de', 123, 1, 'Germany'), ('ntp1.example.de', 123, 2, 'Germany'), "
            "('ntp.nict.jp', 123, 1, 'Japan'), ('time.example.ch', 123, 1, 'Switzerland');"
            "INSERT INTO PrivateServer (SERVER, PORT, STRATUM, COUNTRY) VALUES "
            "('время.пример.рф', 123, 2, 'Россия'), ('時刻.例え.jp', 4123, 1, '日本'), "
            "('ntp.local.example', 1123, 3, 'Schweiz');"
            "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) VALUES "
            "('time.example.ch', 0, 123, 1, 'Switzerland'), ('ptbtime1.ptb.de', 1, 123, 1, "
            "'Germany'), ('時刻.例え.jp', 2, 4123, 1, '日本');");
      },
      true);
  db.WriteString("CommonCountry", "Germany");
  db.WriteInteger("CommonServerTime", 1700000000);
}

// Each language gets a freshly built window. The language is written to the database before the
// window is built, so the window starts in that language rather than switching to it.
TEST_F(ListWindow, PagesInTheWindowInEnglishAndJapanese) {
  Fill(*db_);
  for (int language : {lang::kLangEnglish, lang::kLangJapanese}) {
    // Drops the previous window so that Show() builds a new one, which reads the new Language
    // value.
    form_.reset();
    db_->WriteInteger("Language", language);
    const QString tag = language == lang::kLangEnglish ? "en" : "ja";
    Show(kNodeNtpList);
    auto* grid = Form().findChild<TServerGrid*>("NtpServerGrid");
    ASSERT_NE(grid, nullptr);
    // The grid's model is bound when the page is first shown, so three rows here prove the page
    // loaded the NTP table when it appeared.
    EXPECT_EQ(grid->model()->rowCount(), 3) << "bound on first showing";
    EXPECT_EQ(grid->model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), T(29));
    auto* add = Child<QPushButton>("AddServer");
    EXPECT_EQ(add->text(), T(30));
    EXPECT_FALSE(add->isEnabled()) << "ptbtime1.ptb.de is listed already";
    QCoreApplication::processEvents();
    // Events are processed first so that the layout has set the column widths before the scroll
    // bar is checked.
    EXPECT_FALSE(grid->horizontalScrollBar()->isVisible()) << "the columns fit";
    Screenshot(Form(), "lists-ntp-" + tag);

    Show(kNodeCommonList);
    QCoreApplication::processEvents();
    Screenshot(Form(), "lists-common-" + tag);
    Show(kNodePrivateList);
    QCoreApplication::processEvents();
    Screenshot(Form(), "lists-private-" + tag);

    // The add dialog over the window.
    QTimer::singleShot(0, [tag] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* form = qobject_cast<TAddServerForm*>(w); form != nullptr && form->isVisible()) {
          form->ServerEdit()->setText("ntp.example.org");
          Screenshot(*form, "lists-add-dialog-" + tag);
          form->reject();
        }
      }
    });
    Child<QPushButton>("AddPrivateServer")->click();
  }
}

// Writes() returns and clears what has been written since its last call. The calls that ignore its
// result throw away earlier writes, so each check sees only what the step after it wrote.
TEST_F(ListWindow, WriteRuleAndLanguageSwitch) {
  Fill(*db_);
  // Discards the writes that Fill made, so that the next check sees only what building the window
  // wrote.
  Writes();
  Form();
  std::string written;
  for (const Write& w : Writes()) written += w.name + "=" + w.value + " ";
  EXPECT_EQ(written, "") << "loading the pages writes nothing";
  Show(kNodeNtpList);
  Writes();
  Child<QComboBox>("ServerListType")->setCurrentIndex(1);
  // Choosing list type 1 writes the type and also resets Stratum to 0, in this order.
  const std::vector<Write> expected{{"ServerListType", "1"}, {"Stratum", "0"}};
  EXPECT_EQ(Writes(), expected);

  // Another language: the list entries change and the choice stays.
  Show(kNodeLanguage);
  // Switching the language rebuilds the texts of the list-type box. The check below shows that its
  // selected index survives the switch.
  Child<QRadioButton>("Language9")->click();
  auto* list = Child<QComboBox>("ServerListType");
  EXPECT_EQ(list->itemText(0), T(26));
  EXPECT_EQ(list->itemText(1), T(27));
  EXPECT_EQ(list->currentIndex(), 1);
  auto* grid = Form().findChild<TServerGrid*>("NtpServerGrid");
  EXPECT_EQ(grid->model()->headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), T(32));
}

// The service reads NtpServer at the start of each run: a move on the page decides which
// of two real servers the next run uses.
TEST_F(ListWindow, TheServiceUsesTheNewOrderAtItsNextRun) {
  // Fails instead of skipping when chronyd is not available, so that the test cannot pass without
  // running.
  if (auto missing = sdr::test::ChronyPeer::MissingReason()) FAIL() << *missing;
  sdr::test::ChronyPeer first;
  sdr::test::ChronyPeer second;
  std::string error;
  ASSERT_TRUE(first.Start(error)) << error;
  ASSERT_TRUE(second.Start(error)) << error;
  // Two servers on loopback, each a real chronyd on its own port. The one with IDX 0 comes first
  // in the list the service reads.
  db_->WithConnection(
      [&](store::sqlite::Connection& c) {
        c.Prepare(
             "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) VALUES "
             "('127.0.0.1', 0, ?1, 1, 'Loopback'), ('localhost', 1, ?2, 1, 'Loopback')")
            .Bind(1, first.port())
            .Bind(2, second.port())
            .Run();
      },
      true);
  // Turns off the service's own synchronization, so that only the manual runs below decide
  // LastServer.
  db_->WriteBool("UseNtpServer", false);
  db_->WriteBool("AutoSynchronize", false);
  auto service = StartRealService();
  ASSERT_TRUE(sdr::test::WaitForService());

  Show(kNodeNtpList);
  // Several passes of the event loop let the grid lay out its rows before the icon rectangles are
  // read.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();  // laid out
  auto* grid = Form().findChild<TServerGrid*>("NtpServerGrid");
  ASSERT_EQ(grid->model()->rowCount(), 2);
  // Starts a manual synchronization and waits for it, within the limit Until takes. It then
  // returns the server that the run stored as LastServer.
  auto synchronize = [&] {
    auto call = gui::StartManualSync(QString());
    EXPECT_TRUE(Until([&] { return call->done.load(); }, 120));
    EXPECT_TRUE(call->ok);
    EXPECT_EQ(call->code, 0);
    return db_->ReadString("LastServer", "");
  };
  struct Step {
    int row;
    TServerGrid::Icon icon;
    std::string used;
  };
  for (const Step& s : {Step{1, TServerGrid::kMoveUpIcon, "localhost"},
                        Step{1, TServerGrid::kMoveUpIcon, "127.0.0.1"},
                        Step{0, TServerGrid::kMoveDownIcon, "localhost"}}) {
    // Clicks the centre of the move icon drawn in the given row, the same as a user clicking it.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->IconRect(s.row, s.icon).center());
    QCoreApplication::processEvents();
    std::string order;
    // The stored order is built only for the failure message, so a wrong server can be matched to
    // the order the table held.
    for (const auto& r : db_->NtpServers()) order += r.server + "@" + std::to_string(r.idx) + " ";
    EXPECT_EQ(synchronize(), s.used) << order;
  }
}

}  // namespace
}  // namespace sdr::config::test
