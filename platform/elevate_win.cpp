// Windows: a program started elevated through the shell's "runas" verb, so
// that Windows asks the user for permission. Used for the firewall rule.

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

#include "platform/platform.h"

#include <shellapi.h>
#include <windows.h>

namespace platform {

namespace {

std::wstring toWide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string systemText(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n && buf) {
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, int(n), nullptr, 0, nullptr, nullptr);
    if (len > 0) {
      msg.resize(size_t(len));
      ::WideCharToMultiByte(CP_UTF8, 0, buf, int(n), msg.data(), len, nullptr, nullptr);
    }
  }
  if (buf) ::LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' '))
    msg.pop_back();
  if (msg.empty()) msg = "error " + std::to_string(err);
  return msg;
}

} // namespace

bool RunElevated(const std::string& program, const std::string& parameters,
                 const std::function<void()>& keepAlive, int& exitCode, bool& cancelled,
                 std::string& error) {
  exitCode = -1;
  cancelled = false;
  error.clear();
  const std::wstring file = toWide(program);
  const std::wstring params = toWide(parameters);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOCLOSEPROCESS;
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = params.c_str();
  sei.lpDirectory = nullptr;
  sei.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&sei)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_CANCELLED)
      cancelled = true;
    else
      error = systemText(err);
    return false;
  }
  if (!sei.hProcess) { // the shell handed the work to a running process
    exitCode = 0;
    return true;
  }
  while (::WaitForSingleObject(sei.hProcess, 50) == WAIT_TIMEOUT)
    if (keepAlive) keepAlive();
  DWORD code = 1;
  if (!::GetExitCodeProcess(sei.hProcess, &code)) code = 1;
  ::CloseHandle(sei.hProcess);
  exitCode = int(code);
  return true;
}

} // namespace platform

#endif // _WIN32
