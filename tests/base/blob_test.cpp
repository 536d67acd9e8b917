// Growth of blobs and sets: the capacity rules, fixed and borrowed storage, and failed growth.
#include "base/blob.h"
#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the growth of blobs and sets against a backend whose allocations can be refused and
// whose held blocks are counted. Tables of cases drive the growable and fixed-capacity tests,
// while the others build one state by hand and push it over an edge. The result code is checked
// together with the fields, because a refused growth must leave pointer, length and capacity as
// they were. Where ownership matters, the block count after release shows whether storage was
// given back. Release therefore has to come before that check.
class BlobTest : public ::testing::Test {
  protected:
    // Takes exactly nByte bytes, so the content needs no terminating NUL and spare capacity is
    // never compared.
    static std::string Content(const OvBlob &b) {
        return std::string(reinterpret_cast<const char *>(b.pData), b.nByte);
    }
    // The counter is static, so the refusal does not belong to one backend object. No test here
    // raises it again, so every later allocation in the same test is refused too; whatever needs
    // memory must be set up before this call.
    static void RefuseMemory() { FailingAlloc::sAllowed = 0; }
    TestBackend mem; // nBlock counts the storage that blobs and sets still hold
    OvMemBackend &backend = mem.sMem;
};

// ------------------------------------------------------------------ growable blobs

struct GrowthCase {
    // Both lists must have the same length, since the test indexes capacities with the positions
    // of appends.
    std::vector<uint32_t> appends;    // successive append sizes
    std::vector<uint32_t> capacities; // capacity after each append
};

// An empty blob takes the larger of 16 and the request. Later growth adds the whole request, not
// just the missing part, to twice the old capacity plus 16. In the last row 1 byte gives 16; 16
// more make 17, which no longer fit, so 16 + 32 + 16 = 64; 100 more make 117, so 100 + 128 + 16 =
// 244.
const GrowthCase kGrowthCases[] = {
    {{3, 20}, {16, 68}},            // 16 from empty, then 20 + 2 * 16 + 16
    {{15, 1}, {16, 16}},            // the first 16 bytes fit the first allocation
    {{16, 1}, {16, 1 + 32 + 16}},   // a request of 16 takes exactly 16
    {{100, 0, 1}, {100, 100, 217}}, // a count of 0 changes nothing
    {{1, 16, 100}, {16, 64, 244}},
};

TEST_F(BlobTest, GrowsByRequestPlusTwiceTheCapacityPlus16) {
    for (const GrowthCase &c : kGrowthCases) {
        OvBlob blob;
        OvBlobInit(&blob, &backend);
        std::string expect;
        for (size_t k = 0; k < c.appends.size(); k++) {
            SCOPED_TRACE(testing::Message() << "append " << k << " of " << c.appends[k]);
            // Each append has its own letter, so bytes lost or misplaced by a move show up in the
            // comparison. For a count of 0 data() is still not null, which keeps this case apart
            // from the reserving call with a null source.
            std::string bytes(c.appends[k], char('a' + k));
            ASSERT_EQ(KELTO_OK, OvBlobAppend(&blob, bytes.data(), c.appends[k]));
            expect += bytes;
            EXPECT_EQ(c.capacities[k], blob.nCapacity);
            EXPECT_EQ(expect, Content(blob));
        }
        OvBlobRelease(&blob);
        EXPECT_EQ(nullptr, blob.pData);
        EXPECT_EQ(0u, backend.nBlock) << "release frees the storage";
    }
}

TEST_F(BlobTest, NullSourceReservesRoomWithoutAppending) {
    OvBlobGuard guard(&backend);
    OvBlob *pBlob = guard.Get();
    ASSERT_EQ(KELTO_OK, OvBlobAppend(pBlob, nullptr, 40));
    EXPECT_EQ(0u, pBlob->nByte);
    EXPECT_EQ(40u, pBlob->nCapacity);
    ASSERT_EQ(KELTO_OK, OvBlobAppend(pBlob, "xyz", 3));
    // The terminator goes into the reserved room and is not counted: the length stays 3 and the
    // capacity 40.
    ASSERT_EQ(KELTO_OK, OvBlobNullTerminate(pBlob));
    EXPECT_EQ(3u, pBlob->nByte);
    EXPECT_STREQ("xyz", reinterpret_cast<char *>(pBlob->pData));
    EXPECT_EQ(40u, pBlob->nCapacity);
}

TEST_F(BlobTest, AppendingItsOwnContentSurvivesTheMove) {
    OvBlob blob;
    OvBlobInit(&blob, &backend);
    ASSERT_EQ(KELTO_OK, OvBlobAppend(&blob, "0123456789", 10));
    std::string expect = "0123456789";
    for (int k = 0; k < 6; k++) { // every round outgrows the storage, which may move
        // The source lies inside the blob's own storage, so growth must not give up the old bytes
        // before they are copied. Each round takes all but the first byte, turning a length of n
        // into 2n - 1: 10, 19, 37 and so on.
        ASSERT_EQ(KELTO_OK, OvBlobAppend(&blob, blob.pData + 1, blob.nByte - 1));
        expect += expect.substr(1);
        ASSERT_EQ(expect, Content(blob)) << "round " << k;
    }
    OvBlobRelease(&blob);

    const char kBorrowed[] = "abc"; // a borrowed blob copies first, then appends from the copy
    OvBlobInitReadOnly(&blob, &backend, kBorrowed, 3);
    ASSERT_EQ(KELTO_OK, OvBlobAppend(&blob, blob.pData, 3));
    EXPECT_EQ("abcabc", Content(blob));
    OvBlobRelease(&blob);
}

TEST_F(BlobTest, FailedGrowthLeavesTheBlobUnchanged) {
    OvBlob blob;
    OvBlobInit(&blob, &backend);
    ASSERT_EQ(KELTO_OK, OvBlobAppend(&blob, "abc", 3));
    unsigned char *pData = blob.pData;
    RefuseMemory();
    char more[20] = {};
    // 3 + 20 = 23 bytes exceed the capacity of 16, so this append has to allocate and meets the
    // refusal.
    EXPECT_EQ(KELTO_NOMEM, OvBlobAppend(&blob, more, sizeof(more)));
    EXPECT_EQ(pData, blob.pData);
    EXPECT_EQ(3u, blob.nByte);
    EXPECT_EQ(16u, blob.nCapacity);
    EXPECT_EQ("abc", Content(blob));
    EXPECT_EQ(KELTO_OK, OvBlobAppend(&blob, "d", 1)) << "room that exists needs no memory";
    OvBlobRelease(&blob);

    OvBlob empty;
    OvBlobInit(&empty, &backend);
    // Memory is still refused here, so the very first allocation fails and the blob stays empty,
    // with nothing to free.
    EXPECT_EQ(KELTO_NOMEM, OvBlobAppend(&empty, "abc", 3));
    EXPECT_EQ(nullptr, empty.pData);
    EXPECT_EQ(0u, empty.nCapacity);
    OvBlobRelease(&empty);
}

// ------------------------------------------------------------------ fixed and static blobs

struct FixedCase {
    uint32_t nCapacity;
    uint32_t nPrefill;
    uint32_t nRequest;
    int rc;
    // Both the count that BlobPrepareGrow hands back and the number of bytes an append really
    // stores.
    uint32_t nGranted;
};

// A request larger than the room is cut and still succeeds: with 5 of 8 bytes used, a request for
// 5 gets 3. KELTO_NOROOM is for a request above 0 that finds no room at all, so a request of 0
// succeeds even on a full blob.
constexpr FixedCase kFixedCases[] = {
    {8, 0, 5, KELTO_OK, 5},   {8, 5, 3, KELTO_OK, 3},     {8, 5, 5, KELTO_OK, 3},
    {8, 7, 100, KELTO_OK, 1}, {8, 8, 1, KELTO_NOROOM, 0}, {0, 0, 1, KELTO_NOROOM, 0},
    {8, 8, 0, KELTO_OK, 0},
};

TEST_F(BlobTest, FixedCapacityCutsAppendsAndIsFullOnlyWithoutRoom) {
    // Holds 108 characters, more than the largest request of 100, so the source is long enough
    // even if an append were not cut. None of them is a '.', the filler that marks untouched
    // storage.
    const char kSource[] =
        "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"
        "0123456789abcdefghijklmnopqrstuvwxyz";
    for (const FixedCase &c : kFixedCases) {
        SCOPED_TRACE(testing::Message() << "cap " << c.nCapacity << " len " << c.nPrefill
                                        << " request " << c.nRequest);
        // Static storage: the caller's bytes, never grown nor freed (ASan would catch a free).
        unsigned char storage[16];
        // The filler lets the byte just past the capacity act as a guard, so each nCapacity in the
        // table must stay below 16.
        memset(storage, '.', sizeof(storage));
        OvBlob blob;
        OvBlobInitStatic(&blob, storage, c.nCapacity);
        blob.nByte = c.nPrefill;
        uint32_t n = c.nRequest;
        // n is the request on entry and the granted count on return. The call leaves nByte alone,
        // so the append below starts from the same state and must reach the same result.
        EXPECT_EQ(c.rc, BlobPrepareGrow(&blob, &n));
        EXPECT_EQ(c.nGranted, n);
        EXPECT_EQ(storage, blob.pData);
        EXPECT_EQ(c.rc, OvBlobAppend(&blob, kSource, c.nRequest));
        // The result code does not reveal a cut, but the length does: 5 + 3 = 8 after a request
        // for 5.
        EXPECT_EQ(c.nPrefill + c.nGranted, blob.nByte);
        EXPECT_EQ(0, memcmp(storage + c.nPrefill, kSource, c.nGranted));
        EXPECT_EQ('.', storage[c.nCapacity]) << "wrote past the fixed capacity";
        OvBlobRelease(&blob);

        // A fixed blob over storage of its own obeys the same cut and still frees it.
        OvBlob fixed;
        OvBlobInit(&fixed, &backend);
        if (c.nCapacity) {
            // The storage comes from the same backend that the blob was initialised with, so
            // release can return it and the block count can drop to 0. The row with capacity 0
            // skips this and keeps the empty blob's null pointer.
            fixed.pData = static_cast<unsigned char *>(OvMemBackendAlloc(&backend, c.nCapacity));
            ASSERT_NE(nullptr, fixed.pData);
            fixed.nCapacity = c.nCapacity;
        }
        fixed.iFlags = OVBLOB_FIXED;
        fixed.nByte = c.nPrefill;
        EXPECT_EQ(c.rc, OvBlobAppend(&fixed, kSource, c.nRequest));
        EXPECT_EQ(c.nPrefill + c.nGranted, fixed.nByte);
        EXPECT_EQ(c.nCapacity, fixed.nCapacity);
        OvBlobRelease(&fixed);
        EXPECT_EQ(0u, backend.nBlock);
    }
}

TEST_F(BlobTest, StaticBlobAfterReleaseRefusesToGrow) {
    unsigned char storage[4];
    OvBlob blob;
    OvBlobInitStatic(&blob, storage, sizeof(storage));
    OvBlobRelease(&blob);
    // The code also differs from the KELTO_NOROOM of a full fixed blob.
    EXPECT_EQ(KELTO_NOMEM, OvBlobAppend(&blob, "abc", 3)); // no allocator to grow with
    EXPECT_EQ(nullptr, blob.pData);
}

// ------------------------------------------------------------------ borrowed bytes

TEST_F(BlobTest, ReadOnlyBlobCopiesBeforeItsFirstGrowth) {
    const char kBorrowed[] = "hello"; // const storage: any write to it would fault
    OvBlob blob;
    OvBlobInitReadOnly(&blob, &backend, kBorrowed, 5);
    EXPECT_EQ("hello", Content(blob));
    ASSERT_EQ(KELTO_OK, OvBlobAppend(&blob, " world", 6));
    EXPECT_NE(reinterpret_cast<const unsigned char *>(kBorrowed), blob.pData);
    EXPECT_EQ(0u, blob.iFlags & OVBLOB_RDONLY);
    EXPECT_EQ(6u + 2 * 5 + 16, blob.nCapacity); // the copy holds exactly 5, then grows
    EXPECT_EQ("hello world", Content(blob));
    EXPECT_STREQ("hello", kBorrowed);
    OvBlobRelease(&blob);
    EXPECT_EQ(0u, backend.nBlock) << "release frees the copy";

    OvBlob empty;
    OvBlobInitReadOnly(&empty, &backend, kBorrowed, 0);
    ASSERT_EQ(KELTO_OK, OvBlobAppend(&empty, "ab", 2));
    // With no bytes to copy, the blob grows like an empty one: 16, not the 2 + 0 + 16 = 18 of the
    // later growth rule.
    EXPECT_EQ(16u, empty.nCapacity);
    EXPECT_EQ("ab", Content(empty));
    OvBlobRelease(&empty);
}

TEST_F(BlobTest, ReadOnlyBlobKeepsItsBytesWhenTheCopyFails) {
    const char kBorrowed[] = "hello";
    OvBlob blob;
    OvBlobInitReadOnly(&blob, &backend, kBorrowed, 5);
    RefuseMemory();
    EXPECT_EQ(KELTO_NOMEM, OvBlobAppend(&blob, "!", 1));
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(kBorrowed), blob.pData);
    // The flag has to survive the failure along with the pointer, since it marks the bytes as
    // borrowed when the blob is released.
    EXPECT_EQ(OVBLOB_RDONLY, blob.iFlags);
    EXPECT_EQ(5u, blob.nByte);
    OvBlobRelease(&blob); // borrowed bytes are never freed
}

TEST_F(BlobTest, ResetForgetsBorrowedBytesButKeepsOwnStorage) {
    const char kBorrowed[] = "borrowed";
    OvBlob blob;
    OvBlobInitReadOnly(&blob, &backend, kBorrowed, 8);
    // Dropping the pointer and the flag together makes the next append allocate storage of its own
    // instead of writing to the borrowed array.
    OvBlobReset(&blob);
    EXPECT_EQ(nullptr, blob.pData);
    EXPECT_EQ(0u, blob.nByte);
    EXPECT_EQ(0u, blob.nCapacity);
    EXPECT_EQ(0u, blob.iFlags);
    ASSERT_EQ(KELTO_OK, OvBlobAppend(&blob, "own", 3));
    unsigned char *pOwn = blob.pData;
    OvBlobReset(&blob);
    EXPECT_EQ(pOwn, blob.pData);
    EXPECT_EQ(0u, blob.nByte);
    // Only the length is cleared, so the 16 bytes can be reused without another allocation.
    EXPECT_EQ(16u, blob.nCapacity);
    OvBlobRelease(&blob);
}

// ------------------------------------------------------------------ sets

struct Item {
    uint32_t iKey;
    char zTag[8];
};

TEST_F(BlobTest, SetDoublesFromEightItems) {
    OvSet set;
    OvSetInit(&set, &backend, sizeof(Item));
    for (uint32_t k = 1; k <= 17; k++) {
        Item item = {k, "item"};
        ASSERT_EQ(KELTO_OK, OvSetPut(&set, &item));
        // Capacity changes only when a put finds the set full: the 9th put takes it from 8 to 16,
        // the 17th from 16 to 32.
        EXPECT_EQ(k <= 8 ? 8u : k <= 16 ? 16u : 32u, set.nCapacity) << "after put " << k;
    }
    ASSERT_EQ(17u, OvSetUsed(&set));
    // Each item was a local of its loop pass, so reading the keys back shows that the set holds
    // copies, in the order they were put and intact after two growths.
    for (uint32_t k = 0; k < 17; k++)
        EXPECT_EQ(k + 1, static_cast<Item *>(OvSetAt(&set, k))->iKey);
    OvSetRelease(&set);
    EXPECT_EQ(nullptr, set.pBase);
    EXPECT_EQ(0u, backend.nBlock);
}

TEST_F(BlobTest, SetKeepsItsItemsWhenGrowthFails) {
    OvSet set;
    OvSetInit(&set, &backend, sizeof(Item));
    for (uint32_t k = 0; k < 8; k++) {
        Item item = {k, "x"};
        ASSERT_EQ(KELTO_OK, OvSetPut(&set, &item));
    }
    void *pBase = set.pBase;
    RefuseMemory();
    Item ninth = {8, "x"};
    // The eight items fill the first allocation exactly, so the ninth is the first put that needs
    // more memory.
    EXPECT_EQ(KELTO_NOMEM, OvSetPut(&set, &ninth));
    EXPECT_EQ(pBase, set.pBase);
    EXPECT_EQ(8u, set.nUsed);
    EXPECT_EQ(8u, set.nCapacity);
    EXPECT_EQ(7u, static_cast<Item *>(OvSetAt(&set, 7))->iKey);
    OvSetRelease(&set);
}

TEST_F(BlobTest, SetWithoutAllocatorRefusesToGrow) {
    Item storage[2];
    OvSet set;
    OvSetInit(&set, nullptr, sizeof(Item));
    Item item = {1, "x"};
    // A missing allocator gives KELTO_LOCKED, unlike the KELTO_NOMEM of an allocator that refuses.
    EXPECT_EQ(KELTO_LOCKED, OvSetPut(&set, &item)) << "no storage at all";
    // Storage lent by setting the fields directly is used up to its capacity: two puts fit and the
    // third is refused without moving the base.
    set.pBase = storage;
    set.nCapacity = 2;
    EXPECT_EQ(KELTO_OK, OvSetPut(&set, &item));
    EXPECT_EQ(KELTO_OK, OvSetPut(&set, &item));
    EXPECT_EQ(KELTO_LOCKED, OvSetPut(&set, &item));
    EXPECT_EQ(2u, set.nUsed);
    EXPECT_EQ(storage, set.pBase);
    OvSetRelease(&set); // caller storage is not freed
}

} // namespace
