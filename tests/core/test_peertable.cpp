// The peer table on its own, on a fake clock: what an update changes and
// reports, expiry, who is forgotten, taking peers offline. The cap, with
// peers held by messages and transfers, is tested through the engine
// (test_engine), where those holds are made.

#include "core/vlcore.h"
#include "tests/support/coretest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using vltest::Obj;
using vltest::OwnId;
using vltest::PeerA;
using vltest::PeerB;

class PeerTable : public vltest::TPeerTableTest {
protected:
  int PeersChanged = 0;
  std::vector<std::string> PeerChanged; // ids
  std::set<std::string> WithTransfer;

  void SetUp() override {
    TPeerTableTest::SetUp();
    Peers.HasTransfer = [this](const std::string& id) { return WithTransfer.count(id) != 0; };
    Peers.OnPeerChanged = [this](TPeer& p) { PeerChanged.push_back(p.Id); };
    Peers.OnPeersChanged = [this] { ++PeersChanged; };
  }
  void clear() {
    PeersChanged = 0;
    PeerChanged.clear();
  }
  TPeer* heard(const std::string& id) { return Hear(id, R"({"tcp":1})"); }
};

TEST_F(PeerTable, UpdatePeerRules) {
  // Never ourselves, never without an id.
  EXPECT_EQ(Peers.Update(OwnId, Obj(R"({"name":"x"})"), "10.0.0.1", poLan), nullptr);
  EXPECT_EQ(Peers.Update("", Obj(R"({"name":"x"})"), "10.0.0.1", poLan), nullptr);
  EXPECT_EQ(Peers.Count(), 0);

  TPeer* p = Peers.Update(PeerA, Obj(R"({"name":"Ann","host":"PC1","tcp":50001,"status":1})"),
                          "10.0.0.5", poLan);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Online);
  EXPECT_EQ(p->Origin, poLan);
  EXPECT_EQ(p->Name, "Ann");
  EXPECT_EQ(p->Host, "PC1");
  EXPECT_EQ(p->TcpPort, 50001);
  EXPECT_EQ(p->Status, 1);
  EXPECT_EQ(p->LastSeen, Now);
  EXPECT_EQ(PeerChanged.size(), 1u);
  EXPECT_EQ(PeersChanged, 1);

  // The same again: refreshed, no callbacks. Missing fields keep their values.
  Now += 500;
  p->Reach = rsOk;
  EXPECT_EQ(Peers.Update(PeerA, Obj("{}"), "10.0.0.5", poLan), p);
  EXPECT_EQ(p->LastSeen, Now);
  EXPECT_EQ(p->Name, "Ann");
  EXPECT_EQ(p->TcpPort, 50001);
  EXPECT_EQ(PeerChanged.size(), 1u);

  // A new name is reported; the connection result survives it.
  Peers.Update(PeerA, Obj(R"({"name":"Anna"})"), "10.0.0.5", poLan);
  EXPECT_EQ(PeerChanged.size(), 2u);
  EXPECT_EQ(PeersChanged, 2);
  EXPECT_EQ(p->Reach, rsOk);

  // A new address or port forgets it, unless a check is running.
  Peers.Update(PeerA, Obj("{}"), "10.0.0.6", poLan);
  EXPECT_EQ(p->Reach, rsUnknown);
  p->Reach = rsOk;
  Peers.Update(PeerA, Obj(R"({"tcp":50002})"), "10.0.0.6", poLan);
  EXPECT_EQ(p->Reach, rsUnknown);
  p->Reach = rsChecking;
  Peers.Update(PeerA, Obj(R"({"tcp":50003})"), "10.0.0.6", poLan);
  EXPECT_EQ(p->Reach, rsChecking);

  // Out-of-range numbers from the wire keep the old value.
  Peers.Update(PeerA, Obj(R"({"tcp":70000})"), "10.0.0.6", poLan);
  EXPECT_EQ(p->TcpPort, 50003);

  // An empty name shows the address.
  TPeer* q = Peers.Update(PeerB, Obj(R"({"name":""})"), "192.168.1.20", poLan);
  EXPECT_EQ(q->Name, "192.168.1.20");
}

TEST_F(PeerTable, RelayDoesNotOverrideAnOnlineLanPeer) {
  TPeer* p = Peers.Update(PeerA, Obj(R"({"name":"Ann"})"), "10.0.0.5", poLan);
  Peers.Update(PeerA, Obj(R"({"name":"Ann via relay"})"), "", poRelay);
  EXPECT_EQ(p->Origin, poLan);
  EXPECT_EQ(p->Name, "Ann");
  EXPECT_EQ(p->Address, "10.0.0.5");
  p->Online = false;
  Peers.Update(PeerA, Obj(R"({"name":"Ann via relay"})"), "", poRelay);
  EXPECT_EQ(p->Origin, poRelay);
  EXPECT_EQ(p->Address, "");
  EXPECT_EQ(p->AddressText(), "Internet");
}

// A peer heard once and never again (a copy that came and went, or an id a
// forger made up) is forgotten when it expires; one heard twice, one we
// talked with, or one a listed transfer holds stays listed offline.
TEST_F(PeerTable, PeersHeardOnceAreForgottenAtExpiry) {
  const std::string once = "11111111-1111-1111-1111-111111111111";
  const std::string twice = "22222222-2222-2222-2222-222222222222";
  const std::string talked = "33333333-3333-3333-3333-333333333333";
  const std::string offered = "44444444-4444-4444-4444-444444444444";
  heard(once);
  heard(twice);
  heard(twice);
  heard(talked)->Talked = true;
  heard(offered);
  WithTransfer.insert(offered);
  Now += 35000;
  Peers.Expire();
  EXPECT_EQ(Peers.Count(), 4);
  clear();
  Now += 1;
  Peers.Expire();
  EXPECT_EQ(Peers.Find(once), nullptr);
  ASSERT_NE(Peers.Find(twice), nullptr);
  EXPECT_FALSE(Peers.Find(twice)->Online);
  ASSERT_NE(Peers.Find(talked), nullptr);
  ASSERT_NE(Peers.Find(offered), nullptr);
  EXPECT_EQ(PeersChanged, 1);
  // Once the transfer is gone, the next round forgets it.
  WithTransfer.clear();
  Peers.Expire();
  EXPECT_EQ(Peers.Find(offered), nullptr);
  // It comes back as new when it speaks again.
  EXPECT_NE(heard(once), nullptr);
  EXPECT_EQ(Peers.Find(once)->Heard, 1);
}

TEST_F(PeerTable, TakingPeersOffline) {
  heard("lan");
  Peers.Update("relay1", Obj("{}"), "", poRelay);
  Peers.Update("relay2", Obj("{}"), "", poRelay);
  Peers.Depart("relay2");
  clear();
  // Only online ones that match are taken and reported.
  Peers.TakeOffline([](const TPeer& p) { return p.Origin == poRelay; });
  EXPECT_EQ(PeerChanged, std::vector<std::string>{"relay1"});
  EXPECT_EQ(PeersChanged, 1);
  EXPECT_EQ(Peers.OnlineCount(), 1);
  Peers.TakeOffline([](const TPeer& p) { return p.Origin == poRelay; });
  EXPECT_EQ(PeersChanged, 1);
  // Depart reports an online peer once, an unknown one never.
  Peers.Depart("lan");
  Peers.Depart("lan");
  Peers.Depart("nobody");
  EXPECT_EQ(PeersChanged, 2);
  EXPECT_EQ(Peers.OnlineCount(), 0);
}

} // namespace
