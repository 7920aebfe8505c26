#include "trust/tlscontext.h"

#include "platform/sslapi.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace {

// The session's application data slot (SSL_set_app_data's): the check.
constexpr int CheckSlot = 0;

// A certificate's lifetime. Peers' clocks are not trusted (the check is the
// key, not the dates), so these only need to be valid X.509; 20 years fits
// a 32-bit long, which is what X509_gmtime_adj takes on Windows.
constexpr long NotBeforeSeconds = -86400L;
constexpr long NotAfterSeconds = 20L * 365 * 86400;

int decide(TTlsCheck& check, X509* cert) {
  const vlssl::TApi& api = vlssl::Api();
  check.Decided = true;
  check.Accepted = false;
  EVP_PKEY* key = cert ? api.X509_get0_pubkey(cert) : nullptr;
  if (!key || api.EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    check.Refusal = "its certificate has no Ed25519 key";
    return 0;
  }
  check.Peer.PublicKey = TlsRawPublicKey(key);
  char id[TlsMaxPeerIdLength + 2] = {};
  const int n = api.X509_NAME_get_text_by_NID(api.X509_get_subject_name(cert), NID_commonName, id,
                                              int(sizeof id));
  if (n <= 0 || size_t(n) > TlsMaxPeerIdLength) {
    check.Refusal = "its certificate names no peer id";
    return 0;
  }
  check.Peer.Id.assign(id, size_t(n));
  std::string refusal;
  check.Accepted = check.Accept && check.Accept(check.Peer, refusal);
  check.Refusal = check.Accepted ? std::string() : (refusal.empty() ? "key refused" : refusal);
  return check.Accepted ? 1 : 0;
}

// Called for each certificate of the peer's chain, and again for each
// problem found at a depth. Only the peer's own certificate counts (ours are
// self-signed, so the usual complaints about it are expected); a chain of
// more than one is not ours and is refused.
int verify(int preverified, X509_STORE_CTX* store) {
  (void)preverified;
  const vlssl::TApi& api = vlssl::Api();
  auto* ssl = static_cast<SSL*>(
      api.X509_STORE_CTX_get_ex_data(store, api.SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<TTlsCheck*>(api.SSL_get_ex_data(ssl, CheckSlot)) : nullptr;
  if (!check) return 0;
  if (api.X509_STORE_CTX_get_error_depth(store) != 0) {
    check->Decided = true;
    check->Accepted = false;
    check->Refusal = "it sent a certificate chain";
    return 0;
  }
  if (check->Decided) return check->Accepted ? 1 : 0;
  return decide(*check, api.X509_STORE_CTX_get_current_cert(store));
}

X509* selfSigned(EVP_PKEY* key, const std::string& id) {
  const vlssl::TApi& api = vlssl::Api();
  X509* x = api.X509_new();
  if (!x) return nullptr;
  bool ok = api.X509_set_version(x, 2) == 1 &&
            api.ASN1_INTEGER_set_int64(api.X509_get_serialNumber(x), 1) == 1 &&
            api.X509_gmtime_adj(api.X509_getm_notBefore(x), NotBeforeSeconds) &&
            api.X509_gmtime_adj(api.X509_getm_notAfter(x), NotAfterSeconds) &&
            api.X509_set_pubkey(x, key) == 1;
  X509_NAME* name = ok ? api.X509_get_subject_name(x) : nullptr;
  ok = ok && name &&
       api.X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(id.data()),
                                      int(id.size()), -1, 0) == 1 &&
       api.X509_set_issuer_name(x, name) == 1 &&
       // Ed25519 signs the whole certificate itself: no digest is given.
       api.X509_sign(x, key, nullptr) > 0;
  if (!ok) {
    api.X509_free(x);
    return nullptr;
  }
  return x;
}

} // namespace

std::string TlsRawPublicKey(const evp_pkey_st* key) {
  const vlssl::TApi& api = vlssl::Api();
  if (!key || api.EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return {};
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (api.EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) return {};
  return std::string(reinterpret_cast<const char*>(raw), len);
}

std::string TlsLastError() {
  const vlssl::TApi& api = vlssl::Api();
  const unsigned long e = api.ERR_peek_last_error();
  if (e == 0) return {};
  char text[256];
  api.ERR_error_string_n(e, text, sizeof text);
  return text;
}

TTlsContext::TTlsContext(evp_pkey_st* key, const std::string& ownId) : OwnId(ownId) {
  const vlssl::TApi& api = vlssl::Api();
  OwnKey = TlsRawPublicKey(key);
  if (OwnKey.empty()) throw std::runtime_error("The identity key is not an Ed25519 key");
  if (ownId.empty() || ownId.size() > TlsMaxPeerIdLength)
    throw std::runtime_error("The peer id cannot name a certificate");
  api.ERR_clear_error();
  X509* cert = selfSigned(key, ownId);
  Ctx = cert ? api.SSL_CTX_new(api.TLS_method()) : nullptr;
  const bool ok =
      Ctx &&
      // TLS 1.3 only: both ends are this program, and 1.3 is what
      // authenticates both in one round trip with no renegotiation.
      api.SSL_CTX_ctrl(Ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_3_VERSION, nullptr) == 1 &&
      api.SSL_CTX_use_certificate(Ctx, cert) == 1 && api.SSL_CTX_use_PrivateKey(Ctx, key) == 1 &&
      api.SSL_CTX_check_private_key(Ctx) == 1 &&
      // Both ends are this program, so the choices are ours, whatever a
      // system's OpenSSL configuration prefers: X25519 (P-256 as the
      // standard's fallback), Ed25519 signatures, AES-GCM first (AES-NI),
      // ChaCha20 for machines without it.
      api.SSL_CTX_ctrl(Ctx, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char*>("X25519:P-256")) == 1 &&
      api.SSL_CTX_ctrl(Ctx, SSL_CTRL_SET_SIGALGS_LIST, 0, const_cast<char*>("ed25519")) == 1 &&
      api.SSL_CTX_set_ciphersuites(Ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                        "TLS_CHACHA20_POLY1305_SHA256") == 1 &&
      // Every connection carries one frame (or one file) and is closed: a
      // ticket would be bytes on every connection that nobody uses.
      api.SSL_CTX_set_num_tickets(Ctx, 0) == 1;
  if (cert) api.X509_free(cert);
  if (!ok) {
    const std::string error = TlsLastError();
    if (Ctx) api.SSL_CTX_free(Ctx);
    Ctx = nullptr;
    throw std::runtime_error("Cannot set up encrypted links: " +
                             (error.empty() ? std::string("OpenSSL failed") : error));
  }
  api.SSL_CTX_ctrl(Ctx, SSL_CTRL_SET_MAX_CERT_LIST, TlsMaxCertificateList, nullptr);
  api.SSL_CTX_ctrl(Ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  api.SSL_CTX_set_options(Ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
  // Both ends show a certificate, and each checks the other's key.
  api.SSL_CTX_set_verify(Ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify);
}

TTlsContext::~TTlsContext() {
  if (Ctx) vlssl::Api().SSL_CTX_free(Ctx);
}

ssl_st* TTlsContext::NewSession(TTlsCheck& check) const {
  const vlssl::TApi& api = vlssl::Api();
  SSL* ssl = api.SSL_new(Ctx);
  if (ssl && api.SSL_set_ex_data(ssl, CheckSlot, &check) != 1) {
    api.SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

void TTlsContext::ForgetCheck(ssl_st* ssl) {
  if (ssl) vlssl::Api().SSL_set_ex_data(ssl, CheckSlot, nullptr);
}
