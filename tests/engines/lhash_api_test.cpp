// The linear hash engine through its method table: cursors (empty store, deletion while
// walking, positions after a failed seek), consumers (stopping a delivery, no writes from inside
// one), record limits, configuration verbs, and the hash function kept across a rollback.
#include "tests/support/lhash_fixture.h"
#include "tests/support/test_db.h"

#include "core/handle.h"
#include "core/handle.h"

namespace {

// A hash unlike the default one (so that the file's probe tells them apart).
uint32_t ReversedHash(const void *p, uint32_t n) {
    const auto *z = static_cast<const unsigned char *>(p);
    uint32_t h = 7;
    for (uint32_t i = n; i > 0; i--)
        h = h * 31 + z[i - 1];
    return h;
}

int AppendTo(const void *p, unsigned int n, void *pUser) {
    static_cast<std::string *>(pUser)->append(static_cast<const char *>(p), n);
    return 0;
}

int StopAtOnce(const void *, unsigned int, void *pCalls) {
    ++*static_cast<int *>(pCalls);
    return 1;
}

class LhashApiTest : public LhashTest {
  protected:
    void SetUp() override { Start(4096); }
    const kelto_kv_methods *M(TestDb &db) { return keltoPagerGetKvMethods(db.pDb); }
    kelto_kv_cursor *C(TestDb &db) { return keltoPagerGetKvCursor(db.pDb); }
    kelto_kv_engine *EngineOf(TestDb &db) { return keltoPagerGetKvEngine(db.pDb); }
    std::string Key(TestDb &db) {
        std::string z;
        EXPECT_EQ(M(db)->xKey(C(db), AppendTo, &z), KELTO_OK);
        return z;
    }
};

TEST_F(LhashApiTest, CursorOnAnEmptyStore) {
    TestDb db(zDb);
    EXPECT_EQ(M(db)->xFirst(C(db)), KELTO_DONE);
    EXPECT_EQ(M(db)->xValid(C(db)), 0);
    EXPECT_EQ(M(db)->xLast(C(db)), KELTO_DONE);
    int n = 0;
    EXPECT_EQ(M(db)->xKeyLength(C(db), &n), KELTO_INVALID);
    EXPECT_EQ(M(db)->xDelete(C(db)), KELTO_INVALID);
}

TEST_F(LhashApiTest, DeletingWhileWalkingMovesToTheNextRecord) {
    TestDb db(zDb);
    const TestState sState = TestRecords("k", 300);
    ASSERT_EQ(db.Store(sState), KELTO_OK);
    std::vector<std::string> aOrder;
    for (int rc = M(db)->xFirst(C(db)); rc == KELTO_OK; rc = M(db)->xNext(C(db)))
        aOrder.push_back(Key(db));
    ASSERT_EQ(aOrder.size(), sState.size());
    // Every other record is deleted on the way; the cursor then stands on the one after it.
    size_t i = 0;
    int rc = M(db)->xFirst(C(db));
    while (rc == KELTO_OK && i < aOrder.size()) {
        ASSERT_EQ(Key(db), aOrder[i]);
        if (i % 2 == 0) {
            ASSERT_EQ(M(db)->xDelete(C(db)), KELTO_OK);
            i++;
            if (!M(db)->xValid(C(db)))
                rc = M(db)->xNext(C(db));
        } else {
            i++;
            rc = M(db)->xNext(C(db));
        }
    }
    EXPECT_EQ(i, aOrder.size());
    for (size_t k = 0; k < aOrder.size(); k++) {
        std::string z;
        EXPECT_EQ(db.Fetch(aOrder[k], &z), k % 2 ? KELTO_OK : KELTO_NOTFOUND) << aOrder[k];
    }
    // A failed seek leaves the cursor on nothing.
    EXPECT_EQ(M(db)->xSeek(C(db), "absent", 6, KELTO_CURSOR_MATCH_EXACT), KELTO_NOTFOUND);
    int n = 0;
    EXPECT_EQ(M(db)->xKeyLength(C(db), &n), KELTO_INVALID);
    EXPECT_EQ(M(db)->xValid(C(db)), 0);
}

TEST_F(LhashApiTest, ConsumersStopDeliveriesAndCannotWrite) {
    TestDb db(zDb);
    ASSERT_EQ(db.Store("big", std::string(20000, 'b')), KELTO_OK);
    ASSERT_EQ(db.Store("empty", ""), KELTO_OK);
    ASSERT_EQ(db.Store("none", std::string(3000, 'n')), KELTO_OK);
    ASSERT_EQ(db.Store("none", ""), KELTO_OK); // an overflow record of no data
    int nCalls = 0;
    ASSERT_EQ(M(db)->xSeek(C(db), "big", 3, KELTO_CURSOR_MATCH_EXACT), KELTO_OK);
    EXPECT_EQ(M(db)->xData(C(db), StopAtOnce, &nCalls), KELTO_ABORT);
    EXPECT_EQ(nCalls, 1);
    // A local record of no data is delivered as one empty chunk.
    nCalls = 0;
    ASSERT_EQ(M(db)->xSeek(C(db), "empty", 5, KELTO_CURSOR_MATCH_EXACT), KELTO_OK);
    EXPECT_EQ(M(db)->xData(C(db), StopAtOnce, &nCalls), KELTO_ABORT);
    EXPECT_EQ(nCalls, 1);
    // A consumer that writes through the same handle is refused.
    struct Writer {
        TestDb *pDb;
        int rc;
    } w = {&db, KELTO_OK};
    auto xWrite = [](const void *, unsigned int, void *p) {
        auto *pw = static_cast<Writer *>(p);
        pw->rc = pw->pDb->Store("other", "x");
        return 0;
    };
    ASSERT_EQ(M(db)->xSeek(C(db), "big", 3, KELTO_CURSOR_MATCH_EXACT), KELTO_OK);
    EXPECT_EQ(M(db)->xData(C(db), xWrite, &w), KELTO_OK);
    EXPECT_EQ(w.rc, KELTO_LOCKED);
    std::string z;
    EXPECT_EQ(db.Fetch("other", &z), KELTO_NOTFOUND);
    EXPECT_EQ(db.Store("other", "x"), KELTO_OK);
}

TEST_F(LhashApiTest, RecordLimitsAndConfigurationVerbs) {
    TestDb db(zDb);
    const kelto_kv_methods *m = M(db);
    EXPECT_EQ(m->xReplace(EngineOf(db), "k", 1, "x", -1), KELTO_LIMIT);
    EXPECT_NE(LhErrorLog(db.pDb).find("Record size limit reached"), std::string::npos);
    EXPECT_EQ(m->xReplace(EngineOf(db), "k", 0, "x", 1), KELTO_INVALID);
    EXPECT_EQ(m->xAppend(EngineOf(db), "k", 1, nullptr, 5), KELTO_INVALID);
    ASSERT_EQ(db.Store("k", "v"), KELTO_OK);
    // An empty append changes nothing.
    ASSERT_EQ(kelto_kv_append(db.pDb, "k", 1, "", 0), KELTO_OK);
    std::string z;
    ASSERT_EQ(db.Fetch("k", &z), KELTO_OK);
    EXPECT_EQ(z, "v");
    EXPECT_EQ(LhSetHash(db.pDb, ReversedHash), KELTO_LOCKED);
    EXPECT_EQ(kelto_kv_config(db.pDb, KELTO_KV_CONFIG_CMP_FUNC, OvMemcmp), KELTO_OK);
    EXPECT_EQ(kelto_kv_config(db.pDb, 3, nullptr), KELTO_UNKNOWN);
}

TEST_F(LhashApiTest, ShorterDataGivesItsTailBack) {
    TestDb db(zDb);
    ASSERT_EQ(db.Store("k", std::string(500, 'x')), KELTO_OK);
    ASSERT_EQ(db.Store("k", std::string(100, 'y')), KELTO_OK);
    ASSERT_EQ(db.Store("l", std::string(373, 'z')), KELTO_OK); // fits the tail exactly
    ASSERT_EQ(db.Close(), KELTO_OK);
    LhFile f(zDb, 4096);
    ASSERT_EQ(f.Pages(), 3u); // no slave page: the tail was reused
    size_t nFree = 0;
    for (const auto &[iOfst, n] : f.FreeBlocks(2))
        nFree += n;
    EXPECT_EQ(nFree, 4096u - 12 - (26 + 1 + 100) - (26 + 1 + 373));
}

// The handle sets its hash function again whenever the engine is set up afresh: a rollback
// keeps it, and only a handle that installed it opens the file.
TEST_F(LhashApiTest, HashFunctionSurvivesRollbackAndGuardsTheFile) {
    {
        TestDb db(zDb);
        ASSERT_EQ(LhSetHash(db.pDb, ReversedHash), KELTO_OK);
        ASSERT_EQ(db.Store(TestRecords("k", 50)), KELTO_OK);
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        ASSERT_EQ(db.Store("later", "x"), KELTO_OK);
        ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK);
        std::string z;
        ASSERT_EQ(db.Fetch("k7", &z), KELTO_OK);
        EXPECT_EQ(z, "value7");
        EXPECT_EQ(db.Fetch("later", &z), KELTO_NOTFOUND);
        ASSERT_EQ(db.Store("after", "y"), KELTO_OK);
    }
    {
        TestDb db(zDb);
        std::string z;
        EXPECT_EQ(db.Fetch("k7", &z), KELTO_INVALID);
        EXPECT_NE(LhErrorLog(db.pDb).find("Invalid hash function"), std::string::npos);
    }
    TestDb db(zDb);
    ASSERT_EQ(LhSetHash(db.pDb, ReversedHash), KELTO_OK);
    std::string z;
    ASSERT_EQ(db.Fetch("after", &z), KELTO_OK);
    EXPECT_EQ(z, "y");
    ASSERT_EQ(db.Fetch("k49", &z), KELTO_OK);
}

} // namespace

namespace {

// Two handles of one process on one file: a reader's loaded buckets stay valid because a writer
// cannot commit while the reader holds the file open.
// A reader inside a read transaction keeps its view, and with it its shared lock: a writer's
// commit is refused meanwhile (no busy timeout) and can be retried.
TEST_F(LhashApiTest, AWriterCannotCommitUnderAnOpenReader) {
    TestDb a(zDb);
    ASSERT_EQ(a.Store(TestRecords("k", 100)), KELTO_OK);
    ASSERT_EQ(kelto_commit(a.pDb), KELTO_OK);
    std::string z;
    ASSERT_EQ(kelto_begin_read(a.pDb), KELTO_OK);
    ASSERT_EQ(a.Fetch("k5", &z), KELTO_OK);
    {
        TestDb b(zDb);
        ASSERT_EQ(b.Store("k5", "changed"), KELTO_OK);
        EXPECT_EQ(kelto_commit(b.pDb), KELTO_BUSY);
        ASSERT_EQ(a.Fetch("k5", &z), KELTO_OK);
        EXPECT_EQ(z, "value5");
        ASSERT_EQ(kelto_rollback(b.pDb), KELTO_OK);
    }
    ASSERT_EQ(a.Fetch("k5", &z), KELTO_OK);
    EXPECT_EQ(z, "value5");
    ASSERT_EQ(kelto_commit(a.pDb), KELTO_OK); // ends the read transaction
    {
        TestDb b(zDb);
        ASSERT_EQ(b.Store("k5", "changed"), KELTO_OK);
        EXPECT_EQ(kelto_commit(b.pDb), KELTO_OK) << b.Log();
    }
    // The reader's next call sees the commit.
    ASSERT_EQ(a.Fetch("k5", &z), KELTO_OK);
    EXPECT_EQ(z, "changed");
    ASSERT_EQ(a.Close(), KELTO_OK);
}

} // namespace
