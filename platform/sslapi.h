#pragma once
// The OpenSSL functions of the encrypted links (libssl, and the parts of
// libcrypto that make and read their certificates), reached through one
// table like platform/cryptoapi.h's. On Linux the table is filled when the
// first link needs TLS, by loading libssl then; where OpenSSL is linked
// statically (Windows), it points at it directly.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vlssl {

// Every function of the table, once: the runtime binding and the static
// table are both made from this list, so they cannot disagree.
#define VL_SSL_FUNCTIONS(X)                                                                        \
  X(TLS_method)                                                                                    \
  X(SSL_CTX_new)                                                                                   \
  X(SSL_CTX_free)                                                                                  \
  X(SSL_CTX_ctrl)                                                                                  \
  X(SSL_CTX_set_options)                                                                           \
  X(SSL_CTX_set_ciphersuites)                                                                      \
  X(SSL_CTX_use_certificate)                                                                       \
  X(SSL_CTX_use_PrivateKey)                                                                        \
  X(SSL_CTX_check_private_key)                                                                     \
  X(SSL_CTX_set_verify)                                                                            \
  X(SSL_CTX_set_num_tickets)                                                                       \
  X(SSL_new)                                                                                       \
  X(SSL_free)                                                                                      \
  X(SSL_set_fd)                                                                                    \
  X(SSL_set_ex_data)                                                                               \
  X(SSL_get_ex_data)                                                                               \
  X(SSL_get_ex_data_X509_STORE_CTX_idx)                                                            \
  X(SSL_connect)                                                                                   \
  X(SSL_accept)                                                                                    \
  X(SSL_read_ex)                                                                                   \
  X(SSL_write_ex)                                                                                  \
  X(SSL_get_error)                                                                                 \
  X(SSL_shutdown)                                                                                  \
  X(SSL_get0_peer_certificate)                                                                     \
  X(SSL_version)

#define VL_SSL_CRYPTO_FUNCTIONS(X)                                                                 \
  X(X509_new)                                                                                      \
  X(X509_free)                                                                                     \
  X(X509_set_version)                                                                              \
  X(X509_get_serialNumber)                                                                         \
  X(ASN1_INTEGER_set_int64)                                                                        \
  X(X509_gmtime_adj)                                                                               \
  X(X509_getm_notBefore)                                                                           \
  X(X509_getm_notAfter)                                                                            \
  X(X509_set_pubkey)                                                                               \
  X(X509_get_subject_name)                                                                         \
  X(X509_set_issuer_name)                                                                          \
  X(X509_NAME_add_entry_by_txt)                                                                    \
  X(X509_NAME_get_text_by_NID)                                                                     \
  X(X509_sign)                                                                                     \
  X(X509_get0_pubkey)                                                                              \
  X(X509_STORE_CTX_get_current_cert)                                                               \
  X(X509_STORE_CTX_get_error_depth)                                                                \
  X(X509_STORE_CTX_get_ex_data)                                                                    \
  X(EVP_PKEY_get_raw_public_key)                                                                   \
  X(EVP_PKEY_get_base_id)                                                                          \
  X(EVP_PKEY_up_ref)                                                                               \
  X(EVP_PKEY_free)                                                                                 \
  X(ERR_clear_error)                                                                               \
  X(ERR_peek_last_error)                                                                           \
  X(ERR_error_string_n)

struct TApi {
#define VL_SSL_SLOT(name) decltype(&::name) name;
  VL_SSL_FUNCTIONS(VL_SSL_SLOT)
  VL_SSL_CRYPTO_FUNCTIONS(VL_SSL_SLOT)
#undef VL_SSL_SLOT
};

// Loads libssl once per process (thread-safe; later calls return the same
// table). Throws std::runtime_error with a text for the user when it is
// missing or lacks a function.
const TApi& Api();

// True once Api() has loaded libssl in this process.
bool Loaded();

} // namespace vlssl
