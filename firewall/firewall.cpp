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
