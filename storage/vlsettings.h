#pragma once
// The user's identity and preferences, kept in one INI file per user.

#include <cstdint>
#include <string>
#include <vector>

class TVLSettings {
public:
  explicit TVLSettings(std::string fileName);

  // Path of the settings file for this run: the first "--config=" argument
  // (made absolute), else <local app data>/Velmora/velmora.ini.
  // args are the program's arguments without the program name.
  static std::string DefaultConfigFileName(const std::vector<std::string>& args);
  static std::string NewId();
  static std::string DefaultUserName();
  static std::string DefaultDownloadDir();

  // Reads the file (missing reads as empty), makes a missing Id and then
  // saves. Errors reading or writing throw. The relay's Key and Secret are
  // not opened here (see OpenCredentials).
  void Load();
  // Writes every field; keeps unknown sections and keys in their order.
  // Written whole to a temporary file and renamed over the old one. A sealed
  // Key or Secret not yet opened is written back as it was read, unless the
  // field was given a value meanwhile.
  void Save();
  // Opens the sealed RelayKey and RelaySecret that Load read, once: opening
  // needs the key store and libcrypto, which a run without the relay never
  // touches. Until then both fields are empty. Makes a missing or lost
  // RelaySecret and saves when that changes
  // them. Call it before reading or changing either field; errors writing
  // throw.
  void OpenCredentials();

  std::string ConfigDir() const;  // folder of FileName, with trailing separator
  std::string HistoryDir() const; // ConfigDir + "history" + separator

  std::string FileName;
  std::string Id;
  std::string Name;
  uint16_t UdpPort = 0;
  uint16_t TcpPort = 0;
  std::string DownloadDir;
  std::string ExtraAddresses;
  bool RelayEnabled = false;
  std::string RelayServer;
  std::string RelayKey;
  std::string RelayGroup;
  std::string RelaySecret;
  bool MinimizeToTray = false;
  bool PopupOnMessage = false;
  bool SaveHistory = false;
  // Copies without keys (whose links cannot be encrypted) are neither
  // spoken to nor heard.
  bool RefuseUnencrypted = false;
  int32_t Status = 0;

  // Set by OpenCredentials when a stored Key or Secret was sealed but does not open
  // (the key store was lost or damaged, or the file was cut inside the
  // value). What did not open is gone (a lost secret is made anew), RelayKey
  // is empty either way, and the relay stays off until a key is entered.
  bool RelayKeyUnreadable = false;

private:
  // The Key and Secret as the file holds them, until OpenCredentials.
  bool FCredentialsOpen = true;
  std::string FStoredKey, FStoredSecret;
};
