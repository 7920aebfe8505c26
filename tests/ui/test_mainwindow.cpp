// The main window against a real engine and real velmora-cli peers, all in
// one private network namespace (tests/support/vlns run). Message boxes and
// the name box are answered through a TScriptedPrompts.

#include "common/protocol.h"
#include "core/vlcore.h"
#include "core/vlsock.h"
#include "storage/history.h"
#include "storage/vlsettings.h"
#include "tests/ui/formparts.h"
#include "tests/ui/scriptedprompts.h"
#include "tests/ui/uitest.h"
#include "ui/ubroadcast.h"
#include "ui/uchat.h"
#include "ui/ufolders.h"
#include "ui/umain.h"
#include "ui/usearch.h"
#include "ui/usettings.h"
#include "ui/utext.h"
#include "ui/utransfers.h"
#include "update/vlupdate.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <memory>

using namespace uitest;

namespace {

struct TBoxCall {
  QMessageBox::Icon Icon;
  QString Caption;
  QString Text;
};

QStringList rowNames(QTreeWidget* list) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    out << list->topLevelItem(i)->text(0);
  return out;
}

QString history(TChatForm* w) {
  return w ? w->mmHistory->toPlainText() : QString();
}

// Runs fn on the modal dialog of type T once it is open (the caller then
// starts what opens it).
template <class T> void onModal(std::function<void(T&)> fn) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, fn] {
    auto* d = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!d) return;
    timer->stop();
    timer->deleteLater();
    fn(*d);
  });
  timer->start();
}

} // namespace

class TestMainWindow : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<QTemporaryDir> Tmp;
  QString Config;
  QString Downloads;
  quint16 FormTcp = 0;
  QList<TBoxCall> Boxes;
  // Answer for the next boxes; a test may replace the whole hook.
  std::function<QMessageBox::StandardButton(const TBoxCall&)> Answer;
  // Never replaced: windows a form left behind (image viewers) keep it.
  TScriptedPrompts Script;

  TPrompts* prompts() {
    Script.OnBox = [this](const TScriptedPrompts::TCall& c) {
      Boxes.push_back({c.Icon, c.Caption, c.Text});
      return Answer ? Answer(Boxes.back()) : QMessageBox::Ok;
    };
    return &Script;
  }

  std::unique_ptr<TMainForm> makeForm(const QString& name = "me", int status = 0, bool popup = true,
                                      bool toTray = false) {
    FormTcp = takeTcpPort();
    writeSettings(Config, name, status, FormTcp, Downloads, popup, toTray);
    auto form = std::make_unique<TMainForm>(
        std::vector<std::string>{("--config=" + Config).toStdString()}, prompts());
    form->show();
    return form;
  }

  // A peer that only exists as an announce fed to the engine, at a port
  // where nothing listens: every connection to it is refused.
  static void announceDeadPeer(TMainForm& form, const std::string& id, const std::string& name) {
    form.Messenger().HandleDatagram(
        proto::BuildPresenceDatagram(proto::Announce, proto::TSender{id, name, "nowhere", 9, 0},
                                     false),
        "127.0.0.1");
  }
  static void depart(TMainForm& form, const std::string& id) {
    form.Messenger().HandleDatagram(
        proto::BuildPresenceDatagram(proto::Depart, proto::TSender{id}, false), "127.0.0.1");
  }

private slots:
  void initTestCase() {
    if (qgetenv("VLNS") != "1") QSKIP("needs a private network namespace (tests/support/vlns run)");
    // Every window would start with the silent update check: checked just
    // now, so none runs.
    TUpdate::MarkChecked();
  }

  void init() {
    Tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(Tmp->isValid());
    // The window's own identity, key store and downloads stay in the temp dir.
    uitest::useTempHome(Tmp->path());
    Config = Tmp->path() + "/velmora.ini";
    Downloads = Tmp->path() + "/downloads";
    Boxes.clear();
    Answer = nullptr;
    Script.ClearCalls();
    Script.HoldQuestions = false;
    Script.Held.clear();
    Script.TextAnswers.clear();
    Script.FileAnswers.clear();
    Script.Tray = QSystemTrayIcon::isSystemTrayAvailable();
  }

  void cleanup() { Tmp.reset(); }

  void userListFillsSortsAndKeepsSelection() {
    auto form = makeForm();
    QCOMPARE(uitest::Part<QLabel>(form.get(), "lblInfo")->text(), QString("0 users online"));
    QCOMPARE(uitest::Part<QTreeWidget>(form.get(), "lvUsers")->accessibleName(),
             QString("Users online"));
    QVERIFY(!form->findChild<QFileDialog*>()); // built on first use only
    TCliPeer bob(Tmp->path(), "bob");
    TCliPeer alice(Tmp->path(), "Alice");
    TCliPeer alice2(Tmp->path(), "alice2");
    QTRY_COMPARE_WITH_TIMEOUT(uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItemCount(),
                              3, Wait);
    QCOMPARE(rowNames(uitest::Part<QTreeWidget>(form.get(), "lvUsers")),
             QStringList({"Alice", "alice2", "bob"}));
    QCOMPARE(uitest::Part<QLabel>(form.get(), "lblInfo")->text(), QString("3 users online"));
    QTreeWidgetItem* row = uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItem(2);
    QCOMPARE(row->text(1), QString("Available"));
    const TPeer* peer = form->Messenger().FindPeer(bob.Id);
    QVERIFY(peer);
    QCOMPARE(row->text(2), QString::fromStdString(peer->Host));
    // Copies whose links are plain frames say so beside the address.
    QCOMPARE(row->text(3),
             QString::fromStdString(peer->Address) + (form->Messenger().LinkEncrypted(*peer)
                                                          ? QString()
                                                          : QString(" (not encrypted)")));
    QVERIFY(!row->text(3).isEmpty());

    // Enter with nothing selected opens nothing, and the commands for one
    // user are greyed out until one is selected.
    QTest::keyClick(uitest::Part<QTreeWidget>(form.get(), "lvUsers"), Qt::Key_Return);
    QVERIFY(form->ChatWindows().empty());
    const auto userCommands = [&] {
      QList<bool> on;
      for (QAction* a : {uitest::Part<QAction>(form.get(), "miChat"),
                         uitest::Part<QAction>(form.get(), "miSendFile"),
                         uitest::Part<QAction>(form.get(), "miSendFolder"),
                         uitest::Part<QAction>(form.get(), "pmiChat"),
                         uitest::Part<QAction>(form.get(), "pmiSendFile"),
                         uitest::Part<QAction>(form.get(), "pmiSendFolder")})
        on << a->isEnabled();
      return on;
    };
    const QList<bool> allOff(6, false), allOn(6, true);
    QCOMPARE(userCommands(), allOff);

    // The selection survives other peers leaving; a selected peer that
    // leaves takes the selection with it.
    uitest::Part<QTreeWidget>(form.get(), "lvUsers")->setCurrentItem(row);
    QCOMPARE(form->SelectedPeer() ? form->SelectedPeer()->Id : std::string(), bob.Id);
    QCOMPARE(userCommands(), allOn);
    alice2.Command("quit");
    QTRY_COMPARE_WITH_TIMEOUT(rowNames(uitest::Part<QTreeWidget>(form.get(), "lvUsers")),
                              QStringList({"Alice", "bob"}), Wait);
    QVERIFY(form->SelectedPeer() && form->SelectedPeer()->Id == bob.Id);
    QCOMPARE(userCommands(), allOn);

    // Enter on the selected user opens that user's chat, and only once.
    QTest::keyClick(uitest::Part<QTreeWidget>(form.get(), "lvUsers"), Qt::Key_Return);
    QCOMPARE(form->ChatWindows().size(), size_t(1));
    QVERIFY(form->FindChat(bob.Id) && form->FindChat(bob.Id)->isVisible());
    QTest::keyClick(uitest::Part<QTreeWidget>(form.get(), "lvUsers"), Qt::Key_Enter);
    QCOMPARE(form->ChatWindows().size(), size_t(1));

    bob.Command("quit");
    QTRY_COMPARE_WITH_TIMEOUT(rowNames(uitest::Part<QTreeWidget>(form.get(), "lvUsers")),
                              QStringList({"Alice"}), Wait);
    QVERIFY(!form->SelectedPeer());
    QCOMPARE(uitest::Part<QTreeWidget>(form.get(), "lvUsers")->selectedItems().size(), 0);
    QCOMPARE(userCommands(), allOff);
    QCOMPARE(uitest::Part<QLabel>(form.get(), "lblInfo")->text(), QString("1 user online"));
  }

  void statusTextsFollowStatus_data() {
    QTest::addColumn<int>("saved");
    QTest::addColumn<int>("shown");
    QTest::newRow("valid") << 1 << 1;
    QTest::newRow("out of range") << 7 << 0;
    QTest::newRow("negative") << -1 << 0;
  }
  // The window's own key is made at the first start; a copy claiming a
  // known peer's id with another key is listed apart, marked, with a notice.
  void changedKeyIsListedApartWithAWarning() {
    auto form = makeForm();
    QVERIFY(form->Messenger().Identity().Valid());
    QVERIFY(QFileInfo::exists(Tmp->path() + "/identity.key"));
    const std::string bobId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    TVLSettings bobSettings((Tmp->path() + "/bob.ini").toStdString());
    bobSettings.Id = bobId;
    bobSettings.Name = "Bob";
    TVLSettings fakeSettings = bobSettings;
    TVLMessenger bob(bobSettings), fake(fakeSettings);
    bob.SetIdentity(trust::TIdentity::Generate(bobId));
    fake.SetIdentity(trust::TIdentity::Generate(bobId));
    auto hear = [&form](TVLMessenger& from, const std::string& address) {
      TJson j;
      QVERIFY(ParseJsonObject(from.BuildDatagram("announce", false), j));
      form->Messenger().HandleDatagram(j, address);
    };
    hear(bob, "10.0.0.5");
    hear(fake, "10.0.0.66");
    QTRY_COMPARE_WITH_TIMEOUT(uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItemCount(),
                              2, Wait);
    QTreeWidgetItem* marked = nullptr;
    for (int i = 0; i < 2; ++i) {
      QTreeWidgetItem* row = uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItem(i);
      if (row->text(3) == "10.0.0.66")
        marked = row;
      else
        QCOMPARE(row->text(0), QString("Bob"));
    }
    QVERIFY(marked);
    QCOMPARE(marked->text(0), QString::fromUtf8("\u26a0 Bob (key changed)"));
    QVERIFY(marked->toolTip(0).startsWith("The key of Bob ("));
    QCOMPARE(marked->foreground(0).color(), QColor(Qt::red));
    QCOMPARE(form->LastNoticeTitle, QString("Key changed"));
    QVERIFY(form->LastNoticeText.startsWith("The key of Bob ("));
    // Pinned in the file beside the settings.
    QVERIFY(QFile(Tmp->path() + "/knownpeers.json").exists());
  }

  void statusTextsFollowStatus() {
    QFETCH(int, saved);
    QFETCH(int, shown);
    TCliPeer carol(Tmp->path(), "carol");
    auto form = makeForm("Bob", saved);
    QCOMPARE(uitest::Part<QComboBox>(form.get(), "cbStatus")->count(), 4);
    QCOMPARE(uitest::Part<QComboBox>(form.get(), "cbStatus")->currentIndex(), shown);
    QCOMPARE(form->Messenger().Status(), shown);
    QCOMPARE(uitest::Part<QSystemTrayIcon>(form.get(), "TrayIcon1")->toolTip(),
             QString("Velmora - Bob (%1)").arg(StatusNames[shown]));
    QCOMPARE(form->windowTitle(), QString("Velmora"));
    QCOMPARE(uitest::Part<QStatusBar>(form.get(), "StatusBar1")->currentMessage(),
             QString("Listening on UDP %1 / TCP %2").arg(UdpPort).arg(form->Messenger().TcpPort()));
    // With no network at all nothing is heard: the bar says so, and goes
    // back by itself when the network returns.
    bool up = false;
    form->NetworkUp = [&up] { return up; };
    QTRY_COMPARE_WITH_TIMEOUT(uitest::Part<QStatusBar>(form.get(), "StatusBar1")->currentMessage(),
                              QString("Not connected to a network"), Wait);
    up = true;
    QTRY_COMPARE_WITH_TIMEOUT(
        uitest::Part<QStatusBar>(form.get(), "StatusBar1")->currentMessage(),
        QString("Listening on UDP %1 / TCP %2").arg(UdpPort).arg(form->Messenger().TcpPort()),
        Wait);
    // The peer hears the status the window announced.
    const auto heardAs = [&](int status) {
      return carol.WaitEvent([&](const QJsonObject& e) {
        return e["event"] == "peer-changed" && e["name"] == "Bob" &&
               e["status"].toInt() == status && e["online"].toBool();
      });
    };
    QVERIFY(!heardAs(shown).isEmpty());

    const int mark = carol.Mark();
    uitest::Part<QComboBox>(form.get(), "cbStatus")->setCurrentIndex(2);
    emit uitest::Part<QComboBox>(form.get(), "cbStatus")->activated(2);
    QCOMPARE(uitest::Part<QSystemTrayIcon>(form.get(), "TrayIcon1")->toolTip(),
             QString("Velmora - Bob (Busy)"));
    QCOMPARE(form->windowTitle(), QString("Velmora"));
    QVERIFY(!carol
                 .WaitEvent(
                     [&](const QJsonObject& e) {
                       return e["event"] == "peer-changed" && e["status"] == 2;
                     },
                     mark)
                 .isEmpty());

    // The status goes into the settings file at exit.
    form.reset();
    TVLSettings after(Config.toStdString());
    after.Load();
    QCOMPARE(after.Status, 2);
  }

  void startFailureIsReported() {
    // Every TCP port the engine may try is taken.
    const quint16 first = peekTcpPort(); // the port makeForm takes next
    std::vector<TSocket> held;
    for (int p = first; p <= first + 20; ++p)
      held.push_back(TcpListen(quint16(p)));
    auto form = makeForm();
    for (TSocket& s : held)
      SockClose(s);
    QCOMPARE(Boxes.size(), 1);
    QCOMPARE(Boxes[0].Icon, QMessageBox::Critical);
    QVERIFY2(Boxes[0].Text.startsWith("Could not start networking: "), qPrintable(Boxes[0].Text));
    QVERIFY(Boxes[0].Text.endsWith("\r\nCheck the ports in Settings and restart the program."));
    QVERIFY(Boxes[0].Text.size() > int(strlen("Could not start networking: \r\nCheck the ports in "
                                              "Settings and restart the program.")));
    QCOMPARE(uitest::Part<QStatusBar>(form.get(), "StatusBar1")->currentMessage(),
             QString("Offline - networking not started"));
    // Still usable.
    form->miAboutClick();
    QCOMPARE(Boxes.size(), 2);
    QCOMPARE(Boxes[1].Caption, QString("About Velmora"));
    QVERIFY(Boxes[1].Text.startsWith("Velmora 1.0.3\r\n"));
    // The holder of the rights is named.
    QVERIFY(Boxes[1].Text.contains("\r\nCopyright 2026 The Velmora developers\r\n"));
    QVERIFY(Boxes[1].Text.endsWith(QString::fromStdString(
        "\r\nYour id: " + form->Settings().Id + "\r\nConfig: " + form->Settings().FileName)));
    // The licence texts beside the program (the Windows package) are named.
    const QString licences = QString::fromStdString(TUpdate::AppDir()) + "licenses/README.txt";
    QVERIFY(!QFile::exists(licences));
    QVERIFY(QDir().mkpath(QFileInfo(licences).path()));
    {
      QFile f(licences);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    form->miAboutClick();
    QFile::remove(licences);
    QDir().rmdir(QFileInfo(licences).path());
    QCOMPARE(Boxes.size(), 3);
    QVERIFY2(Boxes[2].Text.contains("\r\nLicences: " + licences + "\r\nYour id: "),
             qPrintable(Boxes[2].Text));
  }

  void closeHidesToTrayUntilQuit_data() {
    QTest::addColumn<bool>("toTray");
    QTest::addColumn<bool>("trayThere");
    QTest::addColumn<bool>("iconDrawn");
    QTest::newRow("to tray") << true << true << true;
    QTest::newRow("setting off") << false << true << true;
    // Nothing to come back from: the window is minimized, never hidden.
    QTest::newRow("to tray, desktop without tray") << true << false << true;
    // A tray entry whose picture cannot be drawn is not on screen.
    QTest::newRow("to tray, icon without picture") << true << true << false;
  }
  void closeHidesToTrayUntilQuit() {
    QFETCH(bool, toTray);
    QFETCH(bool, trayThere);
    QFETCH(bool, iconDrawn);
    Script.Tray = trayThere;
    auto form = makeForm("me", 0, true, toTray);
    if (!iconDrawn) {
      const QString broken = Tmp->path() + "/broken.svg";
      QFile f(broken);
      QVERIFY(f.open(QIODevice::WriteOnly) && f.write("not an image") > 0);
      f.close();
      uitest::Part<QSystemTrayIcon>(form.get(), "TrayIcon1")->setIcon(QIcon(broken));
    }
    QSignalSpy closed(form.get(), &TMainForm::Closed);
    form->close();
    QCOMPARE(closed.size(), toTray ? 0 : 1);
    if (toTray && !(trayThere && iconDrawn)) {
      QVERIFY(form->isVisible());
      QVERIFY(form->isMinimized());
    } else {
      QVERIFY(!form->isVisible());
    }
    QVERIFY(uitest::Part<QSystemTrayIcon>(form.get(), "TrayIcon1")->isVisible());
    if (!toTray) return;
    form->tmiShowClick();
    QVERIFY(form->isVisible() && !form->isMinimized());
    uitest::Part<QAction>(form.get(), "tmiQuit")->trigger();
    QCOMPARE(closed.size(), 1);
  }

  // Quitting closes every window: an open chat window must take the close
  // (refused, it stops the quit), while its own close only hides it.
  void quitLetsOpenChatWindowsClose_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("menu Quit") << "menu";
    QTest::newRow("Ctrl+Q in the chat window") << "ctrl+q";
    QTest::newRow("tray Quit") << "tray";
    QTest::newRow("title bar, no tray setting") << "close";
  }
  void quitLetsOpenChatWindowsClose() {
    QFETCH(QString, path);
    auto form = makeForm("me", 0, true, path != "close");
    TCliPeer ann(Tmp->path(), "ann");
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(ann.Id), Wait);
    TChatForm* chat = form->OpenChat(*form->Messenger().FindPeer(ann.Id), true);
    QVERIFY(QTest::qWaitForWindowExposed(chat));
    // Its own close, Escape and the title bar, only hide it.
    QTest::keyClick(chat->mmInput, Qt::Key_Escape);
    QVERIFY(!chat->isVisible());
    chat->show();
    QVERIFY(!chat->close());
    QVERIFY(!chat->isVisible());
    chat->show();
    QVERIFY(QTest::qWaitForWindowExposed(chat));

    QSignalSpy closed(form.get(), &TMainForm::Closed);
    if (path == "menu") {
      uitest::Part<QAction>(form.get(), "miQuit")->trigger();
    } else if (path == "ctrl+q") {
      // The chat window in front, as after a click into it.
      QApplication::setActiveWindow(chat);
      QTRY_VERIFY(chat->isActiveWindow());
      QTest::keyClick(chat->mmInput, Qt::Key_Q, Qt::ControlModifier);
    } else if (path == "tray") {
      uitest::Part<QAction>(form.get(), "tmiQuit")->trigger();
    } else {
      form->close();
    }
    QCOMPARE(closed.size(), 1);
    // What the toolkit does next on quit: close every window. None refuses.
    QVERIFY(chat->close());
  }

  void statusTextSurvivesMenuHover() {
    auto form = makeForm();
    const QString listening =
        QString("Listening on UDP %1 / TCP %2").arg(UdpPort).arg(form->Messenger().TcpPort());
    QCOMPARE(uitest::Part<QStatusBar>(form.get(), "StatusBar1")->currentMessage(), listening);
    // As a menu does for the item under the mouse: its empty tip.
    for (QAction* a :
         {uitest::Part<QAction>(form.get(), "miChat"), uitest::Part<QAction>(form.get(), "miQuit"),
          uitest::Part<QAction>(form.get(), "miAbout")})
      a->showStatusText(uitest::Part<QMenuBar>(form.get(), "MainMenu1"));
    QCOMPARE(uitest::Part<QStatusBar>(form.get(), "StatusBar1")->currentMessage(), listening);
    // A real tip is shown while hovered, then the text comes back.
    uitest::Part<QAction>(form.get(), "miAbout")->setStatusTip("About this program");
    uitest::Part<QAction>(form.get(), "miAbout")
        ->showStatusText(uitest::Part<QMenuBar>(form.get(), "MainMenu1"));
    QCOMPARE(uitest::Part<QStatusBar>(form.get(), "StatusBar1")->currentMessage(),
             QString("About this program"));
    uitest::Part<QAction>(form.get(), "miChat")
        ->showStatusText(uitest::Part<QMenuBar>(form.get(), "MainMenu1"));
    QCOMPARE(uitest::Part<QStatusBar>(form.get(), "StatusBar1")->currentMessage(), listening);
  }

  // The real question box: Escape and the title bar's close answer nothing
  // and the offer waits; only No declines. The sender's name and the file
  // name are shown as the plain text they are.
  // The real question box: it waits beside the windows without taking the
  // focus or blocking them, has no default button, and only a click or a
  // deliberate key in the box answers it; typing meant for another window,
  // Enter, Space and letters never do.
  void incomingFileQuestionAnswersOnlyByItsButtons() {
    FormTcp = takeTcpPort();
    writeSettings(Config, "me", 0, FormTcp, Downloads, true);
    TMainForm form({("--config=" + Config).toStdString()});
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    TCliPeer eve(Tmp->path(), "<u>eve");
    QTRY_VERIFY_WITH_TIMEOUT(form.Messenger().FindPeer(eve.Id), Wait);
    // Eve must know us too before she can offer anything.
    QVERIFY(!eve.WaitEvent([](const QJsonObject& e) {
                  return e["event"] == "peer-changed" && e["name"] == "me" && e["online"].toBool();
                })
                 .isEmpty());
    const QString me = QString::fromStdString(form.Settings().Id);
    const auto stateOf = [&](const QString& file) {
      for (int i = 0; i < form.Messenger().TransferCount(); ++i)
        if (QString::fromStdString(form.Messenger().Transfers(i).FileName) == file)
          return int(form.Messenger().Transfers(i).State);
      return -1;
    };
    const auto waitingBox = []() -> QMessageBox* {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) return b;
      return nullptr;
    };
    // Past the moments after the box came up or got the focus, in which
    // nothing answers it.
    const auto pastGuard = [] { QTest::qWait(1100); };
    const auto activate = [&](QMessageBox& b) {
      b.activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&b));
      pastGuard();
    };
    struct TWay {
      QString File;
      std::function<void(QMessageBox&)> Answer;
      int State;
    } ways[] = {
        {"<i>esc.txt",
         [&](QMessageBox& b) {
           activate(b);
           QTest::keyClick(&b, Qt::Key_Escape);
         },
         tsWaiting},
        {"close.txt", [](QMessageBox& b) { b.close(); }, tsWaiting},
        {"no.txt",
         [&](QMessageBox& b) {
           pastGuard();
           QTest::mouseClick(b.button(QMessageBox::No), Qt::LeftButton);
         },
         tsDeclined},
        {"typed.txt",
         [&](QMessageBox& b) {
           // Shown without taking the focus, and not modal: the other
           // windows keep working. Whichever window has the keys now (the
           // offscreen platform activates every window it shows, as some
           // window managers do), the sentence being typed and its Enter
           // answer nothing.
           QVERIFY(b.testAttribute(Qt::WA_ShowWithoutActivating));
           QVERIFY(!QApplication::activeModalWidget());
           QWidget* typing = QApplication::focusWidget();
           QVERIFY(typing);
           QTest::keyClicks(typing, "yes y ");
           QTest::keyClick(typing, Qt::Key_Return);
           QVERIFY(b.isVisible());
           // A click the moment it came up was meant for what was there.
           QTest::mouseClick(b.button(QMessageBox::Yes), Qt::LeftButton);
           QVERIFY(b.isVisible());
           // In the box too: keys in its first moment, then Enter, Space
           // and letters answer nothing.
           b.activateWindow();
           QVERIFY(QTest::qWaitForWindowActive(&b));
           QTest::keyClick(&b, Qt::Key_Y);
           QTest::keyClick(b.button(QMessageBox::Yes), Qt::Key_Space);
           pastGuard();
           for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Y})
             QTest::keyClick(&b, key);
           QTest::keyClick(&b, Qt::Key_Y, Qt::ShiftModifier);
           QTest::qWait(200);
           QVERIFY(b.isVisible());
           QCOMPARE(stateOf("typed.txt"), int(tsWaiting));
           QTest::mouseClick(b.button(QMessageBox::Yes), Qt::LeftButton);
         },
         tsCompleted},
        // Declined elsewhere (the transfers window) while the box waits:
        // the question no longer stands and goes by itself.
        {"elsewhere.txt",
         [&](QMessageBox&) {
           for (int i = 0; i < form.Messenger().TransferCount(); ++i)
             if (form.Messenger().Transfers(i).FileName == "elsewhere.txt")
               form.Messenger().DeclineTransfer(form.Messenger().Transfers(i));
         },
         tsDeclined},
    };
    for (const TWay& way : ways) {
      QFile f(eve.Dir + "/" + way.File);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("content");
      f.close();
      eve.Command("offer " + me + " " + eve.Dir + "/" + way.File);
      QTRY_VERIFY_WITH_TIMEOUT(waitingBox(), Wait);
      QMessageBox& b = *waitingBox();
      QCOMPARE(b.windowTitle(), QString("Incoming file"));
      QCOMPARE(b.textFormat(), Qt::PlainText);
      QVERIFY2(b.text().startsWith("<u>eve wants to send you \"" + way.File + "\""),
               qPrintable(b.text()));
      QVERIFY(!b.defaultButton());
      for (QAbstractButton* button : b.buttons())
        QVERIFY(!qobject_cast<QPushButton*>(button)->isDefault());
      way.Answer(b);
      QTRY_VERIFY_WITH_TIMEOUT(!waitingBox(), Wait);
      QTRY_COMPARE_WITH_TIMEOUT(stateOf(way.File), way.State, Wait);
      form.activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&form));
    }
    // The waiting offers never reached the sender as declined.
    QTest::qWait(300);
    QCOMPARE(stateOf("<i>esc.txt"), int(tsWaiting));
    QCOMPARE(stateOf("close.txt"), int(tsWaiting));
  }

  // While the question waits, the windows go on: a message arrives and is
  // shown, a second offer queues behind the first and is asked once that
  // one is answered.
  void offerQuestionWaitsBesideTheWindows() {
    Script.HoldQuestions = true;
    auto form = makeForm();
    TCliPeer eve(Tmp->path(), "eve");
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(eve.Id), Wait);
    QVERIFY(!eve.WaitEvent([](const QJsonObject& e) {
                  return e["event"] == "peer-changed" && e["name"] == "me" && e["online"].toBool();
                })
                 .isEmpty());
    const QString me = QString::fromStdString(form->Settings().Id);
    for (const char* name : {"one.txt", "two.txt"}) {
      QFile f(eve.Dir + "/" + name);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(name);
    }
    eve.Command("offer " + me + " " + eve.Dir + "/one.txt");
    QTRY_COMPARE_WITH_TIMEOUT(Script.Held.size(), size_t(1), Wait);
    eve.Command("offer " + me + " " + eve.Dir + "/two.txt");
    QTRY_COMPARE_WITH_TIMEOUT(form->PendingOffers().size(), size_t(1), Wait);
    eve.Command("send " + me + " still there?");
    QTRY_VERIFY_WITH_TIMEOUT(history(form->FindChat(eve.Id)).contains("still there?"), Wait);
    QCOMPARE(Script.Held.size(), size_t(1));
    QVERIFY(Boxes.empty()); // held, not answered at once
    QVERIFY(Script.BoxTexts().last().startsWith("eve wants to send you \"one.txt\""));

    QVERIFY(Script.AnswerHeld(QMessageBox::No));
    QTRY_COMPARE_WITH_TIMEOUT(Script.Held.size(), size_t(1), Wait);
    QVERIFY(Script.BoxTexts().last().startsWith("eve wants to send you \"two.txt\""));
    QVERIFY(form->PendingOffers().empty());
    QVERIFY(Script.AnswerHeld(QMessageBox::Yes));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(Downloads + "/two.txt"), Wait);
    Script.HoldQuestions = false;
  }

  void messageOpensOrFillsChat_data() {
    QTest::addColumn<bool>("popup");
    QTest::newRow("popup on") << true;
    QTest::newRow("popup off") << false;
  }
  void messageOpensOrFillsChat() {
    QFETCH(bool, popup);
    auto form = makeForm("me", 0, popup);
    TCliPeer bob(Tmp->path(), "bob");
    QTRY_COMPARE_WITH_TIMEOUT(uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItemCount(),
                              1, Wait);
    const QString me = QString::fromStdString(form->Settings().Id);
    const auto send = [&](const QString& text) {
      form->LastNoticeTitle.clear();
      form->LastNoticeText.clear();
      bob.Command("send " + me + " " + text);
    };

    send("hello there");
    QTRY_VERIFY_WITH_TIMEOUT(form->FindChat(bob.Id), Wait);
    TChatForm* chat = form->FindChat(bob.Id);
    QTRY_VERIFY_WITH_TIMEOUT(history(chat).contains("hello there"), Wait);
    QCOMPARE(chat->isVisible(), popup);

    // A closed (hidden) window gets the next line; it opens only with popup.
    // (The offscreen platform activates every window it shows, so the
    // balloon is checked where the window stays hidden.)
    chat->hide();
    const QString longText(300, 'x');
    send(longText);
    QTRY_VERIFY_WITH_TIMEOUT(history(chat).contains(longText), Wait);
    QCOMPARE(form->ChatWindows().size(), size_t(1));
    QCOMPARE(chat->isVisible(), popup);
    if (!popup) {
      QVERIFY(chat->Unread());
      QCOMPARE(form->LastNoticeTitle, QString("Message from bob"));
      QCOMPARE(form->LastNoticeText, QString(200, 'x'));
    }

    // An open window in the background: unread mark and balloon.
    form->OpenChat(*form->Messenger().FindPeer(bob.Id), true);
    form->activateWindow();
    QTRY_VERIFY(form->isActiveWindow());
    QVERIFY(!chat->isActiveWindow());
    send("are you there?");
    QTRY_VERIFY_WITH_TIMEOUT(history(chat).contains("are you there?"), Wait);
    QVERIFY(chat->Unread());
    QCOMPARE(form->LastNoticeTitle, QString("Message from bob"));
    QCOMPARE(form->LastNoticeText, QString("are you there?"));

    // The active chat window: neither.
    chat->activateWindow();
    QTRY_VERIFY(chat->isActiveWindow());
    QVERIFY(!chat->Unread());
    send("good");
    QTRY_VERIFY_WITH_TIMEOUT(history(chat).contains("good"), Wait);
    QVERIFY(!chat->Unread());
    QVERIFY(form->LastNoticeTitle.isEmpty());
  }

  void renameAndStatusNotices() {
    auto form = makeForm();
    TCliPeer ann(Tmp->path(), "Ann");
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(ann.Id), Wait);
    TChatForm* chat = form->OpenChat(*form->Messenger().FindPeer(ann.Id), true);
    QCOMPARE(form->OpenChat(*form->Messenger().FindPeer(ann.Id), false), chat);

    ann.Command("name Anna");
    QTRY_VERIFY_WITH_TIMEOUT(history(chat).contains("Ann is now known as Anna"), Wait);
    ann.Command("status 2");
    QTRY_VERIFY_WITH_TIMEOUT(history(chat).contains("Anna is now busy"), Wait);
    QTRY_COMPARE_WITH_TIMEOUT(
        uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItem(0)->text(1), QString("Busy"),
        Wait);
    ann.Command("quit");
    QTRY_VERIFY_WITH_TIMEOUT(history(chat).contains("Anna is now offline"), Wait);
  }

  void changeName() {
    auto form = makeForm("me");
    TCliPeer dan(Tmp->path(), "dan");
    QTRY_COMPARE_WITH_TIMEOUT(uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItemCount(),
                              1, Wait);
    const std::string me = form->Settings().Id;

    // Blanks around the name go; the peer hears the new name.
    int mark = dan.Mark();
    Script.TextAnswers.push_back(QString("  \tCarol \r\n"));
    uitest::Part<QAction>(form.get(), "miChangeName")->trigger();
    {
      const auto asked = Script.Of(TScriptedPrompts::pkAskText);
      QCOMPARE(asked.size(), size_t(1));
      QCOMPARE(asked[0].Caption, QString("Change Name"));
      QCOMPARE(asked[0].Text, QString("Your name as other users see it:"));
      QCOMPARE(asked[0].Value, QString("me")); // starts at the current name
    }
    QCOMPARE(form->Settings().Name, std::string("Carol"));
    QCOMPARE(uitest::Part<QLabel>(form.get(), "lblName")->text(), QString("Carol"));
    QCOMPARE(uitest::Part<QSystemTrayIcon>(form.get(), "TrayIcon1")->toolTip(),
             QString("Velmora - Carol (Available)"));
    QVERIFY(!dan.WaitEvent(
                    [&](const QJsonObject& e) {
                      return e["event"] == "peer-changed" && e["name"] == "Carol";
                    },
                    mark)
                 .isEmpty());
    {
      TVLSettings saved(Config.toStdString());
      saved.Load();
      QCOMPARE(saved.Name, std::string("Carol"));
    }

    // Too long: cut to 64 bytes.
    Script.TextAnswers.push_back(QString(80, 'n'));
    form->miChangeNameClick();
    QCOMPARE(form->Settings().Name, std::string(64, 'n'));

    // Empty (after trimming) and cancelled change nothing.
    Script.TextAnswers.push_back(QString("   "));
    form->miChangeNameClick();
    QCOMPARE(Boxes.size(), 1);
    QCOMPARE(Boxes[0].Text, QString("The name cannot be empty."));
    QCOMPARE(Boxes[0].Icon, QMessageBox::Warning);
    Script.TextAnswers.push_back(std::nullopt); // cancelled
    form->miChangeNameClick();
    QCOMPARE(form->Settings().Name, std::string(64, 'n'));
  }

  void sendFailureBecomesNotice() {
    auto form = makeForm();
    const std::string ghost = "00000000-0000-4000-8000-00000000dead";
    announceDeadPeer(*form, ghost, "ghost");
    QCOMPARE(rowNames(uitest::Part<QTreeWidget>(form.get(), "lvUsers")), QStringList({"ghost"}));

    // No chat window: the status bar says it.
    form->Messenger().SendText(ghost, "anyone?", false);
    QTRY_VERIFY_WITH_TIMEOUT(uitest::Part<QStatusBar>(form.get(), "StatusBar1")
                                 ->currentMessage()
                                 .startsWith("Message could not be delivered"),
                             Wait);

    // With a chat window: a notice there.
    TChatForm* chat = form->OpenChat(*form->Messenger().FindPeer(ghost), true);
    const int before = history(chat).count("Message could not be delivered");
    form->Messenger().SendText(ghost, "still there?", false);
    QTRY_COMPARE_WITH_TIMEOUT(history(chat).count("Message could not be delivered"), before + 1,
                              Wait);

    // A file for a user who is not online is refused with a warning.
    const QString file = Tmp->path() + "/note.txt";
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("note");
    f.close();
    depart(*form, ghost);
    form->SendFileTo(nullptr, ghost, file.toStdString());
    form->SendFileTo(nullptr, "no-such-peer", file.toStdString());
    QCOMPARE(Boxes.size(), 2);
    for (const TBoxCall& b : Boxes)
      QCOMPARE(b.Text, QString("This user is offline."));
    QCOMPARE(form->Messenger().TransferCount(), 0);
  }

  void offersAreAskedOnceInOrder() {
    auto form = makeForm();
    TCliPeer eve(Tmp->path(), "eve");
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(eve.Id), Wait);
    const QString me = QString::fromStdString(form->Settings().Id);
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      QFile f(eve.Dir + "/" + name);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(name) + " content");
    }
    // The second offer is pending while the first question is open.
    const auto waitSecond = [&] {
      return QTest::qWaitFor([&] { return form->PendingOffers().size() == 1; }, Wait);
    };
    QStringList asked;
    const auto fileOf = [](const QString& text) { return text.section('"', 1, 1); };

    // Phase 1: both asked in arrival order; the first accepted, the second declined.
    Answer = [&](const TBoxCall& b) {
      asked << fileOf(b.Text);
      if (asked.size() == 1) {
        waitSecond();
        return QMessageBox::Yes;
      }
      return QMessageBox::No;
    };
    eve.Command("offer " + me + " " + eve.Dir + "/a.txt");
    eve.Command("offer " + me + " " + eve.Dir + "/b.txt");
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, Wait);
    TChatForm* chat = form->FindChat(eve.Id);
    QVERIFY(chat);
    const QString h = history(chat);
    const QString firstOffered =
        h.indexOf("offers file \"a.txt\"") < h.indexOf("offers file \"b.txt\"") ? "a.txt" : "b.txt";
    const QString secondOffered = firstOffered == "a.txt" ? "b.txt" : "a.txt";
    QCOMPARE(asked, QStringList({firstOffered, secondOffered}));
    QVERIFY(Boxes[0].Text.startsWith("eve wants to send you \"" + firstOffered + "\" ("));
    QVERIFY(Boxes[0].Text.endsWith(").\r\n\r\nAccept and save it to " + Downloads + "?"));

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(Downloads + "/" + firstOffered), Wait);
    QTRY_VERIFY_WITH_TIMEOUT(history(chat).contains("File \"" + secondOffered + "\" was declined"),
                             Wait);
    QTRY_VERIFY_WITH_TIMEOUT(history(chat).contains("File \"" + firstOffered +
                                                    "\" received, saved as " + Downloads + "/" +
                                                    firstOffered),
                             Wait);
    QCOMPARE(form->LastNoticeTitle, QString("File received"));

    // Phase 2: the second offer is answered elsewhere before its question
    // comes up, so it is never asked.
    asked.clear();
    Answer = [&](const TBoxCall& b) {
      asked << fileOf(b.Text);
      if (waitSecond()) {
        TTransfer* other = form->Messenger().FindTransfer(form->PendingOffers().front());
        if (other) form->Messenger().DeclineTransfer(*other);
      }
      return QMessageBox::No;
    };
    eve.Command("offer " + me + " " + eve.Dir + "/c.txt");
    eve.Command("offer " + me + " " + eve.Dir + "/d.txt");
    QTRY_COMPARE_WITH_TIMEOUT(history(chat).count("was declined"), 3, Wait);
    QTest::qWait(300);
    QCOMPARE(asked.size(), 1);
    QVERIFY(form->PendingOffers().empty());

    // Each outcome was reported once, however often the engine reported it.
    QTest::qWait(500);
    const QString done = history(chat);
    for (const QString f : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      const int lines =
          done.count("File \"" + f + "\" was declined") + done.count("File \"" + f + "\" received");
      QCOMPARE(lines, 1);
    }
  }

  void broadcastReachesCheckedUsersAndOpenChats() {
    auto form = makeForm();
    form->miBroadcastClick();
    QCOMPARE(Boxes.size(), 1);
    QCOMPARE(Boxes[0].Text, QString("Nobody else is online right now."));

    TCliPeer eve(Tmp->path(), "eve");
    TCliPeer bob(Tmp->path(), "bob");
    QTRY_COMPARE_WITH_TIMEOUT(form->Messenger().OnlineCount(), 2, Wait);
    form->OpenChat(*form->Messenger().FindPeer(eve.Id), false);
    onModal<TBroadcastForm>([](TBroadcastForm& d) {
      d.mmText->setPlainText("Lunch at noon \r\n\t");
      d.btnSendClick();
    });
    form->miBroadcastClick();
    for (TCliPeer* p : {&eve, &bob}) {
      const QJsonObject m =
          p->WaitEvent([](const QJsonObject& e) { return e["event"] == "message"; });
      QCOMPARE(m["text"].toString(), QString("Lunch at noon"));
      QCOMPARE(m["bcast"].toBool(), true);
    }
    // The line shows in the chat window that was open, from us, marked;
    // no window is opened for bob.
    QVERIFY(history(form->FindChat(eve.Id)).contains("[Broadcast] "));
    QVERIFY(history(form->FindChat(eve.Id)).contains("Lunch at noon"));
    QVERIFY(!form->FindChat(bob.Id));
  }

  void settingsAnnounceNameAndRestartRelay() {
    auto form = makeForm();
    TCliPeer eve(Tmp->path(), "eve");
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(eve.Id), Wait);
    QVERIFY(form->Messenger().RelayStatus().empty());

    // Cancelled: nothing changes.
    onModal<TSettingsForm>([](TSettingsForm& d) {
      d.edName->setText("somebody else");
      d.reject();
    });
    form->miSettingsClick();
    QCOMPARE(uitest::Part<QLabel>(form.get(), "lblName")->text(), QString("me"));

    // A new name is shown and announced; turning the relay on starts it.
    const int mark = eve.Mark();
    onModal<TSettingsForm>([](TSettingsForm& d) {
      d.edName->setText("  Maria  ");
      d.cbWan->setChecked(true);
      d.edWanServer->setText("https://127.0.0.1:9/velnet/");
      d.btnOKClick();
    });
    form->miSettingsClick();
    QCOMPARE(uitest::Part<QLabel>(form.get(), "lblName")->text(), QString("Maria"));
    const QJsonObject changed = eve.WaitEvent(
        [](const QJsonObject& e) { return e["event"] == "peer-changed" && e["name"] == "Maria"; },
        mark);
    QVERIFY(!changed.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!form->Messenger().RelayStatus().empty(), Wait);
    QTRY_VERIFY_WITH_TIMEOUT(uitest::Part<QStatusBar>(form.get(), "StatusBar1")
                                 ->currentMessage()
                                 .contains(" | Internet relay: "),
                             Wait);
  }

  void transfersWindowFollowsOffers() {
    auto form = makeForm();
    TCliPeer eve(Tmp->path(), "eve", {"--accept-files"});
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(eve.Id), Wait);
    QVERIFY(!form->MadeTransfersWindow()); // made on first need only

    // Sending shows the window with the new row selected, and the row
    // follows the transfer to its end.
    const QString file = Tmp->path() + "/report.txt";
    {
      QFile f(file);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(200000, 'x'));
    }
    form->SendFileTo(nullptr, eve.Id, file.toStdString());
    TTransfersForm* tw = form->MadeTransfersWindow();
    QVERIFY(tw);
    QVERIFY(tw->isVisible());
    TTransfer* sent = tw->SelectedTransfer();
    QVERIFY(sent);
    QCOMPARE(QString::fromStdString(sent->FileName), QString("report.txt"));
    QTreeWidgetItem* row = tw->FindRow(sent);
    QVERIFY(row);
    QTRY_COMPARE_WITH_TIMEOUT(row->text(4), QString("Completed"), Wait);

    // An offer brings the hidden window back with the offer selected.
    tw->hide();
    Answer = [](const TBoxCall&) { return QMessageBox::NoButton; }; // leave it waiting
    const QString me = QString::fromStdString(form->Settings().Id);
    {
      QFile f(eve.Dir + "/notes.txt");
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("notes");
    }
    eve.Command("offer " + me + " " + eve.Dir + "/notes.txt");
    QTRY_VERIFY_WITH_TIMEOUT(tw->isVisible(), Wait);
    TTransfer* offered = tw->SelectedTransfer();
    QVERIFY(offered);
    QCOMPARE(QString::fromStdString(offered->FileName), QString("notes.txt"));
    QCOMPARE(tw->FindRow(offered)->text(4), QString("Awaiting your answer"));
    QCOMPARE(tw->lvTransfers->topLevelItemCount(), 2);
  }

  // "Send File..." asks for files only with a user selected and offers each
  // chosen file to that user.
  void sendFileMenuOffersTheChosenFiles() {
    auto form = makeForm();
    TCliPeer eve(Tmp->path(), "eve");
    QTRY_COMPARE_WITH_TIMEOUT(uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItemCount(),
                              1, Wait);
    const QString a = Tmp->path() + "/a.txt", b = Tmp->path() + "/b.txt";
    for (const QString& name : {a, b}) {
      QFile f(name);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("x");
    }
    Script.FileAnswers = {{a, b}};
    uitest::Part<QAction>(form.get(), "miSendFile")->trigger(); // nobody selected: nothing asked
    QVERIFY(Script.Of(TScriptedPrompts::pkOpenFiles).empty());

    QTreeWidgetItem* row = uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItem(0);
    uitest::Part<QTreeWidget>(form.get(), "lvUsers")->setCurrentItem(row);
    row->setSelected(true);
    uitest::Part<QAction>(form.get(), "pmiSendFile")->trigger();
    const auto asked = Script.Of(TScriptedPrompts::pkOpenFiles);
    QCOMPARE(asked.size(), size_t(1));
    QCOMPARE(asked[0].Caption, QString("Choose a file to send"));
    QCOMPARE(asked[0].Owner, static_cast<QWidget*>(form.get()));
    const QString chat = history(form->FindChat(eve.Id));
    QVERIFY2(chat.contains("*** Offering file \"a.txt\" (") &&
                 chat.contains("*** Offering file \"b.txt\" ("),
             qPrintable(chat));
    QCOMPARE(form->MadeTransfersWindow()->lvTransfers->topLevelItemCount(), 2);
  }

  // The same folder path from the main window's menu and from a chat
  // window's file menu.
  void folderIsPackedOfferedAndItsZipRemoved_data() {
    QTest::addColumn<bool>("fromChat");
    QTest::newRow("Messenger menu") << false;
    QTest::newRow("chat window") << true;
  }
  void folderIsPackedOfferedAndItsZipRemoved() {
    QFETCH(bool, fromChat);
    auto form = makeForm();
    TCliPeer eve(Tmp->path(), "eve", {"--accept-files"});
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(eve.Id), Wait);
    const QString folder = Tmp->path() + "/Holiday";
    QVERIFY(QDir().mkpath(folder + "/day 1"));
    QVERIFY(QDir().mkpath(folder + "/empty"));
    {
      QFile f(folder + "/day 1/notes.txt");
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(100000, 'n'));
    }
    // Chosen through a menu's folder choice.
    QTRY_VERIFY_WITH_TIMEOUT(
        uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItemCount() == 1, Wait);
    uitest::Part<QTreeWidget>(form.get(), "lvUsers")
        ->setCurrentItem(uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItem(0));
    Script.FolderAnswers.push_back(folder);
    if (fromChat) {
      form->miChatClick();
      QVERIFY(form->FindChat(eve.Id));
      form->FindChat(eve.Id)->pmiSendFolder->trigger();
    } else {
      uitest::Part<QAction>(form.get(), "miSendFolder")->trigger();
    }
    QCOMPARE(Script.Of(TScriptedPrompts::pkPickFolder).size(), size_t(1));
    TChatForm* chat = form->FindChat(eve.Id);
    QVERIFY(chat);
    QVERIFY(chat->mmHistory->toPlainText().contains("Packing folder \"Holiday\"..."));
    // Packed aside, then offered as one file.
    QTRY_VERIFY_WITH_TIMEOUT(
        form->MadeTransfersWindow() && form->MadeTransfersWindow()->SelectedTransfer(), Wait);
    TTransfer* sent = form->MadeTransfersWindow()->SelectedTransfer();
    QCOMPARE(QString::fromStdString(sent->FileName), QString("Holiday.zip"));
    const QString zip = QString::fromStdString(sent->LocalPath);
    QTRY_COMPARE_WITH_TIMEOUT(form->MadeTransfersWindow()->FindRow(sent)->text(4),
                              QString("Completed"), Wait);
    QVERIFY(!QFile::exists(zip));
    QCOMPARE(form->FolderSender().Tracked(), size_t(0));
    const QJsonObject got = eve.WaitEvent([](const QJsonObject& e) {
      return e["event"] == "transfer" && e["state"].toInt() == tsCompleted;
    });
    QVERIFY(got["sent_folder"].toBool());
  }

  // A folder send that broke for a lost connection keeps its ZIP for the
  // retry, and the retry's completion removes it.
  void brokenFolderSendKeepsItsZipForTheRetry() {
    auto form = makeForm();
    TCliPeer eve(Tmp->path(), "eve");
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(eve.Id), Wait);
    const QString folder = Tmp->path() + "/Trip";
    QVERIFY(QDir().mkpath(folder));
    {
      QFile f(folder + "/map.txt");
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(5000, 'm'));
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItemCount() == 1, Wait);
    uitest::Part<QTreeWidget>(form.get(), "lvUsers")
        ->setCurrentItem(uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItem(0));
    Script.FolderAnswers.push_back(folder);
    uitest::Part<QAction>(form.get(), "miSendFolder")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(
        form->MadeTransfersWindow() && form->MadeTransfersWindow()->SelectedTransfer(), Wait);
    const std::string first = form->MadeTransfersWindow()->SelectedTransfer()->Id;
    const QString zip = QString::fromStdString(form->Messenger().FindTransfer(first)->LocalPath);
    eve.WaitEvent([](const QJsonObject& e) { return e["event"] == "file-offer"; });

    // The connection breaks: lost, to be retried, so the ZIP stays.
    TVLEvent lost;
    lost.Kind = ekFailed;
    lost.TransferId = first;
    lost.Text = "Connection lost (receiver cancelled?)";
    form->Messenger().PostEvent(std::move(lost));
    QTRY_COMPARE_WITH_TIMEOUT(form->Messenger().FindTransfer(first)->State, tsFailed, Wait);
    QVERIFY(QFile::exists(zip));
    QCOMPARE(form->FolderSender().Tracked(), size_t(1));

    // Retried from the window: offered from the same ZIP, which goes once
    // the re-offer has completed.
    const int mark = eve.Mark();
    form->MadeTransfersWindow()->SelectTransfer(*form->Messenger().FindTransfer(first));
    form->MadeTransfersWindow()->btnRetryClick();
    QVERIFY(Script.BoxTexts().isEmpty());
    const TTransfer* again = form->MadeTransfersWindow()->SelectedTransfer();
    QVERIFY(again && again->Id != first);
    QCOMPARE(again->Chain, first);
    QCOMPARE(QString::fromStdString(again->LocalPath), zip);
    const std::string againId = again->Id;
    const QJsonObject offer =
        eve.WaitEvent([](const QJsonObject& e) { return e["event"] == "file-offer"; }, mark);
    QCOMPARE(offer["fid"].toString().toStdString(), againId);
    QVERIFY(QFile::exists(zip));
    eve.Command("accept " + offer["fid"].toString());
    QTRY_COMPARE_WITH_TIMEOUT(form->Messenger().FindTransfer(againId)->State, tsCompleted, Wait);
    QVERIFY(!QFile::exists(zip));
    QCOMPARE(form->FolderSender().Tracked(), size_t(0));
  }

  void receivedPictureOpensViewer() {
    auto form = makeForm();
    TCliPeer eve(Tmp->path(), "eve");
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(eve.Id), Wait);
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QVERIFY(picture.save(eve.Dir + "/pic.png"));
    Answer = [](const TBoxCall&) { return QMessageBox::Yes; };
    const QString me = QString::fromStdString(form->Settings().Id);
    eve.Command("offer " + me + " " + eve.Dir + "/pic.png");
    const auto viewer = [] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == "Image from eve - pic.png") return w;
      return static_cast<QWidget*>(nullptr);
    };
    QTRY_VERIFY_WITH_TIMEOUT(viewer(), Wait);
    // A window of its own (task-bar button), not a dialog of the program.
    QCOMPARE(viewer()->windowType(), Qt::Window);
    QCOMPARE(form->LastNoticeTitle, QString("File received"));
    viewer()->close();
  }

  void firewallWarningShowsAndHides() {
    auto form = makeForm();
    QVERIFY(!uitest::Part<QWidget>(form.get(), "pnlWarn")->isVisibleTo(form.get()));

    // Someone reports that our port is closed.
    const auto report = [&](const std::string& name) {
      return proto::BuildReach(proto::TSender{"11111111-1111-4111-8111-111111111111", name},
                               form->Settings().Id, form->Messenger().TcpPort());
    };
    form->Messenger().HandleDatagram(report("frank"), "10.99.0.1");
    QVERIFY(uitest::Part<QWidget>(form.get(), "pnlWarn")->isVisibleTo(form.get()));
    QCOMPARE(uitest::Part<QLabel>(form.get(), "lblWarn")->text(),
             QString("Your firewall is blocking incoming messages: frank could not connect "
                     "to TCP port %1.")
                 .arg(form->Messenger().TcpPort()));
    QCOMPARE(form->LastNoticeTitle, QString("Firewall"));
    QCOMPARE(form->LastNoticeText, uitest::Part<QLabel>(form.get(), "lblWarn")->text());

    // A second report while the warning shows changes the text, not the
    // balloon. The name comes from an unauthenticated datagram: plain text.
    form->LastNoticeTitle.clear();
    form->Messenger().HandleDatagram(report("<font size=7 color=green>grace</font>"), "10.99.0.1");
    QVERIFY(uitest::Part<QLabel>(form.get(), "lblWarn")
                ->text()
                .contains("<font size=7 color=green>grace</font>"));
    QCOMPARE(uitest::Part<QLabel>(form.get(), "lblWarn")->textFormat(), Qt::PlainText);
    QVERIFY(form->LastNoticeTitle.isEmpty());

    // A new check forgets the report.
    uitest::Part<QAction>(form.get(), "miCheckConnections")->trigger();
    QVERIFY(!uitest::Part<QWidget>(form.get(), "pnlWarn")->isVisibleTo(form.get()));
    QVERIFY(uitest::Part<QLabel>(form.get(), "lblWarn")->text().isEmpty());

    // Peers whose ports are closed.
    announceDeadPeer(*form, "22222222-2222-4222-8222-222222222222", "p1");
    QTRY_COMPARE_WITH_TIMEOUT(
        uitest::Part<QLabel>(form.get(), "lblWarn")->text(),
        QString("Cannot connect to 1 user: a firewall on that computer is blocking Velmora."),
        Wait);
    QVERIFY(uitest::Part<QWidget>(form.get(), "pnlWarn")->isVisibleTo(form.get()));
    QCOMPARE(uitest::Part<QTreeWidget>(form.get(), "lvUsers")->topLevelItem(0)->text(4),
             QString("Blocked"));
    announceDeadPeer(*form, "33333333-3333-4333-8333-333333333333", "p2");
    QTRY_COMPARE_WITH_TIMEOUT(
        uitest::Part<QLabel>(form.get(), "lblWarn")->text(),
        QString("Cannot connect to 2 users: firewalls on those computers are blocking Velmora."),
        Wait);
    depart(*form, "22222222-2222-4222-8222-222222222222");
    depart(*form, "33333333-3333-4333-8333-333333333333");
    QVERIFY(!uitest::Part<QWidget>(form.get(), "pnlWarn")->isVisibleTo(form.get()));
  }

  // Ctrl+F in the main window searches every history: hits with the peer's
  // name (its id when the peer is not around), time and text, newest first;
  // choosing one opens that chat at the line.
  void historySearchOpensChatAtHit() {
    auto form = makeForm();
    const std::string carol = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string gone = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    announceDeadPeer(*form, carol, "Carol");
    const std::string dir = form->Settings().HistoryDir();
    AppendHistory(dir, carol, "[2026-12-01 10:05] Carol: lunch at noon?");
    AppendHistory(dir, carol, "[2026-12-01 10:06] me: sure");
    AppendHistory(dir, gone, "[2026-11-30 09:00] Dan: no LUNCH today");
    AppendHistory(dir, gone, "        second line about lunch");

    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(form->MadeSearchWindow() && form->MadeSearchWindow()->isVisible());
    TSearchForm& w = *form->MadeSearchWindow();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.edSearch));
    QTest::keyClicks(w.edSearch, "lunch");
    QTest::keyClick(w.edSearch, Qt::Key_Return);
    QCOMPARE(w.lvHits->topLevelItemCount(), 3);
    QStringList rows;
    for (int i = 0; i < 3; ++i) {
      const QTreeWidgetItem* r = w.lvHits->topLevelItem(i);
      rows << r->text(0) + " | " + r->text(1) + " | " + r->text(2);
    }
    QCOMPARE(rows,
             QStringList({"Carol | 2026-12-01 10:05 | Carol: lunch at noon?",
                          qs(gone) + " | 2026-11-30 09:00 | Dan: no LUNCH today",
                          qs(gone) + " | 2026-11-30 09:00 |         second line about lunch"}));
    QCOMPARE(w.lblResult->text(), QString("3 line(s) found"));

    // Enter on a row opens the chat at the hit, also for a peer not around.
    for (int i : {0, 2}) {
      w.lvHits->setCurrentItem(w.lvHits->topLevelItem(i));
      QTest::keyClick(w.lvHits, Qt::Key_Return);
      TChatForm* chat = form->FindChat(i == 0 ? carol : gone);
      QVERIFY(chat && chat->isVisible());
      QCOMPARE(chat->mmHistory->textCursor().selectedText(),
               i == 0 ? QString("[2026-12-01 10:05] Carol: lunch at noon?")
                      : QString("        second line about lunch"));
    }

    w.edSearch->setText("nothing like it");
    QCOMPARE(w.Search(), 0);
    QCOMPARE(w.lblResult->text(), QString("Not found"));
    QVERIFY(!w.btnOpen->isEnabled());
  }

  // --minimized (the start at login): only the tray icon where there is a
  // tray, a minimized window where there is none; "show" brings it back.
  void startMinimized_data() {
    QTest::addColumn<bool>("tray");
    QTest::newRow("tray") << true;
    QTest::newRow("no tray") << false;
  }
  void startMinimized() {
    QFETCH(bool, tray);
    FormTcp = takeTcpPort();
    writeSettings(Config, "me", 0, FormTcp, Downloads, true, false);
    const bool before = Script.Tray;
    Script.Tray = tray;
    TMainForm form({("--config=" + Config).toStdString()}, prompts());
    form.StartMinimized();
    if (tray) {
      QVERIFY(!form.isVisible());
    } else {
      QVERIFY(form.isVisible());
      QTRY_VERIFY(form.isMinimized());
    }
    form.tmiShowClick();
    QVERIFY(form.isVisible());
    QVERIFY(!form.isMinimized());
    Script.Tray = before;
  }

  // Quitting while a transfer runs asks first, naming it and what will
  // resume; No keeps the program running, Yes quits.
  void quitAsksWhileTransfersRun() {
    auto form = makeForm();
    const std::string bob = "0f8fad5b-d9cb-469f-a165-70867728950e";
    announceDeadPeer(*form, bob, "Bob");
    const std::string fid = NewId();
    form->Messenger().HandleMessage(
        proto::BuildFileOffer(proto::TSender{bob, "Bob"}, fid, "big.iso", 1000000), "127.0.0.1",
        false);
    TTransfer* t = form->Messenger().FindTransfer(fid);
    QVERIFY(t);
    TVLEvent e;
    e.Kind = ekProgress;
    e.TransferId = fid;
    e.Bytes = 1000;
    form->Messenger().PostEvent(std::move(e));
    form->Messenger().ProcessEvents();
    QCOMPARE(form->Messenger().FindTransfer(fid)->State, tsActive);

    QSignalSpy closed(form.get(), &TMainForm::Closed);
    Boxes.clear();
    Answer = [](const TBoxCall&) { return QMessageBox::No; };
    uitest::Part<QAction>(form.get(), "miQuit")->trigger();
    QCOMPARE(closed.size(), 0);
    QVERIFY(form->isVisible());
    QCOMPARE(Boxes.size(), 1);
    QCOMPARE(Boxes[0].Caption, QString("Quit Velmora"));
    QVERIFY2(Boxes[0].Text.startsWith("1 transfer(s) are running:\n\n\"big.iso\" from Bob\n"),
             qPrintable(Boxes[0].Text));
    QVERIFY2(Boxes[0].Text.contains("keep what has arrived and continue from there"),
             qPrintable(Boxes[0].Text));
    // The form still quits later; asked again.
    Answer = [](const TBoxCall&) { return QMessageBox::Yes; };
    uitest::Part<QAction>(form.get(), "miQuit")->trigger();
    QCOMPARE(Boxes.size(), 2);
    QCOMPARE(closed.size(), 1);
    Answer = nullptr;
  }
};

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
