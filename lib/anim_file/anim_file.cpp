// The ".anim" reader: validation on open, the section table, and the frame sequencer.
#include "anim_file_i.h"

#include <toolbox/rle.h>
#include <vuxo/core/check.h>
#include <vuxo/core/log.h>

#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char* kTag = "AnimFile";
constexpr uint8_t kSignature[8] = {'b', 'i', 'c', 'y', 'c', 'l', 'e', '0'};

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
        (static_cast<uint32_t>(p[3]) << 24);
}

// Every failure: the reader's one error line, then why.
bool load_error(const char* reason) {
    VUXO_LOG_E(kTag, "Load error");
    VUXO_LOG_W(kTag, "%s", reason);
    return false;
}

uint64_t frames_start(const AnimFile* a) {
    return ANIM_FILE_HEADER_SIZE + static_cast<uint64_t>(a->meta.header.sections_chunk_length);
}

// The open files' copies of their frames chunks, against ANIM_FILE_CACHE_TOTAL_MAX.
uint32_t g_cached_bytes = 0;

bool read_at(AnimFile* a, uint64_t offset, void* buffer, uint32_t length) {
    // Offsets past 4 GiB cannot be sought; files that long are refused on open anyway.
    if(offset + length > a->file_size || offset > UINT32_MAX) return false;
    if(a->cache.frames && offset >= frames_start(a)) {
        // Inside the frames chunk, which ends where the file does.
        memcpy(buffer, a->cache.frames + (offset - frames_start(a)), length);
        return true;
    }
    a->storage_reads++;
    if(!storage_file_seek(a->file, static_cast<uint32_t>(offset), true)) return false;
    return storage_file_read(a->file, buffer, length) == length;
}

// ---- Copy of the frames ----

void cache_drop(AnimFile* a) {
    if(!a->cache.frames) return;
    free(a->cache.frames);
    __atomic_sub_fetch(&g_cached_bytes, a->cache.length, __ATOMIC_RELAXED);
    a->cache = {};
}

// A small file's frames come from the heap instead of one storage request or more a frame;
// anything that does not fit the bounds keeps reading from the file.
void cache_load(AnimFile* a) {
    const uint32_t length = a->meta.header.frames_chunk_length;
    if(length == 0 || length > ANIM_FILE_CACHE_FILE_MAX) return;
    if(__atomic_add_fetch(&g_cached_bytes, length, __ATOMIC_RELAXED) > ANIM_FILE_CACHE_TOTAL_MAX) {
        __atomic_sub_fetch(&g_cached_bytes, length, __ATOMIC_RELAXED);
        return;
    }
    auto* frames = static_cast<uint8_t*>(malloc(length));
    if(!read_at(a, frames_start(a), frames, length)) {
        free(frames);
        __atomic_sub_fetch(&g_cached_bytes, length, __ATOMIC_RELAXED);
        return;
    }
    a->cache.frames = frames;
    a->cache.length = length;
    a->storage_reads = 0;
}

// The file stays open, so the storage service refuses to write, cut or remove it meanwhile;
// but a remount or format makes the handle stale. About once a second of play the handle is
// checked: from a stale one the copy is dropped and the frames fail as reads from the file do.
void cache_check(AnimFile* a) {
    if(!a->cache.frames || a->seq.finished) return;
    const uint32_t period = a->meta.header.fps ? a->meta.header.fps : 1u;
    if(++a->cache.since_check < period) return;
    a->cache.since_check = 0;
    a->storage_reads++;
    if(!storage_file_seek(a->file, static_cast<uint32_t>(frames_start(a)), true)) cache_drop(a);
}

// ---- Opening ----

bool load_header(AnimFile* a) {
    uint8_t raw[ANIM_FILE_HEADER_SIZE];
    a->file_size = storage_file_size(a->file);
    if(!storage_file_seek(a->file, 0, true) || storage_file_read(a->file, raw, sizeof(raw)) != sizeof(raw))
        return load_error("Header: short read");
    if(memcmp(raw, kSignature, sizeof(kSignature)) != 0) return load_error("Header: not an animation file");
    AnimFileHeader& h = a->meta.header;
    h.flags = raw[8];
    h.width = raw[9];
    h.height = raw[10];
    h.color_format = raw[11];
    h.fps = raw[12];
    h.max_encoded_length = le16(raw + 13);
    h.sections_chunk_length = le32(raw + 16);
    h.frames_chunk_length = le32(raw + 20);
    h.section_count = le32(raw + 24);
    h.file_frame_count = le32(raw + 28);
    h.display_frame_count = le32(raw + 32);
    if(h.color_format > AnimFileColorFormatGray4) return load_error("Header: unknown colour format");
    if(h.flags >= AnimFileFlagMAX) return load_error("Header: unknown flags");
    if(h.section_count == 0) return load_error("Header: no sections");
    if(h.display_frame_count == 0) return load_error("Header: no display frames");
    if(a->file_size != frames_start(a) + h.frames_chunk_length) return load_error("Header: file size mismatch");
    if(a->file_size > UINT32_MAX) return load_error("Header: file too long");
    return true;
}

// Calls fn(section, index) for each record; false when the chunk holds more records than the
// header counts. The chunk ends in 0 (checked on load), so every name ends inside it.
template <typename Fn> bool walk_sections(const AnimFile* a, Fn fn) {
    const uint8_t* chunk = a->meta.sections;
    const size_t length = a->meta.header.sections_chunk_length;
    size_t at = 0;
    uint32_t index = 0;
    while(length - at > ANIM_FILE_SECTION_FIXED_SIZE) {
        if(index >= a->meta.header.section_count) return load_error("Sections: more records than counted");
        AnimFileSection s;
        s.start = le32(chunk + at);
        s.end = le32(chunk + at + 4);
        s.frame_offs = le32(chunk + at + 8);
        s.duration_override = chunk[at + 12];
        s.name = reinterpret_cast<const char*>(chunk + at + ANIM_FILE_SECTION_FIXED_SIZE);
        const size_t name_length = strnlen(s.name, length - at - ANIM_FILE_SECTION_FIXED_SIZE);
        if(!fn(s, index)) return false;
        at += ANIM_FILE_SECTION_FIXED_SIZE + name_length + 1;
        index++;
    }
    return true;
}

bool validate_section(const AnimFile* a, const AnimFileSection& s, uint32_t index) {
    const AnimFileHeader& h = a->meta.header;
    if(index == 0) {
        if(strcmp(s.name, "default") != 0) return load_error("Sections: the first is not \"default\"");
        if(s.start != 0 || s.end != h.display_frame_count - 1)
            return load_error("Sections: \"default\" does not cover the animation");
        if(s.frame_offs != frames_start(a))
            return load_error("Sections: \"default\" does not start at the first frame");
    }
    // Every section, as the players reach each one by name.
    if(s.start > s.end || s.end >= h.display_frame_count) return load_error("Sections: a range outside the animation");
    if(s.frame_offs < frames_start(a) || s.frame_offs + uint64_t{ANIM_FILE_FRAME_HEADER_SIZE} > a->file_size)
        return load_error("Sections: a first frame outside the frames chunk");
    return true;
}

bool load_sections(AnimFile* a) {
    const uint32_t length = a->meta.header.sections_chunk_length;
    if(length <= ANIM_FILE_SECTION_FIXED_SIZE) return load_error("Sections: chunk too short");
    if(length > ANIM_FILE_SECTIONS_CHUNK_MAX) return load_error("Sections: chunk too long");
    a->meta.sections = static_cast<uint8_t*>(malloc(length));
    if(!read_at(a, ANIM_FILE_HEADER_SIZE, a->meta.sections, length)) return load_error("Sections: short read");
    if(a->meta.sections[length - 1] != 0) return load_error("Sections: chunk does not end in 0");
    uint32_t records = 0;
    if(!walk_sections(a, [&](const AnimFileSection& s, uint32_t index) {
           records++;
           return validate_section(a, s, index);
       }))
        return false;
    if(records == 0) return load_error("Sections: no records");
    return true;
}

// ---- Sequencer ----

void seq_new_active(AnimFile* a, const AnimFileRange* range, uint32_t flag) {
    if(range) {
        a->seq.disp_frame_idx = range->start;
        a->seq.last_disp_frame = range->end;
        a->seq.requested_file_frame = range->start_offset;
        a->seq.remaining_duration = range->start_duration_override;
        // The range's first frame is read anew even when it is the one in the buffers, so that
        // it is shown for the range's own count.
        a->seq.loaded_file_frame = ANIM_FILE_NO_FRAME;
        a->seq.finished = false;
    }
    a->seq.flags |= flag;
}

// The range in play reached its last display frame: true when another range (or the same one
// again) follows.
bool start_last_frame(AnimFile* a) {
    if(a->start.is_pending) {
        a->start.active = a->start.pending;
        a->start.is_pending = false;
        seq_new_active(a, &a->start.active, AnimFileFrameFlagSwitchToRequested);
        return true;
    }
    if(a->start.active.flags & AnimFilePlayFlagLoop) {
        seq_new_active(a, &a->start.active, AnimFileFrameFlagLooping);
        return true;
    }
    a->seq.flags |= AnimFileFrameFlagFinished;
    a->seq.finished = true;
    return false;
}

void start_set_requested(AnimFile* a, const AnimFileRange& range) {
    if((range.flags & AnimFilePlayFlagFinishCurrent) && !a->seq.finished &&
       a->seq.disp_frame_idx != a->start.active.end) {
        a->start.pending = range;
        a->start.is_pending = true;
        return;
    }
    a->start.active = range;
    a->start.is_pending = false;
    a->seq.flags = 0; // what the previous range raised is no longer news
    seq_new_active(a, &a->start.active, AnimFileFrameFlagSwitchToRequested);
}

uint32_t take_flags(AnimFile* a, uint32_t extra) {
    const uint32_t flags = a->seq.flags | extra;
    a->seq.flags = 0;
    return flags;
}

// The decoded length of a run-length stream, as the toolbox decoder walks it; false when a
// record runs past the stream. Checked first so that a broken frame leaves the picture alone.
bool rle_decoded_length(const uint8_t* src, size_t length, size_t block, size_t* out) {
    size_t in = 0, total = 0;
    while(in < length) {
        const uint8_t control = src[in++];
        const size_t n = control & 0x7F;
        const size_t need = (control & 0x80) ? n * block : block;
        if(need > length - in) return false;
        in += need;
        total += n * block;
    }
    *out = total;
    return true;
}

void unpack_gray4(AnimFile* a) {
    const size_t pixels = a->meta.info.width * a->meta.info.height;
    uint8_t* out = a->img.color_buffer;
    for(size_t i = 0; i < pixels; i++) {
        // An odd count leaves the last pixel without a nibble: black.
        uint8_t g = 0;
        if(i / 2 < a->img.packed_length)
            g = static_cast<uint8_t>((a->img.packed_buffer[i / 2] >> ((i & 1) ? 0 : 4)) & 0xF);
        memset(out + i * 3, g * 16, 3);
    }
}

bool load_frame(AnimFile* a) {
    const uint64_t offset = a->seq.requested_file_frame;
    uint8_t raw[ANIM_FILE_FRAME_HEADER_SIZE];
    if(offset < frames_start(a) || !read_at(a, offset, raw, sizeof(raw)))
        return load_error("Frame: header outside the file");
    AnimFileFrameHeader h = {raw[0], raw[1], le16(raw + 2)};
    const uint64_t data_at = offset + ANIM_FILE_FRAME_HEADER_SIZE;
    if(data_at + h.encoded_length > a->file_size) return load_error("Frame: data beyond the file");
    const bool gray4 = a->meta.color_format == AnimFileColorFormatGray4;
    if(h.encoding == AnimFileFrameEncodingRle) {
        if(!a->img.encoded_buffer) return load_error("Frame: run-length frame in a file without any");
        if(h.encoded_length > a->meta.header.max_encoded_length)
            return load_error("Frame: longer than the file's maximum");
        if(h.duration == 0) return load_error("Frame: run-length frame of duration 0");
        if(!read_at(a, data_at, a->img.encoded_buffer, h.encoded_length)) return load_error("Frame: short read");
        const size_t block = gray4 ? 1 : 3;
        size_t decoded = 0;
        if(!rle_decoded_length(a->img.encoded_buffer, h.encoded_length, block, &decoded) ||
           decoded != a->img.packed_length)
            return load_error("Frame: run-length data does not decode to the picture");
        size_t result = 0;
        if(!rle_decompress(a->img.encoded_buffer, h.encoded_length, a->img.packed_buffer, a->img.packed_length, block,
                           &result) ||
           result != a->img.packed_length)
            return load_error("Frame: run-length data does not decode to the picture");
    } else if(h.encoding == AnimFileFrameEncodingRaw) {
        if(h.encoded_length > a->img.packed_length) return load_error("Frame: raw data longer than the picture");
        if(!read_at(a, data_at, a->img.packed_buffer, h.encoded_length)) return load_error("Frame: short read");
    } else {
        // Outside data: a clear error, not a halt.
        return load_error("Frame: unknown encoding");
    }
    a->frame_reads++;
    a->seq.loaded_file_frame = offset;
    a->seq.frame_hdr = h;
    if(a->seq.remaining_duration == 0) a->seq.remaining_duration = h.duration;
    if(gray4) unpack_gray4(a);
    return true;
}

uint32_t load_current_frame(AnimFile* a) {
    if(a->seq.finished) return AnimFileFrameFlagNoChange;
    if(a->seq.requested_file_frame == a->seq.loaded_file_frame) {
        if(a->seq.remaining_duration == 0) return AnimFileFrameFlagNoChange; // a frame of duration 0 holds
        a->seq.disp_frame_idx++;
        a->seq.remaining_duration--;
        if(a->seq.remaining_duration != 0) {
            // The range ends inside the stored frame's span: reported as at a load, and the next
            // range's first frame comes with the next call.
            if(a->seq.disp_frame_idx == a->seq.last_disp_frame) {
                start_last_frame(a);
                return take_flags(a, AnimFileFrameFlagLast | AnimFileFrameFlagNoChange);
            }
            return AnimFileFrameFlagNoChange;
        }
        a->seq.requested_file_frame =
            a->seq.loaded_file_frame + ANIM_FILE_FRAME_HEADER_SIZE + a->seq.frame_hdr.encoded_length;
    }
    if(!load_frame(a)) return AnimFileFrameFlagError;
    if(a->seq.disp_frame_idx == a->seq.last_disp_frame) {
        start_last_frame(a);
        return take_flags(a, AnimFileFrameFlagLast);
    }
    return take_flags(a, AnimFileFrameFlagNone);
}

void release(AnimFile* a) {
    cache_drop(a);
    if(a->file) {
        storage_file_close(a->file);
        storage_file_free(a->file);
    }
    free(a->meta.sections);
    free(a->img.encoded_buffer);
    if(a->img.own_packed) free(a->img.packed_buffer);
    free(a);
}

} // namespace

uint32_t anim_file_cached_bytes(void) {
    return __atomic_load_n(&g_cached_bytes, __ATOMIC_RELAXED);
}

extern "C" {

AnimFile* anim_file_alloc(Storage* storage, const char* path) {
    vuxo_check(storage && path);
    auto* a = static_cast<AnimFile*>(calloc(1, sizeof(AnimFile)));
    a->seq.loaded_file_frame = ANIM_FILE_NO_FRAME;
    a->file = storage_file_alloc(storage);
    if(!storage_file_open(a->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        load_error("Cannot open the file");
        release(a);
        return nullptr;
    }
    if(!load_header(a) || !load_sections(a)) {
        release(a);
        return nullptr;
    }
    const AnimFileHeader& h = a->meta.header;
    a->meta.color_format = static_cast<AnimFileColorFormat>(h.color_format);
    a->meta.info = {h.width, h.height, h.fps, h.display_frame_count, size_t{h.width} * h.height * 3};
    const size_t pixels = size_t{h.width} * h.height;
    a->img.packed_length = a->meta.color_format == AnimFileColorFormatGray4 ? pixels / 2 : pixels * 3;
    if(!anim_file_set_section(a, AnimFilePlayFlagNone, "default")) {
        release(a);
        return nullptr;
    }
    return a;
}

void anim_file_free(AnimFile* anim) {
    vuxo_check(anim);
    release(anim);
}

AnimFileInfo anim_file_info(const AnimFile* anim) {
    vuxo_check(anim);
    return anim->meta.info;
}

void anim_file_set_out_buf(AnimFile* anim, void* buffer) {
    vuxo_check(anim && buffer);
    vuxo_check(!anim->img.color_buffer);
    anim->img.color_buffer = static_cast<uint8_t*>(buffer);
    if(anim->meta.header.max_encoded_length > 0)
        anim->img.encoded_buffer = static_cast<uint8_t*>(malloc(anim->meta.header.max_encoded_length));
    if(anim->meta.color_format == AnimFileColorFormatGray4) {
        // At least a byte, so that a picture of one pixel still has a buffer.
        anim->img.packed_buffer = static_cast<uint8_t*>(malloc(anim->img.packed_length + 1));
        anim->img.own_packed = true;
    } else {
        anim->img.packed_buffer = anim->img.color_buffer;
    }
    cache_load(anim);
}

bool anim_file_set_section(AnimFile* anim, uint32_t play_flags, const char* name) {
    vuxo_check(anim && name);
    bool found = false;
    AnimFileRange range = {};
    // Every record was checked on open; the last of a name wins.
    walk_sections(anim, [&](const AnimFileSection& s, uint32_t) {
        if(strcmp(s.name, name) == 0) {
            range = {s.start, s.end, s.frame_offs, s.duration_override, play_flags};
            found = true;
        }
        return true;
    });
    if(!found) return false;
    start_set_requested(anim, range);
    return true;
}

AnimFileFrameInfo anim_file_frame(AnimFile* anim) {
    vuxo_check(anim);
    vuxo_check(anim->img.color_buffer);
    AnimFileFrameInfo info;
    info.index = anim->seq.disp_frame_idx;
    cache_check(anim);
    info.flags = load_current_frame(anim);
    return info;
}

} // extern "C"
