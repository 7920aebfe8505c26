#include "core/vlcore.h"

#include "core/lanlink.h"
#include "core/partial.h"
#include "core/relayswitch.h"
#include "core/savefile.h"
#include "core/vlthread.h"
#include "platform/platform.h"
#include "relay/relaylink.h"
#include "storage/vlsettings.h"
#include "trust/tlscontext.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

// ---- text helpers ------------------------------------------------------------

std::string FormatSize(int64_t bytes) {
  char buf[64];
  // snprintf follows LC_NUMERIC, so the separator is the user's once the
  // program has taken over the environment's locale.
  if (bytes < 1024)
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
  else if (bytes < 1048576)
    std::snprintf(buf, sizeof buf, "%.1f KB", double(bytes) / 1024.0);
  else if (bytes >= 1073741824)
    std::snprintf(buf, sizeof buf, "%.2f GB", double(bytes) / 1073741824.0);
  else
    std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1048576.0);
  return buf;
}

std::string NewId() {
  return TVLSettings::NewId();
}

// ---- shared state ------------------------------------------------------------

// Kept when idle: enough for a burst of messages and checks without a thread
// start each; the rest of a busy moment's workers go after 10 s idle.
constexpr int KeepReaders = 8;
constexpr int KeepSenders = 4;
// Hashing a kept file reads it at disk speed: a few at once are plenty, and
// none is kept waiting between resumes.
constexpr int KeepCheckers = 0;
constexpr int PoolIdleMs = 10000;

namespace {
// Workers run on the platform's threads, which take a stack size.
class TPlatformThread : public TNativeHandle {
public:
  void Join() override { Native.Join(); }
  void Detach() override { Native.Detach(); }
  platform::TNativeThread Native;
};

std::unique_ptr<TNativeHandle> startPlatformThread(std::function<void()> body, size_t stackSize) {
  auto thread = std::make_unique<TPlatformThread>();
  thread->Native.Start(std::move(body), stackSize);
  return thread;
}
} // namespace

TVLShared::TVLShared()
    : TLinkHost(startPlatformThread), Readers(std::make_unique<TWorkPool>(KeepReaders, PoolIdleMs)),
      Senders(std::make_unique<TWorkPool>(KeepSenders, PoolIdleMs)),
      Checkers(std::make_unique<TWorkPool>(KeepCheckers, PoolIdleMs)) {}

TVLShared::~TVLShared() = default;

std::unique_ptr<TReceivedFile> TVLShared::CreateReceivedFile(const std::string& transferId,
                                                             const std::string& savePath) {
  return std::make_unique<TSaveFile>(*this, transferId, savePath);
}

std::unique_ptr<TReceivedFile> TVLShared::CreateKeptFile(const TLinkStream& stream,
                                                         const std::string& peerId) {
  return std::make_unique<TSaveFile>(*this, stream.TransferId, stream.Path,
                                     TSaveFile::TKeep{peerId, stream.FileName, stream.Size},
                                     stream.Offset);
}

std::string TVLShared::PrefixDigest(const std::string& path, int64_t length) {
  return FilePrefixSha256(path, length);
}

bool TVLShared::TakeConnection(const std::string& address, int maxTotal, int maxPerAddress) {
  std::lock_guard<std::mutex> g(ConnLock);
  if (Connections >= maxTotal) return false;
  int& mine = ConnectionsByAddress[address];
  if (mine >= maxPerAddress) {
    if (mine == 0) ConnectionsByAddress.erase(address);
    return false;
  }
  ++mine;
  ++Connections;
  return true;
}

void TVLShared::ReleaseConnection(const std::string& address) {
  std::lock_guard<std::mutex> g(ConnLock);
  auto it = ConnectionsByAddress.find(address);
  if (it == ConnectionsByAddress.end()) return;
  --Connections;
  if (--it->second <= 0) ConnectionsByAddress.erase(it);
}

bool TVLShared::TakeOutgoing(const std::string& address, int max) {
  std::unique_lock<std::mutex> g(OutLock);
  for (;;) {
    if (Stopping.load()) return false;
    int& mine = OutgoingByAddress[address];
    if (mine < max) {
      ++mine;
      return true;
    }
    // Slices, so that a stop is seen without a notify of its own.
    OutFreed.wait_for(g, std::chrono::milliseconds(250));
  }
}

void TVLShared::ReleaseOutgoing(const std::string& address) {
  {
    std::lock_guard<std::mutex> g(OutLock);
    auto it = OutgoingByAddress.find(address);
    if (it == OutgoingByAddress.end()) return;
    if (--it->second <= 0) OutgoingByAddress.erase(it);
  }
  OutFreed.notify_one();
}

void TVLLimits::Apply(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    const std::string part = text.substr(i, j - i);
    i = j + 1;
    const size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = part.substr(0, eq);
    char* end = nullptr;
    const long v = std::strtol(part.c_str() + eq + 1, &end, 10);
    if (end == part.c_str() + eq + 1 || *end != '\0' || v < 1 || v > INT_MAX) continue;
    if (key == "connections")
      MaxConnections = int(v);
    else if (key == "per-address")
      MaxConnectionsPerAddress = int(v);
    else if (key == "frame-deadline-ms")
      FrameDeadlineMs = int(v);
    else if (key == "handshake-deadline-ms")
      HandshakeDeadlineMs = int(v);
    else if (key == "outgoing-per-address")
      MaxOutgoingPerAddress = int(v);
    else if (key == "peers")
      MaxPeers = int(v);
  }
}

// ---- engine --------------------------------------------------------------------

TVLMessenger::TVLMessenger(TVLSettings& settings)
    : Clock([] { return platform::MonotonicMs(); }), Config(settings),
      SharedState(std::make_shared<TVLShared>()), PeerTable(settings.Id, Limits), Reach(PeerTable),
      TransferTable(*SharedState), LocalHost(LocalHostName()) {
  Limits.Apply(platform::GetEnv("VELMORA_LIMITS"));
  Lan = std::make_unique<TLanLink>(SharedState, Limits, [this] { return Sender(); });
  LanLink = Lan.get();
  Relay = std::make_unique<TRelaySwitch>(SharedState, Config);
  Relay->OnStopped = [this] { relayStopped(); };
  Relay->OnStatus = [this] {
    if (OnRelayStatus) OnRelayStatus();
  };
  // The parts read the engine's clock and report through its callbacks, so
  // that whoever sets those later (windows, tests) is heard.
  PeerTable.Clock = [this] { return Now(); };
  PeerTable.HasTransfer = [this](const std::string& peerId) {
    return TransferTable.HasPeer(peerId);
  };
  TransferTable.ConfirmsOnStream = [this](const TTransfer& t) {
    return linkFor(t).ConfirmsOnStream();
  };
  PeerTable.OnPeerChanged = [this](TPeer& peer) {
    if (OnPeerChanged) OnPeerChanged(peer);
  };
  PeerTable.OnPeersChanged = [this] {
    if (OnPeersChanged) OnPeersChanged();
  };
  PeerTable.Known = &Known;
  PeerTable.WallSeconds = [] {
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  };
  PeerTable.OnKeyWarning = [this](TPeer& peer) {
    if (OnKeyWarning) OnKeyWarning(peer);
  };
  Reach.Clock = [this] { return Now(); };
  Reach.StartPing = [this](const TPeer& peer) {
    return startSendThread(peer, DumpJson(proto::BuildPing(Sender())), {}, {}, true);
  };
  Reach.TellBlocked = [this](const TPeer& peer) { SendDatagram(BuildReachDatagram(peer)); };
  Reach.OnReachChanged = [this] {
    if (OnReachChanged) OnReachChanged();
  };
}

TVLMessenger::~TVLMessenger() {
  Stop();
  // Kept workers of an engine that never ran (a delivery tried while
  // stopped) end now too.
  SharedState->Stopping = true;
  SharedState->Readers->WakeAll();
  SharedState->Senders->WakeAll();
  SharedState->Checkers->WakeAll();
  // Whatever is still queued goes with the engine; a late worker posts into
  // the shared block, which lives on until the last of them is gone.
  SharedState->Events.Clear();
}

void TVLMessenger::SetIdentity(trust::TIdentity identity) {
  OwnIdentity = std::move(identity);
  UpdateRelayPresence(); // the relay lists the new key with us
}

// Links are TLS between copies with keys: this copy's key is made into the
// certificate its links show. A copy without a key, or whose TLS cannot
// start, speaks plain frames, and says why in the log.
void TVLMessenger::applyLanTrust() {
  TLanTrust trust;
  trust.RefusePlain = Config.RefuseUnencrypted;
  if (OwnIdentity.Valid()) {
    try {
      trust.Context = std::make_shared<const TTlsContext>(OwnIdentity.PrivateKey(), Config.Id);
    } catch (const std::exception& ex) {
      log(std::string("Links are not encrypted: ") + ex.what());
    }
  }
  LanEncrypts = trust.Context != nullptr;
  Lan->SetTrust(std::move(trust));
}

bool TVLMessenger::LinkEncrypted(const TPeer& peer) const {
  return peer.Origin == poLan && LanEncrypts && !linkPeer(peer).Key.empty();
}

std::string TVLMessenger::OpenKnownPeers(const std::string& fileName) {
  Known = trust::TKnownPeers(fileName);
  return Known.Load();
}

void TVLMessenger::saveKnownPeers(bool now) {
  // Sequence numbers alone wait for the stop; pins made from the network
  // are written at most once a second (a flood of new ids must not turn
  // into a write per datagram); what the user did is written at once.
  if (now ? !Known.Unsaved() : !Known.Dirty()) return;
  if (!now && LastKnownSave != INT64_MIN && std::abs(Now() - LastKnownSave) < KnownSaveMs) return;
  LastKnownSave = Now();
  try {
    Known.Save();
  } catch (const std::exception& e) {
    log(std::string("cannot save the known peers: ") + e.what());
  }
}

std::string TVLMessenger::VerificationCode(const std::string& peerId) const {
  const TPeer* peer = PeerTable.Find(peerId);
  if (!peer || !OwnIdentity.Valid()) return {};
  return trust::VerificationCode(OwnIdentity.PublicKey(), peer->PublicKey);
}

bool TVLMessenger::MarkVerified(const std::string& peerId) {
  const bool ok = PeerTable.MarkVerified(peerId);
  saveKnownPeers(true);
  return ok;
}

TPeer* TVLMessenger::TrustNewKey(const std::string& peerId) {
  TPeer* peer = PeerTable.TrustApart(peerId);
  saveKnownPeers(true);
  return peer;
}

void TVLMessenger::log(const std::string& line) {
  if (!OnLog) return;
  const int64_t t = Now();
  if (LastLog != INT64_MIN && std::abs(t - LastLog) < 1000) {
    ++SuppressedLogs;
    return;
  }
  LastLog = t;
  std::string text = line;
  if (SuppressedLogs)
    text += " (and " + std::to_string(SuppressedLogs) + " more refused since the last line)";
  SuppressedLogs = 0;
  OnLog(text);
}

void TVLMessenger::Start() {
  if (IsRunning) return;
  SharedState->Stopping = false;
  SockStartup();

  // The configured TCP port or one of the 20 after it; the last error counts.
  TSocket listener = InvalidSocket;
  const int first = Config.TcpPort;
  const int last = std::min(first + 20, 65535);
  for (int port = first;; ++port) {
    try {
      listener = TcpListen(uint16_t(port));
      ListenPort = uint16_t(port);
      break;
    } catch (const ESocketError&) {
      if (port >= last) throw;
    }
  }

  TSocket udpIn = InvalidSocket;
  try {
    udpIn = UdpOpen(Config.UdpPort, true);
    UdpSocket = UdpOpen(0, true);
  } catch (...) {
    SockClose(listener);
    SockClose(udpIn);
    throw;
  }

  try {
    UdpThread = std::make_unique<TUdpThread>(SharedState, udpIn, Config.Id);
    udpIn = InvalidSocket; // the thread owns it now
    UdpThread->Start();
    const TSocket acceptor = listener;
    listener = InvalidSocket; // the link owns it now
    applyLanTrust();
    Lan->Listen(acceptor);
  } catch (const std::exception& e) {
    SockClose(udpIn);
    SockClose(listener);
    if (UdpThread) {
      UdpThread->Terminate();
      UdpThread->WaitFor();
    }
    UdpThread.reset();
    SockClose(UdpSocket);
    throw ESocketError(e.what());
  }

  // Partial files kept by earlier runs: a week at most.
  if (!SharedState->Partials && !Config.FileName.empty()) {
    SharedState->Partials = std::make_shared<TPartialStore>(Config.ConfigDir() + "partials.json");
    SharedState->Partials->Prune(UnixSeconds());
  }

  IsRunning = true;
  if (OwnStatus != StatusInvisible) sendAnnounce(proto::Announce, true);
  LastAnnounce = Now();
  StartRelay();
}

void TVLMessenger::Stop() {
  if (!IsRunning) return;
  StopRelay();
  if (OwnStatus != StatusInvisible) sendAnnounce(proto::Depart, false);
  SharedState->Stopping = true;
  SharedState->Readers->WakeAll();
  SharedState->Senders->WakeAll();
  SharedState->Checkers->WakeAll();

  if (UdpThread) UdpThread->Terminate();
  Lan->StopListening();
  if (UdpThread) UdpThread->WaitFor();
  UdpThread.reset();
  SockClose(UdpSocket);

  // Deliveries in flight finish on their own; a worker stuck beyond the limit
  // is left behind, harmless, since it holds only the shared block.
  const int64_t start = platform::MonotonicMs();
  while (SharedState->ThreadCount.load() > 0 && platform::MonotonicMs() - start < StopWaitMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  endChecks();
  // The newest sequence numbers taken, so that a replay is refused after a
  // restart too.
  saveKnownPeers(true);
  IsRunning = false;
}

void TVLMessenger::ProcessEvents() {
  std::deque<TVLEvent> events = SharedState->Events.Take();
  for (TVLEvent& e : events)
    dispatch(e);
  releaseDeferred({}, true);
  saveKnownPeers(false);

  if (!IsRunning) return;
  if (AnnounceRequested || std::abs(Now() - LastAnnounce) > AnnounceInterval) {
    AnnounceRequested = false;
    Announce();
  }
  PeerTable.Expire();
  Reach.Schedule(OwnStatus);
  autoRetry();
  acceptWaiting();
}

void TVLMessenger::WaitForEvents(int timeoutMs) {
  SharedState->Events.Wait(timeoutMs);
}

void TVLMessenger::Wake() {
  SharedState->Wake();
}

void TVLMessenger::dispatch(TVLEvent& e) {
  switch (e.Kind) {
  case ekDatagram:
    if (e.Json) {
      trust::TDatagramKey key;
      key.Check = trust::TDatagramKey::TCheck(e.Bytes);
      key.Key = e.Text;
      key.Seq = uint64_t(e.Offset);
      HandleDatagram(*e.Json, e.Address, key);
    }
    break;
  case ekMessage:
    if (e.Json) HandleMessage(*e.Json, e.Address, e.ViaRelay, e.ProvenKey);
    break;
  case ekUndelivered:
    handleUndelivered(e);
    break;
  case ekReach:
    Reach.PeerResult(e.PeerId, e.Text);
    break;
  case ekProgress:
  case ekCompleted:
  case ekFailed:
    handleTransferEvent(e);
    break;
  case ekRelayPeers:
    if (e.Json) ApplyRelayPeers(*e.Json);
    break;
  case ekRelayStatus:
    Relay->TakeStatus(e.Text);
    break;
  case ekPartChecked:
    partChecked(e);
    break;
  case ekLog:
    log(e.Text);
    break;
  default:
    break;
  }
}

void TVLMessenger::SetStatus(int32_t value) {
  if (value == OwnStatus) return;
  OwnStatus = value;
  Announce();
}

void TVLMessenger::Announce() {
  UpdateRelayPresence();
  if (!IsRunning) return;
  sendAnnounce(OwnStatus == StatusInvisible ? proto::Depart : proto::Announce, false);
  LastAnnounce = Now();
}

void TVLMessenger::RefreshPeers() {
  PeerTable.AllOffline();
  if (IsRunning && OwnStatus != StatusInvisible) {
    sendAnnounce(proto::Announce, true);
    LastAnnounce = Now();
  }
  Relay->Link().Wake();
}

void TVLMessenger::CheckConnections() {
  Reach.CheckAll(OwnStatus);
  if (IsRunning && OwnStatus != StatusInvisible) sendAnnounce(proto::Probe, false);
}

void TVLMessenger::ClearFinished() {
  TransferTable.ClearFinished();
}

TPeer* TVLMessenger::UpdatePeer(const std::string& id, const TJson& json,
                                const std::string& address, TPeerOrigin origin) {
  return PeerTable.Update(id, json, address, origin);
}

void TVLMessenger::PostEvent(TVLEvent&& event) {
  SharedState->PostEvent(std::move(event));
}

bool TVLMessenger::IsCancelled(const std::string& transferId) const {
  return SharedState->IsCancelled(transferId);
}

void TVLMessenger::ReplaceLanLink(TLink* link) {
  LanLink = link ? link : Lan.get();
}

TLink& TVLMessenger::linkFor(const TPeer& peer) {
  return peer.Origin == poRelay ? static_cast<TLink&>(Relay->Link()) : *LanLink;
}

TLink& TVLMessenger::linkFor(const TTransfer& transfer) {
  return transfer.ViaRelay ? static_cast<TLink&>(Relay->Link()) : *LanLink;
}

TLinkPeer TVLMessenger::linkPeer(const TPeer& peer) {
  // The relay knows a user listed apart by the id it claims; over the LAN
  // such a copy shows a certificate naming that id.
  if (peer.Origin == poRelay && peer.Apart())
    return TLinkPeer{peer.ClaimedId, {}, 0, peer.PublicKey, peer.ClaimedId};
  return TLinkPeer{peer.Id, peer.Address, peer.TcpPort, peer.PublicKey,
                   peer.Apart() ? peer.ClaimedId : peer.Id};
}
