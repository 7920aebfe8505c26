// Folder listing on Windows: what each name is, reparse points (symbolic
// links, junctions, mount points) reported as links and never followed.

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/platform.h"
#include "platform/win_text.h"

#include <stdexcept>

namespace platform {

std::vector<TFolderEntry> ListFolder(const std::string& path) {
  using win::narrow;
  using win::widen;
  const auto failed = [&](DWORD err) {
    return std::runtime_error("Cannot read the folder " + path + ": " + win::systemMessage(err));
  };
  const DWORD self = ::GetFileAttributesW(widen(path).c_str());
  if (self == INVALID_FILE_ATTRIBUTES) throw failed(::GetLastError());
  if (!(self & FILE_ATTRIBUTE_DIRECTORY) || (self & FILE_ATTRIBUTE_REPARSE_POINT))
    throw failed(ERROR_DIRECTORY);
  std::wstring pattern = widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h =
      ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  std::vector<TFolderEntry> list;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return list;
    throw failed(err);
  }
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    TFolderEntry e;
    e.Name = narrow(name);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      e.Kind = TFolderEntry::feLink;
    } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      e.Kind = TFolderEntry::feFolder;
    } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
      e.Kind = TFolderEntry::feOther;
    } else {
      e.Kind = TFolderEntry::feFile;
      e.Size = int64_t((uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
    }
    list.push_back(std::move(e));
  } while (::FindNextFileW(h, &fd));
  const DWORD err = ::GetLastError();
  ::FindClose(h);
  if (err != ERROR_NO_MORE_FILES) throw failed(err);
  return list;
}

} // namespace platform

#endif
