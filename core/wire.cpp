/*
 * Turns JSON objects into length-prefixed frames and back, and filters incoming datagrams. Sending
 * goes through EncodeFrame to SendAll; the ReadFrame overloads differ only in transport and stop
 * condition, which they pack into a callback before sharing readFrameWith. DecodeFrame applies the
 * same length and JSON checks to bytes already in memory.
 */
#include "core/wire.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <functional>

// out is assigned only after the tag and id checks pass, so a rejected datagram leaves the
// caller's value as it was.
bool AcceptDatagram(std::string_view bytes, const std::string& ownId, TJson& out) {
  TJson v;
  if (!ParseJsonObject(bytes, v)) return false;
  auto app = v.find(proto::key::App);
  if (app == v.end() || !app->is_string() || app->get_ref<const std::string&>() != proto::Tag)
    return false;
  if (JsonStr(v, proto::key::Id) == ownId) return false;
  out = std::move(v);
  return true;
}

std::string EncodeFrame(const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  // Most significant byte first, matching readLength: a 300-byte payload gets the prefix 00 00 01
  // 2C.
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
  // Each byte is widened to unsigned before shifting; as a promoted int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

namespace {

// The payload buffer grows with what has arrived: a 4-byte prefix announcing
// 4 MiB costs the first step, not 4 MiB. Each step is at most what is in
// already (so the buffer stays within twice the bytes received) and at most
// FrameStepMax, so a large frame is still read in few calls.
constexpr size_t FrameStepMin = 4096;
constexpr size_t FrameStepMax = 65536;

// An empty result can leave the connection in the middle of a frame, where another read would take
// payload bytes for a length. Only a JSON failure comes after the whole frame was consumed.
template <typename TRecv> std::optional<TJson> readFrameWith(TRecv&& recv) {
  unsigned char head[4];
  if (!recv(head, 4)) return std::nullopt;
  uint32_t n = readLength(head);
  if (n == 0 || n > MaxFrameSize) return std::nullopt;
  std::string payload;
  while (payload.size() < n) {
    const size_t got = payload.size();
    // For n = 20000 the steps are 4096, 4096, 8192 and then the remaining 3616.
    const size_t step = std::min<size_t>(n - got, std::clamp(got, FrameStepMin, FrameStepMax));
    payload.resize(got + step);
    if (!recv(payload.data() + got, step)) return std::nullopt;
  }
  TJson v;
  if (!ParseJsonObject(payload, v)) return std::nullopt;
  return v;
}

std::optional<TJson> readFrame(TSocket socket, int timeoutMs, const std::function<bool()>* abort) {
  return readFrameWith([&](void* buffer, size_t length) {
    return abort ? RecvAll(socket, buffer, length, timeoutMs, *abort)
                 : RecvAll(socket, buffer, length, timeoutMs);
  });
}

} // namespace

bool SendFrame(TStream& stream, const TJson& json) {
  std::string frame = EncodeFrame(DumpJson(json));
  return SendAll(stream, frame.data(), frame.size());
}

std::optional<TJson> ReadFrame(TStream& stream, int timeoutMs, const std::atomic<bool>* abort,
                               int deadlineMs) {
  // Zero stands for no deadline, chosen by a negative deadlineMs; a deadlineMs of 0 expires at
  // once.
  const int64_t deadline = deadlineMs < 0 ? 0 : platform::MonotonicMs() + deadlineMs;
  const std::function<bool()> test = [abort, deadline] {
    return (abort && abort->load()) || (deadline > 0 && platform::MonotonicMs() >= deadline);
  };
  return readFrameWith([&](void* buffer, size_t length) {
    return RecvAll(stream, buffer, length, timeoutMs, &test);
  });
}

std::optional<TJson> ReadFrame(TSocket socket, int timeoutMs, const std::atomic<bool>* abort) {
  if (!abort) return readFrame(socket, timeoutMs, nullptr);
  const std::function<bool()> test = [abort] { return abort->load(); };
  return readFrame(socket, timeoutMs, &test);
}

std::optional<TJson> ReadFrame(TSocket socket, int timeoutMs, const std::atomic<bool>* abort,
                               int deadlineMs) {
  // Unlike the stream overload, a negative deadlineMs here means a deadline already past, not an
  // unlimited wait.
  const int64_t deadline = platform::MonotonicMs() + deadlineMs;
  const std::function<bool()> test = [abort, deadline] {
    return (abort && abort->load()) || platform::MonotonicMs() >= deadline;
  };
  return readFrame(socket, timeoutMs, &test);
}

std::optional<TJson> DecodeFrame(std::string_view bytes, size_t* consumed) {
  if (bytes.size() < 4) return std::nullopt;
  uint32_t n = readLength(reinterpret_cast<const unsigned char*>(bytes.data()));
  // The size check above keeps this subtraction from wrapping around.
  if (n == 0 || n > MaxFrameSize || bytes.size() - 4 < n) return std::nullopt;
  TJson v;
  if (!ParseJsonObject(bytes.substr(4, n), v)) return std::nullopt;
  // Written only on success; bytes after the frame are allowed and not counted.
  if (consumed) *consumed = 4 + size_t(n);
  return v;
}
