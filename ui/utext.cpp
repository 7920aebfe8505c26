/*
 * Converts between UTF-8 strings and QString, cleans text for a list cell and works out a readable
 * hint colour. CellText builds on qs; MakeHintLabel takes its colour from HintTextColor, which
 * mixes colours with over and tests each mix with ContrastRatio. No state is kept between calls.
 */
#include "ui/utext.h"

#include <QLabel>
#include <QPalette>

#include <algorithm>
#include <cmath>

QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string ss(const QString& s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), size_t(b.size()));
}

QString CellText(const std::string& s) {
  QString out = qs(s);
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    // Each hit is swapped in place, so the length stays the same. None of these values is a
    // surrogate, so characters stored as a pair pass whole.
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029 ||
        (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E ||
        u == 0x200F || u == 0x061C)
      c = QChar(0xFFFD);
  }
  return out;
}

namespace {

double luminance(const QColor& c) {
  auto channel = [](double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// b over a with b's alpha.
QColor over(const QColor& a, const QColor& b, double alpha) {
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * alpha),
                          float(a.greenF() + (b.greenF() - a.greenF()) * alpha),
                          float(a.blueF() + (b.blueF() - a.blueF()) * alpha));
}

} // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor HintTextColor(const QPalette& palette) {
  const QColor back = palette.color(QPalette::Active, QPalette::Window);
  const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
  const QColor hint = palette.color(QPalette::Active, QPalette::PlaceholderText);
  const QColor start = over(back, hint, hint.alphaF());
  QColor c = start;
  // Each step mixes afresh from start, so step 5 lies a quarter of the way to the text colour.
  // Step 20 is the text colour itself, which is kept even if it too stays below 4.5.
  for (int step = 1; step <= 20 && ContrastRatio(c, back) < 4.5; ++step)
    c = over(start, text, step / 20.0);
  return c;
}

void MakeHintLabel(QLabel* label) {
  QPalette p = label->palette();
  const QColor c = HintTextColor(p);
  p.setColor(QPalette::Active, QPalette::WindowText, c);
  p.setColor(QPalette::Inactive, QPalette::WindowText, c);
  label->setPalette(p);
}
