// What commit, rollback and playback may claim when the disk fails them, on the test engine: a
// failed database sync, truncation or journal deletion fails the commit, keeps the journal and
// ends in a rollback; a playback whose database sync fails keeps its journal for the next
// attempt; the journal's records are synced before the count that makes playback trust them; a
// journal that cannot be deleted stops the next transaction before it changes anything; and
// page 0, the pager's header, is never journaled nor played back.
#include "tests/support/db_fixture.h"
#include "tests/support/file_format.h"
#include "tests/support/test_db.h"
#include "core/handle.h"
#include "pager/pager_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

// A plan that fails the iStep-th step of that kind on that file.
FaultPlan FailAt(FaultFile eFile, FaultCall eCall, int iStep) {
    FaultPlan sPlan;
    sPlan.eAction = FaultAction::Fail;
    sPlan.iK = iStep;
    sPlan.eFile = eFile;
    sPlan.mCalls = FaultSet(eCall);
    return sPlan;
}

// A transaction over the records it starts from.
struct Change {
    const char *zName;
    TestState sBefore;
    TestState sAfter;
    std::function<int(TestDb &)> xApply;
};

Change SmallChange() {
    TestChange c;
    return Change{"small", c.sBefore, c.sAfter, [c](TestDb &db) { return c.Apply(db); }};
}

// Five records changed, 140 added, a page each, and five more changed: more than 127 dirty
// pages leave the engine, so the next page made writable writes them to the database file
// before the commit, and the last five pages are journaled after that.
Change EarlyWriteOutChange() {
    Change c{"early write-out", TestRecords("base", 10), TestRecords("bulk", 140, "bulk data "),
             nullptr};
    for (const auto &[zKey, zData] : c.sBefore)
        c.sAfter[zKey] = "changed " + zData;
    c.xApply = [s = c.sAfter](TestDb &db) {
        const auto change = [&](int iFirst, int iEnd) {
            int rc = KELTO_OK;
            for (int i = iFirst; i < iEnd && rc == KELTO_OK; i++)
                rc = db.Store("base" + std::to_string(i), s.at("base" + std::to_string(i)));
            return rc;
        };
        int rc = change(0, 5);
        for (int i = 0; i < 140 && rc == KELTO_OK; i++)
            rc = db.Store("bulk" + std::to_string(i), s.at("bulk" + std::to_string(i)));
        return rc == KELTO_OK ? change(5, 10) : rc;
    };
    return c;
}

// A journal of 4096-byte pages with these records, all counted.
std::string CraftedJournal(uint32_t iNonce, uint64_t nStart,
                           const std::vector<std::pair<uint64_t, std::string>> &aRecord) {
    std::string z(512, '\0');
    memcpy(&z[0], "\xC1\xD2\xFA\x77\x2B\x18\x27\x2A", 8);
    PutBE(z, 8, 4, aRecord.size());
    PutBE(z, 12, 4, iNonce);
    PutBE(z, 16, 8, nStart);
    PutBE(z, 24, 4, 512);
    PutBE(z, 28, 4, 4096);
    for (const auto &[iPage, zContent] : aRecord) {
        std::string zRecord(8, '\0');
        PutBE(zRecord, 0, 8, iPage);
        zRecord += zContent + std::string(4, '\0');
        PutBE(zRecord, 8 + zContent.size(), 4, TestJournalChecksum(iNonce, zContent));
        z += zRecord;
    }
    return z;
}

std::string PageOf(const std::string &zFile, uint64_t iPage) {
    return zFile.substr(size_t(iPage) * 4096, 4096);
}

// The fault OS layer with journal deletions that fail while gFailJournalDelete is set, and a
// call made right after the next journal deletion.
bool gFailJournalDelete = false;
std::function<void()> gAfterJournalDelete;

int HookedDelete(kelto_vfs *, const char *zPath, int iFlags) {
    const std::string z(zPath);
    const std::string zSuffix = "_kelto_journal";
    if (z.size() <= zSuffix.size() ||
        z.compare(z.size() - zSuffix.size(), zSuffix.size(), zSuffix) != 0)
        return FaultOs()->xDelete(FaultOs(), zPath, iFlags);
    if (gFailJournalDelete)
        return KELTO_IOERR;
    const int rc = FaultOs()->xDelete(FaultOs(), zPath, iFlags);
    if (std::function<void()> xAfter = std::move(gAfterJournalDelete)) {
        gAfterJournalDelete = nullptr;
        xAfter();
    }
    return rc;
}

kelto_vfs *HookedDeleteVfs() {
    static kelto_vfs sVfs = [] {
        kelto_vfs v = *FaultOs();
        v.zName = "hooked delete";
        v.xDelete = HookedDelete;
        return v;
    }();
    return &sVfs;
}

class PagerDurabilityTest : public TestDbFixture<> {
  protected:
    void TearDown() override {
        gFailJournalDelete = false;
        gAfterJournalDelete = nullptr;
        TestDbFixture<>::TearDown();
    }
    // Commits sState into the database and returns the file's bytes.
    std::string Commit(const TestState &sState) {
        TestDb db(zDb);
        EXPECT_EQ(db.Store(sState), KELTO_OK) << db.Log();
        EXPECT_EQ(db.Close(), KELTO_OK);
        return ReadFileBytes(zDb);
    }
    // What a fresh handle finds: exactly sExpected, no journal left, and the file's bytes when
    // given.
    void ExpectFound(const Change &c, const TestState &sExpected,
                     const std::string *pzBytes = nullptr) {
        TestDb db(zDb);
        TestState sState;
        ASSERT_EQ(db.Read(KeysOf(c.sBefore, c.sAfter), &sState), KELTO_OK) << db.Log();
        EXPECT_EQ(Describe(sState), Describe(sExpected));
        EXPECT_FALSE(JournalIsPresent(zDb));
        if (pzBytes) {
            EXPECT_TRUE(ReadFileBytes(zDb) == *pzBytes) << "the file is not as before";
        }
    }
};

// ------------------------------------------------------------------ commit

TEST_F(PagerDurabilityTest, CommitFailsWhenTheDatabaseCannotBeMadeDurable) {
    struct Case {
        const char *zStep;
        Change c;
        FaultPlan sPlan;
    };
    const Case aCase[] = {
        {"final database sync", SmallChange(), FailAt(FaultFile::Database, FaultCall::Sync, 1)},
        {"truncation to the grown size", SmallChange(),
         FailAt(FaultFile::Database, FaultCall::Truncate, 1)},
        {"database sync ahead of the commit's pages", EarlyWriteOutChange(),
         FailAt(FaultFile::Database, FaultCall::Sync, 1)},
        {"final database sync after an early write-out", EarlyWriteOutChange(),
         FailAt(FaultFile::Database, FaultCall::Sync, 2)},
    };
    for (const Case &t : aCase) {
        SCOPED_TRACE(t.zStep);
        std::filesystem::remove(zDb);
        const std::string zBefore = Commit(t.c.sBefore);
        {
            TestDb db(zDb);
            FaultOsReset(t.sPlan);
            ASSERT_EQ(t.c.xApply(db), KELTO_OK) << db.Log();
            EXPECT_EQ(kelto_commit(db.pDb), KELTO_IOERR) << db.Log();
            EXPECT_EQ(gFaultOs.nCounted, t.sPlan.iK) << "the step was not reached";
            // The journal is what still undoes the pages that reached the file.
            EXPECT_TRUE(JournalIsPresent(zDb));
            EXPECT_NE(kelto_commit(db.pDb), KELTO_OK) << "only a rollback may end it";
            EXPECT_EQ(db.Close(), KELTO_OK) << db.Log(); // rolls back
        }
        FaultOsReset();
        ExpectFound(t.c, t.c.sBefore, &zBefore);
    }
}

// The commit ends by writing zeros over the journal's header and syncing it; should either
// fail, the journal is deleted instead. Only when that fails too is the header possibly left
// valid, so that the next open would roll the transaction back: the commit must then not be
// reported durable.
TEST_F(PagerDurabilityTest, CommitIsDurableOnlyOnceTheJournalIsInvalidatedOrDeleted) {
    struct Case {
        const char *zStep;
        bool bWrite; // the invalidation's write fails (else its sync)
        bool bDeleteFails;
    };
    const Case aCase[] = {
        {"write fails, deletion too", true, true},
        {"sync fails, deletion too", false, true},
        {"write fails, deleted instead", true, false},
        {"sync fails, deleted instead", false, false},
    };
    const Change c = SmallChange();
    for (const Case &t : aCase) {
        SCOPED_TRACE(t.zStep);
        std::filesystem::remove(zDb);
        std::filesystem::remove(JournalOf(zDb));
        ASSERT_EQ(TestLibRestart(FaultOs(), 4096), KELTO_OK);
        const std::string zBefore = Commit(c.sBefore);
        // The journal's writes and syncs of the commit: the invalidation is the last of each.
        {
            TestDb db(zDb);
            ASSERT_EQ(c.xApply(db), KELTO_OK) << db.Log();
            FaultOsReset();
            ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
            ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK);
        }
        const int nWrite = FaultOsCount(FaultFile::Journal, FaultCall::Write);
        const int nSync = FaultOsCount(FaultFile::Journal, FaultCall::Sync);
        ASSERT_TRUE(gFaultOs.aEvent.back().bJournal &&
                    gFaultOs.aEvent.back().eCall == FaultCall::Sync);
        WriteFileBytes(zDb, zBefore);
        std::filesystem::remove(JournalOf(zDb));
        ASSERT_EQ(TestLibRestart(HookedDeleteVfs(), 4096), KELTO_OK);
        {
            TestDb db(zDb);
            ASSERT_EQ(c.xApply(db), KELTO_OK) << db.Log();
            gFailJournalDelete = t.bDeleteFails;
            FaultOsReset(t.bWrite ? FailAt(FaultFile::Journal, FaultCall::Write, nWrite)
                                  : FailAt(FaultFile::Journal, FaultCall::Sync, nSync));
            const int rc = kelto_commit(db.pDb);
            EXPECT_EQ(gFaultOs.nCounted, t.bWrite ? nWrite : nSync) << "the step was not reached";
            FaultOsReset();
            if (t.bDeleteFails) {
                EXPECT_EQ(rc, KELTO_IOERR) << db.Log();
                EXPECT_NE(db.Log().find("IO error while invalidating journal file"),
                          std::string::npos)
                    << db.Log();
                gFailJournalDelete = false;
            } else {
                EXPECT_EQ(rc, KELTO_OK) << db.Log();
                EXPECT_FALSE(FileExists(JournalOf(zDb)));
            }
            EXPECT_EQ(db.Close(), KELTO_OK) << db.Log(); // rolls back after a failed commit
        }
        if (t.bDeleteFails)
            ExpectFound(c, c.sBefore, &zBefore);
        else
            ExpectFound(c, c.sAfter);
    }
}

// A journal file left beside the database with a valid header (by a rollback or a playback
// whose deletion failed) restores what the database holds. The next transaction writes its own
// header and records over it in place, needing no deletion: its count stays 0 until the
// finalisation's sync has put the new header on disk, before any page of the database file is
// written. Its records past the new ones never count.
TEST_F(PagerDurabilityTest, LeftoverJournalIsWrittenOverInPlace) {
    const Change c = SmallChange();
    const std::string zBefore = Commit(c.sBefore);
    ASSERT_EQ(TestLibRestart(HookedDeleteVfs(), 4096), KELTO_OK);
    TestDb db(zDb);
    std::string zData;
    ASSERT_EQ(db.Fetch("k0", &zData), KELTO_OK) << db.Log(); // the hot-journal check is done
    std::vector<std::pair<uint64_t, std::string>> aRecord;
    for (uint64_t i = 1; i < zBefore.size() / 4096; i++)
        aRecord.emplace_back(i, PageOf(zBefore, i));
    const std::string zLeftover = CraftedJournal(7, zBefore.size() / 4096, aRecord);
    WriteFileBytes(JournalOf(zDb), zLeftover);
    gFailJournalDelete = true;
    ASSERT_EQ(db.Store("k0", "changed"), KELTO_OK) << db.Log();
    const std::string zOwn = ReadFileBytes(JournalOf(zDb));
    ASSERT_EQ(zOwn.size(), zLeftover.size());
    EXPECT_EQ(GetBE(zOwn, 8, 4), 0u) << "no record counts before the finalisation";
    EXPECT_NE(GetBE(zOwn, 12, 4), 7u) << "the nonce of the leftover records";
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    EXPECT_FALSE(JournalIsPresent(zDb));
    ASSERT_EQ(db.Fetch("k0", &zData), KELTO_OK) << db.Log();
    EXPECT_EQ(zData, "changed");
    gFailJournalDelete = false;
}

// ------------------------------------------------------------------ playback

TEST_F(PagerDurabilityTest, PlaybackKeepsTheJournalWhenTheDatabaseSyncFails) {
    const Change c = SmallChange();
    const std::string zB0 = Commit(c.sBefore);
    {
        TestDb db(zDb);
        ASSERT_EQ(c.xApply(db), KELTO_OK) << db.Log();
        ASSERT_EQ(db.Close(), KELTO_OK);
    }
    const std::string zB1 = ReadFileBytes(zDb);
    // The journal that takes the file back from after the transaction to before it (page 0
    // too: its change counter went up).
    const uint64_t nStart = zB0.size() / 4096;
    std::vector<std::pair<uint64_t, std::string>> aRecord;
    for (uint64_t i = 0; i < nStart; i++)
        if (PageOf(zB0, i) != PageOf(zB1, i))
            aRecord.emplace_back(i, PageOf(zB0, i));
    ASSERT_FALSE(aRecord.empty());
    const std::string zJournal = CraftedJournal(9, nStart, aRecord);

    WriteFileBytes(zDb, zB1);
    WriteFileBytes(JournalOf(zDb), zJournal);
    FaultOsReset(FailAt(FaultFile::Database, FaultCall::Sync, 1));
    {
        TestDb db(zDb);
        std::string zData;
        EXPECT_EQ(db.Fetch("k0", &zData), KELTO_IOERR) << db.Log();
        EXPECT_EQ(gFaultOs.nCounted, 1);
    }
    EXPECT_TRUE(ReadFileBytes(JournalOf(zDb)) == zJournal) << "the journal did not stay";
    FaultOsReset();
    ExpectFound(c, c.sBefore, &zB0);
}

TEST_F(PagerDurabilityTest, RollbackKeepsTheJournalWhenTheDatabaseSyncFails) {
    const Change c = EarlyWriteOutChange();
    const std::string zBefore = Commit(c.sBefore);
    {
        TestDb db(zDb);
        FaultOsReset(FailAt(FaultFile::Database, FaultCall::Sync, 1));
        ASSERT_EQ(c.xApply(db), KELTO_OK) << db.Log();
        ASSERT_GT(FaultOsCount(FaultFile::Database, FaultCall::Write), 0) << "no early write-out";
        EXPECT_EQ(kelto_rollback(db.pDb), KELTO_IOERR) << db.Log();
        EXPECT_EQ(gFaultOs.nCounted, 1);
        EXPECT_TRUE(JournalIsPresent(zDb));
        EXPECT_EQ(db.Close(), KELTO_OK) << db.Log(); // plays it back again
    }
    FaultOsReset();
    ExpectFound(c, c.sBefore, &zBefore);
}

// A rollback that played its journal back holds only the shared lock afterwards: another
// handle may then start a transaction and create its own journal under the same name, which
// the rollback must leave alone.
TEST_F(PagerDurabilityTest, RollbackLeavesTheNextWritersJournalAlone) {
    const Change c = EarlyWriteOutChange();
    Commit(c.sBefore);
    ASSERT_EQ(TestLibRestart(HookedDeleteVfs(), 4096), KELTO_OK);
    std::unique_ptr<TestDb> pOther;
    int iOtherRc = -1;
    {
        TestDb db(zDb);
        FaultOsReset();
        ASSERT_EQ(c.xApply(db), KELTO_OK) << db.Log();
        ASSERT_GT(FaultOsCount(FaultFile::Database, FaultCall::Write), 0) << "no early write-out";
        // The journal goes while the exclusive lock still keeps every other handle out: no
        // other writer can have started a journal of that name by then.
        gAfterJournalDelete = [&] {
            pOther = std::make_unique<TestDb>(zDb);
            iOtherRc = pOther->Store("base0", "by the other handle");
        };
        ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK) << db.Log();
        gAfterJournalDelete = nullptr;
        ASSERT_TRUE(pOther) << "the journal was not deleted";
        EXPECT_EQ(iOtherRc, KELTO_BUSY) << pOther->Log();
        ASSERT_EQ(pOther->Store("base0", "by the other handle"), KELTO_OK) << pOther->Log();
        EXPECT_TRUE(JournalIsPresent(zDb)) << "the other handle's journal is gone";
    }
    ASSERT_EQ(kelto_commit(pOther->pDb), KELTO_OK) << pOther->Log();
    pOther.reset();
    TestState sExpected = c.sBefore;
    sExpected["base0"] = "by the other handle";
    ExpectFound(c, sExpected);
}

// ------------------------------------------------------------------ the journal

// Playback trusts the first "count" records, and the record checksum samples only every 200th
// byte of the page: a count on disk ahead of a sector of its records would restore a torn page,
// or one whose number lost its bytes (read as 0) over page 0. The records are synced first, and
// the count before any page reaches the database file.
TEST_F(PagerDurabilityTest, JournalRecordsAreSyncedBeforeTheirCount) {
    for (const Change &c : {SmallChange(), EarlyWriteOutChange()}) {
        SCOPED_TRACE(c.zName);
        std::filesystem::remove(zDb);
        Commit(c.sBefore);
        TestDb db(zDb);
        FaultOsReset();
        ASSERT_EQ(c.xApply(db), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        // Records written since the last sync / the last count; a count written since the last
        // sync; finalisations that counted new records.
        bool bRecordsUnsynced = false, bRecordsUncounted = false, bCountUnsynced = false;
        int nFinalised = 0;
        for (const FaultEvent &e : gFaultOs.aEvent) {
            if (e.bJournal && e.eCall == FaultCall::Sync) {
                bRecordsUnsynced = bCountUnsynced = false;
            } else if (e.bJournal && e.eCall == FaultCall::Write && e.iOfst == 8) {
                EXPECT_FALSE(bRecordsUnsynced) << "a count written ahead of its records' sync";
                nFinalised += bRecordsUncounted;
                bRecordsUncounted = false;
                bCountUnsynced = true;
            } else if (e.bJournal && e.eCall == FaultCall::Write && e.iOfst >= 512) {
                bRecordsUnsynced = bRecordsUncounted = true;
            } else if (!e.bJournal && e.eCall == FaultCall::Write) {
                EXPECT_FALSE(bCountUnsynced) << "a database write ahead of the count's sync";
            }
        }
        EXPECT_GE(nFinalised, std::string(c.zName) == "small" ? 1 : 2);
        EXPECT_FALSE(bRecordsUncounted) << "records written after the last finalisation";
    }
}

TEST_F(PagerDurabilityTest, PageZeroIsNeverJournaledNorPlayedBack) {
    const Change c = SmallChange();
    const std::string zBefore = Commit(c.sBefore);
    {
        TestDb db(zDb);
        const kelto_kv_io *pIo = keltoPagerGetKvEngine(db.pDb)->pIo;
        kelto_page *p = nullptr;
        ASSERT_EQ(pIo->xPageGet(pIo->pHandle, 0, &p), KELTO_OK) << db.Log();
        EXPECT_EQ(pIo->xPageWrite(p), KELTO_CORRUPT);
        EXPECT_EQ(pIo->xPageUnref(p), KELTO_OK);
        EXPECT_FALSE(JournalIsPresent(zDb));
        EXPECT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    }
    EXPECT_TRUE(ReadFileBytes(zDb) == zBefore);
    // A counted record for page 0 with a matching checksum, as a power loss could leave one
    // whose page number lost its bytes.
    WriteFileBytes(JournalOf(zDb),
                   CraftedJournal(11, zBefore.size() / 4096, {{0, std::string(4096, 'x')}}));
    ExpectFound(c, c.sBefore, &zBefore);
}

} // namespace
