// File transfer: offers and answers as ordinary messages, the data through
// the peer's link (TLink::StartReceive and StartSend), which reports through
// events. The rules of the table are TTransferTable's (core/transfertable.h);
// the engine sends what it decides.

#include "common/text.h"
#include "core/partial.h"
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
  return platform::SamePathText(a, b);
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
  const std::string_view name = std::string_view(savePath).substr(cut);
  uint32_t hash = 2166136261u; // FNV-1a
  for (const char c : name)
    hash = (hash ^ uint8_t(c)) * 16777619u;
  const char hashBytes[4] = {char(hash >> 24), char(hash >> 16), char(hash >> 8), char(hash)};
  const std::string tag = "~" + BytesToHex(std::string_view(hashBytes, sizeof hashBytes));
  return savePath.substr(0, cut) + Utf8Prefix(name, MaxName - suffix.size() - tag.size()) + tag +
         suffix;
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
  sendToPeer(*peer, proto::BuildFileOffer(Sender(), t->Id, t->FileName, t->Size), t->Id);
  transferChanged(*t);
  return t;
}

void TVLMessenger::AcceptTransfer(TTransfer& t, const std::string& savePath) {
  TPeer* peer = FindPeer(t.PeerId);
  if (!peer) return;
  // The same file from the same peer, kept from a receive that stopped half
  // way in this folder: it continues in that partial file, under its name,
  // once a worker has hashed the kept bytes for the sender to compare.
  TLinkStream stream{t.Id, savePath, t.Size, t.FileName, 0, {}};
  std::optional<TPartialRecord> kept;
  if ((!t.ViaRelay || relayResumes()) && SharedState->Partials) {
    size_t cut = savePath.size();
    while (cut > 0 && !isSeparator(savePath[cut - 1]))
      --cut;
    // Offered again as the last receive of the file ends (the sender's word
    // that it broke and its new offer come together): answered once that
    // receive has let go of its partial file, so that this one resumes in it.
    if (TransferTable.HeldByEndingReceive(t, savePath.substr(0, cut))) {
      const auto [it, added] = WaitingAccepts.try_emplace(t.Id);
      if (added) it->second.Until = Now() + PartReleaseWaitMs;
      it->second.SavePath = savePath;
      if (Now() < it->second.Until) return;
    }
    WaitingAccepts.erase(t.Id);
    kept = SharedState->Partials->Find(t.PeerId, t.FileName, t.Size, savePath.substr(0, cut));
    // Something now at its save path is not to be replaced by a resume.
    if (kept &&
        (kept->Written <= 0 || kept->Written >= t.Size || platform::EntryExists(kept->SavePath) ||
         SharedState->Receives.Reserved(kept->SavePath, t.Id)))
      kept.reset();
  }
  if (!TransferTable.Accept(t, kept ? kept->SavePath : savePath)) return;
  stream.Path = t.LocalPath;
  if (kept && t.LocalPath == kept->SavePath) {
    stream.Offset = kept->Written;
    checkKeptPart(t, stream);
    return;
  }
  startReceive(t, *peer, stream);
}

void TVLMessenger::startReceive(TTransfer& t, TPeer& peer, const TLinkStream& stream) {
  // Waiting before the sender hears the answer, so no data sits unread.
  linkFor(t).StartReceive(linkPeer(peer), stream);
  sendToPeer(peer, proto::BuildFileAccept(Sender(), t.Id, stream.Offset, stream.Sha256), t.Id);
  transferChanged(t);
}

namespace {
// Kept files hashed at once: each reads at disk speed, so more would only
// share the disk.
constexpr int MaxChecks = 4;
} // namespace

void TVLMessenger::checkKeptPart(TTransfer& t, const TLinkStream& stream) {
  const std::string id = t.Id, part = PartialPath(stream.Path);
  const int64_t length = stream.Offset;
  try {
    // The worker holds only the shared block and copies: a transfer that
    // ends or an engine that goes meanwhile is not touched.
    SharedState->Checkers->Post(
        SharedState,
        [id, part, length](TThreadGroup& group) {
          TVLShared& shared = static_cast<TVLShared&>(group);
          bool gaveUp = false;
          TVLEvent e;
          e.Kind = ekPartChecked;
          e.TransferId = id;
          e.Text = KeptPartSha256(part, length, [&] {
            gaveUp = shared.Stopping.load() || shared.IsCancelled(id);
            return gaveUp;
          });
          e.Bytes = gaveUp ? -1 : length;
          shared.PostEvent(std::move(e));
        },
        MaxChecks);
  } catch (const std::exception& ex) {
    // No worker to hash it: the partial file stays for a Retry.
    failUnanswered(id, ex.what());
    return;
  }
  Checks[id] = stream;
  t.Checking = length;
  transferChanged(t);
}

void TVLMessenger::failUnanswered(const std::string& transferId, const std::string& error) {
  // No link waits for its data yet: the save path is given back here.
  SharedState->ReleasePath(transferId);
  TVLEvent e;
  e.Kind = ekFailed;
  e.TransferId = transferId;
  e.Text = error;
  handleTransferEvent(e);
}

void TVLMessenger::partChecked(const TVLEvent& e) {
  const auto it = Checks.find(e.TransferId);
  if (it == Checks.end()) return; // ended by a stop meanwhile
  TLinkStream stream = std::move(it->second);
  Checks.erase(it);
  TTransfer* t = FindTransfer(e.TransferId);
  if (t) t->Checking = 0;
  const auto dropKept = [&] {
    if (SharedState->Partials) SharedState->Partials->Forget(stream.Path);
    platform::RemoveFile(PartialPath(stream.Path));
  };
  // Cancelled meanwhile, by either side: the sender was never answered, and
  // the kept bytes go as with any cancel.
  if (!t || t->State != tsActive) {
    SharedState->ReleasePath(e.TransferId);
    if (!t || t->State == tsCancelled) dropKept();
    return;
  }
  TPeer* peer = FindPeer(t->PeerId);
  if (e.Bytes < 0 || !peer || peer->Departed) {
    // Given up (the program stopping) or nobody left to answer: what was
    // kept stays for a later resume.
    failUnanswered(t->Id, e.Bytes < 0 ? "Cancelled" : "The sender has left");
    return;
  }
  if (e.Text.empty()) {
    // Unreadable now: nothing to resume from, and it would stand in the way
    // of the new file.
    dropKept();
    stream.Offset = 0;
  } else {
    stream.Sha256 = e.Text;
  }
  startReceive(*t, *peer, stream);
}

void TVLMessenger::endChecks() {
  // A stop ends the receives still being checked as it ends running ones,
  // and keeps their partial files.
  std::map<std::string, TLinkStream> ended;
  ended.swap(Checks);
  for (const auto& [id, stream] : ended) {
    if (TTransfer* t = FindTransfer(id)) t->Checking = 0;
    failUnanswered(id, "Cancelled");
  }
}

void TVLMessenger::acceptWaiting() {
  if (WaitingAccepts.empty()) return;
  std::vector<std::pair<std::string, std::string>> due;
  for (auto it = WaitingAccepts.begin(); it != WaitingAccepts.end();) {
    const TTransfer* t = FindTransfer(it->first);
    if (!t || t->State != tsWaiting) {
      it = WaitingAccepts.erase(it); // answered or ended otherwise meanwhile
      continue;
    }
    size_t cut = it->second.SavePath.size();
    while (cut > 0 && !isSeparator(it->second.SavePath[cut - 1]))
      --cut;
    if (Now() >= it->second.Until ||
        !TransferTable.HeldByEndingReceive(*t, it->second.SavePath.substr(0, cut)))
      due.emplace_back(it->first, it->second.SavePath);
    ++it;
  }
  for (const auto& [id, path] : due)
    if (TTransfer* t = FindTransfer(id)) AcceptTransfer(*t, path);
}

void TVLMessenger::DeclineTransfer(TTransfer& t) {
  WaitingAccepts.erase(t.Id);
  if (!TransferTable.Decline(t)) return;
  forgetKept(t);
  if (TPeer* peer = FindPeer(t.PeerId)) {
    sendToPeer(*peer, proto::BuildFileDecline(Sender(), t.Id), {});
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
  // A running receive removes its partial file as its loop ends; one whose
  // data has not begun has nobody else to.
  forgetKept(t);
  if (TPeer* peer = FindPeer(t.PeerId)) {
    sendToPeer(*peer, proto::BuildFileCancel(Sender(), t.Id), {});
  }
  transferChanged(t);
}

bool TVLMessenger::RetryTransfer(TTransfer& t, TTransfer** offered) {
  if (offered) *offered = nullptr;
  if (!RetryRefusal(t).empty()) return false;
  TPeer* peer = FindPeer(t.PeerId);
  if (t.Direction == tdReceive) {
    sendToPeer(*peer, proto::BuildFileRetry(Sender(), t.Id), {});
    return true;
  }
  TTransfer* again = retrySend(t, false);
  if (offered) *offered = again;
  return again != nullptr;
}

std::string TVLMessenger::RetryRefusal(const TTransfer& t) {
  if (t.State != tsFailed) return "The transfer has not failed";
  if (!FindPeer(t.PeerId)) return "Its user is not known in this run";
  if (t.Direction == tdReceive) return {};
  if (t.Retried) {
    const TTransfer* latest = TransferTable.LatestOf(t.Chain.empty() ? t.Id : t.Chain);
    if (!latest || latest == &t) return "It was offered again already";
    if (!latest->Finished()) return "It is being offered again already, as transfer " + latest->Id;
    return "It was offered again already, as transfer " + latest->Id + "; retry that one";
  }
  if (!platform::FileExists(t.LocalPath)) return "The file to send is gone: " + t.LocalPath;
  return {};
}

TTransfer* TVLMessenger::retrySend(TTransfer& t, bool automatic) {
  TPeer* peer = FindPeer(t.PeerId);
  if (!peer) return nullptr;
  // A retry by the user starts the chain's count of its own retries anew.
  TTransfer* again = TransferTable.AddRetry(t, *peer, t.LocalPath, automatic);
  if (!again) return nullptr;
  if (!automatic) again->AutoRetries = 0;
  sendToPeer(*peer, proto::BuildFileOffer(Sender(), again->Id, again->FileName, again->Size),
             again->Id);
  transferChanged(*again);
  return again;
}

void TVLMessenger::sendLost(TTransfer& t) {
  if (t.AutoRetries < MaxAutoRetries) t.LostAt = Now();
}

void TVLMessenger::autoRetry() {
  const int64_t now = Now();
  std::vector<std::string> due, gaveUp;
  for (int i = 0; i < TransferTable.Count(); ++i) {
    TTransfer* t = &TransferTable.At(i);
    if (!t->RetryPending()) continue;
    if (now - t->LostAt > AutoRetryMs) {
      // Given up: its owner may let go of the file now.
      t->LostAt = 0;
      gaveUp.push_back(t->Id);
      continue;
    }
    // Back: heard from after the break, and the chain's back-off passed.
    const int64_t wait =
        t->AutoRetries == 0 ? 0 : AutoRetryBackOffMs << std::min(t->AutoRetries - 1, 20);
    const TPeer* peer = FindPeer(t->PeerId);
    if (now - t->LostAt >= wait && peer && peer->Online && peer->LastSeen > t->LostAt)
      due.push_back(t->Id);
  }
  for (const std::string& id : due)
    if (TTransfer* t = FindTransfer(id)) retrySend(*t, true);
  for (const std::string& id : gaveUp)
    if (TTransfer* t = FindTransfer(id)) transferChanged(*t);
}

void TVLMessenger::answerRetry(const TJson& json, TPeer& peer) {
  const proto::TFileRetryInfo retry = proto::ReadFileRetry(json);
  const std::string& fid = retry.Fid;
  const std::string& refused = retry.Refused;
  TTransfer* t = FindTransfer(fid);
  if (!refused.empty()) {
    // The sender's word that it cannot offer our failed receive again.
    if (!t || t->PeerId != peer.Id || t->Direction != tdReceive || t->State != tsFailed) return;
    if (refused == proto::refusal::Unknown)
      t->Error = "The sender no longer knows this transfer (it was started again since): offer "
                 "the file again from the sender, and it resumes from what was kept here";
    else if (refused == proto::refusal::Gone)
      t->Error = "The sender no longer has the file to offer it again";
    else if (refused == proto::refusal::Limit)
      t->Error = "The sender offered it again too often without its user: offer the file again "
                 "from the sender";
    else
      t->Error = "The sender cannot offer it again";
    transferChanged(*t);
    return;
  }
  if (fid.empty()) return;
  // Only a send to that peer in this run, failed, and once; a chain that
  // was offered again already, or runs, needs nothing more.
  std::string why;
  if (!t || t->PeerId != peer.Id) {
    why = proto::refusal::Unknown;
  } else if (t->Direction != tdSend || t->State != tsFailed || t->Retried) {
    return;
  } else if (t->AutoRetries >= MaxAutoRetries) {
    why = proto::refusal::Limit;
  } else if (!retrySend(*t, true)) {
    why = proto::refusal::Gone;
  }
  // A stopped engine answers nobody: it has no network to answer on.
  if (!why.empty() && IsRunning)
    sendToPeer(peer, proto::BuildFileRetryRefused(Sender(), fid, why), {});
}

void TVLMessenger::forgetKept(const TTransfer& t) {
  if (t.Direction != tdReceive || !SharedState->Partials) return;
  // Its own partial file, and any kept for the same file from the same
  // peer: a decline or cancel says the user does not want it.
  for (const TPartialRecord& r : SharedState->Partials->Load()) {
    if (r.Peer != t.PeerId) continue;
    if (r.SavePath != t.LocalPath && (r.File != t.FileName || r.Size != t.Size)) continue;
    // Another receive of that file may be resuming in it right now.
    if (SharedState->Receives.Reserved(r.SavePath, t.Id)) continue;
    SharedState->Partials->Forget(r.SavePath);
    platform::RemoveFile(PartialPath(r.SavePath));
  }
}

std::string TVLMessenger::TakeAcceptedPath(const std::string& transferId) {
  return SharedState->Receives.TakePath(transferId);
}

void TVLMessenger::transferChanged(TTransfer& t) {
  if (OnTransferChanged) OnTransferChanged(t);
}

// ---- incoming file messages (owner's thread) -----------------------------------------

void TVLMessenger::handleFileMessage(const std::string& type, const TJson& json, TPeer& peer,
                                     bool viaRelay) {
  if (type == proto::FileOffer) {
    TTransfer* t = TransferTable.AddOffer(peer, json, viaRelay);
    if (!t) return;
    const std::string fid = t->Id;
    transferChanged(*t);
    // The table may have changed in the callback; look the offer up again.
    if (TTransfer* again = FindTransfer(fid); again && OnFileOffer) OnFileOffer(*again);
    return;
  }
  if (type == proto::FileRetry) return answerRetry(json, peer);
  TTransfer* t = TransferTable.HandleAnswer(type, json, peer.Id);
  if (!t) return;
  if (type == proto::FileAccept) {
    TLinkStream stream{t->Id, t->LocalPath, t->Size, t->FileName, 0, {}};
    // A receiver that has the start of the file: the link checks the
    // digest against the file and streams from there when it matches.
    const proto::TFileAcceptInfo accept = proto::ReadFileAccept(json);
    if (accept.Offset > 0 && accept.Offset < t->Size) {
      stream.Offset = accept.Offset;
      stream.Sha256 = accept.Sha256;
    }
    linkFor(*t).StartSend(linkPeer(peer), stream);
  }
  // The sender's cancel, also one that explains a broken receive: what was
  // kept of the file goes too.
  if (type == proto::FileCancel && t->State == tsCancelled) forgetKept(*t);
  // The receiver stopped half way: the send broke as on a lost connection.
  if (type == proto::FileCancel && t->Direction == tdSend && t->State == tsFailed &&
      IsLostSendText(t->Error))
    sendLost(*t);
  transferChanged(*t);
}

void TVLMessenger::handleTransferEvent(const TVLEvent& e) {
  TTransfer* t = TransferTable.HandleEvent(e);
  if (!t) return;
  // A send that broke on the way (not one the receiver refused) may retry
  // by itself once its peer is back.
  if (e.Kind == ekFailed && t->Direction == tdSend && t->State == tsFailed &&
      (IsLostSendText(e.Text) || e.Lost))
    sendLost(*t);
  transferChanged(*t);
}

// ---- received files (connection and relay threads) ------------------------------------

TSaveFile::TSaveFile(TVLShared& shared, std::string transferId, std::string savePath)
    : Shared(shared), TransferId(std::move(transferId)), SavePath(std::move(savePath)),
      Part(PartialPath(SavePath)) {
  Replace = Shared.Receives.Replaces(TransferId, SavePath);
  try {
    // A new file, or nothing: never a link someone left in the folder, never
    // the partial file of another receive.
    File = std::make_unique<platform::TFileStream>(Part, platform::TFileStream::fmCreateNew);
  } catch (...) {
    Shared.ReleasePath(TransferId);
    throw;
  }
}

TSaveFile::TSaveFile(TVLShared& shared, std::string transferId, std::string savePath,
                     const TKeep& keep, int64_t resumeAt)
    : Shared(shared), TransferId(std::move(transferId)), SavePath(std::move(savePath)),
      Part(PartialPath(SavePath)), Keeps(Shared.Partials != nullptr), KeepInfo(keep),
      Written(resumeAt), LastRecordMs(platform::MonotonicMs()) {
  Replace = Shared.Receives.Replaces(TransferId, SavePath);
  try {
    // The record comes first: a program killed before its first record
    // would otherwise leave a partial file that nothing names, never
    // resumed and never removed. What counts is the file's own length.
    if (Keeps) writeRecord();
    if (resumeAt > 0) {
      // The kept file, as it is: a link put there meanwhile is refused.
      File = std::make_unique<platform::TFileStream>(Part, platform::TFileStream::fmWriteExisting);
      File->Seek(resumeAt);
    } else {
      File = std::make_unique<platform::TFileStream>(Part, platform::TFileStream::fmCreateNew);
    }
  } catch (...) {
    if (Keeps) Shared.Partials->Forget(SavePath);
    Shared.ReleasePath(TransferId);
    throw;
  }
}

TSaveFile::~TSaveFile() {
  File.reset();
  if (!Committed) {
    if (Keeps && KeepOnEnd && Written > 0) {
      writeRecord();
    } else {
      platform::RemoveFile(Part);
      if (Keeps) Shared.Partials->Forget(SavePath);
    }
  }
  Shared.ReleasePath(TransferId);
}

void TSaveFile::writeRecord() {
  TPartialRecord r;
  r.Peer = KeepInfo.PeerId;
  r.File = KeepInfo.FileName;
  r.SavePath = SavePath;
  r.Size = KeepInfo.Size;
  r.Written = Written;
  r.Time = UnixSeconds();
  Shared.Partials->Keep(r);
}

// How often a running receive brings its record up to date: what a killed
// program leaves to resume from.
constexpr int64_t RecordIntervalMs = 2000;

void TSaveFile::Write(const void* data, size_t length) {
  File->Write(data, length);
  Written += int64_t(length);
  if (!Keeps) return;
  const int64_t now = platform::MonotonicMs();
  if (now - LastRecordMs >= RecordIntervalMs) {
    LastRecordMs = now;
    writeRecord();
  }
}

void TSaveFile::Restart() {
  File.reset();
  platform::RemoveFile(Part);
  Written = 0;
  // Replaces the old record: nothing of the old bytes is kept.
  if (Keeps) writeRecord();
  File = std::make_unique<platform::TFileStream>(Part, platform::TFileStream::fmCreateNew);
}

std::string TSaveFile::Commit() {
  const platform::TFileIdentity written = File->Identity();
  File->Close();
  File.reset();

  std::string target = SavePath;
  const auto taken = [this](const std::string& p) {
    return TakenOnDisk(p) || Shared.Receives.Reserved(p, TransferId);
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
  if (Keeps) Shared.Partials->Forget(SavePath);
  // Whatever happened to the folder while the data came, only the file
  // written is reported as saved.
  platform::TFileIdentity now;
  if (!platform::PathIdentity(target, now) || !(now == written))
    throw std::runtime_error("The received file is not at " + target +
                             " (was the download folder moved?)");
  return target;
}
