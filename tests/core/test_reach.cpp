// Reachability on its own, on a fake clock and with checks that only record
// where they would connect: the check budget, results, and our own side.

#include "core/vlcore.h"
#include "tests/support/coretest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vltest::Obj;
using vltest::OwnId;
using vltest::PeerA;
using vltest::PeerId;

class Reachability : public vltest::TPeerTableTest {
protected:
  TReachability R{Peers};
  std::vector<std::string> Pinged, Told; // peer ids
  bool PingStarts = true;
  int Changed = 0;

  void SetUp() override {
    TPeerTableTest::SetUp();
    R.Clock = FakeClock();
    R.StartPing = [this](const TPeer& p) {
      Pinged.push_back(p.Id);
      return PingStarts;
    };
    R.TellBlocked = [this](const TPeer& p) { Told.push_back(p.Id); };
    R.OnReachChanged = [this] { ++Changed; };
  }
  TPeer* lan(const std::string& id, const std::string& address = "10.0.0.5") {
    return Hear(id, R"({"name":"Ann","tcp":9})", address);
  }
  int checking() const {
    int n = 0;
    for (const auto& p : Peers)
      n += p->Reach == rsChecking ? 1 : 0;
    return n;
  }
  void report(const std::string& text) { R.HandleReport(Obj(text), "10.0.0.9"); }
};

// Every announce names an address and port of its sender's choosing, and a
// reachability check is a connection there. Forged announces get a bounded
// number of them: per second, at once, and one at a time per address.
TEST_F(Reachability, ChecksAreBounded) {
  const std::string shared = "192.0.2.200";
  for (int i = 0; i < 5; ++i)
    lan(PeerId(i), shared);
  for (int i = 5; i < 100; ++i)
    lan(PeerId(i), "192.0.2." + std::to_string(i));
  for (int round = 0; round < 10; ++round)
    R.Schedule(0);
  EXPECT_EQ(checking(), 32);
  EXPECT_EQ(Pinged.size(), 32u);
  int onShared = 0;
  for (const auto& p : Peers)
    onShared += p->Address == shared && p->Reach == rsChecking ? 1 : 0;
  EXPECT_EQ(onShared, 1);
  // A second later the budget is back, but 32 are still under way.
  Now += 1000;
  for (int round = 0; round < 10; ++round)
    R.Schedule(0);
  EXPECT_EQ(checking(), 32);
  // As results come in, the next ones start.
  for (int i = 0; i < 100; ++i)
    if (Peers.Find(PeerId(i))->Reach == rsChecking) R.PeerResult(PeerId(i), "");
  R.Schedule(0);
  EXPECT_EQ(checking(), 16); // one round's worth
}

TEST_F(Reachability, WhichPeersAreChecked) {
  TPeer* p = lan(PeerA);
  Peers.Update("relay", Obj("{}"), "", poRelay);
  Peers.Update("noaddress", Obj("{}"), "", poLan);
  // Invisible: no checks at all.
  R.Schedule(StatusInvisible);
  EXPECT_TRUE(Pinged.empty());
  // A check that cannot start leaves the peer for a later round.
  PingStarts = false;
  R.Schedule(0);
  EXPECT_EQ(Pinged, std::vector<std::string>{PeerA});
  EXPECT_EQ(p->Reach, rsUnknown);
  PingStarts = true;
  Now += 1000;
  R.Schedule(0);
  EXPECT_EQ(p->Reach, rsChecking);
  EXPECT_EQ(Pinged.size(), 2u);

  // Results are checked again after 30 s when blocked, 5 min when OK.
  struct {
    const char* Error;
    int64_t Quiet;
  } cases[] = {{"refused", 29999}, {"", 299999}};
  for (const auto& c : cases) {
    R.PeerResult(PeerA, c.Error);
    Pinged.clear();
    Now += c.Quiet;
    R.Schedule(0);
    EXPECT_TRUE(Pinged.empty()) << c.Error;
    Now += 1;
    R.Schedule(0);
    EXPECT_EQ(Pinged.size(), 1u) << c.Error;
  }
}

TEST_F(Reachability, Results) {
  TPeer* p = lan(PeerA);
  Peers.Update("relay", Obj("{}"), "", poRelay);
  R.PeerResult(PeerA, "Cannot connect");
  EXPECT_EQ(p->Reach, rsBlocked);
  EXPECT_EQ(p->ReachError, "Cannot connect");
  EXPECT_EQ(R.BlockedCount(), 1);
  EXPECT_EQ(Changed, 1);
  // The peer hears of every blocked result; the window only of changes.
  R.PeerResult(PeerA, "Cannot connect");
  EXPECT_EQ(Told, (std::vector<std::string>{PeerA, PeerA}));
  EXPECT_EQ(Changed, 1);
  R.PeerResult(PeerA, "");
  EXPECT_EQ(p->Reach, rsOk);
  EXPECT_TRUE(p->ReachError.empty());
  EXPECT_EQ(R.BlockedCount(), 0);
  EXPECT_EQ(Changed, 2);
  // Relay peers and unknown ids are not checked.
  R.PeerResult("relay", "x");
  R.PeerResult("nobody", "x");
  EXPECT_EQ(Peers.Find("relay")->Reach, rsUnknown);
  EXPECT_EQ(Told.size(), 2u);

  // A probe asks for a new check, but never cuts a running one short.
  R.HandleProbe(Obj(R"({"id":")" + PeerA + "\"}"));
  EXPECT_EQ(p->Reach, rsUnknown);
  p->Reach = rsChecking;
  R.HandleProbe(Obj(R"({"id":")" + PeerA + "\"}"));
  EXPECT_EQ(p->Reach, rsChecking);
  // CheckAll forgets every result except those under way.
  lan("other")->Reach = rsBlocked;
  R.CheckAll(StatusInvisible);
  EXPECT_EQ(p->Reach, rsChecking);
  EXPECT_EQ(Peers.Find("other")->Reach, rsUnknown);
}

TEST_F(Reachability, OwnSide) {
  lan(PeerA);
  const std::string blocked = R"({"type":"reach","id":")" + PeerA +
                              R"(","name":"Forged","target":")" + OwnId + R"(","ok":false})";
  // Reports about someone else, or saying OK, change nothing.
  report(R"({"id":")" + PeerA + R"(","target":"someone","ok":false})");
  report(R"({"id":")" + PeerA + R"(","target":")" + OwnId + R"(","ok":true})");
  report(R"({"id":")" + PeerA + R"(","target":")" + OwnId + R"("})");
  EXPECT_EQ(R.Own(), rsUnknown);
  EXPECT_EQ(Changed, 0);

  // A listed reporter is named as we list it, an unknown one by its name,
  // else by its address.
  report(blocked);
  EXPECT_EQ(R.Own(), rsBlocked);
  EXPECT_EQ(R.OwnReporter(), "Ann");
  report(R"({"id":"x","name":"Bob","target":")" + OwnId + R"(","ok":false})");
  EXPECT_EQ(R.OwnReporter(), "Bob");
  report(R"({"id":"x","target":")" + OwnId + R"(","ok":false})");
  EXPECT_EQ(R.OwnReporter(), "10.0.0.9");

  // Someone reached us: a report within the next minute is stale.
  R.Reached();
  EXPECT_EQ(R.Own(), rsOk);
  EXPECT_TRUE(R.OwnReporter().empty());
  Now += 60000;
  report(blocked);
  EXPECT_EQ(R.Own(), rsOk);
  Now += 1;
  report(blocked);
  EXPECT_EQ(R.Own(), rsBlocked);

  // Our OK is forgotten after 10 minutes without a connection.
  R.Reached();
  Now += 600000;
  R.Schedule(0);
  EXPECT_EQ(R.Own(), rsOk);
  Now += 1;
  R.Schedule(0);
  EXPECT_EQ(R.Own(), rsUnknown);
}

} // namespace
