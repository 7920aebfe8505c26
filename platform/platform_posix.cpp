// POSIX side of the platform layer.

#include "common/text.h"
#include "platform/platform.h"
#include "platform/posix_io.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // getenv() returns null for an unset variable, and building a string from null is undefined.
  // Unset and set-but-empty therefore look the same to callers.
  return v ? std::string(v) : std::string();
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  // A process can be started with an empty argument list; argv + 1 would then lie past argv +
  // argc, an inverted range.
  if (argc < 1 || !argv) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void ShowCommandLineText(const std::string& text, bool error) {
  std::FILE* to = error ? stderr : stdout;
  std::fputs(text.c_str(), to);
  // Output to a pipe or a file is buffered, so the text is pushed out here instead of waiting for
  // the program's end.
  std::fflush(to);
}

bool ReadInputLine(std::string& line) {
  // A last line without a line end still gives true, because getline fails only when it could
  // extract nothing at all.
  return bool(std::getline(std::cin, line));
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());
}

std::string SystemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so even a name cut to
  // fit stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::string HomeDir() {
  std::string home = GetEnv("HOME");
  if (home.empty()) {
    // getpwuid() hands back storage that the next lookup may overwrite, so the folder is copied at
    // once.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) home = "/tmp";
  // "/home/u//" becomes "/home/u", while a lone "/" is kept by the size test.
  while (home.size() > 1 && home.back() == '/')
    home.pop_back();
  return home;
}

std::string LocalAppDataDir() {
  std::string dir = GetEnv("XDG_DATA_HOME");
  // The XDG rules say a relative value is to be ignored.
  if (dir.empty() || dir[0] != '/') dir = HomeDir() + "/.local/share";
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

void NoteInstalledVersion(const std::string&, const std::string&) {}

std::string KeyStoreDir() {
  std::string dir = GetEnv("XDG_CONFIG_HOME");
  if (dir.empty() || dir[0] != '/') dir = HomeDir() + "/.config";
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir + "/velmora-keys";
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(std::filesystem::path(path), ec);
  // Making a path absolute can fail when the current folder cannot be determined; the path then
  // comes back as given.
  if (ec) return path;
  // Purely textual: "/a/x/../b" becomes "/a/b" without looking at the disk, even when x is a link
  // that leads elsewhere.
  return p.lexically_normal().string();
}

char PathSeparator() {
  return '/';
}

bool SamePathText(const std::string& a, const std::string& b) {
  return a == b;
}

std::string NameClashKey(const std::string& path) {
  return path;
}

const char* NameUnfitHere(const std::string&) {
  // The two bytes a POSIX name cannot hold, slash and NUL, are already ruled out by the caller's
  // side of the contract, so no character is left to refuse.
  return nullptr;
}

std::string ProgramFileName(const std::string& stem) {
  return stem;
}

bool KeepsPermissionBits() {
  return true;
}

bool CertificatesInSystemStore() {
  return false;
}

std::string DesktopDownloadDir(const std::string& home) {
  // XDG_DOWNLOAD_DIR="$HOME/..." or an absolute path in
  // $XDG_CONFIG_HOME/user-dirs.dirs.
  std::string config = GetEnv("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  const std::string key = "XDG_DOWNLOAD_DIR=\"";
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 tests only the start of the line, so lines that begin with "#" or with
    // another key are passed over.
    if (line.rfind(key, 0) != 0) continue;
    const size_t end = line.find('"', key.size());
    if (end == std::string::npos) return {};
    std::string value = line.substr(key.size(), end - key.size());
    // With home "/home/u", "$HOME/Downloads" becomes "/home/u/Downloads" and a bare "$HOME" (5
    // characters) becomes home itself. "$HOMEX/y" is not expanded and then fails the test for a
    // leading slash.
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
      value = home + value.substr(5);
    // The first line with the key decides: an unusable value gives an empty result, and later
    // lines are not tried.
    return !value.empty() && value[0] == '/' ? value : std::string();
  }
  return {};
}

bool HasGraphicalSession() {
#ifdef __APPLE__
  return true;
#else
  return !GetEnv("DISPLAY").empty() || !GetEnv("WAYLAND_DISPLAY").empty() ||
         !GetEnv("QT_QPA_PLATFORM").empty();
#endif
}

const char* PackageSystem() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#else
  // No packages are built for this platform: newer releases are then
  // offered for manual reinstallation only.
  return "unsupported";
#endif
}

std::tm UtcCalendar(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// ---- files -----------------------------------------------------------------

static std::runtime_error fileError(const std::string& what, const std::string& path, int err) {
  // The error number is passed in, not read from errno here, so that a caller can save it before a
  // close() or supply one of its own, as MakeDirectories does with ENOTDIR.
  return std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  if (ec) throw std::runtime_error("Cannot create folder " + path + ": " + ec.message());
  // The outcome is judged by what is there afterwards: a path that is not a folder is an error
  // even if the library reported none.
  if (!DirectoryExists(path)) throw fileError("Cannot create folder", path, ENOTDIR);
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  data.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is an ordinary answer. Anything else, such as missing rights, throws, so
    // that an unreadable file never passes for an absent one.
    if (errno == ENOENT) return false;
    throw fileError("Cannot read", path, errno);
  }
  // Read straight into the string, sized once from the file's size; a file
  // that grows meanwhile, or one whose size is not known (a pipe), grows it.
  struct stat st {};
  // This starting size serves pipes and also files that report size 0, as those under /proc do
  // although they have content.
  size_t want = 64 * 1024;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    want = size_t(st.st_size) + 1; // one more byte shows the end at once
  size_t got = 0;
  data.resize(want);
  for (;;) {
    // The buffer must never be full when read() is called: a request for 0 bytes returns 0 and
    // would pass for the end of the file. A file of 100 bytes gets a buffer of 101, so the second
    // read finds the end without any growth.
    if (got == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      data.clear();
      throw fileError("Cannot read", path, err);
    }
    got += size_t(n);
  }
  ::close(fd);
  data.resize(got);
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  // Follows links and accepts any kind of entry, folders included; OwnFileSize is the strict
  // variant.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_size);
}

int64_t OwnFileSize(const std::string& path) {
  struct stat st {};
  // lstat() looks at a link itself, so the regular-file test refuses it. The owner is compared
  // with the effective user, under whose id this process creates files.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return -1;
  return int64_t(st.st_size);
}

bool RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool RenameFile(const std::string& from, const std::string& to, bool replace) {
  const auto failed = [&](int err) {
    return std::runtime_error("Cannot rename " + from + " to " + to + ": " + std::strerror(err));
  };
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw failed(errno);
    return true;
  }
#ifdef RENAME_NOREPLACE
  // The kernel checks the target and renames in one step, so no other program can take the name in
  // between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL means that the file system does not know the flag, ENOSYS that the kernel lacks the
  // call. Both go on to the next method; other errors are final.
  if (errno != EINVAL && errno != ENOSYS) throw failed(errno);
#endif
  // A file system without an atomic no-replace rename: a hard link fails
  // when the name is taken, and only then is the old name dropped.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // These errors say that a link cannot be made here, not that the name is taken. With EXDEV the
  // rename below fails in turn and reports it.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV) throw failed(errno);
  // No hard links either (FAT and the like): check, then rename.
  if (EntryExists(to)) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw failed(errno);
  return true;
}

bool PathIdentity(const std::string& path, TFileIdentity& identity) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  identity.Volume = uint64_t(st.st_dev);
  identity.Index = uint64_t(st.st_ino);
  return true;
}

TFileStream::TFileStream(const std::string& path, TMode mode) : Path(path), Handle(-1) {
  // A path with a NUL byte would silently name a different file.
  if (path.find('\0') != std::string::npos) throw fileError("Cannot open", path, EINVAL);
  // O_EXCL alone already refuses a link at the path; O_NOFOLLOW says so twice.
  // fmReadOwn: O_NONBLOCK so that a pipe put at the path is refused below
  // instead of waiting for a writer; it changes nothing for a regular file.
  const int flags = mode == fmRead            ? O_RDONLY
                    : mode == fmReadOwn       ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK
                    : mode == fmCreate        ? O_WRONLY | O_CREAT | O_TRUNC
                    : mode == fmWriteExisting ? O_WRONLY | O_NOFOLLOW
                                              : O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  const bool opens = mode == fmRead || mode == fmReadOwn || mode == fmWriteExisting;
  // 0666 is narrowed by the process's umask, so a streamed file gets ordinary permissions, unlike
  // the 0600 of WriteFileAtomic and AppendToFile.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) throw fileError(opens ? "Cannot open" : "Cannot create", path, errno);
  if (opens) {
    struct stat st {};
    // The open descriptor is checked, not the path, so the answer concerns the very file that will
    // be used. fmRead refuses only folders, which open() accepts for reading although read() then
    // fails; pipes and devices pass.
    const bool ok = ::fstat(fd, &st) == 0 &&
                    (mode == fmRead      ? !S_ISDIR(st.st_mode)
                     : mode == fmReadOwn ? S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
                                         : S_ISREG(st.st_mode));
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    if (!ok) {
      ::close(fd);
      throw fileError("Cannot open", path, mode == fmRead ? EISDIR : EINVAL);
    }
  }
  Handle = fd;
}

TFileStream::~TFileStream() {
  // A failed close goes unnoticed here because a destructor must not throw; writers that need to
  // know call Close() first.
  if (Handle >= 0) ::close(int(Handle));
}

size_t TFileStream::Read(void* buffer, size_t length) {
  for (;;) {
    ssize_t n = ::read(int(Handle), buffer, length);
    // May be fewer bytes than asked for even before the end of the file; only 0 means the end.
    if (n >= 0) return size_t(n);
    if (errno != EINTR) throw fileError("Cannot read", Path, errno);
  }
}

void TFileStream::Write(const void* data, size_t length) {
  if (const int err = posix::writeAll(int(Handle), data, length))
    throw fileError("Cannot write", Path, err);
}

void TFileStream::Seek(int64_t position) {
  if (::lseek(int(Handle), off_t(position), SEEK_SET) < 0)
    throw fileError("Cannot read", Path, errno);
}

void TFileStream::Close() {
  if (Handle < 0) return;
  const int fd = int(Handle);
  // Cleared before closing, so that the destructor does not close the same number again after a
  // throw, when it may already belong to another file.
  Handle = -1;
  // EINTR is neither retried nor reported: on Linux the descriptor is already released by then.
  if (::close(fd) != 0 && errno != EINTR) throw fileError("Cannot write", Path, errno);
}

TFileIdentity TFileStream::Identity() const {
  struct stat st {};
  if (Handle < 0 || ::fstat(int(Handle), &st) != 0)
    throw fileError("Cannot read", Path, Handle < 0 ? EBADF : errno);
  return TFileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

namespace posix {

// Returns 0 or the error number instead of throwing, so that WriteFileAtomic can still remove its
// temporary file and each caller words its own message.
int writeAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write() may take only part: if it accepts 4 of 10 bytes, the next round sends the remaining
    // 6 from there.
    p += n;
    length -= size_t(n);
  }
  return 0;
}

} // namespace posix

void WriteFileAtomic(const std::string& path, const std::string& data) {
  const size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".". Needed only for the folder flush at the
  // end; the temporary name is built from path itself, which keeps both names in one folder as
  // rename() requires.
  const std::string dir =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);

  mode_t mode = 0600;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;

  unsigned char rnd[6];
  RandomBytes(rnd, sizeof rnd);
  std::string tmp = path + ".tmp-";
  // Six bytes make the 12 digits after ".tmp-" that RemoveStaleTempFiles looks for; with another
  // length or suffix, leftovers would no longer be recognised.
  tmp += BytesToHex(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));

  // O_EXCL makes a name that already exists an error instead of overwriting it, and 0600 keeps the
  // content private while it is being written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw fileError("Cannot write", path, errno);
  // From here err keeps the first failure: later steps are skipped once it is set, but the close
  // always runs.
  int err = posix::writeAll(fd, data.data(), data.size());
  // Set before the rename, so the file never appears under its final name with the wrong
  // permissions. fchmod() is not narrowed by the umask.
  if (!err && ::fchmod(fd, mode) != 0) err = errno;
  // Without the flush a crash soon after the rename can leave an empty file
  // under the old name on some file systems.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    throw fileError("Cannot write", path, err);
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void AppendToFile(const std::string& path, const std::string& data) {
  if (path.find('\0') != std::string::npos) throw fileError("Cannot write", path, EINVAL);
  // O_APPEND moves every write to the end, also past what another copy of the
  // program appended in between.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw fileError("Cannot write", path, errno);
  int err = posix::writeAll(fd, data.data(), data.size());
  if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
  // Unlike in WriteFileAtomic nothing is undone: bytes appended before the failure stay in the
  // file.
  if (err) throw fileError("Cannot write", path, err);
}

int64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Fractions of a millisecond are cut off: 5 s and 250999999 ns give 5250.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // getrandom() may deliver less than asked for when the request is large, hence the loop. With
    // flags 0 it waits until the kernel's generator is ready, which can matter early during boot.
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("No random numbers available");
    }
    p += n;
    len -= size_t(n);
  }
}

// ---- threads ---------------------------------------------------------------

struct TNativeThread::TState {
  pthread_t Handle{};
  std::function<void()> Body;
};

static void* threadTrampoline(void* arg) {
  // The body may free the TNativeThread that started it (self-freeing
  // threads), so it runs from its own copy.
  std::function<void()> body = std::move(*static_cast<std::function<void()>*>(arg));
  // Start gives this object away once pthread_create succeeds and frees it itself only when
  // creation fails.
  delete static_cast<std::function<void()>*>(arg);
  body();
  return nullptr;
}

TNativeThread::~TNativeThread() {
  // A thread still joinable here was neither joined nor detached: let it go
  // rather than terminate the program.
  if (State) Detach();
}

void TNativeThread::Start(std::function<void()> body, size_t stackSize) {
  // Join and Detach both reset State, so the object can be started again after either.
  if (State) throw std::runtime_error("Thread already started");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // pthread_attr_setstacksize() rejects sizes below PTHREAD_STACK_MIN, so a smaller request is
  // raised to it.
  pthread_attr_setstacksize(&attr, stackSize < size_t(PTHREAD_STACK_MIN) ? size_t(PTHREAD_STACK_MIN)
                                                                         : stackSize);
  auto* arg = new std::function<void()>(std::move(body));
  auto* st = new TState;
  int rc = pthread_create(&st->Handle, &attr, threadTrampoline, arg);
  pthread_attr_destroy(&attr);
  // The pthread functions return the error number and do not set errno, so rc goes into the
  // message.
  if (rc != 0) {
    delete arg;
    delete st;
    throw std::runtime_error(std::string("Cannot create thread: ") + std::strerror(rc));
  }
  State = st;
}

void TNativeThread::Join() {
  if (!State) return;
  pthread_join(State->Handle, nullptr);
  delete State;
  State = nullptr;
}

void TNativeThread::Detach() {
  if (!State) return;
  pthread_detach(State->Handle);
  // The running thread holds its own copy of the body and never touches TState, so this can be
  // freed while it still runs.
  delete State;
  State = nullptr;
}

bool HasNetworkAddress() {
  ifaddrs* list = nullptr;
  // Cannot tell: taken as connected, so that nothing is hidden by mistake.
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  for (const ifaddrs* a = list; a && !found; a = a->ifa_next)
    found = a->ifa_addr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) &&
            (a->ifa_flags & IFF_RUNNING) && !(a->ifa_flags & IFF_LOOPBACK);
  ::freeifaddrs(list);
  return found;
}

} // namespace platform
