// File transfer: offered names, save paths, the transfer rules between two
// engines on the loopback link, and both LAN data loops against a scripted
// peer on 127.0.0.1. Runs inside the test's own network namespace (the
// engine opens real sockets).

#include "core/partial.h"
#include "core/vlcore.h"
#include "platform/platform.h"
#include "storage/vlsettings.h"
#include "tests/support/coretest.h"
#include "tests/support/loopback.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#define SHUT_WR SD_SEND
#else
#include <sys/socket.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using vltest::Obj;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TransferNames, OfferedNamesBecomeBareNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"..\\..\\x.exe", "x.exe"},
      {"../../etc/passwd", "passwd"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\x\\secret.txt", "secret.txt"},
      {"C:secret.txt", "secret.txt"},
      {"dir/", "file"},
      {"..", "file"},
      {".", "file"},
      {"", "file"},
      {"...", "..."},
      {".bashrc", ".bashrc"},
      {std::string("a\0b.txt", 7), "a_b.txt"},
      {"name with spaces .txt", "name with spaces .txt"},
  };
  for (const auto& [offered, want] : cases)
    EXPECT_EQ(BareFileName(offered), want) << offered;
}

TEST(TransferNames, UniqueDownloadPathCountsUpAndStaysInTheFolder) {
  vltest::TTempDir dir;
  EXPECT_EQ(UniqueDownloadPath(dir.Path(), "a.txt"), dir.File("a.txt"));
  vltest::WriteFile(dir.File("a.txt"), "x");
  EXPECT_EQ(UniqueDownloadPath(dir.Path() + platform::PathSeparator(), "a.txt"),
            dir.File("a (1).txt"));
  vltest::WriteFile(dir.File("a (1).txt"), "x");
  EXPECT_EQ(UniqueDownloadPath(dir.Path(), "a.txt"), dir.File("a (2).txt"));
  // No extension; the last dot decides; a folder of that name counts as taken.
  vltest::WriteFile(dir.File("README"), "x");
  EXPECT_EQ(UniqueDownloadPath(dir.Path(), "README"), dir.File("README (1)"));
  vltest::WriteFile(dir.File("x.tar.gz"), "x");
  EXPECT_EQ(UniqueDownloadPath(dir.Path(), "x.tar.gz"), dir.File("x.tar (1).gz"));
  fs::create_directory(dir.File("sub"));
  EXPECT_EQ(UniqueDownloadPath(dir.Path(), "sub"), dir.File("sub (1)"));
  // Whatever name it is given, the result is a file right in the folder.
  EXPECT_EQ(UniqueDownloadPath(dir.Path(), "../../escape.txt"), dir.File("escape.txt"));
  EXPECT_EQ(UniqueDownloadPath(dir.Path(), ".."), dir.File("file"));
  // A name whose partial file is there is taken (a receive runs into it, or
  // a killed one left it), and so is a link that points nowhere.
  vltest::WriteFile(PartialPath(dir.File("p.txt")), "x");
  EXPECT_EQ(UniqueDownloadPath(dir.Path(), "p.txt"), dir.File("p (1).txt"));
  if (!vltest::CanMakeLinks(dir.Path())) GTEST_SKIP() << "link case: " << vltest::NoLinksHere;
  fs::create_symlink(dir.File("nowhere"), dir.File("link.txt"));
  EXPECT_EQ(UniqueDownloadPath(dir.Path(), "link.txt"), dir.File("link (1).txt"));
}

TEST(TransferNames, PartialPathStaysAValidNameBesideTheFile) {
  EXPECT_EQ(PartialPath("/d/report.pdf"), "/d/report.pdf.part");
  // Names near the length limit are shortened to fit, at a character
  // boundary, and two of them that differ only at the end stay apart.
  const std::string euro = "\xe2\x82\xac"; // three bytes
  std::string longA, longB;
  for (int i = 0; i < 83; ++i)
    longA += euro; // 249 bytes
  longB = longA + "bb";
  longA += "aa";
  const std::string a = PartialPath("/d/" + longA), b = PartialPath("/d/" + longB);
  EXPECT_NE(a, b);
  for (const std::string& p : {a, b}) {
    const std::string name = p.substr(3);
    EXPECT_LE(name.size(), 255u) << p;
    EXPECT_EQ(name.substr(name.size() - 5), ".part");
    EXPECT_EQ(name.substr(0, 241), longA.substr(0, 240) + "~"); // whole characters only
  }
  // A name too long for any system is not shortened: it fails as it is.
  const std::string tooLong(300, 'n');
  EXPECT_EQ(PartialPath("/d/" + tooLong), "/d/" + tooLong + ".part");
}

// Two engines in one process on the loopback link, neither started: the
// whole exchange of a transfer between two copies, without the network.
class TwoEngines : public ::testing::Test {
protected:
  struct TSide {
    explicit TSide(const std::string& name) : Settings(Dir.File("velmora.ini")) {
      Settings.Id = NewId();
      Settings.Name = name;
      fs::create_directories(Dir.File("down"));
      Engine = std::make_unique<TVLMessenger>(Settings);
      Engine->OnTransferChanged = [this](TTransfer& t) {
        Calls.push_back("changed:" + std::to_string(int(t.State)));
      };
      Engine->OnFileOffer = [this](TTransfer& t) { Offers.push_back(t.Id); };
    }
    vltest::TTempDir Dir;
    TVLSettings Settings;
    std::unique_ptr<TVLMessenger> Engine;
    std::vector<std::string> Calls, Offers;
  };
  TSide A{"Ann"}, B{"Bob"};
  vltest::TLoopbackPair Pair{*A.Engine, *B.Engine};

  void SetUp() override { Pair.Introduce(); }

  // A offers the file; B sees the offer. Returns both ends.
  std::pair<TTransfer*, TTransfer*> offer(const std::string& path) {
    TTransfer* out = A.Engine->OfferFile(B.Settings.Id, path);
    if (!out) return {};
    const std::string fid = out->Id;
    EXPECT_TRUE(Pair.WaitFor([&] { return B.Engine->FindTransfer(fid) != nullptr; }));
    return {out, B.Engine->FindTransfer(fid)};
  }
};

TEST_F(TwoEngines, AcceptedFileArrivesWholeAndBothEndsComplete) {
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = char(i * 13 + 1);
  vltest::WriteFile(A.Dir.File("photo.jpg"), content);
  // Something of that name is already in B's folder: the file takes the next name.
  vltest::WriteFile(B.Dir.File("down/photo.jpg"), "older");

  const auto ends = offer(A.Dir.File("photo.jpg"));
  TTransfer* out = ends.first;
  TTransfer* in = ends.second;
  ASSERT_TRUE(out && in);
  EXPECT_EQ(B.Offers, std::vector<std::string>{in->Id});
  EXPECT_EQ(in->FileName, "photo.jpg");
  EXPECT_EQ(in->Size, int64_t(content.size()));
  EXPECT_EQ(in->PeerName, "Ann");
  EXPECT_EQ(in->Direction, tdReceive);
  EXPECT_FALSE(in->ViaRelay);

  B.Engine->AcceptTransfer(*in, UniqueDownloadPath(B.Dir.File("down"), in->FileName));
  EXPECT_EQ(in->LocalPath, B.Dir.File("down/photo (1).jpg"));
  ASSERT_TRUE(Pair.WaitFor([&] { return out->Finished() && in->Finished(); }));
  EXPECT_EQ(out->State, tsCompleted) << out->Error;
  EXPECT_EQ(in->State, tsCompleted) << in->Error;
  EXPECT_EQ(out->Done, int64_t(content.size()));
  EXPECT_EQ(in->Done, int64_t(content.size()));
  EXPECT_TRUE(vltest::ReadFile(in->LocalPath) == content);
  EXPECT_EQ(vltest::ReadFile(B.Dir.File("down/photo.jpg")), "older");
  EXPECT_FALSE(fs::exists(PartialPath(in->LocalPath)));
  EXPECT_EQ(A.Calls, (std::vector<std::string>{"changed:0", "changed:1", "changed:2"}));
  EXPECT_EQ(B.Calls, (std::vector<std::string>{"changed:0", "changed:1", "changed:2"}));
  // The data went on its stream, not as a message; a "fileack" message on
  // this link would have been ignored.
  EXPECT_EQ(Pair.Sent,
            (std::vector<std::string>{"a>fileoffer:" + out->Id, "b>fileaccept:" + out->Id}));
}

TEST_F(TwoEngines, AnswersOtherThanAcceptReachTheSender) {
  vltest::WriteFile(A.Dir.File("doc.txt"), "twelve bytes");
  struct TCase {
    const char* Name;
    std::function<void(TTransfer& out, TTransfer& in)> Act;
    TTransferState Out, In;
  };
  const std::vector<TCase> cases = {
      {"receiver declines", [&](TTransfer&, TTransfer& in) { B.Engine->DeclineTransfer(in); },
       tsDeclined, tsDeclined},
      {"receiver cancels a waiting offer",
       [&](TTransfer&, TTransfer& in) { B.Engine->CancelTransfer(in); }, tsDeclined, tsDeclined},
      {"sender cancels before the answer",
       [&](TTransfer& out, TTransfer&) { A.Engine->CancelTransfer(out); }, tsCancelled,
       tsCancelled},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto ends = offer(A.Dir.File("doc.txt"));
    TTransfer* out = ends.first;
    TTransfer* in = ends.second;
    ASSERT_TRUE(out && in);
    c.Act(*out, *in);
    ASSERT_TRUE(Pair.WaitFor([&] { return out->Finished() && in->Finished(); }));
    EXPECT_EQ(out->State, c.Out);
    EXPECT_EQ(in->State, c.In);
  }
  EXPECT_EQ(filesIn(B.Dir.File("down")), std::vector<std::string>{});
}

// The receiver cancels right after accepting: the stream breaks and the
// "filecancel" follows; the sender ends cancelled, not failed.
TEST_F(TwoEngines, AReceiversCancelEndsTheSendCancelled) {
  vltest::WriteFile(A.Dir.File("doc.txt"), "abc");
  const auto ends = offer(A.Dir.File("doc.txt"));
  TTransfer* out = ends.first;
  TTransfer* in = ends.second;
  ASSERT_TRUE(out && in);
  B.Engine->AcceptTransfer(*in, B.Dir.File("down/doc.txt"));
  B.Engine->CancelTransfer(*in);
  EXPECT_EQ(in->State, tsCancelled);
  ASSERT_TRUE(Pair.WaitFor([&] { return out->Finished(); }));
  Pair.Pump(); // the stream's late failure changes nothing
  EXPECT_EQ(out->State, tsCancelled);
  EXPECT_EQ(out->Error, "");
  EXPECT_EQ(in->State, tsCancelled);
  EXPECT_EQ(filesIn(B.Dir.File("down")), std::vector<std::string>{});
}

using vltest::PeerA;
using vltest::PeerB;

struct TLog {
  std::vector<std::string> Calls; // "changed:<fid>:<state>" and "offer:<fid>"
};

// One running engine and a scripted peer "A" on 127.0.0.1:FakePort.
class Transfers : public ::testing::Test {
protected:
  vltest::TTempDir Dir;
  TVLSettings Settings{Dir.File("velmora.ini")};
  std::unique_ptr<TVLMessenger> M;
  TLog Log;
  TSocket Listener = InvalidSocket;
  // The scripted peer's port: a new one for every test, since the last
  // one's closed connections may still hold its port for a while.
  uint16_t FakePort = 0;

  void SetUp() override {
    if (!vltest::InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace";
    SockStartup();
    vltest::TestSettings(Settings);
    fs::create_directories(Dir.File("down"));
    M = std::make_unique<TVLMessenger>(Settings);
    M->OnTransferChanged = [this](TTransfer& t) {
      Log.Calls.push_back("changed:" + t.Id + ":" + std::to_string(int(t.State)));
    };
    M->OnFileOffer = [this](TTransfer& t) { Log.Calls.push_back("offer:" + t.Id); };
    M->Start();
    // An outgoing connection of an earlier test may hold one of them as
    // its own local port: the next one then.
    static uint16_t nextPort = 42100;
    for (int tries = 0; Listener == InvalidSocket; ++tries) {
      FakePort = ++nextPort;
      try {
        Listener = TcpListen(FakePort);
      } catch (const ESocketError&) {
        if (tries == 20) throw;
      }
    }
  }
  void TearDown() override {
    if (M) M->Stop();
    SockClose(Listener);
  }

  void pump() { M->ProcessEvents(); }
  bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
    return vltest::WaitFor(pred, ms, [this] { pump(); });
  }

  // A message from a scripted peer, as if it had come over TCP.
  void fromPeer(const std::string& id, const std::string& type, const std::string& extra) {
    M->HandleMessage(Obj(R"({"type":")" + type + R"(","from":")" + id + R"(","name":"Ann","tcp":)" +
                         std::to_string(FakePort) + extra + "}"),
                     "127.0.0.1", false);
  }

  // The next frame the engine sends to the scripted peer, with its connection.
  // The next frame other than a reachability "ping": those go out on
  // workers of their own and may come in before or after any other frame.
  std::optional<TJson> nextFrame(TSocket& conn) {
    for (;;) {
      conn = InvalidSocket;
      if (!SockReadable(Listener, 10000)) return std::nullopt;
      std::string address;
      conn = TcpAccept(Listener, address);
      std::optional<TJson> f = ReadFrame(conn, 10000);
      if (!f || JsonStr(*f, "type") != "ping") return f;
      SockClose(conn);
    }
  }
  std::optional<TJson> nextFrame() {
    TSocket conn;
    auto f = nextFrame(conn);
    SockClose(conn);
    return f;
  }

  // An offer from A, accepted at savePath (empty: the free name in the
  // download folder); returns the transfer.
  TTransfer* acceptedOffer(const std::string& fid, int64_t size,
                           const std::string& name = "data.bin", const std::string& savePath = {}) {
    fromPeer(PeerA, "fileoffer",
             R"(,"fid":")" + fid + R"(","file":")" + name + R"(","size":)" + std::to_string(size));
    TTransfer* t = M->FindTransfer(fid);
    if (!t) return nullptr;
    M->AcceptTransfer(*t, savePath.empty() ? UniqueDownloadPath(Dir.File("down"), t->FileName)
                                           : savePath);
    auto f = nextFrame();
    EXPECT_TRUE(f && JsonStr(*f, "type") == "fileaccept" && JsonStr(*f, "fid") == fid);
    return t;
  }

  // Connects to the engine and sends a "filedata" frame and bytes.
  TSocket streamTo(const std::string& fid, int64_t size, const std::string& bytes) {
    TSocket s = TcpConnect("127.0.0.1", M->TcpPort(), 5000);
    EXPECT_TRUE(SendFrame(s, Obj(R"({"type":"filedata","from":")" + PeerA + R"(","fid":")" + fid +
                                 R"(","size":)" + std::to_string(size) + "}")));
    EXPECT_TRUE(SendAll(s, bytes.data(), bytes.size()));
    return s;
  }

  // The end of a stream: the receiver's "ok" (nullopt without an answer),
  // then the connection closed and the transfer finished.
  std::optional<bool> finish(TSocket& s, TTransfer& t) {
    auto ack = ReadFrame(s, 10000);
    SockClose(s);
    EXPECT_TRUE(waitFor([&] { return t.Finished(); }));
    if (!ack) return std::nullopt;
    return JsonBool(*ack, "ok", false);
  }

  // True when the peer closed the connection without sending anything.
  static bool closedUnanswered(TSocket s) {
    if (!SockReadable(s, 10000)) return false;
    char c;
    return !RecvAll(s, &c, 1, 1000);
  }
};

TEST_F(Transfers, IncomingOfferRules) {
  fromPeer(PeerA, "fileoffer", R"(,"fid":"f1","file":"..\\..\\x.exe","size":12)");
  TTransfer* t = M->FindTransfer("f1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->FileName, "x.exe");
  EXPECT_EQ(t->PeerId, PeerA);
  EXPECT_EQ(t->PeerName, "Ann");
  EXPECT_EQ(t->Size, 12);
  EXPECT_EQ(t->Direction, tdReceive);
  EXPECT_EQ(t->State, tsWaiting);
  EXPECT_FALSE(t->ViaRelay);
  EXPECT_EQ(t->StateText(), "Awaiting your answer");
  EXPECT_EQ(Log.Calls, (std::vector<std::string>{"changed:f1:0", "offer:f1"}));

  // Same id again, no id, no name.
  fromPeer(PeerB, "fileoffer", R"(,"fid":"f1","file":"other","size":1)");
  fromPeer(PeerA, "fileoffer", R"(,"file":"noid")");
  fromPeer(PeerA, "fileoffer", R"(,"fid":"f2","file":7)");
  EXPECT_EQ(M->TransferCount(), 2);
  EXPECT_EQ(M->FindTransfer("f1")->FileName, "x.exe");
  EXPECT_EQ(M->FindTransfer("f2")->FileName, "file");

  // Declining answers the peer.
  M->DeclineTransfer(*t);
  EXPECT_EQ(t->State, tsDeclined);
  auto f = nextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(JsonStr(*f, "type"), "filedecline");
  EXPECT_EQ(JsonStr(*f, "fid"), "f1");
  // Cancelling a waiting offer declines it.
  M->CancelTransfer(*M->FindTransfer("f2"));
  EXPECT_EQ(M->FindTransfer("f2")->State, tsDeclined);
  f = nextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(JsonStr(*f, "type"), "filedecline");

  M->ClearFinished();
  EXPECT_EQ(M->TransferCount(), 0);
}

TEST_F(Transfers, OfferAnswersAndEventRules) {
  EXPECT_EQ(M->OfferFile(PeerA, Dir.File("missing.bin")), nullptr); // no peer either
  fromPeer(PeerA, "ping", "");
  EXPECT_EQ(M->OfferFile(PeerA, Dir.File("missing.bin")), nullptr);
  EXPECT_EQ(M->OfferFile(PeerA, Dir.File("down")), nullptr); // a folder
  EXPECT_EQ(M->TransferCount(), 0);

  vltest::WriteFile(Dir.File("doc.txt"), "twelve bytes");
  TTransfer* t = M->OfferFile(PeerA, Dir.File("doc.txt"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->FileName, "doc.txt");
  EXPECT_EQ(t->Size, 12);
  EXPECT_EQ(t->State, tsWaiting);
  EXPECT_EQ(t->StateText(), "Waiting for peer");
  auto f = nextFrame();
  ASSERT_TRUE(f);
  std::vector<std::string> keys;
  for (auto it = f->begin(); it != f->end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "from", "name", "host", "tcp", "status", "fid",
                                            "file", "size"}));
  EXPECT_EQ(JsonStr(*f, "fid"), t->Id);

  // Answers from anybody but A, or for other ids, change nothing; neither
  // does a LAN "fileack".
  fromPeer(PeerB, "fileaccept", R"(,"fid":")" + t->Id + "\"");
  fromPeer(PeerB, "filecancel", R"(,"fid":")" + t->Id + "\"");
  fromPeer(PeerA, "fileaccept", R"(,"fid":"other")");
  fromPeer(PeerA, "fileack", R"(,"fid":")" + t->Id + R"(","ok":true)");
  EXPECT_EQ(t->State, tsWaiting);
  EXPECT_FALSE(M->IsCancelled(t->Id));

  // Progress from the loops; a late failure does not overwrite a cancel, a
  // completion does.
  auto post = [&](TVLEventKind kind, int64_t bytes, const std::string& text = {}) {
    TVLEvent e;
    e.Kind = kind;
    e.TransferId = t->Id;
    e.Bytes = bytes;
    e.Text = text;
    M->PostEvent(std::move(e));
    pump();
  };
  post(ekProgress, 6);
  EXPECT_EQ(t->State, tsActive);
  EXPECT_EQ(t->Done, 6);
  EXPECT_EQ(t->StateText(), "50%");
  fromPeer(PeerA, "filecancel", R"(,"fid":")" + t->Id + "\"");
  EXPECT_EQ(t->State, tsCancelled);
  EXPECT_TRUE(M->IsCancelled(t->Id));
  post(ekFailed, 8, "Cancelled");
  EXPECT_EQ(t->State, tsCancelled);
  EXPECT_EQ(t->Done, 6);
  post(ekProgress, 9);
  EXPECT_EQ(t->State, tsCancelled);
  post(ekCompleted, 12);
  EXPECT_EQ(t->State, tsCompleted);
  EXPECT_EQ(t->Percent(), 100);
  // Unknown ids are dropped.
  TVLEvent e;
  e.Kind = ekFailed;
  e.TransferId = "nobody";
  M->PostEvent(std::move(e));
  const size_t calls = Log.Calls.size();
  pump();
  EXPECT_EQ(Log.Calls.size(), calls);

  // A stream broken by the receiver's cancel, then its "filecancel": the
  // transfer ends cancelled, not failed. Other failures stay as they are.
  for (const auto& [error, want] : {std::pair<std::string, TTransferState>{
                                        "Connection lost (receiver cancelled?)", tsCancelled},
                                    {"Receiver did not confirm the file", tsCancelled},
                                    {"Cannot read doc.txt", tsFailed}}) {
    TTransfer* t3 = M->OfferFile(PeerA, Dir.File("doc.txt"));
    ASSERT_NE(t3, nullptr);
    ASSERT_TRUE(nextFrame());
    const std::string fid = t3->Id;
    TVLEvent f;
    f.Kind = ekFailed;
    f.TransferId = fid;
    f.Text = error;
    M->PostEvent(std::move(f));
    pump();
    ASSERT_EQ(t3->State, tsFailed);
    fromPeer(PeerB, "filecancel", R"(,"fid":")" + fid + "\"");
    EXPECT_EQ(t3->State, tsFailed);
    fromPeer(PeerA, "filecancel", R"(,"fid":")" + fid + "\"");
    EXPECT_EQ(t3->State, want) << error;
  }

  // A failed delivery of the offer fails the transfer with the reason.
  // Nobody listens any more, before the offer: a connect already queued at a
  // listener that then closes would see a reset instead of the refusal.
  SockClose(Listener);
  TTransfer* t2 = M->OfferFile(PeerA, Dir.File("doc.txt"));
  ASSERT_NE(t2, nullptr);
  ASSERT_TRUE(waitFor([&] { return t2->State == tsFailed; }));
#ifdef _WIN32
  const int refusedCode = WSAECONNREFUSED;
#else
  const int refusedCode = ECONNREFUSED;
#endif
  const std::string refused = "Cannot connect to 127.0.0.1:" + std::to_string(FakePort) +
                              " (error " + std::to_string(refusedCode) + ")";
  EXPECT_EQ(t2->Error, refused);
  EXPECT_EQ(t2->StateText(), "Failed: " + refused);
}

TEST_F(Transfers, RelayAnswers) {
  M->HandleMessage(
      Obj(R"({"type":"fileoffer","from":")" + PeerB + R"(","fid":"r1","file":"a.txt","size":3})"),
      "", true);
  TTransfer* in = M->FindTransfer("r1");
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(in->ViaRelay);
  M->AcceptTransfer(*in, Dir.File("down/a.txt"));
  // Nothing recorded for a LAN stream, and without a relay the answer fails.
  EXPECT_EQ(M->TakeAcceptedPath("r1"), "");
  ASSERT_TRUE(waitFor([&] { return in->State == tsFailed; }));
  EXPECT_EQ(in->Error, "Internet relay is not connected");

  // A relay "fileack" ends a relay send, with the default text on failure.
  struct TCase {
    std::string Extra;
    TTransferState State;
    std::string Error;
  };
  vltest::WriteFile(Dir.File("doc.txt"), "abc");
  for (const TCase& c : {TCase{R"(,"ok":true)", tsCompleted, ""},
                         TCase{R"(,"ok":false)", tsFailed, "Receiver could not save the file"},
                         TCase{R"(,"ok":"yes")", tsFailed, "Receiver could not save the file"},
                         TCase{R"(,"ok":false,"error":"Disk full")", tsFailed, "Disk full"}}) {
    TTransfer* out = M->OfferFile(PeerB, Dir.File("doc.txt"));
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(out->ViaRelay);
    const std::string fid = out->Id;
    out->State = tsActive; // as after a relay upload began
    M->HandleMessage(
        Obj(R"({"type":"fileack","from":")" + PeerB + R"(","fid":")" + fid + "\"" + c.Extra + "}"),
        "", true);
    EXPECT_EQ(out->State, c.State) << c.Extra;
    EXPECT_EQ(out->Error, c.Error) << c.Extra;
    if (c.State == tsCompleted) {
      EXPECT_EQ(out->Done, 3);
    }
  }
}

TEST_F(Transfers, ReceivingLoop) {
  struct TCase {
    const char* Name;
    int64_t Offered;
    int64_t Size; // announced in "filedata"
    std::string Bytes;
    bool HalfClose; // the sender stops sending early
    bool AckOk;
    TTransferState State;
    std::string Error;
    std::optional<std::string> File; // what is left at the save path
  };
  const std::string big(200000, 'z');
  const std::vector<TCase> cases = {
      {"exact", 5, 5, "hello", false, true, tsCompleted, "", "hello"},
      {"empty", 0, 0, "", false, true, tsCompleted, "", ""},
      {"several chunks", int64_t(big.size()), int64_t(big.size()), big, false, true, tsCompleted,
       "", big},
      {"fewer bytes than promised", 10, 10, "hello", true, false, tsFailed, "Connection lost",
       std::nullopt},
      // The stream must be what the user accepted: nothing is written else.
      {"more announced than offered", 10, 52428800, std::string(65536, 'm'), false, false, tsFailed,
       "The sender's file size (52428800 bytes) differs from the offer (10 bytes)", std::nullopt},
      {"less announced than offered", 10, 4, "abcd", false, false, tsFailed,
       "The sender's file size (4 bytes) differs from the offer (10 bytes)", std::nullopt},
      {"negative size", -5, -5, "", false, false, tsFailed,
       "The sender's file size is invalid (-5 bytes)", std::nullopt},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string fid = "fid-" + std::to_string(++n);
    TTransfer* t = acceptedOffer(fid, c.Offered, "case.bin");
    ASSERT_NE(t, nullptr);
    const std::string path = t->LocalPath;
    TSocket s = streamTo(fid, c.Size, c.Bytes);
    if (c.HalfClose) ::shutdown(s, SHUT_WR);
    auto ack = ReadFrame(s, 10000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(DumpJson(*ack), R"({"type":"fileack","fid":")" + fid + R"(","ok":)" +
                                  (c.AckOk ? "true" : "false") + "}");
    SockClose(s);
    ASSERT_TRUE(waitFor([&] { return t->Finished(); }));
    EXPECT_EQ(t->State, c.State);
    EXPECT_EQ(t->Error, c.Error);
    EXPECT_EQ(t->LocalPath, path);
    if (c.File) {
      EXPECT_EQ(vltest::ReadFile(path), *c.File);
      EXPECT_EQ(t->Done, int64_t(c.File->size()));
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(PartialPath(path)));
    // Each acceptance serves one stream: the same id again is refused.
    TSocket again = streamTo(fid, c.Size, c.Bytes);
    EXPECT_TRUE(closedUnanswered(again));
    SockClose(again);
  }
  // An id that was never accepted.
  TSocket stranger = streamTo("never-offered", 5, "hello");
  EXPECT_TRUE(closedUnanswered(stranger));
  SockClose(stranger);
  EXPECT_EQ(M->FindTransfer("never-offered"), nullptr);
}

TEST_F(Transfers, TwoOffersOfOneNameGoToTwoFiles) {
  // Both accepted before any data came, each with the name the download
  // folder suggests: the second must not share the first one's file.
  fromPeer(PeerA, "fileoffer", R"(,"fid":"same-1","file":"report.pdf","size":6)");
  fromPeer(PeerA, "fileoffer", R"(,"fid":"same-2","file":"report.pdf","size":7)");
  TTransfer* first = M->FindTransfer("same-1");
  TTransfer* second = M->FindTransfer("same-2");
  ASSERT_TRUE(first && second);
  M->AcceptTransfer(*first, UniqueDownloadPath(Dir.File("down"), first->FileName));
  M->AcceptTransfer(*second, UniqueDownloadPath(Dir.File("down"), second->FileName));
  ASSERT_TRUE(nextFrame());
  ASSERT_TRUE(nextFrame());
  EXPECT_EQ(first->LocalPath, Dir.File("down/report.pdf"));
  EXPECT_EQ(second->LocalPath, Dir.File("down/report (1).pdf"));

  // The second stream finishes while the first is still in the middle.
  TSocket s1 = streamTo("same-1", 6, "fir");
  ASSERT_TRUE(waitFor([&] { return fs::exists(PartialPath(first->LocalPath)); }));
  TSocket s2 = streamTo("same-2", 7, "second!");
  auto ack2 = ReadFrame(s2, 10000);
  ASSERT_TRUE(ack2 && JsonBool(*ack2, "ok", false));
  ASSERT_TRUE(SendAll(s1, "st!", 3));
  auto ack1 = ReadFrame(s1, 10000);
  ASSERT_TRUE(ack1 && JsonBool(*ack1, "ok", false));
  SockClose(s1);
  SockClose(s2);
  ASSERT_TRUE(waitFor([&] { return first->Finished() && second->Finished(); }));
  EXPECT_EQ(first->State, tsCompleted);
  EXPECT_EQ(second->State, tsCompleted);
  EXPECT_EQ(vltest::ReadFile(Dir.File("down/report.pdf")), "first!");
  EXPECT_EQ(vltest::ReadFile(Dir.File("down/report (1).pdf")), "second!");

  // A receive that ends gives its name back; one that never began does too.
  fromPeer(PeerA, "fileoffer", R"(,"fid":"same-3","file":"new.txt","size":1)");
  fromPeer(PeerA, "fileoffer", R"(,"fid":"same-4","file":"new.txt","size":1)");
  TTransfer* third = M->FindTransfer("same-3");
  M->AcceptTransfer(*third, Dir.File("down/new.txt"));
  ASSERT_TRUE(nextFrame());
  M->CancelTransfer(*third);
  ASSERT_TRUE(nextFrame());
  M->AcceptTransfer(*M->FindTransfer("same-4"), Dir.File("down/new.txt"));
  EXPECT_EQ(M->FindTransfer("same-4")->LocalPath, Dir.File("down/new.txt"));
}

TEST_F(Transfers, ReceiverCancelRemovesThePartialFileAndStopKeepsIt) {
  TTransfer* t = acceptedOffer("c1", 10000000);
  ASSERT_NE(t, nullptr);
  const std::string path = t->LocalPath;
  TSocket s = streamTo("c1", 10000000, std::string(300000, 'a'));
  // The data goes to the partial file; the save path stays free until the end.
  const std::string part = PartialPath(path);
  ASSERT_TRUE(waitFor([&] { return fs::exists(part) && fs::file_size(part) > 0; }));
  EXPECT_FALSE(fs::exists(path));
  // The sender goes quiet; the cancel must not wait for more data.
  M->CancelTransfer(*t);
  EXPECT_EQ(t->State, tsCancelled);
  auto cancel = nextFrame();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(JsonStr(*cancel, "type"), "filecancel");
  auto ack = ReadFrame(s, 10000);
  ASSERT_TRUE(ack);
  EXPECT_FALSE(JsonBool(*ack, "ok", true));
  EXPECT_TRUE(waitFor([&] { return !fs::exists(part); }));
  EXPECT_FALSE(fs::exists(path));
  pump();
  EXPECT_EQ(t->State, tsCancelled); // the loop's "Cancelled" does not overwrite it
  SockClose(s);

  // Stopping the engine mid-stream keeps what came, with its record.
  TTransfer* t2 = acceptedOffer("c2", 10000000);
  ASSERT_NE(t2, nullptr);
  const std::string path2 = t2->LocalPath;
  TSocket s2 = streamTo("c2", 10000000, std::string(300000, 'b'));
  ASSERT_TRUE(waitFor(
      [&] { return fs::exists(PartialPath(path2)) && fs::file_size(PartialPath(path2)) > 0; }));
  M->Stop();
  EXPECT_EQ(M->Shared()->ThreadCount.load(), 0);
  pump();
  EXPECT_EQ(t2->State, tsFailed);
  EXPECT_EQ(t2->Error, "Cancelled");
  EXPECT_EQ(filesIn(Dir.File("down")), std::vector<std::string>{PartialPath(path2)});
  const std::vector<TPartialRecord> kept = TPartialStore(Dir.File("partials.json")).Load();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].SavePath, path2);
  EXPECT_EQ(kept[0].Peer, PeerA);
  EXPECT_EQ(kept[0].Size, 10000000);
  EXPECT_EQ(kept[0].Written, int64_t(fs::file_size(PartialPath(path2))));
  SockClose(s2);
}

// A receive from a known sender is on record before its first byte, so a
// program killed at any moment leaves a partial file that the next offer of
// the file resumes from, by the file's own length.
TEST_F(Transfers, AReceiveIsRecordedBeforeItsFirstByte) {
  constexpr int64_t Size = 10000000, Sent = 4 * 65536; // whole chunks
  TTransfer* t = acceptedOffer("early", Size);
  ASSERT_NE(t, nullptr);
  const std::string path = t->LocalPath, part = PartialPath(path);
  const std::string folder = path.substr(0, path.size() - t->FileName.size());
  TSocket s = streamTo("early", Size, std::string(size_t(Sent), 'e'));
  ASSERT_TRUE(waitFor([&] { return fs::exists(part) && fs::file_size(part) == Sent; }));
  // What a kill now leaves, as the next run reads it.
  const std::optional<TPartialRecord> kept =
      TPartialStore(Dir.File("partials.json")).Find(PeerA, t->FileName, Size, folder);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->SavePath, path);
  EXPECT_EQ(kept->Written, Sent);
  M->CancelTransfer(*t);
  SockClose(s);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(part); }));
  EXPECT_TRUE(TPartialStore(Dir.File("partials.json")).Load().empty());
}

// A kept partial file that is a link (to another of the user's files) is
// neither hashed nor named to the sender: its record goes, the offer is
// received whole under a free name, and the link and its target stay.
TEST_F(Transfers, AKeptPartThatIsALinkIsNeitherReadNorNamed) {
  if (!vltest::CanMakeLinks(Dir.Path())) GTEST_SKIP() << vltest::NoLinksHere;
  constexpr int64_t Size = 1000000, Kept = 65536;
  const std::string secret = Dir.File("secret.txt"), name = "linked.bin";
  const std::string contents(size_t(Size), 's');
  vltest::WriteFile(secret, contents);
  const std::string path = UniqueDownloadPath(Dir.File("down"), name), part = PartialPath(path);
  fs::create_symlink(secret, part);
  M->Shared()->Partials->Keep({PeerA, name, path, Size, Kept, UnixSeconds()});
  fromPeer(PeerA, "fileoffer",
           R"(,"fid":"linked","file":")" + name + R"(","size":)" + std::to_string(Size));
  TTransfer* t = M->FindTransfer("linked");
  ASSERT_NE(t, nullptr);
  M->AcceptTransfer(*t, UniqueDownloadPath(Dir.File("down"), name));
  EXPECT_EQ(t->Checking, 0);
  EXPECT_NE(t->LocalPath, path);
  const std::optional<TJson> accept = nextFrame();
  ASSERT_TRUE(accept);
  EXPECT_EQ(JsonStr(*accept, "type"), "fileaccept");
  EXPECT_FALSE(accept->contains("offset"));
  EXPECT_FALSE(accept->contains("sha256"));
  EXPECT_TRUE(M->Shared()->Partials->Load().empty());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(part)));
  EXPECT_EQ(vltest::ReadFile(secret), contents);
  M->CancelTransfer(*t);
}

TEST_F(Transfers, AFolderThatChangesWhileReceivingFailsTheReceive) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string& folder)> Change;
    std::string Error; // after the folder
  };
  const std::vector<TCase> cases = {
      {"removed", [](const std::string& d) { fs::remove_all(d); }, " was removed while receiving"},
      // Moved away, and a file of the partial file's name put in its place:
      // that one is not what was received.
      {"replaced",
       [](const std::string& d) {
         fs::rename(d, d + "-old");
         fs::create_directory(d);
         vltest::WriteFile(PartialPath(d + "/x.bin"), "planted");
       },
       ""},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string fid = "moved-" + std::to_string(++n),
                      folder = Dir.File("f" + std::to_string(n));
    fs::create_directory(folder);
    TTransfer* t = acceptedOffer(fid, 10, "x.bin", folder + "/x.bin");
    ASSERT_NE(t, nullptr);
    TSocket s = streamTo(fid, 10, "01234");
    ASSERT_TRUE(waitFor([&] { return fs::exists(PartialPath(t->LocalPath)); }));
    // Windows refuses to remove or rename a folder while a file in it is
    // open: there the change fails and the receive completes where it began.
    bool changed = true;
    try {
      c.Change(folder);
    } catch (const fs::filesystem_error& e) {
      changed = false;
#ifdef _WIN32
      (void)e;
#else
      ADD_FAILURE() << e.what();
#endif
    }
    ASSERT_TRUE(SendAll(s, "56789", 5));
    EXPECT_EQ(finish(s, *t), !changed);
    if (!changed) {
      EXPECT_EQ(t->State, tsCompleted) << t->Error;
      EXPECT_EQ(vltest::ReadFile(folder + "/x.bin"), "0123456789");
      continue;
    }
    EXPECT_EQ(t->State, tsFailed);
    EXPECT_EQ(t->Error, c.Error.empty() ? "The received file is not at " + folder +
                                              "/x.bin (was the download folder moved?)"
                                        : "The download folder " + folder + c.Error);
  }
}

TEST_F(Transfers, WhatAppearsInTheFolderIsNeitherFollowedNorOverwritten) {
  enum TWhen { wAfterAccept, wBeforeAccept };
  struct TCase {
    const char* Name;
    TWhen When;
    bool AtPartial; // the partial file's name instead of the save path
    bool Link;      // a link to a file outside that does not exist yet
    TTransferState State;
    std::string SavedAs; // where the data ends up, in the folder
  };
  const std::vector<TCase> cases = {
      {"file at the save path", wAfterAccept, false, false, tsCompleted, "x (1).bin"},
      {"dangling link at the save path", wAfterAccept, false, true, tsCompleted, "x (1).bin"},
      {"dangling link at the partial file", wAfterAccept, true, true, tsFailed, ""},
      // A path the caller chose although a link is there: the link is
      // replaced by the file, never followed.
      {"link at a chosen save path", wBeforeAccept, false, true, tsCompleted, "x.bin"},
  };
  const bool links = vltest::CanMakeLinks(Dir.Path());
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = std::to_string(++n);
    if (c.Link && !links) continue; // vltest::NoLinksHere
    const std::string fid = "planted-" + id, folder = Dir.File("p" + id),
                      outside = Dir.File("outside-" + id);
    fs::create_directory(folder);
    const std::string savePath = folder + "/x.bin";
    const std::string planted = c.AtPartial ? PartialPath(savePath) : savePath;
    const auto plant = [&] {
      if (c.Link)
        fs::create_symlink(outside, planted);
      else
        vltest::WriteFile(planted, "theirs");
    };
    if (c.When == wBeforeAccept) plant();
    TTransfer* t = acceptedOffer(fid, 5, "x.bin", savePath);
    ASSERT_NE(t, nullptr);
    if (c.When == wAfterAccept) plant();
    TSocket s = streamTo(fid, 5, "HELLO");
    EXPECT_EQ(finish(s, *t), c.State == tsCompleted);
    EXPECT_EQ(t->State, c.State) << t->Error;
    EXPECT_FALSE(fs::exists(outside)) << "written through the link";
    if (c.State == tsCompleted) {
      EXPECT_EQ(t->LocalPath, folder + "/" + c.SavedAs);
      EXPECT_FALSE(fs::is_symlink(t->LocalPath));
      EXPECT_EQ(vltest::ReadFile(t->LocalPath), "HELLO");
    } else {
      EXPECT_EQ(t->Error.rfind("Cannot create " + planted, 0), 0u) << t->Error;
    }
    // What was planted is still there as it was, unless it was to be replaced.
    if (c.When == wAfterAccept) {
      if (c.Link)
        EXPECT_EQ(fs::read_symlink(planted), outside);
      else
        EXPECT_EQ(vltest::ReadFile(planted), "theirs");
    }
  }
}

TEST_F(Transfers, UnwritableSavePathFailsWithTheFileErrorAndKeepsWhatWasThere) {
  // A save folder that does not exist, and a name too long for the system.
  struct TCase {
    std::string Path;
    std::string ErrorStart;
  };
  const std::vector<TCase> cases = {
      {Dir.File("no-such-folder/x.bin"), "Cannot create " + Dir.File("no-such-folder/x.bin")},
      {Dir.File("down/" + std::string(10000, 'n')), "Cannot create "},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string fid = "u" + std::to_string(++n);
    TTransfer* t = acceptedOffer(fid, 3, "x.bin", c.Path);
    ASSERT_NE(t, nullptr);
    TSocket s = streamTo(fid, 3, "abc");
    EXPECT_EQ(finish(s, *t), false);
    EXPECT_EQ(t->State, tsFailed);
    EXPECT_EQ(t->Error.rfind(c.ErrorStart, 0), 0u) << t->Error;
  }
  EXPECT_EQ(filesIn(Dir.File("down")), std::vector<std::string>{});
}

TEST_F(Transfers, SendingLoop) {
  // Larger than the socket buffers, so the loop really streams and a
  // receiver that leaves early is noticed while sending.
  std::string content(32 * 1048576 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = char(i * 7 + i / 65536);
  const std::string src = Dir.File("src.bin");
  vltest::WriteFile(src, content);
  const auto mtime = fs::last_write_time(src);
  fromPeer(PeerA, "ping", "");

  enum TReply { rAck, rNak, rSilentClose, rCloseEarly };
  struct TCase {
    const char* Name;
    TReply Reply;
    TTransferState State;
    std::string Error;
  };
  for (const TCase& c :
       {TCase{"confirmed", rAck, tsCompleted, ""},
        TCase{"refused", rNak, tsFailed, "Receiver did not confirm the file"},
        TCase{"no answer", rSilentClose, tsFailed, "Receiver did not confirm the file"},
        TCase{"receiver gone", rCloseEarly, tsFailed, "Connection lost (receiver cancelled?)"}}) {
    SCOPED_TRACE(c.Name);
    TTransfer* t = M->OfferFile(PeerA, src);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(nextFrame()); // the offer
    fromPeer(PeerA, "fileaccept", R"(,"fid":")" + t->Id + "\"");
    EXPECT_EQ(t->State, tsActive);
    TSocket conn;
    auto data = nextFrame(conn);
    ASSERT_TRUE(data);
    EXPECT_EQ(DumpJson(*data).find(R"("type":"filedata")"), 1u);
    EXPECT_EQ(JsonStr(*data, "fid"), t->Id);
    EXPECT_EQ(JsonInt(*data, "size", -1), int64_t(content.size()));
    if (c.Reply == rCloseEarly) {
      std::string part(65536, '\0');
      ASSERT_TRUE(RecvAll(conn, part.data(), part.size(), 10000));
      SockClose(conn);
    } else {
      std::string got(content.size(), '\0');
      ASSERT_TRUE(RecvAll(conn, got.data(), got.size(), 10000));
      EXPECT_TRUE(got == content);
      if (c.Reply != rSilentClose)
        SendFrame(conn, Obj(R"({"type":"fileack","fid":")" + t->Id + R"(","ok":)" +
                            (c.Reply == rAck ? "true" : "false") + "}"));
      SockClose(conn);
    }
    ASSERT_TRUE(waitFor([&] { return t->Finished(); }));
    EXPECT_EQ(t->State, c.State);
    EXPECT_EQ(t->Error, c.Error);
    if (c.State == tsCompleted) {
      EXPECT_EQ(t->Done, int64_t(content.size()));
    }
  }
  // The offered file is never touched.
  EXPECT_TRUE(vltest::ReadFile(src) == content);
  EXPECT_EQ(fs::last_write_time(src), mtime);
}

TEST_F(Transfers, SenderCancelEndsTheStreamEvenWhenTheReceiverStopsReading) {
  const std::string src = Dir.File("big.bin");
  vltest::WriteFile(src, std::string(20 * 1048576, 'q'));
  fromPeer(PeerA, "ping", "");
  TTransfer* t = M->OfferFile(PeerA, src);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(nextFrame());
  fromPeer(PeerA, "fileaccept", R"(,"fid":")" + t->Id + "\"");
  TSocket conn;
  ASSERT_TRUE(nextFrame(conn));
  // Read a little, then stop reading: the sender fills the buffers and waits.
  std::string part(65536, '\0');
  ASSERT_TRUE(RecvAll(conn, part.data(), part.size(), 10000));
  M->CancelTransfer(*t);
  EXPECT_EQ(t->State, tsCancelled);
  ASSERT_TRUE(nextFrame()); // "filecancel" on a connection of its own
  // The sender gives up within a wait slice and closes the stream: what is
  // still buffered drains, then the stream ends, well short of the file.
  int64_t drained = 0;
  std::string chunk(65536, '\0');
  EXPECT_TRUE(waitFor([&] {
    while (RecvAll(conn, chunk.data(), chunk.size(), 200))
      drained += int64_t(chunk.size());
    // Readable with nothing to read: the end of the stream. Not readable:
    // the sender is still there.
    char c;
    return SockReadable(conn, 0) && !RecvAll(conn, &c, 1, 0);
  }));
  EXPECT_LT(drained, 20 * 1048576 - 65536);
  pump();
  EXPECT_EQ(t->State, tsCancelled);
  SockClose(conn);
}

} // namespace

// A receive that broke keeps its start; the same file from the same peer
// asks to resume there and continues in the same partial file, unless the
// sender says nothing of an offset (it sends all) or names another one.
TEST_F(Transfers, ABrokenReceiveResumesInItsPartialFile) {
  constexpr int64_t Size = 1000000, Kept = 5 * 65536;
  struct TCase {
    const char* Name;
    const char* OffsetMember; // in the second "filedata"
    int64_t From;             // where the second stream's bytes start
    TTransferState State;
  };
  int n = 0;
  for (const TCase& c : {TCase{"resumed where asked", R"(,"offset":327680)", Kept, tsCompleted},
                         TCase{"an older sender", "", 0, tsCompleted},
                         TCase{"a point not asked for", R"(,"offset":5)", 5, tsFailed}}) {
    SCOPED_TRACE(c.Name);
    const std::string name = "r" + std::to_string(++n) + ".bin";
    TTransfer* t = acceptedOffer("first-" + name, Size, name);
    ASSERT_NE(t, nullptr);
    const std::string path = t->LocalPath;
    TSocket s = streamTo(t->Id, Size, std::string(Kept, 'a'));
    ASSERT_TRUE(waitFor(
        [&] { return fs::exists(PartialPath(path)) && fs::file_size(PartialPath(path)) == Kept; }));
    SockClose(s);
    ASSERT_TRUE(waitFor([&] { return t->Finished(); }));
    EXPECT_EQ(t->Error, "Connection lost");
    ASSERT_TRUE(fs::exists(PartialPath(path)));
    // Retry on the receiving side asks the sender to offer the file again.
    ASSERT_TRUE(M->RetryTransfer(*t));
    auto retry = nextFrame();
    ASSERT_TRUE(retry);
    EXPECT_EQ(JsonStr(*retry, "type"), "fileretry");
    EXPECT_EQ(JsonStr(*retry, "fid"), t->Id);

    // Offered again: the accept names the kept bytes, and the save path is
    // the first one although its partial file is still there.
    const std::string fid = "again-" + name;
    fromPeer(PeerA, "fileoffer",
             R"(,"fid":")" + fid + R"(","file":")" + name + R"(","size":)" + std::to_string(Size));
    TTransfer* again = M->FindTransfer(fid);
    ASSERT_NE(again, nullptr);
    M->AcceptTransfer(*again, UniqueDownloadPath(Dir.File("down"), name));
    EXPECT_EQ(again->LocalPath, path);
    // The kept bytes are hashed on a worker; the answer waits for it.
    EXPECT_EQ(again->StateText(), "Checking the 320.0 KB received before");
    ASSERT_TRUE(waitFor([&] { return again->Checking == 0; }));
    auto accept = nextFrame();
    ASSERT_TRUE(accept);
    EXPECT_EQ(JsonInt(*accept, "offset", 0), Kept);
    EXPECT_EQ(JsonStr(*accept, "sha256"), FilePrefixSha256(PartialPath(path), Kept));
    EXPECT_EQ(JsonStr(*accept, "sha256").size(), 64u);

    const std::string rest(size_t(Size - c.From), 'b');
    TSocket s2 = TcpConnect("127.0.0.1", M->TcpPort(), 5000);
    ASSERT_TRUE(SendFrame(s2, Obj(R"({"type":"filedata","from":")" + PeerA + R"(","fid":")" + fid +
                                  R"(","size":)" + std::to_string(Size) + c.OffsetMember + "}")));
    (void)SendAll(s2, rest.data(), rest.size());
    EXPECT_EQ(finish(s2, *again), c.State == tsCompleted);
    EXPECT_EQ(again->State, c.State) << again->Error;
    if (c.State == tsCompleted) {
      EXPECT_EQ(again->ResumedAt, c.From);
      EXPECT_EQ(vltest::ReadFile(path), std::string(size_t(c.From), 'a') + rest);
      EXPECT_FALSE(fs::exists(PartialPath(path)));
      EXPECT_TRUE(TPartialStore(Dir.File("partials.json")).Load().empty());
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

// The sender's word that a receive broke and its new offer of the file come
// together (one relay poll brings both): the new offer, accepted at once,
// waits for the ending receive to let go of its partial file and resumes in
// it, instead of arriving whole under another name.
TEST_F(Transfers, AnOfferAcceptedAsTheLastReceiveEndsResumesInItsPartialFile) {
  constexpr int64_t Size = 1000000, Kept = 5 * 65536;
  TTransfer* first = acceptedOffer("ending-1", Size, "ending.bin");
  ASSERT_NE(first, nullptr);
  const std::string path = first->LocalPath;
  TSocket s = streamTo("ending-1", Size, std::string(Kept, 'a'));
  ASSERT_TRUE(waitFor(
      [&] { return fs::exists(PartialPath(path)) && fs::file_size(PartialPath(path)) == Kept; }));
  fromPeer(PeerA, "filecancel", R"(,"fid":"ending-1","lost":true)");
  fromPeer(PeerA, "fileoffer", R"(,"fid":"ending-2","file":"ending.bin","size":1000000)");
  TTransfer* again = M->FindTransfer("ending-2");
  ASSERT_NE(again, nullptr);
  M->AcceptTransfer(*again, UniqueDownloadPath(Dir.File("down"), "ending.bin"));
  auto ack = ReadFrame(s, 10000); // the first receive's loop ends
  SockClose(s);
  ASSERT_TRUE(waitFor([&] { return again->State == tsActive && again->Checking == 0; }));
  auto accept = nextFrame();
  ASSERT_TRUE(accept);
  EXPECT_EQ(JsonStr(*accept, "type"), "fileaccept");
  EXPECT_EQ(JsonInt(*accept, "offset", 0), Kept);
  EXPECT_EQ(again->LocalPath, path);
  EXPECT_EQ(filesIn(Dir.File("down")), std::vector<std::string>{PartialPath(path)});
}

// While the kept bytes of a resume are hashed, the sender has not been
// answered: a cancel by either side, the sender leaving or the program
// stopping in that time sends no acceptance, frees the save path, and keeps
// the partial file only where nobody cancelled.
TEST_F(Transfers, WhatHappensWhileTheKeptPartIsChecked) {
  constexpr int64_t Size = 1000000, Kept = 4 * 65536;
  struct TCase {
    const char* Name;
    std::function<void(TTransfer& t)> Act;
    TTransferState State;
    bool KeepsPart;
    const char* Frame; // what the scripted peer hears, if anything
  };
  const std::vector<TCase> cases = {
      {"the receiver cancels", [&](TTransfer& t) { M->CancelTransfer(t); }, tsCancelled, false,
       "filecancel"},
      {"the sender cancels",
       [&](TTransfer& t) { fromPeer(PeerA, "filecancel", R"(,"fid":")" + t.Id + "\""); },
       tsCancelled, false, nullptr},
      {"the sender leaves",
       [&](TTransfer&) {
         M->HandleDatagram(Obj(R"({"app":"velnet","type":"depart","id":")" + PeerA + "\"}"),
                           "127.0.0.1");
       },
       tsFailed, true, nullptr},
      // Last: the engine stays stopped.
      {"the program stops", [&](TTransfer&) { M->Stop(); }, tsFailed, true, nullptr},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "k" + std::to_string(++n) + ".bin";
    const std::string path = Dir.File("down/" + name);
    vltest::WriteFile(PartialPath(path), std::string(size_t(Kept), 'k'));
    M->Shared()->Partials->Keep({PeerA, name, path, Size, Kept, UnixSeconds()});
    const std::string fid = "check-" + name;
    fromPeer(PeerA, "fileoffer",
             R"(,"fid":")" + fid + R"(","file":")" + name + R"(","size":)" + std::to_string(Size));
    TTransfer* t = M->FindTransfer(fid);
    ASSERT_NE(t, nullptr);
    M->AcceptTransfer(*t, path);
    EXPECT_EQ(t->State, tsActive);
    EXPECT_EQ(t->Checking, Kept);
    c.Act(*t);
    pump();
    ASSERT_TRUE(waitFor([&] { return t->Checking == 0 && t->Finished(); }));
    EXPECT_EQ(t->State, c.State) << t->Error;
    if (c.Frame) {
      auto f = nextFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(JsonStr(*f, "type"), c.Frame);
    }
    {
      // No acceptance went out: the link never began to wait for data.
      EXPECT_FALSE(M->Shared()->Receives.Accepted(fid));
      EXPECT_FALSE(M->Shared()->Receives.Reserved(path, ""));
    }
    EXPECT_EQ(fs::exists(PartialPath(path)), c.KeepsPart);
    const std::vector<TPartialRecord> kept = M->Shared()->Partials->Load();
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                            [&](const TPartialRecord& r) { return r.SavePath == path; }),
              c.KeepsPart ? 1 : 0);
  }
}

// A decline or cancel of a file that has a kept partial file from the same
// peer removes it with its record, wherever the offer was to go; a kept file
// of another size stays, and so does one that another receive is resuming in.
TEST_F(Transfers, ADeclineOrCancelOfAKeptFileRemovesIt) {
  constexpr int64_t Size = 1000000, Kept = 65536;
  fs::create_directories(Dir.File("other"));
  const auto keep = [&](const std::string& name, int64_t size) {
    const std::string path = Dir.File("down/" + name);
    vltest::WriteFile(PartialPath(path), std::string(size_t(Kept), 'k'));
    M->Shared()->Partials->Keep({PeerA, name, path, size, Kept, UnixSeconds()});
    return path;
  };
  const auto offered = [&](const std::string& fid, const std::string& name) {
    fromPeer(PeerA, "fileoffer",
             R"(,"fid":")" + fid + R"(","file":")" + name + R"(","size":)" + std::to_string(Size));
    return M->FindTransfer(fid);
  };
  const auto isKept = [&](const std::string& path) {
    bool recorded = false;
    for (const TPartialRecord& r : M->Shared()->Partials->Load())
      recorded = recorded || r.SavePath == path;
    EXPECT_EQ(recorded, fs::exists(PartialPath(path))) << path;
    return recorded;
  };
  struct TCase {
    const char* Name;
    std::function<void(TTransfer& t)> Act;
    const char* Frame; // the last thing the scripted peer hears, if anything
  };
  const std::vector<TCase> cases = {
      {"declined", [&](TTransfer& t) { M->DeclineTransfer(t); }, "filedecline"},
      {"cancelled by the sender",
       [&](TTransfer& t) { fromPeer(PeerA, "filecancel", R"(,"fid":")" + t.Id + "\""); }, nullptr},
      {"accepted into another folder, cancelled before any data",
       [&](TTransfer& t) {
         M->AcceptTransfer(t, Dir.File("other/" + t.FileName));
         EXPECT_EQ(JsonStr(nextFrame().value_or(TJson::object()), "type"), "fileaccept");
         M->CancelTransfer(t);
       },
       "filecancel"},
      {"resumed, cancelled before any data",
       [&](TTransfer& t) {
         M->AcceptTransfer(t, Dir.File("down/" + t.FileName));
         ASSERT_TRUE(waitFor([&] { return t.Checking == 0; }));
         const std::optional<TJson> accept = nextFrame();
         ASSERT_TRUE(accept);
         EXPECT_EQ(JsonInt(*accept, "offset", 0), Kept);
         M->CancelTransfer(t);
       },
       "filecancel"},
  };
  const std::string otherSize = keep("sized.bin", Size + 1);
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "d" + std::to_string(++n) + ".bin";
    const std::string path = keep(name, Size);
    TTransfer* t = offered("decline-" + name, name);
    ASSERT_NE(t, nullptr);
    c.Act(*t);
    if (c.Frame) {
      const std::optional<TJson> f = nextFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(JsonStr(*f, "type"), c.Frame);
    }
    pump();
    EXPECT_TRUE(t->State == tsDeclined || t->State == tsCancelled) << t->Error;
    EXPECT_FALSE(isKept(path));
  }
  EXPECT_TRUE(isKept(otherSize));

  // Offered twice at once: the first resumes in the kept file, declining the
  // second leaves it alone.
  const std::string path = keep("twice.bin", Size);
  TTransfer* first = offered("twice-1", "twice.bin");
  TTransfer* second = offered("twice-2", "twice.bin");
  ASSERT_TRUE(first && second);
  M->AcceptTransfer(*first, path);
  EXPECT_EQ(first->LocalPath, path);
  M->DeclineTransfer(*second);
  EXPECT_TRUE(isKept(path));
  ASSERT_TRUE(waitFor([&] { return first->Checking == 0; }));
  EXPECT_EQ(first->State, tsActive);
}

// The record index: what does not make sense is dropped, a week-old record
// goes with its partial file, and one whose partial file is shorter than it
// says is not resumed from.
TEST(PartialStore, BadOldAndShortRecords) {
  vltest::TTempDir dir;
  const std::string index = dir.File("partials.json"), folder = dir.Path() + "/";
  TPartialStore store(index);
  for (const char* text :
       {"", "not json", "[]", R"({"partials":7})",
        R"({"partials":[{"peer":"p","file":"f","path":"x","size":-1,"written":0}]})",
        R"({"partials":[{"peer":"p","file":"f","path":"x","size":5,"written":9}]})",
        R"({"partials":[{"file":"f","path":"x","size":5,"written":1}]})"}) {
    SCOPED_TRACE(text);
    vltest::WriteFile(index, text);
    EXPECT_TRUE(store.Load().empty());
  }
  vltest::WriteFile(index, "garbage");
  const auto keep = [&](const std::string& name, int64_t written, int64_t age, size_t partBytes) {
    vltest::WriteFile(PartialPath(folder + name), std::string(partBytes, 'x'));
    store.Keep({"peer", name, folder + name, 100, written, UnixSeconds() - age});
  };
  keep("fresh", 40, 0, 40);
  keep("old", 40, TPartialStore::MaxAgeSeconds + 60, 40);
  keep("short", 40, 0, 10);
  keep("long", 40, 0, 101);
  keep("gone", 40, 0, 40);
  fs::remove(PartialPath(folder + "gone"));
  // Killed before the first byte, and just after it.
  keep("empty", 0, 0, 0);
  keep("early", 0, 0, 30);
  store.Prune(UnixSeconds());
  EXPECT_FALSE(fs::exists(PartialPath(folder + "old")));
  EXPECT_FALSE(fs::exists(PartialPath(folder + "empty")));
  EXPECT_EQ(store.Load().size(), 4u); // fresh, short, long and early
  EXPECT_EQ(store.Find("peer", "early", 100, folder)->Written, 30);
  EXPECT_TRUE(store.Find("peer", "fresh", 100, folder));
  EXPECT_FALSE(store.Find("other", "fresh", 100, folder));
  EXPECT_FALSE(store.Find("peer", "fresh", 101, folder));
  EXPECT_FALSE(store.Find("peer", "fresh", 100, folder + "sub/"));
  EXPECT_FALSE(store.Find("peer", "short", 100, folder));
  EXPECT_FALSE(fs::exists(PartialPath(folder + "short")));
  EXPECT_FALSE(store.Find("peer", "long", 100, folder));
  EXPECT_FALSE(fs::exists(PartialPath(folder + "long")));
  EXPECT_EQ(store.Load().size(), 2u);
  // What a killed copy wrote after its last record counts.
  vltest::WriteFile(PartialPath(folder + "fresh"), std::string(70, 'x'));
  EXPECT_EQ(store.Find("peer", "fresh", 100, folder)->Written, 70);
}

// A kept partial file is read back only as a regular file of this user's:
// not through a link, and a pipe put in its place does not hold the reader.
TEST(PartialStore, KeptBytesAreReadOnlyFromARegularFile) {
  vltest::TTempDir dir;
  const std::string file = dir.File("kept.part"), data(5000, 'k');
  vltest::WriteFile(file, data);
  EXPECT_EQ(KeptPartSha256(file, 4096), FilePrefixSha256(file, 4096));
  EXPECT_EQ(KeptPartSha256(file, 4096).size(), 64u);
  EXPECT_EQ(KeptPartSha256(dir.Path(), 1), "");
  if (vltest::CanMakeLinks(dir.Path())) {
    fs::create_symlink(file, dir.File("link.part"));
    EXPECT_EQ(KeptPartSha256(dir.File("link.part"), 4096), "");
    EXPECT_EQ(FilePrefixSha256(dir.File("link.part"), 4096), FilePrefixSha256(file, 4096));
  }
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(dir.File("pipe.part").c_str(), 0600), 0);
  EXPECT_EQ(KeptPartSha256(dir.File("pipe.part"), 10), "");
#endif
}

// A failed send offered again when its receiver asks, once.
TEST_F(Transfers, AFailedSendIsOfferedAgainWhenTheReceiverAsks) {
  const std::string src = Dir.File("again.bin");
  vltest::WriteFile(src, std::string(4 * 1048576, 'q'));
  fromPeer(PeerA, "ping", "");
  TTransfer* t = M->OfferFile(PeerA, src);
  ASSERT_NE(t, nullptr);
  const std::string fid = t->Id;
  ASSERT_TRUE(nextFrame());
  fromPeer(PeerA, "fileaccept", R"(,"fid":")" + fid + "\"");
  TSocket conn;
  ASSERT_TRUE(nextFrame(conn)); // "filedata"; the receiver goes at once
  SockClose(conn);
  ASSERT_TRUE(waitFor([&] { return M->FindTransfer(fid)->Finished(); }));
  ASSERT_EQ(M->FindTransfer(fid)->State, tsFailed);
  fromPeer(PeerA, "fileretry", R"(,"fid":")" + fid + "\"");
  auto offer = nextFrame();
  ASSERT_TRUE(offer);
  EXPECT_EQ(JsonStr(*offer, "type"), "fileoffer");
  EXPECT_NE(JsonStr(*offer, "fid"), fid);
  EXPECT_EQ(JsonStr(*offer, "file"), "again.bin");
  EXPECT_TRUE(M->FindTransfer(fid)->Retried);
}

// A receiver that answers every offer "lost" and is heard again at once: the
// re-offers of one send form a chain that retries by itself at most
// MaxAutoRetries times, each after a longer wait; the user's Retry still
// works after that and starts the count anew.
TEST_F(Transfers, AutomaticReOffersOfOneSendEnd) {
  int64_t now = 1000000;
  M->Clock = [&now] { return now; };
  vltest::WriteFile(Dir.File("loop.bin"), "twelve bytes");
  fromPeer(PeerA, "ping", "");
  TTransfer* t = M->OfferFile(PeerA, Dir.File("loop.bin"));
  ASSERT_NE(t, nullptr);
  const std::string chain = t->Id;
  std::string fid = t->Id;
  ASSERT_TRUE(nextFrame());
  const auto loseAndHear = [&] {
    fromPeer(PeerA, "filecancel", R"(,"fid":")" + fid + R"(","lost":true)");
    now += 1;
    fromPeer(PeerA, "ping", "");
    pump();
  };
  for (int n = 0; n <= TVLMessenger::MaxAutoRetries; ++n) {
    SCOPED_TRACE("re-offers so far: " + std::to_string(n));
    const int rows = M->TransferCount();
    loseAndHear();
    TTransfer* lost = M->FindTransfer(fid);
    ASSERT_NE(lost, nullptr);
    ASSERT_EQ(lost->State, tsFailed);
    if (n == TVLMessenger::MaxAutoRetries) {
      // Given up: nothing pending, no row more, and the file's chain ended.
      EXPECT_FALSE(lost->RetryPending());
      now += 600000;
      fromPeer(PeerA, "ping", "");
      pump();
      EXPECT_EQ(M->TransferCount(), rows);
      EXPECT_FALSE(M->ChainOpen(chain));
      break;
    }
    EXPECT_TRUE(M->ChainOpen(chain)) << "a pending retry still needs the file";
    const int64_t wait = n == 0 ? 0 : TVLMessenger::AutoRetryBackOffMs << (n - 1);
    if (wait > 1) {
      now += wait - 2; // heard, but the back-off has not passed
      fromPeer(PeerA, "ping", "");
      pump();
      EXPECT_EQ(M->TransferCount(), rows) << "offered again before its back-off";
      now += 1;
      pump();
    }
    ASSERT_EQ(M->TransferCount(), rows + 1);
    auto offer = nextFrame();
    ASSERT_TRUE(offer);
    ASSERT_EQ(JsonStr(*offer, "type"), "fileoffer");
    const TTransfer& again = M->Transfers(rows);
    EXPECT_EQ(JsonStr(*offer, "fid"), again.Id);
    EXPECT_EQ((again.Chain), chain);
    EXPECT_EQ(again.AutoRetries, n + 1);
    EXPECT_TRUE(M->FindTransfer(fid)->Retried);
    fid = again.Id;
  }
  // The user's Retry after the bound: offered, and the chain retries by
  // itself again.
  TTransfer* offered = nullptr;
  ASSERT_TRUE(M->RetryTransfer(*M->FindTransfer(fid), &offered));
  ASSERT_NE(offered, nullptr);
  EXPECT_EQ(offered->Chain, chain);
  EXPECT_EQ(offered->AutoRetries, 0);
  ASSERT_TRUE(nextFrame());
  fid = offered->Id;
  loseAndHear();
  EXPECT_TRUE(M->FindTransfer(fid)->Retried);
  ASSERT_TRUE(nextFrame());
}

// One chain has one retry at a time: a Retry of a send that was offered
// again already (by itself, or by the user) offers nothing and says why, and
// the receiver's "fileretry" for it is not followed either.
TEST_F(Transfers, AChainHasOneRetryAtATime) {
  int64_t now = 1000000;
  M->Clock = [&now] { return now; };
  vltest::WriteFile(Dir.File("once.bin"), "twelve bytes");
  fromPeer(PeerA, "ping", "");
  TTransfer* first = M->OfferFile(PeerA, Dir.File("once.bin"));
  ASSERT_NE(first, nullptr);
  const std::string a = first->Id;
  ASSERT_TRUE(nextFrame());
  fromPeer(PeerA, "filecancel", R"(,"fid":")" + a + R"(","lost":true)");
  EXPECT_EQ(M->RetryRefusal(*M->FindTransfer(a)), "");
  now += 1;
  fromPeer(PeerA, "ping", "");
  pump(); // offered again by itself
  ASSERT_TRUE(nextFrame());
  const int rows = M->TransferCount();
  const std::string b = M->Transfers(rows - 1).Id;

  EXPECT_EQ(M->RetryRefusal(*M->FindTransfer(a)),
            "It is being offered again already, as transfer " + b);
  EXPECT_FALSE(M->RetryTransfer(*M->FindTransfer(a)));
  fromPeer(PeerA, "fileretry", R"(,"fid":")" + a + "\"");
  pump();
  EXPECT_EQ(M->TransferCount(), rows);

  // The re-offer breaks too: the user retries that one; the first says so.
  fromPeer(PeerA, "filecancel", R"(,"fid":")" + b + R"(","lost":true)");
  EXPECT_EQ(M->RetryRefusal(*M->FindTransfer(a)),
            "It was offered again already, as transfer " + b + "; retry that one");
  EXPECT_FALSE(M->RetryTransfer(*M->FindTransfer(a)));
  TTransfer* c = nullptr;
  ASSERT_TRUE(M->RetryTransfer(*M->FindTransfer(b), &c));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(nextFrame());
  // b's own automatic retry went with it: heard again, nothing more.
  now += 60000;
  fromPeer(PeerA, "ping", "");
  pump();
  EXPECT_EQ(M->TransferCount(), rows + 1);
  EXPECT_FALSE(M->RetryTransfer(*M->FindTransfer(b)));
}

// A "fileretry" the sender cannot follow is answered with why, and the
// receiver's failed transfer shows it: a sender started again since knows
// no such transfer; a file deleted since cannot be offered.
TEST_F(Transfers, ARetryTheSenderCannotFollowSaysWhy) {
  // The sending side.
  vltest::WriteFile(Dir.File("gone.bin"), "twelve bytes");
  fromPeer(PeerA, "ping", "");
  TTransfer* t = M->OfferFile(PeerA, Dir.File("gone.bin"));
  ASSERT_NE(t, nullptr);
  const std::string sent = t->Id;
  ASSERT_TRUE(nextFrame());
  fromPeer(PeerA, "filecancel", R"(,"fid":")" + sent + R"(","lost":true)");
  fs::remove(Dir.File("gone.bin"));
  EXPECT_EQ(M->RetryRefusal(*M->FindTransfer(sent)),
            "The file to send is gone: " + Dir.File("gone.bin"));
  for (const auto& [fid, why] :
       {std::pair<std::string, std::string>{"never-offered", "unknown"}, {sent, "gone"}}) {
    SCOPED_TRACE(why);
    const int rows = M->TransferCount();
    fromPeer(PeerA, "fileretry", R"(,"fid":")" + fid + "\"");
    auto answer = nextFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(JsonStr(*answer, "type"), "fileretry");
    EXPECT_EQ(JsonStr(*answer, "fid"), fid);
    EXPECT_EQ(JsonStr(*answer, "refused"), why);
    EXPECT_EQ(M->TransferCount(), rows);
  }

  // The receiving side: its Retry asks, and the sender's refusal is shown.
  TTransfer* in = acceptedOffer("in-refused", 1000, "in.bin");
  ASSERT_NE(in, nullptr);
  fromPeer(PeerA, "filecancel", R"(,"fid":"in-refused","lost":true)");
  ASSERT_EQ(in->State, tsFailed);
  ASSERT_TRUE(M->RetryTransfer(*in));
  auto ask = nextFrame();
  ASSERT_TRUE(ask);
  EXPECT_EQ(JsonStr(*ask, "type"), "fileretry");
  Log.Calls.clear();
  fromPeer(PeerA, "fileretry", R"(,"fid":"in-refused","refused":"unknown")");
  EXPECT_EQ(in->State, tsFailed);
  EXPECT_EQ(in->Error, "The sender no longer knows this transfer (it was started again since): "
                       "offer the file again from the sender, and it resumes from what was kept "
                       "here");
  EXPECT_EQ(Log.Calls, std::vector<std::string>{"changed:in-refused:5"});
  // Only its own sender's word counts.
  fromPeer(PeerB, "fileretry", R"(,"fid":"in-refused","refused":"gone")");
  EXPECT_NE(in->Error, "The sender no longer has the file to offer it again");
}

// A "filecancel" that says the other end broke ("lost") is a lost connection,
// not a cancel: a receive keeps what came for a resume, and a send retries by
// itself once its receiver is heard again. One without it (an older copy, or
// a user's cancel) still cancels and removes the partial file.
TEST_F(Transfers, ACancelThatSaysTheOtherEndBrokeIsALostConnection) {
  int64_t now = 1000000;
  M->Clock = [&now] { return now; };
  struct TCase {
    const char* Extra;
    TTransferState State;
    const char* Error;
    bool Kept;
  };
  int n = 0;
  for (const TCase& c : {TCase{R"(,"lost":true)", tsFailed, "Connection lost", true},
                         TCase{"", tsCancelled, "", false}}) {
    SCOPED_TRACE(c.Extra);
    const std::string fid = "in" + std::to_string(++n);
    TTransfer* t = acceptedOffer(fid, 10000000, fid + ".bin");
    ASSERT_NE(t, nullptr);
    const std::string part = PartialPath(t->LocalPath);
    // The sender goes quiet after some bytes; its word ends the stream.
    constexpr int64_t Came = 5 * 65536; // whole chunks of the loop
    TSocket s = streamTo(fid, 10000000, std::string(Came, 'a'));
    ASSERT_TRUE(waitFor([&] { return fs::exists(part) && fs::file_size(part) == Came; }));
    fromPeer(PeerA, "filecancel", R"(,"fid":")" + fid + "\"" + c.Extra);
    EXPECT_EQ(t->State, c.State);
    EXPECT_EQ(t->Error, c.Error);
    auto ack = ReadFrame(s, 10000);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(JsonBool(*ack, "ok", true));
    SockClose(s);
    ASSERT_TRUE(waitFor([&] { return !M->Shared()->Receives.Reserved(t->LocalPath, ""); }));
    pump();
    EXPECT_EQ(t->State, c.State); // the loop's "Cancelled" does not overwrite it
    EXPECT_EQ(fs::exists(part), c.Kept);
    const std::vector<TPartialRecord> kept = TPartialStore(Dir.File("partials.json")).Load();
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                            [&](const TPartialRecord& r) { return r.SavePath == t->LocalPath; }),
              c.Kept ? 1 : 0);
  }

  // The sending side: the receiver stopped half way.
  vltest::WriteFile(Dir.File("out.bin"), "twelve bytes");
  for (const TCase& c :
       {TCase{R"(,"lost":true)", tsFailed, "Connection lost (the receiver stopped)", true},
        TCase{"", tsCancelled, "", false}}) {
    SCOPED_TRACE(c.Extra);
    fromPeer(PeerA, "ping", "");
    TTransfer* t = M->OfferFile(PeerA, Dir.File("out.bin"));
    ASSERT_NE(t, nullptr);
    const std::string fid = t->Id;
    ASSERT_TRUE(nextFrame());
    fromPeer(PeerA, "filecancel", R"(,"fid":")" + fid + "\"" + c.Extra);
    EXPECT_EQ(t->State, c.State);
    EXPECT_EQ(t->Error, c.Error);
    EXPECT_TRUE(M->IsCancelled(fid)); // whatever still uploads stops
    // Heard again: a lost send is offered again by itself, once.
    now += 5000;
    fromPeer(PeerA, "ping", "");
    pump();
    TTransfer* first = M->FindTransfer(fid);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Retried, c.Kept);
    if (c.Kept) {
      auto offer = nextFrame();
      ASSERT_TRUE(offer);
      EXPECT_EQ(JsonStr(*offer, "type"), "fileoffer");
      EXPECT_NE(JsonStr(*offer, "fid"), fid);
      EXPECT_EQ(JsonStr(*offer, "file"), "out.bin");
    }
  }
}
