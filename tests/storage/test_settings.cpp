// The settings file: defaults, value forms, identity, paths and the sealed
// relay credentials.

#include "platform/platform.h"
#include "storage/ini.h"
#include "storage/vlsettings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The helpers go through one real file in the test's folder: Write prepares it, Loaded and
// LoadedOnly read it as a starting program would, and Text with Parsed shows what was left on
// disk.
class Settings : public ::testing::Test {
protected:
  // Every test gets its own home and data folders, so the real user's
  // settings and keys are never touched.
  void SetUp() override {
    // The environment belongs to the whole process, and some tests change or unset these
    // variables. Setting them again before each test keeps one test's changes out of the next.
    platform::SetEnv("HOME", Tmp.Path());
    platform::SetEnv("XDG_DATA_HOME", Tmp.File("data"));
    // Their Windows counterparts.
    platform::SetEnv("USERPROFILE", Tmp.Path());
    platform::SetEnv("LOCALAPPDATA", Tmp.File("data"));
    // On systems other than Windows the key store is made below this folder, apart from the cfg
    // folder that holds the settings file.
    platform::SetEnv("XDG_CONFIG_HOME", Tmp.File("config"));
    platform::SetEnv("USER", "alice");
    // With USERNAME gone, the default name can only come from USER, which is "alice".
    platform::UnsetEnv("USERNAME");
  }
  // SetUp does not create the cfg folder, so a test that starts without Write also checks that
  // Load makes it.
  std::string Ini() const { return Tmp.File("cfg/velmora.ini"); }
  std::string Text() const { return vltest::ReadFile(Ini()); }
  void Write(const std::string& text) const {
    fs::create_directories(Tmp.File("cfg"));
    vltest::WriteFile(Ini(), text);
  }
  // Loaded as a run that starts the relay sees it: credentials opened.
  TVLSettings Loaded() const {
    TVLSettings s = LoadedOnly();
    s.OpenCredentials();
    return s;
  }
  // Stops before the credentials are opened, for tests that need to see the sealed state. Load
  // itself may already write the file, for example to store a new Id.
  TVLSettings LoadedOnly() const {
    TVLSettings s(Ini());
    s.Load();
    return s;
  }
  static TIniFile Parsed(const std::string& text) {
    TIniFile ini;
    ini.Parse(text);
    return ini;
  }

  vltest::TTempDir Tmp;
};

// The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
// fourth with 8, 9, a or b.
const std::regex kIdForm("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// 64 lower-case hex digits, which is 32 bytes.
const std::regex kSecretForm("^[0-9a-f]{64}$");

// Starts with neither folder nor file, then checks the values in memory, the exact layout on disk
// and that a second start changes nothing.
TEST_F(Settings, FirstStartWritesACompleteFile) {
  TVLSettings s = Loaded();
  EXPECT_TRUE(std::regex_match(s.Id, kIdForm)) << s.Id;
  EXPECT_TRUE(std::regex_match(s.RelaySecret, kSecretForm)) << s.RelaySecret;
  EXPECT_EQ(s.Name, "alice");
  EXPECT_EQ(s.UdpPort, 50000);
  EXPECT_EQ(s.TcpPort, 50001);
  // There is no Downloads folder in this home, so the default lies directly below HOME.
  // PresentEmptyTextIsNotTheDefault covers the other case.
  EXPECT_EQ(s.DownloadDir, Tmp.File("Velmora"));
  EXPECT_FALSE(s.RelayEnabled);
  EXPECT_FALSE(s.MinimizeToTray);
  EXPECT_TRUE(s.PopupOnMessage);
  EXPECT_TRUE(s.SaveHistory);
  EXPECT_EQ(s.Status, 0);

  const std::string text = Text();
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
  // Every line ends in CR LF: no bare LF and no bare CR.
  EXPECT_EQ(std::regex_search(text, std::regex("[^\r]\n|\r[^\n]")), false);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  const TIniFile ini = Parsed(text);
  // Sections and keys are compared in order, so a setting that is added, renamed or moved has to
  // be changed here too.
  EXPECT_EQ(ini.SectionNames(),
            (std::vector<std::string>{"User", "Network", "Relay", "Files", "General"}));
  EXPECT_EQ(ini.KeyNames("User"), (std::vector<std::string>{"Id", "Name", "Status"}));
  EXPECT_EQ(ini.KeyNames("Network"),
            (std::vector<std::string>{"UdpPort", "TcpPort", "ExtraAddresses"}));
  EXPECT_EQ(ini.KeyNames("Relay"),
            (std::vector<std::string>{"Enabled", "Server", "Key", "Group", "Secret"}));
  EXPECT_EQ(ini.KeyNames("Files"), (std::vector<std::string>{"DownloadDir"}));
  EXPECT_EQ(ini.KeyNames("General"),
            (std::vector<std::string>{"MinimizeToTray", "PopupOnMessage", "SaveHistory",
                                      "RefuseUnencrypted"}));
  EXPECT_EQ(ini.ReadString("User", "Id"), s.Id);
  EXPECT_EQ(ini.ReadString("Network", "UdpPort"), "50000");
  EXPECT_EQ(ini.ReadString("Relay", "Enabled"), "0");
  EXPECT_EQ(ini.ReadString("General", "PopupOnMessage"), "1");
  // The default "absent" would come back if the key were missing; getting "" proves that it is
  // written, but empty.
  EXPECT_EQ(ini.ReadString("Relay", "Key", "absent"), "");
  // The secret is in the file in sealed form only, so its plain hex digits must not turn up
  // anywhere in the text.
  EXPECT_EQ(text.find(s.RelaySecret), std::string::npos);

  // The next start keeps the identity and writes nothing.
  TVLSettings again = Loaded();
  EXPECT_EQ(again.Id, s.Id);
  EXPECT_EQ(again.RelaySecret, s.RelaySecret);
  EXPECT_EQ(Text(), text);
}

// The file has an Id but no secret. Nothing here calls Save, so the last Loaded can only find the
// same secret if opening the credentials stored it.
TEST_F(Settings, MissingSecretIsMadeAndSavedAtOnceKeepingTheId) {
  const std::string id = "0a1b2c3d-0000-4000-8000-123456789abc";
  Write("[User]\r\nId=" + id + "\r\n");
  TVLSettings s = Loaded();
  EXPECT_EQ(s.Id, id);
  EXPECT_TRUE(std::regex_match(s.RelaySecret, kSecretForm));
  const TIniFile ini = Parsed(Text());
  EXPECT_EQ(ini.ReadString("User", "Id"), id);
  EXPECT_FALSE(ini.ReadString("Relay", "Secret").empty());
  EXPECT_EQ(Loaded().RelaySecret, s.RelaySecret);
}

// Puts the same text into two switches, a port and a plain integer to show how their rules differ.
// A switch is on when the text starts with 1, so "10" and "12abc" count as on, and an empty text
// gives the default. An integer must be valid as a whole and fit 32 bits, or the default is used.
TEST_F(Settings, ValueForms) {
  struct TCase {
    const char* Value;
    bool Enabled;   // Relay/Enabled, default false
    bool Popup;     // General/PopupOnMessage, default true
    uint16_t Port;  // Network/UdpPort, default 50000
    int32_t Status; // User/Status, default 0
  };
  // The port keeps the low 16 bits of the integer: 70000 - 65536 = 4464, 65536 gives 0 and -1
  // gives 65535. Status takes the full 32-bit value, so the same texts come back unchanged there.
  const std::vector<TCase> cases = {
      {"1", true, true, 1, 1},
      {"0", false, false, 0, 0},
      {"10", true, true, 10, 10},
      {"true", false, false, 50000, 0},
      {"yes", false, false, 50000, 0},
      {"", false, true, 50000, 0},
      {"70000", false, false, 4464, 70000},
      {"65536", false, false, 0, 65536},
      {"-1", false, false, 65535, -1},
      {"+7", false, false, 7, 7},
      {"abc", false, false, 50000, 0},
      {"12abc", true, true, 50000, 0},
      {"1.5", true, true, 50000, 0},
      {"99999999999", false, false, 50000, 0}, // beyond 32 bits: not an integer we read
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Value);
    const std::string v = c.Value;
    Write("[User]\r\nStatus=" + v + "\r\n[Network]\r\nUdpPort=" + v +
          "\r\n[Relay]\r\nEnabled=" + v + "\r\n[General]\r\nPopupOnMessage=" + v + "\r\n");
    TVLSettings s = Loaded();
    EXPECT_EQ(s.RelayEnabled, c.Enabled);
    EXPECT_EQ(s.PopupOnMessage, c.Popup);
    EXPECT_EQ(s.UdpPort, c.Port);
    EXPECT_EQ(s.Status, c.Status);
  }
}

TEST_F(Settings, PresentEmptyTextIsNotTheDefault) {
  // With this folder present the default would be Downloads/Velmora, so an empty DownloadDir
  // cannot be mistaken for the default.
  fs::create_directories(Tmp.File("Downloads"));
  Write("[User]\r\nName=\r\n[Files]\r\nDownloadDir=\r\n");
  TVLSettings s = Loaded();
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.DownloadDir, "");
  // Written back empty, not replaced by the defaults.
  const TIniFile ini = Parsed(Text());
  // Find returns an optional, so this holds only if the key is present and its value is empty.
  EXPECT_EQ(ini.Find("User", "Name"), std::string());
  EXPECT_EQ(ini.Find("Files", "DownloadDir"), std::string());

  // Here the DownloadDir key is missing altogether, and now the default does apply.
  Write("[User]\r\nId=x\r\n");
  EXPECT_EQ(Loaded().DownloadDir, Tmp.File("Downloads/Velmora"));
}

// USER comes first, then USERNAME, then the fixed "User". An empty variable counts the same as an
// unset one, for which nullptr stands in the table.
TEST_F(Settings, DefaultUserName) {
  struct TCase {
    const char* User;
    const char* UserName;
    const char* Want;
  };
  for (const TCase& c :
       {TCase{"alice", "bob", "alice"}, TCase{"", "bob", "bob"}, TCase{nullptr, "bob", "bob"},
        TCase{"", "", "User"}, TCase{nullptr, nullptr, "User"}}) {
    c.User ? platform::SetEnv("USER", c.User) : platform::UnsetEnv("USER");
    c.UserName ? platform::SetEnv("USERNAME", c.UserName) : platform::UnsetEnv("USERNAME");
    EXPECT_EQ(TVLSettings::DefaultUserName(), c.Want);
  }
}

TEST_F(Settings, ConfigFileNameAndFolders) {
  const fs::path oldCwd = fs::current_path();
  fs::create_directories(Tmp.File("work"));
  // Relative names on the command line are resolved against the working directory, so the test
  // moves into a folder of its own.
  fs::current_path(Tmp.File("work"));
  // Asked back from the system rather than built from Tmp, so that the expected paths have the
  // form the system reports.
  const std::string cwd = fs::current_path().string();
  const std::string sep(1, platform::PathSeparator());
#ifdef _WIN32
  const std::string absolute = "C:\\abs\\v.ini";
#else
  const std::string absolute = "/abs/v.ini";
#endif
  const std::string defaultFile = Tmp.File("data/Velmora/velmora.ini");
  struct TCase {
    std::vector<std::string> Args;
    std::string Want;
  };
  // The option must stand at the start of an argument and in lower case, and the first match wins;
  // other arguments are ignored. The result is absolute and normalised: "../up.ini" seen from the
  // work folder becomes up.ini in its parent.
  const std::vector<TCase> cases = {
      {{}, defaultFile},
      {{"-x", "other"}, defaultFile},
      {{"--config=" + absolute}, absolute},
      {{"--config=sub/my.ini"}, cwd + sep + "sub" + sep + "my.ini"},
      {{"--config=../up.ini"}, Tmp.File("up.ini")},
      {{"--config=first.ini", "--config=second.ini"}, cwd + sep + "first.ini"},
      {{"--CONFIG=caps.ini"}, defaultFile},
      {{"--CONFIG=caps.ini", "--config=low.ini"}, cwd + sep + "low.ini"},
      {{"x--config=inner.ini"}, defaultFile},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TVLSettings::DefaultConfigFileName(c.Args), c.Want) << testing::PrintToString(c.Args);

#ifdef _WIN32
  // (Without LOCALAPPDATA it is the system's folder for it, not one of ours.)
  platform::SetEnv("LOCALAPPDATA", Tmp.File("other") + "\\");
  EXPECT_EQ(TVLSettings::DefaultConfigFileName({}), Tmp.File("other/Velmora/velmora.ini"));
#else
  // Without the variable the path falls back to .local/share below HOME.
  platform::UnsetEnv("XDG_DATA_HOME");
  EXPECT_EQ(TVLSettings::DefaultConfigFileName({}),
            Tmp.Path() + "/.local/share/Velmora/velmora.ini");
#endif

  TVLSettings s(TVLSettings::DefaultConfigFileName({"--config=sub/my.ini"}));
  // Both folders end in a separator, so a file name can be appended directly.
  EXPECT_EQ(s.ConfigDir(), cwd + sep + "sub" + sep);
  EXPECT_EQ(s.HistoryDir(), cwd + sep + "sub" + sep + "history" + sep);
  // The sub folder does not exist yet; loading has to create it together with the file.
  s.Load();
  EXPECT_TRUE(fs::is_regular_file(cwd + "/sub/my.ini"));
  // The working directory is shared by the whole process, and the one used here lies in this
  // test's temporary folder.
  fs::current_path(oldCwd);
}

// The file mixes unknown sections, an unknown key inside a known section and names in a different
// case. Load adds what is missing and Save changes the name; the rest must keep its place and
// spelling.
TEST_F(Settings, UnknownSectionsAndKeysSurviveSave) {
  Write("; hand notes\r\n"
        "[Plugins]\r\n"
        "Zed=1\r\n"
        "Alpha=2\r\n"
        "[user]\r\n"
        "id=keep-me\r\n"
        "Colour=blue\r\n"
        "[Later]\r\n"
        "b=x\r\n"
        "a=y\r\n");
  TVLSettings s = Loaded();
  EXPECT_EQ(s.Id, "keep-me"); // case-insensitive lookup of section and key
  s.Name = "Alice A.";
  s.Save();
  const std::string text = Text();
  const TIniFile ini = Parsed(text);
  // The existing [user] is reused instead of a second [User] being added, and the missing sections
  // follow at the end in their usual order.
  EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"Plugins", "user", "Later", "Network",
                                                          "Relay", "Files", "General"}));
  EXPECT_EQ(ini.KeyNames("Plugins"), (std::vector<std::string>{"Zed", "Alpha"}));
  EXPECT_EQ(ini.KeyNames("Later"), (std::vector<std::string>{"b", "a"}));
  // The missing Name and Status are added after the keys already there, so Colour keeps its place.
  EXPECT_EQ(ini.KeyNames("User"), (std::vector<std::string>{"id", "Colour", "Name", "Status"}));
  EXPECT_EQ(ini.ReadString("user", "colour"), "blue");
  EXPECT_EQ(ini.ReadString("User", "Name"), "Alice A.");
  // 14 characters are the 12 of the comment plus CR LF.
  EXPECT_EQ(text.substr(0, 14), "; hand notes\r\n");
}

// The object is filled by hand and saved without a Load, then read into a second one. The ports,
// switches and status differ from the defaults checked in FirstStartWritesACompleteFile, so a
// field lost on the way comes back as its default and fails. A new setting needs a line in both
// halves.
TEST_F(Settings, EveryFieldRoundTrips) {
  TVLSettings s(Ini());
  s.Id = "11111111-2222-4333-8444-555555555555";
  s.Name = "Zoë";
  s.UdpPort = 40000;
  // The highest value a 16-bit port can hold.
  s.TcpPort = 65535;
  s.DownloadDir = "/srv/in box";
  s.ExtraAddresses = "10.0.0.1, 10.0.0.2;10.0.0.3";
  s.RelayEnabled = true;
  s.RelayServer = "relay.example.org/r";
  s.RelayKey = "access-key";
  s.RelayGroup = "team";
  s.RelaySecret = std::string(64, 'f');
  s.MinimizeToTray = true;
  s.PopupOnMessage = false;
  s.SaveHistory = false;
  s.Status = 2;
  s.Save();
  TVLSettings b = Loaded();
  EXPECT_EQ(b.Id, s.Id);
  EXPECT_EQ(b.Name, s.Name);
  EXPECT_EQ(b.UdpPort, s.UdpPort);
  EXPECT_EQ(b.TcpPort, s.TcpPort);
  EXPECT_EQ(b.DownloadDir, s.DownloadDir);
  EXPECT_EQ(b.ExtraAddresses, s.ExtraAddresses);
  EXPECT_EQ(b.RelayEnabled, s.RelayEnabled);
  EXPECT_EQ(b.RelayServer, s.RelayServer);
  EXPECT_EQ(b.RelayKey, s.RelayKey);
  EXPECT_EQ(b.RelayGroup, s.RelayGroup);
  EXPECT_EQ(b.RelaySecret, s.RelaySecret);
  EXPECT_EQ(b.MinimizeToTray, s.MinimizeToTray);
  EXPECT_EQ(b.PopupOnMessage, s.PopupOnMessage);
  EXPECT_EQ(b.SaveHistory, s.SaveHistory);
  EXPECT_EQ(b.Status, s.Status);
}

TEST_F(Settings, CredentialsAreNeverStoredInPlainText) {
  TVLSettings s = Loaded();
  s.RelayKey = "shared-relay-key";
  s.Save();
  const std::string text = Text();
  EXPECT_EQ(text.find("shared-relay-key"), std::string::npos);
  EXPECT_EQ(text.find(s.RelaySecret), std::string::npos);
  const TIniFile ini = Parsed(text);
  // The prefix "dp1:" marks a sealed value; a credential without it is read as plain text.
  EXPECT_EQ(ini.ReadString("Relay", "Key").substr(0, 4), "dp1:");
  EXPECT_EQ(ini.ReadString("Relay", "Secret").substr(0, 4), "dp1:");
  EXPECT_EQ(Loaded().RelayKey, "shared-relay-key");
  // The sealed form does not carry its own key: the key store lives apart.
  EXPECT_FALSE(fs::exists(Tmp.File("cfg/data.key")));
}

TEST_F(Settings, PlainCredentialsAreTakenAsWrittenAndSealedOnSave) {
  // Run only to create the file with an Id and a secret, so that the later load has nothing of its
  // own to add.
  Loaded();
  TIniFile ini = Parsed(Text());
  // Stands for a user typing the key into the file: without the prefix it is used as it is.
  ini.WriteString("Relay", "Key", "typed-by-hand");
  ini.SaveToFile(Ini());
  const std::string before = Text();
  TVLSettings s = Loaded();
  EXPECT_EQ(s.RelayKey, "typed-by-hand");
  EXPECT_FALSE(s.RelayKeyUnreadable);
  EXPECT_EQ(Text(), before); // Id and Secret exist, so Load writes nothing
  s.Save();
  const std::string after = Parsed(Text()).ReadString("Relay", "Key");
  EXPECT_EQ(after.substr(0, 4), "dp1:");
  EXPECT_EQ(Loaded().RelayKey, "typed-by-hand");

  // An empty credential stays empty and is not sealed.
  s.RelayKey.clear();
  s.Save();
  // The key stays in the file with an empty value; there is no bare prefix and no sealed empty
  // text.
  EXPECT_EQ(Parsed(Text()).Find("Relay", "Key"), std::string());
  EXPECT_EQ(Loaded().RelayKey, "");
}

// A sealed value that does not open is lost: never taken for the credential
// itself (it would go to the relay and be sealed again), and the relay is set
// up again from the key on.
TEST_F(Settings, SealedCredentialsThatDoNotOpenAreLost) {
  TVLSettings first = Loaded();
  first.RelayKey = "k";
  first.Save();
  const std::string goodKey = Parsed(Text()).ReadString("Relay", "Key");
  const std::string goodSecret = Parsed(Text()).ReadString("Relay", "Secret");
  std::string tampered = goodKey;
  // Swaps one character for another valid one, so the text is still base64 and only the opening
  // can notice. Base64 ends in at most two padding signs, so the third character from the end is
  // data.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  const std::string cut = goodSecret.substr(0, goodSecret.size() / 2);

  struct TCase {
    const char* what;
    std::string key, secret;
    // Whether the stored secret survives. One that does not open is replaced by a new one, so the
    // value then differs from the first.
    bool secretKept;
  };
  std::vector<TCase> cases = {
      {"key not base64", "dp1:not base64!", goodSecret, true},
      {"key empty after the prefix", "dp1:", goodSecret, true},
      {"secret cut short", goodKey, cut, false},
  };
  // Wine's DPAPI opens many damaged values, Windows' does not.
  if (!vltest::UnderWine()) cases.push_back({"key tampered with", tampered, goodSecret, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round edits the file the round before left behind. Both credentials are set every time,
    // so the order of the cases does not matter.
    TIniFile ini = Parsed(Text());
    ini.WriteString("Relay", "Key", c.key);
    ini.WriteString("Relay", "Secret", c.secret);
    ini.SaveToFile(Ini());
    TVLSettings s = Loaded();
    // This holds for the third case too, where only the secret is damaged: the key is given up
    // along with it although its own text is good.
    EXPECT_TRUE(s.RelayKeyUnreadable);
    EXPECT_EQ(s.RelayKey, "");
    EXPECT_TRUE(std::regex_match(s.RelaySecret, kSecretForm)) << s.RelaySecret;
    EXPECT_EQ(s.RelaySecret == first.RelaySecret, c.secretKept);
    s.Save();
    const TIniFile saved = Parsed(Text());
    // The damaged text must be gone after saving, not written back or sealed a second time.
    EXPECT_EQ(saved.ReadString("Relay", "Key"), "");
    EXPECT_EQ(saved.ReadString("Relay", "Secret").substr(0, 4), "dp1:");
    // Entering the key again mends it for good.
    s.RelayKey = "k";
    s.Save();
    const TVLSettings again = Loaded();
    EXPECT_FALSE(again.RelayKeyUnreadable);
    EXPECT_EQ(again.RelayKey, "k");
    EXPECT_EQ(again.RelaySecret, s.RelaySecret);
  }
}

// A run without the relay neither opens nor makes credentials: loading and
// saving keep the sealed texts as they are, and the key store is touched
// only once a secret is really sealed.
TEST_F(Settings, CredentialsStayClosedUntilOpened) {
  const std::string keyFile = Tmp.File("config/velmora-keys/data.key");
  // Reads the file again on each call, so it shows what is on disk at that moment and not what the
  // object holds.
  const auto stored = [&](const char* key) { return Parsed(Text()).ReadString("Relay", key); };

  // Loading makes and stores the Id, but leaves the secret empty both in memory and on disk.
  TVLSettings s = LoadedOnly();
  EXPECT_TRUE(std::regex_match(s.Id, kIdForm)) << s.Id;
  EXPECT_EQ(s.RelaySecret, "");
  EXPECT_EQ(stored("Secret"), "");
  s.Name = "bob";
  s.Save();
  EXPECT_EQ(stored("Secret"), "");
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(keyFile));
#endif
  // Opening makes the missing secret, seals it and saves at once, which is also when the key file
  // first appears. The name saved before must survive that write.
  s.OpenCredentials();
  EXPECT_TRUE(std::regex_match(s.RelaySecret, kSecretForm)) << s.RelaySecret;
  EXPECT_EQ(stored("Secret").substr(0, 4), "dp1:");
  EXPECT_EQ(Parsed(Text()).ReadString("User", "Name"), "bob");
#ifndef _WIN32
  EXPECT_TRUE(fs::exists(keyFile));
#endif
  s.RelayKey = "k";
  s.Save();
  const std::string sealedKey = stored("Key"), sealedSecret = stored("Secret");

  // Saved unopened, the sealed texts stay byte for byte.
  TVLSettings closed = LoadedOnly();
  // The key reads as empty while it is closed, so Save must write back the sealed text it loaded
  // and not this empty value.
  EXPECT_EQ(closed.RelayKey, "");
  closed.Status = 2;
  closed.Save();
  EXPECT_EQ(stored("Key"), sealedKey);
  EXPECT_EQ(stored("Secret"), sealedSecret);
  // Opening still works after the save, because the sealed texts were kept.
  closed.OpenCredentials();
  EXPECT_EQ(closed.RelayKey, "k");
  EXPECT_EQ(closed.RelaySecret, s.RelaySecret);

  // A key given before opening is kept, and the stored secret still opens.
  TVLSettings given = LoadedOnly();
  // Set between loading and opening: the sealed key in the file must not overwrite it, while the
  // secret is opened as usual.
  given.RelayKey = "typed";
  given.OpenCredentials();
  EXPECT_EQ(given.RelayKey, "typed");
  EXPECT_EQ(given.RelaySecret, s.RelaySecret);

#ifndef _WIN32
  // A lost key store shows when opening, not when loading or saving.
  fs::remove_all(fs::path(keyFile).parent_path());
  TVLSettings lost = LoadedOnly();
  EXPECT_FALSE(lost.RelayKeyUnreadable);
  // Saving must neither make a new key file nor drop the secret it cannot open; the loss takes
  // effect only with the call to open.
  lost.Save();
  EXPECT_FALSE(fs::exists(keyFile));
  EXPECT_EQ(stored("Secret"), sealedSecret);
  lost.OpenCredentials();
  EXPECT_TRUE(lost.RelayKeyUnreadable);
  EXPECT_EQ(lost.RelayKey, "");
  EXPECT_NE(lost.RelaySecret, s.RelaySecret);
  // The replacement secret was stored while opening, without a separate Save, so the next start
  // reads the same one.
  EXPECT_EQ(Loaded().RelaySecret, lost.RelaySecret);
#endif
}

#ifndef _WIN32
// (On Windows the key is the user's own DPAPI key, not a file of ours.)
TEST_F(Settings, LostOrDamagedKeyStoreLosesTheCredentialsOnly) {
  TVLSettings first = Loaded();
  first.RelayKey = "k";
  first.RelayEnabled = true;
  first.Save();
  const std::string keyFile = Tmp.File("config/velmora-keys/data.key");
  // Without this check a moved key store would leave the cases damaging nothing, and the failures
  // further down would be hard to explain.
  ASSERT_TRUE(fs::exists(keyFile)) << "the key store moved; adjust this test";
  const struct {
    const char* what;
    std::function<void()> breakIt;
  } cases[] = {
      {"key store deleted", [&] { fs::remove_all(fs::path(keyFile).parent_path()); }},
      {"key file too short", [&] { vltest::WriteFile(keyFile, "short"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The round before left an empty key and a new secret, so the key is set and sealed again
    // before the store is broken.
    TVLSettings s = Loaded();
    s.RelayKey = "k";
    s.Save();
    c.breakIt();
    TVLSettings lost = Loaded(); // must not throw
    EXPECT_TRUE(lost.RelayKeyUnreadable);
    EXPECT_EQ(lost.RelayKey, "");
    EXPECT_TRUE(std::regex_match(lost.RelaySecret, kSecretForm)) << lost.RelaySecret;
    EXPECT_NE(lost.RelaySecret, s.RelaySecret);
    EXPECT_TRUE(lost.RelayEnabled);
    EXPECT_EQ(lost.Id, first.Id);
    // The new secret was sealed under a new, good key.
    EXPECT_EQ(fs::file_size(keyFile), 32u);
    EXPECT_EQ(Loaded().RelaySecret, lost.RelaySecret);
  }
}
#endif

// A failure to read or write the settings is thrown to the caller, unlike a credential that cannot
// be opened, which is only flagged.
TEST_F(Settings, ErrorsReachTheCaller) {
  vltest::WriteFile(Tmp.File("plainfile"), "x");
  // The path leads through a regular file, so the folder for the settings cannot be created.
  TVLSettings s(Tmp.File("plainfile") + "/sub/velmora.ini");
  EXPECT_THROW(s.Load(), std::runtime_error);
  EXPECT_THROW(s.Save(), std::runtime_error);

  fs::create_directories(Tmp.File("cfg/velmora.ini")); // a folder where the file should be
  EXPECT_THROW(Loaded(), std::runtime_error);
}

} // namespace

// The desktop's own download folder (xdg-user-dirs) when it exists; the
// usual rules otherwise, and always on Windows, which has no such file.
TEST_F(Settings, DefaultDownloadsFollowTheDesktopFolder) {
#ifdef _WIN32
  // The expected result in the table applies only where the desktop's file is read; elsewhere
  // every case must give the usual folder.
  const bool readsUserDirs = false;
#else
  const bool readsUserDirs = true;
#endif
  fs::create_directories(Tmp.File("config"));
  // Makes the usual rules end in Downloads/Velmora, which differs from the named folders, so each
  // case shows which rule was taken.
  fs::create_directories(Tmp.File("Downloads"));
  const auto dirs = [&](const std::string& text) {
    // The temporary stream replaces the old content and is closed at the end of the statement, so
    // the text is on disk before the folder is looked up.
    std::ofstream(Tmp.File("config/user-dirs.dirs")) << text;
  };
  struct TCase {
    std::string Dirs;
    // Null where the named folder must stay missing. For "relative" the folder is made below HOME,
    // so only the form of the path can rule it out.
    const char* Make; // folder made first, relative to HOME
    std::string Expected;
  } cases[] = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n",
       "Telechargements", Tmp.File("Telechargements/Velmora")},
      {"XDG_DOWNLOAD_DIR=\"" + Tmp.Path() + "/abs dir\"\n", "abs dir", Tmp.File("abs dir/Velmora")},
      // Named but missing, or not an absolute path: the usual rules.
      {"XDG_DOWNLOAD_DIR=\"$HOME/Missing\"\n", nullptr, Tmp.File("Downloads/Velmora")},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", "relative", Tmp.File("Downloads/Velmora")},
      {"", nullptr, Tmp.File("Downloads/Velmora")},
  };
  for (const TCase& c : cases) {
    dirs(c.Dirs);
    if (c.Make) fs::create_directories(Tmp.File(c.Make));
    // The text is read anew on each call; a result remembered from the first case would fail the
    // later ones.
    EXPECT_EQ(TVLSettings::DefaultDownloadDir(),
              readsUserDirs ? c.Expected : Tmp.File("Downloads/Velmora"))
        << c.Dirs;
  }
}
