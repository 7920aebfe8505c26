/*
 * Plays the user in UI tests: each prompt is written to Calls and then answered from a queue that
 * the test filled beforehand. With an empty queue, message boxes and dialogs go to the OnBox and
 * OnDialog hooks, while text, file and folder prompts count as cancelled. Questions can also be
 * held back until AnswerHeld delivers the answer. The start-at-login setting is kept in fields of
 * its own and not in Calls.
 */
#include "tests/ui/scriptedprompts.h"

#include <stdexcept>

#include <QDialog>

namespace uitest {

std::vector<TScriptedPrompts::TCall> TScriptedPrompts::Of(TKind kind) const {
  std::vector<TCall> out;
  for (const TCall& c : Calls)
    if (c.Kind == kind) out.push_back(c);
  return out;
}

QStringList TScriptedPrompts::BoxTexts() const {
  QStringList out;
  for (const TCall& c : Of(pkBox))
    out << c.Text;
  return out;
}

QStringList TScriptedPrompts::Opened() const {
  QStringList out;
  for (const TCall& c : Of(pkOpenUrl))
    out << c.Text;
  return out;
}

TScriptedPrompts::TCall& TScriptedPrompts::record(TKind kind, QWidget* owner,
                                                  const QString& caption, const QString& text) {
  // Returns the new entry itself, so that callers can add the details of their kind. They do so at
  // once, before other code can add to Calls.
  TCall& call = Calls.emplace_back();
  call.Kind = kind;
  call.Owner = owner;
  call.Caption = caption;
  call.Text = text;
  return call;
}

QMessageBox::StandardButton TScriptedPrompts::Box(QWidget* owner, QMessageBox::Icon icon,
                                                  const QString& caption, const QString& text,
                                                  QMessageBox::StandardButtons buttons) {
  TCall& call = record(pkBox, owner, caption, text);
  call.Icon = icon;
  call.Buttons = buttons;
  if (auto answer = BoxAnswers.Take()) return *answer;
  // A copy: the fallback may ask questions of its own.
  const TCall asked = call;
  return OnBox ? OnBox(asked) : QMessageBox::NoButton;
}

QWidget* TScriptedPrompts::Ask(QWidget* owner, QMessageBox::Icon icon, const QString& caption,
                               const QString& text,
                               std::function<void(QMessageBox::StandardButton)> answered) {
  // A queued answer wins even while questions are held: it is given at once through Box below.
  // Only a question without one is recorded and parked.
  if (HoldQuestions && BoxAnswers.empty()) {
    TCall& call = record(pkBox, owner, caption, text);
    call.Icon = icon;
    call.Buttons = QMessageBox::Yes | QMessageBox::No;
    Held.push_back(std::move(answered));
    return nullptr;
  }
  const QMessageBox::StandardButton answer =
      Box(owner, icon, caption, text, QMessageBox::Yes | QMessageBox::No);
  // The callback runs before Ask returns, and the caller gets nullptr because no window exists.
  if (answered) answered(answer);
  return nullptr;
}

bool TScriptedPrompts::AnswerHeld(QMessageBox::StandardButton answer) {
  if (Held.empty()) return false;
  // Moved out and removed before the call, because the callback may ask the next question or call
  // AnswerHeld itself and must not meet its own entry again.
  auto answered = std::move(Held.front());
  Held.pop_front();
  if (answered) answered(answer);
  return true;
}

bool TScriptedPrompts::AskText(QWidget* owner, const QString& caption, const QString& prompt,
                               QString& value) {
  record(pkAskText, owner, caption, prompt).Value = value;
  // Nothing queued is cancelled too.
  const std::optional<QString> answer = TextAnswers.Take().value_or(std::nullopt);
  if (!answer) return false;
  value = *answer;
  return true;
}

QStringList TScriptedPrompts::OpenFiles(QWidget* owner, const QString& caption) {
  record(pkOpenFiles, owner, caption);
  return FileAnswers.Take().value_or(QStringList());
}

QString TScriptedPrompts::SaveFile(QWidget* owner, const QString& caption, const QString& proposed,
                                   const QString& defaultSuffix, const QStringList& filters) {
  TCall& call = record(pkSaveFile, owner, caption, proposed);
  call.Value = defaultSuffix;
  call.Filters = filters;
  return SaveAnswers.Take().value_or(QString());
}

QString TScriptedPrompts::PickFolder(QWidget* owner, const QString& caption, const QString& start) {
  record(pkPickFolder, owner, caption, start);
  return FolderAnswers.Take().value_or(QString());
}

int TScriptedPrompts::RunDialog(QDialog& dialog) {
  record(pkDialog, dialog.parentWidget(), dialog.windowTitle()).Dialog = &dialog;
  // The position is kept, not a reference, since the dialog may cause more prompts while it runs
  // and Calls may grow or be emptied.
  const size_t index = Calls.size() - 1;
  int result;
  if (auto answer = DialogAnswers.Take())
    result = (*answer)(dialog);
  else
    result = OnDialog ? OnDialog(dialog) : dialog.exec();
  // The dialog is freed soon after; the record must not point at it.
  if (index < Calls.size()) Calls[index].Dialog = nullptr;
  return result;
}

void TScriptedPrompts::OpenUrl(const QUrl& url) {
  record(pkOpenUrl, nullptr, {}, url.toString(QUrl::FullyEncoded));
}

void TScriptedPrompts::SetStartAtLogin(bool on, const QStringList& args) {
  // Thrown before anything is stored, so a failed change leaves the previous setting in place.
  if (!AtLoginError.isEmpty()) throw std::runtime_error(AtLoginError.toStdString());
  AtLogin = on;
  AtLoginArgs = on ? args : QStringList();
}

} // namespace uitest
