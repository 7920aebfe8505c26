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
  bool Active = false;          // on for the current network (profile), or assumed so
  bool StateUnknown = false;    // whether it is on could not be told (Active is assumed)
  bool CanAddRule = false;      // AddFirewallRule can do the work here
  std::string Note;             // a warning for the user; empty when none
  // nftables: the chains that filter incoming IPv4 traffic, as "FAMILY TABLE
  // CHAIN" ("inet filter input"), when the rule set could be read (it takes
  // root); NftChainsRead is false otherwise.
  std::vector<std::string> NftChains;
  bool NftChainsRead = false;
  // Windows: the programs that the inbound rules named FirewallRuleName
  // allow, and whether one of them is not this copy's executable (the
  // program was moved, or a copy elsewhere made the rule): AddFirewallRule
  // then points the rule here.
  std::vector<std::string> RulePrograms;
  bool RuleElsewhere = false;
};

// The name of the program's own Windows firewall rule.
extern const char* const FirewallRuleName;

// The programs in the lines "Rule <program>" of the Windows query's output.
std::vector<std::string> ParseRulePrograms(const std::string& queryOutput);
// Records the rules' programs in info and, when one is not thisProgram (the
// same file: the case of letters and the slashes' direction do not count,
// as on Windows), sets RuleElsewhere and adds a note that offers the fix.
void NoteRulePrograms(TFirewallInfo& info, const std::vector<std::string>& programs,
                      const std::string& thisProgram);

// Reads the state of the local firewall. Blocks while the outside tools run
// (PowerShell on Windows; ufw, firewall-cmd, nft and systemctl elsewhere).
TFirewallInfo QueryFirewall();

// POSIX systems (firewall_posix.cpp): the query for Linux with the folders searched after PATH for
// the tools: ufw, nft and firewall-cmd live in sbin folders that a user's PATH often lacks.
// QueryFirewall passes /usr/sbin and /sbin. A tool still running after probeTimeoutMs is ended
// together with everything it started.
TFirewallInfo QueryLinuxFirewall(const std::vector<std::string>& toolDirs,
                                 int probeTimeoutMs = 10000);

// The chains of an "nft list chains" listing that filter incoming IPv4
// traffic (type filter, hook input, family ip or inet), as "FAMILY TABLE
// CHAIN". Names that a shell would not take as they are are left out.
std::vector<std::string> NftInputChains(const std::string& listing);

// The commands that open the discovery port udpPort and the TCP ports
// tcpPort .. tcpPort + 20 for the info's kind, lines separated by CR LF. For
// nftables the rules go first in each chain that filters incoming traffic,
// before any rule that would refuse; where the chains are not known, the
// commands say how to find them.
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
