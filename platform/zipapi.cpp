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
  bind(lib, "zip_open", api.open);
  bind(lib, "zip_discard", api.discard);
  bind(lib, "zip_strerror", api.strerror);
  bind(lib, "zip_error_init_with_code", api.error_init_with_code);
  bind(lib, "zip_error_strerror", api.error_strerror);
  bind(lib, "zip_error_fini", api.error_fini);
  bind(lib, "zip_get_num_entries", api.get_num_entries);
  bind(lib, "zip_get_name", api.get_name);
  bind(lib, "zip_file_get_external_attributes", api.file_get_external_attributes);
  bind(lib, "zip_fopen_index", api.fopen_index);
  bind(lib, "zip_fread", api.fread);
  bind(lib, "zip_fclose", api.fclose);
  bind(lib, "zip_file_strerror", api.file_strerror);
  return api;
}

#else

TApi load() {
  return TApi{&::zip_open,
              &::zip_discard,
              &::zip_strerror,
              &::zip_error_init_with_code,
              &::zip_error_strerror,
              &::zip_error_fini,
              &::zip_get_num_entries,
              &::zip_get_name,
              &::zip_file_get_external_attributes,
              &::zip_fopen_index,
              &::zip_fread,
              &::zip_fclose,
              &::zip_file_strerror};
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
