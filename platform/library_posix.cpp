// Shared libraries loaded at run time (dlopen).

#include "platform/platform.h"

#include <dlfcn.h>

namespace platform {

void* LoadSharedLibrary(const std::string& name, std::string& error) {
  error.clear();
  void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    error = why ? why : ("cannot load " + name);
  }
  return lib;
}

void* SharedLibrarySymbol(void* library, const char* name) {
  return library ? ::dlsym(library, name) : nullptr;
}

} // namespace platform
