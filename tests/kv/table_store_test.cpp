// The table store through real handles. "File mode" takes an in-memory handle and marks its
// pager as a file database, so that every table record goes through the engine interface into
// the "mem" engine, where the tests read the exact bytes, plant crafted records and swap in
// method tables whose xReplace, xSeek or xDelete fail or are missing. Dropping the tables
// (the rollback hook) and fetching again exercises loading.
#include "kv/table_store.h"

#include "engines/mem_engine.h"
#include "core/handle.h"
#include "tests/support/pager_faults.h"
#include "tests/support/chain_stats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A value of the handle's memory, released with the object.
struct Val {
    kelto_value v;
    explicit Val(kelto *pDb) { keltoMemObjInit(&v, &pDb->sMem); }
    Val(kelto *pDb, const std::string &s) : Val(pDb) {
        kelto_value_string(&v, s.data(), int(s.size()));
    }
    Val(kelto *pDb, kelto_int64 i) : Val(pDb) { kelto_value_int64(&v, i); }
    ~Val() { keltoMemObjRelease(&v); }
    Val(const Val &) = delete;
    Val &operator=(const Val &) = delete;
    operator kelto_value *() { return &v; }
};

std::string Bytes(std::initializer_list<int> a) {
    std::string s;
    for (int c : a)
        s.push_back(char(c));
    return s;
}

std::string Be32(uint32_t v) {
    return Bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}

std::string HeaderRecord(uint32_t iNextId, uint32_t nCount) {
    return Bytes({0xCA, 0x10}) + Be32(iNextId) + Be32(nCount);
}

std::string EntryRecord(uint32_t iId, int iKind, const std::string &key, const std::string &data) {
    return Bytes({0xEF, 0x32}) + Be32(iId) + Bytes({iKind}) + Be32(uint32_t(key.size())) +
           Be32(uint32_t(data.size())) + key + data;
}

std::string Text(const OvBlob &b) {
    return std::string(reinterpret_cast<const char *>(b.pData), b.nByte);
}

// Hooks of the test method tables: a failure code for the key, or 0 to go on.
std::function<int(const std::string &)> gReplaceFails;
std::function<int(const std::string &)> gSeekFails;

int TestReplace(kelto_kv_engine *pEngine, const void *pKey, int nKey, const void *pData,
                kelto_int64 nData) {
    if (gReplaceFails) {
        if (int rc = gReplaceFails(std::string(static_cast<const char *>(pKey), size_t(nKey))))
            return rc;
    }
    return sMemStore.xReplace(pEngine, pKey, nKey, pData, nData);
}

int TestSeek(kelto_kv_cursor *pCursor, const void *pKey, int nKey, int iMatch) {
    if (gSeekFails) {
        if (int rc = gSeekFails(std::string(static_cast<const char *>(pKey), size_t(nKey))))
            return rc;
    }
    return sMemStore.xSeek(pCursor, pKey, nKey, iMatch);
}

class TableStore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kelto_open(&pDb, ":mem:"), KELTO_OK);
        methods = sMemStore;
        methods.xReplace = TestReplace;
        methods.xSeek = TestSeek;
        pOrigMethods = TestPagerSwapMethods(pDb->pPager, &methods);
    }
    void TearDown() override {
        gReplaceFails = nullptr;
        gSeekFails = nullptr;
        (void)TestPagerSwapMethods(pDb->pPager, pOrigMethods);
        TestPagerTakeForFile(pDb->pPager, false);
        EXPECT_EQ(kelto_close(pDb), KELTO_OK);
    }

    void fileMode() { TestPagerTakeForFile(pDb->pPager, true); }

    kelto_table *fetch(const std::string &name, uint32_t iType, bool bCreate = true) {
        Val v(pDb, name);
        return keltoFetchTable(&pDb->sKv, v, bCreate ? 1 : 0, iType);
    }
    kelto_table *hash(const std::string &name) { return fetch(name, KELTO_TABLE_HASH); }

    // The helpers below fail the test instead of reaching through a missing table.
    static int noTable() {
        ADD_FAILURE() << "no table";
        return KELTO_INVALID;
    }

    int hset(kelto_table *t, const std::string &k, const std::string &d) {
        if (t == nullptr)
            return noTable();
        Val key(pDb, k), data(pDb, d);
        return keltoTableInsert(t, key, data);
    }
    int iset(kelto_table *t, kelto_int64 k, const std::string &d) {
        if (t == nullptr)
            return noTable();
        Val key(pDb, k), data(pDb, d);
        return keltoTableInsert(t, key, data);
    }
    int push(kelto_table *t, const std::string &d) {
        if (t == nullptr)
            return noTable();
        Val data(pDb, d);
        return keltoTableInsert(t, nullptr, data);
    }
    kelto_table_entry *find(kelto_table *t, const std::string &k) {
        if (t == nullptr)
            return noTable(), nullptr;
        Val key(pDb, k);
        kelto_table_entry *p = nullptr;
        return keltoTableLookup(t, key, &p) == KELTO_OK ? p : nullptr;
    }
    kelto_table_entry *findInt(kelto_table *t, kelto_int64 k) {
        if (t == nullptr)
            return noTable(), nullptr;
        Val key(pDb, k);
        kelto_table_entry *p = nullptr;
        return keltoTableLookup(t, key, &p) == KELTO_OK ? p : nullptr;
    }

    // The raw record under a key, or "<missing>".
    std::string record(const std::string &key) {
        kelto_int64 n = 0;
        if (kelto_kv_fetch(pDb, key.data(), int(key.size()), nullptr, &n) != KELTO_OK)
            return "<missing>";
        std::string s(size_t(n), '\0');
        EXPECT_EQ(kelto_kv_fetch(pDb, key.data(), int(key.size()), s.data(), &n), KELTO_OK);
        return s;
    }
    void plant(const std::string &key, const std::string &data) {
        ASSERT_EQ(
            kelto_kv_store(pDb, key.data(), int(key.size()), data.data(), kelto_int64(data.size())),
            KELTO_OK);
    }

    // Headers to the store, tables out of memory: the next fetch loads from the records.
    void reload() {
        ASSERT_EQ(keltoOnCommit(&pDb->sKv), KELTO_OK);
        keltoOnRollback(&pDb->sKv);
        ASSERT_EQ(pDb->sKv.nTable, 0u);
    }

    std::string log() {
        const char *z = nullptr;
        int n = 0;
        EXPECT_EQ(kelto_config(pDb, KELTO_CFG_READ_ERRORS, &z, &n), KELTO_OK);
        return std::string(z, size_t(n));
    }

    // "key=data/id" of every entry in insertion order ("#k" for an integer key k), or
    // "<none>" for no table.
    static std::string dump(const kelto_table *t) {
        if (t == nullptr)
            return "<none>";
        std::string s;
        for (const kelto_table_entry *p = t->pFirst; p; p = p->pNext) {
            if (!s.empty())
                s += " ";
            s +=
                !OvKeyIsBytes(&p->sKey) ? "#" + std::to_string(p->sKey.iKey) : Text(p->sKey.sBytes);
            s += "=" + Text(p->sData) + "/" + std::to_string(p->iEntryId);
        }
        return s;
    }

    kelto *pDb = nullptr;
    const kelto_kv_methods *pOrigMethods = nullptr;
    kelto_kv_methods methods{};
};

TEST(TableHashes, FollowTheirDefinitions) {
    EXPECT_EQ(KeltoTableBinHash("", 0), 5381u);
    EXPECT_EQ(KeltoTableBinHash("a", 1), 5381u * 33 + 'a');
    // Integer keys: the hash of array indexes, k ^ (k << 8) ^ (k >> 8) in 64 bits times
    // 0x9E3779B97F4A7C15, high half.
    EXPECT_EQ(KeltoTableIntHash(0), 0u);
    EXPECT_EQ(KeltoTableIntHash(1), 0xD5B13338u);
    EXPECT_EQ(KeltoTableIntHash(kelto_int64(1) << 32), 0x8345DB91u);
    EXPECT_EQ(KeltoTableIntHash(-1), 0xDD864680u);
}

// ---------------------------------------------------------------- in memory

TEST_F(TableStore, InMemoryTablesWriteNoRecordAndAreListedNewestFirst) {
    kelto_table *h = hash("t");
    kelto_table *s = fetch("t", KELTO_TABLE_SET);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(h, s);
    EXPECT_EQ(fetch("t", KELTO_TABLE_HASH, false), h);
    EXPECT_EQ(fetch("nope", KELTO_TABLE_HASH, false), nullptr);
    EXPECT_EQ(hset(h, "f", "v"), KELTO_OK);
    Val member(pDb, "m");
    EXPECT_EQ(keltoTableInsert(s, member, nullptr), KELTO_OK);
    EXPECT_EQ(keltoOnCommit(&pDb->sKv), KELTO_OK);
    auto *pMem = reinterpret_cast<MemHashStore *>(keltoPagerGetKvEngine(pDb));
    EXPECT_EQ(pMem->nRecord, 0u);
    // The rollback hook keeps the tables of an in-memory database: they exist nowhere else.
    keltoOnRollback(&pDb->sKv);
    EXPECT_EQ(fetch("t", KELTO_TABLE_HASH, false), h);

    fetch("u", KELTO_TABLE_LIST);
    ASSERT_EQ(kelto_exec(pDb, "TABLE_LIST", -1), KELTO_OK);
    kelto_value *pRes = nullptr;
    kelto_exec_result(pDb, &pRes);
    int n = 0;
    EXPECT_EQ(std::string(kelto_value_to_string(pRes, &n)), "[\"u\",\"t\",\"t\"]");
}

TEST_F(TableStore, EmptyNameIsRefused) {
    EXPECT_EQ(hash(""), nullptr);
    EXPECT_EQ(keltoFetchTable(&pDb->sKv, nullptr, 1, KELTO_TABLE_HASH), nullptr);
    EXPECT_EQ(log(), "Invalid table name\nInvalid table name\n");
    // A non-string name is taken by its text.
    Val seven(pDb, kelto_int64(7));
    kelto_table *t = keltoFetchTable(&pDb->sKv, seven, 1, KELTO_TABLE_HASH);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(hash("7"), t);
}

TEST_F(TableStore, KeysOfEachKindAreSeparateEntries) {
    kelto_table *t = hash("h");
    ASSERT_EQ(iset(t, 5, "int"), KELTO_OK);
    ASSERT_EQ(hset(t, "5", "text"), KELTO_OK);
    ASSERT_EQ(hset(t, "", "empty"), KELTO_OK);
    Val real(pDb), realData(pDb, "real");
    kelto_value_double(real, 1.5);
    ASSERT_EQ(keltoTableInsert(t, real, realData), KELTO_OK);
    EXPECT_EQ(t->nEntry, 4u);
    EXPECT_EQ(Text(findInt(t, 5)->sData), "int");
    EXPECT_EQ(Text(find(t, "5")->sData), "text");
    EXPECT_EQ(Text(find(t, "")->sData), "empty");
    EXPECT_EQ(findInt(t, 0), nullptr);
    // A real key is its text, for insertion and lookup alike.
    Val real2(pDb);
    kelto_value_double(real2, 1.5);
    kelto_table_entry *p = nullptr;
    ASSERT_EQ(keltoTableLookup(t, real2, &p), KELTO_OK);
    EXPECT_EQ(Text(p->sData), "real");
    EXPECT_EQ(find(t, "1.5"), p);
    // Booleans and null are integer keys.
    Val yes(pDb), nul(pDb), d(pDb, "b");
    kelto_value_bool(yes, 1);
    ASSERT_EQ(keltoTableInsert(t, yes, d), KELTO_OK);
    EXPECT_EQ(Text(findInt(t, 1)->sData), "b");
    EXPECT_EQ(keltoTableLookup(t, nul, nullptr), KELTO_NOTFOUND);
    // Replacing keeps the entry and its place.
    ASSERT_EQ(hset(t, "5", "again"), KELTO_OK);
    EXPECT_EQ(dump(t), "#5=int/0 5=again/1 =empty/2 1.5=real/3 #1=b/4");
}

TEST_F(TableStore, AutomaticKeysFollowTheLargestIntegerKey) {
    kelto_table *t = fetch("l", KELTO_TABLE_LIST);
    ASSERT_EQ(push(t, "a"), KELTO_OK);
    ASSERT_EQ(iset(t, 3, "x"), KELTO_OK);
    ASSERT_EQ(iset(t, 4, "y"), KELTO_OK);
    ASSERT_EQ(iset(t, 1, "z"), KELTO_OK); // below the next key: no change
    ASSERT_EQ(push(t, "b"), KELTO_OK);
    ASSERT_EQ(keltoTableInsert(t, nullptr, nullptr), KELTO_OK);
    EXPECT_EQ(dump(t), "#0=a/0 #3=x/1 #4=y/2 #1=z/3 #5=b/4 #6=/5");
    EXPECT_EQ(t->iNextAutoKey, 7);
    // At the largest integer the counter stops, and a taken key is refused.
    ASSERT_EQ(iset(t, INT64_MAX, "m"), KELTO_OK);
    EXPECT_EQ(t->iNextAutoKey, INT64_MAX);
    EXPECT_EQ(push(t, "c"), KELTO_FULL);
    EXPECT_EQ(t->nEntry, 7u);
}

TEST_F(TableStore, EntryBucketsGrowAt49AndGoWithTheLastEntry) {
    kelto_table *t = hash("h");
    EXPECT_EQ(t->sBuckets.nBucket, 0u);
    EXPECT_EQ(t->sBuckets.apBucket, nullptr);
    for (int i = 0; i < 48; i++)
        ASSERT_EQ(hset(t, "k" + std::to_string(i), "v"), KELTO_OK);
    EXPECT_EQ(t->sBuckets.nBucket, 16u);
    ASSERT_EQ(hset(t, "k48", "v"), KELTO_OK);
    EXPECT_EQ(t->sBuckets.nBucket, 32u);
    for (int i = 0; i < 49; i++)
        ASSERT_NE(find(t, "k" + std::to_string(i)), nullptr) << i;
    while (t->pFirst)
        EXPECT_EQ(keltoTableRemoveEntry(t->pLast), KELTO_OK);
    EXPECT_EQ(t->nEntry, 0u);
    EXPECT_EQ(t->sBuckets.nBucket, 0u);
    EXPECT_EQ(t->sBuckets.apBucket, nullptr);
    EXPECT_EQ(t->pCursor, nullptr);
    // The table stays, and takes entries again.
    EXPECT_EQ(hash("h"), t);
    ASSERT_EQ(hset(t, "again", "v"), KELTO_OK);
    EXPECT_EQ(t->sBuckets.nBucket, 16u);
    EXPECT_EQ(t->pFirst->iEntryId, 49u); // ids are not reused
}

TEST_F(TableStore, RegistryDoublesAtThe128thTable) {
    std::vector<kelto_table *> tables;
    for (int i = 0; i < 127; i++)
        tables.push_back(hash("t" + std::to_string(i)));
    EXPECT_EQ(pDb->sKv.sTableBuckets.nBucket, 32u);
    tables.push_back(hash("t127"));
    EXPECT_EQ(pDb->sKv.sTableBuckets.nBucket, 64u);
    EXPECT_EQ(pDb->sKv.nTable, 128u);
    for (int i = 0; i < 128; i++)
        EXPECT_EQ(fetch("t" + std::to_string(i), KELTO_TABLE_HASH, false), tables[size_t(i)]);
}

// A million entries of each key kind: the buckets keep doubling at any size and both hashes
// spread the keys, so that the chains a lookup walks stay at the load factor.
TEST_F(TableStore, AMillionEntriesKeepChainsAtTheLoadFactor) {
    constexpr uint32_t kEntries = 1000000;
    struct Case {
        const char *zTable;
        bool bText; // "field<n>" keys as HSET gives them, else the integers 0, 1, 2...
    } aCase[] = {{"text", true}, {"int", false}};
    for (const Case &c : aCase) {
        SCOPED_TRACE(c.zTable);
        kelto_table *t = hash(c.zTable);
        ASSERT_NE(t, nullptr);
        Val key(pDb);
        char z[24];
        auto setKey = [&](uint32_t i) {
            if (c.bText) {
                const int n = snprintf(z, sizeof z, "field%u", i);
                kelto_value_reset_string_cursor(key); // the setter appends
                kelto_value_string(key, z, n);
            } else {
                kelto_value_int64(key, kelto_int64(i));
            }
        };
        for (uint32_t i = 0; i < kEntries; i++) {
            setKey(i);
            ASSERT_EQ(keltoTableInsert(t, key, nullptr), KELTO_OK);
        }
        const ChainStats s =
            StatsOfChains(t->sBuckets, [](const kelto_table_entry *p) { return p->nHash; });
        ExpectChainsNearTheLoad(s, kEntries, 3);
        for (uint32_t i = 0; i < kEntries; i += 9973) {
            setKey(i);
            kelto_table_entry *p = nullptr;
            ASSERT_EQ(keltoTableLookup(t, key, &p), KELTO_OK) << i;
            EXPECT_EQ(p->iEntryId, i);
        }
        setKey(kEntries);
        EXPECT_EQ(keltoTableLookup(t, key, nullptr), KELTO_NOTFOUND);
        while (t->pFirst)
            ASSERT_EQ(keltoTableRemoveEntry(t->pLast), KELTO_OK);
    }
}

// A million tables in the handle's registry: its buckets keep doubling at any size too.
TEST_F(TableStore, AMillionTablesKeepRegistryChainsAtTheLoadFactor) {
    constexpr uint32_t kTables = 1000000;
    char z[24];
    for (uint32_t i = 0; i < kTables; i++) {
        snprintf(z, sizeof z, "t%u", i);
        ASSERT_NE(hash(z), nullptr) << z;
    }
    const ChainStats s = StatsOfChains(pDb->sKv.sTableBuckets, [](const kelto_table *p) {
        return KeltoTableBinHash(p->sName.zString, p->sName.nByte);
    });
    ExpectChainsNearTheLoad(s, kTables, 4);
    for (uint32_t i = 0; i < kTables; i += 9973) {
        snprintf(z, sizeof z, "t%u", i);
        kelto_table *t =
            keltoTableFindInMemory(&pDb->sKv, z, uint32_t(strlen(z)), KELTO_TABLE_HASH);
        ASSERT_NE(t, nullptr) << z;
        EXPECT_EQ(std::string(t->sName.zString, t->sName.nByte), z);
    }
    EXPECT_EQ(keltoTableFindInMemory(&pDb->sKv, "t", 1, KELTO_TABLE_HASH), nullptr);
}

TEST_F(TableStore, UnlinkMovesFirstLastAndCursor) {
    kelto_table *t = fetch("l", KELTO_TABLE_LIST);
    for (const char *z : {"a", "b", "c", "d"})
        ASSERT_EQ(push(t, z), KELTO_OK);
    kelto_table_entry *b = t->pFirst->pNext;
    t->pCursor = b;
    keltoTableUnlinkNode(b);
    EXPECT_EQ(Text(t->pCursor->sData), "c");
    keltoTableUnlinkNode(t->pFirst);
    EXPECT_EQ(Text(t->pFirst->sData), "c");
    EXPECT_EQ(t->pFirst->pPrev, nullptr);
    keltoTableUnlinkNode(t->pLast);
    EXPECT_EQ(Text(t->pLast->sData), "c");
    EXPECT_EQ(t->pLast->pNext, nullptr);
    EXPECT_EQ(dump(t), "#2=c/2");
    EXPECT_EQ(findInt(t, 0), nullptr);
    EXPECT_EQ(findInt(t, 3), nullptr);
    EXPECT_EQ(findInt(t, 2), t->pFirst);
}

// ---------------------------------------------------------------- records in the store

TEST_F(TableStore, RecordsHaveTheirExactLayout) {
    fileMode();
    kelto_table *t = hash("h");
    ASSERT_EQ(hset(t, "f", "v"), KELTO_OK);
    ASSERT_EQ(iset(t, 7, "xy"), KELTO_OK);
    kelto_table *s = fetch("h", KELTO_TABLE_SET);
    Val member(pDb, "m");
    ASSERT_EQ(keltoTableInsert(s, member, nullptr), KELTO_OK);
    EXPECT_EQ(record("kth10"), Bytes({0xEF, 0x32, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1}) + "fv");
    EXPECT_EQ(record("kth11"), Bytes({0xEF, 0x32, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 2}) + "xy");
    EXPECT_EQ(record("kth20"), EntryRecord(0, 2, "m", ""));
    // A replaced value rewrites the record under the same id.
    ASSERT_EQ(hset(t, "f", "w"), KELTO_OK);
    EXPECT_EQ(record("kth10"), EntryRecord(0, 2, "f", "w"));
    EXPECT_EQ(record("kt1h"), "<missing>"); // headers wait for the commit
    ASSERT_EQ(keltoOnCommit(&pDb->sKv), KELTO_OK);
    EXPECT_EQ(record("kt1h"), Bytes({0xCA, 0x10, 0, 0, 0, 2, 0, 0, 0, 2}));
    EXPECT_EQ(record("kt2h"), HeaderRecord(1, 1));
    // Removal deletes the record; the header follows at the next commit.
    ASSERT_EQ(keltoTableRemoveEntry(find(t, "f")), KELTO_OK);
    EXPECT_EQ(record("kth10"), "<missing>");
    ASSERT_EQ(keltoOnCommit(&pDb->sKv), KELTO_OK);
    EXPECT_EQ(record("kt1h"), HeaderRecord(2, 1));
}

TEST_F(TableStore, ReloadBringsBackFieldsIdsAndListOrder) {
    fileMode();
    kelto_table *h = hash("h");
    for (const char *z : {"a", "b", "c"})
        ASSERT_EQ(hset(h, z, std::string("v") + z), KELTO_OK);
    ASSERT_EQ(hset(h, "", "empty"), KELTO_OK);
    ASSERT_EQ(iset(h, 42, "answer"), KELTO_OK);
    ASSERT_EQ(keltoTableRemoveEntry(find(h, "b")), KELTO_OK);
    kelto_table *l = fetch("l", KELTO_TABLE_LIST);
    for (const char *z : {"p", "q", "r", "s"})
        ASSERT_EQ(push(l, z), KELTO_OK);
    ASSERT_EQ(keltoTableRemoveEntry(l->pFirst->pNext), KELTO_OK);
    reload();

    h = hash("h");
    l = fetch("l", KELTO_TABLE_LIST, false);
    ASSERT_NE(l, nullptr);
    // Byte keys keep key, value and id (the empty one too); the integer field comes back under
    // the next automatic key.
    EXPECT_EQ(dump(h), "a=va/0 c=vc/2 =empty/3 #0=answer/4");
    EXPECT_EQ(h->iNextId, 5u);
    EXPECT_EQ(h->iNextAutoKey, 1);
    EXPECT_EQ(dump(l), "#0=p/0 #1=r/2 #2=s/3");
    EXPECT_EQ(l->iNextId, 4u);
    // New entries continue after the stored ids.
    ASSERT_EQ(push(l, "t"), KELTO_OK);
    EXPECT_EQ(dump(l), "#0=p/0 #1=r/2 #2=s/3 #3=t/4");
    EXPECT_EQ(record("ktl34"), EntryRecord(4, 1, "", "t"));
}

TEST_F(TableStore, LoadingSkipsGapsAndStopsAtTheCount) {
    fileMode();
    plant("kt1h", HeaderRecord(9, 2));
    plant("kth11", EntryRecord(1, 2, "a", "1"));
    plant("kth14", EntryRecord(4, 2, "b", "2"));
    plant("kth17", EntryRecord(7, 2, "c", "3")); // beyond the count: not read
    kelto_table *t = fetch("h", KELTO_TABLE_HASH, false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(dump(t), "a=1/1 b=2/4");
    EXPECT_EQ(t->iNextId, 9u);
}

TEST_F(TableStore, LoadingEndsAtTheNextIdWhenRecordsAreMissing) {
    fileMode();
    plant("kt1h", HeaderRecord(5, 1000));
    plant("kth13", EntryRecord(3, 2, "a", "1"));
    plant("kth15", EntryRecord(5, 2, "x", "not below the next id"));
    kelto_table *t = fetch("h", KELTO_TABLE_HASH, false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(dump(t), "a=1/3");
}

// ---------------------------------------------------------------- bounded loading

int nNextCalls = 0;
int CountingNext(kelto_kv_cursor *pCursor) {
    nNextCalls++;
    return sMemStore.xNext(pCursor);
}

// The ids of a list's records: a record that is not an entry (counted), entries a, b and c, and
// around them records that loading must pass over: another table's entry and a header under the
// list's keys, a key that only looks like the list's (a leading zero), an entry at the next id.
// Whether the ids are looked up one by one (close together) or found by a walk over the store
// (far apart, beyond what looking every id up could cover), the same entries come back, in id
// order, with the work bounded by the records and not by the ids.
TEST_F(TableStore, LoadingTakesTheSameRecordsByLookupsOrByAWalk) {
    struct Case {
        const char *zName;
        uint32_t iNextId;
        uint32_t aId[4]; // the stray record, then a, b and c
        int nMaxSeeks;
    };
    const Case aCase[] = {
        {"ids close together", 40, {0, 2, 20, 36}, 45},
        {"ids far apart", 4000000001u, {7, 2000, 3000000, 4000000000u}, 300},
    };
    fileMode();
    for (const Case &c : aCase) {
        SCOPED_TRACE(c.zName);
        const std::string zName = c.iNextId < 100 ? "near" : "far";
        auto key = [&](uint32_t iId) { return "kt" + zName + "3" + std::to_string(iId); };
        plant("kt3" + zName, HeaderRecord(c.iNextId, 4));
        plant(key(c.aId[0]), "plain text");
        // Stored newest id first: the order of the store is not the order of the ids.
        plant(key(c.aId[3]), EntryRecord(c.aId[3], 1, "", "c"));
        plant(key(c.aId[1]), EntryRecord(c.aId[1], 1, "", "a"));
        plant(key(c.aId[1] + 1), EntryRecord(c.aId[1] + 9, 1, "", "another table's"));
        plant(key(c.aId[1] + 2), HeaderRecord(1, 1));
        plant("kt" + zName + "30" + std::to_string(c.aId[2]),
              EntryRecord(c.aId[2], 1, "", "leading zero"));
        plant(key(c.aId[2]), EntryRecord(c.aId[2], 1, "", "b"));
        plant(key(c.iNextId), EntryRecord(c.iNextId, 1, "", "at the next id"));
        int nSeeks = 0;
        // A load that looks up more ids fails instead of running on.
        gSeekFails = [&](const std::string &) { return ++nSeeks > c.nMaxSeeks ? KELTO_IOERR : 0; };
        kelto_table *t = fetch(zName, KELTO_TABLE_LIST, false);
        gSeekFails = nullptr;
        EXPECT_EQ(dump(t), "#0=a/" + std::to_string(c.aId[1]) + " #1=b/" +
                               std::to_string(c.aId[2]) + " #2=c/" + std::to_string(c.aId[3]));
        EXPECT_EQ(log(), "");
    }
}

// A header whose count the records cannot meet (records lost, or the header damaged): the table
// keeps what the store holds, the error log says so, and the next commit writes the count found.
// The work is bounded by the store however large the next id and the count are; an engine that
// cannot walk is looked up to the next id.
TEST_F(TableStore, HeaderCountingMoreThanTheStoreHoldsLoadsWhatThereIs) {
    struct Case {
        const char *zName;
        bool bWalk;
        uint32_t iNextId;
        uint32_t aId[3];
        int nMaxSeeks;
    };
    const Case aCase[] = {
        {"damaged count and next id", true, 0xFFFFFFF0u, {5, 70000, 4000000000u}, 300},
        {"engine without a walk", false, 3000, {5, 700, 2999}, 3001},
    };
    fileMode();
    for (const Case &c : aCase) {
        SCOPED_TRACE(c.zName);
        methods.xFirst = c.bWalk ? sMemStore.xFirst : nullptr;
        plant("kt1h", HeaderRecord(c.iNextId, 0xFFFFFFF0u));
        for (int i = 0; i < 3; i++)
            plant("kth1" + std::to_string(c.aId[i]),
                  EntryRecord(c.aId[i], 2, std::string(1, char('a' + i)), std::to_string(i)));
        int nSeeks = 0;
        // A load that looks up more ids fails instead of running on.
        gSeekFails = [&](const std::string &) { return ++nSeeks > c.nMaxSeeks ? KELTO_IOERR : 0; };
        const std::string zLoaded = dump(fetch("h", KELTO_TABLE_HASH, false));
        gSeekFails = nullptr;
        EXPECT_EQ(zLoaded, "a=0/" + std::to_string(c.aId[0]) + " b=1/" + std::to_string(c.aId[1]) +
                               " c=2/" + std::to_string(c.aId[2]));
        EXPECT_EQ(log(), "Table 'h' (type 1): its header counts 4294967280 records but the store "
                         "holds 3; the table keeps those\n");
        reload();
        EXPECT_EQ(record("kt1h"), HeaderRecord(c.iNextId, 3));
        EXPECT_EQ(dump(fetch("h", KELTO_TABLE_HASH, false)), zLoaded);
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(kelto_kv_delete(pDb, ("kth1" + std::to_string(c.aId[i])).c_str(), -1),
                      KELTO_OK);
        keltoOnRollback(&pDb->sKv);
        pDb->sErr.nByte = 0;
    }
}

// A table of few entries over many ids in a store of many other records: looking its ids up
// ends the load long before a walk over the store would, and the walk that took turns with the
// lookups stops with them.
TEST_F(TableStore, SparseTableInALargeStoreIsNotLoadedByAWalkOfTheWholeStore) {
    fileMode();
    constexpr int kOthers = 20000;
    for (int i = 0; i < kOthers; i++)
        plant("other" + std::to_string(i), "x");
    plant("kt1h", HeaderRecord(1000, 3));
    for (uint32_t iId : {0u, 500u, 999u})
        plant("kth1" + std::to_string(iId), EntryRecord(iId, 2, "f" + std::to_string(iId), "v"));
    methods.xNext = CountingNext;
    nNextCalls = 0;
    kelto_table *t = fetch("h", KELTO_TABLE_HASH, false);
    EXPECT_EQ(dump(t), "f0=v/0 f500=v/500 f999=v/999");
    // Four walk steps per id looked up at most.
    EXPECT_LE(nNextCalls, 4 * 1000 + 128);
    EXPECT_LT(nNextCalls, kOthers / 2);
}

TEST_F(TableStore, InvalidRecordsAreSkippedButCounted) {
    const std::string valid = EntryRecord(0, 2, "k", "d");
    std::string badKind = valid, badLength = valid, badMagic = valid;
    badKind[6] = 3;
    badLength += "!";
    badMagic[1] = 0x33;
    const std::vector<std::string> cases = {
        Bytes({0xEF, 0x32, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}), // 14 bytes
        badMagic,
        badKind,
        badLength,
        "plain text",
    };
    fileMode();
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        // Count 2: the invalid record at id 0 counts, so the scan stops after id 1.
        plant("kt1h", HeaderRecord(3, 2));
        plant("kth10", cases[i]);
        plant("kth11", EntryRecord(1, 2, "a", "1"));
        plant("kth12", EntryRecord(2, 2, "b", "2"));
        kelto_table *t = fetch("h", KELTO_TABLE_HASH, false);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(dump(t), "a=1/1");
        // The header keeps counting the invalid record, so the next load finds "a" again.
        reload();
        EXPECT_EQ(record("kt1h"), HeaderRecord(3, 2));
        EXPECT_EQ(dump(fetch("h", KELTO_TABLE_HASH, false)), "a=1/1");
        keltoOnRollback(&pDb->sKv);
    }
}

TEST_F(TableStore, FailedStoreRemovalStaysCountedInTheHeader) {
    fileMode();
    kelto_table *t = hash("h");
    for (const char *z : {"a", "b", "c"})
        ASSERT_EQ(hset(t, z, "v"), KELTO_OK);
    methods.xDelete = nullptr;
    EXPECT_EQ(keltoTableRemoveEntry(find(t, "a")), KELTO_NOTIMPLEMENTED);
    EXPECT_EQ(log(), "xDelete() method not implemented in the underlying storage engine\n");
    EXPECT_EQ(t->nEntry, 2u); // out of memory in any case
    methods.xDelete = sMemStore.xDelete;
    // The record left behind comes back, and the last one is not lost behind it.
    reload();
    EXPECT_EQ(record("kt1h"), HeaderRecord(3, 3));
    EXPECT_EQ(dump(hash("h")), "a=v/0 b=v/1 c=v/2");
    // A record that is already gone is reported as such.
    kelto_table_entry *c = find(hash("h"), "c");
    ASSERT_EQ(kelto_kv_delete(pDb, "kth12", -1), KELTO_OK);
    EXPECT_EQ(keltoTableRemoveEntry(c), KELTO_NOTFOUND);
    reload();
    EXPECT_EQ(record("kt1h"), HeaderRecord(3, 2));
}

// ---------------------------------------------------------------- failures of the store

TEST_F(TableStore, FailedEntryWriteLeavesMemoryAsTheStore) {
    fileMode();
    kelto_table *t = hash("h");
    ASSERT_EQ(hset(t, "a", "old"), KELTO_OK);
    gReplaceFails = [](const std::string &) { return KELTO_IOERR; };
    // A new entry is not kept.
    EXPECT_EQ(hset(t, "b", "new"), KELTO_IOERR);
    EXPECT_EQ(find(t, "b"), nullptr);
    EXPECT_EQ(push(t, "x"), KELTO_IOERR);
    EXPECT_EQ(t->iNextAutoKey, 0);
    // A replaced entry keeps its data.
    EXPECT_EQ(hset(t, "a", "changed"), KELTO_IOERR);
    EXPECT_EQ(dump(t), "a=old/0");
    EXPECT_EQ(record("kth10"), EntryRecord(0, 2, "a", "old"));
    // The first entry of a table: the buckets go with it.
    kelto_table *u = hash("u");
    EXPECT_EQ(hset(u, "z", "1"), KELTO_IOERR);
    EXPECT_EQ(u->nEntry, 0u);
    EXPECT_EQ(u->sBuckets.apBucket, nullptr);
    gReplaceFails = nullptr;
    EXPECT_EQ(hset(t, "b", "new"), KELTO_OK);
    EXPECT_EQ(dump(t), "a=old/0 b=new/3");
}

TEST_F(TableStore, ReadOnlyEngineRefusesEntriesAndHeaders) {
    fileMode();
    methods.xReplace = nullptr;
    kelto_table *t = hash("h");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(hset(t, "a", "1"), KELTO_READ_ONLY);
    EXPECT_EQ(t->nEntry, 0u);
    EXPECT_EQ(keltoOnCommit(&pDb->sKv), KELTO_READ_ONLY);
    EXPECT_EQ(log(), "Cannot serialize table 'h' entry due to a read-only KV storage engine 'mem'\n"
                     "Cannot serialize table 'h' due to a read-only KV storage engine 'mem'\n");
}

TEST_F(TableStore, FailedHeaderWriteAbandonsTheCommit) {
    fileMode();
    ASSERT_EQ(hset(hash("a"), "f", "v"), KELTO_OK);
    ASSERT_EQ(hset(hash("b"), "f", "v"), KELTO_OK);
    gReplaceFails = [](const std::string &k) { return k == "kt1b" ? KELTO_IOERR : 0; };
    EXPECT_EQ(keltoOnCommit(&pDb->sKv), KELTO_ABORT);
    EXPECT_EQ(log(), "Cannot write the header of table 'b'\n");
    EXPECT_EQ(record("kt1a"), "<missing>"); // newest first: "b" failed before "a"
}

TEST_F(TableStore, FailedLoadLeavesNoTable) {
    fileMode();
    ASSERT_EQ(hset(hash("h"), "a", "1"), KELTO_OK);
    ASSERT_EQ(hset(hash("h"), "b", "2"), KELTO_OK);
    reload();
    // An unreadable entry: the table is not kept half loaded.
    gSeekFails = [](const std::string &k) { return k == "kth11" ? KELTO_IOERR : 0; };
    EXPECT_EQ(fetch("h", KELTO_TABLE_HASH, false), nullptr);
    EXPECT_EQ(hash("h"), nullptr);
    EXPECT_EQ(pDb->sKv.nTable, 0u);
    // An unreadable header is not taken for a missing table.
    gSeekFails = [](const std::string &k) { return k == "kt1h" ? KELTO_IOERR : 0; };
    EXPECT_EQ(hash("h"), nullptr);
    gSeekFails = nullptr;
    EXPECT_EQ(dump(hash("h")), "a=1/0 b=2/1");
    // A walk over the store that fails: the sparse table is not looked up id by id instead.
    plant("kt1s", HeaderRecord(4000000000u, 2));
    plant("kts13999999999", EntryRecord(3999999999u, 2, "z", "1"));
    methods.xNext = [](kelto_kv_cursor *) { return KELTO_IOERR; };
    EXPECT_EQ(fetch("s", KELTO_TABLE_HASH, false), nullptr);
    EXPECT_NE(log().find("Cannot load table 's': the walk over the records failed\n"),
              std::string::npos)
        << log();
    methods.xNext = sMemStore.xNext;
    EXPECT_EQ(dump(fetch("s", KELTO_TABLE_HASH, false)), "z=1/3999999999");
}

TEST_F(TableStore, RollbackDropsTablesSoThatTheStoreIsReadAgain) {
    fileMode();
    kelto_table *t = hash("h");
    ASSERT_EQ(hset(t, "kept", "1"), KELTO_OK);
    ASSERT_EQ(keltoOnCommit(&pDb->sKv), KELTO_OK);
    ASSERT_EQ(hset(t, "abandoned", "2"), KELTO_OK);
    ASSERT_EQ(hset(hash("new"), "x", "y"), KELTO_OK);
    // What a rollback does to the store: the records of the transaction are gone.
    ASSERT_EQ(kelto_kv_delete(pDb, "kth11", -1), KELTO_OK);
    ASSERT_EQ(kelto_kv_delete(pDb, "ktnew10", -1), KELTO_OK);
    keltoOnRollback(&pDb->sKv);
    EXPECT_EQ(pDb->sKv.nTable, 0u);
    EXPECT_EQ(pDb->sKv.pTableList, nullptr);
    EXPECT_EQ(fetch("new", KELTO_TABLE_HASH, false), nullptr);
    t = hash("h");
    EXPECT_EQ(dump(t), "kept=1/0");
    ASSERT_EQ(keltoOnCommit(&pDb->sKv), KELTO_OK);
    EXPECT_EQ(record("kt1h"), HeaderRecord(1, 1));
}

// ---------------------------------------------------------------- record key collisions

TEST_F(TableStore, EntryKeysOfTwoTablesDoNotOverwriteEachOther) {
    fileMode();
    // Set "a1" entries 0..3 use "kta120".."kta123", the keys of hash "a" ids 20..23.
    kelto_table *s = fetch("a1", KELTO_TABLE_SET);
    for (const char *z : {"m0", "m1", "m2", "m3"}) {
        Val member(pDb, z);
        ASSERT_EQ(keltoTableInsert(s, member, nullptr), KELTO_OK);
    }
    kelto_table *h = hash("a");
    for (int i = 0; i < 22; i++)
        ASSERT_EQ(hset(h, "f" + std::to_string(i), std::to_string(i)), KELTO_OK);
    EXPECT_EQ(h->pLast->iEntryId, 25u); // ids 20..23 were taken
    EXPECT_EQ(record("kta123"), EntryRecord(3, 2, "m3", ""));
    reload();
    EXPECT_EQ(dump(fetch("a1", KELTO_TABLE_SET, false)), "m0=/0 m1=/1 m2=/2 m3=/3");
    h = hash("a");
    EXPECT_EQ(h->nEntry, 22u);
    ASSERT_NE(find(h, "f20"), nullptr);
    ASSERT_NE(find(h, "f21"), nullptr);
    EXPECT_EQ(Text(find(h, "f20")->sData), "20");
    EXPECT_EQ(find(h, "f21")->iEntryId, 25u);
}

TEST_F(TableStore, EntriesAndHeadersDoNotShareKeys) {
    fileMode();
    // Entry 0 of set "1a" is "kt1a20", the header key of hash "a20".
    kelto_table *s = fetch("1a", KELTO_TABLE_SET);
    Val member(pDb, "m");
    ASSERT_EQ(keltoTableInsert(s, member, nullptr), KELTO_OK);
    EXPECT_EQ(hash("a20"), nullptr);
    EXPECT_EQ(log(), "Cannot create table 'a20': its header key holds a record of another table\n");
    EXPECT_EQ(fetch("a20", KELTO_TABLE_HASH, false), nullptr);
    // A hash created first keeps its header key free of entries, before and after its commit.
    kelto_table *h = hash("a21");
    ASSERT_NE(h, nullptr);
    Val m2(pDb, "n");
    ASSERT_EQ(keltoTableInsert(s, m2, nullptr), KELTO_OK);
    EXPECT_EQ(s->pLast->iEntryId, 2u);
    ASSERT_EQ(keltoOnCommit(&pDb->sKv), KELTO_OK);
    EXPECT_EQ(record("kt1a21"), HeaderRecord(0, 0));
    reload();
    EXPECT_EQ(dump(fetch("1a", KELTO_TABLE_SET, false)), "m=/0 n=/2");
    EXPECT_NE(fetch("a21", KELTO_TABLE_HASH, false), nullptr);
}

// A hash header clobbered by a plain record: the table reads as absent and is created anew.
TEST_F(TableStore, PlainRecordOverHeaderMakesTheTableAbsent) {
    fileMode();
    ASSERT_EQ(hset(hash("h"), "a", "1"), KELTO_OK);
    reload();
    plant("kt1h", "plain");
    EXPECT_EQ(fetch("h", KELTO_TABLE_HASH, false), nullptr);
    // Nor can it be created again over the plain record, which would be lost at the commit.
    EXPECT_EQ(fetch("h", KELTO_TABLE_HASH, true), nullptr);
    EXPECT_EQ(record("kt1h"), "plain");
}

} // namespace
