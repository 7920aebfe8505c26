// Windows side of the local requests: a named pipe that refuses remote
// clients. Every wait is an overlapped one with a time limit, so a client
// that says nothing never holds the listener up for long and Stop always
// returns.

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/localsocket.h"
#include "platform/platform.h"
#include "platform/win_text.h"

#include <stdexcept>
#include <thread>
#include <vector>

namespace platform {

namespace {

constexpr DWORD kRequestWaitMs = 2000;

} // namespace

std::string LocalServerName(const std::string& key) {
  return key;
}

namespace {

// The user a process runs as, as its SID's bytes; empty when it cannot be
// read (another user's process cannot even be opened).
std::vector<unsigned char> processUser(HANDLE process) {
  std::vector<unsigned char> sid;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    if (IsValidSid(user)) {
      const DWORD n = GetLengthSid(user);
      sid.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + n);
    }
  }
  CloseHandle(token);
  return sid;
}

// The pipe's server runs as this user: a name is global on Windows, and
// another user may have made a pipe under it first.
bool serverIsThisUser(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid) || pid == 0) return false;
  HANDLE server = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!server) return false;
  const std::vector<unsigned char> theirs = processUser(server);
  CloseHandle(server);
  const std::vector<unsigned char> ours = processUser(GetCurrentProcess());
  return !ours.empty() && theirs == ours;
}

std::wstring pipePath(const std::string& name) {
  return L"\\\\.\\pipe\\" + win::widen(name);
}

DWORD remaining(int64_t deadline) {
  const int64_t left = deadline - MonotonicMs();
  return left > 0 ? DWORD(left) : 0;
}

// Waits for an overlapped operation started on h, or for stop (when set),
// until deadline. True when it finished, with n bytes moved.
bool finish(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, int64_t deadline, DWORD& n) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (!started || !GetOverlappedResult(h, &ov, &n, FALSE)) {
    HANDLE events[2] = {ov.hEvent, stop};
    const DWORD w = WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, remaining(deadline));
    if (w != WAIT_OBJECT_0) {
      CancelIo(h);
      GetOverlappedResult(h, &ov, &n, TRUE);
      return false;
    }
    if (!GetOverlappedResult(h, &ov, &n, FALSE)) return false;
  }
  return true;
}

bool readLine(HANDLE h, HANDLE ev, HANDLE stop, int64_t deadline, std::string& line) {
  line.clear();
  char buf[256];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD n = 0;
    const BOOL ok = ReadFile(h, buf, sizeof buf, &n, &ov);
    if (!finish(h, ov, ok, stop, deadline, n) || n == 0) return false;
    line.append(buf, n);
    if (const size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() <= LocalLineMax;
    }
    if (line.size() > LocalLineMax) return false;
  }
}

bool writeAll(HANDLE h, HANDLE ev, HANDLE stop, int64_t deadline, const std::string& data) {
  OVERLAPPED ov{};
  ov.hEvent = ev;
  DWORD n = 0;
  const BOOL ok = WriteFile(h, data.data(), DWORD(data.size()), &n, &ov);
  return finish(h, ov, ok, stop, deadline, n) && n == data.size();
}

} // namespace

std::string LocalRequest(const std::string& name, const std::string& line, int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  if (line.size() > LocalLineMax) return {};
  const std::wstring path = pipePath(name);
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    // Every instance busy: wait for one within the time left.
    if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(path.c_str(), remaining(deadline)))
      return {};
  }
  std::string answer;
  if (!serverIsThisUser(h)) {
    CloseHandle(h);
    return answer;
  }
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ev) {
    if (!writeAll(h, ev, nullptr, deadline, line + "\n") ||
        !readLine(h, ev, nullptr, deadline, answer))
      answer.clear();
  }
  if (ev) CloseHandle(ev);
  CloseHandle(h);
  return answer;
}

struct TLocalListener::TState {
  std::wstring Path;
  THandler Handler;
  HANDLE Stop = nullptr;
  HANDLE First = INVALID_HANDLE_VALUE; // made by Start, so that errors show there
  std::thread Thread;

  HANDLE newInstance(bool first) {
    // The default security gives the pipe to this user (others may only
    // read, and never send a request).
    return CreateNamedPipeW(
        Path.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, DWORD(LocalLineMax + 2), DWORD(LocalLineMax + 2), 0, nullptr);
  }

  void run() {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ev) return;
    HANDLE pipe = First;
    First = INVALID_HANDLE_VALUE;
    while (WaitForSingleObject(Stop, 0) != WAIT_OBJECT_0) {
      if (pipe == INVALID_HANDLE_VALUE) pipe = newInstance(false);
      if (pipe == INVALID_HANDLE_VALUE) {
        if (WaitForSingleObject(Stop, 100) == WAIT_OBJECT_0) break;
        continue;
      }
      OVERLAPPED ov{};
      ov.hEvent = ev;
      ResetEvent(ev);
      DWORD n = 0;
      bool connected = ConnectNamedPipe(pipe, &ov) != 0;
      if (!connected) {
        const DWORD err = GetLastError();
        if (err == ERROR_PIPE_CONNECTED)
          connected = true;
        else if (err == ERROR_IO_PENDING)
          connected = finish(pipe, ov, FALSE, Stop, MonotonicMs() + 24LL * 3600 * 1000, n);
      }
      if (connected) {
        std::string line;
        if (readLine(pipe, ev, Stop, MonotonicMs() + kRequestWaitMs, line)) {
          const std::string answer = Handler(line);
          if (!answer.empty()) {
            writeAll(pipe, ev, Stop, MonotonicMs() + kRequestWaitMs, answer + "\n");
            FlushFileBuffers(pipe);
          }
        }
        DisconnectNamedPipe(pipe);
      } else {
        CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
      }
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    CloseHandle(ev);
  }
};

TLocalListener::TLocalListener() = default;

TLocalListener::~TLocalListener() {
  Stop();
}

void TLocalListener::Start(const std::string& name, THandler handler) {
  Stop();
  auto s = std::make_unique<TState>();
  s->Path = pipePath(name);
  s->Handler = std::move(handler);
  // A pipe of that name made by someone else first is refused here.
  s->First = s->newInstance(true);
  if (s->First == INVALID_HANDLE_VALUE)
    throw std::runtime_error("Local pipe " + name + ": cannot listen (" +
                             win::systemMessage(GetLastError()) + ")");
  s->Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!s->Stop) {
    CloseHandle(s->First);
    throw std::runtime_error("Local pipe " + name + ": cannot listen");
  }
  s->Thread = std::thread([st = s.get()] { st->run(); });
  S = std::move(s);
}

void TLocalListener::Stop() {
  if (!S) return;
  SetEvent(S->Stop);
  S->Thread.join();
  CloseHandle(S->Stop);
  S.reset();
}

} // namespace platform

#endif
