/*
 * Makes an Ed25519 key pair bound to a peer id, keeps it sealed in a file, and signs, verifies and
 * derives short codes for people from raw public keys. Generate and FromSeed build a key in
 * memory; Open and Renew add the file handling around them. fileText and parsePayload write and
 * read the same payload layout, so a change to one needs the same change to the other. The helpers
 * report OpenSSL failures as exceptions, which Open and Renew turn into a state and a problem
 * text. The free functions at the end need no identity object and answer a key of the wrong size
 * with false or an empty string.
 */
#include "trust/identity.h"

#include "common/text.h"
#include "platform/platform.h"
#include "trust/evp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace trust {

namespace {

// The key file is one line of text naming its format, then the sealed
// payload in Base64. The payload, before sealing:
//   "VLID" | format (1) | length of the peer id (1) | peer id | seed (32)
const std::string kFileHeader = "velmora-identity 1\n";
const std::string kPayloadMagic = "VLID";
constexpr unsigned char kPayloadFormat = 1;
constexpr size_t kSeedSize = 32;
// A peer id is a UUID in braces (38 bytes); the length byte caps it anyway.
constexpr size_t kMaxPeerIdSize = 255;
// Far above a sealed payload of the largest id (DPAPI adds a few hundred
// bytes); a bigger file is not ours and is not read into memory whole.
constexpr int64_t kMaxFileSize = 16 * 1024;

// Old key files kept beside by Renew before it gives up: a user who renewed
// that often has a problem that another renewal does not mend.
constexpr int kMaxSetAside = 100;

// Label of the verification code's hash, so that the digest is of no use
// for anything else.
const std::string kCodeLabel = "velmora verification code 1";

using namespace evp;

// The digest comes back as 32 raw bytes, not as hex; the callers slice or convert it themselves.
std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string rawPublicKey(EVP_PKEY* key) {
  std::string out(PublicKeySize, '\0');
  // OpenSSL reads len as the room in the buffer and sets it to the bytes written, so the check
  // after the call also catches a raw key of another length.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != PublicKeySize)
    throw std::runtime_error("Cannot read the public key");
  return out;
}

// The seed goes into the caller's TSecret, which wipes it when it leaves scope, rather than into a
// plain returned string.
void rawSeed(EVP_PKEY* key, TSecret& seed) {
  seed.Bytes.assign(kSeedSize, '\0');
  size_t len = kSeedSize;
  if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(seed.Bytes.data()),
                                   &len) != 1 ||
      len != kSeedSize)
    throw std::runtime_error("Cannot read the private key");
}

// Only the seed is stored, not the public key, which FromSeed computes again on loading. For a
// 38-byte peer id the payload is 4 + 1 + 1 + 38 + 32 = 76 bytes before sealing.
std::string fileText(EVP_PKEY* key, const std::string& peerId) {
  // The length has to fit the single byte written below: an id of 256 bytes would be recorded as
  // length 0.
  if (peerId.size() > kMaxPeerIdSize) throw std::runtime_error("Peer id too long");
  TSecret seed;
  rawSeed(key, seed);
  TSecret payload;
  payload.Bytes = kPayloadMagic;
  payload.Bytes += char(kPayloadFormat);
  payload.Bytes += char(uint8_t(peerId.size()));
  payload.Bytes += peerId;
  payload.Bytes += seed.Bytes;
  return kFileHeader + Base64Encode(platform::ProtectData(payload.Bytes)) + "\n";
}

// What the file's payload says, or an empty seed with problem set.
void parsePayload(const std::string& payload, std::string& peerId, TSecret& seed,
                  std::string& problem) {
  // Magic, format byte and length byte make 4 + 2 = 6 bytes. A payload shorter than that is
  // refused first, so the indexed reads here stay in range.
  const size_t head = kPayloadMagic.size() + 2;
  if (payload.size() < head || payload.compare(0, kPayloadMagic.size(), kPayloadMagic) != 0 ||
      uint8_t(payload[kPayloadMagic.size()]) != kPayloadFormat) {
    problem = "the key file has an unknown format";
    return;
  }
  // The cast to uint8_t matters where char is signed: a stored length of 200 would otherwise turn
  // negative and then into a huge size_t.
  const size_t idLen = uint8_t(payload[kPayloadMagic.size() + 1]);
  // The size must match exactly. With idLen 38 that is 6 + 38 + 32 = 76, so extra bytes are
  // refused as well as missing ones, and the seed taken below has 32 bytes.
  if (payload.size() != head + idLen + kSeedSize) {
    problem = "the key file is damaged";
    return;
  }
  peerId = payload.substr(head, idLen);
  seed.Bytes = payload.substr(head + idLen);
}

} // namespace

TIdentity::TIdentity() = default;

TIdentity::~TIdentity() {
  EVP_PKEY_free(Key);
}

// The source is left with a null key and isNone, so its destructor frees nothing and each EVP_PKEY
// keeps one owner.
TIdentity::TIdentity(TIdentity&& o) noexcept
    : Key(std::exchange(o.Key, nullptr)), FState(std::exchange(o.FState, isNone)),
      FProblem(std::move(o.FProblem)), FPeerId(std::move(o.FPeerId)),
      FPublicKey(std::move(o.FPublicKey)) {}

TIdentity& TIdentity::operator=(TIdentity&& o) noexcept {
  // Without this test a move onto itself would free the key and then keep the stale pointer.
  if (this != &o) {
    EVP_PKEY_free(Key);
    Key = std::exchange(o.Key, nullptr);
    FState = std::exchange(o.FState, isNone);
    FProblem = std::move(o.FProblem);
    FPeerId = std::move(o.FPeerId);
    FPublicKey = std::move(o.FPublicKey);
  }
  return *this;
}

TIdentity TIdentity::Generate(const std::string& peerId) {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!raw) throw std::runtime_error("Cannot make an Ed25519 key");
  TIdentity id;
  // The identity owns the key before rawPublicKey runs, so its destructor frees the key if that
  // call throws. The state stays isNone here; Open and Renew set it once the file side has
  // succeeded.
  id.Key = raw;
  id.FPeerId = peerId;
  id.FPublicKey = rawPublicKey(raw);
  return id;
}

TIdentity TIdentity::FromSeed(std::string_view seed, const std::string& peerId) {
  if (seed.size() != kSeedSize) throw std::runtime_error("An Ed25519 seed has 32 bytes");
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size());
  if (!raw) throw std::runtime_error("Cannot read the Ed25519 key");
  TIdentity id;
  id.Key = raw;
  id.FPeerId = peerId;
  id.FPublicKey = rawPublicKey(raw);
  return id;
}

std::string TIdentity::FileNameIn(const std::string& configDir) {
  return configDir + "identity.key";
}

TIdentity TIdentity::Open(const std::string& fileName, const std::string& peerId) {
  TIdentity out;
  out.FPeerId = peerId;
  try {
    const int64_t size = platform::FileSize(fileName);
    if (size > kMaxFileSize) {
      out.FState = isUnreadable;
      out.FProblem = "The key file " + fileName + " is too large to be a key file.";
      return out;
    }
    std::string text;
    if (!platform::ReadWholeFile(fileName, text)) {
      // First start (or the file was removed by hand): a new identity.
      TIdentity made = Generate(peerId);
      // The new key is saved before it is handed out. When sealing or writing throws, the catch
      // below returns isNone and the key is dropped, so the copy does not run with a key that its
      // next start could not load.
      platform::WriteFileAtomic(fileName, fileText(made.Key, peerId));
      made.FState = isCreated;
      return made;
    }
    std::string problem;
    std::string storedId;
    TSecret seed;
    // compare accepts a text shorter than the header and reports a difference, so an empty or cut
    // file ends up here, and the substr below starts within the text.
    if (text.compare(0, kFileHeader.size(), kFileHeader) != 0) {
      problem = "the key file has an unknown format";
    } else {
      const std::optional<std::string> sealed =
          Base64DecodeStrict(Trim(std::string_view(text).substr(kFileHeader.size())));
      TSecret payload;
      bool opened = false;
      // An exception while unsealing is treated like a false return and ends as isUnreadable. Left
      // to the outer catch it would become isNone, which hides that a key file exists.
      try {
        opened = sealed && platform::UnprotectData(*sealed, payload.Bytes);
        if (!opened) problem = "the key file was not sealed for this user, or is damaged";
      } catch (const std::exception& e) {
        problem = e.what();
      }
      if (opened) parsePayload(payload.Bytes, storedId, seed, problem);
    }
    // The ids are compared only when the payload was read. After a problem storedId is still empty
    // and would pass for another peer's id.
    if (problem.empty() && storedId != peerId) {
      out.FState = isOtherPeer;
      out.FProblem =
          "The key file " + fileName + " holds the key of another peer id (" + storedId + ").";
      return out;
    }
    if (!problem.empty()) {
      out.FState = isUnreadable;
      out.FProblem = "The key file " + fileName + " cannot be opened: " + problem + ".";
      return out;
    }
    TIdentity loaded = FromSeed(seed.Bytes, peerId);
    loaded.FState = isLoaded;
    return loaded;
  } catch (const std::exception& e) {
    out.FState = isNone;
    out.FProblem = std::string("No key for this copy: ") + e.what();
    return out;
  }
}

TIdentity TIdentity::Renew(const std::string& fileName, const std::string& peerId) {
  TIdentity out;
  out.FPeerId = peerId;
  try {
    // The old file is kept for whoever wants to look at it; names already
    // taken by an earlier renewal are left alone.
    if (platform::EntryExists(fileName)) {
      std::string aside = fileName + ".old";
      for (int n = 2; platform::EntryExists(aside); ++n) {
        // When ".old" is taken, n = 2 gives ".old2", and so on up to ".old100". If that is taken
        // too, n is 101 and the renewal fails with the current key file still in place.
        if (n > kMaxSetAside) throw std::runtime_error("too many old key files beside " + fileName);
        aside = fileName + ".old" + std::to_string(n);
      }
      // The rename comes before the new key is written, since the write goes to the same name and
      // would replace the old file.
      platform::RenameFile(fileName, aside, false);
    }
    TIdentity made = Generate(peerId);
    platform::WriteFileAtomic(fileName, fileText(made.Key, peerId));
    made.FState = isCreated;
    return made;
  } catch (const std::exception& e) {
    out.FProblem = std::string("No key for this copy: ") + e.what();
    return out;
  }
}

std::string TIdentity::Fingerprint() const {
  return Valid() ? trust::Fingerprint(FPublicKey) : std::string();
}

std::string TIdentity::Sign(std::string_view data) const {
  if (!Key) throw std::runtime_error("No key to sign with");
  TMdCtx ctx(EVP_MD_CTX_new());
  std::string sig(SignatureSize, '\0');
  size_t len = sig.size();
  // Ed25519 hashes the message itself: no digest is named.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, Key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(data),
                     data.size()) != 1 ||
      len != SignatureSize)
    throw std::runtime_error("Cannot sign");
  return sig;
}

std::string TIdentity::PrivateKeyDer() const {
  if (!Key) return {};
  // With a null pointer passed in, i2d_PrivateKey allocates the buffer itself, and this method has
  // to release it. OPENSSL_clear_free wipes that buffer first; the copy in out is left to the
  // caller.
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(Key, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), size_t(len));
  OPENSSL_clear_free(der, size_t(len));
  return out;
}

bool Verify(std::string_view publicKey, std::string_view data, std::string_view signature) {
  if (publicKey.size() != PublicKeySize || signature.size() != SignatureSize) return false;
  TPkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
  if (!key) return false;
  TMdCtx ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify can return a negative value on an error as well as 0 for a wrong signature,
  // so the result is compared with 1 and not just tested for being nonzero.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data),
                          data.size()) == 1;
}

std::string Fingerprint(std::string_view publicKey) {
  if (publicKey.size() != PublicKeySize) return {};
  // 16 bytes make 32 hex digits, shown as eight groups with seven colons: 39 characters.
  const std::string hex = BytesToHex(sha256(publicKey).substr(0, 16));
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 4) {
    if (i) out += ':';
    out += hex.substr(i, 4);
  }
  return out;
}

std::string VerificationCode(std::string_view a, std::string_view b) {
  if (a.size() != PublicKeySize || b.size() != PublicKeySize) return {};
  // Both sides hash the keys in one order whichever is their own: keys starting with 02 and 9f go
  // in with the 02 key first on either machine.
  if (b < a) std::swap(a, b);
  std::string input = kCodeLabel;
  input += a;
  input += b;
  const std::string md = sha256(input);
  std::string out;
  // Five groups of five bytes use the first 25 of the digest's 32 bytes. Each slice is read
  // big-endian and has at most 40 bits, which fits v. Bytes 00 00 01 86 a5 are 100005, which
  // modulo 100000 is 5 and prints as "00005"; the zero padding keeps the groups equally long.
  for (size_t g = 0; g < 5; ++g) {
    uint64_t v = 0;
    for (size_t i = 0; i < 5; ++i)
      v = (v << 8) | uint8_t(md[g * 5 + i]);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%05u", unsigned(v % 100000));
    if (g) out += ' ';
    out += buf;
  }
  return out;
}

} // namespace trust
