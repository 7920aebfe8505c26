#pragma once
// POSIX only, for the platform layer's own files.

#ifndef _WIN32

#include <cstddef>

namespace platform::posix {

// Writes all length bytes to fd, retrying after signals. Returns 0, or the
// errno of the write that failed.
int writeAll(int fd, const void* data, size_t length);

} // namespace platform::posix

#endif
