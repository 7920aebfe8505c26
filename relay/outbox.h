#pragma once
// What the relay link's polling thread sends, and when: each peer's messages
// in order, a message the relay did not take tried again after a growing
// pause until its time is up, and every message that does not get through
// reported. No thread, no lock and no socket: the polling thread owns it and
// gives it the clock and the way to send.

#include "common/json.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

// A message the relay did not take stays queued and is tried again when the
// send got no answer (a network error, a time-out) or an HTTP status for
// which RelaySendRetried is true, until its retry window ends, before it is
// reported undelivered. Its n-th failure is followed by a pause of
// RelayRetryDelayMs(n) (1, 2, 4 ... 30 s).
int64_t RelayRetryDelayMs(int failures);
bool RelaySendRetried(int32_t httpStatus);

// One message for the relay.
struct TRelayOut {
  std::string PeerId;
  std::string TransferId;
  TJson Data;
  // A message the relay did not take is tried again until GiveUpMs (set at
  // its first failure, or when it first waited behind another message to
  // the same peer that failed); not before NextTryMs. Error: why the last
  // try, or the one it waits behind, failed.
  int64_t GiveUpMs = 0;
  int64_t NextTryMs = 0;
  int Failures = 0;
  std::string Error;
};

// How one try went.
struct TRelayTry {
  bool Delivered = false;
  // No answer at all (a network error, a time-out): the relay is taken to
  // be away for the rest of the round.
  bool NoAnswer = false;
  // Worth another try (RelaySendRetried, and the link not stopping).
  bool Retry = false;
  std::string Error;
};

class TRelayOutbox {
public:
  using TClock = std::function<int64_t()>;
  // How long a message may be tried again after it first failed.
  using TWindow = std::function<int64_t(const TJson& message)>;
  using TSend = std::function<TRelayTry(const TRelayOut&)>;
  // A message that did not get through, with the reason to show.
  using TReport = std::function<void(const TRelayOut&, const std::string& error)>;

  TRelayOutbox(TClock clock, TWindow window);

  // After those that wait already, in the order given.
  void Add(std::deque<TRelayOut> items);
  // Every message is tried in order, except those that wait: for their next
  // try after a failure, or behind an earlier message to the same peer that
  // waits (each peer's messages arrive in the order they were sent). After
  // a try that got no answer at all the relay is taken to be away, and the
  // rest of this round waits too rather than costing a time-out each.
  // ending (the link stops): every message is tried once, none waits, and
  // after a try without an answer the rest fail with its text.
  void Round(bool ending, const TSend& send, const TReport& report);
  // The earliest next try of a waiting message; 0 when none waits.
  int64_t NextTryMs() const { return RetryAtMs; }
  size_t Waiting() const { return Items.size(); }
  // Every waiting message, in order, for a link that gives up on the relay.
  std::deque<TRelayOut> TakeAll();

private:
  TClock Clock;
  TWindow Window;
  std::deque<TRelayOut> Items;
  int64_t RetryAtMs = 0;
};
