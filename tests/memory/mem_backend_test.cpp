// Memory backend: pool size classes, the block list, the retry rule and release, checked through
// a counting allocation table that sees every OS request.
#include "memory/mem_backend.h"
#include "os/os_mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Heap behind the counting table. A size word in front of each block lets xChunkSize and the
// moving realloc work; every live block is counted so that leaks show as nLive != 0.
struct CountingHeap {
    int nLive = 0;       // blocks handed out and not freed
    int nAllocCalls = 0; // xAlloc requests, failed ones included
    int nReallocCalls = 0;
    int nReleaseCalls = 0;
    int nFailAfter = -1;      // successful requests left before refusing; -1: never refuse
    bool bAlwaysMove = false; // xRealloc always moves the block to a new address
    unsigned nLastAlloc = 0;  // bytes of the last xAlloc request
};
CountingHeap gHeap;

constexpr size_t kSizeWord = 8;

unsigned char *Base(void *p) {
    return static_cast<unsigned char *>(p) - kSizeWord;
}

bool Refuse() {
    if (gHeap.nFailAfter < 0)
        return false;
    if (gHeap.nFailAfter == 0)
        return true;
    gHeap.nFailAfter--;
    return false;
}

void *RawAlloc(unsigned nByte) {
    auto *z = static_cast<unsigned char *>(malloc(nByte + kSizeWord));
    memcpy(z, &nByte, sizeof(nByte));
    gHeap.nLive++;
    return z + kSizeWord;
}

unsigned CountingChunkSize(void *p) {
    unsigned n;
    memcpy(&n, Base(p), sizeof(n));
    return n;
}

void CountingFree(void *p) {
    if (p == nullptr)
        return;
    gHeap.nLive--;
    free(Base(p));
}

void *CountingAlloc(unsigned nByte) {
    gHeap.nAllocCalls++;
    gHeap.nLastAlloc = nByte;
    return Refuse() ? nullptr : RawAlloc(nByte);
}

void *CountingRealloc(void *p, unsigned nByte) {
    gHeap.nReallocCalls++;
    if (Refuse())
        return nullptr;
    if (p == nullptr)
        return RawAlloc(nByte);
    if (gHeap.bAlwaysMove) {
        void *pNew = RawAlloc(nByte);
        memcpy(pNew, p, std::min(nByte, CountingChunkSize(p)));
        CountingFree(p); // the old address is dead: ASan catches any later use of it
        return pNew;
    }
    auto *z = static_cast<unsigned char *>(realloc(Base(p), nByte + kSizeWord));
    memcpy(z, &nByte, sizeof(nByte));
    return z + kSizeWord;
}

void CountingRelease(void *pUserData) {
    EXPECT_EQ(&gHeap, pUserData);
    gHeap.nReleaseCalls++;
}

const OvMemMethods kCounting = {
    CountingAlloc, CountingRealloc, CountingFree, CountingChunkSize,
    nullptr,       CountingRelease, &gHeap,
};

uint32_t TagOf(const void *p) {
    uint32_t iTag;
    memcpy(&iTag, static_cast<const unsigned char *>(p) - kOvPoolHeader, sizeof(iTag));
    return iTag;
}

class MemBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gHeap = CountingHeap{};
        OvMemBackendInit(&backend, &kCounting);
    }
    void TearDown() override {
        OvMemBackendRelease(&backend);
        EXPECT_EQ(0, gHeap.nLive) << "blocks left behind after release";
    }

    // Walks the list from pBlocks and checks that both links agree on every step.
    void ExpectListConsistent() {
        uint32_t n = 0;
        OvMemBlock *pLater = nullptr;
        for (OvMemBlock *p = backend.pBlocks; p; p = p->pPrev) {
            ASSERT_EQ(pLater, p->pNext) << "block " << n;
            pLater = p;
            n++;
            ASSERT_LE(n, backend.nBlock);
        }
        EXPECT_EQ(backend.nBlock, n);
    }

    OvMemBackend backend;
};

// ------------------------------------------------------------------ pool

struct PoolCase {
    uint32_t nRequest;
    uint32_t iTag;
};

// A cell holds its 8-byte header plus the caller's bytes: 8-byte classes up to 128, then sixteen
// classes per doubling; 32,760 bytes and more make a block.
constexpr PoolCase kPoolCases[] = {
    {0, 0xDEAD0000},     {1, 0xDEAD0001},     {8, 0xDEAD0001},     {9, 0xDEAD0002},
    {120, 0xDEAD000F},   {121, 0xDEAD0010},   {248, 0xDEAD001F},   {249, 0xDEAD0020},
    {1000, 0xDEAD003F},  {4088, 0xDEAD005F},  {4089, 0xDEAD0060},  {16376, 0xDEAD007F},
    {16377, 0xDEAD0080}, {32759, 0xDEAD008F}, {32760, 0xDEADFFFF}, {100000, 0xDEADFFFF},
};

TEST_F(MemBackendTest, PoolRequestTakesTheSmallestFittingSizeClass) {
    for (const PoolCase &c : kPoolCases) {
        SCOPED_TRACE(c.nRequest);
        auto *p = static_cast<unsigned char *>(OvMemBackendPoolAlloc(&backend, c.nRequest));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.iTag, TagOf(p));
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8) << "caller bytes must be 8-aligned";
        memset(p, 0xA5, c.nRequest); // the whole request is usable
        EXPECT_EQ(KELTO_OK, OvMemBackendPoolFree(&backend, p));
    }
}

// Every request below a block: its class is the smallest that holds it with its header, and the
// cell is at most 8 bytes (up to 128) or a sixteenth of itself (above) bigger than that.
TEST(PoolClasses, EveryRequestFitsItsCellWithLittleToSpare) {
    EXPECT_EQ(8u, OvPoolCellSize(0));
    EXPECT_EQ(kOvPoolChunk, OvPoolCellSize(kOvPoolLists - 1));
    for (int i = 1; i < kOvPoolLists; i++) {
        ASSERT_LT(OvPoolCellSize(i - 1), OvPoolCellSize(i)) << i;
        ASSERT_EQ(0u, OvPoolCellSize(i) % 8) << i;
    }
    for (uint32_t n = 0; n + kOvPoolHeader < kOvPoolChunk; n++) {
        const uint32_t m = n + kOvPoolHeader;
        const int i = OvPoolIndex(m);
        ASSERT_GE(i, 0) << n;
        ASSERT_LT(i, kOvPoolLists) << n;
        ASSERT_GE(OvPoolCellSize(i), m) << n;
        if (i > 0) {
            ASSERT_LT(OvPoolCellSize(i - 1), m) << n;
        }
        const uint32_t nSpare = OvPoolCellSize(i) - m;
        ASSERT_TRUE(nSpare < 8 || nSpare * 16 < OvPoolCellSize(i)) << n;
    }
}

TEST_F(MemBackendTest, OneChunkServesEveryCellOfItsClass) {
    for (int i = 0; i < kOvPoolLists; i++) {
        SCOPED_TRACE(i);
        const uint32_t nCell = OvPoolCellSize(i);
        // The largest request a cell of the class takes (from 32,760 bytes on a request is a
        // block of its own, so the last class serves one byte less).
        const uint32_t nUsable = std::min(nCell - kOvPoolHeader, kOvPoolChunk - kOvPoolHeader - 1);
        const uint32_t nCount = OvPoolChunkCells(i);
        ASSERT_GE(nCount, 1u);
        ASSERT_LE(nCount * nCell, kOvPoolChunk);
        ASSERT_GT(nCount * nCell, kOvPoolChunk - nCell) << "a chunk holds as many cells as fit";
        const int nLiveBefore = gHeap.nLive;
        std::set<unsigned char *> cells;
        for (uint32_t k = 0; k < nCount; k++) {
            auto *p = static_cast<unsigned char *>(OvMemBackendPoolAlloc(&backend, nUsable));
            ASSERT_NE(nullptr, p);
            ASSERT_EQ(1, gHeap.nLive - nLiveBefore) << "cell " << k << " took another block";
            EXPECT_EQ(kOvPoolTagBase + uint32_t(i), TagOf(p));
            memset(p, 0x5A, nUsable); // ASan flags a cell that runs past its chunk
            cells.insert(p);
        }
        // The chunk holds whole cells only: no bytes of it are left over.
        EXPECT_EQ(nCount * nCell + sizeof(OvMemBlock), gHeap.nLastAlloc);
        EXPECT_EQ(nCount, cells.size());
        EXPECT_EQ(nCell * (cells.size() - 1), uint32_t(*cells.rbegin() - *cells.begin()));
        // The chunk is used up: the next request of this class takes a second block.
        void *pMore = OvMemBackendPoolAlloc(&backend, nUsable);
        ASSERT_NE(nullptr, pMore);
        EXPECT_EQ(2, gHeap.nLive - nLiveBefore);
    }
}

TEST_F(MemBackendTest, FreedCellIsReusedByItsOwnClassWithoutTheOs) {
    void *pSmall = OvMemBackendPoolAlloc(&backend, 20);
    void *pOther = OvMemBackendPoolAlloc(&backend, 100);
    const int nCalls = gHeap.nAllocCalls;
    ASSERT_EQ(KELTO_OK, OvMemBackendPoolFree(&backend, pSmall));
    ASSERT_EQ(KELTO_OK, OvMemBackendPoolFree(&backend, pOther));
    EXPECT_EQ(pSmall, OvMemBackendPoolAlloc(&backend, 24)); // same class, last freed first
    EXPECT_EQ(pOther, OvMemBackendPoolAlloc(&backend, 104));
    EXPECT_EQ(nCalls, gHeap.nAllocCalls);
}

TEST_F(MemBackendTest, LargePoolCellIsABlockOfItsOwn) {
    const uint32_t nBlocks = backend.nBlock;
    auto *p = static_cast<unsigned char *>(OvMemBackendPoolAlloc(&backend, 40000));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(kOvPoolTagLarge, TagOf(p));
    EXPECT_EQ(nBlocks + 1, backend.nBlock);
    memset(p, 1, 40000);
    void *pSecond = OvMemBackendPoolAlloc(&backend, 32760);
    ASSERT_EQ(KELTO_OK, OvMemBackendPoolFree(&backend, p));
    EXPECT_EQ(nBlocks + 1, backend.nBlock) << "a large cell goes back to the OS at once";
    ExpectListConsistent();
    ASSERT_EQ(KELTO_OK, OvMemBackendPoolFree(&backend, pSecond));
    EXPECT_EQ(nBlocks, backend.nBlock);
    EXPECT_EQ(0, gHeap.nLive);
}

TEST_F(MemBackendTest, PoolFreeOfUntaggedMemoryIsCorruptAndChangesNothing) {
    void *pCell = OvMemBackendPoolAlloc(&backend, 16);
    ASSERT_EQ(KELTO_OK, OvMemBackendPoolFree(&backend, pCell));
    void *apBefore[kOvPoolLists];
    memcpy(apBefore, backend.apPool, sizeof(apBefore));
    const uint32_t nBlocks = backend.nBlock;
    // Tags outside the pool's range: no 0xDEAD prefix, or an index past the last list.
    for (uint32_t iTag : {0u, 0x12345678u, 0xBEEF0001u, 0x0000DEADu,
                          kOvPoolTagBase + uint32_t(kOvPoolLists), 0xDEADFFFEu}) {
        SCOPED_TRACE(iTag);
        alignas(8) unsigned char buf[32] = {};
        memcpy(buf, &iTag, sizeof(iTag));
        EXPECT_EQ(KELTO_CORRUPT, OvMemBackendPoolFree(&backend, buf + kOvPoolHeader));
        EXPECT_EQ(0, memcmp(apBefore, backend.apPool, sizeof(apBefore)));
        EXPECT_EQ(nBlocks, backend.nBlock);
    }
    EXPECT_EQ(KELTO_OK, OvMemBackendPoolFree(&backend, nullptr));
}

// ------------------------------------------------------------------ pool resizing

struct PoolResizeCase {
    uint32_t nFrom;
    uint32_t nTo;
    bool bInPlace; // the same cell comes back
};

// Within a class the cell stays; across classes, and between cells and blocks, the bytes move
// (as many as both sizes hold) and the old cell goes back to the pool or the OS. A block is
// resized by the OS, which the counting heap makes move every time.
constexpr PoolResizeCase kResizeCases[] = {
    {100, 104, true},      {104, 100, true},      {100, 100, true},      {100, 200, false},
    {200, 100, false},     {4000, 4100, false},   {1000, 40000, false},  {40000, 1000, false},
    {40000, 40000, false}, {40000, 70000, false}, {32759, 32760, false},
};

TEST_F(MemBackendTest, PoolReallocKeepsTheCellWhileItsClassHoldsAndMovesTheBytesOtherwise) {
    gHeap.bAlwaysMove = true; // a block that is resized always moves
    for (const PoolResizeCase &c : kResizeCases) {
        SCOPED_TRACE(testing::Message() << c.nFrom << " -> " << c.nTo);
        auto *p = static_cast<unsigned char *>(OvMemBackendPoolAlloc(&backend, c.nFrom));
        ASSERT_NE(nullptr, p);
        for (uint32_t k = 0; k < c.nFrom; k++)
            p[k] = static_cast<unsigned char>(k * 7);
        EXPECT_EQ(c.bInPlace, OvMemBackendPoolFits(p, c.nTo));
        const int nLive = gHeap.nLive;
        auto *q = static_cast<unsigned char *>(OvMemBackendPoolRealloc(&backend, p, c.nTo));
        ASSERT_NE(nullptr, q);
        EXPECT_EQ(c.bInPlace, p == q);
        const uint32_t nKept = std::min(c.nFrom, c.nTo);
        for (uint32_t k = 0; k < nKept; k++)
            ASSERT_EQ(static_cast<unsigned char>(k * 7), q[k]) << k;
        memset(q, 0xC3, c.nTo); // all of the new size is usable
        const uint32_t iTag = TagOf(q);
        if (c.nTo + kOvPoolHeader < kOvPoolChunk) {
            EXPECT_TRUE(OvMemBackendPoolFits(q, c.nTo));
        } else {
            EXPECT_EQ(kOvPoolTagLarge, iTag);
        }
        // A large cell that left for a class went back to the OS at once.
        if (c.nFrom + kOvPoolHeader >= kOvPoolChunk && c.nTo + kOvPoolHeader < kOvPoolChunk) {
            EXPECT_GE(nLive, gHeap.nLive);
        }
        ExpectListConsistent();
        EXPECT_EQ(KELTO_OK, OvMemBackendPoolFree(&backend, q));
    }
}

TEST_F(MemBackendTest, PoolReallocOfNullAllocatesAndFailuresChangeNothing) {
    auto *p = static_cast<char *>(OvMemBackendPoolRealloc(&backend, nullptr, 50));
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(OvMemBackendPoolFits(p, 50));
    memcpy(p, "kept", 5);
    // A move into a class that needs a new chunk, and the growth of a block, both refused.
    auto *pBig = static_cast<char *>(OvMemBackendPoolAlloc(&backend, 40000));
    ASSERT_NE(nullptr, pBig);
    memcpy(pBig, "big", 4);
    const uint32_t nBlocks = backend.nBlock;
    gHeap.nFailAfter = 0;
    EXPECT_EQ(nullptr, OvMemBackendPoolRealloc(&backend, p, 5000));
    EXPECT_EQ(nullptr, OvMemBackendPoolRealloc(&backend, pBig, 80000));
    gHeap.nFailAfter = -1;
    EXPECT_STREQ("kept", p);
    EXPECT_STREQ("big", pBig);
    EXPECT_EQ(nBlocks, backend.nBlock);
    EXPECT_TRUE(OvMemBackendPoolFits(p, 50));
    // Memory without a pool tag is refused and left alone.
    alignas(8) unsigned char buf[32] = {};
    EXPECT_EQ(nullptr, OvMemBackendPoolRealloc(&backend, buf + kOvPoolHeader, 100));
    EXPECT_FALSE(OvMemBackendPoolFits(buf + kOvPoolHeader, 0));
    EXPECT_EQ(nBlocks, backend.nBlock);
}

// ------------------------------------------------------------------ block list

TEST_F(MemBackendTest, ReallocThatMovesKeepsTheListConsistent) {
    gHeap.bAlwaysMove = true;
    // Three blocks: index 0 is the tail of the list, index 2 its head.
    std::vector<unsigned char *> blocks;
    for (int k = 0; k < 3; k++) {
        auto *p = static_cast<unsigned char *>(OvMemBackendAlloc(&backend, 16));
        ASSERT_NE(nullptr, p);
        memset(p, 'a' + k, 16);
        blocks.push_back(p);
    }
    for (int k : {1, 2, 0}) { // middle, head, tail
        SCOPED_TRACE(k);
        auto *p = static_cast<unsigned char *>(OvMemBackendRealloc(&backend, blocks[k], 64));
        ASSERT_NE(nullptr, p);
        EXPECT_NE(blocks[k], p);
        for (int b = 0; b < 16; b++)
            ASSERT_EQ('a' + k, p[b]);
        blocks[k] = p;
        EXPECT_EQ(3u, backend.nBlock);
        ExpectListConsistent();
    }
    // Free in an order that walks every neighbour link that was repointed.
    OvMemBackendFree(&backend, blocks[1]);
    ExpectListConsistent();
    OvMemBackendFree(&backend, blocks[2]);
    ExpectListConsistent();
    OvMemBackendFree(&backend, blocks[0]);
    EXPECT_EQ(0u, backend.nBlock);
    EXPECT_EQ(nullptr, backend.pBlocks);
    EXPECT_EQ(0, gHeap.nLive);
}

TEST_F(MemBackendTest, ReallocOfNullAllocatesAndFreeOfNullDoesNothing) {
    void *p = OvMemBackendRealloc(&backend, nullptr, 10);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1u, backend.nBlock);
    OvMemBackendFree(&backend, nullptr);
    EXPECT_EQ(1u, backend.nBlock);
    OvMemBackendFree(&backend, p);
    EXPECT_EQ(0u, backend.nBlock);
}

// ------------------------------------------------------------------ out of memory

struct OomCallback {
    int nCalls = 0;
    int iAnswer = KELTO_RETRY;
    int nHealAfter = -1; // after this many calls the heap works again; -1: never
};

int OnOutOfMemory(void *pArg) {
    auto *pCb = static_cast<OomCallback *>(pArg);
    pCb->nCalls++;
    if (pCb->nCalls == pCb->nHealAfter)
        gHeap.nFailAfter = -1;
    return pCb->iAnswer;
}

enum class Op { Alloc, Realloc, PoolAlloc };

struct RetryCase {
    Op op;
    bool bCallback;
    int iAnswer;
    int nCallbacks; // expected callback calls
    int nRequests;  // expected OS requests
};

constexpr RetryCase kRetryCases[] = {
    {Op::Alloc, true, KELTO_RETRY, 4, 5},     {Op::Alloc, true, KELTO_NOMEM, 1, 1},
    {Op::Alloc, true, KELTO_OK, 1, 1},        {Op::Alloc, false, 0, 0, 1},
    {Op::Realloc, true, KELTO_RETRY, 4, 5},   {Op::Realloc, true, KELTO_NOMEM, 1, 1},
    {Op::PoolAlloc, true, KELTO_RETRY, 4, 5}, {Op::PoolAlloc, true, KELTO_NOMEM, 1, 1},
};

TEST_F(MemBackendTest, OutOfMemoryCallbackDecidesTheRetries) {
    for (const RetryCase &c : kRetryCases) {
        SCOPED_TRACE(testing::Message() << "op " << int(c.op) << " answer " << c.iAnswer);
        OvMemBackend b;
        OvMemBackendInit(&b, &kCounting);
        OomCallback cb;
        cb.iAnswer = c.iAnswer;
        if (c.bCallback) {
            b.xMemError = OnOutOfMemory;
            b.pUserData = &cb;
        }
        auto *pOld = static_cast<unsigned char *>(OvMemBackendAlloc(&b, 8));
        ASSERT_NE(nullptr, pOld);
        memcpy(pOld, "keepme!", 8);
        gHeap.nAllocCalls = gHeap.nReallocCalls = 0;
        gHeap.nFailAfter = 0;
        void *p = nullptr;
        switch (c.op) {
        case Op::Alloc: p = OvMemBackendAlloc(&b, 8); break;
        case Op::Realloc: p = OvMemBackendRealloc(&b, pOld, 4096); break;
        case Op::PoolAlloc: p = OvMemBackendPoolAlloc(&b, 8); break;
        }
        gHeap.nFailAfter = -1;
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(c.nCallbacks, cb.nCalls);
        EXPECT_EQ(c.nRequests, gHeap.nAllocCalls + gHeap.nReallocCalls);
        // The failure leaves the backend as it was: one block, still readable.
        EXPECT_EQ(1u, b.nBlock);
        EXPECT_STREQ("keepme!", reinterpret_cast<char *>(pOld));
        OvMemBackendRelease(&b);
        EXPECT_EQ(0, gHeap.nLive);
    }
}

TEST_F(MemBackendTest, RetryThatFindsMemorySucceeds) {
    OomCallback cb;
    cb.nHealAfter = 2;
    backend.xMemError = OnOutOfMemory;
    backend.pUserData = &cb;
    gHeap.nFailAfter = 0;
    void *p = OvMemBackendAlloc(&backend, 32);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(2, cb.nCalls);
    EXPECT_EQ(3, gHeap.nAllocCalls);
    EXPECT_EQ(1u, backend.nBlock);
    ExpectListConsistent();
}

// ------------------------------------------------------------------ release and setup

TEST_F(MemBackendTest, ReleaseReturnsEveryBlockAndCallsXRelease) {
    for (uint32_t n : {1u, 100u, 5000u})
        ASSERT_NE(nullptr, OvMemBackendAlloc(&backend, n));
    void *pGrown = OvMemBackendAlloc(&backend, 10);
    ASSERT_NE(nullptr, OvMemBackendRealloc(&backend, pGrown, 70000));
    for (uint32_t n : {4u, 40u, 400u, 4000u, 32759u, 50000u})
        ASSERT_NE(nullptr, OvMemBackendPoolAlloc(&backend, n));
    ASSERT_NE(nullptr, OvMemBackendPoolAlloc(&backend, 40)); // a freed cell stays in its chunk
    ASSERT_GT(gHeap.nLive, 0);
    const uint32_t nBlocks = backend.nBlock;
    EXPECT_EQ(uint32_t(gHeap.nLive), nBlocks);

    OvMemBackendRelease(&backend);
    EXPECT_EQ(0, gHeap.nLive);
    EXPECT_EQ(1, gHeap.nReleaseCalls);
    EXPECT_EQ(0u, backend.nBlock);
    EXPECT_EQ(nullptr, backend.pBlocks);
    EXPECT_EQ(nullptr, backend.pMethods);
    // A released backend hands out nothing, not even cells of the chunks it just freed.
    EXPECT_EQ(nullptr, OvMemBackendPoolAlloc(&backend, 40));
    EXPECT_EQ(nullptr, OvMemBackendAlloc(&backend, 40));
    EXPECT_EQ(0, gHeap.nLive);
}

TEST_F(MemBackendTest, ChildBackendTakesTheParentsMethodsAndCallback) {
    OomCallback cb;
    backend.xMemError = OnOutOfMemory;
    backend.pUserData = &cb;
    void *pParentBlock = OvMemBackendAlloc(&backend, 16);
    ASSERT_NE(nullptr, pParentBlock);

    OvMemBackend child;
    memset(&child, 0, sizeof(child));
    ASSERT_EQ(KELTO_OK, OvMemBackendInitFromParent(&child, &backend));
    EXPECT_EQ(&kCounting, child.pMethods);
    EXPECT_EQ(OnOutOfMemory, child.xMemError);
    EXPECT_EQ(&cb, child.pUserData);
    EXPECT_EQ(nullptr, child.pMutexMethods);
    EXPECT_EQ(0u, child.nBlock);

    ASSERT_NE(nullptr, OvMemBackendAlloc(&child, 100));
    ASSERT_NE(nullptr, OvMemBackendPoolAlloc(&child, 100));
    gHeap.nFailAfter = 0; // the child retries through the parent's callback
    cb.iAnswer = KELTO_NOMEM;
    EXPECT_EQ(nullptr, OvMemBackendAlloc(&child, 100));
    EXPECT_EQ(1, cb.nCalls);
    gHeap.nFailAfter = -1;

    OvMemBackendRelease(&child);
    EXPECT_EQ(1, gHeap.nLive) << "releasing the child frees only the child's blocks";
    EXPECT_EQ(1u, backend.nBlock);
    OvMemBackendFree(&backend, pParentBlock);
}

// ------------------------------------------------------------------ threads

// One thread's use of a shared backend: cells of every kind of size, each filled with the
// thread's own byte and checked before it goes back, so that a cell handed out twice shows; and
// blocks allocated, grown and freed in between.
void UseFromThread(OvMemBackend *pBackend, unsigned char iFill) {
    constexpr uint32_t aSize[] = {8, 100, 1000, 5000, 40000};
    constexpr size_t kLive = 16;
    std::vector<std::pair<unsigned char *, uint32_t>> aLive;
    for (int i = 0; i < 2000; i++) {
        const uint32_t n = aSize[(i + iFill) % 5];
        auto *p = static_cast<unsigned char *>(OvMemBackendPoolAlloc(pBackend, n));
        ASSERT_NE(nullptr, p);
        memset(p, iFill, n);
        aLive.emplace_back(p, n);
        if (i % 4 == 0) {
            auto *pBlock = static_cast<unsigned char *>(OvMemBackendAlloc(pBackend, 64));
            ASSERT_NE(nullptr, pBlock);
            memset(pBlock, iFill, 64);
            pBlock = static_cast<unsigned char *>(OvMemBackendRealloc(pBackend, pBlock, 4096));
            ASSERT_NE(nullptr, pBlock);
            EXPECT_EQ(pBlock[63], iFill);
            OvMemBackendFree(pBackend, pBlock);
        }
        if (aLive.size() > kLive || i == 1999) {
            for (auto [pCell, nCell] : aLive) {
                ASSERT_EQ(std::count(pCell, pCell + nCell, iFill), std::ptrdiff_t(nCell));
                ASSERT_EQ(KELTO_OK, OvMemBackendPoolFree(pBackend, pCell));
            }
            aLive.clear();
        }
    }
}

TEST_F(MemBackendTest, MutexMethodsLetThreadsShareABackend) {
    // The process heap serves threads; the counting heap does not.
    OvMemBackendInit(&backend, &sOSAllocMethods);
    backend.pMutexMethods = keltoDefaultMutexMethods();
    backend.pMutex = backend.pMutexMethods->xNew(OVMUTEX_FAST);
    ASSERT_NE(nullptr, backend.pMutex);

    OvMemBackend child;
    memset(&child, 0, sizeof(child));
    ASSERT_EQ(KELTO_OK, OvMemBackendInitFromParent(&child, &backend));
    EXPECT_EQ(backend.pMutexMethods, child.pMutexMethods);
    EXPECT_NE(nullptr, child.pMutex);
    EXPECT_NE(backend.pMutex, child.pMutex) << "a child serialises on a mutex of its own";

    std::vector<std::thread> aThread;
    for (unsigned char i = 1; i <= 4; i++)
        aThread.emplace_back(UseFromThread, i % 2 ? &backend : &child, i);
    for (unsigned char i = 5; i <= 6; i++)
        aThread.emplace_back(UseFromThread, &backend, i);
    for (auto &th : aThread)
        th.join();
    ExpectListConsistent();
    OvMemBackendRelease(&child);
    EXPECT_EQ(nullptr, child.pMutex);
}

// ------------------------------------------------------------------ default OS methods

TEST(OsAllocMethods, ReallocNeverShrinksAndGrowsKeepingContent) {
    const OvMemMethods &m = sOSAllocMethods;
    EXPECT_EQ(nullptr, m.xInit);
    EXPECT_EQ(nullptr, m.xRelease);
    auto *p = static_cast<char *>(m.xAlloc(100));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 8);
    EXPECT_EQ(100u, m.xChunkSize(p));
    memcpy(p, "content", 8);
    for (unsigned n : {100u, 99u, 1u, 0u}) {
        EXPECT_EQ(p, m.xRealloc(p, n)) << n;
        EXPECT_EQ(100u, m.xChunkSize(p));
    }
    auto *pBig = static_cast<char *>(m.xRealloc(p, 100000));
    ASSERT_NE(nullptr, pBig);
    EXPECT_EQ(100000u, m.xChunkSize(pBig));
    EXPECT_STREQ("content", pBig);
    m.xFree(pBig);
}

} // namespace
