#pragma once
// Firewall exceptions for the service: one rule set for the outgoing synchronization
// ("OUT", kind "Client", name "Sundrel Client") and one for the incoming requests of the
// own NTP server ("IN", kind "Server", name "Sundrel Server"), in ufw or firewalld,
// whichever is active. No Qt here: the window passes the ports and a log line writer.
//
// Neither firewall filters by program, so a rule is recognised by direction, port and
// protocol:
//   IN:  UDP to the own NTP server's port;
//   OUT: UDP to port 123 and, when a SOCKS proxy is configured, TCP to its port.
// A rule "exists" when an allow rule for each of these is present, whatever its name.
//
// ufw: `ufw status numbered`; a rule counts when its action is "ALLOW IN"/"ALLOW OUT",
// its destination is "PORT/PROTO" or "PORT" (both protocols), with or without "(v6)",
// and its source is "Anywhere" (no interface, no address). Rules are added as
// `ufw allow in|out proto P to any port N comment 'Sundrel ...'` (ufw makes the IPv4 and
// IPv6 rule) and deleted one by one by number, highest first.
//
// firewalld: incoming traffic is opened in the default zone (rich rule
// `rule port port="N" protocol="udp" accept`, or a zone port "N/udp" counts too); zones
// do not filter outgoing traffic, so the outgoing rule is a direct rule in the OUTPUT
// chain, `-p P --dport N -m comment --comment "Sundrel Client" -j ACCEPT`, for ipv4 and
// ipv6. Each change is made at run time and in the permanent configuration. Rich rules
// and zone ports carry no name: the incoming rule is found by its port only.
//
// Every command runs from an argument vector with a 5000 ms limit. A failure is not
// shown to the user; each failed command is one line for the event log.

#include <functional>
#include <string>
#include <string_view>

namespace sdr::config {

enum class FirewallBackend { None, Ufw, Firewalld };

struct Firewall {
  FirewallBackend backend = FirewallBackend::None;
  std::string program;  // absolute path of ufw or firewall-cmd
  std::string reason;   // backend None: why (no program, none active)
};

// The ports the rules are about, read from the settings when the rule is checked or set.
struct FirewallPorts {
  int ownServerPort = 123;  // incoming UDP
  int socksPort = 0;        // outgoing TCP to the SOCKS proxy; 0: no proxy configured
};

using FirewallLog = std::function<void(const std::string& line)>;

// The fixed system programs /usr/bin/firewall-cmd and /usr/sbin/ufw, or
// $SUNDREL_FIREWALL_CMD and $SUNDREL_UFW when set (absolute paths). Under a relocated
// root (SUNDREL_ROOT) only those variables count: a test never sees the real firewall.
// firewalld counts when `firewall-cmd --state` says "running", ufw when `ufw status`
// says "Status: active"; firewalld is asked first. No program present: no process runs.
Firewall DetectFirewall(const FirewallLog& log = {});

// direction: "OUT" or "IN"; anything else is never a rule.
bool FirewallRuleExists(const Firewall& fw, std::string_view direction, const FirewallPorts& ports,
                        const FirewallLog& log = {});
// A rule that exists already is set up anew in full when it carries the service's name
// (its named rules are deleted and added again); a matching rule under another name is
// left as it is. Otherwise the named rule is added.
void AddFirewallRule(const Firewall& fw, std::string_view direction, const FirewallPorts& ports,
                     const FirewallLog& log = {});
// Deletes every allow rule of the direction for the ports, whatever its name, and every
// rule of the direction carrying the service's name, whatever its port or action.
void RemoveFirewallRule(const Firewall& fw, std::string_view direction, const FirewallPorts& ports,
                        const FirewallLog& log = {});

// The ports of the direction's rule changed from `from` to `to` (the user changed the own
// server's or the proxy's port): when a rule lets `from` through, it is removed and the
// rule for `to` added, so the exception follows the port. Returns whether a rule lets `to`
// through afterwards: false when there was none to move or the firewall refused.
bool MoveFirewallRule(const Firewall& fw, std::string_view direction, const FirewallPorts& from,
                      const FirewallPorts& to, const FirewallLog& log = {});

// True when the direction's rule is about other ports under `a` than under `b`.
bool FirewallPortsDiffer(std::string_view direction, const FirewallPorts& a,
                         const FirewallPorts& b);

// "Sundrel Client" for "OUT", "Sundrel Server" for "IN", empty otherwise.
std::string FirewallRuleName(std::string_view direction);

}  // namespace sdr::config
