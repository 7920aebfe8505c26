// Windows: a program started elevated through the shell's "runas" verb, so
// that Windows asks the user for permission. Used for the firewall rule.

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/platform.h"
#include "platform/win_text.h"

#include <shellapi.h>

namespace platform {

using win::systemMessage;
using win::widen;

bool RunElevated(const std::string& program, const std::string& parameters,
                 const std::function<void()>& keepAlive, int& exitCode, bool& cancelled,
                 std::string& error) {
  exitCode = -1;
  cancelled = false;
  error.clear();
  const std::wstring file = widen(program);
  const std::wstring params = widen(parameters);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // NO_UI: a failure is reported by the caller, not by a second box from the shell.
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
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
      error = systemMessage(err);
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
