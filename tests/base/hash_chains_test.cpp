// The shared bucket array and its chains: chain order, unlinking, growth rules and failed growth.
#include "base/hash_chains.h"

#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Item {
    uint32_t iHash;
    Item *pNewer;
    Item *pNext;
    Item *pPrev;
};
using Chains = OvHashChains<Item, &Item::pNext, &Item::pPrev>;

// A table that links each new item at the head of the all-items list, as several owners do.
struct Table {
    OvBuckets<Item> sBuckets{};
    Chains sChains{sBuckets};
    std::vector<Item> aItem;
    explicit Table(size_t nMax) { aItem.reserve(nMax); }
    int Grow(OvMemBackend *pMem, const OvChainGrowth &rule, uint32_t nCount) {
        return sChains.Grow(pMem, rule, nCount, [&](auto relink) {
            for (Item &it : aItem)
                relink(&it, it.iHash); // oldest first
        });
    }
    std::vector<uint32_t> Chain(uint32_t iHash) const {
        std::vector<uint32_t> out;
        for (Item *p = sChains.Head(iHash); p; p = p->pNext)
            out.push_back(p->iHash);
        return out;
    }
};

TEST(HashChains, PushUnlinkAndFind) {
    TestBackend mem;
    Table t(8);
    ASSERT_EQ(KELTO_OK, t.sBuckets.Allocate(mem.get(), 4));
    for (uint32_t h : {1u, 5u, 9u, 2u}) {
        t.aItem.push_back({h, nullptr, nullptr, nullptr});
        t.sChains.PushFront(&t.aItem.back(), h);
    }
    EXPECT_EQ((std::vector<uint32_t>{9, 5, 1}), t.Chain(1)); // newest at the head
    EXPECT_EQ(&t.aItem[1], t.sChains.Find(13, [](Item *p) { return p->iHash == 5; }));
    EXPECT_EQ(nullptr, t.sChains.Find(1, [](Item *p) { return p->iHash == 2; }));
    t.sChains.Unlink(&t.aItem[1], 5); // middle
    EXPECT_EQ((std::vector<uint32_t>{9, 1}), t.Chain(1));
    t.sChains.Unlink(&t.aItem[2], 9); // head
    EXPECT_EQ((std::vector<uint32_t>{1}), t.Chain(1));
    t.sChains.Unlink(&t.aItem[0], 1); // last one
    EXPECT_TRUE(t.Chain(1).empty());
    EXPECT_EQ((std::vector<uint32_t>{2}), t.Chain(2));
    t.sBuckets.Release(mem.get());
    EXPECT_EQ(0u, t.sBuckets.nBucket);
    EXPECT_EQ(nullptr, t.sChains.Head(1));
}

TEST(HashChains, GrowthFollowsTheRule) {
    struct Case {
        OvChainGrowth rule;
        uint32_t nBefore;
        uint32_t nCount;
        uint32_t nAfter;
    } aCase[] = {
        {{3, 16}, 0, 0, 16},                 // the first array
        {{3, 0}, 0, 0, 0},                   // an owner that makes its first array itself
        {{3, 16}, 16, 47, 16},               // below the load
        {{3, 16}, 16, 48, 32},               // at the load
        {{4, 0}, 128, 512, 256},             // load 4
        {{4, 0}, 32768, 99999, 32768},       // below the load
        {{3, 0}, 32768, 99999, 65536},       // at the load
        {{3, 0}, 32768, 100000, 65536},      // at any size
        {{1, 0}, 1048576, 1048576, 2097152}, // at any size
    };
    for (const Case &c : aCase) {
        TestBackend mem;
        Table t(0);
        if (c.nBefore) {
            ASSERT_EQ(KELTO_OK, t.sBuckets.Allocate(mem.get(), c.nBefore));
        }
        EXPECT_EQ(KELTO_OK, t.Grow(mem.get(), c.rule, c.nCount));
        EXPECT_EQ(c.nAfter, t.sBuckets.nBucket) << c.nBefore << " buckets, " << c.nCount;
        t.sBuckets.Release(mem.get());
    }
}

TEST(HashChains, GrowthRelinksInTheOwnersOrder) {
    TestBackend mem;
    Table t(8);
    ASSERT_EQ(KELTO_OK, t.sBuckets.Allocate(mem.get(), 2));
    for (uint32_t h : {0u, 2u, 4u, 6u, 1u, 3u}) {
        t.aItem.push_back({h, nullptr, nullptr, nullptr});
        t.sChains.PushFront(&t.aItem.back(), h);
    }
    ASSERT_EQ(KELTO_OK, t.Grow(mem.get(), {3, 0}, 6));
    ASSERT_EQ(4u, t.sBuckets.nBucket);
    EXPECT_EQ((std::vector<uint32_t>{4, 0}), t.Chain(0)); // relinked oldest first
    EXPECT_EQ((std::vector<uint32_t>{6, 2}), t.Chain(2));
    EXPECT_EQ((std::vector<uint32_t>{1}), t.Chain(1));
    EXPECT_EQ((std::vector<uint32_t>{3}), t.Chain(3));
    t.sBuckets.Release(mem.get());
}

TEST(HashChains, FailedGrowthKeepsTheOldArray) {
    TestBackend mem;
    Table t(4);
    ASSERT_EQ(KELTO_OK, t.sBuckets.Allocate(mem.get(), 1));
    t.aItem.push_back({7, nullptr, nullptr, nullptr});
    t.sChains.PushFront(&t.aItem.back(), 7);
    FailingAlloc::sAllowed = 0;
    EXPECT_EQ(KELTO_OK, t.Grow(mem.get(), {1, 16}, 1));
    EXPECT_EQ(1u, t.sBuckets.nBucket);
    EXPECT_EQ((std::vector<uint32_t>{7}), t.Chain(7));
    t.sBuckets.Release(mem.get());
    EXPECT_EQ(KELTO_NOMEM, t.Grow(mem.get(), {1, 16}, 0)); // no buckets at all
    EXPECT_EQ(0u, t.sBuckets.nBucket);
}

// Unlinking and moving nodes, in doubly- and singly-linked chains alike: every node stays
// reachable from its head in order, and a moved node takes its old place.
template <typename C> void CheckUnlinkAndMove() {
    TestBackend mem;
    OvBuckets<Item> b{};
    C chains(b);
    ASSERT_EQ(KELTO_OK, b.Allocate(mem.get(), 4));
    Item a[5] = {{1, nullptr, nullptr, nullptr},
                 {5, nullptr, nullptr, nullptr},
                 {9, nullptr, nullptr, nullptr},
                 {13, nullptr, nullptr, nullptr},
                 {2, nullptr, nullptr, nullptr}};
    for (Item &it : a)
        chains.PushFront(&it, it.iHash);
    auto chain = [&](uint32_t iHash) {
        std::vector<uint32_t> out;
        for (Item *p = chains.Head(iHash); p; p = p->pNext)
            out.push_back(p->iHash);
        return out;
    };
    EXPECT_EQ((std::vector<uint32_t>{13, 9, 5, 1}), chain(1));
    // Each position in turn copied to a new place: middle, head, tail.
    Item moved[3];
    for (int k = 0; k < 3; k++) {
        Item *pOld = &a[k == 0 ? 1 : k == 1 ? 3 : 0];
        moved[k] = *pOld;
        chains.Moved(pOld, &moved[k], moved[k].iHash);
        memset(static_cast<void *>(pOld), 0xFF, sizeof(Item)); // the old place is dead
    }
    EXPECT_EQ(&moved[1], chains.Head(1));
    EXPECT_EQ((std::vector<uint32_t>{13, 9, 5, 1}), chain(1));
    chains.Unlink(&moved[0], 5); // middle
    EXPECT_EQ((std::vector<uint32_t>{13, 9, 1}), chain(1));
    EXPECT_EQ(nullptr, moved[0].pNext);
    chains.Unlink(&moved[2], 1); // tail
    EXPECT_EQ((std::vector<uint32_t>{13, 9}), chain(1));
    chains.Unlink(&moved[1], 13); // head
    EXPECT_EQ((std::vector<uint32_t>{9}), chain(1));
    chains.Unlink(&a[2], 9);
    EXPECT_TRUE(chain(1).empty());
    EXPECT_EQ((std::vector<uint32_t>{2}), chain(2));
    b.Release(mem.get());
}

TEST(HashChains, UnlinkAndMoveInDoublyLinkedChains) {
    CheckUnlinkAndMove<Chains>();
}

TEST(HashChains, UnlinkAndMoveInSinglyLinkedChains) {
    CheckUnlinkAndMove<OvHashChains<Item, &Item::pNext>>();
}

} // namespace
