// Package download, staging and the hand-over to the updater helper.

#include "update/vlupdate.h"

#include "archive/zipentry.h"
#include "common/text.h"
#include "platform/platform.h"
#include "platform/zipapi.h"
#include "update/signature.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Paths are UTF-8 everywhere in the program; std::filesystem takes and gives
// the local code page on Windows unless told otherwise.
fs::path u8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}
std::string u8s(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

const std::string kHelperName = platform::ProgramFileName("vlupdater");
const std::string kDefaultExeName = platform::ProgramFileName("velmora");

class EExtractError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::string withoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == platform::PathSeparator()))
    path.pop_back();
  return path;
}

struct TZipClose {
  void operator()(zip_t* z) const { vlzip::Api().discard(z); }
};
struct TZipFileClose {
  void operator()(zip_file_t* f) const { vlzip::Api().fclose(f); }
};

void extractAll(const std::string& zipPath, const std::string& stage) {
  try {
    vlzip::Api(); // libzip is loaded here, the first time a package is opened
  } catch (const std::exception& e) {
    throw EExtractError(e.what());
  }
  int err = 0;
  std::unique_ptr<zip_t, TZipClose> za(
      vlzip::Api().open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    throw EExtractError(ZipErrorText(err));
  }
  const zip_int64_t count = vlzip::Api().get_num_entries(za.get(), 0);
  if (count < 0) throw EExtractError(vlzip::Api().strerror(za.get()));

  // Every entry is checked before the first byte is written, so a hostile
  // archive leaves an empty stage folder behind.
  std::vector<TZipEntry> entries;
  entries.reserve(size_t(count));
  for (zip_int64_t i = 0; i < count; ++i)
    entries.push_back(CheckZipEntry(za.get(), zip_uint64_t(i), "package"));

  const fs::path root = u8(stage);
  std::vector<char> buf(1 << 16);
  for (const TZipEntry& e : entries) {
    fs::path target = root;
    for (const auto& p : e.Parts)
      target /= u8(p);
    std::error_code ec;
    if (e.IsDir) {
      fs::create_directories(target, ec);
      if (ec) throw EExtractError("Cannot create folder " + u8s(target) + ": " + ec.message());
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec)
      throw EExtractError("Cannot create folder " + u8s(target.parent_path()) + ": " +
                          ec.message());
    std::unique_ptr<zip_file_t, TZipFileClose> zf(vlzip::Api().fopen_index(za.get(), e.Index, 0));
    if (!zf) throw EExtractError(vlzip::Api().strerror(za.get()));
    {
      platform::TFileStream out(u8s(target), platform::TFileStream::fmCreate);
      for (;;) {
        // libzip checks the entry's CRC when it reaches the end.
        const zip_int64_t n = vlzip::Api().fread(zf.get(), buf.data(), buf.size());
        if (n < 0) throw EExtractError(vlzip::Api().file_strerror(zf.get()));
        if (n == 0) break;
        out.Write(buf.data(), size_t(n));
      }
      out.Close();
    }
    if (e.Mode != 0 && platform::KeepsPermissionBits()) {
      // Keep the executable bits, never write access for others.
      fs::permissions(
          target, fs::perms(e.Mode & 0755) | fs::perms::owner_read | fs::perms::owner_write, ec);
    }
  }
}

// The working folder lies in the temporary folder, which on POSIX others can
// write to as well: a symbolic link planted there is removed, never followed,
// and a folder that is not ours (chmod fails) stops the attempt.
void prepareWorkFolder(const std::string& work) {
  std::error_code ec;
  const auto st = fs::symlink_status(u8(work), ec);
  if (!ec && fs::is_symlink(st)) fs::remove(u8(work), ec);
  TUpdate::DeleteTreeContents(work);
  platform::MakeDirectories(work);
  if (platform::KeepsPermissionBits())
    fs::permissions(u8(work), fs::perms::owner_all, fs::perm_options::replace);
}

} // namespace

std::string TUpdate::WorkFolder() {
  return platform::PrivateTempDir() + platform::PathSeparator() + "velmora-update";
}

void TUpdate::RemoveTree(const std::string& folder) {
  std::error_code ec;
  // remove_all removes a link, never what it points at.
  fs::remove_all(u8(folder), ec);
}

bool TUpdate::RemoveStaleWorkFolder(int64_t maxAgeSeconds) {
  try {
    const std::string work = WorkFolder();
    std::error_code ec;
    const fs::path root = u8(work);
    if (!fs::exists(fs::symlink_status(root, ec))) return false;
    // The newest change of a file in it: a download in progress keeps
    // writing, a stage waits only moments for the helper. The folder's own
    // time counts only while it holds no file (a download about to start).
    auto newest = fs::file_time_type::min();
    bool anyFile = false;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2)) continue;
      anyFile = true;
      const auto t = fs::last_write_time(it->path(), e2);
      if (!e2 && t > newest) newest = t;
    }
    if (!anyFile) newest = fs::last_write_time(root, ec);
    if (fs::file_time_type::clock::now() - newest < std::chrono::seconds(maxAgeSeconds))
      return false;
    RemoveTree(work);
    return !fs::exists(fs::symlink_status(root, ec));
  } catch (const std::exception&) {
    // No temporary folder: nothing to clean.
    return false;
  }
}

std::string TUpdate::ExeName() {
  const std::string exe = platform::ExecutablePath();
  const size_t cut = exe.find_last_of(platform::PathSeparator() == '/' ? "/" : "\\/");
  const std::string name = cut == std::string::npos ? exe : exe.substr(cut + 1);
  return name.empty() ? std::string(kDefaultExeName) : name;
}

void TUpdate::DeleteTreeContents(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(u8(folder), ec))) return;
  for (const auto& entry : fs::directory_iterator(u8(folder))) {
    // remove_all does not follow symbolic links; it removes the link.
    fs::remove_all(entry.path());
  }
}

std::string TUpdate::SingleSubfolder(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(u8(folder), ec), end;
  if (ec || it == end) return folder;
  const fs::path only = it->path();
  const bool isDir = fs::is_directory(fs::symlink_status(only, ec));
  if (++it != end || !isDir) return folder;
  return u8s(only);
}

bool TUpdate::FolderWritable(const std::string& folder) {
  std::string probe = folder;
  if (!probe.empty() && probe.back() != platform::PathSeparator() && probe.back() != '/')
    probe += platform::PathSeparator();
  probe += ".vlupdate-write-" + std::to_string(platform::CurrentProcessId());
  platform::RemoveFile(probe);
  if (!platform::CreateNewFile(probe)) return false;
  platform::RemoveFile(probe);
  return true;
}

int64_t TUpdate::FileSizeOf(const std::string& path) {
  return platform::FileSize(path);
}

bool TUpdate::CopyFileTo(const std::string& source, const std::string& destination) {
  try {
    std::error_code ec;
    // Remove first and create anew: a symbolic link left at the destination
    // is replaced instead of written through.
    if (fs::exists(fs::symlink_status(u8(destination), ec))) {
      if (!fs::remove(u8(destination), ec) || ec) return false;
    }
    return fs::copy_file(u8(source), u8(destination), fs::copy_options::none, ec) && !ec;
  } catch (...) {
    return false;
  }
}

void TUpdate::DownloadAndStage(const TUpdateInfo& info,
                               const std::function<void(const std::string&)>& progress,
                               std::string& stageRoot, std::string& error, const TIdleFn& idle) {
  stageRoot.clear();
  error.clear();
  const char sep = platform::PathSeparator();
  auto report = [&](const std::string& text) {
    if (progress) progress(text);
  };
  try {
    // The helper copies as the user who runs this program: when that user
    // cannot write the program folder, the hand-over would copy nothing and
    // the program would come back unchanged.
    const std::string appDir = AppDir();
    if (!TUpdate::FolderWritable(appDir)) {
      error = "The program folder " + withoutTrailingSeparator(appDir) +
              " cannot be written; install the update as the user who owns it.";
      return;
    }
    const std::string work = WorkFolder();
    const std::string package = work + sep + "package.zip";
    const std::string stage = work + sep + "stage";
    prepareWorkFolder(work);
    // A download or a stage that is not handed over leaves nothing behind;
    // a handed-over one is removed by the helper once it has copied it.
    struct TRemoveUnlessStaged {
      const std::string& Work;
      const std::string& Root;
      ~TRemoveUnlessStaged() {
        if (Root.empty()) TUpdate::RemoveTree(Work);
      }
    } removeUnlessStaged{work, stageRoot};
    platform::MakeDirectories(stage);

    report("Downloading update " + info.Version + "...");
    if (!CurlDownload(info.Url, package, 900, info.Size > 0 ? info.Size : MaxUnsizedPackageBytes,
                      idle)) {
      error = "Download failed (check your internet connection).";
      return;
    }

    report("Verifying...");
    if (info.Size > 0 && FileSizeOf(package) != info.Size) {
      error = "The downloaded file size does not match the manifest.";
      return;
    }
    if (AsciiLower(FileSha256Hex(package)) != info.Sha256) {
      error = "The downloaded file failed its checksum - not applying.";
      return;
    }

    report("Extracting...");
    try {
      extractAll(package, stage);
    } catch (const std::exception& e) {
      error = std::string("Could not extract the update: ") + e.what();
      return;
    }

    std::string root = SingleSubfolder(stage);
    if (!platform::FileExists(root + sep + ExeName())) {
      error = "The update package does not contain " + ExeName() + ".";
      return;
    }
    stageRoot = root + sep;
  } catch (const std::exception& e) {
    // The working folder could not be prepared, or the package not read for
    // its digest: the system's own text.
    stageRoot.clear();
    error = e.what();
  }
}

bool TUpdate::LaunchUpdater(const std::string& stageRoot, const std::string& settingsFile,
                            std::string& error) {
  error.clear();
#ifdef VL_DISTRIBUTION_BUILD
  (void)stageRoot;
  (void)settingsFile;
  error = "This copy was installed by the system's package manager, which also updates it.";
  return false;
#endif
  const char sep = platform::PathSeparator();
  const std::string appDir = AppDir();
  const std::string helper = appDir + kHelperName;
  if (!platform::FileExists(helper)) {
    error = "The updater helper (vlupdater) is missing from this install.";
    return false;
  }
  // The helper runs from a copy, so that its own file in the program folder
  // can be replaced like any other; the copy lies in the user's private
  // folder (where nobody else can swap it) on a file system that lets it run.
  std::string temp;
  try {
    temp = platform::PrivateTempDir(true) + sep;
  } catch (const std::exception& e) {
    error = std::string("Could not prepare the updater helper: ") + e.what();
    return false;
  }
  const std::string copy = temp + kHelperName;
  if (!CopyFileTo(helper, copy)) {
    error = "Could not prepare the updater helper.";
    return false;
  }
  try {
    std::vector<std::string> args = {"--pid",      std::to_string(platform::CurrentProcessId()),
                                     "--src",      withoutTrailingSeparator(stageRoot),
                                     "--dest",     withoutTrailingSeparator(appDir),
                                     "--relaunch", appDir + ExeName(),
                                     "--log",      temp + "vlupdater.log"};
    // Without it the program would come back on the default settings file.
    if (!settingsFile.empty()) args.insert(args.end(), {"--config", settingsFile});
    // The package and the stage go once the helper has copied them.
    if (const std::string work = WorkFolder();
        stageRoot.compare(0, work.size() + 1, work + sep) == 0)
      args.insert(args.end(), {"--cleanup", work});
    platform::StartDetachedProcess(copy, args);
  } catch (const std::exception& e) {
    error = std::string("Could not start the updater: ") + e.what();
    return false;
  }
  return true;
}
