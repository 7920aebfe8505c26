/*
 * C linkage lets the C++ benchmark link these loops, which are compiled as C.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int bare_run_cat(const char* path);
long long bare_read_file(const char* path);
int bare_append(const char* path, const char* data, size_t len, int times);

#ifdef __cplusplus
}
#endif
