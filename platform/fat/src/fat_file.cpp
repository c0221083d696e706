// Files: open modes, reading, writing, seeking, cutting and syncing.
#include "fat_internal.h"

#include <stdlib.h>

namespace fat {
namespace {

bool is_exfat(const FatFile* f) {
    return f->obj.volume->type == FatTypeExfat;
}

uint64_t cluster_bytes(const FatFile* f) {
    return f->obj.volume->cluster_bytes;
}

// The dirty flag is cleared only after the device write succeeds, so a failed flush keeps the
// bytes in the buffer and a later call tries again. The volume cache drops its copy of the sector
// first, because this write goes to the device directly.
FatResult flush_buffer(FatFile* f) {
    if(!f->buffer_dirty) return FatResultOk;
    FatVolume* v = f->obj.volume;
    cache_drop(v, f->buffer_sector, 1);
    FatResult r = dev_write(v, f->buffer, f->buffer_sector, 1);
    if(r == FatResultOk) f->buffer_dirty = false;
    return r;
}

// Brings the sector at file offset `at` (sector aligned) into the buffer; bytes past the valid
// length read as zero.
FatResult load_buffer(FatFile* f, uint32_t lba, uint64_t at) {
    // Sector 0 in buffer_sector means the buffer holds nothing, so a match on it does not count as
    // a hit.
    if(f->buffer_sector == lba && lba) return FatResultOk;
    FatResult r = flush_buffer(f);
    if(r != FatResultOk) return r;
    // The buffer is marked empty before it is refilled. If dev_read fails halfway, the next call
    // then reads again and does not take the damaged bytes for the old sector.
    f->buffer_sector = 0;
    if(at >= f->valid) {
        memset(f->buffer, 0, kSector);
    } else {
        r = dev_read(f->obj.volume, f->buffer, lba, 1);
        if(r != FatResultOk) return r;
        // Bytes past the valid length are whatever the device held before. With 512-byte sectors,
        // at = 1024 and valid = 1100, bytes 0 to 75 are kept and 76 to 511 are cleared.
        if(f->valid - at < kSector) memset(f->buffer + (f->valid - at), 0, size_t(kSector - (f->valid - at)));
    }
    f->buffer_sector = lba;
    return FatResultOk;
}

// Finds the cluster holding the index-th part of the file, counted from 0. A contiguous chain
// needs only an addition. Otherwise the walk resumes from the place the last call reached, so
// sequential access costs one step per cluster, while going back restarts at the first cluster.
// Running off the end of the chain is an internal error, so callers must reserve clusters before
// asking for them.
FatResult cluster_for(FatFile* f, uint32_t index, uint32_t* out) {
    FatVolume* v = f->obj.volume;
    if(!f->chain.first) return FatResultInternal;
    if(f->chain.contiguous) {
        if(index >= f->chain.count) return FatResultInternal;
        *out = f->chain.first + index;
        return FatResultOk;
    }
    if(!f->walk_cluster || index < f->walk_index) {
        f->walk_index = 0;
        f->walk_cluster = f->chain.first;
    }
    while(f->walk_index < index) {
        uint32_t next;
        FatResult r = next_cluster(v, f->chain, f->walk_cluster, &next);
        if(r != FatResultOk) return r;
        if(next == kChainEnd) return FatResultInternal;
        f->walk_cluster = next;
        f->walk_index++;
    }
    *out = f->walk_cluster;
    return FatResultOk;
}

// Sectors that follow each other on the device from file offset pos (sector aligned), at most max.
FatResult run_at(FatFile* f, uint64_t pos, uint32_t max, uint32_t* lba, uint32_t* count) {
    FatVolume* v = f->obj.volume;
    uint32_t index = uint32_t(pos / cluster_bytes(f));
    uint32_t c;
    FatResult r = cluster_for(f, index, &c);
    if(r != FatResultOk) return r;
    uint32_t in = uint32_t(pos % cluster_bytes(f)) / kSector;
    *lba = cluster_sector(v, c) + in;
    uint32_t n = v->spc - in;
    while(n < max) {
        uint32_t next;
        if(index + 1 >= f->chain.count && f->chain.count_known) break;
        r = cluster_for(f, index + 1, &next);
        // A failure here just ends the run, because the sectors found so far are good. If the next
        // cluster is really needed, the caller's following call starts there and gets the error
        // itself.
        if(r != FatResultOk || next != c + 1) break;
        index++;
        c = next;
        n += v->spc;
    }
    *count = n < max ? n : max;
    return FatResultOk;
}

// Allocates clusters so that the file holds `bytes`; false in *full when the volume ran out.
FatResult reserve(FatFile* f, uint64_t bytes, uint64_t* room) {
    FatVolume* v = f->obj.volume;
    FatResult r = chain_count(v, &f->chain);
    if(r != FatResultOk) return r;
    uint64_t need = (bytes + cluster_bytes(f) - 1) / cluster_bytes(f);
    if(need > f->chain.count) {
        bool was_empty = f->chain.first == 0;
        uint32_t added;
        r = chain_grow(v, &f->chain, uint32_t(need - f->chain.count), &added);
        if(r != FatResultOk) return r;
        // The first cluster is stored in the folder entry, so the entry has to be written at the
        // next sync even if no data follows.
        if(was_empty && f->chain.first) f->modified = true;
    }
    *room = uint64_t(f->chain.count) * cluster_bytes(f);
    return FatResultOk;
}

// Writes zeros over [valid, to) so that those bytes read as zero after the file grows.
FatResult zero_fill(FatFile* f, uint64_t to) {
    FatVolume* v = f->obj.volume;
    while(f->valid < to) {
        uint64_t at = f->valid;
        uint32_t off = uint32_t(at % kSector);
        if(off || to - at < kSector) {
            uint32_t lba, n;
            FatResult r = run_at(f, at - off, 1, &lba, &n);
            // The sector is loaded while valid still has its old value, so the real data before
            // the gap is kept and the rest is cleared.
            if(r == FatResultOk) r = load_buffer(f, lba, at - off);
            if(r != FatResultOk) return r;
            uint32_t chunk = uint32_t(to - at < kSector - off ? to - at : kSector - off);
            memset(f->buffer + off, 0, chunk);
            f->buffer_dirty = true;
            f->valid += chunk;
            continue;
        }
        uint64_t whole = (to - at) / kSector;
        uint32_t lba, n;
        FatResult r = run_at(f, at, whole > 0x10000 ? 0x10000 : uint32_t(whole), &lba, &n);
        if(r != FatResultOk) return r;
        // A buffered sector inside the run is about to be replaced on the device. Were it kept
        // dirty, a later flush would put its old bytes over the new ones. The second test
        // subtracts only after the first has ruled out wrapping below zero.
        if(f->buffer_sector >= lba && f->buffer_sector - lba < n) f->buffer_sector = 0, f->buffer_dirty = false;
        r = zero_sectors(v, lba, n);
        if(r != FatResultOk) return r;
        f->valid += uint64_t(n) * kSector;
    }
    return FatResultOk;
}

// A read of `left` bytes from a sector boundary that runs to the end of the file's data, with at
// least the rest of that last sector free in the caller's buffer (room bytes).
bool tail_fits(const FatFile* f, uint64_t left, uint64_t room) {
    // With 512-byte sectors, 1300 bytes left need 1536 bytes of room, as the device delivers whole
    // sectors. Size and valid must be equal, otherwise part of the tail has to read as zeros
    // without coming from the device.
    return left == f->size - f->position && f->valid == f->size && room >= (left + kSector - 1) / kSector * kSector;
}

FatResult check_file(const FatFile* f) {
    if(!f) return FatResultInvalidParameter;
    return object_check(&f->obj);
}

} // namespace
} // namespace fat

using namespace fat;

extern "C" FatFile* fat_file_alloc(void) {
    FatFile* f = static_cast<FatFile*>(malloc(sizeof(FatFile)));
    // fat_open refuses an object whose open flag is set, so a new one must start zeroed.
    if(f) memset(f, 0, sizeof(*f));
    return f;
}

extern "C" void fat_file_free(FatFile* f) {
    if(!f) return;
    // The result of this close is lost here. A caller that needs to know whether its last writes
    // reached the device must call fat_close itself first.
    if(f->obj.open) fat_close(f);
    free(f);
}

extern "C" FatResult fat_open(FatFile* f, FatVolume* v, const char* path, uint8_t mode) {
    if(!f || !path) return FatResultInvalidParameter;
    if(f->obj.open) return FatResultInvalidObject;
    uint8_t create = mode & (FatModeCreateNew | FatModeCreateAlways | FatModeOpenAlways | FatModeAppend);
    if(!(mode & (FatModeRead | FatModeWrite)) || (mode & ~0x3F)) return FatResultInvalidParameter;
    // CreateNew and CreateAlways each exclude the other creation flags, while OpenAlways and
    // Append may be combined.
    if(((create & FatModeCreateNew) && (create & ~FatModeCreateNew)) ||
       ((create & FatModeCreateAlways) && (create & ~FatModeCreateAlways)))
        return FatResultInvalidParameter;
    // Creating or cutting is writing.
    if(create && !(mode & FatModeWrite)) return FatResultDenied;
    FatResult r = volume_ready(v);
    if(r != FatResultOk) return r;
    // From here on no path returns early, so the single free at the end covers them all. What the
    // open file needs is copied out of the lookup before that.
    Lookup* l = static_cast<Lookup*>(malloc(sizeof(Lookup)));
    if(!l) return FatResultNoMemory;
    bool writer = mode & FatModeWrite;
    bool changed = false;
    r = lookup(v, path, l);
    if(r == FatResultOk) {
        if(create & FatModeCreateNew)
            r = FatResultExist;
        else if(l->is_root || (l->entry.attr & FatAttrDirectory))
            r = FatResultDenied;
        else if(writer && (l->entry.attr & FatAttrReadOnly))
            r = FatResultDenied;
        // The object is attached before anything is cut, so a refused attach leaves the existing
        // contents untouched.
        if(r == FatResultOk) r = object_attach(&f->obj, v, l->parent.chain.first, l->entry.primary.index, writer);
        if(r == FatResultOk && (create & FatModeCreateAlways) && (l->entry.size || l->entry.chain.first)) {
            // The entry forgets the clusters before they are freed.
            Chain old = l->entry.chain;
            Chain none{};
            none.contiguous = v->type == FatTypeExfat;
            FatDateTime now;
            current_time(&now);
            r = entry_update(v, l->parent, l->entry, uint8_t(l->entry.attr | FatAttrArchive), none, 0, 0,
                             dos_time(now));
            // The changed entry must be on the device before the clusters are released. In the
            // other order, a power loss between the two could leave an entry pointing at clusters
            // that are already free.
            if(r == FatResultOk && old.first) r = cache_flush(v);
            if(r == FatResultOk && old.first) r = chain_cut(v, &old, 0);
            l->entry.chain = none;
            l->entry.size = l->entry.valid_size = 0;
            changed = true;
            if(r != FatResultOk) object_detach(&f->obj);
        }
    } else if(r == FatResultNoFile && create) {
        Chain none{};
        none.contiguous = v->type == FatTypeExfat;
        none.count_known = true;
        r = dir_create(v, &l->parent, l->last, l->last_len, FatAttrArchive, none, 0, 0, &l->entry);
        if(r == FatResultOk) r = object_attach(&f->obj, v, l->parent.chain.first, l->entry.primary.index, writer);
        changed = true;
    }
    if(r == FatResultOk) {
        f->mode = mode;
        f->attr = l->entry.attr;
        f->modified = false;
        f->entry = l->entry;
        f->parent = l->parent;
        f->chain = l->entry.chain;
        // On the FAT types the chain is followed link by link, so it must not be taken for
        // contiguous, or cluster_for would compute clusters by adding.
        if(v->type != FatTypeExfat) f->chain.contiguous = false;
        if(!f->chain.first) {
            f->chain = Chain{};
            f->chain.contiguous = v->type == FatTypeExfat;
            f->chain.count_known = true;
        }
        f->size = l->entry.size;
        f->valid = v->type == FatTypeExfat ? l->entry.valid_size : l->entry.size;
        // Valid must not exceed size: the read path and tail_fits compare and subtract on that
        // basis.
        if(f->valid > f->size) f->valid = f->size;
        // Append only sets the starting position. A seek afterwards moves later writes elsewhere
        // in the file.
        f->position = (mode & FatModeAppend) ? f->size : 0;
        f->walk_index = 0;
        f->walk_cluster = 0;
        f->buffer_sector = 0;
        f->buffer_dirty = false;
    }
    if(changed) {
        FatResult c = volume_commit(v);
        // An earlier error is kept in preference to the commit's own. If only the commit fails,
        // the object is detached again so that a failed open leaves nothing attached.
        if(r == FatResultOk && c != FatResultOk) {
            object_detach(&f->obj);
            r = c;
        }
    }
    free(l);
    return r;
}

// The buffer must really hold count bytes, even when the file ends sooner: the last sector may be
// read whole, and the space after the returned bytes is then overwritten with zeros. On an error,
// *done and the position cover the pieces that were finished before it.
extern "C" FatResult fat_read(FatFile* f, void* buffer, uint32_t count, uint32_t* done) {
    if(done) *done = 0;
    FatResult r = check_file(f);
    if(r != FatResultOk) return r;
    if(!(f->mode & FatModeRead)) return FatResultDenied;
    if(!buffer && count) return FatResultInvalidParameter;
    FatVolume* v = f->obj.volume;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t left = f->position < f->size ? f->size - f->position : 0;
    if(left > count) left = count;
    uint32_t total = 0;
    while(left) {
        uint64_t pos = f->position;
        uint32_t off = uint32_t(pos % kSector);
        uint32_t chunk;
        if(pos >= f->valid) {
            uint64_t z = f->size - pos < left ? f->size - pos : left;
            chunk = uint32_t(z);
            memset(out, 0, chunk);
        } else if(off == 0 && ((left >= kSector && f->valid - pos >= kSector) || tail_fits(f, left, count - total))) {
            // Whole sectors straight into the caller's buffer, and the file's last part sector too
            // when the buffer has room for all of it (its bytes past the end are cleared).
            uint64_t whole = (left + kSector - 1) / kSector;
            if(!tail_fits(f, left, count - total)) {
                whole = left / kSector;
                // Direct reads stop at the last whole sector of valid data. The sector where valid
                // data ends goes through load_buffer, which clears its remainder.
                uint64_t valid_whole = (f->valid - pos) / kSector;
                if(whole > valid_whole) whole = valid_whole;
            }
            uint32_t lba, n;
            r = run_at(f, pos, whole > 0x10000 ? 0x10000 : uint32_t(whole), &lba, &n);
            if(r != FatResultOk) break;
            // The device copy of a dirty buffered sector is out of date, so it is written before
            // the run is read around the buffer.
            if(f->buffer_dirty && f->buffer_sector >= lba && f->buffer_sector - lba < n) {
                r = flush_buffer(f);
                if(r != FatResultOk) break;
            }
            r = dev_read(v, out, lba, n);
            if(r != FatResultOk) break;
            chunk = n * kSector;
            if(chunk > left) {
                memset(out + left, 0, size_t(chunk - left));
                chunk = uint32_t(left);
            }
        } else {
            uint32_t lba, n;
            r = run_at(f, pos - off, 1, &lba, &n);
            if(r == FatResultOk) r = load_buffer(f, lba, pos - off);
            if(r != FatResultOk) break;
            chunk = kSector - off;
            if(chunk > left) chunk = uint32_t(left);
            memcpy(out, f->buffer + off, chunk);
        }
        out += chunk;
        total += chunk;
        left -= chunk;
        f->position += chunk;
    }
    if(done) *done = total;
    return r;
}

// A full volume or the FAT size limit shortens the write and still returns Ok, so callers must
// compare *done with count. Clusters are reserved for the whole write up front, which lets the
// loop look up each run without allocating.
extern "C" FatResult fat_write(FatFile* f, const void* buffer, uint32_t count, uint32_t* done) {
    if(done) *done = 0;
    FatResult r = check_file(f);
    if(r != FatResultOk) return r;
    if(!(f->mode & FatModeWrite)) return FatResultDenied;
    if(!buffer && count) return FatResultInvalidParameter;
    FatVolume* v = f->obj.volume;
    uint64_t left = count;
    if(!is_exfat(f) && f->position + left > kFat32MaxSize) left = kFat32MaxSize - f->position;
    if(!left) return FatResultOk;
    uint64_t room;
    r = reserve(f, f->position + left, &room);
    if(r != FatResultOk) return r;
    if(room <= f->position) return FatResultOk; // full
    if(f->position + left > room) left = room - f->position;
    // On exFAT a seek can leave the position past the valid data. The gap is zeroed first, because
    // moving valid over it would expose old device contents as file data.
    if(f->valid < f->position) {
        r = zero_fill(f, f->position);
        if(r != FatResultOk) return r;
    }
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint32_t total = 0;
    while(left) {
        uint64_t pos = f->position;
        uint32_t off = uint32_t(pos % kSector);
        uint32_t chunk;
        if(off == 0 && left >= kSector) {
            uint64_t whole = left / kSector;
            uint32_t lba, n;
            r = run_at(f, pos, whole > 0x10000 ? 0x10000 : uint32_t(whole), &lba, &n);
            if(r != FatResultOk) break;
            if(f->buffer_sector >= lba && f->buffer_sector - lba < n) f->buffer_sector = 0, f->buffer_dirty = false;
            cache_drop(v, lba, n);
            r = dev_write(v, in, lba, n);
            if(r != FatResultOk) break;
            chunk = n * kSector;
        } else {
            uint32_t lba, n;
            r = run_at(f, pos - off, 1, &lba, &n);
            // A partial write keeps the rest of the sector, so the sector is loaded before the new
            // bytes are copied in. It stays in memory until another sector is loaded or the file
            // is synced or cut.
            if(r == FatResultOk) r = load_buffer(f, lba, pos - off);
            if(r != FatResultOk) break;
            chunk = kSector - off;
            if(chunk > left) chunk = uint32_t(left);
            memcpy(f->buffer + off, in, chunk);
            f->buffer_dirty = true;
        }
        in += chunk;
        total += chunk;
        left -= chunk;
        f->position += chunk;
        if(f->position > f->valid) f->valid = f->position;
        if(f->position > f->size) f->size = f->position;
        f->modified = true;
    }
    if(done) *done = total;
    return r;
}

extern "C" FatResult fat_seek(FatFile* f, uint64_t position) {
    FatResult r = check_file(f);
    if(r != FatResultOk) return r;
    if(position > f->size) {
        if(!(f->mode & FatModeWrite)) {
            // A file opened without write access cannot grow, so the position stops at its end.
            position = f->size;
        } else {
            if(!is_exfat(f) && position > kFat32MaxSize) position = kFat32MaxSize;
            uint64_t room;
            r = reserve(f, position, &room);
            if(r != FatResultOk) return r;
            if(position > room) position = room; // full: as far as it goes
            // Tested again because the limits above may have brought the position back down to the
            // present size. On exFAT only size moves here: valid stays behind, and reads in
            // between return zeros without touching the device.
            if(position > f->size) {
                if(!is_exfat(f)) {
                    // FAT has no valid length: the gap must hold zeros on the card.
                    r = zero_fill(f, position);
                    if(r != FatResultOk) return r;
                }
                f->size = position;
                f->modified = true;
            }
        }
    }
    f->position = position;
    return FatResultOk;
}

extern "C" uint64_t fat_tell(const FatFile* f) {
    return f ? f->position : 0;
}

extern "C" uint64_t fat_size(const FatFile* f) {
    return f ? f->size : 0;
}

extern "C" FatResult fat_truncate(FatFile* f) {
    FatResult r = check_file(f);
    if(r != FatResultOk) return r;
    if(!(f->mode & FatModeWrite)) return FatResultDenied;
    if(f->position >= f->size) return FatResultOk;
    r = flush_buffer(f);
    if(r != FatResultOk) return r;
    // The buffered sector may be freed or hold bytes past the new end. Loading it again clears
    // whatever lies beyond the new valid length.
    f->buffer_sector = 0;
    FatVolume* v = f->obj.volume;
    // Rounded up, so a partly used cluster stays. With 4096-byte clusters, position 8192 keeps 2
    // and 8193 keeps 3.
    uint32_t keep = uint32_t((f->position + cluster_bytes(f) - 1) / cluster_bytes(f));
    // The entry lets go of the clusters before they are freed and can be taken by another file.
    Chain kept = f->chain;
    if(keep == 0) kept.first = 0;
    uint64_t valid = f->valid < f->position ? f->valid : f->position;
    FatDateTime now;
    current_time(&now);
    f->attr |= FatAttrArchive;
    r = entry_update(v, f->parent, f->entry, f->attr, kept, f->position, valid, dos_time(now));
    if(r == FatResultOk) r = cache_flush(v);
    if(r == FatResultOk) r = chain_cut(v, &f->chain, keep);
    if(r != FatResultOk) return r;
    if(!is_exfat(f)) f->chain.contiguous = false;
    // The remembered cluster may be among those just freed, so the next lookup walks from the
    // start.
    f->walk_cluster = 0;
    f->walk_index = 0;
    f->size = f->position;
    f->valid = valid;
    f->modified = true;
    return volume_commit(v);
}

// Data goes out before the entry, so the entry does not announce a length whose last bytes are
// still in memory. The modified flag survives a failed update, and the next sync tries again.
extern "C" FatResult fat_sync(FatFile* f) {
    FatResult r = check_file(f);
    if(r != FatResultOk) return r;
    if(!(f->mode & FatModeWrite)) return FatResultOk;
    FatVolume* v = f->obj.volume;
    r = flush_buffer(f);
    if(r != FatResultOk) return r;
    if(f->modified) {
        FatDateTime now;
        current_time(&now);
        f->attr |= FatAttrArchive;
        r = entry_update(v, f->parent, f->entry, f->attr, f->chain, f->size, f->valid, dos_time(now));
        if(r != FatResultOk) return r;
        f->modified = false;
    }
    return volume_commit(v);
}

extern "C" FatResult fat_close(FatFile* f) {
    if(!f) return FatResultInvalidParameter;
    FatResult r = check_file(f);
    if(r == FatResultOk) r = fat_sync(f);
    // The object is detached even when the sync failed, so the file is closed whatever the result
    // says, and an error means that changes may be lost.
    if(f->obj.open) object_detach(&f->obj);
    return r;
}
