/* Polymorphic byte streams: a record whose first member points to its operations table. */
#pragma once

#include <services/storage/storage.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef struct Stream Stream;
/* Writes the inserted part of stream_delete_and_insert into the stream it is given. */
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

typedef struct {
    void (*free)(Stream* stream);
    bool (*eof)(Stream* stream);
    void (*clean)(Stream* stream);
    bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream* stream);
    size_t (*size)(Stream* stream);
    size_t (*write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*read)(Stream* stream, uint8_t* data, size_t size);
    bool (*delete_and_insert)(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context);
} StreamVTable;

struct Stream {
    const StreamVTable* vtable;
};

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
void stream_clean(Stream* stream);
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
bool stream_delete_and_insert(Stream* stream, size_t delete_size, StreamWriteCB write_cb, const void* context);
bool stream_rewind(Stream* stream);
/* Copies through a 512-byte buffer until size bytes or a short read or write. */
size_t stream_copy(Stream* from, Stream* to, size_t size);
/* Rewinds both and copies the whole of from. */
size_t stream_copy_full(Stream* from, Stream* to);

/* File-backed streams. */
extern const StreamVTable file_stream_vtable;
Stream* file_stream_alloc(Storage* storage);
bool file_stream_open(Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode);
bool file_stream_close(Stream* stream);
FS_Error file_stream_get_error(Stream* stream);

#ifdef __cplusplus
}
#endif
