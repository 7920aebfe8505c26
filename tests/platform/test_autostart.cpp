// Starting at login: the XDG autostart entry (its Exec line quoted so that
// the desktop hands the program its arguments back unchanged, and the flags
// by which a user turns an entry off), and on Windows the Run value of the
// user's registry (under Wine, in the test's own prefix).

#include "platform/autostart.h"
#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifndef _WIN32

class Autostart : public ::testing::Test {
protected:
  vltest::TTempDir Tmp;
  std::string Saved = platform::GetEnv("XDG_CONFIG_HOME");
  void SetUp() override { platform::SetEnv("XDG_CONFIG_HOME", Tmp.File("config")); }
  void TearDown() override { platform::SetEnv("XDG_CONFIG_HOME", Saved); }
  std::string Entry() const { return Tmp.File("config") + "/autostart/velmora.desktop"; }
};

TEST_F(Autostart, EntryIsWrittenQuotedAndRemoved) {
  EXPECT_EQ(platform::StartAtLoginLocation("velmora"), Entry());
  EXPECT_FALSE(platform::StartsAtLogin("velmora"));
  platform::SetStartAtLogin(
      "velmora", "Velmora",
      {"/opt/My Apps/velmora", "--minimized", "--config=/tmp/a b/$x%\\\".ini"}, true);
  EXPECT_TRUE(platform::StartsAtLogin("velmora"));
  const std::string text = vltest::ReadFile(Entry());
  EXPECT_EQ(text, "[Desktop Entry]\n"
                  "Type=Application\n"
                  "Name=Velmora\n"
                  "Exec=\"/opt/My Apps/velmora\" --minimized "
                  "\"--config=/tmp/a b/\\\\$x%%\\\\\\\\\\\\\".ini\"\n"
                  "Icon=velmora\n"
                  "Terminal=false\n"
                  "X-GNOME-Autostart-enabled=true\n");
  // Written again (a new path after an update) in place of the old one.
  platform::SetStartAtLogin("velmora", "Velmora", {"/usr/bin/velmora", "--minimized"}, true);
  EXPECT_NE(vltest::ReadFile(Entry()).find("Exec=/usr/bin/velmora --minimized\n"),
            std::string::npos);

  platform::SetStartAtLogin("velmora", "Velmora", {}, false);
  EXPECT_FALSE(platform::FileExists(Entry()));
  EXPECT_FALSE(platform::StartsAtLogin("velmora"));
  EXPECT_NO_THROW(platform::SetStartAtLogin("velmora", "Velmora", {}, false));
  // A line break cannot be carried by an Exec key: refused, nothing written.
  EXPECT_THROW(platform::SetStartAtLogin("velmora", "Velmora", {"/bin/a\nb"}, true),
               std::runtime_error);
  EXPECT_FALSE(platform::FileExists(Entry()));
}

// What the desktop's own start-up settings write to turn an entry off.
TEST_F(Autostart, HiddenOrDisabledEntriesDoNotStart) {
  struct {
    const char* body;
    bool starts;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=velmora\n", true},
      {"[Desktop Entry]\nExec=velmora\nHidden=true\n", false},
      {"[Desktop Entry]\r\nExec=velmora\r\nHidden = true\r\n", false},
      {"[Desktop Entry]\nExec=velmora\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=velmora\nX-GNOME-Autostart-enabled=false\n", false},
      // Keys of another group (an action) do not count.
      {"[Desktop Entry]\nExec=velmora\n[Desktop Action x]\nHidden=true\n", true},
  };
  platform::MakeDirectories(Tmp.File("config") + "/autostart");
  for (const auto& c : cases) {
    vltest::WriteFile(Entry(), c.body);
    EXPECT_EQ(platform::StartsAtLogin("velmora"), c.starts) << c.body;
  }
}

#else

// The value as Explorer reads it, or empty.
std::wstring runValue(const std::wstring& name) {
  wchar_t buf[1024] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   name.c_str(), RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return {};
  return buf;
}

TEST(Autostart, RunValueIsWrittenQuotedAndRemoved) {
  // A name of the test's own, so a real user's entry is never touched.
  const std::string name = "velmora-test-autostart";
  platform::SetStartAtLogin(name, "Velmora", {}, false);
  EXPECT_FALSE(platform::StartsAtLogin(name));
  platform::SetStartAtLogin(
      name, "Velmora",
      {"C:\\Program Files\\Velmora\\velmora.exe", "--minimized", "--config=C:\\a b\\"}, true);
  EXPECT_TRUE(platform::StartsAtLogin(name));
  EXPECT_EQ(runValue(L"velmora-test-autostart"),
            L"\"C:\\Program Files\\Velmora\\velmora.exe\" --minimized \"--config=C:\\a b\\\\\"");
  platform::SetStartAtLogin(name, "Velmora", {}, false);
  EXPECT_FALSE(platform::StartsAtLogin(name));
  EXPECT_TRUE(runValue(L"velmora-test-autostart").empty());
  EXPECT_NO_THROW(platform::SetStartAtLogin(name, "Velmora", {}, false));
}

#endif

} // namespace
