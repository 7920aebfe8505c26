// This user's own folder for temporary files that other local users must not
// touch (the update's download, staging folder and helper copy): the shared
// /tmp lets anyone plant a link where we are about to write, or block a name.

#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

bool absolute(const std::string& p) {
  return !p.empty() && p[0] == '/';
}

// dir made when missing (mode 0700) and checked: a real folder, not a link,
// owned by us and closed to everyone else (tightened when it is ours but
// open). False when it cannot be made so.
bool ensurePrivateFolder(const std::string& dir, bool needExec) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  if (needExec) {
    // A helper copied here must be able to run: runtime folders are often
    // mounted noexec.
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0 || (vfs.f_flag & ST_NOEXEC) != 0) return false;
  }
  return true;
}

} // namespace

std::string PrivateTempDir(bool needExec) {
  std::string runtime = GetEnv("XDG_RUNTIME_DIR");
  while (runtime.size() > 1 && runtime.back() == '/')
    runtime.pop_back();
  if (absolute(runtime) && ensurePrivateFolder(runtime + "/velmora", needExec))
    return runtime + "/velmora";

  std::string cache = GetEnv("XDG_CACHE_HOME");
  if (!absolute(cache)) {
    const std::string home = GetEnv("HOME");
    if (!absolute(home))
      throw std::runtime_error("No private folder for temporary files: HOME is not set");
    cache = home + "/.cache";
  }
  while (cache.size() > 1 && cache.back() == '/')
    cache.pop_back();
  MakeDirectories(cache);
  const std::string dir = cache + "/velmora";
  if (!ensurePrivateFolder(dir, needExec))
    throw std::runtime_error("The folder " + dir +
                             " cannot be used for temporary files (not a folder of this user's "
                             "own, or programs cannot run there)");
  return dir;
}

void MakePrivateFolder(const std::string& path) {
  if (!ensurePrivateFolder(path, false))
    throw std::runtime_error("The folder " + path +
                             " cannot be used for temporary files (not a folder of this user's "
                             "own, or a link)");
}

bool IsOwnFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

namespace {

// Deeper than any folder this program makes and removes; a tree deeper than
// this is left (in part) rather than walked without end.
constexpr int kMaxTreeDepth = 64;

// name in the folder open as parent, removed through descriptors all the way
// down, so that no name on the way is looked up again and followed.
bool removeAt(int parent, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0;
  if (depth >= kMaxTreeDepth) return false;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    const std::string n = d->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  bool ok = true;
  for (const std::string& n : names)
    ok = removeAt(fd, n.c_str(), depth + 1) && ok;
  ::closedir(dir);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

} // namespace

bool RemoveTree(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  return removeAt(AT_FDCWD, path.c_str(), 0);
}

bool CreateNewFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

} // namespace platform
