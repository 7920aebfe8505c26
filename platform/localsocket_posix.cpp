#include "platform/localsocket.h"

#include "platform/platform.h"
#include "platform/posix_io.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// How long a connected client may take to send its line.
constexpr int kRequestWaitMs = 2000;
// The pause after a failed accept (no descriptors left): short enough that a
// later start still gets its answer.
constexpr int kAcceptRetryMs = 100;

std::runtime_error socketError(const std::string& what, const std::string& path, int err) {
  return std::runtime_error("Local socket " + path + ": " + what + " (" + std::strerror(err) + ")");
}

bool makeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// The other end runs as this user (the socket file's mode keeps others out;
// this also refuses a socket someone else put at the name first).
bool sameUser(int fd) {
#ifdef SO_PEERCRED
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

int64_t remaining(int64_t deadline) {
  const int64_t left = deadline - MonotonicMs();
  return left > 0 ? left : 0;
}

// Reads up to a line end by deadline. False when the line does not come,
// is too long or the other end goes first.
bool readLine(int fd, int64_t deadline, std::string& line) {
  line.clear();
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(remaining(deadline)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    line.append(buf, size_t(n));
    if (const size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() <= LocalLineMax;
    }
    if (line.size() > LocalLineMax) return false;
  }
}

} // namespace

std::string LocalServerName(const std::string& key) {
  const std::string path = PrivateTempDir() + "/" + key;
  sockaddr_un addr{};
  if (!makeAddress(path, addr))
    throw std::runtime_error("Local socket " + path + ": name too long");
  return path;
}

std::string LocalRequest(const std::string& name, const std::string& line, int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  sockaddr_un addr{};
  if (!makeAddress(name, addr) || line.size() > LocalLineMax) return {};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string answer;
  const std::string request = line + "\n";
  // A listener's connection queue that is full refuses at once instead of
  // blocking, so a busy copy costs a retry, not a hang.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && sameUser(fd) &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()) &&
      !readLine(fd, deadline, answer))
    answer.clear();
  ::close(fd);
  return answer;
}

struct TLocalListener::TState {
  std::string Path;
  THandler Handler;
  int Listen = -1;
  int Wake[2] = {-1, -1};
  ino_t Inode = 0;
  std::thread Thread;

  void run() {
    for (;;) {
      pollfd p[2] = {{Listen, POLLIN, 0}, {Wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      const int c = ::accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Out of descriptors or memory: wait a little instead of spinning on
        // the connection that keeps the socket readable.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
          pollfd w{Wake[0], POLLIN, 0};
          if (::poll(&w, 1, kAcceptRetryMs) > 0) return;
        }
        continue;
      }
      std::string line;
      if (sameUser(c) && readLine(c, MonotonicMs() + kRequestWaitMs, line)) {
        std::string answer = Handler(line);
        if (!answer.empty()) {
          answer += '\n';
          ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      ::close(c);
    }
  }
};

TLocalListener::TLocalListener() = default;

TLocalListener::~TLocalListener() {
  Stop();
}

void TLocalListener::Start(const std::string& name, THandler handler) {
  Stop();
  sockaddr_un addr{};
  if (!makeAddress(name, addr))
    throw std::runtime_error("Local socket " + name + ": name too long");
  auto s = std::make_unique<TState>();
  s->Path = name;
  s->Handler = std::move(handler);

  // Bound in a private folder beside the name and moved into place once
  // closed to others, so that nobody can connect while it is still open to
  // all, and a socket left by a copy that was killed is replaced at once.
  const size_t slash = name.rfind('/');
  std::string tmpl =
      (slash == std::string::npos ? std::string(".") : name.substr(0, slash)) + "/.velmora-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw socketError("cannot create a folder", tmpl, errno);
  const std::string tmpPath = tmpl + "/s";
  sockaddr_un tmpAddr{};
  int err = 0;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    err = errno;
  else if (!makeAddress(tmpPath, tmpAddr))
    err = ENAMETOOLONG;
  else if (::bind(fd, reinterpret_cast<const sockaddr*>(&tmpAddr), sizeof tmpAddr) != 0 ||
           ::chmod(tmpPath.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 ||
           ::rename(tmpPath.c_str(), name.c_str()) != 0)
    err = errno;
  ::unlink(tmpPath.c_str());
  ::rmdir(tmpl.c_str());
  if (err) {
    if (fd >= 0) ::close(fd);
    throw socketError("cannot listen", name, err);
  }
  s->Listen = fd;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) s->Inode = st.st_ino;
  if (::pipe2(s->Wake, O_CLOEXEC) != 0) {
    err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    throw socketError("cannot listen", name, err);
  }
  s->Thread = std::thread([st = s.get()] { st->run(); });
  S = std::move(s);
}

void TLocalListener::Stop() {
  if (!S) return;
  const char c = 0;
  (void)posix::writeAll(S->Wake[1], &c, 1);
  S->Thread.join();
  // Only our own socket: a later copy may have put its own there meanwhile.
  struct stat st {};
  if (::lstat(S->Path.c_str(), &st) == 0 && S->Inode && st.st_ino == S->Inode)
    ::unlink(S->Path.c_str());
  ::close(S->Listen);
  ::close(S->Wake[0]);
  ::close(S->Wake[1]);
  S.reset();
}

} // namespace platform
