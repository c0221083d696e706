/*
 * Runs random inserts and erases on the B+tree and a std::map alike and compares them, then pins
 * down when a five-key leaf splits.
 */
#include <containers/bptree.h>

#include <gtest/gtest.h>

#include <map>
#include <random>

using tazu::BPTree;

TEST(BPTree, RandomOperationsMatchAnOrderedMap) {
    BPTree<uint16_t, uint32_t, 5> tree;
    std::map<uint16_t, uint32_t> model;
    std::mt19937 random(7);
    for(int i = 0; i < 20000; i++) {
        const uint16_t key = uint16_t(random() % 300);
        if(random() % 3) {
            // Both keep the old value on a duplicate key, so the stored i comes from the first
            // insert since the last erase.
            EXPECT_EQ(tree.insert(key, uint32_t(i)), model.emplace(key, uint32_t(i)).second);
        } else {
            EXPECT_EQ(tree.erase(key), model.erase(key) == 1);
        }
        if(i % 500 == 0) {
            ASSERT_TRUE(tree.check()) << i;
        }
    }
    ASSERT_TRUE(tree.check());
    // Stops the test on unequal sizes, so the walk below cannot take it past model.end().
    ASSERT_EQ(tree.size(), model.size());
    auto it = model.begin();
    for(auto entry : tree) {
        ASSERT_EQ(entry.key, it->first);
        EXPECT_EQ(entry.value, it->second);
        ++it;
    }
    for(const auto& [key, value] : model) {
        ASSERT_NE(tree.find(key), nullptr);
        EXPECT_EQ(*tree.find(key), value);
    }
    for(const auto& [key, value] : model) EXPECT_TRUE(tree.erase(key));
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(tree.begin(), tree.end());
    EXPECT_EQ(tree.depth(), 0);
}

TEST(BPTree, NodesHoldAtMostFiveKeys) {
    BPTree<uint16_t, int, 5> tree;
    for(uint16_t k = 0; k < 5; k++) tree.insert(k, k);
    EXPECT_EQ(tree.depth(), 1);
    // The sixth key overflows the leaf: 0, 1, 2 stay, 3, 4, 5 move to a new one under a new root.
    tree.insert(5, 5);
    EXPECT_EQ(tree.depth(), 2);
    EXPECT_FALSE(tree.insert(5, 6));
    EXPECT_EQ(*tree.find(5), 5);
    EXPECT_EQ(tree.find(9), nullptr);
}
