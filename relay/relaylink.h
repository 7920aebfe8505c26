#pragma once
// The Internet relay as a link: a polling thread that sends the queued
// messages and brings back the relay's messages and user list, and one
// thread per file that moves its data through the relay.

#include "common/json.h"
#include "common/link.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TVLSettings;
class TVLThread;
struct TRelayBlock;

class TRelayLink : public TLink {
public:
  // The threads make their relay clients from settings when they start.
  TRelayLink(std::shared_ptr<TLinkHost> host, const TVLSettings& settings);
  ~TRelayLink() override;
  TRelayLink(const TRelayLink&) = delete;
  TRelayLink& operator=(const TRelayLink&) = delete;

  bool CanReach(const TLinkPeer&) const override { return true; }
  // Queued for the polling thread, whose outbox (relay/outbox.h) tries it
  // until the relay takes it or its time is up; when no thread runs, failed
  // at once with "Internet relay is not connected". Any thread.
  void Send(const TLinkPeer& peer, const TJson& message, const std::string& transferId) override;
  // A download thread that waits for the sender's first bytes.
  void StartReceive(const TLinkPeer& peer, const TLinkStream& stream) override;
  // An upload thread, ended by the receiver's "fileack".
  void StartSend(const TLinkPeer& peer, const TLinkStream& stream) override;
  bool ConfirmsOnStream() const override { return false; }
  // The relay announced in its last poll that transfers may resume there:
  // a receive may then ask for one, and keeps its partial file when it
  // breaks. Any thread.
  bool Resumes() const;

  // The polling thread. Start loads libcurl first (on the calling thread, so
  // a copy without the relay never loads it); it throws std::runtime_error
  // when that or the thread fails, and nothing runs then. Stop tries what is
  // queued once more (a message waiting for its next try too), says goodbye
  // and waits for the thread; messages sent after it began fail as not
  // connected.
  void Start();
  void Stop();
  bool Running() const { return Thread != nullptr; }
  // A poll at once, when the thread runs.
  void Wake();
  // What each poll tells the relay about us (a JSON object's text). Any thread.
  void SetPresence(std::string presence);
  std::string Presence() const;

private:
  // False (and the transfer failed) when the thread could not start.
  bool startFileThread(bool upload, const TLinkPeer& peer, const TLinkStream& stream);

  std::shared_ptr<TLinkHost> Host;
  std::shared_ptr<TRelayBlock> Block;
  const TVLSettings& Config;
  std::unique_ptr<TVLThread> Thread;
};

// The new messages of a poll answer, in order: each element of "msgs" with
// a "seq" above lastSeq advances it, and those with a "data" object are
// returned. Removes "msgs" from the answer.
std::vector<TJson> TakeRelayMessages(TJson& answer, int64_t& lastSeq);
