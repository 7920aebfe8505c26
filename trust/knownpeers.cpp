/*
 * Keeps a map from peer id to the pinned public key and what was seen with it, and moves that map
 * as a whole between memory and a JSON file. Load replaces the map with the file's content; the
 * other changes happen in memory and reach the disk only through Save. FDirty marks changed pins,
 * names, hosts or verification and FSeqDirty newer sequence numbers, so that a caller can tell the
 * two apart; Save writes for either.
 */
#include "trust/knownpeers.h"

#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "trust/identity.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace trust {

namespace {

constexpr int kFormat = 1;
// A name or host longer than this is cut before it is kept (announced names
// are shorter still, see the datagram builder).
constexpr size_t kMaxText = 255;

void remember(std::vector<std::string>& list, const std::string& value) {
  if (value.empty()) return;
  // The value is cut before the search, so two long names that differ only after the cut count as
  // the same one.
  const std::string v = Utf8Prefix(value, kMaxText);
  auto it = std::find(list.begin(), list.end(), v);
  if (it != list.end()) {
    // A value that is already the newest leaves the list as it is, so Seen finds no difference and
    // repeated datagrams do not mark the store dirty.
    if (it + 1 == list.end()) return;
    list.erase(it); // seen again: moves to the end
  }
  list.push_back(v);
  if (list.size() > TKnownPeers::MaxSeen)
    list.erase(list.begin(), list.begin() + std::ptrdiff_t(list.size() - TKnownPeers::MaxSeen));
}

std::vector<std::string> readList(const TJson& obj, const char* key) {
  std::vector<std::string> out;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  // Stored values go through remember too, so a list edited by hand is held to the same length,
  // duplicate and count limits. Items that are not strings are skipped.
  for (const TJson& v : *it)
    if (v.is_string()) remember(out, v.get<std::string>());
  return out;
}

// One stored entry, or nothing when it is not one.
std::optional<TKnownPeer> readPeer(const TJson& obj) {
  if (!obj.is_object()) return std::nullopt;
  TKnownPeer p;
  p.Id = JsonStr(obj, "id");
  const std::optional<std::string> key = Base64DecodeStrict(JsonStr(obj, "key"));
  // An id and a key of the right size are required; the other members fall back to defaults when
  // they are missing.
  if (p.Id.empty() || p.Id.size() > kMaxText || !key || key->size() != PublicKeySize)
    return std::nullopt;
  p.Key = *key;
  p.FirstSeen = JsonInt(obj, "first_seen", 0);
  p.Names = readList(obj, "names");
  p.Hosts = readList(obj, "hosts");
  p.Verified = JsonBool(obj, "verified", false);
  const auto seq = obj.find("seq");
  // A missing or negative number leaves LastSeq at 0, so TakeSeq then accepts the first number
  // from 1 up.
  if (seq != obj.end() && seq->is_number_unsigned()) p.LastSeq = seq->get<uint64_t>();
  return p;
}

} // namespace

TKnownPeers::TKnownPeers(std::string fileName) : FFileName(std::move(fileName)) {}

std::string TKnownPeers::Load() {
  Peers.clear();
  FDirty = FSeqDirty = false;
  if (FFileName.empty()) return {};
  std::string problem;
  try {
    const int64_t size = platform::FileSize(FFileName);
    std::string text;
    if (size > MaxFileSize) {
      problem = "it is too large";
    } else if (!platform::ReadWholeFile(FFileName, text)) {
      return {};
    } else {
      TJson root;
      if (!ParseJsonObject(text, root) || JsonInt(root, "format", 0) != kFormat ||
          !root.contains("peers") || !root["peers"].is_array()) {
        problem = "it is not a known-peers file of this version";
      } else {
        for (const TJson& entry : root["peers"]) {
          std::optional<TKnownPeer> p = readPeer(entry);
          if (!p) {
            problem = "an entry is damaged";
            break;
          }
          // Entries beyond MaxPeers are left out without counting as damage, so the file is not
          // set aside for them.
          if (Peers.size() >= MaxPeers) break;
          const std::string id = p->Id;
          Peers[id] = std::move(*p);
        }
      }
    }
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem.empty()) return {};
  // Entries read before the damaged one are dropped as well: the store never holds part of a file
  // that was reported as unreadable.
  Peers.clear();
  // Kept for whoever looks; a new file is written at the next change.
  std::string aside = FFileName + ".damaged";
  try {
    platform::RenameFile(FFileName, aside, true);
  } catch (const std::exception&) {
    // An empty name records that the rename failed, and the message then does not claim that the
    // file was kept.
    aside.clear();
  }
  return "The list of known peers " + FFileName + " could not be read (" + problem + ")" +
         (aside.empty() ? std::string() : "; it was kept as " + aside) +
         ". Keys are pinned again as peers are met, and a changed key of a peer met before "
         "cannot be noticed until then.";
}

void TKnownPeers::Save() {
  if (FFileName.empty() || (!FDirty && !FSeqDirty)) return;
  TJson peers = TJson::array();
  for (const auto& [id, p] : Peers) {
    TJson e = TJson::object();
    e["id"] = p.Id;
    e["key"] = Base64Encode(p.Key);
    e["first_seen"] = p.FirstSeen;
    e["names"] = p.Names;
    e["hosts"] = p.Hosts;
    e["verified"] = p.Verified;
    e["seq"] = p.LastSeq;
    peers.push_back(std::move(e));
  }
  TJson root = TJson::object();
  root["format"] = kFormat;
  root["peers"] = std::move(peers);
  // The replace handler substitutes invalid UTF-8 in a name or host, where the default one would
  // throw and stop the whole list from being saved.
  platform::WriteFileAtomic(
      FFileName, root.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n");
  // Reached only when the write did not throw, so after a failure the changes still count as
  // unsaved and the next Save tries again.
  FDirty = FSeqDirty = false;
}

// The pointer leads into the map: it holds until that entry is erased by Forget, Replace, makeRoom
// or a new Load, and must not be kept across those.
const TKnownPeer* TKnownPeers::Find(const std::string& id) const {
  const auto it = Peers.find(id);
  return it == Peers.end() ? nullptr : &it->second;
}

std::vector<const TKnownPeer*> TKnownPeers::All() const {
  std::vector<const TKnownPeer*> out;
  out.reserve(Peers.size());
  for (const auto& [id, p] : Peers)
    out.push_back(&p);
  return out;
}

void TKnownPeers::makeRoom() {
  // Verified peers stay; of the rest, the one pinned last goes. A flood of
  // made-up ids then only pushes out its own entries, never the pins of
  // peers known for longer, whose keys it would otherwise be free to claim.
  auto victim = Peers.end();
  for (auto it = Peers.begin(); it != Peers.end(); ++it) {
    if (it->second.Verified) continue;
    // With >= a tie goes to the later id in map order: of unverified peers first seen at 100, 200
    // and 200, the second 200 is removed. When all are verified, victim stays at the end and
    // nothing is erased.
    if (victim == Peers.end() || it->second.FirstSeen >= victim->second.FirstSeen) victim = it;
  }
  if (victim != Peers.end()) Peers.erase(victim);
}

bool TKnownPeers::Pin(const std::string& id, const std::string& key, const std::string& name,
                      const std::string& host, int64_t nowSeconds) {
  if (id.empty() || key.size() != PublicKeySize || Peers.count(id)) return false;
  if (Peers.size() >= MaxPeers) makeRoom();
  // Still full means that every entry is verified; the new key is then refused rather than a
  // verified pin lost.
  if (Peers.size() >= MaxPeers) return false;
  TKnownPeer& p = Peers[id];
  p.Id = id;
  p.Key = key;
  p.FirstSeen = nowSeconds;
  remember(p.Names, name);
  remember(p.Hosts, host);
  FDirty = true;
  return true;
}

void TKnownPeers::Replace(const std::string& id, const std::string& key, const std::string& name,
                          const std::string& host, int64_t nowSeconds) {
  // Checked before the erase, so that a malformed key does not cost the peer its present pin.
  if (id.empty() || key.size() != PublicKeySize) return;
  // Pin refuses an id it already holds, so the old entry goes first. That also resets Verified and
  // LastSeq, which belonged to the old key.
  Peers.erase(id);
  Pin(id, key, name, host, nowSeconds);
  FDirty = true;
}

void TKnownPeers::Seen(const std::string& id, const std::string& name, const std::string& host) {
  const auto it = Peers.find(id);
  if (it == Peers.end()) return;
  // Whole copies are compared because a known name moving to the end changes the order but not the
  // size of its list.
  const auto names = it->second.Names, hosts = it->second.Hosts;
  remember(it->second.Names, name);
  remember(it->second.Hosts, host);
  if (names != it->second.Names || hosts != it->second.Hosts) FDirty = true;
}

bool TKnownPeers::SetVerified(const std::string& id, bool verified) {
  const auto it = Peers.find(id);
  if (it == Peers.end()) return false;
  if (it->second.Verified != verified) FDirty = true;
  it->second.Verified = verified;
  return true;
}

// Numbers must grow but may skip, as datagrams can get lost: with LastSeq 7, a 9 is taken and a
// late 8 is then refused. An unknown id has no number to compare with, so it passes and nothing is
// recorded.
bool TKnownPeers::TakeSeq(const std::string& id, uint64_t seq) {
  const auto it = Peers.find(id);
  if (it == Peers.end()) return true;
  if (seq <= it->second.LastSeq) return false;
  it->second.LastSeq = seq;
  FSeqDirty = true;
  return true;
}

// The entry's LastSeq goes with it, so the same id pinned again later starts from 0.
bool TKnownPeers::Forget(const std::string& id) {
  if (!Peers.erase(id)) return false;
  FDirty = true;
  return true;
}

} // namespace trust
