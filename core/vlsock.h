#pragma once
// Thin IPv4 socket layer: exactly the operations the engine needs, nothing
// more. Hosts are dotted decimal text; no name resolution happens anywhere.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

struct ssl_st;
class TTlsContext;
struct TTlsCheck;

using TSocket = int32_t;
constexpr TSocket InvalidSocket = -1;

class ESocketError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An IPv4 address and port, both in network byte order.
struct TSockAddr {
  uint32_t Address = 0;
  uint16_t Port = 0;
};

// Starts and ends the system's socket library (Winsock); no-ops elsewhere.
void SockStartup();
void SockCleanup();

// bindHost empty: every local address.
TSocket UdpOpen(uint16_t port, bool broadcast, const std::string& bindHost = {});
TSocket TcpListen(uint16_t port);
TSocket TcpConnect(const std::string& host, uint16_t port, int timeoutMs);
TSocket TcpAccept(TSocket listener, std::string& address);
void SockClose(TSocket& socket);

bool SockWait(TSocket socket, bool forWrite, int timeoutMs);
bool SockReadable(TSocket socket, int timeoutMs);
// Copies up to length bytes of what has arrived without taking them and
// without waiting; 0 when nothing is there or the socket failed.
size_t SockPeek(TSocket socket, void* buffer, size_t length);

// Sends all of the bytes. With timeoutMs >= 0, each wait for room in the send
// buffer is limited to timeoutMs, and abort (when given) ends the waits as in
// RecvAll, so a receiver that stops reading cannot hold the sender forever.
// (On Windows a send that finds the buffer full after the wait is bounded by
// the socket's send time-out, set to timeoutMs, and the connection is then
// given up.)
bool SendAll(TSocket socket, const void* data, size_t length, int timeoutMs = -1,
             const std::atomic<bool>* abort = nullptr);
// The same with a test for giving up (asked before each wait slice).
bool SendAll(TSocket socket, const void* data, size_t length, int timeoutMs,
             const std::function<bool()>& abort);
// Receives exactly length bytes; each wait for data is limited to timeoutMs.
// When abort is given, the waits are cut into slices of at most 250 ms and the
// call gives up once *abort is set, so a stopping engine need not sit out a
// silent peer's full time limit.
bool RecvAll(TSocket socket, void* buffer, size_t length, int timeoutMs,
             const std::atomic<bool>* abort = nullptr);
bool RecvAll(TSocket socket, void* buffer, size_t length, int timeoutMs,
             const std::function<bool()>& abort);

bool UdpSendTo(TSocket socket, const std::string& host, uint16_t port, const std::string& data);
bool UdpRecvFrom(TSocket socket, std::string& data, std::string& address);

std::string LocalHostName();
bool IsIPv4(const std::string& text);

void SetBlocking(TSocket socket, bool nonBlocking);
void SetSockOptInt(TSocket socket, int level, int option, int value);
// hostOrEmpty empty means all interfaces (0.0.0.0).
TSockAddr MakeSockAddr(const std::string& hostOrEmpty, uint16_t port);

// A connection: its socket, and once StartTls succeeded the TLS session on
// it, through which everything then goes. Closes both when it goes.
class TStream {
public:
  explicit TStream(TSocket socket = InvalidSocket) : Socket(socket) {}
  ~TStream() { Close(); }
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  bool Encrypted() const { return Tls != nullptr; }
  // Ends the session (a close_notify, not waited for) and closes the socket.
  void Close();

  TSocket Socket;
  ssl_st* Tls = nullptr;
};

// The first byte of a TLS record that carries a handshake (a ClientHello's).
constexpr unsigned char TlsHandshakeByte = 0x16;

// Runs the TLS handshake on the stream's socket, as the side that accepted
// the connection (server) or the one that made it, checking the peer's
// certificate through check. The whole handshake must be done within
// deadlineMs, and abort ends it early. False with error set (a line for
// the log) when it failed; the stream is then plain and should be closed.
bool StartTls(TStream& stream, const TTlsContext& context, bool server, TTlsCheck& check,
              int deadlineMs, const std::atomic<bool>* abort, std::string& error);

// SendAll and RecvAll through the stream (its TLS session when it has one),
// with the same time limits and abort tests as on a socket.
bool SendAll(TStream& stream, const void* data, size_t length, int timeoutMs = -1,
             const std::function<bool()>* abort = nullptr);
bool RecvAll(TStream& stream, void* buffer, size_t length, int timeoutMs,
             const std::function<bool()>* abort = nullptr);
