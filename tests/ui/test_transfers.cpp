// The transfers window. Most cases run on an engine that is never started:
// transfers come from offers fed to HandleMessage as if the relay had
// carried them (so nothing the engine sends goes anywhere: without a relay
// every send just fails) and from progress events posted to its queue. The
// cases that need the other side to hear Decline or Cancel, or a file that
// really arrived, run against a velmora-cli peer inside a private network
// namespace (tests/support/vlns run) and skip elsewhere.

#include "common/protocol.h"
#include "core/vlcore.h"
#include "storage/vlsettings.h"
#include "tests/ui/scriptedprompts.h"
#include "tests/ui/uitest.h"
#include "ui/uimageview.h"
#include "ui/utransferrate.h"
#include "ui/utransfers.h"
#include <QLabel>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <memory>
#include <string>

using namespace uitest;

namespace {

QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

QStringList column(QTreeWidget* list, int col) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    out << list->topLevelItem(i)->text(col);
  return out;
}

// Accept, Decline, Cancel, Open Folder as four letters, "-" when disabled.
QString buttonState(const TTransfersForm& f) {
  QString s;
  s += f.btnAccept->isEnabled() ? 'A' : '-';
  s += f.btnDecline->isEnabled() ? 'D' : '-';
  s += f.btnCancel->isEnabled() ? 'C' : '-';
  s += f.btnOpen->isEnabled() ? 'O' : '-';
  return s;
}

void writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

const std::string RelayPeerId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The relay peer as its messages name it.
proto::TSender RelayPeer() {
  return proto::TSender{RelayPeerId, "Bob"};
}

} // namespace

class TestTransfers : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Tmp;
  std::unique_ptr<TVLSettings> Settings;
  std::unique_ptr<TVLMessenger> Engine;
  std::unique_ptr<QWidget> Owner; // stands in for the main window
  TTransfersForm* Form = nullptr; // owned by Owner
  // What the desktop would have opened: Script.Opened().
  TScriptedPrompts Script;
  QTimer Poll;

  struct TAcceptCall {
    QWidget* Sender;
    TTransfer* Transfer;
  };
  QList<TAcceptCall> Accepts;

  // The window, wired to the engine the way the main window wires it.
  TTransfersForm& makeForm() {
    Form = new TTransfersForm(Owner.get(), *Engine, Script);
    Form->OnAccept = [this](QWidget* sender, const std::string& id) {
      Accepts.push_back({sender, Engine->FindTransfer(id)});
    };
    return *Form;
  }

  // An incoming offer from a peer known only through the relay.
  TTransfer* offerIn(const std::string& file, int64_t size) {
    const std::string fid = NewId();
    Engine->HandleMessage(proto::BuildFileOffer(RelayPeer(), fid, file, size), "", true);
    return Engine->FindTransfer(fid);
  }
  // What a data loop reports, drained at once.
  void report(const TTransfer* t, TVLEventKind kind, int64_t bytes, const std::string& text = {}) {
    TVLEvent e;
    e.Kind = kind;
    e.TransferId = t->Id;
    e.Bytes = bytes;
    e.Text = text;
    Engine->PostEvent(std::move(e));
    Engine->ProcessEvents();
  }
  // A double click with the mouse on the row; fails unless the list took it
  // as one.
  static void doubleClick(TTransfersForm& f, QTreeWidgetItem* row) {
    QVERIFY(row);
    QSignalSpy spy(f.lvTransfers, &QTreeWidget::itemDoubleClicked);
    const QPoint at = f.lvTransfers->visualItemRect(row).center();
    QTest::mouseClick(f.lvTransfers->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(f.lvTransfers->viewport(), Qt::LeftButton, {}, at);
    QCOMPARE(spy.count(), 1);
  }
  QTreeWidgetItem* rowOf(const TTransfer* t) {
    QTreeWidgetItem* row = Form->FindRow(t);
    return row;
  }

  // The window, shown, with Accept saving into the downloads folder.
  TTransfersForm& shownFormSavingToDownloads() {
    TTransfersForm& f = makeForm();
    f.OnAccept = [this](QWidget*, const std::string& id) {
      TTransfer* t = Engine->FindTransfer(id);
      QVERIFY(t);
      Engine->AcceptTransfer(*t, (Tmp->path() + "/downloads/").toStdString() + t->FileName);
    };
    f.show();
    return f;
  }

  // A started engine on a settings file of its own, drained every 50 ms.
  bool startEngine() {
    if (qgetenv("VLNS") != "1") return false;
    Engine.reset();
    const QString config = Tmp->path() + "/velmora.ini";
    writeSettings(config, "me", 0, takeTcpPort(), Tmp->path() + "/downloads", false);
    Settings = std::make_unique<TVLSettings>(config.toStdString());
    Settings->Load();
    makeEngine();
    Engine->Start();
    Poll.start();
    return true;
  }
  void makeEngine() {
    Engine = std::make_unique<TVLMessenger>(*Settings);
    Engine->OnTransferChanged = [this](TTransfer& t) {
      if (Form) Form->UpdateRow(t);
    };
  }
  // Both sides list each other.
  bool knowEachOther(TCliPeer& peer) {
    const TPeer* p = Engine->FindPeer(peer.Id);
    if (!p || !p->Online) return false;
    const QString me = qs(Settings->Id);
    return !peer.WaitEvent(
                    [&](const QJsonObject& e) {
                      return e["event"] == "peer-changed" && e["id"].toString() == me &&
                             e["online"].toBool();
                    },
                    0, 0)
                .isEmpty();
  }
  static std::function<bool(const QJsonObject&)> transferEvent(const std::string& fid, int state) {
    return [fid, state](const QJsonObject& e) {
      return e["event"] == "transfer" && e["fid"].toString() == qs(fid) &&
             e["state"].toInt() == state;
    };
  }

private slots:
  void initTestCase() {
    Poll.setInterval(50);
    connect(&Poll, &QTimer::timeout, this, [this] {
      if (Engine) Engine->ProcessEvents();
    });
  }

  void init() {
    Tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(Tmp->isValid());
    uitest::useTempHome(Tmp->path());
    Settings = std::make_unique<TVLSettings>((Tmp->path() + "/velmora.ini").toStdString());
    Settings->Id = "11111111-2222-3333-4444-555555555555";
    Settings->Name = "Me";
    makeEngine();
    Owner = std::make_unique<QWidget>();
    Form = nullptr;
    Script.ClearCalls();
    Accepts.clear();
  }

  void cleanup() {
    Poll.stop();
    Owner.reset(); // and the window with it
    Form = nullptr;
    Engine.reset();
    Settings.reset();
    Tmp.reset();
  }

  // Retry is for a failed transfer only; on a send it offers the file again
  // as a new transfer, selected, and the failed one cannot be retried twice.
  void retryOffersAFailedSendAgain() {
    TTransfer* in = offerIn("in.bin", 10); // makes the peer known
    QVERIFY(in);
    const QString src = Tmp->path() + "/out.bin";
    writeFile(src, QByteArray(100, 'x'));
    TTransfer* out = Engine->OfferFile(RelayPeerId, src.toStdString());
    QVERIFY(out);
    const std::string outId = out->Id;
    TTransfersForm& f = makeForm();
    f.SelectTransfer(*out);
    QVERIFY(!f.btnRetry->isEnabled()); // waiting
    QVERIFY(f.btnRetry->text() == "&Retry");
    report(out, ekFailed, 40, "Connection lost (receiver cancelled?)");
    f.SelectTransfer(*Engine->FindTransfer(outId));
    QVERIFY(f.btnRetry->isEnabled());
    const int before = Engine->TransferCount();
    QTest::mouseClick(f.btnRetry, Qt::LeftButton);
    QCOMPARE(Engine->TransferCount(), before + 1);
    const TTransfer* again = f.SelectedTransfer();
    QVERIFY(again && again->Id != outId);
    QCOMPARE(again->LocalPath, src.toStdString());
    QCOMPARE(again->Direction, tdSend);
    QCOMPARE(f.lvTransfers->topLevelItemCount(), Engine->TransferCount());
    QVERIFY(!f.btnRetry->isEnabled());
    f.SelectTransfer(*Engine->FindTransfer(outId));
    QVERIFY(!f.btnRetry->isEnabled()); // once
    // A failed receive asks its sender and stays listed as it was.
    report(in, ekFailed, 0, "Connection lost");
    f.SelectTransfer(*in);
    QVERIFY(f.btnRetry->isEnabled());
    f.btnRetryClick();
    QCOMPARE(Engine->TransferCount(), before + 1);
    QCOMPARE(Engine->FindTransfer(in->Id)->State, tsFailed);
    QVERIFY(Script.BoxTexts().isEmpty());
  }

  void controlsAndEscapeHides() {
    TTransfersForm& f = makeForm();
    QCOMPARE(f.windowTitle(), QString("File Transfers"));
    QCOMPARE(f.lvTransfers->accessibleName(), QString("File transfers"));
    QCOMPARE(f.size(), QSize(680, 320));
    QVERIFY(f.isWindow());
    QCOMPARE(f.parentWidget(), Owner.get());

    const struct {
      QPushButton* Button;
      const char* Name;
      const char* Caption;
      int Width;
    } buttons[] = {{f.btnAccept, "btnAccept", "&Accept", 80},
                   {f.btnDecline, "btnDecline", "&Decline", 80},
                   {f.btnCancel, "btnCancel", "&Cancel", 80},
                   {f.btnRetry, "btnRetry", "&Retry", 80},
                   {f.btnOpen, "btnOpen", "&Open Folder", 104},
                   {f.btnClear, "btnClear", "C&lear Finished", 112},
                   {f.btnClose, "btnClose", "Close", 80}};
    for (const auto& b : buttons) {
      QCOMPARE(f.findChild<QPushButton*>(b.Name), b.Button);
      QCOMPARE(b.Button->text(), QString(b.Caption));
      QCOMPARE(b.Button->size(), QSize(b.Width, 30));
    }
    QCOMPARE(f.findChild<QTreeWidget*>("lvTransfers"), f.lvTransfers);
    QCOMPARE(f.findChild<QWidget*>("pnlButtons"), f.pnlButtons);
    QCOMPARE(f.pnlButtons->height(), 42);

    QTreeWidget* lv = f.lvTransfers;
    QCOMPARE(lv->columnCount(), 5);
    const QStringList headers{"File", "User", "Direction", "Size", "Status"};
    const int widths[] = {200, 110, 80, 80, 180};
    for (int c = 0; c < 5; ++c) {
      QCOMPARE(lv->headerItem()->text(c), headers[c]);
      QCOMPARE(lv->columnWidth(c), widths[c]);
    }
    QCOMPARE(lv->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(lv->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(lv->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(!lv->rootIsDecorated());

    // Close and Escape hide the window; it lives on for the next showing.
    QPointer<TTransfersForm> alive(&f);
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QTest::keyClick(f.lvTransfers, Qt::Key_Escape);
    QVERIFY(!f.isVisible());
    f.show();
    QTest::mouseClick(f.btnClose, Qt::LeftButton);
    QVERIFY(!f.isVisible());
    QVERIFY(alive);
    QVERIFY(f.btnClear->isEnabled() && f.btnClose->isEnabled());
  }

  // Row texts and the four transfer buttons for each kind of transfer.
  void rowTextsAndButtons_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("buttons");
    QTest::addColumn<int>("percent"); // the progress bar's value, -1 for none
    QTest::newRow("incoming waiting") << 0 << "Receiving"
                                      << "Awaiting your answer"
                                      << "ADC-" << -1;
    QTest::newRow("incoming active") << 1 << "Receiving"
                                     << "42%"
                                     << "--C-" << 42;
    QTest::newRow("outgoing waiting") << 2 << "Sending"
                                      << "Waiting for peer"
                                      << "--CO" << -1;
    QTest::newRow("outgoing failed") << 3 << "Sending"
                                     << "Failed: Internet relay is not connected"
                                     << "---O" << -1;
    QTest::newRow("incoming declined") << 4 << "Receiving"
                                       << "Declined"
                                       << "----" << -1;
    QTest::newRow("incoming cancelled by sender") << 5 << "Receiving"
                                                  << "Cancelled"
                                                  << "----" << -1;
  }
  void rowTextsAndButtons() {
    QFETCH(int, kind);
    QFETCH(QString, direction);
    QFETCH(QString, status);
    QFETCH(QString, buttons);
    QFETCH(int, percent);
    const QString source = Tmp->path() + "/report.txt";
    writeFile(source, QByteArray(1000, 'x'));

    TTransfersForm& f = makeForm();
    QCOMPARE(buttonState(f), QString("----")); // nothing listed, nothing selected
    TTransfer* t = nullptr;
    if (kind == 2 || kind == 3) {
      // The peer must be known before anything can be offered to it.
      QVERIFY(offerIn("other.bin", 1));
      t = Engine->OfferFile(RelayPeerId, source.toStdString());
      QVERIFY(t);
      // Without a relay the offer's delivery fails at the next drain.
      if (kind == 3) Engine->ProcessEvents();
    } else {
      t = offerIn("report.txt", 1000);
      QVERIFY(t);
      if (kind == 1) report(t, ekProgress, 420);
      if (kind == 4) Engine->DeclineTransfer(*t);
      if (kind == 5) {
        Engine->HandleMessage(proto::BuildFileCancel(RelayPeer(), t->Id), "", true);
      }
    }
    QTreeWidgetItem* row = rowOf(t);
    QVERIFY(row);
    QCOMPARE(row->text(0), QString("report.txt"));
    QCOMPARE(row->text(1), QString("Bob"));
    QCOMPARE(row->text(2), direction);
    QCOMPARE(row->text(3), qs(FormatSize(1000)));
    QCOMPARE(row->text(4), status);
    QCOMPARE(row->data(4, TTransfersForm::RowPercentRole).toInt(), percent);

    QCOMPARE(buttonState(f), QString("----")); // listed but not selected
    f.SelectTransfer(*t);
    QCOMPARE(f.SelectedTransfer(), t);
    QCOMPARE(f.lvTransfers->currentItem(), row);
    QCOMPARE(buttonState(f), buttons);
    f.lvTransfers->clearSelection();
    QVERIFY(!f.SelectedTransfer());
    QCOMPARE(buttonState(f), QString("----"));
  }

  // A running transfer's Status cell is drawn as a progress bar; the other
  // cells are drawn as the plain delegate draws them.
  void progressBarOnlyWhileActive() {
    TTransfer* active = offerIn("a.bin", 1000);
    TTransfer* waiting = offerIn("b.bin", 1000);
    QVERIFY(active && waiting);
    report(active, ekProgress, 420);
    TTransfersForm& f = makeForm();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QTreeWidget* lv = f.lvTransfers;
    const auto cell = [&](const TTransfer* t) {
      return lv->viewport()
          ->grab(lv->visualItemRect(rowOf(t)).intersected(
              QRect(lv->header()->sectionViewportPosition(4), 0, lv->columnWidth(4), 100000)))
          .toImage();
    };
    const QImage activeBar = cell(active), waitingCell = cell(waiting);
    QAbstractItemDelegate* own = lv->itemDelegateForColumn(4);
    QVERIFY(own);
    QStyledItemDelegate plain;
    lv->setItemDelegateForColumn(4, &plain);
    const QImage activePlain = cell(active), waitingPlain = cell(waiting);
    lv->setItemDelegateForColumn(4, own);
    QVERIFY(!activeBar.isNull());
    QVERIFY(activeBar != activePlain);
    QCOMPARE(waitingCell, waitingPlain);
    // The cell's text stays the state text for readers of the list.
    QCOMPARE(rowOf(active)->text(4), QString("42%"));
  }

  void listsEngineTransfersAndUpdatesWithoutRebuilding() {
    TTransfer* a = offerIn("a.txt", 10);
    TTransfer* b = offerIn("b.txt", 200);
    TTransfer* c = offerIn("c.txt", 30);
    QVERIFY(a && b && c);
    TTransfersForm& f = makeForm();
    QTreeWidget* lv = f.lvTransfers;
    QCOMPARE(column(lv, 0), QStringList({"a.txt", "b.txt", "c.txt"}));
    QList<QTreeWidgetItem*> items;
    for (int i = 0; i < 3; ++i)
      items << lv->topLevelItem(i);
    QCOMPARE(f.FindRow(b), items[1]);
    QVERIFY(!f.FindRow(nullptr));
    f.SelectTransfer(*b);

    QSignalSpy removed(lv->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(lv->model(), &QAbstractItemModel::modelReset);
    // Progress refills b's row in place.
    report(b, ekProgress, 100);
    QCOMPARE(lv->topLevelItem(1), items[1]);
    QCOMPARE(items[1]->text(4), QString("50%"));
    // A new transfer gets a row at the end; the others stay as they are.
    TTransfer* d = offerIn("d.txt", 40);
    QVERIFY(d);
    QCOMPARE(column(lv, 0), QStringList({"a.txt", "b.txt", "c.txt", "d.txt"}));
    for (int i = 0; i < 3; ++i)
      QCOMPARE(lv->topLevelItem(i), items[i]);
    QCOMPARE(f.FindRow(d), lv->topLevelItem(3));
    // UpdateRow of a transfer that already has a row adds nothing.
    f.UpdateRow(*d);
    QCOMPARE(lv->topLevelItemCount(), 4);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(reset.count(), 0);
    // The selection stayed where it was.
    QCOMPARE(f.SelectedTransfer(), b);
  }

  // A peer picks its name and the file names; in a cell they stay on one
  // line and cannot turn an extension around.
  void peerTextsCannotSpoofTheList() {
    TTransfer* spoof = offerIn("photo\xE2\x80\xAEgpj.exe", 10); // U+202E RIGHT-TO-LEFT OVERRIDE
    TTransfer* lines = offerIn("a\nb\rc.txt", 10);
    QVERIFY(spoof && lines);
    TTransfersForm& f = makeForm();
    QCOMPARE(f.FindRow(spoof)->text(0), QString::fromUtf16(u"photo\uFFFDgpj.exe"));
    QCOMPARE(f.FindRow(lines)->text(0), QString::fromUtf16(u"a\uFFFDb\uFFFDc.txt"));
    // The transfer itself keeps the name it was offered with.
    QCOMPARE(spoof->FileName, std::string("photo\xE2\x80\xAEgpj.exe"));
  }

  void clearFinishedKeepsWaitingAndActive() {
    TTransfer* waiting = offerIn("waiting.txt", 10);
    TTransfer* active = offerIn("active.txt", 1000);
    TTransfer* done = offerIn("done.txt", 10);
    TTransfer* declined = offerIn("declined.txt", 10);
    TTransfer* failed = offerIn("failed.txt", 10);
    QVERIFY(waiting && active && done && declined && failed);
    report(active, ekProgress, 500);
    report(done, ekCompleted, 10);
    Engine->DeclineTransfer(*declined);
    report(failed, ekFailed, 3, "Connection lost");
    TTransfer* cancelled = offerIn("cancelled.txt", 10);
    report(cancelled, ekProgress, 5);
    TTransfersForm& f = makeForm();
    Engine->CancelTransfer(*cancelled); // reaches the row through the callback
    QCOMPARE(column(f.lvTransfers, 4),
             QStringList({"Awaiting your answer", "50%", "Completed", "Declined",
                          "Failed: Connection lost", "Cancelled"}));

    f.SelectTransfer(*active);
    QTest::mouseClick(f.btnClear, Qt::LeftButton);
    QCOMPARE(Engine->TransferCount(), 2);
    QCOMPARE(column(f.lvTransfers, 0), QStringList({"waiting.txt", "active.txt"}));
    QCOMPARE(f.SelectedTransfer(), active);
    QCOMPARE(f.lvTransfers->selectedItems().value(0), f.FindRow(active));
    QCOMPARE(buttonState(f), QString("--C-"));

    // A selected row that is cleared takes the selection with it.
    report(active, ekCompleted, 1000);
    QCOMPARE(f.SelectedTransfer(), active);
    QTest::mouseClick(f.btnClear, Qt::LeftButton);
    QCOMPARE(column(f.lvTransfers, 0), QStringList({"waiting.txt"}));
    QVERIFY(!f.SelectedTransfer());
    QCOMPARE(f.lvTransfers->selectedItems().size(), 0);
    QCOMPARE(buttonState(f), QString("----"));
  }

  // ClearFinished called past the window frees transfers its rows still
  // point to: the window must not use them, and a new transfer that gets a
  // freed one's address must not take over the old row.
  void rowsOfFreedTransfersAreNeverUsed() {
    TTransfer* kept = offerIn("kept.txt", 10);
    QVERIFY(kept);
    TTransfersForm& f = makeForm();
    for (int i = 0; i < 8; ++i) {
      TTransfer* t = offerIn("old" + std::to_string(i) + ".txt", 10);
      QVERIFY(t);
      report(t, ekFailed, 0, "Connection lost");
    }
    f.SelectTransfer(Engine->Transfers(3));
    QVERIFY(f.SelectedTransfer());
    Engine->ClearFinished();
    QVERIFY(!f.SelectedTransfer());
    f.UpdateButtons();
    QCOMPARE(buttonState(f), QString("----"));
    // Double click and the buttons on the stale row do nothing.
    f.lvTransfersDblClick();
    f.btnAcceptClick();
    f.btnDeclineClick();
    f.btnCancelClick();
    f.btnOpenClick();
    QVERIFY(Accepts.isEmpty());
    QVERIFY(Script.Opened().isEmpty());

    // New transfers of the same size class are likely to reuse the freed
    // addresses; each still ends up in exactly one row of its own.
    for (int i = 0; i < 8; ++i)
      QVERIFY(offerIn("new" + std::to_string(i) + ".txt", 20));
    for (int i = 0; i < Engine->TransferCount(); ++i) {
      TTransfer& t = Engine->Transfers(i);
      QCOMPARE(column(f.lvTransfers, 0).count(qs(t.FileName)), 1);
      QCOMPARE(f.FindRow(&t)->text(0), qs(t.FileName));
      QCOMPARE(f.FindRow(&t)->text(3), qs(FormatSize(t.Size)));
    }
    f.RefreshAll();
    QCOMPARE(f.lvTransfers->topLevelItemCount(), 9);
    QCOMPARE(f.lvTransfers->topLevelItem(0)->text(0), QString("kept.txt"));
  }

  void acceptHandsTheTransferToTheOwner() {
    TTransfer* t = offerIn("photo.jpg", 10);
    QVERIFY(t);
    TTransfersForm& f = makeForm();
    f.SelectTransfer(*t);
    QTest::mouseClick(f.btnAccept, Qt::LeftButton);
    QCOMPARE(Accepts.size(), 1);
    QCOMPARE(Accepts[0].Sender, &f);
    QCOMPARE(Accepts[0].Transfer, t);
    // A double click on a waiting offer accepts it the same way.
    f.lvTransfersDblClick();
    QCOMPARE(Accepts.size(), 2);
    QCOMPARE(Accepts[1].Transfer, t);
    // Without an owner's handler nothing happens.
    f.OnAccept = nullptr;
    f.btnAcceptClick();
    QCOMPARE(t->State, tsWaiting);
  }

  // A sent file that failed still has its source at LocalPath: Open Folder
  // works for it, a double click does nothing.
  void failedTransferDoubleClickDoesNothing() {
    const QString source = Tmp->path() + "/report.pdf";
    writeFile(source, "%PDF-1.4\n");
    QVERIFY(offerIn("x", 1));
    TTransfer* t = Engine->OfferFile(RelayPeerId, source.toStdString());
    QVERIFY(t);
    Engine->ProcessEvents();
    QCOMPARE(t->State, tsFailed);
    TTransfersForm& f = makeForm();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QTreeWidgetItem* row = f.FindRow(t);
    QVERIFY(row);
    doubleClick(f, row);
    QCOMPARE(f.SelectedTransfer(), t);
    QVERIFY(Script.Opened().isEmpty());
    QVERIFY(Accepts.isEmpty());
    QTest::mouseClick(f.btnOpen, Qt::LeftButton);
    QCOMPARE(Script.Opened(),
             QStringList{QUrl::fromLocalFile(Tmp->path()).toString(QUrl::FullyEncoded)});
  }

  // ---- against a velmora-cli peer -------------------------------------------------------

  void declineAndCancelReachThePeer() {
    if (!startEngine()) QSKIP("needs a private network namespace (tests/support/vlns run)");
    TCliPeer bob(Tmp->path(), "bob");
    QVERIFY(!bob.Id.empty());
    QTRY_VERIFY_WITH_TIMEOUT(knowEachOther(bob), Wait);
    TTransfersForm& f = makeForm();

    // bob offers; we decline in the window.
    const QString bobFile = bob.Dir + "/notes.txt";
    writeFile(bobFile, "hello");
    int mark = bob.Mark();
    bob.Command("offer " + qs(Settings->Id) + " " + bobFile);
    QTRY_COMPARE_WITH_TIMEOUT(f.lvTransfers->topLevelItemCount(), 1, Wait);
    TTransfer* in = &Engine->Transfers(0);
    f.SelectTransfer(*in);
    QCOMPARE(f.FindRow(in)->text(2), QString("Receiving"));
    QCOMPARE(f.FindRow(in)->text(4), QString("Awaiting your answer"));
    QCOMPARE(buttonState(f), QString("ADC-"));
    QTest::mouseClick(f.btnDecline, Qt::LeftButton);
    QCOMPARE(f.FindRow(in)->text(4), QString("Declined"));
    QCOMPARE(buttonState(f), QString("----"));
    QVERIFY(!bob.WaitEvent(transferEvent(in->Id, tsDeclined), mark).isEmpty());

    // We offer; we cancel before bob answers.
    const QString ourFile = Tmp->path() + "/plan.txt";
    writeFile(ourFile, "plan");
    mark = bob.Mark();
    TTransfer* out = Engine->OfferFile(bob.Id, ourFile.toStdString());
    QVERIFY(out);
    QVERIFY(!bob.WaitEvent([](const QJsonObject& e) { return e["event"] == "file-offer"; }, mark)
                 .isEmpty());
    f.SelectTransfer(*out);
    QCOMPARE(f.FindRow(out)->text(2), QString("Sending"));
    QCOMPARE(f.FindRow(out)->text(4), QString("Waiting for peer"));
    QCOMPARE(buttonState(f), QString("--CO"));
    QTest::mouseClick(f.btnCancel, Qt::LeftButton);
    QCOMPARE(f.FindRow(out)->text(4), QString("Cancelled"));
    QVERIFY(!bob.WaitEvent(transferEvent(out->Id, tsCancelled), mark).isEmpty());
  }

  // A file that really arrived: only Open Folder applies, and a double click
  // opens it by kind (a picture in the viewer, anything else with the shell).
  void receivedFolderExtractsHere_data() {
    QTest::addColumn<bool>("folder");
    QTest::newRow("sent folder") << true;
    QTest::newRow("ordinary zip") << false;
  }
  void receivedFolderExtractsHere() {
    QFETCH(bool, folder);
    if (!startEngine()) QSKIP("needs a private network namespace (tests/support/vlns run)");
    TCliPeer bob(Tmp->path(), "bob");
    QTRY_VERIFY_WITH_TIMEOUT(knowEachOther(bob), Wait);
    TTransfersForm& f = shownFormSavingToDownloads();
    QVERIFY(QTest::qWaitForWindowExposed(&f));

    // bob packs the folder; an ordinary ZIP is that same file without the
    // marker.
    const QString source = bob.Dir + "/Album";
    QVERIFY(QDir().mkpath(source + "/sub"));
    writeFile(source + "/sub/a.txt", "a");
    if (folder) {
      bob.Command("offer " + qs(Settings->Id) + " " + source);
    } else {
      writeFile(bob.Dir + "/Album.zip", QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'));
      bob.Command("offer " + qs(Settings->Id) + " " + bob.Dir + "/Album.zip");
    }
    QTRY_COMPARE_WITH_TIMEOUT(f.lvTransfers->topLevelItemCount(), 1, Wait);
    TTransfer* t = &Engine->Transfers(0);
    QCOMPARE(qs(t->FileName), QString("Album.zip"));
    f.SelectTransfer(*t);
    QVERIFY(f.btnExtract->isHidden()); // not while it waits
    QTest::mouseClick(f.btnAccept, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.FindRow(t)->text(4), QString("Completed"), Wait);
    f.UpdateButtons();
    QCOMPARE(f.btnExtract->isHidden(), !folder);
    if (!folder) return;

    QTest::mouseClick(f.btnExtract, Qt::LeftButton);
    const QString out = Tmp->path() + "/downloads/Album";
    QTRY_COMPARE_WITH_TIMEOUT(
        Script.Opened(), QStringList{QUrl::fromLocalFile(out).toString(QUrl::FullyEncoded)}, Wait);
    QFile a(out + "/sub/a.txt");
    QVERIFY(a.open(QIODevice::ReadOnly));
    QCOMPARE(a.readAll(), QByteArray("a"));
    QVERIFY(f.btnExtract->isEnabled());

    // Open Folder now opens what was extracted, and the download folder
    // again once that is gone.
    const auto opened = [&] {
      Script.ClearCalls();
      QTest::mouseClick(f.btnOpen, Qt::LeftButton);
      return Script.Opened();
    };
    QCOMPARE(opened(), QStringList{QUrl::fromLocalFile(out).toString(QUrl::FullyEncoded)});
    QVERIFY(QDir(out).removeRecursively());
    QCOMPARE(
        opened(),
        QStringList{QUrl::fromLocalFile(Tmp->path() + "/downloads").toString(QUrl::FullyEncoded)});
  }

  void completedFileOpensByKind_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // empty: a real picture
    QTest::newRow("pdf") << "manual.pdf" << QByteArray("%PDF-1.4\n%%EOF\n");
    QTest::newRow("picture") << "photo.png" << QByteArray();
    // Named as a picture, but the viewer cannot show it: the desktop's own
    // handler gets it instead of nothing happening.
    QTest::newRow("picture the viewer cannot show") << "scan.jpg" << QByteArray("no JPEG inside");
  }
  void completedFileOpensByKind() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    const bool picture = content.isEmpty();
    QCOMPARE(IsImageFile(name.toStdString()), !name.endsWith(".pdf"));
    if (!startEngine()) QSKIP("needs a private network namespace (tests/support/vlns run)");
    TCliPeer bob(Tmp->path(), "bob");
    QTRY_VERIFY_WITH_TIMEOUT(knowEachOther(bob), Wait);
    TTransfersForm& f = shownFormSavingToDownloads();
    QVERIFY(QTest::qWaitForWindowExposed(&f));

    const QString source = bob.Dir + "/" + name;
    if (picture) {
      QImage img(16, 16, QImage::Format_RGB32);
      img.fill(Qt::red);
      QVERIFY(img.save(source, "PNG"));
    } else {
      writeFile(source, content);
    }
    bob.Command("offer " + qs(Settings->Id) + " " + source);
    QTRY_COMPARE_WITH_TIMEOUT(f.lvTransfers->topLevelItemCount(), 1, Wait);
    TTransfer* t = &Engine->Transfers(0);
    f.SelectTransfer(*t);
    QTest::mouseClick(f.btnAccept, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.FindRow(t)->text(4), QString("Completed"), Wait);
    const QString saved = Tmp->path() + "/downloads/" + name;
    QCOMPARE(qs(t->LocalPath), saved);
    QVERIFY(QFile::exists(saved));
    QCOMPARE(buttonState(f), QString("---O"));

    QTest::mouseClick(f.btnOpen, Qt::LeftButton);
    QCOMPARE(
        Script.Opened(),
        QStringList{QUrl::fromLocalFile(Tmp->path() + "/downloads").toString(QUrl::FullyEncoded)});
    Script.ClearCalls();

    doubleClick(f, f.FindRow(t));
    if (picture) {
      QVERIFY(Script.Opened().isEmpty());
      const auto viewer = [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (w->isVisible() && w->windowTitle() == "Image - " + name) return true;
        return false;
      };
      QTRY_VERIFY_WITH_TIMEOUT(viewer(), Wait);
    } else {
      QCOMPARE(Script.Opened(),
               QStringList{QUrl::fromLocalFile(saved).toString(QUrl::FullyEncoded)});
      for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY(!(w->isVisible() && w->windowTitle() == "Image - " + name));
    }

    // Once the file is gone, a double click has nothing to open.
    Script.ClearCalls();
    QVERIFY(QFile::remove(saved));
    f.lvTransfersDblClick();
    QVERIFY(Script.Opened().isEmpty());
  }

  // With the main window's rates, a running row reads its speed and time
  // left, and the line under the list sums up the batch.
  void speedTimeLeftAndBatchTotal() {
    constexpr int64_t MB = 1024 * 1024;
    TTransfer* a = offerIn("a.bin", 10 * MB);
    TTransfer* b = offerIn("b.bin", 30 * MB);
    QVERIFY(a && b);
    TTransferRates rates;
    TTransfersForm& f = makeForm();
    f.Rates = &rates;
    f.RefreshAll();
    QVERIFY(f.lblTotal->isHidden());
    const std::string ida = a->Id, idb = b->Id;
    for (int64_t ms = 0; ms <= 2000; ms += 500) {
      report(Engine->FindTransfer(ida), ekProgress, ms * MB / 1000 + 1);
      report(Engine->FindTransfer(idb), ekProgress, 3 * ms * MB / 1000 + 1);
      rates.Sample(*Engine->FindTransfer(ida), ms);
      rates.Sample(*Engine->FindTransfer(idb), ms);
    }
    f.RefreshAll();
    QCOMPARE(rowOf(Engine->FindTransfer(ida))->text(4), QString("20%, 1.0 MB/s, 8 s left"));
    QCOMPARE(rowOf(Engine->FindTransfer(idb))->text(4), QString("20%, 3.0 MB/s, 8 s left"));
    QVERIFY(!f.lblTotal->isHidden());
    QCOMPARE(f.lblTotal->text(), QString("2 running: 8.0 MB of 40.0 MB, 4.0 MB/s, 8 s left"));
    report(Engine->FindTransfer(ida), ekCompleted, 10 * MB);
    f.RefreshAll();
    QCOMPARE(f.lblTotal->text().left(10), QString("1 running:"));
  }
};

QTEST_MAIN(TestTransfers)
#include "test_transfers.moc"
