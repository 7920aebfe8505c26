// How the engine's reports reach the windows: the main window's handlers of
// the engine's callbacks, and hooking them up and down. Each handler
// copies what it needs from the peer or transfer it is given before it calls
// anything that may run the engine and change its tables.

#include "ui/umain.h"

#include "common/text.h"
#include "core/vlcore.h"
#include "storage/vlsettings.h"
#include "ui/uchat.h"
#include "ui/ufolders.h"
#include "ui/uimageview.h"
#include "ui/unoticekey.h"
#include "ui/utext.h"
#include "ui/utransfers.h"

#include <QApplication>
#include <QLabel>
#include <cstdio>

void TMainForm::WireEngine() {
  TVLMessenger& m = *FMessenger;
  m.OnPeersChanged = [this] { MessengerPeersChanged(); };
  m.OnPeerChanged = [this](TPeer& p) { MessengerPeerChanged(p); };
  m.OnMessage = [this](TPeer& p, const std::string& text, bool bcast) {
    MessengerMessage(p, text, bcast);
  };
  m.OnFileOffer = [this](TTransfer& t) { MessengerFileOffer(t); };
  m.OnTransferChanged = [this](TTransfer& t) { MessengerTransferChanged(t); };
  m.OnSendFailed = [this](const std::string& id, const std::string& text) {
    MessengerSendFailed(id, text);
  };
  m.OnRelayStatus = [this] { MessengerRelayStatus(); };
  m.OnReachChanged = [this] { MessengerReachChanged(); };
  m.OnKeyWarning = [this](TPeer& p) { MessengerKeyWarning(p); };
  // The log of a desktop program is its standard error (the journal, when
  // the session starts it).
  m.OnLog = [](const std::string& line) {
    std::fprintf(stderr, "velmora: %s\n", line.c_str());
    std::fflush(stderr);
  };
}

void TMainForm::UnwireEngine() {
  TVLMessenger& m = *FMessenger;
  m.OnPeersChanged = nullptr;
  m.OnPeerChanged = nullptr;
  m.OnMessage = nullptr;
  m.OnFileOffer = nullptr;
  m.OnTransferChanged = nullptr;
  m.OnSendFailed = nullptr;
  m.OnRelayStatus = nullptr;
  m.OnReachChanged = nullptr;
  m.OnKeyWarning = nullptr;
  m.OnLog = nullptr;
}

void TMainForm::MessengerKeyWarning(TPeer& peer) {
  const std::string warning = peer.KeyWarning(), id = peer.Id, claimed = peer.ClaimedId;
  // In the known peer's window too, where the user talks to that peer.
  if (TChatForm* w = FindChat(claimed)) w->AppendNotice(warning);
  if (TChatForm* w = FindChat(id)) {
    w->AppendNotice(warning);
    w->ShowPeer(peer);
  }
  ShowNotice("Key changed", warning, TNoticeKey::Chat(id).Text());
  RefreshUserList();
}

void TMainForm::MessengerPeersChanged() {
  if (InPoll) {
    ListDirty = true; // done once at the end of this poll
    return;
  }
  RefreshUserList();
  UpdateFirewallWarning();
}

void TMainForm::MessengerPeerChanged(TPeer& peer) {
  TChatForm* w = FindChat(peer.Id);
  if (!w) return;
  if (!w->PeerName().empty() && w->PeerName() != peer.Name)
    w->AppendNotice(w->PeerName() + " is now known as " + peer.Name);
  else
    w->AppendNotice(peer.Name + " is now " + AsciiLower(peer.StatusText()));
  w->ShowPeer(peer);
}

void TMainForm::MessengerMessage(TPeer& peer, const std::string& text, bool broadcast) {
  // From a copy listed apart: never shown as the known peer's words.
  const std::string peerId = peer.Id,
                    peerName = peer.Apart() ? peer.Name + " (unverified copy)" : peer.Name;
  TChatForm* w = FindChat(peerId);
  if (!w || !w->isVisible()) {
    if (FSettings->PopupOnMessage)
      w = OpenChat(peer, false);
    else if (!w)
      w = CreateChat(peer);
  }
  w->AppendMessage(peerName, text, broadcast);
  w->MarkUnread();
  if (!w->isActiveWindow()) {
    ShowNotice("Message from " + peerName, text, TNoticeKey::Chat(peerId).Text());
    // The taskbar button flashes (Windows) or the window asks for attention
    // (the X11 urgency hint) until it is activated.
    QApplication::alert(w->isVisible() ? static_cast<QWidget*>(w) : this);
  }
}

void TMainForm::MessengerFileOffer(TTransfer& transfer) {
  const TTransfer offer = transfer;
  if (const TPeer* p = FMessenger->FindPeer(offer.PeerId)) {
    const std::string name = p->Apart() ? p->Name + " (unverified copy)" : p->Name;
    TChatForm* w = OpenChat(*p, false);
    w->AppendNotice(name + " offers file \"" + offer.FileName + "\" (" + FormatSize(offer.Size) +
                    ")");
  }
  {
    TTransfersForm* tw = GetTransfersWindow();
    tw->show();
    tw->raise();
    // The chat window or the notice may have run callbacks: look it up anew.
    if (const TTransfer* t = FMessenger->FindTransfer(offer.Id)) tw->SelectTransfer(*t);
  }
  ShowNotice("Incoming file", offer.PeerName + " wants to send you \"" + offer.FileName + "\"",
             TNoticeKey::Transfer(offer.Id).Text(), true);
  const bool first = Offers.Add(offer.Id);
  UpdateUnread();
  if (QWidget* tw = TransfersWindow; tw && !tw->isActiveWindow()) QApplication::alert(tw);
  if (first) QMetaObject::invokeMethod(this, &TMainForm::AskPendingOffers, Qt::QueuedConnection);
}

void TMainForm::MessengerTransferChanged(TTransfer& transfer) {
  if (TransfersWindow) TransfersWindow->UpdateRow(transfer);
  // Answered in the transfers window, or cancelled by its sender: the
  // question no longer stands.
  if (transfer.State != tsWaiting && Offers.IsAsked(transfer.Id) && OfferBox) OfferBox->close();
  // A folder's ZIP stays while its send may still be retried.
  if (transfer.Finished() && !FMessenger->ChainOpen(transfer.Chain))
    Folders->TransferEnded(transfer.Chain);
  if (!transfer.Finished() || ReportedTransfers.count(transfer.Id)) return;
  const TTransfer t = transfer;
  ReportedTransfers.insert(t.Id);
  std::string line;
  switch (t.State) {
  case tsCompleted:
    line = t.Direction == tdReceive
               ? "File \"" + t.FileName + "\" received, saved as " + t.LocalPath
               : "File \"" + t.FileName + "\" sent";
    break;
  case tsDeclined:
    line = "File \"" + t.FileName + "\" was declined";
    break;
  case tsCancelled:
    line = "Transfer of \"" + t.FileName + "\" was cancelled";
    break;
  default:
    line = "Transfer of \"" + t.FileName + "\" failed: " + t.Error;
    break;
  }
  if (TChatForm* w = FindChat(t.PeerId)) w->AppendNotice(line);
  if (t.State == tsCompleted && t.Direction == tdReceive) {
    ShowNotice("File received", t.FileName, TNoticeKey::Transfer(t.Id).Text());
    if (IsImageFile(t.LocalPath))
      ShowImage(Prompts(), t.LocalPath, qs("Image from " + t.PeerName + " - " + t.FileName), false);
  }
}

void TMainForm::MessengerSendFailed(const std::string& peerId, const std::string& text) {
  // A list rebuild put off until the end of this poll would overwrite the
  // status bar text set here: what came before the failure is shown first.
  flushUserList();
  if (TChatForm* w = FindChat(peerId))
    w->AppendNotice(text);
  else
    setBarText(qs(text));
}

void TMainForm::MessengerRelayStatus() {
  UpdateStatusTexts();
}

void TMainForm::MessengerReachChanged() {
  const bool ownWarningBefore =
      pnlWarn->isVisibleTo(this) && lblWarn->text().startsWith("Your firewall");
  if (InPoll)
    ListDirty = true; // the "Connection" column, once at the end of this poll
  else
    RefreshUserList();
  for (TChatForm* w : FChatWindows)
    if (const TPeer* p = FMessenger->FindPeer(w->PeerId())) w->ShowPeer(*p);
  UpdateFirewallWarning();
  if (!ownWarningBefore && FMessenger->OwnReach() == rsBlocked)
    ShowNotice("Firewall", ss(lblWarn->text()), TNoticeKey::Firewall().Text());
}
