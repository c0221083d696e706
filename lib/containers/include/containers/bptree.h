/*
 * BPTree<K, V, N>: an ordered map with unique keys in a B+tree whose nodes hold up to N keys.
 *
 *   tazu::BPTree<uint16_t, File*, 5> files;
 *   files.insert(3, file);                 // false when the key is there already
 *   if(File** found = files.find(3)) {}    // pointer to the stored value, NULL when absent
 *   files.erase(3);                        // true when the key was there
 *   for(auto entry : files) {}             // entry.key, entry.value, in key order
 *
 * - Values live in the leaves, which are chained in key order; inner nodes hold separators only.
 *   Every node but the root keeps at least N / 2 keys (borrowing from or merging with a
 *   neighbour), so the depth stays logarithmic.
 * - K must be ordered by operator<; K and V must be trivially copyable.
 * - Memory comes from malloc/free (in firmware: the system heap), one block per node. An
 *   allocation failure or a broken invariant stops at the C library's assert.
 * - Iterators and pointers from find() stay valid until the next insert or erase.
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

template <typename K, typename V, int N = 5> class BPTree {
    static_assert(N >= 3, "a node holds at least three keys");
    static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>, "copied bytewise");

    static constexpr int kMin = N / 2;

    struct Node {
        bool leaf;
        int count;
        K keys[N + 1]; // one spare slot while a node overflows before its split
        union {
            Node* children[N + 2];
            V values[N + 1];
        };
        Node* next; // leaves: the next leaf in key order
    };

public:
    struct Entry {
        K key;
        V value;
    };

    class Iterator {
    public:
        Iterator(Node* leaf, int index) : leaf_(leaf), index_(index) {}
        Entry operator*() const { return {leaf_->keys[index_], leaf_->values[index_]}; }
        Iterator& operator++() {
            if(++index_ >= leaf_->count) {
                leaf_ = leaf_->next;
                index_ = 0;
            }
            return *this;
        }
        bool operator==(const Iterator& other) const { return leaf_ == other.leaf_ && index_ == other.index_; }
        bool operator!=(const Iterator& other) const { return !(*this == other); }

    private:
        Node* leaf_;
        int index_;
    };

    constexpr BPTree() = default;
    ~BPTree() { clear(); }
    BPTree(const BPTree&) = delete;
    BPTree& operator=(const BPTree&) = delete;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    V* find(const K& key) {
        Node* node = root_;
        if(!node) return nullptr;
        while(!node->leaf) node = node->children[route(node, key)];
        for(int i = 0; i < node->count; i++) {
            if(!(node->keys[i] < key) && !(key < node->keys[i])) return &node->values[i];
        }
        return nullptr;
    }

    bool contains(const K& key) { return find(key) != nullptr; }

    bool insert(const K& key, const V& value) {
        if(!root_) {
            root_ = make(true);
        }
        bool added = false;
        K separator;
        Node* right = insert_into(root_, key, value, &added, &separator);
        if(right) {
            Node* root = make(false);
            root->count = 1;
            root->keys[0] = separator;
            root->children[0] = root_;
            root->children[1] = right;
            root_ = root;
        }
        if(added) size_++;
        return added;
    }

    bool erase(const K& key) {
        if(!root_) return false;
        if(!erase_from(root_, key)) return false;
        size_--;
        if(!root_->leaf && root_->count == 0) {
            Node* old = root_;
            root_ = old->children[0];
            free(old);
        } else if(root_->leaf && root_->count == 0) {
            free(root_);
            root_ = nullptr;
        }
        return true;
    }

    void clear() {
        destroy(root_);
        root_ = nullptr;
        size_ = 0;
    }

    // Levels from the root to the leaves (0 when empty).
    int depth() const {
        int levels = 0;
        for(Node* node = root_; node; node = node->leaf ? nullptr : node->children[0]) levels++;
        return levels;
    }

    // Checks order, fill and depth of every node (for tests).
    bool check() const {
        if(!root_) return size_ == 0;
        int leaf_depth = -1;
        size_t counted = 0;
        return check_node(root_, 0, &leaf_depth, nullptr, nullptr, &counted) && counted == size_;
    }

    Iterator begin() const {
        Node* node = root_;
        if(!node) return end();
        while(!node->leaf) node = node->children[0];
        return Iterator(node, 0);
    }
    Iterator end() const { return Iterator(nullptr, 0); }

private:
    static Node* make(bool leaf) {
        Node* node = static_cast<Node*>(malloc(sizeof(Node)));
        assert(node);
        memset(static_cast<void*>(node), 0, sizeof(Node));
        node->leaf = leaf;
        return node;
    }

    static void destroy(Node* node) {
        if(!node) return;
        if(!node->leaf) {
            for(int i = 0; i <= node->count; i++) destroy(node->children[i]);
        }
        free(node);
    }

    // The child of an inner node that holds `key`: the number of separators not above it.
    static int route(const Node* node, const K& key) {
        int i = 0;
        while(i < node->count && !(key < node->keys[i])) i++;
        return i;
    }

    // Inserts below `node`; a node that overflowed is split and its new right half returned.
    static Node* insert_into(Node* node, const K& key, const V& value, bool* added, K* separator) {
        if(node->leaf) {
            int i = 0;
            while(i < node->count && node->keys[i] < key) i++;
            if(i < node->count && !(key < node->keys[i])) return nullptr;
            memmove(&node->keys[i + 1], &node->keys[i], sizeof(K) * (node->count - i));
            memmove(&node->values[i + 1], &node->values[i], sizeof(V) * (node->count - i));
            node->keys[i] = key;
            node->values[i] = value;
            node->count++;
            *added = true;
            if(node->count <= N) return nullptr;
            Node* right = make(true);
            const int keep = (N + 1) / 2;
            right->count = node->count - keep;
            memcpy(right->keys, &node->keys[keep], sizeof(K) * right->count);
            memcpy(right->values, &node->values[keep], sizeof(V) * right->count);
            node->count = keep;
            right->next = node->next;
            node->next = right;
            *separator = right->keys[0];
            return right;
        }
        const int c = route(node, key);
        K child_separator;
        Node* split = insert_into(node->children[c], key, value, added, &child_separator);
        if(!split) return nullptr;
        memmove(&node->keys[c + 1], &node->keys[c], sizeof(K) * (node->count - c));
        memmove(&node->children[c + 2], &node->children[c + 1], sizeof(Node*) * (node->count - c));
        node->keys[c] = child_separator;
        node->children[c + 1] = split;
        node->count++;
        if(node->count <= N) return nullptr;
        // The middle separator moves up; the halves keep the rest.
        const int middle = node->count / 2;
        Node* right = make(false);
        right->count = node->count - middle - 1;
        memcpy(right->keys, &node->keys[middle + 1], sizeof(K) * right->count);
        memcpy(right->children, &node->children[middle + 1], sizeof(Node*) * (right->count + 1));
        *separator = node->keys[middle];
        node->count = middle;
        return right;
    }

    static bool erase_from(Node* node, const K& key) {
        if(node->leaf) {
            for(int i = 0; i < node->count; i++) {
                if(!(node->keys[i] < key) && !(key < node->keys[i])) {
                    memmove(&node->keys[i], &node->keys[i + 1], sizeof(K) * (node->count - i - 1));
                    memmove(&node->values[i], &node->values[i + 1], sizeof(V) * (node->count - i - 1));
                    node->count--;
                    return true;
                }
            }
            return false;
        }
        const int c = route(node, key);
        if(!erase_from(node->children[c], key)) return false;
        if(node->children[c]->count < kMin) rebalance(node, c);
        return true;
    }

    static void remove_from_inner(Node* node, int key_index, int child_index) {
        memmove(&node->keys[key_index], &node->keys[key_index + 1], sizeof(K) * (node->count - key_index - 1));
        memmove(&node->children[child_index], &node->children[child_index + 1],
                sizeof(Node*) * (node->count - child_index));
        node->count--;
    }

    // Child c of `parent` has too few keys: borrow from a neighbour, else merge with one.
    static void rebalance(Node* parent, int c) {
        Node* child = parent->children[c];
        Node* left = c > 0 ? parent->children[c - 1] : nullptr;
        Node* right = c < parent->count ? parent->children[c + 1] : nullptr;
        if(left && left->count > kMin) {
            memmove(&child->keys[1], &child->keys[0], sizeof(K) * child->count);
            if(child->leaf) {
                memmove(&child->values[1], &child->values[0], sizeof(V) * child->count);
                child->keys[0] = left->keys[left->count - 1];
                child->values[0] = left->values[left->count - 1];
                parent->keys[c - 1] = child->keys[0];
            } else {
                memmove(&child->children[1], &child->children[0], sizeof(Node*) * (child->count + 1));
                child->keys[0] = parent->keys[c - 1];
                child->children[0] = left->children[left->count];
                parent->keys[c - 1] = left->keys[left->count - 1];
            }
            child->count++;
            left->count--;
            return;
        }
        if(right && right->count > kMin) {
            if(child->leaf) {
                child->keys[child->count] = right->keys[0];
                child->values[child->count] = right->values[0];
                memmove(&right->values[0], &right->values[1], sizeof(V) * (right->count - 1));
                memmove(&right->keys[0], &right->keys[1], sizeof(K) * (right->count - 1));
                parent->keys[c] = right->keys[0];
            } else {
                child->keys[child->count] = parent->keys[c];
                child->children[child->count + 1] = right->children[0];
                parent->keys[c] = right->keys[0];
                memmove(&right->keys[0], &right->keys[1], sizeof(K) * (right->count - 1));
                memmove(&right->children[0], &right->children[1], sizeof(Node*) * right->count);
            }
            child->count++;
            right->count--;
            return;
        }
        // Merge the pair (left, child) or (child, right) into its left node.
        if(!left) {
            left = child;
            child = right;
            c++;
        }
        assert(child);
        if(left->leaf) {
            memcpy(&left->keys[left->count], child->keys, sizeof(K) * child->count);
            memcpy(&left->values[left->count], child->values, sizeof(V) * child->count);
            left->count += child->count;
            left->next = child->next;
        } else {
            left->keys[left->count] = parent->keys[c - 1];
            memcpy(&left->keys[left->count + 1], child->keys, sizeof(K) * child->count);
            memcpy(&left->children[left->count + 1], child->children, sizeof(Node*) * (child->count + 1));
            left->count += child->count + 1;
        }
        free(child);
        remove_from_inner(parent, c - 1, c);
    }

    bool check_node(const Node* node, int level, int* leaf_depth, const K* low, const K* high, size_t* counted) const {
        if(node->count > N || (node != root_ && node->count < kMin)) return false;
        for(int i = 0; i < node->count; i++) {
            if(i > 0 && !(node->keys[i - 1] < node->keys[i])) return false;
            if(low && node->keys[i] < *low) return false;
            if(high && !(node->keys[i] < *high)) return false;
        }
        if(node->leaf) {
            if(*leaf_depth < 0) *leaf_depth = level;
            *counted += node->count;
            return *leaf_depth == level;
        }
        for(int i = 0; i <= node->count; i++) {
            const K* l = i > 0 ? &node->keys[i - 1] : low;
            const K* h = i < node->count ? &node->keys[i] : high;
            if(!check_node(node->children[i], level + 1, leaf_depth, l, h, counted)) return false;
        }
        return true;
    }

    Node* root_ = nullptr;
    size_t size_ = 0;
};

} // namespace tazu
