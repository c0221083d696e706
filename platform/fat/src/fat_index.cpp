// Folder indexes: the recently used folders' clusters in order and the hashes of their names and
// short names, so that a lookup, a short-name probe or a slot search in a large folder does not walk
// the folder again. The index only points into the folder; every hit is checked against the
// entries themselves, and an index that cannot be kept right is dropped.
#include "fat_internal.h"

#include <stdlib.h>

namespace fat {
namespace {

// Both markers share the value field with entry indexes, so real values must stay below kGone.
// kEmpty also serves as the "no match" result and as the starting position for index_next_match.
constexpr uint32_t kEmpty = 0xFFFFFFFFu;
constexpr uint32_t kGone = 0xFFFFFFFEu;

uint32_t key_of(const DirRef& d) {
    return d.fixed_root ? kRootKey : d.chain.first;
}

uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    return h;
}

void table_free(HashTable* t) {
    free(t->slots);
    *t = HashTable{};
}

// The search has no end test of its own: table_reserve must have left a free slot. The mask works
// because capacity starts at 64 and only doubles. Equal pairs are not detected, and reusing a gone
// slot leaves filled unchanged.
bool table_put_raw(HashTable* t, uint32_t hash, uint32_t value) {
    uint32_t mask = t->capacity - 1;
    for(uint32_t i = mix(hash) & mask;; i = (i + 1) & mask) {
        HashSlot& s = t->slots[i];
        if(s.value == kEmpty || s.value == kGone) {
            if(s.value == kEmpty) t->filled++;
            s.hash = hash;
            s.value = value;
            t->live++;
            return true;
        }
    }
}

// Keeps at most half the slots filled (live or gone): probes stay short and always end.
bool table_reserve(HashTable* t) {
    if(t->capacity && (t->filled + 1) * 2 <= t->capacity) return true;
    // A rebuild also sweeps out gone slots. At capacity 64 it happens once 32 are filled: with 10
    // live the size stays 64, with 32 live it grows to 256. If malloc fails, the old table is
    // still intact.
    uint32_t cap = t->capacity ? t->capacity : 64;
    while((t->live + 1) * 4 > cap) cap *= 2;
    auto* slots = static_cast<HashSlot*>(malloc(size_t(cap) * sizeof(HashSlot)));
    if(!slots) return false;
    for(uint32_t i = 0; i < cap; i++) slots[i] = HashSlot{0, kEmpty};
    HashTable old = *t;
    *t = HashTable{slots, cap, 0, 0};
    for(uint32_t i = 0; i < old.capacity; i++)
        if(old.slots[i].value < kGone) table_put_raw(t, old.slots[i].hash, old.slots[i].value);
    free(old.slots);
    return true;
}

bool table_put(HashTable* t, uint32_t hash, uint32_t value) {
    return table_reserve(t) && table_put_raw(t, hash, value);
}

// The slot becomes gone and not empty, because probes stop at the first empty slot and would miss
// entries stored further along. The value is compared too, since different names can share a hash.
void table_erase(HashTable* t, uint32_t hash, uint32_t value) {
    if(!t->capacity) return;
    uint32_t mask = t->capacity - 1;
    for(uint32_t i = mix(hash) & mask; t->slots[i].value != kEmpty; i = (i + 1) & mask) {
        if(t->slots[i].value == value && t->slots[i].hash == hash) {
            t->slots[i].value = kGone;
            t->live--;
            return;
        }
    }
}

void index_clear(DirIndex* x) {
    table_free(&x->names);
    table_free(&x->sfns);
    free(x->clusters);
    *x = DirIndex{};
}

uint32_t sfn_key(const uint8_t* sfn) {
    uint32_t h = 2166136261u;
    for(int i = 0; i < 11; i++) h = (h ^ sfn[i]) * 16777619u;
    return h;
}

// A failure may leave the name added without its short name, so the callers throw the whole index
// away when this returns false. Names lead to the start of the entry set, short names to the
// primary entry.
bool index_add(FatVolume* v, DirIndex* x, const Entry& e, const uint16_t* name) {
    if(!table_put(&x->names, name_key(name, e.name_len), e.set_start.index)) return false;
    return v->type == FatTypeExfat || table_put(&x->sfns, sfn_key(e.sfn), e.primary.index);
}

// Reads every entry of the folder once.
bool index_build(FatVolume* v, const DirRef& d, DirIndex* x) {
    Cursor c;
    if(cursor_begin(v, d, &c) != FatResultOk) return false;
    for(;;) {
        Entry e;
        FatResult r = dir_next(v, d, &c, &e);
        if(r == FatResultNoFile) return true;
        // A partly filled index would make existing names look absent, so any error other than the
        // end of the folder rejects it.
        if(r != FatResultOk || !index_add(v, x, e, v->name)) return false;
    }
}

} // namespace

// Each character is upcased before hashing, so spellings that differ only in case get the same
// key. Different names can share one too, so a match still has to be compared.
uint32_t name_key(const uint16_t* name, uint16_t len) {
    uint32_t h = 2166136261u;
    for(uint16_t i = 0; i < len; i++) h = (h ^ upcase(name[i])) * 16777619u;
    return h;
}

// Finding an index also stamps it as the most recent, which protects it from being replaced in
// index_get. The pointer holds until that slot is cleared or reused.
DirIndex* index_find(FatVolume* v, const DirRef& d) {
    uint32_t key = key_of(d);
    for(DirIndex& x : v->indexes) {
        if(x.used && x.key == key) {
            x.stamp = ++v->index_stamp;
            return &x;
        }
    }
    return nullptr;
}

DirIndex* index_get(FatVolume* v, const DirRef& d) {
    if(DirIndex* x = index_find(v, d)) return x;
    if(!d.fixed_root && !cluster_valid(v, d.chain.first)) return nullptr;
    DirIndex* victim = &v->indexes[0];
    // An unused slot is taken first, otherwise the one with the lowest stamp: with stamps 7, 3 and
    // 9 in use, the second goes.
    for(DirIndex& x : v->indexes)
        if(!x.used || (victim->used && x.stamp < victim->stamp)) victim = &x;
    index_clear(victim);
    victim->used = true;
    victim->key = key_of(d);
    victim->stamp = ++v->index_stamp;
    if(!index_build(v, d, victim)) {
        index_clear(victim);
        return nullptr;
    }
    return victim;
}

void index_forget(FatVolume* v, uint32_t key) {
    for(DirIndex& x : v->indexes)
        if(x.used && x.key == key) index_clear(&x);
}

void index_forget_dir(FatVolume* v, const DirRef& d) {
    index_forget(v, key_of(d));
}

void index_reset(FatVolume* v) {
    for(DirIndex& x : v->indexes) index_clear(&x);
}

// Updates an index that exists but does not build one. If the entry cannot be added, the index is
// dropped and the next index_get reads the folder again.
void index_added(FatVolume* v, const DirRef& d, const Entry& e, const uint16_t* name) {
    DirIndex* x = index_find(v, d);
    if(x && !index_add(v, x, e, name)) index_clear(x);
}

void index_removed(FatVolume* v, const DirRef& d, const Entry& e) {
    DirIndex* x = index_find(v, d);
    if(!x) return;
    // The stored key must equal the one the name was added under, or the erase finds nothing and
    // the slot stays.
    table_erase(&x->names, e.name_key, e.set_start.index);
    if(v->type != FatTypeExfat) table_erase(&x->sfns, sfn_key(e.sfn), e.primary.index);
    // The hint only moves down here: from 40, removing an entry at 12 makes it 12, while removing
    // one at 60 leaves it.
    if(e.set_start.index < x->free_hint) x->free_hint = e.set_start.index;
}

// Start with *pos at kEmpty and call again with the same pos to get further candidates, until
// kEmpty comes back. The table must not change in between, because a rebuild moves the slots.
uint32_t index_next_match(const HashTable& t, uint32_t hash, uint32_t* pos) {
    if(!t.capacity) return kEmpty;
    uint32_t mask = t.capacity - 1;
    uint32_t i = *pos == kEmpty ? mix(hash) & mask : (*pos + 1) & mask;
    for(; t.slots[i].value != kEmpty; i = (i + 1) & mask) {
        if(t.slots[i].hash == hash && t.slots[i].value < kGone) {
            *pos = i;
            return t.slots[i].value;
        }
    }
    return kEmpty;
}

uint32_t index_sfn_key(const uint8_t* sfn) {
    return sfn_key(sfn);
}

// The folder's clusters in chain order, walked once; nullptr when it cannot be had.
const uint32_t* index_clusters(FatVolume* v, const DirRef& d, uint32_t* count) {
    if(d.fixed_root || d.chain.contiguous) return nullptr;
    DirIndex* x = index_find(v, d);
    if(!x) return nullptr;
    if(!x->clusters) {
        uint32_t cap = 16, n = 0;
        auto* list = static_cast<uint32_t*>(malloc(cap * sizeof(uint32_t)));
        for(uint32_t c = d.chain.first; list && c != kChainEnd;) {
            if(n == cap) {
                auto* grown = static_cast<uint32_t*>(realloc(list, 2 * cap * sizeof(uint32_t)));
                if(!grown) break;
                list = grown;
                cap *= 2;
            }
            list[n++] = c;
            // A chain with more clusters than the volume has must loop, so the walk gives up. The
            // list is handed to the index only once the end is reached; after any break it is
            // freed below.
            if(n > v->cluster_count || next_cluster(v, d.chain, c, &c) != FatResultOk) break;
            if(c == kChainEnd) {
                x->clusters = list;
                x->cluster_count = n;
                x->cluster_cap = cap;
                list = nullptr;
            }
        }
        free(list);
        if(!x->clusters) return nullptr;
    }
    *count = x->cluster_count;
    return x->clusters;
}

// The cluster must be the chain's new last one. A full list is dropped instead of enlarged: a list
// of 16 is freed when the 17th cluster arrives, and the next walk allocates room for 32.
void index_grown(FatVolume* v, const DirRef& d, uint32_t cluster) {
    DirIndex* x = index_find(v, d);
    if(!x || !x->clusters) return;
    if(d.chain.contiguous || x->cluster_count == x->cluster_cap) {
        free(x->clusters);
        x->clusters = nullptr; // walked again when next needed
        return;
    }
    x->clusters[x->cluster_count++] = cluster;
}

} // namespace fat
