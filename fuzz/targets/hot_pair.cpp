// The sound database and hot journal of the journal target (see hot_pair.h).
#include "fuzz/targets/hot_pair.h"

#include <algorithm>

namespace {

constexpr int kPageSize = 512;

std::string Key(const char *zPrefix, int i) {
    return zPrefix + std::to_string(i);
}

// Both lengths are passed explicitly, so keys and data are stored as counted bytes and need no
// terminator.
int Store(kelto *pDb, const std::string &zKey, const std::string &zData) {
    return kelto_kv_store(pDb, zKey.data(), int(zKey.size()), zData.data(),
                          kelto_int64(zData.size()));
}

// Bytes past the end are left out, not read as zero: an empty string gives 0, and two last bytes
// 01 02 give 0x0102.
uint32_t GetBE32(const std::string &z, size_t iOfst) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && iOfst + i < z.size(); i++)
        v = (v << 8) | uint8_t(z[iOfst + i]);
    return v;
}

// Overwrites in place and never lengthens the string; 258 is written as 00 00 01 02.
void PutBE32(std::string *pz, size_t iOfst, uint32_t v) {
    for (size_t i = 0; i < 4 && iOfst + i < pz->size(); i++)
        (*pz)[iOfst + i] = char(v >> (24 - 8 * i));
}

// The first transaction: plain records, long ones with overflow pages, and tables.
int WriteFirst(kelto *pDb) {
    int rc = KELTO_OK;
    // Data lengths run from 10 to 283 bytes, all below the 512-byte page.
    for (int i = 0; i < 40 && rc == KELTO_OK; i++)
        rc = Store(pDb, Key("rec", i), std::string(size_t(10 + i * 7), char('a' + i % 26)));
    // These hold 900, 1200, 1500 and 1800 bytes, so none fits in one page.
    for (int i = 0; i < 4 && rc == KELTO_OK; i++)
        rc = Store(pDb, Key("long", i), std::string(size_t(900 + i * 300), char('A' + i)));
    if (rc == KELTO_OK)
        rc = kelto_exec_fmt(pDb, "HSET h f1 v1; HSET h f2 v2; SADD s a b c; LPUSH l x y z");
    return rc;
}

// The second transaction: raw records only, so that every page it changes is journaled
// before the commit (the tables' hook writes nothing for a handle that loaded no table).
int WriteSecond(kelto *pDb) {
    int rc = KELTO_OK;
    for (int i = 0; i < 40 && rc == KELTO_OK; i += 2)
        rc = Store(pDb, Key("rec", i), "changed");
    // Deletes rec1, rec5 up to rec37, ten odd numbers, so no record changed by the loop above is
    // removed again.
    for (int i = 1; i < 40 && rc == KELTO_OK; i += 4)
        rc = kelto_kv_delete(pDb, Key("rec", i).data(), int(Key("rec", i).size()));
    for (int i = 0; i < 30 && rc == KELTO_OK; i++)
        rc = Store(pDb, Key("new", i), std::string(size_t(20 + i), 'n'));
    if (rc == KELTO_OK)
        rc = kelto_kv_append(pDb, "long1", 5, "tail", 4);
    return rc;
}

FuzzHotPair Make(const std::string &zDir) {
    FuzzHotPair pair;
    FuzzMakeDir(zDir);
    const std::string zDb = FuzzPath(zDir, "hot.db");
    FuzzRemoveDatabase(zDb);
    kelto *pDb = nullptr;
    if (FuzzRestartLibrary(kPageSize) != KELTO_OK || kelto_open(&pDb, zDb.c_str()) != KELTO_OK) {
        pair.zFinding = "the library does not start";
        return pair;
    }
    int rc = WriteFirst(pDb);
    if (kelto_close(pDb) != KELTO_OK || rc != KELTO_OK ||
        kelto_open(&pDb, zDb.c_str()) != KELTO_OK) {
        pair.zFinding = "a sound database cannot be written";
        return pair;
    }
    const size_t nMax = 100000;
    FuzzWalk before = FuzzWalkForward(pDb, nMax, false);
    rc = WriteSecond(pDb);
    pair.zJournal = FuzzReadFile(FuzzJournalOf(zDb));
    const uint32_t nSector = GetBE32(pair.zJournal, 24);
    const uint32_t nRecord = GetBE32(pair.zJournal, 28) + 12;
    if (pair.zJournal.size() > nSector && nRecord > 12)
        PutBE32(&pair.zJournal, 8, uint32_t((pair.zJournal.size() - nSector) / nRecord));
    if (rc == KELTO_OK)
        rc = kelto_commit(pDb);
    FuzzWalk after = FuzzWalkForward(pDb, nMax, false);
    if (kelto_close(pDb) != KELTO_OK || rc != KELTO_OK || before.rc != KELTO_OK ||
        after.rc != KELTO_OK || before.zFinding || after.zFinding) {
        pair.zFinding = "a sound database cannot be written";
        return pair;
    }
    pair.zDb = FuzzReadFile(zDb);
    FuzzZeroCreationTime(&pair.zDb);
    pair.aBefore = FuzzSorted(before.aRecord);
    pair.aAfter = FuzzSorted(after.aRecord);
    FuzzRemoveDatabase(zDb);
    return pair;
}

} // namespace

// The static makes the pair on the first call and keeps it, even a failed one. Later calls ignore
// zDir and do not restart the library, so a caller must not count on its state afterwards.
const FuzzHotPair &FuzzTheHotPair(const std::string &zDir) {
    static const FuzzHotPair pair = Make(FuzzPath(zDir, "hot-pair"));
    return pair;
}
