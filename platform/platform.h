#pragma once
// The one place that knows the operating system. Everything above this layer
// talks to these functions instead of POSIX or Win32 directly.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// ---- environment and names -------------------------------------------------

// Value of an environment variable; empty when it is unset.
std::string GetEnv(const std::string& name);
// For tests and tools: set or remove a variable of this process.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The name the operating system gives this computer; empty when unknown.
std::string SystemHostName();

// The program's arguments after its name, as UTF-8. On Windows main's argv
// is in the ANSI code page, which cannot hold every file name, so they are
// read again from the UTF-16 command line; elsewhere argv as it is.
std::vector<std::string> Utf8Arguments(int argc, char** argv);
// Text for the user from a command line's answer (--help, --version, a usage
// error), for a program that may have no console of its own: velmora.exe is
// a Windows GUI program, which Windows starts without one. There it goes to
// the standard output (error: standard error) when that was redirected to a
// file or a pipe, else to the console of the program that started it (the
// Command Prompt, PowerShell), else into a message box. Elsewhere to the
// standard output or error.
void ShowCommandLineText(const std::string& text, bool error);
// One line of standard input without its line end, as UTF-8; false at the
// end of input. A Windows console is read in UTF-16 (its code page cannot
// hold every letter); a pipe or a file passes its bytes unchanged.
bool ReadInputLine(std::string& line);

// ---- folders ---------------------------------------------------------------

// Per-user folder for application data: %LOCALAPPDATA% on Windows,
// $XDG_DATA_HOME (or ~/.local/share) elsewhere. No trailing separator.
std::string LocalAppDataDir();
// The user's profile (home) folder, no trailing separator.
std::string HomeDir();
// Per-user folder for secrets that must not sit beside the settings file:
// $XDG_CONFIG_HOME/velmora-keys (or ~/.config/velmora-keys) on POSIX.
std::string KeyStoreDir();
// Windows: when the installer's Apps & features entry of the current user
// (HKCU ...\Uninstall\Velmora) names appDir as its folder, its
// DisplayVersion becomes version, so that the entry follows the program's
// own updates. Nothing happens for another folder (a zip copy, an install
// elsewhere), for an all-users entry (which only an administrator may
// change) and on other systems. Never throws.
void NoteInstalledVersion(const std::string& appDir, const std::string& version);
// Path made absolute against the current directory.
std::string AbsolutePath(const std::string& path);
char PathSeparator();
// True when the two paths are the same text as this system compares paths:
// byte by byte on POSIX; on Windows without regard to ASCII case, with "/"
// the same as "\\".
bool SamePathText(const std::string& a, const std::string& b);
// The key under which two names clash in one folder: Windows compares names
// without regard to case, POSIX systems byte by byte.
std::string NameClashKey(const std::string& path);
// Why this system cannot hold a file or folder named part (one element of a
// path, already free of control characters, slashes, backslashes and
// colons), or null when it can. On Windows: any of <>"|?*, a trailing dot or
// space, and the device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any
// extension).
const char* NameUnfitHere(const std::string& part);
// The file name of the program called stem: "curl.exe" on Windows, "curl"
// elsewhere.
std::string ProgramFileName(const std::string& stem);
// True where files keep POSIX permission bits (not on Windows).
bool KeepsPermissionBits();
// True where the trusted certificates are kept in the system's own store,
// not in files OpenSSL reads (Windows): a TLS client asks the system.
bool CertificatesInSystemStore();
// The folder the desktop names for downloads when it names one of its own
// (xdg-user-dirs' XDG_DOWNLOAD_DIR, as QStandardPaths gives it), else empty.
// home is the user's home folder. Always empty on Windows, whose Downloads
// folder sits in the profile.
std::string DesktopDownloadDir(const std::string& home);
// True when windows can be shown here: always on Windows, elsewhere when an
// X11 or Wayland display, or a Qt platform plugin, is named in the
// environment.
bool HasGraphicalSession();
// The system and processor a release package is built for ("linux-x64",
// "win-x64", ...), "unsupported" where none is.
const char* PackageSystem();

// ---- files -----------------------------------------------------------------

// True when path names an existing folder.
bool DirectoryExists(const std::string& path);
// Creates the folder path and every missing parent. Throws std::runtime_error
// naming the folder when that fails; an existing folder is fine.
void MakeDirectories(const std::string& path);
// Reads the whole file into data. False (data empty) when the file does not
// exist; any other failure throws std::runtime_error naming the path.
bool ReadWholeFile(const std::string& path, std::string& data);
// Replaces the file at path with data in one step: the bytes go to a new
// temporary file in the same folder, are flushed to disk, and that file is
// renamed over the old one, so a crash leaves the old file or the new one,
// never half of either. A new file is private to the user; a replaced file
// keeps its permissions. Throws std::runtime_error naming the path.
void WriteFileAtomic(const std::string& path, const std::string& data);

// Adds data at the end of the file at path, creating the file when it is
// missing (a new file is private to the user; the folder must exist). Other
// writers may append to the same file meanwhile. Throws std::runtime_error
// naming the path.
void AppendToFile(const std::string& path, const std::string& data);

// True when path names an existing regular file (not a folder).
bool FileExists(const std::string& path);
// Size of the file in bytes; -1 when it cannot be read.
int64_t FileSize(const std::string& path);
// Size of the regular file at path when it is this user's own, looked at
// as it is (a link is never followed): -1 for a link (on Windows any reparse
// point), a folder or any other kind of entry, another user's file (POSIX),
// and for nothing at all. For files this program left and reads back.
int64_t OwnFileSize(const std::string& path);
// Deletes a file; false when it could not be deleted (or did not exist).
bool RemoveFile(const std::string& path);
// True when anything at all is at path: a file, a folder, or a link, also
// one that points nowhere (which FileExists does not see).
bool EntryExists(const std::string& path);
// Renames from to to within one volume. With replace, whatever file or link
// is at to is replaced (a link there is replaced, never followed); without,
// nothing is changed and the result is false when anything is at to. Other
// failures throw std::runtime_error naming both paths.
bool RenameFile(const std::string& from, const std::string& to, bool replace);

// One name in a folder, as the folder itself holds it: a link (on Windows
// any reparse point, junctions included) is reported as a link, never
// followed.
struct TFolderEntry {
  enum TKind : int32_t { feFile = 0, feFolder = 1, feLink = 2, feOther = 3 };
  std::string Name; // UTF-8, without the folder
  TKind Kind = feOther;
  int64_t Size = 0;        // of a file
  bool Executable = false; // POSIX: any execute bit set on a file
};
// The entries of a folder, without "." and "..", in no particular order.
// Throws std::runtime_error naming the folder when it cannot be read.
std::vector<TFolderEntry> ListFolder(const std::string& path);

// Which file a path or an open file is: device and inode on POSIX, volume
// serial and file index on Windows. Equal identities are the same file.
struct TFileIdentity {
  uint64_t Volume = 0;
  uint64_t Index = 0;
  bool operator==(const TFileIdentity&) const = default;
};
// The identity of what is at path itself (a link is not followed); false
// when nothing is there or it cannot be read.
bool PathIdentity(const std::string& path, TFileIdentity& identity);

// A file opened for streaming, closed when the object goes. Errors throw
// std::runtime_error with a text that names the operation and the path.
class TFileStream {
public:
  enum TMode {
    // Existing file, read only; others may read, write (append), rename or
    // delete it meanwhile: a reader never blocks a writer, on any system.
    fmRead,
    // New or emptied file, write only.
    fmCreate,
    // A new file only, write only: fails when anything, even a link that
    // points nowhere, is at the path; a link is never followed. For files
    // whose name comes from elsewhere.
    fmCreateNew,
    // An existing regular file, write only, kept as it is (no truncation);
    // a link at the path is never followed. For picking up a kept file.
    fmWriteExisting,
    // An existing regular file of this user's own (as OwnFileSize), read
    // only; a link at the path is refused, never followed, and so is a pipe
    // or a device (opening one does not wait). For reading back a kept file.
    fmReadOwn
  };
  TFileStream(const std::string& path, TMode mode);
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Up to length bytes; 0 at the end of the file.
  size_t Read(void* buffer, size_t length);
  // All of the bytes, or an error.
  void Write(const void* data, size_t length);
  // Moves to an absolute position from the start.
  void Seek(int64_t position);
  // Closes now, reporting a failed close (the last chance for a write error).
  void Close();
  // The identity of the open file, wherever it now is. Throws when unknown.
  TFileIdentity Identity() const;

private:
  std::string Path;
  intptr_t Handle;
};

// ---- time and randomness ---------------------------------------------------

// Milliseconds from an arbitrary fixed point; never goes backwards.
int64_t MonotonicMs();
// The calendar time in UTC of a time_t (thread-safe, unlike std::gmtime).
std::tm UtcCalendar(std::time_t t);
// Fill buf with cryptographically strong random bytes; throws std::runtime_error on failure.
void RandomBytes(void* buf, size_t len);

// ---- threads ---------------------------------------------------------------

// A native thread with an explicit stack size (std::thread cannot set one).
class TNativeThread {
public:
  TNativeThread() = default;
  TNativeThread(const TNativeThread&) = delete;
  TNativeThread& operator=(const TNativeThread&) = delete;
  ~TNativeThread();

  // Starts body on a new thread with the given stack size. Throws
  // std::runtime_error when the system refuses.
  void Start(std::function<void()> body, size_t stackSize);
  // Waits for the thread to end. Only for a thread that was not detached.
  void Join();
  // The thread frees its own resources when it ends.
  void Detach();
  bool Joinable() const { return State != nullptr; }

private:
  struct TState;
  TState* State = nullptr;
};

// ---- data protection -------------------------------------------------------

// Seals a secret for the current user (DPAPI on Windows; AES-256-GCM with a
// per-user key file elsewhere). The result is binary; callers encode it.
// Throws std::runtime_error when sealing is impossible.
std::string ProtectData(const std::string& plain);
// Opens what ProtectData sealed. False when the data was not sealed by this
// user (or is damaged); plain is then left empty. Throws std::runtime_error
// only when the user's key store itself is unusable (a key file of the wrong
// size, owned by someone else or open to other users), so that a broken key
// store is reported instead of passing for data that was never sealed.
bool UnprotectData(const std::string& sealed, std::string& plain);

// ---- processes -------------------------------------------------------------

// The running program's own file as an absolute path; empty when unknown.
std::string ExecutablePath();
// The user's folder for temporary files ($TMPDIR, else /tmp; on Windows the
// folder GetTempPathW names). No trailing separator.
std::string TempDir();
// This user's own folder for temporary files, which no other local user can
// write to or plant links in: on POSIX $XDG_RUNTIME_DIR/velmora when set, else
// $XDG_CACHE_HOME/velmora (~/.cache/velmora), made with mode 0700 and checked
// to be a real folder of this user's that only they can open; with needExec,
// also on a file system that lets programs run. On Windows TempDir(), which is
// per user already. No trailing separator. Throws std::runtime_error when no
// such folder can be had.
std::string PrivateTempDir(bool needExec = false);
// A folder below PrivateTempDir() held to its rules: made when missing (mode
// 0700 on POSIX), then checked to be a real folder, not a link (on Windows
// no reparse point), of this user's own and closed to everyone else
// (tightened when it is ours but open). Throws std::runtime_error naming the
// folder when it cannot be had so; what a link points to is never touched.
void MakePrivateFolder(const std::string& path);
// True when path itself (never followed) is a folder of this user's own: not
// a link, not on Windows a reparse point; on POSIX owned by this user.
bool IsOwnFolder(const std::string& path);
// Removes what is at path without following any link: a file or a link (on
// Windows any reparse point, junctions included) goes as itself, a folder
// with everything in it, links inside removed as links. False when anything
// is left (also when nothing was there).
bool RemoveTree(const std::string& path);
// Creates an empty file at path, only when nothing (not even a dangling link)
// has that name; mode 0600 on POSIX. False otherwise.
bool CreateNewFile(const std::string& path);
// Whether this computer is on a network at all: an interface other than
// loopback is up and has an IPv4 address. Cheap enough to ask every few
// seconds.
bool HasNetworkAddress();
// Identifier of this process.
int64_t CurrentProcessId();

// A program started with a list of arguments and never through a shell: each
// argument reaches the program as one argument, exactly as given (on Windows
// the command line is quoted so that the program's argument parser gives the
// same list back). A program name without a path separator is looked up the
// usual way (PATH). On Windows the process gets no console window.
class TProcess {
public:
  enum TOutput {
    // Standard output and standard error go to the null device.
    poDiscard,
    // Both are collected into Output().
    poCapture,
    // Standard output is collected into Output(); standard error goes to the
    // null device, so a program's warnings never mix into its answer.
    poCaptureStdout
  };
  TProcess();
  // A process still running is killed and reaped: nothing outlives its owner
  // by accident (StartDetachedProcess is for that).
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // Throws std::runtime_error with the system's text when the program cannot
  // be started (also when it does not exist).
  void Start(const std::string& program, const std::vector<std::string>& args,
             TOutput output = poDiscard);
  // The same, with input for the program's standard input (otherwise the
  // null device): it is written while Wait runs, and then the program's
  // standard input is closed. A program that ends without reading all of it
  // is no error.
  void Start(const std::string& program, const std::vector<std::string>& args, TOutput output,
             const std::string& input);
  // Waits up to timeoutMs (0 only looks, a negative value waits without limit)
  // and collects output meanwhile. True once the process has ended.
  bool Wait(int timeoutMs);
  bool Running() const;
  // After Wait returned true: the exit code; a process ended by a signal
  // gives 128 + the signal number.
  int ExitCode() const;
  const std::string& Output() const;
  int64_t Pid() const;
  // Ends the process at once (on POSIX systems its whole process group, so
  // also what it started); Wait afterwards reaps it.
  void Kill();

private:
  void startWith(const std::string& program, const std::vector<std::string>& args, TOutput output,
                 const std::string* input);

  struct TState;
  std::unique_ptr<TState> State;
};

struct TProcessResult {
  int ExitCode = -1;
  bool TimedOut = false; // killed after timeoutMs
  std::string Output;    // standard output and standard error
};
// Runs a program to its end, capturing its output. A negative timeoutMs waits
// without limit. Throws std::runtime_error when it cannot be started.
TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                          int timeoutMs = -1);

// Starts a program that is meant to outlive this one: nobody waits for it,
// its output goes to the null device, and it runs in a session of its own
// (POSIX) or detached and hidden (Windows). Returns its identifier. Throws
// std::runtime_error with the system's text when it cannot be started.
int64_t StartDetachedProcess(const std::string& program, const std::vector<std::string>& args);

// ---- running helpers (capture.cpp, elevate_win.cpp) ------------------------

// Runs a program to its end and hands back what it printed on standard
// output, trimmed of leading and trailing blanks and control characters;
// standard error is read and dropped. True only when the program started and
// ended with exit code 0. Never throws: a program that cannot be started gives
// false and an empty output, and one still running after timeoutMs (negative:
// no limit) is killed and gives false.
bool RunAndCapture(const std::string& program, const std::vector<std::string>& args,
                   std::string& output, int timeoutMs = 30000);

// Runs a program with input written to its standard input (which is then
// closed), collecting standard output and standard error together. While it
// runs, idle (when set) is called about every 50 ms, so that a window stays
// responsive. A program still running after timeoutMs (negative: no limit) is
// killed and reported with TimedOut. Throws std::runtime_error with the
// system's text when the program cannot be started.
TProcessResult RunWithInput(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input, const std::function<void()>& idle,
                            int timeoutMs = -1);

// ---- shared libraries (library_posix.cpp, library_win.cpp) ----------------

// Loads a shared library by its file name (POSIX: the dynamic loader's search
// rules; Windows: only the program's folder and the system folder). Never
// unloaded. nullptr with the system's text in error when it cannot be loaded.
void* LoadSharedLibrary(const std::string& name, std::string& error);
// The address of a function or object of a loaded library; nullptr when absent.
void* SharedLibrarySymbol(void* library, const char* name);

#ifdef _WIN32
// Starts program elevated (the "runas" verb: Windows asks the user for
// permission) with a hidden window and waits for it, calling keepAlive (when
// set) about every 50 ms. When it cannot be started, false with cancelled set
// if the user declined, otherwise error holds the system's text. Once started,
// true with its exit code (1 when the code cannot be read).
bool RunElevated(const std::string& program, const std::string& parameters,
                 const std::function<void()>& keepAlive, int& exitCode, bool& cancelled,
                 std::string& error);
#endif

} // namespace platform
