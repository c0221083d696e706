// The file table of lwIP's HTTP server in netkit's benchmark: one file, its bytes in memory.
#include "httpd_mem_fs.h"

#include <lwip/apps/fs.h>

#include <string.h>

namespace {
const char* g_name;
const void* g_data;
size_t g_len;
} // namespace

extern "C" {

void httpd_mem_fs_set(const char* name, const void* data, size_t len) {
    g_name = name;
    g_data = data;
    g_len = len;
}

int fs_open_custom(struct fs_file* file, const char* name) {
    if(!g_name || strcmp(name, g_name) != 0) return 0;
    memset(file, 0, sizeof(*file));
    file->data = static_cast<const char*>(g_data);
    file->len = int(g_len);
    file->index = int(g_len);
    // Persistent headers: the server then sends a Content-Length and may keep the connection.
    file->flags = FS_FILE_FLAGS_HEADER_PERSISTENT;
    return 1;
}

void fs_close_custom(struct fs_file* file) {
    (void)file;
}

} // extern "C"
