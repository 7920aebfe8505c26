/*
 * Lays out the settings dialog, fills it from a settings object and writes the edits back when the
 * user presses OK. Execute runs it modally; the constructor opens the credentials, then builds the
 * controls, fills them and sets the state of the relay fields, in that order. Edits live only in
 * the controls until btnOKClick has checked them. It then changes the login entry if needed,
 * copies the values into the caller's object and saves, and only a successful save closes the
 * dialog as accepted.
 */
#include "ui/usettings.h"

#include "core/vlsock.h"
#include "storage/vlsettings.h"
#include "ui/uprompts.h"
#include "ui/utext.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QToolButton>

#include <exception>
#include <iterator>
#include <string>

namespace {

// The dialog has a fixed size and build() places everything by hand, so a new row means moving
// what lies below it and raising ClientH. The last group ends at 374 + 138 = 512 and the buttons
// start at 564 - 44 = 520.
constexpr int ClientW = 480;
constexpr int ClientH = 564;
// Ports below 1024 need special rights on many systems; 65535 is the highest there is and still
// fits the uint16_t the settings hold.
constexpr int MinPort = 1024;
constexpr int MaxPort = 65535;
constexpr int MaxNameLength = 64;

std::string trimmedText(const QLineEdit* edit) {
  return Trim(ss(edit->text()));
}

// The first piece of an extra-addresses text that is not a dotted IPv4
// address; false when every piece is one (an empty text has none).
bool firstBadAddress(const std::string& text, std::string& bad) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find_first_of(",; ", i);
    if (j == std::string::npos) j = text.size();
    // A piece that is only tabs or line ends is as empty as no piece.
    const std::string piece = Trim(text.substr(i, j - i));
    if (!piece.empty() && !IsIPv4(piece)) {
      bad = piece;
      return true;
    }
    i = j + 1;
  }
  return false;
}

// Gives back the widget with its own type, so creating, naming and assigning fit in one
// expression.
template <class T> T* named(T* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

QLabel* label(QWidget* parent, const char* name, const QString& text, int left, int top,
              int width) {
  auto* l = named(new QLabel(text, parent), name);
  l->setGeometry(left, top, width, 18);
  return l;
}

QLineEdit* edit(QWidget* parent, const char* name, int left, int top, int width) {
  auto* e = named(new QLineEdit(parent), name);
  e->setGeometry(left, top, width, 24);
  return e;
}

QSpinBox* portBox(QWidget* parent, const char* name, int left, int top) {
  auto* s = named(new QSpinBox(parent), name);
  s->setRange(MinPort, MaxPort);
  s->setGeometry(left, top, 90, 24);
  return s;
}

QCheckBox* check(QWidget* parent, const char* name, const QString& text, int top) {
  auto* c = named(new QCheckBox(text, parent), name);
  c->setGeometry(12, top, 440, 22);
  return c;
}

void makeGrey(QLabel* l) {
  MakeHintLabel(l);
}

} // namespace

// The form lives on the stack, so RunDialog must not return before the dialog has ended. Anything
// but Accepted, such as Cancel, Escape or the close button, gives false.
bool TSettingsForm::Execute(QWidget* owner, TVLSettings& settings, TPrompts& prompts) {
  TSettingsForm form(owner, settings, prompts);
  return prompts.RunDialog(form) == QDialog::Accepted;
}

TSettingsForm::TSettingsForm(QWidget* owner, TVLSettings& settings, TPrompts& prompts)
    : QDialog(owner), Prompts(prompts), Settings(settings) {
  // The dialog shows the relay key. Should the key store fail, the field
  // stays empty (the main window says why before it opens the dialog).
  try {
    settings.OpenCredentials();
  } catch (const std::exception&) {
  }
  build();
  fill();
  // Needed although cbWan is connected: the box starts unchecked, so filling in "off" fires no
  // toggled signal and the fields would stay enabled.
  UpdateRelayControls();
}

void TSettingsForm::build() {
  setObjectName(QStringLiteral("SettingsForm"));
  setWindowTitle(QStringLiteral("Settings"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(ClientW, ClientH);

  const int W = ClientW;
  const int editLeft = 150;

  lblName = label(this, "lblName", QStringLiteral("Display name:"), 16, 18, 130);
  edName = edit(this, "edName", editLeft, 14, W - editLeft - 16);
  edName->setMaxLength(MaxNameLength);
  lblName->setBuddy(edName);

  lblDownload = label(this, "lblDownload", QStringLiteral("Download folder:"), 16, 50, 130);
  // The 30 taken off leaves room for the browse button: the field ends at 150 + 284 = 434 and the
  // button starts at 436.
  deDownload = edit(this, "deDownload", editLeft, 46, W - editLeft - 16 - 30);
  btnBrowse = named(new QToolButton(this), "btnBrowse");
  btnBrowse->setText(QStringLiteral("..."));
  btnBrowse->setToolTip(QStringLiteral("Choose the download folder"));
  btnBrowse->setGeometry(W - 16 - 28, 46, 28, 24);
  lblDownload->setBuddy(deDownload);

  // Network.
  gbNetwork = named(new QGroupBox(QStringLiteral("Network"), this), "gbNetwork");
  // Controls inside a group are placed relative to the group, whose width is W - 16 = 464; the
  // widths below therefore start from W - 16.
  gbNetwork->setGeometry(8, 82, W - 16, 150);
  const int netLeft = 170;
  lblUdp = label(gbNetwork, "lblUdp", QStringLiteral("UDP port (discovery):"), 12, 30, 150);
  seUdp = portBox(gbNetwork, "seUdp", netLeft, 26);
  lblUdp->setBuddy(seUdp);
  lblTcp = label(gbNetwork, "lblTcp", QStringLiteral("TCP port (messages):"), 12, 60, 150);
  seTcp = portBox(gbNetwork, "seTcp", netLeft, 56);
  lblTcp->setBuddy(seTcp);
  lblExtra = label(gbNetwork, "lblExtra", QStringLiteral("Extra addresses:"), 12, 90, 150);
  edExtra = edit(gbNetwork, "edExtra", netLeft, 86, W - 16 - netLeft - 12);
  edExtra->setPlaceholderText(QStringLiteral("e.g. 192.168.2.255, 10.0.0.15"));
  lblExtra->setBuddy(edExtra);
  lblNetNote = label(gbNetwork, "lblNetNote",
                     QStringLiteral("Port changes take effect after restarting the program."), 12,
                     120, W - 16 - 24);
  makeGrey(lblNetNote);

  // Internet relay.
  gbWan = named(new QGroupBox(QStringLiteral("Internet relay (users outside this network)"), this),
                "gbWan");
  gbWan->setGeometry(8, 242, W - 16, 122);
  const int wanLeft = 140;
  cbWan = check(gbWan, "cbWan", QStringLiteral("Connect to an Internet relay server"), 24);
  lblWanServer = label(gbWan, "lblWanServer", QStringLiteral("Relay address:"), 12, 58, 124);
  edWanServer = edit(gbWan, "edWanServer", wanLeft, 54, W - 16 - wanLeft - 12);
  edWanServer->setPlaceholderText(QStringLiteral("https://relay.example.com/velnet/"));
  lblWanServer->setBuddy(edWanServer);
  lblWanKey = label(gbWan, "lblWanKey", QStringLiteral("Access key / group:"), 12, 90, 124);
  // The key and group fields share one row with a gap of 6: (464 - 140 - 12 - 6) / 2 = 153 for
  // each, the group field starting at 299 and ending at 452.
  const int keyWidth = (W - 16 - wanLeft - 12 - 6) / 2;
  edWanKey = edit(gbWan, "edWanKey", wanLeft, 86, keyWidth);
  edWanKey->setEchoMode(QLineEdit::Password);
  // The key shows as "*" whatever mask the style would use.
  edWanKey->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
  edWanKey->setPlaceholderText(QStringLiteral("access key"));
  lblWanKey->setBuddy(edWanKey);
  edWanGroup =
      edit(gbWan, "edWanGroup", wanLeft + keyWidth + 6, 86, W - 16 - 12 - (wanLeft + keyWidth + 6));
  edWanGroup->setMaxLength(MaxNameLength);
  edWanGroup->setPlaceholderText(QStringLiteral("group (optional)"));

  // General.
  gbGeneral = named(new QGroupBox(QStringLiteral("General"), this), "gbGeneral");
  gbGeneral->setGeometry(8, 374, W - 16, 138);
  cbPopup =
      check(gbGeneral, "cbPopup", QStringLiteral("Open chat window when a message arrives"), 22);
  cbHistory = check(gbGeneral, "cbHistory", QStringLiteral("Save conversation history"), 46);
  cbTray = check(gbGeneral, "cbTray",
                 QStringLiteral("Closing the main window hides it to the system tray"), 70);
  lblTrayNote = label(gbGeneral, "lblTrayNote",
                      QStringLiteral("No system tray on this desktop: closing the window "
                                     "minimizes it."),
                      32, 92, W - 16 - 44);
  makeGrey(lblTrayNote);
  cbAutostart = check(gbGeneral, "cbAutostart", tr("Start Velmora when I log in"), 112);
  cbAutostart->setToolTip(tr("Started in the tray where the desktop has one, else minimized"));
  // The setting is kept as it is for a desktop that has a tray.
  const bool tray = Prompts.SystemTrayAvailable();
  cbTray->setEnabled(tray);
  lblTrayNote->setVisible(!tray);

  btnOK = named(new QPushButton(QStringLiteral("OK"), this), "btnOK");
  btnOK->setGeometry(W - 16 - 86 - 8 - 86, ClientH - 44, 86, 30);
  btnOK->setDefault(true);
  btnCancel = named(new QPushButton(QStringLiteral("Cancel"), this), "btnCancel");
  btnCancel->setGeometry(W - 16 - 86, ClientH - 44, 86, 30);
  // Keeps Cancel from becoming the default button when it gets the focus, so OK remains the
  // default.
  btnCancel->setAutoDefault(false);

  connect(btnBrowse, &QToolButton::clicked, this, &TSettingsForm::btnBrowseClick);
  // toggled also fires when code changes the box, so fill() reaches this slot as well when the
  // relay is on.
  connect(cbWan, &QCheckBox::toggled, this, &TSettingsForm::cbWanChange);
  connect(btnOK, &QPushButton::clicked, this, &TSettingsForm::btnOKClick);
  // Escape already rejects a QDialog; the button does the same.
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  // setTabOrder links two widgets at a time, so the pairs have to run from first to last. A new
  // control belongs in this list at its place in the layout.
  QWidget* order[] = {edName, deDownload,  btnBrowse, seUdp,      seTcp,   edExtra,
                      cbWan,  edWanServer, edWanKey,  edWanGroup, cbPopup, cbHistory,
                      cbTray, cbAutostart, btnOK,     btnCancel};
  for (size_t i = 1; i < std::size(order); ++i)
    setTabOrder(order[i - 1], order[i]);

  // Centred on the owner's window, else on the screen.
  QWidget* owner = parentWidget();
  // The dialog's own centre is (239, 281), so over an owner centred on (960, 540) it moves to
  // (721, 259). With neither owner nor screen the rectangle is invalid and the window system
  // chooses the place.
  const QRect area = owner ? owner->window()->frameGeometry()
                           : (QGuiApplication::primaryScreen()
                                  ? QGuiApplication::primaryScreen()->availableGeometry()
                                  : QRect());
  if (area.isValid()) move(area.center() - rect().center());
  edName->setFocus();
}

void TSettingsForm::fill() {
  const TVLSettings& s = Settings;
  edName->setText(qs(s.Name));
  deDownload->setText(qs(s.DownloadDir));
  // A spin box clamps to its range: a stored port of 80 shows as 1024, and OK would then store
  // 1024.
  seUdp->setValue(s.UdpPort);
  seTcp->setValue(s.TcpPort);
  edExtra->setText(qs(s.ExtraAddresses));
  cbPopup->setChecked(s.PopupOnMessage);
  cbHistory->setChecked(s.SaveHistory);
  cbTray->setChecked(s.MinimizeToTray);
  cbAutostart->setChecked(Prompts.StartsAtLogin());
  cbWan->setChecked(s.RelayEnabled);
  edWanServer->setText(qs(s.RelayServer));
  edWanKey->setText(qs(s.RelayKey));
  edWanGroup->setText(qs(s.RelayGroup));
}

// Disabled fields keep their text and btnOKClick still stores it, so switching the relay off does
// not lose the address, key or group.
void TSettingsForm::UpdateRelayControls() {
  // The labels stay enabled.
  const bool on = cbWan->isChecked();
  edWanServer->setEnabled(on);
  edWanKey->setEnabled(on);
  edWanGroup->setEnabled(on);
}

void TSettingsForm::cbWanChange() {
  UpdateRelayControls();
}

void TSettingsForm::btnBrowseClick() {
  const QString folder =
      Prompts.PickFolder(this, QStringLiteral("Download folder"), deDownload->text());
  // An empty answer means the choice was cancelled, and the old folder stays. Qt gives paths with
  // "/", which becomes the system's own separator for display.
  if (!folder.isEmpty()) deDownload->setText(QDir::toNativeSeparators(folder));
}

void TSettingsForm::btnOKClick() {
  // Shows the warning, then puts the cursor where the correction is needed. It returns nothing, so
  // "return refuse(...)" leaves the slot with the dialog still open. The checks below stop at the
  // first failure, before anything has been changed.
  const auto refuse = [this](const QString& text, QWidget* focus) {
    Prompts.Box(this, QMessageBox::Warning, QApplication::applicationDisplayName(), text);
    if (focus) focus->setFocus();
  };

  const std::string name = trimmedText(edName);
  if (name.empty()) return refuse(QStringLiteral("Please enter a display name."), edName);
  // Neither box is wrong by itself, so the focus is not sent to one of them.
  if (seUdp->value() == seTcp->value())
    return refuse(QStringLiteral("UDP and TCP ports must differ."), nullptr);
  const std::string extra = trimmedText(edExtra);
  std::string bad;
  if (firstBadAddress(extra, bad))
    return refuse(QStringLiteral("\"%1\" is not a valid IPv4 address.").arg(qs(bad)), edExtra);
  const std::string server = trimmedText(edWanServer);
  // An empty address is refused only while the relay is switched on.
  if (cbWan->isChecked() && server.empty())
    return refuse(QStringLiteral("Please enter the address of the Internet relay."), edWanServer);

  // The start-up entry first: when the desktop refuses it, nothing is saved
  // and the dialog stays open.
  if (cbAutostart->isChecked() != Prompts.StartsAtLogin()) {
    // Minimized, with the settings file this copy runs with unless it is the
    // usual one.
    QStringList args{QStringLiteral("--minimized")};
    if (Settings.FileName != TVLSettings::DefaultConfigFileName({}))
      args << QStringLiteral("--config=") + qs(Settings.FileName);
    try {
      // Reached only when the box differs from the desktop's present state, so an entry that is
      // already as wanted is not written again.
      Prompts.SetStartAtLogin(cbAutostart->isChecked(), args);
    } catch (const std::exception& e) {
      refuse(tr("Velmora could not change how it starts at login:\n") + QString::fromUtf8(e.what()),
             cbAutostart);
      return;
    }
  }

  // Every check passed: write back and save. Should the file not be
  // written, the object goes back to what it held, so that what the program
  // uses never differs from what is stored, and the dialog stays open.
  const TVLSettings before = Settings;
  // Settings refers to the caller's object, so these assignments are visible outside at once; that
  // is why the full copy in before is needed for the way back.
  TVLSettings& s = Settings;
  s.Name = name;
  // The folder and the relay key are stored exactly as typed, spaces at the ends included, unlike
  // the name, addresses, server and group.
  s.DownloadDir = ss(deDownload->text());
  s.UdpPort = uint16_t(seUdp->value());
  s.TcpPort = uint16_t(seTcp->value());
  s.ExtraAddresses = extra;
  s.PopupOnMessage = cbPopup->isChecked();
  s.SaveHistory = cbHistory->isChecked();
  s.MinimizeToTray = cbTray->isChecked();
  s.RelayEnabled = cbWan->isChecked();
  s.RelayServer = server;
  s.RelayKey = ss(edWanKey->text());
  s.RelayGroup = trimmedText(edWanGroup);
  try {
    s.Save();
  } catch (const std::exception& e) {
    s = before;
    refuse(QStringLiteral("The settings could not be saved:\r\n") + QString::fromUtf8(e.what()),
           nullptr);
    return;
  }
  // Makes RunDialog report Accepted, and so Execute return true; it must come after the save has
  // succeeded.
  accept();
}
