// vlchild: a stand-in program for the tests, the same on every system (in
// place of shell scripts, which Windows cannot run).
//
// It works through a list of steps. They come from the file beside it named
// after itself plus ".steps" (so a copy installed as "curl" or "velmora.exe"
// does what the test wrote for it, whatever arguments the code under test
// passes), or, when there is no such file, from its own arguments. One token
// per line in the file, one per argument otherwise:
//
//   args FILE        write the arguments it was given, one a line, to FILE
//   brackets         write each argument as [ARG] to standard output
//   cwd FILE         write its working folder and its number of arguments,
//                    one a line, to FILE
//   out TEXT         write TEXT to standard output (\n \r \t \\ \xHH escapes)
//   err TEXT         the same to standard error
//   cat              copy standard input to standard output
//   stdin FILE       copy standard input to FILE
//   open FILE SHARE  keep FILE open for reading until the end; SHARE says
//                    what others may do meanwhile on Windows: "all", "rw"
//                    (no delete or rename) or "none"; elsewhere it is ignored
//   touch FILE       create an empty FILE (to say "ready")
//   sleep MS         wait MS milliseconds
//   upload CFG FILE  copy the file that the curl config CFG (a file written
//                    by "stdin" before) names in its upload-file = "..."
//                    line to FILE, as curl -T would send it
//   fakecurl DIR     act as curl for the update tests: write the arguments
//                    to DIR/args, add a line to DIR/calls, wait DIR/delay
//                    seconds and end with DIR/exitcode when those files
//                    exist, else copy DIR/files/<last part of the address>
//                    (the last argument) to the -o file, or end with 22 when
//                    nothing is served there (as curl -f does)
//   exit N           end at once with exit code N
//
// Files are written under a temporary name and renamed, so a test that waits
// for one never reads half of it. Exit code 0 after the last step.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

fs::path ownPath(const char* argv0) {
#ifdef _WIN32
  (void)argv0;
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
  buf.resize(n);
  return fs::path(buf);
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(argv0) : p;
#endif
}

// Paths in steps and arguments are UTF-8 on every system.
fs::path u8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}
std::string toUtf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

void writeWhole(const std::string& file, const std::string& data) {
  const fs::path target = u8(file);
  fs::path tmp = target;
  tmp += ".vlchild-tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << data;
  }
  fs::rename(tmp, target);
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n')
      out += '\n';
    else if (c == 'r')
      out += '\r';
    else if (c == 't')
      out += '\t';
    else if (c == 'x' && i + 2 < s.size()) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += c;
  }
  return out;
}

std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files kept open by "open" until the program ends.
struct THeld {
#ifdef _WIN32
  HANDLE H = INVALID_HANDLE_VALUE;
  ~THeld() {
    if (H != INVALID_HANDLE_VALUE) CloseHandle(H);
  }
#else
  std::ifstream F;
#endif
};

bool hold(std::vector<std::unique_ptr<THeld>>& held, const std::string& file,
          const std::string& share) {
  auto h = std::make_unique<THeld>();
#ifdef _WIN32
  DWORD mode = 0;
  if (share == "all") mode = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (share == "rw") mode = FILE_SHARE_READ | FILE_SHARE_WRITE;
  h->H = CreateFileW(u8(file).c_str(), GENERIC_READ, mode, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h->H == INVALID_HANDLE_VALUE) return false;
#else
  (void)share;
  h->F.open(u8(file), std::ios::binary);
  if (!h->F) return false;
#endif
  held.push_back(std::move(h));
  return true;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return readAll(f);
}

// The value of the upload-file line of a curl config, unquoted as curl does.
std::string uploadFile(const std::string& config) {
  const std::string key = "upload-file = \"";
  const size_t at = config.find(key);
  if (at == std::string::npos) throw std::runtime_error("no upload-file line");
  std::string value;
  for (size_t i = at + key.size(); i < config.size() && config[i] != '"'; ++i)
    value += config[i] == '\\' && i + 1 < config.size() ? config[++i] : config[i];
  return value;
}

int fakeCurl(const fs::path& dir, const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args)
    text += a + "\n";
  writeWhole(toUtf8(dir / "args"), text);
  {
    std::ofstream calls(dir / "calls", std::ios::binary | std::ios::app);
    calls << "x\n";
  }
  std::string out, url;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) out = args[i + 1];
    url = args[i];
  }
  std::error_code ec;
  if (fs::exists(dir / "delay", ec))
    std::this_thread::sleep_for(
        std::chrono::milliseconds(long(std::stod(readFile(dir / "delay")) * 1000)));
  if (fs::exists(dir / "exitcode", ec)) return std::stoi(readFile(dir / "exitcode"));
  const fs::path served = dir / "files" / u8(url.substr(url.find_last_of('/') + 1));
  if (out.empty() || !fs::is_regular_file(served, ec)) return 22;
  // Into the file in place, as curl -o writes. (Not copy_file: MinGW's takes
  // any two files of one drive for the same file and refuses to overwrite.)
  std::ofstream o(u8(out), std::ios::binary | std::ios::trunc);
  o << readFile(served);
  o.close();
  return o ? 0 : 23;
}

std::vector<std::string> readSteps(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::vector<std::string> steps;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    steps.push_back(line);
  }
  return steps;
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(toUtf8(fs::path(wargv[i])));
  const char* argv0 = "";
  // Text goes out exactly as given, without CR LF translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* argv0 = argv[0];
#endif
  fs::path stepsFile = ownPath(argv0);
  stepsFile += ".steps";
  std::error_code ec;
  const std::vector<std::string> steps = fs::exists(stepsFile, ec) ? readSteps(stepsFile) : args;

  std::vector<std::unique_ptr<THeld>> held;
  size_t i = 0;
  auto next = [&]() -> std::string {
    if (i >= steps.size()) {
      std::cerr << "vlchild: a step lacks its argument\n";
      std::exit(125);
    }
    return steps[i++];
  };
  try {
    while (i < steps.size()) {
      const std::string verb = next();
      if (verb.empty()) continue;
      if (verb == "args") {
        std::string text;
        for (const std::string& a : args)
          text += a + "\n";
        writeWhole(next(), text);
      } else if (verb == "brackets") {
        for (const std::string& a : args)
          std::cout << '[' << a << ']';
        std::cout << std::flush;
      } else if (verb == "cwd") {
        writeWhole(next(), toUtf8(fs::current_path()) + "\n" + std::to_string(args.size()) + "\n");
      } else if (verb == "out") {
        std::cout << unescape(next()) << std::flush;
      } else if (verb == "err") {
        std::cerr << unescape(next()) << std::flush;
      } else if (verb == "cat") {
        std::cout << readAll(std::cin) << std::flush;
      } else if (verb == "stdin") {
        const std::string file = next();
        writeWhole(file, readAll(std::cin));
      } else if (verb == "open") {
        const std::string file = next();
        if (!hold(held, file, next())) {
          std::cerr << "vlchild: cannot open " << file << "\n";
          return 124;
        }
      } else if (verb == "touch") {
        writeWhole(next(), "");
      } else if (verb == "upload") {
        const std::string from = uploadFile(readFile(u8(next())));
        writeWhole(next(), readFile(u8(from)));
      } else if (verb == "fakecurl") {
        return fakeCurl(u8(next()), args);
      } else if (verb == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(next())));
      } else if (verb == "exit") {
        std::cout.flush();
        return std::stoi(next());
      } else {
        std::cerr << "vlchild: unknown step " << verb << "\n";
        return 125;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "vlchild: " << e.what() << "\n";
    return 126;
  }
  return 0;
}
