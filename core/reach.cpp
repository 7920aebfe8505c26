// Reachability: whether TCP works in each direction between us and every LAN
// peer, so a user can be told whose firewall is in the way.

#include "core/vlcore.h"
#include "storage/vlsettings.h"

#include <algorithm>
#include <set>

namespace {
constexpr int64_t RecheckBlockedMs = 29999; // more than this: ping a blocked peer again
constexpr int64_t RecheckOkMs = 299999;     // more than this: ping a good peer again
constexpr int64_t FreshOwnOkMs = 60000;     // a report is ignored while our OK is this fresh
constexpr int64_t ForgetOwnOkMs = 600000;   // more than this: our OK is forgotten
// Checks started in one round; the rest start in the next rounds (50 ms
// apart), so two hundred peers appearing at once do not stall the owner's
// thread creating two hundred threads.
constexpr int MaxPingsPerRound = 16;
// Each announce names an address and a port of its sender's choosing, and a
// check is a connection there; forged announces must not turn us into a
// stream of connections at somebody else. So: at most this many checks start
// per second (a whole network of 200 copies is checked within 7 s), at most
// this many run at once, and at most one at a time per address.
constexpr double MaxPingsPerSecond = 32;
constexpr int MaxPingsInFlight = 32;
} // namespace

void TVLMessenger::pingSchedule() {
  if (OwnStatus == StatusInvisible) return;
  const int64_t now = Now();
  const double refill = double(std::abs(now - PingBudgetTime)) * MaxPingsPerSecond / 1000.0;
  PingBudget = std::min(MaxPingsPerSecond, PingBudget + refill);
  PingBudgetTime = now;

  std::set<std::string> busy;
  for (const auto& p : PeerList)
    if (p->Reach == rsChecking && p->Origin == poLan) busy.insert(p->Address);
  int inFlight = 0;
  for (const auto& p : PeerList)
    inFlight += p->Reach == rsChecking && p->Origin == poLan ? 1 : 0;

  int started = 0;
  for (size_t i = 0; i < PeerList.size() && started < MaxPingsPerRound; ++i) {
    if (PingBudget < 1 || inFlight >= MaxPingsInFlight) break;
    TPeer& p = *PeerList[i];
    if (!p.Online || p.Origin != poLan || p.Address.empty() || p.Reach == rsChecking) continue;
    const int64_t t = std::abs(now - p.ReachTime);
    if (p.Reach == rsUnknown || (p.Reach == rsOk && t > RecheckOkMs) ||
        (p.Reach == rsBlocked && t > RecheckBlockedMs)) {
      if (!busy.insert(p.Address).second) continue;
      PingBudget -= 1;
      if (ping(p)) {
        ++started;
        ++inFlight;
      }
    }
  }
  if (OwnReachState == rsOk && std::abs(now - OwnReachTime) > ForgetOwnOkMs) setOwnReach(rsUnknown, {});
}

bool TVLMessenger::ping(TPeer& peer) {
  peer.Reach = rsChecking;
  peer.ReachTime = Now();
  if (startSendThread(peer, DumpJson(BuildMessage("ping")), {}, {}, true)) return true;
  // No thread, so no result will come: leave it to a later round instead of
  // "Checking..." for ever.
  peer.Reach = rsUnknown;
  return false;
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
