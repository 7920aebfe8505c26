// Discovery: the UDP receiver, datagram sending and the announce policy.

#include "common/text.h"
#include "core/vlcore.h"
#include "platform/platform.h"

#include "core/vlthread.h"
#include "storage/vlsettings.h"
#include <algorithm>
#include <chrono>

// ---- receiver --------------------------------------------------------------------

TUdpThread::TUdpThread(std::shared_ptr<TVLShared> shared, TSocket socket, std::string ownId)
    : TWorkerOf(std::move(shared)), Socket(socket), OwnId(std::move(ownId)) {}

TUdpThread::~TUdpThread() {
  SockClose(Socket);
}

void TUdpThread::Execute() {
  std::string data, address;
  while (!Terminated()) {
    // The 250 ms wait is how a stop request is noticed.
    if (!SockReadable(Socket, 250)) continue;
    if (!UdpRecvFrom(Socket, data, address)) continue;
    // Our own broadcasts come back to us and are dropped here with the rest.
    TJson json;
    if (!AcceptDatagram(data, OwnId, json)) continue;
    // The signature is checked here, off the owner's thread: a flood of
    // forged datagrams costs this thread, not the windows.
    const trust::TDatagramKey key = trust::CheckDatagram(json);
    TVLEvent e;
    e.Kind = ekDatagram;
    e.Json = std::make_unique<TJson>(std::move(json));
    e.Address = address;
    e.Bytes = key.Check;
    e.Text = key.Key;
    e.Offset = int64_t(key.Seq);
    Shared->PostEvent(std::move(e));
  }
  SockClose(Socket);
}

// ---- sending ----------------------------------------------------------------------

proto::TSender TVLMessenger::Sender() const {
  return proto::TSender{Config.Id, Config.Name, LocalHost, ListenPort, OwnStatus};
}

std::string TVLMessenger::BuildDatagram(const std::string& type, bool reply) {
  // Cut so that a signed datagram stays one unfragmented packet: 64
  // characters of four bytes each (the longest name the settings take) and
  // a host name of DNS's 255 bytes; names full of escaped control
  // characters are cut further below.
  proto::TSender sender = Sender();
  sender.Name = Utf8Prefix(sender.Name, MaxAnnouncedName);
  sender.Host = Utf8Prefix(sender.Host, MaxAnnouncedHost);
  for (;;) {
    TJson j = proto::BuildPresenceDatagram(type, sender, reply);
    if (OwnIdentity.Valid()) {
      // Wall-clock milliseconds keep the sequence growing across restarts;
      // one more than the last keeps it growing when the clock steps back.
      const auto wall =
          uint64_t(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
      DatagramSeq = std::max(DatagramSeq + 1, wall);
      trust::SignDatagram(j, OwnIdentity, DatagramSeq);
    }
    std::string text = DumpJson(j);
    if (text.size() <= MaxSignedDatagram || (sender.Name.empty() && sender.Host.empty()))
      return text;
    if (!sender.Name.empty())
      sender.Name = Utf8Prefix(sender.Name, sender.Name.size() / 2);
    else
      sender.Host = Utf8Prefix(sender.Host, sender.Host.size() / 2);
  }
}

std::string TVLMessenger::BuildReachDatagram(const TPeer& peer) const {
  return DumpJson(proto::BuildReach(Sender(), peer.Id, peer.TcpPort));
}

std::vector<std::string> TVLMessenger::ExtraAddressList(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find_first_of(",; ", i);
    if (j == std::string::npos) j = text.size();
    const std::string part = Trim(std::string_view(text).substr(i, j - i));
    // Host names are never resolved: only dotted IPv4 entries count.
    if (!part.empty() && IsIPv4(part)) out.push_back(part);
    i = j + 1;
  }
  return out;
}

void TVLMessenger::SendDatagram(const std::string& text) {
  if (UdpSocket == InvalidSocket) return;
  // A datagram that cannot be sent is simply lost; the next round repeats it.
  UdpSendTo(UdpSocket, "255.255.255.255", Config.UdpPort, text);
  for (const std::string& a : ExtraAddressList(Config.ExtraAddresses))
    UdpSendTo(UdpSocket, a, Config.UdpPort, text);
}

void TVLMessenger::sendAnnounce(const std::string& type, bool reply) {
  if (UdpSocket == InvalidSocket) return;
  SendDatagram(BuildDatagram(type, reply));
}

// ---- receiving ----------------------------------------------------------------------

void TVLMessenger::HandleDatagram(const TJson& json, const std::string& address) {
  HandleDatagram(json, address, trust::CheckDatagram(json));
}

void TVLMessenger::HandleDatagram(const TJson& json, const std::string& address,
                                  const trust::TDatagramKey& key) {
  const std::string type = proto::TypeOf(json);
  const proto::TPresenceDatagram d = proto::ReadPresenceDatagram(json);
  if (key.Check == trust::TDatagramKey::dkBad) {
    log("refused a datagram with a bad signature from " + address + " (id " + Utf8Prefix(d.Id, 64) +
        ")");
    return;
  }
  if (type == proto::Announce) {
    // An invisible sender is not listed, even when it was before.
    if (d.Status == StatusInvisible) return;
    bool replay = false;
    PeerTable.Announced(d.Id, json, address, key, &replay);
    if (replay) {
      log("refused a replayed datagram from " + address + " (id " + Utf8Prefix(d.Id, 64) + ")");
      return;
    }
    saveKnownPeers(false);
    releaseDeferred(d.Id, false);
    if (d.Reply && OwnStatus != StatusInvisible) AnnounceRequested = true;
  } else if (type == proto::Depart) {
    PeerTable.Departed(d.Id, key);
  } else if (type == proto::Probe) {
    Reach.HandleProbe(json);
  } else if (type == proto::Reach) {
    Reach.HandleReport(json, address);
  }
}
