#pragma once
// What the engine's tests share: JSON objects written as text, the peer ids
// they use, a fake clock, a peer table of our own on it, and the settings of
// an engine under test.

#include "core/vlcore.h"
#include "storage/vlsettings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vltest {

// The JSON object text holds; a test failure (and an empty object) when it
// holds none.
TJson Obj(const std::string& text);

// Peer ids that are valid and told apart at a glance in a failure.
extern const std::string PeerA, PeerB, PeerC;
// Our own id where a part is tested without an engine.
extern const std::string OwnId;
// A valid id numbered i, for tests that need many peers.
std::string PeerId(int i);

// Settings of an engine under test: a new id, name, and the test ports (UDP
// 42000, TCP 42001), so that nothing of the program's own ports is touched.
void TestSettings(TVLSettings& settings, const std::string& name = "Me");

// Time that moves only when the test moves Now (milliseconds); FakeClock()
// is what the parts and the engine take as their Clock.
class TFakeClockTest : public ::testing::Test {
protected:
  int64_t Now = 1000000;
  std::function<int64_t()> FakeClock();
};

// A peer table of our own (OwnId) on the fake clock.
class TPeerTableTest : public TFakeClockTest {
protected:
  TVLLimits Limits;
  TPeerTable Peers{OwnId, Limits};

  void SetUp() override;
  // A LAN announce of id from address with the members of fields.
  TPeer* Hear(const std::string& id, const std::string& fields,
              const std::string& address = "10.0.0.5");
};

} // namespace vltest
