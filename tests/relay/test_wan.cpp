// The relay client against a scripted HTTP server on 127.0.0.1 (and stunnel
// in front of it for https), inside the test's own network namespace.

#include "platform/platform.h"
#include "relay/relaylink.h"
#include "relay/vlwan.h"
#include "storage/vlsettings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
// The stub's sockets through Winsock, by the names the POSIX code uses.
using socklen_t = int;
constexpr int MSG_NOSIGNAL = 0;
int poll(pollfd* fds, unsigned long n, int timeoutMs) {
  return ::WSAPoll(fds, n, timeoutMs);
}
void closeSocket(int s) {
  ::closesocket(SOCKET(s));
}
const bool WinsockStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
extern char** environ;
void closeSocket(int s) {
  ::close(s);
}
#endif

namespace {

using TJson = TWanRelay::TJson;

std::string Lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------------------
// Scripted HTTP/1.1 server: answers each request with the next reply of its
// script (or Fallback) and records what it received.

struct TReply {
  enum class EThen {
    Keep,   // answer and keep the connection open
    Close,  // answer, then close without having said so
    Drop,   // close without answering
    Silent, // never answer; wait for the client to give up
  };
  int Status = 200;
  std::string Body = "{}";
  std::string ContentType = "application/json";
  std::vector<std::string> Headers;
  EThen Then = EThen::Keep;
  int TrickleMs = 0;    // > 0: the body goes out one byte at a time at this pace
  bool Endless = false; // the body is sent again and again, without a length
  int DelayMs = 0;      // silence before the answer
};

struct TSeen {
  int Connection = 0; // 1 for the first connection the server accepted
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [n, v] : Headers)
      if (Lower(n) == Lower(name)) return v;
    return std::nullopt;
  }
};

class TStub {
public:
  TStub() {
    Listener = int(socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(Listener, 16) != 0)
      throw std::runtime_error("stub cannot listen");
    socklen_t len = sizeof a;
    getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len);
    PortNumber = ntohs(a.sin_port);
    Acceptor = std::thread([this] { acceptLoop(); });
  }

  ~TStub() {
    Stop = true;
    Acceptor.join();
    closeSocket(Listener);
    for (auto& t : Workers)
      t.join();
  }

  uint16_t Port() const { return PortNumber; }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(PortNumber) + "/relay/api.php";
  }

  void Script(std::vector<TReply> replies) {
    std::lock_guard lock(M);
    Replies.assign(replies.begin(), replies.end());
  }
  void SetFallback(TReply reply) {
    std::lock_guard lock(M);
    Fallback = std::move(reply);
  }
  // Answers every request in place of the script (called under the stub's lock).
  void SetResponder(std::function<TReply(const TSeen&)> responder) {
    std::lock_guard lock(M);
    Responder = std::move(responder);
  }
  std::vector<TSeen> Seen() {
    std::lock_guard lock(M);
    return Requests;
  }
  int Connections() {
    std::lock_guard lock(M);
    return ConnectionCount;
  }

private:
  void acceptLoop() {
    while (!Stop) {
      pollfd p{};
      p.fd = Listener;
      p.events = POLLIN;
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = int(accept(Listener, nullptr, nullptr));
      if (fd < 0) continue;
      int index;
      {
        std::lock_guard lock(M);
        index = ++ConnectionCount;
      }
      Workers.emplace_back([this, fd, index] {
        serve(fd, index);
        closeSocket(fd);
      });
    }
  }

  // Appends what arrives; false on end of stream, error or stop.
  bool readMore(int fd, std::string& buffer) {
    while (!Stop) {
      pollfd p{};
      p.fd = fd;
      p.events = POLLIN;
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[65536];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  static bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  static const char* Reason(int status) {
    switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 301:
      return "Moved Permanently";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
    }
  }

  void serve(int fd, int index) {
    std::string buffer;
    for (;;) {
      size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(fd, buffer)) return;
      TSeen seen;
      seen.Connection = index;
      const std::string head = buffer.substr(0, headEnd);
      buffer.erase(0, headEnd + 4);
      size_t lineEnd = head.find("\r\n");
      const std::string requestLine = head.substr(0, lineEnd);
      const size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
      seen.Method = requestLine.substr(0, sp1);
      seen.Target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        seen.Headers.emplace_back(line.substr(0, colon), value);
      }
      const size_t length = std::stoul(seen.Header("Content-Length").value_or("0"));
      while (buffer.size() < length)
        if (!readMore(fd, buffer)) return;
      seen.Body = buffer.substr(0, length);
      buffer.erase(0, length);

      TReply reply;
      {
        std::lock_guard lock(M);
        Requests.push_back(seen);
        if (Responder) {
          reply = Responder(seen);
        } else if (Replies.empty()) {
          reply = Fallback;
        } else {
          reply = Replies.front();
          Replies.pop_front();
        }
      }
      if (reply.Then == TReply::EThen::Drop) return;
      if (reply.Then == TReply::EThen::Silent) {
        while (readMore(fd, buffer)) {
        }
        return;
      }
      for (int slept = 0; slept < reply.DelayMs && !Stop; slept += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string answer =
          "HTTP/1.1 " + std::to_string(reply.Status) + " " + Reason(reply.Status) + "\r\n";
      if (!reply.ContentType.empty()) answer += "Content-Type: " + reply.ContentType + "\r\n";
      if (reply.Endless)
        answer += "Connection: close\r\n";
      else
        answer += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
      for (const auto& h : reply.Headers)
        answer += h + "\r\n";
      answer += "\r\n";
      if (reply.TrickleMs == 0 && !reply.Endless) {
        answer += reply.Body;
      } else {
        if (!sendAll(fd, answer)) return;
        answer.clear();
        do {
          if (reply.TrickleMs == 0) {
            if (Stop || !sendAll(fd, reply.Body)) return;
            continue;
          }
          for (char c : reply.Body) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.TrickleMs));
            if (Stop || !sendAll(fd, std::string(1, c))) return;
          }
        } while (reply.Endless);
      }
      if (!sendAll(fd, answer) || reply.Then == TReply::EThen::Close || reply.Endless) return;
    }
  }

  int Listener = -1;
  uint16_t PortNumber = 0;
  std::atomic<bool> Stop{false};
  std::thread Acceptor;
  std::vector<std::thread> Workers;
  std::mutex M;
  std::deque<TReply> Replies;
  TReply Fallback;
  std::function<TReply(const TSeen&)> Responder;
  std::vector<TSeen> Requests;
  int ConnectionCount = 0;
};

TReply Json(int status, const std::string& body, TReply::EThen then = TReply::EThen::Keep) {
  TReply r;
  r.Status = status;
  r.Body = body;
  r.Then = then;
  return r;
}

TReply Html(int status) {
  TReply r;
  r.Status = status;
  r.Body = "<!DOCTYPE html><html><body>It works!</body></html>";
  r.ContentType = "text/html";
  return r;
}

struct TFailure {
  bool Raised = false;
  int32_t Status = -1;
  std::string Message;
};

template <class F> TFailure FailureOf(F&& f) {
  try {
    f();
  } catch (const EWanError& e) {
    return {true, e.HttpStatus, e.what()};
  }
  return {};
}

bool StartsWith(const std::string& text, const std::string& head) {
  return text.rfind(head, 0) == 0;
}

// Sets or removes an environment variable for one scope.
class TEnv {
public:
  TEnv(std::string name, std::optional<std::string> value) : Name(std::move(name)) {
    if (const char* old = std::getenv(Name.c_str())) Old = old;
    if (value)
      platform::SetEnv(Name, *value);
    else
      platform::UnsetEnv(Name);
  }
  ~TEnv() {
    if (Old)
      platform::SetEnv(Name, *Old);
    else
      platform::UnsetEnv(Name);
  }

private:
  std::string Name;
  std::optional<std::string> Old;
};

// No proxy from the caller's environment may sit between us and the stub.
class TNoProxy : public ::testing::Environment {
public:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      platform::UnsetEnv(name);
  }
};
[[maybe_unused]] auto* const NoProxy = ::testing::AddGlobalTestEnvironment(new TNoProxy);

class Wan : public ::testing::Test {
protected:
  void SetUp() override {
    if (!vltest::InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace";
    WanGlobalInit();
    Stub = std::make_unique<TStub>();
  }
  std::unique_ptr<TWanRelay> Relay(int32_t timeoutMs = 5000) {
    return std::make_unique<TWanRelay>(Stub->Url(), "key-1", "id-1", "secret-1", timeoutMs);
  }
  std::unique_ptr<TStub> Stub;
};

// ---------------------------------------------------------------------------

TEST(WanUrl, Normalize) {
  const struct {
    const char* address;
    const char* url;
  } cases[] = {
      {"relay.example", "http://relay.example/api.php"},
      {"relay.example/chat/", "http://relay.example/chat/api.php"},
      {"relay.example/chat", "http://relay.example/chat/api.php"},
      {"https://relay.example", "https://relay.example/api.php"},
      {"https://x/y.php", "https://x/y.php"},
      {"RELAY.EXAMPLE/API.PHP", "http://RELAY.EXAMPLE/API.PHP"},
      {"http://relay.example/Relay.Php", "http://relay.example/Relay.Php"},
      {"  relay.example:8080/ \t\r\n", "http://relay.example:8080/api.php"},
      {"relay.example/php", "http://relay.example/php/api.php"},
      {"", ""},
      {" \t\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeRelayUrl(c.address), c.url) << '"' << c.address << '"';
}

TEST_F(Wan, EveryActionSendsItsRequest) {
  TReply download = Json(200, "abc");
  download.ContentType = "application/octet-stream";
  download.Headers = {"X-VL-Total: 10", "X-VL-Avail: 3"};
  Stub->Script({Json(200, R"({"seq":7,"msgs":[]})"), Json(200, R"({"ok":true})"), Json(200, "{}"),
                Json(200, "{}"), Json(200, R"({"size":51})"), download});
  auto relay = Relay();
  EXPECT_EQ(relay->Url(), Stub->Url());

  const TJson presence = {{"name", "Ann"}, {"host", "pc-1"}, {"status", 0}, {"group", "team"}};
  const TJson answer = relay->Poll(presence, 42);
  EXPECT_EQ(answer.dump(), R"({"seq":7,"msgs":[]})");
  EXPECT_FALSE(presence.contains("ack")) << "the caller's object must not change";

  const TJson message = {{"type", "msg"}, {"text", "Grüße"}};
  relay->Send("id-2", message);
  relay->Depart();
  relay->FileDone("t 1/ä&x");
  const std::string bytes("up\0load", 7);
  EXPECT_EQ(relay->Upload("t1", "id 2", 100, 40, bytes.data(), bytes.size()), 51);
  std::string target = "old";
  int64_t total = -1, avail = -1;
  EXPECT_TRUE(relay->Download("t1", 40, target, total, avail));
  EXPECT_EQ(target, "oldabc");
  EXPECT_EQ(total, 10);
  EXPECT_EQ(avail, 3);

  const struct {
    const char* method;
    const char* target;
    const char* contentType; // nullptr: no such header
    std::string body;
  } want[] = {
      {"POST", "/relay/api.php?a=poll", "application/json",
       R"({"name":"Ann","host":"pc-1","status":0,"group":"team","ack":42})"},
      {"POST", "/relay/api.php?a=send", "application/json",
       R"({"to":"id-2","data":{"type":"msg","text":"Grüße"}})"},
      {"POST", "/relay/api.php?a=depart", "application/json", ""},
      {"POST", "/relay/api.php?a=filedone&fid=t%201%2F%C3%A4%26x", "application/json", ""},
      {"POST", "/relay/api.php?a=upload&fid=t1&to=id%202&size=100&offset=40",
       "application/octet-stream", bytes},
      {"GET", "/relay/api.php?a=download&fid=t1&offset=40", nullptr, ""},
  };
  const auto seen = Stub->Seen();
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(seen[i].Method, want[i].method);
    EXPECT_EQ(seen[i].Target, want[i].target);
    EXPECT_EQ(seen[i].Header("X-VL-Key"), "key-1");
    EXPECT_EQ(seen[i].Header("X-VL-Id"), "id-1");
    EXPECT_EQ(seen[i].Header("X-VL-Secret"), "secret-1");
    if (want[i].contentType)
      EXPECT_EQ(seen[i].Header("Content-Type"), want[i].contentType);
    else
      EXPECT_FALSE(seen[i].Header("Content-Type").has_value());
    EXPECT_EQ(seen[i].Body, want[i].body);
    EXPECT_EQ(seen[i].Connection, 1);
  }
}

TEST_F(Wan, EmptyIdentityHeadersAreStillSent) {
  TWanRelay relay(Stub->Url(), "", "", "", 5000);
  relay.Depart();
  const auto seen = Stub->Seen();
  ASSERT_EQ(seen.size(), 1u);
  for (const char* name : {"X-VL-Key", "X-VL-Id", "X-VL-Secret"})
    EXPECT_EQ(seen[0].Header(name), "") << name;
}

TEST_F(Wan, MakeRelayTakesTheSettings) {
  vltest::TTempDir dir;
  TVLSettings settings(dir.File("velmora.ini"));
  settings.Id = "id-9";
  settings.RelayServer = " 127.0.0.1:" + std::to_string(Stub->Port()) + "/chat/ ";
  settings.RelayKey = "key-9";
  settings.RelaySecret = "secret-9";
  const auto relay = MakeRelay(settings);
  EXPECT_EQ(relay->Url(), "http://127.0.0.1:" + std::to_string(Stub->Port()) + "/chat/api.php");
  relay->Depart();
  const auto seen = Stub->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, "/chat/api.php?a=depart");
  EXPECT_EQ(seen[0].Header("X-VL-Key"), "key-9");
  EXPECT_EQ(seen[0].Header("X-VL-Id"), "id-9");
  EXPECT_EQ(seen[0].Header("X-VL-Secret"), "secret-9");
}

TEST_F(Wan, LargeUploadArrivesWholeWithoutWaitingForContinue) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7919 >> 3);
  Stub->Script({Json(200, R"({"size":3145728})")});
  EXPECT_EQ(Relay()->Upload("big", "id-2", 1 << 30, 0, data.data(), data.size()), 3 << 20);
  const auto seen = Stub->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].Body == data);
  EXPECT_FALSE(seen[0].Header("Expect").has_value());
}

// What each JSON action makes of answers that are not a plain success.
TEST_F(Wan, JsonActionErrors) {
  const struct {
    TReply reply;
    int32_t status;
    const char* message;
  } cases[] = {
      {Html(200), 200, "Relay answered HTTP 200 (is the URL right?)"},
      {Html(404), 404, "Relay answered HTTP 404 (is the URL right?)"},
      {Json(200, "[1,2]"), 200, "Relay answered HTTP 200 (is the URL right?)"},
      {Json(200, ""), 200, "Relay answered HTTP 200 (is the URL right?)"},
      {Json(403, R"({"error":"Access denied"})"), 403, "Relay: Access denied"},
      {Json(500, "{}"), 500, "Relay: HTTP 500"},
      {Json(503, R"({"error":42})"), 503, "Relay: HTTP 503"},
  };
  auto relay = Relay();
  const std::function<void()> actions[] = {
      [&] { relay->Poll(TJson::object(), 0); },
      [&] { relay->Send("id-2", TJson::object()); },
      [&] { relay->Depart(); },
      [&] { relay->FileDone("t1"); },
  };
  for (const auto& c : cases) {
    Stub->SetFallback(c.reply);
    for (size_t a = 0; a < std::size(actions); ++a) {
      const TFailure f = FailureOf(actions[a]);
      EXPECT_TRUE(f.Raised) << c.message << " action " << a;
      EXPECT_EQ(f.Status, c.status) << c.message << " action " << a;
      EXPECT_EQ(f.Message, c.message) << "action " << a;
    }
  }
  // Statuses are answers, not failures of the connection: all on one.
  EXPECT_EQ(Stub->Connections(), 1);
}

TEST_F(Wan, UploadAnswers) {
  const struct {
    TReply reply;
    int64_t size;        // when it succeeds
    int32_t status;      // when it raises
    const char* message; // nullptr: succeeds
  } cases[] = {
      {Json(200, R"({"size":4096})"), 4096, 0, nullptr},
      {Json(409, R"({"size":1000,"error":"Offset mismatch"})"), 1000, 0, nullptr},
      {Json(200, "{}"), 0, 0, nullptr},
      {Json(403, R"({"error":"Quota exceeded"})"), 0, 403, "Relay: Quota exceeded"},
      {Json(500, "{}"), 0, 500, "Relay: upload failed"},
      {Json(500, R"({"size":12})"), 0, 500, "Relay: upload failed"},
      {Html(502), 0, 502, "Relay answered HTTP 502"},
      {Html(200), 0, 200, "Relay answered HTTP 200"},
  };
  auto relay = Relay();
  for (const auto& c : cases) {
    Stub->SetFallback(c.reply);
    int64_t size = -1;
    const TFailure f = FailureOf([&] { size = relay->Upload("t1", "id-2", 5000, 0, "data", 4); });
    if (!c.message) {
      EXPECT_FALSE(f.Raised) << c.reply.Body << ": " << f.Message;
      EXPECT_EQ(size, c.size) << c.reply.Body;
    } else {
      EXPECT_EQ(f.Status, c.status) << c.reply.Body;
      EXPECT_EQ(f.Message, c.message);
    }
  }
}

TEST_F(Wan, DownloadAnswers) {
  auto relay = Relay();
  std::string target = "kept";
  int64_t total = -1, avail = -1;

  // Unknown transfer (whatever the body says).
  Stub->Script({Json(404, R"({"error":"Unknown transfer"})")});
  EXPECT_FALSE(relay->Download("t1", 0, target, total, avail));
  EXPECT_EQ(target, "kept");
  EXPECT_EQ(total, 0);
  EXPECT_EQ(avail, 0);

  // Nothing new yet.
  TReply empty = Json(200, "");
  empty.Headers = {"X-VL-Total: 5000", "X-VL-Avail: 100"};
  Stub->Script({empty});
  EXPECT_TRUE(relay->Download("t1", 100, target, total, avail));
  EXPECT_EQ(target, "kept");
  EXPECT_EQ(total, 5000);
  EXPECT_EQ(avail, 100);

  // Bytes with zeros in them; headers that are no numbers, or missing.
  TReply data = Json(200, std::string("a\0b\0", 4));
  data.ContentType = "application/octet-stream";
  data.Headers = {"X-VL-Total: lots"};
  Stub->Script({data});
  EXPECT_TRUE(relay->Download("t1", 100, target, total, avail));
  EXPECT_EQ(target, std::string("kepta\0b\0", 8));
  EXPECT_EQ(total, 0);
  EXPECT_EQ(avail, 0);

  Stub->Script({Json(500, R"({"error":"Disk full"})")});
  const TFailure f = FailureOf([&] { relay->Download("t1", 0, target, total, avail); });
  EXPECT_EQ(f.Status, 500);
  EXPECT_EQ(f.Message, "Relay answered HTTP 500");
}

// What a relay says in its poll answers about what it takes; anything but
// a positive whole number says nothing, as from an older relay.
TEST(RelayAnnounced, ReadFromThePollAnswer) {
  const struct {
    const char* answer;
    int32_t ahead;
    bool resume;
    int64_t maxChunk;
  } cases[] = {
      {R"({"msgs":[]})", 0, false, 0},
      {R"({"msgs":[],"resume":1,"upload_ahead":4,"max_chunk":1048576})", 4, true, 1048576},
      {R"({"upload_ahead":40})", 16, false, 0},
      {R"({"resume":"yes","upload_ahead":"4","max_chunk":1.5})", 0, false, 0},
      {R"({"resume":0,"upload_ahead":-3,"max_chunk":-1})", 0, false, 0},
      {R"({"resume":true})", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const TRelayAnnounced a = ReadRelayAnnounced(TJson::parse(c.answer));
    EXPECT_EQ(a.UploadAhead, c.ahead);
    EXPECT_EQ(a.Resume, c.resume);
    EXPECT_EQ(a.MaxChunk, c.maxChunk);
  }
}

// A download that expects a start hears where the transfer really began,
// and only a refusal that names another start reads as one.
TEST_F(Wan, ResumeAnswers) {
  auto relay = Relay();
  std::string target;
  int64_t total = -1, avail = -1;
  TReply data = Json(200, "xyz");
  data.Headers = {"X-VL-Total: 100", "X-VL-Avail: 43"};
  Stub->Script({Json(200, R"({"size":50})"), data});
  EXPECT_EQ(relay->Upload("t1", "id-2", 100, 40, "0123456789", 10, false, 40), 50);
  EXPECT_TRUE(relay->Download("t1", 40, target, total, avail, 60, 40));
  EXPECT_EQ(target, "xyz");
  const auto seen = Stub->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Target, "/relay/api.php?a=upload&fid=t1&to=id-2&size=100&offset=40&start=40");
  EXPECT_EQ(seen[1].Target, "/relay/api.php?a=download&fid=t1&offset=40&start=40");

  const struct {
    const char* what;
    int32_t status;
    const char* body;
    int64_t start; // -1: not a start that differs
  } cases[] = {
      {"began at 0", 409, R"({"error":"This transfer starts at offset 0","start":0})", 0},
      {"began elsewhere", 409, R"({"error":"e","start":7})", 7},
      {"no start named", 409, R"({"error":"e"})", -1},
      {"the start asked for", 409, R"({"error":"e","start":40})", -1},
      {"not a number", 409, R"({"error":"e","start":"0"})", -1},
      {"not JSON", 409, "oops", -1},
      {"another status", 416, R"({"error":"e","start":0})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stub->Script({Json(c.status, c.body)});
    int64_t start = -1;
    int32_t status = 0;
    try {
      relay->Download("t1", 40, target, total, avail, 60, 40);
    } catch (const EWanStartDiffers& e) {
      start = e.Start;
      status = e.HttpStatus;
    } catch (const EWanError& e) {
      status = e.HttpStatus;
    }
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(status, c.status);
  }
  // Without a start asked for, a 409 is only a failure.
  Stub->Script({Json(409, R"({"error":"e","start":0})")});
  EXPECT_EQ(FailureOf([&] { relay->Download("t1", 40, target, total, avail); }).Status, 409);
}

// ---------------------------------------------------------------------------
// The kept-open connection.

TEST_F(Wan, PollsShareOneConnection) {
  auto relay = Relay();
  relay->Poll(TJson::object(), 1);
  relay->Poll(TJson::object(), 2);
  relay->Depart();
  EXPECT_EQ(Stub->Connections(), 1);
  EXPECT_EQ(Stub->Seen().size(), 3u);
}

TEST_F(Wan, ConnectionClosedByTheRelayIsReplaced) {
  const struct {
    const char* what;
    std::vector<TReply> script;
    size_t requests;
  } cases[] = {
      // Closed while idle after an answer that did not announce it.
      {"closed after answer",
       {Json(200, R"({"n":1})", TReply::EThen::Close), Json(200, R"({"n":2})")},
       2},
      // The next request arrives and the relay closes without answering.
      {"closed instead of answer",
       {Json(200, R"({"n":1})"), Json(200, "", TReply::EThen::Drop), Json(200, R"({"n":2})")},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stub = std::make_unique<TStub>();
    Stub->Script(c.script);
    auto relay = Relay();
    EXPECT_EQ(relay->Poll(TJson::object(), 1)["n"], 1);
    EXPECT_EQ(relay->Poll(TJson::object(), 2)["n"], 2);
    EXPECT_EQ(Stub->Connections(), 2);
    const auto seen = Stub->Seen();
    ASSERT_EQ(seen.size(), c.requests);
    EXPECT_EQ(seen.back().Connection, 2);
    EXPECT_EQ(seen.back().Body, R"({"ack":2})");
  }
}

// A kept connection that stops answering: the request is repeated once on a
// new connection; when that fails too, the failure is raised. (Depart has an
// empty body, so curl's speed average sees the stall at once.)
TEST_F(Wan, StalledConnectionIsRetriedOnceOnANewOne) {
  using E = TReply::EThen;
  Stub->Script({Json(200, "{}"), Json(200, "", E::Silent), Json(200, "{}"),
                Json(200, "", E::Silent), Json(200, "", E::Silent), Json(200, "{}")});
  auto relay = Relay(1000);
  relay->Depart();
  EXPECT_FALSE(FailureOf([&] { relay->Depart(); }).Raised);
  EXPECT_EQ(Stub->Connections(), 2);
  EXPECT_EQ(Stub->Seen().size(), 3u);

  const TFailure f = FailureOf([&] { relay->Depart(); });
  EXPECT_TRUE(f.Raised);
  EXPECT_EQ(f.Status, 0);
  EXPECT_TRUE(StartsWith(f.Message, "Relay unreachable: ")) << f.Message;
  EXPECT_EQ(Stub->Connections(), 3);
  EXPECT_EQ(Stub->Seen().size(), 5u);

  // The client recovers on a new connection.
  EXPECT_FALSE(FailureOf([&] { relay->Depart(); }).Raised);
  EXPECT_EQ(Stub->Connections(), 4);
}

// When the kept connection turned out closed and the exchange already failed
// on its replacement, that replacement was the fresh attempt: no third one.
TEST_F(Wan, ReplacedConnectionCountsAsTheRetry) {
  using E = TReply::EThen;
  Stub->Script({Json(200, "{}", E::Close), Json(200, "", E::Silent), Json(200, "{}")});
  auto relay = Relay(1000);
  relay->Depart();
  const TFailure f = FailureOf([&] { relay->Depart(); });
  EXPECT_TRUE(f.Raised);
  EXPECT_EQ(f.Status, 0);
  EXPECT_EQ(Stub->Connections(), 2);
  EXPECT_EQ(Stub->Seen().size(), 2u);
}

TEST_F(Wan, FailureOnAFreshConnectionRaisesAtOnce) {
  // A relay that takes the request and never answers: one attempt only.
  Stub->Script({Json(200, "", TReply::EThen::Silent)});
  const TFailure silent = FailureOf([&] { Relay(1000)->Depart(); });
  EXPECT_EQ(silent.Status, 0);
  EXPECT_TRUE(StartsWith(silent.Message, "Relay unreachable: ")) << silent.Message;
  EXPECT_EQ(Stub->Seen().size(), 1u);

  // Nothing listening.
  const uint16_t port = Stub->Port();
  Stub.reset();
  TWanRelay relay("127.0.0.1:" + std::to_string(port), "k", "i", "s", 5000);
  const TFailure refused = FailureOf([&] { relay.Depart(); });
  EXPECT_TRUE(refused.Raised);
  EXPECT_EQ(refused.Status, 0);
  EXPECT_TRUE(StartsWith(refused.Message, "Relay unreachable: ")) << refused.Message;
  EXPECT_GT(refused.Message.size(), std::string("Relay unreachable: ").size());

  // An address curl cannot use at all.
  const TFailure empty = FailureOf([] { TWanRelay("", "k", "i", "s", 5000).Depart(); });
  EXPECT_EQ(empty.Status, 0);
  EXPECT_TRUE(StartsWith(empty.Message, "Relay unreachable: ")) << empty.Message;
}

// ---------------------------------------------------------------------------
// A relay that misbehaves: redirects elsewhere, endless answers, silence.

TReply Redirect(int status, const std::string& location) {
  TReply r = Json(status, "{}");
  r.Headers = {"Location: " + location};
  return r;
}

double SecondsOf(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(Wan, RedirectsAreFollowedOnlyWithinTheRelaysOrigin) {
  // Within the relay: the request is repeated there with its body and its
  // identity; 303 turns it into a GET.
  Stub->Script({Redirect(307, "/moved/api.php?a=poll"), Json(200, R"({"n":1})"),
                Redirect(303, Stub->Url() + "?a=result"), Json(200, R"({"n":2})")});
  auto relay = Relay();
  EXPECT_EQ(relay->Poll(TJson::object(), 3)["n"], 1);
  EXPECT_EQ(relay->Poll(TJson::object(), 4)["n"], 2);
  auto seen = Stub->Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].Target, "/moved/api.php?a=poll");
  EXPECT_EQ((seen[1].Method + " " + seen[1].Body), R"(POST {"ack":3})");
  EXPECT_EQ(seen[1].Header("X-VL-Secret"), "secret-1");
  EXPECT_EQ((seen[3].Method + " " + seen[3].Target), "GET /relay/api.php?a=result");

  // Anywhere else (another port, another name for the same machine, another
  // scheme): nothing is sent there, and the request fails with a text that
  // names where the relay pointed.
  TStub other;
  const std::string port = std::to_string(other.Port());
  const struct {
    std::string location;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/api.php", "http://127.0.0.1:"},
      {"http://localhost:" + std::to_string(Stub->Port()) + "/relay/api.php", "http://localhost:"},
      {"https://127.0.0.1:" + std::to_string(Stub->Port()) + "/relay/api.php",
       "https://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const size_t before = Stub->Seen().size();
    Stub->Script({Redirect(307, c.location), Json(200, "{}")});
    const TFailure f = FailureOf([&] { relay->Send("id-2", TJson::object()); });
    EXPECT_EQ(f.Status, 307);
    EXPECT_TRUE(
        StartsWith(f.Message, std::string("Relay: redirected to another server (") + c.origin))
        << f.Message;
    EXPECT_EQ(Stub->Seen().size(), before + 1) << "the redirect is not followed";
  }
  EXPECT_EQ(other.Seen().size(), 0u);
  EXPECT_EQ(other.Connections(), 0);
}

TEST_F(Wan, AnswersBeyondTheirLimitFail) {
  TReply endless = Json(200, std::string(65536, ' '));
  endless.Endless = true;
  TReply announced = Json(200, "{}");
  announced.Headers = {}; // Content-Length of the body below
  announced.Body = std::string(MaxRelayAnswer + 1, ' ');
  auto relay = Relay();
  for (const TReply& reply : {endless, announced}) {
    SCOPED_TRACE(reply.Endless ? "endless" : "announced");
    const size_t before = Stub->Seen().size();
    Stub->Script({reply});
    const TFailure f = FailureOf([&] { relay->Poll(TJson::object(), 0); });
    EXPECT_EQ(f.Status, 200);
    EXPECT_EQ(f.Message, "Relay answer too large: more than 8388608 bytes");
    EXPECT_EQ(Stub->Seen().size(), before + 1) << "not asked again";
  }

  // A download may carry what was asked for plus the margin, no more.
  int64_t total = 0, avail = 0;
  std::string target;
  TReply data = Json(200, std::string(1000 + MaxRelayAnswerMargin, 'x'));
  data.ContentType = "application/octet-stream";
  Stub->Script({data});
  EXPECT_TRUE(relay->Download("t1", 0, target, total, avail, 1000));
  EXPECT_EQ(target.size(), 1000 + MaxRelayAnswerMargin);
  data.Body += 'x';
  Stub->Script({data});
  const TFailure f = FailureOf([&] { relay->Download("t1", 0, target, total, avail, 1000); });
  EXPECT_EQ(f.Status, 200);
  EXPECT_EQ(f.Message, "Relay answer too large: more than " +
                           std::to_string(1000 + MaxRelayAnswerMargin) + " bytes");
  // The relay keeps working afterwards, on a new connection.
  EXPECT_FALSE(FailureOf([&] { relay->Depart(); }).Raised);
}

// A relay that takes a request and then says nothing is given up on
// TimeoutMs after the last byte moved, whether the request had a body or not.
TEST_F(Wan, SilentRelayIsGivenUpOnAfterTheTimeLimit) {
  const std::string body(1 << 20, 'b');
  const struct {
    const char* what;
    std::function<void(TWanRelay&)> call;
  } cases[] = {
      {"no body", [](TWanRelay& r) { r.Depart(); }},
      {"with a body",
       [&](TWanRelay& r) {
         r.Upload("t1", "id-2", int64_t(body.size()), 0, body.data(), body.size());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stub = std::make_unique<TStub>();
    Stub->Script({Json(200, "", TReply::EThen::Silent)});
    auto relay = Relay(1000);
    TFailure f;
    const double seconds = SecondsOf([&] { f = FailureOf([&] { c.call(*relay); }); });
    EXPECT_EQ(f.Message, "Relay unreachable: no data moved for 1000 ms");
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 2.5);
  }
}

// A relay that keeps sending a byte now and then: requests without file data
// end at their deadline; a download is let through as long as bytes move.
TEST_F(Wan, TricklingRelayMeetsTheDeadline) {
  TReply trickle = Json(200, std::string(40, ' '));
  trickle.TrickleMs = 100;
  Stub->SetFallback(trickle);
  auto relay = Relay(500);
  TFailure f;
  const double seconds =
      SecondsOf([&] { f = FailureOf([&] { relay->Poll(TJson::object(), 0); }); });
  EXPECT_EQ(f.Message, "Relay unreachable: no complete answer within 3000 ms");
  EXPECT_GE(seconds, 2.9);
  EXPECT_LT(seconds, 4.5);

  int64_t total = 0, avail = 0;
  std::string target;
  EXPECT_TRUE(relay->Download("t1", 0, target, total, avail)); // 4 s of trickle
  EXPECT_EQ(target, std::string(40, ' '));
}

TEST_F(Wan, CancelEndsAStuckRequestAtOnce) {
  Stub->Script({Json(200, "{}"), Json(200, "", TReply::EThen::Silent), Json(200, "{}")});
  auto relay = Relay(10000);
  std::atomic<bool> stop{false};
  relay->SetCancel([&] { return stop.load(); });
  relay->Depart();
  EXPECT_FALSE(relay->Stopped());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  TFailure f;
  const double seconds = SecondsOf([&] { f = FailureOf([&] { relay->Depart(); }); });
  stopper.join();
  EXPECT_EQ(f.Message, "Relay unreachable: stopped");
  EXPECT_TRUE(relay->Stopped());
  EXPECT_LT(seconds, 1.5);
  EXPECT_EQ(Stub->Seen().size(), 2u) << "a stop is not retried on a new connection";
}

// A client with a waker sleeps in curl until its next deadline (here 12 s):
// a stop, or something to send during a held poll, is seen only through the
// wake-up that comes with it, and at once. The waker may outlive the client.
TEST_F(Wan, AWakeUpEndsTheWait) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "something to send");
    Stub = std::make_unique<TStub>();
    Stub->Script({Json(200, R"({"msgs":[]})"), Json(200, "", TReply::EThen::Silent),
                  Json(200, R"({"msgs":[{"seq":5,"data":{}}]})")});
    auto relay = Relay(10000);
    std::atomic<bool> flag{false};
    relay->SetCancel([&] { return stop && flag.load(); });
    relay->SetInterrupt([&] { return !stop && flag.load(); });
    const std::shared_ptr<TWanWaker> waker = relay->Waker();
    relay->Poll(TJson::object(), 0, 2); // the first: answered at once
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      flag = true;
      waker->Wake();
    });
    TFailure f;
    TJson answer;
    const double seconds =
        SecondsOf([&] { f = FailureOf([&] { answer = relay->Poll(TJson::object(), 0, 2); }); });
    other.join();
    EXPECT_LT(seconds, 1.0);
    if (stop) {
      EXPECT_EQ(f.Message, "Relay unreachable: stopped");
      EXPECT_EQ(Stub->Seen().size(), 2u);
    } else {
      EXPECT_FALSE(f.Raised) << f.Message;
      EXPECT_EQ(answer["msgs"][0]["seq"], 5) << "asked again without a wait";
    }
    relay.reset();
    waker->Wake(); // nothing left to wake
  }
}

// Polls the relay may hold: asked for only once a poll has succeeded, given
// up for an unheld one when there is something to send, and paced by what
// they brought.
TEST_F(Wan, HeldPolls) {
  using E = TReply::EThen;
  TReply held = Json(200, R"({"msgs":[],"peers":[]})");
  held.DelayMs = 1500; // longer than the client's 1000 ms without data
  Stub->Script({Json(200, R"({"msgs":[]})"), held, Json(500, R"({"error":"down"})"),
                Json(200, R"({"msgs":[{"seq":4,"data":{}}]})"), Json(200, "", E::Silent),
                Json(200, R"({"msgs":[{"seq":5,"data":{}}]})")});
  auto relay = Relay(1000);
  EXPECT_EQ(relay->PauseAfterPoll(2000), 2000);
  relay->Poll(TJson::object(), 0, 2); // the first: answered at once
  EXPECT_GT(relay->PauseAfterPoll(2000), 1500);
  double seconds = SecondsOf([&] { relay->Poll(TJson::object(), 0, 2); });
  EXPECT_GE(seconds, 1.4);
  // Held for most of the cycle: the next poll comes at once.
  EXPECT_LT(relay->PauseAfterPoll(2000), 600);
  EXPECT_TRUE(FailureOf([&] { relay->Poll(TJson::object(), 0, 2); }).Raised);
  EXPECT_EQ(relay->PauseAfterPoll(2000), 2000);
  relay->Poll(TJson::object(), 3, 2); // after a failure: at once again
  EXPECT_EQ(relay->PauseAfterPoll(2000), 0) << "new messages: more may follow";

  std::atomic<bool> pending{false};
  relay->SetInterrupt([&] { return pending.load(); });
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pending = true;
  });
  TJson answer;
  seconds = SecondsOf([&] { answer = relay->Poll(TJson::object(), 4, 2); });
  sender.join();
  EXPECT_LT(seconds, 1.5);
  EXPECT_EQ(answer["msgs"][0]["seq"], 5) << "asked again without a wait";

  const auto seen = Stub->Seen();
  ASSERT_EQ(seen.size(), 6u);
  const char* const targets[] = {"", "&wait=2", "&wait=2", "", "&wait=2", ""};
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i].Target, "/relay/api.php?a=poll" + std::string(targets[i])) << i;
  EXPECT_NE(seen[5].Connection, seen[4].Connection);
  // With something still to send, no poll is held.
  Stub->Script({Json(200, R"({"msgs":[]})")});
  relay->Poll(TJson::object(), 5, 2);
  EXPECT_EQ(Stub->Seen().back().Target, "/relay/api.php?a=poll");
}

// The number after "&name=" in a request target, or -1.
int64_t QueryNumber(const std::string& target, const std::string& name) {
  const size_t at = target.find("&" + name + "=");
  return at == std::string::npos ? -1 : std::stoll(target.substr(at + name.size() + 2));
}

// Chunks sent ahead of the one asked for, as the upload thread's loop asks
// for them: against a relay that stores them (answering what it holds from
// the start, as the service does), and one that refuses every chunk sent
// ahead, the file arrives whole; with depth 1 nothing is sent ahead. A
// resumed transfer is made by its first upload at its start, which goes
// before any sent ahead, and the bytes before it never go.
TEST_F(Wan, UploadPipe) {
  std::string file(10500, '\0');
  for (size_t i = 0; i < file.size(); ++i)
    file[i] = char('a' + (i * 7 + i / 1000) % 26);
  const struct {
    const char* what;
    int depth;
    bool refuseAhead;
    int64_t start;
  } cases[] = {{"stored", 3, false, 0},
               {"refused", 3, true, 0},
               {"one at a time", 1, false, 0},
               {"resumed", 3, false, 4200},
               {"resumed one at a time", 1, false, 4200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stub = std::make_unique<TStub>();
    std::string stored(file.size(), '\0');
    std::vector<bool> have(file.size(), false);
    for (int64_t i = 0; i < c.start; ++i) {
      stored[size_t(i)] = file[size_t(i)]; // the receiver has these
      have[size_t(i)] = true;
    }
    int64_t held = 0;
    bool made = false;
    int unknown = 0;
    Stub->SetResponder([&](const TSeen& r) {
      const int64_t offset = QueryNumber(r.Target, "offset");
      // As the service: only an upload at 0, or at the start it names, makes the transfer.
      if (!made) {
        if (offset > 0 && QueryNumber(r.Target, "start") != offset) {
          ++unknown;
          return Json(409, R"({"size":0})");
        }
        made = true;
        held = offset;
      }
      if (c.refuseAhead && QueryNumber(r.Target, "ahead") == 1)
        return Json(409, R"({"size":)" + std::to_string(held) + "}");
      if (offset > held && QueryNumber(r.Target, "ahead") != 1)
        return Json(409, R"({"size":)" + std::to_string(held) + "}");
      for (size_t i = 0; i < r.Body.size(); ++i) {
        stored[size_t(offset) + i] = r.Body[i];
        have[size_t(offset) + i] = true;
      }
      while (held < int64_t(have.size()) && have[size_t(held)])
        ++held;
      return Json(200, R"({"size":)" + std::to_string(held) + "}");
    });
    auto relay = Relay();
    int reads = 0;
    TWanUploadPipe pipe(
        *relay, c.depth,
        [&](int64_t at, char* to, size_t length) {
          ++reads;
          const size_t n = std::min(length, file.size() - size_t(at));
          std::memcpy(to, file.data() + at, n);
          return n;
        },
        c.start);
    const size_t chunk = 1000;
    int64_t offset = c.start;
    for (int rounds = 0; offset < int64_t(file.size()) && rounds < 50; ++rounds) {
      const size_t n = std::min(chunk, file.size() - size_t(offset));
      offset = pipe.Upload("t1", "id-2", int64_t(file.size()), offset, file.data() + offset, n);
    }
    EXPECT_EQ(offset, int64_t(file.size()));
    EXPECT_EQ(stored, file);
    EXPECT_EQ(unknown, 0) << "an upload came before the one that makes the transfer";
    size_t ahead = 0;
    for (const TSeen& r : Stub->Seen()) {
      ahead += QueryNumber(r.Target, "ahead") == 1 ? 1 : 0;
      EXPECT_EQ(QueryNumber(r.Target, "start"), c.start > 0 ? c.start : -1) << r.Target;
      EXPECT_GE(QueryNumber(r.Target, "offset"), c.start) << r.Target;
    }
    if (c.depth == 1) {
      EXPECT_EQ(ahead, 0u);
      EXPECT_EQ(reads, 0);
      EXPECT_EQ(Stub->Connections(), 1);
    } else {
      EXPECT_GE(ahead, c.start > 0 ? 3u : 5u);
      EXPECT_GE(Stub->Connections(), 3) << "each upload under way has a connection of its own";
    }
  }
}

// ---------------------------------------------------------------------------
#ifndef _WIN32
// (https needs stunnel and openssl, Linux programs that a Windows test
// cannot start; Windows' own TLS with a CA file is left to Windows.)

// https through stunnel, with a test CA made with the openssl command line.

std::string FindProgram(const std::vector<std::string>& names) {
  const std::string path = platform::GetEnv("PATH");
  for (const auto& name : names) {
    size_t start = 0;
    while (start <= path.size()) {
      const size_t end = std::min(path.find(':', start), path.size());
      const std::string candidate = path.substr(start, end - start) + "/" + name;
      if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return {};
}

// Ports nobody listens on, all different.
std::vector<uint16_t> FreePorts(size_t count) {
  std::vector<int> sockets;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < count; ++i) {
    const int s = int(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    sockets.push_back(s);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int s : sockets)
    closeSocket(s);
  return ports;
}

bool Accepts(uint16_t port) {
  const int s = int(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closeSocket(s);
  return ok;
}

class TTlsRelay {
public:
  TTlsRelay() {
    const std::string stunnel = FindProgram({"stunnel4", "stunnel"});
    const std::string openssl = FindProgram({"openssl"});
    if (stunnel.empty() || openssl.empty()) {
      Problem = "stunnel4 or openssl is missing (install them with scripts/setup.sh)";
      return;
    }
    const std::string d = Dir.Path() + "/";
    vltest::WriteFile(d + "ca.cnf",
                      "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Velmora Test CA\n"
                      "[v3_ca]\nbasicConstraints = critical,CA:TRUE\n"
                      "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n");
    vltest::WriteFile(
        d + "srv.cnf",
        "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Velmora Test Relay\n");
    const std::string ext = "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                            "extendedKeyUsage = serverAuth\nauthorityKeyIdentifier = keyid\n";
    vltest::WriteFile(d + "good.ext", ext + "subjectAltName = IP:127.0.0.1,DNS:localhost\n");
    vltest::WriteFile(d + "other.ext", ext + "subjectAltName = DNS:other.invalid\n");
    const std::string o = "'" + openssl + "' ";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::vector<std::string> commands = {
        o + "req -x509 -new" + key + "-keyout '" + d + "ca.key' -out '" + d +
            "ca.pem' -days 2 -config '" + d + "ca.cnf' -extensions v3_ca",
    };
    int serial = 2;
    for (const std::string name : {"good", "other"}) {
      commands.push_back(o + "req -new" + key + "-keyout '" + d + name + ".key' -out '" + d + name +
                         ".csr' -config '" + d + "srv.cnf'");
      commands.push_back(o + "x509 -req -in '" + d + name + ".csr' -CA '" + d + "ca.pem' -CAkey '" +
                         d + "ca.key' -set_serial " + std::to_string(serial++) + " -days 2 -out '" +
                         d + name + ".pem' -extfile '" + d + name + ".ext'");
    }
    commands.push_back("mkdir '" + d + "cadir' && cp '" + d + "ca.pem' '" + d + "cadir/'\"$(" + o +
                       "x509 -hash -noout -in '" + d + "ca.pem')\".0");
    for (const auto& command : commands)
      if (std::system((command + " >>'" + d + "openssl.log' 2>&1").c_str()) != 0) {
        Problem = "openssl failed: " + command + "\n" + vltest::ReadFile(d + "openssl.log");
        return;
      }

    const auto ports = FreePorts(2);
    GoodPort = ports[0];
    OtherPort = ports[1];
    auto service = [&](const char* name, uint16_t port) {
      return std::string("[") + name + "]\naccept = 127.0.0.1:" + std::to_string(port) +
             "\nconnect = 127.0.0.1:" + std::to_string(Stub.Port()) + "\ncert = " + d + name +
             ".pem\nkey = " + d + name + ".key\n";
    };
    vltest::WriteFile(d + "stunnel.conf", "foreground = yes\npid =\ndebug = 5\noutput = " + d +
                                              "stunnel.log\n" + service("good", GoodPort) +
                                              service("other", OtherPort));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string conf = d + "stunnel.conf", out = d + "stunnel.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(stunnel.c_str()), const_cast<char*>(conf.c_str()), nullptr};
    const int rc = posix_spawn(&Pid, stunnel.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      Pid = -1;
      Problem = "stunnel could not be started";
      return;
    }
    if (!vltest::WaitFor([&] { return Accepts(GoodPort) && Accepts(OtherPort); }, 20000)) {
      std::error_code ec;
      Problem =
          "stunnel did not come up; its log:\n" + (std::filesystem::exists(d + "stunnel.log", ec)
                                                       ? vltest::ReadFile(d + "stunnel.log")
                                                       : "");
    }
  }

  ~TTlsRelay() {
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
    }
  }

  std::string CaFile() const { return Dir.File("ca.pem"); }
  std::string CaDir() const { return Dir.File("cadir"); }

  vltest::TTempDir Dir;
  TStub Stub;
  std::string Problem; // why https cannot be tested here
  uint16_t GoodPort = 0;
  uint16_t OtherPort = 0;

private:
  pid_t Pid = -1;
};

class WanTls : public ::testing::Test {
protected:
  static void TearDownTestSuite() { Tls.reset(); }
  void SetUp() override {
    if (!vltest::InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace";
    WanGlobalInit();
    if (!Tls) Tls = std::make_unique<TTlsRelay>();
    if (!Tls->Problem.empty()) {
      if (FindProgram({"stunnel4", "stunnel"}).empty() || FindProgram({"openssl"}).empty())
        GTEST_SKIP() << "https not tested: " << Tls->Problem;
      FAIL() << Tls->Problem;
    }
  }
  std::string Url(uint16_t port, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port) + "/";
  }
  static inline std::unique_ptr<TTlsRelay> Tls;
};

TEST_F(WanTls, TrustedThroughSslCertFile) {
  TEnv file("SSL_CERT_FILE", Tls->CaFile());
  TEnv dir("SSL_CERT_DIR", std::nullopt);
  Tls->Stub.SetFallback(Json(200, R"({"seq":1})"));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TWanRelay relay(Url(Tls->GoodPort, host), "key-1", "id-1", "secret-1", 5000);
    EXPECT_EQ(relay.Url(), Url(Tls->GoodPort, host) + "api.php");
    EXPECT_EQ(relay.CaFile(), Tls->CaFile());
    const size_t before = Tls->Stub.Seen().size();
    EXPECT_EQ(relay.Poll(TJson::object(), 5)["seq"], 1);
    relay.Depart();
    const auto seen = Tls->Stub.Seen();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].Target, "/api.php?a=poll");
    EXPECT_EQ(seen[before].Header("X-VL-Secret"), "secret-1");
    EXPECT_EQ(seen[before].Connection, seen[before + 1].Connection) << "kept open through TLS";
  }
}

TEST_F(WanTls, TrustedThroughSslCertDir) {
  TEnv file("SSL_CERT_FILE", std::nullopt);
  TEnv dir("SSL_CERT_DIR", Tls->CaDir());
  Tls->Stub.SetFallback(Json(200, "{}"));
  TWanRelay relay(Url(Tls->GoodPort), "k", "i", "s", 5000);
  EXPECT_EQ(relay.CaFile(), "");
  EXPECT_FALSE(FailureOf([&] { relay.Depart(); }).Raised);
}

TEST_F(WanTls, SystemStoreDoesNotKnowTheTestCa) {
  TEnv file("SSL_CERT_FILE", std::nullopt);
  TEnv dir("SSL_CERT_DIR", std::nullopt);
  const size_t before = Tls->Stub.Seen().size();
  TWanRelay relay(Url(Tls->GoodPort), "k", "i", "s", 5000);
  EXPECT_EQ(relay.CaFile(), "");
  const TFailure f = FailureOf([&] { relay.Poll(TJson::object(), 0); });
  EXPECT_EQ(f.Status, 0);
  EXPECT_TRUE(StartsWith(f.Message, "Relay unreachable: ")) << f.Message;
  EXPECT_NE(f.Message.find("certificate"), std::string::npos) << f.Message;
  EXPECT_EQ(Tls->Stub.Seen().size(), before) << "nothing may reach the relay";
}

TEST_F(WanTls, CertificateForAnotherHostIsRefused) {
  TEnv file("SSL_CERT_FILE", Tls->CaFile());
  TEnv dir("SSL_CERT_DIR", std::nullopt);
  const size_t before = Tls->Stub.Seen().size();
  TWanRelay relay(Url(Tls->OtherPort), "k", "i", "s", 5000);
  const TFailure f = FailureOf([&] { relay.Poll(TJson::object(), 0); });
  EXPECT_EQ(f.Status, 0);
  EXPECT_TRUE(StartsWith(f.Message, "Relay unreachable: ")) << f.Message;
  EXPECT_NE(f.Message.find("127.0.0.1"), std::string::npos) << f.Message;
  EXPECT_EQ(Tls->Stub.Seen().size(), before) << "nothing may reach the relay";
}

#endif // _WIN32

// ---------------------------------------------------------------------------
// The relay link's queue: sends the relay did not take, tried again.

// Threads of the link on std::thread (the stack size does not matter here);
// nothing is received.
class TTestHost : public TLinkHost {
public:
  TTestHost()
      : TLinkHost([](std::function<void()> body, size_t) -> std::unique_ptr<TNativeHandle> {
          auto t = std::make_unique<TStdHandle>();
          t->T = std::thread(std::move(body));
          return t;
        }) {}
  bool IsCancelled(const std::string&) override { return false; }
  std::unique_ptr<TReceivedFile> CreateReceivedFile(const std::string&,
                                                    const std::string&) override {
    throw std::runtime_error("no files here");
  }
  void ReleasePath(const std::string&) override {}

private:
  struct TStdHandle : TNativeHandle {
    std::thread T;
    void Join() override { T.join(); }
    void Detach() override { T.detach(); }
  };
};

// The give-up time of these tests, read once by the link.
class TShortRetry : public ::testing::Environment {
public:
  void SetUp() override { platform::SetEnv("VELMORA_RELAY_RETRY_MS", "4000"); }
};
[[maybe_unused]] auto* const ShortRetry = ::testing::AddGlobalTestEnvironment(new TShortRetry);

// A relay link against the stub, which answers every poll with no news and
// every send as the test's function says.
class RelayLink : public Wan {
protected:
  struct TSend {
    std::string To, Id;
    int64_t AtMs = 0;
  };

  void SetUp() override {
    Wan::SetUp();
    if (IsSkipped()) return;
    Settings = std::make_unique<TVLSettings>(Dir.File("velmora.ini"));
    Settings->Id = "me";
    Settings->RelayServer = Stub->Url();
    Start = platform::MonotonicMs();
  }
  void TearDown() override {
    Link.reset();
    Wan::TearDown();
  }
  // answer(to, id, how often this id was sent before): the status of the
  // answer, 0 for a dropped connection, -1 for none at all.
  void Run(std::function<int(const std::string&, const std::string&, int)> answer) {
    Stub->SetResponder([this, answer](const TSeen& seen) {
      if (seen.Target.find("a=send") == std::string::npos) return Json(200, R"({"msgs":[]})");
      TJson body = TJson::parse(seen.Body, nullptr, false);
      TSend s{body.value("to", ""), body["data"].value("id", ""), platform::MonotonicMs() - Start};
      int before = 0;
      {
        std::lock_guard lock(SendsLock);
        before = int(std::count_if(Sends.begin(), Sends.end(),
                                   [&](const TSend& x) { return x.Id == s.Id; }));
        Sends.push_back(s);
      }
      const int status = answer(s.To, s.Id, before);
      if (status == 0) return Json(200, "", TReply::EThen::Drop);
      if (status < 0) return Json(200, "", TReply::EThen::Silent);
      return Json(status, status == 200 ? "{}" : R"({"error":"busy"})");
    });
    Link = std::make_unique<TRelayLink>(Host, *Settings);
    Link->Start();
  }
  void Send(const std::string& to, const std::string& id) {
    TJson m = TJson::object();
    m["type"] = "msg";
    m["id"] = id;
    Link->Send(TLinkPeer{to, {}, 0, {}, {}}, m, {});
  }
  // Sends as the stub saw them.
  std::vector<TSend> SendsSeen() {
    std::lock_guard lock(SendsLock);
    return Sends;
  }
  // The undelivered events so far: "peer|id|text".
  std::vector<std::string> Undelivered() {
    for (TVLEvent& e : Host->Events.Take())
      if (e.Kind == ekUndelivered) Failures.push_back(e.PeerId + "|" + e.MessageId + "|" + e.Text);
    return Failures;
  }
  std::vector<std::string> IdsSentTo(const std::string& to) {
    std::vector<std::string> ids;
    for (const TSend& s : SendsSeen())
      if (s.To == to) ids.push_back(s.Id);
    return ids;
  }

  vltest::TTempDir Dir;
  std::unique_ptr<TVLSettings> Settings;
  std::shared_ptr<TTestHost> Host = std::make_shared<TTestHost>();
  std::unique_ptr<TRelayLink> Link;
  int64_t Start = 0;
  std::mutex SendsLock; // the stub's threads record, the test reads
  std::vector<TSend> Sends;
  std::vector<std::string> Failures;
};

// No answer, a failing relay and one that asks us to slow down are tried
// again after a pause; any other refusal is reported at once, and a message
// to another peer goes meanwhile.
TEST_F(RelayLink, WhatIsTriedAgain) {
  struct TCase {
    int Status;
    bool Retried;
  } cases[] = {{503, true}, {500, true}, {429, true}, {0, true}, {404, false}, {403, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Status);
    Link.reset();
    {
      std::lock_guard lock(SendsLock);
      Sends.clear();
    }
    Failures.clear();
    Host->Events.Clear();
    // A dropped connection may be tried once more at once on a new one, so
    // it is dropped twice.
    const size_t fails = c.Status == 0 ? 2 : 1;
    Run([&](const std::string& to, const std::string&, int before) {
      return to == "other" || size_t(before) >= fails ? 200 : c.Status;
    });
    Send("peer", "m1");
    Send("other", "m2");
    ASSERT_TRUE(vltest::WaitFor(
        [&] {
          return c.Retried ? IdsSentTo("peer").size() > fails && !IdsSentTo("other").empty()
                           : !Undelivered().empty() && !IdsSentTo("other").empty();
        },
        8000));
    const std::vector<TSend> sends = SendsSeen();
    EXPECT_EQ(IdsSentTo("other"), std::vector<std::string>{"m2"});
    if (c.Retried) {
      EXPECT_TRUE(Undelivered().empty());
      EXPECT_EQ(IdsSentTo("peer").size(), fails + 1);
      EXPECT_GE(IdsSentTo("peer").size(), 2u);
      const auto last =
          std::find_if(sends.rbegin(), sends.rend(), [](const TSend& x) { return x.To == "peer"; });
      EXPECT_GE(last->AtMs - sends.front().AtMs, 900) << "a pause before the next try";
      // Only a relay that gave no answer at all holds up the other peer.
      if (c.Status != 0) {
        EXPECT_EQ(sends[1].To, "other") << "the other peer does not wait";
      }
    } else {
      ASSERT_EQ(Undelivered().size(), 1u);
      EXPECT_EQ(Undelivered()[0], "peer|m1|Relay: busy");
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_EQ(IdsSentTo("peer").size(), 1u) << "a refusal is not tried again";
    }
  }
}

// While the first of a peer's messages waits, the ones behind it wait too:
// they reach the relay in order once it takes them, after pauses of 1 and
// 2 s.
TEST_F(RelayLink, BackOffKeepsEachPeersOrder) {
  Run([](const std::string&, const std::string& id, int before) {
    return id == "m1" && before < 2 ? 503 : 200;
  });
  Send("peer", "m1");
  Send("peer", "m2");
  ASSERT_TRUE(vltest::WaitFor([&] { return IdsSentTo("peer").size() >= 4; }, 8000));
  Send("peer", "m3");
  ASSERT_TRUE(vltest::WaitFor([&] { return IdsSentTo("peer").size() >= 5; }, 4000));
  EXPECT_EQ(IdsSentTo("peer"), (std::vector<std::string>{"m1", "m1", "m1", "m2", "m3"}));
  const std::vector<TSend> s = SendsSeen();
  EXPECT_GE(s[1].AtMs - s[0].AtMs, 900);
  EXPECT_GE(s[2].AtMs - s[1].AtMs, 1900);
  EXPECT_TRUE(Undelivered().empty());
}

// A relay that never takes the message: after the give-up time (4 s here)
// each waiting message is reported with its id and the relay's reason, in
// order; a stop with messages still waiting tries them once more and
// reports them, and ends at once.
TEST_F(RelayLink, GivesUpAndReportsEachMessage) {
  Run([](const std::string&, const std::string&, int) { return 503; });
  Send("peer", "m1");
  Send("peer", "m2");
  ASSERT_TRUE(vltest::WaitFor([&] { return Undelivered().size() >= 2; }, 10000));
  const int64_t reported = platform::MonotonicMs() - Start;
  EXPECT_GE(reported, 3500);
  EXPECT_EQ(Undelivered(),
            (std::vector<std::string>{"peer|m1|Relay: busy", "peer|m2|Relay: busy"}));
  // m1 at 0, 1, 3 and 4 s; m2 once or twice at 4 s.
  EXPECT_LE(IdsSentTo("peer").size(), 6u);

  Send("peer", "m3");
  ASSERT_TRUE(vltest::WaitFor([&] { return IdsSentTo("peer").back() == "m3"; }, 4000));
  // Its answer taken, it waits for its next try.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t before = platform::MonotonicMs();
  Link->Stop();
  EXPECT_LT(platform::MonotonicMs() - before, 3000);
  const std::vector<std::string> ids = IdsSentTo("peer");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "m3"), 2) << "tried once more at the stop";
  ASSERT_EQ(Undelivered().size(), 3u);
  EXPECT_EQ(Undelivered()[2], "peer|m3|Relay: busy");
}

// What the relay says in each poll answer is what the link goes by: a relay
// that stops announcing resumes (an older service put in its place) is
// taken at its word at the next poll.
TEST_F(RelayLink, ResumesFollowTheLastPollAnswer) {
  // The stub's threads may still answer after this body returns: the
  // responder holds what it reads, not references to this frame.
  auto resumesHeld = std::make_shared<std::atomic<bool>>(true);
  auto pollsHeld = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool>& resumes = *resumesHeld;
  std::atomic<int>& polls = *pollsHeld;
  Stub->SetResponder([resumesHeld, pollsHeld](const TSeen& seen) {
    if (seen.Target.find("a=poll") != std::string::npos) ++*pollsHeld;
    return Json(200, *resumesHeld ? R"({"msgs":[],"resume":1})" : R"({"msgs":[]})");
  });
  Link = std::make_unique<TRelayLink>(Host, *Settings);
  EXPECT_FALSE(Link->Resumes()) << "nothing announced yet";
  Link->Start();
  ASSERT_TRUE(vltest::WaitFor([&] { return Link->Resumes(); }, 4000));
  resumes = false;
  const int before = polls;
  ASSERT_TRUE(vltest::WaitFor(
      [&] {
        Link->Wake();
        return polls > before + 1;
      },
      8000));
  EXPECT_FALSE(Link->Resumes());
  // Another relay named in the settings has announced nothing yet.
  resumes = true;
  ASSERT_TRUE(vltest::WaitFor([&] { return Link->Resumes(); }, 8000));
  Settings->RelayServer = "127.0.0.1:1/elsewhere/";
  EXPECT_FALSE(Link->Resumes());
}

// A stop while the relay holds a send unanswered ends that send at once;
// it and everything still queued are reported, none silently dropped.
TEST_F(RelayLink, StopWhileTheRelayHangsReportsEveryMessage) {
  Run([](const std::string&, const std::string&, int) { return -1; });
  Send("peer", "m1");
  ASSERT_TRUE(vltest::WaitFor([&] { return !IdsSentTo("peer").empty(); }, 4000));
  Send("peer", "m2");
  Send("other", "m3");
  const int64_t before = platform::MonotonicMs();
  Link->Stop();
  EXPECT_LT(platform::MonotonicMs() - before, 3000);
  EXPECT_EQ(Undelivered(), (std::vector<std::string>{"peer|m1|Relay unreachable: stopped",
                                                     "peer|m2|Internet relay is not connected",
                                                     "other|m3|Internet relay is not connected"}));
  EXPECT_EQ(IdsSentTo("peer"), std::vector<std::string>{"m1"});
}

} // namespace
