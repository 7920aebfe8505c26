#pragma once
// Sealed envelopes: a message for one recipient that only that recipient can
// read and that only its sender can have made, whoever carries it.
//
// The standard composition, all from OpenSSL:
//  - each copy has an X25519 agreement key, derived from its Ed25519
//    identity seed by HKDF-SHA256 (so there is no second key file to seal,
//    lose or keep in step with the identity) and published with the
//    identity's Ed25519 signature over it (BindAgreementKey), so that a
//    carrier cannot slip in its own;
//  - a fresh X25519 key pair per envelope; its agreement with the
//    recipient's key gives, by HKDF-SHA256 over the shared secret with both
//    public keys as salt, the envelope's ChaCha20-Poly1305 key (used once,
//    so a fixed nonce is safe);
//  - the AEAD's associated data binds the recipient's id and the message id;
//  - the sender's Ed25519 signature covers a label, the recipient's id, the
//    message id, the ephemeral key and the ciphertext.
//
// All functions are pure and run on any thread; none throws on bad input.

#include "common/json.h"
#include "trust/identity.h"

#include <string>
#include <string_view>

namespace trust {

// Sizes of X25519 (RFC 7748) and of ChaCha20-Poly1305 (RFC 8439).
constexpr size_t AgreementKeySize = 32;
constexpr size_t SealKeySize = 32;
constexpr size_t SealTagSize = 16;
// The largest plaintext an envelope takes: far above any message the
// engine sends (a chat text is cut well below), low enough that a hostile
// envelope cannot make us allocate much.
constexpr size_t MaxSealedBytes = 1 << 20;

// RFC 7748 X25519 of a 32-byte private scalar and a 32-byte public value;
// empty when OpenSSL refuses (wrong sizes, a low-order point).
std::string X25519(std::string_view privateKey, std::string_view publicKey);
// The public X25519 key of a private one; empty when the size is wrong.
std::string X25519Public(std::string_view privateKey);
// RFC 5869 HKDF with SHA-256: length bytes from ikm, salt and info; empty
// when OpenSSL fails.
std::string HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                       size_t length);

// This copy's X25519 private key, derived from its identity; empty without
// a key. A secret: the caller wipes it (OPENSSL_cleanse) when done.
std::string AgreementPrivateKey(const TIdentity& identity);
// Its public half; empty without a key.
std::string AgreementPublicKey(const TIdentity& identity);
// The identity's signature over its agreement key, as published.
std::string BindAgreementKey(const TIdentity& identity);
// True when binding is identityKey's signature over agreementKey.
bool CheckAgreementKey(std::string_view identityKey, std::string_view agreementKey,
                       std::string_view binding);

// Members of a sealed envelope (a JSON object; every value Base64).
inline constexpr char SealVersion[] = "v"; // 1
inline constexpr char SealEphemeral[] = "epk";
inline constexpr char SealCipher[] = "ct";
inline constexpr char SealSignature[] = "sig";
constexpr int SealFormat = 1;

// Seals plaintext for the recipient (its id and agreement key) under the
// message id, signed by sender. Throws std::runtime_error without a key, with
// a bad agreement key, a plaintext over MaxSealedBytes or when OpenSSL fails.
TJson Seal(const TIdentity& sender, const std::string& recipientId,
           std::string_view recipientAgreementKey, const std::string& messageId,
           std::string_view plaintext);

struct TOpened {
  enum TResult : int32_t {
    soOk = 0,
    // Not an envelope of this format: a member missing, of another type or
    // size, not Base64, or over the limits.
    soMalformed = 1,
    // The sender's signature does not hold (another sender, another
    // recipient or message id, bytes changed on the way).
    soBadSignature = 2,
    // Signed by the sender but not for this recipient's key (or damaged
    // before it was signed): it does not decrypt.
    soUndecryptable = 3,
  };
  TResult Result = soMalformed;
  std::string Plaintext; // soOk only
};

// Checks and opens an envelope sent to recipient (this copy) by the holder
// of senderKey (its pinned Ed25519 key) under messageId.
TOpened Open(const TIdentity& recipient, std::string_view senderKey, const std::string& messageId,
             const TJson& envelope);

} // namespace trust
