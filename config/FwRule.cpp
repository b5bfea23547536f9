/*
 * Detects whether firewalld or ufw is active, then reads, adds, removes or moves the service's
 * allow rules by running that firewall's command-line program. Each public call first turns the
 * direction and ports into a list of wanted protocol/port pairs. It then lists the current rules
 * by parsing the program's text output and decides from that list what to delete and what to add.
 * ufw rules are deleted by the numbers of the listing just read, so deletions always follow a
 * fresh listing. firewalld is handled once for the run-time scope and once for the permanent one,
 * each listed and changed on its own. Every command goes through Run, which puts the program path
 * found by DetectFirewall first and sends each failure to the log callback.
 */
#include "config/FwRule.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <vector>

#include "common/Paths.h"
#include "platform/ProcessRunner.h"

namespace sdr::config {
namespace {

// Every command, including the detection queries, gets this limit in RunProcess.
constexpr std::chrono::milliseconds kCommandLimit{5000};
constexpr int kNtpPort = 123;

using Args = std::vector<std::string>;

// One port and protocol a rule set must let through.
struct Want {
  std::string proto;  // "udp" or "tcp"
  int port;
};

// Only the exact upper-case texts count. Every public entry point except FirewallPortsDiffer calls
// Known first and does nothing, or returns false, for any other text.
bool Outgoing(std::string_view direction) {
  return direction == "OUT";
}
bool Known(std::string_view direction) {
  return direction == "OUT" || direction == "IN";
}

// Any direction other than "IN" is treated as outgoing here, so callers check Known first.
// Example: IN with ownServerPort 1123 gives {udp 1123}; OUT with socksPort 1080 gives {udp 123,
// tcp 1080}; OUT with socksPort 0 gives only {udp 123}. The list is never empty.
std::vector<Want> Wanted(std::string_view direction, const FirewallPorts& ports) {
  if (direction == "IN") return {{"udp", ports.ownServerPort}};
  std::vector<Want> wants{{"udp", kNtpPort}};
  if (ports.socksPort > 0) wants.push_back({"tcp", ports.socksPort});
  return wants;
}

// Text of only whitespace gives an empty string. Example: "  ALLOW \n" gives "ALLOW".
std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// Splits on '\n' and trims each piece, so "\r\n" endings lose their '\r' and blank lines are
// dropped. A final '\n' adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trimmed(std::string_view(text).substr(pos, end - pos));
    if (!line.empty()) lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// Builds the log text only. The program appears by its file name, and arguments containing a space
// are put in single quotes, e.g. "ufw allow comment 'Sundrel Client'". argv must not be empty; Run
// always inserts the program first.
std::string Joined(const Args& argv) {
  std::string text = std::filesystem::path(argv.front()).filename().string();
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const bool quote = argv[i].find(' ') != std::string::npos;
    text += quote ? " '" + argv[i] + "'" : " " + argv[i];
  }
  return text;
}

// Runs one command; a failure becomes one event-log line and an empty result.
std::optional<std::string> Run(const Firewall& fw, Args args, const FirewallLog& log) {
  args.insert(args.begin(), fw.program);
  const platform::ProcessResult r = platform::RunProcess(args, kCommandLimit);
  // A success with no output gives an empty string, not nullopt, so callers can tell "nothing
  // listed" from "command failed".
  if (r.Succeeded()) return r.out;
  if (log) log("Firewall: " + Joined(args) + ": " + r.FailureText());
  return std::nullopt;
}

// A set, non-empty variable replaces the fixed path entirely. A relative value sets reason; an
// absolute but non-executable one returns empty without a reason, so DetectFirewall falls back to
// its general message. reason is only ever written, so one string shared by both calls keeps the
// last message set.
std::string FindProgram(const char* variable, const char* fixed, std::string& reason) {
  const char* configured = std::getenv(variable);
  if (configured != nullptr && *configured != '\0') {
    if (configured[0] != '/') {
      reason = std::string(variable) + " is not an absolute path";
      return {};
    }
    return ::access(configured, X_OK) == 0 ? std::string(configured) : std::string();
  }
  // A relocated root is a test or a demo: the system's firewall is never touched there.
  if (paths::Root() != "/") return {};
  return ::access(fixed, X_OK) == 0 ? std::string(fixed) : std::string();
}

// ------------------------------------------------------------------------------ ufw

struct UfwRule {
  // The bracketed position ufw prints. ufw deletes a rule by this number.
  int number = 0;
  std::string to;      // without "(v6)"
  std::string action;  // ALLOW, DENY, REJECT, LIMIT
  std::string dir;     // IN, OUT, FWD
  std::string from;    // without "(v6)" and "(out)"
  std::string comment;
};

// Removes only the first " (v6)" and trims, e.g. "123/udp (v6)" gives "123/udp".
std::string WithoutV6(std::string text) {
  static const std::string v6 = " (v6)";
  const auto at = text.find(v6);
  if (at != std::string::npos) text.erase(at, v6.size());
  return Trimmed(text);
}

// `ufw status numbered`:
//   [ 1] 123/udp                    ALLOW OUT   Anywhere                   (out) # Sundrel Client
//   [ 7] 123/udp (v6)               ALLOW IN    Anywhere (v6)              # Sundrel Server
std::vector<UfwRule> ParseUfw(const std::string& out) {
  // The lazy destination group stops before the first action word. Header, separator and status
  // lines do not match and are skipped. Example: "[ 7] 123/udp (v6)  ALLOW IN  Anywhere (v6)  #
  // Sundrel Server" gives number 7, to "123/udp", ALLOW, IN, comment "Sundrel Server" and from
  // "Anywhere".
  static const std::regex line(
      R"(^\[\s*(\d+)\]\s+(.*?)\s+(ALLOW|DENY|REJECT|LIMIT)\s+(IN|OUT|FWD)\s+(.*)$)");
  std::vector<UfwRule> rules;
  for (const std::string& text : Lines(out)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    UfwRule rule;
    rule.number = std::atoi(m[1].str().c_str());
    rule.to = WithoutV6(m[2].str());
    rule.action = m[3].str();
    rule.dir = m[4].str();
    std::string rest = m[5].str();
    // The first '#' separates the comment; any later '#' stays in the comment text.
    const auto hash = rest.find('#');
    if (hash != std::string::npos) {
      rule.comment = Trimmed(std::string_view(rest).substr(hash + 1));
      rest.erase(hash);
    }
    rest = Trimmed(rest);
    // An outgoing rule's source reads "Anywhere (out)" or "Anywhere (v6) (out)". "(out)" is cut
    // first, then WithoutV6 leaves "Anywhere".
    static const std::string outMark = "(out)";
    if (rest.size() >= outMark.size() &&
        rest.compare(rest.size() - outMark.size(), outMark.size(), outMark) == 0) {
      rest.erase(rest.size() - outMark.size());
    }
    rule.from = WithoutV6(rest);
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Both "123" (either protocol) and "123/udp" match udp 123. The source must be exactly "Anywhere",
// so a rule limited to an address or interface does not count.
bool UfwMatches(const UfwRule& rule, std::string_view direction, const Want& want) {
  const std::string port = std::to_string(want.port);
  return rule.action == "ALLOW" && rule.dir == direction && rule.from == "Anywhere" &&
         (rule.to == port || rule.to == port + "/" + want.proto);
}

// ok stays false when the listing command failed, which callers treat as "cannot tell" rather than
// "no rules".
struct UfwState {
  bool ok = false;
  std::vector<UfwRule> rules;
};

UfwState UfwList(const Firewall& fw, const FirewallLog& log) {
  UfwState state;
  const std::optional<std::string> out = Run(fw, {"status", "numbered"}, log);
  if (!out) return state;
  state.ok = true;
  state.rules = ParseUfw(*out);
  return state;
}

// Each wanted pair needs at least one matching rule of its own; one rule may serve several pairs.
bool UfwExists(const std::vector<UfwRule>& rules, std::string_view direction,
               const std::vector<Want>& wants) {
  return std::all_of(wants.begin(), wants.end(), [&](const Want& want) {
    return std::any_of(rules.begin(), rules.end(),
                       [&](const UfwRule& r) { return UfwMatches(r, direction, want); });
  });
}

// Takes the numbers by value to sort a copy. Example: {3, 5, 5} runs "delete 5" then "delete 3";
// deleting 3 first would turn the old 5 into 4. "--force" makes ufw skip its confirmation
// question.
void UfwDelete(const Firewall& fw, std::vector<int> numbers, const FirewallLog& log) {
  // Numbers after a deleted rule move up: the highest goes first.
  std::sort(numbers.begin(), numbers.end(), std::greater<>());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (const int n : numbers) Run(fw, {"--force", "delete", std::to_string(n)}, log);
}

// Runs one ufw command per wanted pair, each tagged with the direction's rule name as comment.
// That comment is what later identifies the rule as named.
void UfwAdd(const Firewall& fw, std::string_view direction, const std::vector<Want>& wants,
            const FirewallLog& log) {
  const std::string dir = Outgoing(direction) ? "out" : "in";
  for (const Want& want : wants) {
    Run(fw,
        {"allow", dir, "proto", want.proto, "to", "any", "port", std::to_string(want.port),
         "comment", FirewallRuleName(direction)},
        log);
  }
}

// ------------------------------------------------------------------------------ firewalld

// firewall-cmd prints direct rules with their arguments quoted as a shell would read them.
std::vector<std::string> ShellWords(const std::string& text) {
  // Single quotes keep everything literally; double quotes honour a backslash escape; an unquoted
  // backslash takes the next character as is; spaces and tabs separate words. inWord lets an empty
  // quoted '' become an empty word. An unclosed quote runs to the end of the text and still yields
  // its word.
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < text.size()) {
        word += text[++i];
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

struct DirectRule {
  // The full word list is kept so that a removal can pass back exactly what firewalld listed.
  std::vector<std::string> words;  // ipv table chain priority args...
  std::string proto, dport, target, comment;
  bool plain = true;  // no selector besides protocol, port and comment
};

std::optional<DirectRule> ParseDirect(const std::string& line) {
  DirectRule rule;
  rule.words = ShellWords(line);
  if (rule.words.size() < 4) return std::nullopt;
  for (std::size_t i = 4; i < rule.words.size(); ++i) {
    const std::string& w = rule.words[i];
    const bool hasNext = i + 1 < rule.words.size();
    const std::string next = hasNext ? rule.words[i + 1] : std::string();
    if ((w == "-p" || w == "--protocol") && hasNext) {
      rule.proto = next;
    } else if ((w == "--dport" || w == "--destination-port") && hasNext) {
      rule.dport = next;
    } else if ((w == "-j" || w == "--jump") && hasNext) {
      rule.target = next;
    } else if (w == "--comment" && hasNext) {
      rule.comment = next;
    } else if ((w == "-m" || w == "--match") && hasNext &&
               (next == "comment" || next == "udp" || next == "tcp")) {
      // the matches that go with the port and the comment
    } else {
      rule.plain = false;
      continue;
    }
    ++i;
  }
  return rule;
}

// ParseDirect guarantees at least four words, so the indexes are in range.
bool DirectOutput(const DirectRule& r) {
  return (r.words[0] == "ipv4" || r.words[0] == "ipv6") && r.words[1] == "filter" &&
         r.words[2] == "OUTPUT";
}

// Only a plain ACCEPT rule counts, so a rule that also filters by source or interface never
// satisfies a wanted pair.
bool DirectMatches(const DirectRule& r, const Want& want) {
  return DirectOutput(r) && r.plain && r.target == "ACCEPT" && r.proto == want.proto &&
         r.dport == std::to_string(want.port);
}

// The incoming rule as this program writes it; firewalld lists rich rules in this form.
std::string RichRule(const Want& want) {
  // Example: udp 1123 gives rule port port="1123" protocol="udp" accept. FirewalldNamed and
  // FirewalldDelete compare against this exact text, so a rich rule written in any other form is
  // never treated as named.
  return "rule port port=\"" + std::to_string(want.port) + "\" protocol=\"" + want.proto +
         "\" accept";
}

// The whole line must match, so a rich rule with a source, a log clause or another action does not
// count. An optional family clause is accepted.
bool RichMatches(const std::string& rule, const Want& want) {
  static const std::regex form(
      R"re(^rule(?: family="ipv[46]")? port port="(\d+)" protocol="(udp|tcp)" accept$)re");
  std::smatch m;
  return std::regex_match(rule, m, form) && m[1].str() == std::to_string(want.port) &&
         m[2].str() == want.proto;
}

// What firewalld holds in one scope: at run time or in the permanent configuration.
struct FirewalldScope {
  // ok is false when any listing needed for the direction failed; incoming needs both the port and
  // the rich-rule listing.
  bool ok = false;
  std::vector<std::string> ports;  // "123/udp"
  std::vector<std::string> rich;
  std::vector<DirectRule> direct;
};

Args Scoped(bool permanent, Args args) {
  if (permanent) args.insert(args.begin(), "--permanent");
  return args;
}

// Lists only what the direction uses: direct rules for outgoing; zone ports and rich rules for
// incoming. Zone ports come space-separated, hence the split with ShellWords.
FirewalldScope FirewalldList(const Firewall& fw, std::string_view direction, bool permanent,
                             const FirewallLog& log) {
  FirewalldScope scope;
  if (Outgoing(direction)) {
    const auto out = Run(fw, Scoped(permanent, {"--direct", "--get-all-rules"}), log);
    if (!out) return scope;
    for (const std::string& line : Lines(*out)) {
      if (auto rule = ParseDirect(line)) scope.direct.push_back(std::move(*rule));
    }
  } else {
    const auto ports = Run(fw, Scoped(permanent, {"--list-ports"}), log);
    const auto rich = Run(fw, Scoped(permanent, {"--list-rich-rules"}), log);
    if (!ports || !rich) return scope;
    for (const std::string& line : Lines(*ports)) {
      for (std::string& word : ShellWords(line)) scope.ports.push_back(std::move(word));
    }
    scope.rich = Lines(*rich);
  }
  scope.ok = true;
  return scope;
}

// For outgoing, a single plain ACCEPT rule in either family, ipv4 or ipv6, satisfies a pair. For
// incoming, either the zone port "N/proto" or a matching rich rule does.
bool FirewalldExists(const FirewalldScope& s, std::string_view direction,
                     const std::vector<Want>& wants) {
  return std::all_of(wants.begin(), wants.end(), [&](const Want& want) {
    if (Outgoing(direction)) {
      return std::any_of(s.direct.begin(), s.direct.end(),
                         [&](const DirectRule& r) { return DirectMatches(r, want); });
    }
    const std::string port = std::to_string(want.port) + "/" + want.proto;
    return std::find(s.ports.begin(), s.ports.end(), port) != s.ports.end() ||
           std::any_of(s.rich.begin(), s.rich.end(),
                       [&](const std::string& r) { return RichMatches(r, want); });
  });
}

// The rules of a scope that carry the service's name: direct rules with its comment; for
// the incoming side (rich rules have no name) the rich rule exactly as this program adds it.
bool FirewalldNamed(const FirewalldScope& s, std::string_view direction,
                    const std::vector<Want>& wants) {
  if (Outgoing(direction)) {
    return std::any_of(s.direct.begin(), s.direct.end(), [&](const DirectRule& r) {
      return DirectOutput(r) && r.comment == FirewallRuleName(direction);
    });
  }
  // The incoming name test depends on the current wants, so a rich rule for another port is not
  // counted as named here.
  return std::any_of(s.rich.begin(), s.rich.end(), [&](const std::string& r) {
    return std::any_of(wants.begin(), wants.end(),
                       [&](const Want& want) { return r == RichRule(want); });
  });
}

// Deletes from one scope; `all`: every matching rule, else only the named ones.
void FirewalldDelete(const Firewall& fw, const FirewalldScope& s, std::string_view direction,
                     const std::vector<Want>& wants, bool all, bool permanent,
                     const FirewallLog& log) {
  auto matchesAny = [&](auto&& match) { return std::any_of(wants.begin(), wants.end(), match); };
  if (Outgoing(direction)) {
    // A named rule is removed whatever its port; with all set, matching unnamed rules go too. The
    // listed words are passed back unchanged so firewalld finds the same rule.
    for (const DirectRule& r : s.direct) {
      const bool named = DirectOutput(r) && r.comment == FirewallRuleName(direction);
      const bool match = matchesAny([&](const Want& w) { return DirectMatches(r, w); });
      if (!(named || (all && match))) continue;
      Args args{"--direct", "--remove-rule"};
      args.insert(args.end(), r.words.begin(), r.words.end());
      Run(fw, Scoped(permanent, args), log);
    }
    return;
  }
  for (const std::string& r : s.rich) {
    const bool named = matchesAny([&](const Want& w) { return r == RichRule(w); });
    const bool match = matchesAny([&](const Want& w) { return RichMatches(r, w); });
    if (named || (all && match)) Run(fw, Scoped(permanent, {"--remove-rich-rule=" + r}), log);
  }
  // Zone ports carry no name, so only a full removal, all = true, touches them. The refresh in
  // AddFirewallRule leaves them in place.
  if (!all) return;
  for (const std::string& p : s.ports) {
    if (matchesAny([&](const Want& w) { return p == std::to_string(w.port) + "/" + w.proto; })) {
      Run(fw, Scoped(permanent, {"--remove-port=" + p}), log);
    }
  }
}

// Incoming: one rich rule per pair. Outgoing: two direct rules per pair at priority 0, one per
// family. Example: OUT with socksPort 1080 runs four commands.
void FirewalldAdd(const Firewall& fw, std::string_view direction, const std::vector<Want>& wants,
                  bool permanent, const FirewallLog& log) {
  for (const Want& want : wants) {
    if (!Outgoing(direction)) {
      Run(fw, Scoped(permanent, {"--add-rich-rule=" + RichRule(want)}), log);
      continue;
    }
    for (const char* family : {"ipv4", "ipv6"}) {
      Run(fw,
          Scoped(permanent, {"--direct", "--add-rule", family, "filter", "OUTPUT", "0", "-p",
                             want.proto, "--dport", std::to_string(want.port), "-m", "comment",
                             "--comment", FirewallRuleName(direction), "-j", "ACCEPT"}),
          log);
    }
  }
}

}  // namespace

// The same name serves as the ufw comment and the direct-rule comment. Changing it stops existing
// rules from being recognised as named.
std::string FirewallRuleName(std::string_view direction) {
  if (direction == "OUT") return "Sundrel Client";
  if (direction == "IN") return "Sundrel Server";
  return {};
}

// firewalld wins when both are present and active. Only an exact "running" after trimming, or a
// line exactly "Status: active", counts; any other answer falls through.
Firewall DetectFirewall(const FirewallLog& log) {
  Firewall fw;
  std::string reason;
  const std::string firewallCmd =
      FindProgram("SUNDREL_FIREWALL_CMD", "/usr/bin/firewall-cmd", reason);
  const std::string ufw = FindProgram("SUNDREL_UFW", "/usr/sbin/ufw", reason);
  auto ask = [&](const std::string& program, Args args) {
    args.insert(args.begin(), program);
    const platform::ProcessResult r = platform::RunProcess(args, kCommandLimit);
    // "not running" or "inactive" is an answer; only a program that did not answer is logged.
    if ((r.startError != 0 || r.timedOut || !r.exited) && log) {
      log("Firewall: " + Joined(args) + ": " + r.FailureText());
    }
    return r.out;
  };
  if (!firewallCmd.empty() && Trimmed(ask(firewallCmd, {"--state"})) == "running") {
    return {FirewallBackend::Firewalld, firewallCmd, {}};
  }
  if (!ufw.empty()) {
    for (const std::string& line : Lines(ask(ufw, {"status"}))) {
      if (line == "Status: active") return {FirewallBackend::Ufw, ufw, {}};
    }
  }
  // A reason from FindProgram, such as a relative variable path, is kept over these general texts.
  // Example: neither program found gives "not installed"; one found but inactive gives "not
  // active".
  if (reason.empty()) {
    reason = firewallCmd.empty() && ufw.empty() ? "neither ufw nor firewalld is installed"
                                                : "neither ufw nor firewalld is active";
  }
  fw.reason = reason;
  return fw;
}

bool FirewallRuleExists(const Firewall& fw, std::string_view direction, const FirewallPorts& ports,
                        const FirewallLog& log) {
  if (!Known(direction)) return false;
  const std::vector<Want> wants = Wanted(direction, ports);
  switch (fw.backend) {
    case FirewallBackend::Ufw: {
      const UfwState state = UfwList(fw, log);
      return state.ok && UfwExists(state.rules, direction, wants);
    }
    case FirewallBackend::Firewalld: {
      // Only the run-time scope is asked, so a rule present only in the permanent configuration
      // reports false.
      const FirewalldScope scope = FirewalldList(fw, direction, false, log);
      return scope.ok && FirewalldExists(scope, direction, wants);
    }
    case FirewallBackend::None:
      break;
  }
  return false;
}

void AddFirewallRule(const Firewall& fw, std::string_view direction, const FirewallPorts& ports,
                     const FirewallLog& log) {
  if (!Known(direction)) return;
  const std::vector<Want> wants = Wanted(direction, ports);
  switch (fw.backend) {
    case FirewallBackend::Ufw: {
      const UfwState state = UfwList(fw, log);
      // A failed listing adds nothing, since the rule numbers and present rules are unknown.
      if (!state.ok) return;
      if (UfwExists(state.rules, direction, wants)) {
        // Set up anew in full: the named rules go and come back complete. A matching
        // rule under another name does the work already and stays as it is.
        std::vector<int> named;
        for (const UfwRule& r : state.rules) {
          if (r.dir == direction && r.comment == FirewallRuleName(direction)) {
            named.push_back(r.number);
          }
        }
        // A complete set exists but none carries the name: it is left as it is and nothing is
        // added.
        if (named.empty()) return;
        UfwDelete(fw, named, log);
      }
      // Also reached when the wanted pairs are not all covered; then no deletion happens, and
      // every pair is added.
      UfwAdd(fw, direction, wants, log);
      return;
    }
    case FirewallBackend::Firewalld:
      // Run-time first, then permanent. A failed listing skips only that scope.
      for (const bool permanent : {false, true}) {
        const FirewalldScope scope = FirewalldList(fw, direction, permanent, log);
        if (!scope.ok) continue;
        if (FirewalldExists(scope, direction, wants)) {
          if (!FirewalldNamed(scope, direction, wants)) continue;
          // all = false: only named rules are removed before everything is added again.
          FirewalldDelete(fw, scope, direction, wants, false, permanent, log);
        }
        FirewalldAdd(fw, direction, wants, permanent, log);
      }
      return;
    case FirewallBackend::None:
      return;
  }
}

void RemoveFirewallRule(const Firewall& fw, std::string_view direction, const FirewallPorts& ports,
                        const FirewallLog& log) {
  if (!Known(direction)) return;
  const std::vector<Want> wants = Wanted(direction, ports);
  switch (fw.backend) {
    case FirewallBackend::Ufw: {
      // A failed listing leaves state.rules empty, so nothing is deleted. A rule is taken when it
      // carries the name, whatever its port or action, or when it is an allow rule for a wanted
      // pair.
      const UfwState state = UfwList(fw, log);
      std::vector<int> numbers;
      for (const UfwRule& r : state.rules) {
        const bool named = r.dir == direction && r.comment == FirewallRuleName(direction);
        const bool match = std::any_of(wants.begin(), wants.end(),
                                       [&](const Want& w) { return UfwMatches(r, direction, w); });
        if (named || match) numbers.push_back(r.number);
      }
      UfwDelete(fw, numbers, log);
      return;
    }
    case FirewallBackend::Firewalld:
      for (const bool permanent : {false, true}) {
        const FirewalldScope scope = FirewalldList(fw, direction, permanent, log);
        // all = true also removes unnamed matching rich rules and zone ports, in both scopes.
        if (scope.ok) FirewalldDelete(fw, scope, direction, wants, true, permanent, log);
      }
      return;
    case FirewallBackend::None:
      return;
  }
}

// Compares the wanted lists in order. Example: IN ignores socksPort, so {123, 1080} and {123, 0}
// are equal; OUT gives one pair for socksPort 0 and two for 1080, so those differ. Not guarded by
// Known: any other direction is compared as OUT.
bool FirewallPortsDiffer(std::string_view direction, const FirewallPorts& a,
                         const FirewallPorts& b) {
  const std::vector<Want> left = Wanted(direction, a);
  const std::vector<Want> right = Wanted(direction, b);
  return !std::equal(
      left.begin(), left.end(), right.begin(), right.end(),
      [](const Want& x, const Want& y) { return x.proto == y.proto && x.port == y.port; });
}

bool MoveFirewallRule(const Firewall& fw, std::string_view direction, const FirewallPorts& from,
                      const FirewallPorts& to, const FirewallLog& log) {
  if (!Known(direction) || fw.backend == FirewallBackend::None) return false;
  // Nothing moves when the ports are the same or no rule covers from. The final check then reports
  // on to alone, in the run-time scope for firewalld. Example: IN 123 to 1123 with a rule for 123
  // removes it, adds the rule for 1123, and returns whether that one now exists.
  if (FirewallPortsDiffer(direction, from, to) && FirewallRuleExists(fw, direction, from, log)) {
    RemoveFirewallRule(fw, direction, from, log);
    AddFirewallRule(fw, direction, to, log);
  }
  return FirewallRuleExists(fw, direction, to, log);
}

}  // namespace sdr::config
