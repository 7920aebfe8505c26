#include "relay/vlwan.h"

#include "storage/vlsettings.h"

#include "relay/curlapi.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace {

bool IsSpaceOrControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

bool StartsWith(const std::string& text, const std::string& head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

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
  std::string value(text);
  const auto first = std::find_if_not(value.begin(), value.end(), IsSpaceOrControl);
  const auto last = std::find_if_not(value.rbegin(), value.rend(), IsSpaceOrControl).base();
  if (first >= last) return 0;
  int64_t result = 0;
  const char* begin = &*first;
  const char* end = begin + (last - first);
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

size_t AppendAnswer(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::string StatusText(const char* prefix, int32_t status, const char* suffix = "") {
  return std::string(prefix) + std::to_string(status) + suffix;
}

// The answer's "error" text, or fallback when it has none.
std::string ErrorText(const TWanRelay::TJson& answer, const std::string& fallback) {
  const auto it = answer.find("error");
  if (it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  return fallback;
}

} // namespace

void WanGlobalInit() {
  vlcurl::Api();
}

std::string NormalizeRelayUrl(const std::string& address) {
  const auto first = std::find_if_not(address.begin(), address.end(), IsSpaceOrControl);
  const auto last = std::find_if_not(address.rbegin(), address.rend(), IsSpaceOrControl).base();
  if (first >= last) return {};
  std::string url(first, last);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  if (!EndsWith(Lower(url), ".php")) {
    if (url.back() != '/') url += '/';
    url += "api.php";
  }
  return url;
}

struct TWanRelay::TClient {
  CURL* Handle = nullptr;
  curl_slist* Headers = nullptr;
  char Error[CURL_ERROR_SIZE] = {};

  TClient() = default;
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;
  ~TClient() {
    if (Handle) vlcurl::Api().easy_cleanup(Handle); // closes the kept-open connection
    vlcurl::Api().slist_free_all(Headers);
  }
};

TWanRelay::TWanRelay(const std::string& address, const std::string& key, const std::string& id,
                     const std::string& secret, int32_t timeoutMs)
    : EndpointUrl(NormalizeRelayUrl(address)), Key(key), Id(id), Secret(secret),
      TimeoutMs(timeoutMs), CaFileName(EnvOrEmpty("SSL_CERT_FILE")),
      CaDirName(EnvOrEmpty("SSL_CERT_DIR")) {
  WanGlobalInit();
  resetClient();
}

TWanRelay::~TWanRelay() = default;

void TWanRelay::resetClient() {
  Client.reset();
  ConnectionUsed = false;
  auto client = std::make_unique<TClient>();
  client->Handle = vlcurl::Api().easy_init();
  if (!client->Handle) throw EWanError(0, "Relay unreachable: no HTTP client could be made");
  CURL* h = client->Handle;

  // Several relay threads run at once; curl must not use signals for its
  // time limits.
  vlcurl::Api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  vlcurl::Api().easy_setopt(h, CURLOPT_ERRORBUFFER, client->Error);
  vlcurl::Api().easy_setopt(h, CURLOPT_USERAGENT, "Velmora");

  // Time limits. TimeoutMs bounds the connect (TCP and TLS handshake) and
  // every wait for the relay to take or give data, not the whole exchange:
  // a large upload or download that keeps moving must not be cut off after
  // TimeoutMs. CURLOPT_TIMEOUT_MS caps the whole transfer, so it is the wrong
  // tool; the low-speed check ("less than 1 byte per second for N seconds")
  // is curl's inactivity limit. It counts in whole seconds, and curl measures
  // the speed over a window of its last few seconds: a relay that goes quiet
  // right after taking a request body is given up on about 6 s after
  // TimeoutMs (16 s for the usual 10 s), one that goes quiet after a bodiless
  // request after TimeoutMs itself.
  if (TimeoutMs > 0) {
    vlcurl::Api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(TimeoutMs));
    vlcurl::Api().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    vlcurl::Api().easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                              static_cast<long>((TimeoutMs + 999) / 1000));
  }

  // HTTP/1.1 with the connection kept open between requests (curl's default
  // for one easy handle; one connection is all it may keep).
  vlcurl::Api().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  vlcurl::Api().easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  vlcurl::Api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

  // Redirects are followed (a relay moved to https, or to another folder).
  // Every action but "download" is a POST whose body the relay needs, so a
  // 301 or 302 repeats the POST with its body instead of turning it into a
  // bodiless GET as browsers do. 303 means "fetch the result with GET" and is
  // obeyed as such. An https relay is never followed to plain http: the key
  // and the secret travel in every request's headers.
  vlcurl::Api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  vlcurl::Api().easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  vlcurl::Api().easy_setopt(h, CURLOPT_POSTREDIR,
                            static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  vlcurl::Api().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                            StartsWith(Lower(EndpointUrl), "https:") ? "https" : "http,https");

  // The relay's certificate is always checked, and its host name too.
  vlcurl::Api().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  vlcurl::Api().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!CaFileName.empty()) vlcurl::Api().easy_setopt(h, CURLOPT_CAINFO, CaFileName.c_str());
  if (!CaDirName.empty()) vlcurl::Api().easy_setopt(h, CURLOPT_CAPATH, CaDirName.c_str());
#ifdef _WIN32
  // There is no OpenSSL certificate store on Windows: use the system's.
  if (CaFileName.empty() && CaDirName.empty())
    vlcurl::Api().easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif

  vlcurl::Api().easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendAnswer);
  Client = std::move(client);
}

int32_t TWanRelay::request(const std::string& method, const std::string& action,
                           const std::string& query, const std::string& contentType,
                           const std::string* body, std::string& answer, std::string* totalHeader,
                           std::string* availHeader) {
  const std::string address = EndpointUrl + "?a=" + action + query;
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
    if (!contentType.empty())
      Client->Headers =
          vlcurl::Api().slist_append(Client->Headers, ("Content-Type: " + contentType).c_str());
    // No "Expect: 100-continue" round trip before larger bodies.
    Client->Headers = vlcurl::Api().slist_append(Client->Headers, "Expect:");
    vlcurl::Api().easy_setopt(h, CURLOPT_HTTPHEADER, Client->Headers);

    vlcurl::Api().easy_setopt(h, CURLOPT_URL, address.c_str());
    if (method == "GET") {
      vlcurl::Api().easy_setopt(h, CURLOPT_HTTPGET, 1L);
      vlcurl::Api().easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    } else {
      vlcurl::Api().easy_setopt(h, CURLOPT_POST, 1L);
      vlcurl::Api().easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : empty);
      vlcurl::Api().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(body ? body->size() : 0));
      vlcurl::Api().easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                                method == "POST" ? static_cast<const char*>(nullptr)
                                                 : method.c_str());
    }

    answer.clear();
    vlcurl::Api().easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    Client->Error[0] = '\0';
    const CURLcode rc = vlcurl::Api().easy_perform(h);
    if (rc == CURLE_OK) {
      long status = 0;
      vlcurl::Api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (totalHeader) *totalHeader = std::to_string(HeaderNumber(h, "X-VL-Total"));
      if (availHeader) *availHeader = std::to_string(HeaderNumber(h, "X-VL-Avail"));
      ConnectionUsed = true;
      return static_cast<int32_t>(status);
    }

    // The relay may have closed a connection that sat idle between two
    // requests: one more attempt on a fresh connection, never more. curl
    // itself opens a new connection when it sees the kept one is dead, and
    // it may repeat a request once that died on a reused connection before
    // any answer; when this failed exchange already ran on a new connection
    // it counts as the fresh attempt.
    long newConnections = 0;
    vlcurl::Api().easy_getinfo(h, CURLINFO_NUM_CONNECTS, &newConnections);
    const bool again = retry && newConnections == 0;
    const std::string why =
        Client->Error[0] ? std::string(Client->Error) : vlcurl::Api().easy_strerror(rc);
    resetClient();
    if (!again) throw EWanError(0, "Relay unreachable: " + why);
  }
}

TWanRelay::TJson TWanRelay::postJson(const std::string& action, const std::string& query,
                                     const TJson* body) {
  const std::string text =
      body ? body->dump(-1, ' ', false, TJson::error_handler_t::replace) : std::string();
  std::string answerText;
  const int32_t status = request("POST", action, query, "application/json", &text, answerText);
  TJson answer = TJson::parse(answerText, nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    throw EWanError(status, StatusText("Relay answered HTTP ", status, " (is the URL right?)"));
  if (status != 200)
    throw EWanError(status, "Relay: " + ErrorText(answer, StatusText("HTTP ", status)));
  return answer;
}

TWanRelay::TJson TWanRelay::Poll(const TJson& presence, int64_t ack) {
  TJson body = presence;
  body["ack"] = ack;
  return postJson("poll", "", &body);
}

void TWanRelay::Send(const std::string& toId, const TJson& message) {
  TJson body = TJson::object();
  body["to"] = toId;
  body["data"] = message;
  postJson("send", "", &body);
}

void TWanRelay::Depart() {
  postJson("depart", "", nullptr);
}

void TWanRelay::FileDone(const std::string& transferId) {
  postJson("filedone", "&fid=" + Escape(transferId), nullptr);
}

int64_t TWanRelay::Upload(const std::string& transferId, const std::string& toId, int64_t size,
                          int64_t offset, const void* buffer, size_t count) {
  const std::string query = "&fid=" + Escape(transferId) + "&to=" + Escape(toId) +
                            "&size=" + std::to_string(size) + "&offset=" + std::to_string(offset);
  const std::string body(static_cast<const char*>(buffer), count);
  std::string answerText;
  const int32_t status =
      request("POST", "upload", query, "application/octet-stream", &body, answerText);
  const TJson answer = TJson::parse(answerText, nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    throw EWanError(status, StatusText("Relay answered HTTP ", status));
  if (status == 200 || status == 409) {
    const auto it = answer.find("size");
    if (it == answer.end() || !it->is_number()) return 0;
    return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
  }
  throw EWanError(status, "Relay: " + ErrorText(answer, "upload failed"));
}

bool TWanRelay::Download(const std::string& transferId, int64_t offset, std::string& target,
                         int64_t& total, int64_t& avail) {
  total = 0;
  avail = 0;
  const std::string query = "&fid=" + Escape(transferId) + "&offset=" + std::to_string(offset);
  std::string answer, totalText, availText;
  const int32_t status =
      request("GET", "download", query, "", nullptr, answer, &totalText, &availText);
  if (status == 404) return false;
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

std::unique_ptr<TWanRelay> MakeRelay(const TVLSettings& settings) {
  return std::make_unique<TWanRelay>(settings.RelayServer, settings.RelayKey, settings.Id,
                                     settings.RelaySecret, 10000);
}
