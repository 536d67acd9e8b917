// The table store on real database files (the pager tests' page engine as "hash"): headers
// written by the commit hook that kelto_open installs, tables read back after reopening, and
// the rollback hook dropping the tables so that the rolled-back store is read again, also when a
// removal failed outside any transaction.
#include "core/handle.h"
#include "kv/table_store.h"

#include "tests/support/stand_in_engine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/fault_os.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class TableFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(TestLibRestart(), KELTO_OK); }
    void TearDown() override { TestLibStop(); }

    static kelto_table *Fetch(kelto *pDb, const char *zName, bool bCreate) {
        kelto_value v;
        keltoMemObjInit(&v, &pDb->sMem);
        kelto_value_string(&v, zName, -1);
        kelto_table *t = keltoFetchTable(&pDb->sKv, &v, bCreate ? 1 : 0, KELTO_TABLE_HASH);
        keltoMemObjRelease(&v);
        return t;
    }
    static int Set(kelto_table *t, const char *zKey, const char *zData) {
        kelto_value k, d;
        keltoMemObjInit(&k, t->pKv->pMem);
        keltoMemObjInit(&d, t->pKv->pMem);
        kelto_value_string(&k, zKey, -1);
        kelto_value_string(&d, zData, -1);
        int rc = keltoTableInsert(t, &k, &d);
        keltoMemObjRelease(&k);
        keltoMemObjRelease(&d);
        return rc;
    }
    // "key=data/id ..." of a table, or "<none>".
    static std::string Dump(const kelto_table *t) {
        if (t == nullptr)
            return "<none>";
        std::string s;
        for (const kelto_table_entry *p = t->pFirst; p; p = p->pNext) {
            s += s.empty() ? "" : " ";
            s += std::string(reinterpret_cast<const char *>(p->sKey.sBytes.pData),
                             p->sKey.sBytes.nByte) +
                 "=" + std::string(reinterpret_cast<const char *>(p->sData.pData), p->sData.nByte) +
                 "/" + std::to_string(p->iEntryId);
        }
        return s;
    }

    TempDir dir;
};

TEST_F(TableFileTest, TablesComeBackAfterReopening) {
    const std::string path = dir.Path("t.db");
    {
        TestDb db(path);
        ASSERT_EQ(db.iOpenRc, KELTO_OK);
        kelto_table *t = Fetch(db.pDb, "h", true);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(Set(t, "a", "1"), KELTO_OK);
        ASSERT_EQ(Set(t, "b", "2"), KELTO_OK);
        ASSERT_EQ(keltoTableRemoveEntry(t->pFirst), KELTO_OK);
        ASSERT_EQ(Set(t, "c", "3"), KELTO_OK);
        ASSERT_EQ(db.Close(), KELTO_OK); // commits, with the headers
    }
    TestDb db(path);
    ASSERT_EQ(db.iOpenRc, KELTO_OK);
    EXPECT_EQ(Dump(Fetch(db.pDb, "h", false)), "b=2/1 c=3/2");
    std::string header;
    ASSERT_EQ(db.Fetch("kt1h", &header), KELTO_OK);
    EXPECT_EQ(header, std::string("\xCA\x10\0\0\0\3\0\0\0\2", 10));
}

TEST_F(TableFileTest, RollbackDropsTheTablesOfTheAbandonedTransaction) {
    const std::string path = dir.Path("t.db");
    TestDb db(path);
    ASSERT_EQ(db.iOpenRc, KELTO_OK);
    ASSERT_EQ(Set(Fetch(db.pDb, "h", true), "kept", "1"), KELTO_OK);
    ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
    ASSERT_EQ(Set(Fetch(db.pDb, "h", true), "gone", "2"), KELTO_OK);
    ASSERT_EQ(Set(Fetch(db.pDb, "new", true), "x", "y"), KELTO_OK);
    ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK);
    EXPECT_EQ(db.pDb->sKv.nTable, 0u);
    EXPECT_EQ(Fetch(db.pDb, "new", false), nullptr);
    kelto_table *t = Fetch(db.pDb, "h", false);
    EXPECT_EQ(Dump(t), "kept=1/0");
    // The next entry takes the id the abandoned one had: its record went with the rollback.
    ASSERT_EQ(Set(t, "later", "3"), KELTO_OK);
    ASSERT_EQ(db.Close(), KELTO_OK);

    TestDb again(path);
    EXPECT_EQ(Dump(Fetch(again.pDb, "h", false)), "kept=1/0 later=3/1");
    EXPECT_EQ(Fetch(again.pDb, "new", false), nullptr);
}

} // namespace

namespace {

std::string ExecText(kelto *pDb, const std::string &zText) {
    EXPECT_EQ(kelto_exec(pDb, zText.c_str(), -1), KELTO_OK) << zText;
    kelto_value *pVal = nullptr;
    EXPECT_EQ(kelto_exec_result(pDb, &pVal), KELTO_OK);
    std::string z;
    if (kelto_value_is_array(pVal)) {
        for (unsigned i = 0; i < kelto_array_count(pVal); i++)
            z += std::string(i ? " " : "") +
                 kelto_value_to_string(kelto_array_fetch(pVal, i), nullptr);
        return z;
    }
    return kelto_value_to_string(pVal, nullptr);
}

// Plain records and tables' own records share one key space on files: a table whose header key
// holds a plain record is not created over it, and the record stays.
TEST(TableFileKeysTest, TableIsNotCreatedOverAPlainRecordAtItsHeaderKey) {
    ASSERT_EQ(TestLibRestart(FaultOs(), 4096, TestHashEngine::Builtin), KELTO_OK);
    TempDir dir;
    {
        TestDb db(dir.Path("t.db"));
        ASSERT_EQ(db.iOpenRc, KELTO_OK);
        ExecText(db.pDb, "SET kt1h x");
        ExecText(db.pDb, "HSET h f v");
        EXPECT_NE(db.Log().find("Cannot create table 'h': its header key holds a plain record"),
                  std::string::npos)
            << db.Log();
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK) << db.Log();
        EXPECT_EQ(ExecText(db.pDb, "GET kt1h"), "x");
        // Another name is a table as usual.
        ExecText(db.pDb, "HSET g f v");
        EXPECT_EQ(ExecText(db.pDb, "HGETALL g"), "f v");
    }
    TestLibStop();
}

// Tables whose ids are mostly gone, on the linear hash engine with small pages (many buckets):
// a list used as a queue and a hash that lost most of its fields beside many plain records. After
// reopening, their loads walk the store beside their lookups; the same elements and fields come
// back, in order, and nothing is reported.
TEST(TableFileLoadTest, TablesWithMostIdsGoneComeBackAfterReopening) {
    ASSERT_EQ(TestLibRestart(nullptr, 512, TestHashEngine::Builtin), KELTO_OK);
    TempDir dir;
    const std::string path = dir.Path("t.db");
    {
        TestDb db(path);
        ASSERT_EQ(db.iOpenRc, KELTO_OK);
        for (int i = 0; i < 400; i++)
            ASSERT_EQ(db.Store("plain" + std::to_string(i), std::string(30, 'p')), KELTO_OK);
        ExecText(db.pDb, "LPUSH q a b c");
        for (int i = 0; i < 2000; i++)
            ExecText(db.pDb, "LPUSH q x" + std::to_string(i) + "; LPOP q");
        for (int i = 0; i < 600; i++)
            ExecText(db.pDb, "HSET h f" + std::to_string(i) + " v" + std::to_string(i));
        for (int i = 0; i < 600; i++) {
            if (i % 100 != 7)
                ExecText(db.pDb, "HDEL h f" + std::to_string(i));
        }
        ASSERT_EQ(db.Close(), KELTO_OK);
    }
    {
        TestDb db(path);
        ASSERT_EQ(db.iOpenRc, KELTO_OK);
        EXPECT_EQ(ExecText(db.pDb, "LLEN q"), "3");
        EXPECT_EQ(ExecText(db.pDb, "HGETALL h"),
                  "f7 v7 f107 v107 f207 v207 f307 v307 f407 v407 f507 v507");
        for (const char *z : {"x1997", "x1998", "x1999"})
            EXPECT_EQ(ExecText(db.pDb, "LPOP q"), z);
        EXPECT_EQ(ExecText(db.pDb, "LLEN q"), "0");
        EXPECT_EQ(db.Log(), "");
        ASSERT_EQ(kelto_rollback(db.pDb), KELTO_OK);
    }
    TestLibStop();
}

// The rollback through the function (false) or the command "ROLLBACK" (true).
class TableFileFaultTest : public ::testing::TestWithParam<bool> {};

TEST_P(TableFileFaultTest, RollbackWithNoTransactionShowsTheEntriesTheStoreKept) {
    ASSERT_EQ(TestLibRestart(FaultOs(), 4096, TestHashEngine::Builtin), KELTO_OK);
    TempDir dir;
    {
        TestDb db(dir.Path("t.db"));
        ASSERT_EQ(db.iOpenRc, KELTO_OK);
        ExecText(db.pDb, "HSET h f1 v1");
        ExecText(db.pDb, "HSET h f2 v2");
        ASSERT_EQ(kelto_commit(db.pDb), KELTO_OK);
        // Every call of the OS layer fails: the removal cannot start a transaction, and the
        // entry leaves memory all the same. The next call, which cannot vouch for the view it
        // lost, reads the tables again: the store still has the entry.
        FaultPlan sPlan;
        sPlan.eAction = FaultAction::Fail;
        sPlan.iK = 1;
        sPlan.bPersistent = true;
        FaultOsReset(sPlan);
        EXPECT_EQ(ExecText(db.pDb, "HDEL h f1"), "0");
        FaultOsReset();
        EXPECT_EQ(ExecText(db.pDb, "HGETALL h"), "f1 v1 f2 v2");
        if (GetParam()) {
            EXPECT_EQ(ExecText(db.pDb, "ROLLBACK"), "true");
        } else {
            EXPECT_EQ(kelto_rollback(db.pDb), KELTO_OK);
        }
        EXPECT_EQ(ExecText(db.pDb, "HGETALL h"), "f1 v1 f2 v2");
    }
    TestLibStop();
}

INSTANTIATE_TEST_SUITE_P(Ways, TableFileFaultTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Command" : "Function"; });

} // namespace
