// Whether the computer is on a network at all, seen in the test's own
// network namespace: with its link up, and with only loopback left.

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

TEST(NetworkState, FollowsTheLinkOfTheNamespace) {
#ifdef _WIN32
  // Wine cannot take the link down; the adapter list must still show it.
  if (std::string(std::getenv("VLNS") ? std::getenv("VLNS") : "") != "1")
    GTEST_SKIP() << "needs a private network namespace (tests/support/vlns run)";
  EXPECT_TRUE(platform::HasNetworkAddress());
#else
  if (std::string(std::getenv("VLNS") ? std::getenv("VLNS") : "") != "1")
    GTEST_SKIP() << "needs a private network namespace (tests/support/vlns run)";
  EXPECT_TRUE(platform::HasNetworkAddress());
  ASSERT_EQ(run("ip link set v0 down"), 0);
  // Loopback alone is no network.
  EXPECT_FALSE(platform::HasNetworkAddress());
  ASSERT_EQ(run("ip link set v0 up"), 0);
  (void)run("ip route replace default dev v0");
  EXPECT_TRUE(platform::HasNetworkAddress());
  ASSERT_EQ(run("ip addr flush dev v0"), 0);
  // Up, but without an address.
  EXPECT_FALSE(platform::HasNetworkAddress());
  ASSERT_EQ(run("ip addr add 10.99.0.1/24 dev v0"), 0);
  (void)run("ip route replace default dev v0");
  EXPECT_TRUE(platform::HasNetworkAddress());
#endif
}

} // namespace
