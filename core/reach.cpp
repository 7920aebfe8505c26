// Reachability: whether TCP works in each direction between us and every LAN
// peer, so a user can be told whose firewall is in the way.

#include "core/vlcore.h"
#include "storage/vlsettings.h"

namespace {
constexpr int64_t RecheckBlockedMs = 29999; // more than this: ping a blocked peer again
constexpr int64_t RecheckOkMs = 299999;     // more than this: ping a good peer again
constexpr int64_t FreshOwnOkMs = 60000;     // a report is ignored while our OK is this fresh
constexpr int64_t ForgetOwnOkMs = 600000;   // more than this: our OK is forgotten
// Checks started in one round; the rest start in the next rounds (50 ms
// apart), so two hundred peers appearing at once do not stall the owner's
// thread creating two hundred threads.
constexpr int MaxPingsPerRound = 16;
} // namespace

void TVLMessenger::pingSchedule() {
  if (OwnStatus == StatusInvisible) return;
  const int64_t now = Now();
  int started = 0;
  for (size_t i = 0; i < PeerList.size() && started < MaxPingsPerRound; ++i) {
    TPeer& p = *PeerList[i];
    if (!p.Online || p.Origin != poLan || p.Address.empty() || p.Reach == rsChecking) continue;
    const int64_t t = std::abs(now - p.ReachTime);
    if (p.Reach == rsUnknown || (p.Reach == rsOk && t > RecheckOkMs) || (p.Reach == rsBlocked && t > RecheckBlockedMs)) {
      ping(p);
      ++started;
    }
  }
  if (OwnReachState == rsOk && std::abs(now - OwnReachTime) > ForgetOwnOkMs) setOwnReach(rsUnknown, {});
}

void TVLMessenger::ping(TPeer& peer) {
  peer.Reach = rsChecking;
  peer.ReachTime = Now();
  startSendThread(peer, DumpJson(BuildMessage("ping")), {}, {}, true);
}

void TVLMessenger::setPeerReach(TPeer& peer, TReachState state, const std::string& text) {
  const TReachState old = peer.Reach;
  peer.Reach = state;
  peer.ReachTime = Now();
  peer.ReachError = text;
  // Told on every blocked result, so an unreachable peer hears it every 30 s.
  if (state == rsBlocked) SendDatagram(BuildReachDatagram(peer));
  if (state != old && OnReachChanged) OnReachChanged();
}

void TVLMessenger::setOwnReach(TReachState state, const std::string& text) {
  if (state == rsOk) OwnReachTime = Now();
  if (state == OwnReachState && text == OwnReachReporterName) return;
  OwnReachState = state;
  OwnReachReporterName = text;
  if (OnReachChanged) OnReachChanged();
}

void TVLMessenger::handleReachEvent(const TVLEvent& e) {
  TPeer* peer = FindPeer(e.PeerId);
  if (!peer || peer->Origin != poLan) return;
  if (e.Text.empty())
    setPeerReach(*peer, rsOk, {});
  else
    setPeerReach(*peer, rsBlocked, e.Text);
}

void TVLMessenger::handleReachDatagram(const TJson& json, const std::string& address) {
  if (JsonStr(json, "target") != Config.Id || JsonBool(json, "ok", true)) return;
  // Someone connected to us within the last minute: the report is stale.
  if (OwnReachState == rsOk && std::abs(Now() - OwnReachTime) <= FreshOwnOkMs) return;
  std::string reporter;
  if (TPeer* p = FindPeer(JsonStr(json, "id")))
    reporter = p->Name;
  else
    reporter = JsonStr(json, "name", address);
  setOwnReach(rsBlocked, reporter);
}

void TVLMessenger::handleProbeDatagram(const TJson& json) {
  TPeer* p = FindPeer(JsonStr(json, "id"));
  if (p && p->Online && p->Origin == poLan && p->Reach != rsChecking) p->Reach = rsUnknown;
}

void TVLMessenger::CheckConnections() {
  for (auto& p : PeerList)
    if (p->Reach != rsChecking) p->Reach = rsUnknown;
  OwnReachState = rsUnknown;
  OwnReachReporterName.clear();
  if (OnReachChanged) OnReachChanged();
  pingSchedule();
  if (IsRunning && OwnStatus != StatusInvisible) sendAnnounce("probe", false);
}

int TVLMessenger::BlockedPeerCount() const {
  int n = 0;
  for (const auto& p : PeerList) n += (p->Online && p->Origin == poLan && p->Reach == rsBlocked) ? 1 : 0;
  return n;
}
