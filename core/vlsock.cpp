// IPv4 sockets over POSIX, or Winsock 2.2 on Windows.

#include "core/vlsock.h"

#include "platform/platform.h"
#include "platform/sslapi.h"
#include "trust/tlscontext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include "platform/win32.h"

#include <ws2tcpip.h>
using TSockLen = int;
static int lastSocketError() {
  return WSAGetLastError();
}
static int closeNative(TSocket s) {
  return closesocket(static_cast<SOCKET>(s));
}
static constexpr int kShutBoth = SD_BOTH;
static constexpr int kSendFlags = 0;
static bool connectInProgress(int err) {
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
using TSockLen = socklen_t;
static int lastSocketError() {
  return errno;
}
static int closeNative(TSocket s) {
  return ::close(s);
}
static constexpr int kShutBoth = SHUT_RDWR;
// A peer that goes away mid-send must give an error, not kill the process.
static constexpr int kSendFlags = MSG_NOSIGNAL;
static bool connectInProgress(int err) {
  return err == EINPROGRESS || err == EWOULDBLOCK;
}
#endif

namespace {

std::string format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

sockaddr_in toNative(const TSockAddr& a) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = a.Port;
  sa.sin_addr.s_addr = a.Address;
  return sa;
}

std::string dotted(const sockaddr_in& sa) {
  const auto* b = reinterpret_cast<const unsigned char*>(&sa.sin_addr.s_addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Four dot-separated decimal numbers of at most 255; empty parts allowed by
// the split but rejected by the number check.
bool parseIPv4(const std::string& text, uint8_t out[4]) {
  int part = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string piece =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part >= 4 || piece.empty() || piece.size() > 3) return false;
    int v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    out[part++] = uint8_t(v);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return part == 4;
}

TSocket newSocket(int type) {
#ifdef _WIN32
  SOCKET s = ::socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) return InvalidSocket;
  return static_cast<TSocket>(s);
#else
  // Close-on-exec: sockets must not leak into programs we start later.
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  return s < 0 ? InvalidSocket : s;
#endif
}

} // namespace

void SockStartup() {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
#endif
}

void SockCleanup() {
#ifdef _WIN32
  WSACleanup();
#endif
}

TSockAddr MakeSockAddr(const std::string& hostOrEmpty, uint16_t port) {
  TSockAddr a;
  a.Port = htons(port);
  uint8_t b[4];
  if (!hostOrEmpty.empty() && parseIPv4(hostOrEmpty, b)) std::memcpy(&a.Address, b, 4);
  return a;
}

bool IsIPv4(const std::string& text) {
  uint8_t b[4];
  return parseIPv4(text, b);
}

void SetBlocking(TSocket socket, bool nonBlocking) {
#ifdef _WIN32
  u_long mode = nonBlocking ? 1 : 0;
  ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &mode);
#else
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) return;
  ::fcntl(socket, F_SETFL, nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
#endif
}

void SetSockOptInt(TSocket socket, int level, int option, int value) {
  ::setsockopt(socket, level, option, reinterpret_cast<const char*>(&value), sizeof value);
}

TSocket UdpOpen(uint16_t port, bool broadcast, const std::string& bindHost) {
  TSocket s = newSocket(SOCK_DGRAM);
  if (s == InvalidSocket)
    throw ESocketError(format("Cannot create UDP socket (error %d)", lastSocketError()));
  SetSockOptInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
  if (broadcast) SetSockOptInt(s, SOL_SOCKET, SO_BROADCAST, 1);
  if (port == 0 && bindHost.empty()) return s;
  sockaddr_in sa = toNative(MakeSockAddr(bindHost, port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = lastSocketError();
    SockClose(s);
    throw ESocketError(format("Cannot bind UDP port %d (error %d)", int(port), err));
  }
  return s;
}

TSocket TcpListen(uint16_t port) {
  TSocket s = newSocket(SOCK_STREAM);
  if (s == InvalidSocket)
    throw ESocketError(format("Cannot create TCP socket (error %d)", lastSocketError()));
#ifdef _WIN32
  // Without it another program may bind the same port with SO_REUSEADDR and
  // take over our connections. (SO_REUSEADDR itself would allow just that
  // on Windows, so it stays off there.)
  SetSockOptInt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
  // Lets a restarted copy take its port back while connections of the last
  // run linger in TIME_WAIT. On POSIX this never lets two listeners share a
  // port.
  SetSockOptInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
#ifdef TCP_DEFER_ACCEPT
  // A connection is handed over once its first bytes are in (or after a
  // second), so the acceptor finds a short frame complete and reads it
  // itself instead of waking a reader for it.
  SetSockOptInt(s, IPPROTO_TCP, TCP_DEFER_ACCEPT, 1);
#endif
#endif
  sockaddr_in sa = toNative(MakeSockAddr("", port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 16) != 0) {
    int err = lastSocketError();
    SockClose(s);
    throw ESocketError(format("Cannot listen on TCP port %d (error %d)", int(port), err));
  }
  return s;
}

TSocket TcpConnect(const std::string& host, uint16_t port, int timeoutMs) {
#ifdef _WIN32
  TSocket s = newSocket(SOCK_STREAM);
  if (s == InvalidSocket)
    throw ESocketError(format("Cannot create TCP socket (error %d)", lastSocketError()));
  SetBlocking(s, true);
#else
  // Made non-blocking at once (a system call per message fewer than
  // switching it afterwards) for the connect's time limit.
  TSocket s = newSocket(SOCK_STREAM | SOCK_NONBLOCK);
  if (s == InvalidSocket)
    throw ESocketError(format("Cannot create TCP socket (error %d)", lastSocketError()));
#endif
  sockaddr_in sa = toNative(MakeSockAddr(host, port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = lastSocketError();
    if (connectInProgress(err)) {
      if (!SockWait(s, true, timeoutMs)) {
        SockClose(s);
        throw ESocketError(format("Connection to %s:%d timed out", host.c_str(), int(port)));
      }
      int pending = 0;
      TSockLen len = sizeof pending;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len);
      err = pending;
    }
    if (err != 0) {
      SockClose(s);
      throw ESocketError(
          format("Cannot connect to %s:%d (error %d)", host.c_str(), int(port), err));
    }
  }
#ifdef _WIN32
  SetBlocking(s, false);
#else
  // A new socket has no other status flag that this would clear.
  ::fcntl(s, F_SETFL, 0);
#endif
  return s;
}

TSocket TcpAccept(TSocket listener, std::string& address) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  TSockLen len = sizeof sa;
#ifdef _WIN32
  SOCKET r = ::accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&sa), &len);
  TSocket s = r == INVALID_SOCKET ? InvalidSocket : static_cast<TSocket>(r);
#else
  int s = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (s < 0) s = InvalidSocket;
#endif
  if (s == InvalidSocket) {
    address.clear();
    return InvalidSocket;
  }
  address = dotted(sa);
  return s;
}

void SockClose(TSocket& socket) {
  if (socket == InvalidSocket) return;
  ::shutdown(socket, kShutBoth);
  closeNative(socket);
  socket = InvalidSocket;
}

bool SockWait(TSocket socket, bool forWrite, int timeoutMs) {
  if (socket == InvalidSocket) return false;
  if (timeoutMs < 0) timeoutMs = 0;
#ifdef _WIN32
  fd_set set, failed;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(socket), &set);
  // Winsock reports a refused or failed connect in the exception set, not as
  // writable: without it TcpConnect would sit out the whole time limit.
  FD_ZERO(&failed);
  FD_SET(static_cast<SOCKET>(socket), &failed);
  timeval tv;
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  int r = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr,
                   forWrite ? &failed : nullptr, &tv);
  return r > 0;
#else
  // poll, not select: select cannot watch descriptors above FD_SETSIZE, which
  // a busy copy with many open connections can reach.
  pollfd p{};
  p.fd = socket;
  p.events = forWrite ? POLLOUT : POLLIN;
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
#endif
}

bool SockReadable(TSocket socket, int timeoutMs) {
  return SockWait(socket, false, timeoutMs);
}

size_t SockPeek(TSocket socket, void* buffer, size_t length) {
  const int chunk = int(std::min<size_t>(length, 1 << 30));
#ifdef _WIN32
  // Winsock's peek waits on a blocking socket unless something is there.
  u_long avail = 0;
  if (ioctlsocket(static_cast<SOCKET>(socket), FIONREAD, &avail) != 0 || avail == 0) return 0;
  const int n = ::recv(static_cast<SOCKET>(socket), static_cast<char*>(buffer), chunk, MSG_PEEK);
#else
  const auto n = ::recv(socket, buffer, size_t(chunk), MSG_PEEK | MSG_DONTWAIT);
#endif
  return n > 0 ? size_t(n) : 0;
}

// Waits until the socket is ready, at most timeoutMs, in slices of 250 ms
// when there is an abort test, so that it can end the wait soon.
static bool waitReady(TSocket socket, bool forWrite, int timeoutMs,
                      const std::function<bool()>* abort) {
  if (!abort) return SockWait(socket, forWrite, timeoutMs);
  int left = timeoutMs;
  for (;;) {
    if ((*abort)()) return false;
    const int slice = std::min(left, 250);
    if (SockWait(socket, forWrite, slice)) return !(*abort)();
    left -= slice;
    if (left <= 0) return false;
  }
}

static bool sendAll(TSocket socket, const void* data, size_t length, int timeoutMs,
                    const std::function<bool()>* abort) {
  const char* p = static_cast<const char*>(data);
  int flags = kSendFlags;
#ifdef _WIN32
  // Winsock has no per-call MSG_DONTWAIT: wait for room (abortable), and let
  // the send time-out bound a send that still finds the buffer full (0: none).
  const DWORD sendLimit = timeoutMs < 0 ? 0 : DWORD(timeoutMs > 0 ? timeoutMs : 1);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendLimit),
               sizeof sendLimit);
#else
  if (timeoutMs >= 0) flags |= MSG_DONTWAIT;
#endif
  while (length > 0) {
    if (abort && (*abort)()) return false;
#ifdef _WIN32
    if (timeoutMs >= 0 && !waitReady(socket, true, timeoutMs, abort)) return false;
#endif
    int chunk = int(std::min<size_t>(length, 1 << 30));
    auto n = ::send(socket, p, chunk, flags);
#ifndef _WIN32
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && timeoutMs >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(socket, true, timeoutMs, abort)) return false;
      continue;
    }
#endif
    if (n < 1) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

static bool recvAll(TSocket socket, void* buffer, size_t length, int timeoutMs,
                    const std::function<bool()>* abort) {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    int chunk = int(std::min<size_t>(length, 1 << 30));
#ifdef _WIN32
    if (!waitReady(socket, false, timeoutMs, abort)) return false;
    auto n = ::recv(socket, p, chunk, 0);
#else
    // What has arrived is taken without a wait first: a small frame is
    // usually all there, and a poll before it would be a system call per
    // read for nothing.
    if (abort && (*abort)()) return false;
    auto n = ::recv(socket, p, chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(socket, false, timeoutMs, abort)) return false;
      continue;
    }
#endif
    if (n < 1) return false;
    p += n;
    length -= size_t(n);
  }
  return true;
}

bool SendAll(TSocket socket, const void* data, size_t length, int timeoutMs,
             const std::atomic<bool>* abort) {
  if (!abort) return sendAll(socket, data, length, timeoutMs, nullptr);
  const std::function<bool()> test = [abort] { return abort->load(); };
  return sendAll(socket, data, length, timeoutMs, &test);
}

bool SendAll(TSocket socket, const void* data, size_t length, int timeoutMs,
             const std::function<bool()>& abort) {
  return sendAll(socket, data, length, timeoutMs, &abort);
}

bool RecvAll(TSocket socket, void* buffer, size_t length, int timeoutMs,
             const std::atomic<bool>* abort) {
  if (!abort) return recvAll(socket, buffer, length, timeoutMs, nullptr);
  const std::function<bool()> test = [abort] { return abort->load(); };
  return recvAll(socket, buffer, length, timeoutMs, &test);
}

bool RecvAll(TSocket socket, void* buffer, size_t length, int timeoutMs,
             const std::function<bool()>& abort) {
  return recvAll(socket, buffer, length, timeoutMs, &abort);
}

bool UdpSendTo(TSocket socket, const std::string& host, uint16_t port, const std::string& data) {
  sockaddr_in sa = toNative(MakeSockAddr(host, port));
  auto n = ::sendto(socket, data.data(), int(data.size()), kSendFlags,
                    reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return n >= 0 && size_t(n) == data.size();
}

bool UdpRecvFrom(TSocket socket, std::string& data, std::string& address) {
  // 65536 bytes: one more than the largest UDP payload, so nothing is cut.
  static thread_local std::vector<char> buf(65536);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  TSockLen len = sizeof sa;
  auto n =
      ::recvfrom(socket, buf.data(), int(buf.size()), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 1) {
    data.clear();
    address.clear();
    return false;
  }
  data.assign(buf.data(), size_t(n));
  address = dotted(sa);
  return true;
}

std::string LocalHostName() {
  // COMPUTERNAME is what Windows sets; elsewhere ask the system, so that
  // copies on Linux do not all call themselves "localhost".
  std::string name = platform::GetEnv("COMPUTERNAME");
  if (name.empty()) name = platform::SystemHostName();
  if (name.empty()) name = "localhost";
  return name;
}

// ---- TLS streams ----------------------------------------------------------------------

namespace {

// OpenSSL writes to the socket itself, without MSG_NOSIGNAL: a peer that
// went away would end the process with SIGPIPE. While a TLS call runs the
// signal is blocked for this thread, and one it raised is taken back.
class TPipeGuard {
public:
#ifdef _WIN32
  TPipeGuard() {}
#else
  TPipeGuard() {
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    WasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &Pipe, &Old);
  }
  ~TPipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (!WasPending && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&Pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &Old, nullptr);
  }

private:
  sigset_t Pipe, Old;
  bool WasPending = false;
#endif
  TPipeGuard(const TPipeGuard&) = delete;
  TPipeGuard& operator=(const TPipeGuard&) = delete;
};

} // namespace

void TStream::Close() {
  if (Tls) {
    // One try at a close_notify: the socket goes next whatever it says.
    const vlssl::TApi& api = vlssl::Api();
    const TPipeGuard guard;
    api.ERR_clear_error();
    api.SSL_shutdown(Tls);
    api.SSL_free(Tls);
    Tls = nullptr;
  }
  SockClose(Socket);
}

bool StartTls(TStream& stream, const TTlsContext& context, bool server, TTlsCheck& check,
              int deadlineMs, const std::atomic<bool>* abort, std::string& error) {
  SSL* ssl = nullptr;
  const TPipeGuard guard;
  try {
    const vlssl::TApi& api = vlssl::Api();
    ssl = context.NewSession(check);
    if (!ssl) {
      error = "cannot start TLS: " + TlsLastError();
      return false;
    }
    // The session's reads and writes never block: each wait is ours, with
    // its time limit and abort test.
    SetBlocking(stream.Socket, true);
    // The handshake's flights and the frame after them are small writes
    // that each wait for the other end: Nagle's delay would hold every one.
    SetSockOptInt(stream.Socket, IPPROTO_TCP, TCP_NODELAY, 1);
    api.SSL_set_fd(ssl, int(stream.Socket));
    const int64_t deadline = platform::MonotonicMs() + deadlineMs;
    for (;;) {
      api.ERR_clear_error();
      const int r = server ? api.SSL_accept(ssl) : api.SSL_connect(ssl);
      if (r == 1) break;
      const int e = api.SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        if (check.Decided && !check.Accepted)
          error = "its certificate was refused: " + check.Refusal;
        else {
          const std::string why = TlsLastError();
          error = "the TLS handshake failed: " + (why.empty() ? "connection closed" : why);
        }
        api.SSL_free(ssl);
        return false;
      }
      const int64_t left = deadline - platform::MonotonicMs();
      if (left <= 0 || (abort && abort->load())) {
        error = left <= 0 ? "the TLS handshake did not finish in time" : "stopping";
        api.SSL_free(ssl);
        return false;
      }
      SockWait(stream.Socket, e == SSL_ERROR_WANT_WRITE, int(std::min<int64_t>(left, 250)));
    }
    // The verification ran and accepted, or the handshake could not have
    // finished; checked again so that no path skips it.
    if (!check.Decided || !check.Accepted) {
      error = "the peer was not authenticated";
      api.SSL_free(ssl);
      return false;
    }
    TTlsContext::ForgetCheck(ssl);
    stream.Tls = ssl;
    return true;
  } catch (const std::exception& ex) {
    if (ssl) vlssl::Api().SSL_free(ssl);
    error = ex.what();
    return false;
  }
}

bool SendAll(TStream& stream, const void* data, size_t length, int timeoutMs,
             const std::function<bool()>* abort) {
  if (!stream.Tls) return sendAll(stream.Socket, data, length, timeoutMs, abort);
  const vlssl::TApi& api = vlssl::Api();
  const TPipeGuard guard;
  const char* p = static_cast<const char*>(data);
  // A TLS socket never blocks, so "no limit" needs a wait of some length:
  // a minute without room in the send buffer is a peer that is gone.
  constexpr int NoLimitWaitMs = 60000;
  const int wait = timeoutMs < 0 ? NoLimitWaitMs : timeoutMs;
  while (length > 0) {
    if (abort && (*abort)()) return false;
    size_t n = 0;
    api.ERR_clear_error();
    if (api.SSL_write_ex(stream.Tls, p, length, &n) == 1) {
      p += n;
      length -= n;
      continue;
    }
    const int e = api.SSL_get_error(stream.Tls, 0);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
    if (!waitReady(stream.Socket, e == SSL_ERROR_WANT_WRITE, wait, abort)) return false;
  }
  return true;
}

bool RecvAll(TStream& stream, void* buffer, size_t length, int timeoutMs,
             const std::function<bool()>* abort) {
  if (!stream.Tls) return recvAll(stream.Socket, buffer, length, timeoutMs, abort);
  const vlssl::TApi& api = vlssl::Api();
  const TPipeGuard guard;
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    if (abort && (*abort)()) return false;
    size_t n = 0;
    api.ERR_clear_error();
    if (api.SSL_read_ex(stream.Tls, p, length, &n) == 1) {
      p += n;
      length -= n;
      continue;
    }
    const int e = api.SSL_get_error(stream.Tls, 0);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    if (!waitReady(stream.Socket, e == SSL_ERROR_WANT_WRITE, timeoutMs, abort)) return false;
  }
  return true;
}
