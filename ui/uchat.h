#pragma once
// The conversation window with one peer. One per peer id for the whole run:
// the main window creates it on first need and keeps it; closing only hides it.

#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QToolButton;
class TPrompts;
class TVLMessenger;
struct TPeer;

class TChatForm : public QWidget {
  Q_OBJECT

public:
  // owner: the main window (the chat window is a top-level window of its own).
  TChatForm(QWidget* owner, TVLMessenger& messenger, TPrompts& prompts, const TPeer& peer);

  void ShowPeer(const TPeer& peer);
  void UpdateCaption();
  void MarkUnread();
  void AppendMessage(const std::string& name, const std::string& text, bool broadcast);
  void AppendNotice(const std::string& text);
  void AppendLines(const std::string& prefix, const std::string& text, bool toHistory);
  void ScrollToEnd();
  void SendFiles(const std::vector<std::string>& paths);
  void PasteImage();
  // The find bar (Ctrl+F): shown with the focus in its text box.
  void ShowFind();
  // Moves to the next (or previous) place of the find bar's text, wrapping
  // round; every place is highlighted. False when the text is nowhere.
  bool FindNext(bool backward = false);
  // Shows the line of the peer's history file with that number (a hit of the
  // history search) selected: the line in the window when it shows it, else
  // the lines around it from the file, put above the conversation.
  void ShowHistoryLine(int64_t line, const std::string& text);

  const std::string& PeerId() const { return FPeerId; }
  const std::string& PeerName() const { return FPeerName; }
  bool Unread() const { return FUnread; }

  // Set by the main window: the user trusted the new key of this window's
  // peer, which now goes by the id it claimed (this window is done).
  std::function<void(TChatForm& sender, const std::string& peerId)> OnKeyTrusted;
  // The running transfers with this peer ("Sending a.zip: 42%, 3.2 MB/s, 12 s
  // left"), shown in place of the keyboard hint; empty brings the hint back.
  void ShowTransferProgress(const QString& text);
  // Called when the window's unread mark comes or goes.
  std::function<void()> OnUnreadChanged;

  // Set by the main window to its SendFileTo.
  std::function<void(TChatForm& sender, const std::string& peerId, const std::string& path)>
      OnSendFile;

  // Controls, named as their object names.
  QWidget* pnlHeader = nullptr;
  QLabel* lblPeer = nullptr;
  QLabel* lblStatus = nullptr;
  // The peer's key: the verification code to compare, or the warning of a
  // copy listed apart, with what the user can do about it.
  QWidget* pnlKey = nullptr;
  QLabel* lblKey = nullptr;
  QPushButton* btnVerify = nullptr;
  QPushButton* btnTrustKey = nullptr;
  QPlainTextEdit* mmHistory = nullptr;
  QSplitter* Splitter1 = nullptr;
  QWidget* pnlBottom = nullptr;
  QPlainTextEdit* mmInput = nullptr;
  QWidget* pnlButtons = nullptr;
  QLabel* lblHint = nullptr;
  QPushButton* btnSend = nullptr;
  // A click chooses files; its arrow (Down or F4 when it has the focus)
  // opens pmFile, which also sends a whole folder (Alt+D anywhere in the
  // window).
  QToolButton* btnFile = nullptr;
  QMenu* pmFile = nullptr;
  QAction* pmiSendFiles = nullptr;
  QAction* pmiSendFolder = nullptr;
  QPushButton* btnImage = nullptr;
  // The find bar above the conversation, hidden until Ctrl+F.
  QWidget* pnlFind = nullptr;
  QLineEdit* edFind = nullptr;
  QPushButton* btnFindPrev = nullptr;
  QPushButton* btnFindNext = nullptr;
  QPushButton* btnFindClose = nullptr;
  QLabel* lblFindCount = nullptr;
  QAction* actFind = nullptr;
  // Set by the main window when the program ends: the close that the
  // toolkit then sends to every window is taken instead of only hiding.
  bool Closable = false;

public slots:
  void btnSendClick();
  void btnFileClick();
  void pmiSendFolderClick();
  void btnImageClick();
  void btnVerifyClick();
  void btnTrustKeyClick();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override; // mmInputKeyDown
  void keyPressEvent(QKeyEvent* event) override;              // FormKeyDown
  void changeEvent(QEvent* event) override;                   // FormActivate
  void closeEvent(QCloseEvent* event) override;               // FormClose
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override; // FormDropFiles

private:
  bool mmInputKeyDown(QKeyEvent* event); // true when the key was consumed
  bool FormKeyDown(QKeyEvent* event);    // true when the key was consumed
  void FormActivate();
  void FormDropFiles(const std::vector<std::string>& paths);
  // Highlights every place of the find bar's text; how many there are.
  int highlightFinds();
  void showKey(const TPeer& peer);

  TVLMessenger& Messenger;
  TPrompts& Prompts;
  std::string FPeerId;
  std::string FPeerName;
  bool FUnread = false;
  // Where the next folder choice starts: beside the folder sent last from
  // this window, else the home folder.
  QString FFolderStart;
};
