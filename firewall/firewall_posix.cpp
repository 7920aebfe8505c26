// The firewall on Linux and other POSIX systems: ufw, firewalld or
// nftables, asked through their own tools; the rule is the user's to add.

#include "firewall/firewall.h"

#include "common/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <string>
#include <vector>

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
