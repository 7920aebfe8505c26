// Windows side of the platform layer. Strings are UTF-8 everywhere above this
// layer; here they become UTF-16 for the wide Win32 calls.

#ifdef _WIN32

#include "platform/win32.h"

#include "common/text.h"
#include "platform/platform.h"
#include "platform/win_text.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <bcrypt.h>
#include <iphlpapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <process.h>
#include <shellapi.h>
#include <shlobj.h>

namespace platform {

namespace win {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string systemMessage(unsigned long err) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n && buf) {
    msg = TrimRight(narrow(std::wstring(buf, n)));
  }
  if (buf) ::LocalFree(buf);
  if (msg.empty()) msg = "error " + std::to_string(err);
  return msg;
}

} // namespace win

using win::narrow;
using win::systemMessage;
using win::widen;

namespace {

std::runtime_error fileError(const std::string& what, const std::string& path, DWORD err) {
  return std::runtime_error(what + " " + path + ": " + systemMessage(err));
}

std::string stripTrailingSeparators(std::string dir) {
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/'))
    dir.pop_back();
  return dir;
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string dir;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) dir = narrow(p);
  ::CoTaskMemFree(p);
  return dir;
}

} // namespace

// ---- environment and names -------------------------------------------------

std::string GetEnv(const std::string& name) {
  const std::wstring wname = widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(0);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), DWORD(buf.size()));
    if (n == 0) return {}; // unset, or set to the empty text
    if (n < buf.size()) return narrow(std::wstring(buf.data(), n));
    buf.resize(n); // n is the size needed, terminator included
  }
}

void ShowCommandLineText(const std::string& text, bool error) {
  const HANDLE given = ::GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  const DWORD kind = given && given != INVALID_HANDLE_VALUE ? ::GetFileType(given) : 0;
  DWORD done = 0;
  if (kind == FILE_TYPE_DISK || kind == FILE_TYPE_PIPE) {
    // Redirected: the bytes as they are, UTF-8.
    ::WriteFile(given, text.data(), DWORD(text.size()), &done, nullptr);
    return;
  }
  // A console: its own, or the one of the program that started this one. In
  // UTF-16, which the console shows whatever its code page.
  std::wstring wide = widen(text);
  HANDLE console = kind == FILE_TYPE_CHAR ? given : INVALID_HANDLE_VALUE;
  bool attached = false;
  if (console == INVALID_HANDLE_VALUE && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
    attached = true;
    console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // The shell has shown its prompt already: start below it.
    wide.insert(0, L"\r\n");
  }
  if (console != INVALID_HANDLE_VALUE &&
      ::WriteConsoleW(console, wide.data(), DWORD(wide.size()), &done, nullptr)) {
    if (attached) {
      ::CloseHandle(console);
      ::FreeConsole();
    }
    return;
  }
  if (attached) {
    if (console != INVALID_HANDLE_VALUE) ::CloseHandle(console);
    ::FreeConsole();
  }
  // Started from Explorer or a shortcut: nobody would see a console.
  ::MessageBoxW(nullptr, widen(text).c_str(), L"Velmora",
                MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (w && n >= 1) {
    out.reserve(size_t(n - 1));
    for (int i = 1; i < n; ++i)
      out.push_back(narrow(w[i]));
  } else if (argc >= 1 && argv) {
    out.assign(argv + 1, argv + argc); // no wide command line: the best there is
  }
  if (w) ::LocalFree(w);
  return out;
}

bool ReadInputLine(std::string& line) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(in, &mode)) return bool(std::getline(std::cin, line));
  // A console read may end within a line (a long one) or, for pasted text,
  // hold several: what follows the first line end waits for the next call
  // (standard input has one reader).
  static std::wstring pending;
  for (;;) {
    if (const size_t nl = pending.find(L'\n'); nl != std::wstring::npos) {
      std::wstring w = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!w.empty() && w.back() == L'\r') w.pop_back();
      line = narrow(w);
      return true;
    }
    // Ctrl+Z at the start of a line ends the input, as it does for the runtime.
    if (!pending.empty() && pending[0] == L'\x1a') return false;
    wchar_t buf[1024];
    DWORD got = 0;
    if (!::ReadConsoleW(in, buf, DWORD(std::size(buf)), &got, nullptr) || got == 0) {
      if (pending.empty()) return false;
      line = narrow(pending);
      pending.clear();
      return true;
    }
    pending.append(buf, got);
  }
}

void SetEnv(const std::string& name, const std::string& value) {
  const std::wstring wname = widen(name);
  const std::wstring wvalue = widen(value);
  ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  // Keep the C runtime's copy in step for code that reads it.
  ::_wputenv_s(wname.c_str(), wvalue.c_str());
}

void UnsetEnv(const std::string& name) {
  const std::wstring wname = widen(name);
  ::SetEnvironmentVariableW(wname.c_str(), nullptr);
  ::_wputenv_s(wname.c_str(), L"");
}

std::string SystemHostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n)) return GetEnv("COMPUTERNAME");
  return narrow(std::wstring(buf, n));
}

// ---- folders ---------------------------------------------------------------

std::string LocalAppDataDir() {
  std::string dir = GetEnv("LOCALAPPDATA");
  if (dir.empty()) dir = knownFolder(FOLDERID_LocalAppData);
  if (dir.empty()) dir = HomeDir() + "\\AppData\\Local";
  return stripTrailingSeparators(dir);
}

std::string HomeDir() {
  std::string home = GetEnv("USERPROFILE");
  if (home.empty()) home = knownFolder(FOLDERID_Profile);
  if (home.empty()) {
    const std::string drive = GetEnv("HOMEDRIVE");
    const std::string path = GetEnv("HOMEPATH");
    if (!drive.empty() && !path.empty()) home = drive + path;
  }
  if (home.empty()) home = "C:\\";
  return stripTrailingSeparators(home);
}

void NoteInstalledVersion(const std::string& appDir, const std::string& version) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER,
                      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora", 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return;
  auto read = [key](const wchar_t* name) -> std::wstring {
    wchar_t buf[1024] = {};
    DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
      return std::wstring();
    // Up to the first NUL: a value may or may not hold its own.
    return std::wstring(buf, size / sizeof(wchar_t)).c_str();
  };
  // The same folder: case and a trailing separator do not count.
  auto folder = [](std::wstring w) {
    while (!w.empty() && (w.back() == L'\\' || w.back() == L'/'))
      w.pop_back();
    for (wchar_t& c : w)
      c = c == L'/' ? L'\\' : wchar_t(::towlower(c));
    return w;
  };
  const std::wstring installed = read(L"InstallLocation");
  const std::wstring wanted = widen(version);
  if (!installed.empty() && folder(installed) == folder(widen(appDir)) &&
      read(L"DisplayVersion") != wanted)
    ::RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(wanted.c_str()),
                     DWORD((wanted.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

std::string KeyStoreDir() {
  // DPAPI keeps its keys in the user's profile; this folder is only here so
  // that the interface is the same on every system.
  return LocalAppDataDir() + "\\velmora-keys";
}

std::string AbsolutePath(const std::string& path) {
  const std::wstring wpath = widen(path.empty() ? std::string(".") : path);
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetFullPathNameW(wpath.c_str(), DWORD(buf.size()), buf.data(), nullptr);
    if (n == 0) return path;
    if (n < buf.size()) return narrow(std::wstring(buf.data(), n));
    buf.resize(n);
  }
}

char PathSeparator() {
  return '\\';
}

namespace {
bool isPathSeparator(char c) {
  return c == '/' || c == '\\';
}
char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
} // namespace

bool SamePathText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = asciiLower(a[i]), y = asciiLower(b[i]);
    if (x != y && !(isPathSeparator(x) && isPathSeparator(y))) return false;
  }
  return true;
}

std::string NameClashKey(const std::string& path) {
  return AsciiLower(path);
}

const char* NameUnfitHere(const std::string& part) {
  const char* const unfit = "Name that Windows cannot hold";
  if (part.empty()) return nullptr;
  if (part.find_first_of("<>\"|?*") != std::string::npos) return unfit;
  if (part.back() == '.' || part.back() == ' ') return unfit;
  std::string stem = part.substr(0, part.find('.'));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  while (!stem.empty() && stem.back() == ' ')
    stem.pop_back();
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* d : devices)
    if (stem == d) return unfit;
  if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
      stem[3] >= '1' && stem[3] <= '9')
    return unfit;
  return nullptr;
}

std::string ProgramFileName(const std::string& stem) {
  return stem + ".exe";
}

bool KeepsPermissionBits() {
  return false;
}

bool CertificatesInSystemStore() {
  return true;
}

std::string DesktopDownloadDir(const std::string&) {
  return {};
}

bool HasGraphicalSession() {
  return true;
}

const char* PackageSystem() {
#if defined(_M_X64) || defined(__x86_64__)
  return "win-x64";
#elif defined(_M_ARM64) || defined(__aarch64__)
  return "win-arm64";
#else
  return "unsupported";
#endif
}

std::tm UtcCalendar(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

// ---- files -----------------------------------------------------------------

bool DirectoryExists(const std::string& path) {
  const DWORD attr = ::GetFileAttributesW(widen(path).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

void MakeDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(widen(path)), ec);
  if (ec) throw std::runtime_error("Cannot create folder " + path + ": " + ec.message());
  if (!DirectoryExists(path)) throw fileError("Cannot create folder", path, ERROR_DIRECTORY);
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  data.clear();
  // Sharing DELETE too: another copy's WriteFileAtomic renames over this file,
  // which Windows refuses while any open handle does not share DELETE.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    throw fileError("Cannot read", path, err);
  }
  // Read straight into the string, sized once from the file's size; a file
  // that grows meanwhile grows it.
  size_t want = 64 * 1024;
  LARGE_INTEGER fileSize{};
  if (::GetFileSizeEx(h, &fileSize) && fileSize.QuadPart > 0)
    want = size_t(fileSize.QuadPart) + 1; // one more byte shows the end at once
  size_t got = 0;
  data.resize(want);
  for (;;) {
    if (got == data.size()) data.resize(data.size() * 2);
    const size_t room = data.size() - got;
    DWORD n = 0;
    if (!::ReadFile(h, data.data() + got, room > 0x40000000 ? 0x40000000 : DWORD(room), &n,
                    nullptr)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(h);
      data.clear();
      throw fileError("Cannot read", path, err);
    }
    if (n == 0) break;
    got += n;
  }
  data.resize(got);
  ::CloseHandle(h);
  return true;
}

bool FileExists(const std::string& path) {
  const DWORD attr = ::GetFileAttributesW(widen(path).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return -1;
  return (int64_t(data.nFileSizeHigh) << 32) | int64_t(data.nFileSizeLow);
}

int64_t OwnFileSize(const std::string& path) {
  // The attributes of the name itself: a link or junction shows as a
  // reparse point. The user's own folders are closed to other users already,
  // so the owner is not asked.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
    return -1;
  return (int64_t(data.nFileSizeHigh) << 32) | int64_t(data.nFileSizeLow);
}

bool RemoveFile(const std::string& path) {
  return ::DeleteFileW(widen(path).c_str()) != 0;
}

bool EntryExists(const std::string& path) {
  // The attributes of a link itself: a link that points nowhere is there too.
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RenameFile(const std::string& from, const std::string& to, bool replace) {
  if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                    replace ? MOVEFILE_REPLACE_EXISTING : 0))
    return true;
  const DWORD err = ::GetLastError();
  if (!replace && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)) return false;
  throw std::runtime_error("Cannot rename " + from + " to " + to + ": " + systemMessage(err));
}

namespace {
bool handleIdentity(HANDLE h, TFileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  identity.Volume = info.dwVolumeSerialNumber;
  identity.Index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}
} // namespace

bool PathIdentity(const std::string& path, TFileIdentity& identity) {
  // Reading the file index needs no access rights; the link itself is
  // opened, and a folder needs backup semantics to be opened at all.
  HANDLE h = ::CreateFileW(
      widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = handleIdentity(h, identity);
  ::CloseHandle(h);
  return ok;
}

TFileStream::TFileStream(const std::string& path, TMode mode) : Path(path), Handle(-1) {
  if (path.find('\0') != std::string::npos)
    throw fileError("Cannot open", path, ERROR_INVALID_NAME);
  // A reader shares everything, as on POSIX: another copy may append to the
  // history it is loading, and a file being sent stays writable for the
  // program that made it. DELETE: see ReadWholeFile.
  HANDLE h =
      mode == fmRead
          ? ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
      // A link is opened as itself, and then refused below.
      : mode == fmReadOwn
          ? ::CreateFileW(
                widen(path).c_str(), GENERIC_READ,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                nullptr)
      : mode == fmWriteExisting
          ? ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
          // CREATE_NEW fails for any name that is taken, by a link too.
          : ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
                          mode == fmCreate ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw fileError(mode == fmRead || mode == fmReadOwn || mode == fmWriteExisting
                        ? "Cannot open"
                        : "Cannot create",
                    path, ::GetLastError());
  if (mode == fmReadOwn && ::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    throw fileError("Cannot open", path, ERROR_INVALID_NAME);
  }
  if (mode == fmWriteExisting || mode == fmReadOwn) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
      ::CloseHandle(h);
      throw fileError("Cannot open", path, ERROR_INVALID_NAME);
    }
  }
  Handle = reinterpret_cast<intptr_t>(h);
}

TFileStream::~TFileStream() {
  if (Handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(Handle));
}

size_t TFileStream::Read(void* buffer, size_t length) {
  DWORD n = 0;
  const DWORD want = DWORD(length < (size_t(1) << 30) ? length : (size_t(1) << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(Handle), buffer, want, &n, nullptr))
    throw fileError("Cannot read", Path, ::GetLastError());
  return n;
}

void TFileStream::Write(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    DWORD n = 0;
    const DWORD want = DWORD(length < (size_t(1) << 30) ? length : (size_t(1) << 30));
    if (!::WriteFile(reinterpret_cast<HANDLE>(Handle), p, want, &n, nullptr) || n == 0)
      throw fileError("Cannot write", Path, ::GetLastError());
    p += n;
    length -= n;
  }
}

void TFileStream::Seek(int64_t position) {
  LARGE_INTEGER to;
  to.QuadPart = position;
  if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(Handle), to, nullptr, FILE_BEGIN))
    throw fileError("Cannot read", Path, ::GetLastError());
}

void TFileStream::Close() {
  if (Handle == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(Handle);
  Handle = -1;
  if (!::CloseHandle(h)) throw fileError("Cannot write", Path, ::GetLastError());
}

TFileIdentity TFileStream::Identity() const {
  TFileIdentity identity;
  if (Handle == -1 || !handleIdentity(reinterpret_cast<HANDLE>(Handle), identity))
    throw fileError("Cannot read", Path, Handle == -1 ? ERROR_INVALID_HANDLE : ::GetLastError());
  return identity;
}

namespace {

// FileRenameInfoEx and its flags (Windows 10 1607 and later), which MinGW
// declares only for a newer _WIN32_WINNT than this build targets; values and
// layout as documented for FILE_INFO_BY_HANDLE_CLASS and FILE_RENAME_INFO.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = FILE_INFO_BY_HANDLE_CLASS(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
struct TRenameInfoEx {
  DWORD Flags; // shares its place with FILE_RENAME_INFO's ReplaceIfExists
  HANDLE RootDirectory;
  DWORD FileNameLength; // in bytes, without a terminator
  WCHAR FileName[1];
};

// Renames the open file h to name (a bare file name: the same folder),
// replacing a file of that name even while others have it open: with POSIX
// semantics the old file just loses its name, as on POSIX. False with the
// error when the system or the file system cannot do it.
bool renameOverOpenFile(HANDLE h, const std::wstring& name, DWORD& err) {
  const size_t bytes = offsetof(TRenameInfoEx, FileName) + (name.size() + 1) * sizeof(WCHAR);
  std::vector<unsigned char> buf(bytes, 0);
  auto* info = reinterpret_cast<TRenameInfoEx*>(buf.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->RootDirectory = nullptr;
  info->FileNameLength = DWORD(name.size() * sizeof(WCHAR));
  std::copy(name.begin(), name.end(), info->FileName);
  if (::SetFileInformationByHandle(h, kFileRenameInfoEx, info, DWORD(bytes))) return true;
  err = ::GetLastError();
  return false;
}

std::wstring fileNamePart(const std::wstring& path) {
  const size_t sep = path.find_last_of(L"\\/:");
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

} // namespace

void WriteFileAtomic(const std::string& path, const std::string& data) {
  unsigned char rnd[6];
  RandomBytes(rnd, sizeof rnd);
  std::string tmp = path + ".tmp-";
  tmp += BytesToHex(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
  const std::wstring wtmp = widen(tmp);
  const std::wstring wpath = widen(path);
  // The new file inherits the folder's permissions, which in the user's own
  // profile are private to the user. DELETE: it is renamed through this handle.
  HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw fileError("Cannot write", path, ::GetLastError());
  DWORD err = 0;
  const char* p = data.data();
  size_t left = data.size();
  while (!err && left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : DWORD(left);
    DWORD n = 0;
    if (!::WriteFile(h, p, chunk, &n, nullptr)) err = ::GetLastError();
    p += n;
    left -= n;
  }
  // Without the flush a crash soon after the rename can leave an empty file.
  if (!err && !::FlushFileBuffers(h)) err = ::GetLastError();
  // The classic rename below fails with "Access denied" while anyone has the
  // old file open, even a reader that shares everything; this one does not.
  DWORD renameErr = 0;
  const bool renamed = !err && renameOverOpenFile(h, fileNamePart(wpath), renameErr);
  if (!::CloseHandle(h) && !err) err = ::GetLastError();
  if (!err && !renamed) {
    // Older systems and file systems without POSIX renames (FAT, some
    // network shares). A reader usually holds the old file only for a
    // moment, so a few short retries get past it.
    for (int attempt = 0;; ++attempt) {
      if (::MoveFileExW(wtmp.c_str(), wpath.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        break;
      err = ::GetLastError();
      if (attempt >= 9 || (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)) break;
      err = 0;
      ::Sleep(50);
    }
  }
  if (err) {
    ::DeleteFileW(wtmp.c_str());
    throw fileError("Cannot write", path, err);
  }
}

void AppendToFile(const std::string& path, const std::string& data) {
  if (path.find('\0') != std::string::npos)
    throw fileError("Cannot write", path, ERROR_INVALID_NAME);
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end,
  // also past what another copy of the program appended in between.
  HANDLE h =
      ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw fileError("Cannot write", path, ::GetLastError());
  DWORD err = 0;
  const char* p = data.data();
  size_t left = data.size();
  while (!err && left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : DWORD(left);
    DWORD n = 0;
    if (!::WriteFile(h, p, chunk, &n, nullptr))
      err = ::GetLastError();
    else if (n == 0)
      err = ERROR_WRITE_FAULT;
    p += n;
    left -= n;
  }
  if (!::CloseHandle(h) && !err) err = ::GetLastError();
  if (err) throw fileError("Cannot write", path, err);
}

// ---- time and randomness ---------------------------------------------------

int64_t MonotonicMs() {
  return int64_t(::GetTickCount64());
}

void RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ULONG chunk = len > 0x10000000 ? 0x10000000 : ULONG(len);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("No random numbers available");
    p += chunk;
    len -= chunk;
  }
}

// ---- threads ---------------------------------------------------------------

struct TNativeThread::TState {
  HANDLE Handle = nullptr;
};

namespace {

unsigned __stdcall threadTrampoline(void* arg) {
  // The body may free the TNativeThread that started it (self-freeing
  // threads), so it runs from its own copy.
  std::function<void()> body = std::move(*static_cast<std::function<void()>*>(arg));
  delete static_cast<std::function<void()>*>(arg);
  body();
  return 0;
}

} // namespace

TNativeThread::~TNativeThread() {
  // A thread still joinable here was neither joined nor detached: let it go
  // rather than terminate the program.
  if (State) Detach();
}

void TNativeThread::Start(std::function<void()> body, size_t stackSize) {
  if (State) throw std::runtime_error("Thread already started");
  auto* arg = new std::function<void()>(std::move(body));
  // The size is a reservation, so a 4 MiB stack costs address space, not memory.
  const uintptr_t h = ::_beginthreadex(nullptr, unsigned(stackSize), threadTrampoline, arg,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) {
    const int err = errno;
    delete arg;
    throw std::runtime_error("Cannot create thread: error " + std::to_string(err));
  }
  State = new TState;
  State->Handle = reinterpret_cast<HANDLE>(h);
}

void TNativeThread::Join() {
  if (!State) return;
  ::WaitForSingleObject(State->Handle, INFINITE);
  ::CloseHandle(State->Handle);
  delete State;
  State = nullptr;
}

void TNativeThread::Detach() {
  if (!State) return;
  ::CloseHandle(State->Handle);
  delete State;
  State = nullptr;
}

bool HasNetworkAddress() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The list may grow between two calls: a few tries.
  for (int attempt = 0; attempt < 3 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    r = GetAdaptersAddresses(AF_INET, flags, nullptr,
                             reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (r == ERROR_NO_DATA) return false;
  // Cannot tell: taken as connected, so that nothing is hidden by mistake.
  if (r != NO_ERROR) return true;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
    if (a->OperStatus == IfOperStatusUp && a->IfType != IF_TYPE_SOFTWARE_LOOPBACK &&
        a->FirstUnicastAddress)
      return true;
  return false;
}

} // namespace platform

#endif // _WIN32
