/*
 * Runs the main window: it builds the widgets, menus and tray icon, owns the settings and the
 * messenger engine, and turns user commands into engine calls. A 50 ms timer lets the engine
 * process its events, then rebuilds the user list if it was marked dirty and, at longer steps,
 * refreshes transfer progress and the network state. Peers and transfers are carried across
 * dialogs and callbacks by id and looked up again, because the engine goes on running meanwhile.
 * Construction goes controls, menus, settings, engine, and FormDestroy takes the engine down
 * before the settings. Secondary windows are made on first use and kept, and offers to receive
 * files are asked one at a time.
 */
#include "ui/umain.h"

#include "common/text.h"
#include "core/vlcore.h"
#include "platform/platform.h"
#include "storage/vlsettings.h"
#include "ui/contact/ucontactus.h"
#include "ui/firewall/ufirewall.h"
#include "ui/ubroadcast.h"
#include "ui/uchat.h"
#include "ui/ufolders.h"
#include "ui/uicon.h"
#include "ui/uimageview.h"
#include "ui/unoticekey.h"
#include "ui/unotify.h"
#include "ui/update/uupdatedlg.h"
#include "ui/uprompts.h"
#include "ui/usearch.h"
#include "ui/usettings.h"
#include "ui/ushell.h"
#include "ui/utaskbar.h"
#include "ui/utext.h"
#include "ui/utransfers.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// How often the poll timer looks whether the computer is on a network.
constexpr int64_t kNetworkCheckMs = 2000;
// The project's web page, given by the build when it has one.
#ifndef VL_PROJECT_URL
#define VL_PROJECT_URL ""
#endif

// How often speeds are sampled and progress is shown: often enough to look
// alive, seldom enough that a rate over the step means something.
constexpr int64_t kProgressMs = 500;

// printf into a std::string; every caller passes short, known formats.
template <typename... A> std::string format(const char* fmt, A... args) {
  // The first call only measures, the second writes. The count leaves out the terminating zero,
  // which is why the second call gets size() + 1: it lands on the string's own terminator. "%d
  // users online" with 12 measures 15 characters. A negative result (a format error) gives an
  // empty string.
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// Byte order with only a-z folded to upper case, so the list does not depend
// on the locale; a prefix sorts first.
bool nameLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes, so the bytes of non-ASCII UTF-8 characters (0x80 and up) sort
    // after all ASCII letters instead of becoming negative and sorting first.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    // The first differing byte decides. "bob" and "Bobby" agree over three bytes, so the lengths 3
    // and 5 put "bob" first. "anna" and "ANNA" are equal both ways, and the stable sort in
    // RefreshUserList then keeps their engine order.
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Column 0 of a user row holds the peer's id under this role. Rows keep no peer pointer, so a row
// that is out of date leads to a failed lookup and not to a dangling pointer.
constexpr int PeerIdRole = Qt::UserRole;

} // namespace

// ---- creation and destruction -------------------------------------------------------

TMainForm::TMainForm(const std::vector<std::string>& args, TPrompts* prompts, QWidget* parent)
    : QMainWindow(parent), NetworkUp(platform::HasNetworkAddress), FPrompts(prompts) {
  // A null prompts selects the real dialogs. This has to be settled before buildControls, which
  // dereferences FPrompts to make the notifier.
  if (!FPrompts) {
    // Stateless, and kept for the whole run: image viewers may outlive
    // this window.
    static TQtPrompts real;
    FPrompts = &real;
  }
  setObjectName("MainForm");
  setWindowTitle("Velmora");
  setWindowIcon(VelmoraIcon());
  Folders = new TFolderSender(this);
  // The order matters: buildMenus attaches the tray menu to TrayIcon1 and reads the selection of
  // lvUsers, both made here, and FormCreate fills cbStatus, shows the tray icon and starts
  // PollTimer.
  buildControls();
  Taskbar = std::make_unique<TTaskbar>(this);
  buildMenus();
  resize(530, 520);
  FormCreate(args);
}

TMainForm::~TMainForm() {
  FormDestroy();
}

// Every widget gets a Qt parent and is deleted with the window; the members are plain pointers for
// reaching them and must not be deleted by hand.
void TMainForm::buildControls() {
  auto* central = new QWidget(this);
  central->setObjectName("pnlClient");
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  pnlTop = new QWidget(central);
  pnlTop->setObjectName("pnlTop");
  pnlTop->setFixedHeight(64);
  auto* top = new QGridLayout(pnlTop);
  top->setContentsMargins(8, 6, 10, 6);
  top->setVerticalSpacing(4);

  lblName = new QLabel(pnlTop);
  lblName->setObjectName("lblName");
  lblName->setTextFormat(Qt::PlainText);
  QFont nameFont = lblName->font();
  nameFont.setPixelSize(15);
  nameFont.setBold(true);
  lblName->setFont(nameFont);
  lblName->setCursor(Qt::PointingHandCursor);
  lblName->setToolTip("Click to change your name (F2)");
  // A QLabel has no clicked signal, so eventFilter watches for the mouse release on this label and
  // on lblWarn.
  lblName->installEventFilter(this);

  cbStatus = new QComboBox(pnlTop);
  cbStatus->setObjectName("cbStatus");
  cbStatus->setEditable(false);
  cbStatus->setFixedWidth(150);

  lblInfo = new QLabel(pnlTop);
  lblInfo->setObjectName("lblInfo");
  lblInfo->setTextFormat(Qt::PlainText);
  lblInfo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  MakeHintLabel(lblInfo);

  top->addWidget(lblName, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  top->addWidget(cbStatus, 1, 0, Qt::AlignLeft | Qt::AlignVCenter);
  top->addWidget(lblInfo, 0, 1, 2, 1, Qt::AlignRight | Qt::AlignVCenter);
  top->setColumnStretch(0, 1);
  column->addWidget(pnlTop);

  pnlWarn = new QWidget(central);
  pnlWarn->setObjectName("pnlWarn");
  pnlWarn->setFixedHeight(50);
  pnlWarn->setAutoFillBackground(true);
  // The warning strip borrows the tooltip colours of the current palette, background and text
  // together, so the text stays readable in light and dark themes alike.
  QPalette tip = pnlWarn->palette();
  tip.setColor(QPalette::Window, tip.color(QPalette::ToolTipBase));
  tip.setColor(QPalette::WindowText, tip.color(QPalette::ToolTipText));
  pnlWarn->setPalette(tip);
  auto* warn = new QHBoxLayout(pnlWarn);
  warn->setContentsMargins(8, 4, 10, 4);
  warn->setSpacing(8);
  lblWarn = new QLabel(pnlWarn);
  lblWarn->setObjectName("lblWarn");
  // Holds a name from another computer (an unauthenticated report).
  lblWarn->setTextFormat(Qt::PlainText);
  lblWarn->setWordWrap(true);
  lblWarn->setPalette(tip);
  lblWarn->setCursor(Qt::PointingHandCursor);
  lblWarn->installEventFilter(this);
  btnWarnFix = new QPushButton("Fix...", pnlWarn);
  btnWarnFix->setObjectName("btnWarnFix");
  btnWarnFix->setFixedSize(84, 30);
  connect(btnWarnFix, &QPushButton::clicked, this, &TMainForm::miFirewallClick);
  warn->addWidget(lblWarn, 1);
  warn->addWidget(btnWarnFix, 0, Qt::AlignVCenter);
  // Hidden until UpdateFirewallWarning has a text to show.
  pnlWarn->hide();
  column->addWidget(pnlWarn);

  auto* listPanel = new QWidget(central);
  listPanel->setObjectName("pnlUsers");
  auto* listLayout = new QVBoxLayout(listPanel);
  listLayout->setContentsMargins(4, 4, 4, 4);
  lvUsers = new QTreeWidget(listPanel);
  lvUsers->setObjectName("lvUsers");
  lvUsers->setAccessibleName("Users online");
  lvUsers->setColumnCount(5);
  lvUsers->setHeaderLabels({"Name", "Status", "Computer", "Address", "Connection"});
  // One width for each header label above, in the same order. A new column means changing the
  // column count, the labels, this array and the loop limit together, and RefreshUserList must
  // fill it.
  const int widths[5] = {120, 80, 96, 110, 84};
  for (int i = 0; i < 5; ++i)
    lvUsers->setColumnWidth(i, widths[i]);
  lvUsers->setRootIsDecorated(false);
  lvUsers->setItemsExpandable(false);
  lvUsers->setUniformRowHeights(true);
  lvUsers->setAllColumnsShowFocus(true);
  lvUsers->setSelectionMode(QAbstractItemView::SingleSelection);
  lvUsers->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvUsers->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // RefreshUserList inserts the rows already sorted by name; sorting by the widget would reorder
  // them by its own comparison.
  lvUsers->setSortingEnabled(false);
  lvUsers->header()->setSectionsMovable(false);
  lvUsers->header()->setStretchLastSection(false);
  // The selection stays as visible when the list loses the focus.
  QPalette sel = lvUsers->palette();
  sel.setColor(QPalette::Inactive, QPalette::Highlight,
               sel.color(QPalette::Active, QPalette::Highlight));
  sel.setColor(QPalette::Inactive, QPalette::HighlightedText,
               sel.color(QPalette::Active, QPalette::HighlightedText));
  lvUsers->setPalette(sel);
  lvUsers->setContextMenuPolicy(Qt::CustomContextMenu);
  lvUsers->installEventFilter(this);
  connect(lvUsers, &QTreeWidget::itemDoubleClicked, this, [this] { lvUsersDblClick(); });
  // Both signals are needed: SelectedPeerId asks for a row that is current and selected, and
  // either of the two can change without the other.
  connect(lvUsers, &QTreeWidget::itemSelectionChanged, this, [this] { updateUserCommands(); });
  connect(lvUsers, &QTreeWidget::currentItemChanged, this, [this] { updateUserCommands(); });
  // pmUsers does not exist yet; the lambda reads the member when the menu is asked for, after
  // buildMenus has made it. The position comes in the coordinates of the viewport, not of the tree
  // with its header, hence the mapping through viewport().
  connect(lvUsers, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { pmUsers->popup(lvUsers->viewport()->mapToGlobal(pos)); });
  listLayout->addWidget(lvUsers);
  column->addWidget(listPanel, 1);
  setCentralWidget(central);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  setStatusBar(StatusBar1);

  PollTimer = new QTimer(this);
  PollTimer->setObjectName("PollTimer");
  // The engine's events are handled on this timer in the GUI thread, so the interval bounds how
  // quickly a message shows up: about 20 polls a second.
  PollTimer->setInterval(50);
  connect(PollTimer, &QTimer::timeout, this, &TMainForm::PollTimerTimer);

  TrayIcon1 = new QSystemTrayIcon(this);
  TrayIcon1->setObjectName("TrayIcon1");
  TrayIcon1->setToolTip("Velmora");
  connect(TrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason r) {
            // Trigger is the plain click. The context menu set in buildMenus opens by itself, and
            // the other activation reasons are ignored.
            if (r == QSystemTrayIcon::Trigger) tmiShowClick();
          });
  Notifier = new TNotifier(TrayIcon1, *FPrompts, this);
  Notifier->setObjectName("Notifier");
  // Queued: a click may open a modal dialog, which must not run inside the
  // bus's or the tray's event delivery.
  Notifier->OnClicked = [this](const QString& key) {
    QMetaObject::invokeMethod(
        this, [this, k = ss(key)] { NoticeClicked(k); }, Qt::QueuedConnection);
  };
}

void TMainForm::buildMenus() {
  MainMenu1 = new QMenuBar(this);
  MainMenu1->setObjectName("MainMenu1");
  setMenuBar(MainMenu1);

  // Adds an action and stores it in the given member, so later code can enable it. A command
  // offered in two menus has two actions with the same handler, and the shortcut sits on one of
  // them only, since the same shortcut on two actions would be ambiguous to Qt.
  auto item = [this](QMenu* menu, QAction*& member, const char* name, const QString& text,
                     const QKeySequence& shortcut, void (TMainForm::*handler)(),
                     bool enabled = true) {
    member = menu->addAction(text);
    member->setObjectName(name);
    if (!shortcut.isEmpty()) member->setShortcut(shortcut);
    member->setEnabled(enabled);
    connect(member, &QAction::triggered, this, handler);
  };

  QMenu* messenger = MainMenu1->addMenu("&Messenger");
  messenger->setObjectName("mnMessenger");
  item(messenger, miChat, "miChat", "&Chat", {}, &TMainForm::miChatClick);
  item(messenger, miSendFile, "miSendFile", "Send &File...", {}, &TMainForm::miSendFileClick);
  item(messenger, miSendFolder, "miSendFolder", "Send Fol&der...", {},
       &TMainForm::miSendFolderClick);
  item(messenger, miBroadcast, "miBroadcast", "&Broadcast Message...", QKeySequence("Ctrl+B"),
       &TMainForm::miBroadcastClick);
  messenger->addSeparator();
  item(messenger, miTransfers, "miTransfers", "File &Transfers", QKeySequence("Ctrl+T"),
       &TMainForm::miTransfersClick);
  item(messenger, miSearch, "miSearch", tr("Search &History..."), QKeySequence::Find,
       &TMainForm::miSearchClick);
  item(messenger, miRefresh, "miRefresh", "&Refresh", QKeySequence(Qt::Key_F5),
       &TMainForm::miRefreshClick);
  item(messenger, miCheckConnections, "miCheckConnections", "Check C&onnections", {},
       &TMainForm::miCheckConnectionsClick);
  messenger->addSeparator();
  item(messenger, miChangeName, "miChangeName", "Change &Name...", QKeySequence(Qt::Key_F2),
       &TMainForm::miChangeNameClick);
  item(messenger, miSettings, "miSettings", "&Settings...", {}, &TMainForm::miSettingsClick);
  messenger->addSeparator();
  item(messenger, miQuit, "miQuit", "&Quit", QKeySequence("Ctrl+Q"), &TMainForm::miQuitClick);
  // Ctrl+Q quits from the chat and transfers windows too.
  miQuit->setShortcutContext(Qt::ApplicationShortcut);

  QMenu* help = MainMenu1->addMenu("&Help");
  help->setObjectName("mnHelp");
  item(help, miFirewall, "miFirewall", "&Firewall...", {}, &TMainForm::miFirewallClick);
  item(help, miCheckUpdates, "miCheckUpdates", "Check for &Updates...", {},
       &TMainForm::miCheckUpdatesClick);
  help->addSeparator();
  item(help, miContactUs, "miContactUs", "&Contact Us...", {}, &TMainForm::miContactUsClick);
  help->addSeparator();
  item(help, miAbout, "miAbout", "&About...", {}, &TMainForm::miAboutClick);

  pmUsers = new QMenu(this);
  pmUsers->setObjectName("pmUsers");
  item(pmUsers, pmiChat, "pmiChat", "&Chat", {}, &TMainForm::miChatClick);
  pmUsers->setDefaultAction(pmiChat);
  item(pmUsers, pmiSendFile, "pmiSendFile", "Send &File...", {}, &TMainForm::miSendFileClick);
  item(pmUsers, pmiSendFolder, "pmiSendFolder", "Send Fol&der...", {},
       &TMainForm::miSendFolderClick);
  pmUsers->addSeparator();
  item(pmUsers, pmiRefresh, "pmiRefresh", "&Refresh", {}, &TMainForm::miRefreshClick);
  // Runs before FormCreate has made the engine. That works because the list is still empty:
  // SelectedPeer returns null on the empty id without touching FMessenger, and all six commands
  // start disabled.
  updateUserCommands();

  pmTray = new QMenu(this);
  pmTray->setObjectName("pmTray");
  item(pmTray, tmiShow, "tmiShow", "&Show Velmora", {}, &TMainForm::tmiShowClick);
  pmTray->setDefaultAction(tmiShow);
  pmTray->addSeparator();
  item(pmTray, tmiQuit, "tmiQuit", "&Quit", {}, &TMainForm::miQuitClick);
  TrayIcon1->setContextMenu(pmTray);
}

void TMainForm::FormCreate(const std::vector<std::string>& args) {
  // The settings are loaded before the engine is built from them. Identity, known peers and
  // callbacks follow, and networking starts after all of these are in place.
  FSettings = std::make_unique<TVLSettings>(TVLSettings::DefaultConfigFileName(args));
  FSettings->Load();
  FMessenger = std::make_unique<TVLMessenger>(*FSettings);

  TVLMessenger& m = *FMessenger;
  m.SetIdentity(openIdentity());
  // A non-empty result is a message for the user, not a reason to stop: start-up goes on after the
  // warning.
  if (const std::string problem = m.OpenKnownPeers(FSettings->ConfigDir() + "knownpeers.json");
      !problem.empty())
    box(QMessageBox::Warning, "Velmora", qs(problem));
  WireEngine();

  for (const char* name : StatusNames)
    cbStatus->addItem(name);
  // The status indexes StatusNames, so it must lie in 0 to 3. A settings file holding 7 starts
  // with status 0.
  if (FSettings->Status < 0 || FSettings->Status > 3) FSettings->Status = 0;
  cbStatus->setCurrentIndex(FSettings->Status);
  m.SetStatus(FSettings->Status);
  // Connected only now, so filling the box above is not taken for a choice.
  connect(cbStatus, &QComboBox::activated, this, &TMainForm::cbStatusChange);

  lblName->setText(qs(FSettings->Name));

  TrayIcon1->setIcon(windowIcon());
  TrayIcon1->setVisible(true);

  try {
    // A failed start is reported but does not end the program. The poll timer still starts, and
    // the window stays usable so the ports can be changed in Settings; while Running() is false
    // the status bar says that networking is not started.
    m.Start();
  } catch (const std::exception& e) {
    box(QMessageBox::Critical, "Velmora",
        qs(std::string("Could not start networking: ") + e.what() +
           "\r\nCheck the ports in Settings and restart the program."));
  }
  PollTimer->start();
  UpdateStatusTexts();
  // Once start-up is over: the silent update check (at most every 20 hours).
  // Queued on this window, so FormDestroy drops it if it has not run yet.
  QMetaObject::invokeMethod(
      this, [this] { miCheckUpdatesSilent(); }, Qt::QueuedConnection);
}

// Opens this copy's key and always returns an identity, though perhaps one that is not Valid();
// FormCreate hands it to the engine either way. An unreadable key or one that belongs to another
// id leads to the question whether to make a new one. Every other failure goes straight to the
// warning at the end.
trust::TIdentity TMainForm::openIdentity() {
  const std::string keyFile = trust::TIdentity::FileNameIn(FSettings->ConfigDir());
  trust::TIdentity identity = trust::TIdentity::Open(keyFile, FSettings->Id);
  if (identity.Valid()) return identity;
  // Never replaced unasked: peers that pinned the old key see a new one as
  // someone else, so the user decides.
  if (identity.State() == trust::TIdentity::isUnreadable ||
      identity.State() == trust::TIdentity::isOtherPeer) {
    const QMessageBox::StandardButton answer =
        box(QMessageBox::Warning, "Velmora",
            qs(identity.Problem()) +
                "\r\n\r\nMake a new key for this copy? Peers that knew the old key will be "
                "warned that it changed.\r\nWith No, Velmora runs without a key this time and "
                "asks again at the next start.",
            QMessageBox::Yes | QMessageBox::No);
    // After a No the identity goes back as it is, without the second warning below: the question
    // already said that Velmora will run without a key.
    if (answer != QMessageBox::Yes) return identity;
    identity = trust::TIdentity::Renew(keyFile, FSettings->Id);
    if (identity.Valid()) return identity;
  }
  // Reached when the problem was of another kind, or when Renew failed too. In the second case
  // Problem() is that of the renewed identity, since the variable was overwritten.
  box(QMessageBox::Warning, "Velmora",
      qs(identity.Problem()) + "\r\nVelmora runs without a key: peers cannot check that it is "
                               "this copy.");
  return identity;
}

void TMainForm::FormDestroy() {
  // The timer stops first, because a tick uses FMessenger without a null check and the pointer is
  // reset further down.
  PollTimer->stop();
  // A question queued for later must not run on a half-destroyed window.
  QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
  // The status is read back while the engine still exists, so the last one in use is what the next
  // start begins with.
  FSettings->Status = FMessenger->Status();
  FSettings->Save();
  // The callbacks are taken off before the engine is destroyed, so nothing it does while going
  // down reaches this window. The engine then goes before the settings it was built from.
  UnwireEngine();
  FMessenger.reset();
  FSettings.reset();
  // The windows themselves are children and go with the main window.
  FChatWindows.clear();
  Offers.Clear();
  ReportedTransfers.clear();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // With MinimizeToTray set, the close button only puts the window away. Quitting, set by
  // miQuitClick, is what gets past this to a real close.
  if (FSettings->MinimizeToTray && !Quitting) {
    event->ignore();
    // Without a tray icon on screen there would be no way back to a hidden
    // window: no tray on this desktop, or an icon without a picture, which
    // Windows does not show at all.
    if (FPrompts->SystemTrayAvailable() && TrayIcon1->isVisible() &&
        IconHasPicture(TrayIcon1->icon()))
      hide();
    else
      showMinimized();
    return;
  }
  // Transfers that would break: asked once, and a No keeps everything running.
  if (!QuitConfirmed) {
    // An empty question means that no transfer is active, and the window closes without asking.
    const QString question = QuitQuestion();
    if (!question.isEmpty() && box(QMessageBox::Question, tr("Quit Velmora"), question,
                                   QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
      event->ignore();
      // Without this reset a refused Quit would leave the flag set, and the next click on the
      // close button would end the program instead of minimizing it.
      Quitting = false;
      return;
    }
    // Remembered, so a further close event does not ask the same question again.
    QuitConfirmed = true;
  }
  event->accept();
  // The toolkit now closes every other window; a chat window that only hid
  // itself would stop the program from ending.
  Quitting = true;
  for (TChatForm* w : FChatWindows)
    w->Closable = true;
  emit Closed();
}

QMessageBox::StandardButton TMainForm::box(QMessageBox::Icon icon, const QString& caption,
                                           const QString& text,
                                           QMessageBox::StandardButtons buttons) {
  // While the window is hidden, for instance in the tray, the box gets no parent and stands on its
  // own instead of belonging to a window nobody can see.
  return FPrompts->Box(isVisible() ? this : nullptr, icon, caption, text, buttons);
}

// ---- polling, list and status texts -------------------------------------------------

void TMainForm::PollTimerTimer() {
  // An engine callback may open a modal dialog, whose own event loop keeps this timer firing. The
  // nested tick leaves here, so ProcessEvents is not entered a second time while the first call is
  // still running.
  if (InPoll) return;
  InPoll = true;
  const auto start = std::chrono::steady_clock::now();
  try {
    FMessenger->ProcessEvents();
  } catch (...) {
    // Cleared before the exception goes on; otherwise every later tick would return at the top and
    // the window would stop receiving anything.
    InPoll = false;
    throw;
  }
  // Many peers changing in one poll (a burst of announces, a round of
  // reachability results) rebuild the list once, not once per peer.
  flushUserList();
  // With a tick every 50 ms this runs on about every tenth one. The time comes from a monotonic
  // clock, so setting the computer's clock neither stalls nor rushes it.
  if (const int64_t now = platform::MonotonicMs(); now - ProgressShownMs >= kProgressMs) {
    ProgressShownMs = now;
    UpdateTransferProgress(now);
  }
  if (const int64_t now = platform::MonotonicMs(); now - NetworkCheckedMs >= kNetworkCheckMs) {
    NetworkCheckedMs = now;
    // The texts are rebuilt only when the answer differs from the one shown; UpdateStatusTexts
    // stores the new one in ShownNetworkUp. An empty NetworkUp switches the check off and counts
    // as connected there.
    if (NetworkUp && NetworkUp() != ShownNetworkUp) UpdateStatusTexts();
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  // The longest tick so far in microseconds, measured over the whole body: events, list rebuild,
  // progress and network check. Time spent in a modal dialog opened from a callback counts too.
  LongestPoll = std::max<int64_t>(LongestPoll, us.count());
  InPoll = false;
}

void TMainForm::flushUserList() {
  if (!ListDirty) return;
  // Cleared before the rebuild, so a change marked while it runs is not lost but handled on the
  // next tick.
  ListDirty = false;
  RefreshUserList();
  UpdateFirewallWarning();
}

std::string TMainForm::SelectedPeerId() const {
  // Qt can keep a current row that is not selected. Both are required, so a row that merely has
  // the focus does not count, and the result is then empty.
  const QTreeWidgetItem* row = lvUsers->currentItem();
  if (!row || !row->isSelected()) return {};
  return ss(row->data(0, PeerIdRole).toString());
}

TPeer* TMainForm::SelectedPeer() {
  const std::string id = SelectedPeerId();
  // May be null although a row is selected: the list shows the state of the last rebuild, and the
  // peer can be gone from the engine by now.
  return id.empty() ? nullptr : FMessenger->FindPeer(id);
}

void TMainForm::RefreshUserList() {
  // The rows are about to be deleted, so the selection is remembered as an id and found again
  // among the new rows. A peer the engine no longer knows is not carried over.
  const std::string selectedId = SelectedPeer() ? SelectedPeerId() : std::string();

  std::vector<TPeer*> peers;
  for (int i = 0; i < FMessenger->PeerCount(); ++i)
    if (FMessenger->Peers(i).Online) peers.push_back(&FMessenger->Peers(i));
  // Stable, so peers whose names compare equal keep the engine's order from one rebuild to the
  // next and do not swap places under the mouse.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const TPeer* a, const TPeer* b) { return nameLess(a->Name, b->Name); });

  lvUsers->setUpdatesEnabled(false);
  {
    // Clearing and refilling would otherwise fire the selection signals and run updateUserCommands
    // against a half-built list. It is called once by hand after the block instead.
    const QSignalBlocker quiet(lvUsers);
    lvUsers->clear();
    QTreeWidgetItem* again = nullptr;
    for (TPeer* p : peers) {
      auto* row =
          new QTreeWidgetItem(lvUsers, QStringList{qs(p->Name), qs(p->StatusText()), qs(p->Host),
                                                   qs(p->AddressText()), qs(p->ReachText())});
      // A LAN peer whose links are plain frames says so beside its address.
      if (p->Origin == poLan && !FMessenger->LinkEncrypted(*p))
        row->setText(3, row->text(3) + QStringLiteral(" (not encrypted)"));
      // The relay carries plain messages: whoever runs it can read them.
      if (p->Origin == poRelay)
        row->setText(3, row->text(3) + QStringLiteral(" (not encrypted end to end)"));
      row->setData(0, PeerIdRole, qs(p->Id));
      if (p->Apart()) {
        // A copy claiming a known peer's id with another key or none.
        row->setText(0, QStringLiteral("\u26a0 ") + qs(p->Name) + QStringLiteral(" (key changed)"));
        for (int c = 0; c < row->columnCount(); ++c) {
          row->setToolTip(c, qs(p->KeyWarning()));
          row->setForeground(c, QColor(Qt::red));
        }
      }
      if (!selectedId.empty() && p->Id == selectedId) again = row;
    }
    if (again) {
      lvUsers->setCurrentItem(again);
      again->setSelected(true);
    } else {
      // The selected peer went offline or nothing was selected. Clearing both parts keeps the
      // commands from landing on a different user than the one chosen before.
      lvUsers->setCurrentItem(nullptr);
      lvUsers->clearSelection();
    }
  }
  lvUsers->setUpdatesEnabled(true);
  updateUserCommands();
  UpdateStatusTexts();
}

void TMainForm::updateUserCommands() {
  // Chat, send file and send folder need a target, in the menu bar and in the context menu alike.
  // A selected row whose peer has vanished disables them too.
  const bool selected = SelectedPeer() != nullptr;
  for (QAction* a : {miChat, miSendFile, miSendFolder, pmiChat, pmiSendFile, pmiSendFolder})
    if (a) a->setEnabled(selected);
}

void TMainForm::UpdateStatusTexts() {
  const int online = FMessenger->OnlineCount();
  lblInfo->setText(online == 1 ? QString("1 user online") : qs(format("%d users online", online)));

  // The value shown is kept, so PollTimerTimer can tell when the network state has changed.
  ShownNetworkUp = !NetworkUp || NetworkUp();
  // Listening on no network at all reaches nobody: say so instead.
  std::string bar = !FMessenger->Running() ? std::string("Offline - networking not started")
                    : !ShownNetworkUp      ? std::string("Not connected to a network")
                                           : format("Listening on UDP %d / TCP %d",
                                                    int(FSettings->UdpPort), int(FMessenger->TcpPort()));
  if (!FMessenger->RelayStatus().empty()) bar += " | Internet relay: " + FMessenger->RelayStatus();
  setBarText(qs(bar));

  int32_t status = FMessenger->Status();
  // Only the local copy is forced into 0 to 3, to keep the StatusNames lookup in range; the
  // engine's own value is left alone.
  if (status < 0 || status > 3) status = 0;
  // The tray text without the unread count. UpdateUnread appends the count, so this part need not
  // be rebuilt for each new message.
  TrayBase = qs("Velmora - " + FSettings->Name + " (" + StatusNames[status] + ")");
  UpdateUnread();
}

// ---- chat windows -------------------------------------------------------------------

TChatForm* TMainForm::FindChat(const std::string& peerId) {
  // There is one window per peer id. Windows stay in the list, hidden or not, until FormDestroy,
  // so reopening a chat finds the same window again.
  for (TChatForm* w : FChatWindows)
    if (w->PeerId() == peerId) return w;
  return nullptr;
}

TChatForm* TMainForm::CreateChat(const TPeer& peer) {
  auto* w = new TChatForm(this, *FMessenger, *FPrompts, peer);
  w->OnUnreadChanged = [this] { UpdateUnread(); };
  // Passing the window as sender tells SendFileTo that the user is already in a chat, so the offer
  // does not activate it again. Sends from the main window pass null.
  w->OnSendFile = [this](TChatForm& sender, const std::string& peerId, const std::string& path) {
    SendFileTo(&sender, peerId, path);
  };
  w->OnKeyTrusted = [this](TChatForm& sender, const std::string& peerId) {
    // The entry listed apart is gone: its window hides, and the known
    // peer's window tells what happened.
    sender.hide();
    // Rebuilt at once instead of on the next tick, so the list no longer shows the entry that was
    // listed apart when the other chat opens.
    RefreshUserList();
    if (const TPeer* p = FMessenger->FindPeer(peerId)) {
      TChatForm* w = OpenChat(*p, true);
      w->AppendNotice("You trusted the new key of " + p->Name + ".");
      w->ShowPeer(*p);
    }
  };
  FChatWindows.push_back(w);
  return w;
}

TChatForm* TMainForm::OpenChat(const TPeer& peer, bool activate) {
  TChatForm* w = FindChat(peer.Id);
  if (!w) w = CreateChat(peer);
  if (activate) {
    w->show();
    // Only the minimized flag is removed, so a maximized chat comes back maximized.
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->raise();
    w->activateWindow();
  } else if (!w->isVisible()) {
    // In the background: shown, but the user keeps the focus where it was.
    w->setAttribute(Qt::WA_ShowWithoutActivating, true);
    w->show();
    // Taken off again at once; left on, a later show() of this window would not activate it
    // either.
    w->setAttribute(Qt::WA_ShowWithoutActivating, false);
  }
  return w;
}

void TMainForm::UpdateTransferProgress(int64_t nowMs) {
  std::vector<const TTransfer*> running;
  for (int i = 0, n = FMessenger->TransferCount(); i < n; ++i) {
    const TTransfer& t = FMessenger->Transfers(i);
    // Every transfer is sampled, not just the active ones; only those in state tsActive go into
    // running. The pointers in it are used within this call and not kept.
    Rates.Sample(t, nowMs);
    if (t.State == tsActive) running.push_back(&t);
  }
  if (TransfersWindow) {
    for (const TTransfer* t : running)
      TransfersWindow->UpdateRow(*t);
    TransfersWindow->UpdateTotal();
  }
  for (TChatForm* w : FChatWindows) {
    QStringList parts;
    for (const TTransfer* t : running) {
      if (t->PeerId != w->PeerId()) continue;
      const QString name = qs(t->FileName);
      parts << (t->Direction == tdSend ? tr("Sending %1: %2") : tr("Receiving %1: %2"))
                   .arg(name, Rates.ProgressText(*t));
    }
    // Called for every chat window, also with an empty text, which replaces the progress line once
    // the last transfer with that peer has ended.
    w->ShowTransferProgress(parts.join(QStringLiteral("; ")));
  }
  const TTransferRates::TTotal total = Rates.Total(running);
  // All active transfers together: 300 of 1200 bytes done gives 300 * 100 / 1200 = 25. Multiplying
  // first matters, as the integer division 300 / 1200 would be 0. With nothing running it is -1,
  // and a total size of 0 gives 0 instead of a division by zero.
  const int percent = total.Running == 0 ? -1
                      : total.Size > 0   ? int(total.Done * 100 / total.Size)
                                         : 0;
  if (Taskbar) Taskbar->Show(percent, UnreadCount());
}

int TMainForm::UnreadCount() const {
  // Counts things to look at, not messages: an Offers.Count() of 2 and one chat window with
  // anything unread make 3, however many messages wait in that window.
  int n = Offers.Count();
  for (const TChatForm* w : FChatWindows)
    if (w->Unread()) ++n;
  return n;
}

void TMainForm::UpdateUnread() {
  const int n = UnreadCount();
  // TrayBase stays empty until UpdateStatusTexts has run for the first time.
  const QString base = TrayBase.isEmpty() ? QStringLiteral("Velmora") : TrayBase;
  TrayIcon1->setToolTip(n == 0 ? base : base + QStringLiteral(" - ") + tr("%n unread", nullptr, n));
  TrayIcon1->setIcon(n == 0 ? windowIcon() : VelmoraUnreadIcon());
  // Only the count has changed here, so the percentage shown last is passed again.
  if (Taskbar) Taskbar->Show(Taskbar->Percent(), n);
}

// Builds the question from the transfers active right now; empty means there is nothing to ask.
// With 7 running, 3 of them being received, it names the first five, adds a line for the 2 others,
// and says that 3 files continue later and 4 must be sent again.
QString TMainForm::QuitQuestion() {
  // At most this many are named; the rest are counted.
  constexpr int Named = 5;
  QStringList lines;
  int running = 0, receiving = 0;
  for (int i = 0, n = FMessenger->TransferCount(); i < n; ++i) {
    const TTransfer& t = FMessenger->Transfers(i);
    if (t.State != tsActive) continue;
    ++running;
    if (t.Direction == tdReceive) ++receiving;
    if (running <= Named)
      lines << (t.Direction == tdSend ? tr("\"%1\" to %2") : tr("\"%1\" from %2"))
                   .arg(qs(t.FileName), qs(t.PeerName));
  }
  if (running == 0) return {};
  if (running > Named) lines << tr("and %n more", nullptr, running - Named);
  QString text = tr("%n transfer(s) are running:", nullptr, running) + QStringLiteral("\n\n") +
                 lines.join(QStringLiteral("\n")) + QStringLiteral("\n\n");
  // What the engine keeps: a receive keeps the part that arrived and goes
  // on from there when the file is offered again; a send starts over once
  // offered again.
  if (receiving > 0)
    text += tr("%n file(s) being received keep what has arrived and continue from there when "
               "sent again.",
               nullptr, receiving) +
            QStringLiteral("\n");
  if (running > receiving)
    text += tr("%n file(s) being sent must be sent again.", nullptr, running - receiving) +
            QStringLiteral("\n");
  return text + QStringLiteral("\n") + tr("Quit anyway?");
}

TSearchForm* TMainForm::GetSearchWindow() {
  // Made on first use and then reused, so the window keeps its last search while it is closed. The
  // history folder is passed only at that moment.
  if (!SearchWindow) {
    SearchWindow = new TSearchForm(this, FSettings->HistoryDir());
    // The name comes from the peer the engine knows now, else from the last name stored with its
    // known key, else it is empty.
    SearchWindow->PeerName = [this](const std::string& id) {
      if (TPeer* p = FMessenger->FindPeer(id)) return qs(p->Name);
      if (const trust::TKnownPeer* k = FMessenger->KnownPeers().Find(id); k && !k->Names.empty())
        return qs(k->Names.back());
      return QString();
    };
    SearchWindow->OnOpen = [this](const std::string& id, int64_t line, const std::string& text) {
      OpenChatAtHistory(id, line, text);
    };
  }
  return SearchWindow;
}

TChatForm* TMainForm::OpenChatAtHistory(const std::string& peerId, int64_t line,
                                        const std::string& text) {
  TChatForm* w = nullptr;
  if (TPeer* p = FMessenger->FindPeer(peerId)) {
    w = OpenChat(*p, true);
  } else {
    // Not on the network now: the chat shows it offline, as after a restart.
    TPeer peer;
    peer.Id = peerId;
    peer.Name = peerId;
    if (const trust::TKnownPeer* k = FMessenger->KnownPeers().Find(peerId); k && !k->Names.empty())
      peer.Name = k->Names.back();
    // The temporary peer carries just an id and a name, the id standing in when no name is known.
    // If a chat window for that id exists already, OpenChat finds it by the id and makes no new
    // one.
    w = OpenChat(peer, true);
  }
  w->ShowHistoryLine(line, text);
  return w;
}

void TMainForm::miSearchClick() {
  TSearchForm* w = GetSearchWindow();
  w->show();
  w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->raise();
  w->activateWindow();
  w->edSearch->setFocus();
  // The old search text is selected, so typing replaces it at once.
  w->edSearch->selectAll();
}

// ---- commands -----------------------------------------------------------------------

void TMainForm::cbStatusChange(int index) {
  if (index < 0 || index > 3) return;
  FMessenger->SetStatus(index);
  // Not saved here: the choice reaches the file with the next Save, at the latest in FormDestroy.
  FSettings->Status = index;
  UpdateStatusTexts();
}

void TMainForm::lvUsersDblClick() {
  miChatClick();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lvUsers && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Return on the main keyboard and Enter on the number pad both open the chat. Returning true
    // keeps the key from the tree, which would otherwise handle it as well.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      miChatClick();
      return true;
    }
  } else if ((watched == lblName || watched == lblWarn) &&
             event->type() == QEvent::MouseButtonRelease) {
    if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      if (watched == lblName)
        miChangeNameClick();
      else
        miFirewallClick();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void TMainForm::miChatClick() {
  if (TPeer* p = SelectedPeer()) OpenChat(*p, true);
}

void TMainForm::miSendFileClick() {
  if (!SelectedPeer()) return;
  // The id is copied before the dialog opens. Polling goes on while it is up, so the selection can
  // change and a peer pointer could go stale; SendFileTo looks the peer up again by this id.
  const std::string id = SelectedPeerId();
  // Each chosen file becomes an offer of its own. An empty list sends nothing.
  for (const QString& file : FPrompts->OpenFiles(this, "Choose a file to send"))
    SendFileTo(nullptr, id, ss(file));
}

void TMainForm::miSendFolderClick() {
  if (!SelectedPeer()) return;
  const std::string id = SelectedPeerId();
  const QString folder = FPrompts->PickFolder(this, "Choose a folder to send",
                                              QString::fromStdString(platform::HomeDir()));
  if (!folder.isEmpty()) SendFileTo(nullptr, id, ss(folder));
}

void TMainForm::miBroadcastClick() {
  if (FMessenger->OnlineCount() == 0) {
    box(QMessageBox::Information, "Velmora", "Nobody else is online right now.");
    return;
  }
  TBroadcastForm form(this, *FMessenger, *FPrompts);
  if (FPrompts->RunDialog(form) != QDialog::Accepted) return;
  // What the dialog sent: its text without trailing blanks.
  const std::string message = TrimRight(ss(form.mmText->toPlainText()));
  // The message is added only to chats that already have a window; a broadcast to 30 users does
  // not open 30 windows.
  for (const std::string& id : form.Recipients)
    if (FMessenger->FindPeer(id))
      if (TChatForm* w = FindChat(id)) w->AppendMessage(FSettings->Name, message, true);
}

TTransfersForm* TMainForm::GetTransfersWindow() {
  if (!TransfersWindow) {
    TransfersWindow = new TTransfersForm(this, *FMessenger, *FPrompts);
    // The transfers window reads the same speed samples that feed the chat windows, so both show
    // the same rates. Rates belongs to the main window, and this is only a pointer to it.
    TransfersWindow->Rates = &Rates;
    TransfersWindow->OnAccept = [this](QWidget* sender, const std::string& id) {
      AcceptOffer(sender, id);
    };
  }
  return TransfersWindow;
}

void TMainForm::miTransfersClick() {
  TTransfersForm* w = GetTransfersWindow();
  w->show();
  w->raise();
  w->activateWindow();
}

void TMainForm::miSettingsClick() {
  // The dialog shows the relay key, so the sealed credentials open here.
  try {
    FSettings->OpenCredentials();
  } catch (const std::exception& e) {
    FPrompts->Box(this, QMessageBox::Warning, "Velmora",
                  qs(std::string("The relay key and secret could not be opened: ") + e.what()));
    return;
  }
  // The dialog changes the settings object in place, so the old values are copied first. The
  // comparison afterwards keeps side effects to what changed: a new name is announced, and the
  // relay restarts only when one of its four values differs.
  const std::string oldName = FSettings->Name;
  const bool oldEnabled = FSettings->RelayEnabled;
  const std::string oldServer = FSettings->RelayServer;
  const std::string oldKey = FSettings->RelayKey;
  const std::string oldGroup = FSettings->RelayGroup;
  if (!TSettingsForm::Execute(this, *FSettings, *FPrompts)) return;
  lblName->setText(qs(FSettings->Name));
  if (FSettings->Name != oldName) FMessenger->Announce();
  if (FSettings->RelayEnabled != oldEnabled || FSettings->RelayServer != oldServer ||
      FSettings->RelayKey != oldKey || FSettings->RelayGroup != oldGroup)
    FMessenger->RestartRelay();
  UpdateStatusTexts();
}

void TMainForm::miFirewallClick() {
  ShowFirewallDialog(*FMessenger, *FPrompts, this);
}
void TMainForm::miCheckUpdatesClick() {
  // After an update is handed over the program must really end, also when
  // closing this window would only hide it to the tray.
  // The program comes back on the settings file it runs with.
  CheckForUpdates(
      *FPrompts, false, [this] { miQuitClick(); }, FSettings->FileName);
}
void TMainForm::miCheckUpdatesSilent() {
  CheckForUpdates(
      *FPrompts, true, [this] { miQuitClick(); }, FSettings->FileName);
}
void TMainForm::miContactUsClick() {
  TContactForm form(this, *FPrompts);
  FPrompts->RunDialog(form);
}

void TMainForm::miRefreshClick() {
  FMessenger->RefreshPeers();
}

void TMainForm::miCheckConnectionsClick() {
  FMessenger->CheckConnections();
}

void TMainForm::miChangeNameClick() {
  QString value = qs(FSettings->Name);
  if (!FPrompts->AskText(this, "Change Name", "Your name as other users see it:", value)) return;
  std::string name = Trim(ss(value));
  if (name.empty()) {
    box(QMessageBox::Warning, "Velmora", "The name cannot be empty.");
    return;
  }
  // Shortened before the comparison below, so a long input that comes out as the current name
  // counts as no change and is neither saved nor announced.
  name = Utf8Prefix(name, 64);
  if (name == FSettings->Name) return;
  FSettings->Name = name;
  FSettings->Save();
  lblName->setText(qs(name));
  FMessenger->Announce();
  UpdateStatusTexts();
}

void TMainForm::miQuitClick() {
  // Set before close(), because closeEvent reads it to tell a real quit from a click on the close
  // button. If the user then answers No to the transfer question, closeEvent clears it again.
  Quitting = true;
  close();
}

void TMainForm::miAboutClick() {
  // The licence texts of what this copy ships: licenses/README.txt beside
  // the program (the Windows package), else the distribution's copyright
  // file of the package.
  const char sep = platform::PathSeparator();
  std::string licences = TUpdate::AppDir() + "licenses" + sep + "README.txt";
  if (!platform::FileExists(licences)) licences = "/usr/share/doc/velmora/copyright";
  // With neither file present the licence line is left out of the box instead of naming a path
  // that does not exist.
  if (!platform::FileExists(licences)) licences.clear();
  box(QMessageBox::Information, "About Velmora",
      qs("Velmora " + std::string(TUpdate::CurrentVersion()) +
         "\r\nServerless chat and file transfer for local networks,\r\n"
         "with an optional Internet relay for users elsewhere.\r\n"
         // The holder of the rights, as the copyright file names it.
         "Copyright 2026 The Velmora developers\r\n" +
         std::string(VL_PROJECT_URL[0] ? std::string("Project page: ") + VL_PROJECT_URL + "\r\n"
                                       : "") +
         (licences.empty() ? std::string() : "Licences: " + licences + "\r\n") +
         "Your id: " + FSettings->Id + "\r\nConfig: " + FSettings->FileName));
}

void TMainForm::StartMinimized() {
  if (FPrompts->SystemTrayAvailable() && TrayIcon1->isVisible()) {
    hide();
    return;
  }
  // Without a tray a hidden window could not be brought back.
  showMinimized();
}

void TMainForm::tmiShowClick() {
  show();
  // Unlike OpenChat this drops maximized and full screen as well, so the main window comes back at
  // its normal size.
  setWindowState(windowState() &
                 ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
  raise();
  activateWindow();
}

// ---- offers --------------------------------------------------------------------------

void TMainForm::AskPendingOffers() {
  // One question at a time; the next comes when it is answered. The
  // question waits beside the windows: the user may be typing in a chat.
  const std::string id = Offers.TakeNext([this](const std::string& offer) {
    // Offers can end while they wait in the queue. One whose transfer is gone, or no longer in
    // state tsWaiting, is turned down here and not asked about.
    const TTransfer* t = FMessenger->FindTransfer(offer);
    return t && t->State == tsWaiting;
  });
  if (id.empty()) {
    // An empty id has two meanings: nothing is left to ask, or a question is still open. The
    // unread count is refreshed only in the first case.
    if (!Offers.Asking()) UpdateUnread();
    return;
  }
  const TTransfer* t = FMessenger->FindTransfer(id);
  // The question is put together as plain text now, as the transfer pointer may not outlive the
  // time until the answer.
  const std::string question = t->PeerName + " wants to send you \"" + t->FileName + "\" (" +
                               FormatSize(t->Size) + ").\r\n\r\nAccept and save it to " +
                               FSettings->DownloadDir + "?";
  QWidget* box = FPrompts->Ask(
      isVisible() ? this : nullptr, QMessageBox::Question, "Incoming file", qs(question),
      [form = QPointer<TMainForm>(this), id](QMessageBox::StandardButton answer) {
        // The answer may come when the window is already destroyed, or when FormDestroy has reset
        // the engine. The QPointer covers the first case, the null check the second.
        if (!form || !form->FMessenger) return;
        // Frees the place for the next question before the answer is carried out. An answer that
        // is neither Yes nor No does nothing to the transfer, so it keeps its state.
        form->Offers.Answered();
        form->OfferBox = nullptr;
        form->UpdateUnread();
        // The engine kept running meanwhile: look the transfer up anew.
        if (answer == QMessageBox::Yes)
          form->AcceptOffer(nullptr, id);
        else if (answer == QMessageBox::No)
          if (TTransfer* again = form->FMessenger->FindTransfer(id))
            form->FMessenger->DeclineTransfer(*again);
        // Queued, so the next box opens only after this callback has returned and the answered box
        // is done with its own event.
        if (!form->Offers.Queued().empty())
          QMetaObject::invokeMethod(form, &TMainForm::AskPendingOffers, Qt::QueuedConnection);
      });
  // Answered at once where there is no box: nothing is asked any more.
  if (Offers.IsAsked(id)) OfferBox = box;
  UpdateUnread();
}

void TMainForm::AcceptOffer(QWidget* /*sender*/, const std::string& id) {
  const TTransfer* transfer = FMessenger->FindTransfer(id);
  // The question box and the transfers window both end up here. An offer that was accepted in one,
  // or withdrawn meanwhile, is no longer waiting, and the second answer has no effect.
  if (!transfer || transfer->State != tsWaiting) return;
  try {
    // The folder may have been deleted or never made. When it cannot be created, the transfer is
    // left waiting and can be accepted again once the folder is put right.
    platform::MakeDirectories(FSettings->DownloadDir);
  } catch (const std::exception&) {
    box(QMessageBox::Critical, "Velmora",
        qs("Cannot create download folder " + FSettings->DownloadDir));
    return;
  }
  if (TTransfer* t = FMessenger->FindTransfer(id))
    FMessenger->AcceptTransfer(*t, UniqueDownloadPath(FSettings->DownloadDir, t->FileName));
}

void TMainForm::setBarText(const QString& text) {
  // Kept beside the status bar, because a menu tip replaces the message shown there and event()
  // needs the text to put it back.
  BarText = text;
  StatusBar1->showMessage(text);
}

bool TMainForm::event(QEvent* event) {
  if (event->type() == QEvent::StatusTip) {
    // Qt sends a tip when the mouse enters a menu item and an empty one when it leaves. The
    // default handling would then leave the bar blank; here an empty tip brings the normal text
    // back.
    const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
    StatusBar1->showMessage(tip.isEmpty() ? BarText : tip);
    return true;
  }
  return QMainWindow::event(event);
}

void TMainForm::UpdateFirewallWarning() {
  std::string text;
  // Being blocked oneself comes first, since it affects every peer and the user can fix it here.
  // Otherwise the blocked peers are counted: 3 gives the text for several users, 0 leaves the text
  // empty and hides the strip.
  if (FMessenger->OwnReach() == rsBlocked) {
    text = "Your firewall is blocking incoming messages: " + FMessenger->OwnReachReporter() +
           " could not connect to TCP port " + std::to_string(FMessenger->TcpPort()) + ".";
  } else {
    const int blocked = FMessenger->BlockedPeerCount();
    if (blocked == 1)
      text = "Cannot connect to 1 user: a firewall on that computer is blocking Velmora.";
    else if (blocked >= 2)
      text =
          format("Cannot connect to %d users: firewalls on those computers are blocking Velmora.",
                 blocked);
  }
  lblWarn->setText(qs(text));
  pnlWarn->setVisible(!text.empty());
}

void TMainForm::ShowNotice(const std::string& title, const std::string& text,
                           const std::string& key, bool urgent) {
  LastNoticeTitle = qs(title);
  // Only the beginning is kept, up to 200, so a long chat message does not fill the notice.
  LastNoticeText = qs(Utf8Prefix(text, 200));
  Notifier->Show(LastNoticeTitle, LastNoticeText, qs(key), urgent);
}

void TMainForm::NoticeClicked(const std::string& key) {
  // The call was queued by the notifier's click handler, so the engine is checked again before
  // use.
  if (!FMessenger) return;
  const TNoticeKey about = TNoticeKey::Parse(key);
  switch (about.Kind) {
  case TNoticeKey::nkChat:
    // A known peer gets its chat opened, with a new window if needed. For one the engine no longer
    // knows, an existing window is brought up; without one the click does nothing.
    if (TPeer* p = FMessenger->FindPeer(about.Id)) {
      OpenChat(*p, true);
    } else if (TChatForm* w = FindChat(about.Id)) {
      w->show();
      w->raise();
      w->activateWindow();
    }
    break;
  case TNoticeKey::nkTransfer:
    // Must come first: it is what creates TransfersWindow when it has not been opened before, and
    // the next statement dereferences the pointer.
    miTransfersClick();
    if (const TTransfer* t = FMessenger->FindTransfer(about.Id))
      TransfersWindow->SelectTransfer(*t);
    break;
  case TNoticeKey::nkFirewall:
    // The main window may be in the tray; it is shown first so the firewall dialog has a visible
    // parent.
    tmiShowClick();
    miFirewallClick();
    break;
  case TNoticeKey::nkNone:
    break;
  }
}

// ---- file services ------------------------------------------------------------------

void TMainForm::SendFileTo(TChatForm* sender, const std::string& peerId, const std::string& path) {
  // The single entry for every send, from the menus and from the chat windows. A folder is packed
  // into a zip first and then takes the same way as a file.
  if (platform::DirectoryExists(path)) return sendFolder(sender, peerId, path);
  offerFile(sender, peerId, path);
}

void TMainForm::sendFolder(TChatForm* sender, const std::string& peerId,
                           const std::string& folder) {
  TPeer* p = FMessenger->FindPeer(peerId);
  if (!p || !p->Online) {
    box(QMessageBox::Warning, "Velmora", "This user is offline.");
    return;
  }
  const std::string name = FolderSendName(folder);
  OpenChat(*p, sender == nullptr)->AppendNotice("Packing folder \"" + name + "\"...");
  // Only this flag goes into the callback, not the sender pointer. The peer id is captured too,
  // and window and peer are looked up again once packing is done.
  const bool fromChat = sender != nullptr;
  Folders->Pack(folder, [this, peerId, name, fromChat](const std::string& zip, const TPackResult& r,
                                                       const std::string& error) {
    if (!error.empty()) {
      box(QMessageBox::Warning, "Velmora",
          QString::fromStdString("Could not pack the folder \"" + name + "\": " + error));
      return;
    }
    // offerFile checks again that the peer is online, as packing can take a while. For a send from
    // a chat, FindChat returns the window opened above, so it is not activated a second time; null
    // makes offerFile bring the chat to the front.
    const std::string id = offerFile(fromChat ? FindChat(peerId) : nullptr, peerId, zip);
    if (id.empty()) return;
    Folders->Track(id, zip); // a first offer: its chain is named by its id
    // (a send that failed at once)
    if (!FMessenger->ChainOpen(id)) Folders->TransferEnded(id);
    if (const std::string skipped = SkippedNotice(r.Skipped); !skipped.empty())
      if (TChatForm* w = FindChat(peerId)) w->AppendNotice(skipped);
  });
}

std::string TMainForm::offerFile(TChatForm* sender, const std::string& peerId,
                                 const std::string& path) {
  TPeer* p = FMessenger->FindPeer(peerId);
  if (!p || !p->Online) {
    box(QMessageBox::Warning, "Velmora", "This user is offline.");
    return {};
  }
  TTransfer* t = FMessenger->OfferFile(peerId, path);
  if (!t) return {};
  // The id and the notice text are copied out of the transfer now, because t is not used any more
  // after the windows below have been opened; the transfer is then found again by this id.
  const std::string transferId = t->Id;
  const std::string line = "Offering file \"" + t->FileName + "\" (" + FormatSize(t->Size) + ")...";
  // OfferFile may have run callbacks; find the peer again.
  p = FMessenger->FindPeer(peerId);
  // The peer is gone but the offer was made, so its id is still returned. An empty result is kept
  // for offers that never came about, and sendFolder relies on that difference.
  if (!p) return transferId;
  TChatForm* w = OpenChat(*p, sender == nullptr);
  w->AppendNotice(line);
  // Shown, not raised: the chat window the user works in stays in front.
  TTransfersForm* tw = GetTransfersWindow();
  tw->show();
  // The transfer may already have ended and been removed, so it is looked up before its row is
  // selected.
  if (TTransfer* again = FMessenger->FindTransfer(transferId)) tw->SelectTransfer(*again);
  return transferId;
}
