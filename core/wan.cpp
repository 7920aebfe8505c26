// The engine's side of the Internet relay: the polling thread, the queue it
// sends from, merging the relay's user list into the peer table, and the
// two threads that move file data through the relay.

#include "core/savefile.h"
#include "core/vlcore.h"
#include "core/vlthread.h"
#include "platform/platform.h"
#include "relay/vlwan.h"
#include "storage/vlsettings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace {
constexpr int PollIntervalMs = 2000;
// While a hand-off or a relay transfer is under way, the other side's next
// message is awaited at this pace instead of the 2 s one.
constexpr int FastPollMs = 150;
constexpr int64_t FastPollWindowMs = 10000;
// The largest upload taken from a relay's "max_chunk".
constexpr int64_t MaxUploadChunk = 16 << 20;
const char* const NotConnected = "Internet relay is not connected";
const char* const KeyUnreadable =
    "Relay: the stored relay key could not be read; enter it again in Settings";

// Relay file threads of this process that are running.
std::atomic<int> ActiveRelayFiles{0};

// The "max_chunk" each relay (by endpoint URL) announced in its last poll answer.
std::mutex AnnouncedLock;
std::map<std::string, int64_t> AnnouncedChunk;

void announceChunk(const std::string& url, const TJson& answer) {
  auto it = answer.find("max_chunk");
  const int64_t value = it != answer.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  std::lock_guard<std::mutex> g(AnnouncedLock);
  if (value > 0)
    AnnouncedChunk[url] = value;
  else
    AnnouncedChunk.erase(url); // an older service: the default size
}

size_t uploadChunkFor(const std::string& url) {
  std::lock_guard<std::mutex> g(AnnouncedLock);
  auto it = AnnouncedChunk.find(url);
  if (it == AnnouncedChunk.end()) return TWanFileThread::ChunkSize;
  return size_t(std::clamp<int64_t>(it->second, TWanFileThread::ChunkSize, MaxUploadChunk));
}

bool isHandOff(const TJson& message) {
  const std::string type = JsonStr(message, "type");
  return type == "fileoffer" || type == "fileaccept";
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
} // namespace

// ---- shared block ----------------------------------------------------------------------

std::string TVLShared::GetRelayPresence() {
  std::lock_guard<std::mutex> g(Lock);
  return RelayPresence;
}

void TVLShared::WakeRelay() {
  {
    std::lock_guard<std::mutex> g(RelayWakeLock);
    RelayWakeFlag = true;
  }
  RelayWakeSignal.notify_all();
}

void TVLShared::SendViaRelay(const std::string& peerId, TJson message,
                             const std::string& transferId) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(Lock);
    if (RelayRunning) {
      {
        std::lock_guard<std::mutex> q(RelayQueueLock);
        RelayQueue.push_back(TWanOut{peerId, transferId, std::move(message)});
      }
      WakeRelay();
      queued = true;
    }
  }
  if (queued) return;
  TVLEvent e;
  e.Kind = transferId.empty() ? ekUndelivered : ekFailed;
  e.PeerId = peerId;
  e.TransferId = transferId;
  e.Text = NotConnected;
  PostEvent(std::move(e));
}

// ---- engine (owner's thread) -------------------------------------------------------------

void TVLMessenger::StartRelay() {
  if (!IsRunning || RelayThread || !Config.RelayEnabled || trimmed(Config.RelayServer).empty())
    return;
  // Sealed credentials are opened only now: a run without the relay never
  // loads libcrypto nor reads the key store.
  try {
    Config.OpenCredentials();
  } catch (const std::exception& e) {
    RelayStatusText = e.what();
    if (OnRelayStatus) OnRelayStatus();
    return;
  }
  // Credentials that no longer unseal are gone; the relay stays off until
  // the user enters the key again.
  if (Config.RelayKeyUnreadable && Config.RelayKey.empty()) {
    RelayStatusText = KeyUnreadable;
    if (OnRelayStatus) OnRelayStatus();
    return;
  }
  UpdateRelayPresence();
  RelayStatusText = "Connecting";
  try {
    // libcurl is loaded and started here, on the owner's thread, before the
    // first relay thread: a copy without the relay never loads it.
    WanGlobalInit();
    auto thread = std::make_unique<TWanThread>(SharedState, Config);
    {
      std::lock_guard<std::mutex> g(SharedState->Lock);
      SharedState->RelayRunning = true;
    }
    RelayThread = std::move(thread);
    RelayThread->Start();
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> g(SharedState->Lock);
      SharedState->RelayRunning = false;
    }
    RelayThread.reset();
    RelayStatusText = e.what();
  }
  if (OnRelayStatus) OnRelayStatus();
}

void TVLMessenger::StopRelay() {
  std::unique_ptr<TWanThread> thread;
  {
    std::lock_guard<std::mutex> g(SharedState->Lock);
    SharedState->RelayRunning = false;
    thread = std::move(RelayThread);
  }
  if (!thread) return;
  // Not under Lock: the thread's last sends and its presence read need it.
  thread->Terminate();
  thread->Wake();
  thread->WaitFor();
  thread.reset();
  RelayStatusText.clear();

  bool any = false;
  for (auto& p : PeerList) {
    if (p->Online && p->Origin == poRelay) {
      p->Online = false;
      any = true;
      if (OnPeerChanged) OnPeerChanged(*p);
    }
  }
  if (any && OnPeersChanged) OnPeersChanged();
  if (OnRelayStatus) OnRelayStatus();
}

void TVLMessenger::RestartRelay() {
  StopRelay();
  StartRelay();
}

void TVLMessenger::SendViaRelay(const std::string& peerId, const TJson& message,
                                const std::string& transferId) {
  SharedState->SendViaRelay(peerId, message, transferId);
}

void TVLMessenger::ApplyRelayPeers(const TJson& answer) {
  if (!RelayThread) return; // a late answer after StopRelay
  std::set<std::string> listed;
  auto it = answer.find("peers");
  if (it != answer.end() && it->is_array()) {
    for (const TJson& p : *it) {
      if (!p.is_object() || JsonInt(p, "status", 0) == StatusInvisible) continue;
      const std::string id = JsonStr(p, "id");
      listed.insert(id);
      UpdatePeer(id, p, {}, poRelay);
    }
  }
  bool any = false;
  for (auto& p : PeerList) {
    if (p->Online && p->Origin == poRelay && !listed.count(p->Id)) {
      p->Online = false;
      any = true;
      if (OnPeerChanged) OnPeerChanged(*p);
    }
  }
  if (any && OnPeersChanged) OnPeersChanged();
}

void TVLMessenger::startFileThread(TTransfer& t, bool upload) {
  try {
    if (upload)
      TVLThread::StartFree(std::make_unique<TWanUploadThread>(SharedState, Config, t.PeerId, t.Id,
                                                              t.LocalPath, t.Size));
    else
      TVLThread::StartFree(std::make_unique<TWanDownloadThread>(SharedState, Config, t.PeerId, t.Id,
                                                                t.LocalPath, t.Size));
  } catch (const std::exception& ex) {
    // A download that never started gives its save path back at once (a
    // running one does when its loop ends).
    if (!upload) SharedState->ReleasePath(t.Id);
    TVLEvent e;
    e.Kind = ekFailed;
    e.PeerId = t.PeerId;
    e.TransferId = t.Id;
    e.Text = ex.what();
    PostEvent(std::move(e));
  }
}

// ---- polling thread ------------------------------------------------------------------------

TWanThread::TWanThread(std::shared_ptr<TVLShared> shared, const TVLSettings& settings)
    : TVLThread(std::move(shared)), Relay(MakeRelay(settings)) {
  // A stop ends the request under way at once; the last sends and "depart"
  // after the loop run under their own limits.
  Relay->SetCancel([this] { return Terminated() && !Ending; });
}

TWanThread::~TWanThread() = default;

void TWanThread::Execute() {
  try {
    while (!Terminated()) {
      sendQueued();
      try {
        poll();
        setStatus("Connected");
      } catch (const std::exception& e) {
        setStatus(e.what());
      }
      const bool fast = ActiveRelayFiles.load() > 0 || platform::MonotonicMs() < FastUntil;
      if (!Terminated()) waitWake(fast ? FastPollMs : PollIntervalMs);
    }
    // A relay that was stuck when the stop came is not asked again.
    if (Relay->Stopped()) return;
    Ending = true;
    sendQueued();
  } catch (...) {
  }
  // Only a copy the relay has seen says goodbye.
  if (Status == "Connected" && !Relay->Stopped()) {
    try {
      Relay->Depart();
    } catch (...) {
    }
  }
}

void TWanThread::waitWake(int timeoutMs) {
  std::unique_lock<std::mutex> g(Shared->RelayWakeLock);
  Shared->RelayWakeSignal.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                   [this] { return Shared->RelayWakeFlag; });
  Shared->RelayWakeFlag = false;
}

void TWanThread::sendQueued() {
  std::deque<TWanOut> items;
  {
    std::lock_guard<std::mutex> g(Shared->RelayQueueLock);
    items.swap(Shared->RelayQueue);
  }
  std::deque<TWanOut> again;
  for (TWanOut& item : items) {
    try {
      Relay->Send(item.PeerId, item.Data);
      if (isHandOff(item.Data)) FastUntil = platform::MonotonicMs() + FastPollWindowMs;
    } catch (const std::exception& ex) {
      // A receiver's "fileack" is what ends the sender's transfer, so it is
      // kept while the relay cannot be reached; everything else is reported
      // and not retried. The rest still go.
      const auto* wan = dynamic_cast<const EWanError*>(&ex);
      if (wan && (wan->HttpStatus == 0 || wan->HttpStatus >= 500) && !Terminated() &&
          JsonStr(item.Data, "type") == "fileack") {
        const int64_t now = platform::MonotonicMs();
        if (item.RetryUntilMs == 0) item.RetryUntilMs = now + TWanFileThread::ackWaitMs();
        if (now < item.RetryUntilMs) {
          again.push_back(std::move(item));
          continue;
        }
      }
      TVLEvent e;
      e.Kind = item.TransferId.empty() ? ekUndelivered : ekFailed;
      e.PeerId = item.PeerId;
      e.TransferId = item.TransferId;
      e.Text = ex.what();
      Shared->PostEvent(std::move(e));
    }
  }
  if (!again.empty()) {
    // Before anything queued meanwhile, in their old order; tried at the
    // next cycle.
    std::lock_guard<std::mutex> g(Shared->RelayQueueLock);
    Shared->RelayQueue.insert(Shared->RelayQueue.begin(), std::make_move_iterator(again.begin()),
                              std::make_move_iterator(again.end()));
  }
}

std::vector<TJson> TakeRelayMessages(TJson& answer, int64_t& lastSeq) {
  std::vector<TJson> out;
  auto msgs = answer.find("msgs");
  if (msgs == answer.end()) return out;
  if (msgs->is_array()) {
    for (TJson& m : *msgs) {
      if (!m.is_object()) continue;
      const int64_t seq = JsonInt(m, "seq", 0);
      if (seq <= lastSeq) continue; // delivered before
      lastSeq = seq;
      auto data = m.find("data");
      if (data == m.end() || !data->is_object()) continue;
      out.push_back(std::move(*data));
    }
  }
  answer.erase("msgs");
  return out;
}

void TWanThread::poll() {
  TJson presence;
  if (!ParseJsonObject(Shared->GetRelayPresence(), presence)) presence = TJson::object();
  TJson answer = Relay->Poll(presence, LastSeq);
  announceChunk(Relay->Url(), answer);

  for (TJson& data : TakeRelayMessages(answer, LastSeq)) {
    // An upload waiting for this acknowledgement may end; the engine takes
    // the message itself as from any other.
    std::string ackFor;
    if (JsonStr(data, "type") == "fileack") ackFor = JsonStr(data, "fid");
    if (isHandOff(data)) FastUntil = platform::MonotonicMs() + FastPollWindowMs;
    TVLEvent e;
    e.Kind = ekMessage;
    e.Json = std::make_unique<TJson>(std::move(data));
    e.ViaRelay = true;
    Shared->PostEvent(std::move(e));
    if (!ackFor.empty()) {
      std::lock_guard<std::mutex> g(Shared->Lock);
      auto it = Shared->RelayAckSeen.find(ackFor);
      if (it != Shared->RelayAckSeen.end()) it->second = true;
    }
  }
  TVLEvent e;
  e.Kind = ekRelayPeers;
  e.Json = std::make_unique<TJson>(std::move(answer));
  Shared->PostEvent(std::move(e));
}

void TWanThread::setStatus(const std::string& text) {
  if (text == Status) return;
  Status = text;
  TVLEvent e;
  e.Kind = ekRelayStatus;
  e.Text = text;
  Shared->PostEvent(std::move(e));
}

// ---- file threads ------------------------------------------------------------------------

TWanFileThread::TWanFileThread(std::shared_ptr<TVLShared> shared, const TVLSettings& settings,
                               std::string peerId, std::string transferId, std::string path,
                               int64_t size)
    : TVLThread(std::move(shared)), Relay(MakeRelay(settings)), PeerId(std::move(peerId)),
      TransferId(std::move(transferId)), Path(std::move(path)), Size(size) {
  ++ActiveRelayFiles;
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

int64_t TWanFileThread::ackWaitMs() {
  static const int64_t ms = [] {
    const std::string text = platform::GetEnv("VELMORA_RELAY_ACK_WAIT_MS");
    char* end = nullptr;
    const long long v = text.empty() ? -1 : std::strtoll(text.c_str(), &end, 10);
    return v > 0 && end && *end == '\0' ? int64_t(v) : AckWaitMs;
  }();
  return ms;
}

TWanFileThread::~TWanFileThread() {
  --ActiveRelayFiles;
}

bool TWanFileThread::cancelled() {
  return Shared->Stopping.load() || Shared->IsCancelled(TransferId);
}

void TWanFileThread::checkCancel() {
  if (cancelled()) throw std::runtime_error("Cancelled");
}

void TWanFileThread::reportProgress(int64_t bytes, bool force) {
  const int64_t now = platform::MonotonicMs();
  if (!force && now - LastProgressTick < ProgressIntervalMs) return;
  LastProgressTick = now;
  TVLEvent e;
  e.Kind = ekProgress;
  e.TransferId = TransferId;
  e.Bytes = bytes;
  Shared->PostEvent(std::move(e));
}

void TWanFileThread::reportDone(int64_t bytes, const std::string& errorText,
                                const std::string& savedAs) {
  TVLEvent e;
  e.Kind = errorText.empty() ? ekCompleted : ekFailed;
  e.TransferId = TransferId;
  e.Bytes = bytes;
  e.Text = errorText.empty() && savedAs != Path ? savedAs : errorText;
  Shared->PostEvent(std::move(e));
}

void TWanFileThread::pause(int ms) {
  const int64_t end = platform::MonotonicMs() + ms;
  while (!cancelled()) {
    const int64_t left = end - platform::MonotonicMs();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)));
  }
}

namespace {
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

bool transient(const EWanError& e) {
  return e.HttpStatus == 0 || e.HttpStatus >= 500;
}
} // namespace

void TWanUploadThread::Execute() {
  // From the start: the receiver may acknowledge before our last upload
  // request has returned.
  {
    std::lock_guard<std::mutex> g(Shared->Lock);
    Shared->RelayAckSeen[TransferId] = false;
  }
  const auto ackSeen = [this] {
    std::lock_guard<std::mutex> g(Shared->Lock);
    auto it = Shared->RelayAckSeen.find(TransferId);
    return it != Shared->RelayAckSeen.end() && it->second;
  };
  int64_t offset = 0;
  try {
    {
      platform::TFileStream file(Path, platform::TFileStream::fmRead);
      // As large as the relay announced it takes, 256 KiB from an older one.
      std::vector<char> buffer(uploadChunkFor(Relay->Url()));
      int stalls = 0;
      bool first = true;
      while (first || offset < Size) {
        checkCancel();
        if (ackSeen()) break; // the receiver has finished, one way or the other
        file.Seek(offset);
        const size_t n = readFull(file, buffer.data(), buffer.size());
        if (n == 0 && offset < Size) throw std::runtime_error("File became shorter while sending");
        int64_t next = 0;
        try {
          next = Relay->Upload(TransferId, PeerId, Size, offset, buffer.data(), n);
        } catch (const EWanError& e) {
          if (e.HttpStatus == 413 && buffer.size() > ChunkSize) {
            // A web server in front of the relay takes less than announced.
            buffer.resize(ChunkSize);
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
    if (!cancelled()) {
      TJson cancel = TJson::object();
      cancel["type"] = "filecancel";
      cancel["fid"] = TransferId;
      Shared->SendViaRelay(PeerId, std::move(cancel), {});
    }
    reportDone(offset, ex.what());
  }
  std::lock_guard<std::mutex> g(Shared->Lock);
  Shared->RelayAckSeen.erase(TransferId);
}

void TWanDownloadThread::Execute() {
  std::string errorText, savedAs;
  int64_t received = 0;
  try {
    TSaveFile file(*Shared, TransferId, Path); // removes its partial file unless committed
    bool seen = false;
    int64_t lastData = platform::MonotonicMs();
    std::string chunk;
    while (received < Size || !seen) {
      checkCancel();
      if (platform::MonotonicMs() - lastData > SilenceLimitMs)
        throw std::runtime_error("The sender stopped sending");
      int64_t total = 0, avail = 0;
      bool ok = false;
      chunk.clear();
      try {
        // What is left of the file is all an answer may carry.
        ok = Relay->Download(TransferId, received, chunk, total, avail,
                             std::max<int64_t>(Size - received, 0));
      } catch (const EWanError& e) {
        if (!transient(e)) throw;
        pause(RetryMs);
        continue;
      }
      if (!ok) {
        if (seen) throw std::runtime_error("Transfer was cancelled or expired on the relay");
        pause(WaitMs); // the sender has not begun yet
        continue;
      }
      seen = true;
      if (total != Size) throw std::runtime_error("Relay reports a different file size");
      if (!chunk.empty()) {
        // Never more than the offer declared, whatever the relay sends.
        const size_t n =
            size_t(std::min<int64_t>(int64_t(chunk.size()), std::max<int64_t>(Size - received, 0)));
        file.Write(chunk.data(), n);
        received += int64_t(n);
        lastData = platform::MonotonicMs();
        reportProgress(received, false);
      } else if (received < Size) {
        pause(WaitMs);
      }
    }
    savedAs = file.Commit();
  } catch (const std::exception& ex) {
    errorText = ex.what();
    if (errorText.empty()) errorText = "Cannot write " + Path;
  }
  // The relay may drop its copy even after a cancel: this request runs under
  // its own limits.
  Relay->SetCancel(nullptr);
  try {
    Relay->FileDone(TransferId);
  } catch (...) {
  }
  if (!cancelled()) {
    TJson ack = TJson::object();
    ack["type"] = "fileack";
    ack["fid"] = TransferId;
    ack["ok"] = errorText.empty();
    if (!errorText.empty()) ack["error"] = errorText;
    Shared->SendViaRelay(PeerId, std::move(ack), {});
  }
  reportDone(received, errorText, savedAs);
}
