// The image viewer, the pasted-screenshot preview and the picture helpers,
// offscreen and without a network. The preview, the save dialog and the
// error boxes are answered through TImageForm's hooks.

#include "platform/platform.h"
#include "tests/ui/scriptedprompts.h"
#include "ui/uimageview.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>

namespace {

QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// A picture whose pixels all differ from their neighbours, so that a copy
// with rows swapped, mirrored or scaled does not compare equal.
QImage pattern(int w, int h) {
  // Each step in x adds 37 to red and 7 to blue, each step in y adds 53 to green and 7 to blue,
  // all modulo 256: (1,0) is (37,0,7) and (0,1) is (0,53,7). Alpha stays 255, so a format without
  // alpha can carry the picture unchanged.
  QImage img(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.setPixel(x, y, qRgba((x * 37) & 255, (y * 53) & 255, (x + y) * 7 & 255, 255));
  return img;
}

// QImage's == takes images of different formats as unequal even when they look the same, so both
// sides go through this before a comparison.
QImage argb(const QImage& img) {
  return img.convertToFormat(QImage::Format_ARGB32);
}

QStringList captions(const TImageForm& form) {
  QStringList out;
  for (const QPushButton* b : form.Buttons)
    out << b->text();
  return out;
}

// Matches the whole caption with its "&" mnemonic, so "Copy" would not find "&Copy". Gives nullptr
// when no button has that caption.
QPushButton* button(const TImageForm& form, const QString& caption) {
  for (QPushButton* b : form.Buttons)
    if (b->text() == caption) return b;
  return nullptr;
}

// Counts hidden viewers too, and those closed but not yet destroyed, so flushDeletes() has to come
// first where the count must be exact.
int viewerCount() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<TImageForm*>(w)) ++n;
  return n;
}

// Objects given to deleteLater() wait for a DeferredDelete event, which processEvents() alone does
// not deliver here because no event loop is running. Sending those events explicitly destroys the
// closed forms now, so a QPointer or viewerCount() can be checked on the next line.
void flushDeletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

} // namespace

// Script is passed to the functions under test and answers for the user. Its two hooks are set
// once in initTestCase() and read Preview, Previews and Errors when they are called, so a test
// only assigns Preview or queues a save path before it acts. init() puts all of that back before
// each test function and each data row, and cleanup() deletes the viewers a test left open.
class TestImageView : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> Tmp;
  // Texts of the error boxes in the order they came. Tests compare the exact count, so one that
  // provokes several errors clears the list between them.
  QStringList Errors;
  int Previews = 0;
  // What the preview does (it ends with the dialog's result); none fails
  // the test.
  std::function<void(TImageForm&)> Preview;
  // Every box here is an error box (Errors); save paths are queued on it.
  uitest::TScriptedPrompts Script;

  QString path(const QString& name) const { return Tmp->path() + "/" + name; }

  // Gives an empty string when the picture could not be saved. The format is passed explicitly, so
  // the extension in the name does not decide it.
  QString writeImage(const QString& name, const QImage& img, const char* format = "PNG") {
    const QString p = path(name);
    if (!img.save(p, format)) return {};
    return p;
  }

  // A viewer on a fresh PNG of the pattern; closed and freed by the test.
  QPointer<TImageForm> viewer(int w, int h, const QString& name = "shot.png") {
    // Passes on the null that ShowImage gives for a file it cannot show, so callers check the
    // pointer first. The QPointer also turns null when the form is destroyed, which is how the
    // lifetime test sees that closing frees it.
    const QString file = writeImage(name, pattern(w, h));
    TImageForm* form = ShowImage(Script, file.toStdString(), "Image - " + name, true);
    if (form) (void)QTest::qWaitForWindowExposed(form);
    return form;
  }

  // The expected window sizes are worked out from this and not fixed, so the tests hold on
  // whatever screen the platform plugin offers.
  static QSize workArea() { return QGuiApplication::primaryScreen()->availableGeometry().size(); }

private slots:
  void initTestCase() {
    // A preview is never run with exec(): Preview acts on the form directly, and the result its
    // clicks or keys left there is handed back as the dialog's. Any other dialog runs normally.
    Script.OnDialog = [this](QDialog& dialog) {
      auto* preview = qobject_cast<TImageForm*>(&dialog);
      if (!preview) return dialog.exec();
      TImageForm& form = *preview;
      ++Previews;
      // QFAIL expands to a plain return, which a lambda returning int cannot contain, hence the
      // inner lambda called on the spot. The form's result is then still Rejected, so the code
      // under test sees a cancelled preview.
      if (Preview)
        Preview(form);
      else
        [] { QFAIL("the preview was not expected"); }();
      return form.result();
    };
    Script.OnBox = [this](const uitest::TScriptedPrompts::TCall& c) {
      Errors << c.Text;
      return QMessageBox::Ok;
    };
  }

  // The clipboard is shared by the whole process, so a picture left by one test would otherwise
  // reach the next. Clearing Preview makes a preview unexpected until a test asks for one.
  void init() {
    Tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(Tmp->isValid());
    Errors.clear();
    Previews = 0;
    Preview = nullptr;
    Script.SaveAnswers.clear();
    Script.ClearCalls();
    QGuiApplication::clipboard()->clear();
  }

  // Runs after a failed test as well, so viewers it left open do not count in the next one.
  // topLevelWidgets() returns a list of its own, so deleting forms while walking it does not
  // disturb the loop.
  void cleanup() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = qobject_cast<TImageForm*>(w)) delete f;
    Tmp.reset();
  }

  // None of these paths is created on disk, so the answer has to come from the name alone: the
  // part after the last dot of the last path component, in any case. "photo.jpeg.txt" counts as
  // txt, and "my.png/photo" has no extension because the dot belongs to the folder.
  void isImageFile_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("image");
    QTest::newRow("png") << "shot.png" << true;
    QTest::newRow("upper JPEG") << "PHOTO.JPEG" << true;
    QTest::newRow("mixed case") << "a.PnG" << true;
    QTest::newRow("every extension") << "x.jpg" << true;
    QTest::newRow("bmp") << "x.bmp" << true;
    QTest::newRow("gif") << "x.gif" << true;
    QTest::newRow("ico") << "dir/x.ico" << true;
    QTest::newRow("double extension") << "photo.jpeg.txt" << false;
    QTest::newRow("image then text") << "photo.png.exe" << false;
    QTest::newRow("name is the extension") << ".png" << true;
    QTest::newRow("no extension") << "photo" << false;
    QTest::newRow("trailing dot") << "photo." << false;
    QTest::newRow("dotted folder") << "my.png/photo" << false;
    QTest::newRow("dotted folders, image") << "a.b/c.d/e.gif" << true;
    QTest::newRow("extension lookalike") << "x.pngx" << false;
    QTest::newRow("svg is not ours") << "x.svg" << false;
    QTest::newRow("empty") << "" << false;
  }
  void isImageFile() {
    QFETCH(QString, path);
    QFETCH(bool, image);
    QCOMPARE(IsImageFile(path.toStdString()), image);
  }

  void screenshotFileNames() {
    const QString dir = Tmp->path();
    const QRegularExpression form("^" + QRegularExpression::escape(dir) +
                                  "/Screenshot (\\d{4}-\\d{2}-\\d{2} \\d{6})\\.png$");
    // The clock may pass a second between two names: try again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const QDateTime before = QDateTime::currentDateTime();
      const QString first = qs(ScreenshotFileName(dir.toStdString()));
      const QRegularExpressionMatch m = form.match(first);
      QVERIFY2(m.hasMatch(), qPrintable(first));
      const QDateTime stamp = QDateTime::fromString(m.captured(1), "yyyy-MM-dd HHmmss");
      QVERIFY(stamp.isValid());
      // The name holds whole seconds only, so the stamp can lie just before the time taken above,
      // or a second after it if the clock moved on in between.
      QVERIFY(qAbs(stamp.secsTo(before)) <= 1);
      // A trailing separator is not doubled.
      const QString again = qs(ScreenshotFileName((dir + "/").toStdString()));
      // Equal names also show that asking for a name does not create the file; otherwise the
      // second answer would carry a number. A different name starts a new attempt.
      if (again != first) continue;

      QFile f(first);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.close();
      // Dropping the four characters of ".png" leaves the stem that numbered names share:
      // "Screenshot X.png" taken gives "Screenshot X (1).png". A stem that no longer matches means
      // a new second, where no number is needed.
      const QString base = first.chopped(4);
      const QString second = qs(ScreenshotFileName(dir.toStdString()));
      if (!second.startsWith(base)) continue;
      QCOMPARE(second, base + " (1).png");
      // A folder of the next name counts as taken too.
      QVERIFY(QDir().mkdir(second));
      const QString third = qs(ScreenshotFileName(dir.toStdString()));
      if (!third.startsWith(base)) continue;
      QCOMPARE(third, base + " (2).png");
      return;
    }
    QFAIL("the clock moved on at every attempt");
  }

  void clipboardHasImage() {
    QClipboard* cb = QGuiApplication::clipboard();
    QVERIFY(!ClipboardHasImage());
    cb->setText("text");
    QVERIFY(!ClipboardHasImage());
    cb->setImage(pattern(4, 3));
    QVERIFY(ClipboardHasImage());
    cb->setImage(QImage());
    QVERIFY(!ClipboardHasImage());
    auto* junk = new QMimeData;
    // The clipboard offers "image/png" here but the bytes do not decode, so looking at the offered
    // formats is not enough for a yes. setMimeData() takes ownership of junk.
    junk->setData("image/png", "not a png");
    cb->setMimeData(junk);
    QVERIFY(!ClipboardHasImage());
  }

  void smallPictureGetsMinimumSizeAndIsNotEnlarged() {
    QPointer<TImageForm> form = viewer(100, 50);
    QVERIFY(form);
    // At least 360 x 240, and wide enough for the whole button row: every
    // button at its own size, 6 px apart, the last 6 px from the right edge.
    const QList<QPushButton*>& b = form->Buttons;
    QCOMPARE(b.size(), 4);
    // The left margin, then each button with the gap after it. Widths of 80, 90, 100 and 80 give 6
    // + 86 + 96 + 106 + 86 = 380, which is more than 360 and so becomes the minimum width.
    int row = 6;
    for (QPushButton* button : b)
      row += qMax(button->sizeHint().width(), button->minimumWidth()) + 6;
    const int minWidth = qMax(360, row);
    QCOMPARE(form->minimumSize(), QSize(minWidth, 240));
    QCOMPARE(form->size(), QSize(minWidth, 240));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    form->resize(form->minimumSize());
    QTRY_COMPARE(form->width(), minWidth);
    // QRect::right() is the last pixel inside the button, so + 1 is the first free one and + 6 the
    // gap. With the widths above, the buttons start at 6, 92, 188 and 294.
    for (int i = 0; i < b.size(); ++i) {
      QCOMPARE(b[i]->width(), qMax(b[i]->sizeHint().width(), b[i]->minimumWidth()));
      if (i > 0) QCOMPARE(b[i]->x(), b[i - 1]->geometry().right() + 1 + 6);
    }
    // The last button's final pixel plus 6 must still lie inside the form: 373 + 6 = 379 in a
    // width of 380.
    QVERIFY(b.last()->geometry().right() + 6 < form->width());
    QCOMPARE(form->lblInfo->text(), QString("100 x 50 pixels"));
    QCOMPARE(form->pnlButtons->height(), 42);
    const QRect shown = form->imgPicture->PictureRect();
    QCOMPARE(shown.size(), QSize(100, 50));
    // Centred in the picture area.
    QVERIFY(qAbs(shown.center().x() - form->imgPicture->width() / 2) <= 1);
    QVERIFY(qAbs(shown.center().y() - form->imgPicture->height() / 2) <= 1);
    QVERIFY(!form->parentWidget());
  }

  void mediumPictureFitsExactly() {
    const QSize work = workArea();
    // Keeps the form below the cap of four fifths of the work area, so that the picture alone sets
    // its size. A work area 800 wide allows 600, so w is 420; one 500 wide gives 360.
    const int w = qMin(420, work.width() * 4 / 5 - 40), h = 200;
    QPointer<TImageForm> form = viewer(w, h);
    QVERIFY(form);
    const int label = form->lblInfo->sizeHint().height();
    QVERIFY(label > 0);
    // Around the picture come 12 px across, and down the info label, the 42 px button bar and 24
    // px more. A 420 x 200 picture gives a form of 432 x (label + 266).
    QCOMPARE(form->size(), QSize(w + 12, label + 42 + h + 24));
    // Just room for the picture at its own size.
    QCOMPARE(form->imgPicture->size(), QSize(w, h));
    QCOMPARE(form->imgPicture->PictureRect(), QRect(0, 0, w, h));
    // The bar's buttons: left to right, 6 px from the edge and apart.
    const QList<QPushButton*>& b = form->Buttons;
    QCOMPARE(b.size(), 4);
    QCOMPARE(b[0]->x(), 6);
    for (int i = 1; i < b.size(); ++i)
      QCOMPARE(b[i]->x(), b[i - 1]->geometry().right() + 1 + 6);
  }

  void largePictureIsCappedAndScaledDown() {
    const QSize work = workArea();
    // Too large in both directions. On an 800 x 800 work area the picture is 1600 x 2400 and the
    // form stops at 640 x 640, so the height limits the scale and the ratio stays near 2/3, apart
    // from rounding to whole pixels.
    const int w = work.width() * 2, h = work.height() * 3;
    QPointer<TImageForm> form = viewer(w, h);
    QVERIFY(form);
    QCOMPARE(form->size(), QSize(work.width() * 4 / 5, work.height() * 4 / 5));
    QCOMPARE(form->lblInfo->text(), QString("%1 x %2 pixels").arg(w).arg(h));
    const QRect shown = form->imgPicture->PictureRect();
    const QSize box = form->imgPicture->size();
    QVERIFY(shown.width() <= box.width() && shown.height() <= box.height());
    // One side fills the box, and the proportions stay.
    QVERIFY(shown.width() == box.width() || shown.height() == box.height());
    QVERIFY(qAbs(double(shown.width()) / shown.height() - double(w) / h) < 0.02);
    QVERIFY(form->imgPicture->grab().toImage().size() == box); // paints without trouble

    // Made smaller, the picture follows; larger than the picture, it stops.
    form->resize(400, 300);
    QTRY_VERIFY(form->imgPicture->PictureRect().height() <= form->imgPicture->height());
    QVERIFY(form->imgPicture->PictureRect().height() < shown.height());
  }

  void unreadableFilesOpenNoWindow_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("missing") << "none.png" << QByteArray();
    QTest::newRow("text named png") << "fake.png" << QByteArray("hello, not a picture");
    // The length is given because the data holds zero bytes, at which a plain C string would end.
    // The 16 bytes are the 8-byte PNG signature, a 4-byte chunk length and "IHDR", with nothing
    // after them.
    QTest::newRow("truncated png")
        << "cut.png" << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    QTest::newRow("empty jpg") << "empty.jpg" << QByteArray("");
  }
  void unreadableFilesOpenNoWindow() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    if (name != "none.png") {
      QFile f(path(name));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(content);
    }
    QCOMPARE(ShowImage(Script, path(name).toStdString(), "x", true), nullptr);
    // A form that was made and then given up with deleteLater() would still be counted without
    // this.
    flushDeletes();
    QCOMPARE(viewerCount(), 0);
    QVERIFY(Errors.isEmpty());
  }

  void viewerButtonsAndLifetime() {
    QPointer<TImageForm> form = viewer(30, 20, "pic.png");
    QVERIFY(form);
    QCOMPARE(form->windowTitle(), QString("Image - pic.png"));
    QCOMPARE(qs(form->ImagePath), path("pic.png"));
    QCOMPARE(captions(*form), QStringList({"&Copy", "Save &As...", "Open &Folder", "Close"}));
    // In the order of Buttons, as the captions above list them.
    const QList<int> minWidths{80, 90, 100, 80};
    for (int i = 0; i < 4; ++i)
      QVERIFY(form->Buttons[i]->width() >= minWidths[i]);
    QCOMPARE(form->Buttons[0]->toolTip(),
             QString("Copy the image to the clipboard as PNG (Ctrl+C)"));
    QVERIFY(form->isVisible());

    // Another one in the background: its own top-level window.
    QPointer<TImageForm> second =
        ShowImage(Script, path("pic.png").toStdString(), "Image from Bob - pic.png", false);
    QVERIFY(second);
    QVERIFY(second->isVisible() && second->isWindow() && !second->parentWidget());
    QCOMPARE(viewerCount(), 2);

    // Escape closes, and closing frees.
    QCOMPARE(form->CancelButton, form->Buttons[3]);
    QTest::keyClick(form, Qt::Key_Escape);
    flushDeletes();
    QVERIFY(!form);
    // Looked up before the click, since closing destroys the button along with its form.
    QPushButton* close = button(*second, "Close");
    QVERIFY(close);
    close->click();
    flushDeletes();
    QVERIFY(!second);
  }

  void viewerCopiesPngOnCtrlC() {
    QPointer<TImageForm> form = viewer(23, 17);
    QVERIFY(form);
    const QImage expected = argb(QImage(path("shot.png")));
    QClipboard* cb = QGuiApplication::clipboard();

    // One key press: the widget that receives it, and whether the clipboard must then hold the
    // picture. Sending one to a button shows that the shortcut works wherever the focus is in the
    // viewer.
    struct TKey {
      QWidget* Target;
      Qt::Key Key;
      Qt::KeyboardModifiers Mods;
      bool Copies;
    };
    const QList<TKey> keys{
        {form, Qt::Key_C, Qt::ControlModifier, true},
        {form->Buttons[2], Qt::Key_Insert, Qt::ControlModifier, true}, // a control has the focus
        {form, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, false},
        {form, Qt::Key_C, Qt::ControlModifier | Qt::AltModifier, false},
        {form, Qt::Key_C, Qt::NoModifier, false},
        {form, Qt::Key_Insert, Qt::ShiftModifier, false},
    };
    for (const TKey& k : keys) {
      // Put back before every key, so a copy left by an earlier one cannot pass for this one's,
      // and a key that must not copy shows as unchanged text.
      cb->setText("before");
      QTest::keyClick(k.Target, k.Key, k.Mods);
      const QMimeData* data = cb->mimeData();
      QVERIFY(data);
      if (!k.Copies) {
        QCOMPARE(cb->text(), QString("before"));
        continue;
      }
      // Both ways of pasting are checked: the PNG bytes for programs that ask for that format, and
      // the image that Qt's own image() returns.
      QVERIFY(data->hasFormat("image/png"));
      const QByteArray png = data->data("image/png");
      QVERIFY(png.startsWith("\x89PNG"));
      QCOMPARE(argb(QImage::fromData(png, "PNG")), expected);
      QCOMPARE(argb(cb->image()), expected);
    }

    // The button does the same.
    cb->setText("before");
    button(*form, "&Copy")->click();
    QCOMPARE(argb(cb->image()), expected);
  }

  void saveAs() {
    QPointer<TImageForm> form = viewer(31, 19, "view.png");
    QVERIFY(form);
    const QString viewed = path("view.png");
    // Bytes after the PNG's end: a rewrite of the file would drop them.
    {
      QFile f(viewed);
      QVERIFY(f.open(QIODevice::Append));
      f.write("trailer");
    }
    const QByteArray original = [&] {
      QFile f(viewed);
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const QImage expected = argb(QImage(viewed));
    // Two null images compare equal, so without this an unreadable file would let the pixel
    // comparisons below pass.
    QVERIFY(!expected.isNull());

    QString answer;

    // To a ".bmp" name: a BMP with the same pixels.
    answer = path("copy.bmp");
    Script.SaveAnswers.push_back(answer);
    button(*form, "Save &As...")->click();
    {
      // init() cleared the recorded calls, so just this one request is there. It must suggest the
      // viewed file's own path and "png".
      const auto asked = Script.Of(uitest::TScriptedPrompts::pkSaveFile);
      QCOMPARE(asked.size(), size_t(1));
      QCOMPARE(asked[0].Caption + "|" + asked[0].Text + "|" + asked[0].Value,
               "Save image as|" + viewed + "|png");
    }
    {
      QFile f(answer);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QVERIFY(f.read(2) == "BM");
    }
    QImageReader bmp(answer, "bmp");
    QCOMPARE(argb(bmp.read()), expected);
    QVERIFY(Errors.isEmpty());

    // A JPEG under ".JPG"; a name without extension gets the viewed one's.
    answer = path("copy.JPG");
    Script.SaveAnswers.push_back(answer);
    form->SaveImageAs();
    // Only the format is compared, because JPEG does not keep the exact pixels.
    QCOMPARE(QImageReader(answer).format(), QByteArray("jpeg"));
    answer = path("plain");
    Script.SaveAnswers.push_back(answer);
    form->SaveImageAs();
    QVERIFY(!QFileInfo::exists(path("plain")));
    QCOMPARE(argb(QImage(path("plain.png"), "png")), expected);

    // Over an existing file (the dialog asked already).
    answer = path("copy.bmp");
    Script.SaveAnswers.push_back(answer);
    {
      // The first save already left the right picture under this name. Replacing it with "old"
      // makes sure that the comparison below sees a new write.
      QFile f(answer);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write("old");
    }
    form->SaveImageAs();
    QCOMPARE(argb(QImage(answer, "bmp")), expected);

    // The same path, also spelt differently, leaves the file alone;
    // cancelling writes nothing.
    for (const QString& same : {viewed, Tmp->path() + "/./view.png", QString()}) {
      answer = same;
      Script.SaveAnswers.push_back(answer);
      form->SaveImageAs();
      QFile f(viewed);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), original);
    }
    QVERIFY(Errors.isEmpty());

    // An extension that names no format that can be written: an error box,
    // and no file.
    for (const QString& name : {QString("anim.gif"), QString("notes.txt")}) {
      answer = path(name);
      Script.SaveAnswers.push_back(answer);
      form->SaveImageAs();
      QVERIFY(!QFileInfo::exists(answer));
      QCOMPARE(Errors.size(), 1);
      QVERIFY2(Errors[0].startsWith("Cannot save the image as \"" + name + "\""),
               qPrintable(Errors[0]));
      // Each round expects exactly one error, so the last one must not stay in the list.
      Errors.clear();
    }

    // A folder that does not exist: the error box says why.
    answer = path("missing/dir/x.png");
    Script.SaveAnswers.push_back(answer);
    form->SaveImageAs();
    QCOMPARE(Errors.size(), 1);
    QVERIFY2(Errors[0].startsWith("Could not save the image: "), qPrintable(Errors[0]));
  }

  void openFolder() {
    QDir().mkpath(path("sub folder"));
    // The space in the folder name shows that the opened URL still leads back to the same local
    // path.
    const QString file = path("sub folder/pic.png");
    QVERIFY(pattern(5, 5).save(file));
    QPointer<TImageForm> form = ShowImage(Script, file.toStdString(), "x", true);
    QVERIFY(form);
    button(*form, "Open &Folder")->click();
    QCOMPARE(Script.Opened().size(), 1);
    QCOMPARE(QUrl(Script.Opened()[0]).toLocalFile(), path("sub folder"));
  }

  void previewSendsOrCancels() {
    const QImage shot = pattern(64, 48);
    QGuiApplication::clipboard()->setImage(shot);
    const QString folder = path("cfg/images");
    bool checked = false;

    // Cancel: nothing saved, no folder made.
    Preview = [&](TImageForm& form) {
      QCOMPARE(form.windowTitle(), QString("Send image to Bob"));
      QVERIFY(form.ImagePath.empty());
      QVERIFY(form.isModal());
      QCOMPARE(captions(form), QStringList({"&Send", "Cancel"}));
      QVERIFY(form.Buttons[0]->isDefault());
      QVERIFY(form.Buttons[0]->width() >= 90 && form.Buttons[1]->width() >= 90);
      QCOMPARE(form.lblInfo->text(), QString("64 x 48 pixels"));
      QCOMPARE(form.size(), QSize(360, 240));
      QCOMPARE(argb(form.Picture()), argb(shot));
      // Ctrl+C in the preview leaves the clipboard as it was.
      form.show();
      QTest::keyClick(&form, Qt::Key_C, Qt::ControlModifier);
      QTest::keyClick(form.Buttons[1], Qt::Key_C, Qt::ControlModifier);
      // setImage() stores the picture without offering "image/png", while the viewer's copy does
      // offer it, so this format would give away a copy made by the keys.
      QVERIFY(!QGuiApplication::clipboard()->mimeData()->hasFormat("image/png"));
      // A failed check leaves only this lambda, so the flag, set after all of them, shows the
      // caller that every one was reached.
      checked = true;
      form.Buttons[1]->click();
    };
    QCOMPARE(PreparePastedImage(Script, "Bob", folder.toStdString()), std::string());
    QVERIFY(checked);
    QCOMPARE(Previews, 1);
    QVERIFY(!QFileInfo::exists(path("cfg")));

    // Escape cancels too.
    Preview = [](TImageForm& form) {
      QCOMPARE(form.CancelButton, form.Buttons[1]);
      form.show();
      // A new dialog's result is already Rejected, so an ignored Escape would look like a cancel.
      // Starting from Accepted, only a real rejection gives the empty path.
      form.setResult(QDialog::Accepted);
      QTest::keyClick(form.Buttons[0], Qt::Key_Escape);
    };
    QCOMPARE(PreparePastedImage(Script, "Bob", folder.toStdString()), std::string());
    QVERIFY(!QFileInfo::exists(path("cfg")));

    // Send: the folder is made with its parents and the PNG saved there;
    // the next one gets a name of its own.
    Preview = [](TImageForm& form) { form.Buttons[0]->click(); };
    const QString saved = qs(PreparePastedImage(Script, "Bob", folder.toStdString()));
    QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(folder) +
                                "/Screenshot \\d{4}-\\d{2}-\\d{2} \\d{6}\\.png$")
                 .match(saved)
                 .hasMatch(),
             qPrintable(saved));
    QCOMPARE(QImageReader(saved).format(), QByteArray("png"));
    QCOMPARE(argb(QImage(saved)), argb(shot));
    // Within the same second the name gets a number, later it gets a new time; either way the
    // first file must not be overwritten.
    const QString next = qs(PreparePastedImage(Script, "Bob", folder.toStdString()));
    QVERIFY(!next.isEmpty() && next != saved);
    QVERIFY(QFileInfo::exists(saved) && QFileInfo::exists(next));
    QVERIFY(Errors.isEmpty());
  }

  void previewErrors() {
    QClipboard* cb = QGuiApplication::clipboard();

    // A clipboard without a picture: an error box, no preview.
    cb->setText("text only");
    QCOMPARE(PreparePastedImage(Script, "Bob", path("images").toStdString()), std::string());
    QCOMPARE(Errors.size(), 1);
    QVERIFY2(Errors[0].startsWith("Could not read the image from the clipboard: "),
             qPrintable(Errors[0]));
    // Some reason has to follow the fixed prefix.
    QVERIFY(Errors[0].size() > QString("Could not read the image from the clipboard: ").size());
    Errors.clear();

    // A picture of no size: nothing, without a message.
    cb->setImage(QImage());
    QCOMPARE(PreparePastedImage(Script, "Bob", path("images").toStdString()), std::string());
    QVERIFY(Errors.isEmpty());
    QCOMPARE(Previews, 0);

    // A file where the folder should be.
    cb->setImage(pattern(8, 8));
    Preview = [](TImageForm& form) { form.accept(); };
    {
      // An ordinary file in the middle of the path, so the folder below it cannot be made.
      QFile f(path("blocker"));
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString folder = path("blocker/images");
    QCOMPARE(PreparePastedImage(Script, "Bob", folder.toStdString()), std::string());
    QCOMPARE(Errors, QStringList({"Cannot create folder " + folder}));
  }

  void previewSaveFails() {
    QGuiApplication::clipboard()->setImage(pattern(8, 8));
    Preview = [](TImageForm& form) { form.accept(); };
    // A folder that cannot be written to.
    const QString locked = path("locked");
    QVERIFY(QDir().mkpath(locked));
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));
    // Some users and systems can write in spite of the permissions, and then the failure cannot be
    // provoked. The probe finds that out, and the folder gets its permissions back before the test
    // is skipped.
    QFile probe(locked + "/probe");
    if (probe.open(QIODevice::WriteOnly)) {
      probe.close();
      probe.remove();
      QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      QSKIP("permissions are not enforced for this user");
    }
    QCOMPARE(PreparePastedImage(Script, "Bob", locked.toStdString()), std::string());
    // Done before the checks below, since a failing one returns at once and would leave the folder
    // locked.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(Errors.size(), 1);
    QVERIFY2(Errors[0].startsWith("Could not save the image: "), qPrintable(Errors[0]));
    // Hidden files count as well, so a partly written file under a dotted name would be noticed.
    QVERIFY(QDir(locked).entryList(QDir::Files | QDir::Hidden).isEmpty());
  }
};

// Creates the QApplication that widgets and the clipboard need, then runs the private slots. The
// .moc include below is needed because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestImageView)
#include "test_imageview.moc"
