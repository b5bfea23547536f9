// The list grids: rows fetched page by page in the list's order, hidden ID and IDX,
// columns that start narrow, grow to their texts and titles and never shrink.
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>

#include "ListsFixture.h"

namespace sdr::config::test {
namespace {

using ListGrid = ListsFixture;

// 100,000 private servers in random country order, some without a country, several with
// the same country.
void FillPrivate(ListsFixture& t, int rows) {
  t.Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO PrivateServer (SERVER, PORT, STRATUM, COUNTRY) SELECT 'ntp' || i || "
        "'.example', 123, 1 + i % 15, CASE WHEN i % 97 = 0 THEN NULL ELSE 'C' || (i * 7919 % 500) "
        "END FROM n");
}

TEST_F(ListGrid, LongListOpensWithOnePageAndScrollsInTableOrder) {
  FillPrivate(*this, 100000);
  auto& page = Open<TPrivateListPage>(kPrivatePage);
  ServerTableModel& model = *page.Model();
  EXPECT_EQ(model.rowCount(), ServerTableModel::kPageRows) << "only the first page is read";
  EXPECT_TRUE(model.canFetchMore({}));

  // Scrolling to the end fetches the next page.
  page.Grid()->verticalScrollBar()->setValue(page.Grid()->verticalScrollBar()->maximum());
  Settle();
  EXPECT_GT(model.rowCount(), ServerTableModel::kPageRows);

  // Fetched to the end, the rows are those of the table in COUNTRY, ID order (NULL first).
  while (model.canFetchMore({})) model.fetchMore({});
  std::vector<std::int64_t> expected;
  db_->WithConnection([&](store::sqlite::Connection& c) {
    auto s = c.Prepare("SELECT ID FROM PrivateServer ORDER BY COUNTRY, ID");
    while (s.Step()) expected.push_back(s.Int64(0));
  });
  ASSERT_EQ(model.rowCount(), 100000);
  std::vector<std::int64_t> got;
  for (int r = 0; r < model.rowCount(); ++r) got.push_back(model.Record(r).id);
  EXPECT_EQ(got, expected);
}

TEST_F(ListGrid, KeysetPagingOverNullAndEqualKeys) {
  // Page boundaries that fall inside runs of NULL and of equal keys.
  struct Case {
    const char* what;
    std::vector<std::optional<std::int64_t>> idx;
  };
  const int n = ServerTableModel::kPageRows;
  std::vector<std::optional<std::int64_t>> nulls(static_cast<std::size_t>(n + 3), std::nullopt);
  nulls.push_back(5);
  std::vector<std::optional<std::int64_t>> equal(static_cast<std::size_t>(2 * n + 1), 7);
  equal.push_back(1);
  equal.push_back(std::nullopt);
  for (const Case& c : {Case{"NULL run", nulls}, Case{"equal run", equal}}) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM NtpServer");
    db_->WithConnection(
        [&](store::sqlite::Connection& conn) {
          for (const auto& idx : c.idx) {
            auto s = conn.Prepare("INSERT INTO NtpServer (SERVER, IDX) VALUES ('s', ?1)");
            if (idx) {
              s.Bind(1, *idx);
            } else {
              s.BindNull(1);
            }
            s.Run();
          }
        },
        true);
    ServerTableModel model(context_.db, ServerTable::Ntp);
    model.Reload();
    while (model.canFetchMore({})) model.fetchMore({});
    std::vector<std::int64_t> ids;
    for (const store::NtpServerRow& r : db_->NtpServers()) ids.push_back(r.id);
    std::vector<std::int64_t> got;
    for (int r = 0; r < model.rowCount(); ++r) got.push_back(model.Record(r).id);
    EXPECT_EQ(got, ids);
    EXPECT_EQ(model.RowOfId(ids.back()), static_cast<int>(ids.size()) - 1);
    EXPECT_EQ(model.RowOfId(-5), -1);
  }
}

TEST_F(ListGrid, ColumnsGrowToTextsAndTitlesAndNeverShrink) {
  SetNtpList({{"a-rather-long-server-name.example.org", 0}, {"b", 1}});
  auto& page = Open<TNtpServerListPage>(kNtpPage, 900);
  TServerGrid& grid = *page.Grid();
  ServerTableModel& model = *page.Model();
  Settle();
  EXPECT_TRUE(grid.isColumnHidden(model.ColumnOf(ServerTableModel::Field::Id)));
  EXPECT_TRUE(grid.isColumnHidden(model.ColumnOf(ServerTableModel::Field::Idx)));
  EXPECT_FALSE(grid.horizontalHeader()->sectionsMovable());

  const QFontMetrics text = grid.fontMetrics();
  const QFontMetrics title = grid.horizontalHeader()->fontMetrics();
  const int server = model.ColumnOf(ServerTableModel::Field::Server);
  const int port = model.ColumnOf(ServerTableModel::Field::Port);
  const int country = model.ColumnOf(ServerTableModel::Field::Country);
  EXPECT_GE(grid.columnWidth(server),
            text.horizontalAdvance("a-rather-long-server-name.example.org") + 8 + 3 * 16 + 12);
  EXPECT_GE(grid.columnWidth(port), title.horizontalAdvance(T(31)) + 8);
  EXPECT_LT(grid.columnWidth(port), title.horizontalAdvance(T(31)) + 8 + 20)
      << "a column is not wider than its widest text or title needs";
  // The last column reaches the right edge of the grid.
  int total = 0;
  for (int c = 0; c < model.columnCount(); ++c) {
    if (!grid.isColumnHidden(c)) total += grid.columnWidth(c);
  }
  EXPECT_GE(total, grid.viewport()->width());

  // Shorter texts and a narrower grid shrink no column below its widest text; the last
  // column still reaches the right edge.
  const int before = grid.columnWidth(server);
  SetNtpList({{"x", 0}});
  page.Model()->Reload();
  window_->resize(500, 400);
  Settle();
  EXPECT_EQ(grid.columnWidth(server), before);
  EXPECT_GE(grid.columnWidth(country), text.horizontalAdvance("Switzerland") + 8);
  int narrower = 0;
  for (int c = 0; c < model.columnCount(); ++c) {
    if (!grid.isColumnHidden(c)) narrower += grid.columnWidth(c);
  }
  EXPECT_GE(narrower, grid.viewport()->width());

  // A longer text arriving later widens its column while it is drawn.
  SetNtpList({{"x", 0}, {"an-even-longer-server-name-that-arrives-later.example.org", 1}});
  page.Model()->Reload();
  grid.viewport()->repaint();
  Settle();
  EXPECT_GE(grid.columnWidth(server),
            text.horizontalAdvance("an-even-longer-server-name-that-arrives-later.example.org") +
                8 + 3 * 16 + 12);
}

TEST_F(ListGrid, SelectedRowKeepsItsColoursWithoutFocus) {
  SetNtpList({{"a", 0}, {"b", 1}});
  auto& page = Open<TNtpServerListPage>(kNtpPage);
  TServerGrid& grid = *page.Grid();
  grid.SelectRow(1);
  grid.clearFocus();
  Settle();
  const QImage image = grid.viewport()->grab().toImage();
  const QRect selected = grid.visualRect(grid.model()->index(1, 1));
  const QRect other = grid.visualRect(grid.model()->index(0, 1));
  // A point right of the text in the last column, where only the background is painted.
  const int x = grid.viewport()->width() - 6;
  EXPECT_EQ(image.pixelColor(x, selected.center().y()),
            grid.palette().color(QPalette::Active, QPalette::Highlight));
  EXPECT_EQ(image.pixelColor(x, other.center().y()),
            grid.palette().color(QPalette::Active, QPalette::Base));
}

}  // namespace
}  // namespace sdr::config::test
