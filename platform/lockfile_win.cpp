// Windows side of TLockFile: LockFileEx on one byte past the process id. The
// system releases such a lock when the handle closes, also when the process
// is killed. Windows locks are mandatory, so the id at the start of the file
// stays outside the locked byte and can be read by a copy that is refused.

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/lockfile.h"
#include "platform/win_text.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace platform {

namespace {

constexpr DWORD kLockOffset = 4096;

std::runtime_error lockError(const std::string& path, DWORD err) {
  return std::runtime_error("Cannot open lock file " + path + " (error " + std::to_string(err) +
                            ")");
}

int64_t readPid(HANDLE h) {
  char buf[32] = {};
  OVERLAPPED at{};
  DWORD got = 0;
  if (!::ReadFile(h, buf, sizeof buf - 1, &got, &at) || got == 0) return 0;
  const long long pid = std::strtoll(buf, nullptr, 10);
  return pid > 0 ? int64_t(pid) : 0;
}

} // namespace

bool TLockFile::TryLock() {
  if (Locked()) return true;
  Owner = 0;
  const std::wstring wpath = win::widen(FPath);
  HANDLE h = INVALID_HANDLE_VALUE;
  // A file that its last holder deleted while someone else still had it
  // open cannot be opened until that handle closes too: wait briefly.
  for (int attempt = 0; attempt < 20; ++attempt) {
    h = ::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_ACCESS_DENIED) break;
    ::Sleep(25);
  }
  if (h == INVALID_HANDLE_VALUE) throw lockError(FPath, ::GetLastError());
  OVERLAPPED at{};
  at.Offset = kLockOffset;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
      Owner = readPid(h);
      ::CloseHandle(h);
      return false;
    }
    ::CloseHandle(h);
    throw lockError(FPath, err);
  }
  const std::string pid = std::to_string(static_cast<long long>(::GetCurrentProcessId())) + "\r\n";
  OVERLAPPED start{};
  DWORD put = 0;
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  ::SetEndOfFile(h);
  ::WriteFile(h, pid.data(), DWORD(pid.size()), &put, &start);
  Handle = reinterpret_cast<intptr_t>(h);
  return true;
}

void TLockFile::Unlock() {
  if (!Locked()) return;
  HANDLE h = reinterpret_cast<HANDLE>(Handle);
  Handle = -1;
  OVERLAPPED at{};
  at.Offset = kLockOffset;
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
  // The file stays when another copy has it open at this moment; its lock
  // byte decides, not its existence.
  ::DeleteFileW(win::widen(FPath).c_str());
}

} // namespace platform

#endif
