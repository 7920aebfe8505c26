#include "firewall/firewall.h"

#include "common/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <string_view>

const char* const FirewallRuleName = "Velmora";

namespace {

std::string num(int v) {
  return std::to_string(v);
}

// A name nft prints bare and a shell takes as it is.
bool plainName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '_' || ch == '-' || ch == '.'))
      return false;
  return true;
}

// The words of one line of nft's listing, split at blanks, ';' and braces.
std::vector<std::string> nftWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : line) {
    if (ch == ' ' || ch == '\t' || ch == ';' || ch == '{' || ch == '}') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

} // namespace

std::vector<std::string> NftInputChains(const std::string& listing) {
  std::vector<std::string> chains;
  std::string family, table, chain;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::vector<std::string> w = nftWords(listing.substr(start, end - start));
    start = end + 1;
    if (w.size() >= 3 && w[0] == "table") {
      family = w[1];
      table = w[2];
      chain.clear();
    } else if (w.size() >= 2 && w[0] == "chain") {
      chain = w[1];
    } else if (w.size() >= 4 && w[0] == "type" && w[1] == "filter" && w[2] == "hook" &&
               w[3] == "input" && (family == "ip" || family == "inet") && plainName(table) &&
               plainName(chain)) {
      const std::string name = family + " " + table + " " + chain;
      if (std::find(chains.begin(), chains.end(), name) == chains.end()) chains.push_back(name);
    }
  }
  return chains;
}

std::string FirewallCommands(const TFirewallInfo& info, uint16_t udpPort, uint16_t tcpPort) {
  // The engine listens on the first free TCP port of the 21 from tcpPort up.
  const std::string u = num(udpPort), t = num(tcpPort), t20 = num(int(tcpPort) + 20);
  switch (info.Kind) {
  case fkUfw:
    return "sudo ufw allow " + u + "/udp\r\nsudo ufw allow " + t + ":" + t20 + "/tcp";
  case fkFirewalld:
    return "sudo firewall-cmd --permanent --add-port=" + u + "/udp --add-port=" + t + "-" + t20 +
           "/tcp\r\nsudo firewall-cmd --reload";
  case fkNftables: {
    // "insert" puts a rule first in its chain: appended, it would come after
    // a rule that refuses the port and never be reached. Every chain on the
    // input hook sees the packet, so each one needs the rules.
    auto rules = [&](const std::string& chain) {
      return "sudo nft insert rule " + chain + " udp dport " + u +
             " accept\r\nsudo nft insert rule " + chain + " tcp dport " + t + "-" + t20 + " accept";
    };
    if (info.NftChainsRead && info.NftChains.empty())
      return "# No nftables chain filters incoming traffic here: nftables does not block "
             "Velmora's ports.";
    if (info.NftChains.empty())
      return "# Find the chains that filter incoming traffic (type filter hook input):\r\n"
             "sudo nft list chains\r\n"
             "# then, with each one's family, table and chain in place of inet filter input:\r\n" +
             rules("inet filter input");
    std::string out;
    for (const std::string& chain : info.NftChains)
      out += (out.empty() ? "" : "\r\n") + rules(chain);
    return out;
  }
  case fkWindows:
    return std::string("netsh advfirewall firewall add rule name=\"") + FirewallRuleName +
           "\" dir=in action=allow program=\"" + platform::ExecutablePath() +
           "\" enable=yes profile=private,domain";
  default:
    return "# ufw:\r\nsudo ufw allow " + u + "/udp\r\nsudo ufw allow " + t + ":" + t20 +
           "/tcp\r\n# firewalld:\r\nsudo firewall-cmd --permanent --add-port=" + u +
           "/udp --add-port=" + t + "-" + t20 + "/tcp\r\nsudo firewall-cmd --reload";
  }
}

std::vector<std::string> ParseRulePrograms(const std::string& queryOutput) {
  std::vector<std::string> programs;
  size_t start = 0;
  while (start < queryOutput.size()) {
    size_t end = queryOutput.find('\n', start);
    if (end == std::string::npos) end = queryOutput.size();
    const std::string line = Trim(queryOutput.substr(start, end - start));
    if (line.rfind("Rule ", 0) == 0) {
      const std::string program = Trim(line.substr(5));
      if (!program.empty()) programs.push_back(program);
    }
    start = end + 1;
  }
  return programs;
}

void NoteRulePrograms(TFirewallInfo& info, const std::vector<std::string>& programs,
                      const std::string& thisProgram) {
  info.RulePrograms = programs;
  info.RuleElsewhere = false;
  auto same = [](std::string a, std::string b) {
    for (std::string* s : {&a, &b})
      for (char& c : *s)
        c = c == '/' ? '\\' : AsciiLower(c);
    return a == b;
  };
  std::string other;
  for (const std::string& p : programs)
    if (!same(p, thisProgram)) {
      info.RuleElsewhere = true;
      other = p;
      break;
    }
  if (!info.RuleElsewhere) return;
  if (!info.Note.empty()) info.Note += "\r\n\r\n";
  info.Note += std::string("The firewall rule \"") + FirewallRuleName + "\" lets in " + other +
               ", not this copy of Velmora (" + thisProgram +
               "), so other computers cannot reach it. Fix Rule points the rule here; Windows "
               "asks for permission.";
}

std::string FirewallRuleNetshParameters(const std::string& program, bool ruleExists) {
  // Given to netsh itself, without cmd: cmd would expand %NAME% in the path
  // even between double quotes. A Windows path holds no double quote and an
  // executable's path ends in its name, not in a backslash, so the quotes
  // keep it one argument.
  const std::string rule = std::string(" dir=in action=allow program=\"") + program +
                           "\" enable=yes profile=private,domain";
  const std::string name = std::string("name=\"") + FirewallRuleName + "\"";
  // "set ... new" rewrites every rule of our name, whatever path it allowed,
  // as the delete-and-add of old did, with one permission prompt.
  return ruleExists ? "advfirewall firewall set rule " + name + " new" + rule
                    : "advfirewall firewall add rule " + name + rule;
}

#ifdef _WIN32

TFirewallInfo QueryFirewall() {
  TFirewallInfo info;
  info.Kind = fkWindows;
  info.Name = "Windows Defender Firewall";
  info.CanAddRule = true;
  // The category of the first connection profile and whether the firewall
  // profile of that category is on, as in "Private True".
  std::string out;
  if (platform::RunAndCapture(
          "powershell.exe",
          {"-NoProfile", "-NonInteractive", "-Command",
           "$p=(Get-NetConnectionProfile | Select-Object -First 1).NetworkCategory; "
           "$n=if($p -eq 'DomainAuthenticated'){'Domain'}else{$p}; "
           "$e=(Get-NetFirewallProfile -Name $n).Enabled; "
           "Write-Output ([string]$p + ' ' + [string]$e); "
           // Then the programs our rules allow, one "Rule <path>" line each.
           "foreach($r in @(Get-NetFirewallRule -DisplayName '" +
               std::string(FirewallRuleName) +
               "' -ErrorAction SilentlyContinue)){ "
               "Write-Output ('Rule ' + ($r | Get-NetFirewallApplicationFilter).Program) }"},
          out)) {
    const std::vector<std::string> programs = ParseRulePrograms(out);
    out = out.substr(0, out.find('\n'));
    info.Active = out.find("True") != std::string::npos;
    info.StateUnknown =
        out.find("True") == std::string::npos && out.find("False") == std::string::npos;
    if (info.StateUnknown) info.Active = true;
    if (out.rfind("Public", 0) == 0)
      info.Note = "Windows treats this network as Public, where the Velmora rule does not apply. "
                  "If this is your office or home network, set it to Private in Settings > "
                  "Network & internet > (your connection) > Network profile type.";
    NoteRulePrograms(info, programs, platform::ExecutablePath());
  } else {
    // PowerShell missing or blocked: assume the firewall is on.
    info.Active = true;
    info.StateUnknown = true;
  }
  return info;
}

bool AddFirewallRule(const TFirewallInfo&, uint16_t, uint16_t,
                     const std::function<void()>& keepAlive, std::string& error) {
  error.clear();
  // Reading the rules needs no permission; netsh answers "No rules match"
  // with exit code 1.
  std::string out;
  const bool exists = platform::RunAndCapture(
      "netsh.exe",
      {"advfirewall", "firewall", "show", "rule", std::string("name=") + FirewallRuleName}, out);
  const std::string params = FirewallRuleNetshParameters(platform::ExecutablePath(), exists);
  int code = 1;
  bool cancelled = false;
  std::string sysError;
  if (!platform::RunElevated("netsh.exe", params, keepAlive, code, cancelled, sysError)) {
    error = cancelled ? "Cancelled." : sysError;
    return false;
  }
  if (code != 0) {
    error = "netsh failed (exit code " + std::to_string(code) + ").";
    return false;
  }
  return true;
}

#else // Linux and other POSIX systems

namespace {

enum TOnOff { ofOn, ofOff, ofUnknown };

std::string findTool(const std::string& name, const std::vector<std::string>& extraDirs) {
  std::vector<std::string> dirs;
  const std::string path = platform::GetEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    const size_t colon = path.find(':', start);
    const size_t end = colon == std::string::npos ? path.size() : colon;
    if (end > start) dirs.push_back(path.substr(start, end - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  dirs.insert(dirs.end(), extraDirs.begin(), extraDirs.end());
  for (const auto& d : dirs) {
    const std::string candidate = d + "/" + name;
    if (platform::FileExists(candidate)) return candidate;
  }
  return {};
}

// "systemctl is-active UNIT": works without root and says what the service
// manager knows. Anything but a known answer (no systemd, a container) is
// unknown.
TOnOff serviceState(const std::string& systemctl, const std::string& unit, int timeoutMs) {
  if (systemctl.empty()) return ofUnknown;
  std::string out;
  const bool ok = platform::RunAndCapture(systemctl, {"is-active", unit}, out, timeoutMs);
  if (ok && (out == "active" || out == "activating" || out == "reloading")) return ofOn;
  if (out == "inactive" || out == "failed" || out == "deactivating" || out == "unknown")
    return ofOff;
  return ofUnknown;
}

struct TCandidate {
  TFirewallKind Kind;
  const char* Name;
  std::string Tool;
  TOnOff State = ofUnknown;
};

} // namespace

TFirewallInfo QueryLinuxFirewall(const std::vector<std::string>& toolDirs, int probeTimeoutMs) {
  const std::string systemctl = findTool("systemctl", toolDirs);
  // In order of precedence: firewalld and ufw drive nftables themselves, so
  // a bare nftables ruleset is the one in charge only when neither is on.
  TCandidate cands[] = {{fkFirewalld, "firewalld", findTool("firewall-cmd", toolDirs)},
                        {fkUfw, "ufw", findTool("ufw", toolDirs)},
                        {fkNftables, "nftables", findTool("nft", toolDirs)}};
  std::string out;
  for (auto& c : cands) {
    if (c.Tool.empty()) continue;
    switch (c.Kind) {
    case fkFirewalld:
      // Answers without root: "running", or "not running" with a non-zero code.
      platform::RunAndCapture(c.Tool, {"--state"}, out, probeTimeoutMs);
      if (out == "running")
        c.State = ofOn;
      else if (out == "not running")
        c.State = ofOff;
      else
        c.State = serviceState(systemctl, "firewalld", probeTimeoutMs);
      break;
    case fkUfw:
      // "ufw status" needs root; the service state is the next best thing.
      if (platform::RunAndCapture(c.Tool, {"status"}, out, probeTimeoutMs) &&
          out.rfind("Status: ", 0) == 0)
        c.State = out.rfind("Status: active", 0) == 0 ? ofOn : ofOff;
      else
        c.State = serviceState(systemctl, "ufw", probeTimeoutMs);
      break;
    default:
      c.State = serviceState(systemctl, "nftables", probeTimeoutMs);
      break;
    }
  }

  TFirewallInfo info;
  auto take = [&](const TCandidate& c) {
    info.Kind = c.Kind;
    info.Name = c.Name;
    info.Active = c.State != ofOff;
    info.StateUnknown = c.State == ofUnknown;
    if (c.Kind == fkNftables) {
      // Reading the rule set takes root; without it the commands say how to
      // find the chains.
      std::string listing;
      if (platform::RunAndCapture(c.Tool, {"list", "chains"}, listing, probeTimeoutMs)) {
        info.NftChains = NftInputChains(listing);
        info.NftChainsRead = true;
      }
    }
    if (c.State == ofUnknown)
      info.Note = std::string("Velmora found ") + c.Name +
                  " but could not tell whether it is on (the service manager did not say). "
                  "If it is, run the commands above to open Velmora's ports.";
  };
  for (const auto& c : cands)
    if (!c.Tool.empty() && c.State == ofOn) {
      take(c);
      return info;
    }
  for (const auto& c : cands)
    if (!c.Tool.empty() && c.State == ofUnknown) {
      take(c);
      return info;
    }
  for (const auto& c : cands)
    if (!c.Tool.empty()) {
      take(c);
      return info;
    }
  info.Name = "unknown";
  info.Note = "Velmora found none of ufw, firewalld or nftables, so it cannot tell which "
              "firewall this computer uses. If one is running, open the ports shown here in it.";
  return info;
}

TFirewallInfo QueryFirewall() {
  return QueryLinuxFirewall({"/usr/sbin", "/sbin"});
}

bool AddFirewallRule(const TFirewallInfo&, uint16_t, uint16_t, const std::function<void()>&,
                     std::string& error) {
  error = "Velmora adds its firewall rule itself only on Windows; here, run the commands shown.";
  return false;
}

#endif
