// The log pages' column titles after the window changed its language: every title stays
// whole, also over a log without records (nothing else gives the columns their width).
#include <QHeaderView>
#include <QRadioButton>
#include <QTableView>

#include "ConfigFixture.h"

namespace sdr::config::test {
namespace {

using LogTitles = ConfigFixture;

constexpr int kNodeHistory = 7;
constexpr int kNodeEventLog = 8;
constexpr int kNodeServerLog = 9;

TEST_F(LogTitles, TitlesWholeAfterALanguageChange) {
  // Shown first in English: the columns take the English titles' widths.
  for (const int node : {kNodeHistory, kNodeEventLog, kNodeServerLog}) Show(node);
  for (const int language : {6 /* Russian */, 4 /* French */, 7 /* Japanese */}) {
    Show(kNodeLanguage);
    Child<QRadioButton>(QStringLiteral("Language%1").arg(language))->click();
    for (const int node : {kNodeHistory, kNodeEventLog, kNodeServerLog}) {
      Show(node);
      QCoreApplication::processEvents();
      QTableView* grid = nullptr;
      for (QTableView* view : Form().findChildren<QTableView*>()) {
        if (view->isVisible()) grid = view;
      }
      ASSERT_NE(grid, nullptr);
      QHeaderView* header = grid->horizontalHeader();
      ASSERT_EQ(grid->model()->rowCount(), 0);
      for (int c = 0; c < header->count(); ++c) {
        if (grid->isColumnHidden(c)) continue;
        EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c))
            << "language " << language << " node " << node << " column " << c << " "
            << grid->model()->headerData(c, Qt::Horizontal).toString().toStdString();
      }
      if (node == kNodeServerLog) {
        Screenshot(Form(), QStringLiteral("log-titles-language%1").arg(language));
      }
    }
  }
}

}  // namespace
}  // namespace sdr::config::test
