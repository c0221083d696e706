// libFuzzer target of the animation reader: the input is one file, opened from an in-memory
// storage and played through every section it names, under AddressSanitizer.
#include <anim_file/anim_file.h>
#include <vuxo/core/log.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// ---- What the reader needs of the core and the storage, over one file in memory ----

namespace {
const uint8_t* g_data;
size_t g_size;
} // namespace

struct Storage {};
struct File {
    bool open;
    size_t at;
};

extern "C" {

void __vuxo_crash_implementation(const char* message) {
    fprintf(stderr, "halt: %s\n", message ? message : "check");
    abort();
}
void vuxo_log_print_format(VuxoLogLevel, const char*, const char*, ...) {}

File* storage_file_alloc(Storage*) {
    return new File{false, 0};
}
void storage_file_free(File* f) {
    delete f;
}
bool storage_file_open(File* f, const char* path, FS_AccessMode, FS_OpenMode) {
    f->open = strcmp(path, "/ext/f.anim") == 0;
    return f->open;
}
bool storage_file_close(File* f) {
    f->open = false;
    return true;
}
uint32_t storage_file_read(File* f, void* buff, uint32_t n) {
    if(!f->open || f->at >= g_size) return 0;
    const size_t k = std::min<size_t>(n, g_size - f->at);
    memcpy(buff, g_data + f->at, k);
    f->at += k;
    return static_cast<uint32_t>(k);
}
bool storage_file_seek(File* f, uint32_t offset, bool from_start) {
    if(!from_start) abort(); // the reader seeks from the start only
    f->at = offset;
    return offset <= g_size;
}
uint64_t storage_file_size(File*) {
    return g_size;
}

} // extern "C"

// Section names as the reader will find them: every NUL-terminated text after the header.
static std::vector<std::string> names(const uint8_t* data, size_t size) {
    std::vector<std::string> out;
    for(size_t at = 36 + 13; at < size && out.size() < 16;) {
        const void* end = memchr(data + at, 0, size - at);
        if(!end) break;
        const size_t n = static_cast<const uint8_t*>(end) - (data + at);
        out.emplace_back(reinterpret_cast<const char*>(data + at), n);
        at += n + 1 + 13;
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_data = data;
    g_size = size;
    Storage storage;
    AnimFile* anim = anim_file_alloc(&storage, "/ext/f.anim");
    if(!anim) return 0;
    const AnimFileInfo info = anim_file_info(anim);
    // Exactly the buffer's size, so that an overrun is caught.
    std::vector<uint8_t> out(info.out_buffer_size ? info.out_buffer_size : 1);
    anim_file_set_out_buf(anim, out.data());
    uint32_t flags[] = {AnimFilePlayFlagNone, AnimFilePlayFlagLoop,
                        AnimFilePlayFlagFinishCurrent | AnimFilePlayFlagLoop};
    int k = 0;
    for(const std::string& name : names(data, size)) {
        anim_file_set_section(anim, flags[k++ % 3], name.c_str());
        for(int i = 0; i < 64; i++) anim_file_frame(anim);
    }
    for(int i = 0; i < 64; i++) anim_file_frame(anim);
    anim_file_free(anim);
    return 0;
}
