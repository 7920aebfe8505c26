#include "ui/uchat.h"

#include "core/vlcore.h"
#include "platform/platform.h"
#include "storage/history.h"
#include "storage/vlsettings.h"
#include "ui/uimageview.h"
#include "ui/uprompts.h"
#include "ui/utext.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace {

// How many lines of the peer's history a new window shows.
constexpr int HistoryLines = 200;
const QString Indent = QStringLiteral("        ");

constexpr char16_t LRE = 0x202A, RLE = 0x202B, PDF = 0x202C, LRO = 0x202D, RLO = 0x202E;
constexpr char16_t LRI = 0x2066, RLI = 0x2067, FSI = 0x2068, PDI = 0x2069;
constexpr char16_t Replacement = 0xFFFD;

// Everything that starts a new line somewhere: the usual line ends, vertical
// tab and form feed, NEL and the Unicode line and paragraph separators. The
// text view would show each as a line break, so that a text could fake a
// line of its own.
bool isLineBreak(char16_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

bool isControl(char16_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Ends every bidi embedding, override and isolate that the text opens, and
// drops a PDI that would close an isolate opened outside it, so that what a
// peer wrote cannot turn the rest of the line around. With isolate set, a
// text that holds right-to-left letters or bidi controls is also wrapped in
// FSI ... PDI, so that it cannot reorder what stands next to it (the colon
// after a name, the stamp before a text). Plain left-to-right text comes
// back unchanged.
QString contained(const QString& text, bool isolate) {
  std::vector<int> embeddings{0}; // open embeddings, per open isolate
  bool needsIsolate = false;
  QString out;
  out.reserve(text.size() + 2);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    switch (c) {
    case LRE:
    case RLE:
    case LRO:
    case RLO:
      ++embeddings.back();
      needsIsolate = true;
      break;
    case PDF:
      if (embeddings.back() > 0) --embeddings.back();
      needsIsolate = true;
      break;
    case LRI:
    case RLI:
    case FSI:
      embeddings.push_back(0);
      needsIsolate = true;
      break;
    case PDI:
      if (embeddings.size() == 1) continue;
      embeddings.pop_back();
      needsIsolate = true;
      break;
    default: {
      char32_t cp = c;
      if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        cp = QChar::surrogateToUcs4(c, text[i + 1].unicode());
      const QChar::Direction d = QChar::direction(cp);
      if (d == QChar::DirR || d == QChar::DirAL) needsIsolate = true;
    }
    }
    out += text[i];
  }
  for (;;) {
    out += QString(embeddings.back(), QChar(PDF));
    if (embeddings.size() == 1) break;
    embeddings.pop_back();
    out += QChar(PDI);
  }
  if (isolate && needsIsolate) out = QChar(FSI) + out + QChar(PDI);
  return out;
}

// For labels, the caption and names inside a line: one line, no controls.
QString oneLine(const QString& text) {
  QString out = text;
  for (QChar& c : out)
    if (isControl(c.unicode()) || isLineBreak(c.unicode())) c = QChar(Replacement);
  return contained(out, true);
}

// The lines of a text, split at every kind of line break (CR LF counts as
// one); a final line break adds no empty line, but an empty text is one
// empty line. Other controls become U+FFFD; tabs stay.
QStringList textLines(const QString& text) {
  QStringList lines;
  QString cur;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (isLineBreak(c)) {
      lines.append(contained(cur, true));
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      cur += c != '\t' && isControl(c) ? QChar(Replacement) : text[i];
    }
  }
  if (!cur.isEmpty() || lines.isEmpty()) lines.append(contained(cur, true));
  return lines;
}

QString stamp() {
  return QDateTime::currentDateTime().toString(QStringLiteral("[yyyy-MM-dd HH:mm] "));
}

// Local files among dropped URLs, in the order given.
std::vector<std::string> droppedFiles(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths.push_back(ss(url.toLocalFile()));
  return paths;
}

void setTextColor(QLabel* label, const QColor& color) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
}

QColor grayText(const QWidget* w) {
  return HintTextColor(w->palette());
}

} // namespace

TChatForm::TChatForm(QWidget* owner, TVLMessenger& messenger, TPrompts& prompts, const TPeer& peer)
    : QWidget(owner, Qt::Window), Messenger(messenger), Prompts(prompts), FPeerId(peer.Id) {
  resize(600, 460);
  setAcceptDrops(true);

  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(0);

  pnlHeader = new QWidget(this);
  pnlHeader->setObjectName("pnlHeader");
  pnlHeader->setFixedHeight(44);
  auto* header = new QVBoxLayout(pnlHeader);
  header->setContentsMargins(8, 4, 8, 4);
  header->setSpacing(2);
  lblPeer = new QLabel(pnlHeader);
  lblPeer->setObjectName("lblPeer");
  lblStatus = new QLabel(pnlHeader);
  lblStatus->setObjectName("lblStatus");
  for (QLabel* l : {lblPeer, lblStatus}) {
    // Names and host names come from the network: never rich text, and a
    // long one is cut off instead of widening the window.
    l->setTextFormat(Qt::PlainText);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    l->setMinimumWidth(0);
    header->addWidget(l);
  }
  QFont bold = lblPeer->font();
  bold.setBold(true);
  lblPeer->setFont(bold);
  form->addWidget(pnlHeader);

  pnlKey = new QWidget(this);
  pnlKey->setObjectName("pnlKey");
  auto* keyRow = new QHBoxLayout(pnlKey);
  keyRow->setContentsMargins(8, 0, 8, 4);
  lblKey = new QLabel(pnlKey);
  lblKey->setObjectName("lblKey");
  // The warning quotes a name and a host from the network.
  lblKey->setTextFormat(Qt::PlainText);
  lblKey->setWordWrap(true);
  lblKey->setTextInteractionFlags(Qt::TextSelectableByMouse);
  keyRow->addWidget(lblKey, 1);
  btnVerify = new QPushButton(QStringLiteral("Mark as &verified"), pnlKey);
  btnVerify->setObjectName("btnVerify");
  btnVerify->setToolTip(
      QStringLiteral("The code is the same on both screens: this is the copy you know"));
  connect(btnVerify, &QPushButton::clicked, this, &TChatForm::btnVerifyClick);
  keyRow->addWidget(btnVerify);
  btnTrustKey = new QPushButton(QStringLiteral("&Trust the new key"), pnlKey);
  btnTrustKey->setObjectName("btnTrustKey");
  connect(btnTrustKey, &QPushButton::clicked, this, &TChatForm::btnTrustKeyClick);
  keyRow->addWidget(btnTrustKey);
  form->addWidget(pnlKey);

  Splitter1 = new QSplitter(Qt::Vertical, this);
  Splitter1->setObjectName("Splitter1");
  Splitter1->setHandleWidth(5);
  Splitter1->setChildrenCollapsible(false);
  form->addWidget(Splitter1, 1);

  auto* historyPanel = new QWidget(Splitter1);
  auto* historyLayout = new QVBoxLayout(historyPanel);
  historyLayout->setContentsMargins(4, 0, 4, 0);
  mmHistory = new QPlainTextEdit(historyPanel);
  mmHistory->setObjectName("mmHistory");
  mmHistory->setReadOnly(true);
  mmHistory->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mmHistory->setFocusPolicy(Qt::ClickFocus); // not in the Tab order
  // Files dropped on the conversation go to the window (FormDropFiles).
  mmHistory->setAcceptDrops(false);
  mmHistory->viewport()->setAcceptDrops(false);
  {
    // Every line starts with its stamp at the left, whatever script follows.
    QTextOption opt = mmHistory->document()->defaultTextOption();
    opt.setTextDirection(Qt::LeftToRight);
    mmHistory->document()->setDefaultTextOption(opt);
  }
  pnlFind = new QWidget(historyPanel);
  pnlFind->setObjectName("pnlFind");
  auto* find = new QHBoxLayout(pnlFind);
  find->setContentsMargins(0, 4, 0, 4);
  find->setSpacing(6);
  auto* findLabel = new QLabel(tr("Find:"), pnlFind);
  edFind = new QLineEdit(pnlFind);
  edFind->setObjectName("edFind");
  edFind->setClearButtonEnabled(true);
  edFind->setPlaceholderText(tr("Text in this conversation"));
  findLabel->setBuddy(edFind);
  btnFindPrev = new QPushButton(tr("&Previous"), pnlFind);
  btnFindPrev->setObjectName("btnFindPrev");
  btnFindPrev->setToolTip(tr("Previous place (Shift+F3, Shift+Enter)"));
  btnFindNext = new QPushButton(tr("&Next"), pnlFind);
  btnFindNext->setObjectName("btnFindNext");
  btnFindNext->setToolTip(tr("Next place (F3, Enter)"));
  btnFindClose = new QPushButton(tr("Close"), pnlFind);
  btnFindClose->setObjectName("btnFindClose");
  btnFindClose->setToolTip(tr("Close the find bar (Escape)"));
  lblFindCount = new QLabel(pnlFind);
  lblFindCount->setObjectName("lblFindCount");
  for (QPushButton* b : {btnFindPrev, btnFindNext, btnFindClose}) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  find->addWidget(findLabel);
  find->addWidget(edFind, 1);
  find->addWidget(lblFindCount);
  find->addWidget(btnFindPrev);
  find->addWidget(btnFindNext);
  find->addWidget(btnFindClose);
  pnlFind->hide();
  historyLayout->addWidget(pnlFind);
  historyLayout->addWidget(mmHistory);
  Splitter1->addWidget(historyPanel);

  actFind = new QAction(tr("Find"), this);
  actFind->setObjectName("actFind");
  actFind->setShortcut(QKeySequence::Find);
  actFind->setShortcutContext(Qt::WindowShortcut);
  addAction(actFind);
  connect(actFind, &QAction::triggered, this, &TChatForm::ShowFind);
  auto* findAgain = new QAction(this);
  findAgain->setShortcuts(QKeySequence::FindNext); // F3 and the desktop's other keys
  addAction(findAgain);
  connect(findAgain, &QAction::triggered, this, [this] {
    if (pnlFind->isHidden()) ShowFind();
    FindNext(false);
  });
  auto* findBack = new QAction(this);
  findBack->setShortcuts(QKeySequence::FindPrevious);
  addAction(findBack);
  connect(findBack, &QAction::triggered, this, [this] {
    if (pnlFind->isHidden()) ShowFind();
    FindNext(true);
  });
  connect(btnFindNext, &QPushButton::clicked, this, [this] { FindNext(false); });
  connect(btnFindPrev, &QPushButton::clicked, this, [this] { FindNext(true); });
  connect(btnFindClose, &QPushButton::clicked, this, [this] {
    pnlFind->hide();
    mmHistory->setExtraSelections({});
    mmInput->setFocus();
  });
  // Typing finds as it goes, from where the last place was.
  connect(edFind, &QLineEdit::textEdited, this, [this] {
    QTextCursor c = mmHistory->textCursor();
    c.setPosition(c.selectionStart());
    mmHistory->setTextCursor(c);
    FindNext(false);
  });

  pnlBottom = new QWidget(Splitter1);
  pnlBottom->setObjectName("pnlBottom");
  auto* bottom = new QVBoxLayout(pnlBottom);
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->setSpacing(0);
  auto* inputLayout = new QVBoxLayout;
  inputLayout->setContentsMargins(4, 4, 4, 4);
  mmInput = new QPlainTextEdit(pnlBottom);
  mmInput->setObjectName("mmInput");
  mmInput->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  mmInput->setTabChangesFocus(true);
  mmInput->installEventFilter(this);
  mmInput->viewport()->installEventFilter(this); // drops land on the viewport
  mmHistory->installEventFilter(this);
  edFind->installEventFilter(this); // Enter, Shift+Enter and Escape in the find bar
  inputLayout->addWidget(mmInput);
  bottom->addLayout(inputLayout, 1);

  pnlButtons = new QWidget(pnlBottom);
  pnlButtons->setObjectName("pnlButtons");
  pnlButtons->setFixedHeight(42);
  auto* buttons = new QHBoxLayout(pnlButtons);
  buttons->setContentsMargins(8, 6, 4, 6);
  buttons->setSpacing(6);
  lblHint = new QLabel(tr("Enter = send, Shift+Enter = new line"), pnlButtons);
  lblHint->setObjectName("lblHint");
  lblHint->setToolTip(tr("Ctrl+V pastes a screenshot or snip as an image"));
  setTextColor(lblHint, grayText(this));
  buttons->addWidget(lblHint);
  buttons->addStretch(1);
  btnImage = new QPushButton(QStringLiteral("Paste &Image"), pnlButtons);
  btnImage->setObjectName("btnImage");
  btnImage->setFixedSize(114, 30);
  btnImage->setToolTip(QStringLiteral("Send the screenshot or snip on the clipboard (Ctrl+V)"));
  // One split button for files and folders: a button of its own for folders
  // would widen the window.
  btnFile = new QToolButton(pnlButtons);
  btnFile->setObjectName("btnFile");
  btnFile->setText(QStringLiteral("Send &File..."));
  btnFile->setToolButtonStyle(Qt::ToolButtonTextOnly);
  btnFile->setPopupMode(QToolButton::MenuButtonPopup);
  btnFile->setFocusPolicy(Qt::StrongFocus); // in the Tab order like the push buttons
  btnFile->setFixedSize(104, 30);
  btnFile->setToolTip(
      QStringLiteral("Choose files to send; the arrow also sends a whole folder (Alt+D)"));
  btnFile->installEventFilter(this);
  pmFile = new QMenu(btnFile);
  pmFile->setObjectName("pmFile");
  pmiSendFiles = pmFile->addAction(QStringLiteral("Send &Files..."));
  pmiSendFiles->setObjectName("pmiSendFiles");
  pmiSendFolder = pmFile->addAction(QStringLiteral("Send Fol&der..."));
  pmiSendFolder->setObjectName("pmiSendFolder");
  pmiSendFolder->setShortcut(QKeySequence(Qt::ALT | Qt::Key_D));
  pmiSendFolder->setShortcutContext(Qt::WindowShortcut);
  // Also on the window, so that its shortcut works while the menu is closed.
  addAction(pmiSendFolder);
  btnFile->setMenu(pmFile);
  btnSend = new QPushButton(QStringLiteral("&Send"), pnlButtons);
  btnSend->setObjectName("btnSend");
  btnSend->setFixedSize(90, 30);
  for (QPushButton* b : {btnImage, btnSend}) {
    // Enter belongs to the input box, never to a default button.
    b->setAutoDefault(false);
    b->setDefault(false);
  }
  buttons->addWidget(btnImage);
  buttons->addWidget(btnFile);
  buttons->addWidget(btnSend);
  bottom->addWidget(pnlButtons);
  Splitter1->addWidget(pnlBottom);

  // Window height minus header, splitter bar and bottom panel.
  Splitter1->setSizes({460 - 44 - 5 - 126, 126});
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 0);

  connect(btnSend, &QPushButton::clicked, this, &TChatForm::btnSendClick);
  connect(btnFile, &QToolButton::clicked, this, &TChatForm::btnFileClick);
  connect(pmiSendFiles, &QAction::triggered, this, &TChatForm::btnFileClick);
  connect(pmiSendFolder, &QAction::triggered, this, &TChatForm::pmiSendFolderClick);
  connect(btnImage, &QPushButton::clicked, this, &TChatForm::btnImageClick);

  mmHistory->setAccessibleName(QStringLiteral("Conversation"));
  mmInput->setAccessibleName(QStringLiteral("Message"));

  ShowPeer(peer);

  const TVLSettings& settings = Messenger.Settings();
  if (settings.SaveHistory) {
    const std::vector<std::string> lines =
        LoadHistory(settings.HistoryDir(), FPeerId, HistoryLines);
    for (const std::string& line : lines) {
      // Our own file, but written by whatever version ran before: shown with
      // the same care as a new line.
      QString shown = qs(line);
      for (QChar& c : shown)
        if ((c != u'\t' && isControl(c.unicode())) || isLineBreak(c.unicode()))
          c = QChar(Replacement);
      mmHistory->appendPlainText(contained(shown, false));
    }
    if (!lines.empty()) mmHistory->appendPlainText(QString(40, QChar(u'-')));
  }
  ScrollToEnd();
}

void TChatForm::ShowPeer(const TPeer& peer) {
  FPeerName = peer.Name;
  lblPeer->setText(oneLine(qs(peer.Name)));
  QString status = QStringLiteral("Offline");
  if (peer.Online)
    status =
        QStringLiteral("%1  -  %2 (%3)")
            .arg(oneLine(qs(peer.StatusText())), oneLine(qs(peer.Host)), oneLine(qs(peer.Address)));
  // A LAN peer whose links are plain frames says so.
  if (peer.Online && peer.Origin == poLan && !Messenger.LinkEncrypted(peer))
    status += QStringLiteral("  -  not encrypted");
  // The relay carries plain messages: whoever runs it can read them.
  if (peer.Online && peer.Origin == poRelay)
    status += QStringLiteral("  -  not encrypted end to end");
  const bool blocked = peer.Online && peer.Origin == poLan && peer.Reach == rsBlocked;
  if (blocked)
    status += QStringLiteral("  -  cannot connect: firewall on that computer blocks TCP port %1")
                  .arg(peer.TcpPort);
  lblStatus->setText(status);
  setTextColor(lblStatus, blocked ? QColor(Qt::red) : grayText(this));
  showKey(peer);
  UpdateCaption();
}

void TChatForm::showKey(const TPeer& peer) {
  const std::string code = Messenger.VerificationCode(peer.Id);
  const QString codeLine =
      code.empty() ? QString() : QStringLiteral("Verification code: ") + qs(code);
  QString text;
  bool warn = false;
  switch (peer.KeyState) {
  case ksChanged:
  case ksMissing:
    text = oneLine(qs(peer.KeyWarning()));
    if (!codeLine.isEmpty()) text += QStringLiteral("\n") + codeLine;
    warn = true;
    break;
  case ksPinned:
    text = codeLine.isEmpty() ? QStringLiteral("This copy has no key to compare with.")
                              : codeLine + QStringLiteral("  -  compare it with the code on ") +
                                    oneLine(qs(peer.Name)) + QStringLiteral("'s screen");
    break;
  case ksVerified:
    text = QStringLiteral("Verified key. ") + codeLine;
    break;
  default:
    text = peer.Origin == poLan ? QStringLiteral("No key: the other copy cannot prove who it is.")
                                : QString();
    break;
  }
  lblKey->setText(text);
  setTextColor(lblKey, warn ? QColor(Qt::red) : grayText(this));
  pnlKey->setVisible(!text.isEmpty());
  btnVerify->setVisible(peer.KeyState == ksPinned && !code.empty());
  btnTrustKey->setVisible(warn);
}

void TChatForm::btnVerifyClick() {
  if (!Messenger.MarkVerified(FPeerId)) return;
  if (const TPeer* p = Messenger.FindPeer(FPeerId)) ShowPeer(*p);
}

void TChatForm::btnTrustKeyClick() {
  const TPeer* p = Messenger.FindPeer(FPeerId);
  if (!p || !p->Apart()) return;
  const std::string code = Messenger.VerificationCode(FPeerId);
  const QString question =
      p->KeyState == ksChanged
          ? QStringLiteral("Trust the new key of %1? Do this only when %1 shows the same "
                           "verification code:\r\n%2\r\nFrom then on, messages to %1 go to this "
                           "copy.")
                .arg(oneLine(qs(p->Name)), qs(code))
          : QStringLiteral("Trust %1 without a key? Anyone on the network can then use the name, "
                           "and messages to %1 go to this copy.")
                .arg(oneLine(qs(p->Name)));
  if (Prompts.Box(this, QMessageBox::Warning, QStringLiteral("Velmora"), question,
                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  const TPeer* trusted = Messenger.TrustNewKey(FPeerId);
  if (trusted && OnKeyTrusted) OnKeyTrusted(*this, trusted->Id);
}

void TChatForm::UpdateCaption() {
  QString caption = oneLine(qs(FPeerName)) + QStringLiteral(" - Chat");
  if (FUnread) caption.prepend(QStringLiteral("* "));
  // "[*]" would be taken for the window-modified mark; doubled it shows as is.
  caption.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
  setWindowTitle(caption);
}

void TChatForm::MarkUnread() {
  if (isActiveWindow()) return;
  const bool was = FUnread;
  FUnread = true;
  UpdateCaption();
  if (!was && OnUnreadChanged) OnUnreadChanged();
}

void TChatForm::ShowTransferProgress(const QString& text) {
  static const QString hint = tr("Enter = send, Shift+Enter = new line");
  // No wider than the hint was, so the buttons keep their place.
  const QFontMetrics fm(lblHint->font());
  const QString shown =
      text.isEmpty() ? hint : fm.elidedText(text, Qt::ElideMiddle, fm.horizontalAdvance(hint));
  if (lblHint->text() != shown) lblHint->setText(shown);
  lblHint->setToolTip(text.isEmpty() ? tr("Ctrl+V pastes a screenshot or snip as an image") : text);
}

void TChatForm::AppendMessage(const std::string& name, const std::string& text, bool broadcast) {
  QString prefix = stamp();
  if (broadcast) prefix += QStringLiteral("[Broadcast] ");
  prefix += oneLine(qs(name)) + QStringLiteral(": ");
  AppendLines(ss(prefix), text, true);
}

void TChatForm::AppendNotice(const std::string& text) {
  AppendLines(ss(stamp() + QStringLiteral("*** ")), text, true);
}

void TChatForm::AppendLines(const std::string& prefix, const std::string& text, bool toHistory) {
  // The prefix is one line whatever a caller put into it; its own isolates
  // (a name's) stay as they are.
  QString head = qs(prefix);
  for (QChar& c : head)
    if (isControl(c.unicode()) || isLineBreak(c.unicode())) c = QChar(Replacement);
  head = contained(head, false);

  const TVLSettings& settings = Messenger.Settings();
  const bool save = toHistory && settings.SaveHistory;
  const std::string dir = save ? settings.HistoryDir() : std::string();
  const QStringList lines = textLines(qs(text));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = (i == 0 ? head : Indent) + lines[i];
    mmHistory->appendPlainText(line);
    // The file gets exactly what the window shows.
    if (save) AppendHistory(dir, FPeerId, ss(line));
  }
  ScrollToEnd();
  if (!pnlFind->isHidden()) highlightFinds();
}

void TChatForm::ShowFind() {
  pnlFind->show();
  edFind->setFocus();
  edFind->selectAll();
  if (!edFind->text().isEmpty()) highlightFinds();
}

int TChatForm::highlightFinds() {
  // Enough to mark every place on screen and well beyond; a search for one
  // letter in a long conversation stops there instead of slowing typing.
  constexpr int MaxHighlights = 2000;
  QList<QTextEdit::ExtraSelection> marks;
  const QString text = edFind->text();
  int found = 0;
  if (!text.isEmpty()) {
    QTextCharFormat format;
    format.setBackground(QColor(255, 230, 90));
    format.setForeground(QColor(Qt::black));
    QTextCursor c(mmHistory->document());
    while (found < MaxHighlights) {
      c = mmHistory->document()->find(text, c);
      if (c.isNull()) break;
      marks.append({c, format});
      ++found;
    }
  }
  mmHistory->setExtraSelections(marks);
  if (text.isEmpty())
    lblFindCount->clear();
  else if (found == 0)
    lblFindCount->setText(tr("Not found"));
  else
    lblFindCount->setText(tr("%n place(s)", nullptr, found));
  return found;
}

bool TChatForm::FindNext(bool backward) {
  const QString text = edFind->text();
  if (highlightFinds() == 0) return false;
  QTextDocument* doc = mmHistory->document();
  const QTextDocument::FindFlags flags =
      backward ? QTextDocument::FindBackward : QTextDocument::FindFlags();
  QTextCursor at = doc->find(text, mmHistory->textCursor(), flags);
  if (at.isNull()) {
    // Round again from the other end.
    QTextCursor from(doc);
    if (backward) from.movePosition(QTextCursor::End);
    at = doc->find(text, from, flags);
  }
  if (at.isNull()) return false;
  mmHistory->setTextCursor(at);
  mmHistory->ensureCursorVisible();
  return true;
}

void TChatForm::ShowHistoryLine(int64_t line, const std::string& text) {
  // How many lines of the file are shown on either side of an older hit.
  constexpr int Around = 20;
  const QString wanted = qs(text);
  QTextDocument* doc = mmHistory->document();
  QTextBlock block = doc->lastBlock();
  while (block.isValid() && block.text() != wanted)
    block = block.previous();
  if (!block.isValid()) {
    // Older than what the window shows: the lines around it come first,
    // with a separator before the conversation.
    const TVLSettings& settings = Messenger.Settings();
    const std::vector<std::string> lines =
        LoadHistoryRange(settings.HistoryDir(), FPeerId, std::max<int64_t>(0, line - Around),
                         int(std::min<int64_t>(line, Around) + Around + 1));
    if (lines.empty()) return;
    QTextCursor top(doc);
    top.movePosition(QTextCursor::Start);
    top.beginEditBlock();
    int index = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
      QString shown = qs(lines[i]);
      for (QChar& c : shown)
        if ((c != u'\t' && isControl(c.unicode())) || isLineBreak(c.unicode()))
          c = QChar(Replacement);
      top.insertText(contained(shown, false));
      top.insertBlock();
      if (lines[i] == text && index < 0) index = int(i);
    }
    top.insertText(QString(40, QChar(u'-')));
    top.insertBlock();
    top.endEditBlock();
    if (index < 0) return;
    block = doc->findBlockByNumber(index);
  }
  QTextCursor c(block);
  c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  mmHistory->setTextCursor(c);
  mmHistory->centerCursor();
}

void TChatForm::ScrollToEnd() {
  QTextCursor c = mmHistory->textCursor();
  c.movePosition(QTextCursor::End);
  mmHistory->setTextCursor(c);
  mmHistory->ensureCursorVisible();
}

void TChatForm::SendFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths)
    if ((platform::FileExists(path) || platform::DirectoryExists(path)) && OnSendFile)
      OnSendFile(*this, FPeerId, path);
}

void TChatForm::PasteImage() {
  if (!ClipboardHasImage()) {
    Prompts.Box(this, QMessageBox::Information, QApplication::applicationDisplayName(),
                QStringLiteral(
                    "The clipboard has no image.\n\nTake a screenshot or snip (e.g. Print Screen, "
                    "Shift+Print Screen, or Win+Shift+S on Windows), then paste it here with "
                    "Ctrl+V."));
    return;
  }
  // The saved file stays in the folder after it was sent.
  const std::string file =
      PreparePastedImage(Prompts, FPeerName, Messenger.Settings().ConfigDir() + "images");
  if (!file.empty() && OnSendFile) OnSendFile(*this, FPeerId, file);
  if (mmInput->isEnabled() && mmInput->isVisible()) mmInput->setFocus();
}

void TChatForm::btnSendClick() {
  // Sent without trailing blanks; leading ones (indentation) stay.
  const std::string message = TrimRight(ss(mmInput->toPlainText()));
  if (message.empty()) return;
  Messenger.SendText(FPeerId, message, false);
  AppendMessage(Messenger.Settings().Name, message, false);
  mmInput->clear();
  mmInput->setFocus();
}

void TChatForm::btnFileClick() {
  std::vector<std::string> paths;
  for (const QString& f : Prompts.OpenFiles(this, QStringLiteral("Choose a file to send")))
    paths.push_back(ss(f));
  SendFiles(paths);
}

void TChatForm::pmiSendFolderClick() {
  const QString start =
      FFolderStart.isEmpty() ? QString::fromStdString(platform::HomeDir()) : FFolderStart;
  const QString folder = Prompts.PickFolder(this, QStringLiteral("Choose a folder to send"), start);
  if (folder.isEmpty()) return;
  QDir parent(folder);
  if (parent.cdUp()) FFolderStart = parent.absolutePath();
  // Packed and offered by the same path as a dropped folder.
  SendFiles({ss(folder)});
}

void TChatForm::btnImageClick() {
  PasteImage();
}

bool TChatForm::mmInputKeyDown(QKeyEvent* event) {
  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers();
  // Ctrl+V and Shift+Insert paste text as usual; with a picture and no text
  // on the clipboard they start the image preview instead.
  const Qt::KeyboardModifiers held =
      mods & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if ((key == Qt::Key_V && held == Qt::ControlModifier) ||
      (key == Qt::Key_Insert && held == Qt::ShiftModifier)) {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    const bool text = data && data->hasText() && !data->text().isEmpty();
    if (text || !ClipboardHasImage()) return false;
    PasteImage();
    return true;
  }
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
  if (mods & (Qt::ShiftModifier | Qt::ControlModifier)) {
    // A plain line break, not the soft one the text box makes of Shift+Enter.
    mmInput->insertPlainText(QStringLiteral("\n"));
    return true;
  }
  btnSendClick();
  return true;
}

bool TChatForm::FormKeyDown(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) return false;
  close();
  return true;
}

bool TChatForm::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::KeyPress && watched == btnFile) {
    // The arrow part by keyboard, as on a split button elsewhere.
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers held = key->modifiers() & ~Qt::KeypadModifier;
    if ((key->key() == Qt::Key_Down && (held == Qt::NoModifier || held == Qt::AltModifier)) ||
        (key->key() == Qt::Key_F4 && held == Qt::NoModifier)) {
      btnFile->showMenu();
      return true;
    }
  }
  if (type == QEvent::KeyPress && watched == edFind) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) {
      btnFindClose->click();
      return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      FindNext(key->modifiers() & Qt::ShiftModifier);
      return true;
    }
  }
  if (type == QEvent::KeyPress && (watched == mmInput || watched == mmHistory)) {
    // The window sees keys before its controls.
    auto* key = static_cast<QKeyEvent*>(event);
    if (FormKeyDown(key)) return true;
    if (watched == mmInput && mmInputKeyDown(key)) return true;
  } else if (watched == mmInput->viewport() &&
             (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop)) {
    // Files dropped on the input box are sent, not pasted as their names.
    auto* drop = static_cast<QDropEvent*>(event);
    const std::vector<std::string> paths = droppedFiles(drop->mimeData());
    if (!paths.empty()) {
      drop->acceptProposedAction();
      if (type == QEvent::Drop) FormDropFiles(paths);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TChatForm::keyPressEvent(QKeyEvent* event) {
  if (FormKeyDown(event)) return;
  QWidget::keyPressEvent(event);
}

void TChatForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

void TChatForm::FormActivate() {
  if (FUnread) {
    FUnread = false;
    UpdateCaption();
    if (OnUnreadChanged) OnUnreadChanged();
  }
  if (mmInput->isEnabled() && mmInput->isVisible()) mmInput->setFocus();
}

void TChatForm::closeEvent(QCloseEvent* event) {
  // Quitting closes every window; refusing here would stop the quit.
  if (Closable) {
    event->accept();
    return;
  }
  // Hidden, not closed: the text stays for the next opening, and closing a
  // chat never counts as closing the program's last window.
  event->ignore();
  hide();
}

void TChatForm::dragEnterEvent(QDragEnterEvent* event) {
  if (!droppedFiles(event->mimeData()).empty()) event->acceptProposedAction();
}

void TChatForm::dropEvent(QDropEvent* event) {
  const std::vector<std::string> paths = droppedFiles(event->mimeData());
  if (paths.empty()) return;
  event->acceptProposedAction();
  FormDropFiles(paths);
}

void TChatForm::FormDropFiles(const std::vector<std::string>& paths) {
  SendFiles(paths);
}
