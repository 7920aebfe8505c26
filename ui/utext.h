#pragma once
// Text rules shared by the windows. Characters below 33 (blanks, tabs, line
// ends and other control characters) count as blanks everywhere in the
// program. UTF-8 lead and continuation bytes are all above 127, so trimming
// bytes never cuts a character.

#include <QString>

#include <string>

std::string TrimBlanks(const std::string& s);
std::string TrimBlanksRight(const std::string& s);

// UTF-8 <-> QString. Invalid sequences become U+FFFD; nothing is dropped.
QString qs(const std::string& s);
std::string ss(const QString& s);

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
