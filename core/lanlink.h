#pragma once
// The local-network link: every message on a TCP connection of its own to
// the peer's port, the acceptor that reads what comes to ours, and the two
// data loops of a file (the "filedata" frame, the bytes, the receiver's
// "fileack" on the same connection).

#include "common/link.h"
#include "common/protocol.h"
#include "core/vlcore.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TKeptConnections;
class TTcpServerThread;
class TTlsContext;

// How the link secures its connections. Between two copies with keys every
// connection is TLS 1.3 with both ends authenticated; a copy without a key
// is spoken to in plain frames unless RefusePlain says otherwise.
struct TLanTrust {
  // This copy's identity; none: it has no key, and every link is plain.
  std::shared_ptr<const TTlsContext> Context;
  // Whether peerId may present key (its raw Ed25519 public key) on a
  // connection it made to us: false for a key other than the one pinned
  // for it. None: any key is accepted (nothing is pinned). Any thread.
  std::function<bool(const std::string& peerId, const std::string& key)> Accepts;
  // Whether peerId has a pinned key, so that a plain frame that claims to
  // come from it is a downgrade and refused. Any thread.
  std::function<bool(const std::string& peerId)> HasKey;
  // Copies without keys are refused both ways.
  bool RefusePlain = false;
};

// The accepting end of one connection, on the calling thread: its first
// byte tells a TLS ClientHello from a plain frame, then the frame (and the
// file after a "filedata" one) is read and handed over as events, or the
// connection is refused with a line for the log. Closes the socket. What
// the acceptor's readers run; the fuzz stage calls it directly.
void LanServeConnection(TVLShared& shared, TSocket socket, const std::string& address,
                        const TVLLimits& limits, std::shared_ptr<const TLanTrust> trust);

class TLanLink : public TLink {
public:
  // sender gives the engine's identity as it is now, for the header of the
  // "filedata" frame. limits is the engine's, read as used.
  TLanLink(std::shared_ptr<TVLShared> shared, const TVLLimits& limits,
           std::function<proto::TSender()> sender);
  ~TLanLink() override;

  bool CanReach(const TLinkPeer& peer) const override { return !peer.Address.empty(); }
  void Send(const TLinkPeer& peer, const TJson& message, const std::string& transferId) override;
  // The save path is noted for the one "filedata" stream that may come for it.
  void StartReceive(const TLinkPeer& peer, const TLinkStream& stream) override;
  // "filedata", then the file, then the receiver's answer, on one connection.
  void StartSend(const TLinkPeer& peer, const TLinkStream& stream) override;
  bool ConfirmsOnStream() const override { return true; }

  // A reachability check: a "ping" frame on a connection of its own, whose
  // connect reports as ekReach. False when no worker could take it.
  bool Ping(const TLinkPeer& peer, const std::string& payload);

  // The acceptor, on the listening socket (closed when it ends). Throws when
  // its thread cannot start (the socket is closed then too).
  void Listen(TSocket listener);
  // Asks the acceptor to end and waits for it.
  void StopListening();

  // The trust used by connections that start from now on; owner's thread.
  void SetTrust(TLanTrust trust);

  // The trust connections take when they start; any thread.
  class TTrustHolder {
  public:
    std::shared_ptr<const TLanTrust> Get();
    void Set(std::shared_ptr<const TLanTrust> value);

  private:
    std::mutex Lock; // taken alone, for a copy of the pointer
    std::shared_ptr<const TLanTrust> Value = std::make_shared<TLanTrust>();
  };

private:
  bool post(const TLinkPeer& peer, const std::string& payload, const std::string& transferId,
            const std::string& filePath, bool isPing, const std::string& messageId = {},
            const TLinkStream* resume = nullptr, const std::string& resumePayload = {});

  std::shared_ptr<TVLShared> Shared;
  const TVLLimits& Limits;
  std::function<proto::TSender()> Sender;
  std::unique_ptr<TTcpServerThread> Acceptor;
  std::shared_ptr<TTrustHolder> Trust = std::make_shared<TTrustHolder>();
  std::shared_ptr<TKeptConnections> Kept;
};
