// Behaviour that crosses processes: the real SdrConfig handing over to a running window or
// restarting itself through pkexec, and the real SdrService taking the window's settings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QSpinBox>
#include <QXmlStreamReader>
#include <atomic>
#include <fstream>
#include <map>

#include "ConfigFixture.h"
#include "ServiceRun.h"
#include "common/Paths.h"
#include "gui/StartRefusals.h"
#include "ipc/RunAdmin.h"
#include "platform/UniqueFd.h"

namespace sdr::config::test {
namespace {

using Program = ConfigFixture;

int FreeUdpPort() {
  const platform::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One client request to 127.0.0.1:port; true when a server reply (mode 4) came back.
bool AskNtp(int port, int timeoutMs) {
  const platform::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::uint8_t packet[48] = {};
  packet[0] = 0x23;  // version 4, client
  for (int i = 40; i < 48; ++i) packet[i] = static_cast<std::uint8_t>(i);
  if (sendto(s.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 48) {
    return false;
  }
  std::uint8_t reply[128];
  const ssize_t n = recv(s.get(), reply, sizeof reply, 0);
  return n >= 48 && (reply[0] & 7) == 4;
}

std::map<std::string, std::string> Offscreen() {
  return {{"QT_QPA_PLATFORM", "offscreen"},
          {"LSAN_OPTIONS", "suppressions=" SDR_LSAN_SUPPRESSIONS}};
}

TEST_F(Program, SecondStartWithServiceBringsTheServicePage) {
  TConfigForm& form = Form();
  form.show();
  form.showMinimized();
  ASSERT_EQ(form.CurrentPage(), kPageAbout);
  sdr::test::ChildApp second(SDR_CONFIG_PROGRAM, {"service"}, Offscreen());
  ASSERT_TRUE(Until([&] { return form.CurrentPage() == kPageService; }));
  EXPECT_FALSE(form.isMinimized());
  EXPECT_EQ(second.Finish(), 0);  // handed over and ended
  // No second window came up: the database holds no placement of one.
  EXPECT_EQ(db_->ReadInteger("MainFormLeft", -7), -7);
}

// A stand-in pkexec that, like the real one, acts only for a parent that is still there
// after a moment, records what reached it and answers as PKEXEC_ANSWER says.
std::filesystem::path WriteWaitingPkexec(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  {
    std::ofstream script(dir / "pkexec");
    script << "#!/bin/sh\n"
              "parent=$PPID\n"
              "sleep 0.5\n"
              "if [ \"$(cut -d' ' -f4 /proc/$$/stat)\" != \"$parent\" ]; then\n"
              "  echo 'Refusing to render service to dead parents.' >&2; exit 127\n"
              "fi\n"
              "echo 'parent alive' >>\"$PKEXEC_RECORD\"\n"
              "for arg in \"$@\"; do echo \"arg:$arg\"; done >>\"$PKEXEC_RECORD\"\n"
              "echo \"display:$DISPLAY\" >>\"$PKEXEC_RECORD\"\n"
              "case \"$PKEXEC_ANSWER\" in\n"
              "  noagent) echo 'Error executing command as another user: No authentication "
              "agent found.' >&2; exit 127;;\n"
              "  nobus) echo 'Error getting authority: Error initializing authority: Could not "
              "connect: No such file or directory' >&2; exit 127;;\n"
              "  refused) printf 'Error executing command as another user: Not authorized\\n\\n"
              "This incident has been reported.\\n' >&2; exit 127;;\n"
              "  dismissed) echo 'Error executing command as another user: Request dismissed' "
              ">&2; exit 126;;\n"
              "esac\n";
  }
  chmod((dir / "pkexec").c_str(), 0755);
  return dir / "pkexec";
}

// Two starts at the same instant: one shows the window, the other hands its parameters
// over and ends without a box; repeated, since the moment of the race varies.
TEST_F(Program, TwoStartsAtOnceGiveOneWindow) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto env = Offscreen();
    env["SUNDREL_REPORT_PAINT"] = "1";
    sdr::test::ChildApp first(SDR_CONFIG_PROGRAM, {}, env);
    sdr::test::ChildApp second(SDR_CONFIG_PROGRAM, {}, env);
    // One of them ends at once with 0, having handed over; the other paints its window.
    std::optional<int> code;
    sdr::test::ChildApp* window = nullptr;
    ASSERT_TRUE(Until(
        [&] {
          if ((code = first.Ended())) window = &second;
          if (!code && (code = second.Ended())) window = &first;
          return code.has_value();
        },
        60));
    EXPECT_EQ(*code, 0);
    std::string painted;
    for (int lines = 0; lines < 20 && painted != "painted"; ++lines) {
      painted = window->ReadLine(30000);
      if (painted.empty()) break;
    }
    EXPECT_EQ(painted, "painted") << "one window stays";
    window->Signal(SIGTERM);
    EXPECT_EQ(window->Finish(), 0) << "the window ends as if closed";
  }
}

// Without rights the program starts itself again through pkexec, passing every parameter
// on as it was given, and waits for it: pkexec refuses to act for a parent that has ended.
TEST_F(Program, ElevationThroughPkexec) {
  chmod(root_.path().c_str(), 0755);
  const std::filesystem::path dir = root_.path() / "pkexec-standin";
  WriteWaitingPkexec(dir);
  const std::filesystem::path record = dir / "record";
  const char* path = std::getenv("PATH");
  auto env = Offscreen();
  env["PATH"] = dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  env["PKEXEC_RECORD"] = record.string();
  env["DISPLAY"] = ":42";
  env["XDG_RUNTIME_DIR"] = dir.string();
  sdr::test::ChildApp user("/usr/bin/setpriv",
                           {"--reuid=65534", "--regid=65534", "--clear-groups", SDR_CONFIG_PROGRAM,
                            "service", "two words; $(id)", ""},
                           env);
  EXPECT_EQ(user.Finish(), 0);
  std::ifstream in(record);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "parent alive\narg:" SDR_CONFIG_PROGRAM
                  "\narg:service\narg:two words; $(id)\narg:\ndisplay::42\n");
}

// A refused, cancelled or impossible elevation is said in the user's language, naming what
// is missing; the program also writes it to its error output, where the test reads it.
TEST_F(Program, FailedElevationSaysWhy) {
  chmod(root_.path().c_str(), 0755);
  const std::filesystem::path dir = root_.path() / "pkexec-standin";
  WriteWaitingPkexec(dir);
  const std::filesystem::path empty = root_.path() / "no-pkexec";
  std::filesystem::create_directories(empty);
  chmod(empty.c_str(), 0755);
  struct Case {
    const char* answer;  // nullptr: no pkexec at all
    const char* locale;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, "fr_FR.UTF-8",
       "La configuration nécessite les droits d’administrateur, mais pkexec n’est pas installé. "
       "Installez le paquet pkexec ou démarrez SdrConfig en tant que root."},
      {"noagent", "C.UTF-8",
       "The configuration needs administrator rights, but no polkit authentication agent runs "
       "in this session. Start one, or start SdrConfig as root."},
      {"refused", "ru_RU.UTF-8",
       "В правах администратора отказано: этот пользователь не является администратором."},
      {"dismissed", "ja_JP.UTF-8", "管理者権限の要求はキャンセルされました。"},
      // pkexec without a reachable system bus or polkit: what to do, its words quoted.
      {"nobus", "ru_RU.UTF-8",
       "Для настройки нужны права администратора, но служба polkit или системная шина "
       "недоступны. Запустите их (systemctl start dbus polkit) или запустите SdrConfig от имени "
       "root. Ответ pkexec: \"Error getting authority: Error initializing authority: Could not "
       "connect: No such file or directory\""},
  };
  for (const Case& c : cases) {
    auto env = Offscreen();
    env["PATH"] = c.answer != nullptr ? dir.string() + ":/usr/bin:/bin" : empty.string();
    env["PKEXEC_RECORD"] = (dir / "record").string();
    env["PKEXEC_ANSWER"] = c.answer != nullptr ? c.answer : "";
    env["XDG_RUNTIME_DIR"] = dir.string();
    env["LC_ALL"] = c.locale;
    sdr::test::ChildApp user("/bin/sh",
                             {"-c",
                              "exec 2>&1; exec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                              "--clear-groups \"$0\"",
                              SDR_CONFIG_PROGRAM},
                             env);
    std::string said;
    for (int lines = 0; lines < 50 && said.empty(); ++lines) {
      const std::string line = user.ReadLine(30000);
      if (line.starts_with("SdrConfig: ")) said = line.substr(11);
      if (line.empty() && !user.Running()) break;
    }
    EXPECT_EQ(said, c.text) << (c.answer != nullptr ? c.answer : "no pkexec");
  }
}

// The polkit action of the configuration program carries the nine elevation texts and
// lets the elevated program reach the display.
TEST_F(Program, PolicyCarriesTheTextsAndAllowsAGui) {
  QFile file(SDR_POLICY_FILE);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&file);
  std::map<QString, QString> messages;
  std::map<QString, QString> annotations;
  bool inConfig = false;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement() && xml.name() == QLatin1String("action")) {
      inConfig = xml.attributes().value("id") == QLatin1String("org.sundrel.config");
    } else if (inConfig && xml.isStartElement() && xml.name() == QLatin1String("message")) {
      const QString language = xml.attributes().value("xml:lang").toString();
      messages[language] = xml.readElementText();
    } else if (inConfig && xml.isStartElement() && xml.name() == QLatin1String("annotate")) {
      const QString key = xml.attributes().value("key").toString();
      annotations[key] = xml.readElementText();
    }
  }
  ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  const std::pair<const char*, int> languages[] = {{"", 9},    {"zh", 4},  {"de", 7},
                                                   {"es", 10}, {"fr", 12}, {"it", 16},
                                                   {"ja", 17}, {"ko", 18}, {"ru", 25}};
  EXPECT_EQ(messages.size(), 9u);
  for (const auto& [language, primary] : languages) {
    const std::string_view expected = ipc::ElevationMessage(primary);
    EXPECT_EQ(messages[language].toStdString(), expected) << language;
  }
  EXPECT_EQ(annotations["org.freedesktop.policykit.exec.allow_gui"], "true");
  EXPECT_EQ(annotations["org.freedesktop.policykit.exec.path"], "/usr/bin/SdrConfig");
}

// The window turns the own NTP server on; the service takes the event and serves on the
// configured port at once.
TEST_F(Program, ServiceActsOnTheServerSettingsEvent) {
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  db_->WriteBool("UseNtpServer", false);
  db_->WriteBool("AutoSynchronize", false);
  db_->WriteString("OwnNtpServerBind", "127.0.0.1");
  db_->WriteInteger("OwnNtpServerPort", port);
  auto service = StartRealService();
  ASSERT_TRUE(sdr::test::WaitForService());
  EXPECT_FALSE(AskNtp(port, 300));

  Show(kNodeOwnServer);
  Child<QCheckBox>("UseNtpServer")->click();
  EXPECT_TRUE(db_->ReadBool("UseNtpServer", false));
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) answered = AskNtp(port, 200);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(service->Running());
}

// The window writes settings every few milliseconds while the service answers NTP
// requests and logs them: nothing is refused, nothing stalls.
TEST_F(Program, WindowAndServiceShareTheFile) {
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  db_->WriteBool("UseNtpServer", true);
  db_->WriteBool("AutoSynchronize", false);
  db_->WriteString("OwnNtpServerBind", "127.0.0.1");
  db_->WriteInteger("OwnNtpServerPort", port);
  // One client asking every few milliseconds is the load here, not an attacker to limit.
  db_->WriteBool("OwnNtpRateLimit", false);
  auto service = StartRealService();
  ASSERT_TRUE(sdr::test::WaitForService());
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) up = AskNtp(port, 200);
  ASSERT_TRUE(up);

  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::atomic<int> answered{0};
  std::thread client([&] {
    while (!stop) {
      ++asked;
      if (AskNtp(port, 2000)) ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Show(kNodeConnection);
  auto* name = Child<QLineEdit>("SocksServerName");
  auto* timeout = Child<QSpinBox>("ConnectionTimeout");
  Writes();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int n = 0;
  while (std::chrono::steady_clock::now() < end) {
    name->setText(QString("proxy%1.example").arg(n));
    timeout->setValue(1000 + (n % 500));
    ++n;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  stop = true;
  client.join();
  EXPECT_GE(Writes().size(), static_cast<std::size_t>(n));
  EXPECT_EQ(db_->ReadString("SocksServerName", ""), name->text().toStdString());
  EXPECT_GT(asked.load(), 20);
  EXPECT_GE(answered.load() * 10, asked.load() * 9) << answered << " of " << asked;
  EXPECT_TRUE(service->Running());
  // The service logged the requests into the same file meanwhile.
  std::int64_t logged = 0;
  ASSERT_TRUE(Until(
      [&] {
        db_->WithConnection([&](store::sqlite::Connection& c) {
          auto s = c.Prepare("SELECT COUNT(*) FROM ServerLog");
          if (s.Step()) logged = s.Int64(0);
        });
        return logged >= answered.load() / 2;
      },
      30));
}

TEST(ConfigProgram, UnknownSwitchesAndDisplaysThatCannotBeOpened) {
  sdr::test::ExpectStartRefusals(SDR_CONFIG_PROGRAM, "SdrConfig");
}

}  // namespace
}  // namespace sdr::config::test
