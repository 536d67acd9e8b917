// Recovery after a crash and playback of hot journals. A child process runs a transaction
// through the fault OS layer and dies at each of its writes, truncations and syncs in turn; the
// next open must find the database exactly as it was before the transaction (or after it, once
// the child completes), and no journal left. The transactions run on the test engine and on the
// built-in one, whose pages (buckets, their map, overflow chains, the free list) change in other
// ways. Journals crafted byte by byte (short, foreign, bad sizes, bad checksums, more records
// counted than present) are played back or discarded.
#include "tests/support/db_fixture.h"
#include "tests/support/file_format.h"
#include "tests/support/test_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace {

// ------------------------------------------------------------------ transactions

// A transaction and the states around it.
struct Transaction {
    std::string zName; // how a child process asks for it (see TransactionNamed)
    TestState sBefore;
    TestState sAfter;
    std::function<int(TestDb &)> xApply;
    // Changes made after storing sBefore when the database is created, that leave sBefore's
    // records (null: none).
    std::function<int(TestDb &)> xPrepare = nullptr;
};

Transaction SmallTransaction() {
    TestChange c;
    return Transaction{"small", c.sBefore, c.sAfter, [c](TestDb &db) { return c.Apply(db); }};
}

// n bytes in which every block of 8 is the letter c and the block's number in hexadecimal, so
// that a piece of a long record read from the wrong place shows.
std::string Pattern(char c, size_t n) {
    static constexpr char kDigit[] = "0123456789abcdef";
    std::string z;
    z.reserve(n + 8);
    for (size_t iBlock = 0; z.size() < n; iBlock++) {
        z += c;
        for (int k = 24; k >= 0; k -= 4)
            z += kDigit[(iBlock >> k) & 15];
    }
    z.resize(n);
    return z;
}

// Five records changed, 130 added, five more changed: the early write-out runs in the middle,
// and the test engine journals the last five pages after the record count was first written.
// The records added hold over half a page of 4096 bytes, so that either engine gives each a page
// of its own (the built-in one an overflow page).
Transaction ManyPagesTransaction() {
    const TestState sBulk = TestRecords("bulk", 130, Pattern('v', 2200));
    Transaction t;
    t.zName = "many pages";
    t.sBefore = TestRecords("base", 10);
    t.sAfter = sBulk;
    for (const auto &[zKey, zData] : t.sBefore)
        t.sAfter[zKey] = "changed " + zData;
    t.xApply = [sBulk](TestDb &db) {
        auto change = [&db](int iFirst, int iEnd) {
            for (int i = iFirst; i < iEnd; i++) {
                const std::string zKey = "base" + std::to_string(i);
                if (int rc = db.Store(zKey, "changed value" + std::to_string(i)); rc != KELTO_OK)
                    return rc;
            }
            return KELTO_OK;
        };
        int rc = change(0, 5);
        if (rc == KELTO_OK)
            rc = db.Store(sBulk);
        return rc == KELTO_OK ? change(5, 10) : rc;
    };
    return t;
}

// The first transaction of a database: the journal starts at size 0.
Transaction FirstTransaction() {
    const TestState sAfter = TestRecords("k", 3);
    return Transaction{"first", {}, sAfter, [sAfter](TestDb &db) { return db.Store(sAfter); }};
}

// Records of over half a page, which the built-in engine keeps in overflow chains, sized by the
// page size. The database starts with free pages (a chain deleted when it was created); a local
// record becomes a chain, a chain becomes a local record, a chain is freed and a longer one
// takes its pages and more, a chain of one page grows by appending, and a key longer than a
// page comes in. Beyond the test engine, which keeps a record within a page.
Transaction LargeRecordTransaction(int iPageSize) {
    const size_t n = size_t(iPageSize);
    const std::string zLongKey = Pattern('K', n + n / 4);
    Transaction t;
    t.zName = "large records";
    t.sBefore = TestRecords("k", 5);
    t.sBefore["big0"] = Pattern('a', n * 5 / 2);
    t.sBefore["big1"] = Pattern('b', n * 3 / 2);
    t.sBefore["big3"] = Pattern('d', n * 2 / 3);
    t.xPrepare = [n](TestDb &db) {
        const int rc = db.Store("gone", Pattern('g', 2 * n));
        return rc == KELTO_OK ? db.Delete("gone") : rc;
    };
    t.sAfter = t.sBefore;
    t.sAfter["k1"] = Pattern('e', 2 * n + 100);
    t.sAfter["big0"] = "short again";
    t.sAfter.erase("big1");
    t.sAfter["big2"] = Pattern('c', 3 * n + 7);
    const std::string zAppended = Pattern('f', n + 1);
    t.sAfter["big3"] += zAppended;
    t.sAfter[zLongKey] = "long key";
    t.xApply = [s = t.sAfter, zLongKey, zAppended](TestDb &db) {
        int rc = db.Store("k1", s.at("k1"));
        if (rc == KELTO_OK)
            rc = db.Store("big0", s.at("big0"));
        if (rc == KELTO_OK)
            rc = db.Delete("big1");
        if (rc == KELTO_OK)
            rc = db.Store("big2", s.at("big2"));
        if (rc == KELTO_OK)
            rc = db.Append("big3", zAppended);
        if (rc == KELTO_OK)
            rc = db.Store(zLongKey, s.at(zLongKey));
        return rc;
    };
    return t;
}

// One of the transactions above by name, for a database of that page size; one without a name
// when there is none.
Transaction TransactionNamed(const std::string &zName, int iPageSize) {
    for (const Transaction &t : {SmallTransaction(), ManyPagesTransaction(), FirstTransaction(),
                                 LargeRecordTransaction(iPageSize)}) {
        if (t.zName == zName)
            return t;
    }
    return Transaction{};
}

std::vector<std::string> TransactionKeys(const Transaction &t) {
    std::vector<std::string> zKeys = KeysOf(t.sBefore, t.sAfter);
    zKeys.push_back("probe");
    return zKeys;
}

// The library's page size for new databases that makes a database of iPageSize: the size
// itself when the library takes it (a power of two), else the default, and the database gets
// its size from a header written ahead (see PagerRecoveryTest::CreateDatabase).
int LibraryPageSize(int iPageSize) {
    return (iPageSize & (iPageSize - 1)) == 0 ? iPageSize : 4096;
}

// ------------------------------------------------------------------ the child's side

// Exit codes of a transaction child that was not killed.
constexpr int kChildDone = 0;
constexpr int kChildFailed = 2;

// A fault plan as a child's argument, and back.
std::string PlanArgument(const FaultPlan &sPlan) {
    return std::to_string(int(sPlan.eAction)) + " " + std::to_string(sPlan.iK) + " " +
           std::to_string(int(sPlan.eFile)) + " " + std::to_string(sPlan.mCalls);
}
FaultPlan PlanOfArgument(const std::string &z) {
    int aField[4] = {};
    std::istringstream sIn(z);
    for (int &i : aField)
        sIn >> i;
    FaultPlan sPlan;
    sPlan.eAction = FaultAction(aField[0]);
    sPlan.iK = aField[1];
    sPlan.eFile = FaultFile(aField[2]);
    sPlan.mCalls = FaultCalls(aField[3]);
    return sPlan;
}

// The engine as a child's argument, and back. A child started on Windows is a new process:
// it learns the engine from its arguments like everything else.
std::string EngineArgument(TestHashEngine eEngine) {
    return eEngine == TestHashEngine::Builtin ? "builtin" : "test";
}
TestHashEngine EngineOfArgument(const std::string &z) {
    return z == "builtin" ? TestHashEngine::Builtin : TestHashEngine::Test;
}

// What a transaction child does with the database: run the transaction and commit it, or read
// the transaction's records (so playing a hot journal back).
constexpr char kCommit[] = "commit";
constexpr char kRead[] = "read";

// The child's side: arguments action, database, transaction name, the database's page size,
// engine, fault plan. It works through the fault OS layer with the plan; kChildDone when the
// action succeeded.
int TransactionChild(TestChannel &, const std::vector<std::string> &aArg) {
    if (aArg.size() != 6)
        return kChildFailed;
    const int iPageSize = std::atoi(aArg[3].c_str());
    const Transaction t = TransactionNamed(aArg[2], iPageSize);
    if (!t.xApply || TestLibRestart(FaultOs(), LibraryPageSize(iPageSize),
                                    EngineOfArgument(aArg[4])) != KELTO_OK)
        return kChildFailed;
    FaultOsReset(PlanOfArgument(aArg[5]));
    TestDb db(aArg[1]);
    int rc = KELTO_OK;
    if (aArg[0] == kRead) {
        TestState sState;
        rc = db.Read(TransactionKeys(t), &sState);
    } else {
        rc = t.xApply(db);
        if (rc == KELTO_OK)
            rc = kelto_commit(db.pDb);
        if (rc == KELTO_OK)
            rc = db.Close();
    }
    // The engine asked for served the database.
    if ((gTestEngineStats.nOpen > 0) != (EngineOfArgument(aArg[4]) == TestHashEngine::Test))
        return kChildFailed;
    return rc == KELTO_OK ? kChildDone : kChildFailed;
}

const TestChildRole kTransactionChild =
    RegisterTestChild("pager_recovery.transaction", TransactionChild);

// A plan that kills the process at its iStep-th step.
FaultPlan CrashAt(int iStep, FaultAction eAction = FaultAction::Crash) {
    FaultPlan sPlan;
    sPlan.eAction = eAction;
    sPlan.iK = iStep;
    sPlan.mCalls = kFaultChanges;
    return sPlan;
}

// ------------------------------------------------------------------ the fixture

bool IsDatabaseWrite(const FaultEvent &e) {
    return !e.bJournal && e.eCall == FaultCall::Write;
}

// The steps (1-based) at which to fault a transaction of these steps, then the one past its
// last step, at which it completes. With bThin, only the first and last four steps and every
// eighth are kept of a run of consecutive database writes: the ones in between differ only in
// how many pages of the run reached the file.
std::vector<int> FaultSteps(const std::vector<FaultEvent> &aStep, bool bThin) {
    std::vector<int> aAt;
    const size_t n = aStep.size();
    for (size_t i = 0; i < n;) {
        size_t iEnd = i + 1;
        while (bThin && IsDatabaseWrite(aStep[i]) && iEnd < n && IsDatabaseWrite(aStep[iEnd]))
            iEnd++;
        for (size_t k = i; k < iEnd; k++)
            if (k < i + 4 || k + 4 >= iEnd || (k - i) % 8 == 0)
                aAt.push_back(int(k) + 1);
        i = iEnd;
    }
    aAt.push_back(int(n) + 1);
    return aAt;
}

// Whether pages reached the database file before the transaction's journal was complete: the
// early write-out ran.
bool WritesOutEarly(const std::vector<FaultEvent> &aStep) {
    bool bDatabaseWritten = false;
    for (const FaultEvent &e : aStep) {
        if (bDatabaseWritten && e.bJournal && e.eCall == FaultCall::Write)
            return true;
        bDatabaseWritten = bDatabaseWritten || IsDatabaseWrite(e);
    }
    return false;
}

// The step (1-based) of the last database sync, 0 when there is none.
int LastDatabaseSync(const std::vector<FaultEvent> &aStep) {
    for (size_t i = aStep.size(); i > 0; i--)
        if (!aStep[i - 1].bJournal && aStep[i - 1].eCall == FaultCall::Sync)
            return int(i);
    return 0;
}

// The step (1-based) of the commit's last act that counts: the write of zeros over the journal's
// header after the database sync. A crash at any later step, or one that tears that write (the
// magic goes first), leaves the transaction committed. Past the end when there is none.
int InvalidationStep(const std::vector<FaultEvent> &aStep) {
    const int iDbSync = LastDatabaseSync(aStep);
    for (size_t i = size_t(iDbSync); i < aStep.size(); i++)
        if (aStep[i].bJournal && aStep[i].eCall == FaultCall::Write && aStep[i].iOfst == 0)
            return int(i) + 1;
    return int(aStep.size()) + 1;
}

// A journal file as a handle's earlier, larger transaction would keep it: an invalidated header,
// then nRecord records of pages 1 to nRecord holding bytes that no database page ever held, with
// checksums good under the nonce 0x5EED. Played back, any one of them would show.
std::string StaleJournal(int iPageSize, uint32_t nRecord) {
    std::string z(512, '\0');
    for (uint32_t i = 1; i <= nRecord; i++) {
        std::string zRecord(8, '\0');
        PutBE(zRecord, 0, 8, i);
        const std::string zContent = Pattern('S', size_t(iPageSize));
        zRecord += zContent + std::string(4, '\0');
        PutBE(zRecord, 8 + zContent.size(), 4, TestJournalChecksum(0x5EED, zContent));
        z += zRecord;
    }
    return z;
}

class PagerRecoveryTest : public TestDbFixture<> {
  protected:
    // Creates the database with sState and then xPrepare's changes on eEngine and returns the
    // file's bytes. A page size the library does not take for new databases (3000) comes from
    // a header written first.
    std::string CreateDatabase(int iPageSize, const TestState &sState,
                               TestHashEngine eEngine = TestHashEngine::Test,
                               const std::function<int(TestDb &)> &xPrepare = nullptr) {
        iDbPageSize = iPageSize;
        eDbEngine = eEngine;
        Restart(LibraryPageSize(iPageSize), eEngine);
        if (LibraryPageSize(iPageSize) != iPageSize)
            WriteFileBytes(zDb, TestHeaderPage(iPageSize, uint32_t(iPageSize), 512, "hash"));
        TestDb db(zDb);
        EXPECT_EQ(db.Store(sState), KELTO_OK) << db.Log();
        if (xPrepare) {
            EXPECT_EQ(xPrepare(db), KELTO_OK) << db.Log();
        }
        EXPECT_EQ(db.Close(), KELTO_OK);
        if (!sState.empty()) {
            EXPECT_EQ(gTestEngineStats.nOpen > 0, eEngine == TestHashEngine::Test)
                << "another engine than the one asked for served the database";
        }
        return ReadFileBytes(zDb);
    }

    // A fresh handle must see sExpected (and, when given, exactly these file bytes), leave no
    // journal, and commit a further transaction without leaving one either.
    void ExpectRecovered(const TestState &sExpected, const std::vector<std::string> &zKeys,
                         const std::string *pzBytes) {
        TestDb db(zDb);
        TestState sState;
        ASSERT_EQ(db.Read(zKeys, &sState), KELTO_OK) << db.Log();
        EXPECT_EQ(Describe(sState), Describe(sExpected));
        EXPECT_FALSE(JournalIsPresent(zDb));
        if (pzBytes) {
            const std::string zFile = ReadFileBytes(zDb);
            EXPECT_TRUE(zFile == *pzBytes)
                << "file of " << zFile.size() << " bytes, expected " << pzBytes->size();
        }
        ASSERT_EQ(db.Store("probe", "p"), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        EXPECT_FALSE(JournalIsPresent(zDb)); // kept, invalidated, until the handle closes
    }

    // A file whose header still shows the change counter it had before the transaction holds
    // exactly the pages it had then, whatever point a writer or a playback died at: a handle
    // that finds the counter unchanged keeps its cache and skips the journal check.
    void ExpectCounterVouchesForPages(const std::string &zBefore) {
        const std::string zFile = ReadFileBytes(zDb);
        if (zBefore.size() < 512 || zFile.size() < 512 || zFile.compare(500, 12, zBefore, 500, 12))
            return;
        EXPECT_TRUE(zFile == zBefore) << "the change counter is the old one, the pages are not";
    }

    // The steps of the transaction, as a run without faults on a copy of the database logs them.
    std::vector<FaultEvent> StepsOf(const Transaction &t, const std::string &zBefore) {
        const std::string zCopy = sDir.Path("steps.db");
        WriteFileBytes(zCopy, zBefore);
        FaultOsReset();
        {
            TestDb db(zCopy);
            EXPECT_EQ(t.xApply(db), KELTO_OK) << db.Log();
            EXPECT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        }
        std::vector<FaultEvent> aStep = gFaultOs.aEvent;
        FaultOsReset();
        return aStep;
    }

    // Runs the action on the transaction in a child with sPlan, on the engine of the database
    // CreateDatabase made; the child's status.
    int RunTransaction(const char *zAction, const Transaction &t, const FaultPlan &sPlan) {
        return RunInChild(kTransactionChild, {zAction, zDb, t.zName, std::to_string(iDbPageSize),
                                              EngineArgument(eDbEngine), PlanArgument(sPlan)});
    }

    // Every write, truncation and sync of the transaction fails in turn (see FaultSteps). A
    // store that fails is rolled back, a commit that fails is rolled back when the handle
    // closes; either way the next handle finds the database exactly as before, or as after when
    // the commit succeeded.
    void FailEveryStep(const Transaction &t, int iPageSize, TestHashEngine eEngine,
                       bool bThin = false) {
        const std::string zBefore = CreateDatabase(iPageSize, t.sBefore, eEngine, t.xPrepare);
        aLastSteps = StepsOf(t, zBefore);
        const std::vector<int> aAt = FaultSteps(aLastSteps, bThin);
        ASSERT_GT(aAt.size(), 1u);
        for (const int iStep : aAt) {
            SCOPED_TRACE("failed step " + std::to_string(iStep));
            WriteFileBytes(zDb, zBefore);
            std::filesystem::remove(JournalOf(zDb));
            FaultPlan sPlan;
            sPlan.eAction = FaultAction::Fail;
            sPlan.iK = iStep;
            sPlan.mCalls = kFaultChanges;
            FaultOsReset(sPlan);
            bool bCommitted = false;
            {
                TestDb db(zDb);
                int rc = t.xApply(db);
                if (rc != KELTO_OK) {
                    EXPECT_EQ(kelto_rollback(db.pDb), KELTO_OK) << db.Log();
                } else {
                    bCommitted = kelto_commit(db.pDb) == KELTO_OK;
                }
                (void)db.Close();
            }
            EXPECT_EQ(gFaultOs.nCounted >= iStep, iStep != aAt.back());
            FaultOsReset();
            EXPECT_FALSE(JournalIsPresent(zDb));
            if (bCommitted)
                ExpectRecovered(t.sAfter, TransactionKeys(t), nullptr);
            else
                ExpectRecovered(t.sBefore, TransactionKeys(t), &zBefore);
            if (HasFailure())
                return;
        }
    }

    // Kills a child running the transaction at each of its steps in turn (see FaultSteps); the
    // child that gets past the last one completes it.
    // With bStale the transaction finds beside the database the kept journal of an earlier,
    // larger transaction (see StaleJournal) and writes its own over it.
    void CrashAtEveryStep(const Transaction &t, int iPageSize, FaultAction eAction,
                          TestHashEngine eEngine, bool bThin = false, bool bStale = false) {
        const std::string zBefore = CreateDatabase(iPageSize, t.sBefore, eEngine, t.xPrepare);
        const std::string zStale = StaleJournal(iPageSize, std::max(8, (1 << 20) / iPageSize));
        aLastSteps = StepsOf(t, zBefore);
        const std::vector<int> aAt = FaultSteps(aLastSteps, bThin);
        const int iInvalidation = InvalidationStep(aLastSteps);
        ASSERT_GT(aAt.size(), 1u);
        for (const int iStep : aAt) {
            SCOPED_TRACE("killed at step " + std::to_string(iStep));
            WriteFileBytes(zDb, zBefore);
            if (bStale)
                WriteFileBytes(JournalOf(zDb), zStale);
            else
                std::filesystem::remove(JournalOf(zDb));
            const int iStatus = RunTransaction(kCommit, t, CrashAt(iStep, eAction));
            if (iStep == aAt.back()) {
                ASSERT_TRUE(ExitedWith(iStatus, kChildDone)) << "child status " << iStatus;
                ExpectRecovered(t.sAfter, TransactionKeys(t), nullptr);
                return;
            }
            ASSERT_TRUE(KilledByCrash(iStatus)) << "child status " << iStatus;
            if (iStep > iInvalidation ||
                (iStep == iInvalidation && eAction == FaultAction::TornCrash)) {
                // The journal's header is invalidated: the transaction is committed.
                ExpectRecovered(t.sAfter, TransactionKeys(t), nullptr);
                continue;
            }
            ExpectCounterVouchesForPages(zBefore);
            ExpectRecovered(t.sBefore, TransactionKeys(t), &zBefore);
            if (HasFailure())
                return;
        }
    }

    // The page size and engine of the database CreateDatabase made last.
    int iDbPageSize = 4096;
    TestHashEngine eDbEngine = TestHashEngine::Test;
    // The steps of the transaction that FailEveryStep or CrashAtEveryStep ran last.
    std::vector<FaultEvent> aLastSteps;
};

std::string EngineName(TestHashEngine eEngine) {
    return eEngine == TestHashEngine::Builtin ? "Builtin" : "TestEngine";
}

// Fault plans of a run: page size, what happens at each step, engine.
struct FaultCase {
    int iPageSize;
    FaultAction eAction;
    TestHashEngine eEngine = TestHashEngine::Test;
};

// "4096Killed", "512TornBuiltin", "65536FailedBuiltin".
std::string FaultCaseName(const ::testing::TestParamInfo<FaultCase> &info) {
    const FaultCase &c = info.param;
    const char *zFault = c.eAction == FaultAction::Crash  ? "Killed"
                         : c.eAction == FaultAction::Fail ? "Failed"
                                                          : "Torn";
    return std::to_string(c.iPageSize) + zFault +
           (c.eEngine == TestHashEngine::Builtin ? "Builtin" : "");
}

// ------------------------------------------------------------------ failing steps

class PagerFailingStepTest : public PagerRecoveryTest,
                             public ::testing::WithParamInterface<TestHashEngine> {};

TEST_P(PagerFailingStepTest, SmallTransaction) {
    FailEveryStep(SmallTransaction(), 4096, GetParam());
}

TEST_P(PagerFailingStepTest, EarlyWriteOut) {
    FailEveryStep(ManyPagesTransaction(), 4096, GetParam(), true);
    EXPECT_TRUE(WritesOutEarly(aLastSteps)) << "no early write-out";
}

INSTANTIATE_TEST_SUITE_P(Engines, PagerFailingStepTest,
                         ::testing::Values(TestHashEngine::Test, TestHashEngine::Builtin),
                         [](const auto &info) { return EngineName(info.param); });

// ------------------------------------------------------------------ crashes in a child

class PagerCrashTest : public PagerRecoveryTest,
                       public ::testing::WithParamInterface<TestHashEngine> {};

TEST_P(PagerCrashTest, EarlyWriteOutIsAllOrNothing) {
    CrashAtEveryStep(ManyPagesTransaction(), 4096, FaultAction::Crash, GetParam(), true);
    EXPECT_TRUE(WritesOutEarly(aLastSteps)) << "no early write-out";
}

// The first transaction of a database: the journal starts at size 0, and playback empties the
// file again.
TEST_P(PagerCrashTest, FirstTransactionIsAllOrNothing) {
    CrashAtEveryStep(FirstTransaction(), 4096, FaultAction::TornCrash, GetParam());
}

// A journal file kept by an earlier, larger transaction lies beside the database: the
// transaction writes its header and records over it, and whatever step it dies at (its header
// torn over the invalidated one, records torn over stale ones, the count written, the
// invalidation torn), no stale record is ever played back.
TEST_P(PagerCrashTest, TransactionOverAKeptJournalIsAllOrNothing) {
    CrashAtEveryStep(SmallTransaction(), 4096, FaultAction::TornCrash, GetParam(), false, true);
    std::filesystem::remove(zDb);
    CrashAtEveryStep(ManyPagesTransaction(), 4096, FaultAction::Crash, GetParam(), true, true);
}

INSTANTIATE_TEST_SUITE_P(Engines, PagerCrashTest,
                         ::testing::Values(TestHashEngine::Test, TestHashEngine::Builtin),
                         [](const auto &info) { return EngineName(info.param); });

class PagerCrashLoopTest : public PagerRecoveryTest,
                           public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PagerCrashLoopTest, SmallTransactionIsAllOrNothing) {
    CrashAtEveryStep(SmallTransaction(), GetParam().iPageSize, GetParam().eAction,
                     GetParam().eEngine);
}

INSTANTIATE_TEST_SUITE_P(
    PageSizes, PagerCrashLoopTest,
    ::testing::Values(FaultCase{4096, FaultAction::Crash}, FaultCase{4096, FaultAction::TornCrash},
                      FaultCase{512, FaultAction::Crash}, FaultCase{3000, FaultAction::Crash},
                      FaultCase{3000, FaultAction::TornCrash},
                      FaultCase{512, FaultAction::Crash, TestHashEngine::Builtin},
                      FaultCase{4096, FaultAction::Crash, TestHashEngine::Builtin},
                      FaultCase{4096, FaultAction::TornCrash, TestHashEngine::Builtin},
                      FaultCase{65536, FaultAction::Crash, TestHashEngine::Builtin},
                      FaultCase{65536, FaultAction::TornCrash, TestHashEngine::Builtin}),
    FaultCaseName);

// Overflow chains of the built-in engine: killed or failing at every step.
class PagerLargeRecordCrashTest : public PagerRecoveryTest,
                                  public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PagerLargeRecordCrashTest, TransactionIsAllOrNothing) {
    const FaultCase &c = GetParam();
    const Transaction t = LargeRecordTransaction(c.iPageSize);
    if (c.eAction == FaultAction::Fail)
        FailEveryStep(t, c.iPageSize, c.eEngine);
    else
        CrashAtEveryStep(t, c.iPageSize, c.eAction, c.eEngine);
}

INSTANTIATE_TEST_SUITE_P(
    PageSizes, PagerLargeRecordCrashTest,
    ::testing::Values(FaultCase{512, FaultAction::Crash, TestHashEngine::Builtin},
                      FaultCase{4096, FaultAction::Crash, TestHashEngine::Builtin},
                      FaultCase{4096, FaultAction::TornCrash, TestHashEngine::Builtin},
                      FaultCase{4096, FaultAction::Fail, TestHashEngine::Builtin},
                      FaultCase{65536, FaultAction::Crash, TestHashEngine::Builtin},
                      FaultCase{65536, FaultAction::TornCrash, TestHashEngine::Builtin}),
    FaultCaseName);

// A child dies right before the commit's final sync, leaving every page written and a hot
// journal; a second child dies at each step of playing it back; the parent still recovers. The
// transaction with an early write-out journals the header page among the others: playback
// restores it last all the same.
TEST_F(PagerRecoveryTest, CrashDuringPlaybackIsRecoveredLater) {
    for (const Transaction &t : {SmallTransaction(), ManyPagesTransaction()}) {
        SCOPED_TRACE(t.zName);
        std::filesystem::remove(zDb);
        const std::string zBefore = CreateDatabase(4096, t.sBefore);

        // The steps of the whole transaction: the database sync, then the journal's
        // invalidation (a write and a sync).
        const std::vector<FaultEvent> aStep = StepsOf(t, zBefore);
        const int iDbSync = LastDatabaseSync(aStep);
        ASSERT_GT(iDbSync, 0);
        ASSERT_EQ(iDbSync + 2, int(aStep.size()));
        const int iStatus = RunTransaction(kCommit, t, CrashAt(iDbSync));
        ASSERT_TRUE(KilledByCrash(iStatus)) << "child status " << iStatus;
        const std::string zHot = ReadFileBytes(zDb);
        const std::string zJournal = ReadFileBytes(JournalOf(zDb));
        ASSERT_NE(zHot, zBefore);
        ASSERT_GT(zJournal.size(), 512u);

        for (int iStep = 1;; iStep++) {
            ASSERT_LT(iStep, 1000);
            SCOPED_TRACE("playback killed at step " + std::to_string(iStep));
            WriteFileBytes(zDb, zHot);
            WriteFileBytes(JournalOf(zDb), zJournal);
            const int iPlayback = RunTransaction(kRead, t, CrashAt(iStep));
            if (ExitedWith(iPlayback, kChildDone)) {
                ASSERT_GT(iStep, 1) << "playback wrote nothing";
                ExpectRecovered(t.sBefore, TransactionKeys(t), &zBefore);
                break;
            }
            ASSERT_TRUE(KilledByCrash(iPlayback)) << "child status " << iPlayback;
            ExpectCounterVouchesForPages(zBefore);
            ExpectRecovered(t.sBefore, TransactionKeys(t), &zBefore);
            if (HasFailure())
                return;
        }
    }
}

// ------------------------------------------------------------------ crafted journals

struct Record {
    uint64_t iPage;
    std::string zContent;
};

constexpr uint32_t kNonce = 0x5EED1234u;

// A journal of nCount counted records with the given header fields and records.
std::string Journal(uint32_t nCount, uint64_t nStart, uint32_t iSector, uint32_t iPageSize,
                    const std::vector<Record> &aRecord) {
    std::string z(iSector, '\0');
    z.replace(0, 8, "\xC1\xD2\xFA\x77\x2B\x18\x27\x2A", 8);
    PutBE(z, 8, 4, nCount);
    PutBE(z, 12, 4, kNonce);
    PutBE(z, 16, 8, nStart);
    PutBE(z, 24, 4, iSector);
    PutBE(z, 28, 4, iPageSize);
    for (const Record &r : aRecord) {
        std::string zRecord(8, '\0');
        PutBE(zRecord, 0, 8, r.iPage);
        zRecord += r.zContent;
        zRecord += std::string(4, '\0');
        PutBE(zRecord, 8 + r.zContent.size(), 4, TestJournalChecksum(kNonce, r.zContent));
        z += zRecord;
    }
    return z;
}

// The database before (B0) and after (B1) the small transaction, and the journal that takes
// B1 back to B0.
class PagerCraftedJournalTest : public PagerRecoveryTest {
  protected:
    static constexpr int kPage = 4096;
    void SetUp() override {
        PagerRecoveryTest::SetUp();
        TestChange c;
        zB0 = CreateDatabase(kPage, c.sBefore);
        {
            TestDb db(zDb);
            ASSERT_EQ(c.Apply(db), KELTO_OK) << db.Log();
            ASSERT_EQ(db.Close(), KELTO_OK);
        }
        zB1 = ReadFileBytes(zDb);
        nStart = zB0.size() / kPage;
        ASSERT_GT(zB1.size(), zB0.size()) << "the transaction should add pages";
        for (uint64_t i = 0; i < nStart; i++)
            if (Page(zB0, i) != Page(zB1, i))
                aRecord.push_back(Record{i, Page(zB0, i)});
        ASSERT_GE(aRecord.size(), 3u);
    }

    static std::string Page(const std::string &zFile, uint64_t i) {
        return zFile.substr(size_t(i) * kPage, kPage);
    }
    // B0 with the pages of aFromB1 as B1 has them.
    std::string MixedImage(const std::set<uint64_t> &aFromB1) const {
        std::string z = zB0;
        for (uint64_t i : aFromB1)
            z.replace(size_t(i) * kPage, kPage, Page(zB1, i));
        return z;
    }
    std::string ValidJournal() const {
        return Journal(uint32_t(aRecord.size()), nStart, 512, kPage, aRecord);
    }
    // The journal with the checksum of record i changed.
    std::string BadChecksum(size_t i) const {
        std::string z = ValidJournal();
        const size_t iOfst = 512 + i * (kPage + 12) + 8 + kPage;
        z[iOfst + 3] = char(z[iOfst + 3] ^ 0x01);
        return z;
    }
    std::string WithField(size_t iOfst, int nByte, uint64_t v) const {
        std::string z = ValidJournal();
        PutBE(z, iOfst, nByte, v);
        return z;
    }

    std::string zB0, zB1;
    uint64_t nStart = 0;
    std::vector<Record> aRecord;
};

TEST_F(PagerCraftedJournalTest, HotJournalsArePlayedBackOrDiscarded) {
    const std::string zValid = ValidJournal();
    std::string zForeign = zValid;
    zForeign[0] = char(0xC0);
    std::string zTorn = Journal(uint32_t(aRecord.size() + 1), nStart, 512, kPage, aRecord);
    zTorn += std::string(8 + kPage / 2, '\x55');
    const std::string zB1Cut = zB1.substr(0, zB0.size());

    struct Case {
        const char *zName;
        std::string zJournal;
        std::string zExpected; // the database file afterwards
    };
    const Case aCase[] = {
        {"valid", zValid, zB0},
        {"31 bytes", zValid.substr(0, 31), zB1},
        {"foreign magic", zForeign, zB1},
        {"page size 256", WithField(28, 4, 256), zB1},
        {"page size 131072", WithField(28, 4, 131072), zB1},
        {"page size 1000 beside pages of 4096", WithField(28, 4, 1000), zB1},
        {"sector size 48", WithField(24, 4, 48), zB1},
        {"sector size 16", WithField(24, 4, 16), zB1},
        {"first record with a wrong checksum", BadChecksum(0), MixedImage({aRecord[0].iPage})},
        {"last record with a wrong checksum", BadChecksum(aRecord.size() - 1),
         MixedImage({aRecord.back().iPage})},
        {"count beyond the records", WithField(8, 4, aRecord.size() + 2), zB0},
        {"count beyond the records, last one torn", zTorn, zB0},
        {"count of 4294967295", WithField(8, 4, 0xFFFFFFFFu), zB0},
        {"starting size beyond any file", WithField(16, 8, uint64_t(1) << 42), zB1},
        {"no records", Journal(0, nStart, 512, kPage, {}), zB1Cut},
    };
    for (const Case &c : aCase) {
        SCOPED_TRACE(c.zName);
        WriteFileBytes(zDb, zB1);
        WriteFileBytes(JournalOf(zDb), c.zJournal);
        {
            TestDb db(zDb);
            std::string zData;
            EXPECT_EQ(db.Fetch("k0", &zData), KELTO_OK) << db.Log();
            EXPECT_EQ(db.Close(), KELTO_OK);
        }
        EXPECT_FALSE(FileExists(JournalOf(zDb)));
        const auto nSize = std::filesystem::file_size(zDb);
        if (nSize > zB1.size()) {
            ADD_FAILURE() << "the database grew to " << nSize << " bytes";
            std::filesystem::resize_file(zDb, 0);
            continue;
        }
        const std::string zFile = ReadFileBytes(zDb);
        EXPECT_TRUE(zFile == c.zExpected)
            << "file of " << zFile.size() << " bytes, expected " << c.zExpected.size();
    }
}

TEST_F(PagerCraftedJournalTest, HotJournalBesideAnEmptyFileIsDeleted) {
    WriteFileBytes(zDb, "");
    WriteFileBytes(JournalOf(zDb), ValidJournal());
    TestDb db(zDb);
    std::string zData;
    EXPECT_EQ(db.Fetch("k0", &zData), KELTO_NOTFOUND) << db.Log();
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
    EXPECT_EQ(std::filesystem::file_size(zDb), 0u);
}

TEST_F(PagerCraftedJournalTest, EmptyJournalIsNotHot) {
    WriteFileBytes(zDb, zB1);
    WriteFileBytes(JournalOf(zDb), "");
    {
        TestDb db(zDb);
        std::string zData;
        EXPECT_EQ(db.Fetch("new1", &zData), KELTO_OK) << db.Log();
        EXPECT_EQ(zData, "n1");
        // The next write transaction replaces it with a journal of its own, and commits.
        ASSERT_EQ(db.Store("k0", "again"), KELTO_OK) << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
    }
    EXPECT_FALSE(FileExists(JournalOf(zDb)));
}

} // namespace
