/*
 * Fills one table of libcrypto function pointers and hands the same table to every caller. One of
 * two load() versions is compiled: with VL_CRYPTO_RUNTIME it looks the functions up by name in the
 * shared library, otherwise it takes the addresses of the linked ones. Api() runs load() on first
 * use and then sets a flag. Loaded() just reads that flag, so asking never triggers a load.
 */
#include "platform/cryptoapi.h"

#include "platform/dynlib.h"

#include <atomic>

namespace vlcrypto {

namespace {

// Atomic because one thread may ask Loaded() while another is inside Api().
std::atomic<bool> loadedFlag{false};

#ifdef VL_CRYPTO_RUNTIME

// OpenSSL 3's soname; the headers we build with are OpenSSL 3's too.
constexpr const char* LibraryName = "libcrypto.so.3";

TApi load() {
  // The table's pointers are used long after this local object is gone, so the library has to stay
  // mapped when it is destroyed.
  const platform::TDynLib lib("libcrypto", {LibraryName});
  // Members start out null. One added to TApi needs its own Bind line here, or it stays null and
  // crashes when called.
  TApi api{};
  lib.Bind("EVP_CIPHER_CTX_new", api.cipher_ctx_new);
  lib.Bind("EVP_CIPHER_CTX_free", api.cipher_ctx_free);
  lib.Bind("EVP_CIPHER_CTX_ctrl", api.cipher_ctx_ctrl);
  lib.Bind("EVP_aes_256_gcm", api.aes_256_gcm);
  lib.Bind("EVP_EncryptInit_ex", api.encrypt_init_ex);
  lib.Bind("EVP_EncryptUpdate", api.encrypt_update);
  lib.Bind("EVP_EncryptFinal_ex", api.encrypt_final_ex);
  lib.Bind("EVP_DecryptInit_ex", api.decrypt_init_ex);
  lib.Bind("EVP_DecryptUpdate", api.decrypt_update);
  lib.Bind("EVP_DecryptFinal_ex", api.decrypt_final_ex);
  lib.Bind("EVP_sha256", api.sha256);
  lib.Bind("EVP_sha512", api.sha512);
  lib.Bind("EVP_Digest", api.digest);
  lib.Bind("EVP_MD_CTX_new", api.md_ctx_new);
  lib.Bind("EVP_MD_CTX_free", api.md_ctx_free);
  lib.Bind("EVP_DigestInit_ex", api.digest_init_ex);
  lib.Bind("EVP_DigestUpdate", api.digest_update);
  lib.Bind("EVP_DigestFinal_ex", api.digest_final_ex);
  lib.Bind("EVP_PKEY_new_raw_public_key", api.pkey_new_raw_public_key);
  lib.Bind("EVP_PKEY_free", api.pkey_free);
  lib.Bind("EVP_DigestVerifyInit", api.digest_verify_init);
  lib.Bind("EVP_DigestVerify", api.digest_verify);
  return api;
}

#else

TApi load() {
  // Filled by position, so the order must match TApi's members. Swapping two of the same type,
  // such as EVP_sha256 and EVP_sha512, would still compile and give wrong digests.
  return TApi{&::EVP_CIPHER_CTX_new,
              &::EVP_CIPHER_CTX_free,
              &::EVP_CIPHER_CTX_ctrl,
              &::EVP_aes_256_gcm,
              &::EVP_EncryptInit_ex,
              &::EVP_EncryptUpdate,
              &::EVP_EncryptFinal_ex,
              &::EVP_DecryptInit_ex,
              &::EVP_DecryptUpdate,
              &::EVP_DecryptFinal_ex,
              &::EVP_sha256,
              &::EVP_sha512,
              &::EVP_Digest,
              &::EVP_MD_CTX_new,
              &::EVP_MD_CTX_free,
              &::EVP_DigestInit_ex,
              &::EVP_DigestUpdate,
              &::EVP_DigestFinal_ex,
              &::EVP_PKEY_new_raw_public_key,
              &::EVP_PKEY_free,
              &::EVP_DigestVerifyInit,
              &::EVP_DigestVerify};
}

#endif

} // namespace

const TApi& Api() {
  // A static local is initialised once even with several threads asking; a
  // failure leaves it uninitialised, so the next call tries again.
  static const TApi api = load();
  // Not reached when load() throws, so the flag never announces a table that was not filled.
  loadedFlag = true;
  return api;
}

bool Loaded() {
  return loadedFlag;
}

} // namespace vlcrypto
