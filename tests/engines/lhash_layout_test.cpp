// The linear hash engine's file layout: page 1 and the bucket map (also across further map
// pages), cells and free blocks of data pages, slave pages kept across eviction of resident
// buckets, overflow keys and data (a key that ends at the end of a 65,536-byte page), the free
// page list and its reuse, compaction of a fragmented page, and a page size taken from the file.
#include "tests/support/lhash_fixture.h"
#include "tests/support/test_db.h"

#include "engines/lhash.h"

namespace {

uint32_t KeyHash(const std::string &z) {
    return lhash_bin_hash(z.data(), uint32_t(z.size()));
}

std::string Bytes(size_t n, char c) {
    return std::string(n, c);
}

// Data whose bytes depend on the key, so that misplaced data shows.
std::string DataFor(const std::string &zKey, size_t n) {
    std::string z(n, '\0');
    for (size_t i = 0; i < n; i++)
        z[i] = char('a' + (zKey.size() * 7 + i * 13 + uint8_t(zKey.back())) % 26);
    return z;
}

void ExpectRecords(TestDb &db, const TestState &sState) {
    for (const auto &[zKey, zData] : sState) {
        std::string zGot;
        ASSERT_EQ(db.Fetch(zKey, &zGot), KELTO_OK) << zKey.substr(0, 40);
        ASSERT_EQ(zGot, zData) << zKey.substr(0, 40);
    }
}

TEST_F(LhashTest, FirstRecordCreatesHeaderMapAndMasterPage) {
    Start(4096);
    {
        // Reading a new file writes nothing: page 1 comes with the first record.
        TestDb db(zDb);
        std::string z;
        EXPECT_EQ(db.Fetch("name", &z), KELTO_NOTFOUND);
    }
    EXPECT_EQ(ReadFileBytes(zDb).size(), 0u);
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store("name", "Alice"), KELTO_OK);
    }
    LhFile f(zDb, 4096);
    ASSERT_EQ(f.Pages(), 3u);
    EXPECT_EQ(f.Get(1, 0, 4), 0xDE671CEFu);
    EXPECT_EQ(f.Get(1, 4, 4), KeyHash("kx7:orvane"));
    EXPECT_EQ(f.Get(1, 8, 8), 0u);  // free list
    EXPECT_EQ(f.Get(1, 16, 8), 0u); // S
    EXPECT_EQ(f.Get(1, 24, 8), 1u); // M
    EXPECT_EQ(f.Get(1, 32, 8), 0u); // no further map page
    EXPECT_EQ(f.MapRecords(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}}));
    // The cell at offset 12, the rest of the page one free block, no slave.
    EXPECT_EQ(f.Cells(2), std::vector<size_t>{12});
    EXPECT_EQ(f.Get(2, 4, 8), 0u);
    const size_t nCell = 26 + 4 + 5;
    EXPECT_EQ(f.FreeBlocks(2),
              (std::vector<std::pair<size_t, size_t>>{{12 + nCell, 4096 - 12 - nCell}}));
    EXPECT_EQ(f.Get(2, 12, 4), KeyHash("name"));
    EXPECT_EQ(f.Get(2, 16, 4), 4u);
    EXPECT_EQ(f.Get(2, 20, 8), 5u);
    EXPECT_EQ(f.Get(2, 30, 8), 0u);
    EXPECT_EQ(f.z.substr(2 * 4096 + 38, 9), "nameAlice");
}

TEST_F(LhashTest, MapRecordsSpillIntoFurtherMapPages) {
    Start(512);
    const TestState sState = TestRecords("key", 3000, "a value of some twenty bytes ");
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store(sState), KELTO_OK);
    }
    LhFile f(zDb, 512);
    // Page 1 holds (512 - 44) / 16 = 29 records; the next ones go to map pages from offset 12.
    EXPECT_EQ(f.Get(1, 40, 4), 29u);
    const uint64_t iMap2 = f.Get(1, 32, 8);
    ASSERT_NE(iMap2, 0u);
    EXPECT_LE(f.Get(iMap2, 8, 4), (512u - 12) / 16);
    const auto aMap = f.MapRecords();
    const uint64_t S = f.Get(1, 16, 8), M = f.Get(1, 24, 8);
    // Every bucket below S + M has exactly one record, buckets in split order.
    ASSERT_EQ(aMap.size(), S + M);
    std::vector<bool> bSeen(aMap.size());
    for (const auto &[iBucket, iPage] : aMap) {
        ASSERT_LT(iBucket, aMap.size());
        EXPECT_FALSE(bSeen[iBucket]);
        bSeen[iBucket] = true;
        EXPECT_LT(iPage, f.Pages());
    }
    TestDb db(zDb);
    ExpectRecords(db, sState);
}

TEST_F(LhashTest, SlavePagesSurviveEvictionOfTheirBucket) {
    Start(512);
    TestState sState;
    {
        TestDb db(zDb);
        ASSERT_EQ(LhSetHash(db.pDb, LhConstantHash), KELTO_OK);
        ASSERT_EQ(LhSetCachePages(db.pDb, 16), KELTO_OK);
        // One bucket of many more pages than the budget: after every operation it leaves the
        // cache and is loaded again, slaves and all.
        for (int i = 0; i < 300; i++) {
            const std::string zKey = "k" + std::to_string(i);
            sState[zKey] = DataFor(zKey, 60);
            ASSERT_EQ(db.Store(zKey, sState[zKey]), KELTO_OK) << i;
            if (i % 50 == 49)
                ExpectRecords(db, sState);
        }
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        ExpectRecords(db, sState);
    }
    LhFile f(zDb, 512);
    // The bucket of hash 7 is a chain of master and slaves.
    const uint64_t M = f.Get(1, 24, 8), S = f.Get(1, 16, 8);
    uint64_t iBucket = 7 & (2 * M - 1);
    if (iBucket >= S + M)
        iBucket = 7 & (M - 1);
    uint64_t iMaster = 0;
    for (const auto &[b, p] : f.MapRecords())
        if (b == iBucket)
            iMaster = p;
    ASSERT_NE(iMaster, 0u);
    size_t nChain = 0;
    for (uint64_t p = iMaster; p != 0 && nChain < f.Pages(); p = f.Get(p, 4, 8))
        nChain++;
    EXPECT_GT(nChain, 16u);
    TestDb db(zDb);
    ASSERT_EQ(LhSetHash(db.pDb, LhConstantHash), KELTO_OK);
    ExpectRecords(db, sState);
}

struct OverflowCase {
    int iPageSize;
    size_t nKey;
    size_t nData;
};

TEST_F(LhashTest, OverflowKeysAndData) {
    const OverflowCase aCase[] = {
        {512, 600, 0},      {512, 494, 10},    {512, 3000, 2000},   {4096, 4078, 1},
        {4096, 4080, 5000}, {4096, 9000, 0},   {65536, 65518, 100}, {65536, 70000, 70000},
        {4096, 30, 2047},   {4096, 30, 20000},
    };
    for (const OverflowCase &c : aCase) {
        SCOPED_TRACE(std::to_string(c.iPageSize) + " key " + std::to_string(c.nKey) + " data " +
                     std::to_string(c.nData));
        Start(c.iPageSize);
        std::filesystem::remove(zDb);
        TestState sState;
        const std::string zKey = Bytes(c.nKey - 1, 'k') + "1";
        sState[zKey] = DataFor(zKey, c.nData);
        // Keys that share their first 2,048 bytes hash alike.
        const std::string zTwin = Bytes(c.nKey - 1, 'k') + "2";
        sState[zTwin] = DataFor(zTwin, c.nData / 2);
        {
            TestDb db(zDb);
            ASSERT_EQ(db.Store(sState), KELTO_OK);
            ExpectRecords(db, sState);
        }
        TestDb db(zDb);
        ExpectRecords(db, sState);
        ASSERT_EQ(db.Delete(zTwin), KELTO_OK);
        std::string z;
        EXPECT_EQ(db.Fetch(zTwin, &z), KELTO_NOTFOUND);
        EXPECT_EQ(db.Fetch(zKey, &z), KELTO_OK);
        EXPECT_EQ(z, sState[zKey]);
    }
}

// With 65,536-byte pages a key of 65,518 bytes fills its first overflow page: the data begins
// at offset 8 of the next page, and a file that records the end of the first page instead
// (offset 65,536 wrapped to 0) reads the same.
TEST_F(LhashTest, DataAfterAKeyThatEndsAtThePageEnd) {
    Start(65536);
    const std::string zKey = Bytes(65518, 'x');
    const std::string zData = DataFor(zKey, 300);
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store(zKey, zData), KELTO_OK);
    }
    LhFile f(zDb, 65536);
    const uint64_t iMaster = f.MapRecords().at(0).second;
    const size_t iCell = f.Cells(iMaster).at(0);
    const uint64_t iOvfl = f.Get(iMaster, iCell + 18, 8);
    const uint64_t iSecond = f.Get(iOvfl, 0, 8);
    ASSERT_NE(iSecond, 0u);
    EXPECT_EQ(f.Get(iOvfl, 8, 8), iSecond);
    EXPECT_EQ(f.Get(iOvfl, 16, 2), 8u);
    f.Put(iOvfl, 8, 8, iOvfl);
    f.Put(iOvfl, 16, 2, 0);
    WriteFileBytes(zDb, f.z);
    TestDb db(zDb);
    std::string z;
    ASSERT_EQ(db.Fetch(zKey, &z), KELTO_OK);
    EXPECT_EQ(z, zData);
    ASSERT_EQ(kelto_kv_append(db.pDb, zKey.data(), int(zKey.size()), "tail", 4), KELTO_OK);
    ASSERT_EQ(db.Fetch(zKey, &z), KELTO_OK);
    EXPECT_EQ(z, zData + "tail");
}

// The free list is a stack: a deleted record's chain pages come back last page first.
TEST_F(LhashTest, FreedChainPagesAreReusedLastFirst) {
    Start(4096);
    const std::string zData = DataFor("big", 9000); // 4073 + 4088 + 839 bytes: three pages
    std::vector<uint64_t> aChain;
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store("small", "s"), KELTO_OK);
        ASSERT_EQ(db.Store("big", zData), KELTO_OK);
    }
    {
        LhFile f(zDb, 4096);
        const uint64_t iMaster = f.MapRecords().at(0).second;
        for (size_t iOfst : f.Cells(iMaster))
            if (f.Get(iMaster, iOfst + 4, 4) == 3)
                aChain = f.Chain(f.Get(iMaster, iOfst + 18, 8));
        ASSERT_EQ(aChain.size(), 3u);
    }
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Delete("big"), KELTO_OK);
    }
    {
        LhFile f(zDb, 4096);
        EXPECT_EQ(f.Get(1, 8, 8), aChain[2]);
        EXPECT_EQ(f.Get(aChain[2], 0, 8), aChain[1]);
        EXPECT_EQ(f.Get(aChain[1], 0, 8), aChain[0]);
        EXPECT_EQ(f.Get(aChain[0], 0, 8), 0u);
    }
    const size_t nPages = ReadFileBytes(zDb).size() / 4096;
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store("bag", zData), KELTO_OK);
    }
    LhFile f(zDb, 4096);
    EXPECT_EQ(f.Pages(), nPages);
    EXPECT_EQ(f.Get(1, 8, 8), 0u);
    const uint64_t iMaster = f.MapRecords().at(0).second;
    std::vector<uint64_t> aNew;
    for (size_t iOfst : f.Cells(iMaster))
        if (f.Get(iMaster, iOfst + 18, 8))
            aNew = f.Chain(f.Get(iMaster, iOfst + 18, 8));
    EXPECT_EQ(aNew, (std::vector<uint64_t>{aChain[2], aChain[1], aChain[0]}));
}

// Pages taken from the free list are journaled like any other: a transaction that reuses them,
// writes pages early and rolls back leaves the file exactly as it was committed.
TEST_F(LhashTest, RollbackRestoresReusedFreePages) {
    Start(4096);
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store("keep", "kept"), KELTO_OK);
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(db.Store("big" + std::to_string(i), DataFor("big", 9000)), KELTO_OK);
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(db.Delete("big" + std::to_string(i)), KELTO_OK);
    }
    const std::string zCommitted = ReadFileBytes(zDb);
    ASSERT_NE(LhFile(zDb, 4096).Get(1, 8, 8), 0u);
    {
        TestDb db(zDb);
        // More than 127 overflow pages released dirty: the pager writes them before commit.
        for (int i = 0; i < 100; i++)
            ASSERT_EQ(db.Store("x" + std::to_string(i), DataFor("x", 6000)), KELTO_OK);
        ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK);
        std::string z;
        EXPECT_EQ(db.Fetch("x1", &z), KELTO_NOTFOUND);
        ASSERT_EQ(db.Fetch("keep", &z), KELTO_OK);
        EXPECT_EQ(z, "kept");
    }
    EXPECT_EQ(ReadFileBytes(zDb), zCommitted);
    TestDb db(zDb);
    const std::string zData = DataFor("again", 20000);
    ASSERT_EQ(db.Store("again", zData), KELTO_OK);
    ASSERT_EQ(db.Close(), KELTO_OK);
    TestDb db2(zDb);
    std::string z;
    ASSERT_EQ(db2.Fetch("again", &z), KELTO_OK);
    EXPECT_EQ(z, zData);
}

// A page whose free space is split into blocks too small for a record, but large enough in
// all, is packed and serves the record from one block at its end.
TEST_F(LhashTest, FragmentedPageIsCompacted) {
    Start(4096);
    TestState sState;
    TestDb db(zDb);
    ASSERT_EQ(LhSetHash(db.pDb, LhConstantHash), KELTO_OK);
    for (int i = 10; i < 40; i++) {
        const std::string zKey = "k" + std::to_string(i);
        sState[zKey] = DataFor(zKey, 100);
        ASSERT_EQ(db.Store(zKey, sState[zKey]), KELTO_OK);
    }
    for (int i = 10; i < 40; i += 2) {
        const std::string zKey = "k" + std::to_string(i);
        ASSERT_EQ(db.Delete(zKey), KELTO_OK);
        sState.erase(zKey);
    }
    sState["wide"] = DataFor("wide", 1500);
    ASSERT_EQ(db.Store("wide", sState["wide"]), KELTO_OK);
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
    ExpectRecords(db, sState);
    LhFile f(zDb, 4096);
    ASSERT_EQ(f.MapRecords().size(), 1u);
    EXPECT_EQ(f.Get(2, 4, 8), 0u); // no slave was needed
    const auto aFree = f.FreeBlocks(2);
    ASSERT_EQ(aFree.size(), 1u);
    EXPECT_EQ(aFree[0].first + aFree[0].second, 4096u);
    EXPECT_EQ(f.Cells(2).size(), sState.size());
}

TEST_F(LhashTest, PageSizeComesFromTheFile) {
    Start(512);
    TestState sState = TestRecords("key", 200);
    sState["large"] = DataFor("large", 3000);
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store(sState), KELTO_OK);
    }
    Start(65536);
    {
        TestDb db(zDb);
        ExpectRecords(db, sState);
        sState["more"] = DataFor("more", 700);
        ASSERT_EQ(db.Store("more", sState["more"]), KELTO_OK);
    }
    EXPECT_EQ(ReadFileBytes(zDb).size() % 512, 0u);
    TestDb db(zDb);
    ExpectRecords(db, sState);
}

} // namespace
