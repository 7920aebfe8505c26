/*
 * Turns libzip error codes into text, and vets one archive entry by its name and Unix mode,
 * returning its path parts or throwing EZipEntryError.
 */
#include "archive/zipentry.h"

#include <zip.h>

namespace {

// File type bits of a Unix mode in a ZIP entry's external attributes.
constexpr uint32_t kTypeMask = 0170000, kTypeFile = 0100000, kTypeDir = 0040000,
                   kTypeLink = 0120000;

} // namespace

std::string ZipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  const std::string text = zip_error_strerror(&ze);
  // The text belongs to ze, so it is copied before fini frees it.
  zip_error_fini(&ze);
  return text;
}

TZipEntry CheckZipEntry(zip* za, uint64_t index, const char* what) {
  const char* raw = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
  if (!raw) throw EZipEntryError(zip_strerror(za));
  const std::string name = raw;
  TZipEntry e;
  e.Index = index;
  e.Name = name;
  auto refuse = [&](const char* why) {
    return EZipEntryError(std::string(why) + " in the " + what + ": \"" + name + "\"");
  };
  if (name.empty()) throw refuse("Empty entry name");
  if (name[0] == '/' || name[0] == '\\') throw refuse("Absolute path");
  if (name.find(':') != std::string::npos) throw refuse("Drive letter or stream name");
  e.IsDir = name.back() == '/' || name.back() == '\\';
  size_t start = 0;
  // With <=, a name ending in a separator gets a last round whose empty part is dropped:
  // "a//b/./c/" gives a, b, c.
  while (start <= name.size()) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string part =
        name.substr(start, (end == std::string::npos ? name.size() : end) - start);
    if (part == "..") throw refuse("Path leaving the stage folder");
    if (!part.empty() && part != ".") e.Parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (e.Parts.empty()) {
    if (e.IsDir) return e; // "./": the target folder itself
    throw refuse("Empty entry name");
  }

  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0)
    throw EZipEntryError(zip_strerror(za));
  if (opsys == ZIP_OPSYS_UNIX) {
    // The mode is the upper half: 0100755 there gives type 0100000 and Mode 0755.
    const uint32_t mode = attr >> 16;
    const uint32_t type = mode & kTypeMask;
    // A mode without type bits passes; the name alone then decides whether it is a folder.
    if (type != 0 && type != kTypeFile && type != kTypeDir) {
      if (type == kTypeLink) throw refuse("Symbolic link");
      throw refuse("Special file");
    }
    // Only sets the flag: a name ending in a slash stays a folder even if the mode says regular
    // file.
    if (type == kTypeDir) e.IsDir = true;
    e.Mode = mode & 0777;
  }
  return e;
}
