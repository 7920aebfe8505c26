#pragma once
// A shared library loaded at run time to fill a table of its functions (the
// libcrypto, libzip and libcurl tables on Linux): loaded by the first of its
// candidate names that loads, each function bound by name, and one clear
// error for the user when either fails. The library is never unloaded: the
// tables it fills live as long as the process.

#include <initializer_list>
#include <string>

namespace platform {

class TDynLib {
public:
  // what names the library in errors ("libcurl"); lacking is added to the
  // error for a missing function (": it is too old"). Throws
  // std::runtime_error "<what> could not be loaded: <the system's text>"
  // (each candidate's, joined by "; ") when no name loads.
  TDynLib(std::string what, std::initializer_list<const char*> names, std::string lacking = {});

  // Points slot at the library's function name. Throws std::runtime_error
  // "<what> lacks <name><lacking>" when the library has none.
  template <typename F> void Bind(const char* name, F& slot) const {
    slot = reinterpret_cast<F>(Symbol(name));
  }
  // The address of name in the library, never nullptr (throws as Bind does).
  void* Symbol(const char* name) const;

private:
  std::string What;
  std::string Lacking;
  void* Handle = nullptr;
};

} // namespace platform
