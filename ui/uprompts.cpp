#include "ui/uprompts.h"

#include "platform/autostart.h"
#include "platform/platform.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QUrl>

#include <string>
#include <vector>

namespace {

// A message box in which Escape and the title bar's close button answer
// nothing (NoButton) when the box asks Yes or No: QMessageBox would take
// them for No, and a declined file cannot be taken back. Boxes with other
// buttons keep QMessageBox's own rules.
class TQuestionBox : public QMessageBox {
public:
  TQuestionBox(Icon icon, const QString& caption, const QString& text, StandardButtons buttons,
               QWidget* parent)
      : QMessageBox(icon, caption, text, buttons, parent),
        YesNo(buttons == (QMessageBox::Yes | QMessageBox::No)) {}

protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (YesNo && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
      done(QMessageBox::NoButton);
      return;
    }
    QMessageBox::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    if (!YesNo) {
      QMessageBox::closeEvent(event);
      return;
    }
    event->accept();
    done(QMessageBox::NoButton);
  }

private:
  bool YesNo;
};

// The question that waits beside the other windows (TPrompts::Ask). Keys
// reach it only once the user has put the focus there, and even then not in
// the first moments: a window manager that hands it the focus anyway must
// not let the rest of a typed sentence answer it. Letters are never taken
// as answers (QMessageBox would take "y" for Yes); Alt with the underlined
// letter, or Tab to a button and Space, are.
class TWaitingQuestion : public TQuestionBox {
public:
  // Keys within this long of the box becoming active are dropped: typing
  // that was under way goes on for about that long before the user notices.
  static constexpr int KeyGuardMs = 1000;
  // Clicks on a button this soon after the box came up were aimed at what
  // was there before.
  static constexpr int ClickGuardMs = 500;

  TWaitingQuestion(Icon icon, const QString& caption, const QString& text, QWidget* parent)
      : TQuestionBox(icon, caption, text, QMessageBox::Yes | QMessageBox::No, parent) {
    setWindowModality(Qt::NonModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setTextFormat(Qt::PlainText);
    // The box itself holds the focus when it gets it, not a button: Space
    // and Enter there answer nothing.
    setFocusPolicy(Qt::StrongFocus);
    for (QAbstractButton* b : buttons()) {
      if (auto* p = qobject_cast<QPushButton*>(b)) {
        p->setAutoDefault(false);
        p->setDefault(false);
      }
      b->installEventFilter(this);
    }
    Active.invalidate();
    Shown.invalidate();
  }

protected:
  void showEvent(QShowEvent* event) override {
    TQuestionBox::showEvent(event);
    Shown.start();
    // QMessageBox picks a default button when shown: none here.
    for (QAbstractButton* b : buttons())
      if (auto* p = qobject_cast<QPushButton*>(b)) p->setDefault(false);
    setFocus(Qt::OtherFocusReason);
  }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::WindowActivate) Active.start();
    if (event->type() == QEvent::WindowDeactivate) Active.invalidate();
    return TQuestionBox::event(event);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type t = event->type();
    if ((t == QEvent::KeyPress || t == QEvent::KeyRelease || t == QEvent::Shortcut) && guarded())
      return true;
    // A click meant for what was under the pointer when the box came up.
    if ((t == QEvent::MouseButtonPress || t == QEvent::MouseButtonRelease ||
         t == QEvent::MouseButtonDblClick) &&
        Shown.isValid() && Shown.elapsed() < ClickGuardMs)
      return true;
    return TQuestionBox::eventFilter(watched, event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (guarded()) return;
    const int key = event->key();
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    // Enter with no default button and Space on the box answer nothing;
    // letters without Alt are not answers.
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) return;
    if (!(mods & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) &&
        !event->text().isEmpty() && event->text()[0].isPrint())
      return;
    TQuestionBox::keyPressEvent(event);
  }

private:
  bool guarded() const { return !Active.isValid() || Active.elapsed() < KeyGuardMs; }

  QElapsedTimer Active; // since the box became the active window
  QElapsedTimer Shown;  // since the box came up
};

} // namespace

TPrompts::~TPrompts() = default;

QMessageBox::StandardButton TQtPrompts::Box(QWidget* owner, QMessageBox::Icon icon,
                                            const QString& caption, const QString& text,
                                            QMessageBox::StandardButtons buttons) {
  QString shown = text;
  shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  TQuestionBox mb(icon, caption, shown, buttons, owner);
  // Texts hold names and file names from other computers.
  mb.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(mb.exec());
}

QWidget* TQtPrompts::Ask(QWidget* owner, QMessageBox::Icon icon, const QString& caption,
                         const QString& text,
                         std::function<void(QMessageBox::StandardButton)> answered) {
  QString shown = text;
  shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  auto* box = new TWaitingQuestion(icon, caption, shown, owner);
  box->setObjectName(QStringLiteral("WaitingQuestion"));
  QObject::connect(box, &QDialog::finished, box, [answered = std::move(answered)](int result) {
    if (answered) answered(static_cast<QMessageBox::StandardButton>(result));
  });
  box->show();
  return box;
}

bool TQtPrompts::AskText(QWidget* owner, const QString& caption, const QString& prompt,
                         QString& value) {
  bool ok = false;
  const QString entered =
      QInputDialog::getText(owner, caption, prompt, QLineEdit::Normal, value, &ok);
  if (ok) value = entered;
  return ok;
}

QStringList TQtPrompts::OpenFiles(QWidget* owner, const QString& caption) {
  // Built on first use only: building a file dialog reads the working folder.
  auto* dialog = owner ? owner->findChild<QFileDialog*>(QStringLiteral("OpenDialog1"),
                                                        Qt::FindDirectChildrenOnly)
                       : nullptr;
  if (!dialog) {
    dialog = new QFileDialog(owner, caption);
    dialog->setObjectName(QStringLiteral("OpenDialog1"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setViewMode(QFileDialog::Detail);
    dialog->setSizeGripEnabled(true);
  }
  // Where the last file dialog of any window was left, else the home folder:
  // never the folder the program happened to be started in.
  dialog->setDirectory(lastFolder());
  const bool accepted = dialog->exec() == QDialog::Accepted;
  const QStringList files = accepted ? dialog->selectedFiles() : QStringList();
  LastFolder = dialog->directory().absolutePath();
  if (!owner) delete dialog;
  return files;
}

QString TQtPrompts::SaveFile(QWidget* owner, const QString& caption, const QString& proposed,
                             const QString& defaultSuffix, const QStringList& filters) {
  QFileDialog dialog(owner, caption);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(defaultSuffix);
  // A bare name is proposed in the last folder used.
  const QFileInfo info(proposed);
  const bool bare = !proposed.contains(QLatin1Char('/')) && !proposed.contains(QLatin1Char('\\'));
  dialog.setDirectory(bare ? lastFolder() : info.absolutePath());
  dialog.selectFile(info.fileName());
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  const bool accepted = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
  LastFolder = dialog.directory().absolutePath();
  if (!accepted) return QString();
  return dialog.selectedFiles().constFirst();
}

QString TQtPrompts::PickFolder(QWidget* owner, const QString& caption, const QString& start) {
  // The folder dialog lists hidden folders only when asked to.
  const QString folder = QFileDialog::getExistingDirectory(
      owner, caption, start.isEmpty() ? lastFolder() : start, QFileDialog::ShowDirsOnly);
  if (!folder.isEmpty()) {
    QDir parent(folder);
    LastFolder = parent.cdUp() ? parent.absolutePath() : folder;
  }
  return folder;
}

QString TQtPrompts::lastFolder() const {
  if (!LastFolder.isEmpty() && QFileInfo(LastFolder).isDir()) return LastFolder;
  return QDir::homePath();
}

int TQtPrompts::RunDialog(QDialog& dialog) {
  return dialog.exec();
}

void TQtPrompts::OpenUrl(const QUrl& url) {
  if (url.isValid()) (void)QDesktopServices::openUrl(url);
}

bool TQtPrompts::SystemTrayAvailable() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

bool TQtPrompts::StartsAtLogin() {
  return platform::StartsAtLogin("velmora");
}

void TQtPrompts::SetStartAtLogin(bool on, const QStringList& args) {
  std::vector<std::string> command{platform::ExecutablePath()};
  for (const QString& a : args)
    command.push_back(a.toStdString());
  platform::SetStartAtLogin("velmora", "Velmora", command, on);
}
