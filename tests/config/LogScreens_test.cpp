// Pictures of the three log pages, the Database page and the system's time service page
// with records the service's writers put into the file, in English, Japanese and Russian; and
// what a cut text would look like, checked on the widgets: titles, check box and tree
// nodes at least as wide as they need.

#include <QCheckBox>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <filesystem>
#include <fstream>

#include "ConfigFixture.h"
#include "config/LogPages.h"
#include "config/TimeServicePage.h"
#include "lang/LangExtra.h"
#include "lang/LangWindowText.h"
#include "store/TimeUtils.h"

namespace sdr::config::test {
namespace {

constexpr int kNodeHistory = 7;
constexpr int kNodeEventLog = 8;
constexpr int kNodeServerLog = 9;
constexpr int kNodeTimeService = 11;
constexpr int kNodeDatabase = 14;

// A local time on a day before today, and the same moment in UTC as the writers store it.
TDateTime DaysBack(int daysBack, int hour, int minute, int second) {
  return Local(QDate::currentDate().addDays(-daysBack), hour, minute, second);
}
TDateTime LocalToday(int daysBack, int hour, int minute, int second) {
  return store::LocalToUniversal(DaysBack(daysBack, hour, minute, second));
}

class LogScreens : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    // The service's own writer: a connection of its own, the records and their
    // last-log-time settings as a running service leaves them.
    store::TSdrDataBase service(store::TableSet::Service);
    const char* servers[] = {"ptbtime1.ptb.de", "ntp.metas.ch", "time.nist.gov"};
    // The two oldest from before records said how the offset was applied.
    for (int i = 0; i < 12; ++i) {
      service.AddTimeLog(servers[i % 3], 1 + i % 3, LocalToday(11 - i, 8 + i, 5 * i, 7),
                         (i % 2 == 0 ? -1 : 1) * (0.0042 + 0.731 * i), 0.0123 + 0.004 * i,
                         i < 2 ? "" : (i % 2 == 0 ? "slewed" : "stepped"));
    }
    const char* clients[] = {"127.0.0.1", "192.168.17.204", "2001:db8:85a3::8a2e:370:7334"};
    for (int i = 0; i < 9; ++i) {
      service.AddServerLog(clients[i % 3], 40000 + 311 * i, 48,
                           i == 4 ? "Symmetric Active" : "Client",
                           DaysBack(2, 9, i, 30) + 0.25 / 86400, LocalToday(2, 9, i, 31));
    }
    service.AddEvent("Service started", LocalToday(3, 7, 0, 0));
    service.AddEvent("NTP server Bind: Address already in use", LocalToday(3, 7, 0, 1));
    service.AddEvent(
        "Sync: no server of the list answered within the time-out (ptbtime1.ptb.de, "
        "ntp.metas.ch, time.nist.gov); the next try follows at the next check of the schedule",
        LocalToday(1, 12, 30, 0));
    service.AddEvent("Time synchronized with ntp.metas.ch, offset -0.004 s",
                     LocalToday(0, 0, 0, 5));
    // An installed, disabled timesyncd: the page offers "Activate".
    const std::filesystem::path unit = root_.path() / "lib/systemd/system" / kTimesyncdUnit;
    std::filesystem::create_directories(unit.parent_path());
    std::ofstream(unit) << "[Service]\n";
  }

  // Nothing the user should read is cut: the tree's nodes, the log pages' check box and
  // every grid title.
  void ExpectNothingCut(const char* where) {
    SCOPED_TRACE(where);
    QTreeWidget* tree = Form().Tree();
    EXPECT_LE(tree->header()->sectionSize(0), tree->viewport()->width()) << "tree node cut";
    for (auto* page : Form().findChildren<TLogPage*>()) {
      if (!page->isVisible()) continue;
      EXPECT_GE(page->AutoUpdate()->width(), page->AutoUpdate()->sizeHint().width());
      QHeaderView* header = page->Grid()->horizontalHeader();
      for (int c = 1; c < header->count(); ++c) {
        EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c))
            << page->Model()
                   ->headerData(c, Qt::Horizontal, Qt::DisplayRole)
                   .toString()
                   .toStdString();
      }
    }
  }

  void Shoot(int node, const QString& name) {
    Show(node);
    QCoreApplication::processEvents();
    ExpectNothingCut(name.toUtf8().constData());
    Screenshot(Form(), name);
  }
};

TEST_F(LogScreens, EnglishJapaneseAndRussian) {
  struct Language {
    int number;
    const char* code;
  };
  // Russian as well: its texts are among the longest of the nine.
  for (const Language language :
       {Language{lang::kLangEnglish, "en"}, Language{lang::kLangJapanese, "ja"},
        Language{lang::kLangRussian, "ru"}}) {
    SCOPED_TRACE(language.code);
    form_.reset();
    db_->WriteInteger("Language", language.number);
    const QString prefix = QStringLiteral("logs-%1-").arg(language.code);

    Shoot(kNodeHistory, prefix + "history");
    auto* history = Child<QTableView>("HistoryGrid");
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->model()->rowCount(), 12);
    EXPECT_EQ(history->model()->headerData(3, Qt::Horizontal).toString(),
              T(46) + " (" + T(49) + ")");
    EXPECT_EQ(history->model()->data(history->model()->index(11, 3)).toString(), "8.045");
    EXPECT_EQ(history->model()->headerData(6, Qt::Horizontal).toString().toStdString(),
              std::string(lang::LangExtraText(lang::ExtraText::TitleCorrection)));
    // The stored words in the window's language.
    EXPECT_EQ(
        history->model()->data(history->model()->index(11, 6)).toString().toStdString(),
        std::string(lang::WindowTextOf(language.number, lang::WindowText::CorrectionStepped)));
    EXPECT_EQ(history->model()->data(history->model()->index(10, 6)).toString().toStdString(),
              std::string(lang::WindowTextOf(language.number, lang::WindowText::CorrectionSlewed)));
    EXPECT_EQ(history->model()->data(history->model()->index(0, 6)).toString(), "")
        << "a record from before the column";
    // The grid scrolled to its right end: the correction column in the picture.
    history->horizontalScrollBar()->setValue(history->horizontalScrollBar()->maximum());
    QCoreApplication::processEvents();
    Screenshot(Form(), prefix + "history-correction");

    Shoot(kNodeServerLog, prefix + "serverlog");
    auto* server = Child<QTableView>("ServerLogGrid");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->model()->rowCount(), 9);
    EXPECT_EQ(server->model()->headerData(6, Qt::Horizontal).toString(), T(128));

    Shoot(kNodeEventLog, prefix + "eventlog");
    auto* events = Child<QTableView>("EventLogGrid");
    ASSERT_NE(events, nullptr);
    EXPECT_EQ(events->model()->rowCount(), 4);
    EXPECT_LE(events->horizontalHeader()->length(), events->viewport()->width())
        << "the event text ends at the grid's edge";
    EXPECT_EQ(Child<QPlainTextEdit>("EventText")->toPlainText(),
              "Time synchronized with ntp.metas.ch, offset -0.004 s")
        << "the newest record is the current one";
    // A long event: the box under the grid shows it in full.
    events->selectRow(2);
    EXPECT_TRUE(Child<QPlainTextEdit>("EventText")->toPlainText().endsWith("of the schedule"));
    Screenshot(Form(), prefix + "eventlog-long");

    Shoot(kNodeDatabase, prefix + "database");
    EXPECT_EQ(Child<QPushButton>("RepairDatabase")->text(), T(54));

    Shoot(kNodeTimeService, prefix + "timeservice");
    auto* page = Child<TTimeServicePage>("TimeServicePage");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->StateText()->text(), T(77));
    EXPECT_TRUE(page->ActivateButton()->isEnabled());
    const auto warning = lang::LangExtraText(lang::ExtraText::TimeServiceConflict);
    EXPECT_EQ(page->Warning()->text().toStdString(), std::string(warning));
  }
}

}  // namespace
}  // namespace sdr::config::test
