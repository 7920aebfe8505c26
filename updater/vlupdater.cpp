// vlupdater: copies a staged update over the installation once the program
// has ended, and starts the program again.
//
// The program copies this helper to the temporary folder and starts it with
//   --pid <id> --src <stage root> --dest <program folder>
//   --relaunch <program folder>/<exe> --log <temporary folder>/vlupdater.log
//   [--config <settings file>] [--cleanup <download folder>]
// and then exits. With --config the program is started again as
// "<exe> --config=<settings file>", else with no arguments. With --cleanup
// the download folder that holds the stage (the package and its unpacked
// files) is removed once the copy is over. Files that had to be set aside
// as NAME.old are removed as soon as nothing holds them (for a few seconds
// after the start; else at the next update). The helper has
// no window and prints nothing; what it did is in the log, the copied files,
// the restarted program and its exit code:
//   0  every file was copied
//   1  at least one file failed
//   2  the arguments were unusable and nothing was changed
//
// It links nothing of the rest of Velmora on purpose: it replaces those
// libraries' files, so it must not depend on them, and it has to stay small
// enough to review in one sitting.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
// MinGW's C++ library defines NOMINMAX itself, and the build may pass both.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using NativeString = fs::path::string_type;

#ifdef _WIN32
constexpr fs::path::value_type Sep = L'\\';
bool isSep(wchar_t c) {
  return c == L'\\' || c == L'/';
}
#else
constexpr fs::path::value_type Sep = '/';
// A backslash is an ordinary character in a POSIX file name.
bool isSep(char c) {
  return c == '/';
}
#endif

// How long the program gets to end; it has been told to exit promptly, so
// this only matters when it hangs on the way out.
constexpr int WaitLimitMs = 90 * 1000;
constexpr int WaitStepMs = 200;
// Gives the system a moment to release the ended program's files.
constexpr int SettleMs = 400;
// A destination that refuses deletion gets one more chance after this.
constexpr int DeleteRetryMs = 500;
// Files set aside as NAME.old are tried again this long after the copy: the
// ended program's files, a virus scanner's look at them, are let go within
// seconds; what is still held after that goes at the next update.
constexpr int SetAsideLimitMs = 10 * 1000;

void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// An error carrying the system's own text for what went wrong.
class EUpdaterError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

#ifdef _WIN32
std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' '))
    w.pop_back();
  return utf8(fs::path(w));
}
[[noreturn]] void throwLastError() {
  throw EUpdaterError(systemText(GetLastError()));
}
#else
[[noreturn]] void throwErrno(int err) {
  throw EUpdaterError(std::strerror(err));
}
#endif

// ---- log -------------------------------------------------------------------

fs::path LogPath;

// Appends "yyyy-mm-dd hh:nn:ss  message" with a CR LF. The file is opened and
// closed for every line so that whatever happens next, the lines so far are
// on disk. A log that cannot be written is no reason to stop.
void logLine(const std::string& message) {
  if (LogPath.empty()) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::ofstream f(LogPath, std::ios::binary | std::ios::app);
  if (!f) return;
  f << stamp << "  " << message << "\r\n";
}

// ---- command line ----------------------------------------------------------

struct TOptions {
  NativeString Pid, Src, Dest, Relaunch, Log, Config, Cleanup;
};

// The NAME.old files this run had to leave behind, because something still
// held them when the new file took their name.
std::vector<fs::path> SetAside;

// The first argument equal to the option, up to the next-to-last, gives its
// value in the argument that follows; a trailing option has no value.
NativeString optionValue(const std::vector<NativeString>& args, const NativeString& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

NativeString withoutTrailingSeparators(NativeString s) {
  while (!s.empty() && isSep(s.back()))
    s.pop_back();
  return s;
}

// A decimal integer, or 0 when the text is anything else (also on overflow).
int parsePid(const std::string& s) {
  int value = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

// ---- waiting for the program to end ----------------------------------------

bool processRunning(int pid) {
  if (pid <= 0) return false;
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
#else
  // EPERM: it exists but belongs to someone else, so it still runs.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // An ended process that its parent has not reaped yet still answers kill();
  // it holds no files any more, so it counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (stat && std::getline(stat, line)) {
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) {
      const char state = line[close + 2];
      if (state == 'Z' || state == 'X') return false;
    }
  }
  return true;
#endif
}

void waitForProcess(int pid) {
  int waited = 0;
  bool running = processRunning(pid);
  while (running && waited < WaitLimitMs) {
    sleepMs(WaitStepMs);
    waited += WaitStepMs;
    running = processRunning(pid);
  }
  if (running)
    logLine("WARNING: pid " + std::to_string(pid) + " still running after " +
            std::to_string(WaitLimitMs / 1000) + "s - proceeding anyway");
  else
    logLine("pid " + std::to_string(pid) + " has exited");
}

// ---- copying one file ------------------------------------------------------

#ifdef _WIN32

class THandle {
public:
  explicit THandle(HANDLE h) : H(h) {}
  ~THandle() {
    if (H != INVALID_HANDLE_VALUE) CloseHandle(H);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return H; }

private:
  HANDLE H;
};

// Copies all of from into to (created or emptied). The source stays open to
// other readers and writers; the destination is never followed through a
// reparse point.
void copyContent(const fs::path& from, const fs::path& to) {
  THandle in(CreateFileW(from.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (in.Get() == INVALID_HANDLE_VALUE) throwLastError();
  // Sharing read and write: an indexer or virus scanner that has the file
  // open for reading must not make the in-place overwrite fail.
  THandle out(CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                          nullptr));
  if (out.Get() == INVALID_HANDLE_VALUE) throwLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(out.Get(), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    throw EUpdaterError("the destination is a link");
  if (!SetEndOfFile(out.Get())) throwLastError();
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.Get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      throwLastError();
    if (got == 0) break;
    DWORD put = 0;
    if (!WriteFile(out.Get(), buf.data(), got, &put, nullptr) || put != got) throwLastError();
  }
  if (!FlushFileBuffers(out.Get())) throwLastError();
}

bool deleteFile(const fs::path& p) {
  return DeleteFileW(p.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}
// Puts from in to's place in one step, replacing it; the old file is never
// deleted first. Fails while to is open (Windows' rename rules) or running.
bool replaceFile(const fs::path& from, const fs::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

#else

class TFd {
public:
  explicit TFd(int fd) : Fd(fd) {}
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return Fd; }
  int Release() {
    const int fd = Fd;
    Fd = -1;
    return fd;
  }

private:
  int Fd;
};

// Copies all of from into to (created or emptied). Neither end is followed
// through a symbolic link. The file keeps the source's permission bits, plus
// the execute bits the old file had: a package whose archive lost them must
// not leave an installation that cannot start.
void copyContent(const fs::path& from, const fs::path& to) {
  TFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.Get() < 0) throwErrno(errno);
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) throwErrno(errno);
  if (!S_ISREG(st.st_mode)) throw EUpdaterError("not a regular file");
  mode_t mode = st.st_mode & 0777;
  struct stat old {};
  if (::lstat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode |= old.st_mode & 0111;

  TFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.Get() < 0) throwErrno(errno);
  struct stat ost {};
  if (::fstat(out.Get(), &ost) != 0) throwErrno(errno);
  if (!S_ISREG(ost.st_mode)) throw EUpdaterError("not a regular file");
  if (::ftruncate(out.Get(), 0) != 0) throwErrno(errno);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in.Get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno);
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.Get(), buf.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        throwErrno(errno);
      }
      done += put;
    }
  }
  if (::fchmod(out.Get(), mode) != 0) throwErrno(errno);
  // The rename that follows must not publish a file whose data is not on disk.
  if (::fsync(out.Get()) != 0) throwErrno(errno);
  if (::close(out.Release()) != 0) throwErrno(errno);
}

bool deleteFile(const fs::path& p) {
  return ::unlink(p.c_str()) == 0 || errno == ENOENT;
}
// Replaces to (a link itself, never its target) in one step.
bool replaceFile(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

#endif

bool existsNoFollow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}
#ifdef _WIN32
bool isRegularNoFollow(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}
#endif

fs::path withSuffix(const fs::path& p, const char* suffix) {
  fs::path r = p;
  r += suffix;
  return r;
}

[[noreturn]] void throwLastFileError() {
#ifdef _WIN32
  throwLastError();
#else
  throwErrno(errno);
#endif
}

// Writes the new file beside the old one first and then puts it in place, so
// an interrupted copy never leaves a half-written program file. The old file
// is never deleted before the new one has its name: on Windows a delete of a
// file that someone holds open only marks it, and it vanishes when they close
// it, whatever happened in between.
//
// Where the old file cannot be replaced (a running program, or a file that
// another process holds open), it is first renamed aside to NAME.old, which
// goes at the next run. A file that cannot even be renamed is overwritten in
// place.
bool copyOneFile(const fs::path& src, const fs::path& dest) {
  const fs::path side = withSuffix(dest, ".new");
#ifdef _WIN32
  const fs::path old = withSuffix(dest, ".old");
#endif
  bool ok = false;
  try {
    // An earlier side file (or whatever took its name) goes first, so the
    // new one is created afresh and never written through a link.
    if (existsNoFollow(side) && !deleteFile(side)) throwLastFileError();
#ifdef _WIN32
    // What an earlier run had to set aside; still in use, it simply stays.
    if (existsNoFollow(old)) deleteFile(old);
#endif
    copyContent(src, side);
    if (replaceFile(side, dest)) {
      ok = true;
    } else {
#ifdef _WIN32
      sleepMs(DeleteRetryMs); // a scanner looking at the new file lets go soon
      if (replaceFile(side, dest)) {
        ok = true;
      } else if (isRegularNoFollow(dest) && !existsNoFollow(old) && replaceFile(dest, old)) {
        if (replaceFile(side, dest)) {
          ok = true;
          // Works once nobody has it open any more; tried again after the copy.
          if (!deleteFile(old)) SetAside.push_back(old);
        } else {
          replaceFile(old, dest); // put the old file back under its name
        }
      }
#endif
      if (!ok) {
        // The in-place copy's error is the one worth reporting: it was the
        // last way left.
        copyContent(side, dest);
        ok = true;
      }
    }
  } catch (const std::exception& e) {
    logLine("copy failed " + utf8(src) + " -> " + utf8(dest) + ": " + e.what());
    ok = false;
  }
  if (existsNoFollow(side)) deleteFile(side);
  return ok;
}

// ---- copying the tree ------------------------------------------------------

// Files that belong to the user and not to the release: the update state,
// the settings file of the default name and the conversation history kept in
// the program folder. A package that carries any of them must not overwrite
// them. Only the top level of the tree can match.
bool isProtected(const NativeString& relative) {
  std::string s = utf8(fs::path(relative));
  for (char& c : s) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s == "update.ini" || s == "velmora.ini" || s == "history" || s.rfind("history/", 0) == 0;
}

struct TCopyState {
  NativeString SrcRoot;  // with a trailing separator
  NativeString DestRoot; // with a trailing separator
  int32_t Copied = 0;
  int32_t Failed = 0;
};

void logCopyFailure(TCopyState& st, const fs::path& src, const fs::path& dest,
                    const std::string& why) {
  logLine("copy failed " + utf8(src) + " -> " + utf8(dest) + ": " + why);
  ++st.Failed;
}

// A folder inside the destination that we may write into: missing ones are
// created, an existing one must be a real folder and not a link that leads
// somewhere outside the installation.
bool prepareDestFolder(const fs::path& dir, std::string& why) {
  std::error_code ec;
  const fs::file_status s = fs::symlink_status(dir, ec);
  if (fs::is_symlink(s)) {
    why = "the destination folder is a symbolic link";
    return false;
  }
  if (fs::is_directory(s)) return true;
  fs::create_directories(dir, ec);
  if (ec) {
    why = ec.message();
    return false;
  }
  return true;
}

void copyTree(TCopyState& st, const NativeString& relative) {
  const fs::path folder = st.SrcRoot + relative;
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) {
    logCopyFailure(st, folder, fs::path(st.DestRoot + relative), ec.message());
    return;
  }
  // Listing order is up to the file system; a sorted order keeps logs of two
  // runs comparable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  for (const fs::directory_entry& entry : entries) {
    const NativeString name = entry.path().filename().native();
    const NativeString rel = relative.empty() ? name : relative + Sep + name;
    if (isProtected(rel)) continue;
    const fs::path src = st.SrcRoot + rel;
    const fs::path dest = st.DestRoot + rel;

    // Links are not followed: they could lead out of the stage and copy
    // whatever they point at into the installation.
    const fs::file_status s = entry.symlink_status(ec);
    if (ec) {
      logCopyFailure(st, src, dest, ec.message());
    } else if (fs::is_symlink(s)) {
      logCopyFailure(st, src, dest, "symbolic link not followed");
    } else if (fs::is_directory(s)) {
      std::string why;
      if (prepareDestFolder(dest, why))
        copyTree(st, rel);
      else
        logCopyFailure(st, src, dest, why);
    } else if (fs::is_regular_file(s)) {
      std::string why;
      bool ready = true;
      if (relative.empty()) {
        // The destination root is used as given, a link included.
        fs::create_directories(fs::path(st.DestRoot), ec);
        if (ec) why = ec.message();
        ready = !ec;
      } else {
        ready = prepareDestFolder(dest.parent_path(), why);
      }
      if (!ready)
        logCopyFailure(st, src, dest, why);
      else if (copyOneFile(src, dest))
        ++st.Copied;
      else
        ++st.Failed;
    } else {
      logCopyFailure(st, src, dest, "not a regular file");
    }
  }
}

// ---- starting the program again --------------------------------------------

#ifdef _WIN32
// One argument of a command line as the C runtime's parser reads it back:
// quoted, with the backslashes before a quote (and before the closing one)
// doubled and the quote escaped.
std::wstring quoteArgument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}
#endif

// Starts the program in its own folder, with args and a normal window, and
// does not wait for it. No shell is involved.
void relaunch(const fs::path& program, const std::vector<NativeString>& args) {
  std::error_code ec;
  fs::path exe = fs::absolute(program, ec);
  if (ec) exe = program;
  const fs::path dir = exe.parent_path();
#ifdef _WIN32
  // The program name is read up to the next quote, without escapes.
  std::wstring cmd = L"\"" + exe.native() + L"\"";
  for (const std::wstring& a : args)
    cmd += L" " + quoteArgument(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOWNORMAL; // this helper itself was started hidden
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    throwLastError();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
#else
  // The child tells us through this pipe why exec failed; a pipe closed by a
  // successful exec says nothing.
  int fds[2];
  if (::pipe(fds) != 0) throwErrno(errno);
  TFd rd(fds[0]), wr(fds[1]);
  if (::fcntl(rd.Get(), F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(wr.Get(), F_SETFD, FD_CLOEXEC) != 0)
    throwErrno(errno);
  const std::string path = exe.string();
  const std::string cwd = dir.string();
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throwErrno(errno);
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid(); // its own session: it outlives this helper and its terminal
    int err = 0;
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
      err = errno;
    else {
      ::execv(path.c_str(), argv.data());
      err = errno;
    }
    while (::write(wr.Get(), &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(wr.Release());
  int err = 0;
  ssize_t got;
  while ((got = ::read(rd.Get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    throwErrno(err);
  }
#endif
}

// Removes the files set aside as soon as nothing holds them, for up to
// SetAsideLimitMs; those still in use then stay for the next update.
void removeSetAside() {
  int waited = 0;
  while (!SetAside.empty()) {
    std::erase_if(SetAside, [](const fs::path& p) { return deleteFile(p); });
    if (SetAside.empty() || waited >= SetAsideLimitMs) break;
    sleepMs(DeleteRetryMs);
    waited += DeleteRetryMs;
  }
  for (const fs::path& p : SetAside)
    logLine("still in use, left for the next update: " + utf8(p));
}

// The program's download folder (the package and the stage in it), once the
// copy is over: the stage has nothing more to give, whether every file made
// it or not. Only a folder that holds the stage is removed, so that a wrong
// argument cannot take anything else with it.
void removeWorkFolder(const NativeString& work, const NativeString& src) {
  if (work.empty()) return;
  std::error_code ec;
  const fs::path w = fs::weakly_canonical(fs::path(work), ec);
  const fs::path s = ec ? fs::path() : fs::weakly_canonical(fs::path(src), ec);
  const auto [end, _] = std::mismatch(w.begin(), w.end(), s.begin(), s.end());
  if (ec || w.empty() || end != w.end() || w == s) {
    logLine("not removed (does not hold the stage): " + utf8(fs::path(work)));
    return;
  }
  fs::remove_all(w, ec);
  logLine(ec ? "could not remove " + utf8(w) + ": " + ec.message() : "removed " + utf8(w));
}

int run(const std::vector<NativeString>& args) {
  TOptions o;
  o.Pid = optionValue(args, fs::path("--pid").native());
  o.Src = withoutTrailingSeparators(optionValue(args, fs::path("--src").native()));
  o.Dest = withoutTrailingSeparators(optionValue(args, fs::path("--dest").native()));
  o.Relaunch = optionValue(args, fs::path("--relaunch").native());
  o.Log = optionValue(args, fs::path("--log").native());
  o.Config = optionValue(args, fs::path("--config").native());
  o.Cleanup = withoutTrailingSeparators(optionValue(args, fs::path("--cleanup").native()));
  LogPath = fs::path(o.Log);
  const int pid = parsePid(utf8(fs::path(o.Pid)));

  logLine("vlupdater start: pid=" + std::to_string(pid) + " src=" + utf8(fs::path(o.Src)) +
          " dest=" + utf8(fs::path(o.Dest)));
  std::error_code ec;
  if (o.Src.empty() || o.Dest.empty() || !fs::is_directory(fs::path(o.Src), ec)) {
    logLine("bad arguments - aborting, nothing changed");
    return 2;
  }

  waitForProcess(pid);
  sleepMs(SettleMs);

  TCopyState st;
  st.SrcRoot = o.Src + Sep;
  st.DestRoot = o.Dest + Sep;
  copyTree(st, NativeString());
  logLine("copied " + std::to_string(st.Copied) + " file(s), " + std::to_string(st.Failed) +
          " failure(s)");
  removeWorkFolder(o.Cleanup, o.Src);

  if (!o.Relaunch.empty()) {
    const fs::path target(o.Relaunch);
    if (fs::exists(target, ec)) {
      std::vector<NativeString> programArgs;
      if (!o.Config.empty()) programArgs.push_back(fs::path("--config=").native() + o.Config);
      logLine("relaunching " + utf8(target) +
              (o.Config.empty() ? "" : " --config=" + utf8(fs::path(o.Config))));
      try {
        relaunch(target, programArgs);
      } catch (const std::exception& e) {
        logLine(std::string("relaunch failed: ") + e.what());
      }
    } else {
      logLine("relaunch target not found: " + utf8(target));
    }
  }
  // After the start: the program comes back without waiting for this.
  removeSetAside();
  logLine("vlupdater done");
  return st.Failed > 0 ? 1 : 0;
}

int guardedRun(const std::vector<NativeString>& args) {
  try {
    return run(args);
  } catch (const std::exception& e) {
    // Only running out of memory gets here; the files copied so far stay.
    logLine(std::string("vlupdater failed: ") + e.what());
    return 1;
  }
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<NativeString> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return guardedRun(args);
}
#else
int main(int argc, char** argv) {
  std::vector<NativeString> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return guardedRun(args);
}
#endif
