#pragma once
// The local-network wire format: JSON objects as UDP datagrams and as
// length-prefixed TCP frames. The defensive JSON helpers used on everything
// that arrives from outside are in common/json.h; what the objects say is
// common/protocol.h's.

#include "common/json.h"
#include "common/protocol.h"
#include "core/vlsock.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A frame's 4-byte big-endian length is at most this, so its first byte is
// always 0: no plain frame can start with a TLS record's first byte
// (TlsHandshakeByte, 0x16), and the listener tells the two apart by it.
// Raising the limit to 16 MiB or beyond would break that.
constexpr uint32_t MaxFrameSize = 4194304;
static_assert((MaxFrameSize >> 24) == 0, "a plain frame must start with a zero byte");
constexpr size_t MaxDatagramSize = 65536;

// The datagram filter of the receiving thread: a JSON object whose "app" is
// exactly the protocol tag and whose "id" is not ours.
bool AcceptDatagram(std::string_view bytes, const std::string& ownId, TJson& out);

// 4-byte big-endian length followed by the payload.
std::string EncodeFrame(const std::string& payload);
// Serialise, encode, send; false when the connection broke.
bool SendFrame(TSocket socket, const TJson& json);
// Reads one frame; each wait for data is limited to timeoutMs. Nothing for a
// bad length (checked before any payload is read), short data, bad JSON or a
// value that is not an object.
std::optional<TJson> ReadFrame(TSocket socket, int timeoutMs,
                               const std::atomic<bool>* abort = nullptr);
// The same, and the whole frame must be in within deadlineMs of the call, so a
// sender that trickles a byte before each wait runs out cannot hold the
// reader for ever. Memory follows the bytes that really arrived, not the
// announced length.
std::optional<TJson> ReadFrame(TSocket socket, int timeoutMs, const std::atomic<bool>* abort,
                               int deadlineMs);
// The same through a stream (its TLS session when it has one).
bool SendFrame(TStream& stream, const TJson& json);
std::optional<TJson> ReadFrame(TStream& stream, int timeoutMs, const std::atomic<bool>* abort,
                               int deadlineMs = -1);
// The same checks on a frame already in memory (for tests and fuzzing);
// consumed tells how many bytes the frame took.
std::optional<TJson> DecodeFrame(std::string_view bytes, size_t* consumed = nullptr);
