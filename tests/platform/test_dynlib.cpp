// Libraries loaded at run time to fill a function table: the first candidate
// name that loads wins, and a library or function that is missing gives the
// one error the user sees.

#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace {

// The C library, which every test program has: its strlen is a function we
// can call to see that the binding points at the real thing.
#ifdef _WIN32
constexpr const char* CLibrary = "msvcrt.dll";
constexpr const char* NoLibrary = "vl-no-such-library.dll";
#else
constexpr const char* CLibrary = "libc.so.6";
constexpr const char* NoLibrary = "libvl-no-such-library.so.1";
#endif

std::string thrownBy(void (*f)()) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(DynLib, TheFirstNameThatLoadsIsBoundAndItsFunctionsWork) {
  const platform::TDynLib lib("libc", {NoLibrary, CLibrary});
  std::size_t (*length)(const char*) = nullptr;
  lib.Bind("strlen", length);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("hello"), 5u);
  EXPECT_EQ(lib.Symbol("strlen"), reinterpret_cast<void*>(length));
}

TEST(DynLib, AMissingLibraryOrFunctionThrowsOneTextNamingIt) {
  const std::string unloaded = thrownBy([] {
    platform::TDynLib("libnone", {NoLibrary, NoLibrary});
  });
  EXPECT_EQ(unloaded.rfind("libnone could not be loaded: ", 0), 0u) << unloaded;
  // Each candidate's reason is kept.
  EXPECT_NE(unloaded.find("; "), std::string::npos) << unloaded;

  const std::string lacking = thrownBy([] {
    const platform::TDynLib lib("libc", {CLibrary}, ": it is too old");
    void (*f)() = nullptr;
    lib.Bind("vl_no_such_function", f);
  });
  EXPECT_EQ(lacking, "libc lacks vl_no_such_function: it is too old");
}

} // namespace
