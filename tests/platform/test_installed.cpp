// The installer's Apps & features entry follows the program's own updates:
// its version changes for the folder it names, and only for that.

#include "platform/platform.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <string>

namespace {

const wchar_t* const kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora";

void setValue(HKEY key, const wchar_t* name, const std::wstring& value) {
  ASSERT_EQ(::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             DWORD((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

std::wstring displayVersion() {
  wchar_t buf[256] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_CURRENT_USER, kKey, L"DisplayVersion", RRF_RT_REG_SZ, nullptr, buf,
                     &size) != ERROR_SUCCESS)
    return L"(none)";
  return buf;
}

TEST(InstalledVersion, FollowsTheFolderTheEntryNames) {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  // No entry: nothing is made.
  platform::NoteInstalledVersion("C:\\Apps\\Velmora\\", "1.0.4");
  HKEY key = nullptr;
  EXPECT_NE(::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);

  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
            ERROR_SUCCESS);
  setValue(key, L"InstallLocation", L"C:\\Apps\\Velmora");
  setValue(key, L"DisplayVersion", L"1.0.3");
  ::RegCloseKey(key);

  struct TCase {
    const char* Dir;
    const char* Version;
    const wchar_t* After;
  };
  const TCase cases[] = {
      {"C:\\Apps\\Other\\", "1.0.4", L"1.0.3"},          // a copy elsewhere
      {"C:\\Apps\\Velmora Two\\", "1.0.4", L"1.0.3"},    // a longer name
      {"C:\\Apps\\Velmora\\", "1.0.4", L"1.0.4"},        // the installed copy
      {"c:\\apps\\VELMORA", "1.0.5", L"1.0.5"},          // case and separator
      {"C:/Apps/Velmora/", "1.0.6-beta", L"1.0.6-beta"}, // slashes
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Dir);
    platform::NoteInstalledVersion(c.Dir, c.Version);
    EXPECT_EQ(displayVersion(), c.After);
  }
  ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
}

} // namespace
#endif
