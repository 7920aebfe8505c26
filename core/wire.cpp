#include "core/wire.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// nlohmann's parser recurses per nesting level; a frame of four million '['
// would exhaust the stack. Nothing we exchange nests deeper than a few levels.
constexpr int MaxNesting = 64;

bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MaxNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

} // namespace

bool ParseJsonObject(std::string_view text, TJson& out) {
  if (!nestingWithinLimit(text)) return false;
  TJson v = TJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return false;
  out = std::move(v);
  return true;
}

std::string DumpJson(const TJson& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonStr(const TJson& obj, const char* key, const std::string& def) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get_ref<const std::string&>();
}

int64_t JsonInt(const TJson& obj, const char* key, int64_t def) {
  auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return def;
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // A writer that prints whole numbers as 3.0 still means 3.
    if (d >= -9.2e18 && d <= 9.2e18) return int64_t(d);
  }
  return def;
}

bool JsonBool(const TJson& obj, const char* key, bool def) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

bool AcceptDatagram(std::string_view bytes, const std::string& ownId, TJson& out) {
  TJson v;
  if (!ParseJsonObject(bytes, v)) return false;
  auto app = v.find("app");
  if (app == v.end() || !app->is_string() || app->get_ref<const std::string&>() != ProtocolTag)
    return false;
  if (JsonStr(v, "id") == ownId) return false;
  out = std::move(v);
  return true;
}

std::string EncodeFrame(const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  uint32_t n = uint32_t(payload.size());
  out.push_back(char((n >> 24) & 0xff));
  out.push_back(char((n >> 16) & 0xff));
  out.push_back(char((n >> 8) & 0xff));
  out.push_back(char(n & 0xff));
  out += payload;
  return out;
}

bool SendFrame(TSocket socket, const TJson& json) {
  std::string frame = EncodeFrame(DumpJson(json));
  return SendAll(socket, frame.data(), frame.size());
}

static uint32_t readLength(const unsigned char* b) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

namespace {

// The payload buffer grows with what has arrived: a 4-byte prefix announcing
// 4 MiB costs the first step, not 4 MiB. Each step is at most what is in
// already (so the buffer stays within twice the bytes received) and at most
// FrameStepMax, so a large frame is still read in few calls.
constexpr size_t FrameStepMin = 4096;
constexpr size_t FrameStepMax = 65536;

std::optional<TJson> readFrame(TSocket socket, int timeoutMs, const std::function<bool()>* abort) {
  auto recv = [&](void* buffer, size_t length) {
    return abort ? RecvAll(socket, buffer, length, timeoutMs, *abort)
                 : RecvAll(socket, buffer, length, timeoutMs);
  };
  unsigned char head[4];
  if (!recv(head, 4)) return std::nullopt;
  uint32_t n = readLength(head);
  if (n == 0 || n > MaxFrameSize) return std::nullopt;
  std::string payload;
  while (payload.size() < n) {
    const size_t got = payload.size();
    const size_t step = std::min<size_t>(n - got, std::clamp(got, FrameStepMin, FrameStepMax));
    payload.resize(got + step);
    if (!recv(payload.data() + got, step)) return std::nullopt;
  }
  TJson v;
  if (!ParseJsonObject(payload, v)) return std::nullopt;
  return v;
}

} // namespace

std::optional<TJson> ReadFrame(TSocket socket, int timeoutMs, const std::atomic<bool>* abort) {
  if (!abort) return readFrame(socket, timeoutMs, nullptr);
  const std::function<bool()> test = [abort] { return abort->load(); };
  return readFrame(socket, timeoutMs, &test);
}

std::optional<TJson> ReadFrame(TSocket socket, int timeoutMs, const std::atomic<bool>* abort,
                               int deadlineMs) {
  const int64_t deadline = platform::MonotonicMs() + deadlineMs;
  const std::function<bool()> test = [abort, deadline] {
    return (abort && abort->load()) || platform::MonotonicMs() >= deadline;
  };
  return readFrame(socket, timeoutMs, &test);
}

std::optional<TJson> DecodeFrame(std::string_view bytes, size_t* consumed) {
  if (bytes.size() < 4) return std::nullopt;
  uint32_t n = readLength(reinterpret_cast<const unsigned char*>(bytes.data()));
  if (n == 0 || n > MaxFrameSize || bytes.size() - 4 < n) return std::nullopt;
  TJson v;
  if (!ParseJsonObject(bytes.substr(4, n), v)) return std::nullopt;
  if (consumed) *consumed = 4 + size_t(n);
  return v;
}
