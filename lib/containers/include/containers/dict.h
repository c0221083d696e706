/*
 * Dict<K, V>: a hash map keyed by an unsigned integer type; DictU32<V> is keyed by 32-bit
 * integers (task ids, handles), DictAddr<V> by addresses (pointers at either pointer size).
 *
 *   tazu::DictU32<Item*> items;          // no memory is taken until the first set
 *   items.set(id, item);                 // insert or replace; true when the key was new
 *   if(Item** found = items.get(id)) {}  // pointer to the stored value, NULL when absent
 *   items.erase(id);                     // true when the key was there
 *   for(auto& entry : items) {           // entry.key, entry.value (the value may be changed)
 *   }
 *
 * - Open addressing with linear probing; 16 buckets at first, doubled when the count passes two
 *   thirds of the buckets, halved when it falls below a quarter, never below 16.
 * - Iteration visits every entry once, in no particular order, and stays valid as long as no key
 *   is added or erased (changing values is fine). Pointers returned by get() live just as long.
 * - Values are copied bytewise, so V must be trivially copyable (pointers, integers, small structs).
 * - Memory comes from malloc/free (in firmware: the system heap), one block for the whole table:
 *   taken by the first set, given back when the last key is erased or by clear(). An allocation
 *   failure or a broken invariant stops at the C library's assert.
 * - No lock of its own: the owner locks it.
 */
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

namespace tazu {

template <typename K, typename V> class Dict {
    static_assert(std::is_trivially_copyable_v<V>, "Dict copies values bytewise");
    static_assert(std::is_unsigned_v<K> && sizeof(K) <= 8, "keys are unsigned integers of up to 64 bits");

public:
    static constexpr uint32_t kMinBuckets = 16;

    struct Entry {
        K key;
        V value;
    };

    constexpr Dict() = default;
    ~Dict() { clear(); }

    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;

    Dict(Dict&& other) noexcept { take(other); }
    Dict& operator=(Dict&& other) noexcept {
        if(this != &other) {
            clear();
            take(other);
        }
        return *this;
    }

    uint32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    uint32_t bucket_count() const { return buckets_; }

    V* get(K key) {
        const uint32_t slot = find(key);
        return slot == kNone ? nullptr : &entries_[slot].value;
    }
    const V* get(K key) const { return const_cast<Dict*>(this)->get(key); }
    bool contains(K key) const { return find(key) != kNone; }

    /* Inserts or replaces. Returns true when the key was not there before. */
    bool set(K key, const V& value) {
        const uint32_t slot = find(key);
        if(slot != kNone) {
            entries_[slot].value = value;
            return false;
        }
        if(!entries_) {
            rehash(buckets_);
        } else if((count_ + 1) * 3 > buckets_ * 2) {
            rehash(buckets_ * 2);
        }
        place(key, value);
        count_++;
        return true;
    }

    /* Removes the key; its value goes to *value when given. Returns false when it was absent. */
    bool erase(K key, V* value = nullptr) {
        uint32_t hole = find(key);
        if(hole == kNone) {
            return false;
        }
        if(value) {
            *value = entries_[hole].value;
        }
        // Backward-shift deletion: pull later members of the probe run into the hole so that
        // every key stays reachable from its home slot without tombstones.
        const uint32_t mask = buckets_ - 1;
        uint32_t next = (hole + 1) & mask;
        while(used_[next]) {
            const uint32_t home = slot_of(entries_[next].key);
            if(((next - home) & mask) >= ((next - hole) & mask)) {
                entries_[hole] = entries_[next];
                hole = next;
            }
            next = (next + 1) & mask;
        }
        used_[hole] = 0;
        count_--;
        if(count_ == 0) {
            clear(); // an empty map holds no memory, so leak checks see the figure come back
        } else if(count_ * 4 < buckets_ && buckets_ > kMinBuckets) {
            rehash(buckets_ / 2);
        }
        return true;
    }

    /* Removes everything and gives the memory back; the map is as new (16 buckets). */
    void clear() {
        free(entries_);
        entries_ = nullptr;
        used_ = nullptr;
        count_ = 0;
        buckets_ = kMinBuckets;
        shift_ = 32 - 4;
    }

    class Iterator {
    public:
        Iterator(Dict* dict, uint32_t slot) : dict_(dict), slot_(slot) { skip(); }
        Entry& operator*() const { return dict_->entries_[slot_]; }
        Entry* operator->() const { return &dict_->entries_[slot_]; }
        Iterator& operator++() {
            slot_++;
            skip();
            return *this;
        }
        bool operator==(const Iterator& other) const { return slot_ == other.slot_; }
        bool operator!=(const Iterator& other) const { return slot_ != other.slot_; }

    private:
        void skip() {
            const uint32_t end = dict_->entries_ ? dict_->buckets_ : 0;
            while(slot_ < end && !dict_->used_[slot_]) {
                slot_++;
            }
            if(slot_ > end) {
                slot_ = end;
            }
        }
        Dict* dict_;
        uint32_t slot_;
    };

    Iterator begin() { return Iterator(this, 0); }
    Iterator end() { return Iterator(this, entries_ ? buckets_ : 0); }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // Fibonacci hashing: the top bits of key * 2^32/phi spread aligned pointers and small ids. A
    // 64-bit key is folded first, so addresses that differ only above bit 31 still spread.
    uint32_t slot_of(K key) const {
        const auto wide = static_cast<uint64_t>(key);
        const auto folded = static_cast<uint32_t>(wide ^ (wide >> 32));
        return (folded * 2654435769u) >> shift_;
    }

    uint32_t find(K key) const {
        if(!entries_) {
            return kNone;
        }
        const uint32_t mask = buckets_ - 1;
        for(uint32_t slot = slot_of(key);; slot = (slot + 1) & mask) {
            if(!used_[slot]) {
                return kNone;
            }
            if(entries_[slot].key == key) {
                return slot;
            }
        }
    }

    void place(K key, const V& value) {
        const uint32_t mask = buckets_ - 1;
        uint32_t slot = slot_of(key);
        while(used_[slot]) {
            slot = (slot + 1) & mask;
        }
        used_[slot] = 1;
        entries_[slot].key = key;
        entries_[slot].value = value;
    }

    void rehash(uint32_t buckets) {
        assert(buckets >= kMinBuckets && (buckets & (buckets - 1)) == 0);
        assert(count_ * 3 <= buckets * 2);
        Entry* old_entries = entries_;
        uint8_t* old_used = used_;
        const uint32_t old_buckets = buckets_;

        // One block: the entries, then one "used" byte per bucket.
        const size_t bytes = sizeof(Entry) * buckets + buckets;
        void* block = malloc(bytes);
        assert(block);
        memset(block, 0, bytes);
        entries_ = static_cast<Entry*>(block);
        used_ = reinterpret_cast<uint8_t*>(entries_ + buckets);
        buckets_ = buckets;
        shift_ = 32 - static_cast<uint32_t>(__builtin_ctz(buckets));

        if(old_entries) {
            for(uint32_t i = 0; i < old_buckets; i++) {
                if(old_used[i]) {
                    place(old_entries[i].key, old_entries[i].value);
                }
            }
            free(old_entries);
        }
    }

    void take(Dict& other) {
        entries_ = other.entries_;
        used_ = other.used_;
        count_ = other.count_;
        buckets_ = other.buckets_;
        shift_ = other.shift_;
        other.entries_ = nullptr;
        other.used_ = nullptr;
        other.clear();
    }

    Entry* entries_ = nullptr;
    uint8_t* used_ = nullptr;
    uint32_t count_ = 0;
    uint32_t buckets_ = kMinBuckets;
    uint32_t shift_ = 32 - 4;
};

template <typename V> using DictU32 = Dict<uint32_t, V>;
template <typename V> using DictAddr = Dict<uintptr_t, V>;

} // namespace tazu
