// Firewall commands for each kind and the Linux query against stand-in tools.

#include "firewall/firewall.h"
#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <filesystem>

namespace {

TEST(FirewallCommands, EachKindWithDefaultPorts) {
  struct TCase {
    TFirewallKind kind;
    std::string text;
  } cases[] = {
      {fkUfw, "sudo ufw allow 50000/udp\r\nsudo ufw allow 50001:50021/tcp"},
      {fkFirewalld, "sudo firewall-cmd --permanent --add-port=50000/udp "
                    "--add-port=50001-50021/tcp\r\nsudo firewall-cmd --reload"},
      // The chains could not be read (that takes root): how to find them.
      {fkNftables, "# Find the chains that filter incoming traffic (type filter hook input):\r\n"
                   "sudo nft list chains\r\n"
                   "# then, with each one's family, table and chain in place of inet filter "
                   "input:\r\n"
                   "sudo nft insert rule inet filter input udp dport 50000 accept\r\n"
                   "sudo nft insert rule inet filter input tcp dport 50001-50021 accept"},
      {fkOther, "# ufw:\r\nsudo ufw allow 50000/udp\r\nsudo ufw allow 50001:50021/tcp\r\n"
                "# firewalld:\r\nsudo firewall-cmd --permanent --add-port=50000/udp "
                "--add-port=50001-50021/tcp\r\nsudo firewall-cmd --reload"},
      // A value outside the five reads as "other".
      {TFirewallKind(17), "# ufw:\r\nsudo ufw allow 50000/udp\r\nsudo ufw allow 50001:50021/tcp"
                          "\r\n# firewalld:\r\nsudo firewall-cmd --permanent "
                          "--add-port=50000/udp --add-port=50001-50021/tcp\r\n"
                          "sudo firewall-cmd --reload"},
  };
  for (const auto& c : cases) {
    TFirewallInfo info;
    info.Kind = c.kind;
    EXPECT_EQ(FirewallCommands(info, 50000, 50001), c.text) << int(c.kind);
  }
}

// The rules go first in every chain on the input hook, in the tables that
// exist: appended after "tcp dport 50001 reject" they would never be reached.
TEST(FirewallCommands, NftablesInsertsIntoTheChainsThatFilterInput) {
  const std::string listing = "table inet filter {\n"
                              "\tchain input {\n"
                              "\t\ttype filter hook input priority filter; policy accept;\n"
                              "\t}\n"
                              "\tchain forward {\n"
                              "\t\ttype filter hook forward priority filter; policy accept;\n"
                              "\t}\n"
                              "\tchain helper {\n"
                              "\t}\n"
                              "}\n"
                              "table ip fw {\n"
                              "\tchain in_lan {\n"
                              "\t\ttype filter hook input priority -10; policy drop;\n"
                              "\t}\n"
                              "}\n"
                              "table ip nat {\n"
                              "\tchain pre {\n"
                              "\t\ttype nat hook prerouting priority dstnat; policy accept;\n"
                              "\t}\n"
                              "}\n"
                              "table ip6 only6 {\n"
                              "\tchain input {\n"
                              "\t\ttype filter hook input priority 0; policy drop;\n"
                              "\t}\n"
                              "}\n"
                              "table inet \"odd name\" {\n"
                              "\tchain input {\n"
                              "\t\ttype filter hook input priority 0; policy drop;\n"
                              "\t}\n"
                              "}\n"
                              "table inet x {\n"
                              "\tchain \"$(reboot)\" {\n"
                              "\t\ttype filter hook input priority 0; policy drop;\n"
                              "\t}\n"
                              "}\n";
  // IPv6-only tables do not see Velmora's traffic; names a shell would read
  // otherwise are never put into a command.
  EXPECT_EQ(NftInputChains(listing),
            (std::vector<std::string>{"inet filter input", "ip fw in_lan"}));
  EXPECT_TRUE(NftInputChains("").empty());

  TFirewallInfo info;
  info.Kind = fkNftables;
  info.NftChainsRead = true;
  info.NftChains = NftInputChains(listing);
  EXPECT_EQ(FirewallCommands(info, 50000, 50001),
            "sudo nft insert rule inet filter input udp dport 50000 accept\r\n"
            "sudo nft insert rule inet filter input tcp dport 50001-50021 accept\r\n"
            "sudo nft insert rule ip fw in_lan udp dport 50000 accept\r\n"
            "sudo nft insert rule ip fw in_lan tcp dport 50001-50021 accept");
  info.NftChains.clear();
  EXPECT_EQ(FirewallCommands(info, 50000, 50001).rfind("# No nftables chain filters incoming", 0),
            0u);
}

TEST(FirewallCommands, PortsAtTheTopOfTheRangeAndWindowsRule) {
  TFirewallInfo info;
  info.Kind = fkUfw;
  // The range end is computed in int: no wrap at 65535.
  EXPECT_EQ(FirewallCommands(info, 65535, 65515),
            "sudo ufw allow 65535/udp\r\nsudo ufw allow 65515:65535/tcp");
  info.Kind = fkWindows;
  EXPECT_EQ(FirewallCommands(info, 1, 2),
            "netsh advfirewall firewall add rule name=\"Velmora\" dir=in action=allow program=\"" +
                platform::ExecutablePath() + "\" enable=yes profile=private,domain");
}

TEST(FirewallInfo, FreshRecordIsZero) {
  TFirewallInfo info;
  EXPECT_EQ(info.Kind, fkOther);
  EXPECT_EQ(int(fkWindows), 4);
  EXPECT_TRUE(info.Name.empty() && info.Note.empty());
  EXPECT_FALSE(info.Active || info.CanAddRule || info.StateUnknown || info.NftChainsRead);
  EXPECT_TRUE(info.NftChains.empty());
}

TEST(FirewallRule, RulesForAnotherFolderAreNoticed) {
  const std::string here = "C:\\Users\\Ann\\AppData\\Local\\Programs\\Velmora\\velmora.exe";
  // The query's output: the profile line, then one line per rule.
  EXPECT_EQ(ParseRulePrograms("Private True\r\nRule " + here +
                              "\r\nRule D:\\Old\\velmora.exe \r\n"
                              "Rule \r\nnoise\r\n"),
            (std::vector<std::string>{here, "D:\\Old\\velmora.exe"}));
  EXPECT_TRUE(ParseRulePrograms("Private True\r\n").empty());

  struct TCase {
    const char* Name;
    std::vector<std::string> Programs;
    bool Elsewhere;
  };
  const TCase cases[] = {
      {"no rule", {}, false},
      {"this copy", {here}, false},
      {"this copy, other case and slashes",
       {"c:/users/ann/appdata/local/programs/velmora/VELMORA.EXE"},
       false},
      {"a moved copy", {"D:\\Old\\velmora.exe"}, true},
      {"this copy and a moved one", {here, "D:\\Old\\velmora.exe"}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFirewallInfo info;
    info.Note = "Public network.";
    NoteRulePrograms(info, c.Programs, here);
    EXPECT_EQ(info.RulePrograms, c.Programs);
    EXPECT_EQ(info.RuleElsewhere, c.Elsewhere);
    if (c.Elsewhere) {
      // The earlier note stays, the new one names both files.
      EXPECT_EQ(info.Note.rfind("Public network.\r\n\r\n", 0), 0u) << info.Note;
      EXPECT_NE(info.Note.find("lets in D:\\Old\\velmora.exe, not this copy of Velmora (" + here),
                std::string::npos)
          << info.Note;
      EXPECT_NE(info.Note.find("Fix Rule"), std::string::npos);
    } else {
      EXPECT_EQ(info.Note, "Public network.");
    }
  }
}

TEST(FirewallRule, NetshParametersNameTheProgramAsItIs) {
  const std::string program = "C:\\Users\\%USERNAME%\\Velmora 100% & more\\velmora.exe";
  EXPECT_EQ(FirewallRuleNetshParameters(program, false),
            "advfirewall firewall add rule name=\"Velmora\" dir=in action=allow program=\"" +
                program + "\" enable=yes profile=private,domain");
  EXPECT_EQ(FirewallRuleNetshParameters(program, true),
            "advfirewall firewall set rule name=\"Velmora\" new dir=in action=allow program=\"" +
                program + "\" enable=yes profile=private,domain");
}

#ifdef _WIN32
// Started the way AddFirewallRule starts netsh, with a stand-in in its
// place: what netsh would receive is the path as it is, although the
// variables it names are defined (no cmd in between to expand them). Wine
// asks for no permission, so this shows the command line, not the prompt.
TEST(FirewallRule, NetshReceivesThePathUnchanged) {
  vltest::TTempDir dir;
  const std::string netsh = dir.File("netsh.exe");
  const std::string seen = dir.File("seen");
  vltest::InstallChild(netsh, {"args", seen});
  platform::SetEnv("VLTEST_A", "expanded");
  const std::string program = "C:\\Apps\\%VLTEST_A%\\100% & more\\velmora.exe";
  int code = -1;
  bool cancelled = true;
  std::string error;
  ASSERT_TRUE(platform::RunElevated(netsh, FirewallRuleNetshParameters(program, false), {}, code,
                                    cancelled, error))
      << error;
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(vltest::ReadFile(seen), "advfirewall\nfirewall\nadd\nrule\nname=Velmora\ndir=in\n"
                                    "action=allow\nprogram=" +
                                        program + "\nenable=yes\nprofile=private,domain\n");
  platform::UnsetEnv("VLTEST_A");
}
#endif

// Everything below starts outside programs the Linux way, or would start a
// real elevated netsh on Windows.
#ifndef _WIN32
TEST(FirewallRule, NotOfferedOutsideWindows) {
  std::string error;
  EXPECT_FALSE(AddFirewallRule(TFirewallInfo{}, 50000, 50001, {}, error));
  EXPECT_FALSE(error.empty());
}

// Stand-ins for the tools, alone on PATH. The service manager answers per
// unit; every stand-in also writes to standard error, which must not count.
class LinuxQuery : public ::testing::Test {
protected:
  void SetUp() override {
    OldPath = platform::GetEnv("PATH");
    platform::SetEnv("PATH", Dir.Path());
  }
  void TearDown() override { platform::SetEnv("PATH", OldPath); }

  void tool(const std::string& name, const std::string& body) {
    const std::string path = Dir.File(name);
    vltest::WriteFile(path, "#!/bin/sh\necho \"warning from $0\" >&2\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // units: unit name -> "active" / "inactive" (anything else: unknown unit).
  void systemctl(const std::map<std::string, std::string>& units) {
    std::string body = "[ \"$1\" = is-active ] || exit 64\ncase \"$2\" in\n";
    for (const auto& [unit, state] : units)
      body += "  " + unit + ") echo " + state + "; [ " + state + " = active ]; exit $? ;;\n";
    body += "esac\necho inactive\nexit 4\n";
    tool("systemctl", body);
  }

  vltest::TTempDir Dir;
  std::string OldPath;
};

const char* notRoot = "echo 'ERROR: You need to be root to run this script' >&2\nexit 1\n";

TEST_F(LinuxQuery, NoToolsAtAll) {
  systemctl({});
  const TFirewallInfo info = QueryLinuxFirewall({});
  EXPECT_EQ(info.Kind, fkOther);
  EXPECT_FALSE(info.Active);
  EXPECT_FALSE(info.CanAddRule);
  EXPECT_NE(info.Note.find("none of ufw, firewalld or nftables"), std::string::npos);
  TFirewallInfo other;
  EXPECT_EQ(FirewallCommands(info, 50000, 50001), FirewallCommands(other, 50000, 50001));
}

TEST_F(LinuxQuery, UfwByServiceState) {
  tool("ufw", notRoot);
  tool("nft", "exit 1\n");
  systemctl({{"ufw", "active"}, {"nftables", "inactive"}});
  TFirewallInfo info = QueryLinuxFirewall({});
  EXPECT_EQ(info.Kind, fkUfw);
  EXPECT_EQ(info.Name, "ufw");
  EXPECT_TRUE(info.Active);
  EXPECT_FALSE(info.CanAddRule);
  EXPECT_EQ(info.Note, "");
  EXPECT_EQ(FirewallCommands(info, 50000, 50001),
            "sudo ufw allow 50000/udp\r\nsudo ufw allow 50001:50021/tcp");

  systemctl({{"ufw", "inactive"}, {"nftables", "inactive"}});
  info = QueryLinuxFirewall({});
  EXPECT_EQ(info.Kind, fkUfw); // installed but off: still the one to open
  EXPECT_FALSE(info.Active);
  EXPECT_EQ(info.Note, "");
}

TEST_F(LinuxQuery, UfwStatusWinsWhenItAnswers) {
  // Run as root, ufw says it is on even if the service manager disagrees.
  tool("ufw", "[ \"$1\" = status ] || exit 64\necho 'Status: active'\n");
  systemctl({{"ufw", "inactive"}});
  const TFirewallInfo info = QueryLinuxFirewall({});
  EXPECT_EQ(info.Kind, fkUfw);
  EXPECT_TRUE(info.Active);
}

TEST_F(LinuxQuery, CannotTellWithoutServiceManager) {
  tool("ufw", notRoot);
  const TFirewallInfo info = QueryLinuxFirewall({});
  EXPECT_EQ(info.Kind, fkUfw);
  EXPECT_TRUE(info.Active); // assumed on, as on Windows
  EXPECT_TRUE(info.StateUnknown);
  EXPECT_NE(info.Note.find("could not tell"), std::string::npos);
}

TEST_F(LinuxQuery, FirewalldRunningTakesPrecedence) {
  tool("firewall-cmd", "[ \"$1\" = --state ] || exit 64\necho running\n");
  tool("ufw", notRoot);
  tool("nft", "exit 1\n");
  systemctl({{"ufw", "active"}, {"nftables", "active"}});
  const TFirewallInfo info = QueryLinuxFirewall({});
  EXPECT_EQ(info.Kind, fkFirewalld);
  EXPECT_EQ(info.Name, "firewalld");
  EXPECT_TRUE(info.Active);
  EXPECT_EQ(info.Note, "");
  EXPECT_EQ(FirewallCommands(info, 50000, 50001),
            "sudo firewall-cmd --permanent --add-port=50000/udp --add-port=50001-50021/tcp"
            "\r\nsudo firewall-cmd --reload");
}

TEST_F(LinuxQuery, NftablesWhenTheOthersAreOff) {
  tool("firewall-cmd", "echo 'not running' >&2\nexit 252\n");
  tool("nft", "exit 1\n");
  systemctl({{"firewalld", "inactive"}, {"nftables", "active"}});
  TFirewallInfo info = QueryLinuxFirewall({});
  EXPECT_EQ(info.Kind, fkNftables);
  EXPECT_EQ(info.Name, "nftables");
  EXPECT_TRUE(info.Active);
  EXPECT_FALSE(info.StateUnknown);
  EXPECT_FALSE(info.NftChainsRead); // nft refused to list (no root)

  // Where nft lists the chains, the commands name the ones that exist.
  tool("nft", "[ \"$1 $2\" = 'list chains' ] || exit 64\n"
              "printf 'table inet fw {\\n\\tchain inbound {\\n\\t\\ttype filter hook input "
              "priority filter; policy drop;\\n\\t}\\n}\\n'\n");
  info = QueryLinuxFirewall({});
  EXPECT_TRUE(info.NftChainsRead);
  EXPECT_EQ(info.NftChains, std::vector<std::string>{"inet fw inbound"});
  EXPECT_EQ(FirewallCommands(info, 50000, 50001),
            "sudo nft insert rule inet fw inbound udp dport 50000 accept\r\n"
            "sudo nft insert rule inet fw inbound tcp dport 50001-50021 accept");

  systemctl({{"firewalld", "inactive"}, {"nftables", "inactive"}});
  info = QueryLinuxFirewall({});
  EXPECT_EQ(info.Kind, fkFirewalld); // both off: the first installed one
  EXPECT_FALSE(info.Active);
}

TEST_F(LinuxQuery, ToolFoundInExtraFolder) {
  vltest::TTempDir sbin;
  const std::string path = sbin.File("nft");
  vltest::WriteFile(path, "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  systemctl({{"nftables", "active"}});
  const TFirewallInfo info = QueryLinuxFirewall({sbin.Path()});
  EXPECT_EQ(info.Kind, fkNftables);
  EXPECT_TRUE(info.Active);
}

#endif // _WIN32

} // namespace

#ifndef _WIN32
namespace {

// Still running, not just a zombie waiting for its parent.
bool runs(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

} // namespace

TEST_F(LinuxQuery, HangingToolsAreEndedWithWhatTheyStarted) {
  // Each stand-in leaves a child of its own behind and then hangs.
  const std::string pids = Dir.File("pids");
  const std::string hang = "/bin/sleep 300 &\necho $! >> '" + pids + "'\n/bin/sleep 300\n";
  tool("firewall-cmd", hang);
  tool("systemctl", hang);
  const int64_t start = platform::MonotonicMs();
  const TFirewallInfo info = QueryLinuxFirewall({}, 300);
  // Two probes over their limit, not the five minutes the tools would take.
  EXPECT_LT(platform::MonotonicMs() - start, 60000);
  EXPECT_EQ(info.Kind, fkFirewalld);
  EXPECT_NE(info.Note.find("could not tell"), std::string::npos);

  std::ifstream in(pids);
  std::vector<long> left;
  for (long pid; in >> pid;)
    left.push_back(pid);
  ASSERT_EQ(left.size(), 2u);
  // SIGKILL is delivered at once; the zombies go to whoever reaps orphans.
  for (int i = 0; i < 100 && std::any_of(left.begin(), left.end(), runs); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (long pid : left)
    EXPECT_FALSE(runs(pid)) << pid;
}

#endif // _WIN32
