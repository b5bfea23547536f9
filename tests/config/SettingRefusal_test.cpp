// The window and the command line store a setting through the same write: a value the
// key does not take is refused by both, for the same reason, nothing is stored and the
// service is not told. The window says so in its own language.
#include "config/SettingRefusal.h"

#include <QStatusBar>
#include <cstdio>

#include "ConfigFixture.h"
#include "lang/LangExtra.h"

namespace sdr::config::test {
namespace {

using SettingRefusal = ConfigFixture;
namespace keys = settings::keys;

struct ToolRun {
  int code;
  std::string err;
};

// `SdrService --set KEY=VALUE` on this root: its exit code and what it printed on stderr.
ToolRun SetByCommandLine(const std::string& assignment) {
  const std::string command =
      std::string("'") + SDR_SERVICE_BINARY + "' --set '" + assignment + "' 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

QString Extra(int language, lang::ExtraText text) {
  const std::string_view value = lang::ExtraTextOf(language, text);
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

TEST_F(SettingRefusal, WindowAndCommandLineRefuseAlike) {
  struct Case {
    const settings::Key* key;
    std::string value;
    const char* reason;      // what the command line says after "SdrService: "
    lang::ExtraText window;  // what the window says
    const char* range;       // and the range after it
  };
  const Case cases[] = {
      {&keys::OwnNtpServerPort, "70000",
       "OwnNtpServerPort takes a whole number from 1 to 65535, not 70000",
       lang::ExtraText::SettingRefusedRange, " 1 – 65535"},
      {&keys::ConnectionTimeout, "999",
       "ConnectionTimeout takes a whole number from 1000 to 60000, not 999",
       lang::ExtraText::SettingRefusedRange, " 1000 – 60000"},
      {&keys::StepThreshold, "86401", "StepThreshold takes a number from 0 to 86400, not 86401",
       lang::ExtraText::SettingRefusedRange, " 0 – 86400"},
      {&keys::SynchronizeInterval, "soon",
       "SynchronizeInterval takes a whole number from 5 to 999999999",
       lang::ExtraText::SettingRefusedType, ""},
      {&keys::SocksServerName, std::string(256, 'p'),
       "SocksServerName takes at most 255 characters, not 256",
       lang::ExtraText::SettingRefusedTooLong, ""},
  };
  for (const int language : {lang::kLangEnglish, 6 /* Russian */}) {
    db_->WriteInteger("Language", language);
    form_.reset();
    Show(kNodeAutoSync);
    Writes();
    StatusSets();
    ServerSets();
    for (const Case& c : cases) {
      const std::string name(c.key->name);
      const std::string what = name + "=" + c.value.substr(0, 12);
      const std::string before = db_->ReadString(*c.key);

      const ToolRun run = SetByCommandLine(name + "=" + c.value);
      EXPECT_EQ(run.code, 4) << what;
      EXPECT_EQ(run.err, std::string("SdrService: ") + c.reason + "\n") << what;

      EXPECT_FALSE(Form().StoreSetting(*c.key, QString::fromStdString(c.value))) << what;
      EXPECT_EQ(Form().statusBar()->currentMessage(),
                Extra(language, c.window) + QString::fromUtf8(c.range))
          << what;

      EXPECT_EQ(db_->ReadString(*c.key), before) << what;
      EXPECT_TRUE(Writes().empty()) << what;
      EXPECT_EQ(StatusSets(), 0) << what;
      EXPECT_EQ(ServerSets(), 0) << what;
    }
    Screenshot(Form(), QStringLiteral("setting-refused-%1").arg(language));
    // An accepted value from either side: stored, the service told once each.
    ASSERT_EQ(SetByCommandLine("OwnNtpStratum=9").code, 0);
    EXPECT_EQ(ServerSets(), 1);
    EXPECT_TRUE(Form().StoreSetting(keys::OwnNtpStratum, QStringLiteral("10")));
    // The refusal no longer stands once a value is stored.
    EXPECT_TRUE(Form().statusBar()->currentMessage().isEmpty());
    EXPECT_EQ(ServerSets(), 1);
    EXPECT_EQ(db_->ReadInteger(keys::OwnNtpStratum), 10);
    Writes();
  }
}

}  // namespace
}  // namespace sdr::config::test
