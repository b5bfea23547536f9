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

// Without rights the program starts itself again through pkexec, passing the first
// parameter on; the stand-in pkexec records what reached it.
TEST_F(Program, ElevationThroughPkexec) {
  const std::filesystem::path dir = root_.path() / "pkexec-standin";
  std::filesystem::create_directories(dir);
  chmod(root_.path().c_str(), 0755);
  chmod(dir.c_str(), 0777);
  const std::filesystem::path record = dir / "record";
  {
    std::ofstream script(dir / "pkexec");
    script << "#!/bin/sh\n"
              "for arg in \"$@\"; do echo \"arg:$arg\"; done >>\"$PKEXEC_RECORD\"\n"
              "echo \"display:$DISPLAY\" >>\"$PKEXEC_RECORD\"\n";
  }
  chmod((dir / "pkexec").c_str(), 0755);
  const char* path = std::getenv("PATH");
  auto env = Offscreen();
  env["PATH"] = dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  env["PKEXEC_RECORD"] = record.string();
  env["DISPLAY"] = ":42";
  env["XDG_RUNTIME_DIR"] = dir.string();
  sdr::test::ChildApp user("/usr/bin/setpriv",
                           {"--reuid=65534", "--regid=65534", "--clear-groups", SDR_CONFIG_PROGRAM,
                            "service", "ignored"},
                           env);
  EXPECT_EQ(user.Finish(), 0);
  std::ifstream in(record);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "arg:" SDR_CONFIG_PROGRAM "\narg:service\ndisplay::42\n");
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

}  // namespace
}  // namespace sdr::config::test
