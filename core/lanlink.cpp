// The local-network link: the acceptor, one reader job per accepted
// connection, one sender job per outgoing frame (both on pools of long-lived
// workers in the shared block), and the two data loops of a file.

#include "core/lanlink.h"

#include "core/partial.h"
#include "core/savefile.h"
#include "platform/platform.h"
#include "trust/tlscontext.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// ---- data loops ----------------------------------------------------------------------

// resumedAt: a stream that continues a kept partial file says where.
void postProgress(TVLShared& shared, TVLEventKind kind, const std::string& fid, int64_t bytes,
                  const std::string& text = {}, int64_t resumedAt = 0) {
  TVLEvent e;
  e.Kind = kind;
  e.TransferId = fid;
  e.Bytes = bytes;
  e.Text = text;
  e.Offset = resumedAt;
  shared.PostEvent(std::move(e));
}

void postLog(TVLShared& shared, std::string line) {
  TVLEvent e;
  e.Kind = ekLog;
  e.Text = std::move(line);
  shared.PostEvent(std::move(e));
}

// Before its bytes, a resumed stream tells where it continues.
void postResumed(TVLShared& shared, const std::string& fid, int64_t offset) {
  postProgress(shared, ekProgress, fid, offset, {}, offset);
}

// What ends a stream and its waits: a cancel at this end, a stop, or the
// other end's word that it broke.
std::function<bool()> streamCancelled(TVLShared& shared, const std::string& fid) {
  return [&shared, fid] {
    return shared.Stopping.load() || shared.IsCancelled(fid) || shared.IsBroken(fid);
  };
}

// Throws with the text the user sees.
[[noreturn]] void fail(const char* text) {
  throw std::runtime_error(text);
}

// A cancel at the other end breaks the stream a moment before its
// "filecancel" arrives on a connection of its own. Waiting that moment lets
// the loop report the cancel instead of a lost connection.
constexpr int64_t CancelGraceMs = 1000;
bool cancelArrives(TVLShared& shared, const std::string& fid) {
  const int64_t end = platform::MonotonicMs() + CancelGraceMs;
  for (;;) {
    if (shared.Stopping.load() || shared.IsCancelled(fid) || shared.IsBroken(fid)) return true;
    if (platform::MonotonicMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Streams the file after the "filedata" frame and waits for the "fileack";
// throws with the failure text.
void sendFileData(TVLShared& shared, TStream& socket, const std::string& fid,
                  const std::string& path, int64_t offset, int64_t& sent) {
  sent = offset;
  {
    platform::TFileStream file(path, platform::TFileStream::fmRead);
    if (offset > 0) {
      file.Seek(offset);
      postResumed(shared, fid, offset);
    }
    std::vector<char> buffer(FileChunkSize);
    int64_t lastProgress = platform::MonotonicMs();
    const std::function<bool()> cancelled = streamCancelled(shared, fid);
    for (;;) {
      if (cancelled()) fail("Cancelled");
      const size_t n = file.Read(buffer.data(), buffer.size());
      if (n == 0) break;
      // A cancel also ends a wait for a receiver that stopped reading.
      if (!SendAll(socket, buffer.data(), n, TVLMessenger::FrameTimeoutMs, &cancelled)) {
        if (cancelled() || cancelArrives(shared, fid)) fail("Cancelled");
        fail(LostSendText);
      }
      sent += int64_t(n);
      const int64_t now = platform::MonotonicMs();
      if (now - lastProgress >= ProgressIntervalMs) {
        lastProgress = now;
        postProgress(shared, ekProgress, fid, sent);
      }
    }
  }
  std::optional<TJson> ack = ReadFrame(socket, TVLMessenger::FrameTimeoutMs, &shared.Stopping);
  if (!ack || !proto::ReadFileAck(*ack).Ok) {
    if (cancelArrives(shared, fid)) fail("Cancelled");
    fail(NotConfirmedText);
  }
  postProgress(shared, ekCompleted, fid, sent);
}

// A whole "filedata" connection; reports through events.
// provenKey: the key the connection proved ("" for a plain one).
void receiveFileData(TVLShared& shared, TStream& socket, const TJson& frame,
                     const std::string& address, const std::string& provenKey) {
  const proto::TFileDataInfo data = proto::ReadFileData(frame);
  const std::string& fid = data.Fid;
  // A receive accepted from a peer with a key takes its data only over a
  // link that proved that key: a plain stream, or another key's, is not
  // the sender's and leaves the acceptance for the real one. Each
  // acceptance serves one stream; anything else is closed unanswered.
  TReceiveRegistry::TAccepted accepted;
  const TReceiveRegistry::TTake take =
      fid.empty() ? TReceiveRegistry::tkNone : shared.Receives.Take(fid, provenKey, accepted);
  if (take == TReceiveRegistry::tkOtherKey) {
    postLog(shared, "Refused the data of transfer " + fid + " from " + address +
                        ": it did not come over the sender's encrypted link");
    return;
  }
  if (take != TReceiveRegistry::tkTaken) return;

  std::string error, savedAs;
  int64_t received = 0;
  std::unique_ptr<TSaveFile> file;
  try {
    // The stream brings what the user accepted, neither more nor less.
    const int64_t size = data.Size;
    if (size != accepted.Size || size < 0) {
      shared.ReleasePath(fid);
      if (size < 0)
        throw std::runtime_error("The sender's file size is invalid (" + std::to_string(size) +
                                 " bytes)");
      throw std::runtime_error("The sender's file size (" + std::to_string(size) +
                               " bytes) differs from the offer (" + std::to_string(accepted.Size) +
                               " bytes)");
    }
    // A sender that resumes says where, and only where it was asked to; one
    // that says nothing (an older one, or a file that changed) sends it all.
    const int64_t offset = data.Offset;
    if (offset != 0 && offset != accepted.Offset) {
      shared.ReleasePath(fid);
      throw std::runtime_error("The sender resumed at a point that was not asked for");
    }
    if (offset == 0 && accepted.Offset > 0) platform::RemoveFile(PartialPath(accepted.Path));
    if (accepted.PeerId.empty())
      file = std::make_unique<TSaveFile>(shared, fid, accepted.Path);
    else
      file = std::make_unique<TSaveFile>(
          shared, fid, accepted.Path,
          TSaveFile::TKeep{accepted.PeerId, accepted.FileName, accepted.Size}, offset);
    received = offset;
    if (offset > 0) postResumed(shared, fid, offset);
    std::vector<char> buffer(FileChunkSize);
    int64_t lastProgress = platform::MonotonicMs();
    // A cancel also ends a wait for a sender that went quiet.
    const std::function<bool()> cancelled = streamCancelled(shared, fid);
    while (received < size) {
      if (cancelled()) fail("Cancelled");
      const size_t n = size_t(std::min<int64_t>(int64_t(FileChunkSize), size - received));
      if (!RecvAll(socket, buffer.data(), n, TVLMessenger::FrameTimeoutMs, &cancelled)) {
        if (cancelled() || cancelArrives(shared, fid)) fail("Cancelled");
        fail(LostReceiveText);
      }
      file->Write(buffer.data(), n);
      received += int64_t(n);
      const int64_t now = platform::MonotonicMs();
      if (now - lastProgress >= ProgressIntervalMs) {
        lastProgress = now;
        postProgress(shared, ekProgress, fid, received);
      }
    }
    savedAs = file->Commit();
    file.reset();
  } catch (const std::exception& ex) {
    error = ex.what();
    if (error.empty()) error = "Cannot write " + accepted.Path;
    // A stream that broke, or a program that stops, keeps what came for a
    // resume; a cancel or any other failure removes the partial file.
    if (file && !shared.IsCancelled(fid) &&
        (error == LostReceiveText || shared.Stopping.load() || shared.IsBroken(fid)))
      file->KeepPart();
    file.reset();
  }

  (void)SendFrame(socket, proto::BuildFileAck(fid, error.empty()));

  if (error.empty())
    postProgress(shared, ekCompleted, fid, received,
                 savedAs == accepted.Path ? std::string() : savedAs);
  else
    postProgress(shared, ekFailed, fid, received, error);
}

// ---- one accepted connection --------------------------------------------------------

void postMessage(TVLShared& shared, TJson&& frame, const std::string& address,
                 const std::string& provenKey = {}) {
  TVLEvent e;
  e.Kind = ekMessage;
  e.Json = std::make_unique<TJson>(std::move(frame));
  e.Address = address;
  e.ViaRelay = false;
  e.ProvenKey = provenKey;
  shared.PostEvent(std::move(e));
}

// A plain connection is refused when this copy refuses peers without keys,
// and a plain frame from a peer whose key is pinned is a downgrade: both
// are dropped unanswered, with a line for the log.
bool plainRefused(TVLShared& shared, const TLanTrust& trust, const TJson* frame,
                  const std::string& address) {
  if (trust.RefusePlain) {
    postLog(shared, "Refused an unencrypted connection from " + address +
                        ": copies without keys are refused");
    return true;
  }
  if (!frame || !trust.HasKey) return false;
  const std::string from = JsonStr(*frame, proto::key::From);
  if (from.empty() || !trust.HasKey(from)) return false;
  postLog(shared, "Refused an unencrypted frame from " + address + " that claims to be " + from +
                      ", a peer with a key (a downgrade)");
  return true;
}

// Kept TLS connections: a sender reuses one for at most KeptSendIdleMs after
// its last frame, and the receiver waits twice as long for the next, so a
// sender never writes into a connection the receiver is closing. Short: a
// conversation or a burst reuses them, and an idle one does not hold a
// reader and a place of the peer's per-address limit for long. At most
// KeptPerPeer idle ones per peer, well within that limit (32) beside the
// messages in flight (TVLLimits::MaxOutgoingPerAddress).
constexpr int64_t KeptSendIdleMs = 1000;
constexpr int KeptReceiveIdleMs = 2000;
constexpr size_t KeptPerPeer = 4;

// The largest frame the acceptor reads itself: a message of some pages.
constexpr size_t InlineFrameMax = 16384;

// A frame that is all there by the time its connection is accepted is read
// by the acceptor: handing it to a reader would cost a thread wake-up on
// every message's way. Anything else (a frame still arriving, file data,
// bad bytes) is left in the socket for a reader, as if never looked at.
// A TLS ClientHello (first byte TlsHandshakeByte, which no plain frame
// starts with) is left for a reader as well: its handshake may take a while.
bool readInline(TVLShared& shared, const TLanTrust& trust, TSocket conn, const std::string& address,
                std::vector<char>& buffer) {
  buffer.resize(InlineFrameMax);
  const size_t n = SockPeek(conn, buffer.data(), buffer.size());
  if (n > 0 && static_cast<unsigned char>(buffer[0]) == TlsHandshakeByte) return false;
  size_t used = 0;
  std::optional<TJson> frame = DecodeFrame(std::string_view(buffer.data(), n), &used);
  if (!frame || proto::TypeOf(*frame) == proto::FileData) return false;
  RecvAll(conn, buffer.data(), used, 0);
  if (!plainRefused(shared, trust, &*frame, address))
    postMessage(shared, std::move(*frame), address);
  return true;
}

// Waits for the connection's first byte (at most deadlineMs) to tell TLS
// from a plain frame; false when none came.
bool firstByte(TVLShared& shared, TSocket socket, int deadlineMs, unsigned char& byte) {
  const int64_t end = platform::MonotonicMs() + deadlineMs;
  for (;;) {
    if (SockPeek(socket, &byte, 1) == 1) return true;
    const int64_t left = end - platform::MonotonicMs();
    if (left <= 0 || shared.Stopping.load()) return false;
    // Readable with nothing to peek: the other end closed.
    if (SockReadable(socket, int(std::min<int64_t>(left, 250))) && SockPeek(socket, &byte, 1) != 1)
      return false;
  }
}

// Reads its frame and hands it over as an event (or receives the file that
// follows a "filedata" frame). It holds one of the acceptor's connection
// places (TVLShared::TakeConnection) and gives it back, with the socket,
// when it is freed.
class TConnJob {
public:
  TConnJob(TSocket socket, std::string remoteAddress, const TVLLimits& limits,
           std::shared_ptr<const TLanTrust> trust)
      : Socket(socket), RemoteAddress(std::move(remoteAddress)),
        FrameDeadlineMs(limits.FrameDeadlineMs), HandshakeDeadlineMs(limits.HandshakeDeadlineMs),
        Trust(std::move(trust)) {}
  ~TConnJob() {
    Socket.Close();
    if (auto shared = Owner.lock()) shared->ReleaseConnection(RemoteAddress);
  }
  TConnJob(const TConnJob&) = delete;
  TConnJob& operator=(const TConnJob&) = delete;
  void Run(TVLShared& shared);

  std::weak_ptr<TVLShared> Owner; // for giving the place back

private:
  bool handshake(TVLShared& shared);

  TStream Socket;
  std::string RemoteAddress;
  int FrameDeadlineMs;
  int HandshakeDeadlineMs;
  std::shared_ptr<const TLanTrust> Trust;
  // Who the TLS handshake authenticated, with the key it proved.
  std::string PeerId;
  std::string PeerKey;
};

// The connection's TLS handshake as the accepting end; the peer is who its
// certificate names, with the key that is pinned for it (or any key, for
// a peer not pinned yet). Until it is done the connection holds its place
// of the per-address count like any other, for HandshakeDeadlineMs at most.
bool TConnJob::handshake(TVLShared& shared) {
  if (!Trust->Context) {
    postLog(shared,
            "Refused an encrypted connection from " + RemoteAddress + ": this copy has no key");
    return false;
  }
  TTlsCheck check;
  const TLanTrust& trust = *Trust;
  check.Accept = [&trust](const TTlsPeer& peer, std::string& refusal) {
    if (trust.Accepts && !trust.Accepts(peer.Id, peer.PublicKey)) {
      refusal = "its key is not the one known for " + peer.Id;
      return false;
    }
    return true;
  };
  std::string error;
  if (!StartTls(Socket, *Trust->Context, true, check, HandshakeDeadlineMs, &shared.Stopping,
                error)) {
    if (!shared.Stopping.load())
      postLog(shared, "Refused an encrypted connection from " + RemoteAddress + ": " + error);
    return false;
  }
  PeerId = check.Peer.Id;
  PeerKey = check.Peer.PublicKey;
  return true;
}

void TConnJob::Run(TVLShared& shared) {
  unsigned char first = 0;
  if (!firstByte(shared, Socket.Socket, FrameDeadlineMs, first)) return;
  const bool tls = first == TlsHandshakeByte;
  if (tls && !handshake(shared)) return;
  if (!tls && Trust->RefusePlain) {
    plainRefused(shared, *Trust, nullptr, RemoteAddress);
    return;
  }
  // A stopping engine cuts the 30 s wait short instead of sitting it out; a
  // sender that trickles a byte now and then is cut off at the deadline.
  std::optional<TJson> frame =
      ReadFrame(Socket, TVLMessenger::FrameTimeoutMs, &shared.Stopping, FrameDeadlineMs);
  if (!frame) return;
  if (tls) {
    // What comes over an authenticated link comes from the peer it
    // authenticated, not from whoever the frame names.
    if (JsonStr(*frame, proto::key::From) != PeerId) {
      postLog(shared, "Refused a frame from " + RemoteAddress + " authenticated as " + PeerId +
                          " that claims to be " + JsonStr(*frame, proto::key::From));
      return;
    }
  } else if (plainRefused(shared, *Trust, &*frame, RemoteAddress)) {
    return;
  }
  if (proto::TypeOf(*frame) == proto::FileData) {
    receiveFileData(shared, Socket, *frame, RemoteAddress, PeerKey);
    return;
  }
  postMessage(shared, std::move(*frame), RemoteAddress, PeerKey);
  if (!tls) return; // a plain connection carries one frame, as it always did
  // A TLS connection is kept by its sender for the next messages (a
  // handshake per message would cost more than the message): read on until
  // it goes quiet. Only copies with keys speak TLS, so no older copy sees it.
  for (;;) {
    frame =
        ReadFrame(Socket, KeptReceiveIdleMs, &shared.Stopping, KeptReceiveIdleMs + FrameDeadlineMs);
    if (!frame) return;
    if (JsonStr(*frame, proto::key::From) != PeerId) {
      postLog(shared, "Refused a frame from " + RemoteAddress + " authenticated as " + PeerId +
                          " that claims to be " + JsonStr(*frame, proto::key::From));
      return;
    }
    if (proto::TypeOf(*frame) == proto::FileData) {
      receiveFileData(shared, Socket, *frame, RemoteAddress, PeerKey);
      return;
    }
    postMessage(shared, std::move(*frame), RemoteAddress, PeerKey);
  }
}

// ---- kept connections --------------------------------------------------------------

} // namespace

// Idle TLS connections to peers, for the next message to the same peer and
// key. Its lock is taken alone and never held while a socket is used.
class TKeptConnections {
public:
  // A connection kept for key, or null. One the peer closed (readable
  // while idle) or kept too long is dropped.
  std::unique_ptr<TStream> Take(const std::string& key) {
    for (;;) {
      std::unique_ptr<TStream> s;
      bool stale = false;
      {
        std::lock_guard<std::mutex> g(Lock);
        auto it = Idle.find(key);
        if (it == Idle.end()) return nullptr;
        stale = platform::MonotonicMs() - it->second.Since > KeptSendIdleMs;
        s = std::move(it->second.Stream);
        Idle.erase(it);
      }
      if (!stale && !SockReadable(s->Socket, 0)) return s;
      // s closes here, outside the lock.
    }
  }
  void Put(const std::string& key, std::unique_ptr<TStream> s) {
    {
      std::lock_guard<std::mutex> g(Lock);
      if (Idle.count(key) < KeptPerPeer) {
        Idle.emplace(key, TIdle{std::move(s), platform::MonotonicMs()});
        return;
      }
    }
    // Enough kept for that peer: this one closes, outside the lock.
  }
  void Clear() {
    std::multimap<std::string, TIdle> all;
    {
      std::lock_guard<std::mutex> g(Lock);
      all.swap(Idle);
    }
  }

private:
  struct TIdle {
    std::unique_ptr<TStream> Stream;
    int64_t Since = 0;
  };
  std::mutex Lock;
  std::multimap<std::string, TIdle> Idle;
};

namespace {

// ---- one outgoing frame ------------------------------------------------------------

// One frame to one peer (and, for file data, the file after it), on a
// connection of its own.
class TSendJob {
public:
  TSendJob(const TLinkPeer& peer, std::string payload, std::string transferId, std::string filePath,
           bool isPing, std::string messageId, std::shared_ptr<const TLanTrust> trust,
           const TVLLimits& limits)
      : Address(peer.Address), Port(peer.TcpPort), PeerId(peer.Id),
        KeyId(peer.KeyId.empty() ? peer.Id : peer.KeyId), PeerKey(peer.Key),
        Payload(std::move(payload)), TransferId(std::move(transferId)),
        FilePath(std::move(filePath)), IsPing(isPing), MessageId(std::move(messageId)),
        Trust(std::move(trust)), HandshakeDeadlineMs(limits.HandshakeDeadlineMs),
        MaxOutgoing(limits.MaxOutgoingPerAddress) {}
  // Where a TLS connection for messages is kept after its frame.
  std::shared_ptr<TKeptConnections> Kept;
  void Run(TVLShared& shared);
  // A resume the receiver asked for; Run checks it against the file, and
  // sends the frame that says where the data begins when it matches.
  int64_t ResumeOffset = 0;
  std::string ResumeDigest;
  std::string ResumePayload;

private:
  void secure(TVLShared& shared, TStream& stream);

  std::string Address;
  uint16_t Port;
  std::string PeerId;
  std::string KeyId;
  std::string PeerKey;
  std::string Payload;
  std::string TransferId;
  std::string FilePath;
  bool IsPing;
  std::string MessageId;
  std::shared_ptr<const TLanTrust> Trust;
  int HandshakeDeadlineMs;
  int MaxOutgoing;
  int64_t Sent = 0;
};

// Between two copies with keys the connection is TLS, and the other end
// must show exactly the key known for the peer, under its peer id: nothing
// is sent to a copy that cannot. Throws with the text the user sees.
void TSendJob::secure(TVLShared& shared, TStream& stream) {
  if (!Trust->Context || PeerKey.empty()) {
    if (Trust->RefusePlain)
      throw ESocketError("The peer has no key: unencrypted links are refused");
    return;
  }
  TTlsCheck check;
  check.Accept = [this](const TTlsPeer& peer, std::string& refusal) {
    if (peer.Id != KeyId) {
      refusal = "it names another peer id (" + peer.Id + ")";
      return false;
    }
    if (peer.PublicKey != PeerKey || (Trust->Accepts && !Trust->Accepts(peer.Id, peer.PublicKey))) {
      refusal = "its key is not the one known for " + KeyId;
      return false;
    }
    return true;
  };
  std::string error;
  if (StartTls(stream, *Trust->Context, false, check, HandshakeDeadlineMs, &shared.Stopping, error))
    return;
  postLog(shared, "Refused the encrypted link to " + PeerId + " at " + Address + ": " + error);
  throw ESocketError("Cannot connect securely: " + error);
}

void TSendJob::Run(TVLShared& shared) {
  bool connected = false;
  // A message waits for a place among those open to its peer's address; a
  // file stream, which holds its connection long, does not take one.
  const bool counted = FilePath.empty();
  if (counted && !shared.TakeOutgoing(Address, MaxOutgoing)) return;
  struct TRelease {
    TVLShared& Shared;
    const std::string& Address;
    bool Counted;
    ~TRelease() {
      if (Counted) Shared.ReleaseOutgoing(Address);
    }
  } release{shared, Address, counted};
  // A message to a peer with a key goes over a kept TLS connection when
  // there is one, and its connection is kept for the next otherwise. Not a
  // ping: what it checks is that a new connection gets through.
  const bool keep = Kept && FilePath.empty() && !IsPing && Trust->Context && !PeerKey.empty();
  const std::string keptKey = Address + ":" + std::to_string(Port) + "/" + KeyId + "/" + PeerKey;
  if (keep) {
    if (std::unique_ptr<TStream> kept = Kept->Take(keptKey)) {
      const std::string frame = EncodeFrame(Payload);
      if (SendAll(*kept, frame.data(), frame.size(), TVLMessenger::FrameTimeoutMs)) {
        TVLEvent reach;
        reach.Kind = ekReach;
        reach.PeerId = PeerId;
        shared.PostEvent(std::move(reach), false);
        Kept->Put(keptKey, std::move(kept));
        return;
      }
      // It broke while idle: the frame goes on a new connection below.
    }
  }
  auto stream = std::make_unique<TStream>();
  TStream& s = *stream;
  try {
    s.Socket = TcpConnect(Address, Port, TVLMessenger::ConnectTimeoutMs);
    connected = true;
    secure(shared, s);
    // The file still starts with the bytes the receiver has: only the rest
    // goes. Otherwise (a file changed since) it goes whole, as to any peer.
    int64_t offset = 0;
    if (ResumeOffset > 0 && !FilePath.empty()) {
      const std::function<bool()> cancelled = streamCancelled(shared, TransferId);
      const std::string digest = FilePrefixSha256(FilePath, ResumeOffset, cancelled);
      // A hash cut short says nothing about the file: no "filedata" at all
      // then, since one without an offset makes the receiver drop its bytes.
      if (cancelled()) fail("Cancelled");
      if (digest == ResumeDigest) {
        Payload = ResumePayload;
        offset = ResumeOffset;
      }
    }
    const std::string frame = EncodeFrame(Payload);
    const bool sent = SendAll(s, frame.data(), frame.size());
    // Reported once the frame is on its way, and without waking the
    // owner's thread: that the peer is reachable can wait for its next
    // drain, and a wake-up per message would compete with the deliveries.
    TVLEvent reach;
    reach.Kind = ekReach;
    reach.PeerId = PeerId;
    shared.PostEvent(std::move(reach), false);
    if (!sent) throw ESocketError(LostWhileSendingText);
    if (!FilePath.empty() && !TransferId.empty())
      sendFileData(shared, s, TransferId, FilePath, offset, Sent);
    if (keep && s.Encrypted()) Kept->Put(keptKey, std::move(stream));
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
      e.MessageId = MessageId;
      e.Text = text;
      e.Bytes = Sent;
      shared.PostEvent(std::move(e));
    }
  }
}

// The pools run jobs with the group their workers hold: the shared block.
TVLShared& block(TThreadGroup& group) {
  return static_cast<TVLShared&>(group);
}

} // namespace

void LanServeConnection(TVLShared& shared, TSocket socket, const std::string& address,
                        const TVLLimits& limits, std::shared_ptr<const TLanTrust> trust) {
  TConnJob job(socket, address, limits, std::move(trust));
  job.Run(shared);
}

// ---- acceptor ----------------------------------------------------------------------

// One reader job per accepted connection, within the limits; a connection
// over them is closed at once.
class TTcpServerThread : public TWorkerOf<TVLShared> {
public:
  TTcpServerThread(std::shared_ptr<TVLShared> shared, TSocket socket, const TVLLimits& limits,
                   std::shared_ptr<TLanLink::TTrustHolder> trust)
      : TWorkerOf(std::move(shared)), Socket(socket), Limits(limits), Trust(std::move(trust)) {}
  ~TTcpServerThread() override { SockClose(Socket); }

  // Pause after a failed accept (out of descriptors, say): the listener stays
  // readable, and trying again at once would spin a core.
  static constexpr int AcceptBackoffMs = 100;

protected:
  void Execute() override;

private:
  TSocket Socket;
  TVLLimits Limits;
  std::shared_ptr<TLanLink::TTrustHolder> Trust;
  std::vector<char> InlineBuffer; // frames read by the acceptor itself
};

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
    std::shared_ptr<const TLanTrust> trust = Trust->Get();
    if (readInline(*Shared, *trust, conn, address, InlineBuffer)) {
      SockClose(conn);
      Shared->ReleaseConnection(address);
      continue;
    }
    try {
      auto job = std::make_shared<TConnJob>(conn, address, Limits, std::move(trust));
      job->Owner = Shared;
      conn = InvalidSocket; // the job closes it
      Shared->Readers->Post(
          Shared, [job](TThreadGroup& group) { job->Run(block(group)); }, Limits.MaxConnections);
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

// ---- the link (owner's thread) ------------------------------------------------------

TLanLink::TLanLink(std::shared_ptr<TVLShared> shared, const TVLLimits& limits,
                   std::function<proto::TSender()> sender)
    : Shared(std::move(shared)), Limits(limits), Sender(std::move(sender)),
      Kept(std::make_shared<TKeptConnections>()) {}

TLanLink::~TLanLink() {
  StopListening();
}

bool TLanLink::post(const TLinkPeer& peer, const std::string& payload,
                    const std::string& transferId, const std::string& filePath, bool isPing,
                    const std::string& messageId, const TLinkStream* resume,
                    const std::string& resumePayload) {
  try {
    auto job = std::make_shared<TSendJob>(peer, payload, transferId, filePath, isPing, messageId,
                                          Trust->Get(), Limits);
    job->Kept = Kept;
    if (resume && resume->Offset > 0) {
      job->ResumeOffset = resume->Offset;
      job->ResumeDigest = resume->Sha256;
      job->ResumePayload = resumePayload;
    }
    Shared->Senders->Post(
        Shared, [job](TThreadGroup& group) { job->Run(block(group)); }, Limits.MaxConnections);
    return true;
  } catch (const std::exception& ex) {
    // No thread: report it the way a failed delivery is reported.
    if (isPing) return false;
    TVLEvent e;
    e.Kind = transferId.empty() ? ekUndelivered : ekFailed;
    e.PeerId = peer.Id;
    e.TransferId = transferId;
    e.MessageId = messageId;
    e.Text = ex.what();
    Shared->PostEvent(std::move(e));
    return false;
  }
}

void TLanLink::Send(const TLinkPeer& peer, const TJson& message, const std::string& transferId) {
  post(peer, DumpJson(message), transferId, {}, false, JsonStr(message, proto::key::Id));
}

void TLanLink::StartReceive(const TLinkPeer& peer, const TLinkStream& stream) {
  // The data must come over TLS with the sender's key only where the two
  // speak TLS: this copy has a key too.
  const bool encrypts = Trust->Get()->Context != nullptr;
  Shared->Receives.Accept(stream.TransferId, {stream.Path, stream.Size, peer.Id, stream.FileName,
                                              stream.Offset, encrypts ? peer.Key : std::string()});
}

void TLanLink::StartSend(const TLinkPeer& peer, const TLinkStream& stream) {
  const proto::TSender sender = Sender();
  const std::string data = DumpJson(proto::BuildFileData(sender, stream.TransferId, stream.Size));
  const std::string resumed =
      stream.Offset > 0
          ? DumpJson(proto::BuildFileData(sender, stream.TransferId, stream.Size, stream.Offset))
          : std::string();
  post(peer, data, stream.TransferId, stream.Path, false, {}, &stream, resumed);
}

bool TLanLink::Ping(const TLinkPeer& peer, const std::string& payload) {
  return post(peer, payload, {}, {}, true);
}

void TLanLink::Listen(TSocket listener) {
  StopListening();
  Acceptor = std::make_unique<TTcpServerThread>(Shared, listener, Limits, Trust);
  try {
    Acceptor->Start();
  } catch (...) {
    Acceptor.reset(); // closes the socket
    throw;
  }
}

void TLanLink::StopListening() {
  Kept->Clear();
  if (!Acceptor) return;
  Acceptor->Terminate();
  Acceptor->WaitFor();
  Acceptor.reset();
}

void TLanLink::SetTrust(TLanTrust trust) {
  Trust->Set(std::make_shared<const TLanTrust>(std::move(trust)));
}

std::shared_ptr<const TLanTrust> TLanLink::TTrustHolder::Get() {
  std::lock_guard<std::mutex> g(Lock);
  return Value;
}

void TLanLink::TTrustHolder::Set(std::shared_ptr<const TLanTrust> value) {
  std::lock_guard<std::mutex> g(Lock);
  Value = std::move(value);
}
