// Windows: the user's temporary folder is already the user's own
// (%LOCALAPPDATA%\Temp by default), so it serves as the private one.

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/platform.h"
#include "platform/win_text.h"

namespace platform {

std::string PrivateTempDir(bool) {
  return TempDir();
}

bool CreateNewFile(const std::string& path) {
  // CREATE_NEW fails on any existing name, a dangling link included.
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

} // namespace platform

#endif
