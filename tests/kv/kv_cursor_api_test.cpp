// The public record cursors on both built-in engines (":mem:" and a file with small pages, so
// that a few hundred records spread over many buckets, slave and overflow pages): every record
// exactly once after random stores, replaces, appends and deletes; deleting the record under a
// cursor through the cursor, kelto_kv_delete, a command, another cursor or a table command;
// empty databases; the buffer and consumer forms; walks ended by a rollback or by stores that
// split buckets; handle checks and result codes.
#include "tests/support/lhash_fixture.h"

#include <functional>
#include <map>
#include <random>
#include <set>

namespace {

using Records = std::map<std::string, std::string>;

int AppendTo(const void *p, unsigned int n, void *pUser) {
    static_cast<std::string *>(pUser)->append(static_cast<const char *>(p), n);
    return 0;
}

std::string KeyOf(kelto_record_cursor *c) {
    std::string z;
    EXPECT_EQ(kelto_kv_cursor_key_callback(c, AppendTo, &z), KELTO_OK);
    return z;
}

std::string DataOf(kelto_record_cursor *c) {
    std::string z;
    EXPECT_EQ(kelto_kv_cursor_data_callback(c, AppendTo, &z), KELTO_OK);
    return z;
}

// The same through the buffer forms: the length query, then a buffer of exactly that size.
std::pair<std::string, std::string> RecordByBuffer(kelto_record_cursor *c) {
    int nKey = 0;
    kelto_int64 nData = 0;
    EXPECT_EQ(kelto_kv_cursor_key(c, nullptr, &nKey), KELTO_OK);
    EXPECT_EQ(kelto_kv_cursor_data(c, nullptr, &nData), KELTO_OK);
    std::string zKey(size_t(nKey), '\0'), zData(size_t(nData), '\0');
    EXPECT_EQ(kelto_kv_cursor_key(c, zKey.data(), &nKey), KELTO_OK);
    EXPECT_EQ(kelto_kv_cursor_data(c, zData.data(), &nData), KELTO_OK);
    EXPECT_EQ(size_t(nKey), zKey.size());
    EXPECT_EQ(size_t(nData), zData.size());
    return {zKey, zData};
}

// A key of random bytes (NUL and 0xFF included) or of text, never empty.
std::string RandomKey(std::mt19937 &rng, int i) {
    std::string z = "key" + std::to_string(i);
    if (rng() % 3 == 0) {
        for (size_t n = 1 + rng() % 12; n > 0; n--)
            z.push_back(char(rng() & 0xFF));
    }
    return z;
}

std::string RandomData(std::mt19937 &rng) {
    static const size_t aSize[] = {0, 1, 7, 40, 200, 600, 1500, 5000};
    std::string z(aSize[rng() % std::size(aSize)], '\0');
    for (char &ch : z)
        ch = char(rng() & 0xFF);
    return z;
}

enum class Engine { Mem, File };

class RecordCursorTest : public LhashTest, public ::testing::WithParamInterface<Engine> {
  protected:
    void SetUp() override {
        Start(512);
        ASSERT_EQ(kelto_open(&pDb, GetParam() == Engine::Mem ? ":mem:" : zDb.c_str()), KELTO_OK);
    }
    void TearDown() override {
        for (kelto_record_cursor *c : aOpen)
            EXPECT_EQ(kelto_kv_cursor_close(c), KELTO_OK);
        if (pDb) {
            EXPECT_EQ(kelto_close(pDb), KELTO_OK);
        }
        LhashTest::TearDown();
    }
    kelto_record_cursor *Open() {
        kelto_record_cursor *c = nullptr;
        EXPECT_EQ(kelto_kv_cursor_open(pDb, &c), KELTO_OK);
        aOpen.push_back(c);
        return c;
    }
    int Store(const std::string &k, const std::string &v) {
        return kelto_kv_store(pDb, k.data(), int(k.size()), v.data(), kelto_int64(v.size()));
    }
    void StoreAll(const Records &m) {
        for (const auto &[k, v] : m)
            ASSERT_EQ(Store(k, v), KELTO_OK);
    }
    // Every record of a full walk, checking that no key comes twice.
    Records Walk(kelto_record_cursor *c) {
        Records m;
        int rc = kelto_kv_cursor_first(c);
        for (; rc == KELTO_OK; rc = kelto_kv_cursor_next(c)) {
            EXPECT_EQ(kelto_kv_cursor_valid(c), 1);
            auto [k, v] = RecordByBuffer(c);
            EXPECT_EQ(k, KeyOf(c));
            EXPECT_EQ(v, DataOf(c));
            EXPECT_TRUE(m.emplace(k, v).second) << "visited twice: " << k;
        }
        EXPECT_EQ(rc, KELTO_DONE);
        EXPECT_EQ(kelto_kv_cursor_valid(c), 0);
        return m;
    }
    // Small records keyed "r0".."r<n-1>".
    static Records Numbered(int n) {
        Records m;
        for (int i = 0; i < n; i++)
            m["r" + std::to_string(i)] = "value" + std::to_string(i);
        return m;
    }

    kelto *pDb = nullptr;
    std::vector<kelto_record_cursor *> aOpen;
};

INSTANTIATE_TEST_SUITE_P(Engines, RecordCursorTest, ::testing::Values(Engine::Mem, Engine::File),
                         [](const auto &info) {
                             return info.param == Engine::Mem ? "Mem" : "File";
                         });

TEST_P(RecordCursorTest, EveryRecordOnceAfterRandomChanges) {
    std::mt19937 rng(20240611);
    Records model;
    std::vector<std::string> aKeys;
    for (int i = 0; i < 400; i++)
        aKeys.push_back(RandomKey(rng, i));
    for (int iOp = 0; iOp < 3000; iOp++) {
        const std::string &k = aKeys[rng() % aKeys.size()];
        const unsigned iKind = rng() % 10;
        if (iKind < 6) {
            const std::string v = RandomData(rng);
            ASSERT_EQ(Store(k, v), KELTO_OK);
            model[k] = v;
        } else if (iKind < 8) {
            const std::string v = RandomData(rng);
            ASSERT_EQ(
                kelto_kv_append(pDb, k.data(), int(k.size()), v.data(), kelto_int64(v.size())),
                KELTO_OK);
            model[k] += v;
        } else {
            const int rc = kelto_kv_delete(pDb, k.data(), int(k.size()));
            ASSERT_EQ(rc, model.erase(k) ? KELTO_OK : KELTO_NOTFOUND);
        }
    }
    kelto_record_cursor *c = Open();
    EXPECT_EQ(Walk(c), model);
    if (GetParam() == Engine::File) {
        // The same after the file was written and opened again.
        ASSERT_EQ(kelto_kv_cursor_close(c), KELTO_OK);
        aOpen.clear();
        ASSERT_EQ(kelto_close(pDb), KELTO_OK);
        ASSERT_EQ(kelto_open(&pDb, zDb.c_str()), KELTO_OK);
        EXPECT_EQ(Walk(Open()), model);
    }
}

TEST_P(RecordCursorTest, EmptyDatabase) {
    kelto_record_cursor *c = Open();
    char buf[8];
    int nKey = sizeof(buf);
    kelto_int64 nData = sizeof(buf);
    std::string z;
    // Before the first step, and after a walk that found nothing.
    for (int iRound = 0; iRound < 2; iRound++) {
        EXPECT_EQ(kelto_kv_cursor_valid(c), 0);
        EXPECT_EQ(kelto_kv_cursor_key(c, buf, &nKey), KELTO_DONE);
        EXPECT_EQ(kelto_kv_cursor_data(c, nullptr, &nData), KELTO_DONE);
        EXPECT_EQ(kelto_kv_cursor_key_callback(c, AppendTo, &z), KELTO_DONE);
        EXPECT_EQ(kelto_kv_cursor_data_callback(c, nullptr, nullptr), KELTO_DONE);
        EXPECT_EQ(kelto_kv_cursor_delete(c), KELTO_DONE);
        EXPECT_EQ(kelto_kv_cursor_first(c), KELTO_DONE);
        EXPECT_EQ(kelto_kv_cursor_next(c), KELTO_DONE);
    }
    EXPECT_EQ(z, "");
    EXPECT_EQ(nKey, int(sizeof(buf)));
    // A database emptied by deletes is walked like a new one.
    StoreAll(Numbered(30));
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(kelto_kv_delete(pDb, ("r" + std::to_string(i)).c_str(), -1), KELTO_OK);
    EXPECT_EQ(Walk(c), Records());
}

// A new cursor stands before the first record: next steps onto it, and a walk of next calls
// alone sees everything.
TEST_P(RecordCursorTest, NextFromANewCursorStartsTheWalk) {
    const Records m = Numbered(50);
    StoreAll(m);
    kelto_record_cursor *c = Open();
    Records seen;
    while (kelto_kv_cursor_next(c) == KELTO_OK)
        seen.emplace(KeyOf(c), DataOf(c));
    EXPECT_EQ(seen, m);
    EXPECT_EQ(kelto_kv_cursor_next(c), KELTO_DONE);
    EXPECT_EQ(kelto_kv_cursor_first(c), KELTO_OK); // a walk starts afresh after the end
}

// However the record under a cursor goes, the cursor then stands on the one that followed it:
// deleting every other record on the way visits each record once and leaves the others.
TEST_P(RecordCursorTest, DeletingTheCurrentRecordWhileWalking) {
    const Records m = Numbered(300);
    struct Way {
        const char *zName;
        std::function<int(kelto *, kelto_record_cursor *, kelto_record_cursor *,
                          const std::string &)>
            xDelete;
    };
    const Way aWay[] = {
        {"cursor", [](kelto *, kelto_record_cursor *c, kelto_record_cursor *,
                      const std::string &) { return kelto_kv_cursor_delete(c); }},
        {"kelto_kv_delete",
         [](kelto *p, kelto_record_cursor *c, kelto_record_cursor *, const std::string &k) {
             const int rc = kelto_kv_delete(p, k.data(), int(k.size()));
             return rc == KELTO_OK && !kelto_kv_cursor_valid(c) ? KELTO_DONE : rc;
         }},
        {"DEL command",
         [](kelto *p, kelto_record_cursor *c, kelto_record_cursor *, const std::string &k) {
             const int rc = kelto_exec_fmt(p, "DEL %s", k.c_str());
             return rc == KELTO_OK && !kelto_kv_cursor_valid(c) ? KELTO_DONE : rc;
         }},
        {"another cursor",
         [](kelto *, kelto_record_cursor *c, kelto_record_cursor *pOther, const std::string &k) {
             // The other cursor finds the record by walking to it.
             int rc = kelto_kv_cursor_first(pOther);
             while (rc == KELTO_OK && KeyOf(pOther) != k)
                 rc = kelto_kv_cursor_next(pOther);
             if (rc == KELTO_OK)
                 rc = kelto_kv_cursor_delete(pOther);
             return (rc == KELTO_OK || rc == KELTO_DONE) && !kelto_kv_cursor_valid(c) ? KELTO_DONE
                                                                                      : rc;
         }},
    };
    for (const Way &w : aWay) {
        SCOPED_TRACE(w.zName);
        StoreAll(m);
        kelto_record_cursor *c = Open();
        kelto_record_cursor *pOther = Open();
        std::set<std::string> seen;
        Records kept;
        int i = 0;
        int rc = kelto_kv_cursor_first(c);
        while (rc == KELTO_OK) {
            const std::string k = KeyOf(c);
            ASSERT_TRUE(seen.insert(k).second) << "visited twice: " << k;
            if (i++ % 2 == 0) {
                rc = w.xDelete(pDb, c, pOther, k);
                if (rc == KELTO_OK) {
                    EXPECT_EQ(kelto_kv_cursor_valid(c), 1);
                }
            } else {
                kept[k] = DataOf(c);
                rc = kelto_kv_cursor_next(c);
            }
        }
        EXPECT_EQ(rc, KELTO_DONE);
        EXPECT_EQ(seen.size(), m.size());
        EXPECT_EQ(kept.size(), m.size() / 2);
        EXPECT_EQ(Walk(c), kept);
        // Back to the full set for the next way.
        StoreAll(m);
    }
}

TEST_P(RecordCursorTest, BufferFormsCutAndMeasureAsFetchDoes) {
    const std::string zData(2000, 'd');
    ASSERT_EQ(Store("the-key", zData), KELTO_OK);
    kelto_record_cursor *c = Open();
    ASSERT_EQ(kelto_kv_cursor_first(c), KELTO_OK);
    char buf[4] = {};
    int nKey = 3;
    EXPECT_EQ(kelto_kv_cursor_key(c, buf, &nKey), KELTO_OK);
    EXPECT_EQ(nKey, 3);
    EXPECT_EQ(std::string(buf, 3), "the");
    kelto_int64 nData = -5; // no room at all
    EXPECT_NE(kelto_kv_cursor_data(c, buf, &nData), KELTO_OK);
    EXPECT_EQ(nData, 0);
    nData = 0;
    EXPECT_EQ(kelto_kv_cursor_data(c, nullptr, &nData), KELTO_OK);
    EXPECT_EQ(nData, 2000);
    // What kelto_kv_fetch gives for the same short buffer, the cursor gives too.
    char aFetch[100], aCursor[100];
    kelto_int64 nFetch = sizeof(aFetch), nCursor = sizeof(aCursor);
    EXPECT_EQ(kelto_kv_cursor_data(c, aCursor, &nCursor),
              kelto_kv_fetch(pDb, "the-key", -1, aFetch, &nFetch));
    EXPECT_EQ(nCursor, nFetch);
    EXPECT_EQ(std::string(aCursor, size_t(nCursor)), std::string(aFetch, size_t(nFetch)));
    // A consumer that stops at the first chunk stops the delivery.
    int nCalls = 0;
    auto xStop = [](const void *, unsigned int, void *p) {
        ++*static_cast<int *>(p);
        return 1;
    };
    EXPECT_NE(kelto_kv_cursor_data_callback(c, xStop, &nCalls), KELTO_OK);
    EXPECT_EQ(nCalls, 1);
    // A null consumer only asks whether the cursor stands on a record.
    EXPECT_EQ(kelto_kv_cursor_key_callback(c, nullptr, nullptr), KELTO_OK);
    EXPECT_EQ(kelto_kv_cursor_key(c, buf, nullptr), KELTO_INVALID);
    EXPECT_EQ(kelto_kv_cursor_data(c, buf, nullptr), KELTO_INVALID);
}

TEST_P(RecordCursorTest, HandleChecks) {
    kelto_record_cursor *c = nullptr;
    EXPECT_EQ(kelto_kv_cursor_open(nullptr, &c), KELTO_CORRUPT);
    EXPECT_EQ(kelto_kv_cursor_open(pDb, nullptr), KELTO_INVALID);
    int n = 0;
    kelto_int64 n64 = 0;
    const std::vector<std::function<int(kelto_record_cursor *)>> aCall = {
        kelto_kv_cursor_first,
        kelto_kv_cursor_next,
        kelto_kv_cursor_delete,
        kelto_kv_cursor_close,
        [&](kelto_record_cursor *p) { return kelto_kv_cursor_key(p, nullptr, &n); },
        [&](kelto_record_cursor *p) { return kelto_kv_cursor_data(p, nullptr, &n64); },
        [&](kelto_record_cursor *p) { return kelto_kv_cursor_key_callback(p, AppendTo, &c); },
        [&](kelto_record_cursor *p) { return kelto_kv_cursor_data_callback(p, AppendTo, &c); },
    };
    for (const auto &xCall : aCall)
        EXPECT_EQ(xCall(nullptr), KELTO_CORRUPT);
    EXPECT_EQ(kelto_kv_cursor_valid(nullptr), 0);
    EXPECT_EQ(kelto_kv_cursor_key(nullptr, nullptr, nullptr), KELTO_CORRUPT);

    // A cursor outlives its handle without a database, until it is closed.
    StoreAll(Numbered(5));
    c = Open();
    aOpen.clear();
    ASSERT_EQ(kelto_kv_cursor_first(c), KELTO_OK);
    ASSERT_EQ(kelto_close(pDb), KELTO_OK);
    pDb = nullptr;
    for (size_t i = 0; i < aCall.size(); i++) {
        if (i != 3) {
            EXPECT_EQ(aCall[i](c), KELTO_CORRUPT) << "call " << i;
        }
    }
    EXPECT_EQ(kelto_kv_cursor_valid(c), 0);
    EXPECT_EQ(kelto_kv_cursor_close(c), KELTO_OK);
}

// Closing one of several cursors leaves the others walking.
TEST_P(RecordCursorTest, CursorsWalkIndependently) {
    const Records m = Numbered(120);
    StoreAll(m);
    kelto_record_cursor *a = Open();
    kelto_record_cursor *b = Open();
    kelto_record_cursor *x = Open();
    ASSERT_EQ(kelto_kv_cursor_first(a), KELTO_OK);
    ASSERT_EQ(kelto_kv_cursor_first(x), KELTO_OK);
    ASSERT_EQ(kelto_kv_cursor_close(x), KELTO_OK);
    aOpen.pop_back();
    Records seenA, seenB;
    int rcA = KELTO_OK, rcB = kelto_kv_cursor_first(b);
    // Fetches and stores of other keys through the handle do not move the cursors.
    while (rcA == KELTO_OK || rcB == KELTO_OK) {
        if (rcA == KELTO_OK) {
            seenA.emplace(KeyOf(a), DataOf(a));
            std::string z;
            EXPECT_EQ(kelto_kv_fetch_callback(pDb, "r7", -1, AppendTo, &z), KELTO_OK);
            rcA = kelto_kv_cursor_next(a);
        }
        for (int i = 0; i < 2 && rcB == KELTO_OK; i++) {
            seenB.emplace(KeyOf(b), DataOf(b));
            EXPECT_EQ(Store("r3", "value3"), KELTO_OK);
            rcB = kelto_kv_cursor_next(b);
        }
    }
    EXPECT_EQ(rcA, KELTO_DONE);
    EXPECT_EQ(rcB, KELTO_DONE);
    EXPECT_EQ(seenA, m);
    EXPECT_EQ(seenB, m);
}

// Only a file's rollback undoes records: it ends the walks over it, and a new walk sees the
// committed records. In memory nothing is undone and walks go on.
TEST_P(RecordCursorTest, RollbackEndsTheWalkOverAFile) {
    const Records m = Numbered(200);
    StoreAll(m);
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK);
    kelto_record_cursor *c = Open();
    kelto_record_cursor *pFresh = Open(); // not walking: a rollback does not touch it
    ASSERT_EQ(kelto_kv_cursor_first(c), KELTO_OK);
    ASSERT_EQ(kelto_kv_cursor_next(c), KELTO_OK);
    ASSERT_EQ(Store("uncommitted", "x"), KELTO_OK);
    for (const char *zHow : {"api", "command"}) {
        SCOPED_TRACE(zHow);
        ASSERT_EQ(std::string(zHow) == "api" ? kelto_rollback(pDb)
                                             : kelto_exec(pDb, "ROLLBACK", -1),
                  KELTO_OK);
        if (GetParam() == Engine::File) {
            EXPECT_EQ(kelto_kv_cursor_next(c), KELTO_ABORT);
            EXPECT_EQ(kelto_kv_cursor_valid(c), 0);
            EXPECT_EQ(kelto_kv_cursor_key_callback(c, nullptr, nullptr), KELTO_ABORT);
            EXPECT_EQ(Walk(c), m);
        } else {
            EXPECT_EQ(kelto_kv_cursor_next(c), KELTO_OK);
            Records all = m;
            all["uncommitted"] = "x";
            EXPECT_EQ(Walk(c), all);
        }
        EXPECT_EQ(kelto_kv_cursor_first(c), KELTO_OK);
        ASSERT_EQ(Store("uncommitted", "x"), KELTO_OK);
    }
    EXPECT_EQ(kelto_kv_cursor_next(pFresh), KELTO_OK);
}

// Stores during a walk over a file split buckets under the cursor: the walk then either ends
// having met every record that was there from the start, or says that it lost its place; it
// never ends early without saying so.
TEST_P(RecordCursorTest, StoresDuringAWalkNeverEndItSilently) {
    const Records m = Numbered(150);
    StoreAll(m);
    kelto_record_cursor *c = Open();
    std::set<std::string> seen;
    int iNew = 0;
    int rc = kelto_kv_cursor_first(c);
    for (; rc == KELTO_OK; rc = kelto_kv_cursor_next(c)) {
        seen.insert(KeyOf(c));
        // (New records come later in memory's order: the stores stop, so that the walk does.)
        for (int i = 0; i < 3 && iNew < 600; i++)
            ASSERT_EQ(Store("new" + std::to_string(iNew++), std::string(30, 'n')), KELTO_OK);
    }
    ASSERT_TRUE(rc == KELTO_DONE || rc == KELTO_ABORT) << rc;
    if (rc == KELTO_DONE) {
        for (const auto &[k, v] : m) {
            EXPECT_TRUE(seen.count(k)) << k;
        }
    }
    if (GetParam() == Engine::Mem) {
        EXPECT_EQ(rc, KELTO_DONE); // records never move in memory
    }
}

// A table command that removes the entry whose record the cursor stands on moves the cursor on
// too (in a file every table entry is a record of its own).
TEST_P(RecordCursorTest, TableEntriesRemovedUnderTheCursor) {
    if (GetParam() == Engine::Mem)
        GTEST_SKIP() << "tables in memory keep no records";
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(kelto_exec_fmt(pDb, "HSET h f%d v%d", i, i), KELTO_OK);
    ASSERT_EQ(kelto_commit(pDb), KELTO_OK);
    kelto_record_cursor *c = Open();
    std::set<std::string> seen;
    int nRemoved = 0;
    int rc = kelto_kv_cursor_first(c);
    while (rc == KELTO_OK) {
        const std::string k = KeyOf(c), v = DataOf(c);
        ASSERT_TRUE(seen.insert(k).second) << k;
        // An entry record: magic EF 32, id, key kind, key length, data length, key, data.
        if (v.size() > 15 && uint8_t(v[0]) == 0xEF && uint8_t(v[1]) == 0x32) {
            const std::string zField = v.substr(15, GetBE(v, 7, 4));
            ASSERT_EQ(kelto_exec_fmt(pDb, "HDEL h %s", zField.c_str()), KELTO_OK);
            nRemoved++;
            rc = kelto_kv_cursor_valid(c) ? KELTO_OK : KELTO_DONE;
        } else {
            rc = kelto_kv_cursor_next(c);
        }
    }
    EXPECT_EQ(rc, KELTO_DONE);
    EXPECT_EQ(nRemoved, 60);
    EXPECT_EQ(seen.size(), 61u); // the entries and the table's header record
    ASSERT_EQ(kelto_exec(pDb, "HLEN h", -1), KELTO_OK);
    kelto_value *pResult = nullptr;
    ASSERT_EQ(kelto_exec_result(pDb, &pResult), KELTO_OK);
    EXPECT_EQ(kelto_value_to_int64(pResult), 0);
}

} // namespace
