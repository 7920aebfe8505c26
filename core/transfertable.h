#pragma once
// The transfer table: the listed transfers and the rules of their states
// (offers, answers, what the data loops report), and the save paths that
// running receives hold. Lives on the owner's thread; the engine owns one,
// sends what the table decides, and moves the data through its links.

#include "common/events.h"
#include "core/peertable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct TVLShared;

enum TTransferState : int32_t {
  tsWaiting = 0,
  tsActive = 1,
  tsCompleted = 2,
  tsDeclined = 3,
  tsCancelled = 4,
  tsFailed = 5
};
enum TTransferDirection : int32_t { tdSend = 0, tdReceive = 1 };

struct TTransfer {
  std::string Id;
  std::string PeerId;
  std::string PeerName;
  std::string FileName;
  std::string LocalPath;
  int64_t Size = 0;
  int64_t Done = 0;
  TTransferDirection Direction = tdSend;
  TTransferState State = tsWaiting;
  std::string Error;
  bool ViaRelay = false;
  int64_t ResumedAt = 0; // the data started here instead of at 0
  // Accepted, but the bytes kept from before are still being hashed: the
  // sender has not been answered yet (active, "Checking ...").
  int64_t Checking = 0; // how many bytes are being checked
  // A send that broke for a lost connection: when (monotonic ms), retried
  // by itself once the peer is heard again within AutoRetryMs.
  int64_t LostAt = 0;
  bool Retried = false; // offered again (by Retry or by itself)
  // A send and the re-offers made of it form one chain, named by the first
  // transfer's id; AutoRetries counts the chain's re-offers made without the
  // user (by itself or at the receiver's request), carried from each
  // transfer to its re-offer, so that the chain's retries end.
  std::string Chain;
  int AutoRetries = 0;

  int Percent() const;
  bool Finished() const;
  // A send that broke for a lost connection and will be offered again by
  // itself once its peer is heard.
  bool RetryPending() const { return State == tsFailed && LostAt != 0 && !Retried; }
  std::string StateText() const;
};

// A send's failure that means the connection broke (not a refusal): such a
// send retries by itself once its peer is heard again.
bool IsLostSendText(const std::string& text);

class TTransferTable {
public:
  // Cancelled ids, accepted receives and reserved save paths live in the
  // shared block, where the data loops look them up; it must outlive the
  // table.
  explicit TTransferTable(TVLShared& shared);
  TTransferTable(const TTransferTable&) = delete;
  TTransferTable& operator=(const TTransferTable&) = delete;

  // Wiring, set by the owner: whether the transfer's link confirms a file on
  // the data stream itself (then a "fileack" message is not believed).
  std::function<bool(const TTransfer& transfer)> ConfirmsOnStream;

  // A send of the file at path to peer, waiting for its answer; nullptr when
  // path is not a file.
  TTransfer* AddSend(const TPeer& peer, const std::string& path);
  // An offer from peer ("fid", "file", "size"); nullptr for one without an
  // id or with an id already listed.
  TTransfer* AddOffer(const TPeer& peer, const TJson& offer, bool viaRelay);

  // The user's answers. Accept and Decline take a waiting receive only;
  // Accept moves it on to the next free name when another running receive
  // holds savePath. Cancel takes any transfer that has not ended except a
  // waiting receive (that one is declined instead). False: nothing changed.
  bool Accept(TTransfer& transfer, const std::string& savePath);
  bool Decline(TTransfer& transfer);
  bool Cancel(TTransfer& transfer);

  // The peer's answers ("fileaccept", "filedecline", "filecancel",
  // "fileack"), from peerId; a "filecancel" with "lost" fails a running
  // transfer as a lost connection instead of cancelling it; only the transfer's own peer is heard.
  // The transfer whose state changed, else nullptr. A send that is accepted is active: its data is
  // the caller's to start.
  TTransfer* HandleAnswer(const std::string& type, const TJson& json, const std::string& peerId);
  // What a data loop reported (ekProgress, ekCompleted, ekFailed); the
  // transfer whose state changed, else nullptr.
  TTransfer* HandleEvent(const TVLEvent& event);

  // A re-offer of the failed send from, at path: a new transfer of from's
  // chain, which from no longer retries; nullptr when path is not a file.
  // automatic: made without the user, counted against the chain's bound.
  TTransfer* AddRetry(TTransfer& from, const TPeer& peer, const std::string& path, bool automatic);
  // The newest transfer of a chain; nullptr for none listed.
  TTransfer* LatestOf(const std::string& chain);
  // A send of the chain that still needs its file: one waiting, running, or
  // to be retried by itself (RetryPending).
  bool ChainOpen(const std::string& chain) const;

  // A receive of offer's file from offer's peer into folder that has ended
  // here while its data loop still holds its save path, and with it the
  // partial file that offer would resume in (the loop lets go in a moment).
  bool HeldByEndingReceive(const TTransfer& offer, const std::string& folder) const;

  TTransfer* Find(const std::string& id);
  int Count() const { return int(List.size()); }
  TTransfer& At(int index) { return *List.at(size_t(index)); }
  bool HasPeer(const std::string& peerId) const;
  void ClearFinished();

private:
  std::string reserveSavePath(const std::string& transferId, const std::string& savePath);
  void markCancelled(const std::string& transferId);
  void markBroken(const std::string& transferId);
  void dropAccepted(const std::string& transferId);

  TVLShared& Shared;
  std::vector<std::unique_ptr<TTransfer>> List;
};
