// The program's icon: the PNGs beside the SVG are what Qt without SVG
// support (the Windows build) shows, so the icon must come out whole from
// them alone; the PNGs must still be the SVG's picture, and the .ico that
// the Windows programs embed must hold exactly those PNGs.
//
// Run twice: as is, and with --without-plugins, where Qt finds none of its
// image or icon plugins (no SVG, no ICO), as on Windows.

#include "ui/uicon.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLibraryInfo>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <memory>

#ifndef VL_SOURCE_DIR
#error "VL_SOURCE_DIR: the repository, for the committed .ico"
#endif

namespace {

const QList<int> Sizes = {16, 20, 24, 32, 40, 48, 64, 128, 256};

QImage png(int size) {
  return QImage(QString(":/icons/velmora-%1.png").arg(size)).convertToFormat(QImage::Format_ARGB32);
}

// Pixels that differ by more than a rounding step in any channel.
int differing(const QImage& a, const QImage& b) {
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > 8 || std::abs(qGreen(p) - qGreen(q)) > 8 ||
          std::abs(qBlue(p) - qBlue(q)) > 8 || std::abs(qAlpha(p) - qAlpha(q)) > 8)
        ++n;
    }
  return n;
}

} // namespace

class TIconTest : public QObject {
  Q_OBJECT

public:
  explicit TIconTest(bool withoutPlugins) : WithoutPlugins(withoutPlugins) {}

private:
  const bool WithoutPlugins;

  void sizes_data() {
    QTest::addColumn<int>("size");
    for (int s : Sizes)
      QTest::newRow(qPrintable(QString::number(s))) << s;
  }

private slots:
  void initTestCase() {
    if (WithoutPlugins) {
      // The state this run stands for: the SVG alone gives no icon at all.
      VelmoraIcon(); // makes the resources known
      QVERIFY(QFile::exists(":/velmora.svg"));
      QVERIFY(!QImageReader::supportedImageFormats().contains("svg"));
      QVERIFY(!IconHasPicture(QIcon(":/velmora.svg")));
    }
  }

  // The bubble at every size: opaque blue at the top of the bubble, the
  // corner left clear.
  void iconDrawsTheBubbleAtEverySize_data() { sizes_data(); }
  void iconDrawsTheBubbleAtEverySize() {
    QFETCH(int, size);
    const QIcon icon = VelmoraIcon();
    QVERIFY(IconHasPicture(icon));
    if (WithoutPlugins) QVERIFY(icon.availableSizes().contains(QSize(size, size)));
    const QImage img =
        icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(img.size(), QSize(size, size));
    const QRgb top = img.pixel(size / 2, size * 14 / 64);
    QCOMPARE(qAlpha(top), 255);
    QVERIFY2(qBlue(top) > 150 && qBlue(top) > qRed(top) + 60, qPrintable(QString::number(top, 16)));
    QCOMPARE(qAlpha(img.pixel(0, 0)), 0);
    // With nothing to scale from but the PNGs, each size is its own file.
    if (WithoutPlugins) QCOMPARE(img, png(size));
  }

  // An edited SVG needs scripts/icons.sh run again.
  void pngsAreTheSvgsPicture_data() { sizes_data(); }
  void pngsAreTheSvgsPicture() {
    if (WithoutPlugins) QSKIP("needs Qt's SVG plugin");
    QFETCH(int, size);
    QImageReader reader(VL_SOURCE_DIR "/ui/resources/velmora.svg", "svg");
    reader.setScaledSize(QSize(size, size));
    const QImage drawn = reader.read().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(drawn.size(), QSize(size, size));
    const QImage stored = png(size);
    QCOMPARE(stored.size(), QSize(size, size));
    // A few edge pixels may round differently in another Qt release.
    QVERIFY2(differing(drawn, stored) <= size * size / 50,
             qPrintable(QString("%1 pixels differ").arg(differing(drawn, stored))));
  }

  // What Windows takes for the .exe: every size, in order, pixel for pixel
  // the PNG (a flipped or colour-swapped entry shows here).
  void icoHoldsEveryPng() {
    if (WithoutPlugins) QSKIP("needs Qt's ICO plugin");
    QImageReader reader(VL_SOURCE_DIR "/ui/resources/velmora.ico", "ico");
    QCOMPARE(reader.imageCount(), int(Sizes.size()));
    for (int i = 0; i < int(Sizes.size()); ++i) {
      QVERIFY(reader.jumpToImage(i));
      const QImage img = reader.read().convertToFormat(QImage::Format_ARGB32);
      QCOMPARE(img.size(), QSize(Sizes[i], Sizes[i]));
      QCOMPARE(img, png(Sizes[i]));
    }
  }
};

int main(int argc, char** argv) {
  bool withoutPlugins = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--without-plugins") == 0) {
      withoutPlugins = true;
      for (int j = i; j + 1 < argc; ++j)
        argv[j] = argv[j + 1];
      --argc;
      break;
    }
  std::unique_ptr<QTemporaryDir> empty;
  if (withoutPlugins) {
    // Plugins are looked up only in an empty folder; the offscreen platform
    // still loads from where it was installed.
    empty = std::make_unique<QTemporaryDir>();
    QCoreApplication::setLibraryPaths({empty->path()});
    qputenv("QT_QPA_PLATFORM_PLUGIN_PATH",
            (QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms").toLocal8Bit());
  }
  QApplication app(argc, argv);
  TIconTest test(withoutPlugins);
  return QTest::qExec(&test, argc, argv);
}

#include "test_icon.moc"
