/*
 * Signs JSON datagrams and checks received ones. Both directions go through SignedBytes, which
 * turns the members into one byte string that does not depend on their order, so signer and
 * receiver arrive at the same bytes. SignDatagram adds the key and sequence number before that
 * step, which puts them under the signature. CheckDatagram tells unsigned, bad and valid datagrams
 * apart and hands out key and sequence number only for valid ones; it does not compare the number
 * with earlier ones.
 */
#include "trust/announce.h"

#include "common/text.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace trust {

namespace {

// Keeps the digest of a datagram apart from anything else the key signs.
const std::string kLabel = "velmora signed datagram 1";

// Four bytes, highest first: 300 becomes 00 00 01 2c.
void putLength(std::string& out, size_t n) {
  out += char((n >> 24) & 0xff);
  out += char((n >> 16) & 0xff);
  out += char((n >> 8) & 0xff);
  out += char(n & 0xff);
}

// The lengths keep fields apart: without them, name "a" with text "sb" and name "as" with text "b"
// would both give "assb". The type letter keeps the text "1", the number 1 and true distinct.
void putField(std::string& out, const std::string& name, char type, const std::string& value) {
  putLength(out, name.size());
  out += name;
  out += type;
  putLength(out, value.size());
  out += value;
}

} // namespace

// Returns false, leaving out untouched, for a non-object or when a member other than the signature
// is null, a fraction, an array or an object.
bool SignedBytes(const TJson& datagram, std::string& out) {
  if (!datagram.is_object()) return false;
  std::vector<const std::string*> names;
  names.reserve(datagram.size());
  for (auto it = datagram.begin(); it != datagram.end(); ++it)
    if (it.key() != SigMember) names.push_back(&it.key());
  std::sort(names.begin(), names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  std::string bytes = kLabel;
  for (const std::string* name : names) {
    // Unsigned is tested first because is_number_integer is true for unsigned values too, and
    // those above the int64_t range would be misread. Both share the letter 'i', so 5 gives the
    // same bytes however it is stored.
    const TJson& v = datagram.at(*name);
    if (v.is_string())
      putField(bytes, *name, 's', v.get_ref<const std::string&>());
    else if (v.is_number_unsigned())
      putField(bytes, *name, 'i', std::to_string(v.get<uint64_t>()));
    else if (v.is_number_integer())
      putField(bytes, *name, 'i', std::to_string(v.get<int64_t>()));
    else if (v.is_boolean())
      putField(bytes, *name, 'b', v.get<bool>() ? "1" : "0");
    else
      return false;
  }
  out = std::move(bytes);
  return true;
}

void SignDatagram(TJson& datagram, const TIdentity& identity, uint64_t seq) {
  if (!identity.Valid()) throw std::runtime_error("No key to sign with");
  datagram.erase(SigMember);
  datagram[KeyMember] = Base64Encode(identity.PublicKey());
  datagram[SeqMember] = seq;
  std::string bytes;
  // If this throws, the caller's datagram has already lost its old signature and holds the new key
  // and number.
  if (!SignedBytes(datagram, bytes)) throw std::runtime_error("Datagram cannot be signed");
  datagram[SigMember] = Base64Encode(identity.Sign(bytes));
}

TDatagramKey CheckDatagram(const TJson& datagram) {
  TDatagramKey out;
  if (!datagram.is_object()) {
    out.Check = TDatagramKey::dkBad;
    return out;
  }
  const auto key = datagram.find(KeyMember);
  const auto sig = datagram.find(SigMember);
  const auto seq = datagram.find(SeqMember);
  // With neither key nor signature the datagram counts as unsigned and Check keeps its default.
  // One without the other is bad.
  if (key == datagram.end() && sig == datagram.end()) return out;
  out.Check = TDatagramKey::dkBad;
  if (key == datagram.end() || sig == datagram.end() || seq == datagram.end() ||
      !key->is_string() || !sig->is_string() || !seq->is_number_unsigned())
    return out;
  // Lengths checked before decoding: a key and a signature have fixed sizes.
  const std::string& keyText = key->get_ref<const std::string&>();
  const std::string& sigText = sig->get_ref<const std::string&>();
  // Padded Base64 turns 32 bytes into 44 characters and 64 bytes into 88.
  if (keyText.size() != 44 || sigText.size() != 88) return out;
  const std::optional<std::string> rawKey = Base64DecodeStrict(keyText);
  const std::optional<std::string> rawSig = Base64DecodeStrict(sigText);
  if (!rawKey || !rawSig || rawKey->size() != PublicKeySize || rawSig->size() != SignatureSize)
    return out;
  // Only the one encoding of each: the decoder ignores the unused low bits
  // of the last character, which would let a changed datagram pass.
  if (Base64Encode(*rawKey) != keyText || Base64Encode(*rawSig) != sigText) return out;
  std::string bytes;
  if (!SignedBytes(datagram, bytes) || !Verify(*rawKey, bytes, *rawSig)) return out;
  // Valid means signed by the key the datagram itself carries; whether that key is a known one is
  // for the caller to decide.
  out.Check = TDatagramKey::dkValid;
  out.Key = *rawKey;
  out.Seq = seq->get<uint64_t>();
  return out;
}

} // namespace trust
