/*
 * Seals a message for one recipient and opens it again, and makes and checks the signed agreement
 * keys this depends on. Seal makes a one-time X25519 pair, agrees with the recipient's key, turns
 * the result into an AEAD key, encrypts, then signs the ciphertext together with both ids. Open
 * runs the same derivation from the recipient's side, but only after the format and the signature
 * have passed. Both directions go through the same helpers for the signed bytes, the associated
 * data and the key, so a change to a helper's byte layout makes existing envelopes unreadable. Key
 * helpers report failure as an empty string, which callers test before going on.
 */
#include "trust/seal.h"

#include "common/text.h"
#include "trust/evp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace trust {

namespace {

// Labels, so that no key, signature or ciphertext of one use serves another.
const std::string kAgreementInfo = "velmora agreement key 1";
// The label text, its number included, is part of what gets signed or derived. Changing one
// invalidates the bindings, keys or envelopes made with the old text.
const std::string kBindingLabel = "velmora agreement binding 1";
const std::string kSealKeyInfo = "velmora sealed key 1";
// Used twice: as the first field of the signed bytes and as the first field of the AEAD's
// associated data.
const std::string kSealLabel = "velmora sealed 1";
// ChaCha20-Poly1305's nonce: each envelope's key is used once, so zero.
constexpr size_t kNonceSize = 12;
// A recipient or message id longer than this is no id of ours.
constexpr size_t kMaxIdSize = 256;

using namespace evp;

// 4-byte big-endian length, then the bytes.
void addField(std::string& out, std::string_view field) {
  // The length prefix keeps field borders unambiguous: "ab" then "c" gives other bytes than "a"
  // then "bc". A 300-byte field starts with 0, 0, 1, 44.
  const auto n = uint32_t(field.size());
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.append(field);
}

// The exact bytes the sender signs and Open rebuilds. Open puts in its own peer id and the message
// id its caller expects, so an envelope made for another recipient or message fails at the
// signature. Field order is part of the format.
std::string signedBytes(const std::string& recipientId, const std::string& messageId,
                        std::string_view ephemeral, std::string_view cipher) {
  std::string out;
  addField(out, kSealLabel);
  addField(out, recipientId);
  addField(out, messageId);
  addField(out, ephemeral);
  addField(out, cipher);
  return out;
}

// Has to come out the same when sealing and opening, or the tag check fails. The ephemeral key
// needs no place here because it already enters the AEAD key through sealKey's salt.
std::string associatedData(const std::string& recipientId, const std::string& messageId) {
  std::string out;
  addField(out, kSealLabel);
  addField(out, recipientId);
  addField(out, messageId);
  return out;
}

// The envelope's AEAD key from the agreement and both public keys.
std::string sealKey(std::string_view shared, std::string_view ephemeral,
                    std::string_view recipientKey) {
  // The order is ephemeral key first, then the recipient's, on both sides. Plain concatenation is
  // enough because X25519 refuses a peer key of any size but 32 bytes before this is reached.
  return HkdfSha256(shared, std::string(ephemeral) + std::string(recipientKey), kSealKeyInfo,
                    SealKeySize);
}

// ChaCha20-Poly1305 with a zero nonce; decrypting checks the tag (the last
// SealTagSize bytes of in). False when OpenSSL fails or the tag is wrong.
bool aead(bool encrypt, std::string_view key, std::string_view aad, std::string_view in,
          std::string& out) {
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  const unsigned char nonce[kNonceSize] = {};
  if (!ctx || key.size() != SealKeySize) return false;
  // Keeps the subtraction below from wrapping around. An input of exactly 16 bytes is a bare tag
  // and decrypts to an empty text.
  if (!encrypt && in.size() < SealTagSize) return false;
  const size_t textSize = encrypt ? in.size() : in.size() - SealTagSize;
  if (EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes(key), nonce,
                        encrypt ? 1 : 0) != 1)
    return false;
  int len = 0;
  // A null output pointer tells OpenSSL that these bytes are associated data, which must go in
  // before any text.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1)
    return false;
  // Sealing 5 bytes gives 21: the text, then the 16-byte tag. Opening those 21 gives 5 again.
  std::string result(textSize + (encrypt ? SealTagSize : 0), '\0');
  auto* to = reinterpret_cast<unsigned char*>(result.data());
  if (textSize > 0 && EVP_CipherUpdate(ctx.get(), to, &len, bytes(in), int(textSize)) != 1)
    return false;
  // The expected tag has to be set before the final call, since that is where it is compared. The
  // cast only satisfies the ctrl signature; OpenSSL reads the tag from there.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(SealTagSize),
                                      const_cast<char*>(in.data() + textSize)) != 1)
    return false;
  int tail = 0;
  // When decrypting, result already holds text that has not been authenticated, so it is wiped on
  // failure and never reaches out.
  if (EVP_CipherFinal_ex(ctx.get(), to + textSize, &tail) != 1) {
    OPENSSL_cleanse(result.data(), result.size());
    return false;
  }
  if (encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(SealTagSize), to + textSize) != 1)
    return false;
  // The caller's string changes only on full success.
  out = std::move(result);
  return true;
}

// A member's Base64 value, decoded; nullopt when missing, not a string or
// not Base64, or over maxBytes decoded.
std::optional<std::string> base64Member(const TJson& j, const char* name, size_t maxBytes) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  // Bounds the text before decoding, so an oversized member costs no decoding. For 32 bytes the
  // limit is 34 / 3 * 4 = 44 characters, which can still decode to 33 bytes; Open therefore
  // compares the exact size of the key and the signature itself.
  if (text.size() > (maxBytes + 2) / 3 * 4) return std::nullopt;
  return Base64DecodeStrict(text);
}

} // namespace

// Both sides reach the same secret: Seal passes the ephemeral private key and the recipient's
// public one, Open its own private key and the envelope's ephemeral one. The result is raw key
// material and goes through sealKey before use.
std::string X25519(std::string_view privateKey, std::string_view publicKey) {
  if (privateKey.size() != AgreementKeySize || publicKey.size() != AgreementKeySize) return {};
  TPkey own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), privateKey.size()));
  TPkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(publicKey), publicKey.size()));
  if (!own || !peer) return {};
  TPkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::string out(AgreementKeySize, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out, hence the
  // check after the derivation.
  size_t len = out.size();
  // OpenSSL refuses a peer value that gives the all-zero secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != AgreementKeySize)
    return {};
  return out;
}

// An empty private key fails the size check, so a failed AgreementPrivateKey carries through as an
// empty public key.
std::string X25519Public(std::string_view privateKey) {
  if (privateKey.size() != AgreementKeySize) return {};
  TPkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), privateKey.size()));
  std::string out(AgreementKeySize, '\0');
  size_t len = out.size();
  if (!key ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1 ||
      len != AgreementKeySize)
    return {};
  return out;
}

std::string HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length) {
  TPkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(length, '\0');
  size_t len = length;
  // An empty salt is a string of zeros (RFC 5869, 2.2); OpenSSL wants a
  // pointer even for length 0.
  static const unsigned char none = 0;
  // The digest, salt, key and info must all be set before the derive call. HKDF with SHA-256
  // yields at most 255 * 32 = 8160 bytes; a larger length ends in an empty result.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? &none : bytes(salt),
                                  int(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.empty() ? &none : bytes(ikm), int(ikm.size())) !=
          1 ||
      (!info.empty() &&
       EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), int(info.size())) != 1) ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != length)
    return {};
  return out;
}

// Deterministic: the same identity gives the same agreement key on each call, so nothing has to be
// stored. A different kAgreementInfo would give a different key and make published bindings stale.
std::string AgreementPrivateKey(const TIdentity& identity) {
  EVP_PKEY* key = identity.PrivateKey();
  if (!key) return {};
  TSecret seed;
  seed.Bytes.assign(32, '\0');
  size_t len = seed.Bytes.size();
  if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(seed.Bytes.data()),
                                   &len) != 1 ||
      len != seed.Bytes.size())
    return {};
  return HkdfSha256(seed.Bytes, {}, kAgreementInfo, AgreementKeySize);
}

std::string AgreementPublicKey(const TIdentity& identity) {
  TSecret priv;
  priv.Bytes = AgreementPrivateKey(identity);
  return X25519Public(priv.Bytes);
}

// Signs the label and the public key as two fields. CheckAgreementKey rebuilds the same bytes, so
// the two must change together.
std::string BindAgreementKey(const TIdentity& identity) {
  const std::string pub = AgreementPublicKey(identity);
  if (pub.empty()) return {};
  std::string data;
  addField(data, kBindingLabel);
  addField(data, pub);
  return identity.Sign(data);
}

bool CheckAgreementKey(std::string_view identityKey, std::string_view agreementKey,
                       std::string_view binding) {
  if (agreementKey.size() != AgreementKeySize) return false;
  std::string data;
  addField(data, kBindingLabel);
  addField(data, agreementKey);
  return Verify(identityKey, data, binding);
}

// Checks its limits before any key is made and throws on failure, so a returned envelope has gone
// through each step. Encryption comes before signing because the signature covers the ciphertext.
TJson Seal(const TIdentity& sender, const std::string& recipientId,
           std::string_view recipientAgreementKey, const std::string& messageId,
           std::string_view plaintext) {
  if (!sender.Valid()) throw std::runtime_error("No key to sign with");
  if (plaintext.size() > MaxSealedBytes) throw std::runtime_error("Message too large to seal");
  if (recipientId.size() > kMaxIdSize || messageId.size() > kMaxIdSize)
    throw std::runtime_error("Id too long to seal for");
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  TPkey ephemeral(raw);
  if (!ephemeral) throw std::runtime_error("Cannot make an ephemeral key");
  TSecret priv;
  priv.Bytes.assign(AgreementKeySize, '\0');
  size_t len = priv.Bytes.size();
  if (EVP_PKEY_get_raw_private_key(
          ephemeral.get(), reinterpret_cast<unsigned char*>(priv.Bytes.data()), &len) != 1 ||
      len != AgreementKeySize)
    throw std::runtime_error("Cannot read the ephemeral key");
  const std::string epk = X25519Public(priv.Bytes);
  TSecret shared, key;
  shared.Bytes = X25519(priv.Bytes, recipientAgreementKey);
  // Empty covers both a key of the wrong size and one that OpenSSL refuses.
  if (shared.Bytes.empty()) throw std::runtime_error("The recipient's agreement key is not usable");
  key.Bytes = sealKey(shared.Bytes, epk, recipientAgreementKey);
  std::string cipher;
  if (key.Bytes.empty() ||
      !aead(true, key.Bytes, associatedData(recipientId, messageId), plaintext, cipher))
    throw std::runtime_error("Cannot seal the message");
  TJson j = TJson::object();
  // Stored as a JSON integer, unlike the Base64 members; Open refuses the string "1".
  j[SealVersion] = SealFormat;
  j[SealEphemeral] = Base64Encode(epk);
  j[SealCipher] = Base64Encode(cipher);
  // The signature covers the raw key and ciphertext, not their Base64 text, so Open has to decode
  // before it can verify.
  j[SealSignature] = Base64Encode(sender.Sign(signedBytes(recipientId, messageId, epk, cipher)));
  return j;
}

TOpened Open(const TIdentity& recipient, std::string_view senderKey, const std::string& messageId,
             const TJson& envelope) {
  TOpened r;
  // The result starts as soMalformed, so each early return up to the signature check reports that.
  if (!envelope.is_object() || !recipient.Valid() || messageId.size() > kMaxIdSize) return r;
  auto v = envelope.find(SealVersion);
  if (v == envelope.end() || !v->is_number_integer() || v->get<int64_t>() != SealFormat) return r;
  const auto epk = base64Member(envelope, SealEphemeral, AgreementKeySize);
  const auto cipher = base64Member(envelope, SealCipher, MaxSealedBytes + SealTagSize);
  const auto sig = base64Member(envelope, SealSignature, SignatureSize);
  if (!epk || !cipher || !sig || epk->size() != AgreementKeySize || cipher->size() < SealTagSize ||
      sig->size() != SignatureSize)
    return r;
  // Verifying comes first, so no key is derived and nothing is decrypted for an envelope the
  // sender did not sign.
  if (!Verify(senderKey, signedBytes(recipient.PeerId(), messageId, *epk, *cipher), *sig)) {
    r.Result = TOpened::soBadSignature;
    return r;
  }
  // Set ahead of the work so that the returns below need not repeat it; only a verified tag turns
  // it into soOk.
  r.Result = TOpened::soUndecryptable;
  TSecret priv, shared, key;
  priv.Bytes = AgreementPrivateKey(recipient);
  shared.Bytes = X25519(priv.Bytes, *epk);
  if (shared.Bytes.empty()) return r;
  // The recipient's public key is recomputed from the private one. It has to equal the agreement
  // key the sender sealed to, or the salt differs and decryption fails.
  key.Bytes = sealKey(shared.Bytes, *epk, X25519Public(priv.Bytes));
  std::string plain;
  if (key.Bytes.empty() ||
      !aead(false, key.Bytes, associatedData(recipient.PeerId(), messageId), *cipher, plain))
    return r;
  r.Result = TOpened::soOk;
  r.Plaintext = std::move(plain);
  return r;
}

} // namespace trust
