/*
 * Shows whether this computer's firewall lets others in, which LAN peers can be reached, and the
 * commands that open the ports. The constructors set the state and run build, which lays out the
 * controls, starts a one-second timer and ends in showInfo. The firewall query runs on a detached
 * thread and hands its result back through the event loop, while reachability is read from the
 * engine at each Refresh. showInfo fills the parts that depend on the firewall and the network and
 * then calls Refresh; Refresh goes back to showInfo only when the network has come or gone.
 */
#include "ui/firewall/ufirewall.h"

#include "core/vlcore.h"
#include "platform/platform.h"
#include "storage/vlsettings.h"
#include "ui/uprompts.h"
#include "ui/utext.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <exception>
#include <thread>

namespace {

// Positions are fixed pixels derived from this size: the default label width is 560 - 32 = 528, a
// margin of 16 on both sides, and the buttons start at 470 - 44 = 426, which leaves 14 below their
// height of 30.
constexpr int ClientW = 560;
constexpr int ClientH = 470;

QLabel* label(QWidget* parent, const char* name, int top, int width = ClientW - 32,
              int height = 18) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setGeometry(16, top, width, height);
  // Names here come from other computers and from system tools.
  l->setTextFormat(Qt::PlainText);
  return l;
}

QLabel* heading(QWidget* parent, const char* name, int top, const QString& text) {
  QLabel* l = label(parent, name, top);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  l->setText(text);
  return l;
}

void makeGrey(QLabel* l) {
  MakeHintLabel(l);
}

} // namespace

TfrmFirewall::TfrmFirewall(TVLMessenger& messenger, TPrompts& prompts, QWidget* parent)
    : TfrmFirewall(messenger, prompts, std::function<TFirewallInfo()>(QueryFirewall), parent) {}

// FChecked has to be false before build runs, because build ends in showInfo, which then shows
// "Checking..." instead of an empty result.
TfrmFirewall::TfrmFirewall(TVLMessenger& messenger, TPrompts& prompts,
                           std::function<TFirewallInfo()> query, QWidget* parent)
    : QDialog(parent), NetworkUp(platform::HasNetworkAddress), Engine(messenger), Prompts(prompts),
      FChecked(false) {
  build();
  startQuery(std::move(query));
}

void TfrmFirewall::startQuery(std::function<TFirewallInfo()> query) {
  // The thread owns its copy of the query and the shared link; the answer is
  // posted to the dialog only while the dialog exists (its destructor cuts
  // the link under the same lock), and a posted answer goes with the dialog.
  // Every probe of the query has its own time limit, so the thread ends.
  Link = std::make_shared<TQueryLink>();
  // Set before the thread starts, so the thread finds either the live dialog or the null that the
  // destructor wrote.
  Link->Dialog = this;
  std::thread([link = Link, query = std::move(query)] {
    TFirewallInfo info;
    try {
      // An exception leaving a thread's function would end the whole program, so a failed query
      // becomes a result named "unknown" with the other fields at their defaults, and the dialog
      // still leaves its checking state.
      info = query();
    } catch (const std::exception&) {
      info.Name = "unknown";
    }
    // Held over both the test and the posting: the destructor waits for this lock, so the dialog
    // cannot go away between the two.
    const std::lock_guard<std::mutex> lock(link->Mutex);
    if (TfrmFirewall* dialog = link->Dialog)
      QMetaObject::invokeMethod(
          dialog,
          [dialog, info] {
            // This runs on the dialog's own thread, so FInfo and FChecked need no lock. Both are
            // set before showInfo reads them, and the signal comes last so that its receivers find
            // the controls filled.
            dialog->FInfo = info;
            dialog->FChecked = true;
            dialog->showInfo();
            emit dialog->InfoArrived();
          },
          Qt::QueuedConnection);
  }).detach();
}

TfrmFirewall::~TfrmFirewall() {
  // There is no link when the dialog was built from a ready result, as no thread was started.
  if (!Link) return;
  const std::lock_guard<std::mutex> lock(Link->Mutex);
  Link->Dialog = nullptr;
}

// FChecked keeps its initial true here, so build shows the given result at once and no query runs.
TfrmFirewall::TfrmFirewall(TVLMessenger& messenger, TPrompts& prompts, const TFirewallInfo& info,
                           QWidget* parent)
    : QDialog(parent), NetworkUp(platform::HasNetworkAddress), Engine(messenger), Prompts(prompts),
      FInfo(info) {
  build();
}

// Call it once, after NetworkUp, FInfo and FChecked have their values: the closing showInfo reads
// all three.
void TfrmFirewall::build() {
  setObjectName(QStringLiteral("frmFirewall"));
  setWindowTitle(tr("Firewall"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(ClientW, ClientH);
  // The size must be fixed first, as rect() supplies the half size to subtract. With an available
  // area of 1920 x 1040 at the origin, (959, 519) - (279, 234) puts the top left corner at (680,
  // 285). Without a screen the position is left alone.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  const TVLSettings& settings = Engine.Settings();
  const int W = ClientW, H = ClientH;

  lblThisComputer = heading(this, "lblThisComputer", 14, tr("This computer"));
  lblFirewall = label(this, "lblFirewall", 36);
  lblIncoming = label(this, "lblIncoming", 56, W - 32, 42);
  lblIncoming->setWordWrap(true);
  lblIncoming->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblOtherComputers = heading(this, "lblOtherComputers", 106, tr("Other computers"));

  mmOthers = new QPlainTextEdit(this);
  mmOthers->setObjectName(QStringLiteral("mmOthers"));
  mmOthers->setGeometry(16, 126, W - 32, 88);
  mmOthers->setReadOnly(true);
  mmOthers->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mmOthers->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // lines wrap
  mmOthers->setFocusPolicy(Qt::NoFocus);

  lblCommands = heading(this, "lblCommands", 226, QString());

  mmCommands = new QPlainTextEdit(this);
  mmCommands->setObjectName(QStringLiteral("mmCommands"));
  mmCommands->setGeometry(16, 246, W - 32, 70);
  mmCommands->setReadOnly(true);
  // Keeps a long command on one line, so it is not mistaken for two; this box scrolls sideways
  // instead.
  mmCommands->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono(QStringLiteral("Consolas"));
  // Lets the system choose another fixed-width font where Consolas is not installed.
  mono.setStyleHint(QFont::Monospace);
  mmCommands->setFont(mono);

  lblNote = label(this, "lblNote", 324, W - 32, 60);
  lblNote->setWordWrap(true);
  lblNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  makeGrey(lblNote);

  lblPorts = label(this, "lblPorts", H - 66);
  makeGrey(lblPorts);

  auto button = [this](const char* name, const QString& text, int left, int width) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(left, ClientH - 44, width, 30);
    // Buttons in a QDialog are auto-default otherwise, and Enter would press one of them.
    b->setAutoDefault(false);
    return b;
  };
  btnOpenPorts = button("btnOpenPorts", tr("Open Ports Now"), 16, 130);
  btnOpenPorts->setToolTip(tr("Adds a Windows Firewall rule; Windows asks for permission"));
  btnCopyCommands = button("btnCopyCommands", tr("Copy Commands"), 152, 130);
  btnCheckAgain = button("btnCheckAgain", tr("Check Again"), 288, 120);
  btnClose = button("btnClose", tr("Close"), W - 106, 90);

  connect(btnOpenPorts, &QPushButton::clicked, this, &TfrmFirewall::btnOpenPortsClick);
  connect(btnCopyCommands, &QPushButton::clicked, this, &TfrmFirewall::btnCopyCommandsClick);
  connect(btnCheckAgain, &QPushButton::clicked, this, &TfrmFirewall::btnCheckAgainClick);
  // The cancel button: QDialog already closes on Escape with reject().
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);

  // Written once per opening; neither showInfo nor Refresh touches this label again.
  lblPorts->setText(tr("Ports: UDP %1 (finding users), TCP %2 (messages and files).")
                        .arg(settings.UdpPort)
                        .arg(Engine.TcpPort()));

  tmrRefresh = new QTimer(this);
  tmrRefresh->setObjectName(QStringLiteral("tmrRefresh"));
  tmrRefresh->setInterval(1000);
  connect(tmrRefresh, &QTimer::timeout, this, &TfrmFirewall::tmrRefreshTimer);
  tmrRefresh->start();
  showInfo();
}

void TfrmFirewall::showInfo() {
  const TVLSettings& settings = Engine.Settings();
  // An empty NetworkUp counts as being connected. The value is kept so that Refresh can notice a
  // change.
  FNetworkUp = !NetworkUp || NetworkUp();
  // The network is tested before FChecked, so an answer that arrives while offline is stored but
  // not shown; it appears when the network returns and Refresh calls this again.
  if (!FNetworkUp) {
    // No network at all: no port to open, nobody to reach.
    lblCommands->setText(tr("Commands that open Velmora's ports here"));
    mmCommands->setPlainText(tr("Not connected to a network"));
    lblNote->setText(tr("Connect this computer to a network, then choose Check Again."));
    btnOpenPorts->setEnabled(false);
    btnCopyCommands->setEnabled(false);
  } else if (!FChecked) {
    const QString checking = tr("Checking...");
    lblCommands->setText(tr("Commands that open Velmora's ports here"));
    mmCommands->setPlainText(checking);
    lblNote->clear();
    btnOpenPorts->setEnabled(false);
    btnCopyCommands->setEnabled(false);
  } else {
    lblCommands->setText(tr("Commands that open Velmora's ports here (%1)").arg(qs(FInfo.Name)));
    mmCommands->setPlainText(qs(FirewallCommands(FInfo, settings.UdpPort, settings.TcpPort)));
    lblNote->setText(FInfo.Note.empty()
                         ? tr("Other computers need the same ports open. On each of them, use "
                              "Help > Firewall in Velmora, or run the matching commands there.")
                         : qs(FInfo.Note));
    btnOpenPorts->setEnabled(FInfo.CanAddRule);
    // A rule for a copy elsewhere: the same button rewrites it for this one.
    btnOpenPorts->setText(FInfo.RuleElsewhere ? tr("Fix Rule") : tr("Open Ports Now"));
    btnCopyCommands->setEnabled(true);
  }
  Refresh();
}

// Counts online LAN peers only. A blocked peer gets its own line and suppresses the summary of
// reachable ones, because total - checking would then include it. With three peers, one of them
// still being checked and none blocked, the summary says 2 and a further line says 1 is being
// checked.
QString TfrmFirewall::OthersText() const {
  QStringList lines;
  int total = 0, checking = 0;
  bool blocked = false;
  for (int i = 0; i < Engine.PeerCount(); ++i) {
    const TPeer& p = Engine.Peers(i);
    if (!p.Online || p.Origin != poLan) continue;
    ++total;
    if (p.Reach == rsUnknown || p.Reach == rsChecking) {
      ++checking;
    } else if (p.Reach == rsBlocked) {
      blocked = true;
      lines << tr("%1 (%2): BLOCKED - %3. Its firewall must allow TCP port %4.")
                   .arg(qs(p.Name), qs(p.Address), qs(p.ReachError))
                   .arg(p.TcpPort);
    }
  }
  if (total == 0) return tr("No other users on this network right now.");
  if (!blocked && total - checking == 1)
    lines << tr("The other user on this network can be reached.");
  else if (!blocked && checking < total)
    lines << tr("All %1 users on this network can be reached.").arg(total - checking);
  if (checking > 0) lines << tr("Still checking %1 user(s)...").arg(checking);
  return lines.join(QLatin1Char('\n'));
}

void TfrmFirewall::Refresh() {
  if (NetworkUp && NetworkUp() != FNetworkUp) {
    showInfo(); // comes back here with the new state
    // The showInfo call has already refreshed the rest, so going on would only repeat it.
    return;
  }
  // A state the tools would not tell is shown as such, not as on.
  lblFirewall->setText(FChecked ? tr("Firewall: ") + qs(FInfo.Name) +
                                      (FInfo.StateUnknown ? tr(" (state unknown)")
                                       : FInfo.Active     ? tr(" (active)")
                                                          : QString())
                                : tr("Firewall: Checking..."));

  QPalette p = lblIncoming->palette();
  // Starts from the dialog's normal text colour each time; otherwise the red of an earlier blocked
  // state would stay after the port opens.
  p.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
  // Offline, the engine's last verdict is passed over and the default branch says there is no
  // network.
  switch (FNetworkUp ? Engine.OwnReach() : rsUnknown) {
  case rsOk:
    lblIncoming->setText(tr("Incoming connections: OK - other computers can send you messages."));
    break;
  case rsBlocked:
    lblIncoming->setText(tr("Incoming connections: BLOCKED - %1 could not connect to TCP port %2. "
                            "Others cannot send you messages or files until the port is opened.")
                             .arg(qs(Engine.OwnReachReporter()))
                             .arg(Engine.TcpPort()));
    p.setColor(QPalette::WindowText, Qt::red);
    break;
  default:
    lblIncoming->setText(FNetworkUp
                             ? tr("Incoming connections: not known yet. Another computer running "
                                  "Velmora 1.0.3 or later has to try to connect first.")
                             : tr("Incoming connections: Not connected to a network"));
    break;
  }
  lblIncoming->setPalette(p);

  // Only a real change replaces the text, so a scrolled list does not jump.
  const QString others = OthersText();
  if (mmOthers->toPlainText() != others) mmOthers->setPlainText(others);
}

void TfrmFirewall::btnOpenPortsClick() {
  // The callback given to AddRule processes events while the rule is being added, so a second
  // click could otherwise start the same work again.
  btnOpenPorts->setEnabled(false);
  const TVLSettings& settings = Engine.Settings();
  std::string error;
  const bool ok = AddRule(
      FInfo, settings.UdpPort, settings.TcpPort, [] { QCoreApplication::processEvents(); }, error);
  if (ok) {
    // Adding the rule does not prove that others get through, so the engine is asked to check and
    // the incoming line keeps following its verdict.
    Engine.CheckConnections();
    Refresh();
    Prompts.Box(this, QMessageBox::Information, tr("Firewall"),
                tr("Velmora's ports are open on this computer.\r\nIncoming "
                   "connections are confirmed the next time another computer "
                   "connects."),
                QMessageBox::Ok);
  } else {
    Prompts.Box(this, QMessageBox::Warning, tr("Firewall"),
                tr("The ports were not opened:\r\n") + qs(error), QMessageBox::Ok);
  }
  // Applies after success and failure alike, so a refused attempt can be repeated; the network is
  // included because it may have gone in the meantime.
  btnOpenPorts->setEnabled(FInfo.CanAddRule && FNetworkUp);
}

void TfrmFirewall::btnCopyCommandsClick() {
  QGuiApplication::clipboard()->setText(mmCommands->toPlainText());
}

// Renews reachability only. The firewall query is not run again, so FInfo stays as it was read
// when the dialog opened.
void TfrmFirewall::btnCheckAgainClick() {
  Engine.CheckConnections();
  Refresh();
}

void TfrmFirewall::tmrRefreshTimer() {
  Refresh();
}

// The dialog lives on the stack, so closing it early is fine while the query still runs: the
// destructor cuts the link and the late answer is dropped.
void ShowFirewallDialog(TVLMessenger& messenger, TPrompts& prompts, QWidget* parent) {
  TfrmFirewall dlg(messenger, prompts, parent);
  prompts.RunDialog(dlg);
}
