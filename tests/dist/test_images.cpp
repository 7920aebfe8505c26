// The image viewer of the Windows package: with only the plugins the package
// ships (the folder given as the first argument, which also holds Qt's DLLs),
// every format of the viewer's list opens a received file, and Open gives a
// file no plugin reads to the system's handler.

#include "tests/ui/scriptedprompts.h"
#include "ui/uimageview.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace {

QString PackageDir;

// A 1 x 1 GIF (red), written by hand: Qt has no GIF writer.
const unsigned char kGif[] = {'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80,
                              0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                              0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                              0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

class Images : public ::testing::Test {
protected:
  QTemporaryDir Received;
  uitest::TScriptedPrompts Prompts;

  QString file(const QString& name) const { return Received.path() + "/" + name; }
};

TEST_F(Images, OnlyThePackagesPluginsAreUsed) {
  EXPECT_EQ(QCoreApplication::libraryPaths(), QStringList{PackageDir});
  const QList<QByteArray> formats = QImageReader::supportedImageFormats();
  for (const char* f : {"jpeg", "gif", "ico", "png", "bmp"})
    EXPECT_TRUE(formats.contains(f)) << f;
}

TEST_F(Images, EveryFormatOfTheViewerOpens) {
  QImage picture(24, 16, QImage::Format_RGB32);
  picture.fill(Qt::blue);
  for (const char* ext : {"png", "jpg", "jpeg", "bmp", "ico"})
    ASSERT_TRUE(picture.save(file(QString("received.") + ext))) << ext;
  QFile gif(file("received.gif"));
  ASSERT_TRUE(gif.open(QIODevice::WriteOnly));
  gif.write(reinterpret_cast<const char*>(kGif), sizeof kGif);
  gif.close();

  for (const char* ext : {"png", "jpg", "jpeg", "bmp", "ico", "gif"}) {
    SCOPED_TRACE(ext);
    const std::string path = file(QString("received.") + ext).toStdString();
    EXPECT_TRUE(IsImageFile(path));
    TImageForm* form = ShowImage(Prompts, path, "Image", false);
    ASSERT_NE(form, nullptr);
    const QSize want = std::string(ext) == "gif" ? QSize(1, 1) : QSize(24, 16);
    EXPECT_EQ(form->Picture().size(), want);
    form->close();
  }
  QApplication::processEvents();
}

TEST_F(Images, AFileNoPluginReadsShowsNoViewer) {
  QFile bad(file("broken.jpg"));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("not a JPEG");
  bad.close();
  EXPECT_EQ(ShowImage(Prompts, file("broken.jpg").toStdString(), "Image", false), nullptr);
}

} // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: test_images PACKAGE-FOLDER\n");
    return 2;
  }
  PackageDir = QDir::fromNativeSeparators(QString::fromLocal8Bit(argv[1]));
  // The platform plugin comes from QT_QPA_PLATFORM_PLUGIN_PATH (offscreen,
  // not shipped); every other plugin only from the package.
  QCoreApplication::setLibraryPaths({PackageDir});
  QApplication app(argc, argv);
  QCoreApplication::setLibraryPaths({PackageDir});
  return RUN_ALL_TESTS();
}
