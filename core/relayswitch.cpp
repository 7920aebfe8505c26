// The relay switch, and the engine's relay operations: forwards to the
// switch, and merging the relay's user list into the peer table.

#include "core/relayswitch.h"

#include "common/protocol.h"
#include "common/text.h"
#include "core/vlcore.h"
#include "relay/relaylink.h"
#include "storage/vlsettings.h"

#include <set>

namespace {
const char* const KeyUnreadable =
    "Relay: the stored relay key could not be read; enter it again in Settings";
} // namespace

TRelaySwitch::TRelaySwitch(std::shared_ptr<TLinkHost> host, TVLSettings& settings)
    : Config(settings), RelayLink(std::make_unique<TRelayLink>(std::move(host), settings)) {}

TRelaySwitch::~TRelaySwitch() = default;

bool TRelaySwitch::Active() const {
  return RelayLink->Running();
}

void TRelaySwitch::Start(std::string presence) {
  // A blank server counts as none. These returns leave the status untouched and call nothing, so a
  // second start while the link runs is harmless.
  if (RelayLink->Running() || !Config.RelayEnabled || TrimView(Config.RelayServer).empty()) return;
  // Sealed credentials are opened only now: a run without the relay never
  // loads libcrypto nor reads the key store.
  try {
    Config.OpenCredentials();
  } catch (const std::exception& e) {
    StatusText = e.what();
    if (OnStatus) OnStatus();
    return;
  }
  // Credentials that no longer unseal are gone; the relay stays off until
  // the user enters the key again.
  if (Config.RelayKeyUnreadable && Config.RelayKey.empty()) {
    // Both conditions matter: with a key present the start goes on even while the unreadable flag
    // is set.
    StatusText = KeyUnreadable;
    if (OnStatus) OnStatus();
    return;
  }
  RelayLink->SetPresence(std::move(presence));
  // Set before the link starts, so that a failure's text replaces it; OnStatus then runs once for
  // either outcome.
  StatusText = "Connecting";
  try {
    RelayLink->Start();
  } catch (const std::exception& e) {
    StatusText = e.what();
  }
  if (OnStatus) OnStatus();
}

void TRelaySwitch::Stop() {
  if (!RelayLink->Running()) return;
  RelayLink->Stop();
  // Cleared before the callbacks, which thus find the link stopped and the status empty.
  StatusText.clear();
  if (OnStopped) OnStopped();
  if (OnStatus) OnStatus();
}

void TRelaySwitch::TakeStatus(const std::string& text) {
  if (!RelayLink->Running()) return;
  StatusText = text;
  if (OnStatus) OnStatus();
}

// ---- engine side (owner's thread) --------------------------------------------------------

bool TVLMessenger::relayResumes() const {
  return Relay->Active() && Relay->Link().Resumes();
}

void TVLMessenger::StartRelay() {
  // Only a running engine starts the relay, while StopRelay works in any state.
  if (IsRunning) Relay->Start(relayPresence());
}

void TVLMessenger::StopRelay() {
  Relay->Stop();
}

void TVLMessenger::RestartRelay() {
  // The stop must come first, as a start does nothing while the link runs. With the relay now
  // disabled in the settings, it simply stays off.
  StopRelay();
  StartRelay();
}

bool TVLMessenger::RelayActive() const {
  return Relay->Active();
}

const std::string& TVLMessenger::RelayStatus() const {
  return Relay->Status();
}

void TVLMessenger::SendViaRelay(const std::string& peerId, const TJson& message,
                                const std::string& transferId) {
  Relay->Link().Send(TLinkPeer{peerId, {}, 0, {}, {}}, message, transferId);
}

std::string TVLMessenger::relayPresence() const {
  // Without a valid identity the presence carries an empty key.
  return DumpJson(
      proto::BuildRelayPresence(Config.Name, LocalHost, OwnStatus, Config.RelayGroup,
                                OwnIdentity.Valid() ? OwnIdentity.PublicKey() : std::string()));
}

void TVLMessenger::UpdateRelayPresence() {
  Relay->Link().SetPresence(relayPresence());
}

std::string TVLMessenger::GetRelayPresence() const {
  return Relay->Link().Presence();
}

void TVLMessenger::relayStopped() {
  // Peers of any other origin keep their state.
  PeerTable.TakeOffline([](const TPeer& p) { return p.Origin == poRelay; });
}

// Treats the answer as the full list: relay peers it doesn't name go offline. If A, B and C are
// relay peers and it lists A as online and B as invisible, B and C go offline. A missing or
// malformed list takes all of them offline.
void TVLMessenger::ApplyRelayPeers(const TJson& answer) {
  if (!Relay->Active()) return; // a late answer after StopRelay
  std::set<std::string> listed;
  const bool listsKeys = proto::RelayListsKeys(answer);
  auto it = answer.find(proto::key::Peers);
  if (it != answer.end() && it->is_array()) {
    for (const TJson& p : *it) {
      if (!p.is_object() || JsonInt(p, proto::key::Status, 0) == StatusInvisible) continue;
      const std::string id = JsonStr(p, proto::key::Id);
      const proto::TRelayPeerKey key = proto::ReadRelayPeerKey(p);
      if (key.Bad) {
        log("the relay lists " + id + " with something that is not a key; left out");
        continue;
      }
      // The table may refuse an entry by returning null; its id then isn't counted as listed. What
      // is noted is the id of the table's peer.
      if (TPeer* peer = PeerTable.RelayListed(id, p, key.Key, listsKeys)) listed.insert(peer->Id);
    }
  }
  // Runs after the whole list is read, since it needs the complete set.
  PeerTable.TakeOffline([&](const TPeer& p) { return p.Origin == poRelay && !listed.count(p.Id); });
  saveKnownPeers(false);
}
