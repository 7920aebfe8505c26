#pragma once
// Two engines in one process without sockets: each one's LAN link is
// replaced by a loopback that hands messages to the other engine's event
// queue, as if they had come over TCP, and copies a file's bytes straight
// into the other engine's received file (at once, on the sender's thread). A
// stream to a receive cancelled meanwhile breaks the way a LAN stream does.
// For engine tests that need a second copy of the program but nothing of the
// network.

#include "common/link.h"
#include "core/vlcore.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vltest {

class TLoopbackPair;

// One end: what its engine sends arrives at the other end's engine.
class TLoopbackLink : public TLink {
public:
  bool CanReach(const TLinkPeer& peer) const override;
  void Send(const TLinkPeer& peer, const TJson& message, const std::string& transferId) override;
  void StartReceive(const TLinkPeer& peer, const TLinkStream& stream) override;
  void StartSend(const TLinkPeer& peer, const TLinkStream& stream) override;
  bool ConfirmsOnStream() const override { return true; }

private:
  friend class TLoopbackPair;
  TLoopbackPair* Pair = nullptr;
  TVLMessenger* Engine = nullptr;
  TLoopbackLink* Other = nullptr;
  std::string Address; // what the other engine sees as our address
  // Accepted receives, waiting for the other end's StartSend.
  std::map<std::string, TLinkStream> Accepted;
};

// Both ends, installed in two engines for the pair's lifetime.
class TLoopbackPair {
public:
  TLoopbackPair(TVLMessenger& a, TVLMessenger& b);
  ~TLoopbackPair();
  TLoopbackPair(const TLoopbackPair&) = delete;
  TLoopbackPair& operator=(const TLoopbackPair&) = delete;

  // Each engine hears the other's announce, as on the LAN.
  void Introduce();
  // Drains both engines' events.
  void Pump();
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000);

  // Every message that went across, "type:fid" (fid empty for messages
  // without one), prefixed with "a>" or "b>" for the sending side.
  std::vector<std::string> Sent;

private:
  friend class TLoopbackLink;
  TLoopbackLink A, B;
};

} // namespace vltest
