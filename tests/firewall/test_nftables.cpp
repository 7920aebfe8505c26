// The nftables commands the firewall dialog suggests, run against a real
// rule set in the test's own network namespace: a port that a rule refuses
// is open afterwards. Appended rules (what the dialog suggested before) come
// after the refusal and change nothing.

#include "firewall/firewall.h"
#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32

constexpr uint16_t kUdp = 50000;
constexpr uint16_t kTcp = 50001;

// A connection to kTcp on this computer's own address: true when it is
// accepted, false when the firewall refuses it.
bool connects() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kTcp);
  ::inet_pton(AF_INET, "10.99.0.1", &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int sh(const std::string& command) {
  return std::system(command.c_str());
}

TEST(NftablesCommands, OpenThePortThatARuleRefuses) {
  if (std::string(std::getenv("VLNS") ? std::getenv("VLNS") : "") != "1")
    GTEST_SKIP() << "needs a private network namespace (tests/support/vlns run)";
  std::string nft;
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin"})
    if (platform::FileExists(std::string(dir) + "/nft")) nft = std::string(dir) + "/nft";
  if (nft.empty()) GTEST_SKIP() << "nft is missing (scripts/setup.sh installs nftables)";

  vltest::TTempDir tmp;
  const std::string rules = tmp.File("rules.nft");
  // The shape seen in the field, less "iif lo accept": the test connects to
  // its own address, which goes through loopback.
  vltest::WriteFile(rules, "table inet filter {\n"
                           "  chain input {\n"
                           "    type filter hook input priority filter; policy accept;\n"
                           "    ct state established,related accept\n"
                           "    tcp dport " +
                               std::to_string(kTcp) +
                               " reject\n"
                               "  }\n"
                               "}\n");
  ASSERT_EQ(sh(nft + " -f " + rules), 0);

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kTcp);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  EXPECT_FALSE(connects()) << "the rule set must refuse the port to begin with";

  // Appended after the refusal: never reached.
  ASSERT_EQ(sh(nft + " add rule inet filter input tcp dport 50001-50021 accept"), 0);
  EXPECT_FALSE(connects());

  // The query as the dialog runs it, with the real nft and a service
  // manager that says nftables is on.
  vltest::TTempDir bin;
  std::filesystem::create_symlink(nft, bin.File("nft"));
  vltest::WriteFile(bin.File("systemctl"),
                    "#!/bin/sh\n[ \"$2\" = nftables ] && { echo active; exit 0; }\n"
                    "echo inactive\nexit 3\n");
  std::filesystem::permissions(bin.File("systemctl"), std::filesystem::perms::owner_all);
  const std::string oldPath = platform::GetEnv("PATH");
  platform::SetEnv("PATH", bin.Path());
  const TFirewallInfo info = QueryLinuxFirewall({});
  platform::SetEnv("PATH", oldPath);
  ASSERT_EQ(info.Kind, fkNftables);
  ASSERT_TRUE(info.NftChainsRead);
  EXPECT_EQ(info.NftChains, std::vector<std::string>{"inet filter input"});

  // Each suggested line, as root runs it (without sudo).
  std::string commands = FirewallCommands(info, kUdp, kTcp);
  size_t start = 0;
  int run = 0;
  while (start < commands.size()) {
    size_t end = commands.find("\r\n", start);
    if (end == std::string::npos) end = commands.size();
    std::string line = commands.substr(start, end - start);
    start = end + 2;
    ASSERT_EQ(line.rfind("sudo nft ", 0), 0u) << line;
    EXPECT_EQ(sh(nft + line.substr(8)), 0) << line;
    ++run;
  }
  EXPECT_EQ(run, 2);
  EXPECT_TRUE(connects()) << commands;
  ::close(listener);
  (void)sh(nft + " flush ruleset");
}

#else

TEST(NftablesCommands, OpenThePortThatARuleRefuses) {
  GTEST_SKIP() << "nftables is Linux's";
}

#endif

} // namespace
