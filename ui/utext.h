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
