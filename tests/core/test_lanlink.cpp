// The local-network link between two copies in this test's namespace: TLS
// 1.3 between copies with keys, plain frames for a copy without one, and
// every way a connection is refused (a key that does not match, a
// downgrade, a stalled or malformed handshake, a huge certificate).

#include "core/lanlink.h"
#include "core/wire.h"
#include "platform/platform.h"
#include "tests/support/testsupport.h"
#include "trust/tlscontext.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#endif
#ifdef __linux__
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

const std::string IdA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string IdB = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string IdC = "cccccccc-0000-4000-8000-000000000003";

struct TKey {
  TKey() : Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TKey() { EVP_PKEY_free(Key); }
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  std::string Raw() const { return TlsRawPublicKey(Key); }
  EVP_PKEY* Key;
};

// One copy's link, listening on its own port of the loopback, with the
// events its threads post collected as they come.
class TCopy {
public:
  TCopy(std::string id, uint16_t port, const TKey* key) : Id(std::move(id)), Port(port) {
    Limits.HandshakeDeadlineMs = 1000;
    Shared = std::make_shared<TVLShared>();
    Link = std::make_unique<TLanLink>(Shared, Limits, [this] {
      proto::TSender sender;
      sender.Id = Id;
      sender.Name = Id.substr(0, 1);
      sender.Host = "localhost";
      sender.Tcp = Port;
      return sender;
    });
    if (key) Trust.Context = std::make_shared<TTlsContext>(key->Key, Id);
    Trust.Accepts = [this](const std::string& peerId, const std::string& raw) {
      std::lock_guard<std::mutex> g(PinLock);
      auto it = Pins.find(peerId);
      return it == Pins.end() || it->second == raw;
    };
    Trust.HasKey = [this](const std::string& peerId) {
      std::lock_guard<std::mutex> g(PinLock);
      return Pins.count(peerId) > 0;
    };
    Link->SetTrust(Trust);
    Link->Listen(TcpListen(Port));
  }
  ~TCopy() {
    Shared->Stopping = true;
    Shared->Readers->WakeAll();
    Shared->Senders->WakeAll();
    Link->StopListening();
    vltest::WaitFor([&] { return Shared->ThreadCount.load() == 0; }, 5000);
  }

  void Pin(const std::string& peerId, const std::string& raw) {
    std::lock_guard<std::mutex> g(PinLock);
    Pins[peerId] = raw;
  }
  void RefusePlain() {
    Trust.RefusePlain = true;
    Link->SetTrust(Trust);
  }
  TLinkPeer PeerOf(const TCopy& other, const std::string& key) const {
    return TLinkPeer{other.Id, "127.0.0.1", other.Port, key, {}};
  }
  void Send(const TCopy& to, const std::string& key, const std::string& text) {
    TJson m = TJson::object();
    m["type"] = "msg";
    m["from"] = Id;
    m["id"] = text;
    m["text"] = text;
    Link->Send(PeerOf(to, key), m, {});
  }

  // Waits for an event that pred accepts, taking the ones before it.
  bool Wait(const std::function<bool(const TVLEvent&)>& pred, int timeoutMs = 10000) {
    return vltest::WaitFor(
        [&] {
          for (TVLEvent& e : Shared->Events.Take())
            Seen.push_back(std::move(e));
          for (const TVLEvent& e : Seen)
            if (pred(e)) return true;
          return false;
        },
        timeoutMs);
  }
  bool WaitLog(const std::string& part) {
    return Wait([&](const TVLEvent& e) {
      return e.Kind == ekLog && e.Text.find(part) != std::string::npos;
    });
  }
  const TVLEvent* Message(const std::string& text) {
    Wait([&](const TVLEvent& e) { return e.Kind == ekMessage && JsonStr(*e.Json, "text") == text; },
         1500);
    for (const TVLEvent& e : Seen)
      if (e.Kind == ekMessage && JsonStr(*e.Json, "text") == text) return &e;
    return nullptr;
  }
  std::string Logs() const {
    std::string out;
    for (const TVLEvent& e : Seen)
      if (e.Kind == ekLog) out += e.Text + "\n";
    return out;
  }

  std::string Id;
  uint16_t Port;
  TVLLimits Limits;
  std::shared_ptr<TVLShared> Shared;
  std::unique_ptr<TLanLink> Link;
  TLanTrust Trust;
  std::mutex PinLock;
  std::map<std::string, std::string> Pins;
  std::deque<TVLEvent> Seen;
};

class LanLink : public ::testing::Test {
protected:
  void SetUp() override { SockStartup(); }
  void TearDown() override { SockCleanup(); }
  TKey KeyA, KeyB, KeyC;
};

TEST_F(LanLink, KeyedCopiesTalkOverTlsAndAFileGoesWhole) {
  TCopy a(IdA, 43101, &KeyA), b(IdB, 43102, &KeyB);
  a.Pin(IdB, KeyB.Raw());
  b.Pin(IdA, KeyA.Raw());
  a.Send(b, KeyB.Raw(), "hello over tls");
  const TVLEvent* got = b.Message("hello over tls");
  ASSERT_TRUE(got) << b.Logs();
  EXPECT_EQ(got->ProvenKey, KeyA.Raw());
  EXPECT_EQ(JsonStr(*got->Json, "from"), IdA);

  // A file: the "filedata" frame, the bytes and the receiver's answer, all
  // on the one TLS connection.
  vltest::TTempDir dir;
  std::string data(3 * 1048576 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = char((i * 7919) >> 3);
  vltest::WriteFile(dir.File("send.bin"), data);
  TLinkStream stream;
  stream.TransferId = "t1";
  stream.Size = int64_t(data.size());
  stream.FileName = "send.bin";
  stream.Path = dir.File("got.bin");
  b.Link->StartReceive(b.PeerOf(a, KeyA.Raw()), stream);
  b.Shared->Receives.Reserve("t1", stream.Path);
  stream.Path = dir.File("send.bin");
  a.Link->StartSend(a.PeerOf(b, KeyB.Raw()), stream);
  ASSERT_TRUE(
      b.Wait([](const TVLEvent& e) { return e.Kind == ekCompleted || e.Kind == ekFailed; }));
  ASSERT_TRUE(
      a.Wait([](const TVLEvent& e) { return e.Kind == ekCompleted || e.Kind == ekFailed; }));
  EXPECT_EQ(vltest::ReadFile(dir.File("got.bin")), data) << a.Logs() << b.Logs();
  EXPECT_TRUE(a.Logs().empty()) << a.Logs();
  EXPECT_TRUE(b.Logs().empty()) << b.Logs();

  // A receiver that drops the stream at once (the size is not the one it
  // accepted) leaves the sender writing into a closed connection: the
  // sender fails the transfer, and the process lives on.
  stream.TransferId = "t2";
  stream.Path = dir.File("got2.bin");
  stream.Size = int64_t(data.size()) - 1;
  b.Link->StartReceive(b.PeerOf(a, KeyA.Raw()), stream);
  stream.Path = dir.File("send.bin");
  stream.Size = int64_t(data.size());
  a.Link->StartSend(a.PeerOf(b, KeyB.Raw()), stream);
  ASSERT_TRUE(a.Wait([](const TVLEvent& e) { return e.Kind == ekFailed && e.TransferId == "t2"; }));
}

TEST_F(LanLink, ACopyWithoutKeyGetsPlainFramesUnlessRefused) {
  TCopy a(IdA, 43111, &KeyA), plain(IdC, 43112, nullptr);
  // No key known for it: plain, both ways.
  a.Send(plain, {}, "to the plain copy");
  const TVLEvent* got = plain.Message("to the plain copy");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ProvenKey, "");
  plain.Send(a, {}, "from the plain copy");
  got = a.Message("from the plain copy");
  ASSERT_TRUE(got) << a.Logs();
  EXPECT_EQ(got->ProvenKey, "");

  // Refused: nothing goes, and what comes is dropped with a line.
  a.RefusePlain();
  a.Send(plain, {}, "not sent");
  ASSERT_TRUE(a.Wait([](const TVLEvent& e) { return e.Kind == ekUndelivered; }));
  plain.Send(a, {}, "not taken");
  ASSERT_TRUE(a.WaitLog("copies without keys are refused"));
  EXPECT_FALSE(plain.Message("not sent"));
  EXPECT_FALSE(a.Message("not taken"));
}

TEST_F(LanLink, AKeyOtherThanThePinnedOneIsRefusedBothWays) {
  TCopy a(IdA, 43121, &KeyA), b(IdB, 43122, &KeyB);
  // The sender expects another key at the other end: nothing is sent.
  a.Send(b, KeyC.Raw(), "to an impostor");
  ASSERT_TRUE(a.Wait([](const TVLEvent& e) { return e.Kind == ekUndelivered; }));
  EXPECT_TRUE(a.WaitLog("its key is not the one known for " + IdB)) << a.Logs();
  EXPECT_FALSE(b.Message("to an impostor"));

  // The receiver has another key pinned for the sender: refused.
  b.Pin(IdA, KeyC.Raw());
  a.Send(b, KeyB.Raw(), "from an impostor");
  EXPECT_TRUE(b.WaitLog("Refused an encrypted connection from 127.0.0.1")) << b.Logs();
  EXPECT_FALSE(b.Message("from an impostor"));

  // A copy that names another id than the one it connects as is refused too.
  TCopy c(IdC, 43123, &KeyC);
  TJson m = TJson::object();
  m["type"] = "msg";
  m["from"] = IdA; // claims to be A over C's authenticated link
  m["text"] = "forged sender";
  c.Link->Send(c.PeerOf(b, KeyB.Raw()), m, {});
  EXPECT_TRUE(b.WaitLog("authenticated as " + IdC + " that claims to be " + IdA)) << b.Logs();
  EXPECT_FALSE(b.Message("forged sender"));
}

TEST_F(LanLink, APlainFrameFromAPeerWithAKeyIsADowngrade) {
  TCopy b(IdB, 43131, &KeyB), plain(IdC, 43132, nullptr);
  b.Pin(IdA, KeyA.Raw());
  // The copy without a key claims to be A, whose key B knows.
  TJson m = TJson::object();
  m["type"] = "msg";
  m["from"] = IdA;
  m["text"] = "downgraded";
  plain.Link->Send(plain.PeerOf(b, {}), m, {});
  EXPECT_TRUE(b.WaitLog("claims to be " + IdA + ", a peer with a key (a downgrade)")) << b.Logs();
  EXPECT_FALSE(b.Message("downgraded"));
}

// Between copies with keys a message's TLS connection is kept for the next
// ones; once the receiver closed it for being idle, the next goes on a new
// one. A frame on a kept connection is still the authenticated peer's only.
TEST_F(LanLink, AKeptConnectionCarriesTheNextMessages) {
  TCopy a(IdA, 43171, &KeyA), b(IdB, 43172, &KeyB);
  const auto readers = [&b] {
    std::lock_guard<std::mutex> g(b.Shared->ConnLock);
    return b.Shared->Connections;
  };
  for (const char* text : {"kept one", "kept two", "kept three"}) {
    a.Send(b, KeyB.Raw(), text);
    const TVLEvent* got = b.Message(text);
    ASSERT_TRUE(got) << b.Logs();
    EXPECT_EQ(got->ProvenKey, KeyA.Raw());
  }
  EXPECT_EQ(readers(), 1); // one connection carried all three
  ASSERT_TRUE(vltest::WaitFor([&] { return readers() == 0; }, 10000)); // closed when idle
  a.Send(b, KeyB.Raw(), "after the idle close");
  EXPECT_TRUE(b.Message("after the idle close")) << a.Logs() << b.Logs();

  TJson forged = TJson::object();
  forged["type"] = "msg";
  forged["from"] = IdC;
  forged["text"] = "forged on a kept connection";
  a.Link->Send(a.PeerOf(b, KeyB.Raw()), forged, {});
  EXPECT_TRUE(b.WaitLog("authenticated as " + IdA + " that claims to be " + IdC)) << b.Logs();
  EXPECT_FALSE(b.Message("forged on a kept connection"));
}

// Raw bytes to the listener, as one connection; the socket stays open
// until the test ends it.
TSocket rawConnect(uint16_t port, const std::string& bytes) {
  TSocket s = TcpConnect("127.0.0.1", port, 2000);
  EXPECT_TRUE(SendAll(s, bytes.data(), bytes.size()));
  return s;
}

TEST_F(LanLink, StalledAndMalformedHandshakesAreRefusedWithALine) {
  TCopy b(IdB, 43141, &KeyB);
  struct TCase {
    const char* name;
    std::string bytes;
    const char* log;
  } cases[] = {
      {"stalled after the record header", std::string("\x16\x03\x01", 3), "did not finish in time"},
      {"garbage in a handshake record", std::string("\x16\x03\x01\x00\x05hello", 10),
       "the TLS handshake failed"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    b.Seen.clear();
    TSocket s = rawConnect(b.Port, c.bytes);
    EXPECT_TRUE(b.WaitLog(c.log)) << b.Logs();
    SockClose(s);
  }
  // Every place those took is free again.
  EXPECT_TRUE(vltest::WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(b.Shared->ConnLock);
        return b.Shared->Connections == 0;
      },
      5000));
}

TEST_F(LanLink, AHugeCertificateIsRefusedBeforeItCostsMemory) {
  TCopy b(IdB, 43151, &KeyB);
  // A client certificate of some 40 KiB (a subject of many long names).
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, KeyA.Key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(IdA.data()), -1, -1, 0);
  const std::string filler(60, 'x');
  for (int i = 0; i < 600; ++i)
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(filler.data()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, KeyA.Key, nullptr), 0);
  ASSERT_GT(i2d_X509(cert, nullptr), int(TlsMaxCertificateList));

#ifndef _WIN32
  // This bare client's writes may meet a closed socket: only its own
  // thread ignores the signal, the link's threads are on their own.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, KeyA.Key);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  TSocket s = TcpConnect("127.0.0.1", b.Port, 2000);
  SSL_set_fd(ssl, s);
  // The client's side ends at once or at its first read; either way the
  // server refuses and says so.
  if (SSL_connect(ssl) == 1) {
    char c;
    (void)SSL_read(ssl, &c, 1);
  }
  EXPECT_TRUE(b.WaitLog("Refused an encrypted connection from 127.0.0.1")) << b.Logs();
  SSL_free(ssl);
  SockClose(s);
  SSL_CTX_free(ctx);
  X509_free(cert);
}

} // namespace

#ifdef __linux__
// Everything on the namespace's loopback, read with a packet socket while
// the copies talk: the test's own namespace, so nothing else is seen.
class TCaptureLo {
public:
  explicit TCaptureLo(std::vector<std::string> markers)
      : Markers(std::move(markers)),
        Socket(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
    if (Socket < 0) return;
    // Room for the whole exchange, so that a slow reader (a sanitizer
    // build) drops nothing: the namespace is ours, so its limit is too.
    int size = 512 << 20;
    if (::setsockopt(Socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 100000};
    ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Reader = std::thread([this] {
      std::vector<char> buffer(1 << 17);
      while (!Done.load()) {
        const ssize_t n = ::recv(Socket, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        Bytes += uint64_t(n);
        const std::string_view packet(buffer.data(), size_t(n));
        std::lock_guard<std::mutex> g(Lock);
        for (const std::string& m : Markers)
          if (packet.find(m) != std::string_view::npos) Found.insert(m);
      }
    });
  }
  ~TCaptureLo() {
    Done = true;
    if (Reader.joinable()) Reader.join();
    if (Socket >= 0) ::close(Socket);
  }
  bool Works() const { return Socket >= 0; }
  // Packets the kernel dropped for want of room since the last call.
  unsigned Drops() {
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    if (::getsockopt(Socket, SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) return 0;
    DropsSeen += stats.tp_drops;
    return DropsSeen;
  }
  std::set<std::string> Seen() {
    std::lock_guard<std::mutex> g(Lock);
    return Found;
  }

  const std::vector<std::string> Markers; // set before the reader starts
  std::atomic<uint64_t> Bytes{0};

private:
  int Socket;
  unsigned DropsSeen = 0;
  std::atomic<bool> Done{false};
  std::thread Reader;
  std::mutex Lock;
  std::set<std::string> Found;
};

// 100 messages, a broadcast and a 64 MiB file between two copies: with keys
// none of their plaintext is on the wire; without, the same capture sees it
// (so the capture itself is shown to work).
TEST_F(LanLink, NothingOfWhatKeyedCopiesSayIsOnTheWire) {
  vltest::TTempDir dir;
  const std::string fileMarker = "VL-FILE-PLAINTEXT-MARKER-7d1c";
  {
    std::string block;
    while (block.size() < 1048576)
      block += fileMarker + std::to_string(block.size());
    std::ofstream out(dir.File("big.bin"), std::ios::binary);
    for (int i = 0; i < 64; ++i)
      out.write(block.data(), 1048576);
  }
  // The loopback of this test's namespace shaped to a fast LAN's rate, so
  // that the capture keeps up with every packet (its buffer is bounded by
  // the system's limit); taken off again at the end.
  const bool shaped =
      std::system("tc qdisc add dev lo root tbf rate 2500mbit burst 4mb latency 50ms") == 0;
  struct TUnshape {
    bool On;
    ~TUnshape() {
      if (On) (void)std::system("tc qdisc del dev lo root");
    }
  } unshape{shaped};
  struct TRun {
    const char* name;
    bool keyed;
  } runs[] = {{"plain copies", false}, {"copies with keys", true}};
  uint16_t port = 43160;
  for (const TRun& run : runs) {
    SCOPED_TRACE(run.name);
    TCopy a(IdA, port, run.keyed ? &KeyA : nullptr),
        b(IdB, uint16_t(port + 1), run.keyed ? &KeyB : nullptr);
    port = uint16_t(port + 2);
    const std::string keyB = run.keyed ? KeyB.Raw() : std::string();
    const std::string keyA = run.keyed ? KeyA.Raw() : std::string();
    const std::string tag = run.keyed ? "K" : "P";
    TCaptureLo capture({fileMarker, "vl-message-marker-" + tag, "vl-broadcast-marker-" + tag});
    ASSERT_TRUE(capture.Works()) << "no packet socket in the test's namespace";
    for (int i = 0; i < 100; ++i)
      a.Send(b, keyB, "vl-message-marker-" + tag + std::to_string(i));
    TJson all = TJson::object();
    all["type"] = "msg";
    all["from"] = IdA;
    all["bcast"] = true;
    all["text"] = "vl-broadcast-marker-" + tag;
    a.Link->Send(a.PeerOf(b, keyB), all, {});
    ASSERT_TRUE(b.Wait([&](const TVLEvent& e) {
      return e.Kind == ekMessage && JsonStr(*e.Json, "text") == "vl-broadcast-marker-" + tag;
    }));
    ASSERT_TRUE(b.Message("vl-message-marker-" + tag + "99"));

    TLinkStream stream;
    stream.TransferId = std::string("big-") + tag;
    stream.Size = 64 << 20;
    stream.FileName = "big.bin";
    stream.Path = dir.File(std::string("got-") + tag);
    b.Link->StartReceive(b.PeerOf(a, keyA), stream);
    stream.Path = dir.File("big.bin");
    a.Link->StartSend(a.PeerOf(b, keyB), stream);
    ASSERT_TRUE(b.Wait(
        [&](const TVLEvent& e) {
          return (e.Kind == ekCompleted || e.Kind == ekFailed) && e.TransferId == stream.TransferId;
        },
        60000));
    ASSERT_TRUE(a.Wait(
        [&](const TVLEvent& e) {
          return (e.Kind == ekCompleted || e.Kind == ekFailed) && e.TransferId == stream.TransferId;
        },
        60000));
    EXPECT_EQ(platform::FileSize(dir.File(std::string("got-") + tag)), int64_t(64) << 20);
    // A capture that fell behind (a sanitizer build reads slowly) says so;
    // what it did see is still checked.
    if (capture.Drops() == 0)
      EXPECT_GT(capture.Bytes.load(), uint64_t(64) << 20);
    else
      std::printf("the capture dropped %u packets\n", capture.Drops());
    const std::set<std::string> seen = capture.Seen();
    if (run.keyed)
      EXPECT_TRUE(seen.empty()) << *seen.begin();
    else
      EXPECT_EQ(seen.size(), capture.Markers.size());
  }
}
#endif
