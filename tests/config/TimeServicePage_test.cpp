// The system's time service page with a stand-in systemctl: the three states, and what
// the two buttons ask of systemctl.

#include "config/TimeServicePage.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ConfigTestApp.h"
#include "lang/LangUnit.h"
#include "platform/ServiceControl.h"
#include "support/TempRoot.h"

namespace sdr::config::test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary root, and the checks below read systemd's state from files
// under it: enablement as links in multi-user.target.wants, activity as files under
// .systemctl/active.
class TimeServicePageTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { StartConfigTestApp(); }

 protected:
  fs::path Root() const { return root_.path(); }
  // Writes a minimal unit file, creating its directories first so a unit can be installed into an
  // empty root.
  void Install(const fs::path& unit) {
    fs::create_directories(unit.parent_path());
    std::ofstream(unit) << "[Service]\n";
  }
  // Reads the argument lines recorded under the root's .systemctl/argv and drops those starting
  // with "is-", so a test compares only the commands that change a unit's state.
  std::vector<std::string> Argv() {
    std::ifstream in(Root() / ".systemctl" / "argv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("is-", 0) != 0) lines.push_back(line);  // the state queries aside
    }
    return lines;
  }
  bool Enabled(const std::string& unit) {
    return fs::is_symlink(Root() / "etc/systemd/system/multi-user.target.wants" / unit);
  }
  bool Active(const std::string& unit) { return fs::exists(Root() / ".systemctl/active" / unit); }

  sdr::test::TempRoot root_;
  ServiceSystemctl systemctl_{"/bin/false"};  // SdrSvc is never started here
};

// The cases share one root and nothing is removed between them, so their order matters: "not
// installed" must run first, and each later case builds on the files of the one before.
TEST_F(TimeServicePageTest, States) {
  struct Case {
    const char* name;
    bool installed, enabled;
    TTimeServicePage::State state;
    bool canActivate, canDeactivate;
  };
  const Case cases[] = {
      {"not installed", false, false, TTimeServicePage::State::NotInstalled, false, false},
      {"deactivated", true, false, TTimeServicePage::State::Deactivated, true, false},
      {"activated", true, true, TTimeServicePage::State::Activated, false, true},
  };
  TTimeServicePage page(nullptr);
  const fs::path unit = Root() / "lib/systemd/system" / kTimesyncdUnit;
  const fs::path link = Root() / "etc/systemd/system/multi-user.target.wants" / kTimesyncdUnit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) Install(unit);
    if (c.enabled) {
      fs::create_directories(link.parent_path());
      fs::create_symlink(unit, link);
    }
    // Query is called without the page, so the state is read from the files alone; Refresh then
    // sets the buttons from it.
    EXPECT_EQ(TTimeServicePage::Query(), c.state);
    page.Refresh();
    EXPECT_EQ(page.ActivateButton()->isEnabled(), c.canActivate);
    EXPECT_EQ(page.DeactivateButton()->isEnabled(), c.canDeactivate);
  }
}

// The sentence about the conflict comes from the language, as every other text of the page.
TEST_F(TimeServicePageTest, WarningInEveryLanguage) {
  TTimeServicePage page(nullptr);
  // Each language must give a sentence not seen before, so a language that falls back to the
  // English text fails here.
  std::set<QString> seen;
  for (int language = 1; language <= lang::kLanguageCount; ++language) {
    SCOPED_TRACE(language);
    lang::SelectLanguage(language);
    page.ApplyTexts();
    const QString text = page.Warning()->text();
    EXPECT_TRUE(text.contains("systemd-timesyncd")) << text.toStdString();
    EXPECT_TRUE(text.contains("Sundrel")) << text.toStdString();
    EXPECT_EQ(page.ActivateButton()->text().toStdString(), lang::LangText(79));
    EXPECT_TRUE(seen.insert(text).second) << "translated, not the English sentence again";
  }
  // Switches back to English so later tests start from it, and checks that the English sentence
  // says the service is stopped.
  lang::SelectLanguage(lang::kLangEnglish);
  page.ApplyTexts();
  EXPECT_TRUE(page.Warning()->text().contains("stops the Sundrel Service"));
}

TEST_F(TimeServicePageTest, ActivateAndDeactivate) {
  Install(Root() / "lib/systemd/system" / kTimesyncdUnit);
  Install(platform::UnitFilePath());
  // SdrSvc is enabled first, so activation has a conflicting unit to disable.
  ASSERT_TRUE(platform::SetServiceStartType(true, "/usr/bin/SdrService").ok);
  ASSERT_TRUE(Enabled(std::string(platform::kServiceUnit)));
  // Clears what the setup recorded, so Argv holds only the button's calls.
  fs::remove(Root() / ".systemctl" / "argv");

  TTimeServicePage page(nullptr);
  page.Refresh();
  page.ActivateButton()->click();
  // SdrSvc is disabled before systemd-timesyncd is enabled and started, in that order.
  EXPECT_EQ(Argv(), (std::vector<std::string>{"disable SdrSvc.service",
                                              "enable --now systemd-timesyncd.service"}));
  EXPECT_FALSE(Enabled(std::string(platform::kServiceUnit)));
  EXPECT_TRUE(Enabled(kTimesyncdUnit));
  EXPECT_TRUE(Active(kTimesyncdUnit));
  EXPECT_EQ(TTimeServicePage::Query(), TTimeServicePage::State::Activated);

  // Cleared again so only the deactivation's call is compared.
  fs::remove(Root() / ".systemctl" / "argv");
  page.DeactivateButton()->click();
  EXPECT_EQ(Argv(), (std::vector<std::string>{"disable --now systemd-timesyncd.service"}));
  EXPECT_FALSE(Enabled(kTimesyncdUnit));
  EXPECT_FALSE(Active(kTimesyncdUnit));
  EXPECT_EQ(TTimeServicePage::Query(), TTimeServicePage::State::Deactivated);
}

}  // namespace
}  // namespace sdr::config::test
