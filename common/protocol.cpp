/*
 * Builds and reads the JSON messages peers and the relay exchange. The builders fill an object
 * from a TSender and the arguments, most of them starting from the common header, and leave some
 * optional members out. The readers turn a received object into a plain struct and never fail: a
 * missing or mistyped member gives a default, chosen to match what the builders omit. So a change
 * to a builder's optional member has to be made in its reader too. Nothing here keeps state.
 */
#include "common/protocol.h"

#include "common/text.h"

#include <optional>

namespace proto {

namespace {

// Base of the file messages that name their sender; BuildFileAck and BuildLostCancel carry no
// header and set the fid themselves.
TJson withFid(std::string_view type, const TSender& sender, const std::string& fid) {
  TJson j = BuildHeader(type, sender);
  j[key::Fid] = fid;
  return j;
}

} // namespace

// ---- building -----------------------------------------------------------------------

TJson BuildPresenceDatagram(std::string_view type, const TSender& sender, bool reply) {
  TJson j = TJson::object();
  j[key::App] = Tag;
  j[key::Version] = DatagramVersion;
  j[key::Type] = type;
  j[key::Id] = sender.Id;
  j[key::Name] = sender.Name;
  j[key::Host] = sender.Host;
  j[key::Status] = sender.Status;
  j[key::Tcp] = sender.Tcp;
  j[key::Reply] = reply;
  return j;
}

TJson BuildReach(const TSender& sender, const std::string& target, uint16_t tcp) {
  TJson j = TJson::object();
  j[key::App] = Tag;
  j[key::Version] = DatagramVersion;
  j[key::Type] = Reach;
  j[key::Id] = sender.Id;
  j[key::Name] = sender.Name;
  j[key::Target] = target;
  j[key::Tcp] = tcp;
  // Written out although false, because ReadReach takes a missing member as true.
  j[key::Ok] = false;
  return j;
}

TJson BuildHeader(std::string_view type, const TSender& sender) {
  TJson j = TJson::object();
  j[key::Type] = type;
  j[key::From] = sender.Id;
  j[key::Name] = sender.Name;
  j[key::Host] = sender.Host;
  j[key::Tcp] = sender.Tcp;
  j[key::Status] = sender.Status;
  return j;
}

TJson BuildPing(const TSender& sender) {
  return BuildHeader(Ping, sender);
}

TJson BuildText(const TSender& sender, const std::string& id, const std::string& text, bool bcast) {
  TJson j = BuildHeader(Msg, sender);
  j[key::Id] = id;
  j[key::Text] = text;
  j[key::Bcast] = bcast;
  return j;
}

TJson BuildFileOffer(const TSender& sender, const std::string& fid, const std::string& file,
                     int64_t size) {
  TJson j = withFid(FileOffer, sender, fid);
  j[key::File] = file;
  j[key::Size] = size;
  return j;
}

TJson BuildFileAccept(const TSender& sender, const std::string& fid, int64_t offset,
                      const std::string& sha256) {
  TJson j = withFid(FileAccept, sender, fid);
  // Offset and digest travel as a pair: without a resume neither is written, and ReadFileAccept
  // ignores an offset that has no well-formed digest.
  if (offset > 0) {
    j[key::Offset] = offset;
    j[key::Sha256] = sha256;
  }
  return j;
}

TJson BuildFileDecline(const TSender& sender, const std::string& fid) {
  return withFid(FileDecline, sender, fid);
}

TJson BuildFileCancel(const TSender& sender, const std::string& fid) {
  return withFid(FileCancel, sender, fid);
}

TJson BuildFileRetry(const TSender& sender, const std::string& fid) {
  return withFid(FileRetry, sender, fid);
}

TJson BuildFileRetryRefused(const TSender& sender, const std::string& fid,
                            const std::string& reason) {
  TJson j = withFid(FileRetry, sender, fid);
  j[key::Refused] = reason;
  return j;
}

TJson BuildFileData(const TSender& sender, const std::string& fid, int64_t size, int64_t offset) {
  TJson j = withFid(FileData, sender, fid);
  j[key::Size] = size;
  // Left out at 0, which ReadFileData gives back for a missing member.
  if (offset > 0) j[key::Offset] = offset;
  return j;
}

TJson BuildFileAck(const std::string& fid, bool ok, const std::string& error) {
  TJson j = TJson::object();
  j[key::Type] = FileAck;
  j[key::Fid] = fid;
  j[key::Ok] = ok;
  // A failure without a text omits the member, so the reader's errorDefault takes its place.
  if (!ok && !error.empty()) j[key::Error] = error;
  return j;
}

// Same type as BuildFileCancel, told apart only by the lost member, which ReadFileCancel reads as
// false when it is absent.
TJson BuildLostCancel(const std::string& fid) {
  TJson j = TJson::object();
  j[key::Type] = FileCancel;
  j[key::Fid] = fid;
  j[key::Lost] = true;
  return j;
}

TJson BuildRelayPresence(const std::string& name, const std::string& host, int32_t status,
                         const std::string& group, const std::string& publicKey) {
  TJson j = TJson::object();
  j[key::Name] = name;
  j[key::Host] = host;
  j[key::Status] = status;
  j[key::Group] = group;
  // The raw key bytes need not be valid UTF-8, so they travel as Base64. Without a key the member
  // is absent, which ReadRelayPeerKey does not count as bad.
  if (!publicKey.empty()) j[key::Key] = Base64Encode(publicKey);
  return j;
}

TJson BuildPollBody(const TJson& presence, int64_t ack) {
  // Works on a copy, so the caller's presence stays without an ack. Anything but an object is
  // replaced, since indexing an array or a string by key would throw.
  TJson j = presence.is_object() ? presence : TJson::object();
  j[key::Ack] = ack;
  return j;
}

TJson BuildRelaySend(const std::string& to, const TJson& message) {
  TJson j = TJson::object();
  j[key::To] = to;
  j[key::Data] = message;
  return j;
}

// ---- reading ------------------------------------------------------------------------

std::string TypeOf(const TJson& json) {
  return JsonStr(json, key::Type);
}

std::string FromOf(const TJson& json) {
  return JsonStr(json, key::From);
}

std::string FidOf(const TJson& json) {
  return JsonStr(json, key::Fid);
}

// FileData is not among them, so a caller has to test for it separately.
bool IsFileMessage(std::string_view type) {
  return type == FileOffer || type == FileAccept || type == FileDecline || type == FileCancel ||
         type == FileAck || type == FileRetry;
}

bool IsHandOff(std::string_view type) {
  return type == FileOffer || type == FileAccept;
}

// Lowercase only: a digest with A to F is rejected, so digests can be compared as plain text.
bool IsSha256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Three outcomes: no key (missing or null) leaves both fields at their defaults, a valid key fills
// Key, and anything else sets Bad.
TRelayPeerKey ReadRelayPeerKey(const TJson& peer) {
  TRelayPeerKey k;
  auto it = peer.find(key::Key);
  if (it == peer.end() || it->is_null()) return k;
  // An Ed25519 public key is 32 bytes (RFC 8032).
  constexpr size_t KeyBytes = 32;
  const std::optional<std::string> raw =
      it->is_string() ? Base64DecodeStrict(it->get<std::string>()) : std::nullopt;
  // The length counts after decoding: 44 Base64 characters with one '=' give 32 bytes and pass,
  // while 31 or 33 bytes set Bad.
  if (raw && raw->size() == KeyBytes)
    k.Key = *raw;
  else
    k.Bad = true;
  return k;
}

bool RelayListsKeys(const TJson& answer) {
  // A missing member, 0 or a JSON true all give false, as JsonInt takes numbers only.
  return JsonInt(answer, key::Keys, 0) > 0;
}

TPresenceDatagram ReadPresenceDatagram(const TJson& json) {
  TPresenceDatagram d;
  d.Id = JsonStr(json, key::Id);
  // The range check comes before the cast, so 2147483648 reads as 0 instead of wrapping to a
  // negative status.
  d.Status = int32_t(JsonIntIn(json, key::Status, INT32_MIN, INT32_MAX, 0));
  d.Reply = JsonBool(json, key::Reply, false);
  return d;
}

TReachReport ReadReach(const TJson& json, const std::string& nameDefault) {
  TReachReport r;
  r.Id = JsonStr(json, key::Id);
  r.Name = JsonStr(json, key::Name, nameDefault);
  r.Target = JsonStr(json, key::Target);
  r.Ok = JsonBool(json, key::Ok, true);
  return r;
}

TTextMessage ReadText(const TJson& json) {
  TTextMessage m;
  m.Id = JsonStr(json, key::Id);
  m.Text = JsonStr(json, key::Text);
  m.Bcast = JsonBool(json, key::Bcast, false);
  return m;
}

TFileOfferInfo ReadFileOffer(const TJson& json) {
  TFileOfferInfo o;
  o.Fid = FidOf(json);
  o.File = JsonStr(json, key::File, "file");
  o.Size = JsonInt(json, key::Size, 0);
  return o;
}

TFileAcceptInfo ReadFileAccept(const TJson& json) {
  TFileAcceptInfo a;
  a.Fid = FidOf(json);
  const int64_t offset = JsonInt(json, key::Offset, 0);
  std::string digest = JsonStr(json, key::Sha256);
  // Both or neither: offset 4096 with a 63-character digest leaves the struct's defaults, as if no
  // resume was asked for.
  if (offset > 0 && IsSha256Hex(digest)) {
    a.Offset = offset;
    a.Sha256 = std::move(digest);
  }
  return a;
}

TFileCancelInfo ReadFileCancel(const TJson& json) {
  TFileCancelInfo c;
  c.Fid = FidOf(json);
  c.Lost = JsonBool(json, key::Lost, false);
  return c;
}

TFileRetryInfo ReadFileRetry(const TJson& json) {
  TFileRetryInfo r;
  r.Fid = FidOf(json);
  r.Refused = JsonStr(json, key::Refused);
  return r;
}

TFileDataInfo ReadFileData(const TJson& json) {
  TFileDataInfo d;
  d.Fid = FidOf(json);
  d.Size = JsonInt(json, key::Size, 0);
  // Tells absent from unreadable: no member means 0, the start of the file, while "offset": "5" (a
  // string) gives -1, which no valid offset equals.
  d.Offset = json.contains(key::Offset) ? JsonInt(json, key::Offset, -1) : 0;
  return d;
}

TFileAckInfo ReadFileAck(const TJson& json, const std::string& errorDefault) {
  TFileAckInfo a;
  a.Fid = FidOf(json);
  // A missing or mistyped ok counts as failure, so only an explicit true confirms the file.
  a.Ok = JsonBool(json, key::Ok, false);
  // Filled with errorDefault even when Ok is true, so Ok has to be looked at first.
  a.Error = JsonStr(json, key::Error, errorDefault);
  return a;
}

} // namespace proto
