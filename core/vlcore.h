#pragma once
// The messaging engine: the one object the windows talk to. Its operations
// forward to the parts it owns, each holding the rules of one topic: the
// peer table (core/peertable.h), reachability (core/reach.h) and the
// transfer table (core/transfertable.h); the engine wires them to its
// clock, its callbacks and its links. Worker threads observe the network
// and post events (common/events.h); the owner's thread drains them in
// ProcessEvents, which is the only place the parts change and the only
// place callbacks run. Messages and file data leave through a link
// (common/link.h), picked once per peer by its origin: TLanLink
// (core/lanlink.h) for the local network, the relay switch's TRelayLink
// (core/relayswitch.h, relay/relaylink.h) for the Internet relay.

#include "common/link.h"
#include "core/peertable.h"
#include "core/reach.h"
#include "core/receives.h"
#include "core/seenids.h"
#include "core/transfertable.h"
#include "core/vlsock.h"
#include "core/wire.h"
#include "trust/identity.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class TVLSettings;
class TUdpThread;
class TLanLink;
class TRelaySwitch;
class TPartialStore;

// "%d B", "%.1f KB", "%.1f MB", "%.2f GB" with the locale's decimal separator.
std::string FormatSize(int64_t bytes);
// A random GUID: 36 lowercase characters, 8-4-4-4-12, no braces.
std::string NewId();

// LAN file data moves in chunks of this size, one reused buffer per stream.
constexpr size_t FileChunkSize = 65536;

// The name part of an offered file name, safe to join to a folder: every
// backslash is a separator, everything up to the last '/', '\\' or ':' goes,
// a NUL byte becomes '_', and "", "." or ".." become "file".
std::string BareFileName(const std::string& offered);
// folder joined with the bare form of fileName; when anything is there (or
// at its partial file), "name (1).ext", "name (2).ext" and so on, the first
// that is free. The engine still moves an accepted receive on to the next
// free name when another running receive holds that one.
std::string UniqueDownloadPath(const std::string& folder, const std::string& fileName);
// Where a receive into savePath keeps its bytes until the last one arrived:
// "NAME.part" beside it.
std::string PartialPath(const std::string& savePath);

// What a hostile local network may cost. Defaults for real use; tests set
// smaller ones through the engine's Limits field or, for a whole program,
// the environment variable VELMORA_LIMITS ("connections=N,per-address=N,
// frame-deadline-ms=N,peers=N"; entries that do not parse are ignored).
struct TVLLimits {
  int MaxConnections = 256;          // connection threads at once
  int MaxConnectionsPerAddress = 32; // of them from one remote address
  int FrameDeadlineMs = 60000;       // a whole incoming frame, however slowly it trickles
  // A TLS handshake, both ways: one round trip and two signatures, which
  // take milliseconds on any LAN; a peer that stalls it is cut off here.
  int HandshakeDeadlineMs = 10000;
  // Message connections this copy has open to one address at once: a burst
  // to one peer waits its turn instead of running into that peer's own
  // per-address limit (32 by default), which TLS handshakes reach sooner
  // than plain frames do. File streams are not counted.
  int MaxOutgoingPerAddress = 16;
  int MaxPeers = 4096; // entries of the peer table

  void Apply(const std::string& text);
};

// The small block of state that worker threads share with the engine: the
// event queue, the stop flag and thread count (TLinkHost), and what the
// links' threads look up. Held by shared_ptr, so a thread that outlives a
// Stop which gave up waiting still finds it after the engine is gone.
struct TVLShared : TLinkHost {
  TVLShared();
  ~TVLShared() override;

  // The receives' shared state: held paths, accepted LAN receives,
  // cancelled and broken ids (core/receives.h).
  TReceiveRegistry Receives;
  // Kept partial files of LAN receives (set by Start; none without a
  // settings file).
  std::shared_ptr<TPartialStore> Partials;

  // Accepted connections being read, in total and per remote address (under
  // ConnLock, which is taken alone). TakeConnection counts one in when that
  // stays within the limits; ReleaseConnection counts it out.
  std::mutex ConnLock;
  int Connections = 0;
  std::map<std::string, int> ConnectionsByAddress;
  bool TakeConnection(const std::string& address, int maxTotal, int maxPerAddress);
  void ReleaseConnection(const std::string& address);

  // Outgoing message connections per remote address (under OutLock, taken
  // alone). TakeOutgoing waits until fewer than max are open or stopping
  // is set (false then); ReleaseOutgoing gives the place back.
  std::mutex OutLock;
  std::condition_variable OutFreed;
  std::map<std::string, int> OutgoingByAddress;
  bool TakeOutgoing(const std::string& address, int max);
  void ReleaseOutgoing(const std::string& address);

  // The workers that read accepted connections and that make deliveries,
  // and those that hash kept partial files before a resume is asked for.
  std::unique_ptr<TWorkPool> Readers;
  std::unique_ptr<TWorkPool> Senders;
  std::unique_ptr<TWorkPool> Checkers;

  // wake false: the owner takes the event at its next drain (within its
  // 50 ms tick) instead of being woken for it.
  void PostEvent(TVLEvent&& event, bool wake = true) { Events.Post(std::move(event), wake); }
  void Wake() { Events.Wake(); }
  // The link threads' view of Receives.
  bool IsCancelled(const std::string& transferId) override {
    return Receives.Cancelled(transferId);
  }
  bool IsBroken(const std::string& transferId) override { return Receives.Broken(transferId); }
  void ReleasePath(const std::string& transferId) override { Receives.Release(transferId); }
  // A TSaveFile (core/savefile.h).
  std::unique_ptr<TReceivedFile> CreateReceivedFile(const std::string& transferId,
                                                    const std::string& savePath) override;
  // A TSaveFile that may keep its partial file; FilePrefixSha256 (core/partial.h).
  std::unique_ptr<TReceivedFile> CreateKeptFile(const TLinkStream& stream,
                                                const std::string& peerId) override;
  std::string PrefixDigest(const std::string& path, int64_t length) override;
};

class TVLMessenger {
public:
  explicit TVLMessenger(TVLSettings& settings);
  ~TVLMessenger();
  TVLMessenger(const TVLMessenger&) = delete;
  TVLMessenger& operator=(const TVLMessenger&) = delete;

  // Callbacks; an empty one is skipped. All run on the owner's thread.
  std::function<void()> OnPeersChanged;
  std::function<void(TPeer&)> OnPeerChanged;
  std::function<void(TPeer&, const std::string& text, bool broadcast)> OnMessage;
  std::function<void(TTransfer&)> OnFileOffer;
  std::function<void(TTransfer&)> OnTransferChanged;
  std::function<void(const std::string& peerId, const std::string& text)> OnSendFailed;
  std::function<void()> OnRelayStatus;
  std::function<void()> OnReachChanged;
  // A copy was listed apart from a known peer (another key, or none, for a
  // pinned id): the peer's KeyWarning() is for the user.
  std::function<void(TPeer&)> OnKeyWarning;
  // One line for the log: something from outside was refused (a datagram
  // with a bad signature, a replay, a connection whose key is not the
  // pinned one, a downgrade to plain frames, a handshake that failed). At most one a second; the
  // rest are counted into the next.
  std::function<void(const std::string& line)> OnLog;

  // This copy's key, handed over by the owner before Start (the owner opens
  // it beside the settings and tells the user when it cannot). Without one
  // the copy speaks as copies without keys do.
  void SetIdentity(trust::TIdentity identity);
  const trust::TIdentity& Identity() const { return OwnIdentity; }
  // The keys pinned for peer ids, read from fileName (beside the settings)
  // and written back there when they change; before Start. Without it keys
  // are pinned in memory only. The text for the user when the file could
  // not be read (it is then set aside), else empty.
  std::string OpenKnownPeers(const std::string& fileName);
  const trust::TKnownPeers& KnownPeers() const { return Known; }
  // The code to compare with a peer (trust::VerificationCode of both keys);
  // empty when either has no key.
  std::string VerificationCode(const std::string& peerId) const;
  // The user compared the code of a known peer; false when peerId is not a
  // peer with a pinned key.
  bool MarkVerified(const std::string& peerId);
  // The user trusts the key of an entry listed apart: it takes the known
  // peer's place. The peer's entry afterwards, or nullptr.
  TPeer* TrustNewKey(const std::string& peerId);
  // Whether LAN links to the peer are encrypted: this copy and the peer
  // both have keys. Where a peer is shown, one that is not says so ("not
  // encrypted"); relay peers are not LAN peers and false.
  bool LinkEncrypted(const TPeer& peer) const;

  // Opens the sockets and starts the threads. Throws ESocketError.
  void Start();
  // Says goodbye, stops the threads and waits at most 13 s for the rest.
  void Stop();
  // Drains the event queue and does the periodic work; every 50 ms.
  void ProcessEvents();
  // Blocks until an event was posted, Wake was called, or timeoutMs passed.
  // For owners without a toolkit timer (the headless program).
  void WaitForEvents(int timeoutMs);
  // Ends a WaitForEvents early; any thread.
  void Wake();

  void SetStatus(int32_t value);
  void Announce();
  void RefreshPeers();
  // Gives the "id" the message went with; empty when it was not sent (an
  // unknown user, reported through OnSendFailed).
  std::string SendText(const std::string& peerId, const std::string& text, bool broadcast);
  // While OnSendFailed runs: the "id" of the message that was not delivered,
  // empty when the failure is not about a sent message.
  const std::string& FailedMessageId() const { return FailingId; }
  void ClearFinished();

  // File transfer. OfferFile gives nullptr (and sends nothing) for an unknown
  // peer or a path that is not a file.
  TTransfer* OfferFile(const std::string& peerId, const std::string& path);
  void AcceptTransfer(TTransfer& transfer, const std::string& savePath);
  void DeclineTransfer(TTransfer& transfer);
  void CancelTransfer(TTransfer& transfer);
  // A failed transfer again: a send is offered anew (the new transfer, or
  // nullptr); a receive asks its sender to ("fileretry") and gives nullptr.
  // False when the transfer is not a failed one or its peer is unknown.
  // A send's chain has one retry at a time: a send offered again already is
  // not offered once more (retry its newest re-offer instead).
  bool RetryTransfer(TTransfer& transfer, TTransfer** offered = nullptr);
  // Why RetryTransfer would do nothing now, as a sentence for the user;
  // empty when the transfer can be tried again.
  std::string RetryRefusal(const TTransfer& transfer);
  // Whether a send of the chain still needs its file (TTransferTable::ChainOpen).
  bool ChainOpen(const std::string& chain) const { return TransferTable.ChainOpen(chain); }
  std::string TakeAcceptedPath(const std::string& transferId); // any thread

  // Reachability.
  void CheckConnections();
  int BlockedPeerCount() const { return Reach.BlockedCount(); }

  // The Internet relay. StartRelay does nothing unless running, enabled and
  // a server is set; StopRelay waits for the thread to send what is queued
  // and say goodbye, then takes the relay users offline.
  void StartRelay();
  void StopRelay();
  void RestartRelay();
  void SendViaRelay(const std::string& peerId, const TJson& message, const std::string& transferId);
  void ApplyRelayPeers(const TJson& answer);
  bool RelayActive() const;

  TPeer* FindPeer(const std::string& id) { return PeerTable.Find(id); }
  TTransfer* FindTransfer(const std::string& id) { return TransferTable.Find(id); }
  int PeerCount() const { return PeerTable.Count(); }
  TPeer& Peers(int index) { return PeerTable.At(index); }
  int TransferCount() const { return TransferTable.Count(); }
  TTransfer& Transfers(int index) { return TransferTable.At(index); }
  int OnlineCount() const { return PeerTable.OnlineCount(); }

  int32_t Status() const { return OwnStatus; }
  bool Running() const { return IsRunning; }
  uint16_t TcpPort() const { return ListenPort; }
  const std::string& RelayStatus() const;
  TReachState OwnReach() const { return Reach.Own(); }
  const std::string& OwnReachReporter() const { return Reach.OwnReporter(); }
  TVLSettings& Settings() const { return Config; }
  const std::string& HostName() const { return LocalHost; }

  // The single way a peer enters or refreshes the table; nullptr for an
  // empty id or our own.
  TPeer* UpdatePeer(const std::string& id, const TJson& json, const std::string& address,
                    TPeerOrigin origin);
  void UpdateRelayPresence();
  std::string GetRelayPresence() const; // any thread

  // Any thread; the queue takes the event.
  void PostEvent(TVLEvent&& event);
  bool IsCancelled(const std::string& transferId) const; // any thread
  const std::shared_ptr<TVLShared>& Shared() const { return SharedState; }

  // Wire helpers, built from the engine's identity (common/protocol.h).
  proto::TSender Sender() const;
  // Signed with the identity when there is one. Not const: every signed
  // datagram takes the next sequence number.
  std::string BuildDatagram(const std::string& type, bool reply);
  std::string BuildReachDatagram(const TPeer& peer) const;
  TJson BuildMessage(const std::string& type) const;

  // Dispatchers, public so tests and the fuzzer can feed them directly.
  void HandleDatagram(const TJson& json, const std::string& address);
  // The same with the signature checked already (by the receiving thread).
  void HandleDatagram(const TJson& json, const std::string& address,
                      const trust::TDatagramKey& key);
  // provenKey: the key a LAN message's TLS connection proved ("" for plain).
  void HandleMessage(const TJson& json, const std::string& address, bool viaRelay,
                     const std::string& provenKey = {});

  // Datagram sending: to 255.255.255.255 and every extra address. Does
  // nothing while the sending socket is closed.
  void SendDatagram(const std::string& text);
  // The usable entries of an ExtraAddresses text.
  static std::vector<std::string> ExtraAddressList(const std::string& text);

  // Clock seam: monotonic milliseconds. Tests replace it.
  std::function<int64_t()> Clock;
  // Link seam: messages and files to LAN peers go over link instead of the
  // network (tests/support/loopback.h); nullptr puts the network back. The
  // link must outlive its use.
  void ReplaceLanLink(TLink* link);
  // Read by Start (connections, frames) and by every peer insertion.
  TVLLimits Limits;

  // Time limits, in ms.
  static constexpr int64_t AnnounceInterval = 9999; // more than this: announce
  static constexpr int64_t PeerExpiry = TPeerTable::Expiry;
  static constexpr int StopWaitMs = 13000;
  static constexpr int ConnectTimeoutMs = 5000;
  static constexpr int FrameTimeoutMs = 30000;
  static constexpr int64_t AutoRetryMs = 600000;
  // How long a message claiming a pinned id from an address nobody has
  // announced from waits for that announce, and how many wait: an announce
  // asked for comes back within a tick or two; a hostile sender cannot
  // queue more than this.
  static constexpr int64_t DeferMs = 3000;
  static constexpr size_t MaxDeferred = 64;
  // Re-offers a send's chain makes without the user: a receiver that is
  // back for good takes the first; one that breaks each again (or a peer
  // that answers every offer "lost") is left to the user's Retry after
  // these. Each waits AutoRetryBackOffMs doubled per earlier one.
  // An accepted offer whose kept partial file a receive that just ended
  // still holds waits this long for it to let go (its loop sees the end
  // within a fraction of a second), then goes on without the kept bytes.
  static constexpr int64_t PartReleaseWaitMs = 5000;
  static constexpr int MaxAutoRetries = 5;
  static constexpr int64_t AutoRetryBackOffMs = 2000;
  // What an announce carries at most of the user's name and the host name,
  // in bytes: 64 characters of up to four bytes (the settings window's
  // limit) and DNS's longest name. Both fit a signed datagram into
  // MaxSignedDatagram.
  static constexpr size_t MaxAnnouncedName = 256;
  static constexpr size_t MaxAnnouncedHost = 255;
  // One unfragmented UDP packet on Ethernet: 1500 bytes less the IPv4 and
  // UDP headers.
  static constexpr size_t MaxSignedDatagram = 1472;

private:
  // Hands the LAN link this copy's TLS context (none without a key) and the
  // setting that refuses copies without keys.
  void applyLanTrust();
  bool LanEncrypts = false; // this copy's links have a TLS context
  int64_t Now() const { return Clock(); }
  void dispatch(TVLEvent& event);
  void sendAnnounce(const std::string& type, bool reply);
  void handleUndelivered(const TVLEvent& event);
  // The link of a peer (by its origin) and of a transfer (by how its offer went).
  TLink& linkFor(const TPeer& peer);
  TLink& linkFor(const TTransfer& transfer);
  static TLinkPeer linkPeer(const TPeer& peer);
  void sendToPeer(TPeer& peer, const TJson& json, const std::string& transferId);
  // Reachability checks go straight to the LAN link's "ping".
  bool startSendThread(const TPeer& peer, const std::string& payload, const std::string& transferId,
                       const std::string& filePath, bool isPing);
  void transferChanged(TTransfer& transfer);
  void handleFileMessage(const std::string& type, const TJson& json, TPeer& peer, bool viaRelay);
  void handleTransferEvent(const TVLEvent& event);
  // The tail of an acceptance: the link waits for the data, then the sender
  // hears the answer.
  void startReceive(TTransfer& transfer, TPeer& peer, const TLinkStream& stream);
  // A resume: a worker hashes the kept bytes; partChecked answers the sender
  // once the digest is back (ekPartChecked).
  void checkKeptPart(TTransfer& transfer, const TLinkStream& stream);
  void partChecked(const TVLEvent& event);
  void endChecks();
  // An accepted receive whose sender was never answered fails.
  void failUnanswered(const std::string& transferId, const std::string& error);
  void autoRetry();
  // Answers the accepted offers whose partial file was let go meanwhile, or
  // whose wait is over.
  void acceptWaiting();
  // A send of the transfer's chain offered again; automatic: without the
  // user (by itself, or at the receiver's request).
  TTransfer* retrySend(TTransfer& transfer, bool automatic);
  // A send broke for a lost connection: retried by itself, while its chain
  // has retries left.
  void sendLost(TTransfer& transfer);
  // The receiver's "fileretry" for a send, and the answer when it cannot be.
  void answerRetry(const TJson& json, TPeer& peer);
  void forgetKept(const TTransfer& transfer);
  std::string relayPresence() const;
  // The relay said in its last poll that it takes resumed transfers.
  bool relayResumes() const;
  void relayStopped();
  void log(const std::string& line);
  // Messages claiming a pinned id from an address nobody has announced from
  // yet wait here (bounded) for that announce, which is asked for at once;
  // at their deadline they are taken as they are.
  bool deferUnproven(const TJson& json, const std::string& address);
  void handleMessage(const TJson& json, const std::string& address, bool viaRelay,
                     const std::string& provenKey, bool mayDefer);
  void releaseDeferred(const std::string& id, bool all);
  // Writes the known peers when they changed; a failure is logged. now:
  // at once and with the sequence numbers, else at most once a KnownSaveMs.
  void saveKnownPeers(bool now);

  TVLSettings& Config;
  trust::TIdentity OwnIdentity;
  trust::TKnownPeers Known;
  uint64_t DatagramSeq = 0;
  struct TDeferred {
    TJson Json;
    std::string Address;
    int64_t Deadline = 0;
  };
  std::deque<TDeferred> Deferred;
  int64_t LastProofRequest = INT64_MIN;
  int64_t LastKnownSave = INT64_MIN;
  static constexpr int64_t KnownSaveMs = 1000;

  int64_t LastLog = INT64_MIN;
  int SuppressedLogs = 0;
  std::shared_ptr<TVLShared> SharedState;
  // The parts: each holds the rules of its topic (see their headers).
  TPeerTable PeerTable;
  TReachability Reach;
  TTransferTable TransferTable;
  std::string LocalHost;

  // Accepted receives whose kept bytes are being hashed, by transfer id:
  // the stream to start once the digest is back.
  std::map<std::string, TLinkStream> Checks;
  // Accepted offers that wait for an ending receive to let go of the partial
  // file they resume in (still waiting, unanswered): by transfer id, the
  // save path asked for and until when (engine clock) they wait.
  struct TWaitingAccept {
    std::string SavePath;
    int64_t Until = 0;
  };
  std::map<std::string, TWaitingAccept> WaitingAccepts;

  // Messages shown in this run, by sender and "id".
  TSeenIds ShownMessages;
  std::string FailingId;

  TSocket UdpSocket = InvalidSocket;
  std::unique_ptr<TUdpThread> UdpThread;
  // The links: LAN peers use LanLink (Lan unless a test replaced it),
  // relay peers the relay switch's link.
  std::unique_ptr<TLanLink> Lan;
  TLink* LanLink = nullptr;
  std::unique_ptr<TRelaySwitch> Relay;

  uint16_t ListenPort = 0;
  int32_t OwnStatus = 0;
  bool IsRunning = false;
  int64_t LastAnnounce = 0;
  bool AnnounceRequested = false;
};
