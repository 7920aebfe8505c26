// POSIX side of TLockFile: flock() on an open file. The lock belongs to the
// open file description, so it ends with the last descriptor, that is with
// the process at the latest, and two descriptors of one process exclude each
// other as well.

#ifndef _WIN32

#include "platform/lockfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::runtime_error lockError(const std::string& path, int err) {
  return std::runtime_error("Cannot open lock file " + path + ": " + std::strerror(err));
}

int64_t readPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long long pid = std::strtoll(buf, &end, 10);
  return pid > 0 ? int64_t(pid) : 0;
}

} // namespace

bool TLockFile::TryLock() {
  if (Locked()) return true;
  Owner = 0;
  // A holder that unlocks removes the file; whoever opened the old file just
  // before may then lock a file that no longer has a name. Such a lock
  // guards nothing, so it is dropped and the path opened again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw lockError(FPath, errno);
    int rc;
    do
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) Owner = readPid(fd);
      ::close(fd);
      if (err == EWOULDBLOCK) return false;
      throw lockError(FPath, err);
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || ::stat(FPath.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(static_cast<long long>(::getpid())) + "\n";
    // The id is for people and for the refusal text; the lock itself does
    // not depend on it, so a failed write is no failure.
    if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, pid.data(), pid.size(), 0);
    Handle = fd;
    return true;
  }
  throw lockError(FPath, EAGAIN);
}

void TLockFile::Unlock() {
  if (!Locked()) return;
  // Removed while still held, so nobody locks the name in between.
  ::unlink(FPath.c_str());
  ::close(int(Handle));
  Handle = -1;
}

} // namespace platform

#endif
