#include "ui/uprompts.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QSystemTrayIcon>
#include <QUrl>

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
  const bool accepted = dialog->exec() == QDialog::Accepted;
  const QStringList files = accepted ? dialog->selectedFiles() : QStringList();
  if (!owner) delete dialog;
  return files;
}

QString TQtPrompts::SaveFile(QWidget* owner, const QString& caption, const QString& proposed,
                             const QString& defaultSuffix, const QStringList& filters) {
  QFileDialog dialog(owner, caption);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setDefaultSuffix(defaultSuffix);
  const QFileInfo info(proposed);
  dialog.setDirectory(info.absolutePath());
  dialog.selectFile(info.fileName());
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().constFirst();
}

QString TQtPrompts::PickFolder(QWidget* owner, const QString& caption, const QString& start) {
  // The folder dialog lists hidden folders only when asked to.
  return QFileDialog::getExistingDirectory(owner, caption, start, QFileDialog::ShowDirsOnly);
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
