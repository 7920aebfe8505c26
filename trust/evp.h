#pragma once
// For trust/'s own files: owners of OpenSSL's EVP objects, a secret wiped
// when it goes, and the byte view OpenSSL's calls take.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace trust::evp {

struct TPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using TPkey = std::unique_ptr<EVP_PKEY, TPkeyFree>;
struct TPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using TPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, TPkeyCtxFree>;
struct TMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;
struct TCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree>;

// A secret that is wiped when it goes out of scope.
struct TSecret {
  std::string Bytes;
  ~TSecret() {
    if (!Bytes.empty()) OPENSSL_cleanse(Bytes.data(), Bytes.size());
  }
};

inline const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace trust::evp
