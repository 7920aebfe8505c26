// LAN file transfer: offers and answers as ordinary messages, the data on a
// connection of its own. The transfer table lives on the owner's thread; the
// two data loops run on connection threads and report through events.

#include "core/vlcore.h"
#include "core/vlthread.h"
#include "platform/platform.h"

#include <chrono>
#include <functional>
#include <thread>
#include <stdexcept>
#include <vector>

// ---- names ----------------------------------------------------------------------------

std::string BareFileName(const std::string& offered) {
  std::string name = offered;
  for (char& c : name)
    if (c == '\\') c = '/';
  const size_t cut = name.find_last_of("/\\:");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  // A NUL would end the name early at the system call; keep it visible
  // instead of letting it pick a different file name than the one shown.
  for (char& c : name)
    if (c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "file";
  return name;
}

std::string UniqueDownloadPath(const std::string& folder, const std::string& fileName) {
  std::string dir = folder;
  const char sep = platform::PathSeparator();
  if (!dir.empty() && dir.back() != '/' && dir.back() != sep) dir += sep;
  // Whatever the caller passes, only a bare name is joined to the folder.
  const std::string name = BareFileName(fileName);
  std::string path = dir + name;
  if (!platform::FileExists(path) && !platform::DirectoryExists(path)) return path;

  const size_t dot = name.find_last_of('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 1;; ++n) {
    path = dir + base + " (" + std::to_string(n) + ")" + ext;
    if (!platform::FileExists(path) && !platform::DirectoryExists(path)) return path;
  }
}

// ---- user operations (owner's thread) --------------------------------------------------

TTransfer* TVLMessenger::OfferFile(const std::string& peerId, const std::string& path) {
  TPeer* peer = FindPeer(peerId);
  if (!peer || !platform::FileExists(path)) return nullptr;

  auto t = std::make_unique<TTransfer>();
  t->Id = NewId();
  t->PeerId = peer->Id;
  t->PeerName = peer->Name;
  const size_t cut = path.find_last_of(platform::PathSeparator() == '\\' ? "\\/:" : "/");
  t->FileName = cut == std::string::npos ? path : path.substr(cut + 1);
  t->LocalPath = path;
  t->Size = std::max<int64_t>(platform::FileSize(path), 0);
  t->Direction = tdSend;
  t->State = tsWaiting;
  t->ViaRelay = peer->Origin == poRelay;
  TransferList.push_back(std::move(t));
  TTransfer& tr = *TransferList.back();

  TJson offer = BuildMessage("fileoffer");
  offer["fid"] = tr.Id;
  offer["file"] = tr.FileName;
  offer["size"] = tr.Size;
  sendToPeer(*peer, offer, tr.Id, {});
  transferChanged(tr);
  return &tr;
}

void TVLMessenger::AcceptTransfer(TTransfer& t, const std::string& savePath) {
  if (t.Direction != tdReceive || t.State != tsWaiting) return;
  TPeer* peer = FindPeer(t.PeerId);
  if (!peer) return;
  t.LocalPath = savePath;
  t.State = tsActive;
  if (!t.ViaRelay) {
    std::lock_guard<std::mutex> g(SharedState->Lock);
    SharedState->AcceptedFiles[t.Id] = savePath;
  } else {
    // Waiting before the sender hears the answer, so no data sits unread.
    startFileThread(t, false);
  }
  TJson accept = BuildMessage("fileaccept");
  accept["fid"] = t.Id;
  sendToPeer(*peer, accept, t.Id, {});
  transferChanged(t);
}

void TVLMessenger::DeclineTransfer(TTransfer& t) {
  if (t.Direction != tdReceive || t.State != tsWaiting) return;
  t.State = tsDeclined;
  if (TPeer* peer = FindPeer(t.PeerId)) {
    TJson decline = BuildMessage("filedecline");
    decline["fid"] = t.Id;
    sendToPeer(*peer, decline, {}, {});
  }
  transferChanged(t);
}

void TVLMessenger::CancelTransfer(TTransfer& t) {
  if (t.Finished()) return;
  if (t.Direction == tdReceive && t.State == tsWaiting) {
    DeclineTransfer(t);
    return;
  }
  {
    std::lock_guard<std::mutex> g(SharedState->Lock);
    SharedState->CancelledIds.insert(t.Id);
    SharedState->AcceptedFiles.erase(t.Id);
  }
  t.State = tsCancelled;
  if (TPeer* peer = FindPeer(t.PeerId)) {
    TJson cancel = BuildMessage("filecancel");
    cancel["fid"] = t.Id;
    sendToPeer(*peer, cancel, {}, {});
  }
  transferChanged(t);
}

std::string TVLMessenger::TakeAcceptedPath(const std::string& transferId) {
  return SharedState->TakeAcceptedPath(transferId);
}

std::string TVLShared::TakeAcceptedPath(const std::string& transferId) {
  std::lock_guard<std::mutex> g(Lock);
  auto it = AcceptedFiles.find(transferId);
  if (it == AcceptedFiles.end()) return {};
  std::string path = std::move(it->second);
  AcceptedFiles.erase(it);
  return path;
}

bool TVLShared::IsCancelled(const std::string& transferId) {
  std::lock_guard<std::mutex> g(Lock);
  return CancelledIds.count(transferId) != 0;
}

void TVLMessenger::transferChanged(TTransfer& t) {
  if (OnTransferChanged) OnTransferChanged(t);
}

// ---- incoming file messages (owner's thread) -----------------------------------------

namespace {
// What a data loop reports when the other side ended the stream.
bool isBrokenStreamText(const std::string& text) {
  return text == "Connection lost" || text == "Connection lost (receiver cancelled?)" ||
         text == "Receiver did not confirm the file";
}
} // namespace

void TVLMessenger::handleFileMessage(const std::string& type, const TJson& json, TPeer& peer, bool viaRelay) {
  if (type == "fileoffer") {
    const std::string fid = JsonStr(json, "fid");
    if (fid.empty() || FindTransfer(fid)) return;
    auto t = std::make_unique<TTransfer>();
    t->Id = fid;
    t->PeerId = peer.Id;
    t->PeerName = peer.Name;
    t->FileName = BareFileName(JsonStr(json, "file", "file"));
    t->Size = JsonInt(json, "size", 0);
    t->Direction = tdReceive;
    t->State = tsWaiting;
    t->ViaRelay = viaRelay;
    TransferList.push_back(std::move(t));
    TTransfer& tr = *TransferList.back();
    transferChanged(tr);
    // The table may have changed in the callback; look the offer up again.
    if (TTransfer* again = FindTransfer(fid); again && OnFileOffer) OnFileOffer(*again);
    return;
  }

  TTransfer* t = FindTransfer(JsonStr(json, "fid"));
  // Only the transfer's own peer may answer, and only while it runs.
  if (!t || t->PeerId != peer.Id) return;
  if (t->Finished()) {
    // A cancel at the other end usually breaks the data connection first;
    // its "filecancel" then tells what the broken connection meant.
    if (type == "filecancel" && t->State == tsFailed && isBrokenStreamText(t->Error)) {
      t->State = tsCancelled;
      t->Error.clear();
      transferChanged(*t);
    }
    return;
  }

  if (type == "fileaccept") {
    if (t->Direction != tdSend || t->State != tsWaiting) return;
    t->State = tsActive;
    if (!t->ViaRelay) {
      TJson data = BuildMessage("filedata");
      data["fid"] = t->Id;
      data["size"] = t->Size;
      sendToPeer(peer, data, t->Id, t->LocalPath);
    } else {
      startFileThread(*t, true);
    }
    transferChanged(*t);
  } else if (type == "filedecline") {
    t->State = tsDeclined;
    transferChanged(*t);
  } else if (type == "filecancel") {
    t->State = tsCancelled;
    {
      std::lock_guard<std::mutex> g(SharedState->Lock);
      SharedState->CancelledIds.insert(t->Id);
    }
    transferChanged(*t);
  } else if (type == "fileack") {
    // On the LAN the acknowledgement comes on the data connection.
    if (!t->ViaRelay || t->Direction != tdSend) return;
    if (JsonBool(json, "ok", false)) {
      t->State = tsCompleted;
      t->Done = t->Size;
    } else {
      t->State = tsFailed;
      t->Error = JsonStr(json, "error", "Receiver could not save the file");
    }
    transferChanged(*t);
  }
}

void TVLMessenger::handleTransferEvent(const TVLEvent& e) {
  TTransfer* t = FindTransfer(e.TransferId);
  if (!t) return;
  // A late failure (the "Cancelled" of a loop that saw the cancel) leaves a
  // finished transfer as it is; a completion that raced with a cancel wins.
  if (t->Finished() && e.Kind != ekCompleted) return;
  t->Done = e.Bytes;
  if (e.Kind == ekProgress) {
    t->State = tsActive;
  } else if (e.Kind == ekCompleted) {
    t->State = tsCompleted;
  } else {
    t->State = tsFailed;
    t->Error = e.Text;
  }
  transferChanged(*t);
}

// ---- data loops (connection threads) ------------------------------------------------

namespace {

void postProgress(TVLShared& shared, TVLEventKind kind, const std::string& fid, int64_t bytes,
                  const std::string& text = {}) {
  TVLEvent e;
  e.Kind = kind;
  e.TransferId = fid;
  e.Bytes = bytes;
  e.Text = text;
  shared.PostEvent(std::move(e));
}

// Throws with the text the user sees.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// A cancel at the other end breaks the stream a moment before its
// "filecancel" arrives on a connection of its own. Waiting that moment lets
// the loop report the cancel instead of a lost connection.
constexpr int64_t CancelGraceMs = 1000;
bool cancelArrives(TVLShared& shared, const std::string& fid) {
  const int64_t end = platform::MonotonicMs() + CancelGraceMs;
  for (;;) {
    if (shared.Stopping.load() || shared.IsCancelled(fid)) return true;
    if (platform::MonotonicMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

} // namespace

void SendFileData(TVLShared& shared, TSocket socket, const std::string& fid, const std::string& path,
                  int64_t& sent) {
  sent = 0;
  {
    platform::TFileStream file(path, platform::TFileStream::fmRead);
    std::vector<char> buffer(FileChunkSize);
    int64_t lastProgress = platform::MonotonicMs();
    const std::function<bool()> cancelled = [&] { return shared.Stopping.load() || shared.IsCancelled(fid); };
    for (;;) {
      if (cancelled()) fail("Cancelled");
      const size_t n = file.Read(buffer.data(), buffer.size());
      if (n == 0) break;
      // A cancel also ends a wait for a receiver that stopped reading.
      if (!SendAll(socket, buffer.data(), n, TVLMessenger::FrameTimeoutMs, cancelled)) {
        if (cancelled() || cancelArrives(shared, fid)) fail("Cancelled");
        fail("Connection lost (receiver cancelled?)");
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
  if (!ack || !JsonBool(*ack, "ok", false)) {
    if (cancelArrives(shared, fid)) fail("Cancelled");
    fail("Receiver did not confirm the file");
  }
  postProgress(shared, ekCompleted, fid, sent);
}

void ReceiveFileData(TVLShared& shared, TSocket socket, const TJson& frame) {
  const std::string fid = JsonStr(frame, "fid");
  const int64_t size = JsonInt(frame, "size", 0);
  // Each acceptance serves one stream; anything else is closed unanswered.
  const std::string path = fid.empty() ? std::string() : shared.TakeAcceptedPath(fid);
  if (path.empty()) return;

  std::string error;
  int64_t received = 0;
  bool opened = false;
  try {
    platform::TFileStream file(path, platform::TFileStream::fmCreate);
    opened = true;
    std::vector<char> buffer(FileChunkSize);
    int64_t lastProgress = platform::MonotonicMs();
    // A cancel also ends a wait for a sender that went quiet.
    const std::function<bool()> cancelled = [&] { return shared.Stopping.load() || shared.IsCancelled(fid); };
    while (received < size) {
      if (cancelled()) fail("Cancelled");
      const size_t n = size_t(std::min<int64_t>(int64_t(FileChunkSize), size - received));
      if (!RecvAll(socket, buffer.data(), n, TVLMessenger::FrameTimeoutMs, cancelled)) {
        if (cancelled() || cancelArrives(shared, fid)) fail("Cancelled");
        fail("Connection lost");
      }
      file.Write(buffer.data(), n);
      received += int64_t(n);
      const int64_t now = platform::MonotonicMs();
      if (now - lastProgress >= ProgressIntervalMs) {
        lastProgress = now;
        postProgress(shared, ekProgress, fid, received);
      }
    }
    file.Close();
  } catch (const std::exception& ex) {
    error = ex.what();
    if (error.empty()) error = "Cannot write " + path;
  }

  TJson ack = TJson::object();
  ack["type"] = "fileack";
  ack["fid"] = fid;
  ack["ok"] = error.empty();
  (void)SendFrame(socket, ack);

  if (error.empty()) {
    postProgress(shared, ekCompleted, fid, received);
  } else {
    // Only a file this loop created is removed: when creating failed, what
    // sits at the path is somebody else's.
    if (opened) platform::RemoveFile(path);
    postProgress(shared, ekFailed, fid, received, error);
  }
}
