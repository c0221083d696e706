// The one in-memory file lwIP's HTTP server answers in netkit's benchmark.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
// The bytes stay the caller's and must outlive the server's use of them.
void httpd_mem_fs_set(const char* name, const void* data, size_t len);
#ifdef __cplusplus
}
#endif
