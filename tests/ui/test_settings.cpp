// The settings dialog against a settings file in a temporary folder. Warning
// boxes and the folder picker are answered through a TScriptedPrompts; the
// file is read back with a fresh TVLSettings to see what was really saved.

#include "storage/vlsettings.h"
#include "tests/ui/scriptedprompts.h"
#include "tests/ui/uitest.h"
#include "ui/usettings.h"
#include "ui/utext.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>
#include <string>

namespace {

// The id and secret that init() writes into the settings file. The tests put no other values in
// their place, so writesEveryFieldBack can expect both back unchanged after a save.
const char* const StoredId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const char* const StoredSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Every field of a settings object, one "Field=value" line each, so that a
// difference shows by name.
QStringList dump(const TVLSettings& s) {
  // The order matters to writesEveryFieldBack, which replaces the line at index 4, DownloadDir.
  // Booleans print as 0 or 1, so a checked relay box reads "RelayEnabled=1".
  return {
      "Id=" + qs(s.Id),
      "Name=" + qs(s.Name),
      "UdpPort=" + QString::number(s.UdpPort),
      "TcpPort=" + QString::number(s.TcpPort),
      "DownloadDir=" + qs(s.DownloadDir),
      "ExtraAddresses=" + qs(s.ExtraAddresses),
      "RelayEnabled=" + QString::number(s.RelayEnabled),
      "RelayServer=" + qs(s.RelayServer),
      "RelayKey=" + qs(s.RelayKey),
      "RelayGroup=" + qs(s.RelayGroup),
      "RelaySecret=" + qs(s.RelaySecret),
      "MinimizeToTray=" + QString::number(s.MinimizeToTray),
      "PopupOnMessage=" + QString::number(s.PopupOnMessage),
      "SaveHistory=" + QString::number(s.SaveHistory),
      "Status=" + QString::number(s.Status),
  };
}

// Read without text translation, so the \r\n line ends count in every comparison. A file that
// cannot be opened gives a marker instead of an empty array, which keeps it distinct from an empty
// file.
QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Waits for the modal dialog that Execute shows, then runs act on it.
void onModal(std::function<void(TSettingsForm&)> act) {
  // onModal returns before the dialog exists, so the polling function has to outlive this call,
  // and it must be able to name itself to run again. The shared holder that the lambda captures
  // gives it both.
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [act, poll] {
    // While no modal window is up, activeModalWidget is null and the cast gives null too, as it
    // does for a modal window of another type. Once the dialog is found, act runs a single time
    // and the polling ends, because the return skips the next timer.
    if (auto* form = qobject_cast<TSettingsForm*>(QApplication::activeModalWidget())) {
      act(*form);
      return;
    }
    QTimer::singleShot(10, *poll);
  };
  // Nothing runs inside this call: a zero timer waits for the next event loop, which is the one
  // the modal dialog runs. That is why the tests call onModal first and Execute, which blocks,
  // afterwards.
  QTimer::singleShot(0, *poll);
}

} // namespace

// Each test, and each data row, starts from a fresh temporary folder, settings file and Settings
// object built by init(). Script and Warnings live as long as the class, so init() has to reset
// them by hand.
class TestSettings : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Tmp;
  QString Config;
  QString Downloads;
  // The file as init() wrote it. Comparing against it shows that a refused or cancelled dialog
  // left the file alone, byte for byte.
  QByteArray OriginalFile;
  // What the dialog edits: after OK the tests look for the new values in this very object. It is a
  // pointer so that unsavableFileKeepsTheDialogOpen can swap in one with a path that cannot be
  // written.
  std::unique_ptr<TVLSettings> Settings;
  // The text of each box shown since init(), added by Script.OnBox. It is not cleared between two
  // clicks on OK within one test.
  QStringList Warnings;
  uitest::TScriptedPrompts Script;

  // Gives null when the window does not become active in time, so callers check the result before
  // using it. The focus checks depend on this: QApplication::focusWidget() reports a widget of the
  // active window.
  std::unique_ptr<TSettingsForm> makeForm() {
    auto form = std::make_unique<TSettingsForm>(nullptr, *Settings, Script);
    form->show();
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get())) return nullptr;
    return form;
  }

  // Reads the file into a new object, so what comes back was really written and is not left over
  // in Settings. OpenCredentials follows Load, as in init(), so that RelayKey can be compared in
  // its readable form.
  TVLSettings reloaded() {
    TVLSettings s(Config.toStdString());
    s.Load();
    s.OpenCredentials();
    return s;
  }

private slots:
  void initTestCase() {
    // Set once for all tests, as init() clears the recorded calls but relies on this handler
    // staying. Answering Ok at once lets btnOK->click() return with the warning already in the
    // list.
    Script.OnBox = [this](const uitest::TScriptedPrompts::TCall& c) {
      Warnings << c.Text;
      return QMessageBox::Ok;
    };
  }

  void init() {
    Tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(Tmp->isValid());
    // The key store that seals the relay key stays in the temp folder.
    uitest::useTempHome(Tmp->path());
    Config = Tmp->path() + "/velmora.ini";
    Downloads = Tmp->path() + "/downloads";
    // Id and Secret present: Load does not write the file back.
    const QString text =
        QString("[User]\r\nId=%1\r\nName=Alice\r\nStatus=2\r\n"
                "[Network]\r\nUdpPort=50000\r\nTcpPort=50001\r\nExtraAddresses=10.0.0.255\r\n"
                "[Relay]\r\nEnabled=0\r\nServer=https://relay.example.com/velnet/\r\n"
                "Key=plain key\r\nGroup=team\r\nSecret=%2\r\n"
                "[Files]\r\nDownloadDir=%3\r\n"
                "[General]\r\nMinimizeToTray=0\r\nPopupOnMessage=1\r\nSaveHistory=1\r\n"
                "[Custom]\r\nKeep=me\r\n")
            .arg(StoredId, StoredSecret, Downloads);
    {
      // The inner block closes the file and so flushes it before fileBytes and Load read it.
      QFile f(Config);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(text.toUtf8());
    }
    // Taken before Load and OpenCredentials run, so the comparison below proves that neither of
    // them rewrites the file, even though its relay key is still in plain text.
    OriginalFile = fileBytes(Config);
    Settings = std::make_unique<TVLSettings>(Config.toStdString());
    Settings->Load();
    Settings->OpenCredentials(); // as the main window does before the dialog
    QCOMPARE(fileBytes(Config), OriginalFile);
    Warnings.clear();
    Script.ClearCalls();
    Script.FolderAnswers.clear();
    // Starts from what the real desktop offers; trayChoiceNeedsATray overrides it for each row
    // before making its form.
    Script.Tray = QSystemTrayIcon::isSystemTrayAvailable();
    Script.AtLogin = false;
    Script.AtLoginArgs.clear();
    Script.AtLoginError.clear();
  }

  void cleanup() {
    // The settings object goes before the folder that holds its file.
    Settings.reset();
    Tmp.reset();
  }

  // Without a tray the choice cannot work: shown off-limits with a note,
  // and the stored value is kept for a desktop that has one.
  void trayChoiceNeedsATray_data() {
    QTest::addColumn<bool>("tray");
    QTest::newRow("tray") << true;
    QTest::newRow("no tray") << false;
  }
  void trayChoiceNeedsATray() {
    QFETCH(bool, tray);
    Script.Tray = tray;
    // The file says 0, so the value is set on the object, and before the form is made, since the
    // form shows what it finds there.
    Settings->MinimizeToTray = true;
    auto form = makeForm();
    QVERIFY(form);
    QCOMPARE(form->cbTray->isEnabled(), tray);
    QVERIFY(form->cbTray->isChecked());
    QCOMPARE(form->lblTrayNote->isVisible(), !tray);
    QCOMPARE(form->lblTrayNote->text(),
             QString("No system tray on this desktop: closing the window minimizes it."));
    // Inside its group box, under the check box, and readable.
    QVERIFY(form->gbGeneral->rect().contains(form->lblTrayNote->geometry()));
    // QRect::bottom() is the last row inside the rectangle, top + height - 1: a check box at y 100
    // with height 20 has its bottom at 119, and the note must start there or lower.
    QVERIFY(form->lblTrayNote->y() >= form->cbTray->geometry().bottom());
    // The whole note fits its label.
    QVERIFY(form->lblTrayNote->fontMetrics().horizontalAdvance(form->lblTrayNote->text()) <=
            form->lblTrayNote->width());
    QVERIFY(ContrastRatio(form->lblTrayNote->palette().color(QPalette::WindowText),
                          form->palette().color(QPalette::Window)) >= 4.5);
    // Saving with the check box disabled must keep the stored choice: in the "no tray" row the
    // value still has to be true afterwards.
    form->btnOKClick();
    QVERIFY(Settings->MinimizeToTray);
  }

  void showsTheStoredSettings() {
    auto form = makeForm();
    QVERIFY(form);
    QCOMPARE(form->windowTitle(), QString("Settings"));
    QCOMPARE(form->size(), QSize(480, 564));
    // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(!(form->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(form->btnOK->isDefault());

    QCOMPARE(form->edName->text(), QString("Alice"));
    QCOMPARE(form->deDownload->text(), Downloads);
    QCOMPARE(form->seUdp->value(), 50000);
    QCOMPARE(form->seTcp->value(), 50001);
    QCOMPARE(form->edExtra->text(), QString("10.0.0.255"));
    // The relay is off, yet its address, key and group are still shown, so switching it on again
    // does not mean typing them anew.
    QVERIFY(!form->cbWan->isChecked());
    QCOMPARE(form->edWanServer->text(), QString("https://relay.example.com/velnet/"));
    // text() gives the real content; the password echo mode checked further down changes only what
    // is drawn.
    QCOMPARE(form->edWanKey->text(), QString("plain key"));
    QCOMPARE(form->edWanGroup->text(), QString("team"));
    QVERIFY(form->cbPopup->isChecked());
    QVERIFY(form->cbHistory->isChecked());
    QVERIFY(!form->cbTray->isChecked());
    QCOMPARE(QApplication::focusWidget(), form->edName);

    // Limits and hints of the boxes.
    QCOMPARE(form->edName->maxLength(), 64);
    QCOMPARE(form->edWanGroup->maxLength(), 64);
    for (QSpinBox* box : {form->seUdp, form->seTcp}) {
      // A spin box clamps setValue to its range, so the ports used by the other tests have to lie
      // within 1024 to 65535 to arrive unchanged.
      QCOMPARE(box->minimum(), 1024);
      QCOMPARE(box->maximum(), 65535);
    }
    QCOMPARE(form->edWanKey->echoMode(), QLineEdit::Password);
    QCOMPARE(form->edExtra->placeholderText(), QString("e.g. 192.168.2.255, 10.0.0.15"));
    QCOMPARE(form->edWanKey->placeholderText(), QString("access key"));
    QCOMPARE(form->edWanGroup->placeholderText(), QString("group (optional)"));
    // Only the two ends of the hint are compared; the host between them is left open, and the
    // whole text is printed on failure.
    const QString hint = form->edWanServer->placeholderText();
    QVERIFY2(hint.startsWith("https://") && hint.endsWith("/velnet/"), qPrintable(hint));
    QCOMPARE(form->btnBrowse->width(), 28);
  }

  void relayBoxSwitchesTheRelayFields() {
    auto form = makeForm();
    QVERIFY(form);
    QLineEdit* fields[] = {form->edWanServer, form->edWanKey, form->edWanGroup};
    // The stored relay is off: its fields start disabled.
    for (QLineEdit* e : fields)
      QVERIFY2(!e->isEnabled(), qPrintable(e->objectName()));
    // The click is aimed at the left end, where the indicator is. Without a point it would go to
    // the middle of the widget, which can miss the part that reacts when the box is wider than its
    // text.
    QTest::mouseClick(form->cbWan, Qt::LeftButton, {}, QPoint(8, form->cbWan->height() / 2));
    QVERIFY(form->cbWan->isChecked());
    for (QLineEdit* e : fields)
      QVERIFY2(e->isEnabled(), qPrintable(e->objectName()));
    // Switched from code this time, without a mouse: the fields have to follow the state of the
    // box, not just the user's click.
    form->cbWan->setChecked(false);
    for (QLineEdit* e : fields)
      QVERIFY2(!e->isEnabled(), qPrintable(e->objectName()));
    // The labels stay enabled.
    QVERIFY(form->lblWanServer->isEnabled());
    QVERIFY(form->lblWanKey->isEnabled());
  }

  // The dialog checks the name, then the ports, then the extra addresses, then the relay, and
  // reports just the first problem. The rows named "... before ..." hold several mistakes at once
  // to pin that order.
  void refusedInput_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("udp");
    QTest::addColumn<int>("tcp");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<bool>("relay");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("focus"); // empty: where the user left it
    const QString ok = "192.168.2.255";
    const QString relayUrl = "https://relay.example.com/velnet/";
    QTest::newRow("blank name") << " \t " << 50000 << 50001 << ok << false << relayUrl
                                << "Please enter a display name."
                                << "edName";
    // All four checks would fail here: no name, both ports 50000, a three-part address and a relay
    // without an address. Only the name is reported.
    QTest::newRow("name before ports") << "" << 50000 << 50000 << "10.0.0" << true << ""
                                       << "Please enter a display name."
                                       << "edName";
    QTest::newRow("equal ports") << "Bob" << 50000 << 50000 << ok << false << relayUrl
                                 << "UDP and TCP ports must differ."
                                 << "";
    QTest::newRow("ports before addresses") << "Bob" << 40000 << 40000 << "10.0.0" << true << ""
                                            << "UDP and TCP ports must differ."
                                            << "";
    QTest::newRow("three parts") << "Bob" << 50000 << 50001 << "192.168.2.255, 10.0.0" << false
                                 << relayUrl << "\"10.0.0\" is not a valid IPv4 address."
                                 << "edExtra";
    QTest::newRow("first bad piece")
        << "Bob" << 50000 << 50001 << "10.0.0.1;router 300.1.1.1" << false << relayUrl
        << "\"router\" is not a valid IPv4 address."
        << "edExtra";
    QTest::newRow("octet above 255") << "Bob" << 50000 << 50001 << "10.0.0.256" << false << relayUrl
                                     << "\"10.0.0.256\" is not a valid IPv4 address."
                                     << "edExtra";
    QTest::newRow("five parts") << "Bob" << 50000 << 50001 << "1.2.3.4.5" << false << relayUrl
                                << "\"1.2.3.4.5\" is not a valid IPv4 address."
                                << "edExtra";
    QTest::newRow("addresses before relay") << "Bob" << 50000 << 50001 << "10.0.0" << true << ""
                                            << "\"10.0.0\" is not a valid IPv4 address."
                                            << "edExtra";
    // Three blanks count as no address. It matters only because the relay is on; acceptedInput has
    // the same case with the relay off, and there it is saved.
    QTest::newRow("relay without address") << "Bob" << 50000 << 50001 << ok << true << "   "
                                           << "Please enter the address of the Internet relay."
                                           << "edWanServer";
  }
  void refusedInput() {
    QFETCH(QString, name);
    QFETCH(int, udp);
    QFETCH(int, tcp);
    QFETCH(QString, extra);
    QFETCH(bool, relay);
    QFETCH(QString, server);
    QFETCH(QString, warning);
    QFETCH(QString, focus);
    const QStringList before = dump(*Settings);
    auto form = makeForm();
    QVERIFY(form);
    form->edName->setText(name);
    form->seUdp->setValue(udp);
    form->seTcp->setValue(tcp);
    form->edExtra->setText(extra);
    form->cbWan->setChecked(relay);
    form->edWanServer->setText(server);
    // Valid edits beside the refused one. The file holds "plain key" and MinimizeToTray=0, so a
    // dialog that stored some fields before checking the others would show up in the dump below.
    form->edWanKey->setText(" changed");
    form->cbTray->setChecked(true);
    // None of the warnings sends the focus to this box, so a focus that moved can be told from one
    // that stayed.
    form->cbHistory->setFocus(); // where the user was
    QCOMPARE(QApplication::focusWidget(), form->cbHistory);

    form->btnOK->click();
    QCOMPARE(Warnings, QStringList{warning});
    // The data rows name widgets by their object names. A name that matches no widget gives null,
    // which the next check catches.
    QWidget* expected = focus.isEmpty() ? form->cbHistory : form->findChild<QWidget*>(focus);
    QVERIFY(expected);
    QCOMPARE(QApplication::focusWidget(), expected);
    QVERIFY(form->isVisible());
    // Rejected is also the result of a dialog that has not been closed yet, so this check counts
    // together with isVisible() above.
    QCOMPARE(form->result(), int(QDialog::Rejected));
    // Nothing written: not into the object, not into the file.
    QCOMPARE(dump(*Settings), before);
    QCOMPARE(fileBytes(Config), OriginalFile);
    // What the user typed stays for correcting it.
    QCOMPARE(form->edName->text(), name);
    QCOMPARE(form->seUdp->value(), udp);
    QCOMPARE(form->seTcp->value(), tcp);
    QCOMPARE(form->edExtra->text(), extra);
    QCOMPARE(form->edWanServer->text(), server);
  }

  void acceptedInput_data() {
    QTest::addColumn<QString>("extra");
    QTest::addColumn<bool>("relay");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("storedExtra");
    QTest::newRow("as the hint shows") << "192.168.2.255, 10.0.0.15" << false << ""
                                       << "192.168.2.255, 10.0.0.15";
    QTest::newRow("semicolon") << "192.168.2.255;10.0.0.15" << false << ""
                               << "192.168.2.255;10.0.0.15";
    // Outer blanks, the tab included, are cut off; those around the comma are stored as typed.
    QTest::newRow("trimmed, inner blanks kept") << "  10.0.0.1 ,  10.0.0.2\t" << false << ""
                                                << "10.0.0.1 ,  10.0.0.2";
    QTest::newRow("empty") << "" << false << ""
                           << "";
    // Splitting leaves no piece to check, so this passes as an empty list would, and the trimmed
    // separators ",;" are what gets stored.
    QTest::newRow("only separators") << " ,; " << false << ""
                                     << ",;";
    QTest::newRow("relay off, no address") << "" << false << "  "
                                           << "";
    QTest::newRow("relay on with address") << "" << true << " https://r.example.org/velnet/ "
                                           << "";
  }
  void acceptedInput() {
    QFETCH(QString, extra);
    QFETCH(bool, relay);
    QFETCH(QString, server);
    QFETCH(QString, storedExtra);
    auto form = makeForm();
    QVERIFY(form);
    form->edExtra->setText(extra);
    form->cbWan->setChecked(relay);
    form->edWanServer->setText(server);
    form->btnOK->click();
    QCOMPARE(Warnings, QStringList());
    QCOMPARE(form->result(), int(QDialog::Accepted));
    QVERIFY(!form->isVisible());
    const TVLSettings saved = reloaded();
    QCOMPARE(qs(saved.ExtraAddresses), storedExtra);
    QCOMPARE(saved.RelayEnabled, relay);
    QCOMPARE(qs(saved.RelayServer), server.trimmed());
    // The object in memory and the file must agree after a save, so the running program and its
    // next start see the same settings.
    QCOMPARE(dump(*Settings), dump(saved));
  }

  void writesEveryFieldBack() {
    auto form = makeForm();
    QVERIFY(form);
    // The blanks at both ends are part of the test: the object keeps them, while the file loses
    // them on reading.
    const QString folder = " " + Tmp->path() + "/other place ";
    // Covers two things at once: the outer blanks are trimmed, and letters outside ASCII survive
    // the way into the object and through the file.
    form->edName->setText("  Zoë Ünal ");
    form->deDownload->setText(folder);
    form->seUdp->setValue(41000);
    form->seTcp->setValue(41001);
    form->edExtra->setText(" 10.1.2.255; 10.1.3.255 ");
    form->cbWan->setChecked(true);
    form->edWanServer->setText("  https://relay.example.com/velnet/\t");
    form->edWanKey->setText(" s3cret key ");
    form->edWanGroup->setText("  Ops Team ");
    form->cbPopup->setChecked(false);
    form->cbHistory->setChecked(false);
    form->cbTray->setChecked(true);
    form->btnOK->click();
    QCOMPARE(Warnings, QStringList());
    QCOMPARE(form->result(), int(QDialog::Accepted));

    const QStringList expected = {
        QString("Id=") + StoredId,
        "Name=Zoë Ünal",
        "UdpPort=41000",
        "TcpPort=41001",
        "DownloadDir=" + folder, // as shown, not trimmed
        "ExtraAddresses=10.1.2.255; 10.1.3.255",
        "RelayEnabled=1",
        "RelayServer=https://relay.example.com/velnet/",
        "RelayKey= s3cret key ", // exactly as typed
        "RelayGroup=Ops Team",
        QString("RelaySecret=") + StoredSecret,
        "MinimizeToTray=1",
        "PopupOnMessage=0",
        "SaveHistory=0",
        "Status=2",
    };
    QCOMPARE(dump(*Settings), expected);
    // The INI file gives text values back without their outer blanks; the
    // relay key keeps its blank because it is stored sealed.
    QStringList fromFile = expected;
    // Index 4 is the DownloadDir line in the order that dump() uses; a field added before it there
    // would shift this.
    fromFile[4] = "DownloadDir=" + folder.trimmed();
    QCOMPARE(dump(reloaded()), fromFile);
    // The key is not stored in plain text; keys the dialog does not know stay.
    const QByteArray file = fileBytes(Config);
    QVERIFY(!file.contains("s3cret"));
    QVERIFY(file.contains("[Custom]\r\nKeep=me\r\n"));
  }

  void browseButtonPicksAFolder() {
    auto form = makeForm();
    QVERIFY(form);
    // Answers for the two clicks below, in order: a folder first, then a null string, which stands
    // for a cancelled picker.
    Script.FolderAnswers = {Tmp->path() + "/picked", QString()};
    QTest::mouseClick(form->btnBrowse, Qt::LeftButton);
    // Fetched after the first click and before the second, hence exactly one call. Its text is the
    // folder the dialog showed at that moment, so the picker starts from there.
    const auto asked = Script.Of(uitest::TScriptedPrompts::pkPickFolder);
    QCOMPARE(asked.size(), size_t(1));
    QCOMPARE(asked[0].Text, Downloads);
    QCOMPARE(asked[0].Caption, QString("Download folder"));
    QCOMPARE(form->deDownload->text(), QDir::toNativeSeparators(Tmp->path() + "/picked"));
    // Cancelling the picker keeps the folder.
    QTest::mouseClick(form->btnBrowse, Qt::LeftButton);
    QCOMPARE(form->deDownload->text(), QDir::toNativeSeparators(Tmp->path() + "/picked"));
    // Picking a folder changes the edit field alone; nothing is saved without OK.
    QCOMPARE(fileBytes(Config), OriginalFile);
  }

  void unsavableFileKeepsTheDialogOpen() {
    // The settings folder is a plain file: Save cannot write.
    const QString blocker = Tmp->path() + "/blocker";
    {
      // Opening for writing creates an empty file. No folder of that name can exist beside it, so
      // the path blocker/velmora.ini cannot be created.
      QFile f(blocker);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    Settings = std::make_unique<TVLSettings>((blocker + "/velmora.ini").toStdString());
    // This object is not loaded from a file, so it gets a name and two different ports by hand.
    // Without them OK would stop at an input warning and not reach the save.
    Settings->Name = "Alice";
    Settings->UdpPort = 50000;
    Settings->TcpPort = 50001;
    const QStringList before = dump(*Settings);
    auto form = makeForm();
    QVERIFY(form);
    form->edName->setText("Bob");
    form->btnOK->click();
    QCOMPARE(Warnings.size(), 1);
    QVERIFY2(Warnings[0].startsWith("The settings could not be saved:"), qPrintable(Warnings[0]));
    QVERIFY(form->isVisible());
    QCOMPARE(form->result(), int(QDialog::Rejected));
    // The dialog showed "Bob", but after the failed save the object must still say "Alice", so
    // that the program does not run with settings the file lacks.
    QCOMPARE(dump(*Settings), before);
  }

  void executeCancelled_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("Cancel") << false;
    QTest::newRow("Escape") << true;
  }
  void executeCancelled() {
    QFETCH(bool, escape);
    const QStringList before = dump(*Settings);
    bool seen = false;
    // The lambda may capture locals by reference because Execute blocks until the dialog is
    // closed, and act is what closes it.
    onModal([&](TSettingsForm& form) {
      seen = true;
      form.edName->setText("Mallory");
      form.seUdp->setValue(40000);
      form.cbWan->setChecked(true);
      if (escape)
        QTest::keyClick(&form, Qt::Key_Escape);
      else
        form.btnCancel->click();
    });
    QCOMPARE(TSettingsForm::Execute(nullptr, *Settings, Script), false);
    // Execute would also return false if no dialog had come up, so this proves that the edits
    // above were really made and then dropped.
    QVERIFY(seen);
    QCOMPARE(Warnings, QStringList());
    QCOMPARE(dump(*Settings), before);
    QCOMPARE(fileBytes(Config), OriginalFile);
  }

  void executeConfirmed() {
    bool seen = false;
    onModal([&](TSettingsForm& form) {
      seen = true;
      form.edName->setText(" Bob ");
      form.btnOK->click();
    });
    QCOMPARE(TSettingsForm::Execute(nullptr, *Settings, Script), true);
    QVERIFY(seen);
    QCOMPARE(Settings->Name, std::string("Bob"));
    QCOMPARE(reloaded().Name, std::string("Bob"));
    // Execute must not leave its modal window behind, as that would block the windows under it.
    QVERIFY(!QApplication::activeModalWidget());
  }

  // "Start Velmora when I log in" shows the desktop's entry, off by default,
  // and writes or removes it on OK only: minimized, with the settings file
  // this copy runs with. A refusal keeps the dialog open and saves nothing.
  void startAtLogin() {
    auto form = makeForm();
    QVERIFY(form);
    QVERIFY(!form->cbAutostart->isChecked());
    QCOMPARE(form->cbAutostart->text(), QString("Start Velmora when I log in"));
    QVERIFY(form->gbGeneral->rect().contains(form->cbAutostart->geometry()));
    form->cbAutostart->setChecked(true);
    QVERIFY(!Script.AtLogin); // nothing before OK
    form->btnOK->click();
    QVERIFY(Warnings.isEmpty());
    QVERIFY(Script.AtLogin);
    QCOMPARE(Script.AtLoginArgs,
             QStringList({"--minimized", "--config=" + qs(Settings->FileName)}));

    // The first OK has already saved, so the refusal below is measured against this state and not
    // against OriginalFile.
    const QByteArray saved = fileBytes(Config);
    form = makeForm();
    QVERIFY(form->cbAutostart->isChecked());
    form->edName->setText("Carol");
    // Makes the scripted desktop refuse the next change to the login entry, here its removal,
    // since the box is unchecked just after.
    Script.AtLoginError = "permission denied";
    form->cbAutostart->setChecked(false);
    form->btnOK->click();
    QCOMPARE(Warnings.size(), 1);
    QVERIFY2(Warnings[0].endsWith("permission denied"), qPrintable(Warnings[0]));
    QVERIFY(form->isVisible());
    // The refusal holds back the whole dialog: the new name reaches neither the object nor the
    // file, and the login entry stays as it was.
    QCOMPARE(Settings->Name, std::string("Alice"));
    QCOMPARE(fileBytes(Config), saved);
    QVERIFY(Script.AtLogin);

    // The same dialog is confirmed again without retyping: "Carol" and the unchecked box are still
    // in it, and now both take effect.
    Script.AtLoginError.clear();
    form->btnOK->click();
    QVERIFY(!Script.AtLogin);
    QCOMPARE(Settings->Name, std::string("Carol"));
  }
};

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(TestSettings)
#include "test_settings.moc"
