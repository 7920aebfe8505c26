// libFuzzer target for what the key work reads from outside: the signed
// members of a datagram (checked, then put through the peer table's key
// rules against a known peer), and the known-peers file.
//
// The first byte picks the mode: 'D' a datagram, 'K' the known-peers file;
// anything else tries both.

#include "core/peertable.h"
#include "core/vlcore.h"
#include "platform/platform.h"
#include "trust/announce.h"
#include "trust/knownpeers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Dir;
const std::string OwnId = "{00000000-0000-0000-0000-000000000000}";
const std::string Known = "{11111111-1111-1111-1111-111111111111}";

void fuzzDatagram(const std::string& text) {
  TJson j;
  if (!ParseJsonObject(text, j)) return;
  const trust::TDatagramKey key = trust::CheckDatagram(j);
  if (key.Check == trust::TDatagramKey::dkValid) check(key.Key.size() == trust::PublicKeySize);
  std::string bytes;
  trust::SignedBytes(j, bytes);

  trust::TKnownPeers known;
  known.Pin(Known, std::string(32, 'K'), "Known", "PC", 1);
  TVLLimits limits;
  limits.MaxPeers = 8;
  TPeerTable table(OwnId, limits);
  int64_t now = 1000;
  table.Clock = [&now] { return now; };
  table.Known = &known;
  const std::string id = JsonStr(j, "id");
  for (const std::string& claimed : {id, Known}) {
    TPeer* p = table.Announced(claimed, j, "10.0.0.5", key);
    // Whatever it says, the pinned key stays and only it lists the known id.
    check(known.Find(Known)->Key == std::string(32, 'K'));
    if (p && p->Id == Known) check(p->PublicKey == std::string(32, 'K'));
    table.Connected(claimed, j, "10.0.0.6");
    table.Departed(claimed, key);
    now += 40000;
    table.Expire();
  }
}

void fuzzKnownPeers(const std::string& text) {
  const std::string file = Dir + "/knownpeers.json";
  platform::WriteFileAtomic(file, text);
  trust::TKnownPeers k(file);
  const std::string problem = k.Load();
  check(k.Count() <= trust::TKnownPeers::MaxPeers);
  for (const trust::TKnownPeer* p : k.All()) {
    check(p->Key.size() == trust::PublicKeySize);
    check(p->Names.size() <= trust::TKnownPeers::MaxSeen);
  }
  if (!problem.empty()) return;
  // What was read saves and reads back the same.
  k.Pin("{new}", std::string(32, 'n'), "n", "h", 2);
  k.Save();
  trust::TKnownPeers back(file);
  check(back.Load().empty());
  check(back.Count() == k.Count());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/velmora-fuzz-trust-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) std::abort();
  Dir = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] != 'K') fuzzDatagram(text);
  if (data[0] != 'D') fuzzKnownPeers(text);
  return 0;
}
