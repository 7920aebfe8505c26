#include "platform/sslapi.h"

#include "platform/dynlib.h"

#include <atomic>

namespace vlssl {

namespace {

std::atomic<bool> loadedFlag{false};

#ifdef VL_CRYPTO_RUNTIME

// OpenSSL 3's sonames; the headers we build with are OpenSSL 3's too.
TApi load() {
  const platform::TDynLib crypto("libcrypto", {"libcrypto.so.3"});
  const platform::TDynLib ssl("libssl", {"libssl.so.3"});
  TApi api{};
#define VL_SSL_BIND(name) ssl.Bind(#name, api.name);
#define VL_CRYPTO_BIND(name) crypto.Bind(#name, api.name);
  VL_SSL_FUNCTIONS(VL_SSL_BIND)
  VL_SSL_CRYPTO_FUNCTIONS(VL_CRYPTO_BIND)
#undef VL_SSL_BIND
#undef VL_CRYPTO_BIND
  return api;
}

#else

TApi load() {
  TApi api{};
#define VL_SSL_POINT(name) api.name = &::name;
  VL_SSL_FUNCTIONS(VL_SSL_POINT)
  VL_SSL_CRYPTO_FUNCTIONS(VL_SSL_POINT)
#undef VL_SSL_POINT
  return api;
}

#endif

} // namespace

const TApi& Api() {
  // Initialised once even with several threads asking; a failure leaves it
  // uninitialised, so the next call tries again.
  static const TApi api = load();
  loadedFlag = true;
  return api;
}

bool Loaded() {
  return loadedFlag;
}

} // namespace vlssl
