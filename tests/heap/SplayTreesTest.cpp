// The tree operations on a plain array of words: exact words after each operation.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <vector>

#include "heap/SplayTrees.h"

namespace vornish::core {

namespace {

// A small "region" of 32-byte blocks at offsets 32, 64, ...; block i is at 32 * (i + 1).
class SplayTreesTest : public ::testing::Test {
protected:
    static constexpr uint32_t kBytes = 32 * 33;
    static uint32_t B(int i) { return 32u * (i + 1); }

    uint32_t* W(uint32_t offset) { return words.data() + offset / 4; }
    // Size node of block i: {size, sizeRight, sizeLeft}.
    void Node(int i, uint32_t key, uint32_t right, uint32_t left) {
        uint32_t* n = W(B(i));
        n[kKey] = key;
        n[kRight] = right;
        n[kLeft] = left;
    }
    std::array<uint32_t, 3> Get(int i) { return {W(B(i))[0], W(B(i))[1], W(B(i))[2]}; }

    alignas(8) std::array<uint32_t, kBytes / 4> words{};
    CSplayTrees trees{reinterpret_cast<unsigned char*>(words.data()), kBytes};
    uint32_t root = 0;
};

TEST_F(SplayTreesTest, SplayOfEmptyTreeLeavesRootUnchanged) {
    for (uint32_t r : {0u, 5u, 31u, kBytes, 0xFFFFFFFFu}) {
        root = r;
        EXPECT_EQ(trees.Splay(root, 7), 0u);
        EXPECT_EQ(root, r);
    }
}

// A splay that takes no step (the key at the root, or no node on the key's side,
// also where the link there names no node) returns the root and writes no word.
TEST_F(SplayTreesTest, SplayWithoutAStepWritesNothing) {
    struct Case {
        uint32_t key, right, left;
    };
    const uint32_t notANode[] = {0, 5, 31, 33, kBytes - 8, kBytes, 0xFFFFFFFFu};
    std::vector<Case> cases{{20, B(1), B(2)}};  // the root holds the key
    for (uint32_t link : notANode) {
        cases.push_back({10, B(1), link});  // below the root, nothing on the left
        cases.push_back({30, link, B(2)});  // above the root, nothing on the right
    }
    for (const Case& c : cases) {
        words.fill(0);
        Node(0, 20, c.right, c.left);
        Node(1, 40, 0, 0);
        Node(2, 5, 0, 0);
        const auto before = words;
        root = B(0);
        EXPECT_EQ(trees.Splay(root, c.key), B(0)) << "key " << c.key << " links " << c.right << " " << c.left;
        EXPECT_EQ(root, B(0));
        EXPECT_EQ(words, before) << "key " << c.key << " links " << c.right << " " << c.left;
    }
}

TEST_F(SplayTreesTest, SplayOfLeftChainRotatesPairsAndLinks) {
    // 50 <- 40 <- 30 <- 20 <- 10 along left links; splay for 10.
    Node(4, 50, 0, B(3));
    Node(3, 40, 0, B(2));
    Node(2, 30, 0, B(1));
    Node(1, 20, 0, B(0));
    Node(0, 10, 0, 0);
    root = B(4);
    EXPECT_EQ(trees.Splay(root, 10), B(0));
    EXPECT_EQ(root, B(0));
    using N = std::array<uint32_t, 3>;
    EXPECT_EQ(Get(0), (N{10, B(3), 0}));
    EXPECT_EQ(Get(3), (N{40, B(4), B(1)}));
    EXPECT_EQ(Get(1), (N{20, B(2), 0}));
    EXPECT_EQ(Get(2), (N{30, 0, 0}));
    EXPECT_EQ(Get(4), (N{50, 0, 0}));
}

TEST_F(SplayTreesTest, EqualChildKeyIsLinkedWithoutRotation) {
    // 30 with left child 20, which has children 10 and 25; splay for 20.
    Node(0, 30, 0, B(1));
    Node(1, 20, B(3), B(2));
    Node(2, 10, 0, 0);
    Node(3, 25, 0, 0);
    root = B(0);
    EXPECT_EQ(trees.Splay(root, 20), B(1));
    using N = std::array<uint32_t, 3>;
    EXPECT_EQ(Get(1), (N{20, B(0), B(2)}));
    EXPECT_EQ(Get(0), (N{30, 0, B(3)}));
}

TEST_F(SplayTreesTest, SplayBeyondEveryKeyBringsTheExtremeUp) {
    const uint32_t keys[] = {50, 20, 80, 10, 30, 70, 90, 25, 60, 85};
    for (int i = 0; i < 10; ++i) {
        Node(i, keys[i], 0, 0);
        trees.InsertByAddress(W(B(i)), root);
    }
    EXPECT_EQ(W(trees.Splay(root, 1000))[kKey], 90u);
    EXPECT_EQ(W(root)[kRight], 0u);
    EXPECT_EQ(W(trees.Splay(root, 1))[kKey], 10u);
    EXPECT_EQ(W(root)[kLeft], 0u);
    EXPECT_EQ(W(trees.Splay(root, 26))[kKey] == 25u || W(root)[kKey] == 30u, true)
        << "a missing key leaves its neighbour at the root";
}

TEST_F(SplayTreesTest, InsertAtRootBelowTheRoot) {
    // t = 40 with left 20 and right 60; x = 30 goes to the root with t on its right.
    Node(0, 40, B(2), B(1));
    Node(1, 20, 0, 0);
    Node(2, 60, 0, 0);
    Node(3, 30, 0xDEAD, 0xBEEF);
    trees.InsertAtRoot(W(B(0)), W(B(3)), root);
    using N = std::array<uint32_t, 3>;
    EXPECT_EQ(root, B(3));
    EXPECT_EQ(Get(3), (N{30, B(0), B(1)}));
    EXPECT_EQ(Get(0), (N{40, B(2), 0}));
}

TEST_F(SplayTreesTest, InsertAtRootWithEqualOrGreaterKeyGoesRight) {
    Node(0, 40, B(2), B(1));
    Node(3, 40, 0xDEAD, 0xBEEF);
    trees.InsertAtRoot(W(B(0)), W(B(3)), root);
    using N = std::array<uint32_t, 3>;
    EXPECT_EQ(Get(3), (N{40, B(2), B(0)}));
    EXPECT_EQ(Get(0), (N{40, 0, B(1)}));
    trees.InsertAtRoot(nullptr, W(B(4)), root);
    EXPECT_EQ(Get(4), (N{0, 0, 0}));
    EXPECT_EQ(root, B(4));
}

// Same-size chains: blocks 0 (A), 1 (B), 2 (C), 3 (D) of size 64; 4 and 5 of sizes 40 and 80.
class SizeChainTest : public SplayTreesTest {
protected:
    void SetUp() override {
        for (int i = 0; i < 6; ++i) W(B(i))[kKey] = i < 4 ? 64 : (i == 4 ? 40 : 80);
        for (int i = 0; i < 4; ++i) W(B(i))[kRight] = W(B(i))[kLeft] = 0xDEAD;  // chain inserts leave them
        Insert(4);
        Insert(5);
        Insert(0);  // A stands in the tree
        Insert(2);  // A, C
        Insert(1);  // A, B, C
    }
    void Insert(int i) { trees.InsertBySize(W(B(i)), root); }
    std::vector<uint32_t> Chain(uint32_t head) {
        std::vector<uint32_t> chain;
        uint32_t prev = 0;
        for (uint32_t o = head; o != 0; prev = o, o = W(o)[kNextSameSize]) {
            EXPECT_EQ(W(o)[kPrevSameSize], prev) << "chain back link of " << o;
            chain.push_back(o);
        }
        return chain;
    }
    std::vector<uint32_t> TreeWords() {
        std::vector<uint32_t> w;
        for (int i = 0; i < 6; ++i) w.insert(w.end(), W(B(i)), W(B(i)) + 3);
        w.push_back(root);
        return w;
    }
};

TEST_F(SizeChainTest, InsertionGoesIntoSecondPlace) {
    EXPECT_EQ(Chain(B(0)), (std::vector<uint32_t>{B(0), B(1), B(2)}));
    Insert(3);
    EXPECT_EQ(root, B(0));
    EXPECT_EQ(Chain(B(0)), (std::vector<uint32_t>{B(0), B(3), B(1), B(2)}));
    EXPECT_EQ(W(B(3))[kRight], 0xDEADu);
    EXPECT_EQ(W(B(3))[kLeft], 0xDEADu);
}

TEST_F(SizeChainTest, RemovingTheHeadPromotesItsFirstFollower) {
    Insert(3);  // A, D, B, C
    const uint32_t right = W(B(0))[kRight], left = W(B(0))[kLeft];
    ASSERT_EQ(right, B(5));
    ASSERT_EQ(left, B(4));
    for (bool atRoot : {true, false}) {
        SCOPED_TRACE(atRoot);
        std::array<uint32_t, kBytes / 4> saved = words;
        const uint32_t savedRoot = root;
        trees.RemoveBySize(W(B(0)), root, atRoot);
        EXPECT_EQ(root, B(3));
        EXPECT_EQ(Get(3), (std::array<uint32_t, 3>{64, right, left}));
        EXPECT_EQ(Chain(B(3)), (std::vector<uint32_t>{B(3), B(1), B(2)}));
        words = saved;
        root = savedRoot;
    }
}

TEST_F(SizeChainTest, RemovingAFollowerLeavesTheTree) {
    for (int follower : {1, 2}) {
        SCOPED_TRACE(follower);
        std::array<uint32_t, kBytes / 4> saved = words;
        const std::vector<uint32_t> tree = TreeWords();
        trees.RemoveBySize(W(B(follower)), root, false);
        EXPECT_EQ(TreeWords(), tree);
        EXPECT_EQ(Chain(B(0)), (std::vector<uint32_t>{B(0), B(3 - follower)}));
        words = saved;
    }
}

TEST_F(SplayTreesTest, RemoveNode) {
    // Root without a left child: its right child becomes the root.
    Node(0, 40, B(1), 0);
    Node(1, 60, 0, 0);
    root = B(0);
    trees.RemoveNode(W(B(0)), root, true);
    EXPECT_EQ(root, B(1));
    // The only node: the tree becomes empty.
    trees.RemoveNode(W(B(1)), root, false);
    EXPECT_EQ(root, 0u);
    // A node with a left subtree: the subtree's greatest node takes its place.
    Node(0, 40, B(3), B(1));
    Node(1, 20, B(2), 0);
    Node(2, 30, 0, 0);
    Node(3, 60, 0, 0);
    root = B(0);
    trees.RemoveNode(W(B(0)), root, false);
    EXPECT_EQ(root, B(2));
    using N = std::array<uint32_t, 3>;
    EXPECT_EQ(Get(2), (N{30, B(3), B(1)}));
    EXPECT_EQ(Get(1), (N{20, 0, 0}));
    EXPECT_EQ(Get(0), (N{40, B(3), B(2)})) << "x keeps its words, its left now names m";
}

TEST_F(SplayTreesTest, RemoveNodeOfAMissingKeyStoresTheSplayedRoot) {
    Node(0, 40, B(1), 0);
    Node(1, 60, 0, 0);
    Node(2, 50, 0, 0);
    root = B(0);
    trees.RemoveNode(W(B(2)), root, false);
    EXPECT_EQ(W(root)[kKey] == 40u || W(root)[kKey] == 60u, true);
}

// The operations against a map-based model: random inserts and removals keep a
// valid search tree holding exactly the model's keys.
TEST_F(SplayTreesTest, RandomOperationsKeepTheOrder) {
    std::map<uint32_t, int> model;
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int step = 0; step < 4000; ++step) {
        const int i = static_cast<int>((next() >> 8) % 32);
        const uint32_t key = 8 * i + 100;
        if (model.count(key)) {
            trees.RemoveNode(W(B(i)), root, root == B(i));
            model.erase(key);
        } else {
            Node(i, key, 0, 0);
            trees.InsertByAddress(W(B(i)), root);
            model[key] = i;
        }
        // In-order walk with bounds.
        std::vector<uint32_t> inOrder;
        std::vector<uint32_t> stack;
        uint32_t o = root;
        while (o || !stack.empty()) {
            while (o) {
                stack.push_back(o);
                o = W(o)[kLeft];
            }
            o = stack.back();
            stack.pop_back();
            inOrder.push_back(W(o)[kKey]);
            o = W(o)[kRight];
        }
        std::vector<uint32_t> expected;
        for (const auto& [k, v] : model) expected.push_back(k);
        ASSERT_EQ(inOrder, expected) << "step " << step;
    }
}

}  // namespace

namespace {

// The splay written step for step with a header node, as the region format defines
// it; the heap's own splay must write exactly the same words.
uint32_t ReferenceSplay(uint32_t* w, uint32_t bytes, uint32_t& root, uint32_t key) {
    auto node = [&](uint32_t o) { return w + o / 4; };
    if (root < 32 || root >= bytes) return 0;
    uint32_t head[3] = {0, 0, 0};
    uint32_t* l = head;
    uint32_t* r = head;
    uint32_t* t = node(root);
    auto off = [&](uint32_t* n) { return static_cast<uint32_t>((n - w) * 4); };
    for (;;) {
        if (key < t[0]) {
            if (t[2] == 0) break;
            if (key < node(t[2])[0]) {
                uint32_t* y = node(t[2]);
                t[2] = y[1];
                y[1] = off(t);
                t = y;
                if (t[2] == 0) break;
            }
            r[2] = off(t);
            r = t;
            t = node(t[2]);
        } else if (key > t[0]) {
            if (t[1] == 0) break;
            if (key > node(t[1])[0]) {
                uint32_t* y = node(t[1]);
                t[1] = y[2];
                y[2] = off(t);
                t = y;
                if (t[1] == 0) break;
            }
            l[1] = off(t);
            l = t;
            t = node(t[1]);
        } else {
            break;
        }
    }
    l[1] = t[2];
    r[2] = t[1];
    t[2] = head[1];
    t[1] = head[2];
    root = off(t);
    return root;
}

TEST(SplayExactness, SameWordsAsTheReferenceOnRandomTrees) {
    constexpr uint32_t kNodes = 64;
    constexpr uint32_t kBytes = 32 + 12 * kNodes;
    std::mt19937 random(99);
    for (int round = 0; round < 2000; ++round) {
        // A random search tree of distinct even keys, built by plain insertion.
        std::vector<uint32_t> a(kBytes / 4, 0);
        uint32_t root = 0;
        const uint32_t count = 1 + random() % kNodes;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t o = 32 + 12 * i;
            const uint32_t key = 2 * (random() % 1000);
            uint32_t* link = &root;
            bool duplicate = false;
            while (*link) {
                uint32_t* n = a.data() + *link / 4;
                if (key == n[0]) duplicate = true;
                if (duplicate) break;
                link = key < n[0] ? &n[2] : &n[1];
            }
            if (duplicate) continue;
            a[o / 4] = key;
            *link = o;
        }
        std::vector<uint32_t> b = a;
        uint32_t rootA = root, rootB = root;
        CSplayTrees trees(reinterpret_cast<unsigned char*>(b.data()), kBytes);
        for (int s = 0; s < 8; ++s) {
            const uint32_t key = random() % 2002;  // odd keys miss, even ones may hit
            ASSERT_EQ(trees.Splay(rootB, key), ReferenceSplay(a.data(), kBytes, rootA, key));
            ASSERT_EQ(rootB, rootA);
            ASSERT_EQ(b, a) << "round " << round << " splay " << s << " key " << key;
        }
    }
}

}  // namespace

}  // namespace vornish::core
