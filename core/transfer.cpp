// File transfer: offers and answers as ordinary messages, the data through
// the peer's link (TLink::StartReceive and StartSend), which reports through
// events. The rules of the table are TTransferTable's (core/transfertable.h);
// the engine sends what it decides.

#include "core/savefile.h"
#include "core/vlcore.h"
#include "platform/platform.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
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

namespace {

bool isSeparator(char c) {
  return c == '/' || c == platform::PathSeparator();
}

} // namespace

bool SamePath(const std::string& a, const std::string& b) {
#ifdef _WIN32
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y && !(isSeparator(x) && isSeparator(y))) return false;
  }
  return true;
#else
  return a == b;
#endif
}

std::string FirstFreePath(const std::string& path,
                          const std::function<bool(const std::string&)>& taken) {
  if (!taken(path)) return path;
  size_t cut = path.size();
  while (cut > 0 && !isSeparator(path[cut - 1]))
    --cut;
  const std::string dir = path.substr(0, cut), name = path.substr(cut);
  const size_t dot = name.find_last_of('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 1;; ++n) {
    std::string next = dir + base + " (" + std::to_string(n) + ")" + ext;
    if (!taken(next)) return next;
  }
}

bool TakenOnDisk(const std::string& path) {
  return platform::EntryExists(path) || platform::EntryExists(PartialPath(path));
}

std::string PartialPath(const std::string& savePath) {
  constexpr size_t MaxName = 255; // bytes in a name on the common file systems
  const std::string suffix = ".part";
  size_t cut = savePath.size();
  while (cut > 0 && !isSeparator(savePath[cut - 1]))
    --cut;
  const size_t length = savePath.size() - cut;
  // A name that is too long already fails as it is, and at once.
  if (length + suffix.size() <= MaxName || length > MaxName) return savePath + suffix;
  // A name near the limit: shorten it, at a character boundary, and keep it
  // apart from other long names with a hash of the whole name.
  uint32_t hash = 2166136261u; // FNV-1a
  for (size_t i = cut; i < savePath.size(); ++i)
    hash = (hash ^ uint8_t(savePath[i])) * 16777619u;
  static const char hex[] = "0123456789abcdef";
  std::string tag = "~";
  for (int shift = 28; shift >= 0; shift -= 4)
    tag += hex[(hash >> shift) & 15];
  size_t keep = MaxName - suffix.size() - tag.size();
  while (keep > 0 && (uint8_t(savePath[cut + keep]) & 0xC0) == 0x80)
    --keep;
  return savePath.substr(0, cut + keep) + tag + suffix;
}

std::string UniqueDownloadPath(const std::string& folder, const std::string& fileName) {
  std::string dir = folder;
  if (!dir.empty() && !isSeparator(dir.back())) dir += platform::PathSeparator();
  // Whatever the caller passes, only a bare name is joined to the folder.
  return FirstFreePath(dir + BareFileName(fileName), TakenOnDisk);
}

// ---- user operations (owner's thread) --------------------------------------------------

TTransfer* TVLMessenger::OfferFile(const std::string& peerId, const std::string& path) {
  TPeer* peer = FindPeer(peerId);
  TTransfer* t = peer ? TransferTable.AddSend(*peer, path) : nullptr;
  if (!t) return nullptr;
  TJson offer = BuildMessage("fileoffer");
  offer["fid"] = t->Id;
  offer["file"] = t->FileName;
  offer["size"] = t->Size;
  sendToPeer(*peer, offer, t->Id);
  transferChanged(*t);
  return t;
}

void TVLMessenger::AcceptTransfer(TTransfer& t, const std::string& savePath) {
  TPeer* peer = FindPeer(t.PeerId);
  if (!peer || !TransferTable.Accept(t, savePath)) return;
  // Waiting before the sender hears the answer, so no data sits unread.
  linkFor(t).StartReceive(linkPeer(*peer), TLinkStream{t.Id, t.LocalPath, t.Size});
  TJson accept = BuildMessage("fileaccept");
  accept["fid"] = t.Id;
  sendToPeer(*peer, accept, t.Id);
  transferChanged(t);
}

void TVLMessenger::DeclineTransfer(TTransfer& t) {
  if (!TransferTable.Decline(t)) return;
  if (TPeer* peer = FindPeer(t.PeerId)) {
    TJson decline = BuildMessage("filedecline");
    decline["fid"] = t.Id;
    sendToPeer(*peer, decline, {});
  }
  transferChanged(t);
}

void TVLMessenger::CancelTransfer(TTransfer& t) {
  // A waiting offer is answered, not cancelled.
  if (t.Direction == tdReceive && t.State == tsWaiting) {
    DeclineTransfer(t);
    return;
  }
  if (!TransferTable.Cancel(t)) return;
  if (TPeer* peer = FindPeer(t.PeerId)) {
    TJson cancel = BuildMessage("filecancel");
    cancel["fid"] = t.Id;
    sendToPeer(*peer, cancel, {});
  }
  transferChanged(t);
}

std::string TVLMessenger::TakeAcceptedPath(const std::string& transferId) {
  return SharedState->TakeAcceptedPath(transferId);
}

void TVLMessenger::transferChanged(TTransfer& t) {
  if (OnTransferChanged) OnTransferChanged(t);
}

// ---- incoming file messages (owner's thread) -----------------------------------------

void TVLMessenger::handleFileMessage(const std::string& type, const TJson& json, TPeer& peer,
                                     bool viaRelay) {
  if (type == "fileoffer") {
    TTransfer* t = TransferTable.AddOffer(peer, json, viaRelay);
    if (!t) return;
    const std::string fid = t->Id;
    transferChanged(*t);
    // The table may have changed in the callback; look the offer up again.
    if (TTransfer* again = FindTransfer(fid); again && OnFileOffer) OnFileOffer(*again);
    return;
  }
  TTransfer* t = TransferTable.HandleAnswer(type, json, peer.Id);
  if (!t) return;
  if (type == "fileaccept")
    linkFor(*t).StartSend(linkPeer(peer), TLinkStream{t->Id, t->LocalPath, t->Size});
  transferChanged(*t);
}

void TVLMessenger::handleTransferEvent(const TVLEvent& e) {
  if (TTransfer* t = TransferTable.HandleEvent(e)) transferChanged(*t);
}

// ---- received files (connection and relay threads) ------------------------------------

TSaveFile::TSaveFile(TVLShared& shared, std::string transferId, std::string savePath)
    : Shared(shared), TransferId(std::move(transferId)), SavePath(std::move(savePath)),
      Part(PartialPath(SavePath)) {
  {
    std::lock_guard<std::mutex> g(Shared.Lock);
    auto it = Shared.ReservedPaths.find(TransferId);
    Replace = it != Shared.ReservedPaths.end() && it->second.Path == SavePath && it->second.Replace;
  }
  try {
    // A new file, or nothing: never a link someone left in the folder, never
    // the partial file of another receive.
    File = std::make_unique<platform::TFileStream>(Part, platform::TFileStream::fmCreateNew);
  } catch (...) {
    Shared.ReleasePath(TransferId);
    throw;
  }
}

TSaveFile::~TSaveFile() {
  File.reset();
  if (!Committed) platform::RemoveFile(Part);
  Shared.ReleasePath(TransferId);
}

void TSaveFile::Write(const void* data, size_t length) {
  File->Write(data, length);
}

std::string TSaveFile::Commit() {
  const platform::TFileIdentity written = File->Identity();
  File->Close();
  File.reset();

  std::string target = SavePath;
  const auto taken = [this](const std::string& p) {
    return TakenOnDisk(p) || Shared.PathReserved(p, TransferId);
  };
  try {
    // Something that appeared at the save path meanwhile is not ours to
    // replace: the file takes the next free name instead.
    for (int tries = 0; !platform::RenameFile(Part, target, Replace && target == SavePath);
         ++tries) {
      if (tries == 100) throw std::runtime_error("Cannot find a free name for " + SavePath);
      target = FirstFreePath(SavePath, taken);
    }
  } catch (const std::exception&) {
    size_t cut = SavePath.size();
    while (cut > 0 && !isSeparator(SavePath[cut - 1]))
      --cut;
    const std::string folder = cut > 1 ? SavePath.substr(0, cut - 1) : SavePath.substr(0, cut);
    if (!folder.empty() && !platform::DirectoryExists(folder))
      throw std::runtime_error("The download folder " + folder + " was removed while receiving");
    throw;
  }
  Committed = true;
  // Whatever happened to the folder while the data came, only the file
  // written is reported as saved.
  platform::TFileIdentity now;
  if (!platform::PathIdentity(target, now) || !(now == written))
    throw std::runtime_error("The received file is not at " + target +
                             " (was the download folder moved?)");
  return target;
}
