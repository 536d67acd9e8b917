// A handle on one database file with string-typed record calls (TestDb), the records of a
// database as a map (TestState) and the small transaction several pager tests run.
#ifndef KELTO_TESTS_SUPPORT_TEST_DB_H
#define KELTO_TESTS_SUPPORT_TEST_DB_H

#include "kelto.h"

#include <map>
#include <string>
#include <vector>

// The records of a database, by key.
using TestState = std::map<std::string, std::string>;

// nRecord records zPrefix0.. with data zData0..
inline TestState TestRecords(const std::string &zPrefix, int nRecord,
                             const std::string &zData = "value") {
    TestState sState;
    for (int i = 0; i < nRecord; i++)
        sState[zPrefix + std::to_string(i)] = zData + std::to_string(i);
    return sState;
}

// The keys of a and then those of b that a lacks.
inline std::vector<std::string> KeysOf(const TestState &a, const TestState &b = {}) {
    std::vector<std::string> zKeys;
    for (const auto &[zKey, zData] : a)
        zKeys.push_back(zKey);
    for (const auto &[zKey, zData] : b)
        if (!a.count(zKey))
            zKeys.push_back(zKey);
    return zKeys;
}

class TestDb;

// A small transaction over TestRecords("k", 5): one record updated, one deleted, two added. It
// changes existing pages (journaled) and adds pages beyond the end (not journaled).
struct TestChange {
    TestState sBefore = TestRecords("k", 5);
    TestState sAfter = [this] {
        TestState s = sBefore;
        s["k1"] = "updated";
        s.erase("k3");
        s["new1"] = "n1";
        s["new2"] = "n2";
        return s;
    }();
    int Apply(TestDb &db) const;
    std::vector<std::string> Keys() const { return KeysOf(sBefore, sAfter); }
};

// A handle on one database file with string-typed record calls.
class TestDb {
  public:
    explicit TestDb(const std::string &zPath) { iOpenRc = kelto_open(&pDb, zPath.c_str()); }
    ~TestDb() {
        if (pDb)
            (void)kelto_close(pDb);
    }
    TestDb(const TestDb &) = delete;
    TestDb &operator=(const TestDb &) = delete;

    int Close() {
        int rc = kelto_close(pDb);
        pDb = nullptr;
        return rc;
    }
    int Store(const std::string &zKey, const std::string &zData) {
        return kelto_kv_store(pDb, zKey.data(), int(zKey.size()), zData.data(),
                              kelto_int64(zData.size()));
    }
    int Append(const std::string &zKey, const std::string &zData) {
        return kelto_kv_append(pDb, zKey.data(), int(zKey.size()), zData.data(),
                               kelto_int64(zData.size()));
    }
    int Delete(const std::string &zKey) {
        return kelto_kv_delete(pDb, zKey.data(), int(zKey.size()));
    }
    // KELTO_OK with the data, or the engine's code (KELTO_NOTFOUND for a missing key).
    int Fetch(const std::string &zKey, std::string *pData);
    // Every record of zKeys that is present.
    int Read(const std::vector<std::string> &zKeys, TestState *pState);
    int Store(const TestState &sState);
    std::string Log() const;

    kelto *pDb = nullptr;
    int iOpenRc = KELTO_OK;
};

inline int TestChange::Apply(TestDb &db) const {
    int rc = db.Store("k1", "updated");
    if (rc == KELTO_OK)
        rc = db.Delete("k3");
    if (rc == KELTO_OK)
        rc = db.Store("new1", "n1");
    if (rc == KELTO_OK)
        rc = db.Store("new2", "n2");
    return rc;
}

// "key=value;..." for failure messages; a key or value of more than 64 bytes shows as its
// length and a hash of its bytes.
std::string Describe(const TestState &sState);

#endif
