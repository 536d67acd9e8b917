// The write-ahead log journal mode through the public interface, at three page sizes: commits
// go to the log and leave the database file as it was, a rollback drops the transaction, a
// reopen (and a copy of the files as a crash leaves them) reads the log back, checkpoints by
// call, by command, by size and at the last close move the pages into the database file, a read
// transaction keeps its snapshot while another handle commits and checkpoints (which copies
// nothing past it), the file goes back to rollback mode on request, and an OS layer without
// range locks is refused.
#include "tests/support/db_fixture.h"
#include "tests/support/lhash_fixture.h"
#include "tests/support/test_db.h"
#include "core/handle.h"
#include "os/vfs.h"
#include "pager/pager_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string LogOf(const std::string &zDb) {
    return zDb + "_kelto_wal";
}

// Opens zPath asking for the mode (or leaving it to the file with -1).
int OpenMode(TestDb &db, int iMode) {
    if (db.iOpenRc != KELTO_OK)
        return db.iOpenRc;
    return iMode < 0 ? KELTO_OK : kelto_config(db.pDb, KELTO_CFG_JOURNAL_MODE, iMode);
}

std::string Fetched(TestDb &db, const std::string &zKey) {
    std::string z;
    const int rc = db.Fetch(zKey, &z);
    return rc == KELTO_OK ? z : "rc " + std::to_string(rc);
}

int Mode(TestDb &db) {
    return keltoPagerJournalMode(db.pDb->pPager);
}

// What the database file alone holds: a copy without the log, opened.
TestState FileAlone(const std::string &zDb, const std::string &zCopy,
                    const std::vector<std::string> &zKeys) {
    WriteFileBytes(zCopy, ReadFileBytes(zDb));
    std::filesystem::remove(LogOf(zCopy));
    TestDb db(zCopy);
    TestState s;
    EXPECT_EQ(db.Read(zKeys, &s), KELTO_OK) << db.Log();
    return s;
}

class WalTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { ASSERT_EQ(LhashLibRestart(GetParam()), KELTO_OK); }
    void TearDown() override {
        ASSERT_EQ(LhashLibRestart(4096), KELTO_OK);
        kelto_lib_shutdown();
    }

    // A WAL-mode database holding sBase, committed by db, which stays open (so the log stays).
    void MakeBase(TestDb &db, const TestState &sBase) {
        ASSERT_EQ(OpenMode(db, KELTO_JOURNAL_WAL), KELTO_OK);
        ASSERT_EQ(db.Store(sBase), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        ASSERT_EQ(Mode(db), KELTO_JOURNAL_WAL);
    }

    TempDir sDir;
    std::string zDb = sDir.Path("w.db");
};

TEST_P(WalTest, CommitsGoToTheLogAndRollbackDropsTheTransaction) {
    TestDb db(zDb);
    ASSERT_NO_FATAL_FAILURE(MakeBase(db, TestRecords("k", 20)));
    // The first commit of a new database made its header, through the rollback journal, with
    // the mode in it.
    const std::string zFileBefore = ReadFileBytes(zDb);
    ASSERT_GE(zFileBefore.size(), 512u);
    EXPECT_EQ(zFileBefore[499], 1);

    ASSERT_EQ(db.Store("k1", "changed"), KELTO_OK) << db.Log();
    ASSERT_EQ(db.Store("fresh", "new"), KELTO_OK) << db.Log();
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    EXPECT_EQ(ReadFileBytes(zDb), zFileBefore) << "a WAL commit writes only the log";
    EXPECT_GT(ReadFileBytes(LogOf(zDb)).size(), size_t(4096));

    ASSERT_EQ(db.Store("k2", "rolled back"), KELTO_OK) << db.Log();
    ASSERT_EQ(db.Delete("k3"), KELTO_OK) << db.Log();
    ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK) << db.Log();
    EXPECT_EQ(Fetched(db, "k2"), "value2");
    EXPECT_EQ(Fetched(db, "k3"), "value3");
    EXPECT_EQ(Fetched(db, "k1"), "changed");

    // Another handle follows the file's mode and reads the log.
    TestDb other(zDb);
    EXPECT_EQ(Fetched(other, "k1"), "changed");
    EXPECT_EQ(Fetched(other, "fresh"), "new");
    EXPECT_EQ(Mode(other), KELTO_JOURNAL_WAL);
    EXPECT_EQ(ReadFileBytes(zDb), zFileBefore);
}

TEST_P(WalTest, ACopyOfTheFilesAsACrashLeavesThemReadsTheLogBack) {
    TestDb db(zDb);
    ASSERT_NO_FATAL_FAILURE(MakeBase(db, TestRecords("k", 30)));
    TestState sAfter = TestRecords("k", 30, "second");
    ASSERT_EQ(db.Store(sAfter), KELTO_OK) << db.Log();
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    // The writer is still open: its log is on disk as a crash would leave it.
    const std::string zCopy = sDir.Path("copy.db");
    WriteFileBytes(zCopy, ReadFileBytes(zDb));
    WriteFileBytes(LogOf(zCopy), ReadFileBytes(LogOf(zDb)));
    TestDb copy(zCopy);
    TestState s;
    ASSERT_EQ(copy.Read(KeysOf(sAfter), &s), KELTO_OK) << copy.Log();
    EXPECT_EQ(s, sAfter);
    // The recovery wrote nothing; a further commit goes on from there.
    ASSERT_EQ(copy.Store("k0", "third"), KELTO_OK) << copy.Log();
    ASSERT_EQ(copy.Close(), KELTO_OK);
    TestDb again(zCopy);
    EXPECT_EQ(Fetched(again, "k0"), "third");
    EXPECT_EQ(Fetched(again, "k29"), "second29");
}

// How a checkpoint is brought about, and whether the log goes with it.
struct CheckpointWay {
    const char *zName;
    std::function<void(TestDb &)> xDo;
    bool bLogRemoved;
};

class WalCheckpointTest : public WalTest {};

TEST_P(WalCheckpointTest, EveryWayMovesThePagesIntoTheDatabaseFile) {
    const CheckpointWay aWay[] = {
        {"call", [](TestDb &db) { EXPECT_EQ(kelto_checkpoint(db.pDb), KELTO_OK) << db.Log(); },
         false},
        {"command",
         [](TestDb &db) {
             ASSERT_EQ(kelto_exec(db.pDb, "CHECKPOINT", -1), KELTO_OK);
             kelto_value *pResult = nullptr;
             ASSERT_EQ(kelto_exec_result(db.pDb, &pResult), KELTO_OK);
             EXPECT_TRUE(kelto_value_to_bool(pResult)) << db.Log();
         },
         false},
        {"close", [](TestDb &db) { EXPECT_EQ(db.Close(), KELTO_OK); }, true},
    };
    int iWay = 0;
    for (const CheckpointWay &w : aWay) {
        SCOPED_TRACE(w.zName);
        const std::string zPath = sDir.Path("way" + std::to_string(iWay++) + ".db");
        TestDb db(zPath);
        TestState sBase = TestRecords("k", 40);
        ASSERT_EQ(OpenMode(db, KELTO_JOURNAL_WAL), KELTO_OK);
        ASSERT_EQ(db.Store(sBase), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        TestState sAfter = TestRecords("k", 40, "moved");
        ASSERT_EQ(db.Store(sAfter), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        EXPECT_EQ(FileAlone(zPath, zPath + ".before", KeysOf(sAfter)), sBase);
        w.xDo(db);
        EXPECT_EQ(FileAlone(zPath, zPath + ".after", KeysOf(sAfter)), sAfter);
        EXPECT_EQ(FileExists(LogOf(zPath)), !w.bLogRemoved);
    }
}

TEST_P(WalCheckpointTest, ACommitPastTheSizeCheckpoints) {
    TestDb db(zDb);
    ASSERT_EQ(OpenMode(db, KELTO_JOURNAL_WAL), KELTO_OK);
    EXPECT_EQ(kelto_config(db.pDb, KELTO_CFG_WAL_CHECKPOINT_SIZE, -1), KELTO_INVALID);
    ASSERT_EQ(kelto_config(db.pDb, KELTO_CFG_WAL_CHECKPOINT_SIZE, 0), KELTO_OK);
    ASSERT_EQ(db.Store(TestRecords("k", 10)), KELTO_OK) << db.Log();
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
    TestState sAfter = TestRecords("k", 10, "sized");
    ASSERT_EQ(db.Store(sAfter), KELTO_OK) << db.Log();
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
    EXPECT_EQ(FileAlone(zDb, zDb + ".0", KeysOf(sAfter)), TestRecords("k", 10))
        << "0 leaves checkpoints to the owner";
    ASSERT_EQ(kelto_config(db.pDb, KELTO_CFG_WAL_CHECKPOINT_SIZE, 1), KELTO_OK);
    sAfter["k3"] = "one more";
    ASSERT_EQ(db.Store("k3", "one more"), KELTO_OK) << db.Log();
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
    EXPECT_EQ(FileAlone(zDb, zDb + ".1", KeysOf(sAfter)), sAfter);
    // With everything in the file and no reader, the next commit starts the log over: it stays
    // as long as one generation's frames.
    const size_t nLog = ReadFileBytes(LogOf(zDb)).size();
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(db.Store("k4", "again " + std::to_string(i)), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
    }
    EXPECT_LE(ReadFileBytes(LogOf(zDb)).size(), nLog);
    TestDb other(zDb);
    EXPECT_EQ(Fetched(other, "k4"), "again 4");
}

TEST_P(WalTest, AReadTransactionKeepsItsSnapshotAndNoCheckpointPassesIt) {
    TestDb w(zDb);
    const TestState sBase = TestRecords("k", 25);
    ASSERT_NO_FATAL_FAILURE(MakeBase(w, sBase));
    ASSERT_EQ(kelto_checkpoint(w.pDb), KELTO_OK);
    ASSERT_EQ(w.Store("k1", "first"), KELTO_OK);
    ASSERT_EQ(kelto_commit(w.pDb), KELTO_OK);

    TestDb r(zDb);
    ASSERT_EQ(kelto_begin_read(r.pDb), KELTO_OK) << r.Log();
    EXPECT_EQ(Fetched(r, "k1"), "first");

    ASSERT_EQ(w.Store("k1", "second"), KELTO_OK);
    ASSERT_EQ(w.Store("k2", "second"), KELTO_OK);
    ASSERT_EQ(kelto_commit(w.pDb), KELTO_OK) << "a reader does not hold a WAL commit back";
    ASSERT_EQ(kelto_checkpoint(w.pDb), KELTO_OK) << w.Log();
    // The reader's snapshot holds; the file got the pages up to it and no further.
    EXPECT_EQ(Fetched(r, "k1"), "first");
    EXPECT_EQ(Fetched(r, "k2"), "value2");
    TestState sAtReader = sBase;
    sAtReader["k1"] = "first";
    EXPECT_EQ(FileAlone(zDb, zDb + ".held", KeysOf(sBase)), sAtReader);

    ASSERT_EQ(kelto_commit(r.pDb), KELTO_OK); // ends the read transaction
    EXPECT_EQ(Fetched(r, "k1"), "second");
    ASSERT_EQ(kelto_checkpoint(w.pDb), KELTO_OK) << w.Log();
    TestState sLatest = sAtReader;
    sLatest["k1"] = "second";
    sLatest["k2"] = "second";
    EXPECT_EQ(FileAlone(zDb, zDb + ".free", KeysOf(sBase)), sLatest);
    // A transaction refuses the checkpoint.
    ASSERT_EQ(kelto_begin(w.pDb), KELTO_OK);
    EXPECT_EQ(kelto_checkpoint(w.pDb), KELTO_LOCKED);
    ASSERT_EQ(kelto_rollback(w.pDb), KELTO_OK);
}

// A record cursor keeps its view from its first step to its end: a walk sees one snapshot while
// another handle commits and checkpoints.
TEST_P(WalTest, ARecordCursorWalksOneSnapshot) {
    // Enough records that the walk reads most pages after the other handle's checkpoint.
    const int nRecord = 600;
    TestDb w(zDb);
    ASSERT_NO_FATAL_FAILURE(MakeBase(w, TestRecords("k", nRecord, "value" + std::string(60, 'v'))));
    TestDb r(zDb);
    kelto_record_cursor *pCursor = nullptr;
    ASSERT_EQ(kelto_kv_cursor_open(r.pDb, &pCursor), KELTO_OK);
    ASSERT_EQ(kelto_kv_cursor_first(pCursor), KELTO_OK) << r.Log();
    int nSeen = 0;
    bool bChanged = false;
    for (; kelto_kv_cursor_valid(pCursor); nSeen++) {
        char aData[128];
        kelto_int64 nData = sizeof(aData);
        ASSERT_EQ(kelto_kv_cursor_data(pCursor, aData, &nData), KELTO_OK);
        EXPECT_EQ(std::string(aData, size_t(nData)).rfind("value", 0), 0u)
            << "the walk saw a commit made after it began";
        if (nSeen == 5) {
            for (int i = 0; i < nRecord; i++)
                ASSERT_EQ(w.Store("k" + std::to_string(i), "changed"), KELTO_OK) << w.Log();
            ASSERT_EQ(w.Store("extra", "added"), KELTO_OK);
            ASSERT_EQ(kelto_commit(w.pDb), KELTO_OK) << "the walk does not hold the commit back";
            ASSERT_EQ(kelto_checkpoint(w.pDb), KELTO_OK) << w.Log();
            bChanged = true;
        }
        const int rc = kelto_kv_cursor_next(pCursor);
        ASSERT_TRUE(rc == KELTO_OK || rc == KELTO_DONE) << rc << " " << r.Log();
    }
    EXPECT_TRUE(bChanged);
    EXPECT_EQ(nSeen, nRecord);
    ASSERT_EQ(kelto_kv_cursor_close(pCursor), KELTO_OK);
    EXPECT_EQ(Fetched(r, "k7"), "changed") << "the next call sees the commit";
    EXPECT_EQ(Fetched(r, "extra"), "added");
}

TEST_P(WalTest, AWriterWhoseSnapshotIsOldStartsOnTheNewestCommit) {
    TestDb a(zDb);
    ASSERT_NO_FATAL_FAILURE(MakeBase(a, TestRecords("n", 3)));
    TestDb b(zDb);
    EXPECT_EQ(Fetched(b, "n0"), "value0");
    ASSERT_EQ(kelto_exec(a.pDb, "INCR counter", -1), KELTO_OK);
    ASSERT_EQ(kelto_commit(a.pDb), KELTO_OK);
    ASSERT_EQ(kelto_exec(b.pDb, "INCR counter", -1), KELTO_OK) << b.Log();
    ASSERT_EQ(kelto_commit(b.pDb), KELTO_OK) << b.Log();
    EXPECT_EQ(Fetched(a, "counter"), "2");
}

TEST_P(WalTest, AskingForRollbackModeCheckpointsAndRemovesTheLog) {
    const TestState sBase = TestRecords("k", 30, "wal");
    {
        TestDb db(zDb);
        ASSERT_NO_FATAL_FAILURE(MakeBase(db, sBase));
        ASSERT_EQ(db.Store("k5", "late"), KELTO_OK);
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        // A crash would leave the log; this copy plays that part.
        const std::string zKeep = ReadFileBytes(LogOf(zDb));
        ASSERT_EQ(db.Close(), KELTO_OK);
        WriteFileBytes(LogOf(zDb), zKeep);
    }
    TestState sAfter = sBase;
    sAfter["k5"] = "late";
    TestDb db(zDb);
    ASSERT_EQ(OpenMode(db, KELTO_JOURNAL_ROLLBACK), KELTO_OK);
    TestState s;
    ASSERT_EQ(db.Read(KeysOf(sAfter), &s), KELTO_OK) << db.Log();
    EXPECT_EQ(s, sAfter);
    EXPECT_EQ(Mode(db), KELTO_JOURNAL_ROLLBACK);
    EXPECT_FALSE(FileExists(LogOf(zDb)));
    EXPECT_EQ(ReadFileBytes(zDb)[499], 0);
    ASSERT_EQ(db.Store("k6", "rollback again"), KELTO_OK);
    ASSERT_EQ(db.Close(), KELTO_OK);
    EXPECT_FALSE(FileExists(LogOf(zDb)));
    TestDb again(zDb);
    EXPECT_EQ(Fetched(again, "k6"), "rollback again");
    EXPECT_EQ(Mode(again), KELTO_JOURNAL_ROLLBACK);
}

TEST_P(WalTest, RollbackModeWaitsForTheOtherUsersOfTheFile) {
    TestDb db(zDb);
    ASSERT_NO_FATAL_FAILURE(MakeBase(db, TestRecords("k", 5)));
    TestDb asking(zDb);
    ASSERT_EQ(OpenMode(asking, KELTO_JOURNAL_ROLLBACK), KELTO_OK);
    std::string z;
    EXPECT_EQ(asking.Fetch("k1", &z), KELTO_BUSY) << "another handle uses the file";
    EXPECT_NE(asking.Log().find("journal mode cannot change"), std::string::npos) << asking.Log();
    EXPECT_EQ(Fetched(db, "k1"), "value1") << "the file stays as it was";
    EXPECT_EQ(Mode(db), KELTO_JOURNAL_WAL);
    ASSERT_EQ(db.Close(), KELTO_OK);
    // The wish stays until it can be granted.
    EXPECT_EQ(Fetched(asking, "k1"), "value1");
    EXPECT_EQ(Mode(asking), KELTO_JOURNAL_ROLLBACK);
    EXPECT_EQ(ReadFileBytes(zDb)[499], 0);
}

TEST_P(WalTest, ARollbackModeFileTakesTheLogOnRequest) {
    const TestState sBase = TestRecords("k", 15, "plain");
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store(sBase), KELTO_OK);
        ASSERT_EQ(db.Close(), KELTO_OK);
    }
    EXPECT_EQ(ReadFileBytes(zDb)[499], 0) << "rollback mode leaves the byte as it always was";
    TestDb db(zDb);
    ASSERT_EQ(OpenMode(db, KELTO_JOURNAL_WAL), KELTO_OK);
    EXPECT_EQ(Fetched(db, "k3"), "plain3");
    EXPECT_EQ(Mode(db), KELTO_JOURNAL_WAL);
    EXPECT_EQ(kelto_config(db.pDb, KELTO_CFG_JOURNAL_MODE, KELTO_JOURNAL_ROLLBACK), KELTO_LOCKED)
        << "the mode is chosen before the first access";
    EXPECT_EQ(kelto_config(db.pDb, KELTO_CFG_JOURNAL_MODE, 7), KELTO_INVALID);
    const std::string zFile = ReadFileBytes(zDb);
    ASSERT_EQ(db.Store("k3", "logged"), KELTO_OK);
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
    EXPECT_EQ(ReadFileBytes(zDb), zFile);
    TestDb other(zDb);
    EXPECT_EQ(Fetched(other, "k3"), "logged");
}

// The file methods of the Unix layer as an OS layer of version 2 would have them.
kelto_io_methods gOldMethods;
kelto_vfs gOldVfs;
int OldOpen(kelto_vfs *pVfs, const char *zPath, kelto_file *pFile, unsigned int iFlags) {
    const int rc = keltoDefaultVfs()->xOpen(pVfs, zPath, pFile, iFlags);
    if (rc == KELTO_OK) {
        gOldMethods = *pFile->pMethods;
        gOldMethods.iVersion = 2;
        gOldMethods.xLockRange = nullptr;
        pFile->pMethods = &gOldMethods;
    }
    return rc;
}

TEST_P(WalTest, AnOsLayerWithoutRangeLocksIsRefused) {
    {
        TestDb db(zDb);
        ASSERT_EQ(OpenMode(db, KELTO_JOURNAL_WAL), KELTO_OK);
        ASSERT_EQ(db.Store("k", "v"), KELTO_OK);
        ASSERT_EQ(db.Close(), KELTO_OK);
    }
    kelto_lib_shutdown();
    gOldVfs = *keltoDefaultVfs();
    gOldVfs.xOpen = OldOpen;
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_VFS, &gOldVfs), KELTO_OK);
    ASSERT_EQ(kelto_lib_init(), KELTO_OK);
    TestDb db(zDb);
    std::string z;
    EXPECT_EQ(db.Fetch("k", &z), KELTO_NOTIMPLEMENTED);
    EXPECT_NE(db.Log().find("version 3"), std::string::npos) << db.Log();
    TestDb fresh(sDir.Path("fresh.db"));
    ASSERT_EQ(OpenMode(fresh, KELTO_JOURNAL_WAL), KELTO_OK);
    EXPECT_EQ(fresh.Store("k", "v"), KELTO_NOTIMPLEMENTED);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, WalTest, ::testing::Values(512, 4096, 65536));
INSTANTIATE_TEST_SUITE_P(PageSizes, WalCheckpointTest, ::testing::Values(512, 4096, 65536));

} // namespace
