#pragma once
// Text rules shared by the windows. What counts as a blank, and trimming, is
// the program-wide rule of common/text.h.

#include "common/text.h"

#include <QString>

#include <string>

// UTF-8 <-> QString. Invalid sequences become U+FFFD; nothing is dropped.
QString qs(const std::string& s);
std::string ss(const QString& s);
// Text from the network or from history for one cell of a list: it stays on
// one line, and no bidi control may turn part of it around (a
// "photo<RLO>gpj.exe" would show as "photoexe.jpg"). Every control, line
// separator and bidi control becomes U+FFFD.
QString CellText(const std::string& s);

#include <QColor>

class QLabel;
class QPalette;

// The contrast of two opaque colours as the accessibility guidelines define
// it: 1 (same luminance) to 21 (black on white).
double ContrastRatio(const QColor& a, const QColor& b);
// The colour of hints and notes: the palette's placeholder-text colour laid
// over its window colour, moved toward the text colour until it reads at
// 4.5:1 or better. (The disabled-text colour is far too faint for reading
// on many desktop themes.)
QColor HintTextColor(const QPalette& palette);
// Gives a label that colour for the palette it has now.
void MakeHintLabel(QLabel* label);
