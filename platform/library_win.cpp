// Shared libraries loaded at run time (LoadLibraryExW), looked up only in the
// program's folder and the system folder: never in the current folder or on
// PATH, where anyone could plant a DLL of the same name.

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/platform.h"
#include "platform/win_text.h"

namespace platform {

void* LoadSharedLibrary(const std::string& name, std::string& error) {
  error.clear();
  HMODULE lib =
      ::LoadLibraryExW(win::widen(name).c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) error = win::systemMessage(::GetLastError());
  return reinterpret_cast<void*>(lib);
}

void* SharedLibrarySymbol(void* library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

} // namespace platform

#endif
