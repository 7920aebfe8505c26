#pragma once
// The peers this copy has met with a key, pinned on first use: each peer id's
// public key, when it was first seen, the names and hosts seen with that key,
// and whether the user compared the verification code. Kept in one JSON file
// beside the settings (knownpeers.json), written whole and atomically.
//
// Lives on the owner's thread; not locked.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trust {

struct TKnownPeer {
  std::string Id;
  std::string Key;       // raw Ed25519 public key
  int64_t FirstSeen = 0; // seconds since 1970 (UTC), for people
  // Seen with this key, oldest first, at most MaxSeen each.
  std::vector<std::string> Names;
  std::vector<std::string> Hosts;
  bool Verified = false;
  // The highest datagram sequence number taken from this key: an older
  // datagram is a replay, also after a restart.
  uint64_t LastSeq = 0;
};

class TKnownPeers {
public:
  // An empty fileName keeps the store in memory only (tests).
  explicit TKnownPeers(std::string fileName = {});

  // Names and hosts kept per peer: the latest ones.
  static constexpr size_t MaxSeen = 16;
  // Entries kept: a hostile network can make any number of keys, so the
  // store is capped like the peer table; the unverified peer pinned last
  // makes room, so that a flood cannot push out long-known pins.
  static constexpr size_t MaxPeers = 4096;
  // Far above MaxPeers entries of the largest names; a bigger file is not
  // read into memory.
  static constexpr int64_t MaxFileSize = 16 * 1024 * 1024;

  // Reads the file; a missing one is an empty store. A file that cannot be
  // read as a known-peers file is set aside as fileName + ".damaged" (what it
  // pinned is then lost, so the caller tells the user) and the store starts
  // empty; the text for the user is returned, empty when all went well.
  // Never throws.
  std::string Load();
  // Writes the file when anything changed since the last Load or Save.
  // Throws std::runtime_error naming the file.
  void Save();
  // Something worth a write changed (a pin, a name, verified); Unsaved also
  // counts newer sequence numbers.
  bool Dirty() const { return FDirty; }
  bool Unsaved() const { return FDirty || FSeqDirty; }
  const std::string& FileName() const { return FFileName; }

  const TKnownPeer* Find(const std::string& id) const;
  size_t Count() const { return Peers.size(); }
  std::vector<const TKnownPeer*> All() const;

  // First use: pins key for id (nothing happens when id has a key already).
  // True when it was pinned now.
  bool Pin(const std::string& id, const std::string& key, const std::string& name,
           const std::string& host, int64_t nowSeconds);
  // The user trusts a new key for id (after comparing the code): it replaces
  // the pinned one, unverified, with fresh lists of names and hosts.
  void Replace(const std::string& id, const std::string& key, const std::string& name,
               const std::string& host, int64_t nowSeconds);
  // A name and host seen with the pinned key.
  void Seen(const std::string& id, const std::string& name, const std::string& host);
  // False for an unknown id.
  bool SetVerified(const std::string& id, bool verified);
  // Takes seq as the latest datagram of id's pinned key. False when it is
  // not newer than one taken before (a replay); true otherwise. Not a change
  // worth a write by itself: it is saved with the next one.
  bool TakeSeq(const std::string& id, uint64_t seq);
  bool Forget(const std::string& id);

private:
  void makeRoom();

  std::string FFileName;
  std::map<std::string, TKnownPeer> Peers;
  bool FDirty = false;
  bool FSeqDirty = false;
};

} // namespace trust
