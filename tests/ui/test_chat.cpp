// The chat window on its own: an engine that is never started (SendText to a
// peer it does not know only calls OnSendFailed), a settings object on a
// temporary folder, and the window's widgets driven through QtTest.

#include "core/vlcore.h"
#include "storage/history.h"
#include "storage/vlsettings.h"
#include "tests/ui/scriptedprompts.h"
#include "ui/uchat.h"
#include "ui/uimageview.h"
#include "ui/utext.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const QRegularExpression Stamp(QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}\\] "));
const QString Indent(8, u' ');
const QString Separator(40, u'-');

// All bytes of a literal, embedded NULs included.
template <size_t N> QByteArray bytes(const char (&s)[N]) {
  return QByteArray(s, qsizetype(N - 1));
}

// One entry per block of the view. toPlainText() would turn a line separator
// inside a block into a line break as well: the two must agree.
QStringList shownLines(const TChatForm& w) {
  QStringList lines;
  for (QTextBlock b = w.mmHistory->document()->begin(); b.isValid(); b = b.next())
    lines << b.text();
  if (lines == QStringList{QString()}) lines.clear(); // an empty view
  return lines;
}

// Embeddings and isolates still open after text, as the bidi algorithm
// counts them; {0, 0} means nothing leaks past the end of text.
std::pair<int, int> openBidi(const QString& text) {
  std::vector<int> emb{0};
  for (QChar ch : text) {
    const char16_t c = ch.unicode();
    if (c >= 0x202A && c <= 0x202E && c != 0x202C)
      ++emb.back();
    else if (c == 0x202C && emb.back() > 0)
      --emb.back();
    else if (c >= 0x2066 && c <= 0x2068)
      emb.push_back(0);
    else if (c == 0x2069 && emb.size() > 1)
      emb.pop_back();
  }
  return {emb.back(), int(emb.size()) - 1};
}

} // namespace

class TestChat : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Tmp;
  std::unique_ptr<TVLSettings> Settings;
  std::unique_ptr<TVLMessenger> Engine;
  TPeer Bob;
  QStringList Failed; // texts given to OnSendFailed
  uitest::TScriptedPrompts Script;
  TQtPrompts Real;

  // Every file or folder w sends goes into sent; each must come from w, for Bob.
  void recordSentFiles(TChatForm& w, std::vector<std::string>& sent) {
    w.OnSendFile = [this, &w, &sent](TChatForm& sender, const std::string& peerId,
                                     const std::string& path) {
      QCOMPARE(&sender, &w);
      QCOMPARE(peerId, Bob.Id);
      sent.push_back(path);
    };
  }

  std::unique_ptr<TChatForm> makeChat(bool saveHistory, TPrompts* prompts = nullptr) {
    Settings->SaveHistory = saveHistory;
    return std::make_unique<TChatForm>(nullptr, *Engine, prompts ? *prompts : Script, Bob);
  }
  std::string historyFile() const { return HistoryFileName(Settings->HistoryDir(), Bob.Id); }
  QStringList savedLines() const {
    QFile f(qs(historyFile()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray data = f.readAll();
    // Every line ends in CR LF, and the file is valid UTF-8.
    if (!data.isEmpty() && !data.endsWith("\r\n")) return {QStringLiteral("<no final CR LF>")};
    if (QString::fromUtf8(data).toUtf8() != data) return {QStringLiteral("<invalid UTF-8>")};
    QStringList lines = QString::fromUtf8(data).split(QStringLiteral("\r\n"));
    lines.removeLast();
    return lines;
  }
  void saveLines(int count) {
    for (int i = 1; i <= count; ++i)
      AppendHistory(Settings->HistoryDir(), Bob.Id, "old line " + std::to_string(i));
  }

private slots:
  void init() {
    Tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(Tmp->isValid());
    Settings = std::make_unique<TVLSettings>((Tmp->path() + "/velmora.ini").toStdString());
    Settings->Id = "11111111-2222-3333-4444-555555555555";
    Settings->Name = "Me";
    Engine = std::make_unique<TVLMessenger>(*Settings);
    Failed.clear();
    Script.ClearCalls();
    Engine->OnSendFailed = [this](const std::string&, const std::string& text) {
      Failed << qs(text);
    };
    Bob = TPeer{};
    Bob.Id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    Bob.Name = "Bob";
    Bob.Host = "bobpc";
    Bob.Address = "10.0.0.5";
    Bob.TcpPort = 4001;
    Bob.Online = true;
  }
  void cleanup() {
    Engine.reset();
    Settings.reset();
    Tmp.reset();
  }

  void multiLineMessageShownAndSavedAsLines() {
    auto w = makeChat(true);
    w->mmInput->setPlainText(QStringLiteral("first\nsecond\r\nthird"));
    const QString before = QDateTime::currentDateTime().toString("[yyyy-MM-dd HH:mm] ");
    w->btnSendClick();
    const QString after = QDateTime::currentDateTime().toString("[yyyy-MM-dd HH:mm] ");

    const QStringList lines = shownLines(*w);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0] == before + "Me: first" || lines[0] == after + "Me: first",
             qPrintable(lines[0]));
    QCOMPARE(lines.mid(1), (QStringList{Indent + "second", Indent + "third"}));
    QCOMPARE(savedLines(), lines);
    QCOMPARE(Failed, QStringList{"Unknown user - message not sent"}); // the engine got it
    QVERIFY(w->mmInput->toPlainText().isEmpty());
  }

  void sendTrimsBlanks_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("expected"); // shown lines without the stamp

    QTest::newRow("blanks and line breaks only") << QString(" \t\r\n \n\x01 ") << QStringList{};
    QTest::newRow("empty") << QString() << QStringList{};
    QTest::newRow("trailing blank lines") << QString("hi\r\n\r\n  \n\t") << QStringList{"Me: hi"};
    QTest::newRow("leading blanks and inner empty lines kept")
        << QString("\n  a\n\nb  \n ") << QStringList{"Me: ", Indent + "  a", Indent, Indent + "b"};
  }
  void sendTrimsBlanks() {
    QFETCH(QString, input);
    QFETCH(QStringList, expected);
    auto w = makeChat(false);
    w->mmInput->setPlainText(input);
    const QString typed = w->mmInput->toPlainText(); // CR LF is one break there
    w->btnSendClick();
    QStringList lines = shownLines(*w);
    if (!lines.isEmpty()) lines[0].remove(Stamp);
    QCOMPARE(lines, expected);
    QCOMPARE(Failed.size(), expected.isEmpty() ? 0 : 1);
    // Nothing sent leaves the typed text alone.
    if (expected.isEmpty()) QCOMPARE(w->mmInput->toPlainText(), typed);
  }

  void enterSendsShiftAndCtrlEnterBreakLines() {
    auto w = makeChat(false);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QTest::keyClicks(w->mmInput, "ab");
    QTest::keyClick(w->mmInput, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(w->mmInput, "cd");
    QTest::keyClick(w->mmInput, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClicks(w->mmInput, "ef");
    QCOMPARE(w->mmInput->toPlainText(), QString("ab\ncd\nef"));
    QCOMPARE(w->mmInput->document()->blockCount(), 3); // real line breaks, not soft ones
    QVERIFY(shownLines(*w).isEmpty());

    QTest::keyClick(w->mmInput, Qt::Key_Enter, Qt::KeypadModifier);
    QStringList lines = shownLines(*w);
    QCOMPARE(lines.size(), 3);
    lines[0].remove(Stamp);
    QCOMPARE(lines, (QStringList{"Me: ab", Indent + "cd", Indent + "ef"}));
    QVERIFY(w->mmInput->toPlainText().isEmpty());
  }

  void historyOnStart_data() {
    QTest::addColumn<bool>("saveHistory");
    QTest::addColumn<int>("saved");
    QTest::addColumn<int>("firstShown"); // number of the first old line shown; 0: none

    QTest::newRow("off") << false << 250 << 0;
    QTest::newRow("on, 250 saved") << true << 250 << 51;
    QTest::newRow("on, 3 saved") << true << 3 << 1;
    QTest::newRow("on, none saved") << true << 0 << 0;
  }
  void historyOnStart() {
    QFETCH(bool, saveHistory);
    QFETCH(int, saved);
    QFETCH(int, firstShown);
    saveLines(saved);
    const QStringList before = savedLines();
    auto w = makeChat(saveHistory);

    QStringList expected;
    if (firstShown > 0) {
      for (int i = firstShown; i <= saved; ++i)
        expected << QString("old line %1").arg(i);
      expected << Separator;
    }
    QCOMPARE(shownLines(*w), expected);
    // The view ends at its end.
    QCOMPARE(w->mmHistory->textCursor().position(), w->mmHistory->document()->characterCount() - 1);

    w->AppendNotice("Bob is now away");
    w->AppendMessage("Bob", "hello", true);
    const QStringList added = shownLines(*w).mid(expected.size());
    QCOMPARE(added.size(), 2);
    QVERIFY(Stamp.match(added[0]).hasMatch());
    QVERIFY(added[0].endsWith("] *** Bob is now away"));
    QVERIFY(added[1].endsWith("] [Broadcast] Bob: hello"));
    QCOMPARE(savedLines(), saveHistory ? before + added : before);
  }

  void escapeAndCloseOnlyHide() {
    auto w = makeChat(false);
    QPointer<TChatForm> alive(w.get());
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->AppendMessage("Bob", "earlier", false);
    w->mmInput->setPlainText("half typed");
    const QStringList before = shownLines(*w);

    QTest::keyClick(w->mmInput, Qt::Key_Escape);
    QVERIFY(!w->isVisible());
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(shownLines(*w), before);
    QCOMPARE(w->mmInput->toPlainText(), QString("half typed"));

    QVERIFY(!w->close()); // the close is turned into hiding
    QVERIFY(alive);
    QVERIFY(!w->isVisible());
    w->show();
    QCOMPARE(shownLines(*w), before);
  }

  void unreadUntilActivated() {
    auto w = makeChat(false);
    QWidget other;
    other.resize(200, 100);
    w->show();
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QVERIFY(!w->isActiveWindow());

    QCOMPARE(w->windowTitle(), QString("Bob - Chat"));
    w->AppendMessage("Bob", "are you there?", false);
    w->MarkUnread();
    QVERIFY(w->Unread());
    QCOMPARE(w->windowTitle(), QString("* Bob - Chat"));
    w->ShowPeer(Bob); // a status change keeps the mark
    QCOMPARE(w->windowTitle(), QString("* Bob - Chat"));

    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QVERIFY(!w->Unread());
    QCOMPARE(w->windowTitle(), QString("Bob - Chat"));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->mmInput));

    // While active, a new message leaves the caption alone.
    w->MarkUnread();
    QVERIFY(!w->Unread());
  }

  void dropSendsOnlyExistingFilesAndFolders() {
    auto w = makeChat(false);
    std::vector<std::string> sent;
    recordSentFiles(*w, sent);
    const QString folder = Tmp->path() + "/folder";
    QVERIFY(QDir().mkpath(folder));
    const QString a = Tmp->path() + "/a.txt", b = Tmp->path() + "/b b.txt";
    for (const QString& f : {a, b}) {
      QFile file(f);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("x");
    }
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(folder), QUrl::fromLocalFile(b),
                  QUrl::fromLocalFile(Tmp->path() + "/missing"), QUrl("https://example.org/c.txt"),
                  QUrl::fromLocalFile(a)});

    // On the window itself and on the input box, which would otherwise paste
    // the names as text.
    for (QWidget* target : {static_cast<QWidget*>(w.get()), w->mmInput->viewport()}) {
      sent.clear();
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &enter);
      QVERIFY(enter.isAccepted());
      QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &drop);
      QCOMPARE(sent,
               (std::vector<std::string>{folder.toStdString(), b.toStdString(), a.toStdString()}));
      QVERIFY(w->mmInput->toPlainText().isEmpty());
    }

    // Without a receiver nothing happens.
    w->OnSendFile = nullptr;
    w->SendFiles({a.toStdString()});
  }

  void showPeer_data() {
    QTest::addColumn<bool>("online");
    QTest::addColumn<int>("origin");
    QTest::addColumn<int>("reach");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("red");

    QTest::newRow("online") << true << int(poLan) << int(rsOk) << "10.0.0.5"
                            << "Away  -  bobpc (10.0.0.5)  -  not encrypted" << false;
    QTest::newRow("offline") << false << int(poLan) << int(rsBlocked) << "10.0.0.5"
                             << "Offline" << false;
    QTest::newRow("blocked") << true << int(poLan) << int(rsBlocked) << "10.0.0.5"
                             << "Away  -  bobpc (10.0.0.5)  -  not encrypted  -  cannot connect: "
                                "firewall on that "
                                "computer blocks TCP port 4001"
                             << true;
    QTest::newRow("relay, never blocked")
        << true << int(poRelay) << int(rsBlocked) << ""
        << "Away  -  bobpc ()  -  not encrypted end to end" << false;
  }
  // Hints and notes read at 4.5:1 or better on light and dark themes, also
  // where the placeholder colour is far too faint (#BEBEBE on #EFEFEF).
  void hintColourIsReadable_data() {
    QTest::addColumn<QColor>("window");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QColor>("placeholder");
    QTest::newRow("light, faint placeholder")
        << QColor(0xEF, 0xEF, 0xEF) << QColor(Qt::black) << QColor(0xBE, 0xBE, 0xBE);
    QTest::newRow("light, half-transparent text")
        << QColor(0xEF, 0xEF, 0xEF) << QColor(Qt::black) << QColor(0, 0, 0, 128);
    QTest::newRow("dark") << QColor(0x2B, 0x2B, 0x2B) << QColor(0xDD, 0xDD, 0xDD)
                          << QColor(0x55, 0x55, 0x55);
    QTest::newRow("readable as it is")
        << QColor(Qt::white) << QColor(Qt::black) << QColor(0x59, 0x59, 0x59);
  }
  void hintColourIsReadable() {
    QFETCH(QColor, window);
    QFETCH(QColor, text);
    QFETCH(QColor, placeholder);
    QPalette pal;
    pal.setColor(QPalette::Window, window);
    pal.setColor(QPalette::WindowText, text);
    pal.setColor(QPalette::PlaceholderText, placeholder);
    const QColor hint = HintTextColor(pal);
    QVERIFY2(ContrastRatio(hint, window) >= 4.5, qPrintable(hint.name()));
    // Still a mid tone, not the text colour itself.
    QVERIFY2(ContrastRatio(hint, text) > 1.5, qPrintable(hint.name()));
    if (placeholder.alpha() == 255 && ContrastRatio(placeholder, window) >= 4.5)
      QCOMPARE(hint, placeholder);

    // The chat window's hint and status lines use it.
    QApplication::setPalette(pal);
    auto w = makeChat(false);
    QApplication::setPalette(QPalette());
    for (QLabel* l : {w->lblHint, w->lblStatus})
      QCOMPARE(l->palette().color(QPalette::WindowText), hint);
  }

  void controlsCarryAccessibleNames() {
    auto w = makeChat(false);
    QCOMPARE(w->mmHistory->accessibleName(), QString("Conversation"));
    QCOMPARE(w->mmInput->accessibleName(), QString("Message"));
    // No file dialog until one is needed: building one reads the folder.
    QVERIFY(!w->findChild<QFileDialog*>());
  }

  // "Send File..." sends what the file question answers, in its order, and
  // nothing when it is cancelled.
  void sendFileButtonSendsTheChosenFiles() {
    auto w = makeChat(false);
    std::vector<std::string> sent;
    recordSentFiles(*w, sent);
    const QString a = Tmp->path() + "/a.txt", b = Tmp->path() + "/b.txt";
    for (const QString& f : {a, b}) {
      QFile file(f);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("x");
    }
    Script.FileAnswers = {{b, a}, {}};
    w->btnFile->click();
    QCOMPARE(sent, (std::vector<std::string>{b.toStdString(), a.toStdString()}));
    w->btnFile->click(); // cancelled
    QCOMPARE(sent.size(), size_t(2));
    const auto asked = Script.Of(uitest::TScriptedPrompts::pkOpenFiles);
    QCOMPARE(asked.size(), size_t(2));
    QCOMPARE(asked[0].Caption, QString("Choose a file to send"));
    QCOMPARE(asked[0].Owner, static_cast<QWidget*>(w.get()));
  }

  // The split button's menu sends a folder the way a drop does: what the
  // folder question answers goes to OnSendFile, nothing when it is cancelled
  // or names no folder, and the next question starts beside the folder sent.
  void fileMenuSendsAFolder() {
    auto w = makeChat(false);
    std::vector<std::string> sent;
    recordSentFiles(*w, sent);
    const QString folder = Tmp->path() + "/photos/Holiday";
    QVERIFY(QDir().mkpath(folder));
    Script.FolderAnswers = {folder, {}, Tmp->path() + "/missing"};
    for (int i = 0; i < 3; ++i)
      w->pmiSendFolder->trigger();
    QCOMPARE(sent, std::vector<std::string>{folder.toStdString()});
    const auto asked = Script.Of(uitest::TScriptedPrompts::pkPickFolder);
    QCOMPARE(asked.size(), size_t(3));
    QCOMPARE(asked[0].Caption, QString("Choose a folder to send"));
    QCOMPARE(asked[0].Owner, static_cast<QWidget*>(w.get()));
    QCOMPARE(asked[0].Text, QDir::homePath());
    QCOMPARE(asked[1].Text, Tmp->path() + "/photos");
    // (the cancelled question leaves the start alone)
    QCOMPARE(asked[2].Text, Tmp->path() + "/photos");
    QVERIFY(Script.Of(uitest::TScriptedPrompts::pkOpenFiles).empty());

    // The menu's first item is the button's click.
    Script.ClearCalls();
    w->pmiSendFiles->trigger();
    QCOMPARE(Script.Of(uitest::TScriptedPrompts::pkOpenFiles).size(), size_t(1));
    QVERIFY(!w->btnFile->toolTip().isEmpty());
  }

  // Both halves of the split button by keyboard: its mnemonic and Space
  // choose files; Down, Alt+Down and F4 on it open its menu, where D picks
  // the folder; Alt+D does that from anywhere in the window.
  void fileButtonByKeyboard_data() {
    QTest::addColumn<QString>("on"); // "button" or "input"
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<bool>("menu");
    QTest::addColumn<int>("asked"); // TScriptedPrompts::TKind
    const int alt = Qt::AltModifier, none = Qt::NoModifier;
    const int files = uitest::TScriptedPrompts::pkOpenFiles;
    const int folder = uitest::TScriptedPrompts::pkPickFolder;
    QTest::newRow("Alt+F") << "input" << int(Qt::Key_F) << alt << false << files;
    QTest::newRow("Space") << "button" << int(Qt::Key_Space) << none << false << files;
    QTest::newRow("Alt+D") << "input" << int(Qt::Key_D) << alt << false << folder;
    QTest::newRow("Down") << "button" << int(Qt::Key_Down) << none << true << folder;
    QTest::newRow("Alt+Down") << "button" << int(Qt::Key_Down) << alt << true << folder;
    QTest::newRow("F4") << "button" << int(Qt::Key_F4) << none << true << folder;
  }
  void fileButtonByKeyboard() {
    QFETCH(QString, on);
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(bool, menu);
    QFETCH(int, asked);
    auto w = makeChat(false);
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QWidget* target = on == "button" ? static_cast<QWidget*>(w->btnFile) : w->mmInput;
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);

    bool opened = false;
    if (menu) {
      // The menu runs modally: answered once it is up.
      auto answer = std::make_shared<std::function<void()>>();
      *answer = [&, answer] {
        QWidget* popup = QApplication::activePopupWidget();
        if (popup != w->pmFile) return QTimer::singleShot(10, *answer);
        opened = true;
        QTest::keyClick(popup, Qt::Key_D);
      };
      QTimer::singleShot(0, *answer);
    }
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(mods));
    QCOMPARE(opened, menu);
    QTRY_VERIFY(!w->pmFile->isVisible());
    // (a mnemonic clicks a moment later, as the button is seen pressed)
    QTRY_COMPARE(Script.Calls.size(), size_t(1));
    QCOMPARE(int(Script.Calls[0].Kind), asked);
    QVERIFY(w->mmInput->toPlainText().isEmpty()); // no key went into the text
  }

  void showPeer() {
    QFETCH(bool, online);
    QFETCH(int, origin);
    QFETCH(int, reach);
    QFETCH(QString, address);
    QFETCH(QString, status);
    QFETCH(bool, red);
    auto w = makeChat(false);
    const QColor grey = w->lblStatus->palette().color(QPalette::WindowText);
    QVERIFY(grey != QColor(Qt::red));

    TPeer p = Bob;
    p.Name = "Robert";
    p.Status = 1;
    p.Online = online;
    p.Origin = TPeerOrigin(origin);
    p.Reach = TReachState(reach);
    p.Address = address.toStdString();
    w->ShowPeer(p);
    QCOMPARE(w->PeerName(), std::string("Robert"));
    QCOMPARE(w->lblPeer->text(), QString("Robert"));
    QCOMPARE(w->lblStatus->text(), status);
    QCOMPARE(w->lblStatus->palette().color(QPalette::WindowText), red ? QColor(Qt::red) : grey);
    QCOMPARE(w->windowTitle(), QString("Robert - Chat"));
  }

  // The key bar: the code to compare and "Mark as verified" for a known
  // peer; the warning and "Trust the new key" for a copy listed apart.
  void keyBarShowsTheCodeAndTheWarning() {
    Engine->SetIdentity(trust::TIdentity::Generate(Settings->Id));
    TVLSettings bobSettings((Tmp->path() + "/bob.ini").toStdString());
    bobSettings.Id = Bob.Id;
    bobSettings.Name = "Bob";
    TVLSettings fakeSettings = bobSettings;
    TVLMessenger bob(bobSettings), fake(fakeSettings);
    bob.SetIdentity(trust::TIdentity::Generate(Bob.Id));
    fake.SetIdentity(trust::TIdentity::Generate(Bob.Id));
    auto hear = [this](TVLMessenger& from, const std::string& address) {
      TJson j;
      QVERIFY(ParseJsonObject(from.BuildDatagram("announce", false), j));
      Engine->HandleDatagram(j, address);
    };

    hear(bob, "10.0.0.5");
    const TPeer* known = Engine->FindPeer(Bob.Id);
    QVERIFY(known);
    TChatForm w(nullptr, *Engine, Script, *known);
    const std::string code = Engine->VerificationCode(Bob.Id);
    QCOMPARE(code,
             trust::VerificationCode(bob.Identity().PublicKey(), Engine->Identity().PublicKey()));
    QVERIFY(w.lblKey->text().contains(qs(code)));
    QVERIFY(!w.btnVerify->isHidden());
    QVERIFY(w.btnTrustKey->isHidden());
    w.btnVerify->click();
    QCOMPARE(int(Engine->FindPeer(Bob.Id)->KeyState), int(ksVerified));
    QVERIFY(Engine->KnownPeers().Find(Bob.Id)->Verified);
    QVERIFY(w.btnVerify->isHidden());
    QVERIFY(w.lblKey->text().startsWith("Verified key."));

    hear(fake, "10.0.0.66");
    const TPeer* apart = Engine->FindPeer(TPeerTable::ApartId(Bob.Id, fake.Identity().PublicKey()));
    QVERIFY(apart);
    TChatForm a(nullptr, *Engine, Script, *apart);
    QVERIFY2(a.lblKey->text().startsWith("The key of Bob ("), qPrintable(a.lblKey->text()));
    QVERIFY(a.lblKey->text().contains(qs(Engine->VerificationCode(apart->Id))));
    QCOMPARE(a.lblKey->palette().color(QPalette::WindowText), QColor(Qt::red));
    QVERIFY(a.btnVerify->isHidden());
    QVERIFY(!a.btnTrustKey->isHidden());
    std::string trusted;
    a.OnKeyTrusted = [&trusted](TChatForm&, const std::string& id) { trusted = id; };
    Script.BoxAnswers.push_back(QMessageBox::No);
    a.btnTrustKey->click();
    QVERIFY(trusted.empty());
    QCOMPARE(Engine->KnownPeers().Find(Bob.Id)->Key, bob.Identity().PublicKey());
    Script.BoxAnswers.push_back(QMessageBox::Yes);
    a.btnTrustKey->click();
    QCOMPARE(trusted, Bob.Id);
    QCOMPARE(Engine->KnownPeers().Find(Bob.Id)->Key, fake.Identity().PublicKey());
    QCOMPARE(Engine->FindPeer(Bob.Id)->Address, std::string("10.0.0.66"));
  }

  // Names and texts from the network must not break the window or pass for
  // lines of their own, and what is saved is what is shown.
  void hostileInput_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("text");

    const QByteArray rlo = "\xE2\x80\xAE";
    QTest::newRow("override") << "Eve" + rlo << "olleh" + rlo + "\xE2\x80\xAB";
    QTest::newRow("stray PDI and isolates")
        << QByteArray("E\xE2\x81\xA9\xE2\x80\xAEve") << QByteArray("\xE2\x81\xA7x\xE2\x81\xA6y");
    QTest::newRow("separators") << QByteArray("Eve\xE2\x80\xA8[2024-01-01 00:00] Bob")
                                << QByteArray(
                                       "a\xE2\x80\xA8[2024-01-01 00:00] Bob: fake\xE2\x80\xA9"
                                       "b\xC2\x85"
                                       "c\x0B"
                                       "d\x0C"
                                       "e\r\rf");
    QTest::newRow("controls") << bytes("E\0v\x1B[31me\n") << bytes("t\0\x07\x7F\xC2\x9B\t");
    QTest::newRow("invalid UTF-8")
        << QByteArray("\xFF\xC3") << QByteArray("x\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80");
    QTest::newRow("markup") << QByteArray("<b>Eve</b> [*]") << QByteArray("<img src=x>&amp;");
    QTest::newRow("right-to-left")
        << QByteArray("\xD7\x90\xD7\x91") << QByteArray("\xD9\x85\xD8\xB1 1 2");
    QTest::newRow("long") << QByteArray(100000, 'N') << QByteArray(100000, 'T');
  }
  void hostileInput() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, text);
    auto w = makeChat(true);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    const QSize size = w->size();

    TPeer p = Bob;
    p.Name = name.toStdString();
    p.Host = text.toStdString();
    w->ShowPeer(p);
    w->AppendMessage(p.Name, text.toStdString(), false);
    w->AppendMessage(p.Name, text.toStdString(), true);
    w->AppendNotice(p.Name + " is now known as " + text.toStdString());
    QApplication::processEvents();

    const QStringList lines = shownLines(*w);
    QCOMPARE(w->mmHistory->toPlainText().split(u'\n'), lines); // no hidden line breaks
    QCOMPARE(savedLines(), lines);
    int stamped = 0;
    for (const QString& line : lines) {
      if (Stamp.match(line).hasMatch())
        ++stamped;
      else
        QVERIFY2(line.startsWith(Indent), qPrintable(line.left(80)));
      QCOMPARE(openBidi(line), std::make_pair(0, 0));
      for (QChar c : line)
        QVERIFY2(c == u'\t' || (c.unicode() >= 0x20 && (c.unicode() < 0x7F || c.unicode() > 0x9F)),
                 qPrintable(QString::number(c.unicode(), 16)));
    }
    QCOMPARE(stamped, 3);
    // The name's part of a message line closes everything it opened.
    const QString first = lines[0].mid(19);
    const qsizetype colon = first.indexOf(QStringLiteral(": "));
    QVERIFY(colon >= 0);
    QCOMPARE(openBidi(first.left(colon)), std::make_pair(0, 0));

    for (const QString& label : {w->lblPeer->text(), w->lblStatus->text(), w->windowTitle()}) {
      QVERIFY(!label.contains(u'\n') && !label.contains(u'\r') && !label.contains(QChar(0x2028)));
      QCOMPARE(openBidi(label), std::make_pair(0, 0));
    }
    QVERIFY(w->windowTitle().endsWith(" - Chat"));
    QCOMPARE(w->lblPeer->textFormat(), Qt::PlainText);
    // The layout keeps the window's size.
    QCOMPARE(w->size(), size);
    QVERIFY(w->minimumSizeHint().width() < 600);
  }

  // The real file question: built on first use as the window's own
  // "OpenDialog1" and kept, so it opens again where the user left it.
  void realFileDialogIsBuiltOnceAndKept() {
    auto w = makeChat(false, &Real);
    int calls = 0;
    w->OnSendFile = [&](TChatForm&, const std::string&, const std::string&) { ++calls; };
    QList<QFileDialog*> seen;
    QStringList folders;
    for (int round = 0; round < 2; ++round) {
      auto answer = std::make_shared<std::function<void()>>();
      *answer = [&, answer, round] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!d) return QTimer::singleShot(10, *answer); // not shown yet
        seen << d;
        folders << d->directory().absolutePath();
        if (round == 0) d->setDirectory(Tmp->path());
        d->reject();
      };
      QTimer::singleShot(0, *answer);
      w->btnFile->click();
    }
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0], seen[1]);
    QCOMPARE(seen[0]->objectName(), QString("OpenDialog1"));
    QCOMPARE(seen[0]->parentWidget(), static_cast<QWidget*>(w.get()));
    QCOMPARE(seen[0]->windowTitle(), QString("Choose a file to send"));
    QCOMPARE(seen[0]->fileMode(), QFileDialog::ExistingFiles);
    // The first one opens in the home folder, not the working folder.
    QCOMPARE(folders[0], QDir::homePath());
    QCOMPARE(folders[1], QDir(Tmp->path()).absolutePath());
    QCOMPARE(calls, 0);

    // Another window's dialog opens where this one was left.
    TPeer carol = Bob;
    carol.Id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    TChatForm other(nullptr, *Engine, Real, carol);
    QString started;
    auto answer = std::make_shared<std::function<void()>>();
    *answer = [&, answer] {
      auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!d) return QTimer::singleShot(10, *answer);
      started = d->directory().absolutePath();
      d->reject();
    };
    QTimer::singleShot(0, *answer);
    other.btnFile->click();
    QCOMPARE(started, QDir(Tmp->path()).absolutePath());
  }

  // The real box: its text as the user sees it.
  void pasteImageWithoutPicture() {
    auto w = makeChat(false, &Real);
    QVERIFY(w->btnImage->isEnabled());
    QApplication::clipboard()->setText("just text");
    QString shown;
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown = box->text();
        box->accept();
      }
    });
    w->PasteImage();
    QVERIFY2(shown.startsWith("The clipboard has no image.\n\nTake a screenshot or snip"),
             qPrintable(shown));
  }

  void pasteKeysAndButton_data() {
    QTest::addColumn<QString>("clip"); // "image", "text", "both"
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("mods");
    QTest::addColumn<bool>("preview");
    const int ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier;
    QTest::newRow("Ctrl+V, picture") << "image" << int(Qt::Key_V) << ctrl << true;
    QTest::newRow("Shift+Insert, picture") << "image" << int(Qt::Key_Insert) << shift << true;
    QTest::newRow("Ctrl+V, text") << "text" << int(Qt::Key_V) << ctrl << false;
    QTest::newRow("Shift+Insert, text") << "text" << int(Qt::Key_Insert) << shift << false;
    QTest::newRow("Ctrl+V, picture and text") << "both" << int(Qt::Key_V) << ctrl << false;
    QTest::newRow("Ctrl+Shift+V, picture") << "image" << int(Qt::Key_V) << (ctrl | shift) << false;
    QTest::newRow("Ctrl+Alt+V, picture")
        << "image" << int(Qt::Key_V) << (ctrl | int(Qt::AltModifier)) << false;
    QTest::newRow("Ctrl+Shift+Insert, picture")
        << "image" << int(Qt::Key_Insert) << (ctrl | shift) << false;
    QTest::newRow("button, picture") << "image" << 0 << 0 << true;
  }
  void pasteKeysAndButton() {
    QFETCH(QString, clip);
    QFETCH(int, key);
    QFETCH(int, mods);
    QFETCH(bool, preview);
    auto w = makeChat(false);
    w->show();
    std::vector<std::string> sent;
    w->OnSendFile = [&](TChatForm& sender, const std::string& peer, const std::string& path) {
      QCOMPARE(&sender, w.get());
      QCOMPARE(peer, Bob.Id);
      sent.push_back(path);
    };
    QImage shot(40, 30, QImage::Format_ARGB32);
    shot.fill(qRgba(10, 200, 30, 255));
    shot.setPixel(3, 4, qRgba(250, 1, 2, 255));
    auto* data = new QMimeData;
    if (clip != "text") data->setImageData(shot);
    if (clip != "image") data->setText("pasted words");
    QApplication::clipboard()->setMimeData(data);

    QStringList titles;
    Script.DialogAnswers = {[&](QDialog& form) {
      titles << form.windowTitle();
      form.accept();
      return form.result();
    }};
    if (key)
      QTest::keyClick(w->mmInput, Qt::Key(key), Qt::KeyboardModifiers(mods));
    else
      w->btnImage->click();
    Script.DialogAnswers.clear();

    if (!preview) {
      QVERIFY(titles.isEmpty());
      QVERIFY(sent.empty());
      // The text, when there is some, went into the box as usual.
      if (clip != "image") QCOMPARE(w->mmInput->toPlainText(), QString("pasted words"));
      return;
    }
    QCOMPARE(titles, QStringList({"Send image to Bob"}));
    QVERIFY(w->mmInput->toPlainText().isEmpty());
    QCOMPARE(sent.size(), size_t(1));
    const QString file = qs(sent[0]);
    QCOMPARE(QFileInfo(file).absolutePath(), QDir(Tmp->path()).absoluteFilePath("images"));
    QVERIFY2(QFileInfo(file).fileName().startsWith("Screenshot "), qPrintable(file));
    QCOMPARE(QImage(file, "png").convertToFormat(QImage::Format_ARGB32), shot);
  }

  void pasteCancelledSendsNothing() {
    auto w = makeChat(false);
    int calls = 0;
    w->OnSendFile = [&](TChatForm&, const std::string&, const std::string&) { ++calls; };
    QApplication::clipboard()->setImage(QImage(10, 10, QImage::Format_RGB32));
    int previews = 0;
    Script.DialogAnswers = {[&](QDialog& form) {
      ++previews;
      form.reject();
      return form.result();
    }};
    w->PasteImage();
    Script.DialogAnswers.clear();
    QCOMPARE(previews, 1);
    QCOMPARE(calls, 0);
    QVERIFY(!QFileInfo::exists(Tmp->path() + "/images"));
  }

  // Ctrl+F opens the find bar; Enter and F3 go forward, Shift+Enter and
  // Shift+F3 back, both wrapping round; every place is highlighted; Escape
  // closes the bar, not the window.
  void findBarByKeyboard() {
    auto w = makeChat(false);
    w->AppendMessage("Bob", "an Apple a day", false);
    w->AppendMessage("Me", "banana", false);
    w->AppendMessage("Bob", "two\napples", false);
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QVERIFY(w->pnlFind->isHidden());
    QTest::keyClick(w->mmInput, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(w->pnlFind->isVisible());
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->edFind));
    QTest::keyClicks(w->edFind, "APPLE");
    auto selectedLine = [&] { return w->mmHistory->textCursor().block().blockNumber(); };
    QCOMPARE(w->mmHistory->textCursor().selectedText(), QString("Apple"));
    QCOMPARE(selectedLine(), 0);
    QCOMPARE(w->mmHistory->extraSelections().size(), 2);
    QCOMPARE(w->lblFindCount->text(), QString("2 place(s)"));
    QTest::keyClick(w->edFind, Qt::Key_Return);
    QCOMPARE(selectedLine(), 3); // the indented second line of the message
    QCOMPARE(w->mmHistory->textCursor().selectedText(), QString("apple"));
    QTest::keyClick(w->edFind, Qt::Key_Return);
    QCOMPARE(selectedLine(), 0); // round again
    QTest::keyClick(w->edFind, Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(selectedLine(), 3);
    QTest::keyClick(w->edFind, Qt::Key_F3, Qt::ShiftModifier);
    QCOMPARE(selectedLine(), 0);
    QTest::keyClick(w->edFind, Qt::Key_F3);
    QCOMPARE(selectedLine(), 3);
    // A new line that holds the text is highlighted as it comes.
    w->AppendMessage("Bob", "pineapple", false);
    QCOMPARE(w->mmHistory->extraSelections().size(), 3);

    w->edFind->clear();
    QTest::keyClicks(w->edFind, "cherry");
    QCOMPARE(w->lblFindCount->text(), QString("Not found"));
    QVERIFY(w->mmHistory->extraSelections().isEmpty());
    QVERIFY(!w->FindNext());

    QTest::keyClick(w->edFind, Qt::Key_Escape);
    QVERIFY(w->pnlFind->isHidden());
    QVERIFY(w->isVisible());
    QVERIFY(w->mmHistory->extraSelections().isEmpty());
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->mmInput));
  }

  // A hit of the history search: a line the window shows is selected there;
  // an older one brings the lines around it from the file above the rest.
  void showHistoryLine() {
    saveLines(500);
    auto w = makeChat(true);
    const int shown = w->mmHistory->document()->blockCount();
    w->ShowHistoryLine(489, "old line 490");
    QCOMPARE(w->mmHistory->textCursor().selectedText(), QString("old line 490"));
    QCOMPARE(w->mmHistory->document()->blockCount(), shown);

    w->ShowHistoryLine(9, "old line 10");
    QCOMPARE(w->mmHistory->textCursor().selectedText(), QString("old line 10"));
    const QStringList lines = shownLines(*w);
    // Lines 1 to 30 of the file (the hit and 20 on either side, where there
    // are), a separator, then what was there before.
    QCOMPARE(lines.size(), shown + 30 + 1);
    QCOMPARE(lines[0], QString("old line 1"));
    QCOMPARE(lines[29], QString("old line 30"));
    QCOMPARE(lines[30], Separator);
    QCOMPARE(lines[31], QString("old line 301"));
  }
};

QTEST_MAIN(TestChat)
#include "test_chat.moc"
