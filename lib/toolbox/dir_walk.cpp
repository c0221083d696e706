/*
 * Walks a directory tree depth first, handing out one entry per read call. One File handle serves
 * the whole walk: to enter a directory, the walk saves how many entries of the parent it has read,
 * closes the parent and opens the child. When the child is used up, the parent is reopened and
 * that many entries are skipped. The path string and the stack of counts therefore have to change
 * together.
 */
#include "dir_walk.h"

#include <vuxo/core/check.h>

#include <cstdlib>

namespace {

constexpr uint16_t kNameLength = 256; // names up to 255 characters

// A stack of entry counts, one per open ancestor.
struct IndexStack {
    uint32_t* items = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    void push(uint32_t v) {
        if(size == capacity) {
            // Capacity grows 8, 16, 32 and so on, so a push rarely reallocates.
            capacity = capacity ? capacity * 2 : 8;
            items = static_cast<uint32_t*>(realloc(items, capacity * sizeof(uint32_t)));
        }
        items[size++] = v;
    }
    // The caller must check that size is not 0.
    uint32_t pop() { return items[--size]; }
    void clear() { size = 0; }
    void release() {
        free(items);
        items = nullptr;
        size = capacity = 0;
    }
};

} // namespace

struct DirWalk {
    File* file;
    VuxoString* path;
    IndexStack index_list;
    uint32_t current_index;
    bool recursive;
    DirWalkFilterCb filter_cb;
    void* filter_context;
    char* name;
};

extern "C" {

DirWalk* dir_walk_alloc(Storage* storage) {
    vuxo_check(storage);
    // No constructor runs here; the zeroed memory equals the empty state of IndexStack, and it
    // leaves the filter unset.
    auto* w = static_cast<DirWalk*>(calloc(1, sizeof(DirWalk)));
    w->file = storage_file_alloc(storage);
    w->path = vuxo_string_alloc();
    w->recursive = true;
    w->name = static_cast<char*>(malloc(kNameLength));
    return w;
}

void dir_walk_free(DirWalk* w) {
    vuxo_check(w);
    storage_file_free(w->file);
    vuxo_string_free(w->path);
    w->index_list.release();
    free(w->name);
    free(w);
}

void dir_walk_set_recursive(DirWalk* w, bool recursive) {
    vuxo_check(w);
    w->recursive = recursive;
}

void dir_walk_set_filter_cb(DirWalk* w, DirWalkFilterCb cb, void* context) {
    vuxo_check(w);
    w->filter_cb = cb;
    w->filter_context = context;
}

bool dir_walk_open(DirWalk* w, const char* path) {
    vuxo_check(w && path);
    // The stack of counts is not cleared here but in dir_walk_close, so an earlier walk has to be
    // closed first.
    vuxo_string_set_str(w->path, path);
    w->current_index = 0;
    return storage_dir_open(w->file, path);
}

DirWalkResult dir_walk_read(DirWalk* w, VuxoString* return_path, FileInfo* fileinfo) {
    vuxo_check(w);
    for(;;) {
        FileInfo info;
        if(storage_dir_read(w->file, &info, w->name, kNameLength)) {
            // Counts rejected entries too, because it is the position to return to in this
            // directory.
            w->current_index++;
            const bool accepted = !w->filter_cb || w->filter_cb(w->name, &info, w->filter_context);
            if(accepted) {
                // Built before the path is extended below, so a directory is reported under its
                // parent.
                if(return_path) vuxo_string_printf(return_path, "%s/%s", vuxo_string_get_cstr(w->path), w->name);
                if(fileinfo) *fileinfo = info;
            }
            // The filter decides only what is reported: a rejected directory is still entered. If
            // it was the third entry, 3 is saved, and the return skips three entries and goes on
            // with the fourth.
            if(file_info_is_dir(&info) && w->recursive) {
                w->index_list.push(w->current_index);
                w->current_index = 0;
                storage_dir_close(w->file);
                vuxo_string_push_back(w->path, '/');
                vuxo_string_cat_str(w->path, w->name);
                storage_dir_open(w->file, vuxo_string_get_cstr(w->path));
            }
            if(accepted) return DirWalkOK;
            continue;
        }
        // FSE_NOT_EXIST marks the normal end of a directory; any other error stops the walk.
        if(storage_file_get_error(w->file) != FSE_NOT_EXIST) return DirWalkError;
        if(w->index_list.size == 0) return DirWalkLast;
        // Back to the parent: reopen it and skip the entries read before.
        const uint32_t saved = w->index_list.pop();
        storage_dir_close(w->file);
        // Cuts off the last component: "/ext/a/b" becomes "/ext/a".
        const size_t slash = vuxo_string_search_rchar(w->path, '/', 0);
        if(slash != VUXO_STRING_FAILURE) vuxo_string_left(w->path, slash);
        storage_dir_open(w->file, vuxo_string_get_cstr(w->path));
        w->current_index = 0;
        while(w->current_index < saved) {
            // The parent now has fewer entries than were read before, or reading failed, so the
            // position cannot be restored.
            if(!storage_dir_read(w->file, nullptr, nullptr, 0)) return DirWalkError;
            w->current_index++;
        }
    }
}

FS_Error dir_walk_get_error(DirWalk* w) {
    vuxo_check(w);
    return storage_file_get_error(w->file);
}

void dir_walk_close(DirWalk* w) {
    vuxo_check(w);
    if(storage_file_is_open(w->file)) storage_dir_close(w->file);
    // Only the counts are dropped; the stack's memory, the filter and the recursive setting stay.
    w->index_list.clear();
    vuxo_string_reset(w->path);
}

} // extern "C"
