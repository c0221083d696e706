/*
 * Gives streams one interface by sending each stream_ call through the object's function table,
 * and implements that table for storage files. A file stream is allocated first, then opened, used
 * and finally freed through stream_free. Copying is built on the generic calls alone, so it works
 * between any two streams. Replacing bytes in the middle of a file combines these parts: the new
 * content is assembled in a scratch file and copied back. Reads, writes and edits all start at the
 * file's current position, which they move.
 */
#include "stream.h"

#include <vuxo/core/check.h>
#include <vuxo/core/string.h>

#include <cstdlib>

namespace {

constexpr size_t kCopyBuffer = 512;

struct FileStream {
    // Must stay the first member: as_file and file_stream_alloc convert between Stream and
    // FileStream at the same address.
    Stream base;
    Storage* storage;
    File* file;
};

FileStream* as_file(Stream* s) {
    // The table's address serves as the type tag, so passing another kind of stream to a file
    // function halts instead of misreading memory.
    vuxo_check(s && s->vtable == &file_stream_vtable);
    return reinterpret_cast<FileStream*>(s);
}

void fs_free(Stream* s) {
    FileStream* f = as_file(s);
    // The storage handle is only borrowed and stays with the caller.
    storage_file_free(f->file);
    free(f);
}

bool fs_eof(Stream* s) {
    return storage_file_eof(as_file(s)->file);
}

bool fs_seek(Stream* s, int32_t offset, StreamOffset type) {
    File* file = as_file(s)->file;
    // Signed 64-bit arithmetic lets a target before the start show up as negative. With size 100,
    // an offset of -120 from the end gives -20: the position becomes 0 and the result is false.
    const int64_t size = static_cast<int64_t>(storage_file_size(file));
    int64_t target;
    switch(type) {
    case StreamOffsetFromStart: target = offset; break;
    case StreamOffsetFromCurrent: target = static_cast<int64_t>(storage_file_tell(file)) + offset; break;
    case StreamOffsetFromEnd: target = size + offset; break;
    // An unknown origin rewinds the file and reports failure.
    default: storage_file_seek(file, 0, true); return false;
    }
    // Out-of-range targets stop at the nearest end and report it.
    bool clamped = false;
    if(target < 0) {
        target = 0;
        clamped = true;
    } else if(target > size) {
        target = size;
        clamped = true;
    }
    const bool ok = storage_file_seek(file, static_cast<uint32_t>(target), true);
    return ok && !clamped;
}

void fs_clean(Stream* s) {
    File* file = as_file(s)->file;
    // Truncation cuts at the current position, so the rewind is what empties the file.
    storage_file_seek(file, 0, true);
    storage_file_truncate(file);
}

size_t fs_tell(Stream* s) {
    return static_cast<size_t>(storage_file_tell(as_file(s)->file));
}

size_t fs_size(Stream* s) {
    return static_cast<size_t>(storage_file_size(as_file(s)->file));
}

size_t fs_write(Stream* s, const uint8_t* data, size_t size) {
    return storage_file_write(as_file(s)->file, data, static_cast<uint32_t>(size));
}

size_t fs_read(Stream* s, uint8_t* data, size_t size) {
    return storage_file_read(as_file(s)->file, data, static_cast<uint32_t>(size));
}

// Rebuilds the content around the current position. With "abcdef" at position 2, deleting 3 and
// inserting "XY" gives "abXYf" and leaves the position at 4, just after the insertion.
bool fs_delete_and_insert(Stream* s, size_t delete_size, StreamWriteCB write_cb, const void* context) {
    FileStream* f = as_file(s);
    VuxoString* name = vuxo_string_alloc();
    storage_get_next_filename(f->storage, "/ext", ".scratch", ".pad", name, 255);
    VuxoString* scratch_path = vuxo_string_alloc_printf("/ext/%s.pad", vuxo_string_get_cstr(name));
    vuxo_string_free(name);

    Stream* scratch = file_stream_alloc(f->storage);
    bool ok = file_stream_open(scratch, vuxo_string_get_cstr(scratch_path), FSAM_READ_WRITE, FSOM_CREATE_ALWAYS);
    if(ok) {
        const size_t position = fs_tell(s);
        const size_t size = fs_size(s);
        // Deleting past the end is cut to what is there, which also keeps the tail length below
        // from wrapping.
        if(delete_size > size - position) delete_size = size - position;
        // head, inserted part, tail
        fs_seek(s, 0, StreamOffsetFromStart);
        ok = stream_copy(s, scratch, position) == position;
        // A null write_cb makes this a plain deletion.
        if(ok && write_cb) ok = write_cb(scratch, context);
        // Taken before the tail is added, and assumes the callback leaves the scratch position at
        // the end of what it wrote.
        const size_t inserted_end = stream_tell(scratch);
        if(ok) {
            fs_seek(s, static_cast<int32_t>(position + delete_size), StreamOffsetFromStart);
            const size_t tail = size - position - delete_size;
            ok = stream_copy(s, scratch, tail) == tail;
        }
        if(ok) {
            // Up to here the stream was only read, so an earlier failure leaves its content
            // unchanged, though its position may have moved.
            ok = stream_copy_full(scratch, s) == stream_size(scratch);
            // Cuts off the old bytes left behind when the new content is shorter, such as the
            // sixth byte in the example.
            if(ok) ok = storage_file_truncate(f->file);
            fs_seek(s, static_cast<int32_t>(inserted_end), StreamOffsetFromStart);
        }
    }
    // Runs on success and failure alike, and releases the handle before its file is removed.
    stream_free(scratch);
    storage_simply_remove(f->storage, vuxo_string_get_cstr(scratch_path));
    vuxo_string_free(scratch_path);
    return ok;
}

} // namespace

extern "C" {

// The entries are matched by position, so their order must follow the members of StreamVTable.
const StreamVTable file_stream_vtable = {
    fs_free, fs_eof, fs_clean, fs_seek, fs_tell, fs_size, fs_write, fs_read, fs_delete_and_insert};

void stream_free(Stream* s) {
    vuxo_check(s);
    s->vtable->free(s);
}

bool stream_eof(Stream* s) {
    vuxo_check(s);
    return s->vtable->eof(s);
}

void stream_clean(Stream* s) {
    vuxo_check(s);
    s->vtable->clean(s);
}

bool stream_seek(Stream* s, int32_t offset, StreamOffset type) {
    vuxo_check(s);
    return s->vtable->seek(s, offset, type);
}

size_t stream_tell(Stream* s) {
    vuxo_check(s);
    return s->vtable->tell(s);
}

size_t stream_size(Stream* s) {
    vuxo_check(s);
    return s->vtable->size(s);
}

size_t stream_write(Stream* s, const uint8_t* data, size_t size) {
    vuxo_check(s);
    return s->vtable->write(s, data, size);
}

size_t stream_read(Stream* s, uint8_t* data, size_t size) {
    vuxo_check(s);
    return s->vtable->read(s, data, size);
}

bool stream_delete_and_insert(Stream* s, size_t delete_size, StreamWriteCB write_cb, const void* context) {
    vuxo_check(s);
    return s->vtable->delete_and_insert(s, delete_size, write_cb, context);
}

bool stream_rewind(Stream* s) {
    return stream_seek(s, 0, StreamOffsetFromStart);
}

size_t stream_copy(Stream* from, Stream* to, size_t size) {
    vuxo_check(from && to);
    auto* buffer = static_cast<uint8_t*>(malloc(kCopyBuffer));
    size_t copied = 0;
    while(copied < size) {
        // A copy of 1200 bytes goes in pieces of 512, 512 and 176.
        const size_t want = size - copied < kCopyBuffer ? size - copied : kCopyBuffer;
        const size_t got = stream_read(from, buffer, want);
        const size_t put = got ? stream_write(to, buffer, got) : 0;
        copied += put;
        // Ends at a short read or write, so a result below size is the only sign of trouble. After
        // a short write the source stands further on than the returned count.
        if(got != want || put != got) break;
    }
    free(buffer);
    return copied;
}

// Overwrites the target from its start without shortening it; a longer target keeps its old tail
// unless the caller truncates it.
size_t stream_copy_full(Stream* from, Stream* to) {
    stream_rewind(from);
    stream_rewind(to);
    return stream_copy(from, to, stream_size(from));
}

Stream* file_stream_alloc(Storage* storage) {
    vuxo_check(storage);
    auto* f = static_cast<FileStream*>(calloc(1, sizeof(FileStream)));
    f->base.vtable = &file_stream_vtable;
    f->storage = storage;
    // The file is allocated but not open; file_stream_open must succeed before data can be moved.
    f->file = storage_file_alloc(storage);
    return &f->base;
}

bool file_stream_open(Stream* s, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode) {
    return storage_file_open(as_file(s)->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* s) {
    // Closes only the file; the stream object remains and still needs stream_free.
    return storage_file_close(as_file(s)->file);
}

FS_Error file_stream_get_error(Stream* s) {
    return storage_file_get_error(as_file(s)->file);
}

} // extern "C"
