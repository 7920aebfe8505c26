// The firewall on Windows: Windows Defender Firewall, asked through
// PowerShell, its rule added with netsh.

#include "firewall/firewall.h"

#include "common/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <string>
#include <vector>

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
