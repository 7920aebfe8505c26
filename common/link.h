#pragma once
// How messages and file data reach a peer. The engine holds one link per
// kind of peer (the local network, the Internet relay) and picks it by the
// peer's origin; what a link does on the wire is its own business. A link's
// threads know their engine only as a TLinkHost, held by shared_ptr, so a
// thread that outlives its engine still finds what it uses.

#include "common/events.h"
#include "common/json.h"
#include "common/thread.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// At most one progress event per stream in this time.
constexpr int64_t ProgressIntervalMs = 200;

// The failure texts the engine reads to tell a broken transfer from a
// refused one; both links report the same end with the same text.
// A receive whose data stopped coming: what came stays for a resume.
inline constexpr char LostReceiveText[] = "Connection lost";
// Sends whose stream broke: retried by themselves once the peer is back.
inline constexpr char LostSendText[] = "Connection lost (receiver cancelled?)";
inline constexpr char LostWhileSendingText[] = "Connection lost while sending";
inline constexpr char ReceiverStoppedText[] = "Connection lost (the receiver stopped)";
// All data went, and no confirmation came back.
inline constexpr char NotConfirmedText[] = "Receiver did not confirm the file";

// The peer as a link sees it: its id, and where a direct link connects.
struct TLinkPeer {
  std::string Id;
  std::string Address;
  uint16_t TcpPort = 0;
  // The raw Ed25519 public key known for the peer (pinned, or announced by
  // a peer seen for the first time); empty for a peer without a key. A link
  // that encrypts accepts exactly this key at the other end.
  std::string Key;
  // The peer id its certificate names: Id, or for a copy listed apart from
  // a known peer the id it claims.
  std::string KeyId;
};

// The data of one accepted transfer.
struct TLinkStream {
  std::string TransferId;
  std::string Path;     // the file to send, or the save path of a receive
  int64_t Size = 0;     // as offered
  std::string FileName; // as offered (the name a kept partial file is known by)
  // A resume: the receiver has the first Offset bytes, whose SHA-256 (hex)
  // is Sha256. The sender streams from there when its file starts with
  // those bytes, and from 0 otherwise.
  int64_t Offset = 0;
  std::string Sha256;
};

// A received file on its way to its save path: the bytes go to a partial
// file beside it, Commit moves that into place and gives the path the file
// has now. A file dropped before Commit is removed, and either way its save
// path is free again for other receives.
class TReceivedFile {
public:
  virtual ~TReceivedFile() = default;
  virtual void Write(const void* data, size_t length) = 0;
  // Throws with the text the user sees.
  virtual std::string Commit() = 0;
  // A file made for a resume (TLinkHost::CreateKeptFile): the receive ended
  // in a way worth resuming from, so the partial file stays when this
  // object goes. Others ignore it.
  virtual void KeepPart() {}
  // The sender sends the whole file after all: what was kept goes, and the
  // bytes are written from 0 again. Throws the file error.
  virtual void Restart() { throw std::runtime_error("This receive cannot start again"); }
};

// What a link's threads use of their engine; any thread.
class TLinkHost : public TThreadGroup {
public:
  using TThreadGroup::TThreadGroup;

  TEventQueue Events;

  // Under the engine's lock, taken alone.
  virtual bool IsCancelled(const std::string& transferId) = 0;
  // The other end reported the transfer broken: its stream ends as after a
  // cancel, but a receive keeps what came for a resume. Same lock.
  virtual bool IsBroken(const std::string& transferId) {
    (void)transferId;
    return false;
  }
  // The file of an accepted receive; throws the file error when its partial
  // file cannot be made (the save path is free again then).
  virtual std::unique_ptr<TReceivedFile> CreateReceivedFile(const std::string& transferId,
                                                            const std::string& savePath) = 0;
  // A receive that ends before its file was made gives its save path back.
  virtual void ReleasePath(const std::string& transferId) = 0;

  // The file of an accepted receive that may stay for a resume, known by
  // peerId and the stream's FileName and Size; it continues the kept
  // partial file after its first stream.Offset bytes when that is above 0.
  // A host that keeps nothing makes a CreateReceivedFile one.
  virtual std::unique_ptr<TReceivedFile> CreateKeptFile(const TLinkStream& stream,
                                                        const std::string& peerId) {
    (void)peerId;
    if (stream.Offset > 0) throw std::runtime_error("Cannot resume " + stream.Path);
    return CreateReceivedFile(stream.TransferId, stream.Path);
  }
  // Lowercase hex SHA-256 of the file's first length bytes, empty when it
  // is shorter or unreadable; reads the file, so never on the owner's thread.
  virtual std::string PrefixDigest(const std::string& path, int64_t length) {
    (void)path;
    (void)length;
    return {};
  }
};

class TLink {
public:
  virtual ~TLink() = default;

  // False when this link has no way to the peer at all (a local peer
  // without an address).
  virtual bool CanReach(const TLinkPeer& peer) const = 0;
  // Delivers one message; owner's thread, never waits for the network. A
  // failure comes back as an event: ekFailed with the transfer id when one
  // is given, ekUndelivered otherwise.
  virtual void Send(const TLinkPeer& peer, const TJson& message, const std::string& transferId) = 0;

  // The one place where the data of a transfer starts moving, at both ends.
  // StartReceive runs when the user accepted an offer, before the sender
  // hears the answer, so that no data waits unread; StartSend when the
  // receiver's acceptance arrived. Owner's thread; progress, the end and
  // failures come back as ekProgress, ekCompleted and ekFailed.
  virtual void StartReceive(const TLinkPeer& peer, const TLinkStream& stream) = 0;
  virtual void StartSend(const TLinkPeer& peer, const TLinkStream& stream) = 0;

  // True when the receiver confirms a file on the data stream itself; a
  // "fileack" message that claims to come over such a link is not believed.
  virtual bool ConfirmsOnStream() const = 0;
};
