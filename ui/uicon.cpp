#include "ui/uicon.h"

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
