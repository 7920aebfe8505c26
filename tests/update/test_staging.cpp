// Package download, checks, unpacking and the hand-over to the helper. The
// packages are built here with libzip, hostile ones included; curl is the
// stand-in from updatetest.

#include "update/signature.h"
#include "update/vlupdate.h"

#include "platform/platform.h"
#include "tests/update/updatetest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// These texts are compared whole against what DownloadAndStage reports, so a reworded message
// there must be changed here too. kExtract is a prefix: the reason for refusing the archive is
// appended to it.
const char* kDownload = "Download failed (check your internet connection).";
const char* kSize = "The downloaded file size does not match the manifest.";
const char* kDigest = "The downloaded file failed its checksum - not applying.";
const char* kExtract = "Could not extract the update: ";

using TZipEntry = vltest::TZipItem;

std::string makeZip(const std::vector<TZipEntry>& entries) {
  return vltest::MakeZip(entries);
}

// Lists a tree as sorted relative paths with forward slashes, since directory iteration has no
// fixed order. A missing folder gives an empty list. The iterator lists a link to a folder but
// does not enter it. Names alone are compared, so a file whose contents changed would not show.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    names.push_back(fs::relative(e.path(), folder).generic_string());
  std::sort(names.begin(), names.end());
  return names;
}

class Staging : public ::testing::Test {
protected:
  std::string exe() const { return TUpdate::ExeName(); }
  std::string work() const { return vltest::Native(Temp.Path() + "/velmora-update"); }
  std::string stage() const { return vltest::Native(work() + "/stage"); }

  // Serves the package and describes it with its true digest and size, without going through a
  // manifest. A later call serves its package under the same name, so a test works with one
  // package at a time.
  TUpdateInfo infoFor(const std::string& package) {
    Curl.Serve("pkg.zip", package);
    TUpdateInfo info;
    info.Ok = info.Available = true;
    info.Version = "1.0.4";
    info.Url = "https://h/pkg.zip";
    info.Sha256 = BytesToHex(Sha256(package));
    info.Size = PackageSize = int64_t(package.size());
    return info;
  }
  // Out parameters of DownloadAndStage. stageIt clears Progress but not these two, so a value from
  // an earlier run in the same test remains unless the call overwrites it.
  std::string Root, Error;
  int64_t PackageSize = 0;
  std::vector<std::string> Progress;
  void stageIt(const TUpdateInfo& info, const TIdleFn& idle = {}) {
    Progress.clear();
    TUpdate::DownloadAndStage(
        info, [&](const std::string& s) { Progress.push_back(s); }, Root, Error, idle);
  }

  // Declaration order matters: Temp redirects the temporary folder before Curl makes its own
  // folder, and Curl puts PATH back before Temp restores its variables.
  vltest::TPrivateTemp Temp;
  vltest::TFakeCurl Curl;
  // Taken before the test body runs, so that comparing it afterwards shows whether staging added
  // or removed names in the program's own folder.
  const std::vector<std::string> AppDirBefore = namesIn(TUpdate::AppDir());
};

TEST_F(Staging, GoodPackages) {
  struct TCase {
    const char* Name;
    std::vector<TZipEntry> Entries;
    std::string Root; // relative to the stage folder
  };
  // Root is the single top folder when the package has one, otherwise the stage itself. In the
  // last case "./app/./" and "app//b" must both reduce to "app", or the stage would not have one
  // top folder.
  const TCase cases[] = {
      {"one top folder",
       {{"app/", ""}, {"app/" + exe(), "new program", 0100755}, {"app/lib/x.so", "lib"}},
       "app/"},
      {"top folder without folder entries", {{"app/" + exe(), "new program"}}, "app/"},
      {"files at the top", {{exe(), "new program", 0100755}, {"readme.txt", "r"}}, ""},
      {"only the executable", {{exe(), "new program"}}, ""},
      {"dot parts", {{"./app/./" + exe(), "new program"}, {"app//b", "b"}}, "app/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share one work folder, so each run also has to clear the stage before it. If the
    // lone executable of the fourth case stayed, the fifth would have two entries at the top and
    // Root would be the stage instead of "app/".
    stageIt(infoFor(makeZip(c.Entries)));
    EXPECT_EQ(Error, "");
    EXPECT_EQ(Root, vltest::Native(stage() + "/" + c.Root));
    EXPECT_EQ(vltest::ReadFile(Root + exe()), "new program");
  }
  EXPECT_EQ(namesIn(TUpdate::AppDir()), AppDirBefore);
}

TEST_F(Staging, ProgressCurlCallAndModes) {
  // The window is kept alive while the package downloads.
  Curl.SetDelaySeconds("0.3");
  // A delay of 300 ms at one call every 50 ms allows about 6 calls. Asking for 3 leaves room for a
  // slow machine.
  int idle = 0;
  // The modes carry the file type as well: 0100000 marks a regular file, and 0755 or 0666 are its
  // permissions.
  stageIt(infoFor(makeZip({{"app/" + exe(), "p", 0100755}, {"app/data", "d", 0100666}})),
          [&] { ++idle; });
  ASSERT_EQ(Error, "");
  EXPECT_GE(idle, 3); // every 50 ms for at least 300 ms
  EXPECT_EQ(Progress, (std::vector<std::string>{"Downloading update 1.0.4...", "Verifying...",
                                                "Extracting..."}));
  const std::vector<std::string> args = Curl.LastArgs();
  // The declared size caps the download.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[7], "900");
  EXPECT_EQ(args[8], "--max-filesize");
  EXPECT_EQ(args[9], std::to_string(PackageSize));
  EXPECT_EQ(args[11], vltest::Native(work() + "/package.zip"));
  EXPECT_EQ(args[12], "https://h/pkg.zip");
#ifndef _WIN32 // (no such modes there)
  // perms::all is 0777, so the set-user-ID, set-group-ID and sticky bits are left out of the
  // comparison.
  const auto perms = [](const std::string& p) {
    return fs::status(p).permissions() & fs::perms::all;
  };
  EXPECT_EQ(perms(Root + exe()), fs::perms(0755));  // still runnable once copied
  // The package asks for 0666; with the write bits of group and others (022) cleared, 0644
  // remains.
  EXPECT_EQ(perms(Root + "data"), fs::perms(0644)); // never writable by others
  EXPECT_EQ(perms(work()), fs::perms::owner_all);
#endif
}

TEST_F(Staging, RefusedPackagesLeaveEverythingAsItWas) {
  const std::string good = makeZip({{"app/" + exe(), "new program"}});
  struct TCase {
    const char* Name;
    std::string Package;
    std::string Error; // a message, or the extraction prefix and the entry name
    int64_t SizeDelta = 0;
    bool WrongDigest = false;
    bool Serve = true;
  };
  // The order of the checks is tested as well. "one byte short" serves N-1 bytes, declares N and
  // has a wrong digest too, yet expects the size message, so size comes before digest. "not a zip"
  // has the right size and digest and therefore reaches extraction. Backslash paths and drive
  // letters are refused on every platform, though POSIX would take them as ordinary file names. In
  // the modes, 0120000 marks a symbolic link and 0010000 a fifo.
  const TCase cases[] = {
      {"zip slip", makeZip({{exe(), "p"}, {"../x", "evil"}}),
       std::string(kExtract) + "Path leaving the stage folder in the package: \"../x\""},
      {"zip slip deeper", makeZip({{"a/../../x", "evil"}}),
       std::string(kExtract) + "Path leaving the stage folder in the package: \"a/../../x\""},
      {"backslash slip", makeZip({{"a\\..\\..\\x", "evil"}}),
       std::string(kExtract) + "Path leaving the stage folder in the package: \"a\\..\\..\\x\""},
      {"absolute path", makeZip({{exe(), "p"}, {"/x", "evil"}}),
       std::string(kExtract) + "Absolute path in the package: \"/x\""},
      {"absolute with backslash", makeZip({{"\\x", "evil"}}),
       std::string(kExtract) + "Absolute path in the package: \"\\x\""},
      {"drive letter", makeZip({{exe(), "p"}, {"C:\\x", "evil"}}),
       std::string(kExtract) + "Drive letter or stream name in the package: \"C:\\x\""},
      {"symbolic link", makeZip({{"app/" + exe(), "p"}, {"app/link", "/etc/passwd", 0120777}}),
       std::string(kExtract) + "Symbolic link in the package: \"app/link\""},
      {"fifo", makeZip({{"app/" + exe(), "p"}, {"app/pipe", "", 0010644}}),
       std::string(kExtract) + "Special file in the package: \"app/pipe\""},
      {"one byte short", good.substr(0, good.size() - 1), kSize, 1, true},
      {"wrong digest", good, kDigest, 0, true},
      {"not downloaded", good, kDownload, 0, false, false},
      {"not a zip", std::string(100, 'z'), std::string(kExtract) + "Not a zip archive"},
      {"without the executable", makeZip({{"app/other", "p"}}),
       "The update package does not contain " + exe() + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // infoFor gives a description that matches the package, and the lines below spoil it, so
    // nothing carries over from the case before.
    TUpdateInfo info = infoFor(c.Package);
    info.Size += c.SizeDelta;
    if (c.WrongDigest) info.Sha256 = BytesToHex(Sha256("something else"));
    if (!c.Serve) info.Url = "https://h/missing.zip";
    stageIt(info);
    EXPECT_EQ(Error, c.Error);
    EXPECT_EQ(Root, "");
    // Nothing lands outside the stage folder, and a refused package leaves
    // neither its download nor its stage behind.
    EXPECT_EQ(Temp.Names(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(work()));
  }
  EXPECT_EQ(namesIn(TUpdate::AppDir()), AppDirBefore);
}

// A size of 0 stands for a manifest that declares none. The digest still matches here, so it is
// the size comparison alone that has to be left out.
TEST_F(Staging, SizeZeroSkipsTheSizeCheck) {
  TUpdateInfo info = infoFor(makeZip({{exe(), "p"}}));
  info.Size = 0;
  stageIt(info);
  EXPECT_EQ(Error, "");
  EXPECT_EQ(Root, vltest::Native(stage() + "/"));
  // The download is still capped, at the size no package reaches.
  EXPECT_EQ(Curl.LastArgs()[9], std::to_string(MaxUnsizedPackageBytes));
}

TEST_F(Staging, DigestInCapitalsFromTheManifest) {
  const std::string package = makeZip({{exe(), "p"}});
  Curl.Serve("pkg.zip", package);
  // Lists the package under this platform's key and gives no size, so the digest is what ties the
  // manifest to the package.
  const std::string json =
      std::string("{\"product\":\"velmora\",\"version\":\"1.0.4\",\"packages\":{\"") +
      UpdatePackageKey() + "\":{\"url\":\"https://h/pkg.zip\",\"sha256\":\"" +
      BytesToHex(Sha256(package)) + "\"}}}";
  std::string upper = json;
  const size_t at = upper.find(BytesToHex(Sha256(package)));
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Just that stretch is capitalised, as the
  // JSON names around it must stay as they are. Signing comes afterwards because the signature
  // covers the final text.
  for (size_t i = at; i < at + 64; ++i)
    upper[i] = char(std::toupper((unsigned char)upper[i]));
  const TUpdateInfo info =
      TUpdate::CheckManifest(vltest::SignedManifest(upper), vltest::TestPublicKey());
  ASSERT_TRUE(info.Available) << info.Error;
  stageIt(info);
  EXPECT_EQ(Error, "");
  EXPECT_EQ(Root, vltest::Native(stage() + "/"));
}

// At start-up: a download and stage that no helper took away go once they
// are older than any download may take; a younger one may be another copy's.
TEST_F(Staging, LeftoverWorkFolderGoesAtStartOnlyWhenStale) {
  // With no work folder there is nothing to remove, and the result is false. True is expected
  // below once the folder has really gone.
  EXPECT_FALSE(TUpdate::RemoveStaleWorkFolder());
  stageIt(infoFor(makeZip({{"app/" + exe(), "new program"}})));
  ASSERT_EQ(Error, "");
  ASSERT_EQ(TUpdate::WorkFolder(), work());
  EXPECT_FALSE(TUpdate::RemoveStaleWorkFolder());
  EXPECT_TRUE(fs::exists(work() + "/package.zip"));

  // The files' times: those of folders cannot be set under Wine.
  auto age = [&](std::chrono::seconds by) {
    const auto then = fs::file_time_type::clock::now() - by;
    for (const auto& e : fs::recursive_directory_iterator(work()))
      if (e.is_regular_file()) fs::last_write_time(e.path(), then);
  };
  age(std::chrono::seconds(TUpdate::StaleWorkSeconds - 60));
  EXPECT_FALSE(TUpdate::RemoveStaleWorkFolder());
  // One file still written to (a download in progress) keeps all of it.
  age(std::chrono::seconds(TUpdate::StaleWorkSeconds + 60));
  // Rewriting the file gives it a fresh time while the staged program stays over the limit, so the
  // youngest file decides, not the oldest.
  vltest::WriteFile(work() + "/package.zip", "more bytes");
  EXPECT_FALSE(TUpdate::RemoveStaleWorkFolder());
  age(std::chrono::seconds(TUpdate::StaleWorkSeconds + 60));
  EXPECT_TRUE(TUpdate::RemoveStaleWorkFolder());
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_EQ(namesIn(TUpdate::AppDir()), AppDirBefore);
}

#ifndef _WIN32 // Wine offers no symbolic links to plant
TEST_F(Staging, StaleWorkFolderIsEmptiedAndPlantedLinksAreNotFollowed) {
  // Plants leftovers at two depths. Had any survived, the exact list of names checked after
  // staging would show them.
  fs::create_directories(stage() + "/old/deep");
  vltest::WriteFile(stage() + "/old/deep/f", "stale");
  vltest::WriteFile(work() + "/junk", "stale");
  // A link inside the stale folder pointing elsewhere: removed, not followed.
  fs::create_directories(Temp.Path() + "/victim");
  vltest::WriteFile(Temp.Path() + "/victim/keep", "mine");
  fs::create_directory_symlink(Temp.Path() + "/victim", work() + "/link");
  stageIt(infoFor(makeZip({{exe(), "p"}})));
  EXPECT_EQ(Error, "");
  EXPECT_EQ(namesIn(work()), (std::vector<std::string>{"package.zip", "stage", "stage/" + exe()}));
  EXPECT_EQ(vltest::ReadFile(Temp.Path() + "/victim/keep"), "mine");

  // The working folder itself planted as a link.
  fs::remove_all(work());
  fs::create_directory_symlink(Temp.Path() + "/victim", work());
  stageIt(infoFor(makeZip({{exe(), "p"}})));
  EXPECT_EQ(Error, "");
  // The link has to be replaced by a real folder. Staging through it would have put package.zip
  // and the stage into "victim", and emptying through it would have deleted "keep".
  EXPECT_FALSE(fs::is_symlink(work()));
  EXPECT_EQ(namesIn(Temp.Path() + "/victim"), std::vector<std::string>{"keep"});
}
#endif

// The folder is given with and without a trailing separator, as AppDir() ends in one. The listing
// afterwards shows that the trial file was removed both times.
TEST(FolderWritable, ProbeLeavesNothingBehind) {
  vltest::TTempDir dir;
  EXPECT_TRUE(TUpdate::FolderWritable(dir.Path()));
  EXPECT_TRUE(TUpdate::FolderWritable(dir.Path() + "/"));
  EXPECT_TRUE(namesIn(dir.Path()).empty());
  EXPECT_FALSE(TUpdate::FolderWritable(dir.File("missing")));
#ifndef _WIN32
  // Not even root makes files here; a folder closed by its mode bits stops
  // only other users.
  EXPECT_FALSE(TUpdate::FolderWritable("/proc"));
#endif
}

// The steps build on one folder: empty, one folder, a folder and a file, one file, one link. Only
// a lone real folder is entered; otherwise the given path comes back unchanged.
TEST(StageRoot, SingleSubfolderRule) {
  vltest::TTempDir dir;
  EXPECT_EQ(TUpdate::SingleSubfolder(dir.Path()), dir.Path()); // empty
  fs::create_directory(dir.File("a"));
  EXPECT_EQ(TUpdate::SingleSubfolder(dir.Path()), dir.File("a"));
  vltest::WriteFile(dir.File("b"), "");
  EXPECT_EQ(TUpdate::SingleSubfolder(dir.Path()), dir.Path());
  fs::remove_all(dir.File("a"));
  EXPECT_EQ(TUpdate::SingleSubfolder(dir.Path()), dir.Path()); // one file
#ifndef _WIN32                                                 // (Wine offers no symbolic links)
  fs::remove(dir.File("b"));
  fs::create_directory_symlink(dir.Path(), dir.File("l"));
  EXPECT_EQ(TUpdate::SingleSubfolder(dir.Path()), dir.Path()); // a link is no folder
#endif
}

// ---- hand-over ---------------------------------------------------------------

class Launch : public ::testing::Test {
protected:
  // The helper lies in the test program's own folder, which outlives Temp. Left there, it would
  // break the check in Failures that expects it to be missing. Removing a file that does not exist
  // is no error.
  void TearDown() override {
    fs::remove(helper());
    fs::remove(helper() + ".steps");
  }
  static std::string helper() { return TUpdate::AppDir() + "vlupdater" + vltest::ExeSuffix; }
  // Where the program puts the copy it starts.
  std::string copy() const { return Temp.Path() + sep() + "vlupdater" + vltest::ExeSuffix; }
  static std::string sep() { return std::string(1, platform::PathSeparator()); }
  // Installs a child program as the helper. The child reads its steps from a file beside itself,
  // so they are also put where the started copy will look.
  void writeHelper() {
    // The copy writes its arguments, one a line, next to itself.
    vltest::InstallChild(helper(), {"args", Temp.Path() + sep() + "vlupdater.args"});
    fs::copy_file(helper() + ".steps", copy() + ".steps", fs::copy_options::overwrite_existing);
  }
  vltest::TPrivateTemp Temp;
  std::string Error;
};

TEST_F(Launch, StartsTheCopyWithTheExactArguments) {
  // AppDir() ends in a separator, but the helper gets its folders without one: a stage root of
  // ".../stage/app/" is passed as ".../stage/app".
  std::string appDir = TUpdate::AppDir();
  appDir.pop_back();
  const std::string work = Temp.Path() + sep() + "velmora-update";
  const std::string stageRoot = work + sep() + "stage" + sep() + "app" + sep();
  const std::string argsFile = Temp.Path() + sep() + "vlupdater.args";
  // The file is compared as a whole, so the order of the options counts too: --config, when given,
  // stands between --log and --cleanup.
  const std::string common = "--pid\n" + std::to_string(platform::CurrentProcessId()) +
                             "\n--src\n" + stageRoot.substr(0, stageRoot.size() - 1) +
                             "\n--dest\n" + appDir + "\n--relaunch\n" + TUpdate::AppDir() +
                             TUpdate::ExeName() + "\n--log\n" + Temp.Path() + sep() +
                             "vlupdater.log\n";
  // The download folder goes once the helper has copied the stage in it.
  const std::string cleanup = "--cleanup\n" + work + "\n";
  // The blank in the folder name shows that the path arrives as one argument, on one line of the
  // file.
  const std::string settings = Temp.Path() + sep() + "My Settings" + sep() + "velmora.ini";
  const struct {
    const char* Name;
    std::string SettingsFile;
    std::string Expected;
  } cases[] = {
      {"default settings file", "", common + cleanup},
      {"settings file of its own", settings, common + "--config\n" + settings + "\n" + cleanup},
  };
  writeHelper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Without this the wait below would end at once on the file left by the case before.
    fs::remove(argsFile);
    vltest::WriteFile(copy(), "an older copy");
    ASSERT_TRUE(TUpdate::LaunchUpdater(stageRoot, c.SettingsFile, Error)) << Error;
    EXPECT_EQ(Error, "");
    // LaunchUpdater returns without waiting for the helper, so its output turns up some time
    // later.
    ASSERT_TRUE(vltest::WaitFor([&] { return fs::exists(argsFile); }, 10000));
    EXPECT_EQ(vltest::ReadFile(argsFile), c.Expected);
    EXPECT_EQ(vltest::ReadFile(copy()), vltest::ReadFile(helper()));
  }
}

TEST_F(Launch, Failures) {
  // Must come before writeHelper, while no helper is installed.
  EXPECT_FALSE(TUpdate::LaunchUpdater("/s/", "", Error));
  EXPECT_EQ(Error, "The updater helper (vlupdater) is missing from this install.");

  writeHelper();
  // A copy that cannot be replaced.
  fs::create_directories(copy() + "/busy");
  EXPECT_FALSE(TUpdate::LaunchUpdater("/s/", "", Error));
  EXPECT_EQ(Error, "Could not prepare the updater helper.");
  fs::remove_all(copy());

#ifndef _WIN32
  // A helper that cannot run (the copy keeps its modes). Windows has no
  // such mode.
  fs::permissions(helper(), fs::perms(0644));
  EXPECT_FALSE(TUpdate::LaunchUpdater("/s/", "", Error));
  // rfind from position 0 tests for a prefix. The system's own reason follows it, so the message
  // is checked in two parts.
  EXPECT_EQ(Error.rfind("Could not start the updater: ", 0), 0u) << Error;
  EXPECT_NE(Error.find("Permission denied"), std::string::npos) << Error;
#endif
}

} // namespace
