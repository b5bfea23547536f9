// "Update list" on the common list page against a local HTTPS server: the request, the
// replacement of the list and its stamp, the page refreshed after it, and every way an
// update can fail leaving the old list and stamp as they were.

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <algorithm>

#include "config/UpdateServerFrm.h"
#include "lang/LangExtra.h"
#include "tests/config/HttpsFixture.h"
#include "tests/config/ListsFixture.h"

namespace sdr::config::test {
namespace {

const QByteArray kList =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Servers time=\"1700000000\">\n"
    "  <Server><Name>ntp.one.example</Name><Port>abc</Port><Country>Germany</Country></Server>\n"
    "  <Note>not a server</Note>\n"
    "  <Server><Country>Switzerland</Country><Stratum>2</Stratum>"
    "<Name>ntp.two.example</Name><Port>1123</Port><Extra/></Server>\n"
    "</Servers>\n";

// A valid list large enough that trickling it takes many seconds.
QByteArray LongList() {
  QByteArray list = "<Servers time=\"1800000000\">";
  for (int i = 0; i < 600; ++i) {
    list += "<Server><Name>slow" + QByteArray::number(i) +
            ".example</Name><Port>123</Port><Stratum>1</Stratum>"
            "<Country>Austria</Country></Server>\n";
  }
  return list + "</Servers>";
}

class UpdateServerTest : public ListsFixture {
 protected:
  void SetUp() override {
    ListsFixture::SetUp();
    context_.updateList = nullptr;  // the page's own dialog
    server_ = std::make_unique<HttpsServer>(root_.path() / "web");
    ASSERT_TRUE(server_->Start());
    db_->WriteString("UpdateHost", server_->Url().toStdString());
    db_->WriteString("UpdateCaFile", server_->CaFile().toStdString());
  }
  void TearDown() override {
    server_.reset();
    ListsFixture::TearDown();
  }

  // A list and stamp from an earlier update.
  void OldList() {
    AddCatalogue("CommonServer", "old.example", 123, 1, "France");
    db_->WriteString("CommonServerTime", "1600000000");
  }
  void ExpectOldList() {
    EXPECT_EQ(Rows("CommonServer"), (std::vector<ServerValues>{{"old.example", 123, 1, "France"}}));
    EXPECT_EQ(db_->ReadString("CommonServerTime", "0"), "1600000000");
  }

  // Clicks "Update list" and returns once the dialog has closed.
  void Update(TCommonListPage& page) {
    page.UpdateButton()->click();
    Settle();
  }

  std::unique_ptr<HttpsServer> server_;
};

TEST_F(UpdateServerTest, FirstUpdateReplacesTheListAndThePageShowsIt) {
  AddCatalogue("CommonServer", "bundled.example", 123, 1, "Italy");
  server_->Route("/sdrlist.php", 200, kList);
  auto& page = Open<TCommonListPage>(kCommonPage);
  ASSERT_EQ(page.Model()->rowCount(), 1);
  Screenshot(*window_, "UpdateServer-page-before");

  DialogDriver driver("UpdateServerForm", "UpdateServer-first");
  Update(page);

  EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"/sdrlist.php?time=-0"}));
  EXPECT_NE(server_->Log().front().find("agent=Mozilla/5.0"), std::string::npos);
  EXPECT_TRUE(driver.boxes.empty());
  // Port "abc" and no stratum give 123 and 1; children in any order; other elements skipped.
  EXPECT_EQ(Rows("CommonServer"), (std::vector<ServerValues>{
                                      {"ntp.one.example", 123, 1, "Germany"},
                                      {"ntp.two.example", 1123, 2, "Switzerland"},
                                  }));
  EXPECT_EQ(db_->ReadString("CommonServerTime", "0"), "1700000000");
  EXPECT_EQ(page.UpdatedDate()->text(), TCommonListPage::UpdatedText(1700000000));
  EXPECT_EQ(page.Model()->rowCount(), 2);
  driver.Stop();
  Screenshot(*window_, "UpdateServer-page-after");

  // The next update asks with the stamp; an empty answer means nothing newer.
  server_->Route("/sdrlist.php", 200, {});
  DialogDriver again("UpdateServerForm", "UpdateServer-nothing-newer");
  Update(page);
  EXPECT_EQ(server_->Requests().back(), "/sdrlist.php?time=-1700000000");
  ASSERT_EQ(again.boxes.size(), 1u);
  EXPECT_EQ(again.boxes[0].name, "UpdateInfoBox");
  EXPECT_EQ(again.boxes[0].text, T(94));
  EXPECT_EQ(again.boxes[0].title, T(85));
  EXPECT_EQ(Rows("CommonServer").size(), 2u);
  EXPECT_EQ(db_->ReadString("CommonServerTime", "0"), "1700000000");
}

struct Failure {
  const char* name;
  int status;
  QByteArray body;
  const char* box;  // nullptr: the dialog closes without a message
  QString text;     // the message, or its beginning when `prefix`
  bool prefix = false;
  bool staysOpen = false;
};

TEST_F(UpdateServerTest, AnswersThatChangeNothing) {
  // A list that cannot be read names the server and says what to do; the parser's words
  // follow quoted.
  const QString unreadable =
      QStringLiteral(
          "The server list from this update server could not be read, so the old "
          "list was kept: 127.0.0.1:") +
      server_->Url().section(':', -1) + QStringLiteral(" \u201c");
  const QString advice = QStringLiteral(
      "\u201d\nTry again later; if it keeps failing, ask whoever runs the update server to check "
      "its list.");
  const Failure cases[] = {
      {"not-xml", 200, "this is not a list", "UpdateErrorBox", unreadable, true, true},
      {"broken-xml", 200, "<Servers time=\"1\"><Server><Name>x</Name>", "UpdateErrorBox",
       unreadable, true, true},
      // An answer that is no list is said, not passed over in silence.
      {"no-time", 200, "<Servers><Server><Name>x.example</Name></Server></Servers>",
       "UpdateErrorBox", "The answer holds no server list."},
      {"other-root", 200, "<List time=\"5\"><Server><Name>x.example</Name></Server></List>",
       "UpdateErrorBox", "The answer holds no server list."},
      {"doctype", 200, "<!DOCTYPE Servers [<!ENTITY e \"x\">]><Servers time=\"5\">&e;</Servers>",
       "UpdateErrorBox", unreadable + "declarations are not accepted at line 1, column 19" + advice,
       false, true},
      {"not-found", 404, "missing", "UpdateErrorBox",
       T(93) + " The update server answered with the HTTP status: 404"},
      {"server-error",
       503,
       {},
       "UpdateErrorBox",
       T(93) + " The update server answered with the HTTP status: 503"},
  };
  OldList();
  auto& page = Open<TCommonListPage>(kCommonPage);
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Route("/sdrlist.php", c.status, c.body);
    DialogDriver driver("UpdateServerForm", QStringLiteral("UpdateServer-") + c.name);
    bool closedByUser = false;
    driver.whileOpen = [&](TTransferForm& form) {
      // After the message the dialog waits for the user.
      if (!driver.boxes.empty() && !form.Transferring()) {
        DialogDriver::Picture(form, QStringLiteral("UpdateServer-") + c.name + "-open");
        closedByUser = true;
        form.CloseButton()->click();
      }
    };
    Update(page);
    EXPECT_EQ(server_->Requests().back(), "/sdrlist.php?time=-1600000000");
    if (c.box == nullptr) {
      EXPECT_TRUE(driver.boxes.empty());
    } else {
      ASSERT_EQ(driver.boxes.size(), 1u);
      EXPECT_EQ(driver.boxes[0].name, c.box);
      EXPECT_EQ(driver.boxes[0].title, T(85));
      if (c.prefix) {
        EXPECT_TRUE(driver.boxes[0].text.startsWith(c.text)) << driver.boxes[0].text.toStdString();
        EXPECT_TRUE(driver.boxes[0].text.endsWith(advice)) << driver.boxes[0].text.toStdString();
        EXPECT_GT(driver.boxes[0].text.size(), c.text.size() + advice.size());
      } else {
        EXPECT_EQ(driver.boxes[0].text, c.text);
      }
    }
    EXPECT_EQ(closedByUser, c.staysOpen);
    ExpectOldList();
    EXPECT_EQ(page.Model()->rowCount(), 1);
  }
}

// A list that cannot be read, or not stored, is said in the window's language: what failed,
// the server, what to do; the parser's or the engine's account only quoted. The old list
// and its stamp stay.
TEST_F(UpdateServerTest, ListsNotTakenAreSaidInTheWindowsLanguage) {
  const QString serverAt = QStringLiteral("127.0.0.1:") + server_->Url().section(':', -1);
  const QByteArray doctype =
      "<!DOCTYPE Servers [<!ENTITY e \"x\">]><Servers time=\"5\">&e;</Servers>";
  const QString detail = QStringLiteral("declarations are not accepted at line 1, column 19");
  // The engine refuses every row, as a full disk or a read-only file would.
  const char* refuseRows =
      "CREATE TRIGGER NoRoom BEFORE INSERT ON CommonServer "
      "BEGIN SELECT RAISE(ABORT, 'no room left for the rows'); END";
  struct Case {
    const char* name;
    int language;
    QByteArray body;
    bool refuseRows;
    QString text;
  } cases[] = {
      {"unreadable-en", lang::kLangEnglish, doctype, false,
       "The server list from this update server could not be read, so the old list was kept: " +
           serverAt + " \u201c" + detail +
           "\u201d\nTry again later; if it keeps failing, ask whoever runs the update server to "
           "check its list."},
      {"unreadable-ru", lang::kLangRussian, doctype, false,
       QString::fromUtf8("Не удалось прочитать список серверов с этого сервера обновлений, "
                         "поэтому сохранён прежний список: ") +
           serverAt + " \u201c" + detail +
           QString::fromUtf8("\u201d\nПовторите попытку позже; если ошибка повторяется, "
                             "попросите администратора сервера обновлений проверить его список.")},
      {"not-stored-en", lang::kLangEnglish, kList, true,
       "The server list from this update server could not be stored in the database, so the "
       "old list was kept: " +
           serverAt + " \u201c"},
      {"not-stored-fr", lang::kLangFrench, kList, true,
       QString::fromUtf8("La liste de serveurs de ce serveur de mise à jour n’a pas pu être "
                         "enregistrée dans la base de données, l’ancienne liste a donc été "
                         "conservée\u00a0: ") +
           serverAt + " \u201c"},
  };
  OldList();
  auto& page = Open<TCommonListPage>(kCommonPage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lang::SelectLanguage(c.language);
    server_->Route("/sdrlist.php", 200, c.body);
    if (c.refuseRows) Sql(refuseRows);
    DialogDriver driver("UpdateServerForm", QStringLiteral("UpdateServer-") + c.name);
    bool staysOpen = false;
    driver.whileOpen = [&](TTransferForm& form) {
      if (!driver.boxes.empty() && !form.Transferring()) {
        DialogDriver::Picture(form, QStringLiteral("UpdateServer-") + c.name + "-open");
        staysOpen = true;
        form.CloseButton()->click();
      }
    };
    Update(page);
    if (c.refuseRows) Sql("DROP TRIGGER NoRoom");
    EXPECT_TRUE(staysOpen) << "the message waits for the user";
    ASSERT_EQ(driver.boxes.size(), 1u);
    EXPECT_EQ(driver.boxes[0].name, "UpdateErrorBox");
    EXPECT_EQ(driver.boxes[0].title, T(85));
    const QString& text = driver.boxes[0].text;
    if (c.refuseRows) {
      // The engine's words quoted, then what to do in the window's language.
      EXPECT_TRUE(text.startsWith(c.text)) << text.toStdString();
      EXPECT_TRUE(text.contains(QStringLiteral("no room left for the rows\u201d\n")))
          << text.toStdString();
      const std::string_view advice =
          lang::ExtraTextOf(c.language, lang::ExtraText::AdviceListNotStored);
      EXPECT_TRUE(text.endsWith(QString::fromUtf8(advice.data(), qsizetype(advice.size()))))
          << text.toStdString();
    } else {
      EXPECT_EQ(text.toStdString(), c.text.toStdString());
    }
    ExpectOldList();
    EXPECT_EQ(page.Model()->rowCount(), 1);
  }
  lang::SelectLanguage(lang::kLangEnglish);
}

// The servers no list may hold are refused one by one, by place, name and reason, in the
// window's language; the others are stored with the new stamp.
TEST_F(UpdateServerTest, ServersTheListsCannotHoldAreNamedAndTheRestStored) {
  const std::string longName(300, 'n');
  const QByteArray list =
      QByteArray(
          "<Servers time=\"1750000000\">"
          "<Server><Name>good.example</Name><Port>123</Port><Country>Germany</Country></Server>"
          "<Server><Name>port.example</Name><Port>99999</Port></Server>"
          "<Server><Name>stratum.example</Name><Stratum>0</Stratum></Server>"
          "<Server><Name>") +
      QByteArray::fromStdString(longName) +
      "</Name></Server>"
      "<Server><Name></Name><Country>Nowhere</Country></Server>"
      "</Servers>";
  server_->Route("/sdrlist.php", 200, list);
  OldList();
  auto& page = Open<TCommonListPage>(kCommonPage);
  for (const int language : {lang::kLangEnglish, lang::kLangGerman}) {
    SCOPED_TRACE(language);
    lang::SelectLanguage(language);
    db_->WriteString("CommonServerTime", "1600000000");
    DialogDriver driver("UpdateServerForm",
                        QStringLiteral("UpdateServer-refused-%1").arg(language));
    Update(page);
    EXPECT_EQ(Rows("CommonServer"),
              (std::vector<ServerValues>{{"good.example", 123, 1, "Germany"}}));
    EXPECT_EQ(db_->ReadString("CommonServerTime", "0"), "1750000000");
    ASSERT_EQ(driver.boxes.size(), 1u);
    EXPECT_EQ(driver.boxes[0].name, "UpdateRefusedBox");
    if (language == lang::kLangEnglish) {
      EXPECT_EQ(driver.boxes[0].text.toStdString(),
                "These servers were not taken into the list:\n"
                "Server 2 \"port.example\": the port is not a whole number from 1 to 65535\n"
                "Server 3 \"stratum.example\": the stratum is not a whole number from 1 to 15\n"
                "Server 4 \"" +
                    longName.substr(0, 64) +
                    "\": the server is longer than 255 characters\n"
                    "Server 5 \"\": the server is empty");
    } else {
      EXPECT_TRUE(
          driver.boxes[0].text.startsWith("Diese Server wurden nicht in die Liste übernommen:"))
          << driver.boxes[0].text.toStdString();
      EXPECT_TRUE(driver.boxes[0].text.contains("der Port ist keine ganze Zahl von 1 bis 65535"));
    }
  }
  lang::SelectLanguage(lang::kLangEnglish);
}

// A server that takes the connection and never answers is not reported as a connection
// that could not be made: the time-out says so, naming the server. While it is waited
// for, the status line says the connection is made, no longer "Connect:".
TEST_F(UpdateServerTest, AServerThatNeverAnswersEndsAsUnanswered) {
  OldList();
  QTcpServer silent;  // the kernel completes the connections; nothing is ever sent
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  const QString server = QStringLiteral("127.0.0.1:%1").arg(silent.serverPort());
  db_->WriteString("UpdateHost", "https://" + server.toStdString());
  TTransferForm::SetTransferTimeout(3000);
  auto& page = Open<TCommonListPage>(kCommonPage);
  DialogDriver driver("UpdateServerForm", QStringLiteral("UpdateServer-silent"));
  // The status lines seen once the server had taken the connection.
  QStringList afterConnect;
  driver.whileOpen = [&](TTransferForm& form) {
    if (!silent.hasPendingConnections()) return;
    const QString line = form.Status()->text();
    if (afterConnect.isEmpty() || afterConnect.back() != line) {
      afterConnect << line;
      if (afterConnect.size() == 2) DialogDriver::Picture(form, "UpdateServer-silent-waiting");
    }
  };
  Update(page);
  TTransferForm::SetTransferTimeout(90000);
  ASSERT_EQ(driver.boxes.size(), 1u);
  EXPECT_EQ(driver.boxes[0].name, "UpdateErrorBox");
  EXPECT_EQ(driver.boxes[0].text, T(93) + " The update server did not answer in time: " + server);
  // "Connect:" may be seen for a moment after the kernel took the connection, until the
  // dialog looks again; then it waits for the answer.
  ASSERT_FALSE(afterConnect.isEmpty());
  EXPECT_EQ(afterConnect.back(), "Connected, waiting for the answer: " + server)
      << afterConnect.join(" | ").toStdString();
  EXPECT_EQ(afterConnect.filter(QStringLiteral("Connect: ")).size(),
            afterConnect.front().startsWith(QStringLiteral("Connect: ")) ? 1 : 0)
      << afterConnect.join(" | ").toStdString();
  ExpectOldList();
}

// An update of which no server can be taken would empty the list: the old list and its
// stamp stay, and the box says so, naming the server and every refusal.
TEST_F(UpdateServerTest, AListOfWhichNothingCanBeTakenKeepsTheOldOne) {
  const QString server = server_->Url().mid(8);
  struct Case {
    const char* name;
    QByteArray list;
    QString text;
  };
  const Case cases[] = {
      {"all-refused",
       "<Servers time=\"1750000000\">"
       "<Server><Name>port.example</Name><Port>99999</Port></Server>"
       "<Server><Name></Name><Country>Nowhere</Country></Server>"
       "</Servers>",
       "The server list from this update server holds no server that could be taken, so the "
       "old list was kept: " +
           server +
           "\nServer 1 \"port.example\": the port is not a whole number from 1 to 65535"
           "\nServer 2 \"\": the server is empty"},
      {"no-server", "<Servers time=\"1750000000\"><Note/></Servers>",
       "The server list from this update server holds no server that could be taken, so the "
       "old list was kept: " +
           server},
  };
  OldList();
  auto& page = Open<TCommonListPage>(kCommonPage);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Route("/sdrlist.php", 200, c.list);
    DialogDriver driver("UpdateServerForm", QStringLiteral("UpdateServer-") + c.name);
    Update(page);
    ASSERT_EQ(driver.boxes.size(), 1u);
    EXPECT_EQ(driver.boxes[0].name, "UpdateErrorBox");
    EXPECT_EQ(driver.boxes[0].text.toStdString(), c.text.toStdString());
    ExpectOldList();
    EXPECT_EQ(page.Model()->rowCount(), 1);
  }
  // In the window's language.
  lang::SelectLanguage(lang::kLangGerman);
  DialogDriver driver("UpdateServerForm", QStringLiteral("UpdateServer-all-refused-de"));
  Update(page);
  lang::SelectLanguage(lang::kLangEnglish);
  ASSERT_EQ(driver.boxes.size(), 1u);
  EXPECT_TRUE(driver.boxes[0].text.startsWith(
      QString::fromUtf8("Die Serverliste dieses Update-Servers enthält keinen Server")))
      << driver.boxes[0].text.toStdString();
  ExpectOldList();
}

// A connection that could not be made says, in the window's language, what failed, with
// the server, and what to do, in the box and on the status line; never the network
// layer's English ("Error: Connection refused").
TEST_F(UpdateServerTest, NoConnectionIsReportedAsSuch) {
  OldList();
  auto& page = Open<TCommonListPage>(kCommonPage);
  const int closed = ClosedPort();  // nothing listens there
  const QString refusedAt = QStringLiteral("127.0.0.1:%1").arg(closed);
  const QString serverAt = QStringLiteral("127.0.0.1:%1").arg(server_->Url().section(':', -1));
  struct Case {
    const char* name;
    int language;
    std::function<void()> arrange;
    QString reason;  // the lines after T(89)
  } cases[] = {
      {"refused", lang::kLangEnglish,
       [&] { db_->WriteString("UpdateHost", "https://127.0.0.1:" + std::to_string(closed)); },
       "The update server refused the connection; no program takes connections on its port: " +
           refusedAt +
           "\nCheck the address of the update server and the network connection, then try "
           "again."},
      {"refused-ru", lang::kLangRussian,
       [&] { db_->WriteString("UpdateHost", "https://127.0.0.1:" + std::to_string(closed)); },
       QString::fromUtf8("Сервер обновлений отклонил соединение: на его порту ни одна программа "
                         "не принимает соединения: ") +
           refusedAt +
           QString::fromUtf8("\nПроверьте адрес сервера обновлений и сетевое подключение, затем "
                             "повторите попытку.")},
      // The test's own certificate is not trusted without UpdateCaFile: verification stays on.
      {"untrusted", lang::kLangEnglish,
       [&] {
         db_->WriteString("UpdateHost", server_->Url().toStdString());
         db_->WriteString("UpdateCaFile", "");
       },
       "The secure connection failed: the update server's certificate could not be verified: " +
           serverAt +
           "\nCheck the address of the update server; for a server of your own, name its "
           "certificate authority in the setting UpdateCaFile."},
      {"untrusted-ja", lang::kLangJapanese,
       [&] {
         db_->WriteString("UpdateHost", server_->Url().toStdString());
         db_->WriteString("UpdateCaFile", "");
       },
       QString::fromUtf8("安全な接続に失敗しました。更新サーバーの証明書を検証できませんでした: ") +
           serverAt +
           QString::fromUtf8("\n更新サーバーのアドレスを確認してください。独自のサーバーの場合は、"
                             "その認証局を設定 UpdateCaFile に指定してください。")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lang::SelectLanguage(c.language);
    c.arrange();
    DialogDriver driver("UpdateServerForm", QStringLiteral("UpdateServer-") + c.name);
    Update(page);
    ASSERT_EQ(driver.boxes.size(), 1u);
    EXPECT_EQ(driver.boxes[0].name, "UpdateErrorBox");
    EXPECT_EQ(driver.boxes[0].text, T(89) + "\n" + c.reason);
    EXPECT_EQ(driver.boxes[0].status, c.reason);
    ExpectOldList();
  }
  lang::SelectLanguage(lang::kLangEnglish);
  // The untrusted server never got as far as a request.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(UpdateServerTest, CloseAbortsASlowTransfer) {
  OldList();
  server_->Route("/sdrlist.php", 200, LongList(), 1024);
  auto& page = Open<TCommonListPage>(kCommonPage);
  DialogDriver driver("UpdateServerForm", "UpdateServer-slow");
  QString downloading;
  driver.whileOpen = [&](TTransferForm& form) {
    if (form.Status()->text().startsWith(QLatin1String("Downloading: ")) && downloading.isEmpty()) {
      downloading = form.Status()->text();
      DialogDriver::Picture(form, "UpdateServer-slow-downloading");
      form.CloseButton()->click();
    }
  };
  Update(page);
  EXPECT_TRUE(driver.boxes.empty());
  EXPECT_TRUE(QRegularExpression(R"(^Downloading: \d+(\.\d\d KB| Bytes) \(\d+%\)$)")
                  .match(downloading)
                  .hasMatch())
      << downloading.toStdString();
  // The server sees the connection broken off long before the list was sent.
  ASSERT_TRUE(Until([&] {
    const auto log = server_->Log();
    return std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.rfind("aborted ", 0) == 0 || l.rfind("done ", 0) == 0;
    });
  }));
  const auto log = server_->Log();
  EXPECT_TRUE(std::none_of(log.begin(), log.end(),
                           [](const std::string& l) { return l.rfind("done ", 0) == 0; }));
  ExpectOldList();
}

TEST_F(UpdateServerTest, SizeTexts) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 Bytes"},
      {999, "999 Bytes"},
      {1000, "0.98 KB"},
      {1536, "1.50 KB"},
      {1048576, "1.00 MB"},
      {5368709120, "5.00 GB"},
      {1099511627776, "1.00 TB"},
      {2199023255552000, "2000.00 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

}  // namespace
}  // namespace sdr::config::test
