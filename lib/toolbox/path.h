/* Path helpers on dynamic strings. They do no ".." handling: names from outside go through
 * path_normalize_relative first. */
#pragma once

#include <services/storage/storage.h>
#include <vuxo/core/string.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Trims white space at both ends, then every trailing '/' ("/" becomes empty). */
void path_cleanup(VuxoString* path);
/* Appends "/" + suffix (suffix trimmed of white space and then of '/' at both ends). */
void path_append(VuxoString* path, const char* suffix);
void path_concat(const char* path, const char* suffix, VuxoString* out);
/* The cleaned path up to its last '/'; a path without '/' whole; "/ext" gives "". */
void path_extract_dirname(const char* path, VuxoString* dirname);
/* The text after the last '/'; with trim_ext its last extension is removed unless the name has no
 * '.' or begins with its only one. */
void path_extract_filename(VuxoString* path, VuxoString* name, bool trim_ext);
/* The name after the last '/' without its extension (only dots after that '/' count). */
void path_extract_filename_no_ext(const char* path, VuxoString* filename);
/* Makes a directory and its missing parents; "/ext" and "/bkp" are never made. */
FS_Error path_recursive_create_dir(Storage* storage, VuxoString* path);
/* A relative name from outside (an archive entry, an upload) made safe to join below a root: empty
 * and "." components and repeated '/' are dropped; false for "..", a backslash, a drive prefix
 * (':' in the first component), control characters, or a name that is empty afterwards. A leading
 * '/' is dropped too (archive names are relative to the destination). */
bool path_normalize_relative(const char* name, VuxoString* out);

#ifdef __cplusplus
}
#endif
