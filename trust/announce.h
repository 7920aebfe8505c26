#pragma once
// Signed datagrams. A copy with a key adds three members to every datagram
// it builds: "key" (its raw Ed25519 public key, Base64), "seq" (a number
// that grows with every datagram it sends, also across restarts) and "sig"
// (Base64 of the Ed25519 signature over SignedBytes: every other member).
// Copies without keys read none of them and ignore them.
//
// All functions are pure and run on any thread.

#include "common/json.h"
#include "common/protocol.h"
#include "trust/identity.h"

#include <cstdint>
#include <string>

namespace trust {

// Members added to a signed datagram (common/protocol.h).
inline constexpr const char* KeyMember = proto::key::Key;
inline constexpr const char* SeqMember = proto::key::Seq;
inline constexpr const char* SigMember = proto::key::Sig;

// What a received datagram says about its sender's key.
struct TDatagramKey {
  enum TCheck : int32_t {
    // No "key" and no "sig": an unsigned datagram (a copy without a key).
    dkUnsigned = 0,
    // Signed, and the signature holds for Key and every member.
    dkValid = 1,
    // Something signed-looking that does not hold: a bad or cut signature,
    // a malformed key or sequence, a member that cannot be signed. Refused.
    dkBad = 2,
  };
  TCheck Check = dkUnsigned;
  std::string Key; // raw public key, dkValid only
  uint64_t Seq = 0;
};

// The bytes a datagram's signature covers: a label, then every member except
// "sig" in the byte order of their names, each as
//   4-byte big-endian length | name | type byte | 4-byte big-endian length | value
// where a string's value is its UTF-8 bytes ('s'), an integer's its decimal
// digits with a leading '-' when negative ('i'), a boolean "1" or "0" ('b').
// False (out untouched) when a member has another type (object, array, real
// number, null): such a datagram cannot be signed.
bool SignedBytes(const TJson& datagram, std::string& out);

// Adds "key", "seq" and "sig" to datagram (an object of string, integer and
// boolean members). Throws std::runtime_error without a key.
void SignDatagram(TJson& datagram, const TIdentity& identity, uint64_t seq);

// Checks a received datagram; never throws.
TDatagramKey CheckDatagram(const TJson& datagram);

} // namespace trust
