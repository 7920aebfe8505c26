#pragma once
// This copy's identity: an Ed25519 key pair made at the first start and bound
// to the peer id of the settings. The private key is kept only sealed for the
// user (platform::ProtectData: DPAPI on Windows, the per-user key store
// elsewhere), in a file beside the settings, and is never replaced without
// the user's word: a key file that does not open is reported, and the copy
// runs without a key until the user asks for a new one (Renew).
//
// All functions run on any thread; a TIdentity is not changed after it is
// made, so several threads may sign with one at once.

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace trust {

// Sizes of Ed25519 (RFC 8032).
constexpr size_t PublicKeySize = 32;
constexpr size_t SignatureSize = 64;

class TIdentity {
public:
  enum TState : int32_t {
    // No key: not opened yet, or made without a file (see Problem).
    isNone = 0,
    // Read from its file.
    isLoaded = 1,
    // Made now, at a first start (or by Renew), and saved.
    isCreated = 2,
    // The file exists but does not open for this user (another user's or
    // machine's key store, a key store that was lost, a damaged file): the
    // copy has no key until the user renews it. Problem says why.
    isUnreadable = 3,
    // The file opens but holds the key of another peer id (the settings' Id
    // was changed or the file was copied from another folder).
    isOtherPeer = 4,
  };

  TIdentity();
  ~TIdentity();
  TIdentity(TIdentity&&) noexcept;
  TIdentity& operator=(TIdentity&&) noexcept;
  TIdentity(const TIdentity&) = delete;
  TIdentity& operator=(const TIdentity&) = delete;

  // The identity kept in fileName for peerId; a missing file gives a new key,
  // saved there (isCreated). A file that does not open or belongs to another
  // id is left as it is (isUnreadable, isOtherPeer). Never throws: a failure
  // to save a new key gives isNone with Problem set.
  static TIdentity Open(const std::string& fileName, const std::string& peerId);
  // The user's answer to isUnreadable or isOtherPeer: the old file is kept
  // beside under fileName + ".old" (".old2", ... when taken) and a new
  // key is made and saved. Never throws (isNone with Problem on failure).
  static TIdentity Renew(const std::string& fileName, const std::string& peerId);
  // A key in memory only: a new one, or the one of a 32-byte RFC 8032 seed.
  // Throws std::runtime_error when OpenSSL fails or the seed has another size.
  static TIdentity Generate(const std::string& peerId);
  static TIdentity FromSeed(std::string_view seed, const std::string& peerId);

  // The name of the key file in the settings' folder (with its separator).
  static std::string FileNameIn(const std::string& configDir);

  bool Valid() const { return Key != nullptr; }
  TState State() const { return FState; }
  // For the user, when there is no key or it was just made: what happened.
  const std::string& Problem() const { return FProblem; }
  const std::string& PeerId() const { return FPeerId; }

  // The raw public key (PublicKeySize bytes); empty without a key.
  const std::string& PublicKey() const { return FPublicKey; }
  // Fingerprint(PublicKey()).
  std::string Fingerprint() const;
  // The Ed25519 signature of data (SignatureSize bytes). Throws
  // std::runtime_error without a key or when OpenSSL fails.
  std::string Sign(std::string_view data) const;

  // For TLS: the key pair as OpenSSL holds it, owned by this identity (take
  // a reference with EVP_PKEY_up_ref to keep it longer); null without a key.
  EVP_PKEY* PrivateKey() const { return Key; }
  // The private key as PKCS#8 DER. A secret: the caller wipes it
  // (OPENSSL_cleanse) when done. Empty without a key.
  std::string PrivateKeyDer() const;

private:
  EVP_PKEY* Key = nullptr;
  TState FState = isNone;
  std::string FProblem;
  std::string FPeerId;
  std::string FPublicKey;
};

// True when signature is a valid Ed25519 signature of data by publicKey (raw,
// PublicKeySize bytes). Any malformed input is false, never an exception.
bool Verify(std::string_view publicKey, std::string_view data, std::string_view signature);

// A key's fingerprint for people: the SHA-256 of the raw public key, its
// first 16 bytes in lower-case hex, in groups of four ("1a2b:3c4d:...").
std::string Fingerprint(std::string_view publicKey);

// The code two users compare to see that each holds the other's key: the
// same for (a, b) and (b, a). SHA-256 over a label and both raw keys, the
// smaller one first; five 5-digit groups, each a 40-bit slice of the digest
// modulo 100000 ("01234 56789 ..."). Empty when a key has the wrong size.
std::string VerificationCode(std::string_view publicKeyA, std::string_view publicKeyB);

} // namespace trust
