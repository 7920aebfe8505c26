// Names and paths as this system compares and allows them, and the small
// facts the layers above ask of it instead of testing the system themselves.

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each table below carries the expectations of both systems, and this flag, set once from the path
// separator, picks the ones that hold where the test runs. The same cases are therefore compiled
// on every system, and a new one needs its answer for both.
const bool Windows = platform::PathSeparator() == '\\';

TEST(PlatformNames, PathsAndNamesCompareAsTheSystemDoes) {
  const struct {
    const char* a;
    const char* b;
    bool posix, windows;
  } cases[] = {
      {"/home/u/f.txt", "/home/u/f.txt", true, true},
      {"C:\\Users\\U\\F.TXT", "c:\\users\\u\\f.txt", false, true},
      {"C:\\Users/u\\f", "C:/Users\\u/f", false, true},
      {"a/b", "a/c", false, false},
      {"a/b", "a/bb", false, false},
      {"\xC3\x84", "\xC3\xA4", false, false}, // only ASCII letters fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    const bool want = Windows ? c.windows : c.posix;
    EXPECT_EQ(platform::SamePathText(c.a, c.b), want);
    // The comparison has to be symmetric, so each pair is also tried the other way round.
    EXPECT_EQ(platform::SamePathText(c.b, c.a), want);
  }
  // On Windows, names that differ only in ASCII case must share one key; elsewhere the key keeps
  // the case, since both names can exist side by side.
  EXPECT_EQ(platform::NameClashKey("Read Me.TXT"), Windows ? "read me.txt" : "Read Me.TXT");
}

TEST(PlatformNames, NamesTheSystemCannotHold) {
  // A device name counts up to the first dot, whatever its case and with trailing spaces dropped:
  // "Nul .tar.gz" is refused as NUL, while "COM10" and "CONSOLE" merely begin like one.
  const struct {
    const char* name;
    bool unfitOnWindows;
  } cases[] = {
      {"report.txt", false}, {"a?b", true},      {"a*b", true},         {"a<b>", true},
      {"say \"hi\"", true},  {"pipe|d", true},   {"dot.", true},        {"space ", true},
      {"CON", true},         {"con.txt", true},  {"Nul .tar.gz", true}, {"COM1", true},
      {"lpt9.log", true},    {"COM0", false},    {"COM10", false},      {"CONSOLE", false},
      {"aux_file", false},   {".hidden", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* why = platform::NameUnfitHere(c.name);
    if (Windows && c.unfitOnWindows) {
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, "Name that Windows cannot hold");
    } else {
      // Off Windows this branch takes every case, even "a?b" and "CON".
      EXPECT_EQ(why, nullptr);
    }
  }
}

TEST(PlatformNames, ProgramsPermissionsAndCalendar) {
  EXPECT_EQ(platform::ProgramFileName("curl"), Windows ? "curl.exe" : "curl");
  EXPECT_EQ(platform::KeepsPermissionBits(), !Windows);
  EXPECT_EQ(platform::CertificatesInSystemStore(), Windows);
  const std::string package = platform::PackageSystem();
  // With position 0, rfind can match only at the start, which makes this a prefix test.
  EXPECT_TRUE(package == "unsupported" || package.rfind(Windows ? "win-" : "linux-", 0) == 0)
      << package;
  // 2024-02-29 23:59:58 UTC.
  const std::tm tm = platform::UtcCalendar(std::time_t(1709251198));
  // tm_year counts from 1900 and tm_mon from 0, so February 2024 reads 124 and 1.
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 1);
  EXPECT_EQ(tm.tm_mday, 29);
  EXPECT_EQ(tm.tm_hour, 23);
  EXPECT_EQ(tm.tm_min, 59);
  EXPECT_EQ(tm.tm_sec, 58);
}

} // namespace
