/* Sequential reader and writer of tar archives (POSIX ustar, with GNU long-name and pax path
 * records on reading) over a caller-supplied operations table. Reading never seeks backwards. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TARKIT_ESUCCESS = 0,
    TARKIT_EFAILURE = -1,
    TARKIT_EOPENFAIL = -2,
    TARKIT_EREADFAIL = -3,
    TARKIT_EWRITEFAIL = -4,
    TARKIT_ESEEKFAIL = -5,
    TARKIT_EBADCHKSUM = -6,
    TARKIT_ENULLRECORD = -7,
    TARKIT_ENAMETOOLONG = -8,
};

#define TARKIT_NAME_MAX 1024 /* longest name taken from a long-name or pax record */

typedef enum {
    TarKitAccessRead = 0,
    TarKitAccessWrite = 1,
} TarKitAccess;

#define TARKIT_TREG '0'
#define TARKIT_TLNK '1'
#define TARKIT_TSYM '2'
#define TARKIT_TCHR '3'
#define TARKIT_TBLK '4'
#define TARKIT_TDIR '5'
#define TARKIT_TFIFO '6'

/* Each returns a byte count (read, write) or 0 (seek to an absolute position, close), or a
 * negative error code. A read gives the whole request, or 0 when the stream has ended cleanly
 * before it (only taken for the end of an archive where a header would start). */
typedef struct {
    int32_t (*read)(void* stream, void* data, uint32_t size);
    int32_t (*write)(void* stream, const void* data, uint32_t size);
    int32_t (*seek)(void* stream, uint32_t position);
    int32_t (*close)(void* stream);
} TarKitOps;

typedef struct {
    char name[TARKIT_NAME_MAX + 1];
    uint32_t mode;
    uint64_t size;
    char type;
} TarKitHeader;

typedef struct {
    const TarKitOps* ops;
    void* stream;
    TarKitAccess access;
    bool open;
    uint64_t position;  /* bytes read or written so far */
    uint64_t data_left; /* of the current entry */
    uint32_t data_pad;  /* padding after the current entry's data */
    TarKitHeader header;
} TarKit;

/* Callback of tarkit_foreach: 0 goes on, anything else stops the walk and is returned. */
typedef int32_t (*TarKitForeachCb)(TarKit* tar, const TarKitHeader* header, void* context);

int32_t tarkit_init(TarKit* tar, TarKitAccess access, const TarKitOps* ops, void* stream);
bool tarkit_is_open(const TarKit* tar);
/* Closes the stream through the table. */
int32_t tarkit_close(TarKit* tar);

/* Reading: one call per entry (after long-name and pax records are applied); the callback may read
 * the entry's data with tarkit_read_data; what it leaves is skipped. */
int32_t tarkit_foreach(TarKit* tar, TarKitForeachCb callback, void* context);
/* Reads up to size bytes of the current entry; returns the count (0 at its end) or an error. */
int32_t tarkit_read_data(TarKit* tar, void* data, uint32_t size);
bool tarkit_eof_data(const TarKit* tar);

/* Writing. Names longer than 100 bytes are split into the ustar prefix (155) and name (100) at a
 * '/'; a name that cannot be split gives TARKIT_ENAMETOOLONG and writes nothing. */
int32_t tarkit_write_file_header(TarKit* tar, const char* name, uint64_t size);
int32_t tarkit_write_dir_header(TarKit* tar, const char* name);
/* Returns the bytes written or an error. */
int32_t tarkit_write_data(TarKit* tar, const void* data, uint32_t size);
/* Pads the entry's data to the record size. */
int32_t tarkit_end_data(TarKit* tar);
/* Writes the two empty records that end an archive. */
int32_t tarkit_finalize(TarKit* tar);

#ifdef __cplusplus
}
#endif
