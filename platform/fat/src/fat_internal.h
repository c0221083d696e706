// Internal structures of the FAT layer.
#pragma once

#include <fat/fat.h>

#include <stdint.h>
#include <string.h>

namespace fat {

constexpr uint32_t kSector = FAT_SECTOR_SIZE;
constexpr uint32_t kEntriesPerSector = kSector / 32;
constexpr uint32_t kChainEnd = 0xFFFFFFFFu;
constexpr int kCacheSlots = 8;
constexpr int kIndexSlots = 4; // folders with an index: a path's few levels
constexpr uint32_t kRootKey = 0xFFFFFFFFu;
constexpr uint32_t kFat32MaxSize = 0xFFFFFFFFu;

inline uint16_t ld16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t ld32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t ld64(const uint8_t* p) {
    return uint64_t(ld32(p)) | (uint64_t(ld32(p + 4)) << 32);
}
inline void st16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void st32(uint8_t* p, uint32_t v) {
    st16(p, uint16_t(v));
    st16(p + 2, uint16_t(v >> 16));
}
inline void st64(uint8_t* p, uint64_t v) {
    st32(p, uint32_t(v));
    st32(p + 4, uint32_t(v >> 32));
}

struct CacheSlot {
    uint32_t sector;
    uint32_t stamp;
    bool valid;
    bool dirty;
    uint8_t* data;
};

// A cluster chain: a file's or a folder's data.
struct Chain {
    uint32_t first;  // 0: nothing allocated
    bool contiguous; // exFAT NoFatChain: clusters first .. first + count - 1
    uint32_t count;  // clusters allocated (known when contiguous or counted)
    bool count_known;
    uint32_t last; // last cluster when known, else 0
};

// A folder to walk: cluster chain, or the fixed root region of FAT12/16.
struct DirRef {
    Chain chain;
    bool fixed_root; // FAT12/16 root region
    bool is_root;
    uint64_t size; // exFAT: DataLength of the folder (bytes)
    // Where the folder's own entry is (exFAT grows its size there), valid when !is_root.
    Chain parent_chain;
    uint64_t parent_size;
    bool parent_fixed;
    bool parent_root;
    uint32_t self_index;
};

// Position of one 32-byte entry in a folder.
struct Cursor {
    uint32_t index;   // entry number in the folder
    uint32_t cluster; // cluster of that entry (0 in a fixed root)
    uint32_t sector;  // LBA of the sector holding it
};

// What a folder scan found about one object.
struct Entry {
    Cursor set_start;   // first entry of the set (FAT: first long-name entry)
    Cursor primary;     // FAT: the short entry; exFAT: the File entry
    uint32_t set_count; // entries in the set
    uint8_t attr;
    Chain chain;
    uint64_t size;
    uint64_t valid_size;
    uint32_t mtime; // DOS date << 16 | time
    uint32_t ctime;
    uint8_t sfn[11];   // FAT short name
    uint16_t name_len; // UTF-16 units in the volume's name buffer
    uint32_t name_key; // name_key() of the name, set by lookups and dir_create
};

// Open-addressed table of (hash, entry number) pairs; values at or above 0xFFFFFFFE mark empty and
// removed slots.
struct HashSlot {
    uint32_t hash;
    uint32_t value;
};
struct HashTable {
    HashSlot* slots;
    uint32_t capacity; // a power of two, or 0
    uint32_t filled;   // live and removed
    uint32_t live;
};

// What is known of one folder without reading it (fat_index.cpp).
struct DirIndex {
    bool used;
    uint32_t key; // first cluster, kRootKey for a fixed root
    uint32_t stamp;
    HashTable names;    // name_key -> first entry of the set
    HashTable sfns;     // FAT short name hash -> the short entry
    uint32_t free_hint; // every entry before this one is in use
    uint32_t* clusters; // the chain in order, nullptr until walked
    uint32_t cluster_count;
    uint32_t cluster_cap;
};

// Header shared by open files and folders: lock key and validity.
struct Object {
    FatVolume* volume;
    uint32_t generation;
    Object* next;
    Object* prev;
    bool open;
    bool writer;
    uint32_t key_dir;   // first cluster of the parent folder (kRootKey for the root itself)
    uint32_t key_index; // entry number of the primary entry
};

} // namespace fat

struct FatVolume {
    FatBlockDevice device;
    uint8_t partition;
    bool registered;
    bool mounted;
    uint32_t generation;
    FatVolume* next_volume;
    fat::Object* objects;

    FatType type;
    uint32_t start; // LBA of the volume's first sector
    uint32_t sectors;
    uint32_t fat_start;   // LBA
    uint32_t fat_sectors; // per FAT
    uint8_t fat_count;
    uint32_t root_start; // FAT12/16: LBA of the root region
    uint32_t root_sectors;
    uint32_t data_start; // LBA of cluster 2
    uint32_t cluster_count;
    uint32_t spc; // sectors per cluster
    uint8_t spc_shift;
    uint32_t cluster_bytes;
    uint32_t root_cluster;
    uint32_t serial;

    bool free_known;
    uint32_t free_count;
    uint32_t next_free;     // search hint
    uint32_t fsinfo_sector; // LBA, 0 = none
    bool fsinfo_dirty;

    uint32_t bitmap_start; // exFAT: LBA of the allocation bitmap
    uint32_t bitmap_bytes;

    fat::CacheSlot cache[fat::kCacheSlots];
    uint32_t cache_stamp;
    uint8_t cache_last;
    uint8_t* cache_memory;

    fat::DirIndex indexes[fat::kIndexSlots];
    uint32_t index_stamp;

    uint16_t name[FAT_NAME_MAX + 1]; // scratch: name of the entry a scan found
};

struct FatFile {
    fat::Object obj;
    uint8_t mode;
    uint8_t attr;
    bool modified;
    fat::Entry entry; // where its entry set is
    fat::DirRef parent;
    fat::Chain chain;
    uint64_t size;
    uint64_t valid; // exFAT ValidDataLength; equals size on FAT
    uint64_t position;
    uint32_t walk_index; // cluster index of walk_cluster
    uint32_t walk_cluster;
    uint32_t buffer_sector; // LBA held in buffer, 0 = none
    bool buffer_dirty;
    uint8_t buffer[fat::kSector];
};

struct FatDir {
    fat::Object obj;
    fat::DirRef dir;
    fat::Cursor cursor;
    bool cursor_end;
};

namespace fat {

// volume.cpp
FatResult disk_result(FatDiskStatus s);
FatResult dev_read(FatVolume* v, void* buf, uint32_t sector, uint32_t count);
FatResult dev_write(FatVolume* v, const void* buf, uint32_t sector, uint32_t count);
uint8_t* cache_get(FatVolume* v, uint32_t sector, FatResult* r, bool no_read = false);
void cache_dirty(FatVolume* v, uint32_t sector);
FatResult cache_flush(FatVolume* v);
void cache_drop(FatVolume* v, uint32_t sector, uint32_t count);
void cache_reset(FatVolume* v);
FatResult volume_ready(FatVolume* v);
FatResult volume_commit(FatVolume* v); // cache, FSINFO and the device's own sync
void volume_invalidate(FatVolume* v);
inline uint32_t cluster_sector(const FatVolume* v, uint32_t c) {
    return v->data_start + ((c - 2) << v->spc_shift);
}
inline bool cluster_valid(const FatVolume* v, uint32_t c) {
    return c >= 2 && c < v->cluster_count + 2;
}
FatResult fat_get(FatVolume* v, uint32_t c, uint32_t* value);
FatResult fat_put(FatVolume* v, uint32_t c, uint32_t value);
FatResult next_cluster(FatVolume* v, const Chain& ch, uint32_t c, uint32_t* next);
FatResult chain_grow(FatVolume* v, Chain* ch, uint32_t clusters, uint32_t* added);
FatResult chain_count(FatVolume* v, Chain* ch);
FatResult chain_cut(FatVolume* v, Chain* ch, uint32_t keep);
FatResult zero_clusters(FatVolume* v, uint32_t first, uint32_t count, const Chain* ch);
FatResult count_free(FatVolume* v);
FatResult object_check(const Object* o);
FatResult object_attach(Object* o, FatVolume* v, uint32_t key_dir, uint32_t key_index, bool writer);
void object_detach(Object* o);
bool object_busy(FatVolume* v, uint32_t key_dir, uint32_t key_index, const Object* except = nullptr);
void current_time(FatDateTime* t);
uint32_t dos_time(const FatDateTime& t);
void from_dos_time(uint32_t ts, FatDateTime* t);
FatResult read_boot(FatVolume* v, uint32_t* start, uint32_t* sectors);
FatResult zero_sectors(FatVolume* v, uint32_t lba, uint32_t count);
void invalidate_device(const FatBlockDevice* device);

// name.cpp
uint16_t upcase(uint16_t c);
uint16_t cp437_to_unicode(uint8_t c);
// Next component of a path: skips separators; returns false at the end. The name goes to out
// (UTF-16) with its length; invalid components give FatResultInvalidName in *r.
bool next_component(const char** path, uint16_t* out, uint16_t* len, FatResult* r);
size_t utf16_to_utf8(const uint16_t* s, uint16_t len, char* out, size_t size); // 0 when it does not fit
bool names_equal(const uint16_t* a, uint16_t alen, const uint16_t* b, uint16_t blen);
uint16_t name_hash(const uint16_t* s, uint16_t len);
void upcase_table_stream(void (*sink)(void* ctx, uint16_t value), void* ctx);
bool utf8_to_utf16(const char* s, uint16_t* out, uint16_t max, uint16_t* len);

// dir.cpp
void dir_of_root(FatVolume* v, DirRef* d);
void dir_of_entry(FatVolume* v, const DirRef& parent, const Entry& e, DirRef* d);
FatResult cursor_begin(FatVolume* v, const DirRef& d, Cursor* c);
FatResult cursor_seek(FatVolume* v, const DirRef& d, uint32_t index, Cursor* c);
FatResult cursor_next(FatVolume* v, const DirRef& d, Cursor* c);        // NoFile at the end
FatResult dir_next(FatVolume* v, const DirRef& d, Cursor* c, Entry* e); // NoFile at the end
struct Lookup {
    DirRef parent;
    Entry entry;
    bool is_root;
    uint16_t last[FAT_NAME_MAX + 1];
    uint16_t last_len;
};
FatResult lookup(FatVolume* v, const char* path, Lookup* out);
FatResult dir_create(FatVolume* v, DirRef* parent, const uint16_t* name, uint16_t len, uint8_t attr, const Chain& chain,
                     uint64_t size, uint32_t ctime, Entry* out);
FatResult dir_remove(FatVolume* v, const DirRef& parent, const Entry& e);
FatResult entry_update(FatVolume* v, const DirRef& parent, const Entry& e, uint8_t attr, const Chain& chain,
                       uint64_t size, uint64_t valid, uint32_t mtime);
FatResult dir_is_empty(FatVolume* v, const DirRef& d, bool* empty);
FatResult exfat_find_bitmap(FatVolume* v);

// index.cpp: none of these read the device except index_get (building) and index_clusters (walking).
uint32_t name_key(const uint16_t* name, uint16_t len);
DirIndex* index_get(FatVolume* v, const DirRef& d);  // built when missing; nullptr without memory
DirIndex* index_find(FatVolume* v, const DirRef& d); // only an existing one
void index_forget(FatVolume* v, uint32_t first_cluster);
void index_forget_dir(FatVolume* v, const DirRef& d);
void index_reset(FatVolume* v);
void index_added(FatVolume* v, const DirRef& d, const Entry& e, const uint16_t* name);
void index_removed(FatVolume* v, const DirRef& d, const Entry& e);
// Walks the values stored under hash: start with *pos = 0xFFFFFFFF; 0xFFFFFFFF at the end.
uint32_t index_next_match(const HashTable& t, uint32_t hash, uint32_t* pos);
uint32_t index_sfn_key(const uint8_t* sfn);
const uint32_t* index_clusters(FatVolume* v, const DirRef& d, uint32_t* count);
void index_grown(FatVolume* v, const DirRef& d, uint32_t cluster);
uint32_t entry_first_cluster(const uint8_t* e, FatType t);

} // namespace fat
