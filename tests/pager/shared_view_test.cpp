// One file shared by several handles: a reader sees other handles' commits at its next call and
// keeps its cache while nothing changed, lock requests wait under the busy settings, a writer
// committing again and again lets a waiting one take its turn, a hot journal found by two
// handles or removed between the check and the playback is handled once, and a playback in
// progress never passes for a live writer.
#include "core/handle.h"
#include "os/vfs.h"
#include "tests/support/db_fixture.h"
#include "tests/support/file_format.h"
#include "tests/support/test_db.h"
#include "pager/pager_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

// The database file of an open handle, with its methods replaced by a copy that counts reads
// and runs gBeforeReservedCheck when the pager asks whether a writer holds the reserved lock
// (between finding a journal and taking it for hot).
int gnReads = 0;
std::function<void()> gBeforeReservedCheck;
const kelto_io_methods *gpReal = nullptr;
kelto_io_methods gHooked;

int CountingRead(kelto_file *p, void *pBuf, kelto_int64 nAmt, kelto_int64 iOfst) {
    gnReads++;
    return gpReal->xRead(p, pBuf, nAmt, iOfst);
}

int HookedCheckReserved(kelto_file *p, int *pResOut) {
    if (std::function<void()> xHook = std::move(gBeforeReservedCheck)) {
        gBeforeReservedCheck = nullptr;
        xHook();
    }
    return gpReal->xCheckReservedLock(p, pResOut);
}

void HookDatabaseFile(kelto *pDb) {
    kelto_file *pFd = pDb->pPager->pFd;
    ASSERT_NE(pFd, nullptr);
    gpReal = pFd->pMethods;
    gHooked = *gpReal;
    gHooked.xRead = CountingRead;
    gHooked.xCheckReservedLock = HookedCheckReserved;
    pFd->pMethods = &gHooked;
}

std::string Fetched(TestDb &db, const std::string &zKey) {
    std::string z;
    const int rc = db.Fetch(zKey, &z);
    return rc == KELTO_OK ? z : "rc " + std::to_string(rc) + ": " + db.Log();
}

class SharedViewTest : public TestDbFixture<> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TestDbFixture::SetUp());
        TestDb a(zDb);
        ASSERT_EQ(a.Store(TestRecords("k", 50)), KELTO_OK) << a.Log();
        ASSERT_EQ(a.Close(), KELTO_OK);
    }
    void TearDown() override {
        gBeforeReservedCheck = nullptr;
        TestDbFixture::TearDown();
    }

    // A hot journal beside the database: a live writer's journal (it restores the pages the
    // file still holds), kept after that writer rolled back; and the header page as that writer
    // would have left it had it died after its first page write: with the next change counter.
    void PlantHotJournal() {
        std::string zJournal;
        {
            TestDb w(zDb);
            ASSERT_EQ(w.Store("k1", "never committed"), KELTO_OK) << w.Log();
            zJournal = ReadFileBytes(JournalOf(zDb));
            ASSERT_FALSE(zJournal.empty());
            ASSERT_EQ(kelto_rollback(w.pDb), KELTO_OK);
        }
        WriteFileBytes(JournalOf(zDb), zJournal);
        std::string zFile = ReadFileBytes(zDb);
        ASSERT_EQ(zFile.substr(500, 4), "kctr");
        PutBE(zFile, 504, 8, GetBE(zFile, 504, 8) + 1);
        WriteFileBytes(zDb, zFile);
    }
};

TEST_F(SharedViewTest, ReaderSeesCommitsAtItsNextCallAndKeepsItsCacheOtherwise) {
    // The built-in engine, whose resident buckets are what a kept view saves.
    ASSERT_NO_FATAL_FAILURE(Restart(4096, TestHashEngine::Builtin));
    std::remove(zDb.c_str());
    {
        TestDb a(zDb);
        ASSERT_EQ(a.Store(TestRecords("k", 50)), KELTO_OK) << a.Log();
    }
    TestDb r(zDb);
    TestDb w(zDb);
    ASSERT_EQ(Fetched(r, "k5"), "value5");
    HookDatabaseFile(r.pDb);
    gnReads = 0;
    ASSERT_EQ(Fetched(r, "k5"), "value5");
    EXPECT_EQ(gnReads, 1) << "only the header is read again while nothing changed";
    EXPECT_EQ(r.pDb->pPager->eLock, KELTO_LOCK_NONE) << "no lock is kept between calls";

    // The reader holds no lock between its calls: the commit goes through at once.
    ASSERT_EQ(w.Store("k5", "changed"), KELTO_OK) << w.Log();
    ASSERT_EQ(kelto_commit(w.pDb), KELTO_OK) << w.Log();
    gnReads = 0;
    EXPECT_EQ(Fetched(r, "k5"), "changed");
    EXPECT_GT(gnReads, 1) << "the changed pages are read again";
}

// A file whose header carries no change counter (as one written without it) is taken as
// changed at every re-lock.
TEST_F(SharedViewTest, HeaderWithoutCounterIsReadAgainAtEveryCall) {
    TestDb r(zDb);
    ASSERT_EQ(Fetched(r, "k7"), "value7");
    {
        TestDb w(zDb);
        ASSERT_EQ(w.Store("k7", "changed"), KELTO_OK) << w.Log();
        ASSERT_EQ(w.Close(), KELTO_OK);
    }
    std::string zFile = ReadFileBytes(zDb);
    ASSERT_EQ(zFile.substr(500, 4), "kctr");
    zFile.replace(500, 12, std::string(12, '\0'));
    WriteFileBytes(zDb, zFile);
    EXPECT_EQ(Fetched(r, "k7"), "changed");
    // Twice over: the same counter (none) does not vouch for the cache either.
    {
        TestDb w(zDb);
        ASSERT_EQ(w.Store("k7", "again"), KELTO_OK) << w.Log();
        ASSERT_EQ(w.Close(), KELTO_OK);
    }
    zFile = ReadFileBytes(zDb);
    zFile.replace(500, 12, std::string(12, '\0'));
    WriteFileBytes(zDb, zFile);
    EXPECT_EQ(Fetched(r, "k7"), "again");
}

// The busy handler is asked before every new attempt, with the attempts so far; 0 gives up.
int CountingBusy(void *pArg, int nAttempt) {
    auto *pSeen = static_cast<std::vector<int> *>(pArg);
    pSeen->push_back(nAttempt);
    return nAttempt < 3;
}

TEST_F(SharedViewTest, CommitWaitsForAReaderAsTheBusySettingsAllow) {
    TestDb r(zDb);
    TestDb w(zDb);
    ASSERT_EQ(kelto_begin_read(r.pDb), KELTO_OK);
    ASSERT_EQ(Fetched(r, "k1"), "value1");
    ASSERT_EQ(w.Store("k1", "changed"), KELTO_OK) << w.Log();

    std::vector<int> aSeen;
    ASSERT_EQ(kelto_config(w.pDb, KELTO_CFG_BUSY_HANDLER, CountingBusy, &aSeen), KELTO_OK);
    EXPECT_EQ(kelto_commit(w.pDb), KELTO_BUSY);
    EXPECT_EQ(aSeen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Fetched(r, "k1"), "value1") << "the read transaction keeps its view";

    // With a timeout the commit waits until the reader ends its transaction.
    ASSERT_EQ(kelto_config(w.pDb, KELTO_CFG_BUSY_TIMEOUT, 20000), KELTO_OK);
    std::thread sReader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(kelto_commit(r.pDb), KELTO_OK);
    });
    EXPECT_EQ(kelto_commit(w.pDb), KELTO_OK) << w.Log();
    sReader.join();
    EXPECT_EQ(Fetched(r, "k1"), "changed");
}

// A writer waits for another writer to commit. At kelto_begin nothing read earlier is in use, so
// the other commit is taken in; a change that read the file before waiting is refused instead,
// since what it read is out of date.
TEST_F(SharedViewTest, WriterWaitsForAnotherWriter) {
    for (bool bBegin : {true, false}) {
        SCOPED_TRACE(bBegin ? "kelto_begin" : "a change without kelto_begin");
        TestDb a(zDb);
        TestDb b(zDb);
        ASSERT_EQ(kelto_config(b.pDb, KELTO_CFG_BUSY_TIMEOUT, 20000), KELTO_OK);
        ASSERT_EQ(a.Store("k2", bBegin ? "first" : "second"), KELTO_OK) << a.Log();
        std::thread sOther([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(kelto_commit(a.pDb), KELTO_OK) << a.Log();
        });
        if (bBegin) {
            EXPECT_EQ(kelto_begin(b.pDb), KELTO_OK) << b.Log();
            sOther.join();
            EXPECT_EQ(Fetched(b, "k2"), "first");
            ASSERT_EQ(b.Store("k3", "by b"), KELTO_OK) << b.Log();
            EXPECT_EQ(kelto_commit(b.pDb), KELTO_OK) << b.Log();
        } else {
            EXPECT_EQ(b.Store("k3", "by b"), KELTO_BUSY);
            sOther.join();
            EXPECT_NE(b.Log().find("The database was changed by another process or thread"),
                      std::string::npos)
                << b.Log();
            // The next call sees the other commit and goes on.
            EXPECT_EQ(Fetched(b, "k2"), "second");
            ASSERT_EQ(b.Store("k3", "by b again"), KELTO_OK) << b.Log();
            EXPECT_EQ(kelto_commit(b.pDb), KELTO_OK) << b.Log();
        }
    }
    TestDb c(zDb);
    EXPECT_EQ(Fetched(c, "k2"), "second");
    EXPECT_EQ(Fetched(c, "k3"), "by b again");
}

// A writer that commits again and again, each transaction begun right after the last commit,
// lets a writer that waits in: the waiting one marks its file, the committing one steps aside
// for a moment at the end of a commit that finds the mark.
TEST_F(SharedViewTest, WriterCommittingAgainAndAgainLetsAWaitingWriterIn) {
    TestDb a(zDb);
    TestDb b(zDb);
    for (TestDb *p : {&a, &b})
        ASSERT_EQ(kelto_config(p->pDb, KELTO_CFG_BUSY_TIMEOUT, 3000), KELTO_OK);
    std::atomic<bool> bDone{false};
    std::thread sBusy([&] {
        for (int i = 0; !bDone && i < 100000; i++) {
            ASSERT_EQ(kelto_begin(a.pDb), KELTO_OK) << a.Log();
            ASSERT_EQ(a.Store("k1", "a" + std::to_string(i)), KELTO_OK) << a.Log();
            ASSERT_EQ(kelto_commit(a.pDb), KELTO_OK) << a.Log();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(kelto_begin(b.pDb), KELTO_OK) << b.Log();
    EXPECT_EQ(b.Store("k2", "by b"), KELTO_OK) << b.Log();
    EXPECT_EQ(kelto_commit(b.pDb), KELTO_OK) << b.Log();
    bDone = true;
    sBusy.join();
    EXPECT_EQ(Fetched(a, "k2"), "by b");
}

// The marks of the OS layer: a file marked waiting is seen by the others, and a mark is only a
// hint that keeps nobody from any lock.
TEST_F(SharedViewTest, WaitingMarksAreSeenByOtherFiles) {
    kelto_vfs *pVfs = keltoDefaultVfs();
    std::vector<std::vector<char>> aBlock(2, std::vector<char>(size_t(pVfs->szOsFile) + 8));
    kelto_file *ap[2];
    for (int i = 0; i < 2; i++) {
        ap[i] = reinterpret_cast<kelto_file *>(aBlock[size_t(i)].data());
        ASSERT_EQ(pVfs->xOpen(pVfs, zDb.c_str(), ap[i], KELTO_OPEN_READWRITE), KELTO_OK);
    }
    const kelto_io_methods *m = ap[0]->pMethods;
    ASSERT_GE(m->iVersion, 2);
    int bOthers = -1;
    ASSERT_EQ(m->xOthersWaiting(ap[0], &bOthers), KELTO_OK);
    EXPECT_EQ(bOthers, 0);
    ASSERT_EQ(m->xMarkWaiting(ap[1], 1), KELTO_OK);
    ASSERT_EQ(m->xOthersWaiting(ap[0], &bOthers), KELTO_OK);
    EXPECT_EQ(bOthers, 1);
    EXPECT_EQ(m->xLock(ap[0], KELTO_LOCK_EXCLUSIVE), KELTO_OK);
    std::string zData;
    {
        TestDb r(zDb);
        EXPECT_EQ(r.Fetch("k1", &zData), KELTO_BUSY) << "the exclusive lock is held";
    }
    EXPECT_EQ(m->xUnlock(ap[0], KELTO_LOCK_NONE), KELTO_OK);
    ASSERT_EQ(m->xMarkWaiting(ap[1], 0), KELTO_OK);
    ASSERT_EQ(m->xOthersWaiting(ap[0], &bOthers), KELTO_OK);
    EXPECT_EQ(bOthers, 0);
    for (kelto_file *p : ap)
        (void)p->pMethods->xClose(p);
}

// Another handle plays the hot journal back (and removes it) between this handle's finding it
// and its playback: not an error, nothing played twice.
TEST_F(SharedViewTest, HotJournalRemovedBetweenTheCheckAndThePlayback) {
    TestDb r(zDb);
    ASSERT_EQ(Fetched(r, "k1"), "value1");
    HookDatabaseFile(r.pDb);
    ASSERT_NO_FATAL_FAILURE(PlantHotJournal());
    gBeforeReservedCheck = [&] { std::remove(JournalOf(zDb).c_str()); };
    EXPECT_EQ(Fetched(r, "k1"), "value1");
    EXPECT_EQ(r.Log(), "");
}

TEST_F(SharedViewTest, TwoHandlesFindingOneHotJournalPlayItBackOnce) {
    TestDb r(zDb);
    TestDb s(zDb);
    for (TestDb *p : {&r, &s}) {
        ASSERT_EQ(kelto_config(p->pDb, KELTO_CFG_BUSY_TIMEOUT, 20000), KELTO_OK);
        ASSERT_EQ(Fetched(*p, "k1"), "value1");
    }
    HookDatabaseFile(r.pDb);
    ASSERT_NO_FATAL_FAILURE(PlantHotJournal());
    // While r decides whether the journal is hot, s finds it too: one of them gets the
    // exclusive lock first and plays it back, the other finds it gone.
    std::string zOther;
    std::thread sOther;
    gBeforeReservedCheck = [&] {
        sOther = std::thread([&] { zOther = Fetched(s, "k1"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    EXPECT_EQ(Fetched(r, "k1"), "value1");
    sOther.join();
    EXPECT_EQ(zOther, "value1");
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    EXPECT_EQ(r.Log(), "");
    EXPECT_EQ(s.Log(), "");
}

// Whoever plays a hot journal back climbs from shared to exclusive without the reserved byte:
// should readers keep it waiting at pending, a newcomer must not take the journal for a live
// writer's (and read the dead writer's pages as if they were committed).
TEST_F(SharedViewTest, PlaybackWaitingForReadersIsNoLiveWriter) {
    kelto_vfs *pVfs = keltoDefaultVfs();
    std::vector<std::vector<char>> aBlock(3, std::vector<char>(size_t(pVfs->szOsFile) + 8));
    kelto_file *ap[3];
    for (int i = 0; i < 3; i++) {
        ap[i] = reinterpret_cast<kelto_file *>(aBlock[size_t(i)].data());
        ASSERT_EQ(pVfs->xOpen(pVfs, zDb.c_str(), ap[i], KELTO_OPEN_READWRITE), KELTO_OK);
    }
    ASSERT_EQ(ap[0]->pMethods->xLock(ap[0], KELTO_LOCK_SHARED), KELTO_OK); // a reader
    ASSERT_EQ(ap[1]->pMethods->xLock(ap[1], KELTO_LOCK_SHARED), KELTO_OK); // the playback
    EXPECT_EQ(ap[1]->pMethods->xLock(ap[1], KELTO_LOCK_EXCLUSIVE), KELTO_BUSY);
    int bReserved = -1;
    ASSERT_EQ(ap[2]->pMethods->xCheckReservedLock(ap[2], &bReserved), KELTO_OK);
    EXPECT_EQ(bReserved, 0);
    // A writer does hold it, from reserved to exclusive.
    ASSERT_EQ(ap[1]->pMethods->xUnlock(ap[1], KELTO_LOCK_SHARED), KELTO_OK);
    ASSERT_EQ(ap[1]->pMethods->xLock(ap[1], KELTO_LOCK_RESERVED), KELTO_OK);
    ASSERT_EQ(ap[2]->pMethods->xCheckReservedLock(ap[2], &bReserved), KELTO_OK);
    EXPECT_EQ(bReserved, 1);
    for (kelto_file *p : ap) {
        (void)p->pMethods->xUnlock(p, KELTO_LOCK_NONE);
        (void)p->pMethods->xClose(p);
    }
}

} // namespace
