// The update manifest: signed bytes, every check with its message, the
// fields it yields, the download through curl and the update state file.

#include "common/text.h"
#include "update/signature.h"
#include "update/vlupdate.h"

#include "platform/platform.h"
#include "tests/update/updatetest.h"
#include "tools/signtool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const std::string kSha(64, 'a');
const char* kBadJson = "The update manifest is not valid JSON.";
const char* kMalformed = "The update manifest is malformed.";
const char* kProduct = "The update manifest is for a different product.";
const char* kLayout = "The update manifest layout is not recognised.";
const char* kSignature = "The update manifest signature is invalid.";
const char* kPackages = "The update manifest has no packages.";
const char* kReach = "Could not reach the update server.";

std::string pkgs(const std::string& url, const std::string& sha, const std::string& size = "123") {
  return std::string("\"packages\":{\"other-os\":{\"url\":\"https://x/y\"},\"") +
         UpdatePackageKey() + "\":{\"url\":\"" + url + "\",\"sha256\":\"" + sha +
         "\",\"size\":" + size + "}}";
}

// Puts "product" first because the layout check demands it. The members must be non-empty and
// carry no comma at either end, or the result is not valid JSON.
std::string manifest(const std::string& members) {
  return "{\"product\":\"velmora\"," + members + "}";
}

// Version code 10004 is one above 10003, which the cases below rely on as the running version, so
// this manifest counts as newer. It is built before main runs, which works for kSha because that
// is defined earlier in the same file.
const std::string kGood = manifest("\"version\":\"1.0.4\",\"version_code\":10004,\"released\":"
                                   "\"2025-01-02\",\"notes\":\"Fixes\"," +
                                   pkgs("https://h/p.zip", kSha));

// Text without a match comes back unchanged, so a pattern has to match the builders' output
// exactly. Replacing "10004" in kGood hits the version code and not the version, which is written
// with dots.
std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The searched text is 8 characters long, hence the offset to the first character of the
// signature. Only call this on text that has the member, because a failed search is not handled.
std::string sigOf(const std::string& signedText) {
  const size_t a = signedText.rfind(",\"sig\":\"") + 8;
  return signedText.substr(a, signedText.find('"', a) - a);
}

// Swaps only the signature and leaves the signed bytes as they were, so the outcome depends on the
// signature alone.
std::string withSig(const std::string& signedText, const std::string& sig) {
  return replaceFirst(signedText, sigOf(signedText), sig);
}

// The public half of the seed that vltest::SignedManifest signs with. It is 32 raw bytes, not hex.
std::string testKey() {
  return PublicKeyOfSeed(vltest::TestSeed());
}

// One text and what CheckManifest must report for it. Ok and an empty Error are not the same
// thing: the rows with kPackages expect Ok true, an error text and a filled version code. A text
// refused earlier expects false in all three flags and code 0.
struct TCase {
  const char* Name;
  std::string Text;
  std::string Error;
  bool Ok, Available, ManualOnly;
  int32_t VersionCode;
};

// The rows also fix the order of the checks. "product not text" carries no usable signature and
// still expects kProduct, so the product is looked at before the signature, and the kPackages rows
// are properly signed because packages come last.
TEST(Manifest, ChecksAndFields) {
  const std::string good = vltest::SignedManifest(kGood);
  // Ed25519 seeds are 32 bytes long. This one gives a well-formed signature from a key other than
  // testKey().
  std::string otherSeed(32, '\x42');
  std::string sigLines = sigOf(good);
  // Works from the back (80, 60, 40, 20) so that an insertion does not shift the places still to
  // come. The 88 Base64 characters end up in pieces of 20, 20, 20, 20 and 8. The breaks are
  // written as JSON escapes because a raw line break inside a JSON string is invalid.
  for (size_t i = 80; i > 0; i -= 20)
    sigLines.insert(i, "\\r\\n");

  // Without a usable version_code the code comes from the version text: "1.2" gives 10200, and
  // "2.0" with a quoted code gives 20000. "1.0.4-beta" gives 10000, below 10003, so it is not
  // offered. A bad address or digest only clears Available, while a newer version without a
  // package here stays available but manual. In "product not first" the 20 replaced characters are
  // the opening brace and the whole product member.
  const TCase cases[] = {
      {"good", good, "", true, true, false, 10004},
      {"leading and trailing white space", " \r\n\t" + good + "\r\n\r\n", "", true, true, false,
       10004},
      {"CR line ends", replaceFirst(good, "\n", "\r"), "", true, true, false, 10004},
      {"product in capitals", vltest::SignedManifest(replaceFirst(kGood, "velmora", "VELMORA")), "",
       true, true, false, 10004},
      {"empty file", "", kBadJson, false, false, false, 0},
      {"broken JSON", "{\"product\":", kBadJson, false, false, false, 0},
      {"text after the object", good + "x", kBadJson, false, false, false, 0},
      {"top level array", "[1,2]", kMalformed, false, false, false, 0},
      {"other product", vltest::SignedManifest(replaceFirst(kGood, "velmora", "velmorax")),
       kProduct, false, false, false, 0},
      {"product not text", "{\"product\":1,\"sig\":\"\"}", kProduct, false, false, false, 0},
      {"no sig member", kGood, kLayout, false, false, false, 0},
      {"sig not last", good.substr(0, good.rfind('}')) + ",\"version_code\":99999}", kLayout, false,
       false, false, 0},
      {"sig not a string", replaceFirst(good, "\"" + sigOf(good) + "\"", "1"), kLayout, false,
       false, false, 0},
      {"blank after the brace", "{ " + good.substr(1), kLayout, false, false, false, 0},
      {"line break after the brace", "{\r\n" + good.substr(1), kLayout, false, false, false, 0},
      {"product not first",
       vltest::SignedManifest(kGood).replace(0, 20, "{\"version\":\"9\",\"product\":\"velmora\""),
       kLayout, false, false, false, 0},
      {"byte-order mark", "\xef\xbb\xbf" + good, kLayout, false, false, false, 0},
      {"tampered member", replaceFirst(good, "Fixes", "Fixed"), kSignature, false, false, false, 0},
      {"signed by another key", SignManifest(otherSeed, kGood), kSignature, false, false, false, 0},
      {"signature of 63 bytes", withSig(good, Base64Encode(std::string(63, 'x'))), kSignature,
       false, false, false, 0},
      {"signature with line breaks", withSig(good, sigLines), "", true, true, false, 10004},
      {"version 1.2 without code",
       vltest::SignedManifest(manifest("\"version\":\"1.2\"," + pkgs("https://h/p", kSha))), "",
       true, true, false, 10200},
      {"version 1.0.4-beta",
       vltest::SignedManifest(manifest("\"version\":\"1.0.4-beta\"," + pkgs("https://h/p", kSha))),
       "", true, false, false, 10000},
      {"code of the wrong type",
       vltest::SignedManifest(
           manifest("\"version\":\"2.0\",\"version_code\":\"10001\"," + pkgs("https://h/p", kSha))),
       "", true, true, false, 20000},
      {"same version", vltest::SignedManifest(replaceFirst(kGood, "10004", "10003")), "", true,
       false, false, 10003},
      {"min_version_code 10003",
       vltest::SignedManifest(
           replaceFirst(kGood, "\"notes\"", "\"min_version_code\":10003,\"notes\"")),
       "", true, true, false, 10004},
      {"min_version_code 10004",
       vltest::SignedManifest(
           replaceFirst(kGood, "\"notes\"", "\"min_version_code\":10004,\"notes\"")),
       "", true, true, true, 10004},
      {"http package address",
       vltest::SignedManifest(replaceFirst(kGood, "https://h/p.zip", "http://h/p.zip")), "", true,
       false, false, 10004},
      {"HTTPS in capitals",
       vltest::SignedManifest(replaceFirst(kGood, "https://h/p.zip", "HTTPS://h/p.zip")), "", true,
       true, false, 10004},
      {"digest of 63", vltest::SignedManifest(replaceFirst(kGood, kSha, kSha.substr(1))), "", true,
       false, false, 10004},
      {"digest of 65", vltest::SignedManifest(replaceFirst(kGood, kSha, kSha + "a")), "", true,
       false, false, 10004},
      {"no packages", vltest::SignedManifest(manifest("\"version\":\"1.0.4\"")), kPackages, true,
       false, false, 10004},
      {"packages not an object",
       vltest::SignedManifest(manifest("\"version\":\"1.0.4\",\"packages\":[]")), kPackages, true,
       false, false, 10004},
      {"newer, no package for this platform",
       vltest::SignedManifest(manifest("\"version\":\"1.1.0\",\"packages\":{\"other-os\":{}}")), "",
       true, true, true, 10100},
      {"older, no package for this platform",
       vltest::SignedManifest(manifest("\"version\":\"1.0.0\",\"packages\":{}")), "", true, false,
       false, 10000},
  };
  // The key is passed in, so this table does not depend on the key trusted at run time. The flags
  // and the code are compared for refused texts too, so a failed check may not leave half-read
  // fields behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TUpdateInfo info = TUpdate::CheckManifest(c.Text, testKey());
    EXPECT_EQ(info.Error, c.Error);
    EXPECT_EQ(info.Ok, c.Ok);
    EXPECT_EQ(info.Available, c.Available);
    EXPECT_EQ(info.ManualOnly, c.ManualOnly);
    EXPECT_EQ(info.VersionCode, c.VersionCode);
  }
}

TEST(Manifest, FieldsOfAGoodManifest) {
  // The digest gets blanks and capitals before signing, so the signature still matches and only
  // the clean-up of the field is tested.
  const std::string upper = replaceFirst(kGood, kSha, "  " + std::string(64, 'A') + " ");
  const TUpdateInfo info = TUpdate::CheckManifest(vltest::SignedManifest(upper), testKey());
  ASSERT_EQ(info.Error, "");
  EXPECT_EQ(info.Version, "1.0.4");
  EXPECT_EQ(info.Released, "2025-01-02");
  EXPECT_EQ(info.Notes, "Fixes");
  EXPECT_EQ(info.Url, "https://h/p.zip");
  EXPECT_EQ(info.Sha256, kSha); // trimmed, lower case
  // The default size that pkgs() writes.
  EXPECT_EQ(info.Size, 123);
  EXPECT_TRUE(info.Available);
}

TEST(Manifest, SignedBytesAreTheTextWithoutSig) {
  // VerifyManifestSignature takes no key and uses the trusted one, so that has to be set first. It
  // stays set after this test, which is why the Fetch fixture sets its own.
  ASSERT_TRUE(SetUpdatePublicKey(testKey()));
  const std::string text = ManifestText(vltest::SignedManifest(kGood));
  std::string bytes, sig;
  ASSERT_TRUE(ManifestSignedBytes(text, bytes, sig));
  // Cutting out the signature member with its leading comma leaves the closing brace, so the
  // signed bytes are exactly the text that was given to the signer.
  EXPECT_EQ(bytes, kGood);
  EXPECT_EQ(Base64DecodeLenient(sig).size(), 64u);
  EXPECT_TRUE(VerifyManifestSignature(bytes, sig)); // the trusted (test) key
  EXPECT_EQ(UpdatePublicKey(), testKey());
  // White space between the signature string and the brace is allowed.
  std::string spaced = text;
  // ManifestText has trimmed the end, so the last character is the closing brace and size() - 1 is
  // the place just before it.
  spaced.insert(spaced.size() - 1, " \r\n ");
  EXPECT_TRUE(ManifestSignedBytes(spaced, bytes, sig));
  EXPECT_EQ(bytes, kGood);
}

TEST(Manifest, TextAndVersionRules) {
  // LF, CR LF and a lone CR each become one CR LF, and an existing pair is not doubled.
  EXPECT_EQ(ManifestText("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd");
  // Control characters at the ends are trimmed along with blanks and line breaks.
  EXPECT_EQ(ManifestText("\x01 {x} \x7f\n\n"), "{x}");
  // The code is major * 10000 + minor * 100 + patch, so " 2 . 3 . 4 " gives 20000 + 300 + 4 =
  // 20304. A fourth part is ignored. A part that is not a plain number counts as 0, as "4-beta"
  // and "x" do, and so does one too large to hold.
  const std::pair<const char*, int32_t> versions[] = {
      {"1.0.4", 10004},   {"1.2", 10200}, {"1.0.4-beta", 10000}, {" 2 . 3 . 4 ", 20304},
      {"1.2.3.4", 10203}, {"", 0},        {"x.1", 100},          {"99999999999.0.0", 0}};
  for (const auto& [text, code] : versions)
    EXPECT_EQ(VersionCodeOf(text), code) << text;
}

// The running version is the project's, as the build was configured.
TEST(Manifest, CurrentVersionIsTheProjectVersion) {
  // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(TUpdate::CurrentVersion(), VL_PROJECT_VERSION);
  EXPECT_EQ(TUpdate::CurrentVersionCode(), VL_PROJECT_VERSION_CODE);
}

// ---- update.ini and the download -----------------------------------------------

class UpdateState : public ::testing::Test {
protected:
  // Also removed before the test, since a run that was broken off may have left one. The file lies
  // in the test program's own folder, so tests that use it must not run at the same time from that
  // folder. Removing a file that does not exist is no error.
  void SetUp() override { fs::remove(ini()); }
  void TearDown() override { fs::remove(ini()); }
  // Plain joining works because AppDir() ends with a path separator, which ValuesAndDefaults
  // checks.
  static std::string ini() { return TUpdate::AppDir() + "update.ini"; }
  // Files in the program folder other than the test itself.
  static std::vector<std::string> leftovers() {
    // Everything but the test program and update.ini counts as left over, so the folder must hold
    // no other files when the tests run.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(TUpdate::AppDir()))
      if (e.path().filename() != TUpdate::ExeName() && e.path().filename() != "update.ini")
        names.push_back(e.path().filename().string());
    return names;
  }
};

// The order matters: defaults are read while no file exists, then a file written by hand is read
// and changed, and at the end an emptied value has to bring the default back.
TEST_F(UpdateState, ValuesAndDefaults) {
  EXPECT_EQ(TUpdate::AppDir().back(), platform::PathSeparator());
  EXPECT_TRUE(fs::exists(TUpdate::AppDir() + TUpdate::ExeName()));
  EXPECT_EQ(TUpdate::ReadValue("ManifestUrl", "dflt"), "dflt");
  EXPECT_FALSE(fs::exists(ini())); // reading never creates the file
  // Kept for the comparison at the end of the test, after a value has been set and emptied again.
  const std::string defManifest = TUpdate::ManifestUrl(), defDownloads = TUpdate::DownloadsUrl();
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(defManifest.rfind("https://", 0), 0u);
  EXPECT_TRUE(defManifest.ends_with("/updates/velmora.json"));
  EXPECT_EQ(defDownloads.rfind("https://", 0), 0u);
  EXPECT_TRUE(defDownloads.ends_with("/downloads"));

  // Holds a comment, a key that the program does not know and blanks around a value, to show that
  // a later write keeps the rest of the file and a read trims the value.
  vltest::WriteFile(ini(),
                    "; kept\r\n[Update]\r\nManifestUrl =  https://a/m.json  \r\nOther=1\r\n");
  EXPECT_TRUE(TUpdate::WriteValue("DownloadsUrl", " https://a/d "));
  EXPECT_EQ(TUpdate::ManifestUrl(), "https://a/m.json");
  EXPECT_EQ(TUpdate::DownloadsUrl(), "https://a/d");
  const std::string text = vltest::ReadFile(ini());
  EXPECT_NE(text.find("; kept\r\n"), std::string::npos);
  EXPECT_NE(text.find("Other=1\r\n"), std::string::npos);
  EXPECT_TRUE(leftovers().empty()); // no temporary file of the write is left

  // An empty value counts as not set, so reading falls back to the default.
  EXPECT_TRUE(TUpdate::WriteValue("DownloadsUrl", ""));
  EXPECT_EQ(TUpdate::DownloadsUrl(), defDownloads);
}

// A check is due when the stored time is missing or unreadable, or lies at least the given number
// of hours from now in either direction.
TEST_F(UpdateState, Schedule) {
  using namespace std::chrono;
  // Writes UTC in the format of LastCheckUtc. Local time would shift the cases by the zone's
  // offset.
  auto stamp = [](system_clock::time_point t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    // The two functions take their arguments in opposite order: here the result comes first, in
    // gmtime_r the time does.
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  // Read once, so that the cases share one reference. CheckDue reads the clock later, which makes
  // past stamps slightly older; the nearest case that must not be due, at 19 hours 50 minutes, has
  // ten minutes to spare.
  const auto now = system_clock::now();
  // A stamp 19 hours ahead still holds the check back, one 21 hours ahead does not. Text after a
  // complete stamp is ignored, so the last row counts as checked an hour ago.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"2025-01-01 00:00", true},
      {"2025-13-01 00:00:00", true},
      {"2025-02-30 00:00:00", true},
      {"2025-01-01 25:00:00", true},
      {stamp(now - hours(19) - minutes(50)), false},
      {stamp(now - hours(20) - minutes(1)), true},
      {stamp(now + hours(19)), false},
      {stamp(now + hours(21)), true}, // a clock set back
      {stamp(now - hours(1)) + "junk after", false},
  };
  for (const auto& [value, due] : cases) {
    TUpdate::WriteValue("LastCheckUtc", value);
    EXPECT_EQ(TUpdate::CheckDue(20), due) << value;
  }
  TUpdate::MarkChecked();
  // Date and time as "YYYY-MM-DD HH:MM:SS" are 19 characters.
  EXPECT_EQ(TUpdate::ReadValue("LastCheckUtc").size(), 19u);
  EXPECT_FALSE(TUpdate::CheckDue(20));
  // With an interval of 0 a check is due even directly after MarkChecked.
  EXPECT_TRUE(TUpdate::CheckDue(0));

  EXPECT_EQ(TUpdate::SkipVersion(), "");
  TUpdate::SetSkipVersion("1.0.4");
  EXPECT_EQ(TUpdate::SkipVersion(), "1.0.4");
}

class Fetch : public UpdateState {
protected:
  void SetUp() override {
    // Has to come first: it deletes update.ini and would take the address written below with it.
    UpdateState::SetUp();
    TUpdate::WriteValue("ManifestUrl", "https://updates.test/m.json");
    // Other tests change the trusted key, so it is set again for each test. If this fails, the
    // test body does not run.
    ASSERT_TRUE(SetUpdatePublicKey(testKey()));
  }
  vltest::TPrivateTemp Temp;
  vltest::TFakeCurl Curl;
};

TEST_F(Fetch, GoodManifestWithTheExactCurlCall) {
  Curl.Serve("m.json", vltest::SignedManifest(kGood));
  const TUpdateInfo info = TUpdate::FetchManifest();
  EXPECT_EQ(info.Error, "");
  EXPECT_TRUE(info.Ok && info.Available);
  // The list is compared as a whole and in order, so a changed option has to be changed here too.
  // "=https" allows that protocol alone, which also covers the redirects that -L follows. The size
  // cap of 1048576 bytes is 1 MiB.
  const std::vector<std::string> expected = {"-fsSL",
                                             "--proto",
                                             "=https",
                                             "--tlsv1.2",
                                             "--connect-timeout",
                                             "10",
                                             "--max-time",
                                             "15",
                                             "--max-filesize",
                                             "1048576",
                                             "-o",
                                             vltest::Native(Temp.Path() + "/vlmf00000.tmp"),
                                             "https://updates.test/m.json"};
  EXPECT_EQ(Curl.LastArgs(), expected);
  EXPECT_TRUE(Temp.Names().empty()); // the temporary manifest is gone
}

// The key a fetched manifest must be signed with is the one trusted last; a
// key of the wrong length leaves no key trusted, not the one before it.
TEST_F(Fetch, ChecksWithTheKeyTrustedAtRunTime) {
  // Served once and fetched again for each key, so the trusted key is all that differs between the
  // rows.
  Curl.Serve("m.json", vltest::SignedManifest(kGood));
  const std::string other = PublicKeyOfSeed(std::string(32, '\x42'));
  // A good key stands before each refused one, so the empty key found afterwards comes from the
  // refusal. An empty key is accepted and means that none is trusted, after which a correctly
  // signed manifest fails too.
  struct TTrust {
    std::string Key;
    bool Accepted;
    const char* Error;
  } const cases[] = {
      {other, true, kSignature},
      {testKey(), true, ""},
      {testKey().substr(0, 31), false, kSignature},
      {testKey(), true, ""},
      {testKey() + "x", false, kSignature},
      {"", true, kSignature},
      {testKey(), true, ""},
  };
  for (const TTrust& c : cases) {
    EXPECT_EQ(SetUpdatePublicKey(c.Key), c.Accepted) << c.Key.size();
    // After a refusal the stored key must be empty. The messages show the length because the keys
    // are raw bytes.
    EXPECT_EQ(UpdatePublicKey(), c.Accepted ? c.Key : std::string()) << c.Key.size();
    EXPECT_EQ(TUpdate::FetchManifest().Error, c.Error) << c.Key.size();
  }
}

TEST_F(Fetch, EveryOutcomeRemovesTheTemporaryFile) {
  struct TOutcome {
    const char* Name;
    std::string Served; // empty: nothing served (curl fails)
    int ExitCode;       // -1: whatever the stand-in does
    std::string Error;
  };
  // "curl exit code" serves a good manifest together with a failing exit code, so the exit code
  // has to count for more than the file that arrived.
  const TOutcome outcomes[] = {
      {"curl fails", "", -1, kReach},
      {"curl exit code", vltest::SignedManifest(kGood), 6, kReach},
      {"not JSON", "<html>", -1, kBadJson},
      {"bad signature", replaceFirst(vltest::SignedManifest(kGood), "Fixes", "Fixed"), -1,
       kSignature},
      {"no packages", vltest::SignedManifest(manifest("\"version\":\"1\"")), -1, kPackages},
      {"good", vltest::SignedManifest(kGood), -1, ""},
  };
  for (const auto& o : outcomes) {
    SCOPED_TRACE(o.Name);
    vltest::TFakeCurl curl; // a fresh stand-in for each outcome
    if (!o.Served.empty()) curl.Serve("m.json", o.Served);
    if (o.ExitCode >= 0) curl.SetExitCode(o.ExitCode);
    EXPECT_EQ(TUpdate::FetchManifest().Error, o.Error);
    // One call for each outcome: a failure is not tried again.
    EXPECT_EQ(curl.Calls(), 1);
    EXPECT_TRUE(Temp.Names().empty());
  }
}

// Here curl succeeds but delivers no bytes. That is reported as an unreachable server, whereas an
// empty text given to CheckManifest is reported as bad JSON.
TEST_F(Fetch, EmptyDownloadIsNoManifest) {
  Curl.Serve("m.json", "");
  EXPECT_EQ(TUpdate::FetchManifest().Error, kReach);
  EXPECT_TRUE(Temp.Names().empty());
}

TEST_F(Fetch, PlainHttpIsNeverFetched) {
  for (const char* url :
       {"http://updates.test/m.json", "ftp://x/m.json", "file:///etc/passwd", " http://x/y"}) {
    TUpdate::WriteValue("ManifestUrl", url);
    EXPECT_EQ(TUpdate::FetchManifest().Error, kReach) << url;
  }
  // The address is refused before any process starts; a curl that ran and failed would give the
  // same message but a count above 0.
  EXPECT_EQ(Curl.Calls(), 0);
  // Calls the download directly with the scheme in capitals, so the refusal must lie in
  // CurlDownload itself and not depend on case.
  EXPECT_FALSE(CurlDownload("HTTP://x/y", Temp.Path() + "/o", 5));
  EXPECT_EQ(Curl.Calls(), 0);
}

TEST_F(Fetch, TakesTheFirstFreeNameAndLeavesOthersAlone) {
  // Takes the first name, and the link below takes the second, so the fetch has to move on to
  // 00002.
  vltest::WriteFile(Temp.Path() + "/vlmf00000.tmp", "someone else's");
  // A dangling link is a taken name too: curl never writes through it.
  vltest::TTempDir elsewhere;
#ifdef _WIN32
  vltest::WriteFile(Temp.Path() + "/vlmf00001.tmp", ""); // links need privileges there
#else
  fs::create_symlink(elsewhere.File("target"), Temp.Path() + "/vlmf00001.tmp");
#endif
  Curl.Serve("m.json", vltest::SignedManifest(kGood));
  EXPECT_EQ(TUpdate::FetchManifest().Error, "");
  // Keeps the index below in range; argument 11 is the path that follows "-o".
  ASSERT_GE(Curl.LastArgs().size(), 12u);
  EXPECT_EQ(Curl.LastArgs()[11], vltest::Native(Temp.Path() + "/vlmf00002.tmp"));
  // Only the two names that were there before remain: the fetch removes its own file and nothing
  // else.
  EXPECT_EQ(Temp.Names(), (std::vector<std::string>{"vlmf00000.tmp", "vlmf00001.tmp"}));
  EXPECT_EQ(vltest::ReadFile(Temp.Path() + "/vlmf00000.tmp"), "someone else's");
  // exists() follows links, so a write through the dangling link would show up here as a new
  // target.
  EXPECT_FALSE(fs::exists(elsewhere.File("target")));
}

TEST_F(Fetch, IdleCallbackRunsWhileCurlRuns) {
  Curl.Serve("m.json", vltest::SignedManifest(kGood));
  // At one call every 50 ms this delay allows about 8 calls. The test asks for 4, which leaves
  // room for a slow machine.
  Curl.SetDelaySeconds("0.4");
  int calls = 0;
  const TUpdateInfo info = TUpdate::FetchManifest([&] { ++calls; });
  EXPECT_EQ(info.Error, "");
  EXPECT_GE(calls, 4); // every 50 ms for at least 400 ms
}

// ---- vlsign ------------------------------------------------------------------

TEST(Vlsign, KeygenSignVerify) {
  vltest::TTempDir dir;
  // Runs the built program itself, so its exit codes are tested as well: 0 for success, 1 for a
  // refused or failed operation, 2 for an unknown command.
  auto run = [](std::vector<std::string> args) {
    return platform::RunProcess(VLSIGN_PATH, args, 30000);
  };
  ASSERT_EQ(run({"keygen", dir.File("key.pem"), dir.File("key.pub")}).ExitCode, 0);
#ifndef _WIN32 // (no such modes there)
  // The mask keeps the read, write and execute bits of owner, group and others. Only the owner may
  // read or write the private key.
  EXPECT_EQ(fs::status(dir.File("key.pem")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A 32-byte key is 64 hex digits; the file adds just a line break.
  const std::string pubHex = vltest::ReadFile(dir.File("key.pub")).substr(0, 64);
  EXPECT_EQ(vltest::ReadFile(dir.File("key.pub")), pubHex + "\n");
  // Derives the public key again from the private key file, which shows that the two files belong
  // together.
  EXPECT_EQ(PublicKeyOfSeed(ReadPrivateKeyFile(dir.File("key.pem"))), HexToBytes(pubHex));
  // An existing key is never replaced.
  EXPECT_EQ(run({"keygen", dir.File("key.pem"), dir.File("other.pub")}).ExitCode, 1);

  // Input with "sig" present and "product" not first: both are put right.
  vltest::WriteFile(dir.File("in.json"),
                    "{\n  \"version\": \"1.0.4\", \"sig\": \"old\",\n  \"product\": \"velmora\",\n"
                    "  " +
                        pkgs("https://h/p.zip", kSha) + "\n}\n");
  ASSERT_EQ(run({"sign", dir.File("key.pem"), dir.File("in.json"), dir.File("out.json")}).ExitCode,
            0);
  const std::string out = vltest::ReadFile(dir.File("out.json"));
  // "product" has moved to the front, the other members keep their order, and the white space
  // between them is gone.
  EXPECT_EQ(out.rfind("{\"product\":\"velmora\",\"version\":\"1.0.4\",\"packages\":", 0), 0u);
  EXPECT_EQ(out.find('\n'), out.size() - 1); // one line
  // Passing with the new key also shows that the "old" signature from the input was replaced.
  EXPECT_EQ(TUpdate::CheckManifest(out, HexToBytes(pubHex)).Error, "");

  EXPECT_EQ(run({"verify", pubHex, dir.File("out.json")}).ExitCode, 0);
  // verify takes the key either as hex digits or as the name of a key file.
  EXPECT_EQ(run({"verify", dir.File("key.pub"), dir.File("out.json")}).ExitCode, 0);
  // A valid key of the right length that did not sign this file, so the signature check has to
  // fail and not the reading of the key.
  const auto wrongKey = run({"verify", BytesToHex(testKey()), dir.File("out.json")});
  EXPECT_EQ(wrongKey.ExitCode, 1);
  EXPECT_NE(wrongKey.Output.find(kSignature), std::string::npos);
  // Changed after signing, so the signature no longer covers the text.
  vltest::WriteFile(dir.File("bad.json"), replaceFirst(out, "1.0.4", "1.0.5"));
  EXPECT_EQ(run({"verify", pubHex, dir.File("bad.json")}).ExitCode, 1);
  EXPECT_EQ(run({"frobnicate"}).ExitCode, 2);
}

} // namespace
