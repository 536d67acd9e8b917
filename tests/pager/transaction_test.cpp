// Write transactions on database files through the test engine: commit and reopen, rollback,
// rollback on close, the early write-out of many dirty pages, the exact bytes of the database
// header and of an open transaction's journal, rejected database images, and the page services
// as an engine sees them.
#include "tests/support/db_fixture.h"
#include "tests/support/file_format.h"
#include "tests/support/test_db.h"

#include "os/vfs.h"
#include "core/handle.h"
#include "pager/pager_internal.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// The bytes are compared with an explicit length of 8, which leaves out the terminating null that
// the literal adds.
constexpr char kJournalMagic[] = "\xC1\xD2\xFA\x77\x2B\x18\x27\x2A";

#ifndef _WIN32
// On Windows the sector size depends on the volume, so there the tests take it from the file's own
// header and check only its form.
constexpr int kSectorSize = 512; // the POSIX layer's sector size
#endif

// Both helpers work through a TestDb of their own, so a test can compare what its handle shows
// with what another handle finds in the file. The order of pages the tests count on is page 0 for
// the header, page 1 for the directory, then one page per record in the order of storing.
class PagerFileTest : public TestDbFixture<> {
  protected:
    // Commits sState into the database and returns the file's bytes.
    std::string Commit(const TestState &sState) {
        TestDb db(zDb);
        // Store opens the write transaction itself; no kelto_begin is needed before it.
        EXPECT_EQ(db.Store(sState), KELTO_OK) << db.Log();
        EXPECT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        // The handle is closed before the bytes are read, so the snapshot is the file at rest,
        // with no transaction or journal of this handle behind it.
        EXPECT_EQ(db.Close(), KELTO_OK);
        return ReadFileBytes(zDb);
    }

    // The records of zKeys as a fresh handle sees them.
    TestState Reopened(const std::vector<std::string> &zKeys) {
        TestDb db(zDb);
        TestState sState;
        // A key without a record is left out of sState and is not an error, so a test may ask for
        // more keys than it expects to find.
        EXPECT_EQ(db.Read(zKeys, &sState), KELTO_OK) << db.Log();
        return sState;
    }
};

// ------------------------------------------------------------------ commit, rollback

TEST_F(PagerFileTest, CommittedRecordsSurviveReopenAndLibraryRestart) {
    TestChange c;
    {
        // The inner scope ends the handle before the checks on the closed files below.
        TestDb db(zDb);
        ASSERT_EQ(db.iOpenRc, KELTO_OK);
        EXPECT_FALSE(FileExists(zDb)) << "opening a handle touches nothing on disk";
        ASSERT_EQ(db.Store(c.sBefore), KELTO_OK) << db.Log();
        // The journal is there as soon as the first record is stored, long before the commit.
        EXPECT_TRUE(JournalIsPresent(zDb));
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        // Kept for the next transaction, its header invalidated.
        EXPECT_TRUE(FileExists(JournalOf(zDb)));
        // JournalIsPresent differs from FileExists: it asks for a journal whose header is still
        // valid, so a kept file with a cleared header does not count.
        EXPECT_FALSE(JournalIsPresent(zDb));
        // Header page, directory, one page per record.
        EXPECT_EQ(std::filesystem::file_size(zDb), 7u * 4096);

        // The second transaction runs on the same handle and so meets the journal file that the
        // first one left behind.
        ASSERT_EQ(c.Apply(db), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        EXPECT_FALSE(JournalIsPresent(zDb));
        EXPECT_EQ(db.Close(), KELTO_OK);
    }
    EXPECT_FALSE(FileExists(JournalOf(zDb))) << "the closing handle removes its journal";
    EXPECT_EQ(Reopened(c.Keys()), c.sAfter);
    // The library is taken down and started again with 4096-byte pages, which shows that the
    // records come from the file and not from state the library kept in memory.
    Restart(4096);
    EXPECT_EQ(Reopened(c.Keys()), c.sAfter);
}

// Without KELTO_CFG_ROLLBACK_ON_CLOSE, closing a handle commits what is open. Other tests here
// rely on this when they store records and simply let the handle go.
TEST_F(PagerFileTest, CloseCommitsTheOpenTransaction) {
    TestChange c;
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store(c.sBefore), KELTO_OK) << db.Log();
        EXPECT_EQ(db.Close(), KELTO_OK);
    }
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    EXPECT_EQ(Reopened(c.Keys()), c.sBefore);
}

TEST_F(PagerFileTest, RollbackRestoresTheStartOfTheTransaction) {
    TestChange c;
    // The raw bytes are kept, not just the records, so the comparison after the rollback also
    // covers the header page and its change counter.
    const std::string zBefore = Commit(c.sBefore);
    TestDb db(zDb);
    ASSERT_EQ(c.Apply(db), KELTO_OK) << db.Log();
    // The changes are read back before the rollback to prove that there was something to undo;
    // otherwise the checks below could pass on an Apply that did nothing.
    TestState sSeen;
    ASSERT_EQ(db.Read(c.Keys(), &sSeen), KELTO_OK);
    EXPECT_EQ(sSeen, c.sAfter);

    // The engine's statistics are shared by all handles, including the one Commit used, so the
    // test compares against a value taken just before the rollback.
    const int nOpen = gTestEngineStats.nOpen;
    ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK) << db.Log();
    EXPECT_FALSE(JournalIsPresent(zDb));
    EXPECT_EQ(ReadFileBytes(zDb), zBefore);
    // The engine was reset and reopened on the size the transaction started with.
    EXPECT_EQ(gTestEngineStats.nOpen, nOpen + 1);
    // Seven pages are the header, the directory and the five records of sBefore, the size before
    // Apply changed anything.
    EXPECT_EQ(gTestEngineStats.nLastOpenPages, 7u);
    EXPECT_EQ(gTestEngineStats.nUnpinForeign, 0);
    ASSERT_EQ(db.Read(c.Keys(), &sSeen), KELTO_OK);
    EXPECT_EQ(sSeen, c.sBefore);

    // The handle goes on with a new transaction.
    ASSERT_EQ(db.Store("later", "x"), KELTO_OK) << db.Log();
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    ASSERT_EQ(db.Close(), KELTO_OK);
    TestState sExpected = c.sBefore;
    sExpected["later"] = "x";
    std::vector<std::string> zKeys = c.Keys();
    zKeys.push_back("later");
    EXPECT_EQ(Reopened(zKeys), sExpected);
}

TEST_F(PagerFileTest, RollbackOnCloseDiscardsTheTransaction) {
    TestChange c;
    const std::string zBefore = Commit(c.sBefore);
    {
        TestDb db(zDb);
        // The setting belongs to this handle and is made before the first change, so the close
        // that follows drops the transaction instead of committing it.
        ASSERT_EQ(kelto_config(db.pDb, KELTO_CFG_ROLLBACK_ON_CLOSE), KELTO_OK);
        ASSERT_EQ(c.Apply(db), KELTO_OK) << db.Log();
        (void)db.Close();
    }
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    EXPECT_EQ(ReadFileBytes(zDb), zBefore);
    EXPECT_EQ(Reopened(c.Keys()), c.sBefore);
}

TEST_F(PagerFileTest, CommitThatFailedWritingPagesIsRolledBackOnClose) {
    TestChange c;
    const std::string zBefore = Commit(c.sBefore);
    {
        TestDb db(zDb);
        ASSERT_EQ(c.Apply(db), KELTO_OK) << db.Log();
        // The first dirty page reaches the file, the second write fails.
        FaultPlan sPlan;
        // The plan counts only writes to the database file, so journal writes do not use it up:
        // write 1 passes and write 2 gives the I/O error.
        sPlan.eAction = FaultAction::Fail;
        sPlan.iK = 2;
        sPlan.eFile = FaultFile::Database;
        sPlan.mCalls = FaultSet(FaultCall::Write);
        // The plan is armed after Apply, so the count starts with the commit's own page writes.
        FaultOsReset(sPlan);
        EXPECT_EQ(kelto_commit(db.pDb), KELTO_IOERR);
        EXPECT_NE(db.Log().find("IO error while writing dirty pages, rollback your database\n"),
                  std::string::npos)
            << db.Log();
        // This guards the test itself. If the file were still unchanged here, the close would have
        // nothing to restore and the final comparison would prove nothing.
        EXPECT_NE(ReadFileBytes(zDb), zBefore) << "the failure should come after a page write";
        // The journal must survive the failed commit with a valid header, because it holds the
        // only copy of the page contents already overwritten in the file. The close then rolls
        // back, although a healthy open transaction would be committed at that point.
        EXPECT_TRUE(JournalIsPresent(zDb));
        (void)db.Close();
    }
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    EXPECT_EQ(ReadFileBytes(zDb), zBefore);
    EXPECT_EQ(Reopened(c.Keys()), c.sBefore);
}

TEST_F(PagerFileTest, LibraryShutdownEndsOpenTransactions) {
    TestChange c;
    Commit(c.sBefore);
    {
        TestDb kept(zDb);
        ASSERT_EQ(c.Apply(kept), KELTO_OK) << kept.Log();
        ASSERT_EQ(kelto_lib_shutdown(), KELTO_OK);
        // The shutdown has already released the handle, so the pointer is cleared to keep the
        // TestDb destructor from closing it a second time.
        kept.pDb = nullptr; // closed by the shutdown
    }
    // The library has to be started again before Reopened can use it.
    Restart(4096);
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    EXPECT_EQ(Reopened(c.Keys()), c.sAfter);

    const std::string zAfter = ReadFileBytes(zDb);
    {
        TestDb dropped(zDb);
        // The second half runs the same shutdown with the rollback setting: the first transaction
        // was committed by it, this one must be dropped.
        ASSERT_EQ(kelto_config(dropped.pDb, KELTO_CFG_ROLLBACK_ON_CLOSE), KELTO_OK);
        ASSERT_EQ(dropped.Store("k0", "dropped"), KELTO_OK) << dropped.Log();
        ASSERT_EQ(kelto_lib_shutdown(), KELTO_OK);
        dropped.pDb = nullptr;
    }
    Restart(4096);
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    EXPECT_EQ(ReadFileBytes(zDb), zAfter);
}

TEST_F(PagerFileTest, CommitAfterBeginAloneWritesNothing) {
    const std::string zBefore = Commit(TestRecords("k", 2));
    TestDb db(zDb);
    ASSERT_EQ(kelto_begin(db.pDb), KELTO_OK) << db.Log();
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    // The reset empties the event log after kelto_begin, so whatever is logged afterwards was done
    // by the commit.
    FaultOsReset();
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    EXPECT_TRUE(gFaultOs.aEvent.empty());
    // Equal bytes also mean that the change counter in the header did not move for a transaction
    // without changes.
    EXPECT_EQ(ReadFileBytes(zDb), zBefore);
}

// ------------------------------------------------------------------ many pages

// More than 127 dirty pages released by the engine: the next page made writable first writes
// them to the database file, after the journal's record count was written and synced.
class PagerManyPagesTest : public PagerFileTest {
  protected:
    // Ten records make a file of 12 pages: header, directory and pages 2 to 11.
    TestState sBefore = TestRecords("base", 10);
    // The initializer reads sBefore, so sBefore must stay declared above it; members are
    // initialized in the order of their declaration. The result has 150 records: 140 new ones and
    // the ten old ones with "changed " in front of their data.
    TestState sAfter = [this] {
        TestState s = TestRecords("bulk", 140, "bulk data ");
        for (const auto &[zKey, zData] : sBefore)
            s[zKey] = "changed " + zData;
        return s;
    }();

    // Applies the transaction and checks the early write-out while it is still open.
    void ApplyWithEarlyWriteOut(TestDb &db) {
        // The old records come first, so that their pages are journaled and dirty before the 140
        // new pages push the dirty count past the limit. The caller must have called FaultOsReset
        // after opening the handle, because the checks below read the event log from its start.
        for (const auto &[zKey, zData] : sBefore)
            ASSERT_EQ(db.Store(zKey, "changed " + zData), KELTO_OK) << db.Log();
        for (int i = 0; i < 140; i++) {
            const std::string zKey = "bulk" + std::to_string(i);
            ASSERT_EQ(db.Store(zKey, sAfter[zKey]), KELTO_OK) << db.Log();
        }
        // This also guarantees that the scan for the first database event below comes to an end.
        ASSERT_GT(FaultOsCount(FaultFile::Database, FaultCall::Write), 0)
            << "no page reached the database file before commit";

        // Before the first database write: the count at journal offset 8, then a journal sync,
        // and no database write ahead of them.
        const auto &aEvent = gFaultOs.aEvent;
        size_t iFirstDb = 0;
        while (aEvent[iFirstDb].bJournal)
            iFirstDb++;
        // Two journal events must come first: the write of the 4-byte record count at offset 8,
        // then the sync. Were a page overwritten before the count is on disk, a crash could leave
        // a changed database with a journal that claims no records.
        ASSERT_GE(iFirstDb, 2u);
        EXPECT_EQ(aEvent[iFirstDb - 1].eCall, FaultCall::Sync);
        EXPECT_TRUE(aEvent[iFirstDb - 1].bJournal);
        EXPECT_EQ(aEvent[iFirstDb - 2].eCall, FaultCall::Write);
        EXPECT_EQ(aEvent[iFirstDb - 2].iOfst, 8);
        EXPECT_EQ(aEvent[iFirstDb - 2].nAmount, 4);
        // The written pages come in ascending order, from the header page with the
        // transaction's change counter.
        EXPECT_EQ(aEvent[iFirstDb].iOfst, 0);
        // Starting at -1 lets the header page at offset 0 pass the strictly ascending check.
        kelto_int64 iLast = -1;
        // The loop ends at the next journal event, so it covers the first batch of pages and not
        // later ones. Events other than writes are skipped.
        for (size_t i = iFirstDb; i < aEvent.size() && !aEvent[i].bJournal; i++) {
            if (aEvent[i].eCall != FaultCall::Write)
                continue;
            EXPECT_GT(aEvent[i].iOfst, iLast);
            EXPECT_EQ(aEvent[i].iOfst % 4096, 0);
            iLast = aEvent[i].iOfst;
        }
        // The journal counts the header page, the directory and the ten pages that existed.
        const std::string zJournal = ReadFileBytes(JournalOf(zDb));
        ASSERT_GE(zJournal.size(), 32u);
        // 1 header page + 1 directory + 10 records = 12. The 140 new pages lie beyond the size at
        // the start of the transaction, so they have no old content to save.
        EXPECT_EQ(GetBE(zJournal, 8, 4), 12u);

        // The pages that left the cache read back from the file as the transaction made them.
        TestState sSeen;
        // The read happens while the transaction is still open, so pages already written out have
        // to come back with their uncommitted content.
        ASSERT_EQ(db.Read(KeysOf(sAfter), &sSeen), KELTO_OK) << db.Log();
        EXPECT_EQ(sSeen, sAfter);
    }
};

TEST_F(PagerManyPagesTest, CommitAfterEarlyWriteOut) {
    Commit(sBefore);
    {
        TestDb db(zDb);
        // Resetting here leaves the events of the first commit out of the counts.
        FaultOsReset();
        ApplyWithEarlyWriteOut(db);
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        // Both syncs belong to the commit, so the early write-out adds none of its own for the
        // database file.
        EXPECT_EQ(FaultOsCount(FaultFile::Database, FaultCall::Sync), 2)
            << "the file is synced before the commit's page writes and after them";
        EXPECT_EQ(db.Close(), KELTO_OK);
    }
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    // 2 + 150 pages of 4096 bytes are 622592 bytes.
    EXPECT_EQ(std::filesystem::file_size(zDb), (2u + 150u) * 4096);
    EXPECT_EQ(Reopened(KeysOf(sAfter)), sAfter);
}

TEST_F(PagerManyPagesTest, RollbackAfterEarlyWriteOutPlaysTheJournalBack) {
    const std::string zBefore = Commit(sBefore);
    TestDb db(zDb);
    FaultOsReset();
    ApplyWithEarlyWriteOut(db);
    ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK) << db.Log();
    // A rollback removes the journal file altogether, where a commit keeps it with a cleared
    // header.
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    // The file has to shrink as well: pages written early beyond the original 12 are cut off
    // again, back to 49152 bytes.
    EXPECT_EQ(ReadFileBytes(zDb), zBefore);
    TestState sSeen;
    // The keys of sAfter include the 140 new ones. They are missing after the rollback and drop
    // out of sSeen, which leaves exactly sBefore.
    ASSERT_EQ(db.Read(KeysOf(sAfter), &sSeen), KELTO_OK) << db.Log();
    EXPECT_EQ(sSeen, sBefore);
}

// ------------------------------------------------------------------ file formats

TEST_F(PagerFileTest, NewDatabaseHeaderBytes) {
    // With a fixed clock the creation time in the header is known, so the whole page can be
    // compared byte for byte.
    gFaultOs.bFixedTime = true;
    gFaultOs.sTime = OvTime{};
    gFaultOs.sTime.tm_sec = 59;
    gFaultOs.sTime.tm_min = 45;
    gFaultOs.sTime.tm_hour = 13;
    gFaultOs.sTime.tm_mday = 14;
    gFaultOs.sTime.tm_mon = 6;
    // The year is given in full here, unlike in struct tm, where it counts from 1900.
    gFaultOs.sTime.tm_year = 2023;
    // From the top bit down: years since 1980 (2023 - 1980 = 43), the month from 0, day, hour,
    // minute and seconds in steps of two. The 59 seconds become 59 / 2 = 29, so the odd second is
    // lost.
    const uint32_t iPacked =
        (43u << 25) | (6u << 21) | (14u << 16) | (13u << 11) | (45u << 5) | 29u;

    TestDb db(zDb);
    std::string zData;
    // Even a read that finds nothing must leave the pager in a state from which the following
    // Store can go on.
    ASSERT_EQ(db.Fetch("k", &zData), KELTO_NOTFOUND) << db.Log();
    // The first access creates an empty file; the header reaches it only at commit.
    ASSERT_TRUE(FileExists(zDb));
    EXPECT_EQ(std::filesystem::file_size(zDb), 0u);
    ASSERT_EQ(db.Store("k", "v"), KELTO_OK) << db.Log();
    EXPECT_EQ(std::filesystem::file_size(zDb), 0u);
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();

    const std::string zFile = ReadFileBytes(zDb);
    ASSERT_EQ(zFile.size(), 3u * 4096);
    const std::string zPage0 = zFile.substr(0, 4096);
#ifndef _WIN32
    const uint32_t iSector = kSectorSize;
#else
    const uint32_t iSector = uint32_t(GetBE(zPage0, 19, 4));
    EXPECT_GE(iSector, 32u);
    // The test for a power of two: 512 & 511 is 0, while 48 & 47 is 32.
    EXPECT_EQ(iSector & (iSector - 1), 0u);
#endif
    // After the engine name, at the end of the first 512 bytes: the change counter's tag and
    // the count of commits (one).
    std::string zExpected = TestHeaderPage(4096, 4096, iSector, "hash", iPacked);
    // The tag fills bytes 500 to 503 and the 8-byte counter bytes 504 to 511, so both end exactly
    // at 512.
    zExpected.replace(500, 4, "kctr");
    PutBE(zExpected, 504, 8, 1);
    EXPECT_EQ(zPage0, zExpected);
    EXPECT_EQ(zPage0.substr(0, 15), std::string("OrvaneKelto\xCA\x1D\xB6\x34", 15));
    // The engine name is stored as a two-byte big-endian length, here 4, followed by its letters
    // without a terminator. The explicit lengths in these comparisons keep the null byte from
    // cutting the expected string short.
    EXPECT_EQ(zPage0.substr(27, 6), std::string("\x00\x04hash", 6));
}

TEST_F(PagerFileTest, HeaderUsesTheLibraryPageSizeAndTheCurrentUtcTime) {
    // The restart makes 8192 the library's page size, which a newly created database then takes
    // over.
    Restart(8192);
    const time_t tBefore = time(nullptr);
    Commit(TestRecords("k", 2));
    const std::string zFile = ReadFileBytes(zDb);
    ASSERT_EQ(zFile.size(), 4u * 8192);
    EXPECT_EQ(GetBE(zFile, 23, 4), 8192u);

    const uint32_t iPacked = uint32_t(GetBE(zFile, 15, 4));
    struct tm sTm = {};
    // struct tm counts years from 1900 and the header from 1980, so a stored 43 becomes 43 + 80 =
    // 123, the year 2023.
    sTm.tm_year = int(iPacked >> 25) + 1980 - 1900;
    sTm.tm_mon = int((iPacked >> 21) & 0x0F);
    sTm.tm_mday = int((iPacked >> 16) & 0x1F);
    sTm.tm_hour = int((iPacked >> 11) & 0x1F);
    sTm.tm_min = int((iPacked >> 5) & 0x3F);
    sTm.tm_sec = int(iPacked & 0x1F) * 2;
#ifdef _WIN32
    const time_t tHeader = _mkgmtime(&sTm);
#else
    // The fields are in UTC, so mktime, which assumes local time, would be off by the time zone.
    const time_t tHeader = timegm(&sTm);
#endif
    // Two minutes leave room for a slow run and for the second that the two-second steps can lose.
    EXPECT_LE(std::llabs(static_cast<long long>(tHeader - tBefore)), 120) << iPacked;
}

struct JournalRecord {
    // On disk a record is the 8-byte page number, the page's old content and a 4-byte checksum, so
    // it takes the page size + 12 bytes: 4108 for pages of 4096.
    uint64_t iPage;
    std::string zContent;
    uint32_t iChecksum;
};

// Splits a journal's records (from the sector size on) given its header.
std::vector<JournalRecord> JournalRecords(const std::string &zJournal) {
    // Both sizes come from the journal's header, so the function needs a journal whose transaction
    // is still open; a commit clears these fields.
    const uint32_t iSector = uint32_t(GetBE(zJournal, 24, 4));
    const uint32_t iPageSize = uint32_t(GetBE(zJournal, 28, 4));
    std::vector<JournalRecord> aRecord;
    // The records are found by the file's length, since the count in the header is still 0 during
    // the transaction. A tail shorter than a full record is left out.
    for (size_t i = iSector; i + iPageSize + 12 <= zJournal.size(); i += iPageSize + 12) {
        aRecord.push_back(JournalRecord{GetBE(zJournal, i, 8), zJournal.substr(i + 8, iPageSize),
                                        uint32_t(GetBE(zJournal, i + 8 + iPageSize, 4))});
    }
    return aRecord;
}

// Header fields of a journal of an open transaction (the record count is still 0).
void ExpectJournalHeader(const std::string &zJournal, uint64_t nStart, uint32_t iPageSize) {
    // The header fields end at byte 32: magic at 0, record count at 8, checksum nonce at 12, page
    // count at the start of the transaction at 16, sector size at 24 and page size at 28.
    ASSERT_GE(zJournal.size(), 32u);
    EXPECT_EQ(zJournal.substr(0, 8), std::string(kJournalMagic, 8));
    EXPECT_EQ(GetBE(zJournal, 8, 4), 0u) << "the count is written when the journal is finalised";
    EXPECT_EQ(GetBE(zJournal, 16, 8), nStart);
#ifndef _WIN32
    EXPECT_EQ(GetBE(zJournal, 24, 4), uint64_t(kSectorSize));
#endif
    EXPECT_EQ(GetBE(zJournal, 28, 4), iPageSize);
}

TEST_F(PagerFileTest, JournalBytesOfAnOpenTransaction) {
    const std::string zBefore = Commit(TestRecords("k", 3)); // pages 0 to 4
    ASSERT_EQ(zBefore.size(), 5u * 4096);
    TestDb db(zDb);
    // Page 3 (record k1) twice, then a new record: page 5 is new, the directory (page 1) existed.
    ASSERT_EQ(db.Store("k1", "first change"), KELTO_OK) << db.Log();
    // The second change of the same page adds no record, because the first one already saved the
    // content that a rollback needs.
    ASSERT_EQ(db.Store("k1", "second change"), KELTO_OK) << db.Log();
    ASSERT_EQ(db.Store("added", "x"), KELTO_OK) << db.Log();

    const std::string zJournal = ReadFileBytes(JournalOf(zDb));
    ExpectJournalHeader(zJournal, 5, 4096);
    const uint32_t iSector = uint32_t(GetBE(zJournal, 24, 4));
    EXPECT_EQ(zJournal.size(), iSector + 2u * (4096 + 12));
    const uint32_t iNonce = uint32_t(GetBE(zJournal, 12, 4));
    const std::vector<JournalRecord> aRecord = JournalRecords(zJournal);
    ASSERT_EQ(aRecord.size(), 2u);
    // Records stand in the order in which pages were first made writable, not by page number, so
    // page 3 comes before the directory.
    EXPECT_EQ(aRecord[0].iPage, 3u);
    EXPECT_EQ(aRecord[1].iPage, 1u);
    for (const JournalRecord &r : aRecord) {
        EXPECT_EQ(r.zContent, zBefore.substr(r.iPage * 4096, 4096)) << "page " << r.iPage;
        // The checksum also depends on the nonce in this journal's header, so it has to be read
        // from the same file.
        EXPECT_EQ(r.iChecksum, TestJournalChecksum(iNonce, r.zContent)) << "page " << r.iPage;
    }

    // The commit invalidates the header and keeps the file for the next transaction: zeros over
    // the header's fields, everything after them as it was.
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    const std::string zKept = ReadFileBytes(JournalOf(zDb));
    // (The commit journals the header page too, for its change counter: one record more.)
    ASSERT_EQ(zKept.size(), zJournal.size() + 4096 + 12);
    EXPECT_EQ(zKept.substr(0, 32), std::string(32, '\0'));
    // The old records are still in the file after the commit; the cleared header alone is what
    // makes them count for nothing.
    EXPECT_EQ(zKept.substr(32, zJournal.size() - 32), zJournal.substr(32));
    ASSERT_EQ(db.Close(), KELTO_OK);
    EXPECT_FALSE(FileExists(JournalOf(zDb))) << "the closing handle removes its journal";
}

TEST_F(PagerFileTest, JournalOfANewDatabaseHasNoRecords) {
    TestDb db(zDb);
    ASSERT_EQ(db.Store(TestRecords("k", 3)), KELTO_OK) << db.Log();
    const std::string zJournal = ReadFileBytes(JournalOf(zDb));
    ExpectJournalHeader(zJournal, 0, 4096);
    // The database started with no pages, so there is no old content to save and the journal is
    // just its header, padded to one sector.
    EXPECT_EQ(zJournal.size(), GetBE(zJournal, 24, 4));
}

TEST_F(PagerFileTest, JournalRecordsOfSmallPagesStartAtTheSectorSize) {
    Restart(512);
    const std::string zBefore = Commit(TestRecords("k", 1)); // pages 0 to 2
    ASSERT_EQ(zBefore.size(), 3u * 512);
    TestDb db(zDb);
    ASSERT_EQ(db.Store("k0", "changed"), KELTO_OK) << db.Log();
    const std::string zJournal = ReadFileBytes(JournalOf(zDb));
    ExpectJournalHeader(zJournal, 3, 512);
    const uint32_t iSector = uint32_t(GetBE(zJournal, 24, 4));
    ASSERT_EQ(zJournal.size(), iSector + 524u);
    // With a single record, k0 sits on page 2, behind the header and the directory. The directory
    // is not journaled, because changing an existing record leaves it alone.
    EXPECT_EQ(GetBE(zJournal, iSector, 8), 2u);
    EXPECT_EQ(zJournal.substr(iSector + 8, 512), zBefore.substr(2 * 512, 512));
    // The checksum follows the 8-byte page number and the 512 bytes of content: 8 + 512 = 520, in
    // a record of 524 bytes.
    EXPECT_EQ(GetBE(zJournal, iSector + 520, 4),
              TestJournalChecksum(uint32_t(GetBE(zJournal, 12, 4)), zBefore.substr(2 * 512, 512)));
}

// ------------------------------------------------------------------ database images

struct ImageCase {
    const char *zName;
    std::string zImage;
    int iRc;
    std::string zMessage;
};

std::vector<ImageCase> RejectedImages() {
    // Each case starts from this valid header page and changes one thing, so a rejection can be
    // put down to that change.
    const std::string zValid = TestHeaderPage(4096, 4096, 512, "hash");
    auto withField = [&](size_t iOfst, int nByte, uint64_t v) {
        std::string z = zValid;
        PutBE(z, iOfst, nByte, v);
        return z;
    };
    std::string zForeign = zValid;
    // Index 10 is the last letter of the 11-letter name at the start of the file, so this case
    // differs from a valid file only in upper and lower case.
    zForeign[10] = 'O';
    std::string zLongName = zValid;
    // The length field claims 1000 bytes, but the name is read only up to byte 512. It starts at
    // 29, which leaves 512 - 29 = 483 letters for the message.
    PutBE(zLongName, 27, 2, 1000);
    zLongName.replace(29, 4096 - 29, 4096 - 29, 'n');
    const std::string kMalformed = "Malformed database image";
    // A sector size must be a power of two within its limits: 48 is none, 16 is too small and
    // 131072 too large. A header that is sound but names an unknown engine gives
    // KELTO_NOTIMPLEMENTED instead of KELTO_CORRUPT.
    return {
        {"one byte", "O", KELTO_CORRUPT, kMalformed},
        {"100 bytes", zValid.substr(0, 100), KELTO_CORRUPT, kMalformed},
        {"511 bytes", zValid.substr(0, 511), KELTO_CORRUPT, kMalformed},
        {"foreign text", zForeign, KELTO_CORRUPT, kMalformed},
        {"foreign magic", withField(11, 4, 0xCA1DB635u), KELTO_CORRUPT, kMalformed},
        {"sector size 48", withField(19, 4, 48), KELTO_CORRUPT, kMalformed},
        {"sector size 16", withField(19, 4, 16), KELTO_CORRUPT, kMalformed},
        {"sector size 131072", withField(19, 4, 131072), KELTO_CORRUPT, kMalformed},
        {"page size 256", withField(23, 4, 256), KELTO_CORRUPT, kMalformed},
        {"page size 131072", withField(23, 4, 131072), KELTO_CORRUPT, kMalformed},
        {"unknown engine", TestHeaderPage(4096, 4096, 512, "xyz"), KELTO_NOTIMPLEMENTED,
         "No such Key/Value storage engine 'xyz'"},
        {"engine name of 1000 bytes", zLongName, KELTO_NOTIMPLEMENTED,
         "No such Key/Value storage engine '" + std::string(483, 'n') + "'"},
    };
}

TEST_F(PagerFileTest, RejectedImagesFailEveryAccessAndStayUntouched) {
    for (const ImageCase &c : RejectedImages()) {
        SCOPED_TRACE(c.zName);
        WriteFileBytes(zDb, c.zImage);
        TestDb db(zDb);
        // Opening does not look at the file yet, so it succeeds even on garbage; the first access
        // reports the error.
        ASSERT_EQ(db.iOpenRc, KELTO_OK);
        std::string zData;
        EXPECT_EQ(db.Fetch("k", &zData), c.iRc) << db.Log();
        EXPECT_EQ(db.Log(), c.zMessage + "\n");
        // The pager went back to its closed state: the next access starts over.
        EXPECT_EQ(db.Store("k", "v"), c.iRc);
        // The log grows over the life of the handle, so the second failure adds its message after
        // the first.
        EXPECT_EQ(db.Log(), c.zMessage + "\n" + c.zMessage + "\n");
        EXPECT_EQ(db.Close(), KELTO_OK);
        EXPECT_EQ(ReadFileBytes(zDb), c.zImage);
        EXPECT_FALSE(FileExists(JournalOf(zDb)));
    }
}

TEST_F(PagerFileTest, FailedOpenKeepsNoFileOpen) {
    // 600 bytes are more than the shortest accepted length, so the file is refused for its content
    // and not for its size.
    WriteFileBytes(zDb, std::string(600, 'x'));
    TestDb db(zDb);
    std::string zData;
    ASSERT_EQ(db.Fetch("k0", &zData), KELTO_CORRUPT);

    // A valid database takes the place of the file; a pager that kept the old file open would
    // still read the garbage.
    const std::string zOther = sDir.Path("other.db");
    {
        // The end of this scope closes the handle and thereby commits, so the file is complete
        // before it is renamed.
        TestDb other(zOther);
        ASSERT_EQ(other.Store(TestRecords("k", 1)), KELTO_OK) << other.Log();
    }
    // On POSIX a descriptor opened before the rename would go on referring to the old file.
    std::filesystem::rename(zOther, zDb);
    ASSERT_EQ(db.Fetch("k0", &zData), KELTO_OK) << db.Log();
    EXPECT_EQ(zData, "value0");
}

TEST_F(PagerFileTest, PageSize3000IsAccepted) {
    // The file consists of the header page alone. Unlike the sector size, the page size need not
    // be a power of two.
    WriteFileBytes(zDb, TestHeaderPage(3000, 3000, 512, "hash"));
    const TestState sState = TestRecords("k", 3);
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store(sState), KELTO_OK) << db.Log();
        // The Store before this has made the pager read the header, so the engine now works with
        // the file's 3000 bytes and not with the library's page size.
        const kelto_kv_io *pIo = keltoPagerGetKvEngine(db.pDb)->pIo;
        EXPECT_EQ(pIo->xPageSize(pIo->pHandle), 3000);
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    }
    EXPECT_EQ(std::filesystem::file_size(zDb), 5u * 3000);
    EXPECT_EQ(Reopened(KeysOf(sState)), sState);
}

// ------------------------------------------------------------------ page services

class PagerPageServicesTest : public PagerFileTest {
  protected:
    // This gives a test the same table of page services that the engine calls, so it can act as
    // the engine on the open handle.
    const kelto_kv_io *Io(TestDb &db) { return keltoPagerGetKvEngine(db.pDb)->pIo; }
};

TEST_F(PagerPageServicesTest, NewPagesOfAnEmptyDatabase) {
    TestDb db(zDb);
    const kelto_kv_io *pIo = Io(db);
    kelto_page *p = nullptr, *q = nullptr;
    ASSERT_EQ(pIo->xNewPage(pIo->pHandle, &p), KELTO_OK) << db.Log();
    EXPECT_EQ(p->iPage, 1u);
    EXPECT_EQ(pIo->xPageSize(pIo->pHandle), 4096);
    EXPECT_EQ(pIo->xReadOnly(pIo->pHandle), 0);
    ASSERT_NE(pIo->xTempPage(pIo->pHandle), nullptr);
    // Asking again without writing gives the same page.
    ASSERT_EQ(pIo->xNewPage(pIo->pHandle, &q), KELTO_OK);
    EXPECT_EQ(q, p);
    // Each successful xNewPage takes a reference, even when it returns the same page again, so q
    // is released on its own.
    EXPECT_EQ(pIo->xPageUnref(q), KELTO_OK);
    ASSERT_EQ(pIo->xPageWrite(p), KELTO_OK) << db.Log();
    ASSERT_EQ(pIo->xNewPage(pIo->pHandle, &q), KELTO_OK);
    // The next number is handed out only because page 1 was made writable in between.
    EXPECT_EQ(q->iPage, 2u);
    EXPECT_EQ(pIo->xPageUnref(q), KELTO_OK);
    EXPECT_EQ(pIo->xPageUnref(p), KELTO_OK);
    // Null pages are accepted and ignored.
    EXPECT_EQ(pIo->xPageWrite(nullptr), KELTO_OK);
    EXPECT_EQ(pIo->xPageUnref(nullptr), KELTO_OK);
    // Page 1 is dirty, and closing the handle would commit it.
    ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK) << db.Log();
}

TEST_F(PagerPageServicesTest, PagesAreReadOnlyFromExistingPartsOfTheFile) {
    const std::string zFile = Commit(TestRecords("k", 1)); // pages 0 to 2
    TestDb db(zDb);
    const kelto_kv_io *pIo = Io(db);
    kelto_page *p = nullptr;
    // A lookup searches the cache only and does not load a page.
    ASSERT_EQ(pIo->xPageLookup(pIo->pHandle, 7, &p), KELTO_NOTFOUND) << db.Log();
    EXPECT_EQ(p, nullptr);

    FaultOsReset();
    ASSERT_EQ(pIo->xPageGet(pIo->pHandle, 5, &p), KELTO_OK) << db.Log();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p->zData), 4096), std::string(4096, '\0'));
    EXPECT_EQ(gFaultOs.nDbRead, 0) << "a page beyond the end is not read";
    EXPECT_EQ(pIo->xPageUnref(p), KELTO_OK);

    ASSERT_EQ(pIo->xPageGet(pIo->pHandle, 2, &p), KELTO_OK) << db.Log();
    EXPECT_EQ(gFaultOs.nDbRead, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p->zData), 4096), zFile.substr(2 * 4096, 4096));
    kelto_page *q = nullptr;
    // A lookup takes no reference of its own, which is why the single xPageUnref below is already
    // the last one.
    ASSERT_EQ(pIo->xPageLookup(pIo->pHandle, 2, &q), KELTO_OK);
    EXPECT_EQ(q, p);

    // The last reference of a clean page: the unpin callback gets its user data, the page goes.
    p->pUserData = &gTestEnginePageTag;
    const int nUnpin = gTestEngineStats.nUnpin;
    EXPECT_EQ(pIo->xPageUnref(p), KELTO_OK);
    EXPECT_EQ(gTestEngineStats.nUnpin, nUnpin + 1);
    EXPECT_EQ(pIo->xPageLookup(pIo->pHandle, 2, &q), KELTO_NOTFOUND);

    // A dirty page stays cached after its last reference.
    ASSERT_EQ(pIo->xPageGet(pIo->pHandle, 2, &p), KELTO_OK);
    // The page was dropped and loaded anew, so its user data has to be set again.
    p->pUserData = &gTestEnginePageTag;
    ASSERT_EQ(pIo->xPageWrite(p), KELTO_OK) << db.Log();
    EXPECT_EQ(pIo->xPageUnref(p), KELTO_OK);
    // The count has not moved since the clean page went, so releasing the dirty page did not call
    // the callback.
    EXPECT_EQ(gTestEngineStats.nUnpin, nUnpin + 1);
    ASSERT_EQ(pIo->xPageLookup(pIo->pHandle, 2, &q), KELTO_OK);
    EXPECT_EQ(q, p);
    ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK) << db.Log();
    EXPECT_EQ(gTestEngineStats.nUnpinForeign, 0);
}

TEST_F(PagerPageServicesTest, PageHintsShapeTheJournalAndTheCommit) {
    const std::string zFile = Commit(TestRecords("k", 3)); // pages 0 to 4
    TestDb db(zDb);
    const kelto_kv_io *pIo = Io(db);
    // The hint has to come before xPageWrite, which is where the page is journaled. The byte is
    // changed after it, so the journal gets the old content.
    auto write = [&](kelto_uint64 iPage, int (*xHint)(kelto_page *)) {
        kelto_page *p = nullptr;
        EXPECT_EQ(pIo->xPageGet(pIo->pHandle, iPage, &p), KELTO_OK) << db.Log();
        if (xHint) {
            EXPECT_EQ(xHint(p), KELTO_OK);
        }
        EXPECT_EQ(pIo->xPageWrite(p), KELTO_OK) << db.Log();
        p->zData[100] = 'X';
        EXPECT_EQ(pIo->xPageUnref(p), KELTO_OK);
    };
    // Outside a transaction the journal hint does nothing: page 2 is journaled.
    write(2, pIo->xPageDontJournal);
    // Inside one, page 3 is not; page 4 is written but never reaches the file.
    write(3, pIo->xPageDontJournal);
    write(4, pIo->xPageDontWrite);
    const std::vector<JournalRecord> aRecord = JournalRecords(ReadFileBytes(JournalOf(zDb)));
    // Keeping a page out of the file does not keep it out of the journal, so page 4 has a record
    // and only page 3 lacks one.
    ASSERT_EQ(aRecord.size(), 2u);
    EXPECT_EQ(aRecord[0].iPage, 2u);
    EXPECT_EQ(aRecord[1].iPage, 4u);
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();

    const std::string zNow = ReadFileBytes(zDb);
    ASSERT_EQ(zNow.size(), zFile.size());
    EXPECT_EQ(zNow[2 * 4096 + 100], 'X');
    EXPECT_EQ(zNow[3 * 4096 + 100], 'X');
    EXPECT_EQ(zNow.substr(4 * 4096, 4096), zFile.substr(4 * 4096, 4096));
}

TEST_F(PagerPageServicesTest, DontWriteSparesTheHeaderPage) {
    TestDb db(zDb);
    // Storing a record first makes the pager build the header page of the new database, which is
    // then in the cache but not yet in the file.
    ASSERT_EQ(db.Store("k", "v"), KELTO_OK) << db.Log();
    const kelto_kv_io *pIo = Io(db);
    kelto_page *p = nullptr;
    ASSERT_EQ(pIo->xPageGet(pIo->pHandle, 0, &p), KELTO_OK) << db.Log();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p->zData), 11), "OrvaneKelto");
    // The call reports success but has no effect on page 0; without its header the file could not
    // be opened again.
    EXPECT_EQ(pIo->xPageDontWrite(p), KELTO_OK);
    EXPECT_EQ(pIo->xPageUnref(p), KELTO_OK);
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    EXPECT_EQ(ReadFileBytes(zDb).substr(0, 11), "OrvaneKelto");
}

TEST_F(PagerPageServicesTest, PagesKeptOffTheHotListAreWrittenOnlyAtCommit) {
    TestDb db(zDb);
    const kelto_kv_io *pIo = Io(db);
    ASSERT_EQ(kelto_begin(db.pDb), KELTO_OK) << db.Log();
    FaultOsReset();
    // 200 dirty pages are well over the 127 that set off the early write-out in
    // PagerManyPagesTest.
    for (kelto_uint64 i = 1; i <= 200; i++) {
        kelto_page *p = nullptr;
        ASSERT_EQ(pIo->xPageGet(pIo->pHandle, i, &p), KELTO_OK) << db.Log();
        ASSERT_EQ(pIo->xPageWrite(p), KELTO_OK) << db.Log();
        // The hint is given while the page is still referenced, because the release below is what
        // would put it on the hot list.
        EXPECT_EQ(pIo->xPageDontMakeHot(p), KELTO_OK);
        p->zData[0] = char(i);
        EXPECT_EQ(pIo->xPageUnref(p), KELTO_OK);
    }
    EXPECT_EQ(FaultOsCount(FaultFile::Database, FaultCall::Write), 0);
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    const std::string zFile = ReadFileBytes(zDb);
    // The 200 pages and the header page make 201.
    ASSERT_EQ(zFile.size(), 201u * 4096);
    // Both sides convert 200 to char in the same way, so the comparison holds whether char is
    // signed or not.
    EXPECT_EQ(zFile[200 * 4096], char(200));
}

} // namespace
