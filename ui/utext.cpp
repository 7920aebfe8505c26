#include "ui/utext.h"

std::string TrimBlanks(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && static_cast<unsigned char>(s[b]) < 33)
    ++b;
  return TrimBlanksRight(s.substr(b));
}

std::string TrimBlanksRight(const std::string& s) {
  size_t e = s.size();
  while (e > 0 && static_cast<unsigned char>(s[e - 1]) < 33)
    --e;
  return s.substr(0, e);
}

QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string ss(const QString& s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), size_t(b.size()));
}
