#pragma once
// The main window: owns the settings and the engine for the whole run, drives
// the engine from a 50 ms timer and turns what it reports into list rows,
// chat lines, tray balloons and questions. Its handlers of the engine's
// callbacks live in uwiring.cpp.

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include "trust/identity.h"
#include "ui/uoffers.h"
#include "ui/utransferrate.h"

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QMenu;
class QMenuBar;
class QPushButton;
class QStatusBar;
class QSystemTrayIcon;
class QTimer;
class QTreeWidget;
class QAction;
class TChatForm;
class TFolderSender;
class TNotifier;
class TPrompts;
class TSearchForm;
class TTaskbar;
class TTransfersForm;
class TVLMessenger;
class TVLSettings;
struct TPeer;
struct TTransfer;

class TMainForm : public QMainWindow {
  Q_OBJECT

public:
  // args: the program's arguments without the program name ("--config=").
  // prompts: the questions and desktop actions of every window of the run,
  // outliving this window; null makes the window use the real ones.
  explicit TMainForm(const std::vector<std::string>& args, TPrompts* prompts = nullptr,
                     QWidget* parent = nullptr);
  ~TMainForm() override;

  // Speeds and times left of the running transfers, sampled by the poll
  // timer; the transfers and chat windows read them.
  TTransferRates Rates;
  // Samples the running transfers and shows their progress: rows and total
  // of the transfers window, each chat's progress line, the taskbar.
  void UpdateTransferProgress(int64_t nowMs);
  // Chat windows with unread messages plus offers waiting for an answer.
  int UnreadCount() const;
  // Tray tooltip and icon and the taskbar's count, after UnreadCount changed.
  void UpdateUnread();
  // The question asked before quitting while transfers run, empty when none
  // runs.
  QString QuitQuestion();
  // The taskbar button's progress and count.
  std::unique_ptr<TTaskbar> Taskbar;

  // Shows the window the way a start at login asks for ("--minimized"):
  // only the tray icon where the desktop has a tray, else minimized.
  void StartMinimized();

  // The selected row's peer id, empty when no row is selected.
  std::string SelectedPeerId() const;
  // That peer as the engine holds it now, or nullptr; valid until the next
  // call into the engine.
  TPeer* SelectedPeer();
  TChatForm* FindChat(const std::string& peerId);
  TChatForm* OpenChat(const TPeer& peer, bool activate);
  // The one transfers window of the run, created on first call.
  TTransfersForm* GetTransfersWindow();
  void RefreshUserList();
  void UpdateStatusTexts();
  // Whether the computer is on a network at all (platform::HasNetworkAddress
  // unless a test replaces it); asked by the status texts, and every few
  // seconds by the poll timer so that they follow a cable pulled or plugged.
  std::function<bool()> NetworkUp;

  // Services for the other windows.
  // A folder is packed first (on a worker thread) and offered as FOLDER.zip.
  void SendFileTo(TChatForm* sender, const std::string& peerId, const std::string& path);
  void AcceptOffer(QWidget* sender, const std::string& transferId);
  // key: what the notice is about, opened when it is clicked: "chat:" and a
  // peer id, "transfer:" and a transfer id, or "firewall".
  // urgent: the notice waits for an answer (an offer).
  void ShowNotice(const std::string& title, const std::string& text, const std::string& key = {},
                  bool urgent = false);
  void NoticeClicked(const std::string& key);
  void UpdateFirewallWarning();

  TVLSettings& Settings() { return *FSettings; }
  TPrompts& Prompts() { return *FPrompts; }
  TVLMessenger& Messenger() { return *FMessenger; }
  const std::vector<TChatForm*>& ChatWindows() const { return FChatWindows; }
  // Offers queued for their question, without the one on screen.
  const std::deque<std::string>& PendingOffers() const { return Offers.Queued(); }

  // Folders being packed and the packed files of the run; owned by this window.
  TFolderSender* Folders = nullptr;
  // The transfers window once it was needed; owned by this window.
  TTransfersForm* TransfersWindow = nullptr;
  // The history search once it was needed; owned by this window.
  TSearchForm* SearchWindow = nullptr;
  TSearchForm* GetSearchWindow();
  // The chat with the peer, opened at that line of its history file.
  TChatForm* OpenChatAtHistory(const std::string& peerId, int64_t line, const std::string& text);

  // Controls, named as their object names.
  QWidget* pnlTop = nullptr;
  QLabel* lblName = nullptr;
  QComboBox* cbStatus = nullptr;
  QLabel* lblInfo = nullptr;
  QWidget* pnlWarn = nullptr;
  QLabel* lblWarn = nullptr;
  QPushButton* btnWarnFix = nullptr;
  QTreeWidget* lvUsers = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QMenuBar* MainMenu1 = nullptr;
  QMenu* pmUsers = nullptr;
  QMenu* pmTray = nullptr;
  QSystemTrayIcon* TrayIcon1 = nullptr;
  QTimer* PollTimer = nullptr;
  // Desktop notices, or the tray's balloons where the desktop has none.
  TNotifier* Notifier = nullptr;
  // Menu items, named as their object names.
  QAction* miChat = nullptr;
  QAction* miSendFile = nullptr;
  QAction* miSendFolder = nullptr;
  QAction* miBroadcast = nullptr;
  QAction* miTransfers = nullptr;
  QAction* miSearch = nullptr;
  QAction* miRefresh = nullptr;
  QAction* miCheckConnections = nullptr;
  QAction* miChangeName = nullptr;
  QAction* miSettings = nullptr;
  QAction* miQuit = nullptr;
  QAction* miFirewall = nullptr;
  QAction* miCheckUpdates = nullptr;
  QAction* miContactUs = nullptr;
  QAction* miAbout = nullptr;
  QAction* pmiChat = nullptr;
  QAction* pmiSendFile = nullptr;
  QAction* pmiSendFolder = nullptr;
  QAction* pmiRefresh = nullptr;
  QAction* tmiShow = nullptr;
  QAction* tmiQuit = nullptr;

  // The last balloon asked for (ShowNotice), for tests and the log.
  QString LastNoticeTitle;
  QString LastNoticeText;

signals:
  // The window was closed for good: the program ends.
  void Closed();

public slots:
  void PollTimerTimer();
  void cbStatusChange(int index);
  void lvUsersDblClick();
  void miChatClick();
  void miSendFileClick();
  void miSendFolderClick();
  void miBroadcastClick();
  void miTransfersClick();
  void miSearchClick();
  void miRefreshClick();
  void miCheckConnectionsClick();
  void miChangeNameClick();
  void miSettingsClick();
  void miQuitClick();
  void miFirewallClick();
  void miCheckUpdatesClick();
  void miCheckUpdatesSilent();
  void miContactUsClick();
  void miAboutClick();
  void tmiShowClick();
  void AskPendingOffers();

protected:
  void closeEvent(QCloseEvent* event) override; // FormCloseQuery
  // Menu items report their (empty) tips while hovered; the status text
  // stays.
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched,
                   QEvent* event) override; // lvUsersKeyDown, lblName/lblWarn clicks

private:
  void buildControls();
  void buildMenus();
  // The commands for one user follow the selection: with nobody selected
  // they are greyed out instead of doing nothing.
  void updateUserCommands();
  void FormCreate(const std::vector<std::string>& args);
  void FormDestroy();
  // This copy's key from beside the settings; when it does not open, the
  // user is asked whether to make a new one.
  trust::TIdentity openIdentity();
  QMessageBox::StandardButton box(QMessageBox::Icon icon, const QString& caption,
                                  const QString& text,
                                  QMessageBox::StandardButtons buttons = QMessageBox::Ok);
  // Offers a file; the transfer's id, empty when nothing was offered.
  std::string offerFile(TChatForm* sender, const std::string& peerId, const std::string& path);
  void sendFolder(TChatForm* sender, const std::string& peerId, const std::string& folder);
  // A chat window for the peer, hidden; the caller keeps it in FChatWindows.
  TChatForm* CreateChat(const TPeer& peer);

  // Engine callbacks (uwiring.cpp).
  void WireEngine();
  void UnwireEngine();
  void MessengerPeersChanged();
  void MessengerPeerChanged(TPeer& peer);
  void MessengerMessage(TPeer& peer, const std::string& text, bool broadcast);
  void MessengerFileOffer(TTransfer& transfer);
  void MessengerTransferChanged(TTransfer& transfer);
  void MessengerSendFailed(const std::string& peerId, const std::string& text);
  void MessengerRelayStatus();
  void MessengerReachChanged();
  void MessengerKeyWarning(TPeer& peer);

  TPrompts* FPrompts = nullptr;
  std::unique_ptr<TVLSettings> FSettings;
  std::unique_ptr<TVLMessenger> FMessenger;
  std::vector<TChatForm*> FChatWindows;
  // Offers waiting for the user's answer, asked one at a time.
  TOfferQueue Offers;
  std::set<std::string> ReportedTransfers;
  bool Quitting = false;
  bool InPoll = false;
  // The offer's question on screen (Offers.Asked()), closed when the offer
  // is answered or ends elsewhere.
  QPointer<QWidget> OfferBox;
  // The status bar's own text, shown again after a hovered item's tip.
  QString BarText;
  void setBarText(const QString& text);

public:
  // The longest run of the poll timer's handler so far, in microseconds
  // (for the responsiveness benchmark).
  int64_t LongestPollMicros() const { return LongestPoll; }

private:
  int64_t LongestPoll = 0;
  bool ListDirty = false;
  bool ShownNetworkUp = true; // what the status bar last said
  int64_t NetworkCheckedMs = 0;
  int64_t ProgressShownMs = 0;
  // The tray's tooltip before the unread count: name and status.
  QString TrayBase;
  // The user said yes to quitting with transfers running.
  bool QuitConfirmed = false;
  void flushUserList();
};
