#pragma once
// Software update without widgets: the update state file, the signed
// manifest, the package download and staging, and the hand-over to the
// updater helper. Everything here runs on the user-interface thread and keeps
// the window alive through the idle and progress callbacks its caller passes.

#include <cstdint>
#include <functional>
#include <string>

// Called every 50 ms while curl runs (the window processes its events); an
// empty one does nothing.
using TIdleFn = std::function<void()>;

// What a manifest check found. A fresh record is all zero and empty.
struct TUpdateInfo {
  bool Ok = false;         // fetched, parsed and its signature verified
  bool Available = false;  // a newer version is offered
  bool ManualOnly = false; // the newer version must be reinstalled by hand
  std::string Version;     // shown to the user
  int32_t VersionCode = 0;
  std::string Released; // shown as given
  std::string Notes;
  std::string Url;    // package address for this platform
  std::string Sha256; // expected package digest, trimmed and lowercase
  int64_t Size = 0;   // expected package size in bytes; 0: not given
  std::string Error;  // empty on success, else the first failed check
};

// Class-level operations only: what an update remembers lives in update.ini
// in the program folder, never in an object.
class TUpdate {
public:
  TUpdate() = delete;

  // The version this build was made as (the project version), shown to the
  // user and compared with the manifest's.
  static const char* CurrentVersion();
  static int32_t CurrentVersionCode();

  // The folder of the running executable, with a trailing separator.
  static std::string AppDir();
  // One key of section "Update" of update.ini; def when the file or the key
  // is missing (or the file cannot be read). Reading never creates the file.
  static std::string ReadValue(const std::string& key, const std::string& def = {});
  // Sets one key and writes the file back at once (temporary file and
  // rename). False when the file cannot be written: the value is then lost
  // and the defaults apply.
  static bool WriteValue(const std::string& key, const std::string& value);

  // The configured addresses (trimmed) or the built-in defaults.
  static std::string ManifestUrl();
  static std::string DownloadsUrl();
  // False for a build whose update server is still the placeholder and whose
  // update.ini names no manifest address: there is nothing to ask.
  static bool HasUpdateServer();

  // Downloads the manifest and runs every check on it; never throws. The
  // first failed check leaves its message in Error.
  static TUpdateInfo FetchManifest(const TIdleFn& idle = {});
  // The checks after the download: fileBytes is the manifest file as it was
  // received, publicKey the 32-byte key it must be signed with.
  static TUpdateInfo CheckManifest(const std::string& fileBytes, const std::string& publicKey);

  // ---- package download, staging and hand-over ----

  // The running executable's file name ("velmora" when unknown).
  static std::string ExeName();
  // Downloads info.Url, checks its size and digest, unpacks it under
  // <temp>/velmora-update/stage. On success stageRoot is the folder that
  // corresponds to the program folder (with a trailing separator) and error
  // is empty; on failure stageRoot is empty and error holds the message.
  static void DownloadAndStage(const TUpdateInfo& info,
                               const std::function<void(const std::string&)>& progress,
                               std::string& stageRoot, std::string& error,
                               const TIdleFn& idle = {});
  // Copies the updater helper to the temporary folder and starts that copy,
  // which waits for this process to end and then starts the program again,
  // on settingsFile when one is given. True when it was started; the caller
  // must then end the program promptly.
  static bool LaunchUpdater(const std::string& stageRoot, const std::string& settingsFile,
                            std::string& error);

  // <private temporary folder>/velmora-update: the package and its stage
  // while an update is downloaded and handed over.
  static std::string WorkFolder();
  // At start-up: removes WorkFolder when nothing in it changed for
  // maxAgeSeconds (a hand-over that did not finish, a download cut short by
  // a crash); a younger one may belong to another copy's download. True when
  // one was removed. Never throws.
  static bool RemoveStaleWorkFolder(int64_t maxAgeSeconds = StaleWorkSeconds);
  // Longer than a package download may take (CurlDownload's 900 s), so that
  // another copy's download in progress is never taken for a leftover.
  static constexpr int64_t StaleWorkSeconds = 960;
  // Removes folder and everything in it, never following symbolic links;
  // errors are ignored.
  static void RemoveTree(const std::string& folder);
  // Removes everything inside folder (never following symbolic links),
  // leaving the folder itself; a missing folder is no error.
  static void DeleteTreeContents(const std::string& folder);
  // folder's only entry when that entry is a folder, else folder itself.
  static std::string SingleSubfolder(const std::string& folder);
  static int64_t FileSizeOf(const std::string& path);
  // True when a new file can be made in folder (a probe file, removed at
  // once): permission bits, ACLs and read-only mounts all answer alike.
  static bool FolderWritable(const std::string& folder);
  // Replaces destination with a copy of source; false instead of throwing.
  static bool CopyFileTo(const std::string& source, const std::string& destination);

  // ---- check schedule (state in update.ini) ----

  // Current universal time as "yyyy-mm-dd hh:nn:ss".
  static std::string NowUtc();
  // True when LastCheckUtc is missing, unreadable, or at least hours away
  // from now in either direction (a clock set back counts too).
  static bool CheckDue(int hours);
  static void MarkChecked();
  static std::string SkipVersion();
  static void SetSkipVersion(const std::string& version);
};

// Runs the outside curl program (never a shell) to fetch an https address
// into destination within maxSeconds. True only when curl succeeded and the
// file exists with at least one byte; any other address is refused without
// running anything. Calls idle every 50 ms meanwhile. With
// maxBytes above 0, an answer longer than that fails (curl's --max-filesize,
// and the file's size watched while curl runs, for answers that announce no
// length).
bool CurlDownload(const std::string& address, const std::string& destination, int maxSeconds,
                  int64_t maxBytes = 0, const TIdleFn& idle = {});

// A manifest is a few kilobytes; nothing larger is fetched.
constexpr int64_t MaxManifestBytes = 1024 * 1024;
// A package whose manifest names no size is still not fetched past this.
constexpr int64_t MaxUnsizedPackageBytes = int64_t(2) * 1024 * 1024 * 1024;

// Checks a manifest signature (Base64 text) over the signed bytes with the
// built-in key, or with the given 32-byte key.
bool VerifyManifestSignature(const std::string& signedBytes, const std::string& signature);
bool VerifyManifestSignature(const std::string& signedBytes, const std::string& signature,
                             const std::string& publicKey);

// ---- building blocks of the manifest check, shared with the signing tool ----

// The manifest file as text: lines (ended by CR LF, LF or CR) joined with
// CR LF after each, then white space and control characters trimmed off
// both ends.
std::string ManifestText(const std::string& fileBytes);
// The bytes a manifest signature covers: the text without its final "sig"
// member and the comma before it. False when the layout is not the one a
// signer writes: {"product": first, "sig" a string and the last member.
// signature receives the "sig" text.
bool ManifestSignedBytes(const std::string& text, std::string& signedBytes, std::string& signature);
// major * 10000 + minor * 100 + patch from "1.2.3"; a part that is not a
// number counts 0.
int32_t VersionCodeOf(const std::string& version);
// The key manifests are accepted from (32 bytes): the one the build was
// configured with, unless SetUpdatePublicKey replaced it. Empty when there is
// none, and then no manifest verifies.
std::string UpdatePublicKey();
// Trusts publicKey (32 bytes) in place of the configured key for the rest of
// the process; empty trusts no key. A key of any other length is refused:
// false, and then no key is trusted. The program itself never calls this; the
// tests trust a key whose private half they hold.
bool SetUpdatePublicKey(const std::string& publicKey);
// The member of "packages" this build installs from ("linux-x64", "win-x64").
const char* UpdatePackageKey();
