#pragma once
// The checks every ZIP entry passes before anything of it is written: the
// update's package staging and the extraction of sent folders share them.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct zip;

class EZipEntryError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One archive entry reduced to the parts of its relative path.
struct TZipEntry {
  uint64_t Index = 0;
  std::string Name; // as the archive spells it
  std::vector<std::string> Parts;
  bool IsDir = false;
  uint32_t Mode = 0; // Unix permission bits when the archive has them
};

// libzip's text for the error code zip_open gives.
std::string ZipErrorText(int code);

// Refuses anything that could land outside the target folder: "..", an
// absolute path (also with backslashes), a drive letter or any other colon
// (which on Windows also names an alternate data stream), and every entry
// type other than plain files and folders (above all symbolic links).
// Backslashes count as separators. A bare "./" gives no parts and IsDir.
// Errors name the entry: "Symbolic link in the <what>: \"name\"".
TZipEntry CheckZipEntry(zip* archive, uint64_t index, const char* what);
