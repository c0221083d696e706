/* Animation files (".anim"): pre-rendered frames with named sections, read and sequenced one
 * display frame at a time into the caller's RGB888 buffer (3 bytes a pixel: blue, green, red).
 *
 * The reader does no timing: its user calls anim_file_frame once per display frame (every
 * 1000 / fps ms). Only the stored frame on show is read, once; the display frames that repeat it
 * read nothing. A small file's frames (ANIM_FILE_CACHE_FILE_MAX, all open files' copies within
 * ANIM_FILE_CACHE_TOTAL_MAX) are read together when the output buffer is set and played from the
 * heap; the file stays open, so the storage service refuses to change it, and the handle is
 * checked about once a second of play so that a remount stops the copy. A file is validated whole (header, size, every section record) when it opens;
 * each frame is checked again as it is read, so a broken or hostile file gives a failed open or
 * frames flagged Error, never a read outside the file or its buffers. Failures are logged under
 * "AnimFile" ("Load error", then the reason).
 *
 * NULL arguments, a second anim_file_set_out_buf and a frame before it halt (vuxo_check). An
 * AnimFile is used by one thread at a time. */
#pragma once

#include <services/storage/storage.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    AnimFileColorFormatRgb888 = 0,
    AnimFileColorFormatGray4 = 1,
} AnimFileColorFormat;

/* No header flags are defined: the field must be 0. */
typedef enum {
    AnimFileFlagMAX = 1,
} AnimFileFlag;

typedef enum {
    AnimFileFrameEncodingRaw = 0,
    AnimFileFrameEncodingRle = 1,
} AnimFileFrameEncoding;

/* What a call of anim_file_frame did (bits). */
typedef enum {
    AnimFileFrameFlagNone = 0,
    AnimFileFrameFlagError = 1,              /* the frame could not be read; the picture is the previous one */
    AnimFileFrameFlagLast = 2,               /* the last display frame of the range in play */
    AnimFileFrameFlagFinished = 4,           /* the range ended and nothing follows: the picture holds */
    AnimFileFrameFlagLooping = 8,            /* the range ended and starts again */
    AnimFileFrameFlagSwitchToRequested = 16, /* a requested section took over */
    AnimFileFrameFlagNoChange = 32,          /* the picture is the one of the previous call */
} AnimFileFrameFlag;

typedef enum {
    AnimFilePlayFlagNone = 0,
    AnimFilePlayFlagFinishCurrent = 1, /* the section in play ends first */
    AnimFilePlayFlagLoop = 2,
} AnimFilePlayFlag;

typedef struct {
    size_t width;
    size_t height;
    size_t fps;
    size_t frames;          /* display frames of the whole animation */
    size_t out_buffer_size; /* width * height * 3 */
} AnimFileInfo;

typedef struct {
    uint32_t flags; /* AnimFileFrameFlag bits */
    size_t index;   /* the display frame this call showed */
} AnimFileFrameInfo;

typedef struct AnimFile AnimFile;

/* Opens and validates the file and selects section "default" with no play flags; NULL (logged)
 * for a missing or unreadable file and any malformed content. */
AnimFile* anim_file_alloc(Storage* storage, const char* path);
void anim_file_free(AnimFile* anim);

AnimFileInfo anim_file_info(const AnimFile* anim);

/* The output buffer (out_buffer_size bytes; the caller's, kept until anim_file_free); the
 * decode buffers are allocated here. Once, before the first frame. */
void anim_file_set_out_buf(AnimFile* anim, void* buffer);

/* Selects the section `name` (the last of that name); false when there is none. Without
 * FinishCurrent, or when the section in play is at its last display frame, it plays from the
 * next call on (reported as SwitchToRequested); otherwise it waits for that end, replacing any
 * section waiting before it. */
bool anim_file_set_section(AnimFile* anim, uint32_t play_flags, const char* name);

/* Shows the next display frame: the output buffer changes unless the result has NoChange or
 * Error. A range that ended reports Last with Finished, Looping or SwitchToRequested on its last
 * display frame; the next range's first frame comes with the following call. */
AnimFileFrameInfo anim_file_frame(AnimFile* anim);

#ifdef __cplusplus
}
#endif
