#include "platform/zipapi.h"

#include "platform/dynlib.h"

#include <atomic>

namespace vlzip {

namespace {

std::atomic<bool> loadedFlag{false};

#ifdef VL_ZIP_RUNTIME

// libzip 1.x's soname (Debian's libzip4).
constexpr const char* LibraryName = "libzip.so.4";

TApi load() {
  const platform::TDynLib lib("libzip", {LibraryName});
  TApi api{};
#define VL_ZIP_BIND(name) lib.Bind("zip_" #name, api.name);
  VL_ZIP_FUNCTIONS(VL_ZIP_BIND)
#undef VL_ZIP_BIND
  return api;
}

#else

TApi load() {
  TApi api{};
#define VL_ZIP_POINT(name) api.name = &::zip_##name;
  VL_ZIP_FUNCTIONS(VL_ZIP_POINT)
#undef VL_ZIP_POINT
  return api;
}

#endif

} // namespace

const TApi& Api() {
  // A static local is initialised once even with several threads asking; a
  // failure leaves it uninitialised, so the next call tries again.
  static const TApi api = load();
  loadedFlag = true;
  return api;
}

bool Loaded() {
  return loadedFlag;
}

} // namespace vlzip
