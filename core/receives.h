#pragma once
// The receives of one engine as the owner's thread and the link threads both
// see them: the save path each receive holds, the LAN receives that wait for
// their data, and the ids that were cancelled or reported broken. One lock,
// private, taken alone and never while calling out.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

class TReceiveRegistry {
public:
  // A LAN receive the user accepted, waiting for its data stream.
  struct TAccepted {
    std::string Path;
    int64_t Size = 0; // as offered: a data stream of any other size is refused
    std::string PeerId;
    std::string FileName;
    int64_t Offset = 0; // asked to resume here (the partial file has these bytes)
    std::string Key;    // the sender's key, when it has one: its data comes only over TLS
  };
  enum TTake { tkNone, tkTaken, tkOtherKey };

  // The save path a receive holds until it ends: savePath, or, when another
  // receive holds that, the first "name (n).ext" beside it that is free on
  // disk and not held either. A savePath the caller picked although
  // something is there counts as to be replaced (Replaces).
  std::string Reserve(const std::string& transferId, const std::string& savePath);
  // Another receive than exceptId holds path.
  bool Reserved(const std::string& path, const std::string& exceptId) const;
  // The receive holds path, and may replace what is there.
  bool Replaces(const std::string& transferId, const std::string& path) const;
  // The receive ended: its path is free again.
  void Release(const std::string& transferId);

  // A LAN receive now waits for its data. Its path was reserved before.
  void Accept(const std::string& transferId, TAccepted accepted);
  // The data stream of transferId arrived over a link that proved provenKey
  // ("" for a plain one): the acceptance is taken, once, unless it came
  // from a sender with a key and the link proved another (or none), which
  // leaves it for the real sender.
  TTake Take(const std::string& transferId, const std::string& provenKey, TAccepted& accepted);
  // The same, whatever link the data came over; the path of the acceptance,
  // empty when there was none.
  std::string TakePath(const std::string& transferId);

  // The receive ends before its data began (an answer lost, a cancel): the
  // acceptance goes, and with it its path. A receive whose data runs keeps
  // its path until its loop ends (Release).
  void Drop(const std::string& transferId);
  // Stopped by either side: the loops end and remove the partial file.
  void Cancel(const std::string& transferId);
  // Its sender reported it broken ("filecancel" with "lost"): the loops end
  // and keep the partial file.
  void MarkBroken(const std::string& transferId);
  bool Cancelled(const std::string& transferId) const;
  bool Broken(const std::string& transferId) const;
  bool Accepted(const std::string& transferId) const;

private:
  struct THeld {
    std::string Path;
    bool Replace = false;
  };
  bool heldLocked(const std::string& path, const std::string& exceptId) const;
  void dropLocked(const std::string& transferId);

  mutable std::mutex Lock;
  std::map<std::string, TAccepted> AcceptedFiles; // transfer id -> accepted LAN receive
  std::map<std::string, THeld> ReservedPaths;     // transfer id -> save path
  std::set<std::string> CancelledIds;
  std::set<std::string> BrokenIds;
};
