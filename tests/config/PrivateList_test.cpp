// The private and common list pages and the add dialog, on a real database.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "ListsFixture.h"
#include "config/AddServerFrm.h"
#include "store/ServerEntry.h"

namespace sdr::config::test {
namespace {

using PrivateList = ListsFixture;
using CommonList = ListsFixture;
using AddServerForm = ListsFixture;

// Fills the add dialog as a user would once it shows, then clicks OK or Cancel.
void FillDialog(const ServerValues& values, bool ok, ServerValues* seen = nullptr) {
  ListsFixture::WhenShown<TAddServerForm>("AddServerForm", [=](TAddServerForm* form) {
    if (seen != nullptr) *seen = form->Values();
    form->ServerEdit()->setText(QString::fromStdString(values.server));
    form->PortEdit()->setValue(values.port);
    form->StratumEdit()->setValue(values.stratum);
    form->CountryEdit()->setText(QString::fromStdString(values.country));
    (ok ? form->OkButton() : static_cast<QPushButton*>(form->findChild<QPushButton*>("Cancel")))
        ->click();
  });
}

// The form is built directly here rather than through a page, so its defaults and limits are
// checked without any database row behind it.
TEST_F(AddServerForm, OkOnlyWithAServerAndValuesInRange) {
  TAddServerForm form;
  EXPECT_EQ(form.windowTitle(), T(30));
  EXPECT_EQ(form.PortEdit()->value(), 123);
  EXPECT_EQ(form.StratumEdit()->value(), 1);
  struct Case {
    QString server;
    bool ok;
  };
  // The last empty case turns OK off again after the two accepted names, so the check runs on
  // every edit and not only once.
  for (const Case& c : {Case{"", false}, Case{"   ", false}, Case{"n", true},
                        Case{" ntp.example ", true}, Case{"", false}}) {
    form.ServerEdit()->setText(c.server);
    EXPECT_EQ(form.OkButton()->isEnabled(), c.ok) << c.server.toStdString();
  }
  struct Range {
    QSpinBox* spin;
    int set, got;
  };
  // Out-of-range values clamp to the nearest bound: port 0 becomes 1 and 70000 becomes 65535,
  // stratum 0 becomes 1 and 16 becomes 15.
  for (const Range& r : {Range{form.PortEdit(), 0, 1}, Range{form.PortEdit(), 70000, 65535},
                         Range{form.StratumEdit(), 0, 1}, Range{form.StratumEdit(), 16, 15}}) {
    r.spin->setValue(r.set);
    EXPECT_EQ(r.spin->value(), r.got);
  }
  // Typed past the top: the up-down control keeps its range.
  form.PortEdit()->clear();
  // Only an upper bound is checked, because which of the typed digits the spin box keeps is up to
  // its own validation.
  QTest::keyClicks(form.PortEdit(), "99999");
  EXPECT_LE(form.PortEdit()->value(), 65535);
  form.ServerEdit()->setText("  ntp.example  ");
  form.CountryEdit()->setText(" Schweiz ");
  form.StratumEdit()->setValue(3);
  // Values() trims the server and the country, so "  ntp.example  " is read as "ntp.example".
  EXPECT_EQ(form.Values().server, "ntp.example");
  EXPECT_EQ(form.Values().country, "Schweiz");
  EXPECT_EQ(form.Values().stratum, 3);
}

TEST_F(PrivateList, AddEditAndDelete) {
  // The stored PrivateCountry is expected to come back as the dialog's preset country.
  db_->WriteString("PrivateCountry", "Österreich");
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  ServerValues preset;
  // The handler is registered before the click because the dialog shows while the click is being
  // handled.
  FillDialog({"ntp.example", 4123, 2, "Österreich"}, true, &preset);
  page.AddButton()->click();
  EXPECT_EQ(preset.country, "Österreich") << "the country comes preset";
  EXPECT_EQ(preset.server, "");
  EXPECT_EQ(preset.port, 123);
  // A cancelled dialog must leave the table with only the row from the first dialog.
  FillDialog({"cancelled.example", 1, 1, ""}, false);
  page.AddButton()->click();
  EXPECT_EQ(Rows("PrivateServer"),
            (std::vector<ServerValues>{{"ntp.example", 4123, 2, "Österreich"}}));

  // Double-click a row: the dialog shows its values; OK replaces them.
  TServerGrid& grid = *page.Grid();
  // The row is clicked once to select it and then double-clicked, both in the middle of its column
  // 3 cell.
  const QRect cell = grid.visualRect(grid.model()->index(0, 3));
  FillDialog({"edited.example", 123, 1, "Schweiz"}, true, &preset);
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, cell.center());
  Settle();
  EXPECT_EQ(preset, (ServerValues{"ntp.example", 4123, 2, "Österreich"}));
  EXPECT_EQ(Rows("PrivateServer"),
            (std::vector<ServerValues>{{"edited.example", 123, 1, "Schweiz"}}));

  // Edited after another program deleted the row: it comes back as a new row.
  Sql("DELETE FROM PrivateServer");
  // The row is gone from the table but still shown in the grid, so EditRow(0) inserts a new row
  // and the grid shows one row, not two.
  FillDialog({"back.example", 123, 1, "Schweiz"}, true);
  page.EditRow(0);
  EXPECT_EQ(Rows("PrivateServer"),
            (std::vector<ServerValues>{{"back.example", 123, 1, "Schweiz"}}));
  EXPECT_EQ(grid.model()->rowCount(), 1);

  // The delete icon asks first.
  for (auto answer : {QMessageBox::No, QMessageBox::Yes}) {
    // No comes first, so the row is still there for the Yes click; asked_ records the question
    // once per click.
    Answer("DeleteQuestion", answer);
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {},
                      grid.IconRect(0, TServerGrid::kDeleteIcon).center());
    Settle();
    EXPECT_EQ(Rows("PrivateServer").size(), answer == QMessageBox::No ? 1u : 0u);
  }
  EXPECT_EQ(asked_, (QStringList{T(2), T(2)}));
}

// The dialog counts a name's characters as the store does, not UTF-16 units: typed key by
// key, 200 or 255 emoji (two units each) are stored, and 256 characters of either plane are
// refused on OK with the window's message, the dialog staying open with the text.
TEST_F(PrivateList, NamesAreCountedInCharactersAsTheStoreCounts) {
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  // The clock emoji lies outside the 16-bit plane and takes two UTF-16 units, so 255 of them make
  // 510 units but 255 characters.
  const QString clock = QString::fromUtf8("\U0001F570");
  struct Case {
    const char* what;
    QString key;
    int count;
    bool stored;
  };
  const Case cases[] = {
      {"200 emoji", clock, 200, true},
      {"255 emoji", clock, 255, true},
      {"256 emoji", clock, 256, false},
      {"256 letters", QStringLiteral("n"), 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM PrivateServer");
    QString typed;
    QString refusal;
    bool stillOpen = false;
    WhenShown<TAddServerForm>("AddServerForm", [&](TAddServerForm* form) {
      QLineEdit* edit = form->ServerEdit();
      edit->setFocus();
      for (int i = 0; i < c.count; ++i) {
        // Each key event carries the emoji as its text, so the field receives it as typed input
        // rather than through setText.
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, c.key, Qt::NoModifier);
      }
      typed = edit->text();
      if (!c.stored) {
        // The refusal box opens during the OK click below, so its handler has to be registered
        // before that click.
        WhenShown<QMessageBox>("AddServerRefusedBox", [&, form](QMessageBox* box) {
          refusal = box->text();
          Screenshot(*box, QStringLiteral("AddServer-refused-%1").arg(c.count));
          box->button(QMessageBox::Ok)->click();
          // Back in the dialog, which kept the text; the user gives up.
          QTimer::singleShot(0, form, [&, form] {
            stillOpen = form->isVisible() && form->ServerEdit()->text() == typed;
            form->findChild<QPushButton*>("Cancel")->click();
          });
        });
      }
      QTest::mouseClick(form->OkButton(), Qt::LeftButton);
    });
    page.AddButton()->click();
    Settle();
    // The length is in UTF-16 units: 255 emoji give 255 * 2 = 510.
    EXPECT_EQ(typed.size(), c.count * c.key.size()) << "every key reached the field";
    const auto rows = Rows("PrivateServer");
    if (c.stored) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(QString::fromStdString(rows[0].server), typed);
      EXPECT_TRUE(refusal.isEmpty());
    } else {
      EXPECT_TRUE(rows.empty());
      EXPECT_TRUE(stillOpen);
      // Only the end of the text is compared, because the start quotes the refused name.
      EXPECT_TRUE(refusal.endsWith(QStringLiteral("\": the server is longer than 255 characters")))
          << refusal.toStdString();
      // The store refuses the same name for the same reason.
      EXPECT_EQ(store::CheckServerEntry(typed.toStdString(), 123, 1, ""),
                store::ServerRefusal::ServerTooLong);
    }
  }
}

TEST_F(PrivateList, DeleteAllAsksAndEmptiesTheList) {
  // 300 rows make the delete-all act on far more rows than one screen of the grid holds.
  for (int i = 0; i < 300; ++i) AddCatalogue("PrivateServer", "s" + std::to_string(i), 123, 1, "X");
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  EXPECT_EQ(page.DeleteAllButton()->toolTip(), T(41));
  EXPECT_EQ(page.ExportButton()->toolTip(), T(42));
  EXPECT_EQ(page.ImportButton()->toolTip(), T(43));
  // Answering No must keep all 300 rows; asked_ records the same question for both clicks.
  Answer("DeleteAllQuestion", QMessageBox::No);
  page.DeleteAllButton()->click();
  EXPECT_EQ(Rows("PrivateServer").size(), 300u);
  Answer("DeleteAllQuestion", QMessageBox::Yes);
  page.DeleteAllButton()->click();
  EXPECT_EQ(asked_, (QStringList{T(3), T(3)}));
  EXPECT_TRUE(Rows("PrivateServer").empty());
  EXPECT_EQ(page.Model()->rowCount(), 0);
  // After deleting all rows the grid is expected to have its updates on, so it keeps redrawing.
  EXPECT_TRUE(page.Grid()->updatesEnabled());
}

TEST_F(CommonList, ListUpdatedDateAndUpdateButton) {
  AddCatalogue("CommonServer", "ntp.example", 123, 1, "Germany");
  struct Case {
    std::int64_t seconds;
    QString shown;
  };
  auto& page = Open<TCommonListPage>(kCommonPage);
  // In the window's language (English here), whatever the system's locale says.
  EXPECT_EQ(page.UpdatedDate()->text(), "Thursday, 1 January 1970") << "never updated";
  EXPECT_EQ(page.Grid()->model()->rowCount(), 1);
  // 86399 is the last second of the first day and 86400 the first second of the next, so the date
  // must not move with the time zone.
  for (const Case& c : {Case{1700000000, "Tuesday, 14 November 2023"},
                        Case{86399, "Thursday, 1 January 1970"},  // no time-zone shift
                        Case{86400, "Friday, 2 January 1970"}}) {
    // The setting is written as a 32-bit integer, so each seconds value is narrowed before it is
    // stored.
    db_->WriteInteger("CommonServerTime", static_cast<std::int32_t>(c.seconds));
    page.UpdateButton()->click();
    EXPECT_EQ(page.UpdatedDate()->text(), c.shown);
  }
  // Each of the three clicks must run one update.
  EXPECT_EQ(updates_, 3) << "the button runs the update";
  // Even with a German default locale the static UpdatedText gives the English date, following the
  // window's language.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(TCommonListPage::UpdatedText(0), "Thursday, 1 January 1970");
}

}  // namespace
}  // namespace sdr::config::test
