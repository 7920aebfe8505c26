// Discovery: the UDP receiver, datagram sending and the announce policy.

#include "common/text.h"
#include "core/vlcore.h"
#include "core/vlthread.h"
#include "storage/vlsettings.h"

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
    TVLEvent e;
    e.Kind = ekDatagram;
    e.Json = std::make_unique<TJson>(std::move(json));
    e.Address = address;
    Shared->PostEvent(std::move(e));
  }
  SockClose(Socket);
}

// ---- sending ----------------------------------------------------------------------

proto::TSender TVLMessenger::Sender() const {
  return proto::TSender{Config.Id, Config.Name, LocalHost, ListenPort, OwnStatus};
}

std::string TVLMessenger::BuildDatagram(const std::string& type, bool reply) const {
  return DumpJson(proto::BuildPresenceDatagram(type, Sender(), reply));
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
  const std::string type = proto::TypeOf(json);
  const proto::TPresenceDatagram d = proto::ReadPresenceDatagram(json);
  if (type == proto::Announce) {
    // An invisible sender is not listed, even when it was before.
    if (d.Status == StatusInvisible) return;
    UpdatePeer(d.Id, json, address, poLan);
    if (d.Reply && OwnStatus != StatusInvisible) AnnounceRequested = true;
  } else if (type == proto::Depart) {
    PeerTable.Depart(d.Id);
  } else if (type == proto::Probe) {
    Reach.HandleProbe(json);
  } else if (type == proto::Reach) {
    Reach.HandleReport(json, address);
  }
}
