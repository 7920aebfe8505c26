/*
 * Gives tests their scratch folders, whole-file access, polling and a controllable child program.
 * Paths travel as UTF-8 strings and become filesystem paths just before use. The child is steered
 * by a list of steps, passed as arguments by HoldOpen or written to a file beside the copy by
 * InstallChild. HoldOpen builds on the other helpers: a temporary folder carries the child's ready
 * signal, and WaitFor polls for it.
 */
#include "tests/support/testsupport.h"

#include "platform/platform.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace vltest {

namespace {

fs::path utf8Path(const std::string& s) {
  // Goes through u8string because a path made from a plain std::string would be read in the
  // system's narrow encoding on Windows.
  return fs::path(std::u8string(s.begin(), s.end()));
}

} // namespace

#ifdef _WIN32
const char* const ExeSuffix = ".exe";
#else
const char* const ExeSuffix = "";
#endif

TTempDir::TTempDir() {
  unsigned char rnd[8];
  platform::RandomBytes(rnd, sizeof rnd);
  std::string tag;
  for (unsigned char c : rnd) {
    static const char* hex = "0123456789abcdef";
    // High half first: byte 0xa7 adds "a7", so eight bytes give a 16-digit tag.
    tag += hex[c >> 4];
    tag += hex[c & 15];
  }
  fs::path p = fs::temp_directory_path() / ("vltest-" + tag);
  fs::create_directories(p);
  const std::u8string u = p.u8string();
  Dir = std::string(u.begin(), u.end());
}

std::string TTempDir::File(const std::string& name) const {
  return Dir + platform::PathSeparator() + Native(name);
}

std::string Native(std::string path) {
  const char sep = platform::PathSeparator();
  for (char& c : path)
    if (c == '/') c = sep;
  return path;
}

TTempDir::~TTempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(utf8Path(Dir), ec);
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs, const std::function<void()>& pump) {
  const int64_t end = platform::MonotonicMs() + timeoutMs;
  for (;;) {
    if (pump) pump();
    // Tested before the deadline, so pred runs at least once even with a timeout of 0, and once
    // more after the last sleep.
    if (pred()) return true;
    if (platform::MonotonicMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(utf8Path(path), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(utf8Path(path), std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << data;
}

// Made absolute at start-up, while the working folder is still the test's
// own: a test may change it, and under Wine a path without a drive letter
// refers to the current drive.
const std::string ChildPath = platform::AbsolutePath(VLCHILD_PATH);

std::string ChildProgram() {
  return ChildPath;
}

std::unique_ptr<platform::TProcess> HoldOpen(const std::string& path, const std::string& share,
                                             int forMs) {
  // Needed just for the ready signal; the folder goes away on return while the child keeps
  // running.
  TTempDir aside;
  const std::string ready = aside.File("holding");
  auto p = std::make_unique<platform::TProcess>();
  // Steps run in order, so the ready file appears only after the open has succeeded.
  p->Start(ChildProgram(), {"open", path, share, "touch", ready, "sleep", std::to_string(forMs)});
  // The wait also ends when the child exits, so the ready file is checked again: it alone tells
  // success from an early exit or a timeout.
  if (!WaitFor([&] { return fs::exists(utf8Path(ready)) || !p->Running(); }, 20000) ||
      !fs::exists(utf8Path(ready)))
    throw std::runtime_error("the stand-in could not open " + path);
  return p;
}

void InstallChild(const std::string& path, const std::vector<std::string>& steps) {
  const fs::path target = utf8Path(path);
  fs::create_directories(target.parent_path());
  fs::copy_file(utf8Path(ChildProgram()), target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
  std::string text;
  // The child reads one token per line, so a step containing a line break would be split in two.
  for (const std::string& s : steps)
    text += s + "\n";
  // The child appends ".steps" to its own full file name, so a copy at "curl.exe" reads
  // "curl.exe.steps".
  WriteFile(path + ".steps", text);
}

bool UnderWine() {
#ifdef _WIN32
  // Wine's ntdll has this export; Windows' has not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

bool CanMakeLinks(const std::string& folder) {
  const std::filesystem::path link = std::filesystem::path(folder) / "vltest-link-probe";
  std::error_code ec;
  // The target need not exist, as a link may dangle. A leftover entry with the probe's name makes
  // this fail and the answer false.
  std::filesystem::create_symlink("vltest-link-target", link, ec);
  if (ec) return false;
  std::filesystem::remove(link, ec);
  return true;
}

const char* const NoLinksHere =
    "symbolic links cannot be made here (Windows without the privilege, or Wine)";

bool InPrivateNetns() {
  return platform::GetEnv("VLNS") == "1";
}

} // namespace vltest
