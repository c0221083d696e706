/*
 * Gives read access to the build record. One constant record is filled at compile time from the
 * version macros, and the accessors read a field of the record they are given or, for NULL, of
 * that constant.
 */
#include "version.h"

#include "version_build.h"

namespace {

// Filled by position, so the order must follow the fields of Version: two swapped strings would
// still compile.
constexpr Version version = {
    VERSION_MAGIC,        VERSION_MAJOR,      VERSION_MINOR,        VERSION_BUILD_GIT_HASH,
    VERSION_BUILD_BRANCH, VERSION_BUILD_DATE, VERSION_BUILD_NAME,   VERSION_BUILD_TARGET,
    VERSION_BUILD_DIRTY,  "Official",         VERSION_BUILD_ORIGIN,
};

const Version* record(const Version* v) {
    return v ? v : &version;
}

} // namespace

const Version* version_get(void) {
    return &version;
}

const char* version_get_githash(const Version* v) {
    return record(v)->git_hash;
}

const char* version_get_gitbranch(const Version* v) {
    return record(v)->git_branch;
}

// The record has no branch number, so the answer is the same text for every record.
const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}

const char* version_get_builddate(const Version* v) {
    return record(v)->build_date;
}

const char* version_get_version(const Version* v) {
    return record(v)->version;
}

uint8_t version_get_target(const Version* v) {
    return record(v)->target;
}

bool version_get_dirty_flag(const Version* v) {
    return record(v)->build_is_dirty;
}

const char* version_get_firmware_origin(const Version* v) {
    return record(v)->firmware_origin;
}

const char* version_get_git_origin(const Version* v) {
    return record(v)->git_origin;
}
