// The relay link: the polling thread, the queue it sends from, and the two
// threads that move file data through the relay.

#include "relay/relaylink.h"

#include "common/protocol.h"
#include "platform/platform.h"
#include "relay/outbox.h"
#include "relay/vlwan.h"
#include "storage/vlsettings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

// What the link and its threads share. One lock for all of it, taken alone
// and never while calling out.
struct TRelayBlock {
  std::mutex Lock;
  std::condition_variable WakeSignal;
  bool WakeFlag = false;
  bool Running = false; // the polling thread takes messages
  // Messages not yet handed to the polling thread's outbox.
  std::deque<TRelayOut> Queue;
  std::string Presence;
  // Uploads that wait for the receiver's "fileack": the polling thread marks
  // each one whose acknowledgement it brought back.
  std::map<std::string, bool> AckSeen;
  // What the relay at AnnouncedBy (its endpoint URL) said in its last poll
  // answer; empty before the first one.
  TRelayAnnounced Announced;
  std::string AnnouncedBy;
  // File threads running: the polling thread polls fast meanwhile.
  std::atomic<int> ActiveFiles{0};

  // The polling thread's relay client: a wake-up also ends its wait in curl
  // (a held poll, a request under way), so that it need not look every few
  // milliseconds. Replaced by each new polling thread.
  std::shared_ptr<TWanWaker> RelayWaker;

  void Wake() {
    std::shared_ptr<TWanWaker> waker;
    {
      std::lock_guard<std::mutex> g(Lock);
      WakeFlag = true;
      waker = RelayWaker;
    }
    Notify(waker);
  }
  // After WakeFlag or a stop was set; without the lock held (it calls curl).
  void Notify(const std::shared_ptr<TWanWaker>& waker) {
    WakeSignal.notify_all();
    if (waker) waker->Wake();
  }
  // What the relay at this endpoint announced; nothing, as from an older
  // relay, before it answered a poll (a relay named in the settings since).
  TRelayAnnounced AnnouncedFor(const std::string& url) {
    std::lock_guard<std::mutex> g(Lock);
    return url == AnnouncedBy ? Announced : TRelayAnnounced{};
  }
};

namespace {
constexpr int PollIntervalMs = 2000;
// While a hand-off or a relay transfer is under way, the other side's next
// message is awaited at this pace instead of the 2 s one.
constexpr int FastPollMs = 150;
constexpr int64_t FastPollWindowMs = 10000;
// At a stop, a request under way (a send, a poll the relay did not hold)
// may still finish this long: a relay that answers does so within a round
// trip or two, and its answer tells whether it is there for the goodbye. A
// held poll, cut at once, counts as stuck only this long past its hold.
constexpr int32_t RelayStopGraceMs = 1000;
// The last sends and "depart" after a stop: a quit waits no longer for
// them; a goodbye that does not get through is made up for by the relay's
// presence expiry.
constexpr int64_t RelayGoodbyeMs = 4000;
// The smallest upload, and the one for a relay that announces none.
constexpr size_t ChunkSize = 262144;
// The largest upload taken from a relay's "max_chunk".
constexpr int64_t MaxUploadChunk = 16 << 20;
const char* const NotConnected = "Internet relay is not connected";
// Ends of a relay receive; the first two keep the partial file for a resume.
const char* const SenderSilent = "The sender stopped sending";
const char* const RelayExpired = "Transfer was cancelled or expired on the relay";
const char* const RelayResumedElsewhere =
    "The relay's transfer begins at a point that was not asked for";

// A positive whole number of milliseconds from the environment (tests), else
// fallback.
int64_t envMs(const char* name, int64_t fallback) {
  const std::string text = platform::GetEnv(name);
  char* end = nullptr;
  const long long v = text.empty() ? -1 : std::strtoll(text.c_str(), &end, 10);
  return v > 0 && end && *end == '\0' ? int64_t(v) : fallback;
}

// How long a finished upload waits for the receiver's "fileack", unless
// VELMORA_RELAY_ACK_WAIT_MS says otherwise (tests). A "fileack" the relay
// does not take is tried again as long: it is what ends the sender's transfer.
constexpr int64_t AckWaitMs = 600000;
int64_t ackWaitMs() {
  static const int64_t ms = envMs("VELMORA_RELAY_ACK_WAIT_MS", AckWaitMs);
  return ms;
}

// How long any other message the relay does not take is tried again before
// it is reported undelivered: long enough for a relay restart or a short
// network outage, short enough that the user learns of a real one while
// the conversation is still going. VELMORA_RELAY_RETRY_MS for tests.
constexpr int64_t RetryWindowMs = 120000;
int64_t retryWindowMs(const TJson& message) {
  static const int64_t ms = envMs("VELMORA_RELAY_RETRY_MS", RetryWindowMs);
  return proto::TypeOf(message) == proto::FileAck ? ackWaitMs() : ms;
}

bool isHandOff(const TJson& message) {
  return proto::IsHandOff(proto::TypeOf(message));
}

bool transient(const EWanError& e) {
  return e.HttpStatus == 0 || e.HttpStatus >= 500;
}

} // namespace

namespace {

// Queues a message, or posts "Internet relay is not connected" when no
// polling thread takes it. Any thread.
void sendVia(TLinkHost& host, TRelayBlock& block, const std::string& peerId, TJson message,
             const std::string& transferId) {
  bool queued = false;
  std::shared_ptr<TWanWaker> waker;
  {
    std::lock_guard<std::mutex> g(block.Lock);
    if (block.Running) {
      waker = block.RelayWaker;
      TRelayOut item;
      item.PeerId = peerId;
      item.TransferId = transferId;
      item.Data = std::move(message);
      block.Queue.push_back(std::move(item));
      block.WakeFlag = true;
      queued = true;
    }
  }
  if (queued) {
    block.Notify(waker);
    return;
  }
  TVLEvent e;
  e.Kind = transferId.empty() ? ekUndelivered : ekFailed;
  e.PeerId = peerId;
  e.TransferId = transferId;
  e.MessageId = JsonStr(message, proto::key::Id);
  e.Text = NotConnected;
  host.Events.Post(std::move(e));
}

// ---- polling thread ------------------------------------------------------------------------

// Sends queued messages, polls every 2 s (at once when woken; every 150 ms
// around a file hand-off and while relay files move), posts the messages
// and the user list it brings back.
class TWanThread : public TWorkerOf<TLinkHost> {
public:
  TWanThread(std::shared_ptr<TLinkHost> host, std::shared_ptr<TRelayBlock> block,
             const TVLSettings& settings)
      : TWorkerOf(std::move(host)), Block(std::move(block)), Relay(MakeRelay(settings)) {
    // A stop ends a held poll at once, and any other request once a relay
    // that answers would have; the last sends and "depart" after the loop
    // have until EndBy.
    Relay->SetCancel(
        [this] { return Terminated() && (!Ending || platform::MonotonicMs() >= EndBy); },
        RelayStopGraceMs);
    // Something to send ends a poll that the relay holds.
    Relay->SetInterrupt([this] {
      std::lock_guard<std::mutex> g(Block->Lock);
      return Block->WakeFlag;
    });
    // Both are woken: a stop comes with Block->Wake(), a message with the
    // wake flag.
    std::lock_guard<std::mutex> g(Block->Lock);
    Block->RelayWaker = Relay->Waker();
  }

protected:
  void Execute() override;

private:
  void sendQueued();
  // A message that did not reach the relay, reported to the engine.
  void report(const TRelayOut& item, const std::string& text);
  void failQueued(const std::string& text);
  void poll();
  void setStatus(const std::string& text);
  void waitWake(int timeoutMs);

  std::shared_ptr<TRelayBlock> Block;
  std::unique_ptr<TWanRelay> Relay;
  int64_t LastSeq = 0;
  std::string Status;
  bool Ending = false; // the last sends and "depart" after the loop
  int64_t EndBy = 0;   // and when they are given up
  // A request that the stop cut short had waited past what a relay that
  // answers takes: the relay is not asked again.
  bool Stuck = false;
  // Polls come fast until this tick: a file offer or acceptance went or came.
  int64_t FastUntil = 0;
  // Messages taken from the queue that wait for their next try.
  TRelayOutbox Outbox{platform::MonotonicMs, retryWindowMs};
};

void TWanThread::Execute() {
  try {
    while (!Terminated()) {
      sendQueued();
      if (Stuck) break;
      try {
        poll();
        setStatus("Connected");
      } catch (const std::exception& e) {
        // A held poll that our own stop cut short says nothing of the relay.
        Stuck = Relay->Overdue();
        if (!Relay->Stopped() || Stuck) setStatus(e.what());
      }
      const int64_t now = platform::MonotonicMs();
      const bool fast = Block->ActiveFiles.load() > 0 || now < FastUntil;
      int64_t waitMs = Relay->PauseAfterPoll(fast ? FastPollMs : PollIntervalMs);
      if (const int64_t retryAt = Outbox.NextTryMs(); retryAt > 0)
        waitMs = std::clamp<int64_t>(retryAt - now, 0, waitMs);
      if (!Terminated()) waitWake(int(waitMs));
    }
    // A relay that was stuck when the stop came is not asked again; what
    // waits for it is reported.
    if (Stuck) return failQueued(NotConnected);
    Ending = true;
    EndBy = platform::MonotonicMs() + RelayGoodbyeMs;
    sendQueued();
  } catch (...) {
  }
  // Only a copy the relay has seen says goodbye.
  if (Status == "Connected" && !Stuck) {
    try {
      Relay->Depart();
    } catch (...) {
    }
  }
}

void TWanThread::waitWake(int timeoutMs) {
  std::unique_lock<std::mutex> g(Block->Lock);
  Block->WakeSignal.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [this] { return Block->WakeFlag; });
  Block->WakeFlag = false;
}

void TWanThread::report(const TRelayOut& item, const std::string& text) {
  TVLEvent e;
  e.Kind = item.TransferId.empty() ? ekUndelivered : ekFailed;
  e.PeerId = item.PeerId;
  e.TransferId = item.TransferId;
  e.MessageId = JsonStr(item.Data, proto::key::Id);
  e.Text = text;
  Shared->Events.Post(std::move(e));
}

void TWanThread::failQueued(const std::string& text) {
  std::deque<TRelayOut> items = Outbox.TakeAll();
  {
    std::lock_guard<std::mutex> g(Block->Lock);
    for (TRelayOut& item : Block->Queue)
      items.push_back(std::move(item));
    Block->Queue.clear();
  }
  for (const TRelayOut& item : items)
    report(item, text);
}

// What was queued since joins the outbox, which tries what does not wait
// (all of it at the stop).
void TWanThread::sendQueued() {
  std::deque<TRelayOut> items;
  {
    std::lock_guard<std::mutex> g(Block->Lock);
    items.swap(Block->Queue);
  }
  Outbox.Add(std::move(items));
  Outbox.Round(
      Ending,
      [this](const TRelayOut& item) {
        TRelayTry result;
        try {
          Relay->Send(item.PeerId, item.Data);
          if (isHandOff(item.Data)) FastUntil = platform::MonotonicMs() + FastPollWindowMs;
          result.Delivered = true;
        } catch (const std::exception& ex) {
          const auto* wan = dynamic_cast<const EWanError*>(&ex);
          result.Error = ex.what();
          result.NoAnswer = wan && wan->HttpStatus == 0;
          result.Retry = wan && RelaySendRetried(wan->HttpStatus) && !Terminated();
          Stuck = Stuck || Relay->Overdue();
        }
        return result;
      },
      [this](const TRelayOut& item, const std::string& error) { report(item, error); });
}

void TWanThread::poll() {
  std::string presenceText;
  {
    std::lock_guard<std::mutex> g(Block->Lock);
    presenceText = Block->Presence;
  }
  TJson presence;
  if (!ParseJsonObject(presenceText, presence)) presence = TJson::object();
  TJson answer = Relay->Poll(presence, LastSeq, RelayPollWaitSeconds);
  {
    // Read once per answer; what it no longer says goes (a relay replaced
    // by an older service).
    TRelayAnnounced announced = ReadRelayAnnounced(answer);
    std::lock_guard<std::mutex> g(Block->Lock);
    Block->Announced = announced;
    Block->AnnouncedBy = Relay->Url();
  }

  // The user list first: whose key the relay lists decides whose message
  // each of them is.
  std::vector<TJson> messages = TakeRelayMessages(answer, LastSeq);
  {
    TVLEvent e;
    e.Kind = ekRelayPeers;
    e.Json = std::make_unique<TJson>(std::move(answer));
    Shared->Events.Post(std::move(e));
  }
  for (TJson& data : messages) {
    // An upload waiting for this acknowledgement may end; the engine takes
    // the message itself as from any other.
    std::string ackFor;
    if (proto::TypeOf(data) == proto::FileAck) ackFor = proto::FidOf(data);
    if (isHandOff(data)) FastUntil = platform::MonotonicMs() + FastPollWindowMs;
    TVLEvent e;
    e.Kind = ekMessage;
    e.Json = std::make_unique<TJson>(std::move(data));
    e.ViaRelay = true;
    Shared->Events.Post(std::move(e));
    if (!ackFor.empty()) {
      std::lock_guard<std::mutex> g(Block->Lock);
      auto it = Block->AckSeen.find(ackFor);
      if (it != Block->AckSeen.end()) it->second = true;
    }
  }
}

void TWanThread::setStatus(const std::string& text) {
  if (text == Status) return;
  Status = text;
  TVLEvent e;
  e.Kind = ekRelayStatus;
  e.Text = text;
  Shared->Events.Post(std::move(e));
}

// ---- file threads ------------------------------------------------------------------------

// One file moving through the relay; frees itself when done.
class TWanFileThread : public TWorkerOf<TLinkHost> {
public:
  TWanFileThread(std::shared_ptr<TLinkHost> host, std::shared_ptr<TRelayBlock> block,
                 const TVLSettings& settings, std::string peerId, const TLinkStream& stream)
      : TWorkerOf(std::move(host)), Block(std::move(block)), Relay(MakeRelay(settings)),
        PeerId(std::move(peerId)), TransferId(stream.TransferId), Path(stream.Path),
        Size(stream.Size), Stream(stream) {
    ++Block->ActiveFiles;
    // A cancel or a stop ends a request under way at once. Looked up at most
    // every 100 ms: the lookup takes the engine's lock.
    Relay->SetCancel([this, last = int64_t(0), seen = false]() mutable {
      const int64_t now = platform::MonotonicMs();
      if (!seen && now - last >= 100) {
        last = now;
        seen = cancelled();
      }
      return seen;
    });
  }
  ~TWanFileThread() override { --Block->ActiveFiles; }

  static constexpr int RetryMs = 2000;
  static constexpr int WaitMs = 500;
  static constexpr int64_t SilenceLimitMs = 120000;
  static constexpr int MaxStalls = 5;
  // An upload refused with 429 (the sender's share of the relay is full) is
  // tried again this often, until none of this transfer's data has gone for
  // QuotaWaitMs: as long as a receiver may stay silent before giving up.
  static constexpr int QuotaRetryMs = 500;
  static constexpr int64_t QuotaWaitMs = SilenceLimitMs;

protected:
  // A stop, a cancel here, or the other end's word that the transfer broke.
  bool cancelled() {
    return Shared->Stopping.load() || Shared->IsCancelled(TransferId) ||
           Shared->IsBroken(TransferId);
  }
  void checkCancel() {
    if (cancelled()) throw std::runtime_error("Cancelled");
  }
  // resumedAt > 0: the stream resumed there (shown with the transfer).
  void reportProgress(int64_t bytes, bool force, int64_t resumedAt = 0);
  // savedAs: where a completed download ended up, when not at Path.
  void reportDone(int64_t bytes, const std::string& errorText, const std::string& savedAs = {},
                  bool lost = false);
  // Sleeps, but wakes early for a stop or a cancel.
  void pause(int ms);
  void sendToPeer(TJson message) { sendVia(*Shared, *Block, PeerId, std::move(message), {}); }

  std::shared_ptr<TRelayBlock> Block;
  std::unique_ptr<TWanRelay> Relay;
  std::string PeerId;
  std::string TransferId;
  std::string Path;
  int64_t Size;
  // As the engine gave it: a resume asked for or checked (Offset, Sha256).
  TLinkStream Stream;
  int64_t LastProgressTick = 0;
};

void TWanFileThread::reportProgress(int64_t bytes, bool force, int64_t resumedAt) {
  const int64_t now = platform::MonotonicMs();
  if (!force && now - LastProgressTick < ProgressIntervalMs) return;
  LastProgressTick = now;
  TVLEvent e;
  e.Kind = ekProgress;
  e.TransferId = TransferId;
  e.Bytes = bytes;
  e.Offset = resumedAt;
  Shared->Events.Post(std::move(e));
}

void TWanFileThread::reportDone(int64_t bytes, const std::string& errorText,
                                const std::string& savedAs, bool lost) {
  TVLEvent e;
  e.Kind = errorText.empty() ? ekCompleted : ekFailed;
  e.TransferId = TransferId;
  e.Bytes = bytes;
  e.Lost = lost && !errorText.empty();
  e.Text = errorText.empty() && savedAs != Path ? savedAs : errorText;
  Shared->Events.Post(std::move(e));
}

void TWanFileThread::pause(int ms) {
  const int64_t end = platform::MonotonicMs() + ms;
  while (!cancelled()) {
    const int64_t left = end - platform::MonotonicMs();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)));
  }
}

// Reads up to length bytes, fewer only at the end of the file.
size_t readFull(platform::TFileStream& file, char* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    const size_t n = file.Read(buffer + got, length - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

class TWanUploadThread : public TWanFileThread {
public:
  using TWanFileThread::TWanFileThread;

protected:
  void Execute() override;

private:
  bool ackSeen() {
    std::lock_guard<std::mutex> g(Block->Lock);
    auto it = Block->AckSeen.find(TransferId);
    return it != Block->AckSeen.end() && it->second;
  }
};

// As large as the relay announced it takes, 256 KiB from an older one.
size_t uploadChunk(const TRelayAnnounced& relay) {
  if (relay.MaxChunk <= 0) return ChunkSize;
  return size_t(std::clamp<int64_t>(relay.MaxChunk, ChunkSize, MaxUploadChunk));
}

void TWanUploadThread::Execute() {
  // From the start: the receiver may acknowledge before our last upload
  // request has returned.
  {
    std::lock_guard<std::mutex> g(Block->Lock);
    Block->AckSeen[TransferId] = false;
  }
  int64_t offset = 0;
  const TRelayAnnounced relay = Block->AnnouncedFor(Relay->Url());
  try {
    // The receiver has the first Offset bytes: when the file still starts
    // with them and the relay takes a transfer that begins there, only the
    // rest goes. Otherwise (a file changed since, an older relay) it goes
    // whole, and the receiver starts over.
    int64_t start = 0;
    if (Stream.Offset > 0 && Stream.Offset < Size && relay.Resume &&
        Shared->PrefixDigest(Path, Stream.Offset) == Stream.Sha256) {
      start = Stream.Offset;
      offset = start;
      reportProgress(offset, true, start);
    }
    checkCancel();
    {
      platform::TFileStream file(Path, platform::TFileStream::fmRead);
      std::vector<char> buffer(uploadChunk(relay));
      // Chunks after the one asked for go out alongside it where the relay takes them.
      TWanUploadPipe pipe(
          *Relay, 1 + std::min(relay.UploadAhead, 2),
          [&file](int64_t at, char* to, size_t length) {
            file.Seek(at);
            return readFull(file, to, length);
          },
          start);
      int stalls = 0;
      bool first = true;
      int64_t movedAt = platform::MonotonicMs();
      while (first || offset < Size) {
        checkCancel();
        if (ackSeen()) break; // the receiver has finished, one way or the other
        file.Seek(offset);
        const size_t n = readFull(file, buffer.data(), buffer.size());
        if (n == 0 && offset < Size) throw std::runtime_error("File became shorter while sending");
        int64_t next = 0;
        try {
          next = pipe.Upload(TransferId, PeerId, Size, offset, buffer.data(), n);
        } catch (const EWanError& e) {
          if (e.HttpStatus == 413 && buffer.size() > ChunkSize) {
            // A web server in front of the relay takes less than announced.
            buffer.resize(ChunkSize);
            continue;
          }
          if (e.HttpStatus == 429 && platform::MonotonicMs() - movedAt < QuotaWaitMs) {
            // Our transfers hold all that one sender may store on the relay
            // (or as many as it takes at once): room comes as their
            // receivers download, so this one waits instead of failing.
            pause(QuotaRetryMs);
            continue;
          }
          ++stalls;
          if (transient(e) && stalls <= MaxStalls) {
            pause(RetryMs);
            continue;
          }
          throw;
        }
        if (next > offset) {
          stalls = 0;
          movedAt = platform::MonotonicMs();
        } else if (++stalls > MaxStalls) {
          throw std::runtime_error("Relay does not accept the data");
        }
        // The relay's count, which may also lie below ours; we go on from it.
        offset = std::max<int64_t>(next, 0);
        first = false;
        reportProgress(offset, false);
      }
      file.Close();
    }
    // The receiver's "fileack" completes the transfer (the engine sees it);
    // without one the sender would show 100% for ever.
    reportProgress(offset, true);
    Relay.reset(); // nothing more to upload: no connection kept while waiting
    const int64_t end = platform::MonotonicMs() + ackWaitMs();
    while (!ackSeen()) {
      checkCancel();
      if (platform::MonotonicMs() >= end)
        throw std::runtime_error("The receiver did not confirm that the file arrived");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const std::exception& ex) {
    // Not the user's cancel but an upload that broke: the receiver keeps
    // what it has for a resume (an older one reads a cancel, as always).
    if (!cancelled()) sendToPeer(proto::BuildLostCancel(TransferId));
    // The relay away or failing (not refusing): retried by itself once the
    // peer is heard again, as a send whose connection broke.
    const auto* wan = dynamic_cast<const EWanError*>(&ex);
    reportDone(offset, ex.what(), {}, wan && transient(*wan) && !cancelled());
  }
  std::lock_guard<std::mutex> g(Block->Lock);
  Block->AckSeen.erase(TransferId);
}

class TWanDownloadThread : public TWanFileThread {
public:
  using TWanFileThread::TWanFileThread;

protected:
  void Execute() override;
};

void TWanDownloadThread::Execute() {
  std::string errorText, savedAs;
  int64_t received = 0;
  // Removes its partial file unless committed, or kept for a resume.
  std::unique_ptr<TReceivedFile> file;
  try {
    // A relay that takes resumed transfers: the partial file of a receive
    // that breaks may stay, and one kept before goes on after its Offset
    // bytes (the relay is asked to begin there too).
    const bool keeps = Stream.Offset > 0 || Block->AnnouncedFor(Relay->Url()).Resume;
    file = keeps ? Shared->CreateKeptFile(Stream, PeerId)
                 : Shared->CreateReceivedFile(TransferId, Path);
    received = keeps ? Stream.Offset : 0;
    int64_t start = received > 0 ? received : -1;
    bool seen = false;
    int64_t lastData = platform::MonotonicMs();
    std::string chunk;
    while (received < Size || !seen) {
      checkCancel();
      if (platform::MonotonicMs() - lastData > SilenceLimitMs)
        throw std::runtime_error(SenderSilent);
      int64_t total = 0, avail = 0;
      bool ok = false;
      chunk.clear();
      try {
        // What is left of the file is all an answer may carry.
        ok = Relay->Download(TransferId, received, chunk, total, avail,
                             std::max<int64_t>(Size - received, 0), start);
      } catch (const EWanStartDiffers& e) {
        // The sender sends it all (an older one, or its file changed): the
        // relay kept every byte, so the file starts over from 0.
        if (e.Start != 0 || seen) throw std::runtime_error(RelayResumedElsewhere);
        file->Restart();
        received = 0;
        start = 0;
        continue;
      } catch (const EWanError& e) {
        if (!transient(e)) throw;
        pause(RetryMs);
        continue;
      }
      if (!ok) {
        if (seen) throw std::runtime_error(RelayExpired);
        pause(WaitMs); // the sender has not begun yet
        continue;
      }
      if (!seen && start > 0) reportProgress(received, true, start);
      seen = true;
      if (total != Size) throw std::runtime_error("Relay reports a different file size");
      if (!chunk.empty()) {
        // Never more than the offer declared, whatever the relay sends.
        const size_t n =
            size_t(std::min<int64_t>(int64_t(chunk.size()), std::max<int64_t>(Size - received, 0)));
        file->Write(chunk.data(), n);
        received += int64_t(n);
        lastData = platform::MonotonicMs();
        reportProgress(received, false);
      } else if (received < Size) {
        pause(WaitMs);
      }
    }
    savedAs = file->Commit();
    file.reset();
  } catch (const std::exception& ex) {
    errorText = ex.what();
    if (errorText.empty()) errorText = "Cannot write " + Path;
    // Data that stopped coming (the sender or the relay went away) or a
    // program that stops keeps what came for a resume; a cancel or any
    // other failure removes the partial file.
    if (file && !Shared->IsCancelled(TransferId) &&
        (Shared->Stopping.load() || Shared->IsBroken(TransferId) || errorText == SenderSilent ||
         errorText == RelayExpired))
      file->KeepPart();
    file.reset();
  }
  // The relay may drop its copy even after a cancel: these requests run
  // under their own limits.
  Relay->SetCancel(nullptr);
  if (Shared->Stopping.load() && !Shared->IsCancelled(TransferId) &&
      !Shared->IsBroken(TransferId)) {
    // The program stops: the polling thread has already sent its last, so
    // the sender hears the end on this connection, at once instead of after
    // its wait for a confirmation. A relay that does not answer is not asked
    // to drop the data either (it expires), so the stop waits one time-out
    // at most.
    const TJson word = errorText.empty() ? proto::BuildFileAck(TransferId, true)
                                         : proto::BuildLostCancel(TransferId);
    bool answered = true;
    try {
      Relay->Send(PeerId, word);
    } catch (const EWanError& e) {
      answered = e.HttpStatus != 0;
    } catch (...) {
    }
    if (answered) {
      try {
        Relay->FileDone(TransferId);
      } catch (...) {
      }
    }
    reportDone(received, errorText, savedAs);
    return;
  }
  try {
    Relay->FileDone(TransferId);
  } catch (...) {
  }
  if (!cancelled()) sendToPeer(proto::BuildFileAck(TransferId, errorText.empty(), errorText));
  reportDone(received, errorText, savedAs);
}

} // namespace

std::vector<TJson> TakeRelayMessages(TJson& answer, int64_t& lastSeq) {
  std::vector<TJson> out;
  auto msgs = answer.find(proto::key::Msgs);
  if (msgs == answer.end()) return out;
  if (msgs->is_array()) {
    for (TJson& m : *msgs) {
      if (!m.is_object()) continue;
      const int64_t seq = JsonInt(m, proto::key::Seq, 0);
      if (seq <= lastSeq) continue; // delivered before
      lastSeq = seq;
      auto data = m.find(proto::key::Data);
      if (data == m.end() || !data->is_object()) continue;
      out.push_back(std::move(*data));
    }
  }
  answer.erase(proto::key::Msgs);
  return out;
}

// ---- the link (owner's thread, unless said otherwise) --------------------------------------

TRelayLink::TRelayLink(std::shared_ptr<TLinkHost> host, const TVLSettings& settings)
    : Host(std::move(host)), Block(std::make_shared<TRelayBlock>()), Config(settings) {}

TRelayLink::~TRelayLink() {
  Stop();
}

void TRelayLink::Send(const TLinkPeer& peer, const TJson& message, const std::string& transferId) {
  sendVia(*Host, *Block, peer.Id, message, transferId);
}

bool TRelayLink::startFileThread(bool upload, const TLinkPeer& peer, const TLinkStream& stream) {
  try {
    if (upload)
      TVLThread::StartFree(
          std::make_unique<TWanUploadThread>(Host, Block, Config, peer.Id, stream));
    else
      TVLThread::StartFree(
          std::make_unique<TWanDownloadThread>(Host, Block, Config, peer.Id, stream));
    return true;
  } catch (const std::exception& ex) {
    // No relay client or no thread: the transfer fails with the reason.
    TVLEvent e;
    e.Kind = ekFailed;
    e.PeerId = peer.Id;
    e.TransferId = stream.TransferId;
    e.Text = ex.what();
    Host->Events.Post(std::move(e));
    return false;
  }
}

bool TRelayLink::Resumes() const {
  return Block->AnnouncedFor(NormalizeRelayUrl(Config.RelayServer)).Resume;
}

void TRelayLink::StartReceive(const TLinkPeer& peer, const TLinkStream& stream) {
  // A download that never started gives its save path back at once (a
  // running one does when its loop ends).
  if (!startFileThread(false, peer, stream)) Host->ReleasePath(stream.TransferId);
}

void TRelayLink::StartSend(const TLinkPeer& peer, const TLinkStream& stream) {
  startFileThread(true, peer, stream);
}

void TRelayLink::Start() {
  if (Thread) return;
  // libcurl is loaded and started here, on the owner's thread, before the
  // first relay thread: a copy without the relay never loads it.
  WanGlobalInit();
  auto thread = std::make_unique<TWanThread>(Host, Block, Config);
  {
    std::lock_guard<std::mutex> g(Block->Lock);
    Block->Running = true;
  }
  try {
    thread->Start();
  } catch (...) {
    std::lock_guard<std::mutex> g(Block->Lock);
    Block->Running = false;
    throw;
  }
  Thread = std::move(thread);
}

void TRelayLink::Stop() {
  {
    std::lock_guard<std::mutex> g(Block->Lock);
    Block->Running = false;
  }
  std::unique_ptr<TVLThread> thread = std::move(Thread);
  if (!thread) return;
  thread->Terminate();
  Block->Wake();
  thread->WaitFor();
}

void TRelayLink::Wake() {
  std::shared_ptr<TWanWaker> waker;
  {
    std::lock_guard<std::mutex> g(Block->Lock);
    if (!Block->Running) return;
    Block->WakeFlag = true;
    waker = Block->RelayWaker;
  }
  Block->Notify(waker);
}

void TRelayLink::SetPresence(std::string presence) {
  std::lock_guard<std::mutex> g(Block->Lock);
  Block->Presence = std::move(presence);
}

std::string TRelayLink::Presence() const {
  std::lock_guard<std::mutex> g(Block->Lock);
  return Block->Presence;
}
