#include "core/transfertable.h"

#include "common/protocol.h"

#include "core/savefile.h"
#include "core/vlcore.h"
#include "platform/platform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// ---- one transfer ----------------------------------------------------------------------

int TTransfer::Percent() const {
  if (Size <= 0) return 100;
  if (Done >= 0 && Done <= INT64_MAX / 100) {
    // Integer rounding, halves to even, so 0.5 % and 1.5 % do not both go up.
    const int64_t n = Done * 100;
    int64_t q = n / Size;
    const int64_t r = n % Size;
    if (r * 2 > Size || (r * 2 == Size && (q & 1))) ++q;
    return int(q);
  }
  const long double exact =
      static_cast<long double>(Done) * 100.0L / static_cast<long double>(Size);
  return int(std::nearbyint(double(exact)));
}

bool TTransfer::Finished() const {
  return State == tsCompleted || State == tsDeclined || State == tsCancelled || State == tsFailed;
}

std::string TTransfer::StateText() const {
  switch (State) {
  case tsWaiting:
    return Direction == tdReceive ? "Awaiting your answer" : "Waiting for peer";
  case tsActive:
    if (Checking > 0) return "Checking the " + FormatSize(Checking) + " received before";
    return std::to_string(Percent()) + "%" +
           (ResumedAt > 0 ? " (resumed at " + FormatSize(ResumedAt) + ")" : "");
  case tsCompleted:
    return ResumedAt > 0 ? "Completed (resumed at " + FormatSize(ResumedAt) + ")" : "Completed";
  case tsDeclined:
    return "Declined";
  case tsCancelled:
    return "Cancelled";
  case tsFailed:
    return "Failed: " + Error;
  }
  return "";
}

// ---- the table (owner's thread) --------------------------------------------------------

TTransferTable::TTransferTable(TVLShared& shared) : Shared(shared) {}

TTransfer* TTransferTable::Find(const std::string& id) {
  for (auto& t : List)
    if (t->Id == id) return t.get();
  return nullptr;
}

bool TTransferTable::HasPeer(const std::string& peerId) const {
  for (const auto& t : List)
    if (t->PeerId == peerId) return true;
  return false;
}

void TTransferTable::ClearFinished() {
  for (size_t i = List.size(); i-- > 0;)
    if (List[i]->Finished()) List.erase(List.begin() + std::ptrdiff_t(i));
}

TTransfer* TTransferTable::AddSend(const TPeer& peer, const std::string& path) {
  if (!platform::FileExists(path)) return nullptr;
  auto t = std::make_unique<TTransfer>();
  t->Id = NewId();
  t->PeerId = peer.Id;
  t->PeerName = peer.Name;
  const size_t cut = path.find_last_of(platform::PathSeparator() == '\\' ? "\\/:" : "/");
  t->FileName = cut == std::string::npos ? path : path.substr(cut + 1);
  t->LocalPath = path;
  t->Size = std::max<int64_t>(platform::FileSize(path), 0);
  t->Direction = tdSend;
  t->State = tsWaiting;
  t->ViaRelay = peer.Origin == poRelay;
  t->Chain = t->Id;
  List.push_back(std::move(t));
  return List.back().get();
}

TTransfer* TTransferTable::AddRetry(TTransfer& from, const TPeer& peer, const std::string& path,
                                    bool automatic) {
  const std::string chain = from.Chain.empty() ? from.Id : from.Chain;
  const int autoRetries = from.AutoRetries + (automatic ? 1 : 0);
  // One retry of a chain at a time: none is pending once this one is made.
  for (auto& t : List)
    if (t->Chain == chain) t->LostAt = 0;
  from.Retried = true;
  TTransfer* again = AddSend(peer, path);
  if (!again) return nullptr;
  again->Chain = chain;
  again->AutoRetries = autoRetries;
  return again;
}

bool TTransferTable::HeldByEndingReceive(const TTransfer& offer, const std::string& folder) const {
  for (const auto& t : List) {
    if (t.get() == &offer || t->Direction != tdReceive || !t->Finished() ||
        t->PeerId != offer.PeerId || t->FileName != offer.FileName || t->Size != offer.Size ||
        t->LocalPath.size() <= folder.size() ||
        !SamePath(t->LocalPath.substr(0, folder.size()), folder))
      continue;
    if (Shared.Receives.Reserved(t->LocalPath, offer.Id)) return true;
  }
  return false;
}

TTransfer* TTransferTable::LatestOf(const std::string& chain) {
  for (size_t i = List.size(); i-- > 0;)
    if (List[i]->Chain == chain) return List[i].get();
  return nullptr;
}

bool TTransferTable::ChainOpen(const std::string& chain) const {
  for (const auto& t : List)
    if (t->Direction == tdSend && t->Chain == chain && (!t->Finished() || t->RetryPending()))
      return true;
  return false;
}

TTransfer* TTransferTable::AddOffer(const TPeer& peer, const TJson& offer, bool viaRelay) {
  const proto::TFileOfferInfo o = proto::ReadFileOffer(offer);
  const std::string& fid = o.Fid;
  if (fid.empty() || Find(fid)) return nullptr;
  auto t = std::make_unique<TTransfer>();
  t->Id = fid;
  t->PeerId = peer.Id;
  t->PeerName = peer.Name;
  t->FileName = BareFileName(o.File);
  t->Size = o.Size;
  t->Direction = tdReceive;
  t->State = tsWaiting;
  t->ViaRelay = viaRelay;
  List.push_back(std::move(t));
  return List.back().get();
}

bool TTransferTable::Accept(TTransfer& t, const std::string& savePath) {
  if (t.Direction != tdReceive || t.State != tsWaiting) return false;
  t.LocalPath = reserveSavePath(t.Id, savePath);
  t.State = tsActive;
  return true;
}

bool TTransferTable::Decline(TTransfer& t) {
  if (t.Direction != tdReceive || t.State != tsWaiting) return false;
  t.State = tsDeclined;
  return true;
}

bool TTransferTable::Cancel(TTransfer& t) {
  if (t.Finished() || (t.Direction == tdReceive && t.State == tsWaiting)) return false;
  markCancelled(t.Id);
  t.State = tsCancelled;
  return true;
}

bool IsLostSendText(const std::string& text) {
  return text == LostSendText || text == LostWhileSendingText || text == ReceiverStoppedText;
}

namespace {
// What a data loop reports when the other side ended the stream.
bool isBrokenStreamText(const std::string& text) {
  return text == LostReceiveText || text == LostSendText || text == NotConfirmedText;
}
} // namespace

TTransfer* TTransferTable::HandleAnswer(const std::string& type, const TJson& json,
                                        const std::string& peerId) {
  TTransfer* t = Find(proto::FidOf(json));
  // Only the transfer's own peer may answer, and only while it runs.
  if (!t || t->PeerId != peerId) return nullptr;
  if (t->Finished()) {
    // A cancel at the other end usually breaks the data connection first;
    // its "filecancel" then tells what the broken connection meant. One
    // that says the other end broke too leaves the failure as it is.
    if (type == proto::FileCancel && t->State == tsFailed && isBrokenStreamText(t->Error) &&
        !proto::ReadFileCancel(json).Lost) {
      t->State = tsCancelled;
      t->Error.clear();
      return t;
    }
    return nullptr;
  }

  if (type == proto::FileAccept) {
    if (t->Direction != tdSend || t->State != tsWaiting) return nullptr;
    t->State = tsActive;
  } else if (type == proto::FileDecline) {
    t->State = tsDeclined;
  } else if (type == proto::FileCancel && proto::ReadFileCancel(json).Lost) {
    // Broken at the other end (its upload failed, or the receiving program
    // stopped): a lost connection, not a cancel. The loop here ends, and a
    // receive keeps what came for a resume.
    t->State = tsFailed;
    if (t->Direction == tdReceive) {
      t->Error = LostReceiveText;
      markBroken(t->Id);
    } else {
      t->Error = ReceiverStoppedText;
      markCancelled(t->Id);
    }
  } else if (type == proto::FileCancel) {
    t->State = tsCancelled;
    markCancelled(t->Id);
  } else if (type == proto::FileAck) {
    // Over a link that confirms on the data stream, the message means nothing.
    if ((ConfirmsOnStream && ConfirmsOnStream(*t)) || t->Direction != tdSend) return nullptr;
    const proto::TFileAckInfo ack = proto::ReadFileAck(json, "Receiver could not save the file");
    if (ack.Ok) {
      t->State = tsCompleted;
      t->Done = t->Size;
    } else {
      t->State = tsFailed;
      t->Error = ack.Error;
    }
  } else {
    return nullptr;
  }
  return t;
}

TTransfer* TTransferTable::HandleEvent(const TVLEvent& e) {
  TTransfer* t = Find(e.TransferId);
  if (!t) return nullptr;
  // A late failure (the "Cancelled" of a loop that saw the cancel) leaves a
  // finished transfer as it is; a completion that raced with a cancel wins.
  if (t->Finished() && e.Kind != ekCompleted) return nullptr;
  t->Done = e.Bytes;
  if (e.Kind == ekProgress) {
    t->State = tsActive;
    if (e.Offset > 0) t->ResumedAt = e.Offset;
  } else if (e.Kind == ekCompleted) {
    t->State = tsCompleted;
    // A receive that had to take another name says which.
    if (t->Direction == tdReceive && !e.Text.empty()) t->LocalPath = e.Text;
  } else {
    t->State = tsFailed;
    t->Error = e.Text;
    // An answer that never reached the sender: no data will come.
    if (t->Direction == tdReceive) dropAccepted(t->Id);
  }
  return t;
}

void TTransferTable::markCancelled(const std::string& transferId) {
  Shared.Receives.Cancel(transferId);
}

void TTransferTable::markBroken(const std::string& transferId) {
  Shared.Receives.MarkBroken(transferId);
}

std::string TTransferTable::reserveSavePath(const std::string& transferId,
                                            const std::string& savePath) {
  return Shared.Receives.Reserve(transferId, savePath);
}

void TTransferTable::dropAccepted(const std::string& transferId) {
  // Only a receive whose data never began gives its path back here; a
  // running one does that when its loop ends.
  Shared.Receives.Drop(transferId);
}
