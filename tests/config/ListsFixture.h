#pragma once
// The server-list pages on their own, in a window of the test's, on a private root with a
// real database file; boxes and dialogs are answered the way a user would, by finding
// them on the screen and clicking.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "ConfigTestApp.h"
#include "config/ServerGrid.h"
#include "config/ServerListPages.h"
#include "config/ServerTableModel.h"
#include "lang/LangUnit.h"
#include "store/Sqlite.h"
#include "store/SvcSdrDB.h"
#include "support/TempRoot.h"

namespace sdr::config {
inline void PrintTo(const ServerValues& v, std::ostream* out) {
  *out << "{" << v.server << ", " << v.port << ", " << v.stratum << ", " << v.country << "}";
}

}  // namespace sdr::config

namespace sdr::config::test {

inline constexpr int kNtpPage = 4;
inline constexpr int kCommonPage = 8;
inline constexpr int kPrivatePage = 9;

struct Row {
  std::string server;
  std::int64_t idx = 0;
  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << r.server << "@" << r.idx;
}

class ListsFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite() { StartConfigTestApp(); }

  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    lang::SelectLanguage(lang::kLangEnglish);
    db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
    context_.db = [this]() -> store::TSdrDataBase& { return *db_; };
    context_.onPage = [this](int page) { return page == shownPage_; };
    context_.updateList = [this] { ++updates_; };
  }

  void TearDown() override {
    window_.reset();
    QCoreApplication::processEvents();
    db_.reset();
  }

  // The page in a window of its own, shown as the window would show it.
  template <typename Page>
  Page& Open(int page, int width = 720, int height = 480) {
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(QStringLiteral("Sundrel - Configuration"));
    auto* v = new QVBoxLayout(window_.get());
    auto* p = new Page(window_.get(), context_, page);
    v->addWidget(p);
    p->ApplyTexts();
    window_->resize(width, height);
    shownPage_ = page;
    window_->show();
    p->Shown();
    Settle();
    return *p;
  }

  static void Settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  void Sql(const std::string& sql) {
    db_->WithConnection([&](store::sqlite::Connection& c) { c.Exec(sql); }, true);
  }

  void AddCatalogue(const char* table, const std::string& server, int port, int stratum,
                    const std::optional<std::string>& country) {
    db_->WithConnection(
        [&](store::sqlite::Connection& c) {
          auto s = c.Prepare(std::string("INSERT INTO ") + table +
                             " (SERVER, PORT, STRATUM, COUNTRY) VALUES (?1, ?2, ?3, ?4)");
          s.Bind(1, server).Bind(2, port).Bind(3, stratum);
          if (country) {
            s.Bind(4, *country);
          } else {
            s.BindNull(4);
          }
          s.Run();
        },
        true);
  }

  void SetNtpList(const std::vector<Row>& rows) {
    db_->WithConnection(
        [&](store::sqlite::Connection& c) {
          c.Exec("DELETE FROM NtpServer");
          for (const Row& r : rows) {
            c.Prepare(
                 "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) "
                 "VALUES (?1, ?2, 123, 1, 'Switzerland')")
                .Bind(1, r.server)
                .Bind(2, r.idx)
                .Run();
          }
        },
        true);
  }

  // NtpServer in the service's order.
  std::vector<Row> NtpRows() {
    std::vector<Row> rows;
    for (const store::NtpServerRow& r : db_->NtpServers()) rows.push_back({r.server, r.idx});
    return rows;
  }

  // Rows of a catalogue table in ID order: server, port, stratum, country.
  std::vector<ServerValues> Rows(const char* table) {
    std::vector<ServerValues> rows;
    db_->WithConnection([&](store::sqlite::Connection& c) {
      rows.clear();
      auto s = c.Prepare(std::string("SELECT SERVER, PORT, STRATUM, COUNTRY FROM ") + table +
                         " ORDER BY ID");
      while (s.Step()) rows.push_back({s.Text(0), s.Int(1), s.Int(2), s.Text(3)});
    });
    return rows;
  }

  // Runs `answer` on the first visible top-level widget of type W named `name` as soon as
  // it shows (a modal box or dialog runs its own loop).
  template <typename W>
  static void WhenShown(const QString& name, std::function<void(W*)> answer) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, name, answer] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* found = qobject_cast<W*>(w);
        if (found != nullptr && found->isVisible() && (name.isEmpty() || w->objectName() == name)) {
          timer->stop();
          timer->deleteLater();
          answer(found);
          return;
        }
      }
    });
    timer->start();
  }

  // Answers the next question box named `name` with `button`; records its text.
  void Answer(const char* name, QMessageBox::StandardButton button) {
    WhenShown<QMessageBox>(QString::fromLatin1(name), [this, button](QMessageBox* box) {
      asked_.push_back(box->text());
      askedTitles_.push_back(box->windowTitle());
      box->button(button)->click();
    });
  }

  static QMessageBox* ErrorBox() { return sdr::test::VisibleBox(QStringLiteral("ListErrorBox")); }

  // The text of the open error box, which is then closed; "" with none.
  static QString TakeError() {
    Settle();
    QMessageBox* box = ErrorBox();
    if (box == nullptr) return {};
    const QString text = box->text();
    box->done(0);
    Settle();
    return text;
  }

  // The text of the open box of import notes, which is then closed; "" with none.
  static QString TakeNotes() {
    Settle();
    QMessageBox* box = sdr::test::VisibleBox(QStringLiteral("ListImportNotes"));
    if (box == nullptr) return {};
    const QString text = box->text();
    box->done(0);
    Settle();
    return text;
  }

  static bool Until(const std::function<bool()>& condition, int seconds = 30) {
    return sdr::test::Until(condition, seconds);
  }

  static void Screenshot(QWidget& widget, const QString& name) {
    sdr::test::SaveScreenshot(widget, QStringLiteral(SDR_SCREENSHOT_DIR), name);
  }

  sdr::test::TempRoot root_;
  std::unique_ptr<store::TSdrDataBase> db_;
  ListPageContext context_;
  int shownPage_ = -1;
  int updates_ = 0;
  QStringList asked_;
  QStringList askedTitles_;
  std::unique_ptr<QWidget> window_;
};

}  // namespace sdr::config::test
