#include "core/peertable.h"

#include "common/protocol.h"
#include "core/vlcore.h"

#include <climits>
#include <cstdlib>

const char* const StatusNames[4] = {"Available", "Away", "Busy", "Invisible"};

std::string TPeer::StatusText() const {
  if (!Online) return "Offline";
  if (Status < 0 || Status > 3) return "Unknown";
  return StatusNames[Status];
}

std::string TPeer::AddressText() const {
  return Origin == poRelay ? "Internet" : Address;
}

std::string TPeer::ReachText() const {
  if (Origin == poRelay) return "Relay";
  switch (Reach) {
  case rsChecking:
    return "Checking...";
  case rsOk:
    return "OK";
  case rsBlocked:
    return "Blocked";
  default:
    return "";
  }
}

TPeerTable::TPeerTable(const std::string& ownId, const TVLLimits& limits)
    : Own(ownId), Limits(limits) {}

TPeer* TPeerTable::Find(const std::string& id) {
  for (auto& p : List)
    if (p->Id == id) return p.get();
  return nullptr;
}

const TPeer* TPeerTable::Find(const std::string& id) const {
  return const_cast<TPeerTable*>(this)->Find(id);
}

int TPeerTable::OnlineCount() const {
  int n = 0;
  for (const auto& p : List)
    n += p->Online ? 1 : 0;
  return n;
}

void TPeerTable::changed(TPeer& peer) {
  if (OnPeerChanged) OnPeerChanged(peer);
  if (OnPeersChanged) OnPeersChanged();
}

// Numbers from the wire that do not fit the field keep the current value.
static int64_t jsonIntIn(const TJson& json, const char* key, int64_t current, int64_t lo,
                         int64_t hi) {
  const int64_t v = JsonInt(json, key, current);
  return v < lo || v > hi ? current : v;
}

TPeer* TPeerTable::Update(const std::string& id, const TJson& json, const std::string& address,
                          TPeerOrigin origin) {
  if (id.empty() || id == Own) return nullptr;
  TPeer* peer = Find(id);
  if (!peer) {
    // A full table takes a newcomer only in place of a peer nobody needs.
    if (int(List.size()) >= Limits.MaxPeers && !makeRoom()) return nullptr;
    List.push_back(std::make_unique<TPeer>());
    peer = List.back().get();
    peer->Id = id;
  }
  if (peer->Heard < 2) ++peer->Heard;
  // A peer heard on the LAN keeps its LAN entry while it is online.
  if (origin == poRelay && peer->Online && peer->Origin == poLan) return peer;

  const bool wasOnline = peer->Online;
  const int32_t oldStatus = peer->Status;
  const std::string oldName = peer->Name;

  peer->Name = JsonStr(json, proto::key::Name, peer->Name);
  if (peer->Name.empty()) peer->Name = address;
  peer->Host = JsonStr(json, proto::key::Host, peer->Host);

  const auto tcp = uint16_t(jsonIntIn(json, proto::key::Tcp, peer->TcpPort, 0, 65535));
  if ((!wasOnline || address != peer->Address || tcp != peer->TcpPort) && peer->Reach != rsChecking)
    peer->Reach = rsUnknown;

  peer->TcpPort = tcp;
  peer->Status = int32_t(jsonIntIn(json, proto::key::Status, peer->Status, INT32_MIN, INT32_MAX));
  peer->Address = address;
  peer->Origin = origin;
  peer->LastSeen = now();
  peer->Online = true;
  peer->Departed = false;

  if (!wasOnline || peer->Status != oldStatus || peer->Name != oldName) changed(*peer);
  return peer;
}

void TPeerTable::Depart(const std::string& id) {
  TPeer* peer = Find(id);
  if (peer) peer->Departed = true;
  if (peer && peer->Online) {
    peer->Online = false;
    changed(*peer);
  }
}

void TPeerTable::AllOffline() {
  for (auto& p : List)
    p->Online = false;
  if (OnPeersChanged) OnPeersChanged();
}

void TPeerTable::TakeOffline(const std::function<bool(const TPeer&)>& which) {
  bool any = false;
  for (auto& p : List) {
    if (p->Online && which(*p)) {
      p->Online = false;
      any = true;
      if (OnPeerChanged) OnPeerChanged(*p);
    }
  }
  if (any && OnPeersChanged) OnPeersChanged();
}

// A peer the user may be dealing with: a message went either way, or a
// transfer with it is still listed. Such a peer is never dropped.
bool TPeerTable::inUse(const TPeer& peer) const {
  return peer.Talked || (HasTransfer && HasTransfer(peer.Id));
}

// Drops the peer that has been offline longest among those not in use;
// false when every peer is online or in use.
bool TPeerTable::makeRoom() {
  size_t victim = List.size();
  for (size_t i = 0; i < List.size(); ++i) {
    const TPeer& p = *List[i];
    if (p.Online || inUse(p)) continue;
    if (victim == List.size() || p.LastSeen < List[victim]->LastSeen) victim = i;
  }
  if (victim == List.size()) return false;
  List.erase(List.begin() + std::ptrdiff_t(victim));
  if (OnPeersChanged) OnPeersChanged();
  return true;
}

void TPeerTable::Expire() {
  const int64_t t = now();
  bool any = false;
  // By index: a callback may list a peer.
  for (size_t i = 0; i < List.size(); ++i) {
    TPeer& p = *List[i];
    if (p.Online && std::abs(t - p.LastSeen) > Expiry) {
      p.Online = false;
      any = true;
      if (OnPeerChanged) OnPeerChanged(p);
    }
  }
  // Heard once and silent since: a copy that came and went at once, or an
  // id somebody made up. Either way it is forgotten; it comes back if it
  // speaks again.
  for (size_t i = List.size(); i-- > 0;) {
    const TPeer& p = *List[i];
    if (!p.Online && p.Heard < 2 && std::abs(t - p.LastSeen) > Expiry && !inUse(p)) {
      List.erase(List.begin() + std::ptrdiff_t(i));
      any = true;
    }
  }
  if (any && OnPeersChanged) OnPeersChanged();
}
