// Windows: the user's temporary folder is already the user's own
// (%LOCALAPPDATA%\Temp by default), so it serves as the private one.

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/platform.h"
#include "platform/win_text.h"

#include <stdexcept>

namespace platform {

std::string PrivateTempDir(bool) {
  return TempDir();
}

namespace {

bool realFolder(const std::wstring& path) {
  const DWORD attr = ::GetFileAttributesW(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attr & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Deeper than any folder this program makes and removes.
constexpr int kMaxTreeDepth = 64;

bool removeTree(const std::string& path, int depth) {
  const std::wstring w = win::widen(path);
  const DWORD attr = ::GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return false;
  if (attr & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(w.c_str(), attr & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return ::DeleteFileW(w.c_str()) != 0;
  // A junction or a link to a folder: removing it leaves its target alone.
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) return ::RemoveDirectoryW(w.c_str()) != 0;
  if (depth >= kMaxTreeDepth) return false;
  bool ok = true;
  try {
    for (const TFolderEntry& e : ListFolder(path))
      ok = removeTree(path + "\\" + e.Name, depth + 1) && ok;
  } catch (const std::exception&) {
    ok = false;
  }
  return ::RemoveDirectoryW(w.c_str()) != 0 && ok;
}

} // namespace

void MakePrivateFolder(const std::string& path) {
  const std::wstring w = win::widen(path);
  if (!::CreateDirectoryW(w.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    throw std::runtime_error("Cannot create folder " + path);
  if (!realFolder(w))
    throw std::runtime_error("The folder " + path +
                             " cannot be used for temporary files (not a folder, or a link)");
}

bool IsOwnFolder(const std::string& path) {
  return realFolder(win::widen(path));
}

bool RemoveTree(const std::string& path) {
  return !path.empty() && removeTree(path, 0);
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
