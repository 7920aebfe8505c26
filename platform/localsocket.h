#pragma once
// Requests between one user's programs on this computer: a Unix domain
// socket on POSIX (name is its path), a named pipe on Windows (name is the
// pipe's name below \\.\pipe\). A request is one short line and gets a
// one-line answer. Only programs of the same user are heard: on POSIX both
// ends check the other's user; on Windows the pipe's default security lets
// only its owner send, and a name another user took first cannot be listened
// on.

#include <functional>
#include <memory>
#include <string>

namespace platform {

// A request line and its answer are at most this long: enough for a short
// command and a launcher's activation token.
constexpr size_t LocalLineMax = 1024;

// The name under which this user's programs meet for key (letters, digits
// and '-'): on POSIX a socket path inside PrivateTempDir(), never in the
// shared temporary folder, where another user could take the name first; on
// Windows key itself. Throws std::runtime_error when there is no private
// folder or the path would be too long for a socket.
std::string LocalServerName(const std::string& key);

// Sends line (without its line end) to the listener at name and returns the
// answer line without its line end; empty when nobody listens there, the
// listener is another user's, or no answer came within timeoutMs.
std::string LocalRequest(const std::string& name, const std::string& line, int timeoutMs);

class TLocalListener {
public:
  // Called on the listener's own thread, one request at a time, with the
  // request line; what it returns is the answer (empty: none, the
  // connection is just closed).
  using THandler = std::function<std::string(const std::string& line)>;

  TLocalListener();
  ~TLocalListener();
  TLocalListener(const TLocalListener&) = delete;
  TLocalListener& operator=(const TLocalListener&) = delete;

  // Listens at name, taking over what a copy that is gone left there (the
  // caller holds whatever makes it the only rightful listener). Throws
  // std::runtime_error when it cannot.
  void Start(const std::string& name, THandler handler);
  // Stops listening and removes the name; a request being read is dropped.
  void Stop();

  struct TState;

private:
  std::unique_ptr<TState> S;
};

} // namespace platform
