#pragma once
// What worker threads tell the engine's owner: one kind of event per thing
// that happened, queued under a lock of its own and taken on the owner's
// thread, the only place where tables change and callbacks run.

#include "common/json.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

enum TVLEventKind : int32_t {
  ekDatagram = 0,
  ekMessage = 1,
  ekProgress = 2,
  ekCompleted = 3,
  ekFailed = 4,
  ekUndelivered = 5,
  ekRelayPeers = 6,
  ekRelayStatus = 7,
  ekReach = 8,
  ekPartChecked = 9, // the kept start of a receive was hashed (Text: the digest)
  ekLog = 10         // a line for the log (Text), such as a refused connection
};

struct TVLEvent {
  TVLEventKind Kind = ekDatagram;
  std::unique_ptr<TJson> Json;
  std::string Address;
  std::string TransferId;
  std::string PeerId;
  int64_t Bytes = 0;
  std::string Text;
  bool ViaRelay = false;
  std::string MessageId; // ekUndelivered: the "id" of the message, when it had one
  int64_t Offset = 0;    // a stream that resumed: where (ekProgress)
  // ekFailed of a send: the way to the peer broke (the relay was away), not
  // a refusal, whatever Text says; the send retries by itself.
  bool Lost = false;
  // ekMessage over the LAN: the raw key its TLS connection proved, under the
  // id the frame's "from" names ("" for a plain connection).
  std::string ProvenKey;
};

// The queue between the workers and the owner. Its lock is taken alone and
// only for a push or a swap, so no worker waits on the owner's work.
class TEventQueue {
public:
  // Any thread. wake false: a waiting owner is not woken for the event and
  // takes it at its next Take (after its Wait times out or something else
  // wakes it).
  void Post(TVLEvent&& event, bool wake = true);
  // Ends a Wait early without an event; any thread.
  void Wake();
  // Everything queued, in order; clears a pending Wake.
  std::deque<TVLEvent> Take();
  // Blocks until an event was posted, Wake was called, or timeoutMs passed.
  void Wait(int timeoutMs);
  // Drops whatever is queued (an engine that goes away).
  void Clear();

private:
  std::mutex Lock;
  std::condition_variable Signal;
  std::deque<TVLEvent> Queue;
  bool WakeRequested = false;
};
