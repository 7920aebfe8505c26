#include "storage/vlsettings.h"

#include "common/text.h"
#include "platform/lockfile.h"
#include "platform/platform.h"
#include "storage/ini.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <utility>

namespace {

// Sealed credentials are stored as this prefix and the base64 of the sealed
// bytes. The prefix names the format so that a later one can be told apart.
const std::string kSealedPrefix = "dp1:";

std::string seal(const std::string& plain) {
  if (plain.empty()) return {};
  return kSealedPrefix + Base64Encode(platform::ProtectData(plain));
}

// A value without our prefix is taken as it stands: a plain credential
// written by hand or by an older installation; the next save seals it. A
// value with the prefix that does not open (no key store, a damaged one, a
// cut value) is lost: it comes back empty with lost set, and is never used
// or sealed again as if it were the credential.
std::string unseal(const std::string& stored, bool& lost) {
  if (stored.compare(0, kSealedPrefix.size(), kSealedPrefix) != 0) return stored;
  std::optional<std::string> bytes =
      Base64DecodeStrict(std::string_view(stored).substr(kSealedPrefix.size()));
  std::string plain;
  try {
    if (bytes && platform::UnprotectData(*bytes, plain)) return plain;
  } catch (const std::exception&) {
    // A key store that cannot be used; sealing at the next save reports
    // what is wrong with it if it cannot be mended.
  }
  lost = true;
  return {};
}

// Whole decimal numbers of the 32-bit range; anything else gives def.
int32_t readInt(const TIniFile& ini, const char* section, const char* key, int32_t def) {
  const std::optional<std::string> v = ini.Find(section, key);
  if (!v || v->empty()) return def;
  const char* first = v->data();
  const char* last = first + v->size();
  if (*first == '+' && last - first > 1 && first[1] != '-') ++first;
  int32_t n = 0;
  const auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last) return def;
  return n;
}

// The ports are 16 bits wide; a number from the file is taken modulo 65536.
uint16_t readPort(const TIniFile& ini, const char* key, uint16_t def) {
  return uint16_t(uint32_t(readInt(ini, "Network", key, def)));
}

// "1" and anything else starting with '1' is true; other text is false.
bool readBool(const TIniFile& ini, const char* section, const char* key, bool def) {
  const std::optional<std::string> v = ini.Find(section, key);
  if (!v || v->empty()) return def;
  return (*v)[0] == '1';
}

std::string readText(const TIniFile& ini, const char* section, const char* key,
                     const std::string& def) {
  return ini.ReadString(section, key, def);
}

const char* boolText(bool b) {
  return b ? "1" : "0";
}

std::string hex(const unsigned char* p, size_t n) {
  return BytesToHex(std::string_view(reinterpret_cast<const char*>(p), n));
}

bool isSeparator(char c) {
  return c == '/' || c == platform::PathSeparator();
}

} // namespace

TVLSettings::TVLSettings(std::string fileName) : FileName(std::move(fileName)) {}

std::string TVLSettings::DefaultConfigFileName(const std::vector<std::string>& args) {
  static const std::string option = "--config=";
  for (const std::string& a : args)
    if (a.compare(0, option.size(), option) == 0)
      return platform::AbsolutePath(a.substr(option.size()));
  const char sep = platform::PathSeparator();
  return platform::LocalAppDataDir() + sep + "Velmora" + sep + "velmora.ini";
}

std::string TVLSettings::NewId() {
  unsigned char b[16];
  platform::RandomBytes(b, sizeof b);
  b[6] = uint8_t((b[6] & 0x0F) | 0x40); // version 4: random
  b[8] = uint8_t((b[8] & 0x3F) | 0x80); // RFC 4122 variant
  return hex(b, 4) + "-" + hex(b + 4, 2) + "-" + hex(b + 6, 2) + "-" + hex(b + 8, 2) + "-" +
         hex(b + 10, 6);
}

std::string TVLSettings::DefaultUserName() {
  std::string name = platform::GetEnv("USER");
  if (name.empty()) name = platform::GetEnv("USERNAME");
  if (name.empty()) name = "User";
  return name;
}

std::string TVLSettings::DefaultDownloadDir() {
  const char sep = platform::PathSeparator();
  std::string dir = platform::HomeDir();
  // The desktop's own download folder, as QStandardPaths::DownloadLocation gives it.
  if (const std::string xdg = platform::DesktopDownloadDir(dir);
      !xdg.empty() && platform::DirectoryExists(xdg))
    return xdg + (isSeparator(xdg.back()) ? "" : "/") + "Velmora";
  if (dir.empty() || !isSeparator(dir.back())) dir += sep;
  const std::string downloads = dir + "Downloads";
  if (platform::DirectoryExists(downloads)) dir = downloads;
  if (dir.empty() || !isSeparator(dir.back())) dir += sep;
  return dir + "Velmora";
}

std::string TVLSettings::ConfigDir() const {
  size_t pos = FileName.size();
  while (pos > 0 && !isSeparator(FileName[pos - 1]))
    --pos;
  return FileName.substr(0, pos);
}

std::string TVLSettings::HistoryDir() const {
  return ConfigDir() + "history" + platform::PathSeparator();
}

void TVLSettings::Load() {
  // A bare file name means the current folder, which exists.
  if (const std::string dir = ConfigDir(); !dir.empty()) platform::MakeDirectories(dir);
  // Left by a copy that died between writing and renaming; a minute is far
  // beyond any write still in progress.
  platform::RemoveStaleTempFiles(ConfigDir(), 60);

  TIniFile ini;
  ini.LoadFromFile(FileName);
  const std::string defaultName = DefaultUserName();
  const std::string defaultDownloads = DefaultDownloadDir();

  Id = readText(ini, "User", "Id", "");
  Name = readText(ini, "User", "Name", defaultName);
  Status = readInt(ini, "User", "Status", 0);
  UdpPort = readPort(ini, "UdpPort", 50000);
  TcpPort = readPort(ini, "TcpPort", 50001);
  ExtraAddresses = readText(ini, "Network", "ExtraAddresses", "");
  RelayEnabled = readBool(ini, "Relay", "Enabled", false);
  RelayServer = readText(ini, "Relay", "Server", "");
  FStoredKey = readText(ini, "Relay", "Key", "");
  RelayGroup = readText(ini, "Relay", "Group", "");
  FStoredSecret = readText(ini, "Relay", "Secret", "");
  RelayKey.clear();
  RelaySecret.clear();
  RelayKeyUnreadable = false;
  FCredentialsOpen = false;
  DownloadDir = readText(ini, "Files", "DownloadDir", defaultDownloads);
  MinimizeToTray = readBool(ini, "General", "MinimizeToTray", false);
  PopupOnMessage = readBool(ini, "General", "PopupOnMessage", true);
  SaveHistory = readBool(ini, "General", "SaveHistory", true);
  RefuseUnencrypted = readBool(ini, "General", "RefuseUnencrypted", false);

  if (Id.empty()) {
    Id = NewId();
    Save();
  }
}

void TVLSettings::OpenCredentials() {
  if (FCredentialsOpen) return;
  // A field given a value before opening keeps it.
  bool keyLost = false, secretLost = false;
  if (RelayKey.empty()) RelayKey = unseal(FStoredKey, keyLost);
  if (RelaySecret.empty()) RelaySecret = unseal(FStoredSecret, secretLost);
  FCredentialsOpen = true;
  FStoredKey.clear();
  FStoredSecret.clear();
  // With the secret gone the relay no longer knows this installation, so
  // the relay is set up again from the key on, whichever of the two is lost.
  RelayKeyUnreadable = keyLost || secretLost;
  if (RelayKeyUnreadable) RelayKey.clear();
  if (RelaySecret.empty()) {
    RelaySecret = NewId() + NewId();
    std::erase(RelaySecret, '-');
    Save();
  }
}

void TVLSettings::Save() {
  // A credential stored in the clear (written by hand or by an older
  // installation) is sealed by the next save, as before.
  const auto plainStored = [](const std::string& v) {
    return !v.empty() && v.compare(0, kSealedPrefix.size(), kSealedPrefix) != 0;
  };
  if (!FCredentialsOpen && (plainStored(FStoredKey) || plainStored(FStoredSecret)))
    OpenCredentials();
  if (const std::string dir = ConfigDir(); !dir.empty()) platform::MakeDirectories(dir);
  // Left by a copy that died between writing and renaming; a minute is far
  // beyond any write still in progress.
  platform::RemoveStaleTempFiles(ConfigDir(), 60);

  // Start from what is on disk so that keys we do not know are kept.
  TIniFile ini;
  ini.LoadFromFile(FileName);
  ini.WriteString("User", "Id", Id);
  ini.WriteString("User", "Name", Name);
  ini.WriteString("User", "Status", std::to_string(Status));
  ini.WriteString("Network", "UdpPort", std::to_string(UdpPort));
  ini.WriteString("Network", "TcpPort", std::to_string(TcpPort));
  ini.WriteString("Network", "ExtraAddresses", ExtraAddresses);
  ini.WriteString("Relay", "Enabled", boolText(RelayEnabled));
  ini.WriteString("Relay", "Server", RelayServer);
  const bool keepKey = !FCredentialsOpen && RelayKey.empty();
  const bool keepSecret = !FCredentialsOpen && RelaySecret.empty();
  ini.WriteString("Relay", "Key", keepKey ? FStoredKey : seal(RelayKey));
  ini.WriteString("Relay", "Group", RelayGroup);
  ini.WriteString("Relay", "Secret", keepSecret ? FStoredSecret : seal(RelaySecret));
  ini.WriteString("Files", "DownloadDir", DownloadDir);
  ini.WriteString("General", "MinimizeToTray", boolText(MinimizeToTray));
  ini.WriteString("General", "PopupOnMessage", boolText(PopupOnMessage));
  ini.WriteString("General", "SaveHistory", boolText(SaveHistory));
  ini.WriteString("General", "RefuseUnencrypted", boolText(RefuseUnencrypted));
  ini.SaveToFile(FileName);
}
