// Folders packed aside for sending: the packed file goes when its transfer
// ends, and none is left behind when the sender goes while it packs, at
// whatever point the packing then is.

#include "platform/platform.h"
#include "tests/support/testsupport.h"
#include "ui/ufolders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int Wait = 20000;

// The files and folders below dir, recursively.
QStringList entriesBelow(const QString& dir) {
  QStringList out;
  QDir d(dir);
  for (const QFileInfo& i :
       d.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
    out << i.filePath();
    if (i.isDir()) out << entriesBelow(i.filePath());
  }
  return out;
}

} // namespace

class TestFolders : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Tmp;
  QString Packs; // where the packed files go

  QString makeFolder(int files) {
    const QString folder = Tmp->path() + "/src/Many";
    QDir().mkpath(folder + "/sub");
    for (int i = 0; i < files; ++i) {
      QFile f(folder + QString("/sub/f%1.txt").arg(i));
      if (!f.open(QIODevice::WriteOnly)) return {};
      f.write(QByteArray(4096, 'a' + char(i % 26)));
    }
    return folder;
  }

private slots:
  // The name shown and sent for a folder, and the line about what was left
  // out: trailing separators do not make the name empty.
  void sendNameAndSkippedLine() {
    const std::string sep(1, platform::PathSeparator());
    struct TCase {
      std::string Folder, Name;
    };
    const TCase cases[] = {
        {"/home/ann/Photos", "Photos"},
        {"/home/ann/Photos/", "Photos"},
        {"/home/ann/Photos" + sep + sep, "Photos"},
        {"Photos", "Photos"},
    };
    for (const TCase& c : cases)
      QCOMPARE(FolderSendName(c.Folder), c.Name);
    if (platform::PathSeparator() == '\\')
      QCOMPARE(FolderSendName("C:\\Users\\ann\\Photos\\"), std::string("Photos"));

    QCOMPARE(SkippedNotice({}), std::string());
    QCOMPARE(SkippedNotice({"link"}),
             std::string("1 item left out of the folder (links are never followed): link"));
    QCOMPARE(SkippedNotice({"a", "b", "c"}),
             std::string("3 items left out of the folder (links are never followed): a, ..."));
  }

  void init() {
    Tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(Tmp->isValid());
    // The private temporary folder of this test only.
    const QString runtime = Tmp->path() + "/runtime";
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    qputenv("TMP", runtime.toUtf8());
    qputenv("TEMP", runtime.toUtf8());
    Packs = QString::fromStdString(platform::PrivateTempDir()) + "/velmora-folders";
  }
  void cleanup() { Tmp.reset(); }

  void packedFileGoesWithItsTransfer() {
    TFolderSender sender;
    const QString folder = makeFolder(3);
    QString zip, error;
    bool called = false;
    sender.Pack(folder.toStdString(),
                [&](const std::string& z, const TPackResult& r, const std::string& e) {
                  called = true;
                  zip = QString::fromStdString(z);
                  error = QString::fromStdString(e);
                  QCOMPARE(r.Files, int64_t(3));
                  QVERIFY(QFile::exists(zip));
                  sender.Track("t1", z);
                });
    QCOMPARE(sender.Running(), size_t(1));
    QTRY_VERIFY_WITH_TIMEOUT(called, Wait);
    QCOMPARE(error, QString());
    QVERIFY(zip.endsWith("/Many.zip"));
    QCOMPARE(sender.Running(), size_t(0));
    sender.TransferEnded("other");
    QVERIFY(QFile::exists(zip));
    sender.TransferEnded("t1");
    QVERIFY(!QFile::exists(zip));
    QCOMPARE(entriesBelow(Packs), QStringList());

    // Not handed to Track: removed once done has run.
    called = false;
    sender.Pack(folder.toStdString(),
                [&](const std::string& z, const TPackResult&, const std::string&) {
                  called = true;
                  zip = QString::fromStdString(z);
                });
    QTRY_VERIFY_WITH_TIMEOUT(called, Wait);
    QVERIFY(!QFile::exists(zip));

    // A folder that cannot be packed: the error, and nothing left.
    called = false;
    sender.Pack((Tmp->path() + "/missing").toStdString(),
                [&](const std::string& z, const TPackResult&, const std::string& e) {
                  called = true;
                  zip = QString::fromStdString(z);
                  error = QString::fromStdString(e);
                });
    QTRY_VERIFY_WITH_TIMEOUT(called, Wait);
    QCOMPARE(zip, QString());
    QVERIFY(!error.isEmpty());
    QCOMPARE(entriesBelow(Packs), QStringList());
  }

  void senderGoingWhilePackingLeavesNothing() {
    const QString folder = makeFolder(2000);
    for (int round = 0; round < 3; ++round) {
      auto sender = std::make_unique<TFolderSender>();
      bool called = false;
      sender->Pack(folder.toStdString(),
                   [&](const std::string& z, const TPackResult&, const std::string&) {
                     called = true;
                     sender->Track("t", z);
                   });
      // Gone while it packs, once its result has come, or once the packing
      // ended but before its result was delivered (no events are handled
      // while waiting for the finished file: libzip renames it into place
      // last).
      if (round == 0) QTRY_VERIFY_WITH_TIMEOUT(!entriesBelow(Packs).isEmpty(), Wait);
      if (round == 1) QTRY_VERIFY_WITH_TIMEOUT(called, Wait);
      if (round == 2) {
        QVERIFY(vltest::WaitFor(
            [&] {
              for (const QString& e : entriesBelow(Packs))
                if (e.endsWith("/Many.zip")) return true;
              return false;
            },
            Wait));
        QVERIFY(!called);
      }
      sender.reset();
      QTRY_COMPARE_WITH_TIMEOUT(entriesBelow(Packs), QStringList(), Wait);
    }
  }
};

QTEST_MAIN(TestFolders)
#include "test_folders.moc"
