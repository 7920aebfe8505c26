// libFuzzer target for everything that reads bytes from the network.
//
// The first byte picks the path:
//   '0' (and every byte = 0 mod 4)  AcceptDatagram on the rest
//   '1'                             DecodeFrame on the rest, frame after frame
//   '2'                             ParseJsonObject, DumpJson, parse again
//   '3'                             engine dispatch: the rest is lines, each a
//                                   mode character and a JSON object
// Engine modes: 'D' HandleDatagram, 'M' HandleMessage over the LAN, 'R'
// HandleMessage through the relay, 'E' followed by a digit: the object is
// posted as an event of that kind and drained by ProcessEvents. Any other
// mode character picks a dispatcher and an address from its bits.
//
// The engine is never started: no socket is opened, so nothing the fuzzer
// makes up can leave the process.

#include "common/protocol.h"
#include "core/vlcore.h"
#include "core/wire.h"
#include "storage/vlsettings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace {

const std::string OwnId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// A broken invariant is a finding: abort so libFuzzer saves the input.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// ---- wire paths ------------------------------------------------------------------

// The vocabulary's readers on anything: what they give is of the documented
// form, and building from it and reading again gives the same values.
void checkVocabulary(const TJson& json) {
  const proto::TSender sender{proto::FromOf(json), JsonStr(json, proto::key::Name),
                              JsonStr(json, proto::key::Host), 0, 0};
  const proto::TFileAcceptInfo accept = proto::ReadFileAccept(json);
  check(accept.Offset >= 0);
  check((accept.Offset > 0) == proto::IsSha256Hex(accept.Sha256));
  const proto::TFileAcceptInfo accept2 = proto::ReadFileAccept(
      proto::BuildFileAccept(sender, accept.Fid, accept.Offset, accept.Sha256));
  check(accept2.Fid == accept.Fid && accept2.Offset == accept.Offset &&
        accept2.Sha256 == accept.Sha256);
  const proto::TFileOfferInfo offer = proto::ReadFileOffer(json);
  const proto::TFileOfferInfo offer2 =
      proto::ReadFileOffer(proto::BuildFileOffer(sender, offer.Fid, offer.File, offer.Size));
  check(offer2.Fid == offer.Fid && offer2.File == offer.File && offer2.Size == offer.Size);
  const proto::TFileDataInfo data = proto::ReadFileData(json);
  check(data.Offset >= -1);
  const proto::TFileAckInfo ack = proto::ReadFileAck(json);
  const proto::TFileAckInfo ack2 =
      proto::ReadFileAck(proto::BuildFileAck(ack.Fid, ack.Ok, ack.Error));
  check(ack2.Ok == ack.Ok && (ack.Ok || ack2.Error == ack.Error));
  const proto::TTextMessage text = proto::ReadText(json);
  const proto::TTextMessage text2 =
      proto::ReadText(proto::BuildText(sender, text.Id, text.Text, text.Bcast));
  check(text2.Id == text.Id && text2.Text == text.Text && text2.Bcast == text.Bcast);
  (void)proto::ReadFileCancel(json);
  (void)proto::ReadReach(json);
  (void)proto::ReadPresenceDatagram(json);
}

void fuzzDatagram(std::string_view bytes) {
  TJson out;
  if (!AcceptDatagram(bytes, OwnId, out)) return;
  check(out.is_object());
  check(JsonStr(out, proto::key::App) == proto::Tag);
  check(JsonStr(out, proto::key::Id) != OwnId);
  checkVocabulary(out);
  (void)DumpJson(out);
}

void fuzzFrames(std::string_view bytes) {
  // A stream may hold several frames back to back; the reader must never
  // claim more bytes than it was given.
  for (int i = 0; i < 16 && !bytes.empty(); ++i) {
    size_t consumed = 0;
    std::optional<TJson> frame = DecodeFrame(bytes, &consumed);
    if (!frame) return;
    check(frame->is_object());
    checkVocabulary(*frame);
    check(consumed > 4 && consumed <= bytes.size() && consumed - 4 <= MaxFrameSize);
    // Whatever was read must survive being written and framed again.
    // (Writing may lengthen the text, "1e5" becomes "100000.0", so only a
    // result that still fits is framed.)
    const std::string text = DumpJson(*frame);
    if (text.size() <= MaxFrameSize) {
      const std::string again = EncodeFrame(text);
      size_t consumed2 = 0;
      std::optional<TJson> back = DecodeFrame(again, &consumed2);
      check(back.has_value() && consumed2 == again.size());
    }
    bytes.remove_prefix(consumed);
  }
}

void fuzzJson(std::string_view bytes) {
  TJson v;
  if (!ParseJsonObject(bytes, v)) return;
  check(v.is_object());
  // Writing is stable after one round: the first dump may normalise (numbers
  // out of range, replaced UTF-8), the second must give the same text.
  const std::string once = DumpJson(v);
  TJson w;
  check(ParseJsonObject(once, w));
  check(DumpJson(w) == once);
  // The typed readers never throw, whatever the member holds.
  for (const char* key : {"type", "id", "from", "status", "tcp", "reply", "ok", "size"}) {
    (void)JsonStr(v, key);
    (void)JsonInt(v, key, -1);
    (void)JsonBool(v, key, false);
  }
}

// ---- engine path -------------------------------------------------------------------

struct TEngineRig {
  TVLSettings Settings;
  TVLMessenger Engine;
  int64_t Ticks = 1000000;
  std::string ExpectedFrom; // sender of the message being dispatched

  TEngineRig()
      : Settings(
            (std::filesystem::temp_directory_path() / "velmora-fuzz-never-saved.ini").string()),
        Engine(initSettings(Settings)) {
    Engine.Clock = [this] { return Ticks; };
    Engine.OnPeerChanged = [](TPeer& p) { check(!p.Id.empty() && p.Id != OwnId); };
    Engine.OnMessage = [this](TPeer& p, const std::string& text, bool) {
      // Only messages that came in through HandleMessage reach this, and
      // they must be reported for the peer that sent them.
      check(!ExpectedFrom.empty() && p.Id == ExpectedFrom);
      (void)text.size();
    };
    Engine.OnSendFailed = [](const std::string&, const std::string& text) { check(!text.empty()); };
  }

  static TVLSettings& initSettings(TVLSettings& s) {
    s.Id = OwnId;
    s.Name = "fuzz";
    s.UdpPort = 50000;
    s.TcpPort = 50001;
    return s;
  }

  // The table may hold each id once, never an empty one and never our own.
  void checkTable() {
    std::set<std::string> seen;
    for (int i = 0; i < Engine.PeerCount(); ++i) {
      const TPeer& p = Engine.Peers(i);
      check(!p.Id.empty() && p.Id != OwnId);
      check(seen.insert(p.Id).second);
      check(p.Reach >= rsUnknown && p.Reach <= rsBlocked);
    }
    // Offered names are bare names, whatever the offer said.
    std::set<std::string> fids;
    for (int i = 0; i < Engine.TransferCount(); ++i) {
      const TTransfer& t = Engine.Transfers(i);
      check(!t.Id.empty() && fids.insert(t.Id).second);
      check(t.State >= tsWaiting && t.State <= tsFailed);
      if (t.Direction != tdReceive) continue;
      check(!t.FileName.empty() && t.FileName != "." && t.FileName != "..");
      check(t.FileName.find_first_of(std::string("/\\:\0", 4)) == std::string::npos);
    }
  }
};

std::unique_ptr<TEngineRig> Rig;

const char* const Addresses[] = {"10.99.1.2", "", "127.0.0.1"};

void dispatchLine(TEngineRig& rig, std::string_view line) {
  if (line.empty()) return;
  const unsigned char mode = static_cast<unsigned char>(line[0]);
  line.remove_prefix(1);
  int kind = -1; // -1 datagram, -2 LAN message, -3 relay message, else event kind
  std::string address = Addresses[0];
  switch (mode) {
  case 'D':
    break;
  case 'M':
    kind = -2;
    break;
  case 'R':
    kind = -3;
    address.clear();
    break;
  case 'E':
    if (line.empty()) return;
    kind = (static_cast<unsigned char>(line[0]) - '0') % 9;
    if (kind < 0) kind += 9;
    line.remove_prefix(1);
    break;
  default:
    kind = -1 - int(mode % 3);
    address = Addresses[(mode / 3) % 3];
    break;
  }

  TJson json;
  if (!ParseJsonObject(line, json)) return;
  const int before = rig.Engine.PeerCount();
  rig.ExpectedFrom.clear();
  rig.Ticks += 7;

  if (kind == -1) {
    rig.Engine.HandleDatagram(json, address);
    // An invisible sender is never added.
    if (proto::TypeOf(json) == proto::Announce &&
        JsonInt(json, proto::key::Status, 0) == StatusInvisible)
      check(rig.Engine.PeerCount() == before);
  } else if (kind == -2 || kind == -3) {
    rig.ExpectedFrom = proto::FromOf(json);
    rig.Engine.HandleMessage(json, address, kind == -3);
    if (rig.ExpectedFrom.empty() || rig.ExpectedFrom == OwnId)
      check(rig.Engine.PeerCount() == before);
  } else {
    TVLEvent e;
    e.Kind = static_cast<TVLEventKind>(kind);
    e.Address = address;
    e.PeerId = JsonStr(json, "peer");
    e.TransferId = JsonStr(json, "fid");
    e.Text = JsonStr(json, "text");
    e.Bytes = JsonInt(json, "bytes", 0);
    e.ViaRelay = JsonBool(json, "relay", false);
    if (e.Kind == ekMessage) rig.ExpectedFrom = JsonStr(json, "from");
    e.Json = std::make_unique<TJson>(std::move(json));
    rig.Engine.PostEvent(std::move(e));
  }
  rig.Engine.ProcessEvents();
  rig.checkTable();
}

void fuzzEngine(std::string_view bytes) {
  // The table only grows; a fresh engine now and then keeps each run fast.
  if (!Rig || Rig->Engine.PeerCount() > 4000 || Rig->Engine.TransferCount() > 4000)
    Rig = std::make_unique<TEngineRig>();
  for (int i = 0; i < 64 && !bytes.empty(); ++i) {
    const size_t nl = bytes.find('\n');
    dispatchLine(*Rig, bytes.substr(0, nl));
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  // Never started, and no incoming message makes it send: nothing may have
  // opened the network.
  check(!Rig->Engine.Running());
  check(Rig->Engine.Shared()->ThreadCount.load() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
  case 0:
    fuzzDatagram(rest);
    break;
  case 1:
    fuzzFrames(rest);
    break;
  case 2:
    fuzzJson(rest);
    break;
  default:
    fuzzEngine(rest);
    break;
  }
  return 0;
}
