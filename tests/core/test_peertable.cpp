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

// ---- keys: pinned on first use, a changed key listed apart ----------------------

namespace {

using trust::TDatagramKey;

class KeyRules : public vltest::TPeerTableTest {
protected:
  trust::TKnownPeers Known;
  std::vector<std::string> Warnings; // ids of entries listed apart
  const std::string KeyA = std::string(32, 'A');
  const std::string KeyM = std::string(32, 'M');
  uint64_t Seq = 100;

  void SetUp() override {
    TPeerTableTest::SetUp();
    Peers.Known = &Known;
    Peers.WallSeconds = [] { return int64_t(1700000000); };
    Peers.OnKeyWarning = [this](TPeer& p) { Warnings.push_back(p.Id); };
  }
  static TDatagramKey signedBy(const std::string& key, uint64_t seq) {
    TDatagramKey k;
    k.Check = TDatagramKey::dkValid;
    k.Key = key;
    k.Seq = seq;
    return k;
  }
  TPeer* announce(const TDatagramKey& key, const std::string& address = "10.0.0.5",
                  const std::string& name = "Ann", bool* replay = nullptr) {
    return Peers.Announced(PeerA, Obj(R"({"name":")" + name + R"(","host":"PC1","tcp":50001})"),
                           address, key, replay);
  }
};

TEST_F(KeyRules, PinnedOnFirstUseAndRefreshedByThatKeyOnly) {
  TPeer* p = announce(signedBy(KeyA, ++Seq));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Id, PeerA);
  EXPECT_EQ(p->KeyState, ksPinned);
  EXPECT_EQ(p->PublicKey, KeyA);
  ASSERT_NE(Known.Find(PeerA), nullptr);
  EXPECT_EQ(Known.Find(PeerA)->Key, KeyA);
  EXPECT_EQ(Known.Find(PeerA)->FirstSeen, 1700000000);

  // The pinned key again, from a new address and under a new name.
  p = announce(signedBy(KeyA, ++Seq), "10.0.0.6", "Annie");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((p->Address == "10.0.0.6" && p->Name == "Annie"), true);
  EXPECT_EQ(Known.Find(PeerA)->Names, (std::vector<std::string>{"Ann", "Annie"}));
  EXPECT_TRUE(Warnings.empty());
  EXPECT_EQ(Peers.Count(), 1);

  // A copy without keys is listed as before and pins nothing.
  TPeer* b = Peers.Announced(PeerB, Obj(R"({"name":"Bob"})"), "10.0.0.7", TDatagramKey());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->KeyState, ksNone);
  EXPECT_EQ(Known.Find(PeerB), nullptr);
}

TEST_F(KeyRules, AnotherKeyOrNoneIsListedApart) {
  ASSERT_NE(announce(signedBy(KeyA, ++Seq)), nullptr);
  struct TCase {
    const char* Name;
    TDatagramKey Key;
    TKeyState Expect;
  };
  const TCase cases[] = {
      {"another key", signedBy(KeyM, 5), ksChanged},
      {"no key", TDatagramKey(), ksMissing},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Warnings.clear();
    TPeer* apart = announce(c.Key, "10.0.0.66", "Ann");
    ASSERT_NE(apart, nullptr);
    EXPECT_NE(apart->Id, PeerA);
    EXPECT_EQ(apart->Id, TPeerTable::ApartId(PeerA, c.Key.Key));
    EXPECT_EQ(apart->ClaimedId, PeerA);
    EXPECT_EQ(apart->KeyState, c.Expect);
    EXPECT_EQ(Warnings, std::vector<std::string>{apart->Id});
    EXPECT_EQ(apart->KeyWarning().rfind("The key of Ann (PC1) changed", 0), 0u)
        << apart->KeyWarning();
    // The known peer keeps its address, key and pin.
    const TPeer* known = Peers.Find(PeerA);
    EXPECT_EQ((known->Address == "10.0.0.5" && known->PublicKey == KeyA), true);
    EXPECT_EQ(Known.Find(PeerA)->Key, KeyA);
    // Heard again: refreshed, no second warning while online.
    announce(c.Key.Key.empty() ? c.Key : signedBy(KeyM, 6 + size_t(c.Expect)), "10.0.0.66");
    EXPECT_EQ(Warnings.size(), 1u);
  }
  EXPECT_EQ(Peers.Count(), 3);
}

TEST_F(KeyRules, ReplaysAndBadSignaturesChangeNothing) {
  ASSERT_NE(announce(signedBy(KeyA, 500)), nullptr);
  Now += 1000;
  bool replay = false;
  struct TCase {
    const char* Name;
    TDatagramKey Key;
    bool Replay;
  };
  TDatagramKey bad;
  bad.Check = TDatagramKey::dkBad;
  const TCase cases[] = {
      {"the same datagram again", signedBy(KeyA, 500), true},
      {"an older one", signedBy(KeyA, 499), true},
      {"a bad signature", bad, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(announce(c.Key, "10.0.0.99", "Mallory", &replay), nullptr);
    EXPECT_EQ(replay, c.Replay);
    EXPECT_EQ(Peers.Find(PeerA)->Address, "10.0.0.5");
    EXPECT_EQ(Peers.Find(PeerA)->Name, "Ann");
    EXPECT_EQ(Peers.Find(PeerA)->LastSeen, Now - 1000);
    EXPECT_EQ(Peers.Count(), 1);
  }
  // An entry listed apart has its own sequence.
  ASSERT_NE(announce(signedBy(KeyM, 10), "10.0.0.66"), nullptr);
  EXPECT_EQ(announce(signedBy(KeyM, 10), "10.0.0.77", "Ann", &replay), nullptr);
  EXPECT_TRUE(replay);
  EXPECT_EQ(Peers.Find(TPeerTable::ApartId(PeerA, KeyM))->Address, "10.0.0.66");
  // Newer: taken.
  EXPECT_NE(announce(signedBy(KeyA, 501), "10.0.0.8"), nullptr);
  EXPECT_EQ(Peers.Find(PeerA)->Address, "10.0.0.8");
}

TEST_F(KeyRules, ConnectionsCountForTheKnownPeerOnlyFromItsAddress) {
  announce(signedBy(KeyA, ++Seq), "10.0.0.5");
  announce(signedBy(KeyM, 1), "10.0.0.66");
  const std::string apartId = TPeerTable::ApartId(PeerA, KeyM);
  const TJson msg = Obj(R"({"name":"Ann","tcp":50001})");
  EXPECT_EQ(Peers.Connected(PeerA, msg, "10.0.0.5")->Id, PeerA);
  // From the impostor's address: its entry, which has announced from there.
  EXPECT_EQ(Peers.Connected(PeerA, msg, "10.0.0.66")->Id, apartId);
  // From anywhere else: a new entry without a proven key.
  TPeer* unknown = Peers.Connected(PeerA, msg, "10.0.0.77");
  EXPECT_EQ(unknown->Id, TPeerTable::ApartId(PeerA, ""));
  EXPECT_EQ(unknown->KeyState, ksMissing);
  // A key the connection proved decides instead of the address.
  EXPECT_EQ(Peers.Connected(PeerA, msg, "10.0.0.88", KeyA)->Id, PeerA);
  EXPECT_EQ(Peers.Find(PeerA)->Address, "10.0.0.88");
  EXPECT_EQ(Peers.Connected(PeerA, msg, "10.0.0.88", KeyM)->Id, apartId);
  // None of it moved the pin.
  EXPECT_EQ(Known.Find(PeerA)->Key, KeyA);
  // An id without a pin: the usual rules.
  EXPECT_EQ(Peers.Connected(PeerB, msg, "10.0.0.9")->Id, PeerB);
}

// A copy started again knows its peers' keys from the store but has no
// entries yet; what it hears first may be a peer's TLS link (an offer sent
// again by itself) rather than its announce. The entry it makes carries the
// pinned key all the same, or the answers to that peer would go unencrypted
// and be refused as a downgrade, and its data taken from any link.
TEST_F(KeyRules, APinnedPeerFirstHeardOverItsLinkIsListedWithItsKey) {
  const TJson msg = Obj(R"({"name":"Ann","tcp":50001})");
  ASSERT_TRUE(Known.Pin(PeerA, KeyA, "Ann", "PC1", 1));
  TPeer* p = Peers.Connected(PeerA, msg, "10.0.0.5", KeyA);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Id, PeerA);
  EXPECT_EQ(p->PublicKey, KeyA);
  EXPECT_EQ(p->KeyState, ksPinned);
  // The user's word on the key counts the same way.
  ASSERT_TRUE(Known.Pin(PeerB, KeyM, "Bob", "PC2", 1));
  ASSERT_TRUE(Known.SetVerified(PeerB, true));
  p = Peers.Connected(PeerB, msg, "10.0.0.6", KeyM);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->PublicKey, KeyM);
  EXPECT_EQ(p->KeyState, ksVerified);
}

TEST_F(KeyRules, DepartOnlyBySomeoneWithTheKey) {
  announce(signedBy(KeyA, 10));
  announce(signedBy(KeyM, 1), "10.0.0.66");
  const std::string apartId = TPeerTable::ApartId(PeerA, KeyM);
  Peers.Departed(PeerA, TDatagramKey());    // unsigned: the "nokey" entry, which is not there
  Peers.Departed(PeerA, signedBy(KeyM, 2)); // the impostor departs itself
  EXPECT_TRUE(Peers.Find(PeerA)->Online);
  EXPECT_FALSE(Peers.Find(apartId)->Online);
  Peers.Departed(PeerA, signedBy(KeyA, 10)); // a replay of an old datagram
  EXPECT_TRUE(Peers.Find(PeerA)->Online);
  Peers.Departed(PeerA, signedBy(KeyA, 11));
  EXPECT_FALSE(Peers.Find(PeerA)->Online);
}

TEST_F(KeyRules, TrustingTheNewKeyAndMarkingVerified) {
  announce(signedBy(KeyA, 10));
  EXPECT_TRUE(Peers.MarkVerified(PeerA));
  EXPECT_EQ(Peers.Find(PeerA)->KeyState, ksVerified);
  EXPECT_TRUE(Known.Find(PeerA)->Verified);
  announce(signedBy(KeyA, 11));
  EXPECT_EQ(Peers.Find(PeerA)->KeyState, ksVerified);

  const std::string apartId = TPeerTable::ApartId(PeerA, KeyM);
  announce(signedBy(KeyM, 50), "10.0.0.66");
  EXPECT_FALSE(Peers.MarkVerified(apartId));   // apart: only trusting its key helps
  EXPECT_EQ(Peers.TrustApart(PeerA), nullptr); // not an entry listed apart
  TPeer* p = Peers.TrustApart(apartId);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((p->Id == PeerA && p->Address == "10.0.0.66" && p->PublicKey == KeyM), true);
  EXPECT_EQ(p->KeyState, ksPinned);
  EXPECT_FALSE(p->Apart());
  EXPECT_EQ(Peers.Find(apartId), nullptr);
  EXPECT_EQ(Peers.Count(), 1);
  EXPECT_EQ(Known.Find(PeerA)->Key, KeyM);
  EXPECT_FALSE(Known.Find(PeerA)->Verified);
  // The old key is now the stranger, and the new one's replays stay refused.
  bool replay = false;
  EXPECT_EQ(announce(signedBy(KeyM, 50), "10.0.0.66", "Ann", &replay), nullptr);
  EXPECT_TRUE(replay);
  EXPECT_EQ(announce(signedBy(KeyA, 12))->Id, TPeerTable::ApartId(PeerA, KeyA));
}

// The relay lists keys with its users: they are pinned in the same store as
// the LAN's, so that a relay that swaps one is caught like a LAN copy.
TEST_F(KeyRules, RelayKeysArePinnedLikeTheLans) {
  const TJson bob = Obj(R"({"id":"x","name":"Bob","host":"PC2","status":0})");
  TPeer* b = Peers.RelayListed(PeerB, bob, KeyA, true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ((b->Id == PeerB && b->Origin == poRelay && b->KeyState == ksPinned), true);
  ASSERT_NE(Known.Find(PeerB), nullptr);
  EXPECT_EQ(Known.Find(PeerB)->Key, KeyA);
  EXPECT_EQ(Peers.RelayListed(PeerB, bob, KeyA, true), b);

  struct TCase {
    const char* Name;
    std::string Key;
    bool ListsKeys;
    TKeyState Expect;
    bool Apart;
  };
  const TCase cases[] = {
      {"a swapped key", KeyM, true, ksChanged, true},
      {"no key from a relay that lists keys", "", true, ksMissing, true},
      {"no key from an older relay", "", false, ksPinned, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Warnings.clear();
    Peers.TakeOffline([](const TPeer&) { return true; });
    TPeer* p = Peers.RelayListed(PeerB, bob, c.Key, c.ListsKeys);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->KeyState, c.Expect);
    EXPECT_EQ(p->Origin, poRelay);
    EXPECT_EQ(p->Apart(), c.Apart);
    EXPECT_EQ(Known.Find(PeerB)->Key, KeyA); // never a silent switch
    if (c.Apart) {
      EXPECT_EQ(p->Id, TPeerTable::ApartId(PeerB, c.Key));
      EXPECT_EQ(Warnings, std::vector<std::string>{p->Id});
      // What the relay brings from PeerB now comes from the entry listed
      // apart, not from the known peer.
      EXPECT_EQ(Peers.RelayMessage(PeerB, Obj("{}")), p);
    } else {
      EXPECT_EQ((p->Id == PeerB && p->PublicKey == KeyA && Warnings.empty()), true);
      EXPECT_EQ(Peers.RelayMessage(PeerB, Obj("{}")), p);
    }
  }
}

TEST_F(KeyRules, APeerMetOnTheLanAndThroughTheRelayHasOneKey) {
  ASSERT_NE(announce(signedBy(KeyA, ++Seq)), nullptr);
  const TJson ann = Obj(R"({"name":"Ann","host":"PC1","status":0})");
  // Listed by the relay with the LAN's key: the LAN entry stays, no warning.
  TPeer* p = Peers.RelayListed(PeerA, ann, KeyA, true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((p->Id == PeerA && p->Origin == poLan && Warnings.empty()), true);
  // Gone from the LAN, it is the relay's, still with the pinned key.
  Peers.TakeOffline([](const TPeer&) { return true; });
  p = Peers.RelayListed(PeerA, ann, KeyA, true);
  EXPECT_EQ((p->Id == PeerA && p->Origin == poRelay && p->KeyState == ksPinned), true);
  // A relay listing another key for it is the changed-key warning.
  TPeer* apart = Peers.RelayListed(PeerA, ann, KeyM, true);
  ASSERT_NE(apart, nullptr);
  EXPECT_EQ(apart->KeyState, ksChanged);
  EXPECT_EQ(Warnings, std::vector<std::string>{apart->Id});
  EXPECT_EQ(Known.Find(PeerA)->Key, KeyA);
}

} // namespace
