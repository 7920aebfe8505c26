#pragma once
// The libcrypto functions the program calls (sealing secrets, update
// digests and signatures), reached through one table. On Linux the table is
// filled on first use by loading libcrypto then: a copy that never opens a
// sealed secret nor checks an update never maps libcrypto, never reads
// OpenSSL's configuration and never builds its tables. Where OpenSSL is
// linked statically (Windows), the table points at it directly.

#include <openssl/evp.h>

namespace vlcrypto {

struct TApi {
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
  decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
  decltype(&::EVP_aes_256_gcm) aes_256_gcm;
  decltype(&::EVP_EncryptInit_ex) encrypt_init_ex;
  decltype(&::EVP_EncryptUpdate) encrypt_update;
  decltype(&::EVP_EncryptFinal_ex) encrypt_final_ex;
  decltype(&::EVP_DecryptInit_ex) decrypt_init_ex;
  decltype(&::EVP_DecryptUpdate) decrypt_update;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final_ex;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_sha512) sha512;
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_DigestInit_ex) digest_init_ex;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final_ex;
  decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
  decltype(&::EVP_PKEY_free) pkey_free;
  decltype(&::EVP_DigestVerifyInit) digest_verify_init;
  decltype(&::EVP_DigestVerify) digest_verify;
};

// Loads libcrypto once per process (thread-safe; later calls return the same
// table). Throws std::runtime_error with a text for the user when it is
// missing or lacks a function.
const TApi& Api();

// True once Api() has loaded libcrypto in this process.
bool Loaded();

} // namespace vlcrypto
