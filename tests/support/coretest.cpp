/*
 * Turns short test inputs into what the engine and its peer table take: parsed JSON, numbered ids,
 * settings and a clock that the test moves by hand.
 */
#include "tests/support/coretest.h"

#include <cstdio>

namespace vltest {

TJson Obj(const std::string& text) {
  TJson j;
  EXPECT_TRUE(ParseJsonObject(text, j)) << text;
  return j;
}

const std::string PeerA = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
const std::string PeerB = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
const std::string PeerC = "cccccccc-cccc-cccc-cccc-cccccccccccc";
const std::string OwnId = "00000000-0000-0000-0000-00000000000f";

std::string PeerId(int i) {
  char buf[40];
  // Pads to eight digits: 7 gives 00000007-0000-0000-0000-000000000000, 36 characters and a
  // terminator in buf's 40.
  std::snprintf(buf, sizeof buf, "%08d-0000-0000-0000-000000000000", i);
  return buf;
}

void TestSettings(TVLSettings& settings, const std::string& name) {
  settings.Id = NewId();
  settings.Name = name;
  settings.UdpPort = 42000;
  settings.TcpPort = 42001;
}

std::function<int64_t()> TFakeClockTest::FakeClock() {
  // Captures the fixture, not the value of Now, so the function must not outlive it.
  return [this] { return Now; };
}

void TPeerTableTest::SetUp() {
  Peers.Clock = FakeClock();
}

TPeer* TPeerTableTest::Hear(const std::string& id, const std::string& fields,
                            const std::string& address) {
  return Peers.Update(id, Obj(fields), address, poLan);
}

} // namespace vltest
