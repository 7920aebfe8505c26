// Micro-benchmarks of the hot paths of the local-network protocol: what a
// copy spends on one message frame, one announce datagram, and one announce
// handled against a full peer table.

#include "common/protocol.h"
#include "core/vlcore.h"
#include "core/wire.h"
#include "storage/vlsettings.h"
#include "trust/announce.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string OwnId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// A peer id of the usual 36-character form, distinct for every n.
std::string peerId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "7c9e6679-7425-40de-944b-%012x", unsigned(n));
  return buf;
}

// A chat line as SendText builds it: header, message id, a sentence of text.
TJson typicalMessage() {
  return proto::BuildText(
      proto::TSender{peerId(1), "Ann Example", "ann-laptop", 50001, 0},
      "5a1c0b6e-2f37-4b1e-9a3d-6d1f8e2c4b70",
      "Are we still on for the review at three? I put the slides in the shared folder.", false);
}

std::string announce(const std::string& id, int status = 0) {
  return DumpJson(proto::BuildPresenceDatagram(
      proto::Announce, proto::TSender{id, "Ann Example", "ann-laptop", 50001, status}, false));
}

void BM_EncodeFrame_Msg(benchmark::State& state) {
  const TJson msg = typicalMessage();
  size_t bytes = 0;
  for (auto _ : state) {
    // What SendFrame does before the socket: serialise, then frame.
    std::string frame = EncodeFrame(DumpJson(msg));
    bytes += frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_EncodeFrame_Msg);

void BM_DecodeFrame_Msg(benchmark::State& state) {
  const std::string frame = EncodeFrame(DumpJson(typicalMessage()));
  for (auto _ : state) {
    std::optional<TJson> v = DecodeFrame(frame);
    if (!v) state.SkipWithError("frame not decoded");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeFrame_Msg);

void BM_AcceptDatagram_Announce(benchmark::State& state) {
  const std::string datagram = announce(peerId(7));
  for (auto _ : state) {
    TJson out;
    if (!AcceptDatagram(datagram, OwnId, out)) state.SkipWithError("datagram dropped");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * datagram.size()));
}
BENCHMARK(BM_AcceptDatagram_Announce);

// What the receiving thread adds for a signed announce: the signature check
// (one Ed25519 verification), against the same datagram unsigned above. A
// forged signature costs the same as a good one, so this is also what a
// flood of forgeries costs that thread per datagram.
void BM_CheckDatagram_Signed(benchmark::State& state) {
  const bool forged = state.range(0) != 0;
  TJson j = proto::BuildPresenceDatagram(
      proto::Announce, proto::TSender{peerId(7), "Ann Example", "ann-laptop", 50001, 0}, false);
  trust::SignDatagram(j, trust::TIdentity::Generate(peerId(7)), 1700000000000);
  if (forged) j["name"] = "Mallory";
  const std::string datagram = DumpJson(j);
  for (auto _ : state) {
    TJson out;
    if (!AcceptDatagram(datagram, OwnId, out)) state.SkipWithError("datagram dropped");
    const trust::TDatagramKey key = trust::CheckDatagram(out);
    if ((key.Check == trust::TDatagramKey::dkValid) == forged) state.SkipWithError("wrong verdict");
    benchmark::DoNotOptimize(key);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * datagram.size()));
}
BENCHMARK(BM_CheckDatagram_Signed)->Arg(0)->Arg(1);

// The UDP path as the owner's thread sees it: the announce of a known peer
// among state.range(0), refreshing its entry. The engine is not started, so
// nothing is sent.
void BM_HandleDatagram_Announce(benchmark::State& state) {
  const int peers = int(state.range(0));
  TVLSettings settings(
      (std::filesystem::temp_directory_path() / "velmora-bench-never-saved.ini").string());
  settings.Id = OwnId;
  settings.Name = "bench";
  TVLMessenger engine(settings);
  int64_t now = 1000000;
  engine.Clock = [&now] { return now; };

  std::vector<TJson> datagrams;
  std::vector<std::string> addresses;
  for (int i = 0; i < peers; ++i) {
    TJson j;
    ParseJsonObject(announce(peerId(i)), j);
    addresses.push_back("10.99.1." + std::to_string(2 + i % 250));
    engine.HandleDatagram(j, addresses.back());
    datagrams.push_back(std::move(j));
  }
  if (engine.PeerCount() != peers) state.SkipWithError("peer table not filled");

  size_t next = 0;
  for (auto _ : state) {
    // Round robin, so the lookup walks the table like real traffic does.
    const size_t i = next;
    next = (next + 1) % datagrams.size();
    ++now;
    engine.HandleDatagram(datagrams[i], addresses[i]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_HandleDatagram_Announce)->Arg(200);

} // namespace

BENCHMARK_MAIN();
