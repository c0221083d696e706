/* The reader's state (private to the library and its tests). */
#pragma once

#include "anim_file.h"

#include <stddef.h>
#include <stdint.h>

#define ANIM_FILE_HEADER_SIZE 36u
#define ANIM_FILE_SECTION_FIXED_SIZE 13u
#define ANIM_FILE_FRAME_HEADER_SIZE 4u
/* Sections chunks are a few hundred bytes; the cap keeps a hostile length from taking the heap. */
#define ANIM_FILE_SECTIONS_CHUNK_MAX (16u * 1024u)
/* A frames chunk up to this length is read once into the heap and played from there (the small
 * looping animations of the menus); the open files' copies together stay within the total. */
#define ANIM_FILE_CACHE_FILE_MAX (8u * 1024u)
#define ANIM_FILE_CACHE_TOTAL_MAX (32u * 1024u)

typedef struct {
    uint8_t flags;
    uint8_t width;
    uint8_t height;
    uint8_t color_format;
    uint8_t fps;
    uint16_t max_encoded_length;
    uint32_t sections_chunk_length;
    uint32_t frames_chunk_length;
    uint32_t section_count;
    uint32_t file_frame_count;
    uint32_t display_frame_count;
} AnimFileHeader;

typedef struct {
    uint32_t start;
    uint32_t end;
    uint32_t frame_offs;
    uint8_t duration_override;
    const char* name; /* inside the sections chunk */
} AnimFileSection;

typedef struct {
    uint8_t encoding;
    uint8_t duration;
    uint16_t encoded_length;
} AnimFileFrameHeader;

/* A section in play. */
typedef struct {
    size_t start;
    size_t end;
    size_t start_offset;
    size_t start_duration_override;
    uint32_t flags; /* AnimFilePlayFlag */
} AnimFileRange;

#define ANIM_FILE_NO_FRAME ((uint64_t)-1)

struct AnimFile {
    File* file;
    uint64_t file_size;
    struct {
        AnimFileHeader header;
        AnimFileInfo info;
        uint8_t* sections;
        AnimFileColorFormat color_format;
    } meta;
    struct {
        uint8_t* encoded_buffer;
        uint8_t* packed_buffer;
        uint8_t* color_buffer;
        size_t packed_length;
        bool own_packed;
    } img;
    struct {
        uint64_t requested_file_frame;
        uint64_t loaded_file_frame; /* ANIM_FILE_NO_FRAME: the next call loads */
        AnimFileFrameHeader frame_hdr;
        size_t disp_frame_idx;
        size_t last_disp_frame;
        size_t remaining_duration;
        uint32_t flags;
        bool finished; /* held at the end of a range that finished */
    } seq;
    struct {
        AnimFileRange active;
        AnimFileRange pending;
        bool is_pending;
    } start;
    struct {
        uint8_t* frames; /* the frames chunk; NULL: frames are read from the file */
        uint32_t length;
        uint32_t since_check; /* display frames shown from the copy since the handle was checked */
    } cache;
    uint32_t frame_reads;   /* stored frames loaded */
    uint32_t storage_reads; /* reads that went to the storage service after the open */
};

/* Bytes held by the copies of all open files. */
uint32_t anim_file_cached_bytes(void);
