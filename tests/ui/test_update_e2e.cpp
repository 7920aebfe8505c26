// The whole update as a user meets it, inside a private network namespace:
// a local HTTPS server whose certificate comes from a test CA (given to curl
// through CURL_CA_BUNDLE, as a user with a private CA would) serves a signed
// manifest and a package; "the program" is this executable copied into a
// throw-away installation folder with the real updater helper beside it. It
// asks for a check, presses "Update Now" and ends; the helper waits for it,
// copies the release over the installation and relaunches it.
//
// Run with --program --config=FILE, this executable is that program, running
// on the settings file FILE: it reports what the dialog and the message boxes
// show on its standard output, one line each.

#include "ui/update/uupdatedlg.h"

#include "tests/support/testsupport.h"
#include "tests/ui/scriptedprompts.h"
#include "tests/update/updatetest.h"
#include "update/signature.h"
#include "update/vlupdate.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

// ---- the program -----------------------------------------------------------

void say(const QString& line) {
  QString one = line;
  one.replace("\r\n", "\\r\\n");
  one.replace('\n', "\\n");
  std::fputs((one + '\n').toUtf8().constData(), stdout);
  std::fflush(stdout);
}

bool isRed(const QLabel* l) {
  return l->palette().color(QPalette::WindowText) == QColor(Qt::red);
}

// A requested check, "Update Now" in the dialog it opens. A handed-over
// update must end this program through the dialog's own quit; a failed one
// is reported as STATUS <text>|<red>|<buttons enabled> and the program ends.
int runProgram(int argc, char** argv) {
  const std::string option = "--config=";
  const std::string settingsFile =
      argc > 2 && option.compare(0, option.size(), argv[2], option.size()) == 0
          ? std::string(argv[2] + option.size())
          : std::string();
  // The published manifests are signed with the test key.
  SetUpdatePublicKey(vltest::TestPublicKey());
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false); // as the real program
  bool reported = false, sawDialog = false;
  uitest::TScriptedPrompts p;
  p.OnBox = [](const uitest::TScriptedPrompts::TCall& c) {
    say("BOX " + c.Caption + "|" + c.Text);
    return QMessageBox::Ok;
  };
  p.OnDialog = [&](QDialog& dialog) {
    auto* opened = qobject_cast<TfrmUpdate*>(&dialog);
    if (!opened) return dialog.exec();
    TfrmUpdate& d = *opened;
    sawDialog = true;
    say("DIALOG " + d.lblTitle->text());
    QTimer::singleShot(0, &d, [&] {
      d.btnUpdate->click();
      if (!d.isVisible()) return; // handed over
      reported = true;
      say(QStringLiteral("STATUS %1|%2|%3")
              .arg(d.lblStatus->text())
              .arg(isRed(d.lblStatus) ? "red" : "plain")
              .arg(d.btnUpdate->isEnabled() && d.btnLater->isEnabled() ? "enabled" : "disabled"));
      d.reject();
    });
    return d.exec();
  };
  QTimer::singleShot(0, &app, [&] {
    CheckForUpdates(p, false, {}, settingsFile);
    if (reported || !sawDialog) {
      QCoreApplication::exit(0);
      return;
    }
    // Handed over: the quit has been asked for and the loop ends now. Only
    // a program that failed to end gets here.
    QTimer::singleShot(20000, [] {
      say("STILL RUNNING");
      QCoreApplication::exit(3);
    });
  });
  return app.exec();
}

// ---- the driver --------------------------------------------------------------

const char* kHttpsServer = R"(import functools, http.server, ssl, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
h = functools.partial(Quiet, directory=sys.argv[1])
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), h)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

// The new release's program: notes where it was started.
const char* kNewProgram =
    "#!/bin/sh\nprintf '%s\\n' \"$@\" > relaunched-args.txt\npwd > relaunched.txt\n";

QByteArray bytes(const std::string& s) {
  return QByteArray(s.data(), qsizetype(s.size()));
}

bool writeFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every entry below dir with its type, permissions and content digest;
// update.ini only by name, since every check writes its time there.
QStringList tree(const QString& dir) {
  QStringList out;
  QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo fi(it.next());
    QString line = QDir(dir).relativeFilePath(fi.filePath()) +
                   QStringLiteral(" %1").arg(int(fi.permissions()), 0, 16);
    if (fi.fileName() == "update.ini" && fi.path() == dir)
      line += " (checked on its own)";
    else if (fi.isSymLink())
      line += " link " + fi.symLinkTarget();
    else if (fi.isDir())
      line += " dir";
    else
      line += " " + QString::fromLatin1(QCryptographicHash::hash(readFile(fi.filePath()),
                                                                 QCryptographicHash::Sha256)
                                            .toHex());
    out << line;
  }
  out.sort();
  return out;
}

struct TRun {
  int ExitCode = -1;
  qint64 Pid = 0;
  QStringList Lines;
  QString Err;
};

} // namespace

class TestUpdateE2E : public QObject {
  Q_OBJECT

  QTemporaryDir Tmp;
  QString Root; // canonical: compared with the helper's log lines
  QProcess Server;
  QString Base; // https://127.0.0.1:<port>/
  int Cases = 0;

  struct TInstall {
    QString Dir;      // the program folder
    QString Temp;     // the program's private temporary folder ($XDG_RUNTIME_DIR/velmora)
    QString Settings; // the settings file it runs on, outside the program folder
  };

  bool run(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok =
        p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output) *output = QString::fromUtf8(p.readAll());
    return ok;
  }

  // A fresh installation of the current version: the program, the helper,
  // the user's own files.
  TInstall install() {
    const QString at = Root + QStringLiteral("/case%1").arg(++Cases);
    TInstall in{at + "/install", at + "/run/velmora", at + "/my settings/velmora.ini"};
    QDir().mkpath(in.Dir);
    QDir().mkpath(in.Temp);
    const QString exe = in.Dir + "/velmora";
    if (!QFile::copy(QCoreApplication::applicationFilePath(), exe) ||
        !QFile::copy(QStringLiteral(VLUPDATER_PATH), in.Dir + "/vlupdater"))
      qFatal("cannot set up the installation in %s", qPrintable(in.Dir));
    writeFile(in.Dir + "/update.ini", ("[Update]\nManifestUrl=" + Base +
                                       "velmora.json\nDownloadsUrl=" + Base + "downloads\n")
                                          .toUtf8());
    writeFile(in.Dir + "/velmora.ini", "[Settings]\nName=Me\n");
    writeFile(in.Dir + "/history/peer-1.txt", "hello from the old version\n");
    writeFile(in.Dir + "/data.txt", "old data\n");
    return in;
  }

  // The installation's own update.ini: its addresses and the time of the
  // check, nothing from a package.
  void checkUpdateIni(const TInstall& in) {
    const QByteArray ini = readFile(in.Dir + "/update.ini");
    QVERIFY2(ini.startsWith(("[Update]\r\nManifestUrl=" + Base + "velmora.json\r\nDownloadsUrl=" +
                             Base + "downloads\r\nLastCheckUtc=20")
                                .toUtf8()),
             ini.constData());
    QVERIFY(!ini.contains("elsewhere"));
  }

  // Puts the manifest for release 1.0.4 and its package on the server.
  void publish(const std::string& package, int64_t size, const std::string& sha256) {
    const std::string json =
        "{\"product\":\"velmora\",\"version\":\"1.0.4\",\"version_code\":10004,"
        "\"released\":\"2026-01-15\",\"notes\":\"Faster transfers.\","
        "\"packages\":{\"" +
        std::string(UpdatePackageKey()) + "\":{\"url\":\"" + Base.toStdString() +
        "pkg.zip\",\"sha256\":\"" + sha256 + "\",\"size\":" + std::to_string(size) + "}}}";
    QVERIFY(writeFile(Root + "/www/pkg.zip", bytes(package)));
    QVERIFY(writeFile(Root + "/www/velmora.json", bytes(vltest::SignedManifest(json))));
  }
  void publish(const std::string& package) {
    publish(package, int64_t(package.size()), BytesToHex(Sha256(package)));
  }

  TRun start(const TInstall& in) {
    TRun r;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QFileInfo(in.Temp).path());
    env.insert("CURL_CA_BUNDLE", Root + "/ca.pem");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.start(in.Dir + "/velmora", {"--program", "--config=" + in.Settings});
    if (!p.waitForStarted(10000)) return r;
    r.Pid = p.processId();
    if (!p.waitForFinished(60000)) {
      p.kill();
      p.waitForFinished(5000);
    }
    if (p.exitStatus() == QProcess::NormalExit) r.ExitCode = p.exitCode();
    r.Lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    r.Err = QString::fromUtf8(p.readAllStandardError());
    return r;
  }

  static std::string newRelease(const std::vector<vltest::TZipItem>& extra = {}) {
    std::vector<vltest::TZipItem> items = {
        {"velmora-1.0.4/", ""},
        {"velmora-1.0.4/velmora", kNewProgram, 0100755},
        {"velmora-1.0.4/data.txt", "new data\n", 0100644},
        {"velmora-1.0.4/docs/readme.txt", "read me\n", 0100644},
    };
    items.insert(items.end(), extra.begin(), extra.end());
    return vltest::MakeZip(items);
  }

private slots:
  void initTestCase() {
    if (!vltest::InPrivateNetns()) QSKIP("needs a private network namespace (tests/support/vlns)");
    QVERIFY(Tmp.isValid());
    Root = QFileInfo(Tmp.path()).canonicalFilePath();
    QDir().mkpath(Root + "/www");

    // A private CA and a server certificate it signed for 127.0.0.1.
    QString out;
    QVERIFY2(run("openssl",
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-days", "1", "-subj", "/CN=Velmora Test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign", "-keyout", Root + "/ca.key", "-out",
                  Root + "/ca.pem"},
                 &out),
             qPrintable(out));
    QVERIFY2(
        run("openssl",
            {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
             "/CN=127.0.0.1", "-keyout", Root + "/key.pem", "-out", Root + "/server.csr"},
            &out),
        qPrintable(out));
    QVERIFY(writeFile(Root + "/server.ext", "subjectAltName=IP:127.0.0.1\n"
                                            "basicConstraints=CA:FALSE\n"
                                            "extendedKeyUsage=serverAuth\n"));
    QVERIFY2(run("openssl",
                 {"x509", "-req", "-in", Root + "/server.csr", "-CA", Root + "/ca.pem", "-CAkey",
                  Root + "/ca.key", "-CAcreateserial", "-days", "1", "-extfile",
                  Root + "/server.ext", "-out", Root + "/cert.pem"},
                 &out),
             qPrintable(out));

    QVERIFY(writeFile(Root + "/server.py", kHttpsServer));
    Server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Server.start("python3",
                 {Root + "/server.py", Root + "/www", Root + "/cert.pem", Root + "/key.pem"});
    QVERIFY(Server.waitForStarted(10000));
    QVERIFY(Server.waitForReadyRead(15000));
    const int port = QString::fromUtf8(Server.readLine()).trimmed().toInt();
    QVERIFY(port > 0);
    Base = QStringLiteral("https://127.0.0.1:%1/").arg(port);
  }
  void cleanupTestCase() {
    if (Server.state() != QProcess::NotRunning) {
      Server.kill();
      Server.waitForFinished(5000);
    }
  }

  void updateIsInstalledAndRelaunched() {
    const TInstall in = install();
    // The package carries files of the names the helper must never replace.
    publish(newRelease({{"velmora-1.0.4/update.ini", "[Update]\nManifestUrl=https://elsewhere\n"},
                        {"velmora-1.0.4/VELMORA.INI", "[Settings]\nName=Someone else\n"},
                        {"velmora-1.0.4/history/peer-1.txt", "replaced history\n"}}));

    QElapsedTimer clock;
    clock.start();
    const TRun r = start(in);
    QCOMPARE(r.Lines, QStringList({"DIALOG Velmora 1.0.4 is available",
                                   "BOX Software Update|Velmora will now close and reopen to "
                                   "finish installing 1.0.4."}));
    QVERIFY2(r.ExitCode == 0, qPrintable(r.Err));

    // The helper ran from the temporary folder, waited, copied, relaunched.
    const QString log = in.Temp + "/vlupdater.log";
    QVERIFY2(vltest::WaitFor([&] { return readFile(log).contains("vlupdater done"); }, 30000),
             readFile(log).constData());
    QVERIFY(vltest::WaitFor([&] { return QFile::exists(in.Dir + "/relaunched.txt"); }, 10000));
    qInfo("check to relaunch: %lld ms", static_cast<long long>(clock.elapsed()));

    const QStringList lines = QString::fromUtf8(readFile(log)).split("\r\n", Qt::SkipEmptyParts);
    const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  ");
    QStringList messages;
    for (const QString& l : lines) {
      QVERIFY2(stamp.match(l).hasMatch(), qPrintable(l));
      messages << l.mid(21);
    }
    const QString pid = QString::number(r.Pid);
    QCOMPARE(messages, QStringList({"vlupdater start: pid=" + pid + " src=" + in.Temp +
                                        "/velmora-update/stage/velmora-1.0.4 dest=" + in.Dir,
                                    "pid " + pid + " has exited", "copied 3 file(s), 0 failure(s)",
                                    "removed " + in.Temp + "/velmora-update",
                                    "relaunching " + in.Dir + "/velmora --config=" + in.Settings,
                                    "vlupdater done"}));
    // Neither the download nor its stage stays behind.
    QVERIFY(!QFileInfo::exists(in.Temp + "/velmora-update"));

    // The new release is in place, started in its own folder on the same
    // settings file; the user's files are as they were.
    QCOMPARE(readFile(in.Dir + "/relaunched.txt").trimmed(), in.Dir.toUtf8());
    QCOMPARE(readFile(in.Dir + "/relaunched-args.txt"),
             ("--config=" + in.Settings + "\n").toUtf8());
    QCOMPARE(readFile(in.Dir + "/velmora"), QByteArray(kNewProgram));
    QCOMPARE(readFile(in.Dir + "/data.txt"), QByteArray("new data\n"));
    QCOMPARE(readFile(in.Dir + "/docs/readme.txt"), QByteArray("read me\n"));
    checkUpdateIni(in);
    QCOMPARE(readFile(in.Dir + "/velmora.ini"), QByteArray("[Settings]\nName=Me\n"));
    QVERIFY(!QFile::exists(in.Dir + "/VELMORA.INI"));
    QCOMPARE(readFile(in.Dir + "/history/peer-1.txt"), QByteArray("hello from the old version\n"));
    QVERIFY(QFile::exists(in.Dir + "/vlupdater"));
  }

  void refusedPackagesLeaveTheInstallation_data() {
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<qint64>("size");       // in the manifest
    QTest::addColumn<QByteArray>("sha256"); // in the manifest
    QTest::addColumn<QString>("status");

    const std::string good = newRelease();
    const QByteArray goodSha = bytes(BytesToHex(Sha256(good)));
    auto row = [](const char* name, const std::string& served, const QString& status) {
      QTest::newRow(name) << bytes(served) << qint64(served.size())
                          << bytes(BytesToHex(Sha256(served))) << status;
    };
    row("zip slip", newRelease({{"../evil.txt", "evil"}}),
        "Could not extract the update: Path leaving the stage folder in the package: "
        "\"../evil.txt\"");
    row("symbolic link", newRelease({{"velmora-1.0.4/link", "/etc/passwd", 0120777}}),
        "Could not extract the update: Symbolic link in the package: \"velmora-1.0.4/link\"");
    QTest::newRow("one byte short")
        << bytes(good.substr(0, good.size() - 1)) << qint64(good.size()) << goodSha
        << "The downloaded file size does not match the manifest.";
    QTest::newRow("wrong digest") << bytes(good) << qint64(good.size())
                                  << bytes(BytesToHex(Sha256("another release")))
                                  << "The downloaded file failed its checksum - not applying.";
    row("without the program",
        vltest::MakeZip(
            {{"velmora-1.0.4/data.txt", "new data\n"}, {"velmora-1.0.4/vlupdater", "x"}}),
        "The update package does not contain velmora.");
  }
  void refusedPackagesLeaveTheInstallation() {
    QFETCH(QByteArray, served);
    QFETCH(qint64, size);
    QFETCH(QByteArray, sha256);
    QFETCH(QString, status);
    const TInstall in = install();
    const QStringList before = tree(in.Dir);
    publish(served.toStdString(), size, sha256.toStdString());

    const TRun r = start(in);
    QCOMPARE(r.Lines, QStringList({"DIALOG Velmora 1.0.4 is available",
                                   "STATUS " + status + "|red|enabled"}));
    QVERIFY2(r.ExitCode == 0, qPrintable(r.Err));
    QCOMPARE(tree(in.Dir), before);
    checkUpdateIni(in);
    // The helper was never prepared, nothing landed beside the stage folder,
    // and the refused download is gone.
    const QStringList temp = QDir(in.Temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    QVERIFY2(!temp.contains("velmora-update") && !temp.contains("vlupdater") &&
                 !temp.contains("vlupdater.log") && !temp.contains("evil.txt"),
             qPrintable(temp.join(' ')));
    QVERIFY(!QFile::exists(in.Temp + "/velmora-update/evil.txt"));
    QVERIFY(!QFile::exists(Root + "/evil.txt"));
  }
};

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--program") == 0) return runProgram(argc, argv);
  QCoreApplication app(argc, argv);
  TestUpdateE2E test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_update_e2e.moc"
