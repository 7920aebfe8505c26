// The firewall dialog with a given firewall state and an engine that is never
// started; peers are put into its table directly.

#include "common/protocol.h"
#include "core/vlcore.h"
#include "storage/vlsettings.h"
#include "ui/firewall/ufirewall.h"
#include "ui/uprompts.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QSignalSpy>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

struct TPeerRow {
  const char* name;
  TReachState reach;
  TPeerOrigin origin = poLan;
  bool online = true;
};
using TPeerRows = std::vector<TPeerRow>;

} // namespace

Q_DECLARE_METATYPE(TPeerRows)

class TestFirewallDialog : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Tmp;
  std::unique_ptr<TVLSettings> Settings;
  std::unique_ptr<TVLMessenger> Engine;
  TQtPrompts Real; // the real boxes, answered by answerMessageBox

  TFirewallInfo ufw(bool canAdd = false) {
    TFirewallInfo info;
    info.Kind = fkUfw;
    info.Name = "ufw";
    info.Active = true;
    info.CanAddRule = canAdd;
    return info;
  }
  void addPeers(const TPeerRows& peers) {
    int n = 0;
    for (const auto& row : peers) {
      ++n;
      TJson json = {{"name", row.name}, {"tcp", 4000 + n}};
      TPeer* p = Engine->UpdatePeer("peer-" + std::to_string(n), json,
                                    "10.0.0." + std::to_string(n), row.origin);
      QVERIFY(p);
      p->Reach = row.reach;
      p->ReachError = "connection refused";
      p->Online = row.online;
    }
  }
  // Answers the next message box with OK and keeps its text.
  void answerMessageBox(QString& text) {
    QTimer::singleShot(0, this, [this, &text] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return answerMessageBox(text); // not shown yet
      text = box->text();
      box->accept();
    });
  }

private slots:
  void init() {
    Tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(Tmp->isValid());
    Settings = std::make_unique<TVLSettings>((Tmp->path() + "/velmora.ini").toStdString());
    Settings->Id = "11111111-2222-3333-4444-555555555555";
    Settings->Name = "Me";
    Settings->UdpPort = 50000;
    Settings->TcpPort = 50001;
    Engine = std::make_unique<TVLMessenger>(*Settings);
  }
  void cleanup() {
    Engine.reset();
    Settings.reset();
    Tmp.reset();
  }

  void stateCommandsAndPorts() {
    TfrmFirewall dlg(*Engine, Real, ufw());
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Firewall"));
    QCOMPARE(dlg.size(), QSize(560, 470));
    QCOMPARE(dlg.lblFirewall->text(), QStringLiteral("Firewall: ufw (active)"));
    QCOMPARE(dlg.lblCommands->text(),
             QStringLiteral("Commands that open Velmora's ports here (ufw)"));
    QCOMPARE(dlg.mmCommands->toPlainText(),
             QStringLiteral("sudo ufw allow 50000/udp\nsudo ufw allow 50001:50021/tcp"));
    // The engine never listened: the label shows its port, not the setting.
    QCOMPARE(dlg.lblPorts->text(),
             QStringLiteral("Ports: UDP 50000 (finding users), TCP 0 (messages and files)."));
    QVERIFY(dlg.lblNote->text().startsWith("Other computers need the same ports open."));
    QVERIFY(dlg.lblIncoming->text().startsWith("Incoming connections: not known yet."));
    QVERIFY(!dlg.btnOpenPorts->isEnabled());
    QCOMPARE(dlg.findChild<QPushButton*>("btnClose"), dlg.btnClose);

    dlg.btnCopyCommandsClick();
    QCOMPARE(QApplication::clipboard()->text(), dlg.mmCommands->toPlainText());

    TFirewallInfo off = ufw();
    off.Active = false;
    off.Note = "Windows treats this network as Public";
    TfrmFirewall dlg2(*Engine, Real, off);
    QCOMPARE(dlg2.lblFirewall->text(), QStringLiteral("Firewall: ufw"));
    QCOMPARE(dlg2.lblNote->text(), qs(off.Note));

    // No network at all: no rule is offered, and the dialog follows the
    // network when it comes back.
    bool up = false;
    TfrmFirewall dlg4(*Engine, Real, ufw(true));
    dlg4.NetworkUp = [&up] { return up; };
    dlg4.Refresh();
    QCOMPARE(dlg4.mmCommands->toPlainText(), QStringLiteral("Not connected to a network"));
    QCOMPARE(dlg4.lblIncoming->text(),
             QStringLiteral("Incoming connections: Not connected to a network"));
    QVERIFY(!dlg4.btnOpenPorts->isEnabled() && !dlg4.btnCopyCommands->isEnabled());
    up = true;
    dlg4.Refresh();
    QCOMPARE(dlg4.mmCommands->toPlainText(),
             QStringLiteral("sudo ufw allow 50000/udp\nsudo ufw allow 50001:50021/tcp"));
    QVERIFY(dlg4.btnOpenPorts->isEnabled() && dlg4.btnCopyCommands->isEnabled());

    // On as far as anyone knows, but the tools would not say: not "active".
    TFirewallInfo unknown = ufw();
    unknown.StateUnknown = true;
    TfrmFirewall dlg3(*Engine, Real, unknown);
    QCOMPARE(dlg3.lblFirewall->text(), QStringLiteral("Firewall: ufw (state unknown)"));
  }

  // The query runs off the window's thread: the dialog is there at once and
  // says "Checking..." until the answer comes; a dialog closed before then
  // drops the late answer.
  void queryRunsOffTheWindowThread() {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> queries{0};
    const auto query = [&] {
      ++queries;
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
      TFirewallInfo info = ufw(true);
      info.Name = "<b>ufw</b>";
      return info;
    };
    {
      TfrmFirewall dlg(*Engine, Real, query);
      QSignalSpy arrived(&dlg, &TfrmFirewall::InfoArrived);
      QVERIFY(!dlg.Checked());
      QCOMPARE(dlg.lblFirewall->text(), QStringLiteral("Firewall: Checking..."));
      QCOMPARE(dlg.mmCommands->toPlainText(), QStringLiteral("Checking..."));
      QVERIFY(!dlg.btnOpenPorts->isEnabled() && !dlg.btnCopyCommands->isEnabled());
      // The window keeps working meanwhile.
      QTest::qWait(100);
      QCOMPARE(queries.load(), 1);
      QVERIFY(!dlg.Checked());
      {
        std::lock_guard<std::mutex> lock(m);
        release = true;
      }
      cv.notify_all();
      QTRY_COMPARE(arrived.size(), 1);
      QVERIFY(dlg.Checked());
      // A name from a tool is shown as it is, never as markup.
      QCOMPARE(dlg.lblFirewall->text(), QStringLiteral("Firewall: <b>ufw</b> (active)"));
      QCOMPARE(dlg.lblFirewall->textFormat(), Qt::PlainText);
      QCOMPARE(dlg.lblCommands->textFormat(), Qt::PlainText);
      QVERIFY(dlg.mmCommands->toPlainText().startsWith("sudo ufw allow 50000/udp"));
      QVERIFY(dlg.btnOpenPorts->isEnabled() && dlg.btnCopyCommands->isEnabled());
    }
    release = false;
    {
      TfrmFirewall gone(*Engine, Real, query);
      QTest::qWait(50);
    }
    {
      std::lock_guard<std::mutex> lock(m);
      release = true;
    }
    cv.notify_all();
    QTRY_COMPARE(queries.load(), 2);
    QTest::qWait(100); // the late answer arrives and finds no dialog
  }

  // A reporter's name from a datagram stays plain text in the dialog.
  void reporterNameIsPlainText() {
    Engine->HandleDatagram(proto::BuildReach(proto::TSender{"22222222-2222-4222-8222-222222222222",
                                                            "<a href='x'>IT support</a>"},
                                             Settings->Id, Engine->TcpPort()),
                           "10.99.0.1");
    TfrmFirewall dlg(*Engine, Real, ufw());
    QVERIFY(dlg.lblIncoming->text().contains("<a href='x'>IT support</a> could not connect"));
    QCOMPARE(dlg.lblIncoming->textFormat(), Qt::PlainText);
  }

  void othersBox_data() {
    QTest::addColumn<TPeerRows>("peers");
    QTest::addColumn<QString>("text");
    QTest::newRow("nobody") << TPeerRows{}
                            << QStringLiteral("No other users on this network right now.");
    QTest::newRow("one reachable, two checking")
        << TPeerRows{{"A", rsOk}, {"B", rsUnknown}, {"C", rsChecking}}
        << QStringLiteral("The other user on this network can be reached.\n"
                          "Still checking 2 user(s)...");
    QTest::newRow("three reachable")
        << TPeerRows{{"A", rsOk}, {"B", rsOk}, {"C", rsOk}}
        << QStringLiteral("All 3 users on this network can be reached.");
    QTest::newRow("one blocked among reachable")
        << TPeerRows{{"A", rsOk}, {"B", rsBlocked}, {"C", rsChecking}}
        << QStringLiteral("B (10.0.0.2): BLOCKED - connection refused. Its firewall must allow "
                          "TCP port 4002.\nStill checking 1 user(s)...");
    QTest::newRow("relay and offline peers not counted")
        << TPeerRows{{"A", rsOk, poRelay}, {"B", rsBlocked, poLan, false}, {"C", rsUnknown}}
        << QStringLiteral("Still checking 1 user(s)...");
  }
  void othersBox() {
    QFETCH(TPeerRows, peers);
    QFETCH(QString, text);
    addPeers(peers);
    TfrmFirewall dlg(*Engine, Real, ufw());
    QCOMPARE(dlg.mmOthers->toPlainText(), text);
  }

  void openPortsFailureAndPermission() {
    TfrmFirewall dlg(*Engine, Real, ufw(true));
    QVERIFY(dlg.btnOpenPorts->isEnabled());
    bool disabledDuringCall = false;
    dlg.AddRule = [&](const TFirewallInfo&, uint16_t udp, uint16_t tcp,
                      const std::function<void()>& keepAlive, std::string& error) {
      disabledDuringCall = !dlg.btnOpenPorts->isEnabled() && udp == 50000 && tcp == 50001;
      if (keepAlive) keepAlive();
      error = "Cancelled.";
      return false;
    };
    QString shown;
    answerMessageBox(shown);
    dlg.btnOpenPortsClick();
    QVERIFY(disabledDuringCall);
    // Shown as two plain lines.
    QCOMPARE(shown, QStringLiteral("The ports were not opened:\nCancelled."));
    QVERIFY(dlg.btnOpenPorts->isEnabled());

    // Without CanAddRule the button stays off, also after an attempt.
    TfrmFirewall dlg2(*Engine, Real, ufw(false));
    dlg2.AddRule = [](const TFirewallInfo&, uint16_t, uint16_t, const std::function<void()>&,
                      std::string& error) {
      error = "no";
      return false;
    };
    answerMessageBox(shown);
    dlg2.btnOpenPortsClick();
    QVERIFY(!dlg2.btnOpenPorts->isEnabled());
  }

  // A rule that lets in a copy in another folder: the dialog says so and the
  // button offers the fix, which is the same rewrite of the rule.
  void ruleForAnotherFolderOffersTheFix() {
    TFirewallInfo info;
    info.Kind = fkWindows;
    info.Name = "Windows Defender Firewall";
    info.Active = info.CanAddRule = true;
    TfrmFirewall plain(*Engine, Real, info);
    QCOMPARE(plain.btnOpenPorts->text(), QStringLiteral("Open Ports Now"));

    NoteRulePrograms(info, {"D:\\Old\\velmora.exe"}, "C:\\New\\velmora.exe");
    TfrmFirewall dlg(*Engine, Real, info);
    QCOMPARE(dlg.btnOpenPorts->text(), QStringLiteral("Fix Rule"));
    QVERIFY(dlg.btnOpenPorts->isEnabled());
    QVERIFY2(dlg.lblNote->text().contains("D:\\Old\\velmora.exe"), qPrintable(dlg.lblNote->text()));
    int calls = 0;
    dlg.AddRule = [&](const TFirewallInfo& given, uint16_t, uint16_t, const std::function<void()>&,
                      std::string&) {
      calls += given.RuleElsewhere ? 1 : 100;
      return true;
    };
    QString shown;
    answerMessageBox(shown);
    dlg.btnOpenPortsClick();
    QCOMPARE(calls, 1);
  }
};

QTEST_MAIN(TestFirewallDialog)
#include "test_firewall_dialog.moc"
