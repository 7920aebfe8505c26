#include "firewall/firewall.h"

#include "platform/platform.h"

#include <string_view>

const char* const FirewallRuleName = "Velmora";

namespace {

std::string num(int v) {
  return std::to_string(v);
}

} // namespace

std::string FirewallCommands(const TFirewallInfo& info, uint16_t udpPort, uint16_t tcpPort) {
  // The engine listens on the first free TCP port of the 21 from tcpPort up.
  const std::string u = num(udpPort), t = num(tcpPort), t20 = num(int(tcpPort) + 20);
  switch (info.Kind) {
  case fkUfw:
    return "sudo ufw allow " + u + "/udp\r\nsudo ufw allow " + t + ":" + t20 + "/tcp";
  case fkFirewalld:
    return "sudo firewall-cmd --permanent --add-port=" + u + "/udp --add-port=" + t + "-" + t20 +
           "/tcp\r\nsudo firewall-cmd --reload";
  case fkNftables:
    // For the usual "inet filter" table with an "input" chain; a ruleset of
    // another shape needs its own names here.
    return "sudo nft add rule inet filter input udp dport " + u +
           " accept\r\nsudo nft add rule inet filter input tcp dport " + t + "-" + t20 + " accept";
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
           "Write-Output ([string]$p + ' ' + [string]$e)"},
          out)) {
    info.Active = out.find("True") != std::string::npos;
    if (out.rfind("Public", 0) == 0)
      info.Note = "Windows treats this network as Public, where the Velmora rule does not apply. "
                  "If this is your office or home network, set it to Private in Settings > "
                  "Network & internet > (your connection) > Network profile type.";
  } else {
    // PowerShell missing or blocked: assume the firewall is on.
    info.Active = true;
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

// The dialog waits for these: a tool stuck on a missing D-Bus must not hold
// it for long.
constexpr int ProbeTimeoutMs = 10000;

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
TOnOff serviceState(const std::string& systemctl, const std::string& unit) {
  if (systemctl.empty()) return ofUnknown;
  std::string out;
  const bool ok = platform::RunAndCapture(systemctl, {"is-active", unit}, out, ProbeTimeoutMs);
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

TFirewallInfo QueryLinuxFirewall(const std::vector<std::string>& toolDirs) {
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
      platform::RunAndCapture(c.Tool, {"--state"}, out, ProbeTimeoutMs);
      if (out == "running")
        c.State = ofOn;
      else if (out == "not running")
        c.State = ofOff;
      else
        c.State = serviceState(systemctl, "firewalld");
      break;
    case fkUfw:
      // "ufw status" needs root; the service state is the next best thing.
      if (platform::RunAndCapture(c.Tool, {"status"}, out, ProbeTimeoutMs) &&
          out.rfind("Status: ", 0) == 0)
        c.State = out.rfind("Status: active", 0) == 0 ? ofOn : ofOff;
      else
        c.State = serviceState(systemctl, "ufw");
      break;
    default:
      c.State = serviceState(systemctl, "nftables");
      break;
    }
  }

  TFirewallInfo info;
  auto take = [&](const TCandidate& c) {
    info.Kind = c.Kind;
    info.Name = c.Name;
    info.Active = c.State != ofOff;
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
