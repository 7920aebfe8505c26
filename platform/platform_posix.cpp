// POSIX side of the platform layer.

#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

namespace platform {

std::string GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::string SystemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::string HomeDir() {
  std::string home = GetEnv("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) home = "/tmp";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::string LocalAppDataDir() {
  std::string dir = GetEnv("XDG_DATA_HOME");
  // The XDG rules say a relative value is to be ignored.
  if (dir.empty() || dir[0] != '/') dir = HomeDir() + "/.local/share";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string KeyStoreDir() {
  std::string dir = GetEnv("XDG_CONFIG_HOME");
  if (dir.empty() || dir[0] != '/') dir = HomeDir() + "/.config";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/velmora-keys";
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

char PathSeparator() { return '/'; }

int64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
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
  if (State) throw std::runtime_error("Thread already started");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize);
  auto* arg = new std::function<void()>(std::move(body));
  auto* st = new TState;
  int rc = pthread_create(&st->Handle, &attr, threadTrampoline, arg);
  pthread_attr_destroy(&attr);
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
  delete State;
  State = nullptr;
}

} // namespace platform
