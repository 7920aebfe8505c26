#pragma once
// Windows only, for the platform layer's own files: UTF-8 <-> UTF-16 and the
// system's text for an error code (defined in platform_win.cpp), and the
// quoting of a command-line argument (process_win.cpp).

#ifdef _WIN32

#include <string>

namespace platform::win {

std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& w);
// FormatMessage's text without the line end; "error N" when there is none.
std::string systemMessage(unsigned long err);
// Appends arg quoted by the rules of CommandLineToArgvW, which is how a
// started program reads its command line back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg);

} // namespace platform::win

#endif
