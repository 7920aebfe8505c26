#pragma once
// The local firewall as the firewall dialog shows it: which one is in charge
// and whether it is on, the commands that open Velmora's ports, and (on
// Windows) adding the program's own inbound rule with the user's permission.
// Every operation runs on the calling thread; nothing here keeps state.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum TFirewallKind : int32_t {
  fkOther = 0,
  fkUfw = 1,
  fkFirewalld = 2,
  fkNftables = 3,
  fkWindows = 4
};

struct TFirewallInfo {
  TFirewallKind Kind = fkOther; // which firewall the commands are for
  std::string Name;             // display name ("Windows Defender Firewall", "ufw")
  bool Active = false;          // on for the current network (profile)
  bool CanAddRule = false;      // AddFirewallRule can do the work here
  std::string Note;             // a warning for the user; empty when none
};

// The name of the program's own Windows firewall rule.
extern const char* const FirewallRuleName;

// Reads the state of the local firewall. Blocks while the outside tools run
// (PowerShell on Windows; ufw, firewall-cmd, nft and systemctl elsewhere).
TFirewallInfo QueryFirewall();

#ifndef _WIN32
// The query for Linux with the folders searched after PATH for the tools:
// ufw, nft and firewall-cmd live in sbin folders that a user's PATH often
// lacks. QueryFirewall passes /usr/sbin and /sbin.
TFirewallInfo QueryLinuxFirewall(const std::vector<std::string>& toolDirs);
#endif

// The commands that open the discovery port udpPort and the TCP ports
// tcpPort .. tcpPort + 20 for the info's kind, lines separated by CR LF.
std::string FirewallCommands(const TFirewallInfo& info, uint16_t udpPort, uint16_t tcpPort);

// The parameters that AddFirewallRule gives an elevated netsh: a new rule
// allowing program, or, when a rule of our name exists, that rule rewritten
// to allow program (whatever it allowed before).
std::string FirewallRuleNetshParameters(const std::string& program, bool ruleExists);

// Adds (or replaces) the inbound rule that allows this program's executable.
// Windows only: elsewhere it fails, as CanAddRule says. keepAlive (may be
// empty) is called about every 50 ms while Windows works. The info and ports
// are not used: the rule is for the program, not for ports. On failure error
// holds "Cancelled.", the system's text, or "netsh failed (exit code N).".
bool AddFirewallRule(const TFirewallInfo& info, uint16_t udpPort, uint16_t tcpPort,
                     const std::function<void()>& keepAlive, std::string& error);
