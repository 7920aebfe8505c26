#pragma once
// The libzip functions the program calls (reading update packages), reached
// through one table. On Linux the table is filled on first use by loading
// libzip then: libzip pulls in libcrypto and libbz2, which a run that never
// opens an archive does not need to map. Where libzip is linked statically
// (Windows), the table points at it directly.

#include <zip.h>

namespace vlzip {

struct TApi {
  decltype(&::zip_open) open;
  decltype(&::zip_discard) discard;
  decltype(&::zip_strerror) strerror;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_get_name) get_name;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_fclose) fclose;
  decltype(&::zip_file_strerror) file_strerror;
};

// Loads libzip once per process (thread-safe; later calls return the same
// table). Throws std::runtime_error with a text for the user when it is
// missing or lacks a function.
const TApi& Api();

// True once Api() has loaded libzip in this process.
bool Loaded();

} // namespace vlzip
