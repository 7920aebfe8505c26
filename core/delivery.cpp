// TCP delivery: the acceptor, one reader job per connection, one sender job
// per outgoing frame (both on pools of long-lived workers), and the
// dispatcher of incoming messages.

#include "core/vlcore.h"
#include "core/vlthread.h"
#include "storage/vlsettings.h"

#include <chrono>
#include <thread>

namespace {

void postMessage(TVLShared& shared, TJson&& frame, const std::string& address) {
  TVLEvent e;
  e.Kind = ekMessage;
  e.Json = std::make_unique<TJson>(std::move(frame));
  e.Address = address;
  e.ViaRelay = false;
  shared.PostEvent(std::move(e));
}

// The largest frame the acceptor reads itself: a message of some pages.
constexpr size_t InlineFrameMax = 16384;

// A frame that is all there by the time its connection is accepted is read
// by the acceptor: handing it to a reader would cost a thread wake-up on
// every message's way. Anything else (a frame still arriving, file data,
// bad bytes) is left in the socket for a reader, as if never looked at.
bool readInline(TVLShared& shared, TSocket conn, const std::string& address,
                std::vector<char>& buffer) {
  buffer.resize(InlineFrameMax);
  const size_t n = SockPeek(conn, buffer.data(), buffer.size());
  size_t used = 0;
  std::optional<TJson> frame = DecodeFrame(std::string_view(buffer.data(), n), &used);
  if (!frame || JsonStr(*frame, "type") == "filedata") return false;
  RecvAll(conn, buffer.data(), used, 0);
  postMessage(shared, std::move(*frame), address);
  return true;
}

} // namespace

// ---- acceptor ----------------------------------------------------------------------

TTcpServerThread::TTcpServerThread(std::shared_ptr<TVLShared> shared, TSocket socket,
                                   const TVLLimits& limits)
    : TVLThread(std::move(shared)), Socket(socket), Limits(limits) {}

TTcpServerThread::~TTcpServerThread() { SockClose(Socket); }

void TTcpServerThread::Execute() {
  while (!Terminated()) {
    if (!SockReadable(Socket, 250)) continue;
    std::string address;
    TSocket conn = InvalidSocket;
    try {
      conn = TcpAccept(Socket, address);
    } catch (const ESocketError&) {
    }
    if (conn == InvalidSocket) {
      std::this_thread::sleep_for(std::chrono::milliseconds(AcceptBackoffMs));
      continue;
    }
    // Every connection costs a thread until its frame is in: beyond the
    // limits, in total and per sender, it is refused by closing it.
    if (!Shared->TakeConnection(address, Limits.MaxConnections, Limits.MaxConnectionsPerAddress)) {
      SockClose(conn);
      continue;
    }
    if (readInline(*Shared, conn, address, InlineBuffer)) {
      SockClose(conn);
      Shared->ReleaseConnection(address);
      continue;
    }
    try {
      auto job = std::make_shared<TConnJob>(conn, address, Limits.FrameDeadlineMs);
      job->Owner = Shared;
      conn = InvalidSocket; // the job closes it
      Shared->Readers->Post(
          Shared, [job](TVLShared& shared) { job->Run(shared); }, Limits.MaxConnections);
    } catch (const std::exception&) {
      // No reader for it: the connection is dropped (the job closed the
      // socket and gave its place back when it was freed).
      if (conn != InvalidSocket) {
        SockClose(conn);
        Shared->ReleaseConnection(address);
      }
    }
  }
  SockClose(Socket);
}

// ---- one accepted connection --------------------------------------------------------

TConnJob::~TConnJob() {
  SockClose(Socket);
  if (auto shared = Owner.lock()) shared->ReleaseConnection(RemoteAddress);
}

void TConnJob::Run(TVLShared& shared) {
  // A stopping engine cuts the 30 s wait short instead of sitting it out; a
  // sender that trickles a byte now and then is cut off at the deadline.
  std::optional<TJson> frame =
      ReadFrame(Socket, TVLMessenger::FrameTimeoutMs, &shared.Stopping, FrameDeadlineMs);
  if (!frame) return;
  if (JsonStr(*frame, "type") == "filedata") {
    ReceiveFileData(shared, Socket, *frame);
    return;
  }
  postMessage(shared, std::move(*frame), RemoteAddress);
}

// ---- one outgoing frame ------------------------------------------------------------

void TSendJob::Run(TVLShared& shared) {
  bool connected = false;
  TSocket s = InvalidSocket;
  try {
    s = TcpConnect(Address, Port, TVLMessenger::ConnectTimeoutMs);
    connected = true;
    const std::string frame = EncodeFrame(Payload);
    const bool sent = SendAll(s, frame.data(), frame.size());
    // Reported once the frame is on its way, and without waking the
    // owner's thread: that the peer is reachable can wait for its next
    // drain, and a wake-up per message would compete with the deliveries.
    TVLEvent reach;
    reach.Kind = ekReach;
    reach.PeerId = PeerId;
    shared.PostEvent(std::move(reach), false);
    if (!sent) throw ESocketError("Connection lost while sending");
    if (!FilePath.empty() && !TransferId.empty()) SendFileData(shared, s, TransferId, FilePath, Sent);
  } catch (const std::exception& ex) {
    const std::string text = ex.what();
    // Reachability first, so the failure text can already say "firewall".
    if (!connected) {
      TVLEvent reach;
      reach.Kind = ekReach;
      reach.PeerId = PeerId;
      reach.Text = text;
      shared.PostEvent(std::move(reach));
    }
    if (!IsPing) {
      TVLEvent e;
      e.Kind = TransferId.empty() ? ekUndelivered : ekFailed;
      e.PeerId = PeerId;
      e.TransferId = TransferId;
      e.Text = text;
      e.Bytes = Sent;
      shared.PostEvent(std::move(e));
    }
  }
  SockClose(s);
}

// ---- engine side --------------------------------------------------------------------

TJson TVLMessenger::BuildMessage(const std::string& type) const {
  TJson j = TJson::object();
  j["type"] = type;
  j["from"] = Config.Id;
  j["name"] = Config.Name;
  j["host"] = LocalHost;
  j["tcp"] = ListenPort;
  j["status"] = OwnStatus;
  return j;
}

bool TVLMessenger::startSendThread(const TPeer& peer, const std::string& payload,
                                   const std::string& transferId, const std::string& filePath,
                                   bool isPing) {
  try {
    auto job = std::make_shared<TSendJob>(peer.Address, peer.TcpPort, peer.Id, payload, transferId,
                                          filePath, isPing);
    SharedState->Senders->Post(
        SharedState, [job](TVLShared& shared) { job->Run(shared); }, Limits.MaxConnections);
    return true;
  } catch (const std::exception& ex) {
    // No thread: report it the way a failed delivery is reported.
    if (isPing) return false;
    TVLEvent e;
    e.Kind = transferId.empty() ? ekUndelivered : ekFailed;
    e.PeerId = peer.Id;
    e.TransferId = transferId;
    e.Text = ex.what();
    PostEvent(std::move(e));
    return false;
  }
}

void TVLMessenger::sendToPeer(TPeer& peer, const TJson& json, const std::string& transferId,
                              const std::string& filePath) {
  if (peer.Origin == poRelay) {
    SendViaRelay(peer.Id, json, transferId);
    return;
  }
  startSendThread(peer, DumpJson(json), transferId, filePath, false);
}

void TVLMessenger::SendText(const std::string& peerId, const std::string& text, bool broadcast) {
  TPeer* peer = FindPeer(peerId);
  if (!peer || (peer->Origin == poLan && peer->Address.empty())) {
    if (OnSendFailed) OnSendFailed(peerId, "Unknown user - message not sent");
    return;
  }
  peer->Talked = true;
  TJson msg = BuildMessage("msg");
  msg["id"] = NewId();
  msg["text"] = text;
  msg["bcast"] = broadcast;
  sendToPeer(*peer, msg, {}, {});
}

void TVLMessenger::HandleMessage(const TJson& json, const std::string& address, bool viaRelay) {
  const std::string type = JsonStr(json, "type");
  TPeer* peer = UpdatePeer(JsonStr(json, "from"), json, address, viaRelay ? poRelay : poLan);
  if (!peer) return;
  // Someone just reached our TCP port.
  if (!viaRelay) setOwnReach(rsOk, {});

  if (type == "msg") {
    peer->Talked = true;
    if (OnMessage) OnMessage(*peer, JsonStr(json, "text"), JsonBool(json, "bcast", false));
  } else if (type == "fileoffer" || type == "fileaccept" || type == "filedecline" || type == "filecancel" ||
             type == "fileack") {
    handleFileMessage(type, json, *peer, viaRelay);
  }
  // "ping" needs nothing more; any other type has still refreshed its
  // sender above.
}

void TVLMessenger::handleUndelivered(const TVLEvent& e) {
  TPeer* peer = FindPeer(e.PeerId);
  std::string text;
  if (peer && peer->Origin == poLan && peer->Reach == rsBlocked) {
    text = "Message could not be delivered: " + e.Text +
           ". The other computer's firewall is probably blocking TCP port " + std::to_string(peer->TcpPort) +
           " (see Help > Firewall).";
  } else {
    text = "Message could not be delivered: " + e.Text;
  }
  if (OnSendFailed) OnSendFailed(e.PeerId, text);
}
