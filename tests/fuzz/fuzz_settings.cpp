// libFuzzer target for the settings file: the INI reader and writer, and
// TVLSettings::Load on whatever the file holds (sealed values included).
//
// Everything happens in a private temporary home: the settings file, and the
// key store that sealing makes on first use.

#include "platform/platform.h"
#include "storage/ini.h"
#include "storage/vlsettings.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Home;

std::string iniPath() {
  return Home + "/cfg/velmora.ini";
}

void fuzzIni(const std::string& text) {
  TIniFile ini;
  ini.Parse(text);
  // Written once, the file reads back to the same file.
  const std::string once = ini.Serialize();
  TIniFile again;
  again.Parse(once);
  check(again.Serialize() == once);
  for (const std::string& section : ini.SectionNames())
    for (const std::string& key : ini.KeyNames(section))
      check(again.Find(section, key) == ini.Find(section, key));
}

void fuzzLoad(const std::string& text) {
  {
    std::ofstream out(iniPath(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
  }
  TVLSettings s(iniPath());
  s.Load();
  s.OpenCredentials();
  check(!s.Id.empty() && !s.RelaySecret.empty());
  // No sealed text is ever taken for the credential itself.
  check(s.RelayKey.rfind("dp1:", 0) != 0 && s.RelaySecret.rfind("dp1:", 0) != 0);
  if (s.RelayKeyUnreadable) check(s.RelayKey.empty());

  // What was saved loads back with the same identity and credentials.
  s.Save();
  TVLSettings back(iniPath());
  back.Load();
  back.OpenCredentials();
  check(back.Id == s.Id);
  check(back.RelaySecret == s.RelaySecret);
  check(!back.RelayKeyUnreadable);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/velmora-fuzz-settings-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) std::abort();
  Home = dir;
  std::filesystem::create_directories(Home + "/cfg");
  platform::SetEnv("HOME", Home);
  platform::SetEnv("XDG_CONFIG_HOME", Home + "/config");
  platform::SetEnv("XDG_DATA_HOME", Home + "/data");
  platform::SetEnv("USER", "fuzz");
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(Home, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzzIni(text);
  fuzzLoad(text);
  return 0;
}
