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
#include <string>

class TTcpServerThread;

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

private:
  bool post(const TLinkPeer& peer, const std::string& payload, const std::string& transferId,
            const std::string& filePath, bool isPing, const std::string& messageId = {},
            const TLinkStream* resume = nullptr, const std::string& resumePayload = {});

  std::shared_ptr<TVLShared> Shared;
  const TVLLimits& Limits;
  std::function<proto::TSender()> Sender;
  std::unique_ptr<TTcpServerThread> Acceptor;
};
