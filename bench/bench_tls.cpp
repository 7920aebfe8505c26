// Encrypted against plain LAN links, in one run, in interleaved rounds:
//   - file throughput through TLanLink: TLS between copies with keys, plain
//     frames between copies without;
//   - the same file through a bare C copy on loopback, once over a plain
//     socket and once through OpenSSL's TLS 1.3 (SSL_write / SSL_read of
//     64 KiB, the same defaults as the link), the fairest baselines;
//   - message latency: one message at a time, from Send to the receiver's
//     event, each on a connection of its own as the link sends them.
//
//     tests/support/vlns run -- build/bench/bench_tls [--mib=256] [--rounds=5] [--messages=400]
//
// Shaped to a LAN's rate (inside the namespace only):
//     tests/support/vlns run -- bash -c 'tc qdisc add dev lo root tbf
//       rate 2500mbit burst 4mb latency 20ms && build/bench/bench_tls'
// Prints the median and spread (min..max) of each, and the ratios.

#include "core/lanlink.h"
#include "core/wire.h"
#include "platform/platform.h"
#include "trust/tlscontext.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string IdA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string IdB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr size_t Chunk = 65536;

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct TCopy {
  TCopy(std::string id, uint16_t port, EVP_PKEY* key) : Id(std::move(id)), Port(port) {
    Shared = std::make_shared<TVLShared>();
    Link = std::make_unique<TLanLink>(Shared, Limits, [this] {
      proto::TSender sender;
      sender.Id = Id;
      sender.Name = "bench";
      sender.Host = "localhost";
      sender.Tcp = Port;
      return sender;
    });
    TLanTrust trust;
    if (key) {
      trust.Context = std::make_shared<TTlsContext>(key, Id);
      Key = TlsRawPublicKey(key);
    }
    Link->SetTrust(trust);
    Link->Listen(TcpListen(Port));
  }
  ~TCopy() {
    Shared->Stopping = true;
    Shared->Readers->WakeAll();
    Shared->Senders->WakeAll();
    Link->StopListening();
    while (Shared->ThreadCount.load() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TLinkPeer Peer() const { return TLinkPeer{Id, "127.0.0.1", Port, Key, {}}; }
  // Waits for an event of kind (and transfer id) and takes the queue.
  bool Wait(TVLEventKind kind, const std::string& fid, std::string* failure = nullptr) {
    for (;;) {
      for (TVLEvent& e : Shared->Events.Take()) {
        if (e.Kind == ekFailed && e.TransferId == fid) {
          if (failure) *failure = e.Text;
          return false;
        }
        if (e.Kind == kind && (fid.empty() || e.TransferId == fid)) return true;
      }
      Shared->Events.Wait(1000);
    }
  }
  std::string Id;
  uint16_t Port;
  std::string Key;
  TVLLimits Limits;
  std::shared_ptr<TVLShared> Shared;
  std::unique_ptr<TLanLink> Link;
};

int transferNo = 0;

// Seconds for one file through the link from a to b.
double linkCopy(TCopy& a, TCopy& b, const std::string& src, const std::string& dst, int64_t size) {
  const std::string fid = "t" + std::to_string(++transferNo);
  std::filesystem::remove(dst);
  TLinkStream stream;
  stream.TransferId = fid;
  stream.Size = size;
  stream.FileName = "bench.bin";
  stream.Path = dst;
  b.Link->StartReceive(a.Peer(), stream);
  b.Shared->Receives.Reserve(fid, dst);
  stream.Path = src;
  const double start = nowSeconds();
  a.Link->StartSend(b.Peer(), stream);
  std::string failure;
  if (!b.Wait(ekCompleted, fid, &failure) || !a.Wait(ekCompleted, fid, &failure)) {
    std::fprintf(stderr, "transfer failed: %s\n", failure.c_str());
    std::exit(1);
  }
  return nowSeconds() - start;
}

// A bare copy of the file over one TCP connection, through TLS when tls.
double bareCopy(bool tls, EVP_PKEY* keyA, EVP_PKEY* keyB, const std::string& src,
                const std::string& dst, int64_t size, uint16_t port) {
  TSocket listener = TcpListen(port);
  SSL_CTX* sctx = nullptr;
  SSL_CTX* cctx = nullptr;
  if (tls) {
    TTlsContext a(keyA, IdA), b(keyB, IdB); // the same certificates as the link's
    sctx = a.Handle();
    cctx = b.Handle();
    SSL_CTX_up_ref(sctx);
    SSL_CTX_up_ref(cctx);
    SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }
  const double start = nowSeconds();
  std::thread receiver([&] {
    std::string address;
    SockReadable(listener, 5000);
    TSocket s = TcpAccept(listener, address);
    SSL* ssl = nullptr;
    if (tls) {
      ssl = SSL_new(sctx);
      SSL_set_fd(ssl, s);
      if (SSL_accept(ssl) != 1) std::abort();
    }
    // The same file calls and chunk size as the link's loops.
    platform::TFileStream out(dst, platform::TFileStream::fmCreate);
    std::vector<char> buf(Chunk);
    for (int64_t left = size; left > 0;) {
      int n = int(std::min<int64_t>(left, int64_t(buf.size())));
      if (tls)
        n = SSL_read(ssl, buf.data(), n);
      else if (!RecvAll(s, buf.data(), size_t(n), 5000))
        n = 0;
      if (n <= 0) break;
      out.Write(buf.data(), size_t(n));
      left -= n;
    }
    if (ssl) SSL_free(ssl);
    SockClose(s);
  });
  TSocket c = TcpConnect("127.0.0.1", port, 5000);
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(cctx);
    SSL_set_fd(ssl, c);
    if (SSL_connect(ssl) != 1) std::abort();
  }
  platform::TFileStream in(src, platform::TFileStream::fmRead);
  std::vector<char> buf(Chunk);
  for (;;) {
    const size_t n = in.Read(buf.data(), buf.size());
    if (n == 0) break;
    if (tls) {
      if (SSL_write(ssl, buf.data(), int(n)) != int(n)) std::abort();
    } else if (!SendAll(c, buf.data(), n)) {
      std::abort();
    }
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  SockClose(c);
  receiver.join();
  const double took = nowSeconds() - start;
  SockClose(listener);
  if (sctx) SSL_CTX_free(sctx);
  if (cctx) SSL_CTX_free(cctx);
  return took;
}

// Microseconds of each message from Send to the receiver's event.
std::vector<double> latencies(TCopy& a, TCopy& b, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    TJson m = TJson::object();
    m["type"] = "msg";
    m["from"] = a.Id;
    m["id"] = std::to_string(i);
    m["text"] = "a message of an ordinary length, some forty bytes";
    const double start = nowSeconds();
    a.Link->Send(b.Peer(), m, {});
    b.Wait(ekMessage, {});
    out.push_back((nowSeconds() - start) * 1e6);
    a.Shared->Events.Take();
  }
  return out;
}

struct TStat {
  std::vector<double> v;
  double Median() {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double Min() { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double Max() { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
  double Pct(double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
  }
};

} // namespace

int main(int argc, char** argv) {
  int mib = 256, rounds = 5, messages = 400;
  for (int i = 1; i < argc; ++i) {
    if (!std::strncmp(argv[i], "--mib=", 6)) mib = std::atoi(argv[i] + 6);
    if (!std::strncmp(argv[i], "--rounds=", 9)) rounds = std::atoi(argv[i] + 9);
    if (!std::strncmp(argv[i], "--messages=", 11)) messages = std::atoi(argv[i] + 11);
  }
  const std::string dir = std::filesystem::temp_directory_path() / "vl-bench-tls";
  std::filesystem::create_directories(dir);
  const std::string src = dir + "/src.bin", dst = dir + "/dst.bin";
  const int64_t size = int64_t(mib) << 20;
  {
    std::ofstream out(src, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint32_t x = 12345;
    for (char& c : block)
      c = char((x = x * 1103515245 + 12345) >> 24);
    for (int i = 0; i < mib; ++i)
      out.write(block.data(), std::streamsize(block.size()));
  }
  EVP_PKEY* keyA = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* keyB = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  TCopy plainA(IdA, 43201, nullptr), plainB(IdB, 43202, nullptr);
  TCopy tlsA(IdA, 43203, keyA), tlsB(IdB, 43204, keyB);

  std::map<std::string, TStat> mibs;
  TStat latPlain, latTls;
  for (int r = 0; r < rounds; ++r) {
    const double mb = double(size) / 1048576.0;
    mibs["link plain"].v.push_back(mb / linkCopy(plainA, plainB, src, dst, size));
    mibs["link tls"].v.push_back(mb / linkCopy(tlsA, tlsB, src, dst, size));
    mibs["bare plain"].v.push_back(mb / bareCopy(false, keyA, keyB, src, dst, size, 43205));
    mibs["bare tls"].v.push_back(mb / bareCopy(true, keyA, keyB, src, dst, size, 43206));
    for (double us : latencies(plainA, plainB, messages / rounds))
      latPlain.v.push_back(us);
    for (double us : latencies(tlsA, tlsB, messages / rounds))
      latTls.v.push_back(us);
  }
  std::printf("file of %d MiB, %d interleaved rounds (MiB/s: median, min..max)\n", mib, rounds);
  for (auto& [name, s] : mibs)
    std::printf("  %-11s %8.0f  %6.0f..%-6.0f\n", name.c_str(), s.Median(), s.Min(), s.Max());
  std::printf("  link tls / link plain  %.2f\n",
              mibs["link tls"].Median() / mibs["link plain"].Median());
  std::printf("  link tls / bare tls    %.2f\n",
              mibs["link tls"].Median() / mibs["bare tls"].Median());
  std::printf("  bare tls / bare plain  %.2f\n",
              mibs["bare tls"].Median() / mibs["bare plain"].Median());
  std::printf("message latency, %zu messages each (us: p50, p99, max)\n", latPlain.v.size());
  std::printf("  plain  %7.0f %7.0f %7.0f\n", latPlain.Pct(0.5), latPlain.Pct(0.99),
              latPlain.Max());
  std::printf("  tls    %7.0f %7.0f %7.0f\n", latTls.Pct(0.5), latTls.Pct(0.99), latTls.Max());
  std::printf("  p99 tls / plain  %.2f\n", latTls.Pct(0.99) / latPlain.Pct(0.99));
  EVP_PKEY_free(keyA);
  EVP_PKEY_free(keyB);
  std::filesystem::remove_all(dir);
  return 0;
}
