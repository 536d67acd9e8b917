// The raw-record API through real in-memory handles: key resolution, caller buffers, consumers,
// formatted writes, bad handles, engine configuration, and host engines (registered before the
// library starts) that count calls, deliver in chunks or lack optional methods.
#include "kelto.h"

#include "core/handle.h"
#include "engines/engine_registry.h"
#include "tests/support/pager_faults.h"
#include "tests/support/lib_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string errorLog(kelto *pDb) {
    const char *zLog = nullptr;
    int nLog = 0;
    EXPECT_EQ(kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, &nLog), KELTO_OK);
    return std::string(zLog, size_t(nLog));
}

int appendToString(const void *pData, unsigned int nLen, void *pUserData) {
    static_cast<std::string *>(pUserData)->append(static_cast<const char *>(pData), nLen);
    return 0;
}

// Whole record through the consumer form; "<missing>" when the fetch fails.
std::string fetchAll(kelto *pDb, const char *zKey) {
    std::string s;
    if (kelto_kv_fetch_callback(pDb, zKey, -1, appendToString, &s) != KELTO_OK)
        return "<missing>";
    return s;
}

class KvApi : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK); }
    void TearDown() override { EXPECT_EQ(kelto_close(pDb), KELTO_OK); }
    kelto *pDb = nullptr;
};

TEST_F(KvApi, KeyLengthResolvesUpToTheNulOrAsGiven) {
    EXPECT_EQ(kelto_kv_store(pDb, "name", -1, "Alice", 5), KELTO_OK);
    EXPECT_EQ(kelto_kv_store(pDb, "prefix", 3, "P", 1), KELTO_OK);
    EXPECT_EQ(fetchAll(pDb, "name"), "Alice");
    EXPECT_EQ(fetchAll(pDb, "pre"), "P");
    EXPECT_EQ(fetchAll(pDb, "prefix"), "<missing>");
    EXPECT_EQ(errorLog(pDb), "");
}

// Every operation that takes a key refuses an empty one, logging one line per call.
TEST_F(KvApi, EmptyKeyIsRefusedByEveryOperation) {
    struct Case {
        const char *zKey;
        int nKeyLen;
    };
    const Case keys[] = {{"name", 0}, {"", -1}, {nullptr, 4}};
    kelto_int64 nLen = 16;
    char buf[16];
    const std::vector<std::function<int(const char *, int)>> ops = {
        [&](const char *k, int n) { return kelto_kv_store(pDb, k, n, "x", 1); },
        [&](const char *k, int n) { return kelto_kv_append(pDb, k, n, "x", 1); },
        [&](const char *k, int n) { return kelto_kv_store_fmt(pDb, k, n, "%d", 1); },
        [&](const char *k, int n) { return kelto_kv_append_fmt(pDb, k, n, "%d", 1); },
        [&](const char *k, int n) { return kelto_kv_fetch(pDb, k, n, buf, &nLen); },
        [&](const char *k, int n) { return kelto_kv_fetch(pDb, k, n, nullptr, &nLen); },
        [&](const char *k, int n) { return kelto_kv_fetch_callback(pDb, k, n, nullptr, nullptr); },
        [&](const char *k, int n) { return kelto_kv_delete(pDb, k, n); },
    };
    std::string expectedLog;
    for (const Case &c : keys) {
        for (size_t i = 0; i < ops.size(); i++) {
            EXPECT_EQ(ops[i](c.zKey, c.nKeyLen), KELTO_EMPTY) << "operation " << i;
            expectedLog += "Empty key\n";
        }
    }
    EXPECT_EQ(nLen, 16);
    EXPECT_EQ(errorLog(pDb), expectedLog);
}

TEST_F(KvApi, ShortBuffersGetACutCopy) {
    ASSERT_EQ(kelto_kv_store(pDb, "ten", -1, "0123456789", 10), KELTO_OK);
    ASSERT_EQ(kelto_kv_store(pDb, "empty", -1, "", 0), KELTO_OK);
    struct Case {
        const char *zKey;
        kelto_int64 nCapacity;
        int rc;
        kelto_int64 nCopied;
    };
    const Case cases[] = {
        {"ten", 4, KELTO_OK, 4},                // cut to the buffer
        {"ten", 10, KELTO_OK, 10},              // exact fit
        {"ten", 12, KELTO_OK, 10},              // room to spare
        {"ten", 0, KELTO_NOROOM, 0},            // no room at all for a non-empty record
        {"ten", -1, KELTO_NOROOM, 0},           // a negative capacity gives no room, never 4 GiB
        {"empty", 0, KELTO_OK, 0},              // nothing to copy needs no room
        {"ten", (1LL << 32) + 4, KELTO_OK, 10}, // beyond 32 bits: the buffer is large
    };
    for (const Case &c : cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        kelto_int64 nLen = c.nCapacity;
        EXPECT_EQ(kelto_kv_fetch(pDb, c.zKey, -1, buf, &nLen), c.rc)
            << c.zKey << " " << c.nCapacity;
        EXPECT_EQ(nLen, c.nCopied);
        EXPECT_EQ(std::string(buf, size_t(c.nCopied)),
                  std::string("0123456789", size_t(c.nCopied)));
        EXPECT_EQ(buf[c.nCopied], '#') << "wrote past the copied bytes";
    }
}

TEST_F(KvApi, LengthQueryAndMissingRecordLeaveLengthAsDocumented) {
    ASSERT_EQ(kelto_kv_store(pDb, "ten", -1, "0123456789", 10), KELTO_OK);
    kelto_int64 nLen = 777;
    EXPECT_EQ(kelto_kv_fetch(pDb, "ten", -1, nullptr, &nLen), KELTO_OK);
    EXPECT_EQ(nLen, 10);

    char buf[8];
    for (void *pBuf : {static_cast<void *>(nullptr), static_cast<void *>(buf)}) {
        nLen = 777;
        EXPECT_EQ(kelto_kv_fetch(pDb, "none", -1, pBuf, &nLen), KELTO_NOTFOUND);
        EXPECT_EQ(nLen, 777);
    }
    EXPECT_EQ(kelto_kv_fetch(pDb, "ten", -1, buf, nullptr), KELTO_INVALID);
    EXPECT_EQ(errorLog(pDb), "");
}

TEST_F(KvApi, NullConsumerIsAnExistenceTest) {
    ASSERT_EQ(kelto_kv_store(pDb, "k", -1, "v", 1), KELTO_OK);
    EXPECT_EQ(kelto_kv_fetch_callback(pDb, "k", -1, nullptr, nullptr), KELTO_OK);
    EXPECT_EQ(kelto_kv_fetch_callback(pDb, "missing", -1, nullptr, nullptr), KELTO_NOTFOUND);
}

// The in-memory engine delivers a record in one chunk and passes the consumer's answer back.
TEST_F(KvApi, ConsumerThatStopsHasItsAnswerReturned) {
    ASSERT_EQ(kelto_kv_store(pDb, "k", -1, "value", 5), KELTO_OK);
    int nCalls = 0;
    auto stop = [](const void *, unsigned int, void *pUser) {
        ++*static_cast<int *>(pUser);
        return 5;
    };
    EXPECT_EQ(kelto_kv_fetch_callback(pDb, "k", -1, stop, &nCalls), 5);
    EXPECT_EQ(nCalls, 1);
    EXPECT_EQ(fetchAll(pDb, "k"), "value");
}

TEST_F(KvApi, FormattedWritesStoreExactlyTheFormattedBytes) {
    ASSERT_EQ(kelto_kv_store_fmt(pDb, "f", -1, "%d-%s", 42, "x"), KELTO_OK);
    kelto_int64 nLen = 0;
    ASSERT_EQ(kelto_kv_fetch(pDb, "f", -1, nullptr, &nLen), KELTO_OK);
    EXPECT_EQ(nLen, 4); // no terminating NUL stored
    EXPECT_EQ(fetchAll(pDb, "f"), "42-x");

    ASSERT_EQ(kelto_kv_append_fmt(pDb, "f", -1, "[%s]", "y"), KELTO_OK);
    EXPECT_EQ(fetchAll(pDb, "f"), "42-x[y]");

    ASSERT_EQ(kelto_kv_store_fmt(pDb, "e", -1, ""), KELTO_OK);
    nLen = 99;
    ASSERT_EQ(kelto_kv_fetch(pDb, "e", -1, nullptr, &nLen), KELTO_OK);
    EXPECT_EQ(nLen, 0);
    EXPECT_EQ(fetchAll(pDb, "e"), "");

    // A formatted append on a missing key creates the record.
    ASSERT_EQ(kelto_kv_append_fmt(pDb, "new", -1, "%d", 7), KELTO_OK);
    EXPECT_EQ(fetchAll(pDb, "new"), "7");
}

TEST_F(KvApi, AppendAndDelete) {
    ASSERT_EQ(kelto_kv_append(pDb, "a", -1, "xy", 2), KELTO_OK);
    ASSERT_EQ(kelto_kv_append(pDb, "a", -1, "z", 1), KELTO_OK);
    EXPECT_EQ(fetchAll(pDb, "a"), "xyz");
    EXPECT_EQ(kelto_kv_delete(pDb, "a", -1), KELTO_OK);
    EXPECT_EQ(kelto_kv_delete(pDb, "a", -1), KELTO_NOTFOUND);
    EXPECT_EQ(fetchAll(pDb, "a"), "<missing>");
    EXPECT_EQ(errorLog(pDb), "");
}

TEST_F(KvApi, DataThatCannotBeReadIsRefused) {
    EXPECT_EQ(kelto_kv_store(pDb, "k", -1, "abc", -1), KELTO_INVALID);
    EXPECT_EQ(kelto_kv_append(pDb, "k", -1, nullptr, 3), KELTO_INVALID);
    EXPECT_EQ(fetchAll(pDb, "k"), "<missing>");
    EXPECT_EQ(errorLog(pDb), "Invalid record data\nInvalid record data\n");
    // No bytes need no buffer.
    EXPECT_EQ(kelto_kv_store(pDb, "k", -1, nullptr, 0), KELTO_OK);
    EXPECT_EQ(fetchAll(pDb, "k"), "");
}

TEST(KvApiHandle, BadHandlesAreRefusedAndNothingIsTouched) {
    kelto_int64 nLen = 5;
    char buf[8];
    // A handle whose magic is wrong (never opened) must stay exactly as it is.
    alignas(kelto) unsigned char aZero[sizeof(kelto)] = {};
    kelto *pFake = reinterpret_cast<kelto *>(aZero);
    for (kelto *pDb : {static_cast<kelto *>(nullptr), pFake}) {
        EXPECT_EQ(kelto_kv_store(pDb, "k", -1, "v", 1), KELTO_CORRUPT);
        EXPECT_EQ(kelto_kv_append(pDb, "k", -1, "v", 1), KELTO_CORRUPT);
        EXPECT_EQ(kelto_kv_store_fmt(pDb, "k", -1, "%d", 1), KELTO_CORRUPT);
        EXPECT_EQ(kelto_kv_append_fmt(pDb, "k", -1, "%d", 1), KELTO_CORRUPT);
        EXPECT_EQ(kelto_kv_fetch(pDb, "k", -1, buf, &nLen), KELTO_CORRUPT);
        EXPECT_EQ(kelto_kv_fetch(pDb, "k", -1, nullptr, &nLen), KELTO_CORRUPT);
        EXPECT_EQ(kelto_kv_fetch_callback(pDb, "k", -1, appendToString, nullptr), KELTO_CORRUPT);
        EXPECT_EQ(kelto_kv_delete(pDb, "k", -1), KELTO_CORRUPT);
        EXPECT_EQ(kelto_kv_config(pDb, KELTO_KV_CONFIG_CMP_FUNC, nullptr), KELTO_CORRUPT);
    }
    EXPECT_EQ(nLen, 5);
    EXPECT_TRUE(
        std::all_of(std::begin(aZero), std::end(aZero), [](unsigned char b) { return b == 0; }));
}

// Counting functions handed to the engine through kelto_kv_config.
int gHashCalls = 0;
int gCmpCalls = 0;
unsigned int countingHash(const void *pKey, unsigned int nLen) {
    gHashCalls++;
    unsigned int h = 5381;
    for (unsigned int i = 0; i < nLen; i++)
        h = h * 33 + static_cast<const unsigned char *>(pKey)[i];
    return h;
}
int countingCmp(const void *pLeft, const void *pRight, unsigned int nLen) {
    gCmpCalls++;
    return memcmp(pLeft, pRight, nLen);
}

TEST_F(KvApi, ConfigForwardsTheEngineVerbs) {
    gHashCalls = gCmpCalls = 0;
    EXPECT_EQ(kelto_kv_config(pDb, KELTO_KV_CONFIG_HASH_FUNC, countingHash), KELTO_OK);
    EXPECT_EQ(kelto_kv_config(pDb, KELTO_KV_CONFIG_CMP_FUNC, countingCmp), KELTO_OK);
    ASSERT_EQ(kelto_kv_store(pDb, "k", -1, "v", 1), KELTO_OK);
    EXPECT_EQ(fetchAll(pDb, "k"), "v");
    EXPECT_GT(gHashCalls, 0);
    EXPECT_GT(gCmpCalls, 0);
    // The hash function cannot change under stored records; the comparison can.
    EXPECT_EQ(kelto_kv_config(pDb, KELTO_KV_CONFIG_HASH_FUNC, countingHash), KELTO_LOCKED);
    EXPECT_EQ(kelto_kv_config(pDb, KELTO_KV_CONFIG_CMP_FUNC, countingCmp), KELTO_OK);
    EXPECT_EQ(kelto_kv_config(pDb, 3, nullptr), KELTO_UNKNOWN);
    EXPECT_EQ(errorLog(pDb), "");
}

// A command that uses the context forms a built-in command never calls.
int cmdContextForms(kelto_context *pCtx, int, kelto_value **) {
    int rc = kelto_context_kv_store_fmt(pCtx, "ctx", -1, "%d", 12);
    if (rc == KELTO_OK)
        rc = kelto_context_kv_append_fmt(pCtx, "ctx", -1, "%s", "ab");
    char buf[3];
    kelto_int64 nLen = sizeof buf;
    if (rc == KELTO_OK)
        rc = kelto_context_kv_fetch(pCtx, "ctx", -1, buf, &nLen);
    if (rc != KELTO_OK)
        return kelto_result_int(pCtx, rc);
    return kelto_result_string(pCtx, buf, int(nLen));
}

TEST_F(KvApi, ContextFormsBehaveAsTheirPublicTwins) {
    ASSERT_EQ(kelto_register_command(pDb, "CTXFORMS", cmdContextForms, nullptr), KELTO_OK);
    ASSERT_EQ(kelto_exec(pDb, "CTXFORMS", -1), KELTO_OK);
    kelto_value *pResult = nullptr;
    ASSERT_EQ(kelto_exec_result(pDb, &pResult), KELTO_OK);
    int n = 0;
    EXPECT_EQ(std::string(kelto_value_to_string(pResult, &n)), "12a"); // cut to the 3-byte buffer
    EXPECT_EQ(fetchAll(pDb, "ctx"), "12ab");
}

// A pager left without an engine (an install that failed) makes every call fail cleanly.
TEST_F(KvApi, NoInstalledEngineFailsEveryCall) {
    ASSERT_EQ(kelto_kv_store(pDb, "k", -1, "v", 1), KELTO_OK);
    kelto_kv_engine *pEngine = TestPagerSwapEngine(pDb->pPager, nullptr);
    char buf[4];
    kelto_int64 nLen = sizeof buf;
    EXPECT_EQ(kelto_kv_store(pDb, "k", -1, "v", 1), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_kv_append_fmt(pDb, "k", -1, "%d", 1), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_kv_fetch(pDb, "k", -1, buf, &nLen), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_kv_fetch_callback(pDb, "k", -1, nullptr, nullptr), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_kv_delete(pDb, "k", -1), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_kv_config(pDb, KELTO_KV_CONFIG_CMP_FUNC, nullptr), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_exec(pDb, "GET k", -1), KELTO_OK);
    kelto_value *pResult = nullptr;
    ASSERT_EQ(kelto_exec_result(pDb, &pResult), KELTO_OK);
    EXPECT_TRUE(kelto_value_is_null(pResult));
    (void)TestPagerSwapEngine(pDb->pPager, pEngine);
    std::string expected;
    for (int i = 0; i < 7; i++)
        expected += "No Key/Value storage engine is installed\n";
    EXPECT_EQ(errorLog(pDb), expected);
    EXPECT_EQ(fetchAll(pDb, "k"), "v");
}

// ------------------------------------------------------------ host engines

// A host table named "mem" registered before initialisation is found before the built-in one,
// so an in-memory database runs on it. It wraps the built-in engine, counts the calls the
// raw-record layer makes and can deliver data in small chunks as the on-disk engine does.
struct EngineCalls {
    int nSeek, nReplace, nAppend, nDelete, nData, nDataLength, nConfig;
};
EngineCalls gCalls;
unsigned int gChunk = 0; // 0: one chunk, as the built-in engine delivers

struct ChunkRelay {
    kelto_kv_consumer xConsumer;
    void *pUserData;
};

// Refusals of the caller's consumer become KELTO_ABORT, as the on-disk engine reports them.
int relayInChunks(const void *pData, unsigned int nLen, void *pUserData) {
    auto *pRelay = static_cast<ChunkRelay *>(pUserData);
    const char *z = static_cast<const char *>(pData);
    for (unsigned int off = 0; off < nLen; off += gChunk) {
        if (pRelay->xConsumer(z + off, std::min(gChunk, nLen - off), pRelay->pUserData) != 0)
            return KELTO_ABORT;
    }
    return KELTO_OK;
}

int countSeek(kelto_kv_cursor *pCursor, const void *pKey, int nKeyLen, int iMatch) {
    gCalls.nSeek++;
    EXPECT_EQ(iMatch, KELTO_CURSOR_MATCH_EXACT);
    EXPECT_GT(nKeyLen, 0);
    return sMemStore.xSeek(pCursor, pKey, nKeyLen, iMatch);
}
int countReplace(kelto_kv_engine *pEngine, const void *pKey, int nKeyLen, const void *pData,
                 kelto_int64 nDataLen) {
    gCalls.nReplace++;
    return sMemStore.xReplace(pEngine, pKey, nKeyLen, pData, nDataLen);
}
int countAppend(kelto_kv_engine *pEngine, const void *pKey, int nKeyLen, const void *pData,
                kelto_int64 nDataLen) {
    gCalls.nAppend++;
    return sMemStore.xAppend(pEngine, pKey, nKeyLen, pData, nDataLen);
}
int countDelete(kelto_kv_cursor *pCursor) {
    gCalls.nDelete++;
    return sMemStore.xDelete(pCursor);
}
int countDataLength(kelto_kv_cursor *pCursor, kelto_int64 *pLen) {
    gCalls.nDataLength++;
    return sMemStore.xDataLength(pCursor, pLen);
}
int countData(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer, void *pUserData) {
    gCalls.nData++;
    if (gChunk == 0)
        return sMemStore.xData(pCursor, xConsumer, pUserData);
    ChunkRelay relay{xConsumer, pUserData};
    return sMemStore.xData(pCursor, relayInChunks, &relay);
}
int countConfig(kelto_kv_engine *pEngine, int iVerb, va_list ap) {
    gCalls.nConfig++;
    return sMemStore.xConfig(pEngine, iVerb, ap);
}

// Registered tables must outlive the library's use of them.
kelto_kv_methods sCountingStore;
kelto_kv_methods sBareStore;

// An allocator that refuses every request while gFailAlloc is set.
bool gFailAlloc = false;
void *failingAlloc(unsigned int nByte) {
    return gFailAlloc ? nullptr : sOSAllocMethods.xAlloc(nByte);
}
void *failingRealloc(void *pOld, unsigned int nByte) {
    return gFailAlloc ? nullptr : sOSAllocMethods.xRealloc(pOld, nByte);
}
const OvMemMethods sFailingAlloc = {
    failingAlloc, failingRealloc, sOSAllocMethods.xFree, sOSAllocMethods.xChunkSize, nullptr,
    nullptr,      nullptr};

class HostEngine : public FreshLibraryTest {
  protected:
    void SetUp() override {
        FreshLibraryTest::SetUp();
        gCalls = {};
        gChunk = 0;
        sCountingStore = sMemStore;
        sCountingStore.xSeek = countSeek;
        sCountingStore.xReplace = countReplace;
        sCountingStore.xAppend = countAppend;
        sCountingStore.xDelete = countDelete;
        sCountingStore.xDataLength = countDataLength;
        sCountingStore.xData = countData;
        sCountingStore.xConfig = countConfig;
        sBareStore = sMemStore;
        sBareStore.xReplace = nullptr;
        sBareStore.xAppend = nullptr;
        sBareStore.xDelete = nullptr;
        sBareStore.xConfig = nullptr;
    }
    void openWith(const kelto_kv_methods *pMethods, const OvMemMethods *pAlloc = nullptr) {
        ASSERT_EQ(kelto_lib_shutdown(), KELTO_OK);
        if (pAlloc) {
            ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_ALLOCATOR, pAlloc), KELTO_OK);
        }
        ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_STORAGE_ENGINE, pMethods), KELTO_OK);
        ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
    }
    // Shut down so that later tests get the built-in engines and allocator only.
    void TearDown() override {
        gFailAlloc = false;
        if (pDb)
            kelto_close(pDb);
        FreshLibraryTest::TearDown();
    }
    kelto *pDb = nullptr;
};

TEST_F(HostEngine, EmptyKeyNeverReachesTheEngine) {
    ASSERT_NO_FATAL_FAILURE(openWith(&sCountingStore));
    char buf[4];
    kelto_int64 nLen = sizeof buf;
    EXPECT_EQ(kelto_kv_store(pDb, "", -1, "v", 1), KELTO_EMPTY);
    EXPECT_EQ(kelto_kv_append(pDb, "k", 0, "v", 1), KELTO_EMPTY);
    EXPECT_EQ(kelto_kv_store_fmt(pDb, "", -1, "%d", 1), KELTO_EMPTY);
    EXPECT_EQ(kelto_kv_fetch(pDb, "", -1, buf, &nLen), KELTO_EMPTY);
    EXPECT_EQ(kelto_kv_fetch_callback(pDb, "", -1, nullptr, nullptr), KELTO_EMPTY);
    EXPECT_EQ(kelto_kv_delete(pDb, "", -1), KELTO_EMPTY);
    EXPECT_EQ(gCalls.nSeek + gCalls.nReplace + gCalls.nAppend + gCalls.nDelete + gCalls.nData +
                  gCalls.nDataLength,
              0);

    // The same calls with a key do reach it: the host table is the one in use.
    EXPECT_EQ(kelto_kv_store(pDb, "k", -1, "v", 1), KELTO_OK);
    EXPECT_EQ(kelto_kv_fetch(pDb, "k", -1, buf, &nLen), KELTO_OK);
    EXPECT_EQ(gCalls.nReplace, 1);
    EXPECT_EQ(gCalls.nSeek, 1);
    EXPECT_EQ(gCalls.nData, 1);
    EXPECT_EQ(kelto_kv_config(pDb, KELTO_KV_CONFIG_CMP_FUNC, countingCmp), KELTO_OK);
    EXPECT_EQ(gCalls.nConfig, 1);
}

// Each fetch and delete repositions the single cursor with a fresh seek.
TEST_F(HostEngine, EveryCursorCallSeeksFirst) {
    ASSERT_NO_FATAL_FAILURE(openWith(&sCountingStore));
    ASSERT_EQ(kelto_kv_store(pDb, "a", -1, "1", 1), KELTO_OK);
    ASSERT_EQ(kelto_kv_store(pDb, "b", -1, "2", 1), KELTO_OK);
    kelto_int64 nLen = 0;
    EXPECT_EQ(kelto_kv_fetch(pDb, "a", -1, nullptr, &nLen), KELTO_OK);
    EXPECT_EQ(kelto_kv_delete(pDb, "b", -1), KELTO_OK);
    EXPECT_EQ(fetchAll(pDb, "a"), "1");
    EXPECT_EQ(gCalls.nSeek, 3);
    EXPECT_EQ(gCalls.nDataLength, 1);
    EXPECT_EQ(gCalls.nDelete, 1);
}

// An engine that delivers in chunks and aborts on a refusal: the buffer keeps the first bytes
// and the length says how many.
TEST_F(HostEngine, ChunkedDeliveryIntoAShortBuffer) {
    ASSERT_NO_FATAL_FAILURE(openWith(&sCountingStore));
    gChunk = 3;
    ASSERT_EQ(kelto_kv_store(pDb, "ten", -1, "0123456789", 10), KELTO_OK);
    EXPECT_EQ(fetchAll(pDb, "ten"), "0123456789");

    char buf[8];
    memset(buf, '#', sizeof buf);
    kelto_int64 nLen = 6; // two chunks fill it, the third finds no room
    EXPECT_EQ(kelto_kv_fetch(pDb, "ten", -1, buf, &nLen), KELTO_ABORT);
    EXPECT_EQ(nLen, 6);
    EXPECT_EQ(std::string(buf, 7), "012345#");

    nLen = 5; // the second chunk is cut to the room left and the third is refused
    EXPECT_EQ(kelto_kv_fetch(pDb, "ten", -1, buf, &nLen), KELTO_ABORT);
    EXPECT_EQ(nLen, 5);

    char big[16];
    nLen = sizeof big; // every chunk fits
    EXPECT_EQ(kelto_kv_fetch(pDb, "ten", -1, big, &nLen), KELTO_OK);
    EXPECT_EQ(std::string(big, size_t(nLen)), "0123456789");
}

// Formatted output that cannot be held in memory is not stored cut short.
TEST_F(HostEngine, FormattedWriteOutOfMemoryStoresNothing) {
    ASSERT_NO_FATAL_FAILURE(openWith(&sCountingStore, &sFailingAlloc));
    const std::string big(4000, 'x');
    gFailAlloc = true;
    EXPECT_EQ(kelto_kv_store_fmt(pDb, "k", -1, "%s", big.c_str()), KELTO_NOMEM);
    EXPECT_EQ(kelto_kv_append_fmt(pDb, "k", -1, "%s", big.c_str()), KELTO_NOMEM);
    gFailAlloc = false;
    EXPECT_EQ(gCalls.nReplace + gCalls.nAppend, 0);
    EXPECT_EQ(fetchAll(pDb, "k"), "<missing>");
    EXPECT_EQ(kelto_kv_store_fmt(pDb, "k", -1, "%s", big.c_str()), KELTO_OK);
    EXPECT_EQ(fetchAll(pDb, "k"), big);
}

TEST_F(HostEngine, MissingMethodsAreReported) {
    ASSERT_NO_FATAL_FAILURE(openWith(&sBareStore));
    EXPECT_EQ(kelto_kv_store(pDb, "k", -1, "v", 1), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_kv_store_fmt(pDb, "k", -1, "%d", 1), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_kv_append(pDb, "k", -1, "v", 1), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_kv_append_fmt(pDb, "k", -1, "%d", 1), KELTO_NOTIMPLEMENTED);
    // The missing method is reported before the empty key.
    EXPECT_EQ(kelto_kv_delete(pDb, "", -1), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_kv_delete(pDb, "k", -1), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(kelto_kv_config(pDb, KELTO_KV_CONFIG_CMP_FUNC, countingCmp), KELTO_NOTIMPLEMENTED);
    // Stores check the method first too.
    EXPECT_EQ(kelto_kv_store(pDb, "", -1, "v", 1), KELTO_NOTIMPLEMENTED);
    // Reads need no optional method.
    EXPECT_EQ(kelto_kv_fetch_callback(pDb, "k", -1, nullptr, nullptr), KELTO_NOTFOUND);
    EXPECT_EQ(errorLog(pDb),
              "xReplace() method not implemented in the underlying storage engine\n"
              "xReplace() method not implemented in the underlying storage engine\n"
              "xAppend() method not implemented in the underlying storage engine\n"
              "xAppend() method not implemented in the underlying storage engine\n"
              "xDelete() method not implemented in the underlying storage engine\n"
              "xDelete() method not implemented in the underlying storage engine\n"
              "xConfig() method not implemented in the underlying storage engine\n"
              "xReplace() method not implemented in the underlying storage engine\n");
}

} // namespace
