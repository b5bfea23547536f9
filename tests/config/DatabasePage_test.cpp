// The Database page with the real service program behind a stand-in systemctl: a running
// service is stopped, the file compacted or repaired, and the service started again; a
// stopped one stays stopped; one that does not stop in time leaves the file untouched.

#include "config/DatabasePage.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestApp.h"
#include "ServiceRun.h"
#include "common/Paths.h"
#include "lang/LangUnit.h"
#include "platform/ServiceControl.h"
#include "store/Repair.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::config::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DatabasePageTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { StartConfigTestApp(); }

 protected:
  void SetUp() override {
    fs::create_directories(platform::UnitFilePath().parent_path());
    std::ofstream(platform::UnitFilePath()) << "[Service]\n";
    db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
    // The service stays on loopback: no synchronization, no own server.
    db_->WriteBool("UseNtpServer", false);
    db_->WriteBool("AutoSynchronize", false);
    Fragment();
    DatabasePageContext context;
    context.closeDatabase = [this] { db_.reset(); };
    context.openDatabase = [this] {
      db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
    };
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(QStringLiteral("Sundrel"));
    page_ = new TDatabasePage(window_.get(), context);
    // Every box the page shows is read and closed.
    boxes_ = new QTimer(window_.get());
    boxes_->setInterval(20);
    QObject::connect(boxes_, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown_.push_back(box->windowTitle() + ": " + box->text());
        box->accept();
      }
    });
    boxes_->start();
  }

  void TearDown() override {
    // The service this case started ends with it.
    const fs::path pidfile = fs::path(getenv("SUNDREL_ROOT")) / ".systemctl" / "service.pid";
    std::ifstream in(pidfile);
    pid_t pid = 0;
    if (in >> pid && pid > 0 && kill(pid, 0) == 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
    window_.reset();
    db_.reset();
  }

  std::int64_t Events() {
    std::int64_t n = 0;
    db_->WithConnection([&](store::sqlite::Connection& c) {
      auto s = c.Prepare("SELECT COUNT(*) FROM EventLog");
      n = s.Step() ? s.Int64(0) : 0;
    });
    return n;
  }

  // Free pages for the compaction to drop.
  void Fragment() {
    db_->WithConnection(
        [](store::sqlite::Connection& c) {
          c.Exec("CREATE TABLE IF NOT EXISTS Filler (V TEXT)");
          c.Exec(
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
              "INSERT INTO Filler SELECT printf('%.500c', 'x') FROM n");
          c.Exec("DELETE FROM Filler");
        },
        true);
  }

  std::int64_t FreePages() {
    std::int64_t n = 0;
    db_->WithConnection([&](store::sqlite::Connection& c) {
      auto s = c.Prepare("PRAGMA freelist_count");
      n = s.Step() ? s.Int64(0) : 0;
    });
    return n;
  }

  // Until the service has written more events than `than`.
  bool LogsBeyond(std::int64_t than) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (Events() > than) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The start and stop requests for the service, as the stand-in got them.
  std::vector<std::string> Calls() {
    std::ifstream in(fs::path(getenv("SUNDREL_ROOT")) / ".systemctl" / "argv");
    std::vector<std::string> verbs;
    for (std::string line; std::getline(in, line);) {
      for (const char* verb : {"start", "stop"}) {
        if (line == std::string(verb) + " SdrSvc.service") verbs.push_back(verb);
      }
    }
    return verbs;
  }

  sdr::test::TempRoot root_;
  ServiceSystemctl systemctl_{SDR_SERVICE_BINARY};
  std::unique_ptr<store::TSdrDataBase> db_;
  std::unique_ptr<QWidget> window_;
  TDatabasePage* page_ = nullptr;
  QTimer* boxes_ = nullptr;
  std::vector<QString> shown_;
};

struct MaintenanceCase {
  const char* name;
  TDatabasePage::Operation operation;
  bool running;
  bool ignoreStop;
  std::vector<std::string> calls;  // start and stop, after the case's own start
  bool shrinks;
  std::vector<QString> boxes;
};

TEST_F(DatabasePageTest, AroundTheService) {
  const MaintenanceCase cases[] = {
      {"optimize, running",
       TDatabasePage::Operation::Optimize,
       true,
       false,
       {"stop", "start"},
       true,
       {}},
      {"repair, running",
       TDatabasePage::Operation::Repair,
       true,
       false,
       {"stop", "start"},
       false,
       {}},
      {"optimize, stopped", TDatabasePage::Operation::Optimize, false, false, {}, true, {}},
      {"does not stop",
       TDatabasePage::Operation::Optimize,
       true,
       true,
       {"stop"},
       false,
       // In the window's language, with what to do.
       {"Sundrel: The service did not stop in time, so the database was left as it was. Stop "
        "the service on the Service page, then try again."}},
  };
  for (const MaintenanceCase& m : cases) {
    SCOPED_TRACE(m.name);
    shown_.clear();
    if (m.running && !platform::ServiceQueryRunning()) {
      ASSERT_TRUE(platform::StartService().ok);
    }
    if (!m.running && platform::ServiceQueryRunning()) {
      ASSERT_TRUE(platform::StopService().ok);
    }
    if (m.running) {
      ASSERT_TRUE(LogsBeyond(0));
    }
    const fs::path state = fs::path(getenv("SUNDREL_ROOT")) / ".systemctl";
    if (m.ignoreStop) std::ofstream(state / "ignore-stop");
    const std::size_t callsBefore = Calls().size();
    ASSERT_GT(FreePages(), 0);
    const std::int64_t eventsBefore = Events();

    page_->Run(m.operation);

    std::vector<std::string> calls = Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore));
    EXPECT_EQ(calls, m.calls);
    EXPECT_EQ(shown_, m.boxes);
    EXPECT_EQ(platform::ServiceQueryRunning(), m.running);
    // Compaction leaves no free pages; an untouched file keeps them.
    EXPECT_EQ(FreePages() == 0, m.shrinks);
    if (m.shrinks) Fragment();
    if (m.ignoreStop) {
      fs::remove(state / "ignore-stop");
    } else if (m.running) {
      EXPECT_TRUE(LogsBeyond(eventsBefore));  // started again, and it logs on
    }
  }
}

// A service started by hand (not through the manager) holds the file: optimizing refuses
// and says, in the window's language, what to do.
TEST_F(DatabasePageTest, FileHeldByAServiceStartedByHand) {
  auto service = sdr::test::StartService();
  ASSERT_TRUE(sdr::test::WaitForService());
  ASSERT_TRUE(LogsBeyond(0));
  lang::SelectLanguage(lang::kLangFrench);
  page_->Run(TDatabasePage::Operation::Optimize);
  lang::SelectLanguage(lang::kLangEnglish);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0],
            QString::fromUtf8("Sundrel: Le fichier de base de données est utilisé par un autre "
                              "programme, par exemple un Service Sundrel démarré à la main. "
                              "Arrêtez d’abord ce programme, puis réessayez."));
  EXPECT_GT(FreePages(), 0);  // untouched
}

constexpr int kEvents = 5000;

// Fills the event log, closes the window's connection and overwrites a leaf of the log's
// rows in the middle of the table with garbage, as a failing disk would.
void DamageEventLog(std::unique_ptr<store::TSdrDataBase>& db_) {
  db_->WriteString("LastServer", "ntp.metas.ch");
  int pageSize = 0;
  std::int64_t leaf = 0;
  db_->WithConnection(
      [&](store::sqlite::Connection& c) {
        c.Exec("DELETE FROM EventLog");
        auto insert = c.Prepare("INSERT INTO EventLog (LOGTIME, EVENT) VALUES (?1, ?2)");
        for (int i = 0; i < kEvents; ++i) {
          insert.Bind(1, 46000.0 + i)
              .Bind(2, "event " + std::to_string(i) + " with some text to fill the pages");
          insert.Run();
        }
      },
      true);
  db_->WithConnection([&](store::sqlite::Connection& c) {
    auto size = c.Prepare("PRAGMA page_size");
    size.Step();
    pageSize = size.Int(0);
    // A leaf of the log's rows in the middle of the table: its rows are lost, the rest stay.
    std::vector<std::int64_t> leaves;
    auto q = c.Prepare(
        "SELECT pageno FROM dbstat WHERE name='EventLog' AND pagetype='leaf' ORDER BY pageno");
    while (q.Step()) leaves.push_back(q.Int64(0));
    leaf = leaves.at(leaves.size() / 2);
  });
  db_.reset();  // the window's connection, as the page would close it
  const fs::path file = paths::DatabaseFile();
  ASSERT_FALSE(fs::exists(file.string() + "-wal")) << "every connection closed";
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp((leaf - 1) * pageSize);
    const std::string garbage(static_cast<std::size_t>(pageSize), '\x5a');
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // Dated a moment later, so no check of the sound file is taken for this one.
  fs::last_write_time(file, fs::last_write_time(file) + 1s);
}

// Compaction of a damaged file fails inside the engine: the box points to the repair, and
// the file stays as it was.
TEST_F(DatabasePageTest, OptimizeOfADamagedFilePointsToTheRepair) {
  lang::SelectLanguage(lang::kLangEnglish);
  ASSERT_FALSE(platform::ServiceQueryRunning());
  // As the configuration program opens the file: the damage stays for the repair.
  store::repair::SetOpenCheck(store::repair::OpenCheck::Opening);
  DamageEventLog(db_);
  page_->Run(TDatabasePage::Operation::Optimize);
  store::repair::SetOpenCheck(store::repair::OpenCheck::WholeFile);
  ASSERT_EQ(shown_.size(), 1U);
  EXPECT_TRUE(
      shown_[0].contains("The database file is damaged and could not be read. Repair it "
                         "on this page: Database > Repair database"))
      << shown_[0].toStdString();
  EXPECT_TRUE(shown_[0].contains("malformed")) << "the engine's own words stay";
  EXPECT_FALSE(store::repair::IsSound(paths::DatabaseFile(), false)) << "nothing was replaced";
}

// A file with pages overwritten by garbage while the service is stopped: the page rebuilds
// it from what can be read, says so in a box titled with the button's caption, and the
// window works on the reopened file.
TEST_F(DatabasePageTest, RepairOfADamagedFile) {
  lang::SelectLanguage(lang::kLangEnglish);
  ASSERT_FALSE(platform::ServiceQueryRunning());
  DamageEventLog(db_);
  const fs::path file = paths::DatabaseFile();
  const std::size_t callsBefore = Calls().size();

  page_->Run(TDatabasePage::Operation::Repair);

  ASSERT_EQ(shown_.size(), 1U);
  EXPECT_TRUE(shown_[0].startsWith("Repair database: The database file was damaged"))
      << shown_[0].toStdString();
  EXPECT_EQ(Calls().size(), callsBefore) << "a stopped service stays stopped";
  EXPECT_FALSE(platform::ServiceQueryRunning());
  ASSERT_NE(db_, nullptr) << "the window opened the file again";
  EXPECT_EQ(db_->ReadString("LastServer", ""), "ntp.metas.ch");
  const std::int64_t events = Events();
  EXPECT_LT(events, kEvents) << "the rows of the damaged page are gone";
  EXPECT_GT(events, kEvents - 200) << "every other row survives";
  db_->WithConnection([&](store::sqlite::Connection& c) {
    auto check = c.Prepare("PRAGMA integrity_check");
    check.Step();
    EXPECT_EQ(check.Text(0), "ok");
  });
  db_->AddEvent("after the repair", 50000.0);
  EXPECT_EQ(Events(), events + 1);
  EXPECT_TRUE(fs::exists(file.string() + ".damaged")) << "the damaged file is kept";

  // A second repair finds the file sound and says nothing.
  shown_.clear();
  page_->Run(TDatabasePage::Operation::Repair);
  EXPECT_TRUE(shown_.empty());
}

}  // namespace
}  // namespace sdr::config::test
