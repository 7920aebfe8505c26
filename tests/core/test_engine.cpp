// The engine: datagram and message dispatch, the peer table's cap as
// messages and transfers hold peers, the announce policy and expiry (on a
// fake clock), and delivery between two engines, on the loopback link and
// over real sockets. The rules of the peer table and of reachability on
// their own: test_peertable, test_reach. Runs inside the test's own network
// namespace.

#include "core/vlcore.h"
#include "platform/platform.h"
#include "storage/vlsettings.h"
#include "tests/support/coretest.h"
#include "tests/support/loopback.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <regex>
#include <set>
#include <vector>

namespace {

using vltest::Obj;
using vltest::PeerA;
using vltest::PeerB;
using vltest::PeerC;

struct TRecorder {
  int PeersChanged = 0;
  std::vector<std::string> PeerChanged; // ids
  std::vector<std::string> Messages;    // "id|text|bcast"
  std::vector<std::string> Failed;      // "id|text"
  int ReachChanged = 0;

  void Attach(TVLMessenger& m) {
    m.OnPeersChanged = [this] { ++PeersChanged; };
    m.OnPeerChanged = [this](TPeer& p) { PeerChanged.push_back(p.Id); };
    m.OnMessage = [this](TPeer& p, const std::string& t, bool b) {
      Messages.push_back(p.Id + "|" + t + "|" + (b ? "1" : "0"));
    };
    m.OnSendFailed = [this](const std::string& id, const std::string& t) {
      Failed.push_back(id + "|" + t);
    };
    m.OnReachChanged = [this] { ++ReachChanged; };
  }
  void Clear() { *this = TRecorder(); }
};

// One engine on a fake clock, with its settings in a temporary folder.
class Engine : public vltest::TFakeClockTest {
protected:
  vltest::TTempDir Dir;
  TVLSettings Settings{Dir.File("velmora.ini")};
  std::unique_ptr<TVLMessenger> M;
  TRecorder R;

  void SetUp() override {
    vltest::TestSettings(Settings);
    M = std::make_unique<TVLMessenger>(Settings);
    M->Clock = FakeClock();
    R.Attach(*M);
  }

  TPeer* announce(const std::string& id, const std::string& extra,
                  const std::string& address = "10.0.0.5") {
    M->HandleDatagram(
        Obj(R"({"app":"velnet","v":1,"type":"announce","id":")" + id + "\"" + extra + "}"),
        address);
    return M->FindPeer(id);
  }
};

TEST_F(Engine, DatagramDispatch) {
  TPeer* p = announce(PeerA, R"(,"name":"Ann","status":2,"tcp":50001)");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Status, 2);

  // Invisible announces are ignored, even from a listed peer.
  R.Clear();
  announce(PeerA, R"(,"name":"Renamed","status":3)");
  EXPECT_EQ(p->Name, "Ann");
  EXPECT_EQ(p->Status, 2);
  EXPECT_TRUE(R.PeerChanged.empty());
  announce(PeerC, R"(,"status":3)");
  EXPECT_EQ(M->PeerCount(), 1);

  // "depart" takes an online peer offline once.
  M->HandleDatagram(Obj(R"({"app":"velnet","type":"depart","id":")" + PeerA + "\"}"), "10.0.0.5");
  EXPECT_FALSE(p->Online);
  EXPECT_EQ(R.PeerChanged.size(), 1u);
  EXPECT_EQ(R.PeersChanged, 1);
  M->HandleDatagram(Obj(R"({"app":"velnet","type":"depart","id":")" + PeerA + "\"}"), "10.0.0.5");
  EXPECT_EQ(R.PeerChanged.size(), 1u);

  // The next announce brings it back.
  announce(PeerA, R"(,"name":"Ann")");
  EXPECT_TRUE(p->Online);
  EXPECT_EQ(R.PeerChanged.size(), 2u);
  // Without "status" the announce counts as visible and the stored status stays.
  EXPECT_EQ(p->Status, 2);

  // Unknown types and types without an id change nothing.
  M->HandleDatagram(Obj(R"({"app":"velnet","type":"gossip","id":")" + PeerA + "\",\"name\":\"X\"}"),
                    "10.0.0.9");
  EXPECT_EQ(p->Address, "10.0.0.5");
  M->HandleDatagram(Obj(R"({"app":"velnet","type":"announce"})"), "10.0.0.9");
  EXPECT_EQ(M->PeerCount(), 1);
}

// A check connection started just before its sender went invisible can land
// after the sender's "depart"; only an announce or a real message brings a
// departed peer back, while a ping still shows that our port is reachable.
TEST_F(Engine, DepartedPeerComesBackOnlyByAnnounceOrMessage) {
  const std::string depart = R"({"app":"velnet","type":"depart","id":")" + PeerA + "\"}";
  const std::string ping = R"({"type":"ping","from":")" + PeerA + R"(","status":0,"tcp":50001})";
  struct TCase {
    const char* What;
    std::function<void()> After;
    bool Online;
  } cases[] = {
      {"late ping", [&] { M->HandleMessage(Obj(ping), "10.0.0.5", false); }, false},
      {"late ping, then the 10 s depart",
       [&] {
         M->HandleMessage(Obj(ping), "10.0.0.5", false);
         M->HandleDatagram(Obj(depart), "10.0.0.5");
         M->HandleMessage(Obj(ping), "10.0.0.5", false);
       },
       false},
      {"message",
       [&] {
         M->HandleMessage(
             Obj(R"({"type":"msg","from":")" + PeerA + R"(","status":3,"text":"psst"})"),
             "10.0.0.5", false);
       },
       true},
      {"announce, then a ping",
       [&] {
         announce(PeerA, R"(,"status":1)");
         M->HandleDatagram(Obj(depart), "10.0.0.5");
         announce(PeerA, R"(,"status":1)");
         M->HandleMessage(Obj(ping), "10.0.0.5", false);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    SetUp();
    TPeer* p = announce(PeerA, R"(,"name":"Ann","tcp":50001)");
    ASSERT_NE(p, nullptr);
    M->HandleDatagram(Obj(depart), "10.0.0.5");
    ASSERT_FALSE(p->Online);
    R.Clear();
    c.After();
    EXPECT_EQ(p->Online, c.Online);
    if (!c.Online) {
      EXPECT_TRUE(R.PeerChanged.empty());
    }
  }
  // The late ping reached our port all the same.
  SetUp();
  announce(PeerA, R"(,"tcp":50001)");
  M->HandleDatagram(Obj(depart), "10.0.0.5");
  M->HandleMessage(Obj(ping), "10.0.0.5", false);
  EXPECT_EQ(M->OwnReach(), rsOk);
  // A ping from a peer we never heard still lists it: its announces may
  // not reach us.
  M->HandleMessage(Obj(R"({"type":"ping","from":")" + PeerB + R"(","tcp":1})"), "10.0.0.6", false);
  ASSERT_NE(M->FindPeer(PeerB), nullptr);
  EXPECT_TRUE(M->FindPeer(PeerB)->Online);
}

TEST_F(Engine, MessageDispatch) {
  // Our own id: no peer, no callback.
  M->HandleMessage(Obj(R"({"type":"msg","from":")" + Settings.Id + R"(","text":"x"})"), "10.0.0.5",
                   false);
  M->HandleMessage(Obj(R"({"type":"msg","text":"x"})"), "10.0.0.5", false);
  EXPECT_EQ(M->PeerCount(), 0);
  EXPECT_TRUE(R.Messages.empty());

  // An unknown sender is listed before its message is reported.
  bool listedFirst = false;
  M->OnMessage = [&](TPeer& p, const std::string& t, bool b) {
    listedFirst =
        M->FindPeer(PeerA) == &p && p.Online && p.Address == "10.0.0.5" && p.Origin == poLan;
    R.Messages.push_back(p.Id + "|" + t + "|" + (b ? "1" : "0"));
  };
  M->HandleMessage(Obj(R"({"type":"msg","from":")" + PeerA + R"(","name":"Ann"})"), "10.0.0.5",
                   false);
  EXPECT_TRUE(listedFirst);
  ASSERT_EQ(R.Messages.size(), 1u);
  EXPECT_EQ(R.Messages[0], PeerA + "||0"); // no text, no bcast
  EXPECT_EQ(M->OwnReach(), rsOk);          // someone reached our port
  EXPECT_EQ(R.ReachChanged, 1);

  M->HandleMessage(Obj(R"({"type":"msg","from":")" + PeerA + R"(","text":"hi","bcast":true})"),
                   "10.0.0.5", false);
  EXPECT_EQ(R.Messages.back(), PeerA + "|hi|1");

  // Unknown types still refresh the sender.
  Now += 1000;
  M->HandleMessage(Obj(R"({"type":"hologram","from":")" + PeerA + R"(","name":"Annie"})"),
                   "10.0.0.5", false);
  EXPECT_EQ(M->FindPeer(PeerA)->Name, "Annie");
  EXPECT_EQ(M->FindPeer(PeerA)->LastSeen, Now);
  EXPECT_EQ(R.Messages.size(), 2u);

  // A relay message proves nothing about our port.
  M->CheckConnections();
  EXPECT_EQ(M->OwnReach(), rsUnknown);
  M->HandleMessage(
      Obj(R"({"type":"msg","from":"dddddddd-dddd-dddd-dddd-dddddddddddd","text":"r"})"), "", true);
  EXPECT_EQ(M->OwnReach(), rsUnknown);
  EXPECT_EQ(M->FindPeer("dddddddd-dddd-dddd-dddd-dddddddddddd")->Origin, poRelay);
}

// A message that comes again with an id already shown (a relay send tried
// again after its answer was lost) is dropped, over either path; the ids are
// per sender, messages without one are always shown, and the memory of ids
// is bounded.
TEST_F(Engine, RepeatedMessageIdsAreShownOnce) {
  const auto msg = [](const std::string& from, const std::string& id, const std::string& text) {
    TJson j = TJson::object();
    j["type"] = "msg";
    j["from"] = from;
    if (!id.empty()) j["id"] = id;
    j["text"] = text;
    return j;
  };
  struct TCase {
    std::string From, Id, Text;
    bool ViaRelay, Shown;
  } cases[] = {
      {PeerA, "m1", "first", false, true},
      {PeerA, "m1", "first again", false, false},
      {PeerA, "m2", "second", false, true},
      {PeerB, "m1", "same id, other sender", true, true},
      {PeerB, "m1", "relay resend", true, false},
      {PeerB, "", "no id", true, true},
      {PeerB, "", "no id", true, true},
  };
  for (const TCase& c : cases) {
    const size_t before = R.Messages.size();
    M->HandleMessage(msg(c.From, c.Id, c.Text), c.ViaRelay ? "" : "10.0.0.5", c.ViaRelay);
    EXPECT_EQ(R.Messages.size(), before + (c.Shown ? 1 : 0)) << c.Text;
  }
  for (size_t i = 0; i < TSeenIds::Capacity; ++i)
    M->HandleMessage(msg(PeerA, "filler-" + std::to_string(i), "x"), "10.0.0.5", false);
  const size_t before = R.Messages.size();
  M->HandleMessage(msg(PeerA, "m1", "long forgotten"), "10.0.0.5", false);
  M->HandleMessage(msg(PeerA, "filler-" + std::to_string(TSeenIds::Capacity - 1), "x"), "10.0.0.5",
                   false);
  EXPECT_EQ(R.Messages.size(), before + 1) << "the oldest id is forgotten, the newest kept";
}

TEST_F(Engine, UndeliveredTexts) {
  // Unknown peers and LAN peers without an address are refused at once.
  M->SendText("nobody", "x", false);
  M->UpdatePeer(PeerA, Obj("{}"), "", poLan);
  M->SendText(PeerA, "x", false);
  ASSERT_EQ(R.Failed.size(), 2u);
  EXPECT_EQ(R.Failed[0], "nobody|Unknown user - message not sent");
  EXPECT_EQ(R.Failed[1], PeerA + "|Unknown user - message not sent");

  // Plain form: the peer is not known to be blocked.
  R.Clear();
  TVLEvent e;
  e.Kind = ekUndelivered;
  e.PeerId = "nobody";
  e.Text = "Connection lost while sending";
  M->PostEvent(std::move(e));
  M->ProcessEvents();
  ASSERT_EQ(R.Failed.size(), 1u);
  EXPECT_EQ(R.Failed[0], "nobody|Message could not be delivered: Connection lost while sending");

  // A relay peer while the relay is not connected.
  R.Clear();
  M->UpdatePeer("eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee", Obj("{}"), "", poRelay);
  M->SendText("eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee", "x", false);
  M->ProcessEvents();
  ASSERT_EQ(R.Failed.size(), 1u);
  EXPECT_EQ(R.Failed[0], "eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee|Message could not be delivered: "
                         "Internet relay is not connected");
}

// Forged ids must not grow the table without end: a full table takes a
// newcomer only in place of the longest-offline peer nobody is dealing with.
TEST_F(Engine, FullPeerTableDropsTheLongestOfflineUnusedPeer) {
  M->Limits.MaxPeers = 4;
  auto id = [](int i) { return std::string(8, char('0' + i)) + "-0000-0000-0000-000000000000"; };
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(announce(id(i), R"(,"tcp":1)"), nullptr);
    Now += 10;
  }
  // 0 wrote to us, 1 offered a file: both in use.
  M->HandleMessage(Obj(R"({"type":"msg","from":")" + id(0) + R"(","text":"hi"})"), "10.0.0.5",
                   false);
  M->HandleMessage(
      Obj(R"({"type":"fileoffer","from":")" + id(1) + R"(","fid":"f1","file":"a","size":1})"),
      "10.0.0.5", false);
  ASSERT_EQ(M->TransferCount(), 1);

  // Everyone online: nobody can be dropped, so the newcomer is not listed.
  EXPECT_EQ(announce(id(9), ""), nullptr);
  EXPECT_EQ(M->PeerCount(), 4);

  for (int i = 0; i < 4; ++i)
    M->HandleDatagram(Obj(R"({"type":"depart","id":")" + id(i) + "\"}"), "10.0.0.5");
  R.Clear();
  // 2 is the longest offline of those not in use, then 3.
  ASSERT_NE(announce(id(8), ""), nullptr);
  EXPECT_EQ(M->FindPeer(id(2)), nullptr);
  EXPECT_NE(M->FindPeer(id(3)), nullptr);
  EXPECT_GE(R.PeersChanged, 1);
  ASSERT_NE(announce(id(7), ""), nullptr);
  EXPECT_EQ(M->FindPeer(id(3)), nullptr);
  // Left: the two in use and the two online newcomers.
  EXPECT_EQ(announce(id(6), ""), nullptr);
  std::set<std::string> left;
  for (int i = 0; i < M->PeerCount(); ++i)
    left.insert(M->Peers(i).Id);
  EXPECT_EQ(left, (std::set<std::string>{id(0), id(1), id(8), id(7)}));

  // A finished transfer cleared away no longer holds its peer.
  M->CancelTransfer(M->Transfers(0));
  M->ClearFinished();
  M->HandleDatagram(Obj(R"({"type":"depart","id":")" + id(8) + "\"}"), "10.0.0.5");
  ASSERT_NE(announce(id(6), ""), nullptr);
  EXPECT_EQ(M->FindPeer(id(1)), nullptr);
  EXPECT_NE(M->FindPeer(id(8)), nullptr); // offline later than 1
}

// Two engines in one process, no sockets: what one says the other hears, text
// and flags intact, and the answer finds its way back.
TEST_F(Engine, TwoEnginesTalkOverTheLoopback) {
  vltest::TTempDir dir2;
  TVLSettings s2(dir2.File("velmora.ini"));
  vltest::TestSettings(s2, "Other");
  TVLMessenger m2(s2);
  TRecorder r2;
  r2.Attach(m2);
  vltest::TLoopbackPair pair(*M, m2);
  pair.Introduce();
  ASSERT_TRUE(M->FindPeer(s2.Id) && m2.FindPeer(Settings.Id));
  EXPECT_EQ(M->FindPeer(Settings.Id), nullptr);
  EXPECT_EQ(m2.PeerCount(), 1);
  EXPECT_EQ(M->FindPeer(s2.Id)->Name, "Other");

  M->SendText(s2.Id, "line one\nline two \xe2\x9c\x93", false);
  M->SendText(s2.Id, "to all", true);
  ASSERT_TRUE(pair.WaitFor([&] { return r2.Messages.size() == 2; }));
  EXPECT_EQ(r2.Messages[0], Settings.Id + "|line one\nline two \xe2\x9c\x93|0");
  EXPECT_EQ(r2.Messages[1], Settings.Id + "|to all|1");
  EXPECT_EQ(m2.OwnReach(), rsOk); // a LAN message came to its port

  m2.SendText(Settings.Id, "back", false);
  ASSERT_TRUE(pair.WaitFor([&] { return R.Messages.size() == 1; }));
  EXPECT_EQ(R.Messages[0], s2.Id + "|back|0");
  EXPECT_TRUE(R.Failed.empty());
  EXPECT_TRUE(r2.Failed.empty());
  EXPECT_EQ(pair.Sent, (std::vector<std::string>{"a>msg:", "a>msg:", "b>msg:"}));
}

TEST(EngineStatic, ExtraAddressList) {
  EXPECT_EQ(TVLMessenger::ExtraAddressList("10.1.2.3, 10.1.2.4;bad host"),
            (std::vector<std::string>{"10.1.2.3", "10.1.2.4"}));
  EXPECT_EQ(TVLMessenger::ExtraAddressList(" ;,, 192.168.1.255 ,;"),
            (std::vector<std::string>{"192.168.1.255"}));
  EXPECT_TRUE(TVLMessenger::ExtraAddressList("").empty());
  EXPECT_TRUE(TVLMessenger::ExtraAddressList("server.local 1.2.3").empty());
}

// ---- with sockets ----------------------------------------------------------------

// Listens on the engine's UDP port beside it (address reuse) and collects
// what the engine sends.
class TCapture {
public:
  explicit TCapture(uint16_t port, const std::string& bindHost = {})
      : Socket(UdpOpen(port, true, bindHost)) {}
  ~TCapture() { SockClose(Socket); }
  // Datagrams of the given types that arrive within waitMs.
  std::vector<TJson> Take(int waitMs, const std::set<std::string>& types = {"announce", "depart"}) {
    std::vector<TJson> out;
    while (SockReadable(Socket, waitMs)) {
      std::string data, from;
      if (!UdpRecvFrom(Socket, data, from)) break;
      TJson j;
      if (ParseJsonObject(data, j) && types.count(JsonStr(j, "type"))) out.push_back(j);
      waitMs = 50;
    }
    return out;
  }

private:
  TSocket Socket;
};

class RunningEngine : public Engine {
protected:
  void SetUp() override {
    Engine::SetUp();
    if (!vltest::InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace";
    SockStartup();
  }
  void TearDown() override {
    if (M) M->Stop();
  }
};

TEST_F(RunningEngine, AnnouncePolicy) {
  TCapture cap(Settings.UdpPort);
  M->Start();
  auto got = cap.Take(1000);
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = got[0].begin(); it != got[0].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "v", "type", "id", "name", "host", "status",
                                            "tcp", "reply"}));
  EXPECT_EQ(JsonStr(got[0], "type"), "announce");
  EXPECT_TRUE(JsonBool(got[0], "reply", false));
  EXPECT_EQ(JsonInt(got[0], "tcp", 0), M->TcpPort());
  EXPECT_EQ(JsonStr(got[0], "id"), Settings.Id);

  // Every 10 s: not at 9999 ms, at 10000 ms.
  Now += 9999;
  M->ProcessEvents();
  EXPECT_TRUE(cap.Take(200).empty());
  Now += 1;
  M->ProcessEvents();
  got = cap.Take(1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(JsonBool(got[0], "reply", true));

  // A status change announces at once; the same status again does not.
  M->SetStatus(2);
  got = cap.Take(1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(JsonInt(got[0], "status", -1), 2);
  M->SetStatus(2);
  EXPECT_TRUE(cap.Take(200).empty());

  // A peer asking for replies gets one on the next tick.
  announce(PeerA, R"(,"reply":true,"tcp":1)", "127.0.0.1");
  M->ProcessEvents();
  got = cap.Take(1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(JsonBool(got[0], "reply", true));

  // Invisible: "depart" at once and every 10 s after; refresh stays quiet.
  M->SetStatus(3);
  got = cap.Take(1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(JsonStr(got[0], "type"), "depart");
  M->RefreshPeers();
  EXPECT_TRUE(cap.Take(200).empty());
  announce(PeerA, R"(,"reply":true)", "127.0.0.1");
  Now += 10000;
  M->ProcessEvents();
  got = cap.Take(1000);
  ASSERT_EQ(got.size(), 1u); // one depart, no extra reply
  EXPECT_EQ(JsonStr(got[0], "type"), "depart");

  // Back to visible; refresh asks for replies; stop says goodbye.
  M->SetStatus(0);
  cap.Take(1000);
  M->RefreshPeers();
  got = cap.Take(1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(JsonBool(got[0], "reply", false));
  M->Stop();
  got = cap.Take(1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(JsonStr(got[0], "type"), "depart");
}

TEST_F(RunningEngine, InvisibleStartSendsNothing) {
  TCapture cap(Settings.UdpPort);
  M->SetStatus(3);
  M->Start();
  EXPECT_TRUE(cap.Take(300).empty());
  M->Stop();
  EXPECT_TRUE(cap.Take(300).empty());
}

TEST_F(RunningEngine, ExtraAddressesGetEveryDatagram) {
  Settings.ExtraAddresses = "127.0.0.2, 127.0.0.3;bad host";
  // A socket bound to one address gets the unicast copies sent to it; the
  // wildcard one shares the broadcast with the engine's own socket.
  TCapture all(Settings.UdpPort), two(Settings.UdpPort, "127.0.0.2"),
      three(Settings.UdpPort, "127.0.0.3");
  M->Start();
  EXPECT_EQ(two.Take(1000).size(), 1u);
  EXPECT_EQ(three.Take(1000).size(), 1u);
  EXPECT_GE(all.Take(1000).size(), 1u);
}

TEST_F(RunningEngine, SilentPeersExpireAfter35Seconds) {
  M->Start();
  // Heard twice: a peer heard only once is forgotten, not kept offline.
  announce(PeerA, R"(,"name":"Ann","tcp":1)", "127.0.0.1");
  TPeer* p = announce(PeerA, R"(,"name":"Ann","tcp":1)", "127.0.0.1");
  ASSERT_NE(p, nullptr);
  R.Clear();
  Now += 35000;
  M->ProcessEvents();
  EXPECT_TRUE(p->Online);
  Now += 1;
  M->ProcessEvents();
  EXPECT_FALSE(p->Online);
  EXPECT_EQ(R.PeerChanged, std::vector<std::string>{PeerA});
  EXPECT_EQ(R.PeersChanged, 1);
}

TEST_F(RunningEngine, BlockedPeerGivesTheFirewallForm) {
  M->Clock = [] { return platform::MonotonicMs(); };
  M->Start();
  // Nothing listens on 127.0.0.1:42999.
  TPeer* p = announce(PeerA, R"(,"name":"Ann","tcp":42999)", "127.0.0.1");
  std::string failedId;
  const auto record = M->OnSendFailed;
  M->OnSendFailed = [&](const std::string& peer, const std::string& text) {
    failedId = M->FailedMessageId();
    record(peer, text);
  };
  const std::string sentId = M->SendText(PeerA, "hello", false);
  EXPECT_EQ(sentId.size(), 36u);
  ASSERT_TRUE(
      vltest::WaitFor([&] { return !R.Failed.empty(); }, 10000, [&] { M->ProcessEvents(); }));
  EXPECT_EQ(failedId, sentId) << "the failure names the message";
  EXPECT_EQ(M->FailedMessageId(), "");
  EXPECT_TRUE(std::regex_match(
      R.Failed[0],
      std::regex(
          PeerA +
          R"(\|Message could not be delivered: Cannot connect to 127\.0\.0\.1:42999 \(error \d+\)\. )"
          R"(The other computer's firewall is probably blocking TCP port 42999 \(see Help > Firewall\)\.)")))
      << R.Failed[0];
  EXPECT_EQ(p->Reach, rsBlocked);
  EXPECT_EQ(p->ReachText(), "Blocked");
  EXPECT_EQ(M->BlockedPeerCount(), 1);
}

// Deliveries and readers run on pools of kept workers; a job that waits on a
// slow peer never holds up another, however many more there are than kept
// workers. 192.0.2.x does not answer inside the namespace: a connect there
// waits about 3 s.
TEST_F(RunningEngine, SlowPeersDoNotHoldUpOthers) {
  M->Clock = [] { return platform::MonotonicMs(); };
  M->Start();
  TSocket listener = InvalidSocket;
  uint16_t port = 43100;
  for (;; ++port) {
    try {
      listener = TcpListen(port);
      break;
    } catch (const ESocketError&) {
      if (port >= 43200) throw;
    }
  }
  const std::string live = "eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee";
  announce(live, R"(,"tcp":)" + std::to_string(port), "127.0.0.1");
  for (int i = 0; i < 10; ++i) {
    const std::string id = "0000000" + std::to_string(i) + "-1111-1111-1111-111111111111";
    announce(id, R"(,"tcp":9)", "192.0.2." + std::to_string(10 + i));
    M->SendText(id, "into the void", false);
  }
  M->SendText(live, "hello", false);
  ASSERT_TRUE(SockReadable(listener, 10000));
  std::string from;
  TSocket conn = TcpAccept(listener, from);
  auto got = ReadFrame(conn, 5000);
  SockClose(conn);
  SockClose(listener);
  ASSERT_TRUE(got);
  EXPECT_EQ(JsonStr(*got, "text"), "hello");
  M->ProcessEvents();
  EXPECT_TRUE(R.Failed.empty()) << "the slow deliveries ended before the quick one";

  // Readers: ten connections that say nothing, then one with a frame.
  std::vector<TSocket> silent;
  for (int i = 0; i < 10; ++i)
    silent.push_back(TcpConnect("127.0.0.1", M->TcpPort(), 2000));
  TSocket s = TcpConnect("127.0.0.1", M->TcpPort(), 2000);
  ASSERT_TRUE(
      SendFrame(s, Obj(R"({"type":"msg","from":")" + live + R"(","tcp":1,"text":"quick"})")));
  EXPECT_TRUE(
      vltest::WaitFor([&] { return !R.Messages.empty(); }, 10000, [&] { M->ProcessEvents(); }));
  SockClose(s);

  // A frame whose first part arrives alone is read by a reader, whole.
  const std::string frame =
      EncodeFrame(R"({"type":"msg","from":")" + live + R"(","tcp":1,"text":"in two parts"})");
  s = TcpConnect("127.0.0.1", M->TcpPort(), 2000);
  ASSERT_TRUE(SendAll(s, frame.data(), 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(SendAll(s, frame.data() + 10, frame.size() - 10));
  ASSERT_TRUE(
      vltest::WaitFor([&] { return R.Messages.size() == 2; }, 10000, [&] { M->ProcessEvents(); }));
  EXPECT_EQ(R.Messages[1], live + "|in two parts|0");
  SockClose(s);
  for (TSocket& x : silent)
    SockClose(x);
}

// A delivery tried while the engine is stopped gets a worker like any other;
// that worker must not outlive the engine, idle for ever.
TEST_F(RunningEngine, WorkersOfAStoppedEngineEndWithIt) {
  announce(PeerA, R"(,"tcp":9)", "127.0.0.1");
  M->SendText(PeerA, "nobody listens on port 9", false);
  std::shared_ptr<TVLShared> shared = M->Shared();
  ASSERT_TRUE(
      vltest::WaitFor([&] { return !R.Failed.empty(); }, 10000, [&] { M->ProcessEvents(); }));
  M.reset();
  EXPECT_TRUE(vltest::WaitFor([&] { return shared->ThreadCount.load() == 0; }, 5000));
}

TEST_F(RunningEngine, TwoEnginesTalkAndStopDoesNotWaitForSilentConnections) {
  M->Clock = [] { return platform::MonotonicMs(); };
  vltest::TTempDir dir2;
  TVLSettings s2(dir2.File("velmora.ini"));
  vltest::TestSettings(s2, "Other"); // the same ports: TCP is taken, the second engine moves up
  TVLMessenger m2(s2);
  TRecorder r2;
  r2.Attach(m2);

  M->Start();
  m2.Start();
  EXPECT_EQ(m2.TcpPort(), M->TcpPort() + 1);
  auto pump = [&] {
    M->ProcessEvents();
    m2.ProcessEvents();
  };
  ASSERT_TRUE(
      vltest::WaitFor([&] { return M->FindPeer(s2.Id) && m2.FindPeer(Settings.Id); }, 5000, pump));
  EXPECT_EQ(M->FindPeer(Settings.Id), nullptr);
  EXPECT_EQ(m2.PeerCount(), 1);

  // Over TCP for real (what the text keeps is shown on the loopback above).
  M->SendText(s2.Id, "to all", true);
  ASSERT_TRUE(vltest::WaitFor([&] { return r2.Messages.size() == 1; }, 5000, pump));
  EXPECT_EQ(r2.Messages[0], Settings.Id + "|to all|1");
  EXPECT_TRUE(R.Failed.empty());
  EXPECT_TRUE(vltest::WaitFor(
      [&] { return M->FindPeer(s2.Id)->Reach == rsOk && m2.OwnReach() == rsOk; }, 5000, pump));

  // A connection that never sends a frame holds a reader thread; stopping
  // must neither wait out its 30 s nor leave the thread behind.
  TSocket silent = TcpConnect("127.0.0.1", m2.TcpPort(), 2000);
  ASSERT_TRUE(vltest::WaitFor([&] { return m2.Shared()->ThreadCount.load() >= 3; }, 2000));
  m2.Stop();
  EXPECT_EQ(m2.Shared()->ThreadCount.load(), 0);
  SockClose(silent);

  // The first engine hears the goodbye. It is one datagram, normally taken
  // within a millisecond of Stop returning; the wait allows for a copy under
  // Wine on a loaded machine, where every socket call goes through a
  // wineserver that may not be scheduled for seconds. Nothing the stopped
  // engine sent before it can bring the peer back online
  // (DepartedPeerComesBackOnlyByAnnounceOrMessage).
  ASSERT_TRUE(vltest::WaitFor([&] { return !M->FindPeer(s2.Id)->Online; }, 10000, pump));
}

} // namespace

namespace {

// Announces are signed with the engine's key, fit one unfragmented packet
// with the longest name and host, and a forged or replayed one is refused.
TEST(SignedAnnounce, FitsOnePacketAndIsRefusedWhenForgedOrReplayed) {
  struct TCase {
    const char* Name;
    std::string UserName;
    std::string Host;
    bool Cut;
  };
  const std::string emoji = "\xf0\x9f\x98\x80"; // four bytes
  std::string longest, controls;
  for (int i = 0; i < 64; ++i)
    longest += emoji;
  const TCase cases[] = {
      {"longest name and host", longest, std::string(255, 'h'), false},
      {"a name of escaped control characters", std::string(400, '\x01'), std::string(255, 'h'),
       true},
      {"a host of escaped control characters", "Ann", std::string(255, '\x02'), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    vltest::TTempDir dir;
    TVLSettings settings(dir.File("velmora.ini"));
    vltest::TestSettings(settings);
    settings.Name = c.UserName;
    platform::SetEnv("COMPUTERNAME", c.Host);
    TVLMessenger m(settings);
    platform::SetEnv("COMPUTERNAME", "");
    m.SetIdentity(trust::TIdentity::Generate(settings.Id));
    const std::string text = m.BuildDatagram("announce", true);
    EXPECT_LE(text.size(), TVLMessenger::MaxSignedDatagram);
    TJson j;
    ASSERT_TRUE(ParseJsonObject(text, j));
    const trust::TDatagramKey key = trust::CheckDatagram(j);
    EXPECT_EQ(key.Check, trust::TDatagramKey::dkValid);
    EXPECT_EQ(key.Key, m.Identity().PublicKey());
    if (!c.Cut) {
      EXPECT_EQ(JsonStr(j, "name"), c.UserName);
      EXPECT_EQ(JsonStr(j, "host"), c.Host);
    }
    // Every datagram takes a newer sequence number.
    TJson next;
    ASSERT_TRUE(ParseJsonObject(m.BuildDatagram("announce", false), next));
    EXPECT_GT(trust::CheckDatagram(next).Seq, key.Seq);
  }
}

TEST(SignedAnnounce, ReceivedThroughTheEngine) {
  vltest::TTempDir dir;
  TVLSettings mine(dir.File("a.ini")), theirs(dir.File("b.ini")), fake(dir.File("c.ini"));
  vltest::TestSettings(mine, "Me");
  vltest::TestSettings(theirs, "Bob");
  vltest::TestSettings(fake, "Bob");
  fake.Id = theirs.Id;
  TVLMessenger me(mine), bob(theirs), mallory(fake);
  bob.SetIdentity(trust::TIdentity::Generate(theirs.Id));
  mallory.SetIdentity(trust::TIdentity::Generate(theirs.Id));
  std::vector<std::string> warnings, logs;
  me.OnKeyWarning = [&](TPeer& p) { warnings.push_back(p.KeyWarning()); };
  me.OnLog = [&](const std::string& line) { logs.push_back(line); };
  auto hear = [&](const std::string& text, const std::string& address) {
    TJson j;
    ASSERT_TRUE(ParseJsonObject(text, j));
    me.HandleDatagram(j, address);
  };

  const std::string first = bob.BuildDatagram("announce", false);
  hear(first, "10.0.0.2");
  ASSERT_NE(me.FindPeer(theirs.Id), nullptr);
  EXPECT_EQ(me.FindPeer(theirs.Id)->KeyState, ksPinned);
  EXPECT_EQ(me.KnownPeers().Count(), 1u);

  // A replay, and an altered copy, are refused and logged.
  hear(first, "10.0.0.9");
  std::string altered = first;
  altered.replace(altered.find("\"Bob\""), 5, "\"Bub\"");
  hear(altered, "10.0.0.9");
  EXPECT_EQ(me.FindPeer(theirs.Id)->Address, "10.0.0.2");
  EXPECT_EQ(me.FindPeer(theirs.Id)->Name, "Bob");
  ASSERT_EQ(logs.size(), 1u); // the second within a second is counted
  EXPECT_NE(logs[0].find("replayed"), std::string::npos) << logs[0];

  // The same id and name with another key: listed apart, with the warning.
  hear(mallory.BuildDatagram("announce", false), "10.0.0.66");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("The key of Bob (", 0), 0u) << warnings[0];
  EXPECT_EQ(me.PeerCount(), 2);
  EXPECT_EQ(me.FindPeer(theirs.Id)->Address, "10.0.0.2");
  // Nothing to compare without a key of our own.
  EXPECT_EQ(me.VerificationCode(theirs.Id), "");
}

// Pins from the network are written beside the settings at most once a
// second, whatever floods in; the user's word at once.
TEST(SignedAnnounce, KnownPeersAreWrittenAtMostOnceASecond) {
  vltest::TTempDir dir;
  TVLSettings mine(dir.File("a.ini"));
  vltest::TestSettings(mine, "Me");
  TVLMessenger me(mine);
  int64_t now = 1000000;
  me.Clock = [&now] { return now; };
  const std::string file = dir.File("knownpeers.json");
  ASSERT_EQ(me.OpenKnownPeers(file), "");
  auto pinned = [&] {
    trust::TKnownPeers k(file);
    k.Load();
    return k.Count();
  };
  std::vector<std::unique_ptr<TVLMessenger>> others;
  std::vector<std::unique_ptr<TVLSettings>> settings;
  for (int i = 0; i < 20; ++i) {
    settings.push_back(std::make_unique<TVLSettings>(dir.File("p" + std::to_string(i) + ".ini")));
    vltest::TestSettings(*settings.back(), "P");
    others.push_back(std::make_unique<TVLMessenger>(*settings.back()));
    others.back()->SetIdentity(trust::TIdentity::Generate(settings.back()->Id));
    TJson j;
    ASSERT_TRUE(ParseJsonObject(others.back()->BuildDatagram("announce", false), j));
    me.HandleDatagram(j, "10.0.0." + std::to_string(i + 2));
  }
  EXPECT_EQ(me.KnownPeers().Count(), 20u);
  EXPECT_EQ(pinned(), 1u); // the first, then nothing within the second
  now += 999;
  me.ProcessEvents();
  EXPECT_EQ(pinned(), 1u);
  now += 1;
  me.ProcessEvents();
  EXPECT_EQ(pinned(), 20u);
  // Marked verified: written at once.
  EXPECT_TRUE(me.MarkVerified(settings[3]->Id));
  trust::TKnownPeers k(file);
  k.Load();
  EXPECT_TRUE(k.Find(settings[3]->Id)->Verified);
}

// A known peer that restarted or moved connects before its announce is
// heard: its message waits for the announce it asks for, then counts as the
// known peer's; without one it is from a copy listed apart.
TEST(SignedAnnounce, MessagesFromAnUnprovenAddressWaitForTheAnnounce) {
  vltest::TTempDir dir;
  TVLSettings mine(dir.File("a.ini")), theirs(dir.File("b.ini"));
  vltest::TestSettings(mine, "Me");
  vltest::TestSettings(theirs, "Bob");
  TVLMessenger me(mine), bob(theirs);
  int64_t now = 1000000;
  me.Clock = [&now] { return now; };
  bob.SetIdentity(trust::TIdentity::Generate(theirs.Id));
  std::vector<std::string> shown; // "peer id|text"
  me.OnMessage = [&](TPeer& p, const std::string& text, bool) {
    shown.push_back(p.Id + "|" + text);
  };
  auto hear = [&](const std::string& address) {
    TJson j;
    ASSERT_TRUE(ParseJsonObject(bob.BuildDatagram("announce", false), j));
    me.HandleDatagram(j, address);
  };
  auto message = [&](const std::string& id, const std::string& text) {
    TJson m = bob.BuildMessage("msg");
    m["id"] = id;
    m["text"] = text;
    return m;
  };
  hear("10.0.0.2");
  me.HandleMessage(message("m1", "from the known address"), "10.0.0.2", false);
  EXPECT_EQ(shown, std::vector<std::string>{theirs.Id + "|from the known address"});

  // From a new address: held until bob announces from there.
  me.HandleMessage(message("m2", "moved"), "10.0.0.3", false);
  EXPECT_EQ(shown.size(), 1u);
  hear("10.0.0.3");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], theirs.Id + "|moved");
  EXPECT_EQ(me.FindPeer(theirs.Id)->Address, "10.0.0.3");

  // Nobody with the key announces from there: apart once the wait is over.
  me.HandleMessage(message("m3", "who is this"), "10.0.0.9", false);
  now += TVLMessenger::DeferMs - 1;
  me.ProcessEvents();
  EXPECT_EQ(shown.size(), 2u);
  now += 2;
  me.ProcessEvents();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2], TPeerTable::ApartId(theirs.Id, "") + "|who is this");
  EXPECT_EQ(me.FindPeer(theirs.Id)->Address, "10.0.0.3");
}

} // namespace
