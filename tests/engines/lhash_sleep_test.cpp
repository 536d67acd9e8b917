// Buckets of the linear hash engine that sleep (their pages given back, their directories kept)
// and the split by the table's fill: what a sleeping bucket answers stays true after writes that
// need no cell objects and deletions through a lookup, after a rollback
// resets the engine, after another handle's commit changes the file, and when an overflow chain
// of a damaged file leads into a sleeping bucket's page; the table's pages end about as full as the
// fill says, also after a reopen, with every record found and the file sound, and a filled file is
// barely larger than its cells packed whole.
#include "tests/support/lhash_fixture.h"
#include "tests/support/test_db.h"

#include "core/handle.h"
#include "engines/lhash.h"
#include "tests/support/file_check.h"

namespace {

constexpr int kPage = 512;
// Pages of resident buckets: far fewer than the file has, so that most buckets sleep.
constexpr int kBudget = 16;
// A budget under which the file's buckets are partly resident and the others all asleep (three
// times the budget may sleep): none is dropped and read again.
constexpr int kWideBudget = 100;

void ExpectState(TestDb &db, const TestState &sState, const std::vector<std::string> &aGone) {
    for (const auto &[zKey, zData] : sState) {
        std::string z;
        ASSERT_EQ(db.Fetch(zKey, &z), KELTO_OK) << zKey;
        ASSERT_EQ(z, zData) << zKey;
    }
    for (const std::string &zKey : aGone) {
        std::string z;
        ASSERT_EQ(db.Fetch(zKey, &z), KELTO_NOTFOUND) << zKey;
    }
}

// A change that touches most buckets: every third record rewritten (some longer, so that cells
// move), every fifth deleted, new records added.
struct Change {
    TestState sAfter;
    std::vector<std::string> aDeleted;
    std::vector<std::string> aAdded;
};

Change MakeChange(const TestState &sBefore) {
    Change c;
    c.sAfter = sBefore;
    int i = 0;
    for (const auto &[zKey, zData] : sBefore) {
        if (i % 5 == 0) {
            c.aDeleted.push_back(zKey);
            c.sAfter.erase(zKey);
        } else if (i % 3 == 0) {
            c.sAfter[zKey] = zData + (i % 2 ? "" : " and some more bytes");
        }
        i++;
    }
    for (int j = 0; j < 200; j++) {
        const std::string zKey = "added" + std::to_string(j);
        c.aAdded.push_back(zKey);
        c.sAfter[zKey] = "new data " + std::to_string(j);
    }
    return c;
}

// The records a walk over the whole store meets (a key stored twice is met twice).
size_t CountRecords(TestDb &db) {
    kelto_record_cursor *pCursor = nullptr;
    if (kelto_kv_cursor_open(db.pDb, &pCursor) != KELTO_OK)
        return 0;
    size_t n = 0;
    for (int rc = kelto_kv_cursor_first(pCursor); rc == KELTO_OK && kelto_kv_cursor_valid(pCursor);
         rc = kelto_kv_cursor_next(pCursor))
        n++;
    (void)kelto_kv_cursor_close(pCursor);
    return n;
}

int Apply(TestDb &db, const Change &c) {
    for (const std::string &zKey : c.aDeleted) {
        const int rc = db.Delete(zKey);
        if (rc != KELTO_OK)
            return rc;
    }
    return db.Store(c.sAfter);
}

class LhashSleepTest : public LhashTest {
  protected:
    // A filled file and a change to it; the handle then reads every record with a budget far
    // smaller than the file, so that most buckets sleep.
    struct Scene {
        TestState sBefore;
        Change c;
    };
    Scene Prepare() {
        Scene s;
        s.sBefore = Fill();
        s.c = MakeChange(s.sBefore);
        return s;
    }
    static void ReadAll(TestDb &db, const Scene &s) {
        ASSERT_EQ(LhSetCachePages(db.pDb, kWideBudget), KELTO_OK);
        ExpectState(db, s.sBefore, s.c.aAdded);
    }
    // A committed file of 2,000 records, many more pages than the budget.
    TestState Fill() {
        Start(kPage);
        TestState sState = TestRecords("key", 2000, "data of the record");
        TestDb db(zDb);
        EXPECT_EQ(db.Store(sState), KELTO_OK);
        EXPECT_EQ(kelto_commit(db.pDb), KELTO_OK);
        return sState;
    }
};

// Reads put the buckets to sleep; a transaction that changes most of them and is rolled back
// resets the engine, and every lookup (hits and misses, asleep or not) then answers from the file
// as it was.
TEST_F(LhashSleepTest, RollbackLeavesSleepingBucketsTrue) {
    const Scene s = Prepare();
    TestDb db(zDb);
    ReadAll(db, s);
    ASSERT_EQ(kelto_begin(db.pDb), KELTO_OK);
    ASSERT_EQ(Apply(db, s.c), KELTO_OK);
    ExpectState(db, s.c.sAfter, s.c.aDeleted);
    ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK);
    ExpectState(db, s.sBefore, s.c.aAdded);
    ExpectState(db, s.sBefore, s.c.aAdded);
}

// Writes into buckets only read so far (replacing data by as many bytes, adding records that fit
// a free block) keep their directories: lookups from them, asleep or not, and a reopened file
// agree with what was written, and the file is sound.
TEST_F(LhashSleepTest, WritesWithoutCellObjectsKeepDirectoriesTrue) {
    const Scene s = Prepare();
    // Deletions leave free blocks and the table below its split fill.
    TestState sAfter = s.sBefore;
    {
        TestDb db(zDb);
        for (const std::string &zKey : s.c.aDeleted) {
            ASSERT_EQ(db.Delete(zKey), KELTO_OK);
            sAfter.erase(zKey);
        }
    }
    const TestState sLeft = sAfter;
    int i = 0;
    for (auto &[zKey, zData] : sAfter) {
        if (i++ % 2 == 0)
            zData = std::string(zData.size(), 'x');
    }
    for (const std::string &zKey : s.c.aAdded)
        sAfter[zKey] = "new " + zKey;
    {
        TestDb db(zDb);
        ASSERT_EQ(LhSetCachePages(db.pDb, kWideBudget), KELTO_OK);
        ExpectState(db, sLeft, s.c.aDeleted);
        ASSERT_EQ(db.Store(sAfter), KELTO_OK);
        ExpectState(db, sAfter, s.c.aDeleted);
        ExpectState(db, sAfter, s.c.aDeleted);
    }
    TestDb db(zDb);
    ASSERT_EQ(LhSetCachePages(db.pDb, kWideBudget), KELTO_OK);
    ExpectState(db, sAfter, s.c.aDeleted);
    EXPECT_EQ(CountRecords(db), sAfter.size());
    EXPECT_EQ(file_check::Check(ReadFileBytes(zDb), kPage), "");
}

int AppendKey(const void *p, unsigned int n, void *pUser) {
    static_cast<std::string *>(pUser)->append(static_cast<const char *>(p), n);
    return 0;
}

// The key under the engine cursor, after a step onto the next record when it stands on none.
std::string KeyAfter(const kelto_kv_methods *m, kelto_kv_cursor *c) {
    if (!m->xValid(c) && m->xNext(c) != KELTO_OK)
        return "(end)";
    std::string z;
    return m->xKey(c, AppendKey, &z) == KELTO_OK ? z : "(no key)";
}

// A record found by a lookup and deleted under the engine's cursor, in a bucket that has its
// directories: the cursor goes on to the record that follows in the walk's order, as it does in
// a bucket with cell objects.
TEST_F(LhashSleepTest, DeleteAfterALookupGoesOnInWalkOrder) {
    const Scene s = Prepare();
    std::vector<std::string> aWalk;
    {
        TestDb db(zDb);
        const kelto_kv_methods *m = keltoPagerGetKvMethods(db.pDb);
        kelto_kv_cursor *c = keltoPagerGetKvCursor(db.pDb);
        for (int rc = m->xFirst(c); rc == KELTO_OK; rc = m->xNext(c))
            aWalk.push_back(KeyAfter(m, c));
    }
    ASSERT_EQ(aWalk.size(), s.sBefore.size());
    TestDb db(zDb);
    ReadAll(db, s);
    const kelto_kv_methods *m = keltoPagerGetKvMethods(db.pDb);
    kelto_kv_cursor *c = keltoPagerGetKvCursor(db.pDb);
    // Every seventh record of the walk: some first, inside or last in their bucket.
    for (size_t j = 0; j + 1 < aWalk.size(); j += 7) {
        ASSERT_EQ(m->xSeek(c, aWalk[j].data(), int(aWalk[j].size()), KELTO_CURSOR_MATCH_EXACT),
                  KELTO_OK);
        ASSERT_EQ(m->xDelete(c), KELTO_OK);
        EXPECT_EQ(KeyAfter(m, c), aWalk[j + 1]) << aWalk[j];
    }
    ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK);
}

// A handle whose buckets sleep sees what another handle committed meanwhile: records changed,
// deleted and added in buckets it had read.
TEST_F(LhashSleepTest, AnotherHandlesCommitReachesSleepingBuckets) {
    const Scene s = Prepare();
    TestDb reader(zDb);
    ReadAll(reader, s);
    {
        TestDb writer(zDb);
        ASSERT_EQ(kelto_begin(writer.pDb), KELTO_OK);
        ASSERT_EQ(Apply(writer, s.c), KELTO_OK);
        ASSERT_EQ(kelto_commit(writer.pDb), KELTO_OK);
    }
    ExpectState(reader, s.c.sAfter, s.c.aDeleted);
}

// The keys of sState that live in bucket iBucket of the file.
std::vector<std::string> KeysOfBucket(const LhFile &f, const TestState &sState, uint64_t iBucket) {
    const uint64_t M = f.Get(1, 24, 8), S = f.Get(1, 16, 8);
    std::vector<std::string> a;
    for (const auto &[zKey, zData] : sState) {
        const uint32_t h = lhash_bin_hash(zKey.data(), uint32_t(zKey.size()));
        uint64_t b = h & (2 * M - 1);
        if (b >= S + M)
            b = h & (M - 1);
        if (b == iBucket)
            a.push_back(zKey);
    }
    return a;
}

// The pages of the bucket whose master page is iMaster.
uint64_t BucketPages(const LhFile &f, uint64_t iMaster) {
    uint64_t n = 0;
    for (uint64_t p = iMaster; p != 0 && n < f.Pages(); p = f.Get(p, 4, 8))
        n++;
    return n;
}

// Keys, not in sState, of records that land in bucket iBucket of the file's table.
std::vector<std::string> NewKeysOfBucket(const LhFile &f, const TestState &sState, uint64_t iBucket,
                                         size_t nWant) {
    TestState sCandidates;
    for (int i = 0; sCandidates.size() < 50000 && i < 50000; i++)
        sCandidates["fresh" + std::to_string(i)] = "";
    std::vector<std::string> a;
    for (const std::string &zKey : KeysOfBucket(f, sCandidates, iBucket)) {
        if (a.size() < nWant && sState.count(zKey) == 0)
            a.push_back(zKey);
    }
    return a;
}

// The page objects of a bucket as the engine holds it (resident or asleep), null when it holds
// none.
const LhPage *HeldBucket(TestDb &db, uint64_t iBucket) {
    const LhEngine *pEngine = lhEngineOf(keltoPagerGetKvCursor(db.pDb)->pStore);
    const LhMapEntry *pEntry = lhMapFind(pEngine, iBucket);
    return pEntry == nullptr ? nullptr : pEntry->pMaster ? pEntry->pMaster : pEntry->pAsleep;
}

// New records in a bucket only read so far go into its pages without cell objects also when no
// free block takes them as they are: a page with room enough in all is packed (the engine
// cursor standing on one of its records still reads that record), and a bucket whose pages are
// full gets a slave. The bucket keeps its directories; lookups, a reopened file and the file
// check agree with what was written.
TEST_F(LhashSleepTest, NewRecordsWithoutCellObjectsPackPagesAndAddSlaves) {
    TestState sState = Fill();
    // A bucket whose master page, with every other cell deleted, has room for a cell larger than
    // every free block of the bucket, and whose pages have less room in all than 40 records of
    // 20 bytes take; the keys of the master's cells in chain order.
    const LhFile f(zDb, kPage);
    uint64_t iBucket = 0, iMaster = 0;
    size_t nBigCell = 0;
    for (const auto &[b, iPage] : f.MapRecords()) {
        const std::vector<size_t> aCells = f.Cells(iPage);
        size_t nMaxBlock = 0, nMasterFree = 0, nBucketFree = 0;
        for (uint64_t p = iPage; p != 0; p = f.Get(p, 4, 8)) {
            for (const auto &[iOfst, nSize] : f.FreeBlocks(p)) {
                nMaxBlock = std::max(nMaxBlock, nSize);
                nBucketFree += nSize;
                nMasterFree += p == iPage ? nSize : 0;
            }
        }
        for (size_t i = 0; i < aCells.size(); i += 2) {
            const size_t nSize =
                26 + f.Get(iPage, aCells[i] + 4, 4) + f.Get(iPage, aCells[i] + 8, 8);
            nMaxBlock = std::max(nMaxBlock, nSize);
            nMasterFree += nSize;
            nBucketFree += nSize;
        }
        if (aCells.size() >= 6 && nMaxBlock + 1 <= std::min(nMasterFree, size_t(kPage / 2 - 1)) &&
            nBucketFree < 40 * (26 + 10 + 20)) {
            iBucket = b;
            iMaster = iPage;
            nBigCell = nMaxBlock + 1;
            break;
        }
    }
    ASSERT_NE(iMaster, 0u);
    std::vector<std::string> aKeys;
    for (size_t iOfst : f.Cells(iMaster))
        aKeys.push_back(f.z.substr(iMaster * kPage + iOfst + 26, f.Get(iMaster, iOfst + 4, 4)));
    const uint64_t nPagesBefore = BucketPages(f, iMaster);
    const std::vector<std::string> aNew = NewKeysOfBucket(f, sState, iBucket, 40);
    ASSERT_EQ(aNew.size(), 40u);

    TestDb db(zDb);
    ASSERT_EQ(LhSetCachePages(db.pDb, kWideBudget), KELTO_OK);
    ExpectState(db, sState, {});
    // Every other cell leaves the master: its free space is in blocks of one cell each. Every
    // other record of the other buckets goes too, so that the table stays below its split fill.
    std::vector<std::string> aGone;
    for (size_t i = 0; i < aKeys.size(); i += 2)
        aGone.push_back(aKeys[i]);
    const std::vector<std::string> aOurs = KeysOfBucket(f, sState, iBucket);
    int iOther = 0;
    for (const auto &[zKey, zData] : sState) {
        if (std::find(aOurs.begin(), aOurs.end(), zKey) == aOurs.end() && iOther++ % 2 == 0)
            aGone.push_back(zKey);
    }
    for (const std::string &zKey : aGone) {
        ASSERT_EQ(db.Delete(zKey), KELTO_OK);
        sState.erase(zKey);
    }
    const kelto_kv_methods *m = keltoPagerGetKvMethods(db.pDb);
    kelto_kv_cursor *c = keltoPagerGetKvCursor(db.pDb);
    const std::string &zHeld = aKeys[1];
    ASSERT_EQ(m->xSeek(c, zHeld.data(), int(zHeld.size()), KELTO_CURSOR_MATCH_EXACT), KELTO_OK);
    // A record larger than any of those blocks, then more than the page holds.
    for (size_t i = 0; i < aNew.size(); i++) {
        const std::string zData(i == 0 ? nBigCell - 26 - aNew[0].size() : 20, char('a' + i % 26));
        ASSERT_EQ(db.Store(aNew[i], zData), KELTO_OK) << aNew[i];
        sState[aNew[i]] = zData;
        if (i == 0) {
            std::string zKey;
            ASSERT_EQ(m->xKey(c, AppendKey, &zKey), KELTO_OK);
            EXPECT_EQ(zKey, zHeld);
        }
    }
    const LhPage *pHeld = HeldBucket(db, iBucket);
    ASSERT_NE(pHeld, nullptr);
    EXPECT_FALSE(pHeld->bCells);
    EXPECT_TRUE(pHeld->bDir);
    ExpectState(db, sState, aGone);
    ASSERT_EQ(db.Close(), KELTO_OK);
    EXPECT_GT(BucketPages(LhFile(zDb, kPage), iMaster), nPagesBefore);
    TestDb again(zDb);
    ExpectState(again, sState, aGone);
    EXPECT_EQ(CountRecords(again), sState.size());
    EXPECT_EQ(file_check::Check(ReadFileBytes(zDb), kPage), "");
}

// A cursor standing on a record of the bucket that a split gives back to its directories (a
// record that stays in it) still reads that record, and walks on to the end of the store.
TEST_F(LhashSleepTest, CursorOnASplitBucketKeepsItsRecord) {
    const TestState sState = Fill();
    TestDb db(zDb);
    const kelto_kv_methods *m = keltoPagerGetKvMethods(db.pDb);
    kelto_kv_cursor *c = keltoPagerGetKvCursor(db.pDb);
    const LhEngine *pEngine = lhEngineOf(c->pStore);
    const LhCursor *pCursor = lhCursorOf(c);
    int rc = m->xFirst(c);
    const uint64_t S = pEngine->iSplitBucket;
    const uint64_t nMask = 2 * pEngine->iMaxSplitBucket - 1;
    while (rc == KELTO_OK &&
           !(pCursor->pBucket->pEntry->iBucket == S && (pCursor->pCell->nHash & nMask) == S))
        rc = m->xNext(c);
    ASSERT_EQ(rc, KELTO_OK);
    std::string zKey;
    ASSERT_EQ(m->xKey(c, AppendKey, &zKey), KELTO_OK);
    for (int i = 0; pEngine->iSplitBucket == S && i < 100000; i++)
        ASSERT_EQ(db.Store("grow" + std::to_string(i), "more data"), KELTO_OK);
    ASSERT_NE(pEngine->iSplitBucket, S);
    // The bucket's cell objects are gone: the cursor holds a copy of its cell.
    EXPECT_EQ(pCursor->pCell, &pCursor->sTransient);
    std::string zAfter, zData;
    ASSERT_EQ(m->xKey(c, AppendKey, &zAfter), KELTO_OK);
    EXPECT_EQ(zAfter, zKey);
    ASSERT_EQ(m->xData(c, AppendKey, &zData), KELTO_OK);
    EXPECT_EQ(zData, sState.at(zKey));
    size_t nRest = 0;
    for (rc = m->xNext(c); rc == KELTO_OK; rc = m->xNext(c))
        nRest++;
    EXPECT_EQ(rc, KELTO_DONE);
    EXPECT_GT(nRest, 0u);
}

// Records replaced by shorter data in buckets only read so far keep their place and the
// buckets their directories: the tails become free space (or slivers of the cell, when under
// 4 bytes), the engine cursor standing on one reads its new data, and lookups, a reopened file
// and the file check agree with what was written.
TEST_F(LhashSleepTest, ShorterDataWithoutCellObjects) {
    TestState sState = Fill();
    TestDb db(zDb);
    ASSERT_EQ(LhSetCachePages(db.pDb, kWideBudget), KELTO_OK);
    ExpectState(db, sState, {});
    const kelto_kv_methods *m = keltoPagerGetKvMethods(db.pDb);
    kelto_kv_cursor *c = keltoPagerGetKvCursor(db.pDb);
    const std::string zHeld = sState.begin()->first;
    ASSERT_EQ(m->xSeek(c, zHeld.data(), int(zHeld.size()), KELTO_CURSOR_MATCH_EXACT), KELTO_OK);
    int i = 0;
    for (auto &[zKey, zData] : sState) {
        if (i % 3 != 2) {
            zData.resize(i % 3 == 0 ? zData.size() / 2 : zData.size() - 2);
            ASSERT_EQ(db.Store(zKey, zData), KELTO_OK) << zKey;
        }
        i++;
    }
    std::string zGot;
    ASSERT_EQ(m->xData(c, AppendKey, &zGot), KELTO_OK);
    EXPECT_EQ(zGot, sState.at(zHeld));
    const LhEngine *pEngine = lhEngineOf(c->pStore);
    for (const LhMapEntry *pEntry = pEngine->pMapFirst; pEntry; pEntry = pEntry->pNewer) {
        const LhPage *pHeld = pEntry->pMaster ? pEntry->pMaster : pEntry->pAsleep;
        EXPECT_TRUE(pHeld == nullptr || !pHeld->bCells) << pEntry->iBucket;
    }
    ExpectState(db, sState, {});
    ASSERT_EQ(db.Close(), KELTO_OK);
    TestDb again(zDb);
    ExpectState(again, sState, {});
    EXPECT_EQ(CountRecords(again), sState.size());
    EXPECT_EQ(file_check::Check(ReadFileBytes(zDb), kPage), "");
}

// An overflow chain that leads into a page of a sleeping bucket: following it would deliver that
// bucket's bytes as the record and an append would write over cells its directory still
// describes, so the engine refuses the record as damaged, and the sleeping bucket's records are
// still read right.
TEST_F(LhashSleepTest, OverflowChainIntoASleepingBucketIsCorrupt) {
    const TestState sState = Fill();
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store("big", std::string(2000, 'b')), KELTO_OK);
    }
    LhFile f(zDb, kPage);
    const auto aMap = f.MapRecords();
    // The overflow cell of "big", and a bucket whose chain does not hold it.
    uint64_t iCellPage = 0, iCellOff = 0, iBigBucket = 0;
    for (const auto &[b, iMaster] : aMap) {
        for (uint64_t p = iMaster; p != 0 && iCellPage == 0; p = f.Get(p, 4, 8)) {
            for (size_t iOfst : f.Cells(p)) {
                if (f.Get(p, iOfst + 4, 4) == 3 && f.Get(p, iOfst + 18, 8) != 0) {
                    iCellPage = p;
                    iCellOff = iOfst;
                    iBigBucket = b;
                }
            }
        }
    }
    ASSERT_NE(iCellPage, 0u);
    const auto &[iVictim, iVictimPage] = aMap[aMap[0].first == iBigBucket ? 1 : 0];
    const std::vector<std::string> aVictimKeys = KeysOfBucket(f, sState, iVictim);
    ASSERT_FALSE(aVictimKeys.empty());
    f.Put(iCellPage, iCellOff + 18, 8, iVictimPage);
    WriteFileBytes(zDb, f.z);

    TestDb db(zDb);
    ASSERT_EQ(LhSetCachePages(db.pDb, kBudget), KELTO_OK);
    // The victim is read first and then pushed out of the budget by a record of each of other
    // buckets that hold more pages than the budget, but with the victim fewer than sleeping
    // buckets may keep: it sleeps.
    TestState sVictim, sOthers;
    for (const std::string &zKey : aVictimKeys)
        sVictim[zKey] = sState.at(zKey);
    const uint64_t nAsleepMax = uint64_t(kBudget) * LH_ASLEEP_PER_RESIDENT;
    uint64_t nOtherPages = 0;
    for (size_t i = 0; i < aMap.size() && nOtherPages <= uint64_t(kBudget); i++) {
        const std::vector<std::string> a = KeysOfBucket(f, sState, aMap[i].first);
        const uint64_t n = BucketPages(f, aMap[i].second);
        if (aMap[i].first != iVictim && aMap[i].first != iBigBucket && !a.empty() &&
            nOtherPages + n + BucketPages(f, iVictimPage) <= nAsleepMax) {
            sOthers[a[0]] = sState.at(a[0]);
            nOtherPages += n;
        }
    }
    ASSERT_GT(nOtherPages, uint64_t(kBudget));
    ExpectState(db, sVictim, {});
    ExpectState(db, sOthers, {});
    EXPECT_EQ(db.Append("big", "more"), KELTO_CORRUPT);
    ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK);
    ExpectState(db, sVictim, {});
    ExpectState(db, sOthers, {});
    std::string z;
    EXPECT_EQ(db.Fetch("big", &z), KELTO_CORRUPT);
    ExpectState(db, sVictim, {});
}

// The bucket pages against the cells they hold: (bucket count, data pages, bytes of cells).
struct TableFill {
    uint64_t nBucket = 0;
    uint64_t nDataPage = 0;
    uint64_t nCellBytes = 0;
};

TableFill Measure(const LhFile &f) {
    TableFill s;
    for (const auto &[b, iMaster] : f.MapRecords()) {
        s.nBucket++;
        for (uint64_t p = iMaster; p != 0 && s.nDataPage < f.Pages(); p = f.Get(p, 4, 8)) {
            s.nDataPage++;
            for (size_t iOfst : f.Cells(p))
                s.nCellBytes +=
                    26 +
                    (f.Get(p, iOfst + 18, 8) ? 0 : f.Get(p, iOfst + 4, 4) + f.Get(p, iOfst + 8, 8));
        }
    }
    return s;
}

// Filled in one go and then grown after a reopen (when the engine knows the fill only from the
// buckets it loaded), the table holds about the split fill of its bucket count per bucket: its
// pages end mostly full, its buckets short, every record is there and the file is sound.
TEST_F(LhashSleepTest, SplitsFollowTheTablesFill) {
    Start(4096);
    TestState sState = TestRecords("key", 20000, std::string(100, 'd'));
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store(sState), KELTO_OK);
    }
    const TestState sMore = TestRecords("more", 20000, std::string(100, 'e'));
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store(sMore), KELTO_OK);
        sState.insert(sMore.begin(), sMore.end());
        ExpectState(db, sState, {});
    }
    const LhFile f(zDb, 4096);
    const TableFill s = Measure(f);
    const double rPerBucket = double(s.nCellBytes) / double(s.nBucket) / (4096 - 12);
    const double rTarget = double(lhSplitFill(s.nBucket)) / LH_SPLIT_BUCKETS_PER_PAGE;
    EXPECT_GT(rPerBucket, rTarget * 0.7);
    EXPECT_LT(rPerBucket, rTarget * 1.15);
    // Pages hold at least three quarters of what they could.
    EXPECT_GT(double(s.nCellBytes) / double(s.nDataPage * (4096 - 12)), 0.75);
    EXPECT_EQ(file_check::Check(f.z, 4096), "");
}

// Records of one shape, stored in a scattered order: the file ends barely larger than the pages
// that its cells, packed whole, would fill (the last page of each bucket is partly empty, and a
// small table has short buckets); a large table's buckets grow to the longest split fill.
TEST_F(LhashSleepTest, FilledTableEndsNearlyFull) {
    struct Case {
        int iPage;
        size_t nKey;
        size_t nData;
        int nRecord;
        double rMaxOverPacked;  // file pages against the pages of the cells packed whole
        double rMaxOverPayload; // file bytes against the keys' and data's bytes
    };
    const Case aCase[] = {
        {4096, 16, 100, 200000, 1.04, 1.30}, {4096, 16, 400, 60000, 1.04, 1.13},
        {1024, 16, 100, 60000, 1.04, 1.30},  {512, 8, 20, 60000, 1.04, 2.10},
        {4096, 16, 100, 3000, 1.20, 1.50},
    };
    for (const Case &t : aCase) {
        SCOPED_TRACE(::testing::Message() << "page " << t.iPage << ", key " << t.nKey << ", data "
                                          << t.nData << ", " << t.nRecord);
        Start(t.iPage);
        const std::string zPath = sDir.Path("fill" + std::to_string(&t - aCase) + ".db");
        {
            TestDb db(zPath);
            // Every key once, in an order that scatters neighbours (7919 is prime to the count).
            for (int i = 0; i < t.nRecord; i++) {
                const int k = int(uint64_t(i) * 7919 % uint64_t(t.nRecord));
                std::string zKey = std::to_string(k);
                zKey.insert(0, t.nKey - zKey.size(), '0');
                ASSERT_EQ(db.Store(zKey, std::string(t.nData, char('a' + k % 26))), KELTO_OK);
            }
        }
        const LhFile f(zPath, size_t(t.iPage));
        const size_t nCell = 26 + t.nKey + t.nData;
        const size_t nPerPage = (size_t(t.iPage) - 12) / nCell;
        const double rPacked = double((size_t(t.nRecord) + nPerPage - 1) / nPerPage);
        EXPECT_LE(double(f.Pages()) / rPacked, t.rMaxOverPacked);
        EXPECT_LE(double(f.z.size()) / double(size_t(t.nRecord) * (t.nKey + t.nData)),
                  t.rMaxOverPayload);
        const TableFill s = Measure(f);
        EXPECT_LE(double(s.nCellBytes) / double(s.nBucket) / double(t.iPage - 12),
                  double(LH_SPLIT_PAGES_MAX) * 1.15);
        EXPECT_EQ(file_check::Check(f.z, size_t(t.iPage)), "");
    }
}

} // namespace
