// The NTP server list page: catalogue selection with bound country and stratum, "Add"
// with the IDX rules, and the icons delete, move down and move up on a real database.
#include <QComboBox>
#include <QHelpEvent>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

#include "ListsFixture.h"

namespace sdr::config::test {
namespace {

using NtpList = ListsFixture;

// Clicks the centre of the icon's rectangle in the given row on the grid's viewport, as a mouse
// would, then settles, so the caller's checks come after the click has been handled.
void ClickIcon(TServerGrid& grid, int row, TServerGrid::Icon icon) {
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.IconRect(row, icon).center());
  ListsFixture::Settle();
}

// Collects the box's item texts in shown order, so a whole list, or an empty one, is compared at
// once.
QStringList Items(QComboBox* box) {
  QStringList items;
  for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
  return items;
}

// Each case writes its list, opens the page afresh, selects a row and acts on it. It then checks
// the stored rows and the server column of the grid.
TEST_F(NtpList, IdxRulesOfAddMoveAndDelete) {
  enum class Act { Add, Delete, DeleteNo, Down, Up };
  struct Case {
    const char* what;
    std::vector<Row> before;
    int row;  // the selected or clicked row
    Act act;
    std::vector<Row> after;
  };
  const std::vector<Row> abc{{"a", 0}, {"b", 1}, {"c", 2}};
  // In the gap cases, insertion takes the selected row's IDX and numbers the rows after it on from
  // there: adding above b in {a0,b5,c9} gives new 5, b 6, c 7. Moving swaps only the two IDX
  // values ({a3,b8} becomes {b3,a8}), and deleting leaves the other IDX values as they were.
  const Case cases[] = {
      {"add into an empty list", {}, -1, Act::Add, {{"new.example", 0}}},
      {"add above the second row",
       abc,
       1,
       Act::Add,
       {{"a", 0}, {"new.example", 1}, {"b", 2}, {"c", 3}}},
      {"add above the first row",
       abc,
       0,
       Act::Add,
       {{"new.example", 0}, {"a", 1}, {"b", 2}, {"c", 3}}},
      {"add into a list with gaps",
       {{"a", 0}, {"b", 5}, {"c", 9}},
       1,
       Act::Add,
       {{"a", 0}, {"new.example", 5}, {"b", 6}, {"c", 7}}},
      {"move down the first row", abc, 0, Act::Down, {{"b", 0}, {"a", 1}, {"c", 2}}},
      {"move up the last row", abc, 2, Act::Up, {{"a", 0}, {"c", 1}, {"b", 2}}},
      {"move up keeps gaps", {{"a", 3}, {"b", 8}}, 1, Act::Up, {{"b", 3}, {"a", 8}}},
      {"delete keeps the gaps", abc, 1, Act::Delete, {{"a", 0}, {"c", 2}}},
      {"delete answered No", abc, 1, Act::DeleteNo, abc},
  };
  // The only catalogue server, in the country stored for the common list, so the page preselects
  // it, as asserted below.
  AddCatalogue("CommonServer", "new.example", 123, 1, "Switzerland");
  db_->WriteString("CommonCountry", "Switzerland");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetNtpList(c.before);
    auto& page = Open<TNtpServerListPage>(kNtpPage);
    TServerGrid& grid = *page.Grid();
    ASSERT_EQ(page.ServerBox()->currentText(), "new.example");
    // A row of -1 selects nothing; only the empty-list case uses it.
    if (c.row >= 0) grid.SelectRow(c.row);
    switch (c.act) {
      case Act::Add:
        ASSERT_TRUE(page.AddButton()->isEnabled());
        page.AddButton()->click();
        // Now listed: "Add" is off and the grid shows the new row.
        EXPECT_FALSE(page.AddButton()->isEnabled());
        // The new row takes the selected row's place: selecting row 1 leaves row 1 current. With
        // nothing selected (-1), the new row is row 0.
        EXPECT_EQ(grid.CurrentRow(), std::max(c.row, 0));
        break;
      case Act::Delete:
      case Act::DeleteNo:
        // The answer is registered before the click, because the click asks the question; Yes
        // deletes, No must leave the list as abc.
        Answer("DeleteQuestion", c.act == Act::Delete ? QMessageBox::Yes : QMessageBox::No);
        ClickIcon(grid, c.row, TServerGrid::kDeleteIcon);
        // value(0) gives an empty string when nothing was asked, so a missing question fails here
        // instead of indexing past the end; the clear keeps the next case from seeing this
        // question.
        EXPECT_EQ(asked_.value(0), T(2));
        EXPECT_EQ(askedTitles_.value(0), "Sundrel - Configuration");
        asked_.clear();
        break;
      case Act::Down:
        ClickIcon(grid, c.row, TServerGrid::kMoveDownIcon);
        EXPECT_EQ(grid.CurrentRow(), c.row + 1) << "the moved server stays selected";
        break;
      case Act::Up:
        ClickIcon(grid, c.row, TServerGrid::kMoveUpIcon);
        EXPECT_EQ(grid.CurrentRow(), c.row - 1);
        break;
    }
    // Both the database rows and the grid are checked, so a grid that is not reloaded after the
    // change fails even when the stored rows are right.
    EXPECT_EQ(NtpRows(), c.after);
    ASSERT_EQ(grid.model()->rowCount(), static_cast<int>(c.after.size()));
    // Column 1 holds the server name.
    for (int r = 0; r < grid.model()->rowCount(); ++r) {
      EXPECT_EQ(grid.model()->index(r, 1).data().toString().toStdString(),
                c.after[static_cast<std::size_t>(r)].server);
    }
  }
}

// A single row offers only delete. At the spots where the move icons would be, nothing is hit, and
// clicking there must leave the row as it is.
TEST_F(NtpList, NoMoveIconsAtTheEndsOfTheList) {
  SetNtpList({{"only", 0}});
  auto& page = Open<TNtpServerListPage>(kNtpPage);
  TServerGrid& grid = *page.Grid();
  EXPECT_TRUE(grid.HasIcon(0, TServerGrid::kDeleteIcon));
  EXPECT_FALSE(grid.HasIcon(0, TServerGrid::kMoveDownIcon));
  EXPECT_FALSE(grid.HasIcon(0, TServerGrid::kMoveUpIcon));
  for (auto icon : {TServerGrid::kMoveDownIcon, TServerGrid::kMoveUpIcon}) {
    EXPECT_EQ(grid.IconAt(grid.IconRect(0, icon).center()), TServerGrid::kNoIcon);
    ClickIcon(grid, 0, icon);
  }
  EXPECT_EQ(NtpRows(), (std::vector<Row>{{"only", 0}}));

  SetNtpList({{"a", 0}, {"b", 1}});
  // The rows were written behind the page's back, so the model is reloaded before the icons are
  // checked.
  page.Grid()->Model()->Reload();
  EXPECT_FALSE(grid.HasIcon(0, TServerGrid::kMoveUpIcon));
  EXPECT_TRUE(grid.HasIcon(0, TServerGrid::kMoveDownIcon));
  EXPECT_TRUE(grid.HasIcon(1, TServerGrid::kMoveUpIcon));
  EXPECT_FALSE(grid.HasIcon(1, TServerGrid::kMoveDownIcon));
  // These clicks hit the spots of the absent icons: moving the last row down or the first row up
  // must change nothing.
  ClickIcon(grid, 1, TServerGrid::kMoveDownIcon);
  ClickIcon(grid, 0, TServerGrid::kMoveUpIcon);
  EXPECT_EQ(NtpRows(), (std::vector<Row>{{"a", 0}, {"b", 1}}));
}

// With w = 16, the hit zones are open intervals from the cell's left edge: delete 4..20, move down
// 24..40, move up 44..60. So x = 4 and x = 20 hit nothing, while 5 and 19 hit delete.
TEST_F(NtpList, IconZonesGiveHandPointerAndHint) {
  SetNtpList({{"a", 0}, {"b", 1}, {"c", 2}});
  auto& page = Open<TNtpServerListPage>(kNtpPage);
  TServerGrid& grid = *page.Grid();
  const QRect cell = grid.visualRect(grid.model()->index(1, 1));
  const int y = cell.center().y();
  const int w = 16;
  struct Zone {
    int x;  // from the cell's left edge
    TServerGrid::Icon icon;
  };
  // Strictly inside: 4 < x < w + 4, w + 8 < x < 2w + 8, 2w + 12 < x < 3w + 12.
  const Zone zones[] = {{4, TServerGrid::kNoIcon},
                        {5, TServerGrid::kDeleteIcon},
                        {w + 3, TServerGrid::kDeleteIcon},
                        {w + 4, TServerGrid::kNoIcon},
                        {w + 8, TServerGrid::kNoIcon},
                        {w + 9, TServerGrid::kMoveDownIcon},
                        {2 * w + 7, TServerGrid::kMoveDownIcon},
                        {2 * w + 12, TServerGrid::kNoIcon},
                        {2 * w + 13, TServerGrid::kMoveUpIcon},
                        {3 * w + 11, TServerGrid::kMoveUpIcon},
                        {3 * w + 12, TServerGrid::kNoIcon},
                        {3 * w + 30, TServerGrid::kNoIcon}};
  // Each point is checked three ways: the hit test, the cursor after the mouse moves there, and
  // the tip shown for the help event.
  for (const Zone& z : zones) {
    const QPoint point(cell.left() + z.x, y);
    EXPECT_EQ(grid.IconAt(point), z.icon) << "x = " << z.x;
    QTest::mouseMove(grid.viewport(), point);
    Settle();
    EXPECT_EQ(grid.viewport()->cursor().shape(),
              z.icon == TServerGrid::kNoIcon ? Qt::ArrowCursor : Qt::PointingHandCursor)
        << "x = " << z.x;
    // Sends the viewport the tool-tip help event a hover would bring, with local and global
    // positions, so no hover delay is waited for.
    QHelpEvent help(QEvent::ToolTip, point, grid.viewport()->mapToGlobal(point));
    QApplication::sendEvent(grid.viewport(), &help);
    // A negative hint number marks a point without a hint; there the tip left from the previous
    // point must vanish.
    const int hint = TServerGrid::HintText(z.icon);
    if (hint < 0) {
      // The tip fades out after a moment.
      EXPECT_TRUE(Until([] { return !QToolTip::isVisible(); })) << "x = " << z.x;
    } else {
      EXPECT_EQ(QToolTip::text(), T(hint)) << "x = " << z.x;
      EXPECT_TRUE(QToolTip::isVisible()) << "x = " << z.x;
    }
  }
  // Outside the icon's height nothing is hit.
  EXPECT_EQ(
      grid.IconAt(QPoint(cell.left() + 12, grid.IconRect(1, TServerGrid::kDeleteIcon).top() - 1)),
      TServerGrid::kNoIcon);
}

// A server counts as listed whatever its letter case, non-ASCII letters included (Ä and ä).
// Choosing it turns "Add" off and moves the grid's selection to the listed row.
TEST_F(NtpList, AddIsOffForAServerListedInAnotherLetterCase) {
  SetNtpList({{"NTP1.Example.ORG", 0}, {"ZEIT.ÄRGER.example", 1}, {"x", 2}});
  for (const char* server : {"ntp1.example.org", "zeit.ärger.example", "other.example"}) {
    AddCatalogue("CommonServer", server, 123, 1, "Germany");
  }
  db_->WriteString("CommonCountry", "Germany");
  auto& page = Open<TNtpServerListPage>(kNtpPage);
  ASSERT_EQ(Items(page.ServerBox()),
            (QStringList{"ntp1.example.org", "other.example", "zeit.ärger.example"}));
  struct Case {
    int item;
    bool enabled;
    int gridRow;  // where the grid's selection goes; -1: stays
  };
  // Row 2 is selected first, so a selection that "stays" can be told apart from one that jumps to
  // row 0 or 1.
  page.Grid()->SelectRow(2);
  for (const Case& c :
       {Case{1, true, -1}, Case{0, false, 0}, Case{2, false, 1}, Case{1, true, -1}}) {
    const int before = page.Grid()->CurrentRow();
    page.ServerBox()->setCurrentIndex(c.item);
    EXPECT_EQ(page.AddButton()->isEnabled(), c.enabled) << c.item;
    EXPECT_EQ(page.Grid()->CurrentRow(), c.gridRow < 0 ? before : c.gridRow) << c.item;
  }
  // Deleting the listed server offers it again.
  page.ServerBox()->setCurrentIndex(0);
  // The server box still shows ntp1.example.org; deleting its listed row 0 must turn "Add" back
  // on.
  Answer("DeleteQuestion", QMessageBox::Yes);
  ClickIcon(*page.Grid(), 0, TServerGrid::kDeleteIcon);
  EXPECT_TRUE(page.AddButton()->isEnabled());
}

// Only servers of the stored country are offered. Index 1 offers the stratum-2 server, index 2
// offers nothing for Germany, and index 0 offers only the stratum-1 server. Each index is stored
// as "Stratum".
TEST_F(NtpList, StratumChoiceFiltersTheServers) {
  AddCatalogue("CommonServer", "one.example", 123, 1, "Germany");
  AddCatalogue("CommonServer", "two.example", 123, 2, "Germany");
  AddCatalogue("CommonServer", "three.example", 123, 3, "Switzerland");
  db_->WriteString("CommonCountry", "Germany");
  auto& page = Open<TNtpServerListPage>(kNtpPage);
  struct Case {
    int stratum;
    QStringList servers;
    bool add;
  };
  for (const Case& c :
       {Case{1, {"two.example"}, true}, Case{2, {}, false}, Case{0, {"one.example"}, true}}) {
    page.StratumBox()->setCurrentIndex(c.stratum);
    EXPECT_EQ(Items(page.ServerBox()), c.servers) << c.stratum;
    // An empty server list leaves no current item, and "Add" is off.
    EXPECT_EQ(page.ServerBox()->currentIndex(), c.servers.isEmpty() ? -1 : 0);
    EXPECT_EQ(page.AddButton()->isEnabled(), c.add) << c.stratum;
    EXPECT_EQ(db_->ReadInteger("Stratum", -1), c.stratum);
  }
  AddCatalogue("CommonServer", "seven.example", 123, 7, "Germany");
  AddCatalogue("CommonServer", "four.example", 123, 4, "Germany");
  // Leaving index 2 and coming back runs the filter again, so the servers added meanwhile appear,
  // sorted by name.
  page.StratumBox()->setCurrentIndex(0);
  page.StratumBox()->setCurrentIndex(2);
  EXPECT_EQ(Items(page.ServerBox()), (QStringList{"four.example", "seven.example"}));
}

// Country names come from downloads and imported files: whatever they hold is text.
TEST_F(NtpList, HostileCountryNamesAreMatchedAsText) {
  // Quotes, SQL-like text, a percent sign and markup must each match only the identical country.
  // "Germany" and "Germany\"" stay apart, and "%" matches only itself.
  const std::vector<std::string> countries = {
      "Germany",
      "Germany\"",
      "x\" OR 1=1 --",
      "x' OR '1'='1",
      "\"; DROP TABLE NtpServer; --",
      "'); DELETE FROM CommonServer; --",
      "%",
      "Côte d'Ivoire",
      "<b>bold</b>",
  };
  for (std::size_t i = 0; i < countries.size(); ++i) {
    AddCatalogue("CommonServer", "s" + std::to_string(i) + ".example", 123, 1, countries[i]);
  }
  // A server without a country; the country box gets one empty-text entry for it, hence the + 1
  // below.
  AddCatalogue("CommonServer", "nowhere.example", 123, 1, std::nullopt);
  SetNtpList({{"kept", 0}});
  auto& page = Open<TNtpServerListPage>(kNtpPage);
  QComboBox* country = page.CountryBox();
  ASSERT_EQ(country->count(), static_cast<int>(countries.size()) + 1);
  for (std::size_t i = 0; i < countries.size(); ++i) {
    const int item = country->findText(QString::fromStdString(countries[i]), Qt::MatchExactly);
    ASSERT_GE(item, 0) << countries[i];
    country->setCurrentIndex(item);
    EXPECT_EQ(Items(page.ServerBox()),
              QStringList{QString::fromStdString("s" + std::to_string(i) + ".example")})
        << countries[i];
    page.AddButton()->click();
  }
  // One row per country plus the "kept" row; the catalogue count shows that no country name
  // deleted anything.
  EXPECT_EQ(NtpRows().size(), countries.size() + 1) << "every country added its one server";
  EXPECT_EQ(Rows("CommonServer").size(), countries.size() + 1) << "nothing was deleted";
  // The entry without a country lists the server without a country.
  country->setCurrentIndex(country->findText(QString(), Qt::MatchExactly));
  EXPECT_EQ(Items(page.ServerBox()), QStringList{"nowhere.example"});
  Screenshot(*window_, "ntp-list-hostile-countries");
}

// Each list type keeps its own stored country. It is matched ignoring case; a country that is not
// listed falls back to the first by name.
TEST_F(NtpList, CatalogueSelectionAndItsSettings) {
  AddCatalogue("CommonServer", "c-de.example", 123, 1, "Germany");
  AddCatalogue("CommonServer", "c-at.example", 123, 1, "Austria");
  AddCatalogue("PrivateServer", "p-ch.example", 123, 1, "Switzerland");
  AddCatalogue("PrivateServer", "p-fr.example", 123, 1, "France");
  db_->WriteString("CommonCountry", "GERMANY");   // matched without regard to case
  db_->WriteString("PrivateCountry", "Nowhere");  // not listed: the first country
  auto& page = Open<TNtpServerListPage>(kNtpPage);
  EXPECT_EQ(Items(page.CountryBox()), (QStringList{"Austria", "Germany"}));
  EXPECT_EQ(page.CountryBox()->currentText(), "Germany");
  EXPECT_EQ(page.ServerBox()->currentText(), "c-de.example");

  page.ListBox()->setCurrentIndex(1);
  EXPECT_EQ(db_->ReadInteger("ServerListType", -1), 1);
  EXPECT_EQ(Items(page.CountryBox()), (QStringList{"France", "Switzerland"}));
  EXPECT_EQ(page.CountryBox()->currentText(), "France");
  // A country picked by the user is kept for that list.
  page.CountryBox()->setCurrentIndex(1);
  // setCurrentIndex does not emit activated, which Qt emits only on a user's choice, so it is
  // emitted here to act as the user; only that choice is stored.
  emit page.CountryBox()->activated(1);
  EXPECT_EQ(db_->ReadString("PrivateCountry", ""), "Switzerland");
  EXPECT_EQ(db_->ReadString("CommonCountry", ""), "GERMANY");

  // Not the page shown: loading and changes write nothing.
  shownPage_ = -1;
  // With no page shown, the switch back to the common list must leave ServerListType at 1.
  page.ListBox()->setCurrentIndex(0);
  EXPECT_EQ(db_->ReadInteger("ServerListType", -1), 1);

  // An empty catalogue: no country, no server, no "Add".
  Sql("DELETE FROM CommonServer");
  // Reruns the selection on the now-empty common catalogue: both boxes empty out and "Add" turns
  // off.
  page.CatalogueSelection();
  EXPECT_EQ(page.CountryBox()->count(), 0);
  EXPECT_EQ(page.ServerBox()->count(), 0);
  EXPECT_FALSE(page.AddButton()->isEnabled());
}

}  // namespace
}  // namespace sdr::config::test
