// The window: its pages, the write rule, the language, the placement, the first run.
#include <arpa/inet.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <fstream>

#include "ConfigFixture.h"
#include "common/Paths.h"
#include "common/SettingsKeys.h"
#include "config/ConfigInit.h"
#include "config/IPUtils.h"
#include "gui/HeadlessApp.h"
#include "gui/Placement.h"
#include "ipc/kvMemData.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"

namespace sdr::config::test {
namespace {

using Window = ConfigFixture;

// Replaces the spin box's text through real keystrokes: it focuses the box, selects everything,
// deletes it, then sends one key click per character. Each character is its own edit, so on a
// shown page each one writes once, as the cases below expect.
void TypeInto(QSpinBox* spin, const QString& keys) {
  spin->setFocus();
  spin->selectAll();
  QTest::keyClick(spin, Qt::Key_Delete);
  QTest::keyClicks(spin, keys);
}

// Selects each tree node by index and checks which page it shows and which caption it has. Node 0
// is the root, with a fixed caption. Every other node takes its caption from T() at the index in
// texts. Tree order and page order differ: node 1 shows page 2, and node 10 shows page 1.
TEST_F(Window, TreeAndPagesInTheirOrder) {
  TConfigForm& form = Form();
  EXPECT_EQ(form.findChild<QStackedWidget*>("PageControl1")->count(), kPageCount);
  // Holds the page index for each node. A node added to the tree needs an entry both here and in
  // texts, in the same position.
  const int pages[kNodeCount] = {0, 2, 3, 4, 8, 9, 15, 10, 14, 11, 1, 6, 5, 7, 12, 13};
  // The value -1 marks the root, whose caption is the fixed string rather than a T() text.
  const int texts[kNodeCount] = {-1, 16, 20, 23, 26, 27, 61, 37, 58, 50, 6, 73, 64, 80, 52, 56};
  for (int node = 0; node < kNodeCount; ++node) {
    form.SelectNode(node);
    EXPECT_EQ(form.CurrentPage(), pages[node]) << node;
    const QString text = form.Tree()->currentItem()->text(0);
    EXPECT_EQ(text, texts[node] < 0 ? QString("Sundrel") : T(texts[node])) << node;
  }
  // Depth first: the server lists under "NTP server list", the logs under "Protocols".
  EXPECT_EQ(form.Tree()->topLevelItemCount(), 1);
  // The tree has one root with ten direct children. Every further node sits below one of those
  // children.
  EXPECT_EQ(form.Tree()->topLevelItem(0)->childCount(), 10);
  EXPECT_EQ(form.windowTitle(), "Sundrel - Configuration");
  EXPECT_EQ(Child<QLabel>("Version")->text(), "1.0.0");
}

// Only an exact lowercase "service" in the first position opens the service page. A different
// case, the word in second place, or no parameter at all each open the About page.
TEST_F(Window, StartPageFromTheFirstParameter) {
  struct Case {
    QStringList params;
    int page;
  };
  for (const Case& c : {Case{{}, kPageAbout}, Case{{"service"}, kPageService},
                        Case{{"Service"}, kPageAbout}, Case{{"x", "service"}, kPageAbout}}) {
    // Dropping the window before each case makes the following Form call build it from this case's
    // parameters.
    form_.reset();
    EXPECT_EQ(Form(c.params).CurrentPage(), c.page) << c.params.join(',').toStdString();
  }
}

// Loading sets every control while the start page is shown: nothing is written, nothing
// is signalled; the same controls changed by the user on their page write once each.
TEST_F(Window, LoadingWritesNothingUserChangesWriteAndSignal) {
  // These values are stored before the window exists, so loading has to carry each of them into
  // its control.
  db_->WriteBool("AutoSynchronize", true);
  db_->WriteBool("UseNtpServer", false);
  db_->WriteInteger("OwnNtpServerPort", 4123);
  db_->WriteString("SocksServerName", "proxy.example");
  // Discards whatever the setup recorded, so the check after Form() sees only what loading itself
  // wrote.
  Writes();
  Form();
  EXPECT_TRUE(Writes().empty());
  // Both signal counters must stay at zero while the window loads.
  EXPECT_EQ(StatusSets(), 0);
  EXPECT_EQ(ServerSets(), 0);
  EXPECT_FALSE(Child<QCheckBox>("UseNtpServer")->isChecked());
  EXPECT_EQ(Child<QSpinBox>("OwnNtpServerPort")->value(), 4123);
  EXPECT_EQ(Child<QLineEdit>("SocksServerName")->text(), "proxy.example");

  // Each case names a node to show, an action, the exact sequence of writes as key and stored
  // text, and how many of each signal it expects. As the cases show, booleans are stored as "-1"
  // and "0".
  struct Case {
    const char* what;
    int node;
    std::function<void(Window&)> act;
    std::vector<Write> writes;
    int statusSets;
    int serverSets;
  };
  // The cases run in order on one window, so each starts from the state the previous one left.
  // "interval while off" writes but signals nothing because the case before it switched auto
  // synchronization off. Once it is back on, "interval typed" signals once per write.
  const Case cases[] = {
      {"auto synchronization off",
       kNodeAutoSync,
       [](Window& t) { t.Child<QCheckBox>("AutoSynchronize")->click(); },
       {{"AutoSynchronize", "0"}},
       1,
       0},
      {"interval while off: no event",
       kNodeAutoSync,
       [](Window& t) { TypeInto(t.Child<QSpinBox>("SynchronizeInterval"), "90"); },
       {{"SynchronizeInterval", "9"}, {"SynchronizeInterval", "90"}},
       0,
       0},
      {"auto synchronization on",
       kNodeAutoSync,
       [](Window& t) { t.Child<QCheckBox>("AutoSynchronize")->click(); },
       {{"AutoSynchronize", "-1"}},
       1,
       0},
      // Five keystrokes, five writes, each the position for the text so far ("1" is
      // below the range and held at 5).
      {"interval typed",
       kNodeAutoSync,
       [](Window& t) { TypeInto(t.Child<QSpinBox>("SynchronizeInterval"), "12345"); },
       {{"SynchronizeInterval", "5"},
        {"SynchronizeInterval", "12"},
        {"SynchronizeInterval", "123"},
        {"SynchronizeInterval", "1234"},
        {"SynchronizeInterval", "12345"}},
       5,
       0},
      {"own server on",
       kNodeOwnServer,
       [](Window& t) { t.Child<QCheckBox>("UseNtpServer")->click(); },
       {{"UseNtpServer", "-1"}},
       0,
       1},
      {"IPv6",
       kNodeOwnServer,
       [](Window& t) { t.Child<QRadioButton>("OwnNtpUseIPv6")->click(); },
       {{"OwnNtpUseIPv4", "0"}, {"OwnNtpUseIPv6", "-1"}},
       0,
       1},
      {"bind typed",
       kNodeOwnServer,
       [](Window& t) {
         // Selecting all and then typing replaces the stored bind text. Each of the three
         // characters writes once and signals the server once.
         auto* combo = t.Child<QComboBox>("OwnNtpServerBind");
         combo->lineEdit()->selectAll();
         QTest::keyClicks(combo->lineEdit(), "::1");
       },
       {{"OwnNtpServerBind", ":"}, {"OwnNtpServerBind", "::"}, {"OwnNtpServerBind", "::1"}},
       0,
       3},
      // The port keeps to 1..65535: the sixth digit is refused.
      {"port typed",
       kNodeOwnServer,
       [](Window& t) { TypeInto(t.Child<QSpinBox>("OwnNtpServerPort"), "655350"); },
       {{"OwnNtpServerPort", "6"},
        {"OwnNtpServerPort", "65"},
        {"OwnNtpServerPort", "655"},
        {"OwnNtpServerPort", "6553"},
        {"OwnNtpServerPort", "65535"}},
       0,
       5},
      {"prefer IPv4",
       kNodeConnection,
       [](Window& t) { t.Child<QCheckBox>("PreferIP4")->click(); },
       {{"PreferIP4", "0"}},
       0,
       0},
      {"timeout above the range",
       kNodeConnection,
       // "9", "99" and "999" are all held at 1000, which is stored once: a value that is
       // stored already is not written again.
       [](Window& t) { TypeInto(t.Child<QSpinBox>("ConnectionTimeout"), "99999"); },
       {{"ConnectionTimeout", "1000"}, {"ConnectionTimeout", "9999"}},
       0,
       0},
      {"SOCKS protocol",
       kNodeConnection,
       [](Window& t) { t.Child<QComboBox>("SocksType")->setCurrentIndex(1); },
       {{"SocksType", "1"}},
       0,
       0},
      {"retention",
       kNodeLogs,
       [](Window& t) { TypeInto(t.Child<QSpinBox>("AutoDeleteLogs"), "30"); },
       {{"AutoDeleteLogs", "3"}, {"AutoDeleteLogs", "30"}},
       0,
       0},
  };
  // For each case: show its page, then drain the three recorders so the page switch itself is not
  // counted. Then act, and compare the writes and both signal counts exactly.
  for (const Case& c : cases) {
    Show(c.node);
    Writes();
    StatusSets();
    ServerSets();
    c.act(*this);
    EXPECT_EQ(Writes(), c.writes) << c.what;
    EXPECT_EQ(StatusSets(), c.statusSets) << c.what;
    EXPECT_EQ(ServerSets(), c.serverSets) << c.what;
  }
  // A control changed while another page is shown writes nothing.
  Show(kNodeLanguage);
  // Drains the writes first, so the programmatic changes below are checked on their own.
  Writes();
  // These changes come from code, not the user, while the language page is shown. Only changes on
  // the visible page write, so nothing may be stored and no server signal may be sent.
  Child<QCheckBox>("UseNtpServer")->setChecked(false);
  Child<QSpinBox>("OwnNtpServerPort")->setValue(123);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(ServerSets(), 0);
}

// Each spin box is found by its key's name, so control names must match key names. Each range must
// equal the key's min and max in the table.
TEST_F(Window, RangesComeFromTheKeyTable) {
  namespace keys = settings::keys;
  for (const settings::Key* key :
       {&keys::SynchronizeInterval, &keys::ConnectionTimeout, &keys::SocksServerPort,
        &keys::OwnNtpServerPort, &keys::OwnNtpStratum, &keys::AutoDeleteLogs}) {
    // The name is passed with an explicit length, so it need not be null-terminated.
    auto* spin = Child<QSpinBox>(QString::fromLatin1(key->name.data(), key->name.size()));
    ASSERT_NE(spin, nullptr);
    EXPECT_EQ(spin->minimum(), key->min) << key->name;
    EXPECT_EQ(spin->maximum(), key->max) << key->name;
  }
  // A stored value the range refuses (written around the window) shows as the default,
  // the value the service then uses too; nothing is written.
  db_->WriteInteger("OwnNtpStratum", 99);
  // The value 99 was stored directly, outside the control's range. Rebuilding the window has to
  // show it as the default instead.
  form_.reset();
  Writes();
  // The expected 3 is that default for OwnNtpStratum.
  EXPECT_EQ(Child<QSpinBox>("OwnNtpStratum")->value(), 3);
  // The drain happened before the window was rebuilt, so an empty result means loading did not
  // write the corrected value back.
  EXPECT_TRUE(Writes().empty());
}

TEST_F(Window, SecretsNeverShowInTheClear) {
  // Both secrets are set before the window is built. The manual password can only be checked,
  // never read back, so its field starts empty. The SOCKS password is read and shown masked.
  db_->SetManualPassword("old secret");
  db_->SetSocksPassword("proxy secret");
  // The manual password field starts empty; the SOCKS password shows masked.
  EXPECT_TRUE(Child<QLineEdit>("ManualPassword")->text().isEmpty());
  EXPECT_EQ(Child<QLineEdit>("ManualPassword")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Child<QLineEdit>("SocksPassword")->text(), "proxy secret");
  EXPECT_EQ(Child<QLineEdit>("SocksPassword")->echoMode(), QLineEdit::Password);

  Show(kNodeManualSync);
  // The keys are clicked one at a time, so partial texts are stored along the way. Until polls,
  // with a limit of 30, until the full "new one" is accepted. After that, the old secret must be
  // rejected.
  QTest::keyClicks(Child<QLineEdit>("ManualPassword"), "new one");
  ASSERT_TRUE(Until([&] { return db_->CheckManualPassword("new one"); }, 30));
  EXPECT_FALSE(db_->CheckManualPassword("old secret"));

  Show(kNodeConnection);
  Child<QLineEdit>("SocksPassword")->setText("other");
  // The password reads back as plain text right after setText. The raw Config values below must
  // still not contain it.
  EXPECT_EQ(db_->ReadSocksPassword(), "other");
  std::string stored;
  // Joins the raw values of both secret rows into one string, so a single find covers both.
  db_->WithConnection([&](store::sqlite::Connection& c) {
    auto s = c.Prepare(
        "SELECT group_concat(CONFIGVALUE) FROM Config WHERE CONFIGNAME IN "
        "('SocksPassword', 'ManualPassword')");
    if (s.Step()) stored = s.Text(0);
  });
  EXPECT_EQ(stored.find("other"), std::string::npos);
  EXPECT_EQ(stored.find("new one"), std::string::npos);
}

// Every text of the window is re-applied: after the switch no widget shows an English text
// that the other language words differently; the tree root keeps "Sundrel".
TEST_F(Window, LanguageSwitchReappliesEveryText) {
  // Clicks three languages in turn. Each click must switch the current language and store it under
  // "Language" right away.
  Show(kNodeLanguage);
  for (const int language : {lang::kLangKorean, lang::kLangRussian, lang::kLangEnglish}) {
    Child<QRadioButton>(QString("Language%1").arg(language))->click();
    EXPECT_EQ(lang::CurrentLanguage(), language);
    EXPECT_EQ(db_->ReadInteger("Language", 0), language);
    TConfigForm& form = Form();
    // The title's suffix follows the language, while the root caption and Title0 keep the fixed
    // name.
    EXPECT_EQ(form.windowTitle(), "Sundrel - " + T(106));
    EXPECT_EQ(form.Tree()->topLevelItem(0)->text(0), "Sundrel");
    EXPECT_EQ(Child<QLabel>("Title0")->text(), "Sundrel");
    // Gathers the text of every label, button and tree item now on the window.
    QStringList shown;
    for (QLabel* l : form.findChildren<QLabel*>()) shown << l->text();
    for (QAbstractButton* b : form.findChildren<QAbstractButton*>()) shown << b->text();
    QTreeWidgetItemIterator it(form.Tree());
    for (; *it != nullptr; ++it) shown << (*it)->text(0);
    const lang::TextTable& table = lang::LanguageTable(language);
    // For each text whose wording differs from English, neither the English text nor that text
    // plus a colon may still be shown. Texts worded the same in both languages are skipped,
    // because finding them proves nothing.
    for (int i = 0; i < lang::kTextCount; ++i) {
      const QString english = QString::fromUtf8(lang::LangEn[i].data(), lang::LangEn[i].size());
      const QString own = QString::fromUtf8(table[i].data(), table[i].size());
      if (english == own) continue;
      EXPECT_FALSE(shown.contains(english) || shown.contains(english + ":"))
          << language << ": " << english.toStdString();
    }
    for (int n = 1; n <= lang::kLanguageCount; ++n) {  // the nine names keep their scripts
      const auto name = lang::LanguageName(n);
      EXPECT_EQ(Child<QRadioButton>(QString("Language%1").arg(n))->text(),
                QString::fromUtf8(name.data(), name.size()));
    }
  }
}

// A stored language is applied when the window is built: 7 becomes current and its radio button is
// checked.
TEST_F(Window, StoredLanguageAndNoWriteBeforeTheWindowShows) {
  db_->WriteInteger("Language", 7);
  Writes();
  Form();
  EXPECT_EQ(lang::CurrentLanguage(), 7);
  EXPECT_TRUE(Child<QRadioButton>("Language7")->isChecked());
  // A click before the window is visible changes nothing.
  Form().SelectNode(kNodeLanguage);
  Child<QRadioButton>("Language2")->click();
  EXPECT_EQ(lang::CurrentLanguage(), 7);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(Window, Placement) {
  // The screen area that the expected positions below are computed against.
  const QRect screen = gui::ScreenArea(nullptr);
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> stored;
    std::function<QPoint(QSize)> position;  // from the size with the frame
    QSize size;                             // empty: the initial size
    bool maximized;
  };
  // The cases cover these rules. With nothing stored, the window is centred including its frame.
  // Stored bounds are used as they stand. A position past the screen is pulled back until the
  // framed window's right and bottom edges meet the screen's. Stored state 1 opens a normal
  // window, and state 2 opens a maximized one. A stored size below the smallest grows to 505 by
  // 350.
  const Case cases[] = {
      {"never stored: centred",
       {},
       [&](QSize s) { return gui::CentredPosition(screen, s); },
       {},
       false},
      {"stored",
       {{"MainFormLeft", 10}, {"MainFormTop", 20}, {"MainFormWidth", 600}, {"MainFormHeight", 400}},
       [](QSize) { return QPoint(10, 20); },
       {600, 400},
       false},
      {"left edge beyond the screen",
       {{"MainFormLeft", 3000},
        {"MainFormTop", 3000},
        {"MainFormWidth", 600},
        {"MainFormHeight", 380}},
       [&](QSize s) {
         // Example: for a screen 1920 wide starting at x 0, right() is 1919. A framed width of 610
         // then gives x = 1919 + 1 - 610 = 1310.
         return QPoint(screen.right() + 1 - s.width(), screen.bottom() + 1 - s.height());
       },
       {600, 380},
       false},
      {"closed minimized: opens normal",
       {{"MainFormLeft", 5}, {"MainFormTop", 6}, {"MainFormWindowState", 1}},
       [](QSize) { return QPoint(5, 6); },
       {},
       false},
      {"maximized",
       {{"MainFormLeft", 5}, {"MainFormTop", 6}, {"MainFormWindowState", 2}},
       [](QSize) { return QPoint(5, 6); },
       {},
       true},
      {"smaller than the smallest",
       {{"MainFormLeft", 0}, {"MainFormTop", 0}, {"MainFormWidth", 100}, {"MainFormHeight", 100}},
       [](QSize) { return QPoint(0, 0); },
       {505, 350},
       false},
  };
  // Each case deletes all five placement keys, so nothing from an earlier case remains. Then it
  // stores only its own keys.
  for (const Case& c : cases) {
    form_.reset();
    for (const char* key : {"MainFormLeft", "MainFormTop", "MainFormWidth", "MainFormHeight",
                            "MainFormWindowState"}) {
      db_->WithConnection(
          [&](store::sqlite::Connection& conn) {
            conn.Prepare("DELETE FROM Config WHERE CONFIGNAME = ?").Bind(1, key).Run();
          },
          true);
    }
    for (const auto& [key, value] : c.stored) db_->WriteInteger(key, value);
    TConfigForm& form = Form();
    // An empty expected size means this case checks only position and state.
    if (!c.size.isEmpty()) {
      EXPECT_EQ(form.size(), c.size) << c.what;
    }
    // The whole window lies on the screen: its frame counts.
    EXPECT_EQ(form.pos(), c.position(form.size().grownBy(gui::FrameMargins(&form)))) << c.what;
    // The window counts as maximized if either the isMaximized() query or the state flag reports
    // it.
    EXPECT_EQ(form.isMaximized() || (form.windowState() & Qt::WindowMaximized), c.maximized)
        << c.what;
  }
  // Closing stores the bounds of the normal window and its state.
  form_.reset();
  // This fresh window is shown, moved and resized, then closed. The stored left and top must equal
  // the window's position after close, not the requested 33 and 44. Width, height and state 0 must
  // match exactly.
  TConfigForm& form = Form();
  form.show();
  form.move(33, 44);
  form.resize(640, 480);
  QCoreApplication::processEvents();
  form.close();
  EXPECT_EQ(db_->ReadInteger("MainFormLeft", 0), form.x());
  EXPECT_EQ(db_->ReadInteger("MainFormTop", 0), form.y());
  EXPECT_EQ(db_->ReadInteger("MainFormWidth", 0), 640);
  EXPECT_EQ(db_->ReadInteger("MainFormHeight", 0), 480);
  EXPECT_EQ(db_->ReadInteger("MainFormWindowState", -1), 0);
}

// One CommonServer row to insert: a server name and its country.
struct Seed {
  const char* server;
  const char* country;
};

// Inserts the rows in the given order, each with port 123 and stratum 2. The first-run cases rely
// on this order when a country has several servers.
void FillCommonList(store::TSdrDataBase& db, const std::vector<Seed>& rows) {
  db.WithConnection(
      [&](store::sqlite::Connection& c) {
        for (const Seed& row : rows) {
          c.Prepare(
               "INSERT INTO CommonServer (SERVER, PORT, STRATUM, COUNTRY) VALUES (?, 123, 2, ?)")
              .Bind(1, row.server)
              .Bind(2, row.country)
              .Run();
        }
      },
      true);
}

// With InstallTime removed, building the window copies one server from the common list into
// NtpServer at index 0. Only then is InstallTime written.
TEST_F(Window, FirstRunSeedsTheServerListFromTheCommonList) {
  struct Case {
    const char* what;
    std::vector<Seed> common;
    const char* country;  // CommonCountry before the start
    const char* server;   // expected single NtpServer row, nullptr: none
    const char* storedCountry;
  };
  // For Germany, de2 is chosen because it was inserted before de1, so the choice follows insertion
  // order, not name order. Atlantis is not in the list, so Switzerland is used and also stored as
  // CommonCountry. An empty list copies nothing, leaves InstallTime unwritten and keeps the stored
  // country.
  const Case cases[] = {
      {"the country's first server",
       {{"ch1.example", "Switzerland"}, {"de2.example", "Germany"}, {"de1.example", "Germany"}},
       "Germany",
       "de2.example",
       "Germany"},
      {"a country the list lacks: Switzerland",
       {{"de1.example", "Germany"}, {"ch1.example", "Switzerland"}},
       "Atlantis",
       "ch1.example",
       "Switzerland"},
      {"empty common list: nothing", {}, "Germany", nullptr, "Germany"},
  };
  for (const Case& c : cases) {
    form_.reset();
    db_->WithConnection(
        [](store::sqlite::Connection& conn) {
          conn.Exec("DELETE FROM CommonServer");
          conn.Exec("DELETE FROM NtpServer");
          // Removing InstallTime makes each iteration behave as a first run.
          conn.Exec("DELETE FROM Config WHERE CONFIGNAME = 'InstallTime'");
        },
        true);
    db_->WriteString("CommonCountry", c.country);
    FillCommonList(*db_, c.common);
    Form();
    const std::vector<store::NtpServerRow> servers = db_->NtpServers();
    if (c.server == nullptr) {
      EXPECT_TRUE(servers.empty()) << c.what;
      EXPECT_EQ(db_->ReadFloat("InstallTime", -1), -1) << c.what;  // not written: stays 0
    } else {
      ASSERT_EQ(servers.size(), 1u) << c.what;
      EXPECT_EQ(servers[0].server, c.server) << c.what;
      EXPECT_EQ(servers[0].idx, 0) << c.what;
      EXPECT_EQ(servers[0].country, c.storedCountry) << c.what;
      // InstallTime must be written with a value above 40000.
      EXPECT_GT(db_->ReadFloat("InstallTime", 0), 40000) << c.what;
    }
    EXPECT_EQ(db_->ReadString("CommonCountry", ""), c.storedCountry) << c.what;
  }
}

TEST_F(Window, ADatabaseThatCannotBeOpenedGivesNoWindow) {
  // Closes the database before its folder is removed.
  db_.reset();
  std::filesystem::remove_all(paths::DataDir());
  // A file where the data folder should be.
  { std::ofstream(paths::DataDir()) << "x"; }
  QString error;
  // A file now stands where the data folder should be, so opening fails. The call must return no
  // window and an error starting with "OpenDatabase: " followed by some detail.
  auto form = CreateConfigWindow({}, {}, error);
  EXPECT_EQ(form, nullptr);
  EXPECT_TRUE(error.startsWith("OpenDatabase: ")) << error.toStdString();
  EXPECT_GT(error.size(), 20);
  std::filesystem::remove(paths::DataDir());
  // Removes the file and opens a database again, so db_ is set for the rest of the fixture's use.
  db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
}

// A file whose first page is garbage: the window opens on the rebuilt file with the
// administrator's settings and lists, and a box says in the window's language which file
// was kept and what came back.
TEST_F(Window, ADamagedFileIsRebuiltAndTheBoxSaysSoInTheWindowsLanguage) {
  namespace keys = settings::keys;
  // Stores German as the language, an interval of 45, one administrator server and 2000 private
  // servers. Then the database is closed so the file on disk holds all of it.
  form_.reset();
  db_->WriteInteger(keys::Language.name, lang::kLangGerman);
  db_->WriteInteger(keys::SynchronizeInterval.name, 45);
  db_->WithConnection(
      [](store::sqlite::Connection& c) {
        c.Exec("DELETE FROM NtpServer");
        c.Exec(
            "INSERT INTO NtpServer (SERVER, IDX, PORT, STRATUM, COUNTRY) "
            "VALUES ('time.admin.example', 0, 123, 2, 'Switzerland')");
        auto insert = c.Prepare(
            "INSERT INTO PrivateServer (SERVER, PORT, STRATUM, COUNTRY) VALUES (?1, 123, 2, 'X')");
        // One prepared statement is rebound for each row. The 2000 rows give the count that the
        // box must report.
        for (int i = 0; i < 2000; ++i) insert.Bind(1, "p" + std::to_string(i) + ".example").Run();
      },
      true);
  db_.reset();  // the last object: the WAL is folded in and the copy written
  const std::filesystem::path file = paths::DatabaseFile();
  {
    // Opening with both in and out does not truncate, so only the first 4096 bytes are overwritten
    // with a fixed byte and the rest of the file stays.
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(4096, '\x5a');
    bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  QString error;
  auto form = CreateConfigWindow({}, {}, error);
  ASSERT_NE(form, nullptr) << error.toStdString();
  form->show();
  QMessageBox* box = nullptr;
  // The box appears after the window is shown, not during construction. This polls the event loop
  // up to 100 times until the box is found.
  for (int i = 0; i < 100 && box == nullptr; ++i) {
    QCoreApplication::processEvents();
    box = form->findChild<QMessageBox*>(QStringLiteral("DatabaseRebuiltBox"));
  }
  ASSERT_NE(box, nullptr);
  const QString text = box->text();
  // The box text must start with the German rebuilt text, name the kept file with ".damaged"
  // appended, and mention 2000.
  const std::string_view lead =
      lang::ExtraTextOf(lang::kLangGerman, lang::ExtraText::DatabaseRebuilt);
  EXPECT_TRUE(text.startsWith(QString::fromUtf8(lead.data(), static_cast<qsizetype>(lead.size()))))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromStdString(file.string() + ".damaged")));
  EXPECT_TRUE(text.contains(QStringLiteral("2000"))) << text.toStdString();
  sdr::test::SaveScreenshot(*box, QStringLiteral(SDR_SCREENSHOT_DIR),
                            QStringLiteral("DatabaseRebuilt-de"));
  box->close();
  form.reset();
  // Reopens the rebuilt file and checks that it kept the interval of 45, the single administrator
  // server and all 2000 private servers.
  db_ = std::make_unique<store::TSdrDataBase>(store::TableSet::All);
  EXPECT_EQ(db_->ReadInteger(keys::SynchronizeInterval.name, 0), 45);
  ASSERT_EQ(db_->NtpServers().size(), 1u);
  EXPECT_EQ(db_->NtpServers()[0].server, "time.admin.example");
  std::int64_t privateServers = 0;
  db_->WithConnection([&](store::sqlite::Connection& c) {
    auto count = c.Prepare("SELECT count(*) FROM PrivateServer");
    count.Step();
    privateServers = count.Int64(0);
  });
  EXPECT_EQ(privateServers, 2000);
  // Sets the language back to English, so later tests do not start in German.
  lang::SelectLanguage(lang::kLangEnglish);
}

TEST_F(Window, BindList) {
  struct Case {
    const char* text;
    const char* groups;
  };
  for (const Case& c :
       {Case{"fe80::20c:29ff:fe3a:1b2c", "fe80:0:0:0:20c:29ff:fe3a:1b2c"},
        Case{"::1", "0:0:0:0:0:0:0:1"}, Case{"2001:db8:0:0:1::", "2001:db8:0:0:1:0:0:0"},
        Case{"ABCD:EF01:0203::", "abcd:ef01:203:0:0:0:0:0"}}) {
    // Ipv6Groups writes all eight groups in lowercase hex, without leading zeros and without "::".
    // For example, "0203" becomes "203", and "::1" becomes seven zero groups followed by 1.
    in6_addr address{};
    ASSERT_EQ(inet_pton(AF_INET6, c.text, &address), 1);
    EXPECT_EQ(Ipv6Groups(address), c.groups);
  }
  EXPECT_EQ(BindList(false, {"192.168.1.2", "127.0.0.1", "10.0.0.1"}),
            (std::vector<std::string>{"0.0.0.0", "10.0.0.1", "127.0.0.1", "192.168.1.2"}));
  EXPECT_EQ(BindList(true, {"0:0:0:0:0:0:0:1"}),
            (std::vector<std::string>{"0:0:0:0:0:0:0:1", "::0", "::1"}));

  // The drop-down starts with the stored text and lists this machine's addresses.
  Show(kNodeOwnServer);
  auto* combo = Child<QComboBox>("OwnNtpServerBind");
  EXPECT_EQ(combo->currentText(), "0.0.0.0");
  EXPECT_TRUE(Form().BindAddresses().contains("127.0.0.1"));
  Child<QRadioButton>("OwnNtpUseIPv6")->click();
  const QStringList v6 = Form().BindAddresses();
  EXPECT_TRUE(v6.contains("::0") && v6.contains("::1"));
  // Apart from the two added entries, every IPv6 address is in full eight-group form with seven
  // colons.
  for (const QString& entry : v6) {
    if (entry != "::0" && entry != "::1") {
      EXPECT_EQ(entry.count(':'), 7) << entry.toStdString();
    }
  }
  // Opening the list rebuilds it and keeps the typed text.
  combo->setEditText("not an address");
  // Opening the list rebuilds it to the current address count but leaves the typed text as it is.
  // Because the page is shown, that text was stored unchanged.
  combo->showPopup();
  EXPECT_EQ(combo->currentText(), "not an address");
  EXPECT_EQ(combo->count(), v6.size());
  combo->hidePopup();
  EXPECT_EQ(db_->ReadString("OwnNtpServerBind", ""), "not an address");
}

TEST_F(Window, AboutLinks) {
  Show(kNodeAbout);
  // The first link starts a program, which the fixture records in started_. Once startError_ is
  // set, the next start fails and a box shows the error under the window's title.
  QTest::mouseClick(Child<QLabel>("PartLink1"), Qt::LeftButton);
  EXPECT_EQ(started_, QStringList{"SdrControl"});
  startError_ = "No such file or directory SdrControl";
  QTest::mouseClick(Child<QLabel>("PartLink1"), Qt::LeftButton);
  QMessageBox* box = Box("StartProgramErrorBox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), startError_);
  EXPECT_EQ(box->windowTitle(), Form().windowTitle());
  box->done(0);

  // The second link emits BalloonShown once, with T(118), T(120) and 0, and leaves a balloon open.
  QSignalSpy balloons(&Form(), &TConfigForm::BalloonShown);
  QTest::mouseClick(Child<QLabel>("PartLink2"), Qt::LeftButton);
  ASSERT_EQ(balloons.count(), 1);
  EXPECT_EQ(balloons[0][0].toString(), T(118));
  EXPECT_EQ(balloons[0][1].toString(), T(120));
  EXPECT_EQ(balloons[0][2].toInt(), 0);
  ASSERT_NE(Form().Balloon(), nullptr);
  Screenshot(*Form().Balloon(), "balloon-about");

  // The third link switches to the service page, and the page change closes the balloon.
  QTest::mouseClick(Child<QLabel>("PartLink3"), Qt::LeftButton);
  EXPECT_EQ(Form().CurrentPage(), kPageService);
  EXPECT_EQ(Form().Balloon(), nullptr);  // the page change closed it

  Form().SelectNode(kNodeAbout);
  // Clicks the homepage link once in English and once in German. opened_ must hold the base
  // address first, then the address with "/de/" added.
  for (const int language : {lang::kLangEnglish, lang::kLangGerman}) {
    Form().SelectNode(kNodeLanguage);
    Child<QRadioButton>(QString("Language%1").arg(language))->click();
    Form().SelectNode(kNodeAbout);
    QTest::mouseClick(Child<QLabel>("Homepage"), Qt::LeftButton);
  }
  EXPECT_EQ(opened_,
            QStringList({"https://www.sundrel.example", "https://www.sundrel.example/de/"}));
}

TEST_F(Window, SynchronizationStatusLines) {
  // Each case writes a status block and calls StatusTick directly. A zero next time shows "-" for
  // the next line. A zero last time shows "-" for both lines, even when a next time is set.
  Show(kNodeAutoSync);
  EXPECT_EQ(Child<QLabel>("LastSync")->text(), "-");
  struct Case {
    double last;
    double next;
    bool lastShown;
    bool nextShown;
  };
  for (const Case& c : {Case{46000.5, 46000.6, true, true}, Case{46000.5, 0, true, false},
                        Case{0, 46000.6, false, false}}) {
    ipc::StatusBlock block;
    block.lastSynchronized = c.last;
    block.nextSynchronization = c.next;
    ASSERT_TRUE(ipc::WriteDataEx(block));
    Form().StatusTick();
    EXPECT_EQ(Child<QLabel>("LastSync")->text() != "-", c.lastShown);
    EXPECT_EQ(Child<QLabel>("NextSync")->text() != "-", c.nextShown);
  }
  // An unreadable block leaves the lines as they are.
  ipc::DestroyStatusBlock();
  // The last case left both lines at "-". After the block is destroyed, the tick must keep them
  // that way.
  Form().StatusTick();
  EXPECT_EQ(Child<QLabel>("LastSync")->text(), "-");
}

// Every page in three languages (and German, whose texts run longest), as a user sees it.
TEST_F(Window, Screenshots) {
  // Captures every node in four languages. Names are built from the code, a two-digit node and the
  // page, so node 7 in Japanese gives "ja-node07-page10".
  TConfigForm& form = Form();
  form.show();
  const std::pair<int, const char*> languages[] = {{lang::kLangEnglish, "en"},
                                                   {lang::kLangJapanese, "ja"},
                                                   {lang::kLangRussian, "ru"},
                                                   {lang::kLangGerman, "de"}};
  for (const auto& [language, code] : languages) {
    form.SelectNode(kNodeLanguage);
    Child<QRadioButton>(QString("Language%1").arg(language))->click();
    for (int node = 0; node < kNodeCount; ++node) {
      form.SelectNode(node);
      // Lets layout and painting finish before each capture.
      QCoreApplication::processEvents();
      Screenshot(form, QString("%1-node%2-page%3")
                           .arg(code)
                           .arg(node, 2, 10, QChar('0'))
                           .arg(form.CurrentPage()));
    }
  }
  // The narrow window: the service buttons narrower, texts wrapped.
  form.resize(505, 350);
  // The window is at 505 by 350, the smallest size from the placement cases, with German still
  // selected from the loop's last language.
  form.SelectNode(kNodeService);
  QCoreApplication::processEvents();
  Screenshot(form, "de-narrow-service");
  form.SelectNode(kNodeConnection);
  QCoreApplication::processEvents();
  Screenshot(form, "de-narrow-connection");
}

}  // namespace
}  // namespace sdr::config::test
