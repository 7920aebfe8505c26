/*
 * Joins two engines by posting events to their queues, and moves file bytes on the thread that
 * calls StartSend. A message becomes an ekMessage event for the other engine and is handled once
 * Pump processes that queue. A file needs StartReceive at the receiving end before StartSend at
 * the sending end, because the send looks up the accepted stream by transfer id. An accepted
 * stream then ends in one event for each engine.
 */
#include "tests/support/loopback.h"

#include "common/protocol.h"
#include "platform/platform.h"
#include "storage/vlsettings.h"
#include "tests/support/testsupport.h"

#include <stdexcept>
#include <vector>

namespace vltest {

namespace {
void post(TVLMessenger& engine, TVLEventKind kind, const std::string& fid, int64_t bytes,
          const std::string& text) {
  TVLEvent e;
  e.Kind = kind;
  e.TransferId = fid;
  e.Bytes = bytes;
  e.Text = text;
  engine.PostEvent(std::move(e));
}
} // namespace

bool TLoopbackLink::CanReach(const TLinkPeer& peer) const {
  return peer.Id == Other->Engine->Settings().Id;
}

void TLoopbackLink::Send(const TLinkPeer& peer, const TJson& message,
                         const std::string& transferId) {
  // Recorded before the reachability check, so messages to an unreachable peer are listed too.
  Pair->Sent.push_back(std::string(this == &Pair->A ? "a>" : "b>") + proto::TypeOf(message) + ":" +
                       proto::FidOf(message));
  if (!CanReach(peer)) {
    TVLEvent e;
    // A message tied to a transfer reports that transfer as failed; one without reports itself as
    // undelivered.
    e.Kind = transferId.empty() ? ekUndelivered : ekFailed;
    e.PeerId = peer.Id;
    e.TransferId = transferId;
    e.Text = "No such copy on the loopback";
    Engine->PostEvent(std::move(e));
    return;
  }
  TVLEvent e;
  e.Kind = ekMessage;
  e.Json = std::make_unique<TJson>(message);
  e.Address = Address;
  Other->Engine->PostEvent(std::move(e));
}

void TLoopbackLink::StartReceive(const TLinkPeer&, const TLinkStream& stream) {
  Accepted[stream.TransferId] = stream;
}

void TLoopbackLink::StartSend(const TLinkPeer&, const TLinkStream& stream) {
  TVLMessenger& receiver = *Other->Engine;
  const auto it = Other->Accepted.find(stream.TransferId);
  // Like the LAN: a stream nobody accepted is closed unanswered.
  if (it == Other->Accepted.end()) {
    post(*Engine, ekFailed, stream.TransferId, 0, "Receiver did not confirm the file");
    return;
  }
  // Copied because the erase below invalidates it; once erased, a second StartSend with the same
  // id counts as unaccepted.
  const TLinkStream accepted = it->second;
  Other->Accepted.erase(it);
  if (receiver.IsCancelled(stream.TransferId) || Engine->IsCancelled(stream.TransferId)) {
    receiver.Shared()->ReleasePath(stream.TransferId);
    post(receiver, ekFailed, stream.TransferId, 0, "Cancelled");
    post(*Engine, ekFailed, stream.TransferId, 0, "Connection lost (receiver cancelled?)");
    return;
  }
  std::string error, savedAs;
  int64_t moved = 0;
  try {
    if (accepted.Size != stream.Size) {
      // Released by hand, since CreateReceivedFile has not been given the path yet.
      receiver.Shared()->ReleasePath(stream.TransferId);
      throw std::runtime_error("The sender's file size differs from the offer");
    }
    std::unique_ptr<TReceivedFile> file =
        receiver.Shared()->CreateReceivedFile(stream.TransferId, accepted.Path);
    const std::string bytes = ReadFile(stream.Path);
    if (int64_t(bytes.size()) != stream.Size) throw std::runtime_error("The file changed");
    file->Write(bytes.data(), bytes.size());
    // Set before Commit, so if Commit throws, both failure events still carry the full byte count.
    moved = int64_t(bytes.size());
    savedAs = file->Commit();
  } catch (const std::exception& ex) {
    error = ex.what();
  }
  if (error.empty()) {
    // The text names the file only when Commit returned a path other than the accepted one.
    post(receiver, ekCompleted, stream.TransferId, moved,
         savedAs == accepted.Path ? std::string() : savedAs);
    post(*Engine, ekCompleted, stream.TransferId, moved, {});
  } else {
    post(receiver, ekFailed, stream.TransferId, moved, error);
    // The sender gets a general text; the actual error goes to the receiver alone.
    post(*Engine, ekFailed, stream.TransferId, moved, "Receiver did not confirm the file");
  }
}

TLoopbackPair::TLoopbackPair(TVLMessenger& a, TVLMessenger& b) {
  A.Pair = B.Pair = this;
  A.Engine = &a;
  B.Engine = &b;
  A.Other = &B;
  B.Other = &A;
  A.Address = "127.0.0.1";
  B.Address = "127.0.0.2";
  a.ReplaceLanLink(&A);
  b.ReplaceLanLink(&B);
}

TLoopbackPair::~TLoopbackPair() {
  // Calls into both engines, so they must outlive the pair.
  A.Engine->ReplaceLanLink(nullptr);
  B.Engine->ReplaceLanLink(nullptr);
}

void TLoopbackPair::Introduce() {
  for (TLoopbackLink* end : {&A, &B}) {
    TJson announce;
    ParseJsonObject(end->Engine->BuildDatagram(proto::Announce, false), announce);
    end->Other->Engine->HandleDatagram(announce, end->Address);
  }
}

void TLoopbackPair::Pump() {
  // What A's handlers post to B can be handled in this same call; what B's handlers post to A
  // waits for the next Pump.
  A.Engine->ProcessEvents();
  B.Engine->ProcessEvents();
}

bool TLoopbackPair::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  return vltest::WaitFor(pred, timeoutMs, [this] { Pump(); });
}

} // namespace vltest
