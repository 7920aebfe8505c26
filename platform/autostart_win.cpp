// Starting at login on Windows: a value in the user's Run key, which Explorer
// reads at every logon (and Task Manager's Startup tab lists).

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/autostart.h"
#include "platform/win_text.h"

#include <stdexcept>

namespace platform {

using win::appendQuoted;
using win::widen;

namespace {

const wchar_t* const RunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The code comes in as an argument because registry functions return their status instead of
// leaving it for GetLastError. With "Cannot open" and 5 the text ends in "Run (error 5)".
std::runtime_error regError(const std::string& what, LSTATUS err) {
  return std::runtime_error(what +
                            " HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run (error " +
                            std::to_string(long(err)) + ")");
}

} // namespace

std::string StartAtLoginLocation(const std::string& name) {
  return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\" + name;
}

bool StartsAtLogin(const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = 0;
  // Passing no data buffer asks for the type and the size alone, so a long command needs no
  // allocation here.
  const LSTATUS err = RegQueryValueExW(key, widen(name).c_str(), nullptr, &type, nullptr, &size);
  RegCloseKey(key);
  // The size is in bytes and counts the terminator. An empty string takes 2 bytes, which is not
  // more than sizeof(wchar_t), so a blank value counts as not starting.
  return err == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) &&
         size > sizeof(wchar_t);
}

void SetStartAtLogin(const std::string& name, const std::string& title,
                     const std::vector<std::string>& command, bool on) {
  (void)title; // the Run key has no place for one; Windows shows the program's own
  HKEY key = nullptr;
  // Opens the key, or creates it when the user has none yet, so both writing and removing work on
  // a fresh profile.
  LSTATUS err = RegCreateKeyExW(HKEY_CURRENT_USER, RunKey, 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr);
  if (err != ERROR_SUCCESS) throw regError("Cannot open", err);
  const std::wstring value = widen(name);
  if (!on) {
    err = RegDeleteValueW(key, value.c_str());
    RegCloseKey(key);
    // A value that was already gone leaves things as the caller wanted, so it is no error. The key
    // is closed before this throw, as on the other error paths below.
    if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) throw regError("Cannot change", err);
    return;
  }
  if (command.empty()) {
    RegCloseKey(key);
    throw std::runtime_error("no program to start at login");
  }
  std::wstring cmd;
  for (const std::string& arg : command) {
    if (!cmd.empty()) cmd += L' ';
    appendQuoted(cmd, widen(arg));
  }
  // The length is in bytes with the terminating null included: a command of 10 characters is
  // stored as (10 + 1) * 2 = 22 bytes.
  err = RegSetValueExW(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                       DWORD((cmd.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (err != ERROR_SUCCESS) throw regError("Cannot write to", err);
}

} // namespace platform

#endif
