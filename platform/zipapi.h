#pragma once
// The libzip functions the program calls (update packages, sent folders),
// reached through one table. On Linux the table is filled on first use by
// loading libzip then: libzip pulls in libcrypto and libbz2, which a run that
// never opens or writes an archive does not need to map. Where libzip is
// linked statically (Windows), the table points at it directly.

#include <zip.h>

// Each entry X(name) stands for zip_<name>.
#define VL_ZIP_FUNCTIONS(X)                                                                        \
  X(open)                                                                                          \
  X(close)                                                                                         \
  X(discard)                                                                                       \
  X(strerror)                                                                                      \
  X(get_error)                                                                                     \
  X(error_init)                                                                                    \
  X(error_init_with_code)                                                                          \
  X(error_strerror)                                                                                \
  X(error_code_zip)                                                                                \
  X(error_set)                                                                                     \
  X(error_to_data)                                                                                 \
  X(error_fini)                                                                                    \
  X(get_num_entries)                                                                               \
  X(get_name)                                                                                      \
  X(name_locate)                                                                                   \
  X(stat_init)                                                                                     \
  X(stat_index)                                                                                    \
  X(file_get_external_attributes)                                                                  \
  X(file_set_external_attributes)                                                                  \
  X(set_file_compression)                                                                          \
  X(fopen_index)                                                                                   \
  X(fread)                                                                                         \
  X(fclose)                                                                                        \
  X(file_strerror)                                                                                 \
  X(dir_add)                                                                                       \
  X(file_add)                                                                                      \
  X(source_buffer)                                                                                 \
  X(source_function_create)                                                                        \
  X(source_make_command_bitmap)                                                                    \
  X(source_free)                                                                                   \
  X(register_progress_callback_with_state)                                                         \
  X(register_cancel_callback_with_state)

namespace vlzip {

struct TApi {
#define VL_ZIP_SLOT(name) decltype(&::zip_##name) name;
  VL_ZIP_FUNCTIONS(VL_ZIP_SLOT)
#undef VL_ZIP_SLOT
};

// Loads libzip once per process (thread-safe; later calls return the same
// table). Throws std::runtime_error with a text for the user when it is
// missing or lacks a function.
const TApi& Api();

// True once Api() has loaded libzip in this process.
bool Loaded();

} // namespace vlzip
