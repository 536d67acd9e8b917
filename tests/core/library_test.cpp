// Library lifecycle: the configuration verbs and their refusals, initialisation and shutdown,
// engines registered ahead of initialisation, and the allocator taking the registry along.
#include "core/library.h"
#include "engines/engine_registry.h"
#include "core/handle.h"
#include "pager/engine_host.h"

#include "tests/support/lib_fixture.h"
#include "tests/support/test_backend.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Raw methods over the OS allocator that count live blocks, and xInit/xRelease calls.
struct CountingAlloc {
    // Blocks obtained through this table and not yet freed. The OS methods used directly don't
    // touch it, so a non-zero value means the library is holding memory from CountingAlloc itself.
    static inline int nLive = 0;
    static inline int nInit = 0;
    // What Init answers: 0 lets the installation succeed, while 1 makes kelto_lib_config return
    // KELTO_ABORT.
    static inline int iInitResult = 0;
    // The counters are static and outlive a test, so each test has to start by clearing them.
    static void Reset() {
        nLive = 0;
        nInit = 0;
        iInitResult = 0;
    }
    static void *Alloc(unsigned int n) {
        void *p = sOSAllocMethods.xAlloc(n);
        // A failed request creates no block, so it must not raise the count.
        if (p)
            nLive++;
        return p;
    }
    static void *Realloc(void *p, unsigned int n) {
        void *pNew = sOSAllocMethods.xRealloc(p, n);
        // Only a resize from null creates a block. Realloc(nullptr, 16) takes nLive from 0 to 1,
        // and resizing that block to 32 leaves it at 1; a failed resize changes nothing, since the
        // old block is still there.
        if (pNew && p == nullptr)
            nLive++;
        return pNew;
    }
    static void Free(void *p) {
        // Freeing null releases nothing; counting it would push nLive below the true number and
        // hide a leak.
        if (p)
            nLive--;
        sOSAllocMethods.xFree(p);
    }
    static unsigned int ChunkSize(void *p) { return sOSAllocMethods.xChunkSize(p); }
    // Counts the call before answering, so a failing initialisation shows up in nInit as well.
    static int Init(void *) {
        nInit++;
        return iInitResult;
    }
    // The initialisers are positional and must follow the member order of OvMemMethods; the last
    // two entries stay null.
    static inline const OvMemMethods kMethods = {Alloc, Realloc, Free,   ChunkSize,
                                                 Init,  nullptr, nullptr};
};

// The registry holds the address of a table and not a copy, which is why the tests compare
// pointers. At namespace scope the table outlives every test that registers it.
const kelto_kv_methods kHost = StubEngine::Table("host");
// Shares its name with the built-in sMemStore, so that a lookup of "mem" has two candidates.
const kelto_kv_methods kHostMem = StubEngine::Table("mem");

// Reads the global set directly, which also works before kelto_lib_init, when engines may already
// be registered.
uint32_t RegistryCount() {
    return OvSetUsed(&sKeltoMPGlobal.aStorage);
}

// The set's elements are themselves pointers, so OvSetAt yields the address of a slot and one more
// dereference gives the table. The slot isn't checked for null: keep i below RegistryCount().
const kelto_kv_methods *RegistryAt(uint32_t i) {
    return *static_cast<const kelto_kv_methods **>(OvSetAt(&sKeltoMPGlobal.aStorage, i));
}

// The length goes in separately and excludes the terminating NUL.
const kelto_kv_methods *Find(const char *zName) {
    return keltoFindKVStore(&sKeltoMPGlobal.aStorage, zName, uint32_t(strlen(zName)));
}

// Every test starts and ends with the library shut down and the host choices undone.
class LibraryTest : public FreshLibraryTest {
  protected:
    // The base set-up goes first, so the counters are zeroed last and nothing it does can leave a
    // trace in them.
    void SetUp() override {
        FreshLibraryTest::SetUp();
        CountingAlloc::Reset();
        StubEngine::Reset();
    }
};

TEST_F(LibraryTest, VerbsBeforeInitialisation) {
    // Verbs outside the known range, on either side of it, are reported as KELTO_CORRUPT and not
    // as KELTO_INVALID, which stands for a bad argument to a known verb.
    EXPECT_EQ(kelto_lib_config(0), KELTO_CORRUPT);
    EXPECT_EQ(kelto_lib_config(9), KELTO_CORRUPT);
    EXPECT_EQ(kelto_lib_config(-1), KELTO_CORRUPT);
    for (int iVerb : {3, 4, 5})
        EXPECT_EQ(kelto_lib_config(iVerb), KELTO_OK) << iVerb;

    // The rows run in order and each accepted size carries over to the next. Accepted are powers
    // of two from 512 to 65536: 768 is no power of two, 256 is too small and 131072 too large. The
    // second 1000 follows 65536, so it shows that a refusal keeps the last accepted size instead
    // of returning to the default.
    struct {
        int n;
        int rc;
    } aPageSize[] = {{1000, KELTO_INVALID},   {768, KELTO_INVALID}, {256, KELTO_INVALID},
                     {511, KELTO_INVALID},    {0, KELTO_INVALID},   {-4096, KELTO_INVALID},
                     {131072, KELTO_INVALID}, {512, KELTO_OK},      {65536, KELTO_OK},
                     {1000, KELTO_INVALID},   {8192, KELTO_OK}};
    for (const auto &c : aPageSize) {
        // Taken afresh for each row, because a refused size must leave whatever the rows before it
        // set: for the second 1000 that is 65536.
        const int nBefore = keltoLibPageSize();
        EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, c.n), c.rc) << c.n;
        EXPECT_EQ(keltoLibPageSize(), c.rc == KELTO_OK ? c.n : nBefore) << c.n;
    }

    // The library keeps this address, not a copy of the structure.
    kelto_vfs sVfs = {};
    sVfs.zName = "test";
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_VFS, &sVfs), KELTO_OK);
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_VFS, nullptr), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.pVfs, &sVfs); // null keeps the current one

    int iToken = 0;
    // Has no captures, so the unary plus below can turn it into a plain function pointer. Without
    // the plus, the closure object itself would be passed as the argument.
    auto xOom = [](void *) { return KELTO_RETRY; };
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_OOM_CALLBACK, +xOom, &iToken), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.sAllocator.xMemError, +xOom);
    EXPECT_EQ(sKeltoMPGlobal.sAllocator.pUserData, &iToken);
}

TEST_F(LibraryTest, AllocatorVerb) {
    // Each of the four required entries missing in turn.
    for (int iMissing = 0; iMissing < 4; iMissing++) {
        // A fresh copy each round, so that exactly one entry is missing and the refusal can be put
        // down to it.
        OvMemMethods m = CountingAlloc::kMethods;
        if (iMissing == 0)
            m.xAlloc = nullptr;
        if (iMissing == 1)
            m.xRealloc = nullptr;
        if (iMissing == 2)
            m.xFree = nullptr;
        if (iMissing == 3)
            m.xChunkSize = nullptr;
        EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &m), KELTO_INVALID) << iMissing;
    }
    // The entries are checked before the table's Init is called: four refusals, not one call.
    EXPECT_EQ(CountingAlloc::nInit, 0);
    // Null selects the OS allocator instead of being refused, unlike a table with missing entries.
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, nullptr), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.sAllocator.pMethods, &sOSAllocMethods);

    // A failing initialisation entry: KELTO_ABORT, with the table installed all the same.
    CountingAlloc::iInitResult = 1;
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &CountingAlloc::kMethods), KELTO_ABORT);
    EXPECT_EQ(CountingAlloc::nInit, 1);
    EXPECT_EQ(sKeltoMPGlobal.sAllocator.pMethods, &CountingAlloc::kMethods);

    // The out-of-memory callback survives the change of allocator.
    int iToken = 0;
    auto xOom = [](void *) { return 0; };
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_OOM_CALLBACK, +xOom, &iToken), KELTO_OK);
    CountingAlloc::iInitResult = 0;
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &CountingAlloc::kMethods), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.sAllocator.xMemError, +xOom);
    EXPECT_EQ(sKeltoMPGlobal.sAllocator.pUserData, &iToken);

    // Handles and everything in them come from the installed allocator, and go back to it.
    kelto *pDb = nullptr;
    ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
    // No kelto_lib_init came before: kelto_open brings the library up itself, on the allocator
    // configured above.
    EXPECT_GT(CountingAlloc::nLive, 0);
    EXPECT_EQ(kelto_exec(pDb, "SET a 1; ECHO x", -1), KELTO_OK);
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    // Shut down here and not left to the fixture, because the library may keep blocks after the
    // last handle closes, and the count below is only due to be zero once those are returned.
    kelto_lib_shutdown();
    EXPECT_EQ(CountingAlloc::nLive, 0);
}

TEST_F(LibraryTest, StorageEngineVerbChecksTheTable) {
    // Eight copies of a good table with one flaw each: a null name, an empty name, an instance
    // size below the common header, and five cursor entries missing in turn.
    kelto_kv_methods aBad[8];
    for (kelto_kv_methods &m : aBad)
        m = kHost;
    aBad[0].zName = nullptr;
    aBad[1].zName = "";
    aBad[2].szKv = 3;
    aBad[3].xSeek = nullptr;
    aBad[4].xKeyLength = nullptr;
    aBad[5].xKey = nullptr;
    aBad[6].xDataLength = nullptr;
    aBad[7].xData = nullptr;
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, nullptr), KELTO_INVALID);
    for (const kelto_kv_methods &m : aBad)
        EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &m), KELTO_INVALID);
    // A refused table must leave no entry behind, not even one that lookups would pass over.
    EXPECT_EQ(RegistryCount(), 0u);
    // The smallest instance accepted holds the common header.
    kelto_kv_methods sSmall = kHost;
    sSmall.szKv = int(sizeof(kelto_kv_engine));
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &sSmall), KELTO_OK);
    EXPECT_EQ(RegistryCount(), 1u);
}

TEST_F(LibraryTest, RefusedWhileInitialisedAcceptedAfterShutdown) {
    // Initialising twice succeeds, and the single shutdown below is enough to undo both calls.
    EXPECT_EQ(kelto_lib_init(), KELTO_OK);
    EXPECT_EQ(kelto_lib_init(), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.nMagic, KELTO_LIB_MAGIC);
    // Includes 0 and 9, which are KELTO_CORRUPT before initialisation: the locked state is tested
    // before the verb is looked at.
    for (int iVerb = 0; iVerb <= 9; iVerb++)
        EXPECT_EQ(kelto_lib_config(iVerb, 0, 0), KELTO_LOCKED) << iVerb;
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &kHost), KELTO_LOCKED);
    EXPECT_EQ(kelto_lib_shutdown(), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.nMagic, KELTO_LIB_DEAD);
    EXPECT_EQ(kelto_lib_shutdown(), KELTO_OK);
    EXPECT_EQ(kelto_lib_config(4), KELTO_OK);
    // Unknown verbs get their own answer again, so shutdown has really lifted the lock.
    EXPECT_EQ(kelto_lib_config(9), KELTO_CORRUPT);
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, 8192), KELTO_OK);
    EXPECT_EQ(kelto_lib_init(), KELTO_OK);
    EXPECT_EQ(keltoLibPageSize(), 8192);
}

TEST_F(LibraryTest, InitialisationKeepsEnginesRegisteredBeforeIt) {
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &kHost), KELTO_OK);
    ASSERT_EQ(kelto_lib_init(), KELTO_OK);
    // The host's engine plus the two built-in ones, which initialisation appends after it.
    ASSERT_EQ(RegistryCount(), 3u);
    EXPECT_EQ(RegistryAt(0), &kHost);
    EXPECT_EQ(RegistryAt(1), &sMemStore);
    EXPECT_EQ(RegistryAt(2), &sLhashStore);
    // Registered as "host": names match without regard to case.
    EXPECT_EQ(Find("HOST"), &kHost);
    EXPECT_EQ(Find("mem"), &sMemStore);
    EXPECT_EQ(Find("Hash"), &sLhashStore);
}

TEST_F(LibraryTest, InitialisationOutOfMemoryFailsAndTheNextOneRegistersEachEngineOnce) {
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &FailingAlloc::kMethods), KELTO_OK);
    // The registry's storage is the first request: without it no engine is registered, and a
    // library that went on would open no database at all.
    FailingAlloc::sAllowed = 0;
    EXPECT_EQ(kelto_lib_init(), KELTO_NOMEM);
    // Lifts the limit set above, so requests succeed again.
    FailingAlloc::sAllowed = -1;
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, 4096), KELTO_OK); // not initialised
    ASSERT_EQ(kelto_lib_init(), KELTO_OK);
    // Two, with no leftovers from the failed attempt, which would show up here as duplicates.
    ASSERT_EQ(RegistryCount(), 2u);
    EXPECT_EQ(RegistryAt(0), &sMemStore);
    EXPECT_EQ(RegistryAt(1), &sLhashStore);
    kelto *pDb = nullptr;
    ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
}

TEST_F(LibraryTest, HostEngineNamedMemServesInMemoryDatabasesWithTheConfiguredPageSize) {
    // Lookups take the first match, and the host's engines come first.
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, 8192), KELTO_OK);
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &kHostMem), KELTO_OK);
    // Cleared right before the open, so the 8192 checked below can only come from the engine being
    // initialised by it.
    StubEngine::iInitPageSize = 0;
    kelto *pDb = nullptr;
    ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
    EXPECT_EQ(keltoPagerGetKvMethods(pDb), &kHostMem);
    EXPECT_EQ(StubEngine::iInitPageSize, 8192);
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
}

TEST_F(LibraryTest, RegistryMovesToAnAllocatorInstalledAfterRegistration) {
    // Registering first installs the default allocator for the registry...
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &kHost), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.sAllocator.pMethods, &sOSAllocMethods);
    // ...and installing another one takes the registry along instead of leaving it behind.
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &CountingAlloc::kMethods), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.aStorage.pAllocator->pMethods, &CountingAlloc::kMethods);
    // The one block is the registry's own storage, now allocated from the new table.
    EXPECT_EQ(CountingAlloc::nLive, 1);
    EXPECT_EQ(Find("host"), &kHost);
    ASSERT_EQ(kelto_lib_init(), KELTO_OK);
    EXPECT_EQ(Find("host"), &kHost);
    EXPECT_EQ(Find("mem"), &sMemStore);
    kelto *pDb = nullptr;
    ASSERT_EQ(kelto_open(&pDb, ":memory:"), KELTO_OK);
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    kelto_lib_shutdown();
    // Zero also proves that the moved storage was freed through the allocator it had moved to.
    EXPECT_EQ(CountingAlloc::nLive, 0);
}

TEST_F(LibraryTest, RegistryStaysUsableWhenTheNewAllocatorFailsToInitialise) {
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &kHost), KELTO_OK);
    CountingAlloc::iInitResult = 1;
    EXPECT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, &CountingAlloc::kMethods), KELTO_ABORT);
    // The registry stays with the allocator it came from.
    EXPECT_EQ(sKeltoMPGlobal.aStorage.pAllocator->pMethods, &sOSAllocMethods);
    // The failure came before anything was requested from the new table.
    EXPECT_EQ(CountingAlloc::nLive, 0);
    // Registration goes on working although the library's allocator and the registry's are now two
    // different tables.
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &kHostMem), KELTO_OK);
    EXPECT_EQ(RegistryCount(), 2u);
    EXPECT_EQ(Find("host"), &kHost);
}

TEST_F(LibraryTest, ShutdownWithoutInitialisationDropsRegisteredEngines) {
    ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, &kHost), KELTO_OK);
    EXPECT_EQ(kelto_lib_shutdown(), KELTO_OK);
    ASSERT_EQ(kelto_lib_init(), KELTO_OK);
    // Two and not three: the shutdown emptied the registry even though no initialisation had taken
    // place.
    ASSERT_EQ(RegistryCount(), 2u);
    EXPECT_EQ(RegistryAt(0), &sMemStore);
    EXPECT_EQ(RegistryAt(1), &sLhashStore);
}

// Commit hook that counts its calls in the int passed as user data; KELTO_OK lets the commit go
// on.
int CountCommit(void *pCounter) {
    ++*static_cast<int *>(pCounter);
    return KELTO_OK;
}

TEST_F(LibraryTest, ShutdownClosesEveryOpenHandle) {
    kelto *pA = nullptr, *pB = nullptr, *pC = nullptr;
    // A null path, an empty one and ":mem:" are all accepted.
    ASSERT_EQ(kelto_open(&pA, nullptr), KELTO_OK);
    ASSERT_EQ(kelto_open(&pB, ""), KELTO_OK);
    ASSERT_EQ(kelto_open(&pC, ":mem:"), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.nDb, 3);
    // A new handle goes to the front of the list, so it runs from the newest to the oldest: C, B,
    // A.
    EXPECT_EQ(sKeltoMPGlobal.pDbFirst, pC);
    EXPECT_EQ(pC->pNext, pB);
    EXPECT_EQ(pB->pNext, pA);
    // Closing the middle handle keeps the list linked.
    EXPECT_EQ(kelto_close(pB), KELTO_OK);
    EXPECT_EQ(sKeltoMPGlobal.nDb, 2);
    // Both directions are checked, since unlinking B has to mend C's forward link and A's backward
    // one.
    EXPECT_EQ(pC->pNext, pA);
    EXPECT_EQ(pA->pPrev, pC);

    // Shutdown commits a handle, or rolls it back when it asks for that on close.
    int nCommitA = 0, nCommitC = 0;
    keltoPagerSetCommitHook(pA->pPager, CountCommit, &nCommitA);
    keltoPagerSetCommitHook(pC->pPager, CountCommit, &nCommitC);
    ASSERT_EQ(kelto_config(pC, KELTO_CFG_ROLLBACK_ON_CLOSE), KELTO_OK);
    EXPECT_EQ(kelto_lib_shutdown(), KELTO_OK);
    // The counters are locals of the test, so they can still be read now that shutdown has
    // released the handles.
    EXPECT_EQ(nCommitA, 1);
    EXPECT_EQ(nCommitC, 0);
    EXPECT_EQ(sKeltoMPGlobal.nDb, 0);
    EXPECT_EQ(sKeltoMPGlobal.pDbFirst, nullptr);
    EXPECT_EQ(sKeltoMPGlobal.nMagic, KELTO_LIB_DEAD);

    // A library that was shut down comes up again with the next open.
    kelto *pDb = nullptr;
    ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
    EXPECT_EQ(kelto_exec(pDb, "ECHO again", -1), KELTO_OK);
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
}

TEST_F(LibraryTest, IdentificationTexts) {
    EXPECT_STREQ(kelto_lib_version(), "1.2.6");
    EXPECT_STREQ(kelto_lib_signature(), "kelto/1.2.6");
    const std::string sIdent = kelto_lib_ident();
    // The six characters of "kelto:" followed by 40 lowercase hexadecimal digits.
    ASSERT_EQ(sIdent.size(), 46u);
    EXPECT_EQ(sIdent.substr(0, 6), "kelto:");
    EXPECT_EQ(sIdent.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    EXPECT_GT(strlen(kelto_lib_copyright()), 0u);
    EXPECT_EQ(kelto_lib_is_threadsafe(), 1);
}

TEST_F(LibraryTest, RandomUtilities) {
    // 64 letters, written in two pieces of 3 and 61, plus one byte behind them to catch an
    // overrun.
    char aBuf[65];
    EXPECT_EQ(kelto_util_random_string(nullptr, aBuf, 8), KELTO_CORRUPT);
    EXPECT_EQ(kelto_util_random_num(nullptr), 0u);
    kelto *pDb = nullptr;
    ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
    // '#' lies outside a to z, so any byte the calls below leave alone can be told from a
    // generated one.
    memset(aBuf, '#', sizeof(aBuf));
    // Three is the shortest length accepted; a refused call must not have written to the buffer.
    EXPECT_EQ(kelto_util_random_string(pDb, aBuf, 2), KELTO_INVALID);
    EXPECT_EQ(kelto_util_random_string(pDb, nullptr, 8), KELTO_INVALID);
    EXPECT_EQ(aBuf[0], '#');
    EXPECT_EQ(kelto_util_random_string(pDb, aBuf, 3), KELTO_OK);
    EXPECT_EQ(kelto_util_random_string(pDb, aBuf + 3, 61), KELTO_OK);
    for (int i = 0; i < 64; i++)
        EXPECT_TRUE(aBuf[i] >= 'a' && aBuf[i] <= 'z') << i;
    EXPECT_EQ(aBuf[64], '#'); // no NUL, nothing past the length
    // A set drops repeats, so more than one element means the numbers vary; asking for eight
    // different ones could fail by chance.
    std::set<unsigned int> aSeen;
    for (int i = 0; i < 8; i++)
        aSeen.insert(kelto_util_random_num(pDb));
    EXPECT_GT(aSeen.size(), 1u);
    EXPECT_EQ(kelto_close(pDb), KELTO_OK);
}

} // namespace
