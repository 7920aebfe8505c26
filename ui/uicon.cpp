#include "ui/uicon.h"

#include <QPainter>
#include <QPixmap>
#include <QSize>
#include <QString>

QIcon VelmoraIcon() {
  // The files live in this static library; nothing else would pull them in.
  Q_INIT_RESOURCE(velmora);
  // Without an SVG icon engine this is an empty icon that the PNGs fill.
  QIcon icon(":/velmora.svg");
  // The sizes scripts/icons.sh renders.
  for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256})
    icon.addFile(QString(":/icons/velmora-%1.png").arg(size), QSize(size, size));
  return icon;
}

bool IconHasPicture(const QIcon& icon) {
  return !icon.isNull() && !icon.pixmap(QSize(16, 16)).isNull();
}

QIcon VelmoraUnreadIcon() {
  // The program's icon with a red dot in its top right corner, at the sizes
  // a tray asks for.
  const QIcon base = VelmoraIcon();
  QIcon icon;
  for (int size : {16, 20, 24, 32, 40, 48, 64}) {
    QPixmap pix = base.pixmap(QSize(size, size));
    if (pix.isNull()) continue;
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal d = size * 0.45;
    p.setPen(QPen(Qt::white, qMax<qreal>(1.0, size / 16.0)));
    p.setBrush(QColor(220, 30, 30));
    p.drawEllipse(QRectF(size - d - 0.5, 0.5, d, d));
    p.end();
    icon.addPixmap(pix);
  }
  return icon.isNull() ? base : icon;
}
