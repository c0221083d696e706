// Volumes: device access, sector cache, allocation tables, mounting, open objects.
#include "fat_internal.h"

#include <stdlib.h>

namespace fat {
namespace {

// Head of the list that links volumes through next_volume from fat_volume_alloc until
// fat_volume_free. invalidate_device walks it to find the volumes sharing one device.
FatVolume* g_volumes = nullptr;
FatClockCallback g_clock = nullptr;
void* g_clock_context = nullptr;

// Source buffer for zero_clusters and zero_sectors. Its eight sectors are the largest batch their
// loops may write at once, so the 8 in those loops has to change together with this size.
alignas(4) const uint8_t kZeros[8 * kSector] = {};

// Covers the first FAT, the copy that fat_get and fat_put work on. exFAT answers false, so
// slot_flush writes no mirror copies there.
bool in_fat_region(const FatVolume* v, uint32_t sector) {
    return v->type != FatTypeExfat && sector >= v->fat_start && sector < v->fat_start + v->fat_sectors;
}

// The FAT, and on exFAT also the allocation bitmap.
bool in_allocation_table(const FatVolume* v, uint32_t sector) {
    if(sector >= v->fat_start && sector < v->fat_start + v->fat_sectors) return true;
    // Bitmap bytes are rounded up to whole sectors: 600 bytes take two 512-byte sectors. The lower
    // bound is tested before the subtraction, which is unsigned and would wrap for a sector below
    // bitmap_start.
    return v->type == FatTypeExfat && v->bitmap_bytes && sector >= v->bitmap_start &&
        sector - v->bitmap_start < (v->bitmap_bytes + kSector - 1) / kSector;
}

// The dirty flag is cleared after the sector and its mirrors are written. A failure on any copy
// leaves the slot dirty, so a later flush repeats the whole set.
FatResult slot_flush(FatVolume* v, CacheSlot& s) {
    if(!s.valid || !s.dirty) return FatResultOk;
    FatResult r = dev_write(v, s.data, s.sector, 1);
    if(r != FatResultOk) return r;
    if(in_fat_region(v, s.sector)) { // keep the mirror FATs equal
        for(uint8_t i = 1; i < v->fat_count; i++) {
            // The copies lie back to back, each fat_sectors long: with 1000 sectors per FAT,
            // sector 40 is repeated at 1040.
            r = dev_write(v, s.data, s.sector + i * v->fat_sectors, 1);
            if(r != FatResultOk) return r;
        }
    }
    s.dirty = false;
    return FatResultOk;
}

// Compares the context and the transfer callbacks but not the partition, so volumes on different
// partitions of one card count as the same device.
bool same_device(const FatBlockDevice& a, const FatBlockDevice& b) {
    return a.context == b.context && a.read == b.read && a.write == b.write;
}

// The mark stored in the last cluster's entry. next_cluster derives its end test from the same
// value by clearing the low three bits.
uint32_t eoc_of(FatType t) {
    switch(t) {
    case FatTypeFat12: return 0xFFF;
    case FatTypeFat16: return 0xFFFF;
    case FatTypeFat32: return 0x0FFFFFFF;
    default: return 0xFFFFFFFF;
    }
}

FatResult bitmap_get(FatVolume* v, uint32_t c, bool* used) {
    // Clusters are numbered from 2, so bit 0 stands for cluster 2. Cluster 5000 is bit 4998: with
    // 512-byte sectors (4096 bits each) that is bitmap sector 1, byte 112, bit 6.
    uint32_t bit = c - 2;
    FatResult r = FatResultOk;
    uint8_t* s = cache_get(v, v->bitmap_start + bit / (kSector * 8), &r);
    if(!s) return r;
    *used = (s[(bit / 8) % kSector] >> (bit % 8)) & 1;
    return FatResultOk;
}

FatResult bitmap_set(FatVolume* v, uint32_t c, bool used) {
    uint32_t bit = c - 2;
    uint32_t sector = v->bitmap_start + bit / (kSector * 8);
    FatResult r = FatResultOk;
    uint8_t* s = cache_get(v, sector, &r);
    if(!s) return r;
    uint8_t& b = s[(bit / 8) % kSector];
    if(used)
        b = uint8_t(b | (1u << (bit % 8)));
    else
        b = uint8_t(b & ~(1u << (bit % 8)));
    cache_dirty(v, sector);
    return FatResultOk;
}

// On exFAT the bitmap decides, because a contiguous run is allocated without FAT entries and the
// FAT alone could not tell that its clusters are taken. On the other types a zero entry means
// free.
FatResult is_free(FatVolume* v, uint32_t c, bool* free) {
    if(v->type == FatTypeExfat) {
        bool used = true;
        FatResult r = bitmap_get(v, c, &used);
        *free = !used;
        return r;
    }
    uint32_t value;
    FatResult r = fat_get(v, c, &value);
    *free = value == 0;
    return r;
}

// Moves the search hint just past the new cluster. After the highest cluster the hint is out of
// range, which find_free and volume_commit both check for. The count is touched only while it is
// known, and it stops at zero.
void note_alloc(FatVolume* v, uint32_t c) {
    if(v->free_known && v->free_count) v->free_count--;
    v->next_free = c + 1;
    v->fsinfo_dirty = true;
}

// The hint stays where it is; find_free reaches the freed cluster once its search wraps around.
void note_free(FatVolume* v) {
    if(v->free_known) v->free_count++;
    v->fsinfo_dirty = true;
}

// A free cluster, searching from the hint; FatResultDenied when the volume is full.
FatResult find_free(FatVolume* v, uint32_t* out) {
    uint32_t n = v->cluster_count;
    uint32_t start = v->next_free;
    if(!cluster_valid(v, start)) start = 2;
    if(v->type == FatTypeExfat) {
        uint32_t bit = start - 2;
        // Skipping a full byte adds 8 to done even when the last byte holds fewer real bits, so
        // the limit has 8 to spare. With 13 clusters, a start at bit 3 and bit 2 the free one,
        // skipping a padded last byte brings done to 13 with bits 0 to 2 still unvisited.
        for(uint32_t done = 0; done < n + 8;) {
            FatResult r = FatResultOk;
            uint8_t* s = cache_get(v, v->bitmap_start + bit / (kSector * 8), &r);
            if(!s) return r;
            uint8_t b = s[(bit / 8) % kSector];
            // A full byte is skipped in one step, but only from its first bit, so that bit stays
            // aligned with the byte being tested.
            if(b == 0xFF && bit % 8 == 0) {
                bit += 8, done += 8;
            } else {
                if(!((b >> (bit % 8)) & 1)) {
                    *out = bit + 2;
                    return FatResultOk;
                }
                bit++, done++;
            }
            if(bit >= n) bit = 0;
        }
        return FatResultDenied;
    }
    uint32_t c = start;
    // Valid clusters run from 2 to n + 1. Wrapping from n + 1 back to 2 lets n steps visit each of
    // them once, whatever the start.
    for(uint32_t done = 0; done < n; done++) {
        uint32_t value;
        FatResult r = fat_get(v, c, &value);
        if(r != FatResultOk) return r;
        if(value == 0) {
            *out = c;
            return FatResultOk;
        }
        if(++c >= n + 2) c = 2;
    }
    return FatResultDenied;
}

// A contiguous exFAT run has no links to erase, so only its bitmap bit is cleared; a linked
// cluster also loses its FAT entry. The free count moves only after the table updates succeed.
FatResult free_one(FatVolume* v, uint32_t c, bool contiguous) {
    FatResult r;
    if(v->type == FatTypeExfat) {
        r = bitmap_set(v, c, false);
        if(r == FatResultOk && !contiguous) r = fat_put(v, c, 0);
    } else {
        r = fat_put(v, c, 0);
    }
    if(r == FatResultOk) note_free(v);
    return r;
}

// Reads only from b and makes no cache calls, so the caller's cached boot sector stays in place
// throughout. limit is the number of sectors available from start, and geometry is stored after
// most checks have passed.
FatResult parse_fat_bpb(FatVolume* v, const uint8_t* b, uint32_t start, uint32_t limit) {
    uint32_t spc = b[13];
    uint32_t rsv = ld16(b + 14);
    uint32_t nfat = b[16];
    uint32_t root_ent = ld16(b + 17);
    // The 16-bit size fields take precedence; zero there means the value is in the 32-bit field.
    // The FAT size on the next line works the same way.
    uint32_t tot = ld16(b + 19) ? ld16(b + 19) : ld32(b + 32);
    uint32_t fatsz = ld16(b + 22) ? ld16(b + 22) : ld32(b + 36);
    // spc & (spc - 1) is zero for powers of two only, which spc_shift relies on: 8 sectors per
    // cluster become a shift of 3.
    if(ld16(b + 11) != kSector || spc == 0 || (spc & (spc - 1)) || rsv == 0 || nfat < 1 || nfat > 2 || fatsz == 0 ||
       tot == 0 || tot > limit)
        return FatResultNoFilesystem;
    uint32_t root_sectors = (root_ent * 32 + kSector - 1) / kSector;
    // Reserved sectors, FAT copies and root directory precede the data area. The sum is 64-bit
    // because fatsz comes from disk and the product could overflow 32 bits. Requiring meta < tot
    // keeps the subtraction below from wrapping.
    uint64_t meta = uint64_t(rsv) + uint64_t(nfat) * fatsz + root_sectors;
    if(meta >= tot) return FatResultNoFilesystem;
    uint32_t clusters = uint32_t((tot - meta) / spc);
    if(clusters == 0) return FatResultNoFilesystem;
    // The FAT type follows from the cluster count alone: 4084 clusters make FAT12, 4085 make
    // FAT16, and 65525 make FAT32.
    FatType t = clusters < 4085 ? FatTypeFat12 : clusters < 65525 ? FatTypeFat16 : FatTypeFat32;
    // Bytes needed for the entries, including the two reserved ones. For 100 FAT12 clusters this
    // is 102 * 3 / 2 + 1 = 154. A FAT that is too short is refused, since looking up a high
    // cluster would read past it.
    uint64_t fat_bytes = t == FatTypeFat12 ? (uint64_t(clusters) + 2) * 3 / 2 + 1
        : t == FatTypeFat16                ? (uint64_t(clusters) + 2) * 2
                                           : (uint64_t(clusters) + 2) * 4;
    if(uint64_t(fatsz) * kSector < fat_bytes) return FatResultNoFilesystem;
    if(t == FatTypeFat32) {
        // The limit keeps the highest cluster number, count + 1, at or below 0x0FFFFFF6, under the
        // bad-cluster and end-of-chain values.
        if(root_ent != 0 || clusters > 0x0FFFFFF5) return FatResultNoFilesystem;
        v->root_cluster = ld32(b + 44);
        uint16_t fsinfo = ld16(b + 48);
        // A sector number of zero or outside the reserved area turns FSInfo off, so volume_commit
        // cannot write it over a FAT or data sector.
        v->fsinfo_sector = (fsinfo && fsinfo < rsv) ? start + fsinfo : 0;
        v->serial = b[66] == 0x29 ? ld32(b + 67) : 0;
    } else {
        if(root_ent == 0) return FatResultNoFilesystem;
        v->root_cluster = 0;
        v->fsinfo_sector = 0;
        v->serial = b[38] == 0x29 ? ld32(b + 39) : 0;
    }
    v->type = t;
    v->sectors = tot;
    v->fat_start = start + rsv;
    v->fat_sectors = fatsz;
    v->fat_count = uint8_t(nfat);
    v->root_start = start + rsv + nfat * fatsz;
    v->root_sectors = root_sectors;
    v->data_start = uint32_t(start + meta);
    v->cluster_count = clusters;
    v->spc = spc;
    v->spc_shift = uint8_t(__builtin_ctz(spc));
    // cluster_valid takes the volume, so the geometry is stored before the root cluster is
    // checked.
    if(t == FatTypeFat32 && !cluster_valid(v, v->root_cluster)) return FatResultNoFilesystem;
    return FatResultOk;
}

// Like parse_fat_bpb, it makes no cache calls while reading b. exFAT keeps bytes 11 to 63, where a
// FAT volume has its parameters, at zero.
FatResult parse_exfat_boot(FatVolume* v, const uint8_t* b, uint32_t start, uint32_t limit) {
    for(int i = 11; i < 64; i++)
        if(b[i]) return FatResultNoFilesystem;
    uint64_t vol_len = ld64(b + 72);
    uint32_t fat_off = ld32(b + 80), fat_len = ld32(b + 84);
    uint32_t heap = ld32(b + 88), count = ld32(b + 92), root = ld32(b + 96);
    uint8_t shift = b[109];
    // Byte 108 is the sector size as a power of two: 9 means 512 bytes. The cluster limit keeps
    // cluster numbers below exFAT's bad-cluster mark.
    if(b[108] != 9 || shift > 16 || b[110] < 1 || b[110] > 2 || vol_len > limit || fat_off < 24 || fat_len == 0 ||
       count == 0 || count > 0xFFFFFFF5)
        return FatResultNoFilesystem;
    // The data area must start after the FAT copies and end inside the volume, and at 128 entries
    // per sector the FAT must hold count + 2 entries. The 64-bit casts keep these sums from
    // wrapping.
    if(uint64_t(heap) < uint64_t(fat_off) + uint64_t(fat_len) * b[110] ||
       uint64_t(heap) + (uint64_t(count) << shift) > vol_len || uint64_t(fat_len) * 128 < uint64_t(count) + 2)
        return FatResultNoFilesystem;
    v->type = FatTypeExfat;
    v->sectors = uint32_t(vol_len);
    // With two FATs, the lowest flag bit selects the active one. Only that copy is used, so
    // fat_count is 1 below and nothing is mirrored.
    bool second = (ld16(b + 106) & 1) && b[110] == 2;
    v->fat_start = start + fat_off + (second ? fat_len : 0);
    v->fat_sectors = fat_len;
    v->fat_count = 1;
    v->root_start = 0;
    v->root_sectors = 0;
    v->data_start = start + heap;
    v->cluster_count = count;
    v->spc = 1u << shift;
    v->spc_shift = shift;
    v->root_cluster = root;
    v->serial = ld32(b + 100);
    v->fsinfo_sector = 0;
    if(!cluster_valid(v, root)) return FatResultNoFilesystem;
    return FatResultOk;
}

// mounted turns true only at the very end, so a failure on the way leaves the volume unmounted and
// the next volume_ready tries again. The cache is emptied first because its sectors may belong to
// a different medium.
FatResult do_mount(FatVolume* v) {
    v->mounted = false;
    cache_reset(v);
    if(v->device.status) {
        FatDiskStatus s = v->device.status(v->device.context);
        if(s != FatDiskOk) return disk_result(s);
    }
    uint32_t start, sectors;
    FatResult r = read_boot(v, &start, &sectors);
    if(r != FatResultOk) return r;
    // b points into a cache slot and holds until another cache_get reuses that slot. Both parsers
    // are finished with it before the bitmap or FSInfo is loaded.
    uint8_t* b = cache_get(v, start, &r);
    if(!b) return r;
    v->start = start;
    if(memcmp(b + 3, "EXFAT   ", 8) == 0) {
        if(ld16(b + 510) != 0xAA55) return FatResultNoFilesystem;
        r = parse_exfat_boot(v, b, start, sectors);
    } else if((b[0] == 0xEB || b[0] == 0xE9) && ld16(b + 510) == 0xAA55) {
        r = parse_fat_bpb(v, b, start, sectors);
    } else {
        r = FatResultNoFilesystem;
    }
    if(r != FatResultOk) return r;
    v->cluster_bytes = v->spc * kSector;
    v->free_known = false;
    v->next_free = 2;
    v->fsinfo_dirty = false;
    if(v->type == FatTypeExfat) {
        // count_free reads through bitmap_start, so the bitmap has to be located first.
        r = exfat_find_bitmap(v);
        if(r != FatResultOk) return r;
        r = count_free(v);
        if(r != FatResultOk) return r;
    } else if(v->fsinfo_sector) {
        uint8_t* s = cache_get(v, v->fsinfo_sector, &r);
        if(!s) return r;
        // Without these three signatures FSInfo is ignored, and clearing fsinfo_sector also stops
        // volume_commit from writing there.
        if(ld32(s) == 0x41615252 && ld32(s + 484) == 0x61417272 && ld32(s + 508) == 0xAA550000) {
            uint32_t fc = ld32(s + 488), nf = ld32(s + 492);
            // A count above the cluster total, such as the 0xFFFFFFFF stored for "unknown", is not
            // taken over. free_known then stays false and fat_getfree counts the clusters when
            // asked.
            if(fc <= v->cluster_count) {
                v->free_count = fc;
                v->free_known = true;
            }
            if(cluster_valid(v, nf)) v->next_free = nf;
        } else {
            v->fsinfo_sector = 0;
        }
    }
    v->mounted = true;
    return FatResultOk;
}

} // namespace

FatResult disk_result(FatDiskStatus s) {
    switch(s) {
    case FatDiskOk: return FatResultOk;
    case FatDiskNotReady: return FatResultNotReady;
    case FatDiskWriteProtected: return FatResultWriteProtected;
    default: return FatResultDiskError;
    }
}

FatResult dev_read(FatVolume* v, void* buf, uint32_t sector, uint32_t count) {
    return disk_result(v->device.read(v->device.context, buf, sector, count));
}

FatResult dev_write(FatVolume* v, const void* buf, uint32_t sector, uint32_t count) {
    return disk_result(v->device.write(v->device.context, buf, sector, count));
}

// Returns a pointer into a slot that stays good until a later call reuses the slot; a caller that
// changes the data must call cache_dirty. *r is written only on failure. With no_read the sector
// starts as zeros instead of being read, for callers that fill it themselves.
uint8_t* cache_get(FatVolume* v, uint32_t sector, FatResult* r, bool no_read) {
    CacheSlot& last = v->cache[v->cache_last];
    if(last.valid && last.sector == sector) { // runs of FAT entries hit here
        last.stamp = ++v->cache_stamp;
        return last.data;
    }
    CacheSlot* victim = nullptr;
    for(CacheSlot& s : v->cache) {
        if(s.valid && s.sector == sector) {
            s.stamp = ++v->cache_stamp;
            v->cache_last = uint8_t(&s - v->cache);
            return s.data;
        }
        // Empty slots win over used ones; among equals the oldest stamp goes, so the least
        // recently used sector is replaced.
        if(!victim || (!s.valid && victim->valid) || (s.valid == victim->valid && s.stamp < victim->stamp)) victim = &s;
    }
    FatResult f = slot_flush(v, *victim);
    if(f != FatResultOk) {
        *r = f;
        return nullptr;
    }
    // Marked empty before loading, so a failed read cannot leave partly overwritten data under the
    // old sector number.
    victim->valid = false;
    if(no_read) {
        memset(victim->data, 0, kSector);
    } else {
        f = dev_read(v, victim->data, sector, 1);
        if(f != FatResultOk) {
            *r = f;
            return nullptr;
        }
    }
    victim->valid = true;
    victim->dirty = false;
    victim->sector = sector;
    victim->stamp = ++v->cache_stamp;
    v->cache_last = uint8_t(victim - v->cache);
    return victim->data;
}

void cache_dirty(FatVolume* v, uint32_t sector) {
    for(CacheSlot& s : v->cache)
        if(s.valid && s.sector == sector) s.dirty = true;
}

// The allocation tables go first, then the rest in sector order. So a cut in the middle leaves
// clusters taken that no entry points to yet (lost clusters for fsck), never an entry pointing to
// clusters still free. Changes that must land the other way round (an entry letting go of clusters
// before they are freed, a new entry before the old one goes) flush in between.
FatResult cache_flush(FatVolume* v) {
    CacheSlot* order[kCacheSlots];
    int n = 0;
    for(CacheSlot& s : v->cache)
        if(s.valid && s.dirty) order[n++] = &s;
    // Sorts by table membership, then by sector. With dirty sectors 3 (FSInfo), 40 (FAT) and 5000
    // (directory), the order is 40, 3, 5000.
    auto first = [v](const CacheSlot* a, const CacheSlot* b) {
        bool ta = in_allocation_table(v, a->sector), tb = in_allocation_table(v, b->sector);
        return ta != tb ? ta : a->sector < b->sector;
    };
    for(int i = 1; i < n; i++) // at most a few slots: insertion sort
        for(int k = i; k > 0 && first(order[k], order[k - 1]); k--) {
            CacheSlot* t = order[k];
            order[k] = order[k - 1];
            order[k - 1] = t;
        }
    for(int i = 0; i < n; i++) {
        FatResult r = slot_flush(v, *order[i]);
        if(r != FatResultOk) return r;
    }
    return FatResultOk;
}

// Data written around the cache replaces whatever it held for those sectors.
void cache_drop(FatVolume* v, uint32_t sector, uint32_t count) {
    // Comparing the distance with count avoids computing sector + count, which could overflow.
    // Dirty contents are discarded too, since writing them later would undo the direct write.
    for(CacheSlot& s : v->cache)
        if(s.valid && s.sector >= sector && s.sector - sector < count) s.valid = s.dirty = false;
}

// Discards dirty sectors without writing them; callers that want them kept flush first.
void cache_reset(FatVolume* v) {
    for(CacheSlot& s : v->cache) s.valid = s.dirty = false;
    index_reset(v);
}

// FSInfo goes through the cache so that the same flush writes it. fsinfo_dirty is cleared only
// after that flush succeeds, so a failed commit stores the values again next time. The device sync
// comes last, when the sectors have been handed over.
FatResult volume_commit(FatVolume* v) {
    FatResult r;
    if(v->fsinfo_sector && v->fsinfo_dirty) {
        r = FatResultOk;
        uint8_t* s = cache_get(v, v->fsinfo_sector, &r);
        if(!s) return r;
        st32(s + 488, v->free_known ? v->free_count : 0xFFFFFFFF);
        st32(s + 492, cluster_valid(v, v->next_free) ? v->next_free : 0xFFFFFFFF);
        cache_dirty(v, v->fsinfo_sector);
    }
    r = cache_flush(v);
    if(r != FatResultOk) return r;
    v->fsinfo_dirty = false;
    if(v->device.sync) return disk_result(v->device.sync(v->device.context));
    return FatResultOk;
}

// Cuts off each open object: with volume null, object_check refuses it and object_detach leaves
// the list alone. Nothing is written to the device here.
void volume_invalidate(FatVolume* v) {
    v->generation++;
    v->mounted = false;
    cache_reset(v);
    for(Object* o = v->objects; o;) {
        // The link is saved first because the object's own pointers are cleared before the walk
        // moves on.
        Object* next = o->next;
        o->next = o->prev = nullptr;
        o->volume = nullptr;
        o = next;
    }
    v->objects = nullptr;
}

// Asks for the device status on each call, then mounts if the volume is registered but not
// mounted. A volume invalidated by invalidate_device is therefore mounted again at its next use.
FatResult volume_ready(FatVolume* v) {
    if(!v) return FatResultInvalidParameter;
    if(!v->registered) return FatResultNotMounted;
    if(v->device.status) {
        FatDiskStatus s = v->device.status(v->device.context);
        if(s != FatDiskOk) return disk_result(s);
    }
    if(!v->mounted) return do_mount(v);
    return FatResultOk;
}

// Finds where the volume starts: a volume at sector 0, or the partition's MBR entry.
FatResult read_boot(FatVolume* v, uint32_t* start, uint32_t* sectors) {
    uint32_t total = 0;
    FatResult r = disk_result(v->device.sector_count(v->device.context, &total));
    if(r != FatResultOk) return r;
    uint8_t* b = cache_get(v, 0, &r);
    if(!b) return r;
    bool vbr = memcmp(b + 3, "EXFAT   ", 8) == 0 ||
        ((b[0] == 0xEB || b[0] == 0xE9) && ld16(b + 11) == kSector && b[13] && ld16(b + 14) &&
         (b[16] == 1 || b[16] == 2));
    // Partition 0 accepts a volume that starts at sector 0. Partition 1 still goes through the
    // table check below, and higher numbers fail at once.
    if(vbr) {
        if(v->partition > 1) return FatResultNoFilesystem;
        if(v->partition == 0) {
            *start = 0;
            *sectors = total;
            return FatResultOk;
        }
    }
    if(ld16(b + 510) != 0xAA55) return FatResultNoFilesystem;
    for(int i = 0; i < 4; i++) {
        const uint8_t* e = b + 446 + 16 * i;
        // Partition entries start with 0 or 0x80. Anything else means these bytes are not a
        // partition table.
        if(e[0] != 0 && e[0] != 0x80) return FatResultNoFilesystem;
    }
    // -1 picks the first usable entry; otherwise the index is partition - 1.
    int want = v->partition ? v->partition - 1 : -1;
    for(int i = 0; i < 4; i++) {
        const uint8_t* e = b + 446 + 16 * i;
        uint32_t s = ld32(e + 8), n = ld32(e + 12);
        // Unused, GPT protective and extended entries do not hold a volume directly.
        bool used = e[4] != 0 && e[4] != 0xEE && e[4] != 0x05 && e[4] != 0x0F && n != 0;
        if((want < 0 && used) || i == want) {
            if(!used || s == 0 || s >= total) return FatResultNoFilesystem;
            *start = s;
            *sectors = n < total - s ? n : total - s;
            return FatResultOk;
        }
    }
    return FatResultNoFilesystem;
}

FatResult fat_get(FatVolume* v, uint32_t c, uint32_t* value) {
    // Reserved entries 0 and 1 may be read, though fat_put refuses to change them.
    if(!cluster_valid(v, c) && c > 1) return FatResultInternal;
    FatResult r = FatResultOk;
    switch(v->type) {
    case FatTypeFat12: {
        // FAT12 packs two entries into three bytes. Cluster 4 starts at byte 6 and uses the low 12
        // bits of the pair; cluster 5 starts at byte 7 and uses the high 12.
        uint32_t off = c + c / 2;
        uint8_t* s = cache_get(v, v->fat_start + off / kSector, &r);
        if(!s) return r;
        // Copied out before the second cache_get because an entry can cross sectors: cluster 341
        // begins at byte 511 and ends in the next sector, whose load may replace this slot.
        uint32_t lo = s[off % kSector];
        off++;
        s = cache_get(v, v->fat_start + off / kSector, &r);
        if(!s) return r;
        uint32_t w = lo | (uint32_t(s[off % kSector]) << 8);
        *value = (c & 1) ? w >> 4 : w & 0xFFF;
        return FatResultOk;
    }
    case FatTypeFat16: {
        uint8_t* s = cache_get(v, v->fat_start + c / (kSector / 2), &r);
        if(!s) return r;
        *value = ld16(s + (c % (kSector / 2)) * 2);
        return FatResultOk;
    }
    default: {
        uint8_t* s = cache_get(v, v->fat_start + c / (kSector / 4), &r);
        if(!s) return r;
        *value = ld32(s + (c % (kSector / 4)) * 4);
        // The top four bits of a FAT32 entry are reserved and not part of the cluster number;
        // fat_put carries them over.
        if(v->type == FatTypeFat32) *value &= 0x0FFFFFFF;
        return FatResultOk;
    }
    }
}

FatResult fat_put(FatVolume* v, uint32_t c, uint32_t value) {
    if(!cluster_valid(v, c)) return FatResultInternal;
    FatResult r = FatResultOk;
    switch(v->type) {
    case FatTypeFat12: {
        value &= 0xFFF;
        for(int k = 0; k < 2; k++) {
            uint32_t off = c + c / 2 + k;
            uint32_t sector = v->fat_start + off / kSector;
            uint8_t* s = cache_get(v, sector, &r);
            if(!s) return r;
            uint8_t& b = s[off % kSector];
            // Neighbouring entries share a byte, so its other half is kept. Storing 0xABC in
            // cluster 5 puts C in the high half of byte 7 and 0xAB in byte 8.
            if(c & 1)
                b = k == 0 ? uint8_t((b & 0x0F) | ((value & 0x0F) << 4)) : uint8_t(value >> 4);
            else
                b = k == 0 ? uint8_t(value) : uint8_t((b & 0xF0) | (value >> 8));
            // Marked at once, before the next round's cache_get could replace the slot and lose
            // the change.
            cache_dirty(v, sector);
        }
        return FatResultOk;
    }
    case FatTypeFat16: {
        uint32_t sector = v->fat_start + c / (kSector / 2);
        uint8_t* s = cache_get(v, sector, &r);
        if(!s) return r;
        st16(s + (c % (kSector / 2)) * 2, uint16_t(value));
        cache_dirty(v, sector);
        return FatResultOk;
    }
    default: {
        uint32_t sector = v->fat_start + c / (kSector / 4);
        uint8_t* s = cache_get(v, sector, &r);
        if(!s) return r;
        uint8_t* p = s + (c % (kSector / 4)) * 4;
        if(v->type == FatTypeFat32) value = (value & 0x0FFFFFFF) | (ld32(p) & 0xF0000000);
        st32(p, value);
        cache_dirty(v, sector);
        return FatResultOk;
    }
    }
}

// A contiguous run is followed by arithmetic, so its count must be right: first 10 and count 3
// give 11, 12, then the end. Linked chains are read from the FAT.
FatResult next_cluster(FatVolume* v, const Chain& ch, uint32_t c, uint32_t* next) {
    if(ch.contiguous) {
        *next = (c + 1 < ch.first + ch.count) ? c + 1 : kChainEnd;
        return FatResultOk;
    }
    uint32_t value;
    FatResult r = fat_get(v, c, &value);
    if(r != FatResultOk) return r;
    uint32_t eoc = eoc_of(v->type);
    // The eight highest values all end a chain, 0xFF8 to 0xFFF on FAT12. A free or out-of-range
    // link is reported as an error instead of being followed.
    if(value >= (eoc & ~7u)) {
        *next = kChainEnd;
        return FatResultOk;
    }
    if(!cluster_valid(v, value)) return FatResultInternal;
    *next = value;
    return FatResultOk;
}

FatResult chain_count(FatVolume* v, Chain* ch) {
    if(ch->count_known) return FatResultOk;
    // A contiguous chain has to arrive with count_known set, because next_cluster finds the end of
    // a run from the count being reset here.
    ch->count = 0;
    ch->last = 0;
    if(ch->first == 0) {
        ch->count_known = true;
        return FatResultOk;
    }
    if(!cluster_valid(v, ch->first)) return FatResultInternal;
    uint32_t c = ch->first, n = 1;
    for(;;) {
        uint32_t next;
        FatResult r = next_cluster(v, *ch, c, &next);
        if(r != FatResultOk) return r;
        if(next == kChainEnd) break;
        // A sound chain cannot be longer than the volume, so exceeding the cluster total shows
        // that the links form a circle.
        if(++n > v->cluster_count) return FatResultInternal; // a loop
        c = next;
    }
    ch->count = n;
    ch->last = c;
    ch->count_known = true;
    return FatResultOk;
}

// A full volume is not an error: the result is Ok and *added is less than requested, so callers
// must compare the two. Clusters added before a failure stay in the chain and are counted in
// *added.
FatResult chain_grow(FatVolume* v, Chain* ch, uint32_t clusters, uint32_t* added) {
    *added = 0;
    FatResult r = chain_count(v, ch);
    if(r != FatResultOk) return r;
    // A contiguous chain with a known count skips the walk in chain_count, so its last cluster is
    // worked out here.
    if(ch->first && ch->contiguous) ch->last = ch->first + ch->count - 1;
    for(uint32_t i = 0; i < clusters; i++) {
        uint32_t c = 0;
        bool free = false;
        // The cluster right after the end is tried first, which keeps files in one piece and lets
        // a contiguous run grow without FAT writes.
        if(ch->first && cluster_valid(v, ch->last + 1)) {
            r = is_free(v, ch->last + 1, &free);
            if(r != FatResultOk) return r;
            if(free) c = ch->last + 1;
        }
        if(!c) {
            r = find_free(v, &c);
            if(r == FatResultDenied) return FatResultOk; // full: a short count
            if(r != FatResultOk) return r;
            if(ch->first && ch->contiguous) {
                // The run cannot grow in place: describe it in the FAT from now on.
                for(uint32_t k = 0; k < ch->count; k++) {
                    r = fat_put(v, ch->first + k, k + 1 == ch->count ? kChainEnd : ch->first + k + 1);
                    if(r != FatResultOk) return r;
                }
                ch->contiguous = false;
            }
        }
        if(v->type == FatTypeExfat) {
            r = bitmap_set(v, c, true);
            if(r != FatResultOk) return r;
        }
        if(!ch->contiguous) {
            // The new cluster gets its end mark before the old tail points to it, so the tail
            // never leads to an unterminated entry.
            r = fat_put(v, c, eoc_of(v->type));
            if(r == FatResultOk && ch->first) r = fat_put(v, ch->last, c);
            if(r != FatResultOk) return r;
        }
        if(!ch->first) ch->first = c;
        ch->last = c;
        ch->count++;
        note_alloc(v, c);
        (*added)++;
    }
    return FatResultOk;
}

// Keeps the first keep clusters and frees the rest; keep at or above the count changes nothing.
// For 10, 11, 12 with keep 2, cluster 11 receives the end mark and 12 is freed.
FatResult chain_cut(FatVolume* v, Chain* ch, uint32_t keep) {
    FatResult r = chain_count(v, ch);
    if(r != FatResultOk) return r;
    if(keep >= ch->count) return FatResultOk;
    if(ch->contiguous) {
        for(uint32_t k = keep; k < ch->count; k++) {
            r = free_one(v, ch->first + k, true);
            if(r != FatResultOk) return r;
        }
    } else {
        uint32_t c = ch->first;
        for(uint32_t k = 1; k < keep; k++) {
            r = next_cluster(v, *ch, c, &c);
            if(r != FatResultOk) return r;
            if(c == kChainEnd) return FatResultInternal;
        }
        uint32_t next = c;
        if(keep) {
            r = next_cluster(v, *ch, c, &next);
            if(r == FatResultOk) r = fat_put(v, c, eoc_of(v->type));
            if(r != FatResultOk) return r;
            ch->last = c;
        }
        while(next != kChainEnd) {
            uint32_t after;
            // The link is read before free_one, which sets the entry to zero.
            r = next_cluster(v, *ch, next, &after);
            if(r == FatResultOk) r = free_one(v, next, false);
            if(r != FatResultOk) return r;
            next = after;
        }
    }
    ch->count = keep;
    if(keep == 0) {
        ch->first = ch->last = 0;
        // An emptied exFAT chain counts as contiguous again, so its next growth can start as a
        // plain run.
        ch->contiguous = v->type == FatTypeExfat;
    } else if(ch->contiguous) {
        ch->last = ch->first + keep - 1;
    }
    return FatResultOk;
}

// ch is used only to step from one cluster to the next, so it is not read when count is 1.
FatResult zero_clusters(FatVolume* v, uint32_t first, uint32_t count, const Chain* ch) {
    uint32_t c = first;
    for(uint32_t i = 0; i < count && c != kChainEnd; i++) {
        uint32_t lba = cluster_sector(v, c);
        // These writes bypass the cache. A cached copy left behind would serve old data, or
        // overwrite the zeros if it were dirty.
        cache_drop(v, lba, v->spc);
        for(uint32_t s = 0; s < v->spc; s += 8) {
            uint32_t n = v->spc - s < 8 ? v->spc - s : 8;
            FatResult r = dev_write(v, kZeros, lba + s, n);
            if(r != FatResultOk) return r;
        }
        if(i + 1 < count) {
            FatResult r = next_cluster(v, *ch, c, &c);
            if(r != FatResultOk) return r;
        }
    }
    return FatResultOk;
}

FatResult zero_sectors(FatVolume* v, uint32_t lba, uint32_t count) {
    cache_drop(v, lba, count);
    for(uint32_t s = 0; s < count; s += 8) {
        // The last batch is shortened: 20 sectors go out as 8, 8 and 4.
        FatResult r = dev_write(v, kZeros, lba + s, count - s < 8 ? count - s : 8);
        if(r != FatResultOk) return r;
    }
    return FatResultOk;
}

FatResult count_free(FatVolume* v) {
    uint32_t n = 0;
    FatResult r = FatResultOk;
    if(v->type == FatTypeExfat) {
        uint32_t bytes = (v->cluster_count + 7) / 8;
        for(uint32_t i = 0; i < bytes; i++) {
            uint8_t* s = cache_get(v, v->bitmap_start + i / kSector, &r);
            if(!s) return r;
            uint8_t b = s[i % kSector];
            // Bits past the last cluster are set so they do not count as free. With 13 clusters
            // the second byte has 5 real bits, and 0xE0 covers the other three.
            if(i == bytes - 1 && v->cluster_count % 8) b |= uint8_t(0xFF << (v->cluster_count % 8));
            n += 8 - __builtin_popcount(b);
        }
    } else {
        for(uint32_t c = 2; c < v->cluster_count + 2; c++) {
            uint32_t value;
            r = fat_get(v, c, &value);
            if(r != FatResultOk) return r;
            if(value == 0) n++;
        }
    }
    v->free_count = n;
    v->free_known = true;
    return FatResultOk;
}

// An object is usable while it is open, still attached, and carries the volume's current
// generation.
FatResult object_check(const Object* o) {
    if(!o || !o->open || !o->volume || o->generation != o->volume->generation) return FatResultInvalidObject;
    return FatResultOk;
}

bool object_busy(FatVolume* v, uint32_t key_dir, uint32_t key_index, const Object* except) {
    for(Object* o = v->objects; o; o = o->next)
        if(o != except && o->key_dir == key_dir && o->key_index == key_index) return true;
    return false;
}

// Objects with the same key pair may share it as long as none of them is a writer; a writer needs
// it alone. The check comes before o is changed, so a refusal leaves o untouched.
FatResult object_attach(Object* o, FatVolume* v, uint32_t key_dir, uint32_t key_index, bool writer) {
    for(Object* p = v->objects; p; p = p->next)
        if(p->key_dir == key_dir && p->key_index == key_index && (writer || p->writer)) return FatResultLocked;
    o->volume = v;
    o->generation = v->generation;
    o->key_dir = key_dir;
    o->key_index = key_index;
    o->writer = writer;
    o->prev = nullptr;
    o->next = v->objects;
    if(v->objects) v->objects->prev = o;
    v->objects = o;
    o->open = true;
    return FatResultOk;
}

void object_detach(Object* o) {
    // After volume_invalidate the volume pointer is null, so the list is not touched and only the
    // object's own fields are cleared.
    if(o->volume && o->generation == o->volume->generation) {
        if(o->prev)
            o->prev->next = o->next;
        else
            o->volume->objects = o->next;
        if(o->next) o->next->prev = o->prev;
    }
    o->next = o->prev = nullptr;
    o->volume = nullptr;
    o->open = false;
}

// Without a clock the preset date stands. Out-of-range fields are corrected so that dos_time can
// pack them: its seven year bits reach from 1980 to 2107.
void current_time(FatDateTime* t) {
    *t = FatDateTime{2024, 1, 1, 0, 0, 0};
    if(g_clock) g_clock(g_clock_context, t);
    if(t->year < 1980) t->year = 1980;
    if(t->year > 2107) t->year = 2107;
    if(t->month < 1 || t->month > 12) t->month = 1;
    if(t->day < 1 || t->day > 31) t->day = 1;
    if(t->hour > 23) t->hour = 0;
    if(t->minute > 59) t->minute = 0;
    if(t->second > 59) t->second = 0;
}

// 2024-01-01 00:00:00 packs to 0x58210000. Seconds are halved to fit five bits, so 37 comes back
// as 36.
uint32_t dos_time(const FatDateTime& t) {
    return (uint32_t(t.year - 1980) << 25) | (uint32_t(t.month) << 21) | (uint32_t(t.day) << 16) |
        (uint32_t(t.hour) << 11) | (uint32_t(t.minute) << 5) | (t.second / 2u);
}

// Unpacks without range checks, so values from disk can be odd, such as month 0 or second 62.
void from_dos_time(uint32_t ts, FatDateTime* t) {
    t->year = uint16_t(1980 + (ts >> 25));
    t->month = uint8_t((ts >> 21) & 15);
    t->day = uint8_t((ts >> 16) & 31);
    t->hour = uint8_t((ts >> 11) & 31);
    t->minute = uint8_t((ts >> 5) & 63);
    t->second = uint8_t((ts & 31) * 2);
}

// Every volume object on the device, for repartitioning.
void invalidate_device(const FatBlockDevice* device) {
    for(FatVolume* v = g_volumes; v; v = v->next_volume)
        if(same_device(v->device, *device)) volume_invalidate(v);
}

} // namespace fat

using namespace fat;

// A null callback returns current_time to its preset date. The context is kept as a bare pointer
// and must stay usable while the callback is set.
extern "C" void fat_set_clock(FatClockCallback callback, void* context) {
    g_clock = callback;
    g_clock_context = context;
}

// Returns an unmounted volume, or null for bad arguments or lack of memory. The device struct is
// copied, but its context must outlive the volume. status and sync may be null; they are tested
// before use.
extern "C" FatVolume* fat_volume_alloc(const FatBlockDevice* device, uint8_t partition) {
    if(!device || !device->read || !device->write || !device->sector_count || partition > 4) return nullptr;
    FatVolume* v = static_cast<FatVolume*>(malloc(sizeof(FatVolume)));
    if(!v) return nullptr;
    memset(v, 0, sizeof(*v));
    v->cache_memory = static_cast<uint8_t*>(malloc(kCacheSlots * kSector));
    if(!v->cache_memory) {
        free(v);
        return nullptr;
    }
    for(int i = 0; i < kCacheSlots; i++) v->cache[i].data = v->cache_memory + i * kSector;
    v->device = *device;
    v->partition = partition;
    v->next_volume = g_volumes;
    g_volumes = v;
    return v;
}

// Cached changes are dropped, not written, so unmount first to keep them. Objects are detached
// before the memory goes, so closing one later does not reach the freed volume.
extern "C" void fat_volume_free(FatVolume* v) {
    if(!v) return;
    volume_invalidate(v);
    for(FatVolume** p = &g_volumes; *p; p = &(*p)->next_volume) {
        if(*p == v) {
            *p = v->next_volume;
            break;
        }
    }
    free(v->cache_memory);
    free(v);
}

extern "C" FatResult fat_mount(FatVolume* v) {
    if(!v) return FatResultInvalidParameter;
    // Pending sectors are written first because volume_invalidate empties the cache.
    if(v->mounted) cache_flush(v);
    volume_invalidate(v);
    v->registered = true;
    return do_mount(v);
}

extern "C" FatResult fat_unmount(FatVolume* v) {
    if(!v) return FatResultInvalidParameter;
    FatResult r = v->mounted ? volume_commit(v) : FatResultOk;
    volume_invalidate(v);
    v->registered = false;
    // A device that is no longer ready still counts as unmounted. Other commit errors are
    // returned, but the volume is released in either case.
    return r == FatResultOk || r == FatResultNotReady ? FatResultOk : r;
}

extern "C" bool fat_is_mounted(const FatVolume* v) {
    return v && v->registered && v->mounted;
}

extern "C" FatResult fat_getfree(FatVolume* v, FatVolumeInfo* info) {
    FatResult r = volume_ready(v);
    if(r != FatResultOk) return r;
    if(!v->free_known) {
        r = count_free(v);
        if(r != FatResultOk) return r;
        // Lets the next commit store the fresh count in FSInfo, where the volume has one, and save
        // a later mount the full scan.
        v->fsinfo_dirty = true;
    }
    if(info) {
        info->type = v->type;
        info->cluster_count = v->cluster_count;
        info->free_clusters = v->free_count;
        info->sectors_per_cluster = v->spc;
        info->sector_size = kSector;
        info->volume_sectors = v->sectors;
        info->serial = v->serial;
    }
    return FatResultOk;
}
