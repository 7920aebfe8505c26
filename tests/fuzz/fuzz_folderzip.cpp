// libFuzzer target for received folders: whatever a peer sends as a ZIP is
// looked at (IsSentFolder) and unpacked (ExtractSentFolder) in a private
// temporary folder. Nothing may appear there but the archive and, when the
// extraction succeeded, the one folder it made; a refused archive leaves
// nothing at all.

#include "archive/folderzip.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Root;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/velmora-fuzz-folderzip-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) std::abort();
  Root = dir;
  fs::create_directories(Root + "/in");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(Root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = Root + "/in";
  const std::string zip = in + "/f.zip";
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const bool marked = IsSentFolder(zip);
  bool extracted = false;
  try {
    check(ExtractSentFolder(zip) == in + "/f");
    extracted = true;
  } catch (const std::runtime_error&) {
  }
  check(!extracted || marked);
  size_t names = 0;
  for (const auto& e : fs::directory_iterator(in)) {
    ++names;
    const std::string name = e.path().filename().string();
    check(name == "f.zip" || (extracted && name == "f"));
    // Only files and folders were made, no links.
    if (name == "f")
      for (const auto& sub : fs::recursive_directory_iterator(e.path()))
        check(!sub.is_symlink() && (sub.is_regular_file() || sub.is_directory()));
  }
  check(names == (extracted ? 2u : 1u));
  for (const auto& e : fs::directory_iterator(Root))
    check(e.path().filename() == "in");
  std::error_code ec;
  fs::remove_all(in + "/f", ec);
  return 0;
}
