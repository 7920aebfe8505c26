/*
 * Builds the broadcast dialog in code, fills its recipient list once from the engine's peers, and
 * sends the typed text when Send is pressed. The list is a snapshot: peers that appear or leave
 * while the dialog is open do not change it. The check boxes hold the choice until btnSendClick
 * turns them into Recipients, and the id stored in each item links a row back to its peer. Blank
 * text or an empty choice keeps the dialog open, while a send ends in accept().
 */
#include "ui/ubroadcast.h"

#include "core/vlcore.h"
#include "ui/utext.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// Hands back the pointer it was given with its own type, so a control can be created, named and
// assigned in one expression.
template <class T> T* named(T* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

// A panel without a bevel: a plain widget whose layout has no margins.
QWidget* panel(QWidget* parent, const char* name) {
  return named(new QWidget(parent), name);
}

// Relies on the constructor having stored the id under Qt::UserRole; both places must use the same
// role, or the id comes back empty.
std::string peerIdOf(const QListWidgetItem* item) {
  return item->data(Qt::UserRole).toString().toStdString();
}

} // namespace

std::function<void(QWidget*, const QString&)> TBroadcastForm::ShowInfo = [](QWidget* owner,
                                                                            const QString& text) {
  PlainMessageBox(owner, QMessageBox::Information, QApplication::applicationDisplayName(), text);
};

TBroadcastForm::TBroadcastForm(QWidget* owner, TVLMessenger& messenger)
    : QDialog(owner), Messenger(messenger) {
  setObjectName(QStringLiteral("BroadcastForm"));
  setWindowTitle(QStringLiteral("Broadcast Message"));
  // setWindowFlags replaces the whole set, so Qt::Dialog has to be repeated here for the form to
  // remain a window of its own.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  resize(560, 400);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* body = new QHBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  root->addLayout(body, 1);

  // Left: the recipients with All / None under them.
  pnlUsers = panel(this, "pnlUsers");
  // Wide enough for the button row: margins 8 + 4, two buttons of 84 and a gap of 4 make 184 of
  // the 190 pixels.
  pnlUsers->setFixedWidth(190);
  auto* users = new QVBoxLayout(pnlUsers);
  users->setContentsMargins(8, 8, 4, 4);
  users->setSpacing(4);
  lblUsers = named(new QLabel(QStringLiteral("Recipients:"), pnlUsers), "lblUsers");
  clbUsers = named(new QListWidget(pnlUsers), "clbUsers");
  lblUsers->setBuddy(clbUsers);
  btnAll = named(new QPushButton(QStringLiteral("All"), pnlUsers), "btnAll");
  btnAll->setFixedSize(84, 28);
  // An auto-default button takes over Enter while it has focus; with this off on the other
  // buttons, Send remains the dialog's default.
  btnAll->setAutoDefault(false);
  btnNone = named(new QPushButton(QStringLiteral("None"), pnlUsers), "btnNone");
  btnNone->setFixedSize(84, 28);
  btnNone->setAutoDefault(false);
  auto* allNone = new QHBoxLayout;
  allNone->setContentsMargins(0, 0, 0, 0);
  allNone->setSpacing(4);
  allNone->addWidget(btnAll);
  allNone->addWidget(btnNone);
  allNone->addStretch(1);
  users->addWidget(lblUsers);
  users->addWidget(clbUsers, 1);
  users->addLayout(allNone);
  body->addWidget(pnlUsers);

  // The rest: the message.
  pnlText = panel(this, "pnlText");
  auto* textBox = new QVBoxLayout(pnlText);
  textBox->setContentsMargins(4, 8, 8, 4);
  textBox->setSpacing(4);
  lblText = named(new QLabel(QStringLiteral("Message:"), pnlText), "lblText");
  mmText = named(new QPlainTextEdit(pnlText), "mmText");
  mmText->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  lblText->setBuddy(mmText);
  textBox->addWidget(lblText);
  textBox->addWidget(mmText, 1);
  body->addWidget(pnlText, 1);

  // Bottom: Send and Cancel at the right edge.
  pnlButtons = panel(this, "pnlButtons");
  pnlButtons->setFixedHeight(42);
  auto* buttons = new QHBoxLayout(pnlButtons);
  buttons->setContentsMargins(8, 6, 8, 6);
  buttons->setSpacing(8);
  btnSend = named(new QPushButton(QStringLiteral("&Send"), pnlButtons), "btnSend");
  btnSend->setFixedSize(90, 30);
  btnSend->setDefault(true);
  btnCancel = named(new QPushButton(QStringLiteral("Cancel"), pnlButtons), "btnCancel");
  btnCancel->setFixedSize(86, 30);
  btnCancel->setAutoDefault(false);
  buttons->addStretch(1);
  buttons->addWidget(btnSend);
  buttons->addWidget(btnCancel);
  root->addWidget(pnlButtons);

  connect(btnAll, &QPushButton::clicked, this, &TBroadcastForm::btnAllClick);
  connect(btnNone, &QPushButton::clicked, this, &TBroadcastForm::btnNoneClick);
  connect(btnSend, &QPushButton::clicked, this, &TBroadcastForm::btnSendClick);
  // Escape already rejects a QDialog; the button does the same.
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  // Every online user, pre-checked, in the engine's order (not sorted).
  for (int i = 0; i < Messenger.PeerCount(); ++i) {
    TPeer& peer = Messenger.Peers(i);
    if (!peer.Online) continue;
    auto* item = new QListWidgetItem(qs(peer.Name), clbUsers);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    // The item shows a check box only once it has a check state, so the user-checkable flag alone
    // would not be enough.
    item->setCheckState(Qt::Checked);
    item->setData(Qt::UserRole, qs(peer.Id));
  }

  // Centred on the owner's window, else on the screen.
  const QRect area = owner ? owner->window()->frameGeometry()
                           : (QGuiApplication::primaryScreen()
                                  ? QGuiApplication::primaryScreen()->availableGeometry()
                                  : QRect());
  // Both centres are subtracted to get the top left corner: for an owner frame at (100, 100) of
  // 1000 x 800, (599, 499) - (279, 199) gives (320, 300). With neither owner nor screen the
  // rectangle is invalid and the dialog is not moved.
  if (area.isValid()) move(area.center() - rect().center());

  setTabOrder(mmText, btnSend);
  mmText->setFocus();
}

void TBroadcastForm::setAllChecked(bool checked) {
  // Changes check marks only; the highlighted row plays no part in who receives the message.
  for (int i = 0; i < clbUsers->count(); ++i)
    clbUsers->item(i)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void TBroadcastForm::btnAllClick() {
  setAllChecked(true);
}

void TBroadcastForm::btnNoneClick() {
  setAllChecked(false);
}

void TBroadcastForm::btnSendClick() {
  const std::string text = TrimRight(ss(mmText->toPlainText()));
  // Empty here means blank all through, so trimming the front changes nothing.
  if (text.empty()) {
    mmText->setFocus();
    return;
  }

  // Starts each attempt from nothing, so ids from an earlier send cannot be carried over or
  // doubled.
  Recipients.clear();
  for (int i = 0; i < clbUsers->count(); ++i) {
    const QListWidgetItem* item = clbUsers->item(i);
    if (item->checkState() != Qt::Checked) continue;
    // By id: the engine may forget a user who went offline while the dialog
    // was open, and SendText reports that one as unknown.
    Recipients.push_back(peerIdOf(item));
  }
  if (Recipients.empty()) {
    // Calling an empty std::function would throw, hence the test. The typed text stays for another
    // try.
    if (ShowInfo) ShowInfo(this, QStringLiteral("Select at least one recipient."));
    return;
  }

  // Starts only after the full list is gathered and found non-empty.
  for (const std::string& id : Recipients)
    Messenger.SendText(id, text, true);
  accept();
}
