// The journaled-page set: membership over full 64-bit numbers, bucket growth to a million pages,
// allocation failures and complete release.
#include "pager/bitvec.h"

#include "tests/support/chain_stats.h"
#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

namespace {

TEST(Bitvec, NumbersSharingABucketAreToldApart) {
    TestBackend mem;
    keltoBitvec *pVec = keltoBitvecCreate(mem.get());
    ASSERT_NE(pVec, nullptr);
    EXPECT_EQ(pVec->sChains.nBucket, 64u);
    // 5 and 69 share bucket 5 of 64; so do numbers that differ only in their high 32 bits.
    const kelto_uint64 aIn[] = {5, 69, 0x100000005ull, 0xFFFFFFFF00000005ull};
    for (kelto_uint64 n : aIn) {
        EXPECT_FALSE(keltoBitvecTest(pVec, n)) << n;
        ASSERT_EQ(keltoBitvecSet(pVec, n), KELTO_OK);
    }
    for (kelto_uint64 n : aIn)
        EXPECT_TRUE(keltoBitvecTest(pVec, n)) << n;
    for (kelto_uint64 n : {kelto_uint64(133), kelto_uint64(0x200000005ull), kelto_uint64(4)})
        EXPECT_FALSE(keltoBitvecTest(pVec, n)) << n;
    EXPECT_EQ(pVec->nCount, 4u);
    keltoBitvecDestroy(pVec);
}

TEST(Bitvec, BucketsDoubleAtThreePerBucketWithoutLimit) {
    TestBackend mem;
    keltoBitvec *pVec = keltoBitvecCreate(mem.get());
    ASSERT_NE(pVec, nullptr);
    for (kelto_uint64 n = 0; n < 191; n++)
        ASSERT_EQ(keltoBitvecSet(pVec, n * 7919), KELTO_OK);
    EXPECT_EQ(pVec->sChains.nBucket, 64u);
    ASSERT_EQ(keltoBitvecSet(pVec, 191 * 7919), KELTO_OK); // the 192nd
    EXPECT_EQ(pVec->sChains.nBucket, 128u);
    // And at any size: for a million pages the last doubling happens at 3 * 262144 entries.
    constexpr kelto_uint64 kPages = 1000000;
    for (kelto_uint64 n = 192; n < kPages; n++)
        ASSERT_EQ(keltoBitvecSet(pVec, n * 7919), KELTO_OK);
    EXPECT_EQ(pVec->sChains.nBucket, 524288u);
    const ChainStats s =
        StatsOfChains(pVec->sChains, [](const keltoBitvecEntry *p) { return uint32_t(p->iPage); });
    ExpectChainsNearTheLoad(s, kPages, 3);
    for (kelto_uint64 n = 0; n < kPages; n += 997)
        EXPECT_TRUE(keltoBitvecTest(pVec, n * 7919)) << n;
    EXPECT_FALSE(keltoBitvecTest(pVec, 7918));
    EXPECT_FALSE(keltoBitvecTest(pVec, kPages * 7919));
    keltoBitvecDestroy(pVec);
}

TEST(Bitvec, FailedAllocationsAreReportedOrIgnored) {
    TestBackend mem;
    FailingAlloc::sAllowed = 1; // the set, not its buckets
    EXPECT_EQ(keltoBitvecCreate(mem.get()), nullptr);
    FailingAlloc::sAllowed = 0;
    EXPECT_EQ(keltoBitvecCreate(mem.get()), nullptr);

    FailingAlloc::sAllowed = -1;
    keltoBitvec *pVec = keltoBitvecCreate(mem.get());
    ASSERT_NE(pVec, nullptr);
    ASSERT_EQ(keltoBitvecSet(pVec, 1), KELTO_OK); // cuts the pool's first chunk
    // Entries come from pool cells already cut: a refused growth keeps the 64 buckets.
    FailingAlloc::sAllowed = 0;
    for (kelto_uint64 n = 2; n <= 192; n++)
        ASSERT_EQ(keltoBitvecSet(pVec, n), KELTO_OK);
    EXPECT_EQ(pVec->sChains.nBucket, 64u);
    for (kelto_uint64 n = 1; n <= 192; n++)
        EXPECT_TRUE(keltoBitvecTest(pVec, n));
    FailingAlloc::sAllowed = -1;
    keltoBitvecDestroy(pVec);
}

TEST(Bitvec, DestroyGivesBackEverything) {
    TestBackend mem;
    // Warm the pool with an entry-sized cell so that the snapshot sees the pool as it will be.
    OvMemBackendPoolFree(mem.get(), OvMemBackendPoolAlloc(mem.get(), sizeof(keltoBitvecEntry)));
    const BackendUsage before = UsageOf(mem.sMem);
    keltoBitvecDestroy(keltoBitvecCreate(mem.get())); // an empty set
    EXPECT_EQ(UsageOf(mem.sMem), before);

    // A set that grew: a second set of the same shape reuses exactly what the first gave back.
    auto fill = [&mem] {
        keltoBitvec *pVec = keltoBitvecCreate(mem.get());
        ASSERT_NE(pVec, nullptr);
        for (kelto_uint64 n = 0; n < 1000; n++)
            ASSERT_EQ(keltoBitvecSet(pVec, n << 20), KELTO_OK);
        EXPECT_EQ(pVec->nCount, 1000u);
        keltoBitvecDestroy(pVec);
    };
    fill();
    const BackendUsage once = UsageOf(mem.sMem);
    fill();
    EXPECT_EQ(UsageOf(mem.sMem), once);
}

} // namespace
