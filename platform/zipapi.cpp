#include "platform/zipapi.h"

#include "platform/platform.h"

#include <atomic>
#include <stdexcept>
#include <string>

namespace vlzip {

namespace {

std::atomic<bool> loadedFlag{false};

#ifdef VL_ZIP_RUNTIME

// libzip 1.x's soname (Debian's libzip4).
constexpr const char* LibraryName = "libzip.so.4";

template <typename F> void bind(void* lib, const char* name, F& slot) {
  void* p = platform::SharedLibrarySymbol(lib, name);
  if (!p) throw std::runtime_error(std::string("libzip lacks ") + name);
  slot = reinterpret_cast<F>(p);
}

TApi load() {
  std::string error;
  void* lib = platform::LoadSharedLibrary(LibraryName, error);
  if (!lib) throw std::runtime_error("libzip could not be loaded: " + error);
  TApi api{};
#define VL_ZIP_BIND(name) bind(lib, "zip_" #name, api.name);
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
