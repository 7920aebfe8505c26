// What the lock file and the clean-up of temporary files share on every
// system; TryLock and Unlock live in lockfile_posix.cpp and lockfile_win.cpp.

#include "platform/lockfile.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

namespace platform {

TLockFile::TLockFile(std::string path) : FPath(std::move(path)) {}

TLockFile::~TLockFile() {
  Unlock();
}

namespace {

// "<name>.tmp-" and exactly the 12 lowercase hexadecimal digits that
// WriteFileAtomic appends, so that no file of the user's is ever taken for one.
bool isAtomicTemp(const std::string& name) {
  constexpr size_t digits = 12;
  static const std::string mark = ".tmp-";
  if (name.size() <= mark.size() + digits) return false;
  const size_t at = name.size() - digits - mark.size();
  if (name.compare(at, mark.size(), mark) != 0) return false;
  for (size_t i = name.size() - digits; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

} // namespace

int RemoveStaleTempFiles(const std::string& dir, int maxAgeSeconds) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string folder = dir.empty() ? std::string(".") : dir;
  // Paths are UTF-8 above the platform layer, also where the system's own
  // narrow strings are not (Windows).
  fs::directory_iterator it(fs::path(std::u8string(folder.begin(), folder.end())), ec);
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    const std::u8string name = e.path().filename().u8string();
    if (!isAtomicTemp(std::string(name.begin(), name.end()))) continue;
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    const auto changed = e.last_write_time(ec);
    if (ec || now - changed < std::chrono::seconds(maxAgeSeconds)) continue;
    if (fs::remove(e.path(), ec)) ++removed;
  }
  return removed;
}

} // namespace platform
