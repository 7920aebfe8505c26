#pragma once
// Everything a window asks the user or hands to the desktop goes through one
// TPrompts: message boxes, the name box, file and folder choices, modal
// dialogs, opening things with the system. The program uses TQtPrompts; the
// window tests put a scripted one in its place and answer from a queue. The
// main window owns (or is given) the one of the run and hands it to every
// window it creates.

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>

class QDialog;
class QUrl;
class QWidget;

class TPrompts {
public:
  virtual ~TPrompts();

  // A modal message box with plain text (names and file names come from
  // other computers; CR LF becomes a line break). The button pressed;
  // NoButton when a Yes/No box was closed or escaped without an answer.
  virtual QMessageBox::StandardButton
  Box(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text,
      QMessageBox::StandardButtons buttons = QMessageBox::Ok) = 0;
  // A Yes/No question that waits beside the other windows instead of
  // blocking them, for questions that arrive while the user is busy
  // elsewhere: shown without taking the focus, with no default button, and
  // answered only by a click or a deliberate key in the box itself (never by
  // typing that was meant for another window). Returns at once; answered is
  // called later on the window thread, once, with Yes, No, or NoButton when
  // the box was closed or escaped without an answer. The box goes with owner.
  // Gives the box (null where there is none to show), which the caller may
  // close when the question no longer stands; closing it answers NoButton.
  virtual QWidget* Ask(QWidget* owner, QMessageBox::Icon icon, const QString& caption,
                       const QString& text,
                       std::function<void(QMessageBox::StandardButton)> answered) = 0;
  // A one-line input box starting with value; false when cancelled, else
  // value holds the text entered.
  virtual bool AskText(QWidget* owner, const QString& caption, const QString& prompt,
                       QString& value) = 0;
  // Existing files to open (one or several); empty when cancelled.
  virtual QStringList OpenFiles(QWidget* owner, const QString& caption) = 0;
  // A file to save to, starting at proposed; defaultSuffix (no dot) is added
  // to a name typed without one, and an existing file is confirmed before it
  // is chosen. Empty when cancelled.
  virtual QString SaveFile(QWidget* owner, const QString& caption, const QString& proposed,
                           const QString& defaultSuffix, const QStringList& filters) = 0;
  // A folder, starting at start; empty when cancelled.
  virtual QString PickFolder(QWidget* owner, const QString& caption, const QString& start) = 0;
  // Runs one of the program's dialogs modally: QDialog's result code.
  virtual int RunDialog(QDialog& dialog) = 0;
  // Hands a "file:" URL (a file or folder) or a web address to the desktop.
  // Failures are silent: the desktop shows its own message if it has one.
  virtual void OpenUrl(const QUrl& url) = 0;
  // Whether the desktop shows tray icons. Without a tray a window must never
  // hide itself to one.
  virtual bool SystemTrayAvailable() = 0;
  // Whether this user's session starts the program at login, and turning
  // that on (with these arguments after the program's path) or off
  // (platform/autostart.h). A failure throws std::runtime_error.
  virtual bool StartsAtLogin() = 0;
  virtual void SetStartAtLogin(bool on, const QStringList& args) = 0;
};

// The real boxes, dialogs and desktop.
class TQtPrompts : public TPrompts {
public:
  QMessageBox::StandardButton Box(QWidget* owner, QMessageBox::Icon icon, const QString& caption,
                                  const QString& text,
                                  QMessageBox::StandardButtons buttons = QMessageBox::Ok) override;
  QWidget* Ask(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text,
               std::function<void(QMessageBox::StandardButton)> answered) override;
  bool AskText(QWidget* owner, const QString& caption, const QString& prompt,
               QString& value) override;
  // The dialog is built on first use as the owner's child "OpenDialog1" and
  // kept, so it comes back in the folder last used from that window.
  QStringList OpenFiles(QWidget* owner, const QString& caption) override;
  QString SaveFile(QWidget* owner, const QString& caption, const QString& proposed,
                   const QString& defaultSuffix, const QStringList& filters) override;
  QString PickFolder(QWidget* owner, const QString& caption, const QString& start) override;
  int RunDialog(QDialog& dialog) override;
  void OpenUrl(const QUrl& url) override;
  bool SystemTrayAvailable() override;
  // The entry "velmora" of platform/autostart.h, starting this executable.
  bool StartsAtLogin() override;
  void SetStartAtLogin(bool on, const QStringList& args) override;

private:
  // The folder the last file or folder dialog was left in, shared by every
  // window of the run; the home folder before the first.
  QString LastFolder;
  QString lastFolder() const;
};
