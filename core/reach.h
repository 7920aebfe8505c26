#pragma once
// Reachability: whether TCP works in each direction between us and every LAN
// peer, so a user can be told whose firewall is in the way. Our side of it
// (whether others reach us) comes from connections we receive and from the
// "reach" reports of peers that could not. Owner's thread only.

#include "core/peertable.h"

#include <cstdint>
#include <functional>
#include <string>

class TReachability {
public:
  // Checks the peers of table; it must outlive this part.
  explicit TReachability(TPeerTable& table);
  TReachability(const TReachability&) = delete;
  TReachability& operator=(const TReachability&) = delete;

  // Wiring, set by the owner; an empty callback is skipped.
  std::function<int64_t()> Clock; // monotonic ms
  // Starts a check connection to the peer; false when none could start.
  std::function<bool(const TPeer& peer)> StartPing;
  // Tells the peer that we cannot reach it (the "reach" datagram).
  std::function<void(const TPeer& peer)> TellBlocked;
  std::function<void()> OnReachChanged;

  // The periodic round: starts the checks that are due, within the budget,
  // and forgets an old OK of our own. Nothing while we are invisible.
  void Schedule(int32_t ownStatus);
  // Every result is forgotten and checked again.
  void CheckAll(int32_t ownStatus);
  // A check or delivery connected to the peer (empty error) or failed.
  void PeerResult(const std::string& peerId, const std::string& error);
  // Someone connected to our TCP port.
  void Reached();
  // The datagrams about reachability: a peer's report that it cannot reach
  // us, and a peer's request to be checked again.
  void HandleReport(const TJson& json, const std::string& address);
  void HandleProbe(const TJson& json);

  int BlockedCount() const;
  TReachState Own() const { return OwnState; }
  const std::string& OwnReporter() const { return OwnReporterName; }

private:
  int64_t now() const { return Clock(); }
  bool ping(TPeer& peer);
  void setPeer(TPeer& peer, TReachState state, const std::string& text);
  void setOwn(TReachState state, const std::string& text);

  TPeerTable& Peers;
  TReachState OwnState = rsUnknown;
  int64_t OwnTime = 0;
  std::string OwnReporterName;
  // Checks that may still start: refilled over time, so forged peers cannot
  // turn us into a stream of connections.
  double PingBudget = 0;
  int64_t PingBudgetTime = 0;
};
