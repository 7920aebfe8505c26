// Update state file, curl download and the signed manifest.

#include "update/vlupdate.h"

#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "storage/ini.h"
#include "update/buildkey.h"
#include "update/signature.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

// The build's default when no server is set (a reserved name, never a host).
#define VL_PLACEHOLDER_SERVER "https://update.velmora.example"

namespace {

constexpr const char* kSection = "Update";

// The scheme is compared without regard to case. An address shorter than eight characters gives a
// shorter piece and simply does not match.
bool startsWithHttps(const std::string& address) {
  return AsciiLower(address.substr(0, 8)) == "https://";
}

// Members of the wrong type read as missing: strings as empty, numbers as 0.
std::string stringMember(const TJson& obj, const char* name) {
  return JsonStr(obj, name);
}

int64_t numberMember(const TJson& obj, const char* name, int64_t lo, int64_t hi) {
  return JsonIntIn(obj, name, lo, hi, 0);
}

// "Read as a decimal integer": optional sign and digits, nothing else.
int64_t decimalPart(const std::string& part) {
  // from_chars takes a minus but no plus, so a plus is dropped first. The whole part must be
  // consumed: "3rc1" gives 0, not 3. Values outside 32 bits give 0 as well, which keeps the sums
  // in VersionCodeOf far from overflowing 64 bits.
  std::string t = Trim(part);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return 0;
  return v;
}

// Deletes the file when the operation ends, whatever the outcome.
struct TRemoveOnExit {
  // Stays empty until FetchManifest has created a file of its own, so a file it did not create is
  // not removed.
  std::string Path;
  ~TRemoveOnExit() {
    if (!Path.empty()) platform::RemoveFile(Path);
  }
};

std::string iniPath() {
  return TUpdate::AppDir() + "update.ini";
}

std::string updateServer() {
  return buildkey::UpdateServer;
}

// The configured key as 32 bytes; empty when the build was given none.
std::string configuredKey() {
  // Text that is not hex and a key of the wrong length both end up as the empty key. Ed25519Verify
  // refuses that by its length, so such a build accepts no manifest.
  try {
    const std::string key = HexToBytes(buildkey::UpdatePublicKeyHex);
    return key.size() == 32 ? key : std::string();
  } catch (...) {
    return {};
  }
}

// The key manifests are checked with: the configured one until
// SetUpdatePublicKey replaces it.
struct TTrustedKey {
  // Guards Key, which one thread may replace while another checks a manifest.
  std::mutex Lock;
  std::string Key = configuredKey();
};

TTrustedKey& trustedKey() {
  // Built on the first call, once even if several threads arrive together.
  static TTrustedKey trusted;
  return trusted;
}

} // namespace

// ---- building blocks ---------------------------------------------------------

std::string UpdatePublicKey() {
  TTrustedKey& trusted = trustedKey();
  std::lock_guard<std::mutex> lock(trusted.Lock);
  // The copy is made while the lock is still held; the caller then verifies with it without
  // blocking SetUpdatePublicKey.
  return trusted.Key;
}

bool SetUpdatePublicKey(const std::string& publicKey) {
  const bool usable = publicKey.empty() || publicKey.size() == 32;
  TTrustedKey& trusted = trustedKey();
  std::lock_guard<std::mutex> lock(trusted.Lock);
  // A key of the wrong length clears the old one instead of leaving it in force, so after a false
  // result no manifest verifies. An empty key has the same effect but returns true.
  trusted.Key = usable ? publicKey : std::string();
  return usable;
}

const char* UpdatePackageKey() {
  return platform::PackageSystem();
}

// Turns every line ending into CR LF, so that the signed bytes do not depend on how the file's
// line ends were stored: "a\nb\rc" becomes "a\r\nb\r\nc". The loop adds a break after the last
// line too; the closing Trim matters because ManifestSignedBytes wants the text to end in a brace.
std::string ManifestText(const std::string& fileBytes) {
  std::string text;
  text.reserve(fileBytes.size() + 2);
  size_t i = 0;
  const size_t n = fileBytes.size();
  while (i < n) {
    const size_t end = fileBytes.find_first_of("\r\n", i);
    const size_t stop = end == std::string::npos ? n : end;
    text.append(fileBytes, i, stop - i);
    text += "\r\n";
    if (end == std::string::npos) break;
    i = end + 1;
    // CR LF is one break; without this step it would produce an additional empty line and change
    // the signed bytes.
    if (fileBytes[end] == '\r' && i < n && fileBytes[i] == '\n') ++i;
  }
  return Trim(text);
}

// Cuts the signature out of the text itself instead of writing the parsed JSON anew, which could
// change spacing or order. For {"product":"velmora","version":"1.2.3","sig":"QUJD"} the signature
// is QUJD and the signed bytes are {"product":"velmora","version":"1.2.3"}. The text must match to
// the byte: a space after the comma before "sig" makes it fail.
bool ManifestSignedBytes(const std::string& text, std::string& signedBytes,
                         std::string& signature) {
  signedBytes.clear();
  signature.clear();
  static const std::string head = "{\"product\":";
  static const std::string marker = ",\"sig\":";
  // Past this test the text cannot be empty, which text.back() below relies on.
  if (text.compare(0, head.size(), head) != 0) return false;
  const size_t at = text.rfind(marker);
  if (at == std::string::npos || at < head.size()) return false;
  // After the marker: one JSON string, then the closing brace, nothing else.
  // So no member the program reads can sit outside the signed bytes.
  if (text.back() != '}') return false;
  const size_t from = at + marker.size();
  if (text.size() - 1 < from) return false;
  std::string value = text.substr(from, text.size() - 1 - from);
  TJson sig;
  if (!ParseJson(value, sig) || !sig.is_string()) return false;
  signature = sig.get<std::string>();
  signedBytes = text.substr(0, at) + "}";
  return true;
}

// "1.2.3" gives 1 * 10000 + 2 * 100 + 3 = 10203 and "2.0" gives 20000. Missing or unreadable parts
// count as 0 and a fourth part is ignored.
int32_t VersionCodeOf(const std::string& version) {
  int64_t parts[3] = {0, 0, 0};
  size_t start = 0;
  for (int k = 0; k < 3 && start <= version.size(); ++k) {
    const size_t dot = version.find('.', start);
    const size_t end = dot == std::string::npos ? version.size() : dot;
    parts[k] = decimalPart(version.substr(start, end - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const int64_t code = parts[0] * 10000 + parts[1] * 100 + parts[2];
  // "300000.0.0" would be 3000000000, more than 32 bits hold, and gives 0, the same as a version
  // that cannot be read.
  if (code > std::numeric_limits<int32_t>::max() || code < std::numeric_limits<int32_t>::min())
    return 0;
  return int32_t(code);
}

bool VerifyManifestSignature(const std::string& signedBytes, const std::string& signature,
                             const std::string& publicKey) {
  const std::string sig = Base64DecodeLenient(signature);
  // The decoding is lenient, the length is not: anything but 64 bytes is refused before the key is
  // looked at.
  if (sig.size() != 64) return false;
  return Ed25519Verify(signedBytes, sig, publicKey);
}

bool VerifyManifestSignature(const std::string& signedBytes, const std::string& signature) {
  return VerifyManifestSignature(signedBytes, signature, UpdatePublicKey());
}

// ---- curl ------------------------------------------------------------------

bool CurlDownload(const std::string& address, const std::string& destination, int maxSeconds,
                  int64_t maxBytes, const TIdleFn& idle) {
  if (!startsWithHttps(address)) return false;
  try {
    const std::string curl = platform::ProgramFileName("curl");
    // -f turns an HTTP error into a failing exit code, so that an error page is not taken for the
    // file. -L follows redirects, and "=https" permits no other protocol for these either.
    std::vector<std::string> args = {"-fsSL",
                                     "--proto",
                                     "=https",
                                     "--tlsv1.2",
                                     "--connect-timeout",
                                     "10",
                                     "--max-time",
                                     std::to_string(maxSeconds)};
    if (maxBytes > 0) {
      // curl refuses an announced length above the cap before writing; the
      // size check below catches an answer that announces none.
      args.push_back("--max-filesize");
      args.push_back(std::to_string(maxBytes));
    }
    args.insert(args.end(), {"-o", destination, address});
    platform::TProcess proc;
    proc.Start(curl, args, platform::TProcess::poDiscard);
    // curl keeps its own time limit; this one only catches a curl that hangs
    // past it, so that the window cannot stay blocked for ever.
    const int64_t giveUp = platform::MonotonicMs() + (int64_t(maxSeconds) + 30) * 1000;
    // Each round waits up to 50 ms, lets the caller's idle function run, then tests the deadline
    // and the size. With maxSeconds 15 the loop gives up after 45 seconds.
    while (!proc.Wait(50)) {
      if (idle) idle();
      if (platform::MonotonicMs() > giveUp) return false; // ~TProcess kills it
      if (maxBytes > 0 && platform::FileExists(destination) &&
          platform::FileSize(destination) > maxBytes)
        return false; // ~TProcess kills it
    }
    // The size is tested again because the file can grow between the last round and curl's exit.
    // An empty file counts as a failure, and a maxBytes of 0 or less means no cap. After a false
    // result a partial file may remain, which the caller has to remove.
    return proc.ExitCode() == 0 && platform::FileExists(destination) &&
           platform::FileSize(destination) >= 1 &&
           (maxBytes <= 0 || platform::FileSize(destination) <= maxBytes);
  } catch (...) {
    return false;
  }
}

// ---- TUpdate -----------------------------------------------------------------

const char* TUpdate::CurrentVersion() {
  return buildkey::Version;
}

int32_t TUpdate::CurrentVersionCode() {
  static const int32_t code = VersionCodeOf(buildkey::Version);
  return code;
}

std::string TUpdate::AppDir() {
  const char sep = platform::PathSeparator();
  std::string exe = platform::ExecutablePath();
  size_t cut = exe.find_last_of(sep == '/' ? "/" : "\\/");
  std::string dir = cut == std::string::npos ? platform::AbsolutePath(".") : exe.substr(0, cut);
  // The result ends in a separator, so callers append a file name directly. For "/velmora" the
  // part before the cut is empty and becomes "/".
  if (dir.empty() || (dir.back() != sep && dir.back() != '/')) dir += sep;
  return dir;
}

std::string TUpdate::ReadValue(const std::string& key, const std::string& def) {
  try {
    TIniFile ini;
    // A missing or unreadable file acts like a missing key, so callers need no error path.
    if (!ini.LoadFromFile(iniPath())) return def;
    return ini.ReadString(kSection, key, def);
  } catch (...) {
    return def;
  }
}

bool TUpdate::WriteValue(const std::string& key, const std::string& value) {
  try {
    TIniFile ini;
    // Loaded first so that the other keys survive the save. The result is ignored because there is
    // no file before the first write.
    ini.LoadFromFile(iniPath());
    ini.WriteString(kSection, key, value);
    ini.SaveToFile(iniPath());
    return true;
  } catch (...) {
    return false;
  }
}

std::string TUpdate::ManifestUrl() {
  const std::string v = Trim(ReadValue("ManifestUrl"));
  return v.empty() ? updateServer() + "/updates/velmora.json" : v;
}

std::string TUpdate::DownloadsUrl() {
  const std::string v = Trim(ReadValue("DownloadsUrl"));
  return v.empty() ? updateServer() + "/downloads" : v;
}

bool TUpdate::HasUpdateServer() {
  // A ManifestUrl in update.ini counts as a server even in a build that has only the placeholder;
  // a DownloadsUrl alone does not.
  return updateServer() != VL_PLACEHOLDER_SERVER || !Trim(ReadValue("ManifestUrl")).empty();
}

// Nothing but the product name is read before the signature has passed, and that only picks the
// error message. Ok means that the signature is valid, Available that a newer release can be
// offered, and ManualOnly that it has to be installed by hand.
TUpdateInfo TUpdate::CheckManifest(const std::string& fileBytes, const std::string& publicKey) {
  TUpdateInfo info;
  const std::string text = ManifestText(fileBytes);
  TJson doc;
  if (!ParseJson(text, doc)) {
    info.Error = "The update manifest is not valid JSON.";
    return info;
  }
  if (!doc.is_object()) {
    info.Error = "The update manifest is malformed.";
    return info;
  }
  if (AsciiLower(stringMember(doc, "product")) != "velmora") {
    info.Error = "The update manifest is for a different product.";
    return info;
  }
  std::string signedBytes, signature;
  if (!ManifestSignedBytes(text, signedBytes, signature)) {
    info.Error = "The update manifest layout is not recognised.";
    return info;
  }
  if (!VerifyManifestSignature(signedBytes, signature, publicKey)) {
    info.Error = "The update manifest signature is invalid.";
    return info;
  }

  // Stays true even when missing packages set Error below, so Ok alone does not mean that there is
  // something to install.
  info.Ok = true;
  info.Version = stringMember(doc, "version");
  info.VersionCode = int32_t(numberMember(doc, "version_code", std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()));
  info.Released = stringMember(doc, "released");
  info.Notes = stringMember(doc, "notes");
  // Without a usable version_code the number comes from the version text: "1.4.0" gives 10400.
  if (info.VersionCode <= 0) info.VersionCode = VersionCodeOf(info.Version);
  const int64_t minCode = numberMember(doc, "min_version_code", std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max());
  // Programs below the minimum cannot update themselves: with 10203 running and a minimum of 10300
  // this is true. A minimum of 0 or none sets no limit.
  info.ManualOnly = minCode > 0 && minCode > CurrentVersionCode();

  auto packages = doc.find("packages");
  if (packages == doc.end() || !packages->is_object()) {
    info.Error = "The update manifest has no packages.";
    return info;
  }
  auto pkg = packages->find(UpdatePackageKey());
  if (pkg == packages->end() || !pkg->is_object()) {
    // A newer release without a package for this platform can only be
    // reinstalled by hand.
    info.Available = info.VersionCode > CurrentVersionCode();
    // Replaces the value worked out from the minimum: without a newer release there is nothing to
    // install by hand either.
    info.ManualOnly = info.Available;
    return info;
  }
  info.Url = stringMember(*pkg, "url");
  // Lowercase because DownloadAndStage compares it with a digest in lowercase.
  info.Sha256 = AsciiLower(Trim(stringMember(*pkg, "sha256")));
  // 0 means that no size is stated; DownloadAndStage then applies its general cap and skips the
  // size comparison.
  info.Size = numberMember(*pkg, "size", 0, std::numeric_limits<int64_t>::max());
  // A release with an unusable package is no update.
  info.Available = info.VersionCode > CurrentVersionCode() && startsWithHttps(info.Url) &&
                   info.Sha256.size() == 64;
  return info;
}

TUpdateInfo TUpdate::FetchManifest(const TIdleFn& idle) {
  TUpdateInfo info;
  try {
    if (!SignatureSelfTest()) {
      info.Error = "The signature checker failed its self-test.";
      return info;
    }
    // The user's private folder: in the shared one another user could plant
    // a link under the name curl is about to write, or take every name.
    const std::string tmp = platform::PrivateTempDir() + platform::PathSeparator();
    // Declared before the file is created, so each return below, and an exception too, removes it.
    TRemoveOnExit file;
    // Tries vlmf00000.tmp to vlmf99999.tmp and keeps the first name it can create, which curl then
    // writes to. If none works, Path stays empty and the download is not started.
    for (int i = 0; i < 100000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "vlmf%05d.tmp", i);
      if (platform::CreateNewFile(tmp + name)) {
        file.Path = tmp + name;
        break;
      }
    }
    std::string data;
    if (file.Path.empty() || !CurlDownload(ManifestUrl(), file.Path, 15, MaxManifestBytes, idle) ||
        !platform::ReadWholeFile(file.Path, data)) {
      info.Error = "Could not reach the update server.";
      return info;
    }
    return CheckManifest(data, UpdatePublicKey());
  } catch (const std::exception& e) {
    // Nothing here raises to the caller; an unexpected failure (a manifest
    // that cannot be read back, say) is reported in its own words.
    info.Error = e.what();
    return info;
  }
}

// ---- check schedule --------------------------------------------------------

namespace {

// Parses "yyyy-mm-dd hh:nn:ss" (character 11 not examined); false when it is
// not a valid date and time.
bool parseUtc(const std::string& s, std::chrono::sys_seconds& out) {
  using namespace std::chrono;
  // The checks below index up to character 18; anything after that is ignored.
  if (s.size() < 19) return false;
  // Takes digits only, so a sign or a space in a field fails and no value can be negative. That is
  // why only upper limits are tested below.
  auto num = [&](size_t pos, size_t len, int& v) {
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return false;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() knows the calendar: 2023-02-29 is refused, 2024-02-29 is not. A leap second of 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return false;
  out = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
  return true;
}

} // namespace

std::string TUpdate::NowUtc() {
  const std::time_t t = std::time(nullptr);
  const std::tm tm = platform::UtcCalendar(t);
  char buf[32];
  // Must stay in the fixed layout that parseUtc reads back, 19 characters with leading zeros.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool TUpdate::CheckDue(int hours) {
  std::chrono::sys_seconds last, now;
  // No stamp, or one that cannot be read, makes a check due.
  if (!parseUtc(ReadValue("LastCheckUtc"), last)) return true;
  if (!parseUtc(NowUtc(), now)) return true;
  // The distance counts in either direction. If the clock was set back and the stamp lies 30 hours
  // ahead, a 24-hour schedule is due at once instead of waiting for the clock to catch up.
  const auto diff = now > last ? now - last : last - now;
  // Whole hours, rounded down: 23 h 59 min counts as 23 and is not yet due for 24.
  return std::chrono::duration_cast<std::chrono::hours>(diff).count() >= hours;
}

void TUpdate::MarkChecked() {
  // FetchManifest does not do this itself; until it is called, CheckDue keeps judging by the older
  // stamp.
  WriteValue("LastCheckUtc", NowUtc());
}

std::string TUpdate::SkipVersion() {
  return Trim(ReadValue("SkipVersion"));
}

void TUpdate::SetSkipVersion(const std::string& version) {
  // Only stored here: CheckManifest does not look at it, so a skipped release still comes back as
  // Available.
  WriteValue("SkipVersion", version);
}
