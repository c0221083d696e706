// Making volumes (FAT32, exFAT) and the partition table.
#include "fat_internal.h"

#include <stdlib.h>

namespace fat {
namespace {

// Lays out a fresh FAT32 or exFAT volume, or a new partition table, sector by sector from a small
// scratch buffer. fat_mkfs finds the region through target, picks a format and hands a Work to
// mkfs_fat32 or mkfs_exfat. Both compute the whole layout first, so a volume that cannot fit fails
// before they write anything. Both then wipe the old boot sectors early and write the new main
// boot sector last, so an interrupted format leaves no valid one at the volume's start. fat_fdisk
// needs no FatVolume and keeps a similar order: old volume starts are cleared, then the table is
// written.
constexpr uint32_t kWorkSectors = 32;
constexpr uint32_t kFat32MinClusters = 65525;
constexpr uint32_t kExfatFromSectors = 0x4000000; // 32 GiB

// Rounds v up to a multiple of a, which must not be 0; align_up(4128, 8192) is 8192. The sum wraps
// when v is within a - 1 of the 32-bit limit, which fat_fdisk checks for after the call.
uint32_t align_up(uint32_t v, uint32_t a) {
    return (v + a - 1) / a * a;
}

// Falls back to 1, meaning no alignment, when the device gives no usable answer. The 32768 cap
// also keeps the FAT32 reserved area, 32 sectors plus at most 32767 of padding, within its 16-bit
// boot sector field.
uint32_t erase_block(const FatBlockDevice* d) {
    uint32_t e = 1;
    if(d->erase_block_size && d->erase_block_size(d->context, &e) != FatDiskOk) e = 1;
    if(e == 0 || e > 32768 || (e & (e - 1))) e = 1;
    return e;
}

// One scratch buffer shared by every step of a format; fat_mkfs allocates and frees it. Anything a
// step leaves in buf is gone once the next one runs, and the exFAT boot region needs room for 12
// sectors.
struct Work {
    FatVolume* v;
    uint8_t* buf;
    uint32_t sectors; // capacity in sectors
};

// Destroys the contents of w.buf, so callers build their own sector after this call, not before.
// 70 sectors go out as 32, 32 and 6.
FatResult write_zeros(Work& w, uint32_t lba, uint32_t count) {
    memset(w.buf, 0, w.sectors * kSector);
    while(count) {
        uint32_t n = count < w.sectors ? count : w.sectors;
        FatResult r = dev_write(w.v, w.buf, lba, n);
        if(r != FatResultOk) return r;
        lba += n;
        count -= n;
    }
    return FatResultOk;
}

// The counter is multiplied by an odd number, so two volumes of the same size formatted at the
// same clock reading still get different serials.
uint32_t make_serial(uint32_t sectors) {
    FatDateTime now;
    current_time(&now);
    static uint32_t counter = 0;
    return dos_time(now) * 2654435761u ^ sectors ^ (++counter * 0x9E3779B9u);
}

// The partition a volume object formats: its MBR entry, or the whole device.
FatResult target(FatVolume* v, uint32_t* start, uint32_t* sectors, int* entry) {
    // On success *entry is the MBR slot whose type byte must follow the new format, or -1 when the
    // volume has no slot.
    uint32_t total = 0;
    FatResult r = disk_result(v->device.sector_count(v->device.context, &total));
    if(r != FatResultOk) return r;
    *entry = -1;
    if(v->partition == 0) {
        uint8_t* b = cache_get(v, 0, &r);
        if(!b) return r;
        // Sector 0 may be a volume's own boot sector rather than an MBR, and both can end in
        // 0xAA55. The exFAT name, or a jump byte with a 512-byte sector size, marks a boot sector;
        // then the whole device is formatted.
        bool vbr = memcmp(b + 3, "EXFAT   ", 8) == 0 || (b[0] == 0xEB && ld16(b + 11) == kSector);
        if(vbr || ld16(b + 510) != 0xAA55) {
            *start = 0;
            *sectors = total;
            return total ? FatResultOk : FatResultMkfsAborted;
        }
    }
    r = read_boot(v, start, sectors);
    if(r != FatResultOk) {
        // With partition 0 an MBR that leads to no volume is not an error: the whole device is
        // taken. A numbered partition has to be found.
        if(v->partition == 0) {
            *start = 0;
            *sectors = total;
            return FatResultOk;
        }
        return r;
    }
    uint8_t* b = cache_get(v, 0, &r);
    if(!b) return r;
    // read_boot gives just a start, so the slot is found again by comparing start LBAs.
    for(int i = 0; i < 4; i++)
        if(ld32(b + 446 + 16 * i + 8) == *start) *entry = i;
    return FatResultOk;
}

FatResult mkfs_fat32(Work& w, uint32_t start, uint32_t n, uint32_t eb, uint32_t csize, uint32_t serial) {
    FatVolume* v = w.v;
    uint32_t spc;
    if(csize) {
        spc = csize / kSector;
    } else {
        // Default cluster size by volume size: 512 bytes up to 260 MiB, 4 KiB up to 8 GiB, 8 KiB
        // up to 16 GiB, 16 KiB up to 32 GiB, then 32 KiB.
        spc = n <= 532480 ? 1 : n <= 16777216 ? 8 : n <= 33554432 ? 16 : n <= 67108864 ? 32 : 64;
    }
    uint32_t rsv, fatsz, clusters;
    // Each pass works out the layout for one cluster size. If the cluster count falls outside the
    // FAT32 range, a default size is halved or doubled and tried again, while a size the caller
    // asked for fails.
    for(;;) {
        rsv = 32;
        if(n <= rsv + 16) return FatResultMkfsAborted;
        // Four bytes per cluster plus the two reserved entries, rounded up to sectors. The space
        // the FATs take is not subtracted, so the result can be slightly large but not too small.
        // For n = 1048576 and spc = 8: 131070 entries, 524280 bytes, 1024 sectors.
        fatsz = uint32_t(((uint64_t(n - rsv) / spc + 2) * 4 + kSector - 1) / kSector);
        uint32_t data = start + rsv + 2 * fatsz;
        // Padding goes into the reserved area so that cluster 2 starts on an erase block of the
        // device, not of the partition. With start 2048, eb 8192 and fatsz 1024, data would be
        // 4128; rsv grows by 4064 to 4096 and data lands on 8192.
        rsv += align_up(data, eb) - data;
        if(uint64_t(rsv) + 2ull * fatsz >= n) return FatResultMkfsAborted;
        clusters = (n - rsv - 2 * fatsz) / spc;
        // Fewer clusters than this would make other drivers take the volume for FAT16, since the
        // type follows from the count.
        if(clusters < kFat32MinClusters) {
            if(!csize && spc > 1) {
                spc /= 2;
                continue;
            }
            return FatResultMkfsAborted;
        }
        if(clusters > 0x0FFFFFF5) {
            if(!csize && spc < 128) {
                spc *= 2;
                continue;
            }
            return FatResultMkfsAborted;
        }
        break;
    }
    // Reserved area, both FATs and the root folder.
    FatResult r = write_zeros(w, start, rsv);
    if(r == FatResultOk) r = write_zeros(w, start + rsv, 2 * fatsz);
    uint32_t data = start + rsv + 2 * fatsz;
    if(r == FatResultOk) r = write_zeros(w, data, spc);
    if(r != FatResultOk) return r;
    uint8_t* s = w.buf;
    memset(s, 0, kSector);
    // Entries 0 and 1 are reserved; entry 2 ends the chain of the root folder, which is one
    // cluster long.
    st32(s, 0x0FFFFFF8);
    st32(s + 4, 0x0FFFFFFF);
    st32(s + 8, 0x0FFFFFFF);
    for(int i = 0; i < 2; i++) {
        r = dev_write(v, s, start + rsv + i * fatsz, 1);
        if(r != FatResultOk) return r;
    }
    // FSINFO and its copy.
    memset(s, 0, kSector);
    st32(s, 0x41615252);
    st32(s + 484, 0x61417272);
    // The root folder already uses cluster 2, so one cluster fewer is free and the search hint
    // starts at 3.
    st32(s + 488, clusters - 1);
    st32(s + 492, 3);
    st32(s + 508, 0xAA550000);
    r = dev_write(v, s, start + 1, 1);
    if(r == FatResultOk) r = dev_write(v, s, start + 7, 1);
    if(r != FatResultOk) return r;
    // Boot sector last, copy first.
    memset(s, 0, kSector);
    // The jump lands on offset 2 + 0x58 = 90, where the two code bytes are placed below.
    s[0] = 0xEB, s[1] = 0x58, s[2] = 0x90;
    memcpy(s + 3, "MSWIN4.1", 8);
    st16(s + 11, kSector);
    s[13] = uint8_t(spc);
    // The padded value, because the FATs are found from this field.
    st16(s + 14, uint16_t(rsv));
    s[16] = 2;
    s[21] = 0xF8;
    st16(s + 24, 63);
    st16(s + 26, 255);
    st32(s + 28, start);
    st32(s + 32, n);
    st32(s + 36, fatsz);
    // Root folder at cluster 2, FSINFO in sector 1, boot sector copy in sector 6: these must match
    // the places written above and below.
    st32(s + 44, 2);
    st16(s + 48, 1);
    st16(s + 50, 6);
    s[64] = 0x80;
    s[66] = 0x29;
    st32(s + 67, serial);
    memcpy(s + 71, "NO NAME    ", 11);
    memcpy(s + 82, "FAT32   ", 8);
    s[90] = 0xCD, s[91] = 0x18; // no boot code: hand over to the next boot device
    st16(s + 510, 0xAA55);
    r = dev_write(v, s, start + 6, 1);
    if(r == FatResultOk) r = dev_write(v, s, start, 1);
    return r;
}

// State for one run of upcase_table_stream. The exFAT format runs it twice: first to learn size
// and checksum, then to write.
struct UpcaseSink {
    Work* w;
    uint32_t lba;  // next sector to write, 0 = only counting
    uint32_t fill; // bytes in w->buf
    uint32_t bytes;
    uint32_t checksum;
    FatResult result;
};

void upcase_put(void* ctx, uint16_t value) {
    UpcaseSink* u = static_cast<UpcaseSink*>(ctx);
    uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    // Rotate right by one bit, then add, low byte of each unit first, as exFAT defines its table
    // checksum.
    for(uint8_t x : b) u->checksum = ((u->checksum & 1) ? 0x80000000u : 0) + (u->checksum >> 1) + x;
    u->bytes += 2;
    if(!u->lba) return;
    u->w->buf[u->fill++] = b[0];
    u->w->buf[u->fill++] = b[1];
    if(u->fill == kSector) {
        // After a failed write the stream cannot be stopped, so the remaining sectors are skipped
        // and the first error is kept.
        if(u->result == FatResultOk) u->result = dev_write(u->w->v, u->w->buf, u->lba, 1);
        u->lba++;
        u->fill = 0;
    }
}

FatResult mkfs_exfat(Work& w, uint32_t start, uint32_t n, uint32_t eb, uint32_t csize, uint32_t serial) {
    FatVolume* v = w.v;
    // Default cluster size: 4 KiB up to 256 MiB, 32 KiB up to 32 GiB, then 128 KiB.
    uint32_t spc = csize ? csize / kSector : n <= 524288 ? 8 : n <= 67108864 ? 64 : 256;
    uint32_t shift = uint32_t(__builtin_ctz(spc));
    // The FAT comes after the main and backup boot regions, 12 sectors each. Offsets are relative
    // to the volume, but alignment is to the device: start 2048 and eb 8192 give 8192 - 2048 =
    // 6144.
    uint32_t fat_off = align_up(start + 24, eb) - start;
    if(fat_off >= n) return FatResultMkfsAborted;
    // A first count that ignores the FAT's own size, so fat_len is large enough for the smaller
    // final count taken once the heap offset is known.
    uint32_t clusters = (n - fat_off) / spc;
    uint32_t fat_len = uint32_t((uint64_t(clusters + 2) * 4 + kSector - 1) / kSector);
    uint64_t heap64 = uint64_t(align_up(start + fat_off + fat_len, eb)) - start;
    if(heap64 >= n) return FatResultMkfsAborted;
    uint32_t heap = uint32_t(heap64);
    clusters = (n - heap) / spc;
    if(clusters > 0xFFFFFFF5) return FatResultMkfsAborted;
    uint32_t cb = spc * kSector;
    uint32_t bitmap_bytes = (clusters + 7) / 8;
    uint32_t bitmap_cl = (bitmap_bytes + cb - 1) / cb;
    // Counting pass: the table's length decides where the root folder goes, so it is needed before
    // anything is placed.
    UpcaseSink count{&w, 0, 0, 0, 0, FatResultOk};
    upcase_table_stream(upcase_put, &count);
    uint32_t up_cl = (count.bytes + cb - 1) / cb;
    uint32_t used = bitmap_cl + up_cl + 1;
    // Bitmap, up-case table and root must leave at least one free cluster.
    if(clusters < used + 1) return FatResultMkfsAborted;
    // The three lie back to back from cluster 2. With one cluster each: bitmap 2, table 3, root 4.
    uint32_t up_first = 2 + bitmap_cl, root = up_first + up_cl;
    auto lba = [&](uint32_t c) { return start + heap + (c - 2) * spc; };

    FatResult r = write_zeros(w, start, 24); // no half-made volume mounts
    if(r == FatResultOk) r = write_zeros(w, start + fat_off, fat_len);
    if(r != FatResultOk) return r;
    // FAT: media entries and the chains of the bitmap, the up-case table and the root.
    uint32_t entries = root + 1;
    uint32_t fat_secs = (entries * 4 + kSector - 1) / kSector;
    for(uint32_t sec = 0; sec < fat_secs; sec++) {
        memset(w.buf, 0, kSector);
        for(uint32_t i = 0; i < kSector / 4; i++) {
            uint32_t c = sec * (kSector / 4) + i;
            uint32_t value = 0;
            if(c == 0)
                value = 0xFFFFFFF8;
            else if(c == 1)
                value = 0xFFFFFFFF;
            else if(c < 2 + used) {
                // A chain ends where the next object begins. If the table took clusters 3 and 4
                // with the root at 5, entry 3 would hold 4, and entries 2, 4 and 5 the end mark.
                bool last = c + 1 == up_first || c + 1 == root || c == root;
                value = last ? 0xFFFFFFFF : c + 1;
            }
            st32(w.buf + 4 * i, value);
        }
        r = dev_write(v, w.buf, start + fat_off + sec, 1);
        if(r != FatResultOk) return r;
    }
    // Allocation bitmap.
    r = write_zeros(w, lba(2), bitmap_cl * spc);
    if(r != FatResultOk) return r;
    // Bit 0 stands for cluster 2. Three used clusters make the first byte 0x07; sectors past the
    // used bits stay as zeroed above.
    for(uint32_t sec = 0; sec * kSector * 8 < used; sec++) {
        memset(w.buf, 0, kSector);
        for(uint32_t bit = sec * kSector * 8; bit < used && bit < (sec + 1) * kSector * 8; bit++)
            w.buf[(bit / 8) % kSector] = uint8_t(w.buf[(bit / 8) % kSector] | (1u << (bit % 8)));
        r = dev_write(v, w.buf, lba(2) + sec, 1);
        if(r != FatResultOk) return r;
    }
    // Up-case table.
    r = write_zeros(w, lba(up_first), up_cl * spc);
    if(r != FatResultOk) return r;
    UpcaseSink up{&w, lba(up_first), 0, 0, 0, FatResultOk};
    memset(w.buf, 0, kSector);
    upcase_table_stream(upcase_put, &up);
    if(up.result == FatResultOk && up.fill) {
        // The buffer still holds the previous sector's bytes past fill.
        memset(w.buf + up.fill, 0, kSector - up.fill);
        up.result = dev_write(v, w.buf, up.lba, 1);
    }
    if(up.result != FatResultOk) return up.result;
    // Root folder.
    r = write_zeros(w, lba(root), spc);
    if(r != FatResultOk) return r;
    memset(w.buf, 0, kSector);
    uint8_t* e = w.buf;
    // Entry 0x81 locates the bitmap and 0x82 the up-case table. Without them a driver cannot use
    // the volume. The label is left to fat_setlabel.
    e[0] = 0x81;
    st32(e + 20, 2);
    st64(e + 24, bitmap_bytes);
    e += 32;
    e[0] = 0x82;
    st32(e + 4, count.checksum);
    st32(e + 20, up_first);
    st64(e + 24, count.bytes);
    r = dev_write(v, w.buf, lba(root), 1);
    if(r != FatResultOk) return r;
    // Boot region (12 sectors), backup first, main last.
    uint8_t* region = w.buf; // kWorkSectors >= 12
    memset(region, 0, 12 * kSector);
    uint8_t* b = region;
    // The jump goes to 2 + 0x76 = 120, the start of the 0xF4 (halt) fill.
    b[0] = 0xEB, b[1] = 0x76, b[2] = 0x90;
    memcpy(b + 3, "EXFAT   ", 8);
    st64(b + 64, start);
    st64(b + 72, n);
    st32(b + 80, fat_off);
    st32(b + 84, fat_len);
    st32(b + 88, heap);
    st32(b + 92, clusters);
    st32(b + 96, root);
    st32(b + 100, serial);
    st16(b + 104, 0x0100);
    b[108] = 9;
    b[109] = uint8_t(shift);
    b[110] = 1;
    b[111] = 0x80;
    b[112] = 0xFF;
    memset(b + 120, 0xF4, 390);
    st16(b + 510, 0xAA55);
    for(int s = 1; s <= 8; s++) st32(region + s * kSector + 508, 0xAA550000);
    uint32_t sum = 0;
    for(uint32_t i = 0; i < 11 * kSector; i++) {
        // The volume flags and the percent-in-use byte change while a volume is in use, so the
        // checksum leaves them out.
        if(i == 106 || i == 107 || i == 112) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
    }
    // Sector 11 is the checksum repeated 128 times.
    for(uint32_t i = 0; i < kSector / 4; i++) st32(region + 11 * kSector + 4 * i, sum);
    r = dev_write(v, region, start + 12, 12);
    if(r == FatResultOk) r = dev_write(v, region, start, 12);
    return r;
}

void chs(uint32_t lba, uint8_t* out) {
    // Uses 255 heads and 63 sectors per track. LBA 2048 gives cylinder 0, head 32, sector 33, as
    // sectors count from 1.
    uint32_t c = lba / (255 * 63), h = (lba / 63) % 255, s = lba % 63 + 1;
    // Beyond 1023 cylinders the fields hold their maximum and readers rely on the LBA fields.
    if(c > 1023) c = 1023, h = 254, s = 63;
    out[0] = uint8_t(h);
    out[1] = uint8_t(s | ((c >> 2) & 0xC0));
    out[2] = uint8_t(c);
}

} // namespace
} // namespace fat

using namespace fat;

extern "C" FatType fat_format_for_size(uint32_t sectors) {
    // FAT32 needs 65525 clusters; with 512-byte clusters that is about 33 MiB with its FATs.
    uint32_t fat32_min = 32 + 2 * ((kFat32MinClusters + 2) * 4 / kSector + 1) + kFat32MinClusters;
    if(sectors >= kExfatFromSectors || sectors < fat32_min) return FatTypeExfat;
    return FatTypeFat32;
}

extern "C" FatResult fat_mkfs(FatVolume* v, const FatMkfsOptions* options) {
    if(!v) return FatResultInvalidParameter;
    FatMkfsOptions o = options ? *options : FatMkfsOptions{FatFormatAny, 0, nullptr};
    // Zero lets the format choose. Other sizes must be powers of two from one sector up to 64 KiB
    // for FAT32, or 32 MiB otherwise.
    if(o.cluster_size &&
       (o.cluster_size < kSector || (o.cluster_size & (o.cluster_size - 1)) ||
        o.cluster_size > (o.format == FatFormatFat32 ? 65536u : 32u << 20)))
        return FatResultInvalidParameter;
    if(v->device.status) {
        FatDiskStatus s = v->device.status(v->device.context);
        if(s != FatDiskOk) return disk_result(s);
    }
    bool was_registered = v->registered;
    volume_invalidate(v);
    uint32_t start, n;
    int entry;
    FatResult r = target(v, &start, &n, &entry);
    // target may have read sector 0 through the cache, and the format is about to rewrite the
    // sectors.
    cache_reset(v);
    if(r != FatResultOk) return r;
    FatType t = o.format == FatFormatFat32 ? FatTypeFat32
        : o.format == FatFormatExfat       ? FatTypeExfat
                                           : fat_format_for_size(n);
    // FAT32 cannot hold such clusters, so a free choice of format moves to exFAT instead of
    // failing.
    if(o.format == FatFormatAny && t == FatTypeFat32 && o.cluster_size > 65536) t = FatTypeExfat;
    Work w{v, static_cast<uint8_t*>(malloc(kWorkSectors * kSector)), kWorkSectors};
    if(!w.buf) return FatResultNoMemory;
    uint32_t eb = erase_block(&v->device);
    uint32_t serial = make_serial(n);
    r = t == FatTypeFat32 ? mkfs_fat32(w, start, n, eb, o.cluster_size, serial)
                          : mkfs_exfat(w, start, n, eb, o.cluster_size, serial);
    if(r == FatResultOk && entry >= 0) {
        // Read back and patched so that the other partitions and the boot code stay as they are.
        // This waits until the format succeeded, so the type byte does not announce a volume that
        // is not there.
        r = dev_read(v, w.buf, 0, 1);
        if(r == FatResultOk) {
            w.buf[446 + 16 * entry + 4] = t == FatTypeFat32 ? 0x0C : 0x07;
            r = dev_write(v, w.buf, 0, 1);
        }
    }
    free(w.buf);
    if(r == FatResultOk && v->device.sync) r = disk_result(v->device.sync(v->device.context));
    if(r == FatResultOk && o.label && o.label[0]) {
        // Raised for the fat_setlabel call alone and put back even if that fails. A label error is
        // returned although the volume itself is complete.
        v->registered = true;
        r = fat_setlabel(v, o.label);
        volume_invalidate(v);
        v->registered = was_registered;
    }
    v->registered = was_registered;
    return r;
}

// Sizes are in sectors and the list ends at the first 0. A size larger than the space left is cut
// to fit: on 1000000 sectors with an erase block of 1, {500000, 900000} gives 500000 at 2048 and
// 497952 at 502048.
extern "C" FatResult fat_fdisk(const FatBlockDevice* device, const uint32_t sizes[4]) {
    if(!device || !sizes || !sizes[0] || !device->write || !device->sector_count) return FatResultInvalidParameter;
    if(device->status) {
        FatDiskStatus s = device->status(device->context);
        if(s != FatDiskOk) return disk_result(s);
    }
    uint32_t total = 0;
    FatResult r = disk_result(device->sector_count(device->context, &total));
    if(r != FatResultOk) return r;
    uint32_t eb = erase_block(device);
    uint8_t mbr[kSector];
    memset(mbr, 0, sizeof(mbr));
    st32(mbr + 440, make_serial(total));
    uint32_t at = align_up(2048, eb);
    uint32_t starts[4] = {};
    int count = 0;
    for(int i = 0; i < 4 && sizes[i]; i++) {
        if(at >= total) break;
        uint32_t size = sizes[i] < total - at ? sizes[i] : total - at;
        uint8_t* e = mbr + 446 + 16 * i;
        chs(at, e + 1);
        // A provisional type; fat_mkfs sets the final one when it formats the partition.
        e[4] = 0x07;
        chs(at + size - 1, e + 5);
        st32(e + 8, at);
        st32(e + 12, size);
        starts[count++] = at;
        uint64_t next = uint64_t(at) + size;
        if(next >= total) break;
        at = align_up(uint32_t(next), eb);
        // Rounding up near the 32-bit limit can wrap to a small LBA, which would overlap earlier
        // partitions.
        if(at < next) break;
    }
    // Happens when the device ends before the first aligned start; nothing has been written yet.
    if(count == 0) return FatResultInvalidParameter;
    st16(mbr + 510, 0xAA55);
    invalidate_device(device);
    uint8_t zero[kSector];
    memset(zero, 0, sizeof(zero));
    for(int i = 0; i < count; i++) { // old volumes there must not mount again
        r = disk_result(device->write(device->context, zero, starts[i], 1));
        if(r != FatResultOk) return r;
    }
    r = disk_result(device->write(device->context, mbr, 0, 1));
    if(r == FatResultOk && device->sync) r = disk_result(device->sync(device->context));
    return r;
}
