// A WAL-mode write transaction larger than the page cache: its hot pages go to the log ahead of
// the commit, so that its memory stays bounded; it reads its own spilled pages back, another
// handle sees only the last commit meanwhile, a copy of the files as a crash leaves them holds
// the state before it, and it ends in a commit that a reopen reads back or in a rollback after
// which the old state remains and the next commit works.
#include "tests/support/counting_alloc.h"
#include "tests/support/lhash_fixture.h"
#include "tests/support/test_db.h"
#include "core/handle.h"
#include "pager/pager_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kCachePages = 256; // the smallest limit a handle takes
constexpr int kRecords = 40000;  // about 9 MB of records: far more than the cache's 1 MiB

std::string LogOf(const std::string &zDb) {
    return zDb + "_kelto_wal";
}

std::string Fetched(TestDb &db, const std::string &zKey) {
    std::string z;
    const int rc = db.Fetch(zKey, &z);
    return rc == KELTO_OK ? z : "rc " + std::to_string(rc);
}

std::string BigKey(int i) {
    return "big" + std::to_string(i);
}

std::string BigData(int i, const std::string &zGen) {
    return zGen + std::to_string(i) + std::string(200, char('a' + i % 26));
}

class WalSpillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(LhashLibRestart(4096, nullptr, &CountingAlloc::kMethods), KELTO_OK);
    }
    void TearDown() override {
        ASSERT_EQ(LhashLibRestart(4096), KELTO_OK);
        kelto_lib_shutdown();
    }

    // A WAL-mode file holding sBase (committed through db, which stays open with the small
    // cache), and the reader handle opened on it.
    void MakeBase(TestDb &db, TestDb &reader) {
        ASSERT_EQ(db.iOpenRc, KELTO_OK);
        ASSERT_EQ(kelto_config(db.pDb, KELTO_CFG_JOURNAL_MODE, KELTO_JOURNAL_WAL), KELTO_OK);
        ASSERT_EQ(kelto_config(db.pDb, KELTO_CFG_PAGE_CACHE_LIMIT, kCachePages), KELTO_OK);
        ASSERT_EQ(db.Store(sBase), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        // A second commit: the first made the file, through the rollback journal.
        ASSERT_EQ(db.Store("k0", "in the log"), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        sBase["k0"] = "in the log";
        ASSERT_EQ(keltoPagerJournalMode(db.pDb->pPager), KELTO_JOURNAL_WAL);
        ASSERT_EQ(reader.iOpenRc, KELTO_OK);
        ASSERT_EQ(Fetched(reader, "k0"), "in the log");
    }

    // Stores the big records (and overwrites the base's), checking on the way that the cache
    // stays within its bound and that the writer reads its own spilled records back. Returns the
    // most bytes the library held above what it held at the start.
    int64_t StoreBig(TestDb &db, const std::string &zGen) {
        CountingAlloc::Reset();
        uint32_t nMaxCached = 0;
        for (int i = 0; i < kRecords; i++) {
            EXPECT_EQ(db.Store(BigKey(i), BigData(i, zGen)), KELTO_OK) << db.Log();
            if (i % 1000 == 999) {
                nMaxCached = std::max(nMaxCached, db.pDb->pPager->sCache.nPage);
                // A record stored long ago: its page was spilled and is read from the log.
                EXPECT_EQ(Fetched(db, BigKey(i / 2)), BigData(i / 2, zGen));
            }
        }
        for (const auto &[zKey, zData] : sBase)
            EXPECT_EQ(db.Store(zKey, zGen + zData), KELTO_OK) << db.Log();
        EXPECT_LE(nMaxCached, uint32_t(kCachePages) * 2) << "the cache stays near its limit";
        EXPECT_GT(db.pDb->pPager->nDbSize, uint64_t(kCachePages) * 4)
            << "the transaction is much larger than the cache";
        EXPECT_GT(ReadFileBytes(LogOf(zDb)).size(), size_t(4) << 20)
            << "the spilled pages are in the log before the commit";
        return CountingAlloc::nPeak;
    }

    // The reader, and a copy of the files as a crash would leave them, see sBase alone.
    void ExpectBaseOnly(TestDb &reader, const std::string &zCopyName) {
        for (const auto &[zKey, zData] : sBase)
            EXPECT_EQ(Fetched(reader, zKey), zData);
        EXPECT_EQ(Fetched(reader, BigKey(7)), "rc " + std::to_string(KELTO_NOTFOUND));
        const std::string zCopy = sDir.Path(zCopyName);
        WriteFileBytes(zCopy, ReadFileBytes(zDb));
        WriteFileBytes(LogOf(zCopy), ReadFileBytes(LogOf(zDb)));
        TestDb copy(zCopy);
        for (const auto &[zKey, zData] : sBase)
            EXPECT_EQ(Fetched(copy, zKey), zData);
        EXPECT_EQ(Fetched(copy, BigKey(7)), "rc " + std::to_string(KELTO_NOTFOUND));
    }

    // Every big record of generation zGen and the base's records changed by it.
    void ExpectBig(TestDb &db, const std::string &zGen) {
        for (int i = 0; i < kRecords; i += 97)
            ASSERT_EQ(Fetched(db, BigKey(i)), BigData(i, zGen)) << i;
        ASSERT_EQ(Fetched(db, BigKey(kRecords - 1)), BigData(kRecords - 1, zGen));
        for (const auto &[zKey, zData] : sBase)
            EXPECT_EQ(Fetched(db, zKey), zGen + zData);
    }

    TempDir sDir;
    std::string zDb = sDir.Path("spill.db");
    TestState sBase = TestRecords("k", 50);
};

TEST_F(WalSpillTest, ALargeTransactionCommitsWithinBoundedMemory) {
    TestDb db(zDb);
    TestDb reader(zDb);
    ASSERT_NO_FATAL_FAILURE(MakeBase(db, reader));
    const int64_t nPeak = StoreBig(db, "one");
    // The records alone are about 9 MB; the cache holds 1 MiB.
    EXPECT_LT(nPeak, int64_t(4) << 20) << "bytes held at most during the transaction";
    ASSERT_NO_FATAL_FAILURE(ExpectBaseOnly(reader, "during.db"));

    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    ASSERT_NO_FATAL_FAILURE(ExpectBig(db, "one"));
    ASSERT_NO_FATAL_FAILURE(ExpectBig(reader, "one"));
    ASSERT_EQ(reader.Close(), KELTO_OK);
    // A copy of the files as a crash leaves them now holds the commit.
    const std::string zCopy = sDir.Path("after.db");
    WriteFileBytes(zCopy, ReadFileBytes(zDb));
    WriteFileBytes(LogOf(zCopy), ReadFileBytes(LogOf(zDb)));
    {
        TestDb copy(zCopy);
        ASSERT_NO_FATAL_FAILURE(ExpectBig(copy, "one"));
    }
    ASSERT_EQ(db.Close(), KELTO_OK);
    TestDb again(zDb);
    ASSERT_NO_FATAL_FAILURE(ExpectBig(again, "one"));
}

TEST_F(WalSpillTest, ARollbackAfterASpillLeavesTheOldStateAndTheNextCommitWorks) {
    TestDb db(zDb);
    TestDb reader(zDb);
    ASSERT_NO_FATAL_FAILURE(MakeBase(db, reader));
    (void)StoreBig(db, "lost"); // its bound is the other test's
    ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK) << db.Log();
    for (const auto &[zKey, zData] : sBase)
        EXPECT_EQ(Fetched(db, zKey), zData);
    EXPECT_EQ(Fetched(db, BigKey(7)), "rc " + std::to_string(KELTO_NOTFOUND));
    ASSERT_NO_FATAL_FAILURE(ExpectBaseOnly(reader, "rolled.db"));

    // A small commit writes over the forgotten frames; then a large one spills again.
    ASSERT_EQ(db.Store("small", "after the rollback"), KELTO_OK) << db.Log();
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    EXPECT_EQ(Fetched(reader, "small"), "after the rollback");
    (void)StoreBig(db, "kept");
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    ASSERT_NO_FATAL_FAILURE(ExpectBig(reader, "kept"));
    ASSERT_EQ(reader.Close(), KELTO_OK);
    ASSERT_EQ(db.Close(), KELTO_OK);
    TestDb again(zDb);
    ASSERT_NO_FATAL_FAILURE(ExpectBig(again, "kept"));
    EXPECT_EQ(Fetched(again, "small"), "after the rollback");
}

} // namespace
