#include "tests/ui/scriptedprompts.h"

#include <QDialog>

namespace uitest {

namespace {

template <class T> std::optional<T> take(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T front = std::move(queue.front());
  queue.pop_front();
  return front;
}

} // namespace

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

QMessageBox::StandardButton TScriptedPrompts::Box(QWidget* owner, QMessageBox::Icon icon,
                                                  const QString& caption, const QString& text,
                                                  QMessageBox::StandardButtons buttons) {
  TCall call;
  call.Kind = pkBox;
  call.Owner = owner;
  call.Icon = icon;
  call.Buttons = buttons;
  call.Caption = caption;
  call.Text = text;
  Calls.push_back(call);
  if (auto answer = take(BoxAnswers)) return *answer;
  return OnBox ? OnBox(call) : QMessageBox::NoButton;
}

bool TScriptedPrompts::AskText(QWidget* owner, const QString& caption, const QString& prompt,
                               QString& value) {
  TCall call;
  call.Kind = pkAskText;
  call.Owner = owner;
  call.Caption = caption;
  call.Text = prompt;
  call.Value = value;
  Calls.push_back(call);
  const auto answer = take(TextAnswers);
  if (!answer || !*answer) return false;
  value = **answer;
  return true;
}

QStringList TScriptedPrompts::OpenFiles(QWidget* owner, const QString& caption) {
  TCall call;
  call.Kind = pkOpenFiles;
  call.Owner = owner;
  call.Caption = caption;
  Calls.push_back(call);
  return take(FileAnswers).value_or(QStringList());
}

QString TScriptedPrompts::SaveFile(QWidget* owner, const QString& caption, const QString& proposed,
                                   const QString& defaultSuffix, const QStringList& filters) {
  TCall call;
  call.Kind = pkSaveFile;
  call.Owner = owner;
  call.Caption = caption;
  call.Text = proposed;
  call.Value = defaultSuffix;
  call.Filters = filters;
  Calls.push_back(call);
  return take(SaveAnswers).value_or(QString());
}

QString TScriptedPrompts::PickFolder(QWidget* owner, const QString& caption, const QString& start) {
  TCall call;
  call.Kind = pkPickFolder;
  call.Owner = owner;
  call.Caption = caption;
  call.Text = start;
  Calls.push_back(call);
  return take(FolderAnswers).value_or(QString());
}

int TScriptedPrompts::RunDialog(QDialog& dialog) {
  TCall call;
  call.Kind = pkDialog;
  call.Owner = dialog.parentWidget();
  call.Caption = dialog.windowTitle();
  call.Dialog = &dialog;
  Calls.push_back(call);
  const size_t index = Calls.size() - 1;
  int result;
  if (auto answer = take(DialogAnswers))
    result = (*answer)(dialog);
  else
    result = OnDialog ? OnDialog(dialog) : dialog.exec();
  // The dialog is freed soon after; the record must not point at it.
  if (index < Calls.size()) Calls[index].Dialog = nullptr;
  return result;
}

void TScriptedPrompts::OpenUrl(const QUrl& url) {
  TCall call;
  call.Kind = pkOpenUrl;
  call.Text = url.toString(QUrl::FullyEncoded);
  Calls.push_back(call);
}

} // namespace uitest
