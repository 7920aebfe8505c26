/*
 * Fetches the update manifest, reports the outcome and lets the user install a release it offers.
 * CheckForUpdates decides whether to ask at all, then passes the result to a TfrmUpdate, which
 * builds one of two button sets from it. Update Now stages the release, launches the updater and
 * only then quits; a failure on the way unlocks the dialog for another try. Events are processed
 * while the downloads run, so CheckRunning guards the check and FBusy the dialog against being
 * entered twice.
 */
#include "ui/update/uupdatedlg.h"

#include "ui/uprompts.h"
#include "ui/ushell.h"
#include "ui/utext.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include <memory>

namespace {

constexpr int ClientW = 460;
constexpr int ClientH = 320;

const char* kCheckCaption = "Check for Updates";
const char* kDialogCaption = "Software Update";

// Set while a check runs: a second check that arrives meanwhile (from events
// processed during the download) does nothing.
bool CheckRunning = false;

// Dispatches user input as well as repaints, so whoever passes this as a callback must be ready
// for clicks and close requests in the middle of its own work.
void keepWindowsAlive() {
  QCoreApplication::processEvents();
}

void box(TPrompts& prompts, QMessageBox::Icon icon, const QString& caption, const QString& text,
         QWidget* parent) {
  prompts.Box(parent, icon, caption, text, QMessageBox::Ok);
}

// The busy flag and (requested check) the wait cursor for the duration of
// one manifest check, whatever happens in it.
class TCheckScope {
public:
  explicit TCheckScope(bool silent) : Cursor(!silent) {
    CheckRunning = true;
    if (Cursor) QApplication::setOverrideCursor(Qt::WaitCursor);
  }
  ~TCheckScope() {
    // Override cursors form a stack: this pops exactly the one the constructor pushed, and a
    // silent check, which pushed none, must not pop another's.
    if (Cursor) QApplication::restoreOverrideCursor();
    CheckRunning = false;
  }
  TCheckScope(const TCheckScope&) = delete;
  TCheckScope& operator=(const TCheckScope&) = delete;

private:
  bool Cursor;
};

} // namespace

void CheckForUpdates(TPrompts& prompts, bool silent, std::function<void()> quit,
                     std::string settingsFile) {
  if (CheckRunning) return;
  if (!TUpdate::HasUpdateServer()) {
    // Nothing to ask: said at once instead of after the download's time-out.
    if (!silent)
      box(prompts, QMessageBox::Information, QString::fromLatin1(kCheckCaption),
          QStringLiteral("This build has no update server set up."), QApplication::activeWindow());
    return;
  }
  // Only the silent check keeps to the interval; a requested one goes on to the server however
  // recent the last check was.
  if (silent && !TUpdate::CheckDue(20)) return;

  TUpdateInfo info;
  {
    // The scope ends with the fetch, so the wait cursor is gone before a box or the dialog asks
    // the user for anything.
    TCheckScope scope(silent);
    info = TUpdate::FetchManifest(keepWindowsAlive);
  }
  // Also after a failed check: the next silent one waits its 20 hours.
  TUpdate::MarkChecked();

  // Looked up after the fetch, because the events processed during it may have changed the active
  // window.
  QWidget* owner = QApplication::activeWindow();
  if (!info.Error.empty()) {
    if (!silent)
      box(prompts, QMessageBox::Warning, QString::fromLatin1(kCheckCaption),
          QStringLiteral("Could not check for updates:\r\n") + qs(info.Error), owner);
    return;
  }
  if (info.Available) {
    // A requested check still offers a skipped version.
    if (silent && info.Version == TUpdate::SkipVersion()) return;
    auto dialog = std::make_unique<TfrmUpdate>(info, silent, prompts, std::move(quit),
                                               std::move(settingsFile), owner);
    prompts.RunDialog(*dialog);
    return;
  }
  if (!silent)
    box(prompts, QMessageBox::Information, QString::fromLatin1(kCheckCaption),
        QStringLiteral("You are running the latest version (%1).")
            .arg(QString::fromLatin1(TUpdate::CurrentVersion())),
        owner);
}

// ---- the dialog ------------------------------------------------------------

TfrmUpdate::TfrmUpdate(const TUpdateInfo& info, bool silent, TPrompts& prompts,
                       std::function<void()> quit, std::string settingsFile, QWidget* parent)
    : QDialog(parent), FInfo(info), FSilent(silent), Prompts(prompts), Quit(std::move(quit)),
      SettingsFile(std::move(settingsFile)) {
  build();
}

TfrmUpdate::~TfrmUpdate() = default;

void TfrmUpdate::build() {
  setObjectName(QStringLiteral("frmUpdate"));
  setWindowTitle(QString::fromLatin1(kDialogCaption));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(ClientW, ClientH);
  // Needs the fixed size set above. On an available area of 1920 x 1040 at the origin, the centre
  // (959, 519) less the dialog's own (229, 159) puts the corner at (730, 360).
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  const int W = ClientW;

  auto label = [this](const char* name, int top, int height) {
    auto* l = new QLabel(this);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(16, top, ClientW - 32, height);
    // Versions and error texts are shown as they are, even where they look like markup.
    l->setTextFormat(Qt::PlainText);
    return l;
  };

  lblTitle = label("lblTitle", 14, 22);
  QFont f = lblTitle->font();
  f.setBold(true);
  f.setPixelSize(15);
  lblTitle->setFont(f);
  lblTitle->setText(QStringLiteral("Velmora %1 is available").arg(qs(FInfo.Version)));

  const QString released = qs(FInfo.Released);
  const QString suffix =
      released.trimmed().isEmpty() ? QString() : QStringLiteral("  (released %1)").arg(released);
  lblVersion = label("lblVersion", 40, 20);
  // The three values go in with one arg() call, so a "%" sequence inside one of them is not taken
  // for a placeholder of the next.
  lblVersion->setText(
      QStringLiteral("You have %1.   New: %2%3")
          .arg(QString::fromLatin1(TUpdate::CurrentVersion()), qs(FInfo.Version), suffix));

  mmNotes = new QPlainTextEdit(this);
  mmNotes->setObjectName(QStringLiteral("mmNotes"));
  mmNotes->setGeometry(16, 66, W - 32, 170);
  mmNotes->setReadOnly(true);
  mmNotes->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mmNotes->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  mmNotes->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmNotes->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmNotes->setPlainText(qs(FInfo.Notes));

  // Two lines: the manual-only text and the longer errors wrap.
  lblStatus = label("lblStatus", 244, 34);
  lblStatus->setWordWrap(true);
  lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto button = [this](const char* name, const QString& text, int left, int width) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(left, ClientH - 40, width, 28);
    // Otherwise a button would become the default just by getting the focus, taking that role from
    // Update Now.
    b->setAutoDefault(false);
    return b;
  };

  // Returning early from this branch leaves btnUpdate, btnLater and btnSkip null, which
  // setButtonsEnabled allows for.
  if (FInfo.ManualOnly) {
    setStatus(QStringLiteral("This release cannot be applied automatically - please reinstall "
                             "from the downloads page."),
              true);
    btnDownloads = button("btnDownloads", QStringLiteral("Open Downloads Page"), 16, 170);
    // The cancel button: QDialog closes on Escape with reject().
    btnClose = button("btnClose", QStringLiteral("Close"), W - 90, 74);
    connect(btnDownloads, &QPushButton::clicked, this, &TfrmUpdate::btnDownloadsClick);
    connect(btnClose, &QPushButton::clicked, this, &TfrmUpdate::btnCloseClick);
    btnClose->setFocus();
    return;
  }

  btnUpdate = button("btnUpdate", QStringLiteral("Update Now"), 16, 110);
  btnUpdate->setDefault(true);
  btnLater = button("btnLater", QStringLiteral("Later"), 134, 70);
  connect(btnUpdate, &QPushButton::clicked, this, &TfrmUpdate::btnUpdateClick);
  connect(btnLater, &QPushButton::clicked, this, &TfrmUpdate::btnLaterClick);
  // The stored skip is honoured by the silent check alone, so only that one offers it. The row
  // keeps gaps of 8: 16 + 110 + 8 = 134, and 134 + 70 + 8 = 212.
  if (FSilent) {
    btnSkip = button("btnSkip", QStringLiteral("Skip This Version"), 212, 130);
    connect(btnSkip, &QPushButton::clicked, this, &TfrmUpdate::btnSkipClick);
  }
  btnUpdate->setFocus();
}

void TfrmUpdate::setStatus(const QString& text, bool error) {
  QPalette p = lblStatus->palette();
  // The normal colour comes from the dialog's palette, since the label's own may still hold the
  // red of an earlier error.
  p.setColor(QPalette::WindowText, error ? QColor(Qt::red) : palette().color(QPalette::WindowText));
  lblStatus->setPalette(p);
  lblStatus->setText(text);
}

void TfrmUpdate::setButtonsEnabled(bool enabled) {
  for (QPushButton* b : {btnUpdate, btnLater, btnSkip})
    if (b) b->setEnabled(enabled);
}

void TfrmUpdate::failed(const std::string& error) {
  setStatus(qs(error), true);
  setButtonsEnabled(true);
  FBusy = false;
}

void TfrmUpdate::btnUpdateClick() {
  if (FBusy || FInfo.ManualOnly) return;
  // Must be set before the first events are processed below, or Escape or a second click could get
  // in during the download.
  FBusy = true;
  setButtonsEnabled(false);
  setStatus(QString(), false);

  std::string stageRoot, error;
  TUpdate::DownloadAndStage(
      FInfo,
      [this](const std::string& text) {
        setStatus(qs(text), false);
        QCoreApplication::processEvents();
      },
      stageRoot, error, keepWindowsAlive);
  // An empty stageRoot is what marks failure here; error is read only then.
  if (stageRoot.empty()) {
    failed(error);
    return;
  }

  setStatus(QStringLiteral("Preparing to restart..."), false);
  QCoreApplication::processEvents();
  if (!TUpdate::LaunchUpdater(stageRoot, SettingsFile, error)) {
    failed(error);
    return;
  }

  // The updater is already running by now. FBusy is still set and the buttons are still off, so
  // the dialog can be neither closed nor started again behind this box.
  box(Prompts, QMessageBox::Information, QString::fromLatin1(kDialogCaption),
      QStringLiteral("Velmora will now close and reopen to finish installing %1.")
          .arg(qs(FInfo.Version)),
      this);
  // Cleared before accept() and the quit, because closeEvent refuses to close the dialog while it
  // is set.
  FBusy = false;
  accept();
  // The helper waits for this process to end before it replaces our files.
  if (Quit)
    Quit();
  else
    QApplication::quit();
}

void TfrmUpdate::btnLaterClick() {
  // Nothing is stored, so a later silent check can offer the same version again.
  reject();
}

void TfrmUpdate::btnSkipClick() {
  // Checked here as well as in reject(), which would keep the dialog open but come too late to
  // stop the version from being stored.
  if (FBusy) return;
  TUpdate::SetSkipVersion(FInfo.Version);
  reject();
}

void TfrmUpdate::btnDownloadsClick() {
  // The dialog stays open: the user may come back to it.
  OpenInBrowser(Prompts, TUpdate::DownloadsUrl());
}

void TfrmUpdate::btnCloseClick() {
  reject();
}

void TfrmUpdate::reject() {
  // Escape or the title bar's close button during an attempt would leave the
  // download running behind a closed dialog; the buttons are off meanwhile.
  if (FBusy) return;
  QDialog::reject();
}

void TfrmUpdate::closeEvent(QCloseEvent* event) {
  // Close events arrive accepted, so the refusal has to be explicit.
  if (FBusy) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}
