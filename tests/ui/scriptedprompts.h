#pragma once
// The windows' questions answered by a script: every call is recorded in
// order, and each kind of question takes its answer from the front of its
// own queue. An empty queue means the user cancelled (or, for a message box,
// closed it without a button), unless a fallback function is set. Dialogs of
// the program run for real when nothing is queued for them.

#include "ui/uprompts.h"

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QWidget;

namespace uitest {

class TScriptedPrompts : public TPrompts {
public:
  enum TKind { pkBox, pkAskText, pkOpenFiles, pkSaveFile, pkPickFolder, pkDialog, pkOpenUrl };

  struct TCall {
    TKind Kind = pkBox;
    QWidget* Owner = nullptr;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons Buttons;
    QString Caption;
    // The box's text, the text box's prompt, the file or folder to start
    // at, or the URL handed to the desktop (fully encoded).
    QString Text;
    // The text box's starting value; the save dialog's default suffix.
    QString Value;
    QStringList Filters;
    QDialog* Dialog = nullptr; // valid only while the dialog runs
  };

  // Every question asked and every desktop action, in order.
  std::vector<TCall> Calls;

  // The answers of one kind of question, used from the front. Filled and
  // cleared like any std::deque.
  template <class T> class TAnswers : public std::deque<T> {
  public:
    using std::deque<T>::deque;
    using std::deque<T>::operator=;
    // The front answer, taken off the queue; nullopt when none is left.
    std::optional<T> Take() {
      if (this->empty()) return std::nullopt;
      T front = std::move(this->front());
      this->pop_front();
      return front;
    }
  };

  TAnswers<QMessageBox::StandardButton> BoxAnswers;
  TAnswers<std::optional<QString>> TextAnswers; // nullopt: cancelled
  TAnswers<QStringList> FileAnswers;
  TAnswers<QString> SaveAnswers;
  TAnswers<QString> FolderAnswers;
  TAnswers<std::function<int(QDialog&)>> DialogAnswers;
  // What SystemTrayAvailable says.
  bool Tray = true;
  // The start-at-login entry: whether there is one, the arguments it was
  // last written with, and a failure SetStartAtLogin throws when not empty.
  bool AtLogin = false;
  QStringList AtLoginArgs;
  QString AtLoginError;

  // Answers a box when BoxAnswers is empty.
  std::function<QMessageBox::StandardButton(const TCall&)> OnBox;
  // Ask: with HoldQuestions set and nothing in BoxAnswers, the question
  // waits in Held (as the real one waits beside the windows) until the test
  // answers it with AnswerHeld; otherwise it is answered at once like Box.
  bool HoldQuestions = false;
  std::deque<std::function<void(QMessageBox::StandardButton)>> Held;
  // Answers the oldest held question; false when none waits.
  bool AnswerHeld(QMessageBox::StandardButton answer);
  // Runs a dialog when DialogAnswers is empty; exec() when not set.
  std::function<int(QDialog&)> OnDialog;

  // The calls of one kind, in order.
  std::vector<TCall> Of(TKind kind) const;
  // The texts of the message boxes shown, in order.
  QStringList BoxTexts() const;
  // The URLs handed to the desktop, in order.
  QStringList Opened() const;
  // Forgets the calls; the queues stay.
  void ClearCalls() { Calls.clear(); }

  QMessageBox::StandardButton Box(QWidget* owner, QMessageBox::Icon icon, const QString& caption,
                                  const QString& text,
                                  QMessageBox::StandardButtons buttons = QMessageBox::Ok) override;
  // Recorded as a box (kind pkBox, buttons Yes | No).
  QWidget* Ask(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text,
               std::function<void(QMessageBox::StandardButton)> answered) override;
  bool AskText(QWidget* owner, const QString& caption, const QString& prompt,
               QString& value) override;
  QStringList OpenFiles(QWidget* owner, const QString& caption) override;
  QString SaveFile(QWidget* owner, const QString& caption, const QString& proposed,
                   const QString& defaultSuffix, const QStringList& filters) override;
  QString PickFolder(QWidget* owner, const QString& caption, const QString& start) override;
  int RunDialog(QDialog& dialog) override;
  void OpenUrl(const QUrl& url) override;
  bool SystemTrayAvailable() override { return Tray; }
  bool StartsAtLogin() override { return AtLogin; }
  void SetStartAtLogin(bool on, const QStringList& args) override;

private:
  // Records a question of kind and returns its record.
  TCall& record(TKind kind, QWidget* owner, const QString& caption, const QString& text = {});
};

} // namespace uitest
