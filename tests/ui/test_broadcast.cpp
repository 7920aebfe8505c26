// The broadcast dialog against a real engine and three velmora-cli peers in
// one private network namespace (tests/support/vlns run). The information
// box is answered through a TScriptedPrompts.

#include "core/vlcore.h"
#include "storage/vlsettings.h"
#include "tests/ui/scriptedprompts.h"
#include "tests/ui/uitest.h"
#include "ui/ubroadcast.h"

#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

using namespace uitest;

namespace {

// Passing the size keeps a name with an embedded NUL whole.
QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

QStringList itemNames(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i)
    out << list->item(i)->text();
  return out;
}

// The row's Qt::UserRole data holds the peer's id, so a row is traced to its peer even if two
// names were alike. The result points at the engine's own entry, which lets a test compare it by
// address.
const TPeer* itemPeer(TVLMessenger& engine, const QListWidget* list, int row) {
  return engine.FindPeer(list->item(row)->data(Qt::UserRole).toString().toStdString());
}

} // namespace

// Qt Test runs the slots in the order they are declared, and all of them share one engine and the
// same three peers. A test that checks deliveries takes marks() before it opens the dialog and
// later looks only at events from those marks on, so traffic of earlier tests does not count.
class TestBroadcast : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Tmp;
  std::unique_ptr<TVLSettings> Settings;
  std::unique_ptr<TVLMessenger> Engine;
  // Drives Engine->ProcessEvents on the test's thread. It fires only while an event loop runs, as
  // it does inside the QTest and QTRY waits.
  std::unique_ptr<QTimer> Poll;
  // Started as cyd, ann, bob: the engine lists them in that order, so a
  // sorted list would show.
  std::vector<std::unique_ptr<TCliPeer>> Peers;
  // Texts of the boxes shown during the current test. init() empties this list, while Script.Calls
  // keeps growing over the whole run.
  QStringList Boxes;
  TScriptedPrompts Script;
  // Counts up over the whole run and is not reset between tests, so a late marker from an earlier
  // check cannot be taken for the current one.
  int Markers = 0;

  // The index also fits the list from marks(), which is built in the order of Peers. An unknown id
  // aborts the run, as there is no index to return.
  int indexOf(const std::string& id) const {
    for (size_t i = 0; i < Peers.size(); ++i)
      if (Peers[i]->Id == id) return int(i);
    qFatal("no such peer");
  }
  TCliPeer& peer(const std::string& id) { return *Peers[size_t(indexOf(id))]; }

  // Returns null when the window does not become active in time; callers check that with QVERIFY,
  // which cannot be used in a function that returns a value. The focus checks need an active
  // window.
  std::unique_ptr<TBroadcastForm> makeForm() {
    auto form = std::make_unique<TBroadcastForm>(nullptr, *Engine, Script);
    form->show();
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get())) return nullptr;
    return form;
  }

  // Every event mark of the peers, for receivedSince.
  QList<int> marks() {
    QList<int> out;
    for (auto& p : Peers)
      out << p->Mark();
    return out;
  }

  // The messages (text, and "*" in front when flagged as broadcast) that
  // peer p got from the engine since its event `since`, once a plain marker
  // message sent now has arrived: what the dialog sent before it has had
  // the time of one more delivery to arrive (each delivery has a thread of
  // its own, so the order of arrival is not fixed).
  QStringList receivedSince(TCliPeer& p, int since) {
    const QString marker = QString("marker %1").arg(++Markers);
    Engine->SendText(p.Id, marker.toStdString(), false);
    const QJsonObject got = p.WaitEvent(
        [&](const QJsonObject& e) { return e["event"] == "message" && e["text"] == marker; },
        since);
    // A marker that does not arrive gives a list no test expects, so the comparison fails instead
    // of passing as "nothing received".
    if (got.isEmpty()) return {"<no marker>"};
    QStringList out;
    const QList<QJsonObject>& events = p.Events();
    // A mark is an index into Events(): with since 5, events 0 to 4 are old and reading starts at
    // event 5.
    for (int i = since; i < events.size(); ++i) {
      const QJsonObject& e = events[i];
      if (e["event"] != "message") continue;
      if (e["text"].toString().startsWith("marker ")) continue;
      // Messages the peers may get from anyone but this engine do not count.
      if (e["from"].toString().toStdString() != Settings->Id) continue;
      out << (e["bcast"].toBool() ? "*" : "") + e["text"].toString();
    }
    return out;
  }

  // Nobody received anything since marks.
  void verifyNothingSent(const QList<int>& since) {
    // A failed QCOMPARE leaves this helper only, so the peers after it go unchecked, but the test
    // still counts as failed.
    for (int i = 0; i < int(Peers.size()); ++i)
      QCOMPARE(receivedSince(*Peers[size_t(i)], since[i]), QStringList());
  }

private slots:
  void initTestCase() {
    // A skip here skips every test, yet cleanupTestCase still runs; that is why it checks Poll and
    // Engine for null.
    if (qgetenv("VLNS") != "1") QSKIP("needs a private network namespace (tests/support/vlns run)");
    Tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(Tmp->isValid());
    const QString own = Tmp->path() + "/me";
    useTempHome(own);
    writeSettings(own + "/velmora.ini", "me", 0, takeTcpPort(), own + "/downloads", false);
    Settings = std::make_unique<TVLSettings>((own + "/velmora.ini").toStdString());
    Settings->Load();
    Engine = std::make_unique<TVLMessenger>(*Settings);
    Engine->Start();
    Poll = std::make_unique<QTimer>();
    connect(Poll.get(), &QTimer::timeout, [this] { Engine->ProcessEvents(); });
    Poll->start(50);

    for (const char* name : {"cyd", "ann", "bob"}) {
      Peers.push_back(std::make_unique<TCliPeer>(Tmp->path(), name));
      QVERIFY(!Peers.back()->Id.empty());
    }
    // The wait runs the event loop, so Poll can hand the engine its events. The tests rely on all
    // three peers being online from here on.
    QTRY_COMPARE_WITH_TIMEOUT(Engine->OnlineCount(), 3, Wait);

    Script.OnBox = [this](const TScriptedPrompts::TCall& c) {
      Boxes << c.Text;
      return QMessageBox::Ok;
    };
  }

  void cleanupTestCase() {
    // The order matters: the timer's callback uses Engine, so it stops before the engine goes, and
    // the folder that holds everyone's files goes last.
    Peers.clear();
    if (Poll) Poll->stop();
    if (Engine) Engine->Stop();
    Engine.reset();
    Settings.reset();
    Tmp.reset();
  }

  void init() { Boxes.clear(); }

  void listsOnlineUsersCheckedInEngineOrder() {
    auto form = makeForm();
    QVERIFY(form);
    QCOMPARE(form->windowTitle(), QString("Broadcast Message"));
    QCOMPARE(form->size(), QSize(560, 400));
    QVERIFY(!(form->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(form->btnSend->isDefault());
    QCOMPARE(QApplication::focusWidget(), form->mmText);

    // The engine's order, whatever it is; not sorted by name.
    QStringList names;
    // Filled in the same pass as names, so the peer at index 1 belongs to row 1.
    std::vector<const TPeer*> peers;
    for (int i = 0; i < Engine->PeerCount(); ++i)
      if (Engine->Peers(i).Online) {
        names << qs(Engine->Peers(i).Name);
        peers.push_back(&Engine->Peers(i));
      }
    QCOMPARE(names.size(), 3);
    QStringList sorted = names;
    sorted.sort(Qt::CaseInsensitive);
    // Guards the test itself: if the engine's order happened to be alphabetical, a dialog that
    // sorts its list would pass unnoticed.
    QVERIFY2(names != sorted, qPrintable(names.join(", ")));
    QCOMPARE(itemNames(form->clbUsers), names);
    for (int row = 0; row < form->clbUsers->count(); ++row) {
      QCOMPARE(form->clbUsers->item(row)->checkState(), Qt::Checked);
      QVERIFY(form->clbUsers->item(row)->flags() & Qt::ItemIsUserCheckable);
      QCOMPARE(itemPeer(*Engine, form->clbUsers, row), peers[size_t(row)]);
    }
  }

  void blankTextKeepsTheDialogOpen_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("blanks and line ends") << "  \r\n\t \n ";
  }
  void blankTextKeepsTheDialogOpen() {
    QFETCH(QString, text);
    const QList<int> since = marks();
    auto form = makeForm();
    QVERIFY(form);
    form->mmText->setPlainText(text);
    // Moves the focus away first, so that finding it in the text box afterwards shows the dialog
    // put it there.
    form->clbUsers->setFocus();
    QTest::mouseClick(form->btnSend, Qt::LeftButton);
    QCOMPARE(Boxes, QStringList());
    QVERIFY(form->isVisible());
    // Rejected is also the result of a dialog that has not finished, so the visibility check above
    // is what tells open from cancelled.
    QCOMPARE(form->result(), int(QDialog::Rejected));
    QCOMPARE(QApplication::focusWidget(), form->mmText);
    QVERIFY(form->Recipients.empty());
    verifyNothingSent(since);
  }

  void nobodyCheckedAsksForARecipient() {
    const QList<int> since = marks();
    auto form = makeForm();
    QVERIFY(form);
    form->mmText->setPlainText("hello all");
    QTest::mouseClick(form->btnNone, Qt::LeftButton);
    for (int row = 0; row < form->clbUsers->count(); ++row)
      QCOMPARE(form->clbUsers->item(row)->checkState(), Qt::Unchecked);
    QTest::mouseClick(form->btnSend, Qt::LeftButton);
    QCOMPARE(Boxes, QStringList{"Select at least one recipient."});
    QVERIFY(form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Rejected));
    QCOMPARE(form->mmText->toPlainText(), QString("hello all"));
    QVERIFY(form->Recipients.empty());
    verifyNothingSent(since);
  }

  void sendsToTheCheckedUsersInListOrder() {
    const QList<int> since = marks();
    auto form = makeForm();
    QVERIFY(form);
    QCOMPARE(form->clbUsers->count(), 3);
    // The rows start checked, so btnAll proves something only after btnNone has cleared them.
    QTest::mouseClick(form->btnNone, Qt::LeftButton);
    QTest::mouseClick(form->btnAll, Qt::LeftButton);
    for (int row = 0; row < 3; ++row)
      QCOMPARE(form->clbUsers->item(row)->checkState(), Qt::Checked);
    QTest::mouseClick(form->btnNone, Qt::LeftButton);
    // Checked last row first: the list's order still decides.
    form->clbUsers->item(2)->setCheckState(Qt::Checked);
    form->clbUsers->item(0)->setCheckState(Qt::Checked);
    // Trailing blanks and line ends go, leading ones stay.
    form->mmText->setPlainText("  Lunch at 12?\nSee you \r\n\t ");
    QTest::mouseClick(form->btnSend, Qt::LeftButton);
    QCOMPARE(Boxes, QStringList());
    QCOMPARE(form->result(), int(QDialog::Accepted));
    QVERIFY(!form->isVisible());

    // The hidden form still holds its list, so the ids are read by row, whichever user the engine
    // put there.
    const std::string first = itemPeer(*Engine, form->clbUsers, 0)->Id;
    const std::string skipped = itemPeer(*Engine, form->clbUsers, 1)->Id;
    const std::string last = itemPeer(*Engine, form->clbUsers, 2)->Id;
    QCOMPARE(form->Recipients, (std::vector<std::string>{first, last}));
    const QString sent = "  Lunch at 12?\nSee you";
    const auto isSent = [&](const QJsonObject& e) {
      return e["event"] == "message" && e["text"] == sent;
    };
    // Waits for the broadcast itself first, because the marker in receivedSince may overtake it.
    // The comparisons below then show that each recipient got it exactly once, flagged as
    // broadcast. The skipped peer has nothing to wait for and relies on the marker alone.
    for (const std::string& id : {first, last})
      QVERIFY(!peer(id).WaitEvent(isSent, since[indexOf(id)]).isEmpty());
    QCOMPARE(receivedSince(peer(first), since[indexOf(first)]), QStringList{"*" + sent});
    QCOMPARE(receivedSince(peer(last), since[indexOf(last)]), QStringList{"*" + sent});
    QCOMPARE(receivedSince(peer(skipped), since[indexOf(skipped)]), QStringList());
  }

  void closingSendsNothing_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("Cancel") << false;
    QTest::newRow("Escape") << true;
  }
  void closingSendsNothing() {
    QFETCH(bool, escape);
    const QList<int> since = marks();
    auto form = makeForm();
    QVERIFY(form);
    // With text typed and everyone still checked, Send would go through, so an empty result comes
    // from closing.
    QTest::keyClicks(form->mmText, "not to be sent");
    if (escape)
      QTest::keyClick(form->mmText, Qt::Key_Escape);
    else
      QTest::mouseClick(form->btnCancel, Qt::LeftButton);
    QVERIFY(!form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Rejected));
    QCOMPARE(Boxes, QStringList());
    QVERIFY(form->Recipients.empty());
    verifyNothingSent(since);
  }

  // Last: takes one user offline.
  void offlineUsersAreNotListed() {
    auto open = makeForm();
    QVERIFY(open);
    QCOMPARE(open->clbUsers->count(), 3);
    // The third peer started, bob.
    TCliPeer& leaving = *Peers[2];
    const std::string id = leaving.Id;
    leaving.Command("quit");
    // The engine keeps a peer that left and marks it offline, so the wait asks for both: still
    // found, and no longer online.
    QTRY_VERIFY_WITH_TIMEOUT(Engine->FindPeer(id) && !Engine->FindPeer(id)->Online, Wait);
    // A dialog that is already open keeps the user who left.
    QCOMPARE(open->clbUsers->count(), 3);
    // Opened after the peer has left, while the first dialog is still up: this one lists two
    // users, the other still three.
    auto form = makeForm();
    QVERIFY(form);
    QCOMPARE(itemNames(form->clbUsers).size(), 2);
    QVERIFY(!itemNames(form->clbUsers).contains(leaving.Name));
    for (int row = 0; row < form->clbUsers->count(); ++row)
      QVERIFY(itemPeer(*Engine, form->clbUsers, row)->Online);
  }
};

QTEST_MAIN(TestBroadcast)
#include "test_broadcast.moc"
