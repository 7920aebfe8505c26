#include "relay/vlwan.h"

#include "common/json.h"
#include "common/protocol.h"
#include "common/text.h"

#include "platform/platform.h"
#include "storage/vlsettings.h"

#include "relay/curlapi.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace {

// The longest wait in curl of a client with a waker, for an exchange without
// time limits (TimeoutMs 0): a stop is woken, so this only bounds how long a
// rule that nobody wakes for may go unseen.
constexpr int64_t MaxWakeableWaitMs = 1000;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// A header line for curl. "Name:" with nothing after it would make curl drop
// the header, so an empty value is written "Name;", which curl sends as
// "Name:" with an empty value. Line breaks are removed: a value can never
// start a header of its own.
std::string HeaderLine(const std::string& name, const std::string& value) {
  std::string clean;
  clean.reserve(value.size());
  for (char c : value)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.empty()) return name + ";";
  return name + ": " + clean;
}

// Whole text as a decimal number, else 0.
int64_t NumberOrZero(const char* text) {
  if (!text) return 0;
  const std::string_view value = TrimView(text);
  if (value.empty()) return 0;
  int64_t result = 0;
  const char* begin = value.data();
  const char* end = begin + value.size();
  const auto [ptr, ec] = std::from_chars(begin, end, result);
  return ec == std::errc() && ptr == end ? result : 0;
}

int64_t HeaderNumber(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  // Request -1: the last answer, after any redirects.
  if (vlcurl::Api().easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
    return 0;
  return NumberOrZero(header->value);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Scheme, host and port of an absolute URL, lower-cased, the port filled in
// from the scheme when absent; empty when curl cannot read the URL.
std::string OriginOf(const std::string& url) {
  CURLU* u = vlcurl::Api().url();
  if (!u) return {};
  std::string origin;
  if (vlcurl::Api().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (vlcurl::Api().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        vlcurl::Api().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        vlcurl::Api().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      origin = AsciiLower(scheme) + "://" + AsciiLower(host) + ":" + port;
    vlcurl::Api().free(scheme);
    vlcurl::Api().free(host);
    vlcurl::Api().free(port);
  }
  vlcurl::Api().url_cleanup(u);
  return origin;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string StatusText(const char* prefix, int32_t status, const char* suffix = "") {
  return std::string(prefix) + std::to_string(status) + suffix;
}

// The answer's "error" text, or fallback when it has none.
std::string ErrorText(const TWanRelay::TJson& answer, const std::string& fallback) {
  const std::string error = JsonStr(answer, proto::key::Error);
  return error.empty() ? fallback : error;
}

// Where the answer of the running exchange goes, and how much of it may.
struct TAnswerSink {
  std::string* Answer = nullptr;
  size_t Max = 0;
  bool TooLarge = false;
};

size_t AppendAnswer(char* data, size_t size, size_t count, void* sink) {
  auto* s = static_cast<TAnswerSink*>(sink);
  const size_t n = size * count;
  if (n > s->Max - std::min(s->Max, s->Answer->size())) {
    s->TooLarge = true;
    return 0; // curl ends the transfer with a write error
  }
  s->Answer->append(data, n);
  return n;
}

} // namespace

void WanGlobalInit() {
  vlcurl::Api();
}

std::string NormalizeRelayUrl(const std::string& address) {
  std::string url = Trim(address);
  if (url.empty()) return {};
  if (url.find("://") == std::string::npos) url = "http://" + url;
  if (!EndsWith(AsciiLower(url), ".php")) {
    if (url.back() != '/') url += '/';
    url += "api.php";
  }
  return url;
}

struct TWanRelay::TClient {
  // One easy handle driven through a multi handle of its own, so that the
  // wait for the relay is ours: limits in milliseconds, and a stop is seen
  // within one short poll, or at once when it comes with a wake-up. The
  // multi handle keeps the open connection; a TWanWaker may share it while
  // it wakes it, so it is freed by whichever lets go last.
  std::shared_ptr<void> MultiOwner;
  CURLM* Multi = nullptr;
  CURL* Handle = nullptr;
  curl_slist* Headers = nullptr;
  char Error[CURL_ERROR_SIZE] = {};
  TAnswerSink Sink;

  TClient() = default;
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;
  ~TClient() {
    // The easy handle is out of the multi one here; MultiOwner, released
    // after this body, closes the kept-open connection.
    if (Handle) vlcurl::Api().easy_cleanup(Handle);
    vlcurl::Api().slist_free_all(Headers);
  }
};

struct TWanRelay::TExchange {
  std::string Method;
  std::string Address;
  std::string ContentType;
  const std::string* Body = nullptr;
  bool FileData = false;
  size_t MaxAnswer = 0;
  std::string* TotalHeader = nullptr;
  std::string* AvailHeader = nullptr;
  // > 0: a poll the relay may hold this long; it may be interrupted, and
  // the time limits are longer by as much.
  int32_t HeldMs = 0;
};

TWanRelay::TWanRelay(const std::string& address, const std::string& key, const std::string& id,
                     const std::string& secret, int32_t timeoutMs)
    : EndpointUrl(NormalizeRelayUrl(address)), Key(key), Id(id), Secret(secret),
      TimeoutMs(timeoutMs), CaFileName(EnvOrEmpty("SSL_CERT_FILE")),
      CaDirName(EnvOrEmpty("SSL_CERT_DIR")) {
  WanGlobalInit();
  resetClient();
}

TWanRelay::~TWanRelay() {
  // A waker that outlives this client must not keep its connection open.
  if (WakeBlock) {
    std::lock_guard<std::mutex> g(WakeBlock->Lock);
    WakeBlock->Multi.reset();
  }
}

void TWanWaker::Wake() {
  std::shared_ptr<void> multi;
  {
    std::lock_guard<std::mutex> g(Lock);
    multi = Multi;
  }
  // curl_multi_wakeup may be called from any thread while another one waits
  // in the handle; a wake-up before the wait makes that wait return at once.
  if (multi) vlcurl::Api().multi_wakeup(static_cast<CURLM*>(multi.get()));
}

std::shared_ptr<TWanWaker> TWanRelay::Waker() {
  if (!WakeBlock) {
    WakeBlock = std::make_shared<TWanWaker>();
    std::lock_guard<std::mutex> g(WakeBlock->Lock);
    if (Client) WakeBlock->Multi = Client->MultiOwner;
  }
  return WakeBlock;
}

void TWanRelay::resetClient() {
  if (WakeBlock) {
    std::lock_guard<std::mutex> g(WakeBlock->Lock);
    WakeBlock->Multi.reset();
  }
  Client.reset();
  ConnectionUsed = false;
  auto client = std::make_unique<TClient>();
  if (CURLM* multi = vlcurl::Api().multi_init())
    client->MultiOwner.reset(multi, [](void* m) { vlcurl::Api().multi_cleanup(m); });
  client->Multi = static_cast<CURLM*>(client->MultiOwner.get());
  client->Handle = vlcurl::Api().easy_init();
  if (!client->Multi || !client->Handle)
    throw EWanError(0, "Relay unreachable: no HTTP client could be made");
  CURL* h = client->Handle;

  // Several relay threads run at once; curl must not use signals for its
  // time limits.
  vlcurl::Api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  vlcurl::Api().easy_setopt(h, CURLOPT_ERRORBUFFER, client->Error);
  vlcurl::Api().easy_setopt(h, CURLOPT_USERAGENT, "Velmora");

  // TimeoutMs bounds the connect (TCP and TLS handshake); the waits for the
  // relay to take or give data are watched by exchange(), which also ends
  // requests without file data at their overall deadline.
  if (TimeoutMs > 0)
    vlcurl::Api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(TimeoutMs));

  // HTTP/1.1 with the connection kept open between requests; one connection
  // is all this client keeps.
  vlcurl::Api().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  vlcurl::Api().multi_setopt(client->Multi, CURLMOPT_MAXCONNECTS, 1L);
  vlcurl::Api().easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  vlcurl::Api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

  // Redirects are followed by request(), and only within the relay's own
  // scheme, host and port: the key and the secret travel in every request's
  // headers, and curl would hand our own headers to any host it is sent to.
  vlcurl::Api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  // The relay's certificate is always checked, and its host name too.
  vlcurl::Api().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  vlcurl::Api().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!CaFileName.empty()) vlcurl::Api().easy_setopt(h, CURLOPT_CAINFO, CaFileName.c_str());
  if (!CaDirName.empty()) vlcurl::Api().easy_setopt(h, CURLOPT_CAPATH, CaDirName.c_str());
  // Where the system's trusted certificates are no files OpenSSL reads
  // (Windows), curl asks the system.
  if (CaFileName.empty() && CaDirName.empty() && platform::CertificatesInSystemStore())
    vlcurl::Api().easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));

  vlcurl::Api().easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendAnswer);
  vlcurl::Api().easy_setopt(h, CURLOPT_WRITEDATA, &client->Sink);
  Client = std::move(client);
  // Registered before the next exchange first looks at its rules: a wake-up
  // that found no handle is then seen by that look.
  if (WakeBlock) {
    std::lock_guard<std::mutex> g(WakeBlock->Lock);
    WakeBlock->Multi = Client->MultiOwner;
  }
}

int32_t TWanRelay::request(const std::string& method, const std::string& action,
                           const std::string& query, const std::string& contentType,
                           const std::string* body, std::string& answer, bool fileData,
                           size_t maxAnswer, std::string* totalHeader, std::string* availHeader,
                           int32_t heldMs) {
  TExchange x;
  x.Method = method;
  x.Address = EndpointUrl + "?a=" + action + query;
  x.ContentType = contentType;
  x.Body = body;
  x.FileData = fileData;
  x.MaxAnswer = maxAnswer;
  x.TotalHeader = totalHeader;
  x.AvailHeader = availHeader;
  x.HeldMs = heldMs;
  const std::string origin = OriginOf(x.Address);
  for (int redirects = 0;; ++redirects) {
    const int32_t status = exchange(x, answer);
    if (!IsRedirect(status)) return status;
    char* location = nullptr;
    vlcurl::Api().easy_getinfo(Client->Handle, CURLINFO_REDIRECT_URL, &location);
    if (!location || !*location) return status;
    const std::string target(location);
    const std::string targetOrigin = OriginOf(target);
    if (origin.empty() || targetOrigin != origin)
      throw EWanError(
          status, "Relay: redirected to another server (" +
                      (targetOrigin.empty() ? std::string("an unreadable address") : targetOrigin) +
                      "); enter that address in Settings if it is right");
    if (redirects >= 5) throw EWanError(status, "Relay: too many redirects");
    x.Address = target;
    // 303 means "fetch the result with GET". Every other redirect repeats
    // the request with its body: the relay's actions are POSTs that need it.
    if (status == 303) {
      x.Method = "GET";
      x.Body = nullptr;
      x.ContentType.clear();
    }
  }
}

int32_t TWanRelay::exchange(TExchange& x, std::string& answer) {
  static const char empty[] = "";
  for (;;) {
    if (!Client) resetClient();
    const bool retry = ConnectionUsed;
    CURL* h = Client->Handle;

    vlcurl::Api().slist_free_all(Client->Headers);
    Client->Headers = nullptr;
    for (const std::string& line : {HeaderLine("X-VL-Key", Key), HeaderLine("X-VL-Id", Id),
                                    HeaderLine("X-VL-Secret", Secret)})
      Client->Headers = vlcurl::Api().slist_append(Client->Headers, line.c_str());
    if (!x.ContentType.empty())
      Client->Headers =
          vlcurl::Api().slist_append(Client->Headers, ("Content-Type: " + x.ContentType).c_str());
    // No "Expect: 100-continue" round trip before larger bodies.
    Client->Headers = vlcurl::Api().slist_append(Client->Headers, "Expect:");
    vlcurl::Api().easy_setopt(h, CURLOPT_HTTPHEADER, Client->Headers);

    vlcurl::Api().easy_setopt(h, CURLOPT_URL, x.Address.c_str());
    if (x.Method == "GET") {
      vlcurl::Api().easy_setopt(h, CURLOPT_HTTPGET, 1L);
      vlcurl::Api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    } else {
      vlcurl::Api().easy_setopt(h, CURLOPT_POST, 1L);
      vlcurl::Api().easy_setopt(h, CURLOPT_POSTFIELDS, x.Body ? x.Body->data() : empty);
      vlcurl::Api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(x.Body ? x.Body->size() : 0));
      vlcurl::Api().easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                                x.Method == "POST" ? static_cast<const char*>(nullptr)
                                                   : x.Method.c_str());
    }

    answer.clear();
    Client->Sink = TAnswerSink{&answer, x.MaxAnswer, false};
    // An answer that announces its length beyond the limit fails before
    // its body is read.
    vlcurl::Api().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(x.MaxAnswer));
    Client->Error[0] = '\0';
    LastStopped = false;
    LastOverdue = false;
    LastInterrupted = false;

    // The one inactivity rule: no byte moved either way for TimeoutMs ends
    // the exchange. Requests without file data also end at their deadline,
    // however slowly the relay keeps trickling.
    CURLcode rc = CURLE_OK;
    std::string why;
    const int64_t start = NowMs();
    int64_t lastMove = start;
    curl_off_t lastBytes = -1;
    if (vlcurl::Api().multi_add_handle(Client->Multi, h) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
    } else {
      int running = 1;
      for (;;) {
        if (vlcurl::Api().multi_perform(Client->Multi, &running) != CURLM_OK) {
          rc = CURLE_FAILED_INIT;
          break;
        }
        if (!running) {
          rc = CURLE_GOT_NOTHING;
          int queued = 0;
          while (CURLMsg* m = vlcurl::Api().multi_info_read(Client->Multi, &queued))
            if (m->msg == CURLMSG_DONE && m->easy_handle == h) rc = m->data.result;
          break;
        }
        curl_off_t down = 0, up = 0;
        vlcurl::Api().easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
        vlcurl::Api().easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
        const int64_t now = NowMs();
        if (down + up != lastBytes) {
          lastBytes = down + up;
          lastMove = now;
        }
        const bool cancelled = Cancel && Cancel();
        if (cancelled && (x.HeldMs > 0 || now - start >= CancelGraceMs)) {
          LastStopped = true;
          LastOverdue = now - start >= int64_t(x.HeldMs) + CancelGraceMs;
          why = "stopped";
        } else if (cancelled) {
          // Within the grace: the answer may still come.
        } else if (x.HeldMs > 0 && Interrupt && Interrupt()) {
          LastInterrupted = true;
          why = "interrupted";
        } else if (TimeoutMs > 0 && now - lastMove >= TimeoutMs + x.HeldMs) {
          why = "no data moved for " + std::to_string(TimeoutMs + x.HeldMs) + " ms";
        } else if (TimeoutMs > 0 && !x.FileData &&
                   now - start >= int64_t(TimeoutMs) * RelayDeadlineFactor + x.HeldMs) {
          why = "no complete answer within " +
                std::to_string(int64_t(TimeoutMs) * RelayDeadlineFactor + x.HeldMs) + " ms";
        }
        if (!why.empty()) {
          rc = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        // Until the next deadline: without a waker the rules are looked at
        // every 50 ms; with one, whoever makes them true wakes this wait, and
        // curl shortens it for its own timers (the connect time-out).
        int64_t wait = MaxWakeableWaitMs;
        if (TimeoutMs > 0) {
          wait = lastMove + TimeoutMs + x.HeldMs - now;
          if (!x.FileData)
            wait = std::min<int64_t>(wait, start + int64_t(TimeoutMs) * RelayDeadlineFactor +
                                               x.HeldMs - now);
        }
        if (cancelled) wait = std::min<int64_t>(wait, start + CancelGraceMs - now);
        if (!WakeBlock) wait = std::min<int64_t>(wait, 50);
        vlcurl::Api().multi_poll(Client->Multi, nullptr, 0, int(std::max<int64_t>(wait, 1)),
                                 nullptr);
      }
      vlcurl::Api().multi_remove_handle(Client->Multi, h);
    }

    long status = 0;
    vlcurl::Api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK) {
      if (x.TotalHeader) *x.TotalHeader = std::to_string(HeaderNumber(h, "X-VL-Total"));
      if (x.AvailHeader) *x.AvailHeader = std::to_string(HeaderNumber(h, "X-VL-Avail"));
      ConnectionUsed = true;
      return static_cast<int32_t>(status);
    }

    const bool tooLarge = Client->Sink.TooLarge || rc == CURLE_FILESIZE_EXCEEDED;
    if (why.empty())
      why = Client->Error[0] ? std::string(Client->Error) : vlcurl::Api().easy_strerror(rc);
    // The relay may have closed a connection that sat idle between two
    // requests: one more attempt on a fresh connection, never more. curl
    // itself opens a new connection when it sees the kept one is dead, and
    // it may repeat a request once that died on a reused connection before
    // any answer; when this failed exchange already ran on a new connection
    // it counts as the fresh attempt. An answer that was too long, and a
    // stop, are never tried again.
    long newConnections = 0;
    vlcurl::Api().easy_getinfo(h, CURLINFO_NUM_CONNECTS, &newConnections);
    const bool again =
        retry && newConnections == 0 && !tooLarge && !LastStopped && !LastInterrupted;
    resetClient();
    if (tooLarge)
      throw EWanError(static_cast<int32_t>(status), "Relay answer too large: more than " +
                                                        std::to_string(x.MaxAnswer) + " bytes");
    if (!again) throw EWanError(0, "Relay unreachable: " + why);
  }
}

TWanRelay::TJson ReadRelayAnswer(int32_t status, const std::string& body) {
  TWanRelay::TJson answer;
  if (!ParseJsonObject(body, answer))
    throw EWanError(status, StatusText("Relay answered HTTP ", status, " (is the URL right?)"));
  if (status != 200)
    throw EWanError(status, "Relay: " + ErrorText(answer, StatusText("HTTP ", status)));
  return answer;
}

int64_t ReadUploadAnswer(int32_t status, const std::string& body) {
  TWanRelay::TJson answer;
  if (!ParseJsonObject(body, answer))
    throw EWanError(status, StatusText("Relay answered HTTP ", status));
  if (status == 200 || status == 409) return JsonInt(answer, proto::key::Size, 0);
  throw EWanError(status, "Relay: " + ErrorText(answer, "upload failed"));
}

TWanRelay::TJson TWanRelay::postJson(const std::string& action, const std::string& query,
                                     const TJson* body, int32_t heldMs) {
  const std::string text =
      body ? body->dump(-1, ' ', false, TJson::error_handler_t::replace) : std::string();
  std::string answerText;
  const int32_t status = request("POST", action, query, "application/json", &text, answerText,
                                 false, MaxRelayAnswer, nullptr, nullptr, heldMs);
  return ReadRelayAnswer(status, answerText);
}

TWanRelay::TJson TWanRelay::Poll(const TJson& presence, int64_t ack, int32_t waitSeconds) {
  const TJson body = proto::BuildPollBody(presence, ack);
  const int32_t wait = std::clamp<int32_t>(waitSeconds, 0, MaxRelayPollWaitSeconds);
  const bool held = wait > 0 && PollOk && !(Interrupt && Interrupt());
  PollOk = false;
  PollStartMs = NowMs();
  TJson answer;
  try {
    answer = postJson("poll", held ? "&wait=" + std::to_string(wait) : std::string(), &body,
                      held ? wait * 1000 : 0);
  } catch (const EWanError&) {
    if (!LastInterrupted) throw;
    // Something is to be sent: the poll goes again at once, unheld.
    answer = postJson("poll", "", &body);
  }
  PollEndMs = NowMs();
  PollOk = true;
  PollBroughtNew = false;
  const auto msgs = answer.find(proto::key::Msgs);
  if (msgs != answer.end() && msgs->is_array())
    for (const TJson& m : *msgs) {
      const auto seq = m.is_object() ? m.find(proto::key::Seq) : m.end();
      if (seq != m.end() && seq->is_number_integer() && seq->get<int64_t>() > ack)
        PollBroughtNew = true;
    }
  return answer;
}

int32_t TWanRelay::PauseAfterPoll(int32_t intervalMs) const {
  if (!PollOk) return intervalMs;
  if (PollBroughtNew) return 0;
  return int32_t(std::clamp<int64_t>(intervalMs - (PollEndMs - PollStartMs), 0, intervalMs));
}

void TWanRelay::Send(const std::string& toId, const TJson& message) {
  const TJson body = proto::BuildRelaySend(toId, message);
  postJson("send", "", &body);
}

void TWanRelay::Depart() {
  postJson("depart", "", nullptr);
}

void TWanRelay::FileDone(const std::string& transferId) {
  postJson("filedone", "&fid=" + Escape(transferId), nullptr);
}

int64_t TWanRelay::Upload(const std::string& transferId, const std::string& toId, int64_t size,
                          int64_t offset, const void* buffer, size_t count, bool ahead,
                          int64_t start) {
  const std::string query = "&fid=" + Escape(transferId) + "&to=" + Escape(toId) +
                            "&size=" + std::to_string(size) + "&offset=" + std::to_string(offset) +
                            (ahead ? "&ahead=1" : "") +
                            (start > 0 ? "&start=" + std::to_string(start) : std::string());
  const std::string body(static_cast<const char*>(buffer), count);
  std::string answerText;
  const int32_t status = request("POST", "upload", query, "application/octet-stream", &body,
                                 answerText, true, MaxRelayAnswer);
  return ReadUploadAnswer(status, answerText);
}

bool TWanRelay::Download(const std::string& transferId, int64_t offset, std::string& target,
                         int64_t& total, int64_t& avail, int64_t maxBytes, int64_t start) {
  total = 0;
  avail = 0;
  const std::string query = "&fid=" + Escape(transferId) + "&offset=" + std::to_string(offset) +
                            (start >= 0 ? "&start=" + std::to_string(start) : std::string());
  const size_t limit =
      size_t(std::clamp<int64_t>(maxBytes, 0, int64_t(MaxDownloadAnswer))) + MaxRelayAnswerMargin;
  std::string answer, totalText, availText;
  const int32_t status =
      request("GET", "download", query, "", nullptr, answer, true, limit, &totalText, &availText);
  if (status == 404) return false;
  if (status == 409 && start >= 0) {
    TJson refusal;
    const auto it =
        ParseJsonObject(answer, refusal) ? refusal.find(proto::key::Start) : refusal.end();
    if (it != refusal.end() && it->is_number_integer() && it->get<int64_t>() >= 0 &&
        it->get<int64_t>() != start)
      throw EWanStartDiffers(it->get<int64_t>(), "Relay: " + ErrorText(refusal, "another start"));
  }
  if (status != 200) throw EWanError(status, StatusText("Relay answered HTTP ", status));
  total = NumberOrZero(totalText.c_str());
  avail = NumberOrZero(availText.c_str());
  target += answer;
  return true;
}

std::string TWanRelay::Escape(const std::string& value) {
  if (!Client) resetClient();
  char* escaped =
      vlcurl::Api().easy_escape(Client->Handle, value.data(), static_cast<int>(value.size()));
  if (!escaped) throw EWanError(0, "Relay unreachable: out of memory");
  std::string result(escaped);
  vlcurl::Api().free(escaped);
  return result;
}

TRelayAnnounced ReadRelayAnnounced(const TJson& pollAnswer) {
  const auto positive = [&](const char* key) -> int64_t {
    const auto it = pollAnswer.find(key);
    if (it == pollAnswer.end() || !it->is_number_integer()) return 0;
    return std::max<int64_t>(it->get<int64_t>(), 0);
  };
  TRelayAnnounced a;
  a.UploadAhead = int32_t(std::min<int64_t>(positive(proto::key::UploadAhead), 16));
  a.Resume = positive(proto::key::Resume) > 0;
  a.MaxChunk = positive(proto::key::MaxChunk);
  return a;
}

std::unique_ptr<TWanRelay> TWanRelay::Clone() const {
  auto copy = std::make_unique<TWanRelay>(EndpointUrl, Key, Id, Secret, TimeoutMs);
  copy->Cancel = Cancel;
  copy->CancelGraceMs = CancelGraceMs;
  return copy;
}

TWanUploadPipe::TWanUploadPipe(TWanRelay& relay, int32_t depth, TRead read, int64_t start)
    : Main(relay), Depth(std::max<int32_t>(depth, 1)), Read(std::move(read)),
      Start(std::max<int64_t>(start, 0)) {
  if (Depth > 1) Lanes.resize(size_t(Depth));
}

TWanUploadPipe::~TWanUploadPipe() {
  for (TLane& lane : Lanes)
    if (lane.Busy) lane.Result.wait();
}

void TWanUploadPipe::start(TLane& lane, const std::string& transferId, const std::string& toId,
                           int64_t size, int64_t offset, bool ahead) {
  if (!lane.Relay) lane.Relay = Main.Clone();
  lane.Offset = offset;
  lane.Busy = true;
  TWanRelay* relay = lane.Relay.get();
  const std::string* data = &lane.Data;
  const int64_t begin = Start;
  lane.Result = std::async(std::launch::async, [=] {
    return relay->Upload(transferId, toId, size, offset, data->data(), data->size(), ahead, begin);
  });
}

TWanUploadPipe::TLane* TWanUploadPipe::freeLane(int64_t from, int64_t to, size_t count,
                                                bool mayWait) {
  // Wanted: the chunks from here on, at the size asked for now (a chunk of
  // the size before a 413 is not).
  const auto unwanted = [&](const TLane& l) {
    return l.Offset < from || l.Offset >= to || (l.Offset == from && l.Data.size() != count);
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (TLane& lane : Lanes) {
      if (!lane.Busy) return &lane;
      if (!unwanted(lane)) continue;
      // Sent for a place the caller has left: its answer no longer counts.
      if (pass == 1 || lane.Result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        lane.Result.wait();
        lane.Busy = false;
        try {
          lane.Result.get();
        } catch (...) {
        }
        return &lane;
      }
    }
    if (!mayWait) return nullptr;
  }
  return nullptr;
}

int64_t TWanUploadPipe::Upload(const std::string& transferId, const std::string& toId, int64_t size,
                               int64_t offset, const void* buffer, size_t count) {
  if (Depth == 1 || count == 0)
    return Main.Upload(transferId, toId, size, offset, buffer, count, false, Start);
  // The chunks wanted now: this one and the Depth - 1 after it.
  const int64_t step = int64_t(count);
  const int64_t until = std::min(size, offset + step * Depth);
  TLane* mine = nullptr;
  for (TLane& lane : Lanes)
    if (lane.Busy && lane.Offset == offset && lane.Data.size() == count) mine = &lane;
  const bool sentAhead = mine != nullptr;
  if (!mine) {
    mine = freeLane(offset, until, count, true);
    if (!mine) throw EWanError(0, "Relay unreachable: no connection free for the upload");
    mine->Data.assign(static_cast<const char*>(buffer), count);
    start(*mine, transferId, toId, size, offset, false);
  }
  // The first chunk makes the transfer: the ones after it wait for its answer.
  if (offset > Start) {
    for (int64_t o = offset + step; o < until; o += step) {
      bool carried = false;
      for (const TLane& lane : Lanes)
        carried = carried || (lane.Busy && lane.Offset == o);
      if (carried) continue;
      TLane* lane = freeLane(offset, until, count, false);
      if (!lane) break;
      const size_t n = size_t(std::min<int64_t>(step, size - o));
      lane->Data.resize(n);
      if (Read(o, lane->Data.data(), n) != n) break; // shorter now: the caller finds out
      start(*lane, transferId, toId, size, o, true);
    }
  }
  mine->Busy = false;
  int64_t held = -1;
  try {
    held = mine->Result.get();
  } catch (...) {
    if (!sentAhead) throw;
  }
  if (sentAhead && held < offset + step)
    // Not stored whole while it waited for the ones before it: once more,
    // now that those are there.
    return mine->Relay->Upload(transferId, toId, size, offset, buffer, count, false, Start);
  return held;
}

std::unique_ptr<TWanRelay> MakeRelay(const TVLSettings& settings) {
  return std::make_unique<TWanRelay>(settings.RelayServer, settings.RelayKey, settings.Id,
                                     settings.RelaySecret, 10000);
}
