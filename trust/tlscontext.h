#pragma once
// The TLS side of an identity: a self-signed certificate made from the
// copy's Ed25519 key, naming its peer id, and one TLS 1.3 context that both
// ends of a link use. Nothing here trusts a certificate authority: a peer is
// accepted when the key its certificate carries is the one this copy knows
// for the peer id it names (TTlsCheck).

#include <cstddef>
#include <functional>
#include <string>

struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_st;

// The longest peer id a certificate may name: ids are UUIDs (36 characters);
// anything much longer is not one of ours.
constexpr size_t TlsMaxPeerIdLength = 64;
// The most certificate bytes accepted from a peer: ours are about 400
// bytes, so 16 KiB leaves room and keeps a huge one from costing memory
// before the peer is authenticated.
constexpr long TlsMaxCertificateList = 16384;

// What a peer's certificate says, read during its handshake.
struct TTlsPeer {
  std::string Id;        // the peer id the certificate names
  std::string PublicKey; // its raw Ed25519 public key (32 bytes)
};

// The per-connection decision on the peer's certificate, made once during
// the handshake (on the connection's thread). Accept says whether the
// presented identity is acceptable; after the handshake Peer holds what was
// presented and Refusal why it was refused ("" when it was not).
struct TTlsCheck {
  std::function<bool(const TTlsPeer& presented, std::string& refusal)> Accept;
  TTlsPeer Peer;
  std::string Refusal;
  bool Decided = false;
  bool Accepted = false;
};

class TTlsContext {
public:
  // key: the copy's Ed25519 identity (a reference is kept); ownId: the peer
  // id its certificate names. Loads libssl on first use; throws
  // std::runtime_error with a text for the user when OpenSSL fails or the
  // key is not Ed25519.
  TTlsContext(evp_pkey_st* key, const std::string& ownId);
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  ssl_ctx_st* Handle() const { return Ctx; }
  const std::string& PeerId() const { return OwnId; }
  const std::string& PublicKey() const { return OwnKey; }

  // A new session on this context whose verification asks check (which must
  // outlive the handshake); nullptr when OpenSSL cannot make one.
  ssl_st* NewSession(TTlsCheck& check) const;
  // Drops the session's reference to its check once the handshake is over.
  static void ForgetCheck(ssl_st* ssl);

private:
  ssl_ctx_st* Ctx = nullptr;
  std::string OwnId;
  std::string OwnKey;
};

// The raw Ed25519 public key of key, or "" when it is none.
std::string TlsRawPublicKey(const evp_pkey_st* key);
// OpenSSL's last error on this thread, as short text ("" when none).
std::string TlsLastError();
