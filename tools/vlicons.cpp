// vlicons: renders the program's SVG icon into the PNGs and the Windows .ico
// that ui/resources holds, for builds whose Qt has no SVG support (the
// Windows one) and for the .exe's own icon. Run by scripts/icons.sh.
//
//   vlicons SVG OUT_DIR
//
// Writes OUT_DIR/icons/velmora-N.png for every size below and
// OUT_DIR/velmora.ico holding all of them. Renders through Qt's SVG image
// plugin, the same code that draws the SVG in the Linux program.

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

#include <cstdio>
#include <vector>

namespace {

// The sizes Windows asks for (title bar, taskbar, Explorer's views at
// 100-200 % scaling) and that desktops use for tray and launcher icons.
const int Sizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};

void put16(QByteArray& b, quint16 v) {
  v = qToLittleEndian(v);
  b.append(reinterpret_cast<const char*>(&v), 2);
}
void put32(QByteArray& b, quint32 v) {
  v = qToLittleEndian(v);
  b.append(reinterpret_cast<const char*>(&v), 4);
}

// One icon image as Windows stores it below 256 pixels: a 32-bit DIB
// (BITMAPINFOHEADER, height doubled for the mask), rows bottom-up in BGRA,
// then the 1-bit AND mask (set where fully transparent), rows padded to 32
// bits. Older readers of .ico files take only this form.
QByteArray dibEntry(const QImage& source) {
  const QImage img = source.convertToFormat(QImage::Format_ARGB32);
  const int w = img.width(), h = img.height();
  const int maskStride = ((w + 31) / 32) * 4;
  QByteArray b;
  put32(b, 40);
  put32(b, quint32(w));
  put32(b, quint32(h * 2));
  put16(b, 1);  // planes
  put16(b, 32); // bits per pixel
  put32(b, 0);  // BI_RGB
  put32(b, quint32(w * h * 4 + maskStride * h));
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  for (int y = h - 1; y >= 0; --y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      b.append(char(qBlue(row[x])));
      b.append(char(qGreen(row[x])));
      b.append(char(qRed(row[x])));
      b.append(char(qAlpha(row[x])));
    }
  }
  for (int y = h - 1; y >= 0; --y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    QByteArray mask(maskStride, '\0');
    for (int x = 0; x < w; ++x)
      if (qAlpha(row[x]) == 0) mask[x / 8] = char(mask[x / 8] | (0x80 >> (x % 8)));
    b.append(mask);
  }
  return b;
}

QByteArray pngBytes(const QImage& img) {
  QByteArray png;
  QBuffer dev(&png);
  dev.open(QIODevice::WriteOnly);
  img.save(&dev, "PNG");
  return png;
}

// ICONDIR, one ICONDIRENTRY per image, then the images. The 256-pixel one
// is stored as PNG, as Windows Vista and later read it; 0 in the width and
// height bytes means 256.
QByteArray icoFile(const std::vector<QImage>& images) {
  std::vector<QByteArray> data;
  for (const QImage& img : images)
    data.push_back(img.width() >= 256 ? pngBytes(img) : dibEntry(img));
  QByteArray b;
  put16(b, 0);
  put16(b, 1); // an icon, not a cursor
  put16(b, quint16(images.size()));
  quint32 offset = quint32(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    b.append(char(images[i].width() >= 256 ? 0 : images[i].width()));
    b.append(char(images[i].height() >= 256 ? 0 : images[i].height()));
    b.append(char(0)); // no palette
    b.append(char(0));
    put16(b, 1);
    put16(b, 32);
    put32(b, quint32(data[i].size()));
    put32(b, offset);
    offset += quint32(data[i].size());
  }
  for (const QByteArray& d : data)
    b.append(d);
  return b;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "vlicons: cannot write %s\n", qPrintable(path));
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fputs("usage: vlicons SVG OUT_DIR\n", stderr);
    return 2;
  }
  if (!QImageReader::supportedImageFormats().contains("svg")) {
    std::fputs("vlicons: this Qt reads no SVG (Debian: libqt6svg6)\n", stderr);
    return 1;
  }
  const QString svg = QString::fromLocal8Bit(argv[1]);
  const QDir out(QString::fromLocal8Bit(argv[2]));
  if (!out.mkpath("icons")) {
    std::fprintf(stderr, "vlicons: cannot make %s/icons\n", argv[2]);
    return 1;
  }
  std::vector<QImage> images;
  for (int size : Sizes) {
    QImageReader reader(svg, "svg");
    reader.setScaledSize(QSize(size, size));
    QImage img = reader.read();
    if (img.isNull()) {
      std::fprintf(stderr, "vlicons: %s: %s\n", argv[1], qPrintable(reader.errorString()));
      return 1;
    }
    img = img.convertToFormat(QImage::Format_ARGB32);
    const QString png = out.filePath(QString("icons/velmora-%1.png").arg(size));
    if (!writeFile(png, pngBytes(img))) return 1;
    images.push_back(img);
  }
  if (!writeFile(out.filePath("velmora.ico"), icoFile(images))) return 1;
  return 0;
}
