// The update check schedule and the update dialog, with manifests and
// packages served by a stand-in for curl and the message boxes, the dialog
// and the end of the program replaced through a TScriptedPrompts and the
// check's quit function.

#include "ui/update/uupdatedlg.h"

#include "tests/ui/scriptedprompts.h"
#include "tests/update/updatetest.h"
#include "update/signature.h"
#include "update/vlupdate.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Takes the length from the string itself, so the text need not end at its first zero byte.
QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

const char* kManifestUrl = "https://updates.test/velmora.json";
const char* kDownloadsUrl = "https://updates.test/downloads";
const char* kPackageUrl = "https://updates.test/pkg.zip";

// The name is appended directly, so AppDir() has to end with a path separator. cleanup() builds
// the helper's path the same way.
std::string iniPath() {
  return TUpdate::AppDir() + "update.ini";
}

// Despite the name, the offset is in seconds, negative for the past. The result is UTC in 19
// characters with no zone mark, the form in which LastCheckUtc is stored.
QString utcHoursFromNow(int seconds) {
  return QDateTime::currentDateTimeUtc().addSecs(seconds).toString("yyyy-MM-dd hh:mm:ss");
}

// The manifest of a release, signed with the test key.
std::string manifest(const std::string& version, int minVersionCode = 0,
                     const std::string& sha256 = std::string(64, 'a'), int64_t size = 0) {
  // The JSON is put together without escaping, so the arguments must not hold quotes or
  // backslashes. The package is filed under UpdatePackageKey(), so the entry fits whatever
  // platform the test runs on. The default digest just has the right length: tests that really
  // download build their TUpdateInfo in updateInfo() instead.
  const std::string json =
      std::string("{\"product\":\"velmora\",\"version\":\"") + version +
      "\",\"released\":\"2026-01-15\",\"notes\":\"Faster transfers.\",\"min_version_code\":" +
      std::to_string(minVersionCode) + ",\"packages\":{\"" + UpdatePackageKey() + "\":{\"url\":\"" +
      kPackageUrl + "\",\"sha256\":\"" + sha256 + "\",\"size\":" + std::to_string(size) + "}}}";
  return vltest::SignedManifest(json);
}

bool isRed(const QLabel* l) {
  return l->palette().color(QPalette::WindowText) == QColor(Qt::red);
}

// One message box as the code under test asked for it, recorded by Script.OnBox in the order of
// appearance.
struct TBox {
  QMessageBox::Icon Icon;
  QString Caption;
  QString Text;
};

// What the dialog looked like when CheckForUpdates opened it.
struct TSeen {
  QString Title;
  bool Silent = false;
  // Taken from whether btnSkip exists at all, not from whether it is visible or enabled.
  bool HasSkip = false;
  bool ManualOnly = false;
};

// What the server answers, seen from a running version 1.0.3: the same version, a newer one, a
// newer one that 1.0.3 is too old to apply, no answer, and a manifest changed after signing.
enum TServe { sLatest, sUpdate, sManualOnly, sNothing, sBadSignature };

} // namespace

// Lets TServe travel through a QTest data column and QFETCH. The macro has to stand outside the
// unnamed namespace.
Q_DECLARE_METATYPE(TServe)

class TestUpdateDialog : public QObject {
  Q_OBJECT

  std::unique_ptr<vltest::TPrivateTemp> Temp;
  // Made after Temp in init() and released before it in cleanup().
  std::unique_ptr<vltest::TFakeCurl> Curl;
  std::vector<TBox> Boxes;
  std::vector<TSeen> Seen;
  // Counts calls of the quit function handed to checks and dialogs, which would otherwise end the
  // program.
  int Quits = 0;
  // Addresses given to the desktop: Script.Opened().
  uitest::TScriptedPrompts Script;
  // What a test does with the dialog once it runs modally; rejects it
  // unless a test says otherwise.
  std::function<void(TfrmUpdate&)> OnShown;

  // Replaces the whole file, so a stored LastCheckUtc or SkipVersion is gone unless extra brings
  // it back; that also makes the next silent check due again. extra must consist of complete
  // lines. A failing QVERIFY here returns from this helper, not from the test that called it.
  void writeIni(const QString& extra = {}) {
    QFile f(QString::fromStdString(iniPath()));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QStringLiteral("[Update]\nManifestUrl=%1\nDownloadsUrl=%2\n%3")
                .arg(kManifestUrl, kDownloadsUrl, extra)
                .toUtf8());
  }
  void serve(TServe what) {
    switch (what) {
    case sLatest:
      Curl->Serve("velmora.json", manifest("1.0.3"));
      break;
    case sUpdate:
      Curl->Serve("velmora.json", manifest("1.0.4"));
      break;
    case sManualOnly:
      // The minimum version code 10004 is that of 1.0.4 (see updateInfo), so the running 1.0.3
      // falls below it and the release cannot be applied automatically.
      Curl->Serve("velmora.json", manifest("1.1.0", 10004));
      break;
    // Nothing is registered, and init() makes a new TFakeCurl for each test, so the request for
    // the manifest fails.
    case sNothing:
      break;
    case sBadSignature: {
      std::string m = manifest("1.0.4");
      // Five characters replace five, so the manifest keeps its form and just its content no
      // longer fits the signature. If the version did not appear in plain text, replace() would
      // throw.
      m.replace(m.find("1.0.4"), 5, "1.0.5"); // after signing
      Curl->Serve("velmora.json", m);
      break;
    }
    }
  }
  // Runs fn once, at the first chance the event loop gets: while a check or
  // an attempt runs, that is from its idle or progress callback.
  void soon(std::function<void()> fn) {
    // The timer repeats, so it is stopped before fn runs: fn may process events itself and would
    // otherwise be entered again. deleteLater() keeps the timer, and with it this lambda and fn,
    // alive until the call is over. Callers capture their locals by reference, so fn has to run
    // before the test function returns.
    auto* t = new QTimer(this);
    t->setInterval(20);
    connect(t, &QTimer::timeout, this, [t, fn] {
      t->stop();
      t->deleteLater();
      fn();
    });
    t->start();
  }
  void check(bool silent) {
    // Returns when the check is over and its box or dialog closed, so tests can look at Boxes,
    // Seen and Quits right after it.
    CheckForUpdates(Script, silent, [this] { ++Quits; });
  }
  TUpdateInfo updateInfo(const std::string& package) {
    // Serves the package and describes it as a successful check would. Digest and size come from
    // the actual bytes, so an attempt passes verification unless the test then spoils a field. The
    // served name has to match the end of kPackageUrl.
    Curl->Serve("pkg.zip", package);
    TUpdateInfo info;
    info.Ok = info.Available = true;
    info.Version = "1.0.4";
    info.VersionCode = 10004;
    info.Url = kPackageUrl;
    info.Sha256 = BytesToHex(Sha256(package));
    info.Size = int64_t(package.size());
    return info;
  }

private slots:
  void init() {
    // Manifests from manifest() are signed with the test key, so its public half has to be in
    // place before the first check.
    QVERIFY(SetUpdatePublicKey(vltest::TestPublicKey()));
    Temp = std::make_unique<vltest::TPrivateTemp>();
    Curl = std::make_unique<vltest::TFakeCurl>();
    // Written without LastCheckUtc or SkipVersion, so each test and each data row starts with a
    // check due and nothing skipped.
    writeIni();
    Boxes.clear();
    Seen.clear();
    Script.ClearCalls();
    Quits = 0;
    OnShown = [](TfrmUpdate& d) { d.reject(); };
    // Records the box and answers at once, so no test waits for a click.
    Script.OnBox = [this](const uitest::TScriptedPrompts::TCall& c) {
      Boxes.push_back({c.Icon, c.Caption, c.Text});
      return QMessageBox::Ok;
    };
    // Other dialogs simply run. For the update dialog, its state is noted before exec(), while
    // OnShown has not touched it yet. The zero timer fires once exec() has started its event loop,
    // so OnShown works on a dialog that is really running modally; with &d as context, the call is
    // dropped if the dialog is gone by then.
    Script.OnDialog = [this](QDialog& dialog) {
      auto* opened = qobject_cast<TfrmUpdate*>(&dialog);
      if (!opened) return dialog.exec();
      TfrmUpdate& d = *opened;
      Seen.push_back({d.lblTitle->text(), d.Silent(), d.btnSkip != nullptr, d.Info().ManualOnly});
      QTimer::singleShot(0, &d, [this, &d] {
        OnShown(d);
        // A failed check inside OnShown must not leave the test waiting.
        if (d.isVisible() && !d.Busy()) d.reject();
      });
      return d.exec();
    };
  }
  // Runs after failed tests too. The settings file and the helper lie in the program's own
  // directory, not in Temp, so they would survive into the next test: a left-over vlupdater would
  // spoil the "helper missing" row. The error code overload accepts that a file is not there.
  void cleanup() {
    std::error_code ec;
    fs::remove(iniPath(), ec);
    fs::remove(TUpdate::AppDir() + "vlupdater", ec);
    Curl.reset();
    Temp.reset();
  }

  // ---- schedule ----

  void silentCheckSchedule_data() {
    QTest::addColumn<QString>("lastCheck"); // "-": no key at all
    QTest::addColumn<bool>("runs");
    QTest::newRow("never checked") << "-" << true;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("shorter than 19 characters") << "2026-01-01 10:00:0" << true;
    // Right length and layout, but February has no 30th, so the date itself has to be checked. The
    // next row does the same for the time, with hour 24.
    QTest::newRow("not a date") << "2026-02-30 10:00:00" << true;
    QTest::newRow("not a time") << "2026-01-01 24:00:00" << true;
    // 20 characters, so it gets past a length check and has to fail as a date.
    QTest::newRow("words") << "checked it yesterday" << true;
    // 71,940 seconds, one minute short of the 20 hours. The minute is slack for the time that
    // passes between building the rows and running this one.
    QTest::newRow("19 h 59 min ago") << utcHoursFromNow(-(20 * 3600 - 60)) << false;
    // Exactly on the limit, which counts as due. Time passing during the run makes it older still,
    // so the row cannot tip over.
    QTest::newRow("20 h ago") << utcHoursFromNow(-20 * 3600) << true;
    // A stored time in the future holds the check back while it is less than 20 hours away. Beyond
    // that, as in the next row, it is taken for a wrong clock; otherwise a clock set back could
    // stop checks for a long time.
    QTest::newRow("19 h ahead") << utcHoursFromNow(19 * 3600) << false;
    QTest::newRow("21 h ahead (clock set back)") << utcHoursFromNow(21 * 3600) << true;
    // The first 19 characters are a valid time one hour ago, and they alone decide.
    QTest::newRow("trailing text is ignored") << utcHoursFromNow(-3600) + " and more" << false;
  }
  // This test build keeps the placeholder server: only an update.ini that
  // names a manifest gives the check something to ask.
  void buildWithoutUpdateServerAsksNobody() {
    QFile f(QString::fromStdString(iniPath()));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A manifest address of blanks counts as none, and a downloads address alone does not make an
    // update server.
    f.write("[Update]\nManifestUrl=  \nDownloadsUrl=https://elsewhere/\n");
    f.close();
    QVERIFY(!TUpdate::HasUpdateServer());
    // An update is on offer, so if either check below did ask the server, it would show in Calls()
    // and Seen.
    serve(sUpdate);
    check(true);
    QVERIFY(Boxes.empty());
    check(false);
    QCOMPARE(Curl->Calls(), 0);
    QCOMPARE(int(Boxes.size()), 1);
    QCOMPARE(Boxes[0].Icon, QMessageBox::Information);
    QCOMPARE(Boxes[0].Caption, QStringLiteral("Check for Updates"));
    QCOMPARE(Boxes[0].Text, QStringLiteral("This build has no update server set up."));
    // A check that asked nobody leaves no time behind, so it does not delay the first real one.
    QVERIFY(TUpdate::ReadValue("LastCheckUtc").empty());
    QVERIFY(Seen.empty());
    writeIni();
    QVERIFY(TUpdate::HasUpdateServer());
  }

  void silentCheckSchedule() {
    QFETCH(QString, lastCheck);
    QFETCH(bool, runs);
    // "-" leaves the key out, while an empty lastCheck writes the key with an empty value; both
    // have to count as never checked.
    if (lastCheck != "-") writeIni("LastCheckUtc=" + lastCheck + "\n");
    // The newest version is the running one: a silent check shows nothing
    // either way, only curl and the stored time tell whether it ran.
    serve(sLatest);
    check(true);
    QCOMPARE(Curl->Calls(), runs ? 1 : 0);
    const QString stored = qs(TUpdate::ReadValue("LastCheckUtc"));
    if (runs) {
      QDateTime at = QDateTime::fromString(stored, "yyyy-MM-dd hh:mm:ss");
      QVERIFY2(at.isValid(), qPrintable("LastCheckUtc: " + stored));
      // fromString() reads the text as local time. This relabels it as UTC without moving the
      // clock figures; without it the difference below would be off by the zone's offset.
      at.setTimeSpec(Qt::UTC);
      QVERIFY(qAbs(at.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    } else {
      // A check that is not due leaves the stored text exactly as it was, trailing words included.
      QCOMPARE(stored, lastCheck);
    }
    QVERIFY(Boxes.empty());
    QVERIFY(Seen.empty());
  }

  // ---- what a check shows ----

  void checkResult_data() {
    QTest::addColumn<bool>("silent");
    QTest::addColumn<TServe>("serve");
    QTest::addColumn<QString>("skipVersion");
    QTest::addColumn<QString>("box");   // caption|text, empty: no box
    QTest::addColumn<bool>("dialog");   // the update dialog was shown
    QTest::addColumn<bool>("withSkip"); // ... with "Skip This Version"
    const QString latest = "Check for Updates|You are running the latest version (1.0.3).";
    QTest::newRow("requested, up to date") << false << sLatest << "" << latest << false << false;
    QTest::newRow("silent, up to date") << true << sLatest << ""
                                        << "" << false << false;
    QTest::newRow("requested, unreachable")
        << false << sNothing << ""
        << "Check for Updates|Could not check for updates:\r\nCould not reach the update server."
        << false << false;
    QTest::newRow("silent, unreachable") << true << sNothing << ""
                                         << "" << false << false;
    QTest::newRow("requested, bad signature")
        << false << sBadSignature << ""
        << "Check for Updates|Could not check for updates:\r\n"
           "The update manifest signature is invalid."
        << false << false;
    QTest::newRow("silent, bad signature") << true << sBadSignature << ""
                                           << "" << false << false;
    QTest::newRow("requested, update") << false << sUpdate << ""
                                       << "" << true << false;
    QTest::newRow("silent, update") << true << sUpdate << ""
                                    << "" << true << true;
    // Skipping silences just the silent check: the "requested, skipped version" row still gets the
    // dialog.
    QTest::newRow("silent, skipped version") << true << sUpdate << "1.0.4"
                                             << "" << false << false;
    QTest::newRow("silent, skipped with blanks") << true << sUpdate << " 1.0.4 "
                                                 << "" << false << false;
    QTest::newRow("requested, skipped version") << false << sUpdate << "1.0.4"
                                                << "" << true << false;
    QTest::newRow("silent, another version skipped") << true << sUpdate << "1.0.3"
                                                     << "" << true << true;
    // Even a silent check offers no skip button here, because the manual dialog has its own two
    // buttons.
    QTest::newRow("silent, manual only") << true << sManualOnly << ""
                                         << "" << true << false;
  }
  void checkResult() {
    QFETCH(bool, silent);
    QFETCH(TServe, serve);
    QFETCH(QString, skipVersion);
    QFETCH(QString, box);
    QFETCH(bool, dialog);
    QFETCH(bool, withSkip);
    writeIni("SkipVersion=" + skipVersion + "\n");
    // The fetched variable hides the method of the same name, hence this->.
    this->serve(serve);
    check(silent);

    // The manifest is fetched once, and showing the dialog downloads nothing more.
    QCOMPARE(Curl->Calls(), 1);
    QVERIFY(!TUpdate::CheckDue(20)); // marked, also after a failed check
    if (box.isEmpty()) {
      QCOMPARE(int(Boxes.size()), 0);
    } else {
      QCOMPARE(int(Boxes.size()), 1);
      QCOMPARE(Boxes[0].Caption + "|" + Boxes[0].Text, box);
      // Of the rows that expect a box, those other than "up to date" report a failure.
      QCOMPARE(Boxes[0].Icon, serve == sLatest ? QMessageBox::Information : QMessageBox::Warning);
    }
    QCOMPARE(int(Seen.size()), dialog ? 1 : 0);
    if (dialog) {
      QCOMPARE(Seen[0].Silent, silent);
      QCOMPARE(Seen[0].HasSkip, withSkip);
      QCOMPARE(Seen[0].Title, serve == sManualOnly ? QStringLiteral("Velmora 1.1.0 is available")
                                                   : QStringLiteral("Velmora 1.0.4 is available"));
    }
    // The dialog was closed, not skipped.
    QCOMPARE(qs(TUpdate::SkipVersion()), skipVersion.trimmed());
  }

  void secondCheckWhileOneRunsDoesNothing() {
    // The silent check is still downloading when the user asks for one.
    serve(sLatest);
    // Long against the 20 ms of soon(), so the nested check falls inside the running download.
    Curl->SetDelaySeconds("0.6");
    bool nestedReturned = false;
    // Stays -1 if the callback did not run, so that case cannot pass for "no wait cursor".
    int cursorDuringSilent = -1;
    soon([&] {
      cursorDuringSilent = QApplication::overrideCursor() ? 1 : 0;
      check(false);
      nestedReturned = true;
    });
    check(true);
    QVERIFY(nestedReturned); // ran while curl did: the window stayed alive
    QCOMPARE(Curl->Calls(), 1);
    QVERIFY(Boxes.empty());
    QCOMPARE(cursorDuringSilent, 0);

    // Once it is over, the next requested check runs, with the wait cursor.
    Qt::CursorShape shape = Qt::ArrowCursor;
    soon([&] {
      // Copies the shape at once, as the pointer is of no use after the cursor is restored.
      if (const QCursor* c = QApplication::overrideCursor()) shape = c->shape();
    });
    check(false);
    // The first check has just stored its time, yet this one runs: a requested check does not wait
    // for the schedule.
    QCOMPARE(Curl->Calls(), 2);
    QCOMPARE(shape, Qt::WaitCursor);
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(int(Boxes.size()), 1);
    QCOMPARE(Boxes[0].Text, QStringLiteral("You are running the latest version (1.0.3)."));
  }

  // ---- the dialog ----

  void layout_data() {
    QTest::addColumn<QString>("released");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("versionText");
    QTest::newRow("silent, with a release date")
        << "2026-01-15" << true << "You have 1.0.3.   New: 1.0.4  (released 2026-01-15)";
    // A release date of blanks drops the whole "(released ...)" part instead of showing empty
    // brackets.
    QTest::newRow("requested, blank release date")
        << "  " << false << "You have 1.0.3.   New: 1.0.4";
  }
  void layout() {
    QFETCH(QString, released);
    QFETCH(bool, silent);
    QFETCH(QString, versionText);
    TUpdateInfo info = updateInfo("pkg");
    info.Released = released.toStdString();
    info.Notes = "Line one.\nA long second line about everything that changed in this release.";
    // Built directly from a TUpdateInfo, without a check, so the geometry can be read before the
    // dialog is shown.
    TfrmUpdate dlg(info, silent, Script, [this] { ++Quits; });
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Software Update"));
    QCOMPARE(dlg.size(), QSize(460, 320));
    // Equal limits mean that the user cannot resize the dialog, which the fixed coordinates below
    // rely on.
    QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
    QCOMPARE(dlg.lblTitle->text(), QStringLiteral("Velmora 1.0.4 is available"));
    QVERIFY(dlg.lblTitle->font().bold());
    QCOMPARE(dlg.lblTitle->font().pixelSize(), 15);
    QCOMPARE(dlg.lblTitle->geometry().topLeft(), QPoint(16, 14));
    QCOMPARE(dlg.lblVersion->text(), versionText);
    QCOMPARE(dlg.lblVersion->geometry().topLeft(), QPoint(16, 40));
    // 16 + 428 = 444 leaves the same 16 pixels on the right of the 460 wide dialog.
    QCOMPARE(dlg.mmNotes->geometry(), QRect(16, 66, 428, 170));
    QCOMPARE(dlg.mmNotes->toPlainText(), qs(info.Notes));
    QVERIFY(dlg.mmNotes->isReadOnly());
    QCOMPARE(dlg.mmNotes->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(dlg.lblStatus->geometry().topLeft(), QPoint(16, 244));
    QCOMPARE(dlg.lblStatus->width(), 428);
    QCOMPARE(dlg.lblStatus->text(), QString());

    QCOMPARE(dlg.btnUpdate->text(), QStringLiteral("Update Now"));
    QCOMPARE(dlg.btnUpdate->geometry(), QRect(16, 280, 110, 28));
    QVERIFY(dlg.btnUpdate->isDefault());
    QCOMPARE(dlg.btnLater->text(), QStringLiteral("Later"));
    // The buttons stand 8 pixels apart: 16 + 110 + 8 = 134 here, and 134 + 70 + 8 = 212 for the
    // skip button.
    QCOMPARE(dlg.btnLater->geometry(), QRect(134, 280, 70, 28));
    QVERIFY(!dlg.btnDownloads && !dlg.btnClose);
    if (silent) {
      QVERIFY(dlg.btnSkip);
      QCOMPARE(dlg.btnSkip->text(), QStringLiteral("Skip This Version"));
      QCOMPARE(dlg.btnSkip->geometry(), QRect(212, 280, 130, 28));
    } else {
      QVERIFY(!dlg.btnSkip);
    }
    // Counts the real child widgets, which also catches a button that none of the members points
    // to.
    QCOMPARE(dlg.findChildren<QPushButton*>().size(), silent ? 3 : 2);

    // Escape is "Later".
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(!dlg.isVisible());
    QCOMPARE(Curl->Calls(), 0);
  }

  void laterAndSkip_data() {
    QTest::addColumn<bool>("skip");
    QTest::newRow("Later") << false;
    QTest::newRow("Skip This Version") << true;
  }
  void laterAndSkip() {
    QFETCH(bool, skip);
    serve(sUpdate);
    int result = -1;
    OnShown = [&](TfrmUpdate& d) {
      // Connected before the click, because the click closes the dialog and emits finished() right
      // away.
      connect(&d, &QDialog::finished, this, [&](int r) { result = r; });
      (skip ? d.btnSkip : d.btnLater)->click();
    };
    check(true);
    QCOMPARE(int(Seen.size()), 1);
    QCOMPARE(result, int(QDialog::Rejected));
    QCOMPARE(qs(TUpdate::SkipVersion()), skip ? QStringLiteral("1.0.4") : QString());
    QCOMPARE(Curl->Calls(), 1); // nothing downloaded
    // Skipped: the next silent check (20 hours on) offers nothing.
    writeIni("SkipVersion=" + qs(TUpdate::SkipVersion()) + "\n");
    check(true);
    // After "Later" nothing is stored, so the same version is offered a second time.
    QCOMPARE(int(Seen.size()), skip ? 1 : 2);
  }

  void manualOnly() {
    serve(sManualOnly);
    bool stillOpen = false, escapeClosed = false;
    QRect downloads, close;
    OnShown = [&](TfrmUpdate& d) {
      QVERIFY(!d.btnUpdate && !d.btnLater && !d.btnSkip);
      QCOMPARE(d.findChildren<QPushButton*>().size(), 2);
      QCOMPARE(d.btnDownloads->text(), QStringLiteral("Open Downloads Page"));
      QCOMPARE(d.btnClose->text(), QStringLiteral("Close"));
      downloads = d.btnDownloads->geometry();
      close = d.btnClose->geometry();
      QCOMPARE(d.lblStatus->text(),
               QStringLiteral("This release cannot be applied automatically - please reinstall "
                              "from the downloads page."));
      QVERIFY(isRed(d.lblStatus));
      d.btnDownloads->click();
      // Gives a close that was merely queued by the click its chance, so that stillOpen tells the
      // truth.
      QCoreApplication::processEvents();
      stillOpen = d.isVisible();
      connect(&d, &QDialog::finished, this,
              [&](int r) { escapeClosed = r == int(QDialog::Rejected); });
      QTest::keyClick(&d, Qt::Key_Escape);
    };
    check(true); // silent: still no "Skip This Version"
    QCOMPARE(int(Seen.size()), 1);
    QCOMPARE(downloads, QRect(16, 280, 170, 28));
    // 460 - 90 = 370, and 370 + 74 = 444, which again leaves a 16 pixel margin on the right.
    QCOMPARE(close, QRect(460 - 90, 280, 74, 28));
    QVERIFY(stillOpen);
    QCOMPARE(Script.Opened(), QStringList{kDownloadsUrl});
    QVERIFY(escapeClosed);
    QCOMPARE(Curl->Calls(), 1);
  }

  void failedAttemptKeepsTheDialog_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("download") << 0 << "Download failed (check your internet connection).";
    QTest::newRow("digest") << 1 << "The downloaded file failed its checksum - not applying.";
    QTest::newRow("helper missing")
        << 2 << "The updater helper (vlupdater) is missing from this install.";
  }
  void failedAttemptKeepsTheDialog() {
    QFETCH(int, kind);
    QFETCH(QString, error);
    TUpdateInfo info = updateInfo(vltest::MakeZip({{TUpdate::ExeName(), "new program"}}));
    // Each kind gets one step further. Kind 0 asks for a file that is not served, kind 1 downloads
    // the package but expects the digest of other bytes, and kind 2 leaves info intact, so
    // download and checksum pass and the absent helper stops it.
    if (kind == 0) info.Url = "https://updates.test/missing.zip";
    if (kind == 1) info.Sha256 = BytesToHex(Sha256("other"));
    // Opened as silent so that btnSkip exists; the checks below use all three buttons without
    // testing the pointers.
    TfrmUpdate dlg(info, true, Script, [this] { ++Quits; });
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));

    // While curl runs: the progress text, every button off, Escape ignored.
    Curl->SetDelaySeconds("0.5");
    QString during;
    bool allOff = false;
    soon([&] {
      during = dlg.lblStatus->text();
      allOff =
          !dlg.btnUpdate->isEnabled() && !dlg.btnLater->isEnabled() && !dlg.btnSkip->isEnabled();
      QTest::keyClick(&dlg, Qt::Key_Escape);
    });
    // The click returns when the attempt is over, so what soon() noted during the download can be
    // compared right after it.
    dlg.btnUpdate->click();
    QCOMPARE(during, QStringLiteral("Downloading update 1.0.4..."));
    QVERIFY(allOff);

    // Covers both the Escape pressed during the download and the failure itself: neither may close
    // the dialog.
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.lblStatus->text(), error);
    QVERIFY(isRed(dlg.lblStatus));
    QVERIFY(dlg.btnUpdate->isEnabled() && dlg.btnLater->isEnabled() && dlg.btnSkip->isEnabled());
    QVERIFY(Boxes.empty());
    QCOMPARE(Quits, 0);
    QVERIFY(!fs::exists(Temp->Path() + "/vlupdater"));
  }

  void retryAfterAFailureHandsOver() {
    const std::string exe = TUpdate::ExeName();
    // The program lies in a folder inside the package, as an executable regular file (0100755), so
    // the source handed to the helper has to be that folder and not the stage directory above it.
    TUpdateInfo info = updateInfo(vltest::MakeZip({{"app/" + exe, "new program", 0100755}}));
    // The blank in the name shows whether the path reaches the helper as a single argument.
    const std::string settings = Temp->Path() + "/my settings.ini";
    TfrmUpdate dlg(
        info, false, Script, [this] { ++Quits; }, settings);
    dlg.show();
    int result = -1;
    connect(&dlg, &QDialog::finished, this, [&](int r) { result = r; });
    // No helper is installed yet, so this attempt fails. The same dialog then has to be fit for a
    // second one.
    dlg.btnUpdate->click();
    QCOMPARE(dlg.lblStatus->text(),
             QStringLiteral("The updater helper (vlupdater) is missing from this install."));

    // A stand-in helper that only notes that it ran and with what.
    const std::string marker = Temp->Path() + "/helper-ran";
    // Writes each argument on a line of its own, which is what the searches below depend on. The
    // marker path stands in single quotes, so it must not contain one.
    vltest::WriteFile(TUpdate::AppDir() + "vlupdater",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + "'\n");
    // Without the execute permission the script could not be started.
    fs::permissions(TUpdate::AppDir() + "vlupdater", fs::perms::owner_all);
    dlg.btnUpdate->click();
    QCOMPARE(dlg.lblStatus->text(), QStringLiteral("Preparing to restart..."));
    // The red of the first failure must not stick to the progress text of the retry.
    QVERIFY(!isRed(dlg.lblStatus));
    QCOMPARE(int(Boxes.size()), 1);
    QCOMPARE(Boxes[0].Caption, QStringLiteral("Software Update"));
    QCOMPARE(Boxes[0].Text,
             QStringLiteral("Velmora will now close and reopen to finish installing 1.0.4."));
    QCOMPARE(Boxes[0].Icon, QMessageBox::Information);
    QCOMPARE(result, int(QDialog::Accepted));
    QCOMPARE(Quits, 1);
    // The helper is a separate process and may still be running when the click returns, so this
    // waits up to 10 seconds. The shell creates the marker before printf fills it, hence the check
    // of the size as well.
    QVERIFY(
        vltest::WaitFor([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 10000));
    const std::string args = vltest::ReadFile(marker);
    QVERIFY(args.find("--src\n" + Temp->Path() + "/velmora-update/stage/app\n") !=
            std::string::npos);
    // The program comes back on the settings file it ran with.
    QVERIFY(args.find("\n--config\n" + settings + "\n") != std::string::npos);
  }
};

QTEST_MAIN(TestUpdateDialog)
#include "test_update_dialog.moc"
