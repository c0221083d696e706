/*
 * Reads and writes tar archives as a run of 512-byte records through the caller's operations
 * table. When reading, tarkit_foreach checks each header, lets long-name and pax records modify
 * the entry that follows, calls back, and then moves past the data the callback left unread. When
 * writing, an entry is a header, its data and then tarkit_end_data, with tarkit_finalize after the
 * last one. Both directions share data_left and data_pad, which hold what remains of the current
 * entry, and position, from which the absolute seek targets are computed.
 */
#include <tar/tarkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kRecord = 512;

// The header as it lies in the archive. Char arrays alone leave no alignment gaps, so it can be
// read and written as a block. A text field filled to its end has no NUL.
struct RawHeader {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char checksum[8];
    char type;
    char linkname[100];
    char magic[6];
    char version[2];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char pad[12];
};
static_assert(sizeof(RawHeader) == kRecord);

// All or nothing: a short count, including 0 at the end of the stream, becomes an error, and
// position advances only on success. It returns 0 rather than the count, so callers supply the
// count themselves.
int32_t raw_read(TarKit* tar, void* data, uint32_t size) {
    const int32_t r = tar->ops->read(tar->stream, data, size);
    if(r < 0) return r;
    if(static_cast<uint32_t>(r) != size) return TARKIT_EREADFAIL;
    tar->position += size;
    return TARKIT_ESUCCESS;
}

int32_t raw_write(TarKit* tar, const void* data, uint32_t size) {
    const int32_t r = tar->ops->write(tar->stream, data, size);
    if(r < 0) return r;
    if(static_cast<uint32_t>(r) != size) return TARKIT_EWRITEFAIL;
    tar->position += size;
    return TARKIT_ESUCCESS;
}

// Moves forward over n bytes.
int32_t skip(TarKit* tar, uint64_t n) {
    // An empty skip makes no seek call, so entries that end on a record boundary do not need one.
    if(n == 0) return TARKIT_ESUCCESS;
    const uint64_t target = tar->position + n;
    // The table's seek takes 32 bits; a target beyond that must fail here, since the cast would
    // wrap it to an earlier place.
    if(target > UINT32_MAX) return TARKIT_ESEEKFAIL;
    const int32_t r = tar->ops->seek(tar->stream, static_cast<uint32_t>(target));
    if(r < 0) return r;
    tar->position = target;
    return TARKIT_ESUCCESS;
}

// The checksum field counts as eight spaces whatever it holds, so the sum is the same before the
// field is filled and when it is verified. Bytes are added as unsigned.
uint32_t checksum(const RawHeader& h) {
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    uint32_t sum = 0;
    for(uint32_t i = 0; i < kRecord; i++) {
        sum += (i >= offsetof(RawHeader, checksum) && i < offsetof(RawHeader, checksum) + 8) ? ' ' : p[i];
    }
    return sum;
}

// Octal (space or NUL ended) or GNU base-256 numbers.
bool parse_number(const char* field, size_t len, uint64_t& out) {
    const auto* f = reinterpret_cast<const uint8_t*>(field);
    out = 0;
    // Base-256: after the 0x80 marker the remaining bytes form one big-endian number, so a field
    // ending in 01 00 with zeros before gives 256.
    if(f[0] & 0x80) {
        if(f[0] != 0x80) return false; // negative or too large
        for(size_t i = 1; i < len; i++) {
            // The top byte must be free before the shift, or high bits would be lost.
            if(out >> 56) return false;
            out = (out << 8) | f[i];
        }
        return true;
    }
    size_t i = 0;
    while(i < len && f[i] == ' ') i++;
    bool any = false;
    for(; i < len && f[i] >= '0' && f[i] <= '7'; i++) {
        // The same guard for octal, where each digit needs three free bits.
        if(out >> 61) return false;
        out = out * 8 + (f[i] - '0');
        any = true;
    }
    // Digits may run to the end of the field; otherwise a space or NUL must follow. A blank field
    // gives 0.
    if(i < len && f[i] != ' ' && f[i] != '\0') return false;
    (void)any;
    return true;
}

// dst needs len + 1 bytes, because a full field gains a NUL here.
void copy_field(char* dst, const char* src, size_t len) {
    size_t n = strnlen(src, len);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Reads a record's data as a name (long-name records); false when it does not fit.
int32_t read_long_text(TarKit* tar, uint64_t size, char* out, size_t cap, size_t& len) {
    // Checked before size is narrowed to 32 bits for the read. The result is an error code, with 0
    // for success.
    if(size > cap) return TARKIT_ENAMETOOLONG;
    int32_t r = raw_read(tar, out, static_cast<uint32_t>(size));
    if(r) return r;
    len = static_cast<size_t>(size);
    // The outer modulo turns a full record of padding into none: size 10 gives 502, size 512 gives
    // 0. Afterwards the stream stands at the next header.
    const uint32_t pad = static_cast<uint32_t>((kRecord - size % kRecord) % kRecord);
    return skip(tar, pad);
}

// Applies "path" and "size" of a pax extended header.
int32_t parse_pax(const char* text, size_t len, char* path, bool& has_path, uint64_t& size, bool& has_size) {
    size_t p = 0;
    while(p < len) {
        // Each record starts with its own decimal length, which counts the digits, the space and
        // the newline. In "12 path=a/b" plus newline, q stops at 2, kv_len is 12 - 1 - 3 = 8 and
        // val_len is 3.
        size_t rec_len = 0, q = p;
        while(q < len && text[q] >= '0' && text[q] <= '9')
            rec_len = rec_len * 10 + static_cast<size_t>(text[q++] - '0');
        if(q >= len || text[q] != ' ' || rec_len == 0 || p + rec_len > len || text[p + rec_len - 1] != '\n') {
            return TARKIT_EFAILURE;
        }
        const char* kv = text + q + 1;
        const size_t kv_len = p + rec_len - 1 - (q + 1);
        const char* eq = static_cast<const char*>(memchr(kv, '=', kv_len));
        if(!eq) return TARKIT_EFAILURE;
        const size_t key_len = static_cast<size_t>(eq - kv);
        const size_t val_len = kv_len - key_len - 1;
        // Other keys are passed over, and a repeated key replaces the earlier value.
        if(key_len == 4 && memcmp(kv, "path", 4) == 0) {
            if(val_len > TARKIT_NAME_MAX) return TARKIT_ENAMETOOLONG;
            memcpy(path, eq + 1, val_len);
            path[val_len] = '\0';
            has_path = true;
        } else if(key_len == 4 && memcmp(kv, "size", 4) == 0) {
            uint64_t v = 0;
            for(size_t i = 0; i < val_len; i++) {
                const char c = eq[1 + i];
                if(c < '0' || c > '9' || v > UINT64_MAX / 10) return TARKIT_EFAILURE;
                v = v * 10 + static_cast<uint64_t>(c - '0');
            }
            size = v;
            has_size = true;
        }
        p += rec_len;
    }
    return TARKIT_ESUCCESS;
}

void put_octal(char* field, size_t len, uint64_t value) {
    // len - 1 digits and a NUL
    for(size_t i = len - 1; i-- > 0;) {
        // Digits are filled from the right, so 0644 in an 8-byte field becomes 0000644. Higher
        // digits that do not fit are dropped, so the caller must check the range.
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    field[len - 1] = '\0';
}

int32_t write_header(TarKit* tar, const char* name, uint64_t size, char type) {
    if(!tar->open || tar->access != TarKitAccessWrite || !name) return TARKIT_EFAILURE;
    RawHeader h;
    // Zeroing supplies the NUL padding of short names and leaves the unused fields and the prefix
    // empty.
    memset(&h, 0, sizeof(h));
    const size_t len = strlen(name);
    if(len <= sizeof(h.name)) {
        memcpy(h.name, name, len);
    } else {
        // Split at the last '/' that leaves a name of at most 100 bytes and a prefix of at most 155.
        size_t split = 0;
        // Here i is the length of the prefix and len - i - 1 that of the name. With slashes at 60
        // and 140 in a 150-byte name, the split falls at 140. A directory's final slash is passed
        // over because the name would be empty, and a slash at index 0 counts as no split.
        for(size_t i = len; i-- > 0;) {
            if(name[i] == '/' && len - i - 1 <= sizeof(h.name) && i <= sizeof(h.prefix) && len - i - 1 > 0) {
                split = i;
                break;
            }
        }
        if(!split) return TARKIT_ENAMETOOLONG;
        memcpy(h.prefix, name, split);
        memcpy(h.name, name + split + 1, len - split - 1);
    }
    if(size >= (1ULL << 33)) return TARKIT_EFAILURE; // beyond 11 octal digits
    put_octal(h.mode, sizeof(h.mode), type == TARKIT_TDIR ? 0755 : 0644);
    put_octal(h.uid, sizeof(h.uid), 0);
    put_octal(h.gid, sizeof(h.gid), 0);
    put_octal(h.size, sizeof(h.size), size);
    put_octal(h.mtime, sizeof(h.mtime), 0);
    h.type = type;
    // Six bytes include the NUL, which tarkit_foreach compares before it uses the prefix.
    memcpy(h.magic, "ustar", 6);
    memcpy(h.version, "00", 2);
    // The sum covers all other fields, so it comes after the last of them is set. It is at most
    // 512 * 255 = 130560, octal 377000, which fits the six digits.
    const uint32_t sum = checksum(h);
    snprintf(h.checksum, sizeof(h.checksum), "%06o", static_cast<unsigned>(sum));
    h.checksum[7] = ' ';
    const int32_t r = raw_write(tar, &h, sizeof(h));
    if(r) return r;
    // Set only once the header is out; tarkit_write_data and tarkit_end_data work these down.
    tar->data_left = size;
    tar->data_pad = static_cast<uint32_t>((kRecord - size % kRecord) % kRecord);
    return TARKIT_ESUCCESS;
}

} // namespace

extern "C" {

// Position starts at 0 and seeks are absolute, so the stream must stand at its beginning. The
// table is kept by pointer and must outlive tar.
int32_t tarkit_init(TarKit* tar, TarKitAccess access, const TarKitOps* ops, void* stream) {
    if(!tar || !ops) return TARKIT_EFAILURE;
    memset(tar, 0, sizeof(*tar));
    tar->ops = ops;
    tar->stream = stream;
    tar->access = access;
    tar->open = true;
    return TARKIT_ESUCCESS;
}

bool tarkit_is_open(const TarKit* tar) {
    return tar && tar->open;
}

int32_t tarkit_close(TarKit* tar) {
    if(!tar || !tar->open) return TARKIT_EFAILURE;
    // Cleared before the call, so a second tarkit_close cannot close the stream again even if this
    // one fails. End records are not written here; tarkit_finalize has to come first.
    tar->open = false;
    return tar->ops->close ? tar->ops->close(tar->stream) : static_cast<int32_t>(TARKIT_ESUCCESS);
}

int32_t tarkit_foreach(TarKit* tar, TarKitForeachCb callback, void* context) {
    if(!tar || !tar->open || tar->access != TarKitAccessRead || !callback) return TARKIT_EFAILURE;
    // Kept off the stack: command threads have small stacks.
    struct Buffers {
        char long_name[TARKIT_NAME_MAX + 1];
        char text[TARKIT_NAME_MAX + 256];
    };
    // Frees the buffers on each of the many returns below.
    struct Guard {
        Buffers* b = static_cast<Buffers*>(malloc(sizeof(Buffers)));
        ~Guard() { free(b); }
    } guard;
    char* long_name = guard.b->long_name;
    char* text = guard.b->text;
    const size_t text_cap = sizeof(guard.b->text);
    // These flags carry a long-name or pax record over to the next real entry. A pax path goes
    // into long_name too, so the later of the two wins.
    bool has_long_name = false;
    uint64_t pax_size = 0;
    bool has_pax_size = false;
    RawHeader h;
    for(;;) {
        // A stream that ends cleanly where a header would start has no end records; anything else
        // short of a whole header (a cut, a failed read) is an error.
        const int32_t got = tar->ops->read(tar->stream, &h, sizeof(h));
        // A pending name or size without its entry means that the archive was cut.
        if(got == 0) return has_long_name || has_pax_size ? TARKIT_EREADFAIL : TARKIT_ESUCCESS;
        if(got < 0) return got;
        if(static_cast<uint32_t>(got) != sizeof(h)) return TARKIT_EREADFAIL;
        tar->position += sizeof(h);
        int32_t r;
        static const RawHeader zero{};
        // Tested before the checksum, which an empty record would fail: it stores 0 but sums to 8
        // * 32 = 256. The first empty record ends the walk, and the second is not read.
        if(memcmp(&h, &zero, sizeof(h)) == 0) return has_long_name ? TARKIT_ENULLRECORD : TARKIT_ESUCCESS;
        uint64_t stored = 0;
        if(!parse_number(h.checksum, sizeof(h.checksum), stored) || stored != checksum(h)) return TARKIT_EBADCHKSUM;
        uint64_t size = 0;
        if(!parse_number(h.size, sizeof(h.size), size)) return TARKIT_EBADCHKSUM;

        if(h.type == 'L' || h.type == 'x') {
            // The text of the record: a GNU long name, or pax key=value lines.
            size_t len = 0;
            r = read_long_text(tar, size, text, text_cap - 1, len);
            if(r) return r;
            text[len] = '\0';
            if(h.type == 'L') {
                // The stored name may include its own NUL, which must not count towards the
                // length.
                len = strnlen(text, len);
                if(len > TARKIT_NAME_MAX) return TARKIT_ENAMETOOLONG;
                memcpy(long_name, text, len + 1);
                has_long_name = true;
            } else {
                r = parse_pax(text, len, long_name, has_long_name, pax_size, has_pax_size);
                if(r) return r;
            }
            continue;
        }
        if(h.type == 'K' || h.type == 'g') {
            // Long link names and global pax records are stepped over without touching a pending
            // name or size.
            r = skip(tar, size + (kRecord - size % kRecord) % kRecord);
            if(r) return r;
            continue;
        }

        TarKitHeader& out = tar->header;
        if(has_long_name) {
            strcpy(out.name, long_name);
        } else if(memcmp(h.magic, "ustar", 6) == 0 && h.prefix[0]) {
            // GNU archives have a space as the sixth magic byte, so their prefix area is not taken
            // for a name. The joined text is at most 155 + 1 + 100 bytes.
            char prefix[sizeof(h.prefix) + 1], name[sizeof(h.name) + 1];
            copy_field(prefix, h.prefix, sizeof(h.prefix));
            copy_field(name, h.name, sizeof(h.name));
            snprintf(out.name, sizeof(out.name), "%s/%s", prefix, name);
        } else {
            copy_field(out.name, h.name, sizeof(h.name));
        }
        if(has_pax_size) size = pax_size;
        // Cleared here so that the next entry does not inherit them.
        has_long_name = has_pax_size = false;
        uint64_t mode = 0;
        // The result is not checked, so an unreadable mode does not reject the entry.
        parse_number(h.mode, sizeof(h.mode), mode);
        out.mode = static_cast<uint32_t>(mode);
        out.type = h.type == '\0' ? TARKIT_TREG : h.type;
        // Links and special files carry no data, whatever their size field says.
        out.size = (out.type == TARKIT_TREG || out.type == '7') ? size : 0;
        // A directory keeps its size here though its header reports 0, so that any data it has is
        // skipped.
        if(out.type != TARKIT_TREG && out.type != '7' && out.type != TARKIT_TDIR) size = 0;
        tar->data_left = size;
        tar->data_pad = static_cast<uint32_t>((kRecord - size % kRecord) % kRecord);

        r = callback(tar, &out, context);
        // A stopped walk leaves the stream inside this entry.
        if(r) return r;
        // Of a 700-byte entry with 200 bytes read, this passes 500 bytes of data and 324 of
        // padding.
        r = skip(tar, tar->data_left + tar->data_pad);
        if(r) return r;
        tar->data_left = 0;
        tar->data_pad = 0;
    }
}

int32_t tarkit_read_data(TarKit* tar, void* data, uint32_t size) {
    if(!tar || !tar->open || tar->access != TarKitAccessRead) return TARKIT_EFAILURE;
    // The limit keeps a read from running into the padding and the next header.
    const uint32_t n = tar->data_left < size ? static_cast<uint32_t>(tar->data_left) : size;
    if(n == 0) return 0;
    const int32_t r = raw_read(tar, data, n);
    if(r) return r;
    tar->data_left -= n;
    return static_cast<int32_t>(n);
}

bool tarkit_eof_data(const TarKit* tar) {
    return tar->data_left == 0;
}

int32_t tarkit_write_file_header(TarKit* tar, const char* name, uint64_t size) {
    return write_header(tar, name, size, TARKIT_TREG);
}

int32_t tarkit_write_dir_header(TarKit* tar, const char* name) {
    if(!name) return TARKIT_EFAILURE;
    char dir[TARKIT_NAME_MAX + 2];
    const size_t len = strlen(name);
    // Leaves room for the slash and the NUL, so names of up to 1024 bytes pass this test.
    if(len + 1 >= sizeof(dir)) return TARKIT_ENAMETOOLONG;
    memcpy(dir, name, len + 1);
    // The length test keeps an empty name from reading before the array.
    if(len == 0 || dir[len - 1] != '/') strcat(dir, "/");
    return write_header(tar, dir, 0, TARKIT_TDIR);
}

int32_t tarkit_write_data(TarKit* tar, const void* data, uint32_t size) {
    if(!tar || !tar->open || tar->access != TarKitAccessWrite) return TARKIT_EFAILURE;
    // The whole request is refused and nothing is written.
    if(size > tar->data_left) return TARKIT_EWRITEFAIL; // more than the header announced
    const int32_t r = raw_write(tar, data, size);
    if(r) return r;
    tar->data_left -= size;
    return static_cast<int32_t>(size);
}

int32_t tarkit_end_data(TarKit* tar) {
    // An entry can end only when all the announced bytes are written; otherwise a reader would
    // look for the next header in the wrong place.
    if(!tar || !tar->open || tar->access != TarKitAccessWrite || tar->data_left) return TARKIT_EFAILURE;
    static const uint8_t zeros[kRecord] = {};
    const int32_t r = tar->data_pad ? raw_write(tar, zeros, tar->data_pad) : static_cast<int32_t>(TARKIT_ESUCCESS);
    tar->data_pad = 0;
    return r;
}

int32_t tarkit_finalize(TarKit* tar) {
    if(!tar || !tar->open || tar->access != TarKitAccessWrite) return TARKIT_EFAILURE;
    static const uint8_t zeros[kRecord] = {};
    int32_t r = raw_write(tar, zeros, kRecord);
    // Skipped when the first write failed, so that its error is returned.
    if(!r) r = raw_write(tar, zeros, kRecord);
    return r;
}

} // extern "C"
