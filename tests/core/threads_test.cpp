// Handles shared by threads: calls on one handle take turns and end as one thread's calls would,
// handles of one file database count every committed increment, handles open and close while
// others work, calls nest on their own handle, and the single-thread mode takes no locks.
#include "core/command.h"
#include "tests/support/lib_fixture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 150;

// Results of the commands the calling thread runs, in order, when it has set a list.
thread_local std::vector<std::string> *pThreadResults = nullptr;

int RecordResult(kelto_value *pVal, void *) {
    if (pThreadResults) {
        int n = 0;
        const char *z = kelto_value_to_string(pVal, &n);
        pThreadResults->emplace_back(z, size_t(n));
    }
    return KELTO_OK;
}

int AppendBytes(const void *pData, unsigned int nLen, void *pUser) {
    static_cast<std::string *>(pUser)->append(static_cast<const char *>(pData), nLen);
    return KELTO_OK;
}

int Exec(kelto *pDb, const std::string &zText) {
    return kelto_exec(pDb, zText.data(), int(zText.size()));
}

kelto *Open(const std::string &zPath) {
    kelto *pDb = nullptr;
    EXPECT_EQ(kelto_open(&pDb, zPath.c_str()), KELTO_OK) << zPath;
    if (pDb) {
        EXPECT_EQ(kelto_config(pDb, KELTO_CFG_RESULT_CONSUMER, RecordResult, nullptr), KELTO_OK);
    }
    return pDb;
}

// Every record of the database, key to data, read through a record cursor.
std::map<std::string, std::string> Snapshot(kelto *pDb) {
    std::map<std::string, std::string> aRecord;
    kelto_record_cursor *c = nullptr;
    EXPECT_EQ(kelto_kv_cursor_open(pDb, &c), KELTO_OK);
    for (int rc = kelto_kv_cursor_first(c); rc == KELTO_OK; rc = kelto_kv_cursor_next(c)) {
        std::string zKey, zData;
        EXPECT_EQ(kelto_kv_cursor_key_callback(c, AppendBytes, &zKey), KELTO_OK);
        EXPECT_EQ(kelto_kv_cursor_data_callback(c, AppendBytes, &zData), KELTO_OK);
        aRecord[zKey] = zData;
    }
    EXPECT_EQ(kelto_kv_cursor_close(c), KELTO_OK);
    return aRecord;
}

// One thread's share of the work on a handle: INCR of a key of its own and of the shared counter
// through command text, and raw records stored, read back and appended to. The results of the
// commands go to *pResults.
void RunShare(kelto *pDb, int iThread, std::vector<std::string> *pResults) {
    pThreadResults = pResults;
    const std::string zOwn = "INCR own:" + std::to_string(iThread);
    const std::string zLog = "log:" + std::to_string(iThread);
    for (int i = 0; i < kRounds; i++) {
        EXPECT_EQ(Exec(pDb, zOwn), KELTO_OK);
        EXPECT_EQ(Exec(pDb, "INCR shared"), KELTO_OK);
        const std::string zKey = "raw:" + std::to_string(iThread) + ":" + std::to_string(i);
        const std::string zData = "data of " + zKey;
        EXPECT_EQ(kelto_kv_store(pDb, zKey.data(), int(zKey.size()), zData.data(),
                                 kelto_int64(zData.size())),
                  KELTO_OK);
        char aBuf[64];
        kelto_int64 nBuf = sizeof(aBuf);
        ASSERT_EQ(kelto_kv_fetch(pDb, zKey.data(), int(zKey.size()), aBuf, &nBuf), KELTO_OK);
        EXPECT_EQ(std::string(aBuf, size_t(nBuf)), zData);
        const std::string zStep = std::to_string(i) + ",";
        EXPECT_EQ(kelto_kv_append(pDb, zLog.data(), int(zLog.size()), zStep.data(),
                                  kelto_int64(zStep.size())),
                  KELTO_OK);
    }
    pThreadResults = nullptr;
}

class ThreadsTest : public FreshLibraryTest {
  protected:
    TempDir sDir;
};

class SharedHandleTest : public ThreadsTest, public ::testing::WithParamInterface<bool> {
  protected:
    std::string PathOf(const std::string &zName) {
        return GetParam() ? sDir.Path(zName + ".db") : ":mem:";
    }
};

TEST_P(SharedHandleTest, ThreadsSharingAHandleEndAsOneThreadWould) {
    kelto *pShared = Open(PathOf("shared"));
    ASSERT_NE(pShared, nullptr);
    std::vector<std::vector<std::string>> aResults(kThreads);
    std::vector<std::thread> aThread;
    for (int t = 0; t < kThreads; t++)
        aThread.emplace_back(RunShare, pShared, t, &aResults[t]);
    for (auto &th : aThread)
        th.join();

    // The same work, one share after the other, on a handle of its own.
    kelto *pAlone = Open(PathOf("alone"));
    ASSERT_NE(pAlone, nullptr);
    std::vector<std::string> aIgnored;
    for (int t = 0; t < kThreads; t++)
        RunShare(pAlone, t, &aIgnored);
    const auto aExpected = Snapshot(pAlone);
    EXPECT_EQ(aExpected.at("shared"), std::to_string(kThreads * kRounds));
    EXPECT_EQ(Snapshot(pShared), aExpected);

    // Each INCR read what the one before it wrote: a thread's own counter counted 1, 2, ... and
    // the shared counter handed every value to exactly one thread.
    std::vector<long> aShared;
    for (int t = 0; t < kThreads; t++) {
        ASSERT_EQ(aResults[t].size(), size_t(2 * kRounds));
        for (int i = 0; i < kRounds; i++) {
            EXPECT_EQ(aResults[t][2 * i], std::to_string(i + 1)) << "thread " << t;
            aShared.push_back(std::stol(aResults[t][2 * i + 1]));
        }
    }
    std::sort(aShared.begin(), aShared.end());
    for (size_t i = 0; i < aShared.size(); i++)
        ASSERT_EQ(aShared[i], long(i + 1));
    EXPECT_EQ(kelto_close(pAlone), KELTO_OK);
    EXPECT_EQ(kelto_close(pShared), KELTO_OK);
}

INSTANTIATE_TEST_SUITE_P(Databases, SharedHandleTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "File" : "Memory"; });

// One transaction that increments the counter; KELTO_OK once it is committed. A failure rolls the
// transaction back, so that a retry starts afresh.
int IncrementOnce(kelto *pDb) {
    int rc = kelto_begin(pDb);
    if (rc == KELTO_OK)
        rc = Exec(pDb, "INCR counter");
    if (rc == KELTO_OK)
        rc = kelto_commit(pDb);
    if (rc != KELTO_OK)
        (void)kelto_rollback(pDb);
    return rc;
}

TEST_F(ThreadsTest, HandlesOfOneFileCountEveryCommittedIncrement) {
    constexpr int kIncrements = 25;
    const std::string zPath = sDir.Path("count.db");
    std::vector<std::vector<std::string>> aCommitted(kThreads);
    auto xWorker = [&](int t) {
        kelto *pDb = Open(zPath);
        ASSERT_NE(pDb, nullptr);
        (void)kelto_config(pDb, KELTO_CFG_BUSY_TIMEOUT, 10000);
        std::vector<std::string> aSeen;
        pThreadResults = &aSeen;
        for (int i = 0; i < kIncrements; i++) {
            int rc;
            while ((rc = IncrementOnce(pDb)) == KELTO_BUSY) {
                aSeen.clear();
                std::this_thread::yield();
            }
            ASSERT_EQ(rc, KELTO_OK);
            ASSERT_EQ(aSeen.size(), 1u);
            aCommitted[t].push_back(aSeen[0]);
            aSeen.clear();
        }
        pThreadResults = nullptr;
        EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    };
    std::vector<std::thread> aThread;
    for (int t = 0; t < kThreads; t++)
        aThread.emplace_back(xWorker, t);
    for (auto &th : aThread)
        th.join();

    kelto *pDb = Open(zPath);
    ASSERT_NE(pDb, nullptr);
    ASSERT_EQ(Exec(pDb, "GET counter"), KELTO_OK);
    EXPECT_EQ(ResultText(pDb), std::to_string(kThreads * kIncrements));
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    // Every committed transaction read the count the one before it committed.
    std::vector<long> aValue;
    for (const auto &aList : aCommitted)
        for (const auto &z : aList)
            aValue.push_back(std::stol(z));
    std::sort(aValue.begin(), aValue.end());
    for (size_t i = 0; i < aValue.size(); i++)
        ASSERT_EQ(aValue[i], long(i + 1));
}

TEST_F(ThreadsTest, HandlesOpenAndCloseWhileOtherThreadsRunCommands) {
    constexpr int kOpens = 40;
    kelto *pShared = Open(":mem:");
    kelto *pFile = Open(sDir.Path("worker.db"));
    ASSERT_NE(pShared, nullptr);
    ASSERT_NE(pFile, nullptr);
    std::atomic<bool> bDone{false};
    // Workers count their own INCRs until the openers are done.
    auto xWorker = [&](kelto *pDb, int w, long *pnDone) {
        const std::string zIncr = "INCR worker:" + std::to_string(w);
        while (!bDone.load()) {
            ASSERT_EQ(Exec(pDb, zIncr), KELTO_OK);
            ++*pnDone;
        }
    };
    // Openers open a handle (in memory, or a file of their own), use it and close it again.
    auto xOpener = [&](bool bFile, int o) {
        const std::string zPath = bFile ? sDir.Path("opener" + std::to_string(o) + ".db") : ":mem:";
        std::vector<std::string> aSeen;
        pThreadResults = &aSeen;
        for (int r = 0; r < kOpens; r++) {
            kelto *pDb = Open(zPath);
            ASSERT_NE(pDb, nullptr);
            ASSERT_EQ(Exec(pDb, "INCR opened; SET last " + std::to_string(r) + "; GET last"),
                      KELTO_OK);
            ASSERT_EQ(aSeen.size(), 3u);
            EXPECT_EQ(aSeen[0], bFile ? std::to_string(r + 1) : "1");
            EXPECT_EQ(aSeen[2], std::to_string(r));
            aSeen.clear();
            ASSERT_EQ(kelto_close(pDb), KELTO_OK);
        }
        pThreadResults = nullptr;
    };
    long aDone[3] = {0, 0, 0};
    std::vector<std::thread> aWorker;
    aWorker.emplace_back(xWorker, pShared, 0, &aDone[0]);
    aWorker.emplace_back(xWorker, pShared, 1, &aDone[1]);
    aWorker.emplace_back(xWorker, pFile, 2, &aDone[2]);
    std::vector<std::thread> aOpener;
    for (int o = 0; o < 4; o++)
        aOpener.emplace_back(xOpener, o % 2 == 1, o);
    for (auto &th : aOpener)
        th.join();
    bDone = true;
    for (auto &th : aWorker)
        th.join();

    EXPECT_EQ(sKeltoMPGlobal.nDb, 2) << "every handle an opener closed left the list";
    std::vector<std::string> aSeen;
    pThreadResults = &aSeen;
    for (int w = 0; w < 3; w++) {
        ASSERT_EQ(Exec(w < 2 ? pShared : pFile, "GET worker:" + std::to_string(w)), KELTO_OK);
        EXPECT_EQ(aSeen.back(), aDone[w] ? std::to_string(aDone[w]) : "") << "worker " << w;
    }
    pThreadResults = nullptr;
    EXPECT_EQ(kelto_close(pFile), KELTO_OK);
    EXPECT_EQ(kelto_close(pShared), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.nDb, 0);
    EXPECT_EQ(sKeltoMPGlobal.pDbFirst, nullptr);
}

// A host command that calls back into its own handle (its user data): it stores through its
// context, runs text on the handle and tries to close it, and answers with what the close said.
int NestedCommand(kelto_context *pCtx, int, kelto_value **) {
    kelto *pDb = static_cast<kelto *>(kelto_context_user_data(pCtx));
    if (kelto_context_kv_store(pCtx, "inner", -1, "stored", 6) != KELTO_OK)
        return KELTO_ABORT;
    if (kelto_exec(pDb, "INCR nested", -1) != KELTO_OK)
        return KELTO_ABORT;
    return kelto_result_int(pCtx, kelto_close(pDb));
}

// A result consumer that reads the result and the error log back through the handle.
int ReadBack(kelto_value *pVal, void *pUser) {
    kelto *pDb = static_cast<kelto *>(pUser);
    kelto_value *pResult = nullptr;
    const char *zLog = nullptr;
    int nLog = 0;
    if (kelto_exec_result(pDb, &pResult) != KELTO_OK || pResult != pVal ||
        kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, &nLog) != KELTO_OK)
        return KELTO_ABORT;
    return RecordResult(pVal, nullptr);
}

TEST_F(ThreadsTest, CallsNestOnTheirOwnHandleAndCloseFromInsideIsRefused) {
    kelto *pDb = nullptr;
    ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
    ASSERT_EQ(kelto_register_command(pDb, "NESTED", NestedCommand, pDb), KELTO_OK);
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_RESULT_CONSUMER, ReadBack, pDb), KELTO_OK);
    auto xCaller = [pDb](std::vector<std::string> *pSeen) {
        pThreadResults = pSeen;
        for (int i = 0; i < kRounds; i++)
            EXPECT_EQ(kelto_exec(pDb, "NESTED", -1), KELTO_OK);
        pThreadResults = nullptr;
    };
    std::vector<std::vector<std::string>> aSeen(kThreads);
    std::vector<std::thread> aThread;
    for (int t = 0; t < kThreads; t++)
        aThread.emplace_back(xCaller, &aSeen[t]);
    for (auto &th : aThread)
        th.join();
    for (const auto &aList : aSeen) {
        // The nested INCR's result, then the command's own: KELTO_LOCKED from the close.
        ASSERT_EQ(aList.size(), size_t(2 * kRounds));
        for (int i = 0; i < kRounds; i++)
            EXPECT_EQ(aList[2 * i + 1], std::to_string(KELTO_LOCKED));
    }
    std::vector<std::string> aLast;
    pThreadResults = &aLast;
    ASSERT_EQ(kelto_exec(pDb, "GET nested; GET inner", -1), KELTO_OK);
    pThreadResults = nullptr;
    EXPECT_EQ(aLast, (std::vector<std::string>{std::to_string(kThreads * kRounds), "stored"}));
    EXPECT_EQ(pDb->nCallDepth, 0u);
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
}

// A command on a file handle that reads through a nested call on its own handle and then has
// another handle of the file try to commit.
struct PeekState {
    kelto *pSelf;
    kelto *pOther;
    int rcInside; // what the other handle's commit said while the command ran
};

int ReadThenLetTheOtherCommit(kelto_context *pCtx, int, kelto_value **) {
    auto *p = static_cast<PeekState *>(kelto_context_user_data(pCtx));
    if (kelto_exec(p->pSelf, "GET k", -1) != KELTO_OK || Exec(p->pOther, "SET k other") != KELTO_OK)
        return KELTO_ABORT;
    p->rcInside = kelto_commit(p->pOther);
    return kelto_result_int(pCtx, p->rcInside);
}

TEST_F(ThreadsTest, OnlyTheOutermostCallLetsGoOfTheFile) {
    const std::string zPath = sDir.Path("peek.db");
    kelto *pSelf = Open(zPath);
    kelto *pOther = Open(zPath);
    ASSERT_NE(pSelf, nullptr);
    ASSERT_NE(pOther, nullptr);
    ASSERT_EQ(Exec(pSelf, "SET k self"), KELTO_OK);
    ASSERT_EQ(kelto_commit(pSelf), KELTO_OK);
    PeekState sState = {pSelf, pOther, KELTO_OK};
    ASSERT_EQ(kelto_register_command(pSelf, "PEEK", ReadThenLetTheOtherCommit, &sState), KELTO_OK);
    ASSERT_EQ(Exec(pSelf, "PEEK"), KELTO_OK);
    // The nested GET ended inside the command's call: the handle still read the file then.
    EXPECT_EQ(sState.rcInside, KELTO_BUSY);
    // The command's call has ended: the file is free for the other handle's commit.
    EXPECT_EQ(kelto_commit(pOther), KELTO_OK);
    ASSERT_EQ(Exec(pSelf, "GET k"), KELTO_OK);
    EXPECT_EQ(ResultText(pSelf), "other");
    EXPECT_EQ(kelto_close(pOther), KELTO_OK);
    EXPECT_EQ(kelto_close(pSelf), KELTO_OK);
}

// The verbs a host applies before initialisation, and whether the library then takes locks.
struct ModeCase {
    const char *zName;
    std::vector<int> aVerb;
    int bThreadSafe;
};

class ThreadModeTest : public ThreadsTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ThreadModeTest, ModeDecidesTheMutexesAndWorkRunsInEither) {
    const ModeCase &m = GetParam();
    EXPECT_EQ(kelto_lib_is_threadsafe(), 1) << "the default";
    for (int iVerb : m.aVerb)
        ASSERT_EQ(kelto_lib_config(iVerb), KELTO_OK) << iVerb;
    EXPECT_EQ(kelto_lib_is_threadsafe(), m.bThreadSafe);
    kelto *pMem = Open(":mem:");
    kelto *pFile = Open(sDir.Path("mode.db"));
    ASSERT_NE(pMem, nullptr);
    ASSERT_NE(pFile, nullptr);
    // After initialisation the mode stays as it is.
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_SINGLE_THREAD), KELTO_LOCKED);
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_MULTI_THREAD), KELTO_LOCKED);
    EXPECT_EQ(kelto_lib_is_threadsafe(), m.bThreadSafe);
    const bool bLocks = m.bThreadSafe != 0;
    EXPECT_EQ(keltoLibBackend()->pMutex != nullptr, bLocks);
    for (kelto *pDb : {pMem, pFile}) {
        EXPECT_EQ(pDb->pMutex != nullptr, bLocks);
        EXPECT_EQ(pDb->sMem.pMutex != nullptr, bLocks);
        std::vector<std::string> aSeen;
        RunShare(pDb, 0, &aSeen);
        EXPECT_EQ(aSeen.back(), std::to_string(kRounds));
        EXPECT_EQ(Snapshot(pDb).size(), size_t(kRounds + 3));
    }
    EXPECT_EQ(kelto_close(pFile), KELTO_OK);
    EXPECT_EQ(kelto_close(pMem), KELTO_OK);
    // A shutdown gives back every mutex; the next initialisation takes the mode then chosen.
    ASSERT_EQ(kelto_lib_shutdown(), KELTO_OK);
    EXPECT_EQ(keltoLibBackend()->pMutex, nullptr);
    EXPECT_EQ(keltoLibBackend()->pMutexMethods, nullptr);
    ASSERT_EQ(kelto_lib_config(bLocks ? KELTO_LIBCFG_SINGLE_THREAD : KELTO_LIBCFG_MULTI_THREAD),
              KELTO_OK);
    EXPECT_EQ(kelto_lib_is_threadsafe(), bLocks ? 0 : 1);
    ASSERT_EQ(kelto_lib_init(), KELTO_OK);
    EXPECT_EQ(keltoLibBackend()->pMutex != nullptr, !bLocks);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ThreadModeTest,
    ::testing::Values(
        ModeCase{"Default", {}, 1}, ModeCase{"SingleThread", {KELTO_LIBCFG_SINGLE_THREAD}, 0},
        ModeCase{"MultiAfterSingle", {KELTO_LIBCFG_SINGLE_THREAD, KELTO_LIBCFG_MULTI_THREAD}, 1},
        ModeCase{"ReservedVerbAfterSingle", {KELTO_LIBCFG_SINGLE_THREAD, 5}, 0},
        ModeCase{"ReservedVerbAlone", {5}, 1}),
    [](const auto &info) { return std::string(info.param.zName); });

} // namespace
