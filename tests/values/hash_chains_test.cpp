// The shared bucket array: chain order, unlinking, growth rules and failed growth.
#include "values/hash_chains.h"

#include "test_backend.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Runs the bucket array on a small intrusive item: the chains link items through their own pNext
// and pPrev, while Table owns the items and can walk one chain into a vector for comparison.
// Growth goes back through Table, because the array needs its owner to relink the items. The tests
// cover linking and search, the load rule, the order after growth and a refused allocation. Each
// test releases the array through the backend that allocated it.
struct Item {
    uint32_t iHash;
    Item *pNewer;
    Item *pNext;
    Item *pPrev;
};
using Chains = OvHashChains<Item, &Item::pNext, &Item::pPrev>;

// A table that links each new item at the head of the all-items list, as several owners do.
struct Table {
    Chains sChains{};
    std::vector<Item> aItem;
    // The chains hold raw pointers into aItem, so the vector must not reallocate: nMax has to
    // cover the items a test pushes.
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
    ASSERT_EQ(KELTO_OK, t.sChains.Allocate(mem.get(), 4));
    // With four buckets the hashes 1, 5 and 9 all fall into bucket 1, and 2 falls into bucket 2.
    for (uint32_t h : {1u, 5u, 9u, 2u}) {
        t.aItem.push_back({h, nullptr, nullptr, nullptr});
        t.sChains.PushFront(&t.aItem.back(), h);
    }
    EXPECT_EQ((std::vector<uint32_t>{9, 5, 1}), t.Chain(1)); // newest at the head
    // Hash 13 selects bucket 1 as well (13 mod 4), so the predicate alone picks the item.
    EXPECT_EQ(&t.aItem[1], t.sChains.Find(13, [](Item *p) { return p->iHash == 5; }));
    // An item with hash 2 exists, but the search walks just the chain of bucket 1.
    EXPECT_EQ(nullptr, t.sChains.Find(1, [](Item *p) { return p->iHash == 2; }));
    t.sChains.Unlink(&t.aItem[1], 5); // middle
    EXPECT_EQ((std::vector<uint32_t>{9, 1}), t.Chain(1));
    t.sChains.Unlink(&t.aItem[2], 9); // head
    EXPECT_EQ((std::vector<uint32_t>{1}), t.Chain(1));
    t.sChains.Unlink(&t.aItem[0], 1); // last one
    EXPECT_TRUE(t.Chain(1).empty());
    EXPECT_EQ((std::vector<uint32_t>{2}), t.Chain(2));
    t.sChains.Release(mem.get());
    EXPECT_EQ(0u, t.sChains.nBucket);
    EXPECT_EQ(nullptr, t.sChains.Head(1));
}

TEST(HashChains, GrowthFollowsTheRule) {
    struct Case {
        OvChainGrowth rule;
        uint32_t nBefore;
        uint32_t nCount;
        uint32_t nAfter;
    } aCase[] = {
        {{3, 16, 0}, 0, 0, 16},                 // the first array
        {{3, 0, 0}, 0, 0, 0},                   // an owner that makes its first array itself
        {{3, 16, 0}, 16, 47, 16},               // below the load
        {{3, 16, 0}, 16, 48, 32},               // at the load
        {{4, 0, 99999}, 128, 512, 256},         // load 4
        {{4, 0, 99999}, 32768, 99999, 32768},   // below the load
        {{3, 0, 99999}, 32768, 99999, 65536},   // at the limit
        {{3, 0, 99999}, 32768, 100000, 32768},  // beyond the limit
        {{1, 0, 0}, 1048576, 1048576, 2097152}, // no limit
    };
    for (const Case &c : aCase) {
        TestBackend mem;
        // No items are needed: growth is decided by the count passed in, so the relink loop runs
        // over an empty vector.
        Table t(0);
        if (c.nBefore) {
            ASSERT_EQ(KELTO_OK, t.sChains.Allocate(mem.get(), c.nBefore));
        }
        EXPECT_EQ(KELTO_OK, t.Grow(mem.get(), c.rule, c.nCount));
        EXPECT_EQ(c.nAfter, t.sChains.nBucket) << c.nBefore << " buckets, " << c.nCount;
        t.sChains.Release(mem.get());
    }
}

TEST(HashChains, GrowthRelinksInTheOwnersOrder) {
    TestBackend mem;
    Table t(8);
    ASSERT_EQ(KELTO_OK, t.sChains.Allocate(mem.get(), 2));
    // In two buckets the even hashes share one chain, 6, 4, 2, 0 from the head, and the odd ones
    // share the other.
    for (uint32_t h : {0u, 2u, 4u, 6u, 1u, 3u}) {
        t.aItem.push_back({h, nullptr, nullptr, nullptr});
        t.sChains.PushFront(&t.aItem.back(), h);
    }
    // Six items reach load 3 on two buckets, so the array doubles and bucket 0 splits: 0 and 4
    // stay, 2 and 6 move to bucket 2.
    ASSERT_EQ(KELTO_OK, t.Grow(mem.get(), {3, 0, 0}, 6));
    ASSERT_EQ(4u, t.sChains.nBucket);
    EXPECT_EQ((std::vector<uint32_t>{4, 0}), t.Chain(0)); // relinked oldest first
    EXPECT_EQ((std::vector<uint32_t>{6, 2}), t.Chain(2));
    EXPECT_EQ((std::vector<uint32_t>{1}), t.Chain(1));
    EXPECT_EQ((std::vector<uint32_t>{3}), t.Chain(3));
    t.sChains.Release(mem.get());
}

TEST(HashChains, FailedGrowthKeepsTheOldArray) {
    TestBackend mem;
    Table t(4);
    ASSERT_EQ(KELTO_OK, t.sChains.Allocate(mem.get(), 1));
    t.aItem.push_back({7, nullptr, nullptr, nullptr});
    t.sChains.PushFront(&t.aItem.back(), 7);
    // Set after Allocate, so that the refused allocation is the one Grow makes.
    FailingAlloc::sAllowed = 0;
    // One item at load 1 calls for a larger array. Failing to get it is no error here, since the
    // old array still serves the chain.
    EXPECT_EQ(KELTO_OK, t.Grow(mem.get(), {1, 16, 0}, 1));
    EXPECT_EQ(1u, t.sChains.nBucket);
    EXPECT_EQ((std::vector<uint32_t>{7}), t.Chain(7));
    t.sChains.Release(mem.get());
    EXPECT_EQ(KELTO_NOMEM, t.Grow(mem.get(), {1, 16, 0}, 0)); // no buckets at all
    EXPECT_EQ(0u, t.sChains.nBucket);
}

} // namespace
