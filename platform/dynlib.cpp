#include "platform/dynlib.h"

#include "platform/platform.h"

#include <stdexcept>
#include <utility>

namespace platform {

TDynLib::TDynLib(std::string what, std::initializer_list<const char*> names, std::string lacking)
    : What(std::move(what)), Lacking(std::move(lacking)) {
  std::string errors;
  for (const char* name : names) {
    std::string error;
    Handle = LoadSharedLibrary(name, error);
    if (Handle) return;
    if (!errors.empty()) errors += "; ";
    errors += error;
  }
  throw std::runtime_error(What + " could not be loaded: " + errors);
}

void* TDynLib::Symbol(const char* name) const {
  void* p = SharedLibrarySymbol(Handle, name);
  if (!p) throw std::runtime_error(What + " lacks " + name + Lacking);
  return p;
}

} // namespace platform
