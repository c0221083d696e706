// Folders: walking entries, long and short names, entry sets, lookups and the path operations.
#include "fat_internal.h"

#include <stdlib.h>

namespace fat {
namespace {

// Walks and edits the 32-byte folder entries of FAT and exFAT volumes. A DirRef names a folder and
// a Cursor a place in it; dir_next turns the raw entries at the Cursor into an Entry and leaves
// the name in the shared buffer v->name. lookup runs find_in_dir over the path components, and its
// result feeds dir_create, entry_update and dir_remove, which write through the sector cache.
// Creating and removing also keep the folder index in step. The path calls begin with
// volume_ready, calls on an open folder with object_check, and those that change the volume end
// with volume_commit.
constexpr uint8_t kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
// Counted in entries of 32 bytes, so a FAT folder ends at 2 MiB. cursor_next stops there and
// alloc_slots refuses to grow past it.
constexpr uint32_t kFatDirMaxEntries = 65536;
constexpr uint64_t kExfatDirMaxBytes = 256ull << 20;

// Returns a pointer into the cached sector, so a caller that changes the entry must also call
// cache_dirty. On null the reason is in *r.
uint8_t* entry_at(FatVolume* v, const Cursor& c, FatResult* r) {
    uint8_t* s = cache_get(v, c.sector, r);
    return s ? s + (c.index % kEntriesPerSector) * 32 : nullptr;
}

// Rotates the 8-bit sum right by one, then adds the next byte: a sum of 0x01 becomes 0x80 before
// the addition. Each long-name entry carries this value, which ties it to its short entry.
uint8_t sfn_checksum(const uint8_t* sfn) {
    uint8_t sum = 0;
    for(int i = 0; i < 11; i++) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

// The same rotate-and-add on 16 bits: 0x0001 turns into 0x8000 before b is added. The caller
// leaves out bytes 2 and 3 of the set, where the result itself is stored.
uint16_t set_checksum_step(uint16_t sum, uint8_t b) {
    return uint16_t(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
}

// Rebuilds the parent from the copy that dir_of_entry stored. The copy is one level deep: the
// result does not know its own parent, which is enough to find and update the folder's entry
// there.
DirRef parent_of(const DirRef& d) {
    DirRef p{};
    p.chain = d.parent_chain;
    p.size = d.parent_size;
    p.fixed_root = d.parent_fixed;
    p.is_root = d.parent_root;
    return p;
}

void decode_sfn(const uint8_t* p, uint16_t* out, uint16_t* len) {
    uint16_t n = 0;
    int base_end = 8, ext_end = 11;
    while(base_end > 0 && p[base_end - 1] == ' ') base_end--;
    while(ext_end > 8 && p[ext_end - 1] == ' ') ext_end--;
    for(int i = 0; i < base_end; i++) {
        // 0xE5 as a first byte marks a deleted entry, so a name that really begins with that
        // character is stored with 0x05.
        uint8_t c = (i == 0 && p[0] == 0x05) ? 0xE5 : p[i];
        if((p[12] & 0x08) && c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
        out[n++] = cp437_to_unicode(c);
    }
    // The dot is not stored; it is added only when an extension remains after trimming the spaces.
    if(ext_end > 8) {
        out[n++] = '.';
        for(int i = 8; i < ext_end; i++) {
            uint8_t c = p[i];
            if((p[12] & 0x10) && c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
            out[n++] = cp437_to_unicode(c);
        }
    }
    *len = n;
}

// Reads entries until one file or folder is complete. Long-name parts come before their short
// entry with falling order numbers, so the state below collects them and is dropped as soon as the
// sequence breaks. On success the cursor already stands after the returned entry.
FatResult fat_dir_next(FatVolume* v, const DirRef& d, Cursor* c, Entry* e) {
    int lfn_ord = 0; // order number of the last long-name entry seen, 0 = none pending
    int lfn_count = 0;
    uint8_t lfn_sum = 0;
    uint16_t lfn_len = 0;
    Cursor lfn_start{};
    for(;;) {
        // Sector 0 marks a cursor that ran off the end, so calling again after the last entry
        // keeps answering FatResultNoFile.
        if(c->sector == 0) return FatResultNoFile;
        FatResult r = FatResultOk;
        uint8_t* p = entry_at(v, *c, &r);
        if(!p) return r;
        uint8_t b0 = p[0], attr = p[11];
        // A zero first byte means that this entry and those after it were never used, so the walk
        // ends without reading the rest of the folder.
        if(b0 == 0) return FatResultNoFile;
        if(b0 == 0xE5) {
            // A deleted entry between the parts and the short entry breaks the sequence, so the
            // parts collected so far no longer count.
            lfn_ord = 0;
        } else if((attr & 0x3F) == 0x0F) {
            int ord = b0 & 0x1F;
            bool ok = false;
            // Bit 0x40 marks the part stored first, which has the highest order number and holds
            // the end of the name. It sets the count, the checksum and the longest possible
            // length.
            if(b0 & 0x40) {
                if(ord >= 1 && ord <= 20) {
                    lfn_count = ord;
                    lfn_sum = p[13];
                    lfn_start = *c;
                    lfn_len = uint16_t((ord - 1) * 13 + 13);
                    ok = true;
                }
            } else {
                // A following part must have the next lower order number and the same checksum;
                // otherwise it belongs to another name.
                ok = lfn_ord && ord == lfn_ord - 1 && p[13] == lfn_sum && ord >= 1;
            }
            if(ok) {
                for(int k = 0; k < 13; k++) {
                    uint16_t ch = ld16(p + kLfnOffsets[k]);
                    uint32_t pos = uint32_t(ord - 1) * 13 + k;
                    // The terminator in the first stored part fixes the length. A 14-character
                    // name has two parts: part 2 covers positions 13 to 25, finds the zero at 14,
                    // and the length drops from 26 to 14.
                    if((b0 & 0x40) && ch == 0 && pos < lfn_len) lfn_len = uint16_t(pos);
                    // Part 20 covers positions 247 to 259, beyond the longest name, so the units
                    // past FAT_NAME_MAX are not stored.
                    if(pos <= FAT_NAME_MAX) v->name[pos] = ch;
                }
                lfn_ord = ord;
                if((b0 & 0x40) && (lfn_len == 0 || lfn_len > FAT_NAME_MAX)) lfn_ord = 0;
            } else {
                lfn_ord = 0;
            }
        } else if((attr & 0x08) || b0 == '.') {
            lfn_ord = 0; // label, dot entries
        } else {
            e->primary = *c;
            // The long name counts only if its parts ran down to 1 and the checksum fits this
            // short entry. Otherwise the parts are orphans: the entry is shown under its short
            // name and the set covers just the short entry.
            if(lfn_ord == 1 && sfn_checksum(p) == lfn_sum) {
                e->set_start = lfn_start;
                e->set_count = uint32_t(lfn_count) + 1;
                e->name_len = lfn_len;
            } else {
                e->set_start = *c;
                e->set_count = 1;
                decode_sfn(p, v->name, &e->name_len);
            }
            e->attr = attr;
            e->chain = Chain{};
            e->chain.first = entry_first_cluster(p, v->type);
            e->size = (attr & FatAttrDirectory) ? 0 : ld32(p + 28);
            // FAT records no separate valid length, so the whole size counts as written.
            e->valid_size = e->size;
            // Date in the high half and time in the low half, the layout that dos_time gives and
            // exFAT stores as one 32-bit value.
            e->mtime = (uint32_t(ld16(p + 24)) << 16) | ld16(p + 22);
            e->ctime = (uint32_t(ld16(p + 16)) << 16) | ld16(p + 14);
            memcpy(e->sfn, p, 11);
            r = cursor_next(v, d, c);
            // The end of the folder right after this entry is no error: the entry is returned, and
            // the next call finds sector 0.
            return (r == FatResultOk || r == FatResultNoFile) ? FatResultOk : r;
        }
        r = cursor_next(v, d, c);
        if(r != FatResultOk) return r;
    }
}

// Reads whole entry sets: a File entry, a Stream Extension entry, then the File Name entries. A
// set that does not hold together is passed over. On success the cursor stands after the last
// entry of the set.
FatResult exfat_dir_next(FatVolume* v, const DirRef& d, Cursor* c, Entry* e) {
    for(;;) {
        if(c->sector == 0) return FatResultNoFile;
        FatResult r = FatResultOk;
        uint8_t* p = entry_at(v, *c, &r);
        if(!p) return r;
        if(p[0] == 0) return FatResultNoFile;
        // Skips unused entries and other types. A file needs at least two secondary entries, one
        // for the stream and one for the name.
        if(p[0] != 0x85 || p[1] < 2) {
            r = cursor_next(v, d, c);
            if(r != FatResultOk) return r;
            continue;
        }
        uint32_t secondary = p[1];
        e->set_start = e->primary = *c;
        e->set_count = secondary + 1;
        e->attr = uint8_t(ld16(p + 4));
        e->ctime = ld32(p + 8);
        e->mtime = ld32(p + 12);
        memset(e->sfn, 0, sizeof(e->sfn));
        // A second cursor reads ahead, so that after a broken set the walk can resume right behind
        // the File entry at *c.
        Cursor at = *c;
        uint16_t got = 0, want = 0;
        bool good = true;
        for(uint32_t k = 1; k <= secondary && good; k++) {
            r = cursor_next(v, d, &at);
            if(r == FatResultNoFile) {
                good = false;
                break;
            }
            if(r != FatResultOk) return r;
            p = entry_at(v, at, &r);
            if(!p) return r;
            if(k == 1) {
                if(p[0] != 0xC0) {
                    good = false;
                    break;
                }
                want = p[3];
                e->chain = Chain{};
                e->chain.first = ld32(p + 20);
                e->chain.contiguous = (p[1] & 2) != 0;
                e->valid_size = ld64(p + 8);
                e->size = ld64(p + 24);
                if(e->chain.contiguous) {
                    // A contiguous file has no chain in the FAT, so its length in clusters comes
                    // from the size, rounded up. With 4096-byte clusters, 10000 bytes take 3;
                    // starting at cluster 5, the last is 7.
                    e->chain.count = uint32_t((e->size + v->cluster_bytes - 1) / v->cluster_bytes);
                    e->chain.count_known = true;
                    // An empty file owns no cluster, whatever the start field says.
                    if(e->chain.count == 0) e->chain.first = 0;
                    if(e->chain.first) e->chain.last = e->chain.first + e->chain.count - 1;
                }
                if(want == 0) good = false;
            } else if(p[0] == 0xC1) {
                // Each name entry holds 15 units; the last may be partly used, and the length from
                // the stream entry decides where the name stops.
                for(int i = 0; i < 15 && got < want; i++) v->name[got++] = ld16(p + 2 + 2 * i);
            } else if(!(p[0] & 0x80) || !(p[0] & 0x40)) {
                good = false; // the set ends early
            }
        }
        if(!good || got < want) {
            // A broken set: go on with the entry after its File entry.
            r = cursor_next(v, d, c);
            if(r != FatResultOk) return r;
            continue;
        }
        e->name_len = want;
        *c = at;
        r = cursor_next(v, d, c);
        return (r == FatResultOk || r == FatResultNoFile) ? FatResultOk : r;
    }
}

// Short names a new entry may take, and which of them are in use (FAT).
struct SfnProbe {
    static constexpr int kCandidates = 16;
    uint8_t names[kCandidates][11];
    bool taken[kCandidates];
};

// Looks name up through the folder's index: the first matching set, as a scan would find it.
FatResult find_indexed(FatVolume* v, const DirRef& d, const DirIndex& x, const uint16_t* name, uint16_t len, Entry* e) {
    // The index gives candidates by hash, in no order this code relies on. Different names may
    // share a key, so each candidate is read from the folder and compared in full.
    uint32_t key = name_key(name, len);
    uint32_t pos = 0xFFFFFFFFu, best = 0xFFFFFFFFu, last = 0xFFFFFFFFu;
    for(uint32_t at; (at = index_next_match(x.names, key, &pos)) != 0xFFFFFFFFu;) {
        // A candidate behind the best match cannot win, because a scan would have met the earlier
        // one first.
        if(at >= best) continue;
        Cursor c;
        FatResult r = cursor_seek(v, d, at, &c);
        if(r == FatResultOk) r = dir_next(v, d, &c, e);
        // dir_next may skip ahead to a later entry if the one at this index is not usable, so the
        // start of the set is checked as well as the name.
        if(r == FatResultOk && e->set_start.index == at && names_equal(v->name, e->name_len, name, len))
            best = last = at;
        else if(r != FatResultOk && r != FatResultNoFile)
            return r;
        else
            last = 0xFFFFFFFFu;
    }
    if(best == 0xFFFFFFFFu) return FatResultNoFile;
    // Example: index 40 matches, then 12 turns out to be a collision. By then e and v->name
    // describe the entry at 12, so 40 is read once more.
    if(last != best) { // a later candidate was read after the match: read the match again
        Cursor c;
        FatResult r = cursor_seek(v, d, best, &c);
        if(r == FatResultOk) r = dir_next(v, d, &c, e);
        if(r != FatResultOk) return r == FatResultNoFile ? FatResultInternal : r;
    }
    e->name_key = key;
    return FatResultOk;
}

// The probe through the index: a candidate is taken when an entry holds exactly that short name.
FatResult probe_indexed(FatVolume* v, const DirRef& d, const DirIndex& x, SfnProbe* probe) {
    for(int i = 0; i < SfnProbe::kCandidates; i++) {
        // The search position starts afresh for each candidate; the inner loop ends early once the
        // name is known to be taken.
        uint32_t pos = 0xFFFFFFFFu;
        for(uint32_t at;
            !probe->taken[i] && (at = index_next_match(x.sfns, index_sfn_key(probe->names[i]), &pos)) != 0xFFFFFFFFu;) {
            Cursor c;
            FatResult r = cursor_seek(v, d, at, &c);
            uint8_t* p = r == FatResultOk ? entry_at(v, c, &r) : nullptr;
            // The index said an entry is there, so a missing one means that the index and the
            // folder disagree.
            if(!p) return r == FatResultNoFile ? FatResultInternal : r;
            if(memcmp(p, probe->names[i], 11) == 0) probe->taken[i] = true;
        }
    }
    // Same answer as a full scan that found no match, so dir_create need not know which way was
    // taken.
    return FatResultNoFile;
}

// Finds name in d; probe, when given, collects the short names in use (FAT).
FatResult find_in_dir(FatVolume* v, const DirRef& d, const uint16_t* name, uint16_t len, Entry* e, SfnProbe* probe) {
    // With an index, the folder is not scanned. The fallback below reads it from the start and
    // gives the same results.
    if(const DirIndex* x = index_get(v, d)) {
        if(probe) return probe_indexed(v, d, *x, probe);
        return find_indexed(v, d, *x, name, len, e);
    }
    Cursor c;
    FatResult r = cursor_begin(v, d, &c);
    if(r != FatResultOk) return r;
    for(;;) {
        r = dir_next(v, d, &c, e);
        if(r != FatResultOk) return r;
        // The probe is filled before the name is compared, so an entry that ends the scan is still
        // counted.
        if(probe) {
            for(int i = 0; i < SfnProbe::kCandidates; i++)
                if(memcmp(probe->names[i], e->sfn, 11) == 0) probe->taken[i] = true;
        }
        if(names_equal(v->name, e->name_len, name, len)) {
            e->name_key = name_key(name, len);
            return FatResultOk;
        }
    }
}

// Skips separators first, so a trailing slash does not count as another component and "a/" names
// the same entry as "a".
bool more_components(const char* path) {
    while(*path == '/') path++;
    return *path != 0;
}

// Finds n free entries in a row, growing the folder when needed.
FatResult alloc_slots(FatVolume* v, DirRef* d, uint32_t n, Cursor* out) {
    // The index knows where the first free entry may be; without it the search starts at the top.
    DirIndex* x = index_find(v, *d);
    Cursor c;
    FatResult r = FatResultNoFile;
    // A hint of 0 means that nothing is known, and the search starts at the top.
    if(x && x->free_hint) {
        r = cursor_seek(v, *d, x->free_hint, &c);
        // A full folder: its last entry is in use, so the search starts there and grows the folder
        // instead of reading it all again.
        if(r == FatResultNoFile) r = cursor_seek(v, *d, x->free_hint - 1, &c);
    }
    if(r != FatResultOk) {
        if(x) x->free_hint = 0;
        r = cursor_begin(v, *d, &c);
    }
    if(r != FatResultOk) return r;
    uint32_t run = 0, first_free = 0xFFFFFFFFu;
    Cursor start{};
    for(;;) {
        uint8_t* p = entry_at(v, c, &r);
        if(!p) return r;
        // exFAT entries are in use when bit 7 is set; FAT marks a deleted entry with 0xE5 and a
        // never used one with 0.
        bool free = v->type == FatTypeExfat ? !(p[0] & 0x80) : (p[0] == 0xE5 || p[0] == 0);
        if(free) {
            if(run == 0) start = c;
            // Remembers the first gap even if it is too short. With entry 5 free, 6 used and 7 to
            // 9 free, a request for 3 takes 7 and leaves the hint at 5.
            if(first_free == 0xFFFFFFFFu) first_free = c.index;
            if(++run == n) {
                *out = start;
                // The caller fills the run: when it began at the first free entry, all before its end are used.
                if(x) x->free_hint = start.index == first_free ? start.index + n : first_free;
                return FatResultOk;
            }
        } else {
            // The run must be unbroken because the entries of one set have to follow each other.
            run = 0;
        }
        // Kept because the end of the folder leaves no usable sector in the cursor; after growing,
        // the search resumes at this index plus one. A run begun at the old end carries on into
        // the new cluster.
        uint32_t index = c.index;
        r = cursor_next(v, *d, &c);
        if(r == FatResultOk) continue;
        if(r != FatResultNoFile) return r;
        // Grow by one cluster.
        if(d->fixed_root) return FatResultDenied;
        uint32_t known;
        if(const uint32_t* list = !d->chain.count_known ? index_clusters(v, *d, &known) : nullptr) {
            // The index has the chain: growing need not walk it in the FAT.
            d->chain.count = known;
            d->chain.last = list[known - 1];
            d->chain.count_known = true;
        }
        // The size after growing is checked in advance. With 4096-byte clusters each step adds 128
        // entries, so a FAT folder of 65408 may still grow to 65536, but no further.
        uint64_t entries_after = uint64_t(index + 1) + v->cluster_bytes / 32;
        if(v->type == FatTypeExfat ? entries_after * 32 > kExfatDirMaxBytes : entries_after > kFatDirMaxEntries)
            return FatResultDenied;
        uint32_t added;
        r = chain_grow(v, &d->chain, 1, &added);
        if(r != FatResultOk) return r;
        // No error but no cluster added means that the volume is full.
        if(!added) return FatResultDenied;
        // The seek below takes its clusters from the index when there is one, so the index must
        // hear of the new cluster first.
        index_grown(v, *d, d->chain.last);
        // Old contents of the cluster would otherwise be read as entries; zeros mark them as
        // unused.
        r = zero_clusters(v, d->chain.last, 1, &d->chain);
        if(r != FatResultOk) return r;
        if(v->type == FatTypeExfat) {
            // cursor_next stops at the recorded size of an exFAT folder, so without this the new
            // cluster could not be reached.
            d->size += v->cluster_bytes;
            // The size of a subfolder is also stored in its own entry set in the parent, which has
            // to follow. The root has no such entry.
            if(!d->is_root) {
                DirRef parent = parent_of(*d);
                // entry_update looks at nothing but the primary index of this Entry, so the
                // remaining fields can stay empty.
                Entry self{};
                r = cursor_seek(v, parent, d->self_index, &self.primary);
                if(r != FatResultOk) return r;
                self.set_start = self.primary;
                uint8_t* f = entry_at(v, self.primary, &r);
                if(!f) return r;
                self.set_count = uint32_t(f[1]) + 1;
                r = entry_update(v, parent, self, uint8_t(ld16(f + 4)), d->chain, d->size, d->size, ld32(f + 12));
                if(r != FatResultOk) return r;
            }
        }
        r = cursor_seek(v, *d, index + 1, &c);
        if(r != FatResultOk) return r;
    }
}

// ---- FAT short names -------------------------------------------------------------------------

bool sfn_char(uint16_t ch, uint8_t* out, bool* lower) {
    // Characters outside ASCII are refused here, so the basis gets an underscore in their place
    // and the long name keeps the real text.
    if(ch >= 0x80) return false;
    if(ch >= 'a' && ch <= 'z') {
        *lower = true;
        *out = uint8_t(ch - 32);
        return true;
    }
    // These are allowed in long names but not in short ones.
    if(strchr("+,;=[]", ch)) return false;
    *out = uint8_t(ch);
    return true;
}

// Basis short name of a long name; lossless when it stands for the name exactly (but for case).
void make_basis(const uint16_t* name, uint16_t len, uint8_t* basis, int* base_len, bool* lossless, bool* lower) {
    memset(basis, ' ', 11);
    *lossless = true;
    *lower = false;
    uint16_t i = 0;
    while(i < len && (name[i] == '.' || name[i] == ' ')) i++, *lossless = false;
    int dot = -1;
    for(uint16_t k = i; k < len; k++)
        if(name[k] == '.') dot = k;
    uint16_t base_end = dot >= 0 ? uint16_t(dot) : len;
    int nb = 0;
    for(uint16_t k = i; k < base_end; k++) {
        if(name[k] == ' ' || name[k] == '.') {
            *lossless = false;
            continue;
        }
        uint8_t c;
        if(!sfn_char(name[k], &c, lower)) c = '_', *lossless = false;
        if(nb < 8)
            basis[nb++] = c;
        else
            *lossless = false;
    }
    // A name with nothing usable before its last dot still needs a base, since a short name cannot
    // begin with a space.
    if(nb == 0) basis[nb++] = '_', *lossless = false;
    if(dot >= 0) {
        int ne = 0;
        for(uint16_t k = uint16_t(dot + 1); k < len; k++) {
            if(name[k] == ' ') {
                *lossless = false;
                continue;
            }
            uint8_t c;
            if(!sfn_char(name[k], &c, lower)) c = '_', *lossless = false;
            if(ne < 3)
                basis[8 + ne++] = c;
            else
                *lossless = false;
        }
    }
    *base_len = nb;
}

// Candidate 0 is the basis itself, 1 to 9 add a numbered tail, and the rest mix in a hash of the
// long name. Collecting them beforehand lets one pass over the folder settle which are free.
void make_candidates(const uint16_t* name, uint16_t len, const uint8_t* basis, int nb, SfnProbe* probe) {
    memset(probe, 0, sizeof(*probe));
    memcpy(probe->names[0], basis, 11);
    for(int t = 1; t <= 9; t++) {
        uint8_t* s = probe->names[t];
        memcpy(s, basis, 11);
        // The tail takes two of the eight places, so at most six characters stay: MYFILETA becomes
        // MYFILE~1, while AB becomes AB~1.
        int keep = nb < 6 ? nb : 6;
        memset(s + keep, ' ', 8 - keep);
        s[keep] = '~';
        s[keep + 1] = uint8_t('0' + t);
    }
    uint32_t h = 2166136261u;
    for(uint16_t k = 0; k < len; k++) h = (h ^ name[k]) * 16777619u;
    for(int t = 10; t < SfnProbe::kCandidates; t++) {
        uint8_t* s = probe->names[t];
        memcpy(s, basis, 11);
        // Two characters, four hex digits and "~1" fill the eight places exactly. The hash keeps
        // these names apart where many long names share the same beginning.
        int keep = nb < 2 ? nb : 2;
        memset(s + keep, ' ', 8 - keep);
        // A different shift and constant for each t give six different mixes of the same hash.
        uint32_t x = (h >> ((t - 10) * 3)) ^ uint32_t(t * 0x9E37u);
        for(int k = 0; k < 4; k++) s[keep + k] = "0123456789ABCDEF"[(x >> (12 - 4 * k)) & 15];
        s[keep + 4] = '~';
        s[keep + 5] = '1';
    }
}

// The run must already exist; the cursor steps through it because it may cross a sector or cluster
// border. Running off the end is therefore an inconsistency and not a normal end.
FatResult write_entries(FatVolume* v, const DirRef& d, Cursor c, const uint8_t* data, uint32_t n) {
    for(uint32_t k = 0; k < n; k++) {
        FatResult r = FatResultOk;
        uint8_t* p = entry_at(v, c, &r);
        if(!p) return r;
        memcpy(p, data + 32 * k, 32);
        cache_dirty(v, c.sector);
        if(k + 1 < n) {
            r = cursor_next(v, d, &c);
            if(r != FatResultOk) return r == FatResultNoFile ? FatResultInternal : r;
        }
    }
    return FatResultOk;
}

// Points the ".." entry of a moved folder to its new parent. It is the second entry of the first
// cluster, at byte 32; if it is not there, nothing is changed.
FatResult set_dotdot(FatVolume* v, uint32_t dir_first, uint32_t parent_first) {
    FatResult r = FatResultOk;
    uint32_t sector = cluster_sector(v, dir_first);
    uint8_t* s = cache_get(v, sector, &r);
    if(!s) return r;
    if(s[32] != '.' || s[33] != '.') return FatResultOk;
    // FAT32 writes a root parent as cluster 0 and not as its real cluster number.
    if(v->type == FatTypeFat32 && parent_first == v->root_cluster) parent_first = 0;
    st16(s + 32 + 20, uint16_t(parent_first >> 16));
    st16(s + 32 + 26, uint16_t(parent_first));
    cache_dirty(v, sector);
    return FatResultOk;
}

// Whether `inner` lies strictly below `outer` (both paths; components compared as lookups do).
bool path_inside(const char* outer, const char* inner) {
    uint16_t a[FAT_NAME_MAX + 1], b[FAT_NAME_MAX + 1];
    uint16_t al, bl;
    FatResult r1 = FatResultOk, r2 = FatResultOk;
    for(;;) {
        bool ha = next_component(&outer, a, &al, &r1);
        bool hb = next_component(&inner, b, &bl, &r2);
        // When outer runs out first, inner is below it if it still has a component: "/a" contains
        // "/A/b" but not "/a" itself.
        if(!ha) return hb;
        if(!hb || r1 != FatResultOk || r2 != FatResultOk || !names_equal(a, al, b, bl)) return false;
    }
}

// A missing label is not an error: the result is FatResultOk with *found false. On exFAT the
// unused label entry (0x03) is a hit too, so that fat_setlabel can use it again.
FatResult label_entry(FatVolume* v, Cursor* out, bool* found) {
    DirRef root;
    dir_of_root(v, &root);
    Cursor c;
    FatResult r = cursor_begin(v, root, &c);
    if(r != FatResultOk) return r;
    *found = false;
    for(;;) {
        uint8_t* p = entry_at(v, c, &r);
        if(!p) return r;
        if(p[0] == 0) return FatResultOk;
        // On FAT the volume bit must be set and the directory bit clear; long-name parts also
        // carry the volume bit and are ruled out by their full attribute value.
        bool hit = v->type == FatTypeExfat ? (p[0] == 0x83 || p[0] == 0x03)
                                           : (p[0] != 0xE5 && (p[11] & 0x3F) != 0x0F && (p[11] & 0x18) == 0x08);
        if(hit) {
            *out = c;
            *found = true;
            return FatResultOk;
        }
        r = cursor_next(v, root, &c);
        if(r == FatResultNoFile) return FatResultOk;
        if(r != FatResultOk) return r;
    }
}

} // namespace

uint32_t entry_first_cluster(const uint8_t* e, FatType t) {
    uint32_t c = ld16(e + 26);
    // The upper 16 bits of the cluster number exist only on FAT32, so the field at byte 20 is
    // ignored for the smaller types.
    if(t == FatTypeFat32) c |= uint32_t(ld16(e + 20)) << 16;
    return c;
}

void dir_of_root(FatVolume* v, DirRef* d) {
    *d = DirRef{};
    d->is_root = true;
    // On FAT12 and FAT16 the root lies in its own sector area; on the other types it is an
    // ordinary cluster chain.
    if(v->type == FatTypeFat12 || v->type == FatTypeFat16) {
        d->fixed_root = true;
    } else {
        d->chain.first = v->root_cluster;
    }
}

void dir_of_entry(FatVolume* v, const DirRef& parent_ref, const Entry& e, DirRef* d) {
    const DirRef parent = parent_ref; // d may be the parent itself
    *d = DirRef{};
    d->chain = e.chain;
    // Only exFAT records a size for a folder; on FAT the end is found from the chain and the zero
    // entry.
    d->size = v->type == FatTypeExfat ? e.size : 0;
    d->parent_chain = parent.chain;
    d->parent_size = parent.size;
    d->parent_fixed = parent.fixed_root;
    d->parent_root = parent.is_root;
    // Kept so that alloc_slots can find this folder's own entry in the parent when it grows.
    d->self_index = e.primary.index;
}

FatResult cursor_begin(FatVolume* v, const DirRef& d, Cursor* c) {
    return cursor_seek(v, d, 0, c);
}

// Turns an entry number into cluster and sector. With 8 sectors per cluster there are 128 entries
// in each: index 200 lies in the second cluster, at place 72, which is sector 4 of it. An index
// past the chain gives FatResultNoFile.
FatResult cursor_seek(FatVolume* v, const DirRef& d, uint32_t index, Cursor* c) {
    c->index = index;
    if(d.fixed_root) {
        if(index >= v->root_sectors * kEntriesPerSector) return FatResultNoFile;
        c->cluster = 0;
        c->sector = v->root_start + index / kEntriesPerSector;
        return FatResultOk;
    }
    // Checked before any sector is computed, since a damaged entry could hold a cluster number
    // outside the volume.
    if(!cluster_valid(v, d.chain.first)) return FatResultInternal;
    uint32_t per_cluster = v->spc * kEntriesPerSector;
    uint32_t cl = d.chain.first;
    uint32_t known;
    // The index lists the folder's clusters, which replaces the walk along the chain by a direct
    // access.
    if(const uint32_t* list = index_clusters(v, d, &known)) {
        if(index / per_cluster >= known) {
            c->sector = 0;
            return FatResultNoFile;
        }
        cl = list[index / per_cluster];
        c->cluster = cl;
        c->sector = cluster_sector(v, cl) + (index % per_cluster) / kEntriesPerSector;
        return FatResultOk;
    }
    for(uint32_t k = index / per_cluster; k > 0; k--) {
        FatResult r = next_cluster(v, d.chain, cl, &cl);
        if(r != FatResultOk) return r;
        if(cl == kChainEnd) {
            c->sector = 0;
            return FatResultNoFile;
        }
    }
    c->cluster = cl;
    c->sector = cluster_sector(v, cl) + (index % per_cluster) / kEntriesPerSector;
    return FatResultOk;
}

// Moves one entry on and looks up a new cluster only at a cluster border. At the end it sets the
// sector to 0 and leaves the index alone, so the cursor keeps the number of the last entry.
FatResult cursor_next(FatVolume* v, const DirRef& d, Cursor* c) {
    uint32_t index = c->index + 1;
    if(d.fixed_root) {
        if(index >= v->root_sectors * kEntriesPerSector) {
            c->sector = 0;
            return FatResultNoFile;
        }
        c->index = index;
        c->sector = v->root_start + index / kEntriesPerSector;
        return FatResultOk;
    }
    // An exFAT subfolder ends at its recorded size even if the chain is longer. The root has no
    // recorded size and ends with its chain.
    if(v->type == FatTypeExfat && !d.is_root && uint64_t(index) * 32 >= d.size) {
        c->sector = 0;
        return FatResultNoFile;
    }
    // No folder is longer than the format allows: this also ends a looping chain.
    if(v->type == FatTypeExfat ? uint64_t(index) * 32 >= kExfatDirMaxBytes : index >= kFatDirMaxEntries) {
        c->sector = 0;
        return FatResultNoFile;
    }
    // Still inside the same sector; only the entry number changes.
    if(index % kEntriesPerSector) {
        c->index = index;
        return FatResultOk;
    }
    if(index % (v->spc * kEntriesPerSector)) {
        c->index = index;
        c->sector++;
        return FatResultOk;
    }
    uint32_t next, known;
    if(const uint32_t* list = index_clusters(v, d, &known)) {
        uint32_t k = index / (v->spc * kEntriesPerSector);
        next = k < known ? list[k] : kChainEnd;
    } else {
        FatResult r = next_cluster(v, d.chain, c->cluster, &next);
        if(r != FatResultOk) return r;
    }
    if(next == kChainEnd) {
        c->sector = 0;
        return FatResultNoFile;
    }
    c->index = index;
    c->cluster = next;
    c->sector = cluster_sector(v, next);
    return FatResultOk;
}

// Overwrites v->name on each call, so a caller that needs the name must use or copy it before
// reading the next entry.
FatResult dir_next(FatVolume* v, const DirRef& d, Cursor* c, Entry* e) {
    return v->type == FatTypeExfat ? exfat_dir_next(v, d, c, e) : fat_dir_next(v, d, c, e);
}

// Leaves the parent folder and the last component in *out even when that component is missing.
// fat_mkdir and fat_rename depend on this: FatResultNoFile means that the name is free and can be
// created there. A path without components gives is_root.
FatResult lookup(FatVolume* v, const char* path, Lookup* out) {
    if(!path) return FatResultInvalidParameter;
    dir_of_root(v, &out->parent);
    out->is_root = true;
    DirRef cur = out->parent;
    FatResult r = FatResultOk;
    while(next_component(&path, out->last, &out->last_len, &r)) {
        if(r != FatResultOk) return r;
        // next_component has already moved path past the component, so this tells whether the
        // current one is the last.
        bool more = more_components(path);
        out->is_root = false;
        out->parent = cur;
        r = find_in_dir(v, cur, out->last, out->last_len, &out->entry, nullptr);
        // A missing folder on the way and a missing last component get different answers, because
        // only the second leaves a place to create something.
        if(r == FatResultNoFile) return more ? FatResultNoPath : FatResultNoFile;
        if(r != FatResultOk) return r;
        if(!more) return FatResultOk;
        if(!(out->entry.attr & FatAttrDirectory)) return FatResultNoPath;
        // Passes cur as both parent and result, which dir_of_entry allows by copying the parent
        // first.
        dir_of_entry(v, cur, out->entry, &cur);
    }
    return FatResultOk;
}

// Builds the complete entry set in memory, finds a free run for it and writes it in one go. The
// name must not exist yet; the callers check that with lookup. The parent is taken by pointer
// because the folder may grow.
FatResult dir_create(FatVolume* v, DirRef* parent, const uint16_t* name, uint16_t len, uint8_t attr, const Chain& chain,
                     uint64_t size, uint32_t ctime, Entry* out) {
    FatDateTime now;
    current_time(&now);
    uint32_t mtime = dos_time(now);
    // fat_rename passes the old creation time to keep it; 0 stands for now.
    if(!ctime) ctime = mtime;
    uint8_t buf[32 * 21]; // 20 long-name entries and the short one; exFAT needs 19 at most
    memset(buf, 0, sizeof(buf));
    uint32_t n;
    Entry e{};
    if(v->type == FatTypeExfat) {
        // Fifteen units per name entry, rounded up: 14 characters need one, so the set has three
        // entries, and 255 characters need 17, which makes 19.
        uint32_t names = (len + 14u) / 15u;
        n = 2 + names;
        buf[0] = 0x85;
        buf[1] = uint8_t(n - 1);
        st16(buf + 4, attr);
        st32(buf + 8, ctime);
        st32(buf + 12, mtime);
        st32(buf + 16, mtime);
        uint8_t* s = buf + 32;
        s[0] = 0xC0;
        // Bit 0 says that clusters may be allocated, bit 1 that they are contiguous and have no
        // chain in the FAT. An empty file must not claim the second.
        s[1] = uint8_t(0x01 | (chain.contiguous && chain.first ? 0x02 : 0));
        s[3] = uint8_t(len);
        st16(s + 4, name_hash(name, len));
        // The valid length starts equal to the size; fat_rename corrects it afterwards through
        // entry_update.
        st64(s + 8, size);
        st32(s + 20, chain.first);
        st64(s + 24, size);
        for(uint32_t k = 0; k < names; k++) {
            uint8_t* f = buf + 64 + 32 * k;
            f[0] = 0xC1;
            for(uint32_t i = 0; i < 15 && k * 15 + i < len; i++) st16(f + 2 + 2 * i, name[k * 15 + i]);
        }
        uint16_t sum = 0;
        for(uint32_t i = 0; i < 32 * n; i++)
            if(i != 2 && i != 3) sum = set_checksum_step(sum, buf[i]);
        st16(buf + 2, sum);
    } else {
        uint8_t basis[11];
        int nb;
        bool lossless, lower;
        make_basis(name, len, basis, &nb, &lossless, &lower);
        SfnProbe* probe = static_cast<SfnProbe*>(malloc(sizeof(SfnProbe)));
        if(!probe) return FatResultNoMemory;
        make_candidates(name, len, basis, nb, probe);
        Entry scratch;
        uint16_t dummy = 0xFFFF; // matches no name: the scan sees every entry
        FatResult r = find_in_dir(v, *parent, &dummy, 0, &scratch, probe);
        // A name of length 0 cannot match an entry, so a match here means an inconsistency.
        // FatResultNoFile is the normal end of the probe.
        if(r == FatResultOk) r = FatResultInternal;
        if(r != FatResultNoFile) {
            free(probe);
            return r;
        }
        int pick = -1;
        // A basis that lost characters is not used bare: the choice then starts with the numbered
        // tails.
        for(int i = lossless ? 0 : 1; i < SfnProbe::kCandidates && pick < 0; i++)
            if(!probe->taken[i]) pick = i;
        // All the candidates that may be used are taken, so the entry cannot be created.
        if(pick < 0) {
            free(probe);
            return FatResultDenied;
        }
        uint8_t sfn[11];
        memcpy(sfn, probe->names[pick], 11);
        free(probe);
        // The long entries are left out only when the plain basis was chosen and the name has no
        // lower-case letters, because then the short name already shows it exactly.
        bool lfn = !(pick == 0 && !lower);
        uint32_t lfn_n = lfn ? (len + 12u) / 13u : 0;
        n = lfn_n + 1;
        uint8_t sum = sfn_checksum(sfn);
        for(uint32_t k = 0; k < lfn_n; k++) {
            // The parts are stored backwards: a 14-character name writes part 2 with the 0x40 mark
            // first, then part 1, then the short entry.
            uint32_t ord = lfn_n - k;
            uint8_t* l = buf + 32 * k;
            l[0] = uint8_t(ord | (k == 0 ? 0x40 : 0));
            l[11] = 0x0F;
            l[13] = sum;
            for(int i = 0; i < 13; i++) {
                uint32_t pos = (ord - 1) * 13 + i;
                // One zero ends the name and 0xFFFF fills the rest. A name of exactly 13 or 26
                // units fills its parts and has neither.
                uint16_t ch = pos < len ? name[pos] : pos == len ? 0 : 0xFFFF;
                st16(l + kLfnOffsets[i], ch);
            }
        }
        uint8_t* s = buf + 32 * lfn_n;
        memcpy(s, sfn, 11);
        s[11] = attr;
        st16(s + 14, uint16_t(ctime));
        st16(s + 16, uint16_t(ctime >> 16));
        st16(s + 18, uint16_t(mtime >> 16));
        st16(s + 20, uint16_t(chain.first >> 16));
        st16(s + 22, uint16_t(mtime));
        st16(s + 24, uint16_t(mtime >> 16));
        st16(s + 26, uint16_t(chain.first));
        // Folders have size 0 in FAT entries; their length comes from the chain.
        st32(s + 28, (attr & FatAttrDirectory) ? 0 : uint32_t(size));
        memcpy(e.sfn, sfn, 11);
    }
    Cursor start;
    FatResult r = alloc_slots(v, parent, n, &start);
    if(r == FatResultOk) r = write_entries(v, *parent, start, buf, n);
    e.set_start = start;
    e.set_count = n;
    e.primary = start;
    // On FAT the primary entry is the short one at the end of the run; on exFAT it is the File
    // entry at the start.
    if(r == FatResultOk && v->type != FatTypeExfat) r = cursor_seek(v, *parent, start.index + n - 1, &e.primary);
    if(r != FatResultOk) {
        // A failure may leave part of the set written, so the index can no longer be trusted to
        // describe the folder and is dropped.
        index_forget_dir(v, *parent);
        return r;
    }
    e.attr = attr;
    e.chain = chain;
    e.size = size;
    e.valid_size = size;
    e.mtime = mtime;
    e.ctime = ctime;
    e.name_len = len;
    e.name_key = name_key(name, len);
    index_added(v, *parent, e, name);
    *out = e;
    return FatResultOk;
}

namespace {

// Marks the entries of the set as unused but leaves the clusters alone; freeing those is up to the
// caller.
FatResult remove_entries(FatVolume* v, const DirRef& parent, const Entry& e) {
    Cursor c;
    FatResult r = cursor_seek(v, parent, e.set_start.index, &c);
    if(r != FatResultOk) return r;
    for(uint32_t k = 0; k < e.set_count; k++) {
        uint8_t* p = entry_at(v, c, &r);
        if(!p) return r;
        if(v->type == FatTypeExfat)
            p[0] &= 0x7F;
        else
            p[0] = 0xE5;
        cache_dirty(v, c.sector);
        if(k + 1 < e.set_count) {
            r = cursor_next(v, parent, &c);
            if(r != FatResultOk) return r == FatResultNoFile ? FatResultInternal : r;
        }
    }
    return FatResultOk;
}

} // namespace

FatResult dir_remove(FatVolume* v, const DirRef& parent, const Entry& e) {
    FatResult r = remove_entries(v, parent, e);
    if(r == FatResultOk)
        index_removed(v, parent, e);
    else
        index_forget_dir(v, parent);
    return r;
}

// Rewrites attributes, start cluster, sizes and modification time in place; name and creation time
// stay. The entry is found by its primary index alone. The change sits in the cache until the
// caller commits or flushes.
FatResult entry_update(FatVolume* v, const DirRef& parent, const Entry& e, uint8_t attr, const Chain& chain,
                       uint64_t size, uint64_t valid, uint32_t mtime) {
    FatResult r = FatResultOk;
    Cursor c;
    r = cursor_seek(v, parent, e.primary.index, &c);
    if(r != FatResultOk) return r;
    uint8_t* p = entry_at(v, c, &r);
    if(!p) return r;
    if(v->type != FatTypeExfat) {
        p[11] = attr;
        st16(p + 18, uint16_t(mtime >> 16));
        st16(p + 20, uint16_t(chain.first >> 16));
        st16(p + 22, uint16_t(mtime));
        st16(p + 24, uint16_t(mtime >> 16));
        st16(p + 26, uint16_t(chain.first));
        st32(p + 28, (attr & FatAttrDirectory) ? 0 : uint32_t(size));
        cache_dirty(v, c.sector);
        return FatResultOk;
    }
    if(p[0] != 0x85) return FatResultInternal;
    uint32_t count = uint32_t(p[1]) + 1;
    // The upper byte of the exFAT attributes is not handled here and keeps its value.
    st16(p + 4, uint16_t((ld16(p + 4) & 0xFF00) | attr));
    st32(p + 12, mtime);
    st32(p + 16, mtime);
    cache_dirty(v, c.sector);
    Cursor s = c;
    r = cursor_next(v, parent, &s);
    if(r != FatResultOk) return r == FatResultNoFile ? FatResultInternal : r;
    p = entry_at(v, s, &r);
    if(!p) return r;
    if(p[0] != 0xC0) return FatResultInternal;
    // The contiguous bit is cleared first and set again only for a contiguous chain with clusters,
    // so a file that has become fragmented loses it.
    p[1] = uint8_t((p[1] & ~0x02) | 0x01 | (chain.contiguous && chain.first ? 0x02 : 0));
    st64(p + 8, valid);
    st32(p + 20, chain.first);
    st64(p + 24, size);
    cache_dirty(v, s.sector);
    // Set checksum over the whole set.
    uint16_t sum = 0;
    // The sum covers the name entries too, so the set is read once more from its File entry after
    // both changed entries are in the cache.
    Cursor k = c;
    for(uint32_t i = 0; i < count; i++) {
        p = entry_at(v, k, &r);
        if(!p) return r;
        for(int b = 0; b < 32; b++)
            if(i != 0 || (b != 2 && b != 3)) sum = set_checksum_step(sum, p[b]);
        if(i + 1 < count) {
            r = cursor_next(v, parent, &k);
            if(r != FatResultOk) return r == FatResultNoFile ? FatResultInternal : r;
        }
    }
    // p now points to the last entry of the set, so the File entry is fetched again for storing
    // the sum.
    p = entry_at(v, c, &r);
    if(!p) return r;
    st16(p + 2, sum);
    cache_dirty(v, c.sector);
    return FatResultOk;
}

FatResult dir_is_empty(FatVolume* v, const DirRef& d, bool* empty) {
    Cursor c;
    FatResult r = cursor_begin(v, d, &c);
    if(r != FatResultOk) return r;
    Entry e;
    // dir_next skips dot entries and labels, so a folder that holds nothing else counts as empty.
    // *empty has a meaning only when the result is FatResultOk.
    r = dir_next(v, d, &c, &e);
    *empty = r == FatResultNoFile;
    return r == FatResultNoFile ? FatResultOk : r;
}

// Finds where the allocation bitmap lies. Without a usable one the volume is treated as no file
// system.
FatResult exfat_find_bitmap(FatVolume* v) {
    DirRef root;
    dir_of_root(v, &root);
    Cursor c;
    FatResult r = cursor_begin(v, root, &c);
    if(r != FatResultOk) return r;
    for(;;) {
        uint8_t* p = entry_at(v, c, &r);
        if(!p) return r;
        if(p[0] == 0) return FatResultNoFilesystem;
        // Type 0x81 is a bitmap entry; bit 0 of its flags is clear for the first bitmap, the one
        // wanted here.
        if(p[0] == 0x81 && !(p[1] & 1)) {
            uint32_t first = ld32(p + 20);
            uint64_t len = ld64(p + 24);
            // One bit per cluster: 1000 clusters need at least 125 bytes. The upper limit keeps
            // the bitmap inside the volume, because later it is addressed from its start sector
            // and length without following a chain.
            if(!cluster_valid(v, first) || len < (v->cluster_count + 7) / 8 ||
               len > uint64_t(v->cluster_count + 2 - first) * v->cluster_bytes)
                return FatResultNoFilesystem;
            v->bitmap_start = cluster_sector(v, first);
            v->bitmap_bytes = uint32_t(len);
            return FatResultOk;
        }
        r = cursor_next(v, root, &c);
        if(r == FatResultNoFile) return FatResultNoFilesystem;
        if(r != FatResultOk) return r;
    }
}

} // namespace fat

using namespace fat;

extern "C" FatResult fat_stat(FatVolume* v, const char* path, FatEntryInfo* info) {
    FatResult r = volume_ready(v);
    if(r != FatResultOk) return r;
    Lookup* l = static_cast<Lookup*>(malloc(sizeof(Lookup)));
    if(!l) return FatResultNoMemory;
    r = lookup(v, path, l);
    // info may be null, which makes the call a plain test for existence.
    if(r == FatResultOk && info) {
        memset(info, 0, sizeof(*info));
        if(l->is_root) {
            info->attributes = FatAttrDirectory;
            // The root has no entry and therefore no time of its own, so it gets the earliest date
            // the format can express.
            from_dos_time(dos_time(FatDateTime{1980, 1, 1, 0, 0, 0}), &info->modified);
        } else {
            info->size = (l->entry.attr & FatAttrDirectory) ? 0 : l->entry.size;
            info->attributes = l->entry.attr;
            from_dos_time(l->entry.mtime, &info->modified);
        }
    }
    free(l);
    return r;
}

extern "C" FatResult fat_unlink(FatVolume* v, const char* path) {
    FatResult r = volume_ready(v);
    if(r != FatResultOk) return r;
    Lookup* l = static_cast<Lookup*>(malloc(sizeof(Lookup)));
    if(!l) return FatResultNoMemory;
    r = lookup(v, path, l);
    if(r == FatResultOk) {
        Entry& e = l->entry;
        if(l->is_root || (e.attr & FatAttrReadOnly)) {
            r = FatResultDenied;
        } else if(object_busy(v, l->parent.chain.first, e.primary.index)) {
            r = FatResultLocked;
        } else if(e.attr & FatAttrDirectory) {
            DirRef d;
            dir_of_entry(v, l->parent, e, &d);
            bool empty = false;
            r = dir_is_empty(v, d, &empty);
            if(r == FatResultOk && !empty) r = FatResultDenied;
        }
        // The entry goes first: a cut in between leaves lost clusters, never a shared one.
        if(r == FatResultOk) r = dir_remove(v, l->parent, e);
        // The first cluster may later belong to another folder, which must not find the old
        // folder's index under that number.
        if(r == FatResultOk && (e.attr & FatAttrDirectory)) index_forget(v, e.chain.first);
        // The removed entry must be on the card before its clusters become free; otherwise they
        // could be given out while the old entry still points to them.
        if(r == FatResultOk && e.chain.first) r = cache_flush(v);
        if(r == FatResultOk && e.chain.first) r = chain_cut(v, &e.chain, 0);
        // The commit also runs after a failure, and the first error is the one reported.
        FatResult c = volume_commit(v);
        if(r == FatResultOk) r = c;
    }
    free(l);
    return r;
}

extern "C" FatResult fat_mkdir(FatVolume* v, const char* path) {
    FatResult r = volume_ready(v);
    if(r != FatResultOk) return r;
    Lookup* l = static_cast<Lookup*>(malloc(sizeof(Lookup)));
    if(!l) return FatResultNoMemory;
    r = lookup(v, path, l);
    if(r == FatResultOk) {
        r = l->is_root ? FatResultInvalidName : FatResultExist;
    } else if(r == FatResultNoFile) {
        Chain ch{};
        // The chain starts empty with a known count of 0, so chain_grow has a definite length to
        // start from.
        ch.count_known = true;
        uint32_t added = 0;
        r = chain_grow(v, &ch, 1, &added);
        if(r == FatResultOk && !added) r = FatResultDenied;
        if(r == FatResultOk) index_forget(v, ch.first); // a folder that had this cluster before
        // Zeroed so that the new folder ends at its first unused entry and does not show old data
        // as entries.
        if(r == FatResultOk) r = zero_clusters(v, ch.first, 1, &ch);
        FatDateTime now;
        current_time(&now);
        uint32_t ts = dos_time(now);
        // exFAT folders have no dot entries; on the other types "." and ".." take the first two
        // places.
        if(r == FatResultOk && v->type != FatTypeExfat) {
            uint32_t sector = cluster_sector(v, ch.first);
            uint8_t* s = cache_get(v, sector, &r);
            if(s) {
                uint32_t up = l->parent.chain.first;
                // A parent that is the root is written as cluster 0, on FAT32 as well.
                if(l->parent.is_root) up = 0;
                for(int k = 0; k < 2; k++) {
                    uint8_t* d = s + 32 * k;
                    memset(d, ' ', 11);
                    d[0] = '.';
                    if(k) d[1] = '.';
                    d[11] = FatAttrDirectory;
                    uint32_t c = k ? up : ch.first;
                    st16(d + 14, uint16_t(ts));
                    st16(d + 16, uint16_t(ts >> 16));
                    st16(d + 18, uint16_t(ts >> 16));
                    st16(d + 20, uint16_t(c >> 16));
                    st16(d + 22, uint16_t(ts));
                    st16(d + 24, uint16_t(ts >> 16));
                    st16(d + 26, uint16_t(c));
                }
                cache_dirty(v, sector);
            }
        }
        // The folder's cluster and its dot entries are on the card before an entry points to them.
        if(r == FatResultOk) r = cache_flush(v);
        if(r == FatResultOk) {
            Entry e;
            // exFAT records the allocated size of a folder, here one cluster; FAT records 0.
            uint64_t size = v->type == FatTypeExfat ? v->cluster_bytes : 0;
            r = dir_create(v, &l->parent, l->last, l->last_len, FatAttrDirectory, ch, size, ts, &e);
            // No entry refers to the new cluster after a failed create, so it is given back.
            if(r != FatResultOk) chain_cut(v, &ch, 0);
        }
        FatResult c = volume_commit(v);
        if(r == FatResultOk) r = c;
    }
    free(l);
    return r;
}

extern "C" FatResult fat_rename(FatVolume* v, const char* from, const char* to) {
    FatResult r = volume_ready(v);
    if(r != FatResultOk) return r;
    // One allocation holds both lookups, so the single free at the end releases them together.
    Lookup* a = static_cast<Lookup*>(malloc(2 * sizeof(Lookup)));
    if(!a) return FatResultNoMemory;
    Lookup* b = a + 1;
    r = lookup(v, from, a);
    if(r == FatResultOk && a->is_root) r = FatResultInvalidName;
    if(r == FatResultOk && object_busy(v, a->parent.chain.first, a->entry.primary.index)) r = FatResultLocked;
    if(r == FatResultOk) {
        // The target should be missing. A second result variable keeps that expected
        // FatResultNoFile apart from a real error.
        FatResult t = lookup(v, to, b);
        if(t == FatResultOk) {
            // The target may be the source entry itself, as when "note" becomes "NOTE"; the lookup
            // ignores case and finds the same entry.
            bool same = !b->is_root && b->parent.chain.first == a->parent.chain.first &&
                b->parent.fixed_root == a->parent.fixed_root && b->entry.primary.index == a->entry.primary.index;
            r = same ? FatResultOk : b->is_root ? FatResultInvalidName : FatResultExist;
        } else if(t != FatResultNoFile) {
            r = t;
        }
    }
    // Moving a folder below itself would cut it off from the root, with no path leading to it any
    // more.
    if(r == FatResultOk && (a->entry.attr & FatAttrDirectory) && path_inside(from, to)) r = FatResultInvalidName;
    if(r == FatResultOk) {
        Entry& e = a->entry;
        bool same_dir = b->parent.chain.first == a->parent.chain.first && b->parent.fixed_root == a->parent.fixed_root;
        Entry made;
        // For a moment both entries name the same clusters; removing the old entry below leaves
        // the clusters themselves untouched.
        r = dir_create(v, &b->parent, b->last, b->last_len, e.attr, e.chain, e.size, e.ctime, &made);
        if(r == FatResultOk) {
            // Keep the old modification time and exFAT valid length.
            r = entry_update(v, b->parent, made, e.attr, e.chain, e.size, e.valid_size, e.mtime);
        }
        // A folder that changes its parent needs a new ".." on FAT. The root is passed as 0, as
        // the format stores it.
        if(r == FatResultOk && v->type != FatTypeExfat && (e.attr & FatAttrDirectory) && !same_dir && e.chain.first)
            r = set_dotdot(v, e.chain.first, b->parent.is_root ? 0 : b->parent.chain.first);
        // New entry first, then the old one goes: a cut in between leaves both, which fsck sorts.
        if(r == FatResultOk) r = cache_flush(v);
        // dir_create may have grown the folder and updates just the DirRef it was given, so within
        // one folder b's parent is the current one.
        if(r == FatResultOk) r = dir_remove(v, same_dir ? b->parent : a->parent, e);
        FatResult c = volume_commit(v);
        if(r == FatResultOk) r = c;
    }
    free(a);
    return r;
}

extern "C" FatDir* fat_dir_alloc(void) {
    FatDir* d = static_cast<FatDir*>(malloc(sizeof(FatDir)));
    // Zeroed so that the open flag starts false; fat_opendir refuses an object that is already
    // open.
    if(d) memset(d, 0, sizeof(*d));
    return d;
}

extern "C" void fat_dir_free(FatDir* d) {
    if(!d) return;
    if(d->obj.open) fat_closedir(d);
    free(d);
}

extern "C" FatResult fat_opendir(FatDir* d, FatVolume* v, const char* path) {
    if(!d) return FatResultInvalidParameter;
    if(d->obj.open) return FatResultInvalidObject;
    FatResult r = volume_ready(v);
    if(r != FatResultOk) return r;
    Lookup* l = static_cast<Lookup*>(malloc(sizeof(Lookup)));
    if(!l) return FatResultNoMemory;
    r = lookup(v, path, l);
    if(r == FatResultOk) {
        // The root has no entry to be known by, so it gets a key of its own with index 0.
        uint32_t key_dir = kRootKey, key_index = 0;
        if(l->is_root) {
            dir_of_root(v, &d->dir);
        } else if(!(l->entry.attr & FatAttrDirectory)) {
            r = FatResultNoPath;
        } else {
            dir_of_entry(v, l->parent, l->entry, &d->dir);
            key_dir = l->parent.chain.first;
            key_index = l->entry.primary.index;
        }
        if(r == FatResultOk) r = cursor_begin(v, d->dir, &d->cursor);
        // Even the first entry cannot be reached, which a sound folder does not allow.
        if(r == FatResultNoFile) r = FatResultInternal;
        if(r == FatResultOk) r = object_attach(&d->obj, v, key_dir, key_index, false);
    }
    free(l);
    return r;
}

extern "C" FatResult fat_closedir(FatDir* d) {
    if(!d) return FatResultInvalidParameter;
    // A stale object reports its error here and is still detached, so it can be opened again.
    FatResult r = object_check(&d->obj);
    if(d->obj.open) object_detach(&d->obj);
    return r;
}

extern "C" FatResult fat_readdir(FatDir* d, FatEntryInfo* info, char* name, size_t name_size) {
    if(!d || !name || name_size < 2) return FatResultInvalidParameter;
    name[0] = 0;
    FatResult r = object_check(&d->obj);
    if(r != FatResultOk) return r;
    FatVolume* v = d->obj.volume;
    Entry e;
    r = dir_next(v, d->dir, &d->cursor, &e);
    if(r == FatResultNoFile) {
        // Holds the cursor at the end: further calls keep returning FatResultOk with an empty name
        // until fat_rewinddir.
        d->cursor.sector = 0;
        if(info) memset(info, 0, sizeof(*info));
        return FatResultOk;
    }
    if(r != FatResultOk) return r;
    if(!utf16_to_utf8(v->name, e.name_len, name, name_size)) {
        name[0] = '?';
        name[1] = 0;
    }
    if(info) {
        memset(info, 0, sizeof(*info));
        info->size = (e.attr & FatAttrDirectory) ? 0 : e.size;
        info->attributes = e.attr;
        from_dos_time(e.mtime, &info->modified);
    }
    return FatResultOk;
}

extern "C" FatResult fat_rewinddir(FatDir* d) {
    if(!d) return FatResultInvalidParameter;
    FatResult r = object_check(&d->obj);
    if(r != FatResultOk) return r;
    r = cursor_begin(d->obj.volume, d->dir, &d->cursor);
    return r == FatResultNoFile ? FatResultInternal : r;
}

extern "C" FatResult fat_getlabel(FatVolume* v, char* label, size_t size) {
    // Eleven units take at most 33 bytes of UTF-8 plus the terminator, so the required size fits
    // any label.
    if(!label || size < FAT_LABEL_SIZE) return FatResultInvalidParameter;
    label[0] = 0;
    FatResult r = volume_ready(v);
    if(r != FatResultOk) return r;
    Cursor c;
    bool found;
    r = label_entry(v, &c, &found);
    if(r != FatResultOk || !found) return r;
    uint8_t* p = entry_at(v, c, &r);
    if(!p) return r;
    uint16_t units[11];
    uint16_t n = 0;
    if(v->type == FatTypeExfat) {
        // An entry of type 0x03 is an unused label, which reads as empty.
        if(p[0] == 0x83) {
            // The stored length is limited to the size of units, in case the entry holds a larger
            // number.
            n = p[1] > 11 ? 11 : p[1];
            for(uint16_t i = 0; i < n; i++) units[i] = ld16(p + 2 + 2 * i);
        }
    } else {
        n = 11;
        while(n > 0 && p[n - 1] == ' ') n--;
        for(uint16_t i = 0; i < n; i++) units[i] = cp437_to_unicode(i == 0 && p[0] == 0x05 ? 0xE5 : p[i]);
    }
    if(!utf16_to_utf8(units, n, label, size)) label[0] = 0;
    return FatResultOk;
}

extern "C" FatResult fat_setlabel(FatVolume* v, const char* label) {
    if(!label) return FatResultInvalidParameter;
    FatResult r = volume_ready(v);
    if(r != FatResultOk) return r;
    uint16_t units[11];
    uint16_t n;
    if(!utf8_to_utf16(label, units, 11, &n)) return FatResultInvalidName;
    uint8_t fat_label[11];
    memset(fat_label, ' ', 11);
    for(uint16_t i = 0; i < n; i++) {
        uint16_t ch = units[i];
        if(ch < 0x20 || ch == 0x7F || strchr("\"*+,./:;<=>?[\\]|", ch) != nullptr) return FatResultInvalidName;
        if(v->type != FatTypeExfat) {
            uint8_t c;
            bool lower;
            // Up-cases the character and refuses those a FAT label cannot hold. The space is let
            // through separately because it is also the padding.
            if(ch != ' ' && !sfn_char(ch, &c, &lower)) return FatResultInvalidName;
            fat_label[i] = ch == ' ' ? ' ' : c;
        }
    }
    while(n > 0 && units[n - 1] == ' ' && v->type != FatTypeExfat) n--;
    Cursor c;
    bool found;
    r = label_entry(v, &c, &found);
    if(r != FatResultOk) return r;
    DirRef root;
    dir_of_root(v, &root);
    index_forget_dir(v, root); // the label takes or frees an entry the index does not list
    // An entry is allocated only for a real label; removing one that does not exist needs no
    // change in the folder.
    if(!found && n > 0) {
        r = alloc_slots(v, &root, 1, &c);
        if(r != FatResultOk) return r;
        found = true;
    }
    if(found) {
        uint8_t* p = entry_at(v, c, &r);
        if(!p) return r;
        memset(p, 0, 32);
        if(v->type == FatTypeExfat) {
            // An empty exFAT label keeps its entry with the in-use bit cleared, so label_entry
            // finds it for the next label.
            p[0] = n ? 0x83 : 0x03;
            p[1] = uint8_t(n);
            for(uint16_t i = 0; i < n; i++) st16(p + 2 + 2 * i, units[i]);
        } else if(n) {
            FatDateTime now;
            current_time(&now);
            uint32_t ts = dos_time(now);
            memcpy(p, fat_label, 11);
            p[11] = 0x08;
            st16(p + 22, uint16_t(ts));
            st16(p + 24, uint16_t(ts >> 16));
        } else {
            // The entry was just zeroed, and a zero first byte would end the folder here and hide
            // the entries after it; 0xE5 marks it as deleted instead.
            p[0] = 0xE5;
        }
        cache_dirty(v, c.sector);
    }
    if(v->type != FatTypeExfat) {
        // The boot sector's copy, and its backup on FAT32.
        uint32_t off = v->type == FatTypeFat32 ? 71 : 43;
        uint32_t sigoff = v->type == FatTypeFat32 ? 66 : 38;
        // FAT32 keeps its backup boot sector 6 sectors after the first; the other types use just
        // the first target.
        uint32_t targets[2] = {v->start, v->start + 6};
        for(int i = 0; i < (v->type == FatTypeFat32 ? 2 : 1); i++) {
            uint8_t* b = cache_get(v, targets[i], &r);
            if(!b) return r;
            // The label field exists only with the extended signature 0x29, so a sector without
            // it, or without the boot signature, is left as it is.
            if(b[sigoff] != 0x29 || ld16(b + 510) != 0xAA55) continue;
            memcpy(b + off, n ? fat_label : reinterpret_cast<const uint8_t*>("NO NAME    "), 11);
            cache_dirty(v, targets[i]);
        }
    }
    return volume_commit(v);
}
