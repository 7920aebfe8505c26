// Folder listing on POSIX: what each name is, links not followed.

#include "platform/platform.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::vector<TFolderEntry> ListFolder(const std::string& path) {
  const auto failed = [&](int err) {
    return std::runtime_error("Cannot read the folder " + path + ": " + std::strerror(err));
  };
  // O_NOFOLLOW: the folder itself may not be a link either.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw failed(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    throw failed(err);
  }
  std::vector<TFolderEntry> list;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) throw failed(err);
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the folder was read: not part of it any more.
      if (errno == ENOENT) continue;
      const int err = errno;
      ::closedir(dir);
      throw failed(err);
    }
    TFolderEntry e;
    e.Name = name;
    if (S_ISREG(st.st_mode)) {
      e.Kind = TFolderEntry::feFile;
      e.Size = int64_t(st.st_size);
      e.Executable = (st.st_mode & 0111) != 0;
    } else if (S_ISDIR(st.st_mode)) {
      e.Kind = TFolderEntry::feFolder;
    } else if (S_ISLNK(st.st_mode)) {
      e.Kind = TFolderEntry::feLink;
    }
    list.push_back(std::move(e));
  }
  return list;
}

} // namespace platform
