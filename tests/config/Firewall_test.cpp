// Firewall exceptions with stand-in ufw and firewall-cmd (their rules kept in files below
// the private root): which rules count, what adding and removing ask of each firewall,
// the two boxes of the real window; and once with the real ufw in a private network
// namespace.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigFixture.h"
#include "config/FwRule.h"
#include "gui/ChildApp.h"
#include "platform/ProcessRunner.h"

namespace sdr::config::test {
namespace {

namespace fs = std::filesystem;

const fs::path kUfwStandin = SDR_UFW_STANDIN;
const fs::path kFirewallCmdStandin = SDR_FIREWALL_CMD_STANDIN;

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A ufw rule as the stand-in keeps it (one for IPv4 and one for IPv6).
std::string Ufw(const char* action, const char* dir, const char* proto, const char* port,
                const char* comment, const char* iface = "", const char* src = "Anywhere") {
  return std::string("{\"action\":\"") + action + "\",\"dir\":\"" + dir + "\",\"proto\":\"" +
         proto + "\",\"port\":\"" + port + "\",\"iface\":\"" + iface + "\",\"src\":\"" + src +
         "\",\"comment\":\"" + comment + "\"}";
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

enum class Kind { Ufw, Firewalld };

// One firewall in a known state: which program, its stand-in state files.
class Backend {
 public:
  Backend(Kind kind, const fs::path& root) : kind_(kind), root_(root) {
    const bool ufw = kind == Kind::Ufw;
    dir_ = root / (ufw ? ".ufw" : ".firewalld");
    fs::create_directories(dir_);
    std::ofstream(dir_ / (ufw ? "active" : "running")).put('\n');
    fw_ = {ufw ? FirewallBackend::Ufw : FirewallBackend::Firewalld,
           (ufw ? kUfwStandin : kFirewallCmdStandin).string(),
           {}};
  }

  const Firewall& Fw() const { return fw_; }
  Kind kind() const { return kind_; }
  void Stop() { fs::remove(dir_ / (kind_ == Kind::Ufw ? "active" : "running")); }
  void Fail(const std::string& verb, const std::string& text) {
    std::ofstream(dir_ / ("fail-" + verb)) << text << "\n";
  }

  // ufw: rules given once, kept for IPv4 and IPv6 as ufw does.
  void SeedUfw(const std::vector<std::string>& rules) {
    std::string list;
    for (const std::string& r : rules) list += (list.empty() ? "" : ",") + r;
    std::ofstream(dir_ / "rules.json") << "{\"v4\":[" << list << "],\"v6\":[" << list << "]}";
  }
  // firewalld: the same zone ports, rich rules and direct rules at run time and permanent.
  void SeedFirewalld(const std::vector<std::string>& ports, const std::vector<std::string>& rich,
                     const std::vector<std::vector<std::string>>& direct) {
    auto list = [](const std::vector<std::string>& items) {
      std::string text;
      for (const std::string& i : items) text += (text.empty() ? "" : ",") + Json(i);
      return "[" + text + "]";
    };
    std::string directText;
    for (const auto& d : direct) directText += (directText.empty() ? "" : ",") + list(d);
    const std::string scope = "{\"ports\":" + list(ports) + ",\"rich\":" + list(rich) +
                              ",\"direct\":[" + directText + "]}";
    std::ofstream(dir_ / "state.json")
        << "{\"runtime\":" << scope << ",\"permanent\":" << scope << "}";
  }

  // The rules as the firewall lists them (both scopes for firewalld), for comparisons.
  std::string Listing(bool permanent = false) const {
    std::vector<std::vector<std::string>> commands;
    if (kind_ == Kind::Ufw) {
      commands = {{"status", "numbered"}};
    } else {
      for (std::vector<std::string> c : {std::vector<std::string>{"--list-ports"},
                                         {"--list-rich-rules"},
                                         {"--direct", "--get-all-rules"}}) {
        if (permanent) c.insert(c.begin(), "--permanent");
        commands.push_back(c);
      }
    }
    std::string text;
    for (auto& c : commands) {
      c.insert(c.begin(), fw_.program);
      text += platform::RunProcess(c).out;
    }
    // The stand-in's own listing calls are not what the unit asked.
    fs::remove(dir_ / "calls");
    return text;
  }
  // The commands the unit ran since the last call, minus the queries.
  std::vector<std::string> Changes() {
    std::vector<std::string> changes;
    for (const std::string& call : ReadLines(dir_ / "calls")) {
      const bool query = call.rfind("status", 0) == 0 ||
                         call.find("--list-") != std::string::npos ||
                         call.find("--get-all-rules") != std::string::npos || call == "--state";
      if (!query) changes.push_back(call);
    }
    fs::remove(dir_ / "calls");
    return changes;
  }

 private:
  Kind kind_;
  fs::path root_;
  fs::path dir_;
  Firewall fw_;
};

std::vector<std::string> Direct(const char* family, const char* proto, const char* port,
                                const char* target, const char* comment = nullptr,
                                const char* extra = nullptr) {
  std::vector<std::string> rule{family, "filter", "OUTPUT", "0", "-p", proto};
  if (extra != nullptr) {
    rule.push_back("-d");
    rule.push_back(extra);
  }
  rule.insert(rule.end(), {"--dport", port});
  if (comment != nullptr) rule.insert(rule.end(), {"-m", "comment", "--comment", comment});
  rule.insert(rule.end(), {"-j", target});
  return rule;
}

class FirewallUnit : public ::testing::Test {
 protected:
  sdr::test::TempRoot root_;
  std::vector<std::string> logged_;
  FirewallLog log_ = [this](const std::string& line) { logged_.push_back(line); };
};

// ------------------------------------------------------------------------ which rules count

TEST_F(FirewallUnit, UfwRulesThatCount) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    FirewallPorts ports;
    bool out, in;
  };
  const FirewallPorts plain{1123, 0};
  const FirewallPorts socks{1123, 1080};
  const Case cases[] = {
      {"none", {}, plain, false, false},
      {"both named",
       {Ufw("ALLOW", "OUT", "udp", "123", "Sundrel Client"),
        Ufw("ALLOW", "IN", "udp", "1123", "Sundrel Server")},
       plain,
       true,
       true},
      {"foreign names", {Ufw("ALLOW", "OUT", "udp", "123", "ntp out")}, plain, true, false},
      {"any protocol", {Ufw("ALLOW", "IN", "", "1123", "")}, plain, false, true},
      {"deny and reject",
       {Ufw("DENY", "OUT", "udp", "123", "Sundrel Client"),
        Ufw("REJECT", "IN", "udp", "1123", "Sundrel Server")},
       plain,
       false,
       false},
      {"wrong direction",
       {Ufw("ALLOW", "IN", "udp", "123", "Sundrel Client")},
       plain,
       false,
       false},
      {"other port", {Ufw("ALLOW", "IN", "udp", "123", "Sundrel Server")}, plain, false, false},
      {"tcp only", {Ufw("ALLOW", "IN", "tcp", "1123", "")}, plain, false, false},
      {"one interface", {Ufw("ALLOW", "IN", "udp", "1123", "", "lo")}, plain, false, false},
      {"one source", {Ufw("ALLOW", "IN", "udp", "1123", "", "", "10.0.0.1")}, plain, false, false},
      {"proxy without its rule", {Ufw("ALLOW", "OUT", "udp", "123", "")}, socks, false, false},
      {"proxy with its rule",
       {Ufw("ALLOW", "OUT", "udp", "123", ""), Ufw("ALLOW", "OUT", "tcp", "1080", "")},
       socks,
       true,
       false},
  };
  Backend ufw(Kind::Ufw, root_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ufw.SeedUfw(c.rules);
    EXPECT_EQ(FirewallRuleExists(ufw.Fw(), "OUT", c.ports, log_), c.out);
    EXPECT_EQ(FirewallRuleExists(ufw.Fw(), "IN", c.ports, log_), c.in);
    EXPECT_FALSE(FirewallRuleExists(ufw.Fw(), "out", c.ports, log_));  // direction words as given
  }
  EXPECT_TRUE(logged_.empty());
}

TEST_F(FirewallUnit, FirewalldRulesThatCount) {
  struct Case {
    const char* name;
    std::vector<std::string> ports;
    std::vector<std::string> rich;
    std::vector<std::vector<std::string>> direct;
    FirewallPorts settings;
    bool out, in;
  };
  const FirewallPorts plain{1123, 0};
  const FirewallPorts socks{1123, 1080};
  const Case cases[] = {
      {"none", {}, {}, {}, plain, false, false},
      {"named",
       {},
       {R"(rule port port="1123" protocol="udp" accept)"},
       {Direct("ipv4", "udp", "123", "ACCEPT", "Sundrel Client")},
       plain,
       true,
       true},
      {"foreign: zone port, family rich rule, direct rule without comment",
       {"1123/udp"},
       {},
       {Direct("ipv6", "udp", "123", "ACCEPT")},
       plain,
       true,
       true},
      {"family rich rule",
       {},
       {R"(rule family="ipv4" port port="1123" protocol="udp" accept)"},
       {},
       plain,
       false,
       true},
      {"reject and drop",
       {},
       {R"(rule port port="1123" protocol="udp" reject)"},
       {Direct("ipv4", "udp", "123", "DROP", "Sundrel Client")},
       plain,
       false,
       false},
      {"limited to a source or destination",
       {},
       {R"(rule family="ipv4" source address="10.0.0.1" port port="1123" protocol="udp" accept)"},
       {Direct("ipv4", "udp", "123", "ACCEPT", nullptr, "10.0.0.1")},
       plain,
       false,
       false},
      {"other port",
       {"123/udp"},
       {},
       {Direct("ipv4", "udp", "1123", "ACCEPT")},
       plain,
       false,
       false},
      {"proxy without its rule",
       {},
       {},
       {Direct("ipv4", "udp", "123", "ACCEPT")},
       socks,
       false,
       false},
      {"proxy with its rule",
       {},
       {},
       {Direct("ipv4", "udp", "123", "ACCEPT"), Direct("ipv4", "tcp", "1080", "ACCEPT")},
       socks,
       true,
       false},
  };
  Backend fwd(Kind::Firewalld, root_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwd.SeedFirewalld(c.ports, c.rich, c.direct);
    EXPECT_EQ(FirewallRuleExists(fwd.Fw(), "OUT", c.settings, log_), c.out);
    EXPECT_EQ(FirewallRuleExists(fwd.Fw(), "IN", c.settings, log_), c.in);
  }
  EXPECT_TRUE(logged_.empty());
}

// ------------------------------------------------------------------------ add and remove

struct AddCase {
  Kind kind;
  const char* direction;
  FirewallPorts ports;
  std::vector<std::string> commands;  // what adding to an empty firewall runs, tab-joined
};

class FirewallAddRemove : public FirewallUnit, public ::testing::WithParamInterface<AddCase> {};

TEST_P(FirewallAddRemove, AddThenRemove) {
  const AddCase& c = GetParam();
  Backend b(c.kind, root_.path());
  const std::string empty = b.Listing();
  EXPECT_FALSE(FirewallRuleExists(b.Fw(), c.direction, c.ports, log_));

  AddFirewallRule(b.Fw(), c.direction, c.ports, log_);
  EXPECT_EQ(b.Changes(), c.commands);
  EXPECT_TRUE(FirewallRuleExists(b.Fw(), c.direction, c.ports, log_));
  const std::string other = std::string(c.direction) == "IN" ? "OUT" : "IN";
  EXPECT_FALSE(FirewallRuleExists(b.Fw(), other, c.ports, log_));
  const std::string added = b.Listing();
  // Rich rules carry no name: the incoming rule of firewalld is known by its port.
  if (c.kind == Kind::Ufw || std::string(c.direction) == "OUT") {
    EXPECT_NE(added.find(FirewallRuleName(c.direction)), std::string::npos) << added;
  }
  if (c.kind == Kind::Firewalld) {
    EXPECT_EQ(b.Listing(true), added);  // and permanent too
  }

  // Adding again sets the named rule up anew: the same rules afterwards.
  AddFirewallRule(b.Fw(), c.direction, c.ports, log_);
  EXPECT_EQ(b.Listing(), added);

  RemoveFirewallRule(b.Fw(), c.direction, c.ports, log_);
  EXPECT_FALSE(FirewallRuleExists(b.Fw(), c.direction, c.ports, log_));
  EXPECT_EQ(b.Listing(), empty);
  if (c.kind == Kind::Firewalld) {
    EXPECT_EQ(b.Listing(true), empty);
  }
  EXPECT_TRUE(logged_.empty()) << logged_.front();
}

const char* const kFirewalldOut =
    "--direct\t--add-rule\t%s\tfilter\tOUTPUT\t0\t-p\t%s\t--dport\t%s\t-m\tcomment\t--comment\t"
    "Sundrel Client\t-j\tACCEPT";

std::string DirectAdd(bool permanent, const char* family, const char* proto, const char* port) {
  char text[256];
  std::snprintf(text, sizeof text, kFirewalldOut, family, proto, port);
  return (permanent ? std::string("--permanent\t") : std::string()) + text;
}

INSTANTIATE_TEST_SUITE_P(
    Backends, FirewallAddRemove,
    ::testing::Values(
        AddCase{Kind::Ufw,
                "OUT",
                {123, 0},
                {"allow\tout\tproto\tudp\tto\tany\tport\t123\tcomment\tSundrel Client"}},
        AddCase{Kind::Ufw,
                "OUT",
                {123, 1080},
                {"allow\tout\tproto\tudp\tto\tany\tport\t123\tcomment\tSundrel Client",
                 "allow\tout\tproto\ttcp\tto\tany\tport\t1080\tcomment\tSundrel Client"}},
        AddCase{Kind::Ufw,
                "IN",
                {1123, 1080},
                {"allow\tin\tproto\tudp\tto\tany\tport\t1123\tcomment\tSundrel Server"}},
        AddCase{Kind::Firewalld,
                "OUT",
                {123, 0},
                {DirectAdd(false, "ipv4", "udp", "123"), DirectAdd(false, "ipv6", "udp", "123"),
                 DirectAdd(true, "ipv4", "udp", "123"), DirectAdd(true, "ipv6", "udp", "123")}},
        AddCase{Kind::Firewalld,
                "OUT",
                {123, 1080},
                {DirectAdd(false, "ipv4", "udp", "123"), DirectAdd(false, "ipv6", "udp", "123"),
                 DirectAdd(false, "ipv4", "tcp", "1080"), DirectAdd(false, "ipv6", "tcp", "1080"),
                 DirectAdd(true, "ipv4", "udp", "123"), DirectAdd(true, "ipv6", "udp", "123"),
                 DirectAdd(true, "ipv4", "tcp", "1080"), DirectAdd(true, "ipv6", "tcp", "1080")}},
        AddCase{Kind::Firewalld,
                "IN",
                {1123, 0},
                {R"(--add-rich-rule=rule port port="1123" protocol="udp" accept)",
                 R"(--permanent	--add-rich-rule=rule port port="1123" protocol="udp" accept)"}}),
    [](const ::testing::TestParamInfo<AddCase>& param) {
      return std::string(param.param.kind == Kind::Ufw ? "ufw" : "firewalld") +
             param.param.direction + (param.param.ports.socksPort != 0 ? "Socks" : "");
    });

// A rule under a foreign name goes by its own identity; every rule of the direction goes,
// named ones at an old port too; a deny rule of someone else stays, the other side stays.
TEST_F(FirewallUnit, RemoveFindsEveryRuleOfTheDirection) {
  const FirewallPorts ports{1123, 0};
  {
    Backend ufw(Kind::Ufw, root_.path());
    ufw.SeedUfw({Ufw("ALLOW", "OUT", "udp", "123", "ntp out"), Ufw("ALLOW", "OUT", "", "123", ""),
                 Ufw("DENY", "OUT", "tcp", "25", "Sundrel Client"),
                 Ufw("DENY", "OUT", "udp", "53", "mail"),
                 Ufw("ALLOW", "IN", "udp", "1123", "Sundrel Server")});
    RemoveFirewallRule(ufw.Fw(), "OUT", ports, log_);
    // Highest number first, so that the numbers still point at the rules.
    EXPECT_EQ(ufw.Changes(),
              (std::vector<std::string>{"--force\tdelete\t8", "--force\tdelete\t7",
                                        "--force\tdelete\t6", "--force\tdelete\t3",
                                        "--force\tdelete\t2", "--force\tdelete\t1"}));
    const std::string left = ufw.Listing();
    EXPECT_EQ(left.find("ntp out"), std::string::npos) << left;
    EXPECT_EQ(left.find("Sundrel Client"), std::string::npos) << left;
    EXPECT_NE(left.find("# mail"), std::string::npos) << left;
    EXPECT_NE(left.find("Sundrel Server"), std::string::npos) << left;
    EXPECT_TRUE(FirewallRuleExists(ufw.Fw(), "IN", ports, log_));
  }
  {
    Backend fwd(Kind::Firewalld, root_.path());
    fwd.SeedFirewalld({"1123/udp", "22/tcp"},
                      {R"(rule family="ipv6" port port="1123" protocol="udp" accept)",
                       R"(rule port port="1123" protocol="udp" accept)"},
                      {Direct("ipv4", "udp", "123", "ACCEPT"),
                       Direct("ipv4", "udp", "1123", "ACCEPT", "Sundrel Client")});
    RemoveFirewallRule(fwd.Fw(), "IN", ports, log_);
    EXPECT_FALSE(FirewallRuleExists(fwd.Fw(), "IN", ports, log_));
    const std::string left = fwd.Listing() + fwd.Listing(true);
    EXPECT_EQ(left.find("1123/udp"), std::string::npos) << left;
    EXPECT_EQ(left.find("rule "), std::string::npos) << left;
    EXPECT_NE(left.find("22/tcp"), std::string::npos) << left;
    RemoveFirewallRule(fwd.Fw(), "OUT", ports, log_);
    EXPECT_EQ(fwd.Listing() + fwd.Listing(true), "22/tcp\n22/tcp\n");
  }
  EXPECT_TRUE(logged_.empty());
}

// A matching rule under another name already does the work: adding leaves it alone. A
// deny rule of the service's name does not count: adding makes an allow rule.
TEST_F(FirewallUnit, AddBesideExistingRules) {
  const FirewallPorts ports{123, 0};
  Backend ufw(Kind::Ufw, root_.path());
  ufw.SeedUfw({Ufw("ALLOW", "OUT", "udp", "123", "ntp out")});
  AddFirewallRule(ufw.Fw(), "OUT", ports, log_);
  EXPECT_TRUE(ufw.Changes().empty());

  ufw.SeedUfw({Ufw("DENY", "OUT", "udp", "123", "Sundrel Client")});
  EXPECT_FALSE(FirewallRuleExists(ufw.Fw(), "OUT", ports, log_));
  AddFirewallRule(ufw.Fw(), "OUT", ports, log_);
  EXPECT_TRUE(FirewallRuleExists(ufw.Fw(), "OUT", ports, log_));

  // The named rule of an old port is set up anew at the port of today.
  ufw.SeedUfw({Ufw("ALLOW", "IN", "udp", "123", "Sundrel Server"),
               Ufw("ALLOW", "IN", "udp", "1123", "Sundrel Server")});
  AddFirewallRule(ufw.Fw(), "IN", {1123, 0}, log_);
  const std::string listing = ufw.Listing();
  EXPECT_EQ(listing.find(" 123/udp"), std::string::npos) << listing;
  EXPECT_TRUE(FirewallRuleExists(ufw.Fw(), "IN", {1123, 0}, log_));
  EXPECT_TRUE(logged_.empty());
}

// Failures reach the user nowhere; each failed command is one line for the event log.
TEST_F(FirewallUnit, FailuresAreLogged) {
  const FirewallPorts ports{123, 1080};
  Backend ufw(Kind::Ufw, root_.path());
  ufw.Fail("allow", "ERROR: problem running iptables");
  AddFirewallRule(ufw.Fw(), "OUT", ports, log_);
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_EQ(logged_[0],
            "Firewall: ufw-standin allow out proto udp to any port 123 comment 'Sundrel Client': "
            "ERROR: problem running iptables");
  logged_.clear();
  ufw.Fail("status", "ERROR: cannot lock");
  EXPECT_FALSE(FirewallRuleExists(ufw.Fw(), "OUT", ports, log_));
  RemoveFirewallRule(ufw.Fw(), "OUT", ports, log_);
  EXPECT_EQ(logged_.size(), 2u);

  Backend fwd(Kind::Firewalld, root_.path());
  fwd.Fail("add-rich-rule", "Error: COMMAND_FAILED");
  logged_.clear();
  AddFirewallRule(fwd.Fw(), "IN", ports, log_);
  ASSERT_EQ(logged_.size(), 2u);  // at run time and permanent
  EXPECT_NE(logged_[1].find("--permanent '--add-rich-rule=rule port port=\"123\""),
            std::string::npos)
      << logged_[1];
  EXPECT_NE(logged_[1].find("Error: COMMAND_FAILED"), std::string::npos);

  // A program that does not exist.
  logged_.clear();
  const Firewall missing{FirewallBackend::Ufw, (root_.path() / "no-ufw").string(), {}};
  EXPECT_FALSE(FirewallRuleExists(missing, "IN", ports, log_));
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("No such file"), std::string::npos) << logged_[0];
}

TEST_F(FirewallUnit, Detection) {
  struct Case {
    const char* name;
    bool ufwSet, ufwActive, fwdSet, fwdRunning;
    FirewallBackend backend;
  };
  const Case cases[] = {
      {"no program (relocated root)", false, false, false, false, FirewallBackend::None},
      {"both stopped", true, false, true, false, FirewallBackend::None},
      {"ufw active", true, true, true, false, FirewallBackend::Ufw},
      {"firewalld running", true, false, true, true, FirewallBackend::Firewalld},
      {"only firewalld there", false, false, true, true, FirewallBackend::Firewalld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sdr::test::TempRoot root;
    Backend ufw(Kind::Ufw, root.path());
    Backend fwd(Kind::Firewalld, root.path());
    if (!c.ufwActive) ufw.Stop();
    if (!c.fwdRunning) fwd.Stop();
    if (c.ufwSet) setenv("SUNDREL_UFW", ufw.Fw().program.c_str(), 1);
    if (c.fwdSet) setenv("SUNDREL_FIREWALL_CMD", fwd.Fw().program.c_str(), 1);
    const Firewall found = DetectFirewall(log_);
    unsetenv("SUNDREL_UFW");
    unsetenv("SUNDREL_FIREWALL_CMD");
    EXPECT_EQ(found.backend, c.backend);
    EXPECT_EQ(found.reason.empty(), c.backend != FirewallBackend::None) << found.reason;
    if (!c.ufwSet && !c.fwdSet) {
      // Nothing was run: no program was there to ask.
      EXPECT_FALSE(fs::exists(root.path() / ".ufw/calls"));
      EXPECT_FALSE(fs::exists(root.path() / ".firewalld/calls"));
    }
  }
  EXPECT_TRUE(logged_.empty());
}

// ------------------------------------------------------------------------ the window

class FirewallWindow : public ConfigFixture {
 protected:
  void UseUfw() {
    ufw_ = std::make_unique<Backend>(Kind::Ufw, root_.path());
    setenv("SUNDREL_UFW", ufw_->Fw().program.c_str(), 1);
  }
  void TearDown() override {
    ConfigFixture::TearDown();
    unsetenv("SUNDREL_UFW");
    unsetenv("SUNDREL_FIREWALL_CMD");
  }
  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    db_->WithConnection(
        [&](store::sqlite::Connection& c) {
          auto s = c.Prepare("SELECT EVENT FROM EventLog ORDER BY ID");
          while (s.Step()) lines.push_back(s.Text(0));
        },
        false);
    return lines;
  }
  std::unique_ptr<Backend> ufw_;
};

TEST_F(FirewallWindow, NoFirewallActive) {
  // No program under the private root and none named: nothing to ask, both boxes off.
  const std::pair<int, const char*> languages[] = {{lang::kLangEnglish, "en"},
                                                   {lang::kLangJapanese, "ja"}};
  for (const auto& [language, code] : languages) {
    db_->WriteInteger("Language", language);
    form_.reset();
    for (const auto& [node, name] : {std::pair{kNodeConnection, "FirewallClient"},
                                     std::pair{kNodeOwnServer, "FirewallServer"}}) {
      Show(node);
      auto* box = Child<QCheckBox>(name);
      auto* hint = Child<QLabel>(QString(name) + "Hint");
      EXPECT_FALSE(box->isEnabled());
      EXPECT_FALSE(box->isChecked());
      EXPECT_EQ(box->text(), T(68));
      EXPECT_TRUE(hint->isVisible());
      EXPECT_NE(hint->text().indexOf("ufw"), -1);
      EXPECT_EQ(box->toolTip(), hint->text());
      QCoreApplication::processEvents();
      Screenshot(Form(), QString("firewall-none-%1-%2").arg(code, name));
    }
  }
}

TEST_F(FirewallWindow, BoxesFollowTheRulesAndTheUser) {
  UseUfw();
  ufw_->SeedUfw({Ufw("ALLOW", "OUT", "udp", "123", "ntp out")});
  db_->WriteInteger("OwnNtpServerPort", 1123);
  db_->WriteBool("UseSocks", true);
  db_->WriteString("SocksServerName", "127.0.0.1");
  db_->WriteInteger("SocksServerPort", 1080);
  db_->WriteBool("UseSocks", false);  // a proxy written down but not in use
  Writes();

  // Building the window asks nothing; a page asks when it is first shown, and only asks.
  Form();
  EXPECT_FALSE(fs::exists(root_.path() / ".ufw/calls"));
  Show(kNodeConnection);
  auto* out = Child<QCheckBox>("FirewallClient");
  auto* in = Child<QCheckBox>("FirewallServer");
  EXPECT_TRUE(out->isEnabled());
  EXPECT_TRUE(out->isChecked());
  EXPECT_FALSE(Child<QLabel>("FirewallClientHint")->isVisible());
  Show(kNodeOwnServer);
  EXPECT_TRUE(in->isEnabled());
  EXPECT_FALSE(in->isChecked());
  Show(kNodeConnection);  // looked at once only
  EXPECT_EQ(ReadLines(root_.path() / ".ufw/calls"),
            (std::vector<std::string>{"status", "status\tnumbered", "status\tnumbered"}));
  fs::remove(root_.path() / ".ufw/calls");
  EXPECT_TRUE(Writes().empty());
  Screenshot(Form(), "firewall-ufw-en-connection");

  // The user: incoming on, outgoing off; the boxes keep what the user gave them.
  Show(kNodeOwnServer);
  Screenshot(Form(), "firewall-ufw-en-ownserver");
  in->click();
  EXPECT_TRUE(in->isChecked());
  EXPECT_EQ(ufw_->Changes(), (std::vector<std::string>{"allow\tin\tproto\tudp\tto\tany\tport\t"
                                                       "1123\tcomment\tSundrel Server"}));
  Show(kNodeConnection);
  out->click();
  EXPECT_FALSE(out->isChecked());
  EXPECT_EQ(ufw_->Changes(),
            (std::vector<std::string>{"--force\tdelete\t3", "--force\tdelete\t1"}));
  const std::string listing = ufw_->Listing();
  EXPECT_EQ(listing.find("OUT"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1123/udp"), std::string::npos) << listing;

  // A failing ufw: the box stays as clicked, one event-log line per failed command.
  ufw_->Fail("allow", "ERROR: problem running iptables");
  out->click();
  EXPECT_TRUE(out->isChecked());
  EXPECT_EQ(Box("ErrorBox"), nullptr);
  const std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "Firewall: ufw-standin allow out proto udp to any port 123 comment 'Sundrel Client': "
            "ERROR: problem running iptables");
  // Settings untouched by all of it; the event log keeps the time of its last line.
  for (const Write& w : Writes()) EXPECT_EQ(w.name, "LastEventLogTime");
}

// Japanese texts on the two boxes with a firewall active.
TEST_F(FirewallWindow, ScreenshotsJapanese) {
  UseUfw();
  ufw_->SeedUfw({Ufw("ALLOW", "IN", "udp", "123", "Sundrel Server")});
  db_->WriteInteger("Language", lang::kLangJapanese);
  Show(kNodeConnection);
  QCoreApplication::processEvents();
  Screenshot(Form(), "firewall-ufw-ja-connection");
  EXPECT_EQ(Child<QCheckBox>("FirewallClient")->text(), T(68));
  Show(kNodeOwnServer);
  QCoreApplication::processEvents();
  EXPECT_TRUE(Child<QCheckBox>("FirewallServer")->isChecked());
  Screenshot(Form(), "firewall-ufw-ja-ownserver");
  EXPECT_TRUE(ufw_->Changes().empty());
}

// `SdrService --set KEY=VALUE` on this root: a second process changing the stored port.
int SetByCommandLine(const std::string& assignment) {
  sdr::test::ChildApp tool(SDR_SERVICE_BINARY, {"--set", assignment}, {});
  return tool.Finish();
}

// The own server's exception with the port: typed in the window, the rule moves (once,
// to the port the typing ends on); changed by the command line, the firewall is left
// alone and the box shows that no rule covers the new port. `fw` is the firewall the
// window finds.
void ExceptionFollowsThePort(ConfigFixture& t, const Firewall& fw) {
  const auto covered = [&fw](int port) { return FirewallRuleExists(fw, "IN", {port, 0}); };
  t.db_->WriteInteger("OwnNtpServerPort", 123);
  t.Show(kNodeOwnServer);
  auto* box = t.Child<QCheckBox>("FirewallServer");
  auto* port = t.Child<QSpinBox>("OwnNtpServerPort");
  ASSERT_TRUE(box->isEnabled());
  box->click();
  ASSERT_TRUE(covered(123));
  ASSERT_TRUE(box->isChecked());

  port->setFocus();
  QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(port, "12300");
  ASSERT_EQ(t.db_->ReadInteger("OwnNtpServerPort", -1), 12300);
  EXPECT_TRUE(ConfigFixture::Until([&] { return covered(12300); }, 30)) << "the rule moved";
  EXPECT_FALSE(covered(123)) << "the old port is closed";
  for (const int typed : {1, 12, 1230}) EXPECT_FALSE(covered(typed)) << typed;
  EXPECT_TRUE(box->isChecked());
  ConfigFixture::Screenshot(t.Form(), "firewall-port-moved");

  // Elsewhere: the box no longer claims a rule the port does not have.
  ASSERT_EQ(SetByCommandLine("OwnNtpServerPort=4123"), 0);
  EXPECT_TRUE(ConfigFixture::Until([&] { return !box->isChecked(); }, 30));
  EXPECT_EQ(port->value(), 4123);
  EXPECT_FALSE(covered(4123));
  EXPECT_TRUE(covered(12300)) << "a change elsewhere leaves the firewall alone";
  // Leaving the page and coming back keeps what is true.
  t.Show(kNodeConnection);
  t.Show(kNodeOwnServer);
  EXPECT_FALSE(box->isChecked());
  ConfigFixture::Screenshot(t.Form(), "firewall-port-changed-elsewhere");
  // The user ticks the box again: the exception covers the port shown.
  box->click();
  EXPECT_TRUE(covered(4123));
  EXPECT_TRUE(box->isChecked());
}

TEST_F(FirewallWindow, ExceptionFollowsThePortWithUfwStandin) {
  UseUfw();
  ExceptionFollowsThePort(*this, ufw_->Fw());
  // Moved once: the ports typed on the way were never opened.
  const std::vector<std::string> changes = ufw_->Changes();
  EXPECT_EQ(std::count_if(changes.begin(), changes.end(),
                          [](const std::string& c) { return c.rfind("allow", 0) == 0; }),
            3)
      << "123, 12300, 4123";
}

TEST_F(FirewallUnit, MoveKeepsToTheRuleThatWasThere) {
  struct Case {
    const char* name;
    std::vector<std::string> seeded;
    FirewallPorts from, to;
    bool covered;      // the answer: a rule lets `to` through
    std::size_t adds;  // allow commands run
  };
  const Case cases[] = {
      {"named rule moves",
       {Ufw("ALLOW", "IN", "udp", "123", "Sundrel Server")},
       {123, 0},
       {12300, 0},
       true,
       1},
      {"rule under another name moves",
       {Ufw("ALLOW", "IN", "udp", "123", "ntp")},
       {123, 0},
       {12300, 0},
       true,
       1},
      {"no rule: nothing opened", {}, {123, 0}, {12300, 0}, false, 0},
      {"same port: nothing done",
       {Ufw("ALLOW", "IN", "udp", "123", "Sundrel Server")},
       {123, 1080},
       {123, 0},
       true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend ufw(Kind::Ufw, root_.path());
    ufw.SeedUfw(c.seeded);
    EXPECT_EQ(MoveFirewallRule(ufw.Fw(), "IN", c.from, c.to, log_), c.covered);
    const std::vector<std::string> changes = ufw.Changes();
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count_if(changes.begin(), changes.end(),
                                [](const std::string& x) { return x.rfind("allow", 0) == 0; })),
              c.adds);
    if (c.adds > 0) {
      EXPECT_FALSE(FirewallRuleExists(ufw.Fw(), "IN", c.from, log_));
    }
  }
  // Outgoing: the proxy's port changes, the rule follows it and keeps port 123.
  Backend ufw(Kind::Ufw, root_.path());
  ufw.SeedUfw({Ufw("ALLOW", "OUT", "udp", "123", "Sundrel Client"),
               Ufw("ALLOW", "OUT", "tcp", "1080", "Sundrel Client")});
  EXPECT_TRUE(MoveFirewallRule(ufw.Fw(), "OUT", {123, 1080}, {123, 9050}, log_));
  EXPECT_FALSE(FirewallRuleExists(ufw.Fw(), "OUT", {123, 1080}, log_));
  EXPECT_TRUE(FirewallRuleExists(ufw.Fw(), "OUT", {123, 0}, log_));
  EXPECT_TRUE(logged_.empty());
}

// ------------------------------------------------------------------------ the real ufw

// Runs inside new network and mount namespaces: the ufw state is a private copy bound
// over /etc/ufw, and the rules land in the namespace's own netfilter tables.
void RealUfwSetUp(const fs::path& work) {
  std::ofstream(work / "started").put('\n');
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << errno;
  ASSERT_EQ(::mount((work / "etc-ufw").c_str(), "/etc/ufw", nullptr, MS_BIND, nullptr), 0) << errno;
  setenv("SUNDREL_UFW", "/usr/sbin/ufw", 1);
  const platform::ProcessResult enable =
      platform::RunProcess({"/usr/sbin/ufw", "--force", "enable"}, std::chrono::seconds(60));
  ASSERT_TRUE(enable.Succeeded()) << enable.FailureText();
}

// What adding and removing do to the real ufw's rules.
void RealUfwRules() {
  std::vector<std::string> logged;
  const FirewallLog log = [&](const std::string& line) { logged.push_back(line); };
  const Firewall fw = DetectFirewall(log);
  ASSERT_EQ(fw.backend, FirewallBackend::Ufw) << fw.reason;
  auto ufw = [](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ufw");
    const platform::ProcessResult r = platform::RunProcess(args, std::chrono::seconds(60));
    EXPECT_TRUE(r.Succeeded()) << r.FailureText();
    return r.out;
  };
  const FirewallPorts ports{1123, 1080};

  for (const char* direction : {"IN", "OUT"}) {
    SCOPED_TRACE(direction);
    EXPECT_FALSE(FirewallRuleExists(fw, direction, ports, log));
    AddFirewallRule(fw, direction, ports, log);
    EXPECT_TRUE(FirewallRuleExists(fw, direction, ports, log));
    AddFirewallRule(fw, direction, ports, log);  // set up anew
    EXPECT_TRUE(FirewallRuleExists(fw, direction, ports, log));
  }
  std::string listing = ufw({"status", "numbered"});
  EXPECT_NE(listing.find("# Sundrel Client"), std::string::npos) << listing;
  EXPECT_NE(listing.find("# Sundrel Server"), std::string::npos) << listing;
  for (const char* direction : {"IN", "OUT"}) RemoveFirewallRule(fw, direction, ports, log);
  listing = ufw({"status", "numbered"});
  EXPECT_EQ(listing.find("ALLOW"), std::string::npos) << listing;

  // Someone else's rules: a foreign name, a second rule for both protocols; a deny rule.
  ufw({"allow", "out", "proto", "udp", "to", "any", "port", "123", "comment", "ntp out"});
  ufw({"allow", "out", "123"});
  ufw({"deny", "in", "proto", "udp", "to", "any", "port", "1123", "comment", "Sundrel Server"});
  EXPECT_TRUE(FirewallRuleExists(fw, "OUT", {1123, 0}, log));
  EXPECT_FALSE(FirewallRuleExists(fw, "IN", ports, log));
  RemoveFirewallRule(fw, "OUT", ports, log);
  listing = ufw({"status", "numbered"});
  EXPECT_EQ(listing.find("OUT"), std::string::npos) << listing;
  AddFirewallRule(fw, "IN", ports, log);  // ufw turns the deny rule into an allow rule
  EXPECT_TRUE(FirewallRuleExists(fw, "IN", ports, log));
  RemoveFirewallRule(fw, "IN", ports, log);
  listing = ufw({"status", "numbered"});
  EXPECT_EQ(listing.find("1123"), std::string::npos) << listing;
  EXPECT_TRUE(logged.empty()) << logged.front();
}

// The firewall tests with the real ufw run in a copy of this program inside new network
// and mount namespaces: Inside, where the test goes on; Ran, outside, after the copy ran
// the test; Skip when the machine has no such namespaces.
enum class Namespace { Inside, Ran, Skip };

Namespace InPrivateNamespace(const char* test, std::string& skip) {
  if (const char* inner = std::getenv("SDR_FIREWALL_NAMESPACE")) {
    RealUfwSetUp(inner);
    return Namespace::Inside;
  }
  skip = ::geteuid() != 0                          ? "a private network namespace needs root"
         : ::access("/usr/sbin/ufw", X_OK) != 0    ? "ufw is not installed"
         : ::access("/usr/bin/unshare", X_OK) != 0 ? "unshare is not installed"
                                                   : "";
  if (!skip.empty()) return Namespace::Skip;
  const sdr::test::TempRoot root;
  const fs::path work = root.path();
  fs::copy("/etc/ufw", work / "etc-ufw", fs::copy_options::recursive);
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    ADD_FAILURE() << "no path of this program";
    return Namespace::Ran;
  }
  setenv("SDR_FIREWALL_NAMESPACE", work.c_str(), 1);
  const platform::ProcessResult r = platform::RunProcess(
      {"/usr/bin/unshare", "--net", "--mount", self, std::string("--gtest_filter=") + test},
      std::chrono::minutes(4));
  unsetenv("SDR_FIREWALL_NAMESPACE");
  if (!fs::exists(work / "started")) {
    skip = "no private network namespace here: " + r.FailureText();
    return Namespace::Skip;
  }
  EXPECT_TRUE(r.Succeeded()) << r.out << r.err;
  return Namespace::Ran;
}

#define SDR_IN_PRIVATE_NAMESPACE(test)                      \
  do {                                                      \
    std::string skip;                                       \
    const Namespace where = InPrivateNamespace(test, skip); \
    if (where == Namespace::Skip) GTEST_SKIP() << skip;     \
    if (where == Namespace::Ran) return;                    \
  } while (false)

class FirewallRealUfw : public FirewallWindow {};

TEST_F(FirewallRealUfw, InPrivateNetworkNamespace) {
  SDR_IN_PRIVATE_NAMESPACE("FirewallRealUfw.InPrivateNetworkNamespace");
  RealUfwRules();
}

TEST_F(FirewallRealUfw, WindowMovesTheExceptionWithThePort) {
  SDR_IN_PRIVATE_NAMESPACE("FirewallRealUfw.WindowMovesTheExceptionWithThePort");
  const Firewall fw = DetectFirewall();
  ASSERT_EQ(fw.backend, FirewallBackend::Ufw) << fw.reason;
  ExceptionFollowsThePort(*this, fw);
  for (const std::string& event : Events())
    EXPECT_EQ(event.rfind("Firewall", 0), std::string::npos) << event;
}

}  // namespace
}  // namespace sdr::config::test
