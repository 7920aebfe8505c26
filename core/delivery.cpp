// Delivery: messages to peers over their link, and the dispatcher of
// incoming messages.

#include "core/lanlink.h"
#include "core/vlcore.h"
#include "storage/vlsettings.h"

// ---- engine side --------------------------------------------------------------------

TJson TVLMessenger::BuildMessage(const std::string& type) const {
  return proto::BuildHeader(type, Sender());
}

bool TVLMessenger::startSendThread(const TPeer& peer, const std::string& payload,
                                   const std::string&, const std::string&, bool) {
  return Lan->Ping(linkPeer(peer), payload);
}

void TVLMessenger::sendToPeer(TPeer& peer, const TJson& json, const std::string& transferId) {
  linkFor(peer).Send(linkPeer(peer), json, transferId);
}

std::string TVLMessenger::SendText(const std::string& peerId, const std::string& text,
                                   bool broadcast) {
  TPeer* peer = FindPeer(peerId);
  if (!peer || !linkFor(*peer).CanReach(linkPeer(*peer))) {
    if (OnSendFailed) OnSendFailed(peerId, "Unknown user - message not sent");
    return {};
  }
  peer->Talked = true;
  const std::string id = NewId();
  sendToPeer(*peer, proto::BuildText(Sender(), id, text, broadcast), {});
  return id;
}

void TVLMessenger::HandleMessage(const TJson& json, const std::string& address, bool viaRelay,
                                 const std::string& provenKey) {
  handleMessage(json, address, viaRelay, provenKey, true);
}

void TVLMessenger::handleMessage(const TJson& json, const std::string& address, bool viaRelay,
                                 const std::string& provenKey, bool mayDefer) {
  const std::string type = proto::TypeOf(json);
  // A copy with a key speaks TLS to a copy with a key: a plain frame that
  // claims a pinned peer's id is a downgrade, not that peer. (A copy that
  // cannot speak TLS itself tells nothing apart this way, and leaves it to
  // the address rules of the peer table.)
  if (!viaRelay && provenKey.empty() && LanEncrypts && Known.Find(proto::FromOf(json))) {
    log("Refused an unencrypted frame from " + address + " that claims to be " +
        proto::FromOf(json) + ", a peer with a key (a downgrade)");
    return;
  }
  // A check its sender started just before going invisible or quitting can
  // land after its "depart": it shows that our port is reachable, not that
  // the sender is back.
  if (type == proto::Ping) {
    const TPeer* known = FindPeer(proto::FromOf(json));
    if (known && known->Departed) {
      if (!viaRelay) Reach.Reached();
      return;
    }
  }
  if (!viaRelay && provenKey.empty() && mayDefer && deferUnproven(json, address)) return;
  // The key rules decide whose message it is: a copy claiming a known
  // peer's id from elsewhere is not that peer, and a relay user listed
  // apart for an id speaks for that entry.
  TPeer* peer = viaRelay ? PeerTable.RelayMessage(proto::FromOf(json), json)
                         : PeerTable.Connected(proto::FromOf(json), json, address, provenKey);
  if (!peer) return;
  // Someone just reached our TCP port.
  if (!viaRelay) Reach.Reached();

  if (type == proto::Msg) {
    peer->Talked = true;
    // A message sent again because its first answer was lost is shown once.
    // Keyed by sender too: one peer cannot hide another's message by its id.
    const proto::TTextMessage m = proto::ReadText(json);
    if (!m.Id.empty() && !ShownMessages.Insert(peer->Id + "/" + m.Id)) return;
    if (OnMessage) OnMessage(*peer, m.Text, m.Bcast);
  } else if (proto::IsFileMessage(type)) {
    handleFileMessage(type, json, *peer, viaRelay);
  }
  // "ping" needs nothing more; any other type has still refreshed its
  // sender above.
}

bool TVLMessenger::deferUnproven(const TJson& json, const std::string& address) {
  const std::string from = proto::FromOf(json);
  if (!PeerTable.Unproven(from, address)) return false;
  if (Deferred.size() >= MaxDeferred) return false; // taken as it is: from a copy apart
  Deferred.push_back(TDeferred{json, address, Now() + DeferMs});
  // Everyone announces at once on a reply request; at most one a second.
  if (IsRunning && OwnStatus != StatusInvisible &&
      (LastProofRequest == INT64_MIN || std::abs(Now() - LastProofRequest) >= 1000)) {
    LastProofRequest = Now();
    sendAnnounce(proto::Announce, true);
    LastAnnounce = Now();
  }
  return true;
}

void TVLMessenger::releaseDeferred(const std::string& id, bool all) {
  if (Deferred.empty()) return;
  std::deque<TDeferred> due;
  for (auto it = Deferred.begin(); it != Deferred.end();) {
    const bool take = all ? Now() >= it->Deadline : proto::FromOf(it->Json) == id;
    if (take) {
      due.push_back(std::move(*it));
      it = Deferred.erase(it);
    } else {
      ++it;
    }
  }
  // Handled now without waiting again: from the known peer if its announce
  // came from that address, else from a copy listed apart.
  for (TDeferred& d : due)
    handleMessage(d.Json, d.Address, false, {}, false);
}

void TVLMessenger::handleUndelivered(const TVLEvent& e) {
  TPeer* peer = FindPeer(e.PeerId);
  std::string text;
  if (peer && peer->Origin == poLan && peer->Reach == rsBlocked) {
    text = "Message could not be delivered: " + e.Text +
           ". The other computer's firewall is probably blocking TCP port " +
           std::to_string(peer->TcpPort) + " (see Help > Firewall).";
  } else {
    text = "Message could not be delivered: " + e.Text;
  }
  FailingId = e.MessageId;
  if (OnSendFailed) OnSendFailed(e.PeerId, text);
  FailingId.clear();
}
