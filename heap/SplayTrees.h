// The two free-block indexes: top-down splay trees threaded through the block headers.
//
// A node is the TreeNode view {key, right, left} at a region offset: the size node
// at a block's offset, the address node 12 bytes further. Links hold region
// offsets, 0 for none. The size tree has one node per distinct size; further free
// blocks of a size hang off its node in the same-size chain, always in second place.
//
// Other processes walk and splay the same trees, so the words that each operation
// writes are part of the region format: keep every step and its order.
// The operations take no lock (their callers hold the heap's lock) and allocate
// nothing. They resolve every link before they follow it and end a splay after as
// many steps as a tree of the region can have nodes, so a damaged region can make
// them reshape its trees wrongly but never reach outside it or loop; on a
// consistent region both guards change nothing.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "heap/BlockView.h"
#include "heap/HeapFormat.h"

namespace vornish::core {

// Word indexes within a node ({key, right, left}); the chain words of a size node
// are its block's (heap/BlockView.h).
inline constexpr int kKey = 0;
inline constexpr int kRight = 1;
inline constexpr int kLeft = 2;
static_assert(offsetof(TreeNode, key) == 4 * kKey && offsetof(TreeNode, right) == 4 * kRight);
static_assert(offsetof(TreeNode, left) == 4 * kLeft);
static_assert(kKey == kSize && kRight == kSizeRight && kLeft == kSizeLeft);
static_assert(kKey + kAddrNodeWord == kSelfOffset && kRight + kAddrNodeWord == kAddrRight && kLeft + kAddrNodeWord == kAddrLeft);

// The four operations that allocation and release call on their common paths are
// forced inline: the guards for damaged regions made them just too large for the
// compiler's own choice, and the calls cost more than the guards. Splay is forced
// inline too: with its tests that end a splay without a step in front of the loop,
// a copy of the loop at each call runs faster than one shared copy and its calls.
class CSplayTrees {
public:
    // The words of the region [base, base + size); base is 4-aligned.
    CSplayTrees(unsigned char* base, uint32_t size)
        : regionBase(base),
          regionSize(size),
          nodeSlots(size >= kHeaderSize + sizeof(TreeNode) ? (size - kHeaderSize - sizeof(TreeNode)) / 4 + 1 : 0),
          blockSlots(size >= 2 * kHeaderSize ? (size - 2 * kHeaderSize) / 8 + 1 : 0),
          stepLimit(size / (kHeaderSize + 8) + 1) {}

    // The node at region offset o, or null when o names no node: o < 32, o not a
    // multiple of 4, or the node's three words not before the region's end (so
    // o >= size too). The rotation moves misaligned low bits to the top, so one
    // comparison tests all three.
    uint32_t* Resolve(uint32_t o) const { return NamesNode(o) ? At(o) : nullptr; }
    bool NamesNode(uint32_t o) const { return std::rotr(o - kHeaderSize, 2) < nodeSlots; }
    // The same for a whole BlockHeader (at a multiple of 8), whose chain words a
    // size node also uses.
    uint32_t* ResolveBlock(uint32_t o) const { return std::rotr(o - kHeaderSize, 3) < blockSlots ? At(o) : nullptr; }
    uint32_t* At(uint32_t o) const { return reinterpret_cast<uint32_t*>(regionBase + o); }
    uint32_t OffsetOf(const uint32_t* node) const {
        return static_cast<uint32_t>(reinterpret_cast<const unsigned char*>(node) - regionBase);
    }

    // Top-down splay of the tree whose root offset `root` holds, for `key`: the node
    // with that key, or else the last node of the search path, becomes the root.
    // Returns the new root's offset (also stored in root); 0, root untouched, when
    // root names no node.
    //
    // Most splays of allocation and release find the key at the root, or a root
    // without a child on the key's side (a tree of one or two blocks): those end
    // here, inline, before the loop's set-up. What they skip writes nothing.
    [[gnu::always_inline]] uint32_t Splay(uint32_t& root, uint32_t key) {
        const uint32_t start = root;
        if (!NamesNode(start)) return 0;
        const uint32_t* t = At(start);
        const uint32_t rootKey = t[kKey];
        if (key == rootKey || !NamesNode(key < rootKey ? t[kLeft] : t[kRight])) return start;
        return SplayPath(root, key);
    }

private:
    // Splay's loop, for a root that has a child on the key's side.
    [[gnu::always_inline]] uint32_t SplayPath(uint32_t& root, uint32_t key) {
        const uint32_t start = root;
        uint32_t tOff = start;
        uint32_t* t = At(tOff);
        // The header node is two words: headRight heads the left assembly tree and
        // headLeft the right one. l and r are kept as the word that their next link
        // writes (l's right, r's left): the same stores as through l and r, and two
        // separate words that the compiler cannot merge into one wide load, which
        // would stall on the narrow stores before it.
        uint32_t headRight = 0;
        uint32_t headLeft = 0;
        uint32_t* lRight = &headRight;
        uint32_t* rLeft = &headLeft;
        // A link that names no node counts as no child (in a consistent tree that is
        // exactly a link of 0), so t always resolves. The bound is copied, as the
        // loop's stores could otherwise make the compiler read it again each time.
        const uint32_t slots = nodeSlots;
        const auto names = [slots](uint32_t o) { return std::rotr(o - kHeaderSize, 2) < slots; };
        for (uint32_t steps = stepLimit; steps != 0; --steps) {
            if (key < t[kKey]) {
                const uint32_t yOff = t[kLeft];
                if (!names(yOff)) break;
                uint32_t* y = At(yOff);
                if (key < y[kKey]) {  // rotate right
                    t[kLeft] = y[kRight];
                    y[kRight] = tOff;
                    t = y;
                    tOff = yOff;
                    if (!names(t[kLeft])) break;
                }
                *rLeft = tOff;  // link right: r.left = t; r = t
                rLeft = &t[kLeft];
                tOff = t[kLeft];
                t = At(tOff);
            } else if (key > t[kKey]) {
                const uint32_t yOff = t[kRight];
                if (!names(yOff)) break;
                uint32_t* y = At(yOff);
                if (key > y[kKey]) {  // rotate left
                    t[kRight] = y[kLeft];
                    y[kLeft] = tOff;
                    t = y;
                    tOff = yOff;
                    if (!names(t[kRight])) break;
                }
                *lRight = tOff;  // link left: l.right = t; l = t
                lRight = &t[kRight];
                tOff = t[kRight];
                t = At(tOff);
            } else {
                break;
            }
        }
        if (tOff == start) return tOff;  // nothing moved: reassembling would rewrite t's words unchanged
        *lRight = t[kLeft];  // reassemble
        *rLeft = t[kRight];
        t[kLeft] = headRight;
        t[kRight] = headLeft;
        root = tOff;
        return tOff;
    }

public:
    // Make x the root, given t, the root that a splay for x's key left (null: empty tree).
    void InsertAtRoot(uint32_t* t, uint32_t* x, uint32_t& root) {
        if (!t) {
            x[kRight] = 0;
            x[kLeft] = 0;
        } else if (x[kKey] < t[kKey]) {
            x[kLeft] = t[kLeft];
            x[kRight] = OffsetOf(t);
            t[kLeft] = 0;
        } else {
            x[kRight] = t[kRight];
            x[kLeft] = OffsetOf(t);
            t[kRight] = 0;
        }
        root = OffsetOf(x);
    }

    // Insert the address node x (its block is in neither index).
    [[gnu::always_inline]] void InsertByAddress(uint32_t* x, uint32_t& root) {
        const uint32_t t = Splay(root, x[kKey]);
        InsertAtRoot(t ? At(t) : nullptr, x, root);
    }

    // Remove node x, which is in the tree; atRoot says that root names x already.
    // root is written once, at the end; x keeps its words (its left may now hold m).
    [[gnu::always_inline]] void RemoveNode(uint32_t* x, uint32_t& root, bool atRoot) {
        uint32_t tOff;
        if (atRoot) {
            tOff = OffsetOf(x);
        } else {
            uint32_t copy = root;  // the tree is reshaped, but root is written only below
            tOff = Splay(copy, x[kKey]);
            if (tOff == 0) return;
        }
        if (At(tOff)[kKey] != x[kKey]) {
            root = tOff;
            return;
        }
        if (!Resolve(x[kLeft])) {
            root = x[kRight];
            return;
        }
        // Every key of x's left subtree is below x's, so its greatest node m comes up
        // without a right child.
        const uint32_t m = Splay(x[kLeft], x[kKey]);
        At(m)[kRight] = x[kRight];
        root = m;
    }

    // Insert block x into the size index: into the tree, or into second place of
    // the chain of its size.
    [[gnu::always_inline]] void InsertBySize(uint32_t* x, uint32_t& root) {
        const uint32_t tOff = Splay(root, x[kKey]);
        uint32_t* t = tOff ? At(tOff) : nullptr;
        if (t && t[kKey] == x[kKey] && ResolveBlock(tOff)) {
            const uint32_t xOff = OffsetOf(x);
            x[kNextSameSize] = t[kNextSameSize];
            x[kPrevSameSize] = tOff;
            t[kNextSameSize] = xOff;
            if (uint32_t* next = ResolveBlock(x[kNextSameSize])) next[kPrevSameSize] = xOff;
            return;
        }
        // The tree links are written before prevSameSize becomes 0: a recovery after
        // an interruption trusts a block's size links only when it is no follower.
        InsertAtRoot(t, x, root);
        x[kNextSameSize] = 0;
        StoreAfter(x[kPrevSameSize], 0);
    }

    // Remove block x, which is in the size index; atRoot says that root names x.
    // x keeps its words.
    [[gnu::always_inline]] void RemoveBySize(uint32_t* x, uint32_t& root, bool atRoot) {
        if (x[kPrevSameSize] != 0) {  // a follower: unlink it from its chain
            if (uint32_t* prev = ResolveBlock(x[kPrevSameSize])) prev[kNextSameSize] = x[kNextSameSize];
            if (uint32_t* next = ResolveBlock(x[kNextSameSize])) next[kPrevSameSize] = x[kPrevSameSize];
            return;
        }
        if (x[kNextSameSize] == 0) {  // a head without followers: splays whatever atRoot says
            RemoveNode(x, root, false);
            return;
        }
        // A head with followers: its first follower n takes its place in the tree.
        uint32_t* t = x;
        if (!atRoot) {
            uint32_t copy = root;
            t = Resolve(Splay(copy, x[kKey]));
        }
        uint32_t* n = ResolveBlock(x[kNextSameSize]);
        if (!t || !n) return;  // only in a damaged region
        n[kLeft] = t[kLeft];
        n[kRight] = t[kRight];
        StoreAfter(n[kPrevSameSize], 0);  // n's links first, as above
        root = x[kNextSameSize];
    }

protected:
    // A store that the compiler keeps behind every write before it (a release store;
    // on x86 a plain move), where a recovery after an interruption relies on the order.
    static void StoreAfter(uint32_t& word, uint32_t value) {
        std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
    }

    unsigned char* regionBase;
    uint32_t regionSize;
    uint32_t nodeSlots;   // multiples of 4 from 32 on that name whole nodes
    uint32_t blockSlots;  // multiples of 8 from 32 on that name whole block headers
    uint32_t stepLimit;  // more than the nodes a tree can have: every block takes at least 40 bytes
};

}  // namespace vornish::core
