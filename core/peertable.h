#pragma once
// The peer table: who is listed, when a peer counts as gone, and what a full
// table gives up for a newcomer. Lives on the owner's thread; the engine owns
// one and forwards its peer operations here.

#include "core/wire.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct TVLLimits;

enum TReachState : int32_t { rsUnknown = 0, rsChecking = 1, rsOk = 2, rsBlocked = 3 };
enum TPeerOrigin : int32_t { poLan = 0, poRelay = 1 };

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
  // Its raw Ed25519 public key, pinned or announced ("" for a copy without
  // one): LAN links to it are TLS and accept exactly this key.
  std::string Key;
  // Bookkeeping for the table's bounds: how often the peer was heard (counted
  // up to 2), and whether a "msg" went either way in this run.
  int32_t Heard = 0;
  bool Talked = false;
  // Its last word was "depart": only an announce or a message lists it
  // again, not a late reachability check.
  bool Departed = false;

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

  // Silent for longer than this: offline.
  static constexpr int64_t Expiry = 35000;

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
  void changed(TPeer& peer);
  bool inUse(const TPeer& peer) const;
  bool makeRoom();

  const std::string& Own;
  const TVLLimits& Limits;
  std::vector<std::unique_ptr<TPeer>> List;
};
