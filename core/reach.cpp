// Reachability: the check schedule and its budget, the results, and our own
// side of it.

#include "core/reach.h"

#include "common/protocol.h"

#include <algorithm>
#include <cstdlib>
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

TReachability::TReachability(TPeerTable& table) : Peers(table) {}

void TReachability::Schedule(int32_t ownStatus) {
  if (ownStatus == StatusInvisible) return;
  const int64_t tick = now();
  const double refill = double(std::abs(tick - PingBudgetTime)) * MaxPingsPerSecond / 1000.0;
  PingBudget = std::min(MaxPingsPerSecond, PingBudget + refill);
  PingBudgetTime = tick;

  std::set<std::string> busy;
  for (const auto& p : Peers)
    if (p->Reach == rsChecking && p->Origin == poLan) busy.insert(p->Address);
  int inFlight = 0;
  for (const auto& p : Peers)
    inFlight += p->Reach == rsChecking && p->Origin == poLan ? 1 : 0;

  int started = 0;
  for (int i = 0; i < Peers.Count() && started < MaxPingsPerRound; ++i) {
    if (PingBudget < 1 || inFlight >= MaxPingsInFlight) break;
    TPeer& p = Peers.At(i);
    if (!p.Online || p.Origin != poLan || p.Address.empty() || p.Reach == rsChecking) continue;
    const int64_t t = std::abs(tick - p.ReachTime);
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
  if (OwnState == rsOk && std::abs(tick - OwnTime) > ForgetOwnOkMs) setOwn(rsUnknown, {});
}

bool TReachability::ping(TPeer& peer) {
  peer.Reach = rsChecking;
  peer.ReachTime = now();
  if (StartPing && StartPing(peer)) return true;
  // No thread, so no result will come: leave it to a later round instead of
  // "Checking..." for ever.
  peer.Reach = rsUnknown;
  return false;
}

void TReachability::setPeer(TPeer& peer, TReachState state, const std::string& text) {
  const TReachState old = peer.Reach;
  peer.Reach = state;
  peer.ReachTime = now();
  peer.ReachError = text;
  // Told on every blocked result, so an unreachable peer hears it every 30 s.
  if (state == rsBlocked && TellBlocked) TellBlocked(peer);
  if (state != old && OnReachChanged) OnReachChanged();
}

void TReachability::setOwn(TReachState state, const std::string& text) {
  if (state == rsOk) OwnTime = now();
  if (state == OwnState && text == OwnReporterName) return;
  OwnState = state;
  OwnReporterName = text;
  if (OnReachChanged) OnReachChanged();
}

void TReachability::Reached() {
  setOwn(rsOk, {});
}

void TReachability::PeerResult(const std::string& peerId, const std::string& error) {
  TPeer* peer = Peers.Find(peerId);
  if (!peer || peer->Origin != poLan) return;
  if (error.empty())
    setPeer(*peer, rsOk, {});
  else
    setPeer(*peer, rsBlocked, error);
}

void TReachability::HandleReport(const TJson& json, const std::string& address) {
  const proto::TReachReport report = proto::ReadReach(json, address);
  if (report.Target != Peers.OwnId() || report.Ok) return;
  // Someone connected to us within the last minute: the report is stale.
  if (OwnState == rsOk && std::abs(now() - OwnTime) <= FreshOwnOkMs) return;
  std::string reporter;
  if (TPeer* p = Peers.Find(report.Id))
    reporter = p->Name;
  else
    reporter = report.Name;
  setOwn(rsBlocked, reporter);
}

void TReachability::HandleProbe(const TJson& json) {
  TPeer* p = Peers.Find(JsonStr(json, proto::key::Id));
  if (p && p->Online && p->Origin == poLan && p->Reach != rsChecking) p->Reach = rsUnknown;
}

void TReachability::CheckAll(int32_t ownStatus) {
  for (auto& p : Peers)
    if (p->Reach != rsChecking) p->Reach = rsUnknown;
  OwnState = rsUnknown;
  OwnReporterName.clear();
  if (OnReachChanged) OnReachChanged();
  Schedule(ownStatus);
}

int TReachability::BlockedCount() const {
  int n = 0;
  for (const auto& p : Peers)
    n += (p->Online && p->Origin == poLan && p->Reach == rsBlocked) ? 1 : 0;
  return n;
}
