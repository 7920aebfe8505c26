#include "core/peertable.h"

#include "common/protocol.h"
#include "common/text.h"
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
  return update(id, json, address, origin, {});
}

TPeer* TPeerTable::update(const std::string& id, const TJson& json, const std::string& address,
                          TPeerOrigin origin, const std::function<void(TPeer&)>& mark) {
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
  const TKeyState oldKeyState = peer->KeyState;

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
  if (mark) mark(*peer);

  if (!wasOnline || peer->Status != oldStatus || peer->Name != oldName ||
      peer->KeyState != oldKeyState)
    changed(*peer);
  return peer;
}

std::string TPeerTable::ApartId(const std::string& id, const std::string& key) {
  if (key.empty()) return id + "#nokey";
  return id + "#" + BytesToHex(key.substr(0, 8));
}

std::string TPeer::KeyWarning() const {
  const std::string who = Name + (Host.empty() ? std::string() : " (" + Host + ")");
  if (KeyState == ksChanged)
    return "The key of " + who + " changed: this may be someone else using the name. Messages to " +
           Name + " do not go to this copy; compare the verification code with " + Name +
           " before trusting the new key.";
  if (KeyState == ksMissing)
    return "The key of " + who + " changed: this copy claims to be " + Name +
           " but does not prove it with the key known for it. Messages to " + Name +
           " do not go to this copy.";
  return {};
}

TPeer* TPeerTable::listApart(const std::string& claimedId, const TJson& json,
                             const std::string& address, const std::string& key,
                             const uint64_t* seq, bool* replay, TPeerOrigin origin) {
  const std::string id = ApartId(claimedId, key);
  const TPeer* before = Find(id);
  if (!key.empty() && seq && before && *seq <= before->LastSeq) {
    if (replay) *replay = true;
    return nullptr;
  }
  const bool wasOnline = before && before->Online;
  TPeer* peer = update(id, json, address, origin, [&](TPeer& p) {
    p.ClaimedId = claimedId;
    p.PublicKey = key;
    p.KeyState = key.empty() ? ksMissing : ksChanged;
    if (!key.empty() && seq) p.LastSeq = *seq;
  });
  if (peer && !wasOnline && OnKeyWarning) OnKeyWarning(*peer);
  return peer;
}

TPeer* TPeerTable::Announced(const std::string& id, const TJson& json, const std::string& address,
                             const trust::TDatagramKey& key, bool* replay) {
  if (replay) *replay = false;
  if (key.Check == trust::TDatagramKey::dkBad || id.empty() || id == Own) return nullptr;
  const bool valid = key.Check == trust::TDatagramKey::dkValid;
  const std::string name = JsonStr(json, proto::key::Name), host = JsonStr(json, proto::key::Host);
  if (Known && valid && !Known->Find(id)) Known->Pin(id, key.Key, name, host, wallSeconds());
  const trust::TKnownPeer* known = Known ? Known->Find(id) : nullptr;
  if (!known) {
    // Nothing pinned: a copy without keys (or no store to pin in).
    return update(id, json, address, poLan, [&](TPeer& p) {
      p.PublicKey = valid ? key.Key : std::string();
      p.KeyState = ksNone;
    });
  }
  if (!valid || key.Key != known->Key)
    return listApart(id, json, address, valid ? key.Key : std::string(), &key.Seq, replay);
  if (!Known->TakeSeq(id, key.Seq)) {
    if (replay) *replay = true;
    return nullptr;
  }
  Known->Seen(id, name, host);
  const bool verified = known->Verified;
  const std::string pinned = known->Key;
  return update(id, json, address, poLan, [&](TPeer& p) {
    p.PublicKey = pinned;
    p.KeyState = verified ? ksVerified : ksPinned;
  });
}

TPeer* TPeerTable::Connected(const std::string& id, const TJson& json, const std::string& address,
                             const std::string& provenKey) {
  if (id.empty() || id == Own) return nullptr;
  const trust::TKnownPeer* known = Known ? Known->Find(id) : nullptr;
  if (!known && !provenKey.empty()) {
    // A key its TLS handshake proved is as good as a signed announce's:
    // pinned on first use the same way.
    if (Known)
      Known->Pin(id, provenKey, JsonStr(json, proto::key::Name), JsonStr(json, proto::key::Host),
                 wallSeconds());
    known = Known ? Known->Find(id) : nullptr;
    if (!known)
      return update(id, json, address, poLan, [&](TPeer& p) {
        p.PublicKey = provenKey;
        p.KeyState = ksNone;
      });
    return update(id, json, address, poLan, [&](TPeer& p) {
      p.PublicKey = provenKey;
      p.KeyState = ksPinned;
    });
  }
  if (!known) return Update(id, json, address, poLan);
  if (!provenKey.empty()) {
    if (provenKey == known->Key) {
      // The entry may be new (a copy started again hears a peer's link
      // before its announce): it carries the pinned key either way, so that
      // what goes back to the peer goes over TLS too.
      const TKeyState state = known->Verified ? ksVerified : ksPinned;
      return update(id, json, address, poLan, [&](TPeer& p) {
        p.PublicKey = provenKey;
        p.KeyState = state;
      });
    }
    return listApart(id, json, address, provenKey, nullptr);
  }
  TPeer* peer = Find(id);
  if (peer && peer->Origin == poLan && peer->Address == address)
    return Update(id, json, address, poLan);
  // Not the known peer's address: the entry listed apart that announced
  // itself from there, if any, else one without a proven key.
  for (auto& p : List) {
    if (p->ClaimedId == id && p->Address == address) {
      TPeer& apart = *p;
      return update(apart.Id, json, address, poLan, {});
    }
  }
  return listApart(id, json, address, {}, nullptr);
}

TPeer* TPeerTable::RelayListed(const std::string& id, const TJson& json, const std::string& key,
                               bool listsKeys) {
  if (id.empty() || id == Own) return nullptr;
  const std::string name = JsonStr(json, proto::key::Name), host = JsonStr(json, proto::key::Host);
  if (Known && !key.empty() && !Known->Find(id)) Known->Pin(id, key, name, host, wallSeconds());
  const trust::TKnownPeer* known = Known ? Known->Find(id) : nullptr;
  if (!known) {
    return update(id, json, {}, poRelay, [&](TPeer& p) {
      p.PublicKey = key;
      p.KeyState = ksNone;
    });
  }
  if (key.empty() ? listsKeys : key != known->Key) {
    // A relay cannot be told from the copy behind it: either may have
    // swapped the key, and neither is the known peer until the user says so.
    return listApart(id, json, {}, key, nullptr, nullptr, poRelay);
  }
  if (!key.empty()) Known->Seen(id, name, host);
  const bool verified = known->Verified;
  const std::string pinned = known->Key;
  return update(id, json, {}, poRelay, [&](TPeer& p) {
    p.PublicKey = pinned;
    p.KeyState = verified ? ksVerified : ksPinned;
  });
}

TPeer* TPeerTable::RelayMessage(const std::string& id, const TJson& json) {
  if (id.empty() || id == Own) return nullptr;
  TPeer* peer = nullptr;
  for (auto& p : List) {
    if (p->ClaimedId == id && p->Origin == poRelay && p->Online) peer = p.get();
  }
  if (!peer) peer = Find(id);
  // A user the relay lists has its name and status from the list, which
  // came with the same poll; the message only says it is there.
  if (peer && peer->Online && peer->Origin == poRelay)
    return update(peer->Id, TJson::object(), {}, poRelay, {});
  return Update(id, json, {}, poRelay);
}

bool TPeerTable::Unproven(const std::string& id, const std::string& address) const {
  if (id.empty() || id == Own || !Known || !Known->Find(id)) return false;
  for (const auto& p : List)
    if ((p->Id == id || p->ClaimedId == id) && p->Origin == poLan && p->Address == address)
      return false;
  return true;
}

void TPeerTable::Departed(const std::string& id, const trust::TDatagramKey& key) {
  if (key.Check == trust::TDatagramKey::dkBad) return;
  const trust::TKnownPeer* known = Known ? Known->Find(id) : nullptr;
  if (!known) {
    Depart(id);
    return;
  }
  const bool valid = key.Check == trust::TDatagramKey::dkValid;
  if (valid && key.Key == known->Key) {
    if (Known->TakeSeq(id, key.Seq)) Depart(id);
    return;
  }
  Depart(ApartId(id, valid ? key.Key : std::string()));
}

TPeer* TPeerTable::TrustApart(const std::string& peerId) {
  TPeer* apart = Find(peerId);
  if (!apart || !apart->Apart() || !Known) return nullptr;
  const std::string claimed = apart->ClaimedId;
  if (apart->KeyState == ksChanged)
    Known->Replace(claimed, apart->PublicKey, apart->Name, apart->Host, wallSeconds());
  else
    Known->Forget(claimed);
  // The entry takes the known peer's place: the old one goes.
  for (size_t i = 0; i < List.size(); ++i) {
    if (List[i]->Id == claimed) {
      List.erase(List.begin() + std::ptrdiff_t(i));
      break;
    }
  }
  apart = Find(peerId);
  apart->Id = claimed;
  apart->ClaimedId.clear();
  apart->KeyState = apart->PublicKey.empty() ? ksNone : ksPinned;
  if (!apart->PublicKey.empty()) Known->TakeSeq(claimed, apart->LastSeq);
  apart->LastSeq = 0;
  changed(*apart);
  return apart;
}

bool TPeerTable::MarkVerified(const std::string& peerId) {
  TPeer* peer = Find(peerId);
  if (!peer || peer->Apart() || !Known || !Known->Find(peerId)) return false;
  Known->SetVerified(peerId, true);
  if (peer->KeyState != ksVerified) {
    peer->KeyState = ksVerified;
    changed(*peer);
  }
  return true;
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
