/*
 * Exercises the DictU32 hash map through its public calls: insert or replace, lookup, erase, table
 * growth and shrinkage, iteration, move and clear. The short tests pin exact results, while the
 * churn test applies seeded random operations to the map and to a std::map side by side and
 * expects the same outcome after each step. The bucket count is part of the tested contract, so a
 * change to the load thresholds or the minimum size fails here.
 */
#include <containers/dict.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

using tazu::DictU32;

TEST(DictU32, EmptyMapAnswersWithoutEntries) {
    DictU32<int> d;
    EXPECT_EQ(d.size(), 0u);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.bucket_count(), 16u);
    EXPECT_EQ(d.get(0), nullptr);
    EXPECT_FALSE(d.contains(7));
    EXPECT_FALSE(d.erase(7));
    EXPECT_EQ(d.begin(), d.end());
}

TEST(DictU32, SetGetReplaceErase) {
    DictU32<uint32_t> d;
    // 0 and all-ones are ordinary keys (no sentinel values).
    EXPECT_TRUE(d.set(0, 10));
    EXPECT_TRUE(d.set(0xFFFFFFFFu, 20));
    // set() returns true only for a new key; a replacement returns false and leaves the size at 2.
    EXPECT_FALSE(d.set(0, 11));
    EXPECT_EQ(d.size(), 2u);
    ASSERT_NE(d.get(0), nullptr);
    EXPECT_EQ(*d.get(0), 11u);
    *d.get(0xFFFFFFFFu) = 21;
    EXPECT_EQ(*d.get(0xFFFFFFFFu), 21u);

    uint32_t out = 0;
    // The optional second argument receives the removed value.
    EXPECT_TRUE(d.erase(0, &out));
    EXPECT_EQ(out, 11u);
    EXPECT_FALSE(d.contains(0));
    EXPECT_TRUE(d.contains(0xFFFFFFFFu));
    EXPECT_EQ(d.size(), 1u);
}

TEST(DictU32, BucketsFollowTheLoadThresholds) {
    DictU32<int> d;
    // {count reached, buckets}: doubled once count > 2/3 of the buckets, halved once
    // count < 1/4 of them, never below 16.
    struct Step {
        uint32_t count;
        uint32_t buckets;
    };
    // Two thirds of 16 is 10.67, so the 11th entry doubles the table; for 32 the limit is 21.33
    // and for 64 it is 42.67, hence 22 and 43.
    const Step grow[] = {{1, 16}, {10, 16}, {11, 32}, {21, 32}, {22, 64}, {42, 64}, {43, 128}};
    uint32_t n = 0;
    for(const Step& s : grow) {
        while(n < s.count) {
            d.set(n * 8u, static_cast<int>(n));
            n++;
        }
        EXPECT_EQ(d.bucket_count(), s.buckets) << "after growing to " << s.count;
    }
    // A quarter of 128 is 32: 32 entries keep the table and 31 halve it. The last step stays at 16
    // even with no entries.
    const Step shrink[] = {{32, 128}, {31, 64}, {16, 64}, {15, 32}, {8, 32}, {7, 16}, {0, 16}};
    for(const Step& s : shrink) {
        while(n > s.count) {
            n--;
            ASSERT_TRUE(d.erase(n * 8u));
        }
        EXPECT_EQ(d.bucket_count(), s.buckets) << "after shrinking to " << s.count;
    }
    EXPECT_TRUE(d.empty());
}

TEST(DictU32, MatchesAReferenceMapUnderChurn) {
    // Small key spaces make long probe runs, so erasing from the middle of a run is exercised.
    for(uint32_t key_space : {40u, 400u, 100000u}) {
        DictU32<uint32_t> d;
        std::map<uint32_t, uint32_t> ref;
        std::mt19937 rng(key_space);
        for(int i = 0; i < 20000; i++) {
            const uint32_t key = (rng() % key_space) * 8u; // aligned like pointers
            const uint32_t op = rng() % 3;
            if(op < 2) {
                const uint32_t value = rng();
                // The reference is asked before ref[key] below inserts the key, otherwise each set
                // would look like a replacement.
                EXPECT_EQ(d.set(key, value), ref.count(key) == 0);
                ref[key] = value;
            } else {
                EXPECT_EQ(d.erase(key), ref.erase(key) == 1);
            }
            ASSERT_EQ(d.size(), ref.size());
        }
        for(const auto& [key, value] : ref) {
            const uint32_t* found = d.get(key);
            ASSERT_NE(found, nullptr) << key;
            EXPECT_EQ(*found, value);
        }
        // emplace() refuses a repeated key, which exposes double visits; the comparison afterwards
        // exposes skipped ones.
        std::map<uint32_t, uint32_t> seen;
        for(auto& entry : d) {
            EXPECT_TRUE(seen.emplace(entry.key, entry.value).second) << "visited twice: " << entry.key;
        }
        EXPECT_EQ(seen, ref);
        // The 2/3 load limit without division: 64 buckets hold at most 42 entries, as 128 >= 126
        // but 128 < 129.
        EXPECT_GE(d.bucket_count() * 2, d.size() * 3);
    }
}

TEST(DictU32, IterationChangesValuesInPlace) {
    DictU32<uint32_t> d;
    for(uint32_t k = 1; k <= 30; k++) {
        d.set(k, k);
    }
    for(auto& entry : d) {
        entry.value += 100;
    }
    for(uint32_t k = 1; k <= 30; k++) {
        EXPECT_EQ(*d.get(k), k + 100);
    }
}

TEST(DictU32, MoveLeavesAnEmptyUsableSource) {
    DictU32<int> a;
    for(uint32_t k = 0; k < 20; k++) {
        a.set(k, static_cast<int>(k));
    }
    DictU32<int> b(std::move(a));
    EXPECT_EQ(b.size(), 20u);
    EXPECT_EQ(*b.get(19), 19);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.bucket_count(), 16u);
    a.set(5, 50);
    EXPECT_EQ(*a.get(5), 50);

    // Assignment drops the 20 entries b held, leaving only key 5.
    b = std::move(a);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(*b.get(5), 50);

    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.bucket_count(), 16u);
    EXPECT_EQ(b.get(5), nullptr);
}
