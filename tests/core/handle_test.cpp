// The database handle: open and the choice of engine by path, the configuration verbs, the
// error log, result copies, the output consumer, transactions and the bad-handle check.
#include "core/command.h"
#include "core/library.h"
#include "engines/engine_registry.h"
#include "core/handle.h"
#include "pager/engine_host.h"
#include "pager/pager_inspect.h"

#include "tests/support/mem_handle.h"
#include "tests/support/lib_fixture.h"
#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using HandleTest = MemHandleTest;

TEST_F(HandleTest, ReadErrorsVerb) {
    const char *zLog = nullptr;
    // Starts at -1 so that the 0 below proves the verb wrote the length, and did not leave it
    // alone because the log was empty.
    int nLog = -1;
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, &nLog), KELTO_OK);
    ASSERT_NE(zLog, nullptr);
    EXPECT_STREQ(zLog, "");
    EXPECT_EQ(nLog, 0);
    // The text pointer is required, while the length pointer is optional: the last call of this
    // test passes null for it and succeeds.
    EXPECT_EQ(kelto_config(pDb, KELTO_CFG_READ_ERRORS, nullptr, &nLog), KELTO_CORRUPT);
    // A log of one byte reads as empty; the text itself is still there.
    keltoGenError(pDb, "");
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, &nLog), KELTO_OK);
    EXPECT_EQ(nLog, 0);
    EXPECT_STREQ(zLog, "\n");
    keltoGenError(pDb, "x");
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, nullptr), KELTO_OK);
    // The buffer is the newline of the empty message followed by "x\n". Messages are appended with
    // their own newline, and reading the log does not clear it.
    EXPECT_STREQ(zLog, "\nx\n");
}

TEST_F(HandleTest, ErrorLogOnlyGrows) {
    // The length is shorter than the literal on purpose. %z must stop after three bytes and print
    // "nam"; reading up to the NUL would print "named".
    OvString sName = {"named", 3};
    keltoGenError(pDb, "first");
    keltoGenErrorFormat(pDb, "second %d %s %z", 2, "x", &sName);
    EXPECT_EQ(exec("foo"), KELTO_UNKNOWN);
    // A successful command between two failures neither clears the log nor adds a line to it.
    EXPECT_EQ(exec("ECHO fine"), KELTO_OK);
    EXPECT_EQ(exec("bar"), KELTO_UNKNOWN);
    EXPECT_EQ(log(), "first\nsecond 2 x nam\nUnknown Kelto command: 'foo'\n"
                     "Unknown Kelto command: 'bar'\n");
}

TEST_F(HandleTest, PageCacheLimitVerb) {
    // -1 is what the pager reports while no limit has been configured. The second check of it
    // shows that refused values leave the setting alone.
    EXPECT_EQ(keltoPagerInspect(pDb->pPager).nCacheMax, -1);
    for (int n : {255, 0, -5})
        EXPECT_EQ(kelto_config(pDb, KELTO_CFG_PAGE_CACHE_LIMIT, n), KELTO_INVALID) << n;
    EXPECT_EQ(keltoPagerInspect(pDb->pPager).nCacheMax, -1);
    // The smallest limit accepted: 255 was refused above, 256 passes.
    EXPECT_EQ(kelto_config(pDb, KELTO_CFG_PAGE_CACHE_LIMIT, 256), KELTO_OK);
    EXPECT_EQ(keltoPagerInspect(pDb->pPager).nCacheMax, 256);
}

TEST_F(HandleTest, FlagNameAndUnknownVerbs) {
    EXPECT_EQ(pDb->iFlags & KELTO_HANDLE_ROLLBACK_ON_CLOSE, 0u);
    // This verb takes no argument and only sets the flag; closing the handle then rolls back where
    // it would otherwise commit.
    EXPECT_EQ(kelto_config(pDb, KELTO_CFG_ROLLBACK_ON_CLOSE), KELTO_OK);
    EXPECT_NE(pDb->iFlags & KELTO_HANDLE_ROLLBACK_ON_CLOSE, 0u);
    const char *zName = nullptr;
    EXPECT_EQ(kelto_config(pDb, KELTO_CFG_ENGINE_NAME, &zName), KELTO_OK);
    EXPECT_STREQ(zName, "mem");
    // A null output pointer is tolerated here, unlike the text pointer of KELTO_CFG_READ_ERRORS.
    EXPECT_EQ(kelto_config(pDb, KELTO_CFG_ENGINE_NAME, nullptr), KELTO_OK);
    for (int iVerb : {0, 3, 4, 14, -1, 1000})
        EXPECT_EQ(kelto_config(pDb, iVerb, nullptr, nullptr), KELTO_UNKNOWN) << iVerb;
}

TEST_F(HandleTest, ResultCopiesOutliveTheNextCommand) {
    // Taken before any command has run on the handle: there is still a result to copy, and it is
    // the null value.
    kelto_value *pNull = nullptr;
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_COPY_RESULT, &pNull), KELTO_OK);
    EXPECT_EQ(describe(pNull), "null");

    ASSERT_EQ(exec("ECHO hello"), KELTO_OK);
    kelto_value *pString = nullptr;
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_COPY_RESULT, &pString), KELTO_OK);
    ASSERT_EQ(exec("CMD_LIST"), KELTO_OK);
    kelto_value *pArray = nullptr;
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_COPY_RESULT, &pArray), KELTO_OK);
    // The copies do not change with the result.
    ASSERT_EQ(exec("ECHO 5"), KELTO_OK);
    EXPECT_EQ(result(), "int:5");
    EXPECT_EQ(describe(pString), "str:hello");
    ASSERT_TRUE(kelto_value_is_array(pArray));
    EXPECT_GT(kelto_array_count(pArray), 8u);
    // CMD_LIST names the newest registration first, so element 0 of an untouched handle is the
    // last entry of the built-in table.
    EXPECT_EQ(describe(kelto_array_fetch(pArray, 0)), "str:BEGIN");

    EXPECT_EQ(kelto_config(pDb, KELTO_CFG_COPY_RESULT, nullptr), KELTO_OK);
    // The copies belong to the caller, not to the handle's result, so each one is given back
    // through the matching verb while the handle is still open.
    for (kelto_value *p : {pNull, pString, pArray})
        EXPECT_EQ(kelto_config(pDb, KELTO_CFG_FREE_RESULT_COPY, p), KELTO_OK);
    EXPECT_EQ(kelto_config(pDb, KELTO_CFG_FREE_RESULT_COPY, nullptr), KELTO_OK);
}

// Passed to the handle as a raw user pointer, so it has to stay alive for as long as the consumer
// is registered.
struct ConsumerLog {
    std::vector<std::string> aSeen;
    int iAbortAt = -1; // call index answered with KELTO_ABORT
};

int RecordingConsumer(kelto_value *pResult, void *pUserData) {
    auto *p = static_cast<ConsumerLog *>(pUserData);
    p->aSeen.push_back(describe(pResult));
    // The value is recorded before the test, so size minus one is the zero-based index of this
    // call. With iAbortAt 0 the first call aborts: size 1, index 0. The default -1 matches no
    // index, so nothing aborts.
    return int(p->aSeen.size()) - 1 == p->iAbortAt ? KELTO_ABORT : KELTO_OK;
}

TEST_F(HandleTest, ConsumerSeesOneCallPerCommand) {
    ConsumerLog sLog;
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_RESULT_CONSUMER, RecordingConsumer, &sLog), KELTO_OK);
    EXPECT_EQ(exec("ECHO 1; ECHO; ECHO 'two'"), KELTO_OK);
    // ECHO without an argument still makes its call, with a null value; the consumer is not
    // skipped for commands that set no result.
    EXPECT_EQ(sLog.aSeen, (std::vector<std::string>{"int:1", "null", "str:two"}));
    EXPECT_EQ(result(), "str:two");

    // Nothing for a command that does not exist, nor for what follows it.
    sLog.aSeen.clear();
    // Names are looked up as the text runs, not in advance: ECHO 1 has already run and been
    // reported by the time FOO fails.
    EXPECT_EQ(exec("ECHO 1; FOO; ECHO 2"), KELTO_UNKNOWN);
    EXPECT_EQ(sLog.aSeen, (std::vector<std::string>{"int:1"}));

    // A consumer's abort stops the text without a message.
    sLog.aSeen.clear();
    sLog.iAbortAt = 0;
    // The log already holds the line about FOO, so the check compares with this snapshot and not
    // with an empty string.
    const std::string sBefore = log();
    EXPECT_EQ(exec("ECHO 1; ECHO 2"), KELTO_ABORT);
    EXPECT_EQ(sLog.aSeen, (std::vector<std::string>{"int:1"}));
    EXPECT_EQ(log(), sBefore);

    sLog.aSeen.clear();
    // A null function removes the consumer. Later commands run normally and no longer touch sLog.
    ASSERT_EQ(kelto_config(pDb, KELTO_CFG_RESULT_CONSUMER, nullptr, nullptr), KELTO_OK);
    EXPECT_EQ(exec("ECHO 1"), KELTO_OK);
    EXPECT_TRUE(sLog.aSeen.empty());
}

TEST_F(HandleTest, ExecVariants) {
    // An explicit length cuts the text; a negative one runs up to the NUL.
    EXPECT_EQ(kelto_exec(pDb, "ECHO 12345", 6), KELTO_OK);
    // Six bytes of the text are "ECHO 1", so the number is cut after its first digit.
    EXPECT_EQ(result(), "int:1");
    // The second ECHO lies behind the embedded NUL. If the length were taken from the whole
    // literal, the text would no longer end at 7.
    EXPECT_EQ(kelto_exec(pDb, "ECHO 7\0ECHO 8", -1), KELTO_OK);
    EXPECT_EQ(result(), "int:7");
    EXPECT_EQ(kelto_exec(pDb, "", -1), KELTO_OK);
    // Null text is an error while empty text is a successful no-op; the formatted variant below
    // makes the same distinction.
    EXPECT_EQ(kelto_exec(pDb, nullptr, -1), KELTO_INVALID);

    // Formatting comes before splitting into tokens: "%d%s" with 4 and "2" gives "ECHO 42", which
    // is one integer argument.
    EXPECT_EQ(kelto_exec_fmt(pDb, "ECHO %d%s", 4, "2"), KELTO_OK);
    EXPECT_EQ(result(), "int:42");
    // The five bytes include both quotes, so after formatting the tokenizer sees one quoted string
    // and not the two words a and b.
    OvString sText = {"'a b'", 5};
    EXPECT_EQ(kelto_exec_fmt(pDb, "ECHO %z", &sText), KELTO_OK);
    EXPECT_EQ(result(), "str:a b");
    EXPECT_EQ(kelto_exec_fmt(pDb, "nosuch%s", "cmd"), KELTO_UNKNOWN);
    EXPECT_EQ(kelto_exec_fmt(pDb, ""), KELTO_OK);
    EXPECT_EQ(kelto_exec_fmt(pDb, nullptr), KELTO_INVALID);

    EXPECT_EQ(kelto_exec_result(pDb, nullptr), KELTO_OK);
    kelto_value *pResult = nullptr;
    EXPECT_EQ(kelto_exec_result(pDb, &pResult), KELTO_OK);
    // The caller gets the handle's own value, not a copy. The next command overwrites it, which is
    // why KELTO_CFG_COPY_RESULT exists beside this call.
    EXPECT_EQ(pResult, &pDb->sResult);
}

int AbortingHook(void *pCounter) {
    ++*static_cast<int *>(pCounter);
    return KELTO_ABORT;
}

int CountingHook(void *pCounter) {
    ++*static_cast<int *>(pCounter);
    return KELTO_NOTFOUND; // anything but an abort counts as success
}

TEST_F(HandleTest, InMemoryTransactions) {
    int nHook = 0;
    keltoPagerSetCommitHook(pDb->pPager, CountingHook, &nHook);
    EXPECT_EQ(kelto_begin(pDb), KELTO_OK);
    EXPECT_EQ(exec("SET k v"), KELTO_OK);
    EXPECT_EQ(kelto_commit(pDb), KELTO_OK);
    // One call for the commit and none for begin or for the SET. The same count after the rollback
    // shows that rolling back does not ask the hook.
    EXPECT_EQ(nHook, 1);
    // Rolling back an in-memory database keeps its changes.
    EXPECT_EQ(exec("SET k w"), KELTO_OK);
    EXPECT_EQ(kelto_rollback(pDb), KELTO_OK);
    EXPECT_EQ(run("GET k"), "str:w");
    EXPECT_EQ(nHook, 1);
    // Begin, commit and rollback leave an in-memory pager in its one phase; it does not pass
    // through the phases of a file database.
    EXPECT_EQ(keltoPagerInspect(pDb->pPager).ePhase, KeltoPagerPhase::Memory);
    // The commit at close (fixture) must not reach nHook, which is gone by then.
    keltoPagerSetCommitHook(pDb->pPager, nullptr, nullptr);
}

TEST_F(HandleTest, AbortingCommitHook) {
    int nHook = 0;
    keltoPagerSetCommitHook(pDb->pPager, AbortingHook, &nHook);
    EXPECT_EQ(kelto_commit(pDb), KELTO_ABORT);
    EXPECT_EQ(log(), "User ommit callback request an operation abort\n");
    // The flag was set by the failing commit itself; nothing here configured it.
    EXPECT_NE(pDb->iFlags & KELTO_HANDLE_ROLLBACK_ON_CLOSE, 0u);
    // The failed commit made closing a rollback: the hook is not asked again.
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    // The handle belongs to the fixture, and this test has closed it already. Clearing the pointer
    // keeps the teardown from working on a closed handle.
    pDb = nullptr;
    EXPECT_EQ(nHook, 1);
}

// Uses no fixture, because the status of the only kelto_close is what is being tested.
TEST(HandleClose, ReportsACommitThatFailedAtClose) {
    kelto *pDb = nullptr;
    ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
    int nHook = 0;
    keltoPagerSetCommitHook(pDb->pPager, AbortingHook, &nHook);
    // The commit at close fails and is rolled back; the caller learns that it failed.
    EXPECT_EQ(kelto_close(pDb), KELTO_ABORT);
    // The hook is asked once, by the commit; the rollback that follows does not call it again.
    EXPECT_EQ(nHook, 1);
}

TEST(HandleCheck, NullAndClosedHandlesAreRefused) {
    kelto *pClosed = nullptr;
    ASSERT_EQ(kelto_open(&pClosed, ":mem:"), KELTO_OK);
    ASSERT_EQ(kelto_close(pClosed), KELTO_OK);
    // The closed handle's block went back to the library pool; nothing is opened below, so it
    // still holds the dead mark.
    for (kelto *pDb : {static_cast<kelto *>(nullptr), pClosed}) {
        // The preset log pointer, null result and filled buffer are sentinels: a refused call must
        // leave its outputs as they were.
        const char *zLog = "untouched";
        kelto_value *pResult = nullptr;
        char aBuf[8] = "xxxxxxx";
        EXPECT_EQ(kelto_close(pDb), KELTO_CORRUPT);
        EXPECT_EQ(kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, nullptr), KELTO_CORRUPT);
        EXPECT_STREQ(zLog, "untouched");
        EXPECT_EQ(kelto_exec(pDb, "ECHO 1", -1), KELTO_CORRUPT);
        EXPECT_EQ(kelto_exec_fmt(pDb, "ECHO %d", 1), KELTO_CORRUPT);
        EXPECT_EQ(kelto_exec_result(pDb, &pResult), KELTO_CORRUPT);
        EXPECT_EQ(pResult, nullptr);
        EXPECT_EQ(kelto_begin(pDb), KELTO_CORRUPT);
        EXPECT_EQ(kelto_commit(pDb), KELTO_CORRUPT);
        EXPECT_EQ(kelto_rollback(pDb), KELTO_CORRUPT);
        EXPECT_EQ(kelto_util_random_string(pDb, aBuf, 4), KELTO_CORRUPT);
        EXPECT_STREQ(aBuf, "xxxxxxx");
        // This function returns a number and has no status to report, so a refused handle shows as
        // 0.
        EXPECT_EQ(kelto_util_random_num(pDb), 0u);
    }
}

struct PathCase {
    const char *zPath;
    bool bInMemory;
};

TEST(HandleOpen, EngineChosenByPath) {
    // The whole path has to match, in any letter case: ":MeMoRy:" is in memory, while ":mem",
    // ":mem:x" and "x:mem:" are ordinary file names. Empty and null paths also select the
    // in-memory engine.
    const PathCase aCase[] = {
        {":mem:", true},   {":MEM:", true},    {":memory:", true},   {":MeMoRy:", true},
        {"", true},        {nullptr, true},    {":mem", false},      {":mem:x", false},
        {"x:mem:", false}, {":memory", false}, {":memory::", false}, {"test.db", false},
    };
    for (const PathCase &c : aCase) {
        // A std::string must not be built from a null pointer, so the null row gets a printable
        // name for the failure messages.
        const std::string sPath = c.zPath ? c.zPath : "(null)";
        kelto *pDb = reinterpret_cast<kelto *>(&pDb); // must be reset
        const int rc = kelto_open(&pDb, c.zPath);
        if (!c.bInMemory) {
            // A file path gets the on-disk engine; the file is opened only on first use.
            ASSERT_EQ(rc, KELTO_OK) << sPath;
            const char *zName = nullptr;
            EXPECT_EQ(kelto_config(pDb, KELTO_CFG_ENGINE_NAME, &zName), KELTO_OK);
            EXPECT_STREQ(zName, "hash") << sPath;
            EXPECT_FALSE(keltoPagerInspect(pDb->pPager).bMem) << sPath;
            EXPECT_EQ(keltoPagerInspect(pDb->pPager).ePhase, KeltoPagerPhase::Open) << sPath;
            EXPECT_EQ(kelto_close(pDb), KELTO_OK) << sPath;
            // Open followed by close without any command must not create the file. The path cannot
            // be null here, since the null row takes the other branch.
            EXPECT_FALSE(std::filesystem::exists(c.zPath)) << sPath;
            continue;
        }
        ASSERT_EQ(rc, KELTO_OK) << sPath;
        const char *zName = nullptr;
        EXPECT_EQ(kelto_config(pDb, KELTO_CFG_ENGINE_NAME, &zName), KELTO_OK);
        EXPECT_STREQ(zName, "mem") << sPath;
        const Pager *pPager = pDb->pPager;
        EXPECT_TRUE(keltoPagerInspect(pPager).bMem) << sPath;
        EXPECT_EQ(keltoPagerInspect(pPager).ePhase, KeltoPagerPhase::Memory);
        EXPECT_EQ(keltoPagerInspect(pPager).eLock, KELTO_LOCK_EXCLUSIVE);
        // The in-memory flag was added by the open itself; a file database carries only the
        // read-write and create flags.
        EXPECT_EQ(keltoPagerInspect(pPager).iOpenFlags,
                  unsigned(KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE | KELTO_OPEN_IN_MEMORY));
        EXPECT_EQ(pDb->sPrng.nSeeded, OV_RANDOM_SEEDED);
        EXPECT_NE(keltoPagerGetKvCursor(pDb), nullptr);
        // The handle's cursor has to be bound to the engine instance the pager currently owns, so
        // both are compared by address.
        EXPECT_EQ(keltoPagerGetKvCursor(pDb)->pStore, keltoPagerKvEngine(pPager));
        EXPECT_EQ(pDb->sCmdBuckets.nBucket, KELTO_CMD_BUCKETS_INIT);
        EXPECT_EQ(pDb->sKv.sTableBuckets.nBucket, KELTO_TABLE_BUCKETS_INIT);
        EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    }
    // There is no handle to check yet, so this is KELTO_INVALID and not the KELTO_CORRUPT of a bad
    // handle.
    EXPECT_EQ(kelto_open(nullptr, ":mem:"), KELTO_INVALID);
}

TEST_F(HandleTest, EngineInstallation) {
    // The stub's counters and its forced xInit result are static, so values left by an earlier
    // test would spoil the counts below.
    StubEngine::Reset();
    // Declared sizes smaller than the headers still get room for them.
    const kelto_kv_methods sTiny = StubEngine::Table("tiny", 4, 1);
    ASSERT_EQ(keltoPagerRegisterKvEngine(pDb->pPager, &sTiny), KELTO_OK);
    // The pager keeps the address of the method table, not a copy, so a table must outlive its
    // installation.
    EXPECT_EQ(keltoPagerGetKvMethods(pDb), &sTiny);
    EXPECT_EQ(keltoPagerGetKvCursor(pDb)->pStore, keltoPagerKvEngine(pDb->pPager));
    // The same table again changes nothing.
    ASSERT_EQ(keltoPagerRegisterKvEngine(pDb->pPager, &sTiny), KELTO_OK);
    EXPECT_EQ(StubEngine::nInit, 1);

    // A cursor size of 0 declares an engine without cursors. That is found only after xInit has
    // run, hence the second init and its release.
    const kelto_kv_methods sNoCursor = StubEngine::Table("nocursor", 16, 0);
    EXPECT_EQ(keltoPagerRegisterKvEngine(pDb->pPager, &sNoCursor), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(log(), "Storage engine 'nocursor' does not support cursors\n");
    // The old engine was torn down, and the new instance released after its set-up.
    EXPECT_EQ(StubEngine::nInit, 2);
    EXPECT_EQ(StubEngine::nRelease, 2);
    // A failed installation does not bring the previous engine back: the handle is left with
    // neither engine nor cursor.
    EXPECT_EQ(keltoPagerGetKvEngine(pDb), nullptr);
    EXPECT_EQ(keltoPagerGetKvCursor(pDb), nullptr);
    // Starts non-null to show that the verb writes null when no engine is installed, and still
    // succeeds.
    const char *zName = "x";
    EXPECT_EQ(kelto_config(pDb, KELTO_CFG_ENGINE_NAME, &zName), KELTO_OK);
    EXPECT_EQ(zName, nullptr);

    kelto_kv_methods sBadInit = StubEngine::Table("badinit", 16, 16);
    StubEngine::iInitResult = KELTO_IOERR;
    EXPECT_EQ(keltoPagerRegisterKvEngine(pDb->pPager, &sBadInit), KELTO_IOERR);
    EXPECT_EQ(log(), "Storage engine 'nocursor' does not support cursors\n"
                     "xInit() method of the underlying KV engine 'badinit' failed\n");
    EXPECT_EQ(StubEngine::nInit, 3);
    // Still 2: an engine whose xInit failed is not released, so xInit itself must leave nothing
    // behind that needs xRelease.
    EXPECT_EQ(StubEngine::nRelease, 2);
    // With no engine installed at the end, the teardown does not reach the method tables, which
    // are locals of this test.
    EXPECT_EQ(keltoPagerGetKvEngine(pDb), nullptr);
    // A handle left without an engine still closes (fixture).
}

int FullPathname(kelto_vfs *, const char *zPath, int nOut, char *zOut) {
    const std::string s = std::string("/abs/") + zPath;
    // Equality is refused too, because the NUL needs a byte: "/abs/a.db" has 9 characters and
    // needs nOut of at least 10.
    if (int(s.size()) >= nOut)
        return KELTO_IOERR;
    memcpy(zOut, s.c_str(), s.size() + 1);
    return KELTO_OK;
}

TEST_F(FreshLibraryTest, FileDatabaseNamesWithAHostDiskEngine) {
    StubEngine::Reset();
    kelto_kv_methods sDisk = StubEngine::Table("hash", 16, 16);
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &sDisk), KELTO_OK);
    // An OS layer without a full-path operation: the path is taken as given.
    kelto_vfs sBare = {};
    // Only the name and the path limit are set. The missing file operations do no harm because the
    // database file is opened on first use, and this test runs no command.
    sBare.zName = "bare";
    sBare.mxPathname = 64;
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_VFS, &sBare), KELTO_OK);
    kelto *pDb = nullptr;
    ASSERT_EQ(kelto_open(&pDb, "dir/test.db"), KELTO_OK);
    EXPECT_STREQ(keltoPagerInspect(pDb->pPager).zFilename, "dir/test.db");
    EXPECT_STREQ(keltoPagerInspect(pDb->pPager).zJournal, "dir/test.db_kelto_journal");
    EXPECT_FALSE(keltoPagerInspect(pDb->pPager).bMem);
    EXPECT_EQ(keltoPagerInspect(pDb->pPager).ePhase, KeltoPagerPhase::Open);
    EXPECT_EQ(keltoPagerInspect(pDb->pPager).eLock, KELTO_LOCK_NONE);
    EXPECT_EQ(keltoPagerInspect(pDb->pPager).iOpenFlags,
              unsigned(KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE));
    const char *zName = nullptr;
    EXPECT_EQ(kelto_config(pDb, KELTO_CFG_ENGINE_NAME, &zName), KELTO_OK);
    EXPECT_STREQ(zName, "hash");
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    // The engine instance is released at close even though the database file was never used.
    EXPECT_EQ(StubEngine::nRelease, 1);
    // Ends the first library run, so that another OS layer and the engine can be configured before
    // the next open.
    kelto_lib_shutdown();

    // With one, its absolute name; a name that does not fit falls back to the path as given.
    kelto_vfs sVfs = {};
    sVfs.zName = "test";
    sVfs.mxPathname = 16;
    sVfs.xFullPathname = FullPathname;
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_VFS, &sVfs), KELTO_OK);
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &sDisk), KELTO_OK);
    ASSERT_EQ(kelto_open(&pDb, "a.db"), KELTO_OK);
    EXPECT_STREQ(keltoPagerInspect(pDb->pPager).zFilename, "/abs/a.db");
    EXPECT_STREQ(keltoPagerInspect(pDb->pPager).zJournal, "/abs/a.db_kelto_journal");
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    const std::string sLong(40, 'p');
    // Changed on the structure itself, without registering it again. "/abs/" and 40 letters make
    // 45 characters, so FullPathname fails and the open must carry on with the plain path.
    sVfs.mxPathname = 2;
    ASSERT_EQ(kelto_open(&pDb, sLong.c_str()), KELTO_OK);
    EXPECT_EQ(std::string(keltoPagerInspect(pDb->pPager).zFilename), sLong);
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
}

TEST_F(FreshLibraryTest, FailedEngineInitialisationFailsTheOpen) {
    StubEngine::Reset();
    // Carries the name of the in-memory engine, so the open of ":mem:" picks the stub and meets
    // its forced failure.
    kelto_kv_methods sMem = StubEngine::Table("mem", 16, 16);
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &sMem), KELTO_OK);
    StubEngine::iInitResult = KELTO_NOMEM;
    // A non-null start value makes the null check below meaningful: the failed open must have
    // cleared the pointer.
    kelto *pDb = reinterpret_cast<kelto *>(&pDb);
    EXPECT_EQ(kelto_open(&pDb, ":mem:"), KELTO_NOMEM);
    EXPECT_EQ(pDb, nullptr);
    // The failed handle must not stay counted among the library's open databases.
    EXPECT_EQ(sKeltoMPGlobal.nDb, 0);
}

TEST_F(FreshLibraryTest, OpenOutOfMemoryAtEveryStepLeavesNothingBehind) {
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &FailingAlloc::kMethods), KELTO_OK);
    // The library is started before the limit applies, so the rounds below count only the
    // allocations of the open itself.
    ASSERT_EQ(kelto_lib_init(), KELTO_OK);
    // Allow one more allocation each round until the open gets through; every failed open
    // must give its memory back (the leak checker sees the rest).
    bool bOpened = false;
    // The bound of 1000 keeps the loop finite if no open ever succeeds; bOpened then reports that
    // after the loop.
    for (int nAllowed = 0; nAllowed < 1000 && !bOpened; nAllowed++) {
        FailingAlloc::sAllowed = nAllowed;
        kelto *pDb = reinterpret_cast<kelto *>(&pDb);
        const int rc = kelto_open(&pDb, ":mem:");
        // Lifts the limit before the checks, so that the commands and the close of a successful
        // round can allocate freely.
        FailingAlloc::sAllowed = -1;
        if (rc == KELTO_OK) {
            bOpened = true;
            // An open that succeeds has every built-in command.
            uint32_t nBuiltin = 0;
            (void)keltoBuiltinCommands(&nBuiltin);
            // Catches an open that reports success although a command could not be registered for
            // lack of memory.
            EXPECT_EQ(pDb->nCmd, nBuiltin) << nAllowed;
            EXPECT_EQ(kelto_exec(pDb, "SET k v", -1), KELTO_OK) << nAllowed;
            EXPECT_EQ(kelto_close(pDb), KELTO_OK);
            continue;
        }
        EXPECT_EQ(rc, KELTO_NOMEM) << nAllowed;
        EXPECT_EQ(pDb, nullptr);
        EXPECT_EQ(sKeltoMPGlobal.nDb, 0);
    }
    EXPECT_TRUE(bOpened);
    kelto_lib_shutdown();
    // The allocator is swapped back only after the shutdown, so no block taken from one allocator
    // is freed through another.
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, nullptr), KELTO_OK);
}

} // namespace
