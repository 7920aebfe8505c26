// Desktop notices: a stand-in notification service on a private session bus
// (a dbus-daemon of the test's own), the main window's notices routed to it
// or to the tray balloon, and clicks that open what a notice is about. The
// window's engine runs inside a private network namespace beside a
// velmora-cli peer.

#include "core/vlcore.h"
#include "storage/vlsettings.h"
#include "tests/ui/formparts.h"
#include "tests/ui/scriptedprompts.h"
#include "tests/ui/uitest.h"
#include "ui/uchat.h"
#include "ui/umain.h"
#include "ui/unotify.h"
#include "ui/utransfers.h"
#include "update/vlupdate.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QVariantMap>

#include <memory>

using namespace uitest;

namespace {

struct TNotice {
  QString App, Icon, Summary, Body;
  uint Replaces = 0;
  QStringList Actions;
  QVariantMap Hints;
  uint Id = 0;
};

// What a desktop's notification service offers, recording every notice.
class TFakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
  QList<TNotice> Notices;
  QStringList Caps{"body", "body-markup", "actions"};

public slots:
  QStringList GetCapabilities() { return Caps; }
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int /*timeout*/) {
    TNotice n{app, icon, summary, body, replaces, actions, hints, replaces ? replaces : ++LastId};
    Notices.push_back(n);
    return n.Id;
  }
  void CloseNotification(uint id) { emit NotificationClosed(id, 3); }

signals:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

private:
  uint LastId = 0;
};

} // namespace

class TestNotify : public QObject {
  Q_OBJECT

  QProcess Bus;
  QTemporaryDir BusDir;
  QString Address;
  TFakeNotifications Fake;
  // A service that shows bodies as plain text, on a connection of its own.
  TFakeNotifications Plain;
  std::unique_ptr<QTemporaryDir> Tmp;
  QString Config;
  // Never replaced: windows a form left behind keep it. The incoming-file
  // question is left unanswered (no box answers queued): the offer waits.
  TScriptedPrompts Script;

  QDBusConnection fakeBus() { return QDBusConnection(QStringLiteral("fake")); }
  QDBusConnection plainBus() { return QDBusConnection(QStringLiteral("plain")); }

  std::unique_ptr<TMainForm> makeForm() {
    writeSettings(Config, "me", 0, takeTcpPort(), Tmp->path() + "/downloads", false);
    auto form = std::make_unique<TMainForm>(
        std::vector<std::string>{("--config=" + Config).toStdString()}, &Script);
    form->show();
    return form;
  }

private slots:
  void initTestCase() {
    Script.Tray = QSystemTrayIcon::isSystemTrayAvailable();
    if (qgetenv("VLNS") != "1") QSKIP("needs a private network namespace (tests/support/vlns run)");
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
      QSKIP("dbus-daemon is missing (scripts/setup.sh installs it)");
    TUpdate::MarkChecked();
    // A bus of our own, without service activation: nothing of the
    // machine's answers on it.
    const QString conf = BusDir.filePath("bus.conf");
    QFile f(conf);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                           "<auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                .arg(BusDir.path())
                .toUtf8());
    f.close();
    Bus.start("dbus-daemon", {"--config-file=" + conf, "--nofork", "--print-address=1"});
    QVERIFY(Bus.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(Bus.canReadLine(), Wait);
    Address = QString::fromUtf8(Bus.readLine()).trimmed();
    QVERIFY(!Address.isEmpty());
    // Before anything of the program asks for the session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", Address.toUtf8());
    QDBusConnection fake = QDBusConnection::connectToBus(Address, QStringLiteral("fake"));
    QVERIFY(fake.isConnected());
    QVERIFY(
        fake.registerObject("/org/freedesktop/Notifications", &Fake,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    Plain.Caps = QStringList{"body", "actions"};
    QDBusConnection plain = QDBusConnection::connectToBus(Address, QStringLiteral("plain"));
    QVERIFY(plain.isConnected());
    QVERIFY(
        plain.registerObject("/org/freedesktop/Notifications", &Plain,
                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
  }

  void cleanupTestCase() {
    QDBusConnection::disconnectFromBus(QStringLiteral("fake"));
    QDBusConnection::disconnectFromBus(QStringLiteral("plain"));
    Bus.kill();
    Bus.waitForFinished();
  }

  void init() {
    Tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(Tmp->isValid());
    useTempHome(Tmp->path());
    Config = Tmp->path() + "/velmora.ini";
    Fake.Notices.clear();
    QVERIFY(fakeBus().registerService("org.freedesktop.Notifications"));
  }

  void cleanup() {
    fakeBus().unregisterService("org.freedesktop.Notifications");
    plainBus().unregisterService("org.freedesktop.Notifications");
    Script.Tray = QSystemTrayIcon::isSystemTrayAvailable();
    Tmp.reset();
  }

  // A message and an offer from a peer go to the desktop service with the
  // program's name, icon and menu entry; clicking opens the chat window or
  // the transfers window with the offer selected.
  void noticesGoToTheDesktopAndClicksOpenTheirWindows() {
    auto form = makeForm();
    TCliPeer ann(Tmp->path(), "ann");
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(ann.Id), Wait);
    QVERIFY(!ann.WaitEvent([](const QJsonObject& e) {
                  return e["event"] == "peer-changed" && e["name"] == "me" && e["online"].toBool();
                })
                 .isEmpty());
    const QString me = QString::fromStdString(form->Settings().Id);

    ann.Command("send " + me + " see <b>this</b> & that");
    QTRY_COMPARE_WITH_TIMEOUT(Fake.Notices.size(), 1, Wait);
    const TNotice msg = Fake.Notices[0];
    QCOMPARE(msg.App, QString("Velmora"));
    QCOMPARE(msg.Icon, QString("velmora"));
    QCOMPARE(msg.Summary, QString("Message from ann"));
    // The service reads markup: the peer's text is escaped, not obeyed.
    QCOMPARE(msg.Body, QString("see &lt;b&gt;this&lt;/b&gt; &amp; that"));
    QCOMPARE(msg.Hints.value("desktop-entry").toString(), QString("velmora"));
    // The category and urgency hints the notification service reads.
    QCOMPARE(msg.Hints.value("category").toString(), QString("im.received"));
    QCOMPARE(msg.Hints.value("urgency").toInt(), 1);
    // Something unread while the window is not in front: counted on the tray.
    QCOMPARE(form->UnreadCount(), 1);
    QCOMPARE(uitest::Part<QSystemTrayIcon>(form.get(), "TrayIcon1")->toolTip(),
             QString("Velmora - me (Available) - 1 unread"));
    QVERIFY(msg.Actions.contains("default"));
    QTRY_COMPARE(uitest::Part<TNotifier>(form.get(), "Notifier")->LastRoute, QString("desktop"));
    // Popups are off: the chat window exists but is hidden until the click.
    TChatForm* chat = form->FindChat(ann.Id);
    QVERIFY(chat && !chat->isVisible());
    emit Fake.ActionInvoked(msg.Id + 1000, "default"); // someone else's notice
    QTest::qWait(200);
    QVERIFY(!chat->isVisible());
    emit Fake.ActionInvoked(msg.Id, "default");
    QTRY_VERIFY_WITH_TIMEOUT(chat->isVisible(), Wait);

    // A second message while the first notice is up replaces it.
    chat->hide();
    ann.Command("send " + me + " again");
    QTRY_COMPARE_WITH_TIMEOUT(Fake.Notices.size(), 2, Wait);
    QCOMPARE(Fake.Notices[1].Replaces, msg.Id);

    const QString file = ann.Dir + "/report.pdf";
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("pdf");
    f.close();
    ann.Command("offer " + me + " " + file);
    QTRY_COMPARE_WITH_TIMEOUT(Fake.Notices.size(), 3, Wait);
    const TNotice offer = Fake.Notices[2];
    QCOMPARE(offer.Summary, QString("Incoming file"));
    // An offer waits for an answer: critical, in the transfer category.
    QCOMPARE(offer.Hints.value("category").toString(), QString("transfer"));
    QCOMPARE(offer.Hints.value("urgency").toInt(), 2);
    QCOMPARE(offer.Body, QString("ann wants to send you &quot;report.pdf&quot;"));
    QVERIFY(form->MadeTransfersWindow());
    form->MadeTransfersWindow()->hide();
    form->MadeTransfersWindow()->lvTransfers->clearSelection();
    emit Fake.ActionInvoked(offer.Id, "default");
    QTRY_VERIFY_WITH_TIMEOUT(form->MadeTransfersWindow()->isVisible(), Wait);
    const QList<QTreeWidgetItem*> selected =
        form->MadeTransfersWindow()->lvTransfers->selectedItems();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected[0]->text(0), QString("report.pdf"));

    // The firewall warning's notice opens the firewall dialog.
    form->ShowNotice("Firewall", "Your firewall is blocking incoming messages", "firewall");
    QTRY_COMPARE_WITH_TIMEOUT(Fake.Notices.size(), 4, Wait);
    // It runs modally: closed from a timer inside its own loop.
    bool opened = false;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, this, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || modal->objectName() != "frmFirewall") return;
      opened = true;
      modal->close();
    });
    poll.start();
    emit Fake.ActionInvoked(Fake.Notices[3].Id, "default");
    QTRY_VERIFY_WITH_TIMEOUT(opened, Wait);
  }

  // The service behind the name changes while the program runs: a plain-text
  // one gets the text as it is, the one that reads markup after it gets it
  // escaped, from the first notice on.
  void markupFollowsTheServiceInCharge() {
    fakeBus().unregisterService("org.freedesktop.Notifications");
    QVERIFY(plainBus().registerService("org.freedesktop.Notifications"));
    Plain.Notices.clear();
    auto form = makeForm();
    const std::string text = "see <b>this</b> & <a href=\"https://example.com/\">that</a>";
    const QString shown = QString::fromStdString(text);
    form->ShowNotice("Message from ann", text, "chat:a");
    QTRY_COMPARE_WITH_TIMEOUT(Plain.Notices.size(), 1, Wait);
    QCOMPARE(Plain.Notices[0].Body, shown);

    plainBus().unregisterService("org.freedesktop.Notifications");
    QVERIFY(fakeBus().registerService("org.freedesktop.Notifications"));
    form->ShowNotice("Message from ann", text, "chat:a");
    QTRY_COMPARE_WITH_TIMEOUT(Fake.Notices.size(), 1, Wait);
    QCOMPARE(Fake.Notices[0].Body, shown.toHtmlEscaped());
    // The plain service's notice id means nothing to this one.
    QCOMPARE(Fake.Notices[0].Replaces, 0u);
    QCOMPARE(Plain.Notices.size(), 1);
  }

  // Where no service answers, the balloon shows the notice and its click
  // opens the same window.
  void withoutAServiceTheBalloonIsUsed() {
    fakeBus().unregisterService("org.freedesktop.Notifications");
    Script.Tray = true;
    auto form = makeForm();
    TCliPeer bob(Tmp->path(), "bob");
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(bob.Id), Wait);
    form->ShowNotice("Message from bob", "hi", "chat:" + bob.Id);
    QTRY_COMPARE_WITH_TIMEOUT(uitest::Part<TNotifier>(form.get(), "Notifier")->LastRoute,
                              QString("tray"), Wait);
    QVERIFY(Fake.Notices.isEmpty());
    emit uitest::Part<QSystemTrayIcon>(form.get(), "TrayIcon1")->messageClicked();
    QTRY_VERIFY_WITH_TIMEOUT(form->FindChat(bob.Id) && form->FindChat(bob.Id)->isVisible(), Wait);
  }
};

QTEST_MAIN(TestNotify)
#include "test_notify.moc"
