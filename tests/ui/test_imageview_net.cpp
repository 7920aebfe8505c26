// A screenshot pasted into a chat window with Ctrl+V travels to a real
// velmora-cli peer, inside a private network namespace (tests/support/vlns
// run). The preview is answered through a TScriptedPrompts.

#include "core/vlcore.h"
#include "storage/vlsettings.h"
#include "tests/ui/scriptedprompts.h"
#include "tests/ui/uitest.h"
#include "ui/uchat.h"
#include "ui/uimageview.h"
#include "ui/umain.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace uitest;

namespace {

// Fully opaque, with colour channels that change from pixel to pixel, so a shifted or cropped
// copy, or one with swapped channels, would not compare equal. Pixel (1, 2), for example, is red
// 29, green 82, blue 3.
QImage pattern(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.setPixel(x, y, qRgba((x * 29) & 255, (y * 41) & 255, (x ^ y) & 255, 255));
  return img;
}

// A file that cannot be opened gives the same empty result as an empty one, so comparing two
// results proves nothing until one is known to be non-empty.
QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestImageViewNet : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Tmp;
  QString Config;
  int Previews = 0;
  // Read when the preview opens, so it must be set before the key press. init() does not reset it.
  bool SendAnswer = true;
  QStringList Boxes;
  TScriptedPrompts Script;

  // The settings file has to exist before the form is built, because the form gets only its path.
  // The form also keeps using Script, which as a member outlives it.
  std::unique_ptr<TMainForm> makeForm() {
    writeSettings(Config, "me", 0, takeTcpPort(), Tmp->path() + "/downloads", true);
    auto form = std::make_unique<TMainForm>(
        std::vector<std::string>{("--config=" + Config).toStdString()}, &Script);
    form->show();
    return form;
  }

  QString imagesDir() const { return Tmp->path() + "/images"; }

  // Also empty when the folder does not exist, as before the first picture is saved.
  QStringList savedShots() const {
    return QDir(imagesDir()).entryList({"Screenshot *.png"}, QDir::Files, QDir::Name);
  }

private slots:
  void initTestCase() {
    if (qgetenv("VLNS") != "1") QSKIP("needs a private network namespace (tests/support/vlns run)");
    Script.OnBox = [this](const TScriptedPrompts::TCall& c) {
      Boxes << c.Text;
      return QMessageBox::Ok;
    };
    // The preview is never run with exec(): its button is clicked directly and the result
    // returned, so Previews and the saved files can be checked right after the key press. Other
    // dialogs run as usual.
    Script.OnDialog = [this](QDialog& dialog) {
      auto* form = qobject_cast<TImageForm*>(&dialog);
      if (!form) return dialog.exec();
      TImageForm& preview = *form;
      ++Previews;
      QPushButton* answer = nullptr;
      for (QPushButton* b : preview.Buttons)
        if (b->text() == (SendAnswer ? "&Send" : "Cancel")) answer = b;
      if (answer) answer->click();
      return preview.result();
    };
  }

  void init() {
    Tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(Tmp->isValid());
    uitest::useTempHome(Tmp->path());
    Config = Tmp->path() + "/velmora.ini";
    Previews = 0;
    Boxes.clear();
  }

  // Runs after the test function has returned, so the form and the peer, both locals there, are
  // gone before their directory is removed.
  void cleanup() { Tmp.reset(); }

  void pastedScreenshotReachesThePeer() {
    auto form = makeForm();
    TCliPeer eve(Tmp->path(), "eve", {"--accept-files"});
    QTRY_VERIFY_WITH_TIMEOUT(form->Messenger().FindPeer(eve.Id), Wait);
    TChatForm* chat = form->OpenChat(*form->Messenger().FindPeer(eve.Id), true);
    QVERIFY(chat);
    // Without this match, the check that cancelling saves nothing could pass by looking in the
    // wrong folder.
    QCOMPARE(QString::fromStdString(form->Settings().ConfigDir() + "images"), imagesDir());

    const QImage shot = pattern(120, 80);
    QApplication::clipboard()->setImage(shot);

    // Cancelled: nothing saved, nothing offered.
    SendAnswer = false;
    // Taken before the cancelled paste, so an offer wrongly made by it would be met first in the
    // waits below.
    int mark = eve.Mark();
    QTest::keyClick(chat->mmInput, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(Previews, 1);
    QVERIFY(savedShots().isEmpty());
    QVERIFY(chat->mmInput->toPlainText().isEmpty());

    // Sent: a PNG under the settings folder, offered to eve, who receives
    // the same bytes.
    SendAnswer = true;
    QTest::keyClick(chat->mmInput, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(Previews, 2);
    QCOMPARE(savedShots().size(), 1);
    const QString saved = imagesDir() + "/" + savedShots()[0];
    // Image equality includes the pixel format, and a loaded PNG may come back in another one,
    // hence the conversion. PNG is lossless, so the pixels must match exactly.
    QCOMPARE(QImage(saved, "png").convertToFormat(QImage::Format_ARGB32), shot);
    QVERIFY(chat->mmHistory->toPlainText().contains("Offering file \"" + savedShots()[0] + "\""));

    const QJsonObject offer =
        eve.WaitEvent([](const QJsonObject& e) { return e["event"] == "file-offer"; }, mark);
    QCOMPARE(offer["file"].toString(), savedShots()[0]);
    const QJsonObject done = eve.WaitEvent(
        [](const QJsonObject& e) {
          return e["event"] == "transfer" && e["direction"].toInt() == tdReceive &&
                 e["state"].toInt() == tsCompleted;
        },
        mark);
    QVERIFY2(!done.isEmpty(), "eve did not finish receiving the picture");
    const QString received = done["path"].toString();
    QCOMPARE(QFileInfo(received).absolutePath(),
             QFileInfo(eve.Dir + "/downloads").absoluteFilePath());
    QCOMPARE(contents(received), contents(saved));
    QVERIFY(!contents(saved).isEmpty());
    // Only the one offer was made.
    int offers = 0;
    // Goes through the peer's whole event list rather than starting at the mark.
    for (const QJsonObject& e : eve.Events())
      if (e["event"] == "file-offer") ++offers;
    QCOMPARE(offers, 1);
    // The saved file stays after sending.
    QVERIFY(QFileInfo::exists(saved));
    QVERIFY(Boxes.isEmpty());
  }
};

QTEST_MAIN(TestImageViewNet)
#include "test_imageview_net.moc"
