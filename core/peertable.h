#pragma once
// The peer table: who is listed, when a peer counts as gone, and what a full
// table gives up for a newcomer. Lives on the owner's thread; the engine owns
// one and forwards its peer operations here.

#include "core/wire.h"
#include "trust/announce.h"
#include "trust/knownpeers.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct TVLLimits;

enum TReachState : int32_t { rsUnknown = 0, rsChecking = 1, rsOk = 2, rsBlocked = 3 };
enum TPeerOrigin : int32_t { poLan = 0, poRelay = 1 };
// What is known of a LAN peer's key (trust/knownpeers.h).
enum TKeyState : int32_t {
  // No key: a copy without keys, or one not pinned.
  ksNone = 0,
  // Speaks with the key pinned for its id; the user has not compared codes.
  ksPinned = 1,
  // The same, and the user marked it verified.
  ksVerified = 2,
  // Listed apart: signed with another key than the one pinned for the id it
  // claims.
  ksChanged = 3,
  // Listed apart: claims an id that has a pinned key, but unsigned, or over
  // a connection from an address the pinned peer is not at.
  ksMissing = 4,
};

// Status 3 is the invisible one: "depart" instead of "announce", no pings.
extern const char* const StatusNames[4];
constexpr int32_t StatusInvisible = 3;

struct TPeer {
  std::string Id;
  std::string Name;
  std::string Host;
  std::string Address;
  uint16_t TcpPort = 0;
  int32_t Status = 0;
  int64_t LastSeen = 0; // monotonic ms
  bool Online = false;
  TPeerOrigin Origin = poLan;
  TReachState Reach = rsUnknown;
  int64_t ReachTime = 0; // monotonic ms
  std::string ReachError;
  // Bookkeeping for the table's bounds: how often the peer was heard (counted
  // up to 2), and whether a "msg" went either way in this run.
  int32_t Heard = 0;
  bool Talked = false;
  // Its last word was "depart": only an announce or a message lists it
  // again, not a late reachability check.
  bool Departed = false;
  // Its key (raw Ed25519) and what that means here; LAN links to a peer
  // with one are TLS and accept exactly this key. An entry listed apart
  // has an id of its own (ApartId) and ClaimedId names the known peer it
  // claims to be: nothing meant for that peer goes to it.
  std::string PublicKey;
  TKeyState KeyState = ksNone;
  std::string ClaimedId;
  // The newest signed datagram taken for an entry listed apart (the known
  // peers keep theirs in the store).
  uint64_t LastSeq = 0;

  bool Apart() const { return !ClaimedId.empty(); }
  // Shown to the user for an entry listed apart: "The key of NAME (HOST)
  // changed ..."; empty for others.
  std::string KeyWarning() const;
  std::string StatusText() const;
  std::string AddressText() const;
  std::string ReachText() const;
};

class TPeerTable {
public:
  // ownId is never listed; limits.MaxPeers caps the entries. Both are read
  // at every insertion and must outlive the table.
  TPeerTable(const std::string& ownId, const TVLLimits& limits);
  TPeerTable(const TPeerTable&) = delete;
  TPeerTable& operator=(const TPeerTable&) = delete;

  // Wiring, set by the owner; an empty callback is skipped.
  std::function<int64_t()> Clock; // monotonic ms
  // Whether a listed transfer is with this peer (such a peer is in use).
  std::function<bool(const std::string& peerId)> HasTransfer;
  // One peer changed what the user sees; the list as a whole changed.
  std::function<void(TPeer&)> OnPeerChanged;
  std::function<void()> OnPeersChanged;

  // Pinned keys; null: nothing is pinned and keys are only recorded.
  trust::TKnownPeers* Known = nullptr;
  // Wall-clock seconds for the known peers' "first seen".
  std::function<int64_t()> WallSeconds;
  // An entry was listed apart (or came back online) with the warning to show.
  std::function<void(TPeer&)> OnKeyWarning;

  // Silent for longer than this: offline.
  static constexpr int64_t Expiry = 35000;

  // The id under which a copy claiming id with key (empty: none) is listed
  // apart from the known peer: "ID#KEYPREFIX" or "ID#nokey".
  static std::string ApartId(const std::string& id, const std::string& key);

  // A LAN datagram ("announce", "probe") whose signature was checked. The
  // key rules: a valid key for an id without one is pinned now; the pinned
  // key refreshes the known peer; another key, or none, where one is
  // pinned, lists the sender apart. A bad signature or a replay (a sequence
  // not newer than one taken before) changes nothing. nullptr when nothing
  // was listed.
  TPeer* Announced(const std::string& id, const TJson& json, const std::string& address,
                   const trust::TDatagramKey& key, bool* replay = nullptr);
  // A LAN connection's message claiming id. provenKey: the key the
  // connection proved (empty when it proved none). Where a key is pinned for
  // id and not proven, the message counts as the known peer's only when it
  // comes from the address that peer announced itself at; otherwise it is
  // from a copy listed apart (the one announcing from that address, or a new
  // ksMissing one).
  TPeer* Connected(const std::string& id, const TJson& json, const std::string& address,
                   const std::string& provenKey = {});
  // A user of the relay's list, with the key the relay listed for it (empty:
  // none). The same pins as on the LAN, in the same store: a key for an id
  // without one is pinned now; the pinned key lists the known peer; another
  // key lists the user apart with the changed-key warning. Without a key,
  // a relay that lists keys (listsKeys) has one for every copy that
  // published one, so a pinned id without one is listed apart too; an
  // older relay lists none, and the known peer is listed as today.
  TPeer* RelayListed(const std::string& id, const TJson& json, const std::string& key,
                     bool listsKeys);
  // A message the relay brought from id: the relay user listed apart for id
  // sent it, when there is one online; otherwise the peer id. A listed user
  // keeps the name and status of the list.
  TPeer* RelayMessage(const std::string& id, const TJson& json);
  // Whether Connected would take a message claiming id from address (with no
  // proven key) for a copy without a key only because nobody has announced
  // from there yet: id has a pinned key, but neither its entry nor one
  // listed apart is at that address. A copy that restarted, or moved to
  // another address, connects before its announce is heard.
  bool Unproven(const std::string& id, const std::string& address) const;
  // "depart" over the LAN: for an id with a pinned key, only a datagram
  // signed with that key takes the known peer offline; others depart the
  // entry listed apart for their key.
  void Departed(const std::string& id, const trust::TDatagramKey& key);
  // The user trusts the key of the entry listed apart (after comparing the
  // code): it is pinned for the id it claims (ksMissing: the pin is
  // dropped) and the entry takes the known peer's place. The known peer's
  // entry, or nullptr when peerId is not an entry listed apart.
  TPeer* TrustApart(const std::string& peerId);
  // The user compared the code of a known peer. False for another entry.
  bool MarkVerified(const std::string& peerId);

  // The single way a peer enters or refreshes the table; nullptr for an
  // empty id, our own, or a newcomer a full table has no room for.
  TPeer* Update(const std::string& id, const TJson& json, const std::string& address,
                TPeerOrigin origin);
  // Takes an online peer offline ("depart") and marks it departed until it
  // is updated again; nothing reported for an unknown or offline one.
  void Depart(const std::string& id);
  // Every peer offline, to be heard again; the list is reported changed.
  void AllOffline();
  // The online peers that which() picks go offline, each reported, the list
  // once when any did.
  void TakeOffline(const std::function<bool(const TPeer&)>& which);
  // Peers silent beyond Expiry go offline; one heard only once and not in
  // use is forgotten.
  void Expire();

  TPeer* Find(const std::string& id);
  const TPeer* Find(const std::string& id) const;
  int Count() const { return int(List.size()); }
  TPeer& At(int index) { return *List.at(size_t(index)); }
  const TPeer& At(int index) const { return *List.at(size_t(index)); }
  int OnlineCount() const;
  const std::string& OwnId() const { return Own; }

  // Every entry, for the parts that walk the table (reachability).
  auto begin() { return List.begin(); }
  auto end() { return List.end(); }
  auto begin() const { return List.begin(); }
  auto end() const { return List.end(); }

private:
  int64_t now() const { return Clock(); }
  int64_t wallSeconds() const { return WallSeconds ? WallSeconds() : 0; }
  // Update with the key fields set before the change is reported.
  TPeer* update(const std::string& id, const TJson& json, const std::string& address,
                TPeerOrigin origin, const std::function<void(TPeer&)>& mark);
  TPeer* listApart(const std::string& claimedId, const TJson& json, const std::string& address,
                   const std::string& key, const uint64_t* seq, bool* replay = nullptr,
                   TPeerOrigin origin = poLan);
  void changed(TPeer& peer);
  bool inUse(const TPeer& peer) const;
  bool makeRoom();

  const std::string& Own;
  const TVLLimits& Limits;
  std::vector<std::unique_ptr<TPeer>> List;
};
