#pragma once
// The message vocabulary copies speak: the type names, the member names, a
// builder for each message and datagram, and typed readers for what comes in.
// docs/protocol.md is the reference for all of it (members, defaults, which
// are extensions older copies ignore, the rules a peer follows), and
// tests/common/test_protocol.cpp holds the two together. A new member is added
// here and in that document's table, nowhere else.
//
// Builders emit members in the documented order. Readers never throw; a
// missing member or one of the wrong JSON type gives the documented default.

#include "common/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace proto {

// The "app" of every datagram.
inline constexpr char Tag[] = "velnet";

// ---- types --------------------------------------------------------------------------

// Datagrams (UDP).
inline constexpr char Announce[] = "announce";
inline constexpr char Depart[] = "depart";
inline constexpr char Probe[] = "probe";
inline constexpr char Reach[] = "reach";

// Messages (a TCP frame each, or the data of a relay message).
inline constexpr char Ping[] = "ping";
inline constexpr char Msg[] = "msg";
inline constexpr char FileOffer[] = "fileoffer";
inline constexpr char FileAccept[] = "fileaccept";
inline constexpr char FileDecline[] = "filedecline";
inline constexpr char FileCancel[] = "filecancel";
inline constexpr char FileRetry[] = "fileretry";
inline constexpr char FileData[] = "filedata";
inline constexpr char FileAck[] = "fileack";

// ---- members ------------------------------------------------------------------------

namespace key {
inline constexpr char App[] = "app";
inline constexpr char Version[] = "v";
inline constexpr char Type[] = "type";
inline constexpr char Id[] = "id";
inline constexpr char Name[] = "name";
inline constexpr char Host[] = "host";
inline constexpr char Status[] = "status";
inline constexpr char Tcp[] = "tcp";
inline constexpr char Reply[] = "reply";
inline constexpr char Target[] = "target";
inline constexpr char Ok[] = "ok";
inline constexpr char From[] = "from";
inline constexpr char Text[] = "text";
inline constexpr char Bcast[] = "bcast";
inline constexpr char Fid[] = "fid";
inline constexpr char File[] = "file";
inline constexpr char Size[] = "size";
inline constexpr char Offset[] = "offset";
inline constexpr char Sha256[] = "sha256";
// A "filecancel" that says the transfer broke (a failure or a stopping
// program at that end) rather than that its user cancelled it. A copy that
// does not know it reads an ordinary cancel.
inline constexpr char Lost[] = "lost";
inline constexpr char Error[] = "error";
// A "fileretry" that answers one: the sender cannot offer that transfer
// again, and why (one of the refusal words below).
inline constexpr char Refused[] = "refused";
// Signed datagrams (trust/announce.h): the sender's raw Ed25519 public key
// in Base64, and the signature over the other members. They go with "seq",
// the datagram's sequence number. A copy without keys sends none of the three
// and ignores them.
inline constexpr char Key[] = "key";
inline constexpr char Sig[] = "sig";
// Relay envelopes.
inline constexpr char Group[] = "group";
inline constexpr char Ack[] = "ack";
inline constexpr char To[] = "to";
inline constexpr char Data[] = "data";
inline constexpr char Msgs[] = "msgs";
inline constexpr char Seq[] = "seq";
inline constexpr char Peers[] = "peers";
inline constexpr char MaxChunk[] = "max_chunk";
inline constexpr char UploadAhead[] = "upload_ahead";
inline constexpr char Resume[] = "resume";
inline constexpr char Start[] = "start";
// A poll answer's word that the relay keeps the "key" of each presence and
// lists it with the user: a listed user without one has published none.
inline constexpr char Keys[] = "keys";
} // namespace key

// The words of a refused "fileretry"; a reader takes any other as "cannot".
namespace refusal {
inline constexpr char Unknown[] = "unknown"; // no such send in this run (restarted since)
inline constexpr char Gone[] = "gone";       // the file to send is gone
inline constexpr char Limit[] = "limit";     // offered again too often without its user
} // namespace refusal

// The version every datagram carries; never checked by a reader.
constexpr int DatagramVersion = 1;

// ---- building -----------------------------------------------------------------------

// What a copy says of itself in every datagram and message header.
struct TSender {
  std::string Id;
  std::string Name;
  std::string Host;
  uint16_t Tcp = 0;
  int32_t Status = 0;
};

// "announce", "depart" or "probe": the common datagram.
TJson BuildPresenceDatagram(std::string_view type, const TSender& sender, bool reply);
// "reach": the sender could not connect to target's TCP port tcp.
TJson BuildReach(const TSender& sender, const std::string& target, uint16_t tcp);

// The header of every message a copy builds for a peer; callers that add
// members of their own use the typed builders below instead.
TJson BuildHeader(std::string_view type, const TSender& sender);
TJson BuildPing(const TSender& sender);
TJson BuildText(const TSender& sender, const std::string& id, const std::string& text, bool bcast);
TJson BuildFileOffer(const TSender& sender, const std::string& fid, const std::string& file,
                     int64_t size);
// offset > 0: a resume, the receiver has the first offset bytes, whose
// SHA-256 is sha256 (lowercase hex). Neither member is sent otherwise.
TJson BuildFileAccept(const TSender& sender, const std::string& fid, int64_t offset = 0,
                      const std::string& sha256 = {});
TJson BuildFileDecline(const TSender& sender, const std::string& fid);
TJson BuildFileCancel(const TSender& sender, const std::string& fid);
TJson BuildFileRetry(const TSender& sender, const std::string& fid);
// The sender's answer to a "fileretry" it cannot follow; reason is a word
// of proto::refusal.
TJson BuildFileRetryRefused(const TSender& sender, const std::string& fid,
                            const std::string& reason);
// offset > 0: the bytes that follow begin there (a resume the receiver asked
// for); 0 sends no "offset", so the whole file follows.
TJson BuildFileData(const TSender& sender, const std::string& fid, int64_t size,
                    int64_t offset = 0);
// Without a header: the receiver's answer on the data connection, or as a
// relay message. "error" goes only with ok false and a text.
TJson BuildFileAck(const std::string& fid, bool ok, const std::string& error = {});
// Without a header: a relay file thread's word that the transfer broke.
TJson BuildLostCancel(const std::string& fid);

// Relay envelopes: the presence a poll carries, the poll's body, and the
// body of "send".
// publicKey: this copy's raw Ed25519 public key, sent as "key" (Base64) so
// that the relay lists it with us; empty for a copy without a key.
TJson BuildRelayPresence(const std::string& name, const std::string& host, int32_t status,
                         const std::string& group, const std::string& publicKey = {});
TJson BuildPollBody(const TJson& presence, int64_t ack);
TJson BuildRelaySend(const std::string& to, const TJson& message);

// ---- reading ------------------------------------------------------------------------

// "type" of a datagram or message; empty when missing.
std::string TypeOf(const TJson& json);
// "from" of a message; empty when missing.
std::string FromOf(const TJson& json);
// "fid" of a file message; empty when missing.
std::string FidOf(const TJson& json);
// The messages a transfer's peer answers with, and the offer itself, that
// the engine's transfer rules take ("filedata" and "ping" are not).
bool IsFileMessage(std::string_view type);
// An offer or its acceptance: the other side's next message follows soon.
bool IsHandOff(std::string_view type);
// 64 lowercase hex digits: the form of every "sha256".
bool IsSha256Hex(std::string_view text);

struct TPresenceDatagram {
  std::string Id;
  int32_t Status = 0;
  bool Reply = false;
};
TPresenceDatagram ReadPresenceDatagram(const TJson& json);

// One user of a poll answer's "peers", as far as its key goes.
struct TRelayPeerKey {
  // The raw Ed25519 public key listed with the user; empty when none is.
  std::string Key;
  // A "key" member that is not Base64 of a key's size: the relay (or the
  // copy behind it) sent something else, which is no key and no absence.
  bool Bad = false;
};
TRelayPeerKey ReadRelayPeerKey(const TJson& peer);
// The poll answer says that the relay lists keys ("keys" above 0).
bool RelayListsKeys(const TJson& answer);

struct TReachReport {
  std::string Id;
  std::string Name;
  std::string Target;
  bool Ok = true;
};
// nameDefault: the name of a report without one (the caller uses the
// sender's address).
TReachReport ReadReach(const TJson& json, const std::string& nameDefault = {});

struct TTextMessage {
  std::string Id;
  std::string Text;
  bool Bcast = false;
};
TTextMessage ReadText(const TJson& json);

struct TFileOfferInfo {
  std::string Fid;
  std::string File; // as offered; "file" when missing
  int64_t Size = 0;
};
TFileOfferInfo ReadFileOffer(const TJson& json);

struct TFileAcceptInfo {
  std::string Fid;
  // A resume asked for: offset above 0 and a digest of the right form;
  // otherwise both are cleared (0, empty).
  int64_t Offset = 0;
  std::string Sha256;
};
TFileAcceptInfo ReadFileAccept(const TJson& json);

struct TFileCancelInfo {
  std::string Fid;
  bool Lost = false;
};
TFileCancelInfo ReadFileCancel(const TJson& json);

struct TFileRetryInfo {
  std::string Fid;
  std::string Refused; // empty: a request; else the sender's refusal
};
TFileRetryInfo ReadFileRetry(const TJson& json);

struct TFileDataInfo {
  std::string Fid;
  int64_t Size = 0;
  // 0 without the member; -1 when it is there but no whole number.
  int64_t Offset = 0;
};
TFileDataInfo ReadFileData(const TJson& json);

struct TFileAckInfo {
  std::string Fid;
  bool Ok = false;
  std::string Error;
};
// errorDefault: the reason of a refusal that names none.
TFileAckInfo ReadFileAck(const TJson& json, const std::string& errorDefault = {});

} // namespace proto
