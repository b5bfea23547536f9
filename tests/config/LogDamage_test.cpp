// A database file with pages damaged at random, as a failing disk leaves it: every log
// page, the private list and their exports meet the damage as an error box that points
// to the Database page's repair, and the window stays.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ConfigTestApp.h"
#include "common/DateTime.h"
#include "common/Paths.h"
#include "config/LogPages.h"
#include "config/ServerGrid.h"
#include "config/ServerListPages.h"
#include "config/ServerTableModel.h"
#include "gui/HeadlessApp.h"
#include "lang/LangUnit.h"
#include "store/Repair.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::config::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepairHint = "Database > Repair database";

TDateTime NowUtc() {
  return DateTimeFromUnixMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
}

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LogDamage : public ::testing::Test {
 public:
  static void SetUpTestSuite() { StartConfigTestApp(); }

 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    lang::SelectLanguage(lang::kLangEnglish);
    // As the configuration program opens the file: no check of every page.
    store::repair::SetOpenCheck(store::repair::OpenCheck::Opening);
    context_.db = [this]() -> store::TSdrDataBase& { return *db_; };
    context_.onPage = [](int) { return true; };
  }
  void TearDown() override {
    window_.reset();
    QCoreApplication::processEvents();
    db_.reset();
    store::repair::SetOpenCheck(store::repair::OpenCheck::WholeFile);
  }

  // A sound file with a few thousand records in each log (all in the default range) and a
  // private list; returns its bytes.
  std::string SoundFile() {
    {
      store::TSdrDataBase db(store::TableSet::All);
      const TDateTime now = NowUtc();
      db.WithConnection(
          [&](store::sqlite::Connection& c) {
            auto time = c.Prepare(
                "INSERT INTO TimeLog (LOGTIME, SERVER, OFFSET, DELAY, STRATUM) "
                "VALUES (?1, ?2, ?3, ?4, 2)");
            auto server = c.Prepare(
                "INSERT INTO ServerLog (LOGTIME, IP, PORT, SIZE, MODE, ORGTIME) "
                "VALUES (?1, ?2, 40000, 48, 'client', ?3)");
            auto event = c.Prepare("INSERT INTO EventLog (LOGTIME, EVENT) VALUES (?1, ?2)");
            auto list = c.Prepare(
                "INSERT INTO PrivateServer (SERVER, PORT, STRATUM, COUNTRY) "
                "VALUES (?1, 123, 1, ?2)");
            for (int i = 0; i < 3000; ++i) {
              const TDateTime t = now - 20.0 + i * (19.0 / 3000);
              const std::string n = std::to_string(i);
              time.Bind(1, t).Bind(2, "ntp" + n + ".example").Bind(3, i * 0.001).Bind(4, 0.02);
              time.Run();
              server.Bind(1, t).Bind(2, "192.0.2." + std::to_string(i % 250)).Bind(3, t + 0.1);
              server.Run();
              event.Bind(1, t).Bind(2, "event " + n + " with a text long enough to fill pages");
              event.Run();
              list.Bind(1, "server" + n + ".example").Bind(2, "Country " + std::to_string(i % 30));
              list.Run();
            }
          },
          true);
    }
    EXPECT_FALSE(fs::exists(paths::DatabaseFile().string() + "-wal")) << "every connection closed";
    return Bytes(paths::DatabaseFile());
  }

  // The texts of the boxes open over the window, which are then closed.
  std::vector<QString> TakeBoxes() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    std::vector<QString> texts;
    for (QMessageBox* box : window_->findChildren<QMessageBox*>()) {
      if (!box->isVisible()) continue;
      texts.push_back(box->text());
      box->done(0);
    }
    QCoreApplication::processEvents();
    return texts;
  }

  // Scrolls the grid from the newest row to the oldest, a screen at a time, as a user would.
  static void Scroll(QTableView& grid) {
    QScrollBar* bar = grid.verticalScrollBar();
    for (int value = bar->maximum();; value -= std::max(1, 2 * bar->pageStep())) {
      bar->setValue(std::max(value, 0));
      grid.viewport()->repaint();
      QCoreApplication::processEvents();
      if (value <= 0) break;
    }
  }

  sdr::test::TempRoot root_;
  std::unique_ptr<store::TSdrDataBase> db_;
  ListPageContext context_;
  std::unique_ptr<QWidget> window_;
};

TEST_F(LogDamage, EveryPageGridAndExportMeetsRandomDamageWithTheRepairHint) {
  const std::string sound = SoundFile();
  const fs::path file = paths::DatabaseFile();
  constexpr std::size_t kPageSize = 4096;
  ASSERT_EQ(sound.size() % kPageSize, 0u);
  const std::size_t pages = sound.size() / kPageSize;
  int damagedReads = 0;
  for (unsigned seed = 1; seed <= 5; ++seed) {
    std::mt19937 random(seed);
    std::string bytes = sound;
    std::string damaged;
    // Three pages anywhere after the first (a damaged first page is no database at all,
    // which the start-up replaces).
    for (int n = 0; n < 3; ++n) {
      const std::size_t page = std::uniform_int_distribution<std::size_t>(1, pages - 1)(random);
      damaged += std::to_string(page + 1) + " ";
      for (std::size_t i = 0; i < kPageSize; ++i) {
        bytes[page * kPageSize + i] = static_cast<char>(random());
      }
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ", pages " + damaged);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(seed));
    try {
      db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
    } catch (const std::exception& e) {
      // What the engine reads to open was hit: the start-up's own box, not this test's.
      ADD_FAILURE() << "the opening repairs what it reads: " << e.what();
      continue;
    }

    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(QStringLiteral("Sundrel - Configuration"));
    window_->resize(800, 500);
    auto* layout = new QVBoxLayout(window_.get());
    std::vector<QWidget*> visits;
    for (LogTable table : {LogTable::Time, LogTable::Server, LogTable::Event}) {
      auto* page = new TLogPage(window_.get(), context_, 7, table);
      layout->addWidget(page);
      visits.push_back(page);
    }
    auto* list = new TPrivateListPage(window_.get(), context_, 9);
    layout->addWidget(list);
    window_->show();

    std::vector<QString> boxes;
    const fs::path exported = root_.path() / "export.xls";
    for (QWidget* visit : visits) {
      auto* page = static_cast<TLogPage*>(visit);
      page->Shown();
      Scroll(*page->Grid());
      page->CheckForNew();
      page->ExportTo(QString::fromStdString(exported.string()));
      for (const QString& text : TakeBoxes()) boxes.push_back(text);
      page->Hidden();
    }
    list->Shown();
    while (list->Model()->canFetchMore({})) {
      list->Model()->fetchMore({});
      QCoreApplication::processEvents();
    }
    Scroll(*list->Grid());
    list->ExportTo(QString::fromStdString(exported.string()));
    for (const QString& text : TakeBoxes()) boxes.push_back(text);

    // Whatever the damage hit, reading the tables as the pages do tells whether a box is due.
    bool unreadable = false;
    for (const char* table : {"TimeLog", "ServerLog", "EventLog", "PrivateServer", "Config"}) {
      try {
        db_->WithConnection([&](store::sqlite::Connection& c) {
          auto s = c.Prepare(std::string("SELECT * FROM ") + table + " ORDER BY " +
                             (std::string(table) == "PrivateServer" ? "COUNTRY, ID"
                              : std::string(table) == "Config"      ? "CONFIGNAME"
                                                                    : "LOGTIME, ID"));
          while (s.Step()) {
          }
        });
      } catch (const store::sqlite::EngineError&) {
        unreadable = true;
      }
    }
    if (unreadable) {
      EXPECT_FALSE(boxes.empty()) << "damage met in silence";
      ++damagedReads;
    }
    for (const QString& text : boxes) {
      EXPECT_TRUE(text.contains(QLatin1String(kRepairHint))) << text.toStdString();
    }
    sdr::test::SaveScreenshot(*window_, QStringLiteral(SDR_SCREENSHOT_DIR),
                              QStringLiteral("LogDamage-%1").arg(seed));
    window_.reset();
    QCoreApplication::processEvents();
    db_.reset();
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
  }
  EXPECT_GE(damagedReads, 3) << "the seeds hit the tables the pages read";
}

}  // namespace
}  // namespace sdr::config::test
