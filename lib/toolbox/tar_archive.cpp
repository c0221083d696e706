/*
 * Reads and writes tar archives through tarkit, which reaches the storage by a table of read,
 * write, seek and close functions: one table works on a plain file, the other on a decoder for
 * gzip or heatshrink data. Opening chooses the table. Unpacking handles entries in a callback and
 * then decodes what is left of a compressed stream. Packing walks a directory tree recursively and
 * writes a header, the data and an end mark for each file. The file object is shared by all of
 * this and lives as long as the archive object.
 */
#include "tar_archive.h"

#include "compress.h"
#include "path.h"

#include <tar/tarkit.h>
#include <vuxo/core/check.h>
#include <vuxo/core/kernel.h>
#include <vuxo/core/log.h>

#include <cstdlib>
#include <cstring>

#define TAG "TarArch"

namespace {

constexpr uint32_t kDataBuffer = 16384;
constexpr uint16_t kHeatshrinkInput = 0x4000;
constexpr int kOpenRetries = 10;
constexpr uint32_t kOpenRetryMs = 25;
constexpr uint16_t kNameLength = 255; // names up to 254 characters

// What tarkit holds as its stream for a compressed archive. The file is borrowed from the
// TarArchive, while the decoder and this record are released in cs_close. header_skip is the
// offset where the decoder's input begins, needed for going back to the start.
struct CompressStream {
    File* stream;
    CompressStreamDecoder* decoder;
    uint32_t header_skip;
};

/* ---- plain files ---- */

// Nothing read without an error is the end of the file; a short read or a failing card is not.
int32_t fs_read(void* stream, void* data, uint32_t size) {
    File* f = static_cast<File*>(stream);
    const uint32_t n = storage_file_read(f, data, size);
    if(n == size) return static_cast<int32_t>(n);
    return n == 0 && storage_file_get_error(f) == FSE_OK ? 0 : TARKIT_EREADFAIL;
}

int32_t fs_write(void* stream, const void* data, uint32_t size) {
    const uint32_t n = storage_file_write(static_cast<File*>(stream), data, size);
    // A partial write is reported as a failure, so tarkit is not handed a short count.
    return n == size ? static_cast<int32_t>(n) : static_cast<int32_t>(TARKIT_EWRITEFAIL);
}

int32_t fs_seek(void* stream, uint32_t position) {
    File* f = static_cast<File*>(stream);
    // A seek past the end of a read-only file stops at the end: that is a truncated archive.
    return storage_file_seek(f, position, true) && storage_file_tell(f) == position ? 0 : TARKIT_ESEEKFAIL;
}

int32_t fs_close(void* stream) {
    return storage_file_close(static_cast<File*>(stream)) ? 0 : TARKIT_EFAILURE;
}

const TarKitOps filesystem_ops = {fs_read, fs_write, fs_seek, fs_close};

/* ---- compressed files ---- */

int32_t compressed_source(void* context, uint8_t* buffer, size_t size) {
    File* f = static_cast<File*>(context);
    const uint32_t n = storage_file_read(f, buffer, static_cast<uint32_t>(size));
    // The error state decides, not the count: a short or empty read is normal at the end of the
    // compressed file and is passed on as it is.
    if(storage_file_get_error(f) != FSE_OK) return -1;
    return static_cast<int32_t>(n);
}

int32_t cs_read(void* stream, void* data, uint32_t size) {
    auto* cs = static_cast<CompressStream*>(stream);
    const int32_t n = compress_stream_decoder_read_up_to(cs->decoder, static_cast<uint8_t*>(data), size);
    // The decoder may deliver fewer bytes when its data ends. A full block or nothing at all is
    // passed on; a partial block means the archive was cut off, and a decoder error ends up as the
    // same read failure.
    return n == static_cast<int32_t>(size) || n == 0 ? n : static_cast<int32_t>(TARKIT_EREADFAIL);
}

int32_t cs_seek(void* stream, uint32_t position) {
    auto* cs = static_cast<CompressStream*>(stream);
    if(position == 0) {
        // The file goes back before the decoder is reset, because the decoder takes its input from
        // wherever the file stands.
        if(!storage_file_seek(cs->stream, cs->header_skip, true)) return TARKIT_ESEEKFAIL;
        return compress_stream_decoder_reset(cs->decoder) ? 0 : TARKIT_ESEEKFAIL;
    }
    // Apart from the rewind to 0, only forward moves are possible: decoded data that has gone by
    // cannot be reached again without starting over.
    if(position < compress_stream_decoder_tell(cs->decoder)) return TARKIT_ESEEKFAIL;
    return compress_stream_decoder_seek(cs->decoder, position) ? 0 : TARKIT_ESEEKFAIL;
}

int32_t cs_close(void* stream) {
    auto* cs = static_cast<CompressStream*>(stream);
    compress_stream_decoder_free(cs->decoder);
    // Closes the file without freeing it; the TarArchive still owns it and can open it again.
    storage_file_close(cs->stream);
    free(cs);
    return 0;
}

// There is no write function, so this table may only be paired with read access. Its address also
// serves read_compressed_rest as the sign of a compressed archive.
const TarKitOps compress_ops = {cs_read, nullptr, cs_seek, cs_close};

// Seeks on every call, so a probe does not depend on where the one before it stopped. A file too
// short for the range gives false.
bool read_at(File* f, uint32_t offset, void* out, uint32_t size) {
    return storage_file_seek(f, offset, true) && storage_file_read(f, out, size) == size;
}

// Tries the heatshrink, gzip and tar signatures in turn. TarOpenModeReadAuto as the result means
// the file could not be opened, and tar_archive_open relies on that. The tar signature is written
// as two literals because "\000" in one would be read as a single octal escape.
TarOpenMode detect_archive_mode(Storage* storage, const char* path) {
    File* f = storage_file_alloc(storage);
    TarOpenMode mode = TarOpenModeReadAuto; // "cannot open"
    if(storage_file_open(f, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        uint8_t magic[8];
        if(read_at(f, 0, magic, 4) && memcmp(magic, HEATSHRINK_STREAM_MAGIC, 4) == 0) {
            VUXO_LOG_D(TAG, "Heatshrink detected");
            mode = TarOpenModeReadHeatshrink;
        } else if(read_at(f, 0, magic, 3) && magic[0] == 0x1F && magic[1] == 0x8B && magic[2] == 0x08) {
            VUXO_LOG_D(TAG, "Gzip detected");
            mode = TarOpenModeReadGzip;
        } else if(read_at(f, 257, magic, 8) &&
                  memcmp(magic,
                         "ustar\0"
                         "00",
                         8) == 0) {
            VUXO_LOG_D(TAG, "Tarball detected");
            mode = TarOpenModeRead;
        } else {
            // GNU tar's own format follows "ustar" with spaces, and the oldest archives have no
            // mark at all. Both end up here and are left to tarkit to judge.
            VUXO_LOG_W(TAG, "File format cannot be recognized, assuming TAR");
            mode = TarOpenModeRead;
        }
    }
    storage_file_free(f);
    return mode;
}

} // namespace

struct TarArchive {
    Storage* storage;
    File* stream;
    TarKit tar;
    tar_unpack_file_cb unpack_cb;
    void* unpack_cb_context;
};

namespace {

// Returns an open file that the caller must free, or null after ten attempts. Each failure is
// followed by a 25 ms pause, so giving up takes at least a quarter of a second.
File* open_with_retries(Storage* storage, const char* path, FS_AccessMode access, FS_OpenMode mode) {
    File* f = storage_file_alloc(storage);
    for(int left = kOpenRetries; left > 0; left--) {
        if(storage_file_open(f, path, access, mode)) return f;
        storage_file_close(f);
        VUXO_LOG_W(TAG, "Failed to open '%s', reties: %d", path, left - 1);
        vuxo_delay_ms(kOpenRetryMs);
    }
    storage_file_free(f);
    return nullptr;
}

// Working storage shared by all entries of one unpacking, so that it is allocated once. name holds
// the confined relative name, path the same name joined to the destination, and buffer has room
// for kDataBuffer bytes. The next entry overwrites all three.
struct UnpackContext {
    TarArchive* archive;
    const char* destination;
    TarArchiveNameConverter converter;
    VuxoString* name;
    VuxoString* path;
    uint8_t* buffer;
};

// The entry's name confined below the destination; false refuses the archive.
bool confined_path(UnpackContext* u, const char* name) {
    if(!path_normalize_relative(name, u->name)) {
        VUXO_LOG_E(TAG, "Refusing unsafe entry name \"%s\"", name);
        return false;
    }
    return true;
}

// Runs once for an entry header. Returning 0 also covers entries that are skipped on purpose,
// while an error code makes the whole unpacking fail.
int32_t unpack_entry(TarKit* tar, const TarKitHeader* header, void* context) {
    auto* u = static_cast<UnpackContext*>(context);
    TarArchive* a = u->archive;
    const bool is_dir = header->type == TARKIT_TDIR;
    // The filter sees the name as stored in the archive, before it is confined or converted. An
    // entry it turns down is not checked any further.
    if(a->unpack_cb && !a->unpack_cb(header->name, is_dir, a->unpack_cb_context)) {
        VUXO_LOG_W(TAG, "filter: skipping entry \"%s\"", header->name);
        return 0;
    }
    if(is_dir) {
        // These names stand for the destination itself, so there is nothing to create. Archives
        // packed from "." usually begin with such an entry.
        if(strcmp(header->name, "/") == 0 || strcmp(header->name, "./") == 0 || strcmp(header->name, ".") == 0)
            return 0;
        if(!confined_path(u, header->name)) return TARKIT_EFAILURE;
        path_concat(u->destination, vuxo_string_get_cstr(u->name), u->path);
        if(!storage_simply_mkdir(a->storage, vuxo_string_get_cstr(u->path))) {
            VUXO_LOG_E(TAG, "Failed to create directory '%s'", vuxo_string_get_cstr(u->path));
            return TARKIT_EFAILURE;
        }
        return 0;
    }
    // Type '7' is the contiguous file of the ustar format and is extracted like a regular one.
    // Links, devices and the like are passed over without failing the archive.
    if(header->type != TARKIT_TREG && header->type != '7') {
        VUXO_LOG_W(TAG, "not extracting unsupported type \"%s\"", header->name);
        return 0;
    }
    if(!confined_path(u, header->name)) return TARKIT_EFAILURE;
    if(u->converter) {
        // Only files are converted; directory entries keep their stored names. A converted name
        // may therefore point into a directory that no entry has created, which the parent step
        // below takes care of.
        u->converter(u->name);
        // The converter's result is held to the same rule.
        VuxoString* converted = vuxo_string_alloc_set(u->name);
        // Works from a copy because confined_path writes its result into u->name, which would
        // otherwise be its input as well.
        const bool ok = confined_path(u, vuxo_string_get_cstr(converted));
        vuxo_string_free(converted);
        if(!ok) return TARKIT_EFAILURE;
    }
    path_concat(u->destination, vuxo_string_get_cstr(u->name), u->path);
    // Archives made with a name prefix, or by tools that list only files, omit parent entries;
    // the name is confined, so its parents lie inside the destination.
    VuxoString* parent = vuxo_string_alloc();
    path_extract_dirname(vuxo_string_get_cstr(u->path), parent);
    const FS_Error parent_error = path_recursive_create_dir(a->storage, parent);
    vuxo_string_free(parent);
    if(parent_error != FSE_OK) return TARKIT_EFAILURE;
    VUXO_LOG_D(TAG, "Extracting %u bytes to '%s'", static_cast<unsigned>(header->size), vuxo_string_get_cstr(u->path));
    File* out = open_with_retries(a->storage, vuxo_string_get_cstr(u->path), FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(!out) return TARKIT_EFAILURE;
    int32_t result = 0;
    uint64_t left = header->size;
    // A file of 40000 bytes is copied as 16384, 16384 and 7232. With size 0 the loop does not run
    // and the file created above stays empty.
    while(left) {
        const uint32_t want = left < kDataBuffer ? static_cast<uint32_t>(left) : kDataBuffer;
        const int32_t n = tarkit_read_data(tar, u->buffer, want);
        // Zero bytes while some are still due means the archive ended early. Treating it as a
        // failure also keeps the loop from running forever.
        if(n <= 0 || storage_file_write(out, u->buffer, static_cast<uint32_t>(n)) != static_cast<uint32_t>(n)) {
            VUXO_LOG_E(TAG, "Failed to extract '%s'", vuxo_string_get_cstr(u->path));
            result = TARKIT_EFAILURE;
            break;
        }
        left -= static_cast<uint32_t>(n);
    }
    // Closing writes what the card has not taken yet.
    if(!storage_file_close(out) && result == 0) {
        VUXO_LOG_E(TAG, "Failed to close '%s': %s", vuxo_string_get_cstr(u->path), storage_file_get_error_desc(out));
        result = TARKIT_EFAILURE;
    }
    storage_file_free(out);
    return result;
}

// A compressed archive is decoded to the end of its data, as gzip does behind GNU tar: a tail
// that is cut off or damaged (gzip's trailer checks the whole stream) fails the unpacking.
int32_t read_compressed_rest(TarArchive* a, uint8_t* buffer) {
    if(a->tar.ops != &compress_ops) return TARKIT_ESUCCESS;
    auto* cs = static_cast<CompressStream*>(a->tar.stream);
    for(;;) {
        const int32_t n = compress_stream_decoder_read_up_to(cs->decoder, buffer, kDataBuffer);
        if(n < 0) return TARKIT_EREADFAIL;
        // A short block marks the end of the data. If the rest is an exact multiple of the buffer
        // size, one more read returns 0 and ends the loop.
        if(n < static_cast<int32_t>(kDataBuffer)) return TARKIT_ESUCCESS;
    }
}

const char* kit_error_text(int32_t r) {
    switch(r) {
    case TARKIT_EREADFAIL:
    // Seek failures share this text because fs_seek reports a position beyond the end of a
    // truncated file that way.
    case TARKIT_ESEEKFAIL: return "the archive is truncated, damaged or unreadable";
    case TARKIT_EBADCHKSUM: return "damaged entry header";
    case TARKIT_ENULLRECORD: return "long name without its entry";
    case TARKIT_ENAMETOOLONG: return "entry name too long";
    default: return "entry failed";
    }
}

bool kit_ok(int32_t r) {
    return r == TARKIT_ESUCCESS;
}

} // namespace

extern "C" {

TarArchive* tar_archive_alloc(Storage* storage) {
    vuxo_check(storage);
    // The zeroed record matters: tarkit_is_open is asked about tar before any tarkit_init, and the
    // filter callback has to start out null.
    auto* a = static_cast<TarArchive*>(calloc(1, sizeof(TarArchive)));
    a->storage = storage;
    a->stream = storage_file_alloc(storage);
    return a;
}

void tar_archive_free(TarArchive* a) {
    vuxo_check(a);
    // The kit is closed while the file object still exists, because the close functions given to
    // it work on that object.
    if(tarkit_is_open(&a->tar)) tarkit_close(&a->tar);
    storage_file_free(a->stream);
    free(a);
}

// Must not be called while an archive is open; the check below stops that. tarkit_init comes last
// on both paths, so a failed open leaves the archive closed and another attempt is allowed.
bool tar_archive_open(TarArchive* a, const char* path, TarOpenMode mode) {
    vuxo_check(a && path);
    vuxo_check(!tarkit_is_open(&a->tar));
    if(mode == TarOpenModeReadAuto) {
        mode = detect_archive_mode(a->storage, path);
        if(mode == TarOpenModeReadAuto) {
            VUXO_LOG_E(TAG, "Cannot open file: %s", path);
            return false;
        }
    }
    FS_AccessMode access;
    FS_OpenMode open_mode;
    switch(mode) {
    case TarOpenModeRead:
    case TarOpenModeReadGzip:
    case TarOpenModeReadHeatshrink:
        access = FSAM_READ;
        open_mode = FSOM_OPEN_EXISTING;
        break;
    case TarOpenModeWrite:
        access = FSAM_WRITE;
        open_mode = FSOM_CREATE_ALWAYS;
        break;
    default: return false;
    }
    File* f = a->stream;
    if(!storage_file_open(f, path, access, open_mode)) {
        storage_file_close(f);
        return false;
    }
    if(mode == TarOpenModeRead || mode == TarOpenModeWrite) {
        tarkit_init(&a->tar, mode == TarOpenModeWrite ? TarKitAccessWrite : TarKitAccessRead, &filesystem_ops, f);
        return true;
    }
    // Until tarkit_init takes it over, this record belongs to this function, and the failure path
    // has to free it. Afterwards cs_close does.
    auto* cs = static_cast<CompressStream*>(calloc(1, sizeof(CompressStream)));
    cs->stream = f;
    if(mode == TarOpenModeReadGzip) {
        // The gzip header is part of what the decoder reads, so its input starts at the first
        // byte.
        cs->header_skip = 0;
        cs->decoder = compress_stream_decoder_alloc(CompressTypeGzip, nullptr, compressed_source, f);
    } else {
        uint8_t header[HEATSHRINK_STREAM_HEADER_SIZE];
        // The signature is checked again because a caller can ask for heatshrink directly, without
        // detection. Reading the header also leaves the file at the first byte meant for the
        // decoder.
        if(storage_file_read(f, header, sizeof(header)) == sizeof(header) &&
           memcmp(header, HEATSHRINK_STREAM_MAGIC, 4) == 0) {
            const CompressConfigHeatshrink config = {header[5], header[6], kHeatshrinkInput};
            cs->header_skip = HEATSHRINK_STREAM_HEADER_SIZE;
            cs->decoder = compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, compressed_source, f);
        }
    }
    // Also taken when the heatshrink header is short or wrong: the record was zeroed, so the
    // decoder is still null.
    if(!cs->decoder) {
        free(cs);
        storage_file_close(f);
        return false;
    }
    tarkit_init(&a->tar, TarKitAccessRead, &compress_ops, cs);
    return true;
}

// The callback stays in force for later unpackings until it is replaced; null extracts everything.
// The context is kept as a bare pointer and must stay valid while unpacking.
void tar_archive_set_file_callback(TarArchive* a, tar_unpack_file_cb callback, void* context) {
    vuxo_check(a);
    a->unpack_cb = callback;
    a->unpack_cb_context = context;
}

// True only if every entry was handled and, for a compressed archive, the stream decoded to its
// end. After a failure the files already extracted stay in the destination.
bool tar_archive_unpack_to(TarArchive* a, const char* destination, TarArchiveNameConverter converter) {
    vuxo_check(a && destination);
    if(!tarkit_is_open(&a->tar)) return false;
    VUXO_LOG_I(TAG, "Restoring '%s'", destination);
    UnpackContext u = {a,
                       destination,
                       converter,
                       vuxo_string_alloc(),
                       vuxo_string_alloc(),
                       static_cast<uint8_t*>(malloc(kDataBuffer))};
    int32_t r = tarkit_foreach(&a->tar, unpack_entry, &u);
    if(r == TARKIT_ESUCCESS) r = read_compressed_rest(a, u.buffer);
    if(r != TARKIT_ESUCCESS) VUXO_LOG_E(TAG, "Unpacking stopped: %s (%ld)", kit_error_text(r), static_cast<long>(r));
    vuxo_string_free(u.name);
    vuxo_string_free(u.path);
    free(u.buffer);
    return r == TARKIT_ESUCCESS;
}

bool tar_archive_dir_add_element(TarArchive* a, const char* dirpath) {
    vuxo_check(a && dirpath);
    return kit_ok(tarkit_write_dir_header(&a->tar, dirpath));
}

// Starts an entry: the data blocks follow, adding up to data_len, and then
// tar_archive_file_finalize. tar_archive_add_file shows the whole sequence.
bool tar_archive_file_add_header(TarArchive* a, const char* path, int32_t data_len) {
    vuxo_check(a && path);
    // A negative length would turn into a huge size in the unsigned conversion below.
    if(data_len < 0) return false;
    return kit_ok(tarkit_write_file_header(&a->tar, path, static_cast<uint64_t>(data_len)));
}

bool tar_archive_file_add_data_block(TarArchive* a, const uint8_t* data_block, int32_t block_len) {
    vuxo_check(a && data_block);
    if(block_len < 0) return false;
    return tarkit_write_data(&a->tar, data_block, static_cast<uint32_t>(block_len)) == block_len;
}

bool tar_archive_file_finalize(TarArchive* a) {
    vuxo_check(a);
    return kit_ok(tarkit_end_data(&a->tar));
}

bool tar_archive_finalize(TarArchive* a) {
    vuxo_check(a);
    // Synced here, so that a true result means the card holds the whole archive.
    return kit_ok(tarkit_finalize(&a->tar)) && storage_file_sync(a->stream);
}

// file_size goes into the header before any data is read. If the source has become shorter, the
// result is false and a partial entry stays in the archive; if it has grown, only the first
// file_size bytes are stored.
bool tar_archive_add_file(TarArchive* a, const char* fs_file_path, const char* archive_fname, int32_t file_size) {
    vuxo_check(a && fs_file_path && archive_fname);
    File* src = open_with_retries(a->storage, fs_file_path, FSAM_READ, FSOM_OPEN_EXISTING);
    if(!src) return false;
    bool ok = tar_archive_file_add_header(a, archive_fname, file_size);
    auto* buffer = static_cast<uint8_t*>(malloc(kDataBuffer));
    int32_t left = file_size;
    while(ok && left > 0) {
        const uint32_t want = left < static_cast<int32_t>(kDataBuffer) ? static_cast<uint32_t>(left) : kDataBuffer;
        const uint32_t n = storage_file_read(src, buffer, want);
        ok = n == want && tar_archive_file_add_data_block(a, buffer, static_cast<int32_t>(n));
        left -= static_cast<int32_t>(n);
    }
    if(ok) ok = tar_archive_file_finalize(a);
    free(buffer);
    storage_file_free(src);
    return ok;
}

// Calls itself for each subdirectory with the element name as the new prefix, so every level holds
// its own open directory, name buffer and strings. The first failure ends the walk at all levels.
bool tar_archive_add_dir(TarArchive* a, const char* fs_full_path, const char* path_prefix) {
    vuxo_check(a && fs_full_path && path_prefix);
    VUXO_LOG_I(TAG, "Backing up '%s', '%s'", fs_full_path, path_prefix);
    File* dir = storage_file_alloc(a->storage);
    char* name = static_cast<char*>(malloc(kNameLength));
    bool ok = storage_dir_open(dir, fs_full_path);
    VuxoString* element = vuxo_string_alloc();
    VuxoString* source = vuxo_string_alloc();
    FileInfo info;
    while(ok && storage_dir_read(dir, &info, name, kNameLength)) {
        // With an empty prefix the entries are stored under their bare names, at the top of the
        // archive.
        if(*path_prefix) {
            path_concat(path_prefix, name, element);
        } else {
            vuxo_string_set_str(element, name);
        }
        path_concat(fs_full_path, name, source);
        if(file_info_is_dir(&info)) {
            // The directory's own entry goes before its contents, so that unpacking creates it
            // first.
            ok = tar_archive_dir_add_element(a, vuxo_string_get_cstr(element)) &&
                tar_archive_add_dir(a, vuxo_string_get_cstr(source), vuxo_string_get_cstr(element));
        } else {
            // tar_archive_add_file takes a signed 32-bit size. A larger file fails the packing
            // instead of being stored with a wrong length.
            ok = info.size <= INT32_MAX &&
                tar_archive_add_file(a, vuxo_string_get_cstr(source), vuxo_string_get_cstr(element),
                                     static_cast<int32_t>(info.size));
        }
    }
    // The loop also ends when storage_dir_read returns false, which can be the end of the listing
    // or an error. FSE_NOT_EXIST is accepted as the normal end; other errors mean that entries may
    // be absent from the archive.
    if(ok && storage_file_get_error(dir) != FSE_NOT_EXIST && storage_file_get_error(dir) != FSE_OK) ok = false;
    vuxo_string_free(element);
    vuxo_string_free(source);
    free(name);
    storage_file_free(dir);
    return ok;
}

} // extern "C"
