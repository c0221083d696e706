// Names: UTF-8 paths, UTF-16 names, letter case, the naming rules.
#include "fat_internal.h"

namespace fat {
namespace {

// Turns UTF-8 paths into UTF-16 names and back, and supplies the case folding that name
// comparison, hashing and the exFAT up-case table share. next_component cuts a path into checked
// names, and fat_path_canonical loops over it, folds each name and encodes it again. All folding
// goes through upcase, which searches a sorted table of runs, so names that compare equal also
// hash equal and agree with the table written to new exFAT volumes. Apart from those constant
// tables the functions keep no state, and results go to buffers the caller owns.
struct UpcaseRun {
    uint16_t first;
    uint16_t count;
    int32_t delta;
    uint8_t step;
};

#include "fat_tables.inc"

// Decodes one code point; false for invalid UTF-8 (overlong, surrogate, out of range).
bool decode_utf8(const uint8_t*& p, const uint8_t* end, uint32_t* cp) {
    // Needs p < end. On failure p may stand inside the bad sequence, so callers give up rather
    // than continue.
    uint8_t b = *p++;
    if(b < 0x80) {
        *cp = b;
        return true;
    }
    int n;
    uint32_t v, min;
    if((b & 0xE0) == 0xC0) {
        // min is the smallest value that needs this length. C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        n = 1, v = b & 0x1F, min = 0x80;
    } else if((b & 0xF0) == 0xE0) {
        n = 2, v = b & 0x0F, min = 0x800;
    } else if((b & 0xF8) == 0xF0) {
        n = 3, v = b & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if(end - p < n) return false;
    for(int i = 0; i < n; i++) {
        if((p[i] & 0xC0) != 0x80) return false;
        // Six bits per following byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        v = (v << 6) | (p[i] & 0x3F);
    }
    p += n;
    if(v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    *cp = v;
    return true;
}

// The slash is not listed because next_component has already split on it. Characters above 0x7F
// pass.
bool forbidden_char(uint32_t c) {
    if(c < 0x20 || c == 0x7F) return true;
    switch(c) {
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: return false;
    }
}

} // namespace

uint16_t upcase(uint16_t c) {
    if(c < 0x61) return c;
    if(c <= 0x7A) return uint16_t(c - 32);
    // Requires runs sorted by first. The search ends one past the candidate; lo = 0 means c lies
    // before all of them.
    size_t lo = 0, hi = sizeof(kUpcaseRuns) / sizeof(kUpcaseRuns[0]);
    while(lo < hi) { // last run with first <= c
        size_t mid = (lo + hi) / 2;
        if(kUpcaseRuns[mid].first <= c)
            lo = mid + 1;
        else
            hi = mid;
    }
    if(lo == 0) return c;
    const UpcaseRun& r = kUpcaseRuns[lo - 1];
    uint32_t off = uint32_t(c - r.first);
    // step spaces the mapped characters within a run. A run with first 0x101, count 3 and step 2
    // covers 0x101, 0x103 and 0x105; 0x102 has offset 1 and stays unchanged.
    if(off < uint32_t(r.count) * r.step && off % r.step == 0) return uint16_t(int32_t(c) + r.delta);
    return c;
}

uint16_t cp437_to_unicode(uint8_t c) {
    return c < 0x80 ? c : kCp437High[c - 0x80];
}

// max counts UTF-16 units. No terminator is written, and *len is set on success only.
bool utf8_to_utf16(const char* s, uint16_t* out, uint16_t max, uint16_t* len) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    const uint8_t* end = p + strlen(s);
    uint16_t n = 0;
    while(p < end) {
        uint32_t cp;
        if(!decode_utf8(p, end, &cp)) return false;
        if(cp >= 0x10000) {
            if(n + 2 > max) return false;
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out[n++] = uint16_t(0xD800 | (cp >> 10));
            out[n++] = uint16_t(0xDC00 | (cp & 0x3FF));
        } else {
            if(n + 1 > max) return false;
            out[n++] = uint16_t(cp);
        }
    }
    *len = n;
    return true;
}

// True means a component was found, not that it is valid, so callers must check *r each time. The
// path moves past the component either way: "//music/a" yields "music" and leaves "/a". *len is
// set for valid names only.
bool next_component(const char** path, uint16_t* out, uint16_t* len, FatResult* r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*path);
    while(*p == '/') p++;
    if(*p == 0) {
        *path = reinterpret_cast<const char*>(p);
        return false;
    }
    const uint8_t* end = p;
    while(*end && *end != '/') end++;
    *path = reinterpret_cast<const char*>(end);
    // The component has at least one byte, so after the loop n is at least 1 and the last unit can
    // be examined. The result is set to invalid first, so each early return reports it.
    uint16_t n = 0;
    *r = FatResultInvalidName;
    while(p < end) {
        uint32_t cp;
        if(!decode_utf8(p, end, &cp) || forbidden_char(cp)) return true;
        if(cp >= 0x10000) {
            if(n + 2u > FAT_NAME_MAX) return true;
            cp -= 0x10000;
            out[n++] = uint16_t(0xD800 | (cp >> 10));
            out[n++] = uint16_t(0xDC00 | (cp & 0x3FF));
        } else {
            if(n + 1u > FAT_NAME_MAX) return true;
            out[n++] = uint16_t(cp);
        }
    }
    // "." and "..", and names ending in a dot or a space (FAT drops those, making aliases).
    if(out[n - 1] == '.' || out[n - 1] == ' ') return true;
    *len = n;
    *r = FatResultOk;
    return true;
}

// Returns the byte count without the terminator. An empty name also gives 0, though out then holds
// an empty string.
size_t utf16_to_utf8(const uint16_t* s, uint16_t len, char* out, size_t size) {
    size_t o = 0;
    for(uint16_t i = 0; i < len; i++) {
        uint32_t cp = s[i];
        if(cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if(cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD; // a lone surrogate on a foreign volume
        }
        uint8_t b[4];
        size_t n;
        if(cp < 0x80) {
            b[0] = uint8_t(cp), n = 1;
        } else if(cp < 0x800) {
            b[0] = uint8_t(0xC0 | (cp >> 6)), b[1] = uint8_t(0x80 | (cp & 0x3F)), n = 2;
        } else if(cp < 0x10000) {
            b[0] = uint8_t(0xE0 | (cp >> 12)), b[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            b[2] = uint8_t(0x80 | (cp & 0x3F)), n = 3;
        } else {
            b[0] = uint8_t(0xF0 | (cp >> 18)), b[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
            b[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F)), b[3] = uint8_t(0x80 | (cp & 0x3F)), n = 4;
        }
        // Keeps one byte back for the terminator. On failure out may hold part of the name,
        // unterminated.
        if(o + n + 1 > size) return 0;
        memcpy(out + o, b, n);
        o += n;
    }
    if(o + 1 > size) return 0;
    out[o] = 0;
    return o;
}

bool names_equal(const uint16_t* a, uint16_t alen, const uint16_t* b, uint16_t blen) {
    if(alen != blen) return false;
    for(uint16_t i = 0; i < alen; i++) {
        // Equal units skip the table search. Surrogates are compared as single units, not as code
        // points.
        if(a[i] != b[i] && upcase(a[i]) != upcase(b[i])) return false;
    }
    return true;
}

uint16_t name_hash(const uint16_t* s, uint16_t len) {
    uint16_t h = 0;
    for(uint16_t i = 0; i < len; i++) {
        uint16_t c = upcase(s[i]);
        // Low byte, then high byte of the folded unit, each after a rotation. For "a", folded to
        // 0x41, h becomes 0x0041 and then 0x8020.
        h = uint16_t(((h & 1) ? 0x8000 : 0) + (h >> 1) + (c & 0xFF));
        h = uint16_t(((h & 1) ? 0x8000 : 0) + (h >> 1) + (c >> 8));
    }
    return h;
}

// The volume's up-case table in the compressed form: runs of identity as 0xFFFF, length.
void upcase_table_stream(void (*sink)(void* ctx, uint16_t value), void* ctx) {
    uint32_t c = 0;
    while(c < 0x10000) {
        uint32_t run = 0;
        while(c + run < 0x10000 && upcase(uint16_t(c + run)) == c + run && run < 0xFFFF) run++;
        // A run costs two units, so it pays from three characters on; shorter ones are sent as
        // they are. The characters 0 to 0x60 become 0xFFFF, 0x61, and then "a" is sent as 0x41.
        if(run >= 3) {
            sink(ctx, 0xFFFF);
            sink(ctx, uint16_t(run));
            c += run;
        } else {
            sink(ctx, upcase(uint16_t(c)));
            c++;
        }
    }
}

} // namespace fat

using namespace fat;

// Gives one spelling for paths that differ in case or extra slashes: "//Music/a.mp3" becomes
// "/MUSIC/A.MP3". On error out may be partly filled.
extern "C" FatResult fat_path_canonical(const char* path, char* out, size_t out_size) {
    if(!path || !out || out_size < 2) return FatResultInvalidParameter;
    uint16_t name[FAT_NAME_MAX + 1];
    uint16_t len;
    FatResult r = FatResultOk;
    size_t o = 0;
    while(next_component(&path, name, &len, &r)) {
        if(r != FatResultOk) return r;
        // Folded before encoding, as the UTF-8 length can change with case.
        for(uint16_t i = 0; i < len; i++) name[i] = upcase(name[i]);
        if(o + 2 > out_size) return FatResultInvalidParameter;
        out[o++] = '/';
        size_t n = utf16_to_utf8(name, len, out + o, out_size - o);
        // A component is not empty, so 0 here means it did not fit.
        if(n == 0) return FatResultInvalidParameter;
        o += n;
    }
    // An empty path or one of slashes alone is the root; the size check at the top left room for
    // it.
    if(o == 0) out[o++] = '/';
    out[o] = 0;
    return FatResultOk;
}

extern "C" int fat_path_drive(const char* path, const char** rest) {
    // Takes a single digit: "1:/x" gives 1 and "/x", while "10:/x" has no drive prefix and gives
    // -1 with the path unchanged.
    if(path && path[0] >= '0' && path[0] <= '9' && path[1] == ':') {
        if(rest) *rest = path + 2;
        return path[0] - '0';
    }
    if(rest) *rest = path;
    return -1;
}

extern "C" const char* fat_result_text(FatResult result) {
    static const char* const texts[] = {
        "ok",     "disk error", "internal error",    "not ready",       "no file",     "no path",       "invalid name",
        "denied", "exists",     "invalid object",    "write protected", "not mounted", "no filesystem", "mkfs aborted",
        "locked", "no memory",  "invalid parameter", "invalid drive",
    };
    // Checks the number of texts, not their order, which must follow the FatResult values.
    static_assert(sizeof(texts) / sizeof(texts[0]) == FatResultCount);
    // The unsigned cast turns negative values into large ones, so they too give "unknown".
    return unsigned(result) < FatResultCount ? texts[result] : "unknown";
}
