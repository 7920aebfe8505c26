#include "tests/support/testsupport.h"

#include "platform/platform.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace vltest {

TTempDir::TTempDir() {
  unsigned char rnd[8];
  platform::RandomBytes(rnd, sizeof rnd);
  std::string tag;
  for (unsigned char c : rnd) {
    static const char* hex = "0123456789abcdef";
    tag += hex[c >> 4];
    tag += hex[c & 15];
  }
  fs::path p = fs::temp_directory_path() / ("vltest-" + tag);
  fs::create_directories(p);
  Dir = p.string();
}

TTempDir::~TTempDir() {
  std::error_code ec;
  fs::remove_all(Dir, ec);
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs, const std::function<void()>& pump) {
  const int64_t end = platform::MonotonicMs() + timeoutMs;
  for (;;) {
    if (pump) pump();
    if (pred()) return true;
    if (platform::MonotonicMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << data;
}

bool InPrivateNetns() { return platform::GetEnv("VLNS") == "1"; }

} // namespace vltest
