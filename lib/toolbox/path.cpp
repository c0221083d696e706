/*
 * Builds, splits and checks slash-separated paths held in dynamic strings, and creates directory
 * chains on storage. Joining and directory extraction both rely on path_cleanup to remove trailing
 * slashes first, and recursive creation climbs through path_extract_dirname.
 * path_normalize_relative stands apart: it rebuilds an outside name component by component and
 * rejects it at the first forbidden part.
 */
#include "path.h"

#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

#include <cstring>

#define TAG "Path"

namespace {

constexpr const char* kSpace = " \n\r\t";

void trim_right(VuxoString* s, char c) {
    size_t n = vuxo_string_size(s);
    while(n && vuxo_string_get_char(s, n - 1) == c) n--;
    vuxo_string_left(s, n);
}

} // namespace

extern "C" {

void path_cleanup(VuxoString* path) {
    vuxo_check(path);
    // White space goes first, since a blank after the last slash would hide it from trim_right:
    // "/ext/a/ " becomes "/ext/a".
    vuxo_string_trim(path, kSpace);
    trim_right(path, '/');
}

void path_append(VuxoString* path, const char* suffix) {
    vuxo_check(path && suffix);
    path_cleanup(path);
    VuxoString* s = vuxo_string_alloc_set_str(suffix);
    vuxo_string_trim(s, kSpace);
    vuxo_string_trim(s, "/");
    // Both sides have lost their slashes at the seam, so exactly one joins them: "/ext/" and "/a/"
    // give "/ext/a". An empty suffix leaves a trailing '/'.
    vuxo_string_push_back(path, '/');
    vuxo_string_cat(path, s);
    vuxo_string_free(s);
}

void path_concat(const char* path, const char* suffix, VuxoString* out) {
    vuxo_check(path && suffix && out);
    // out is overwritten before suffix is read, so suffix must not point into out.
    vuxo_string_set_str(out, path);
    path_append(out, suffix);
}

void path_extract_dirname(const char* path, VuxoString* dirname) {
    vuxo_check(path && dirname);
    vuxo_string_set_str(dirname, path);
    // Without this, "/ext/a/" would give "/ext/a" instead of "/ext".
    path_cleanup(dirname);
    const size_t slash = vuxo_string_search_rchar(dirname, '/', 0);
    if(slash != VUXO_STRING_FAILURE) vuxo_string_left(dirname, slash);
}

void path_extract_filename(VuxoString* path, VuxoString* name, bool trim_ext) {
    vuxo_check(path && name);
    const size_t slash = vuxo_string_search_rchar(path, '/', 0);
    if(slash == VUXO_STRING_FAILURE) {
        vuxo_string_set(name, path);
    } else {
        vuxo_string_set_n(name, path, slash + 1, vuxo_string_size(path) - slash - 1);
    }
    if(trim_ext) {
        const size_t dot = vuxo_string_search_rchar(name, '.', 0);
        // dot > 0 keeps a name such as ".config" whole, while "a.tar.gz" loses only ".gz".
        if(dot != VUXO_STRING_FAILURE && dot > 0) vuxo_string_left(name, dot);
    }
}

void path_extract_filename_no_ext(const char* path, VuxoString* filename) {
    vuxo_check(path && filename);
    const char* slash = strrchr(path, '/');
    const char* start = slash ? slash + 1 : path;
    // A dot in a directory name ("/ext/a.b/file") is not the name's extension.
    const char* dot = strrchr(start, '.');
    const size_t len = dot ? static_cast<size_t>(dot - start) : strlen(start);
    vuxo_string_set_str(filename, start);
    vuxo_string_left(filename, len);
}

FS_Error path_recursive_create_dir(Storage* storage, VuxoString* path) {
    vuxo_check(storage && path);
    const char* p = vuxo_string_get_cstr(path);
    if(storage_dir_exists(storage, p)) return FSE_OK;
    if(strcmp(p, "/ext") == 0 || strcmp(p, "/bkp") == 0) return FSE_OK;
    VuxoString* parent = vuxo_string_alloc();
    // For "/ext/a/b" with only "/ext" present, the calls climb to "/ext/a" and then "/ext", and
    // the directories are made on the way back, parents first.
    path_extract_dirname(p, parent);
    if(!vuxo_string_empty(parent)) {
        const FS_Error e = path_recursive_create_dir(storage, parent);
        if(e != FSE_OK) {
            VUXO_LOG_E(TAG, "Failed to create directory: %s", vuxo_string_get_cstr(parent));
            vuxo_string_free(parent);
            return e;
        }
    }
    vuxo_string_free(parent);
    VUXO_LOG_D(TAG, "Created directory: %s", p);
    return storage_common_mkdir(storage, p);
}

// Example: "/a//./b/" gives "a/b". When the result is false, out may still hold the components
// accepted before the rejected one, so it must not be used.
bool path_normalize_relative(const char* name, VuxoString* out) {
    vuxo_check(name && out);
    vuxo_string_reset(out);
    const char* p = name;
    bool first = true;
    while(*p) {
        while(*p == '/') p++;
        const char* end = strchr(p, '/');
        if(!end) end = p + strlen(p);
        const size_t len = static_cast<size_t>(end - p);
        if(len == 0) break;
        for(const char* c = p; c < end; c++) {
            if(static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F || *c == '\\') return false;
            // first stays true across "." components, so "./c:/x" is rejected just like "c:/x",
            // while "a/b:c" passes.
            if(*c == ':' && first) return false;
        }
        if(len == 2 && p[0] == '.' && p[1] == '.') return false;
        if(!(len == 1 && p[0] == '.')) {
            if(!vuxo_string_empty(out)) vuxo_string_push_back(out, '/');
            for(const char* c = p; c < end; c++) vuxo_string_push_back(out, *c);
            first = false;
        }
        p = end;
    }
    return !vuxo_string_empty(out);
}

} // extern "C"
