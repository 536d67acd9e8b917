// The sound WAL-mode database and its write-ahead log for the log target (see wal_pair.h).
#include "fuzz/targets/wal_pair.h"

#include <algorithm>

namespace {

int Store(kelto *pDb, const std::string &zKey, const std::string &zData) {
    return kelto_kv_store(pDb, zKey.data(), int(zKey.size()), zData.data(),
                          kelto_int64(zData.size()));
}

// The first transaction: plain records, long ones with overflow pages, and tables.
int WriteFirst(kelto *pDb) {
    int rc = KELTO_OK;
    // Lengths run from 10 to 155 bytes, and the fill byte from 'a' to '~' (97 + 29 = 126), so no
    // two records hold the same data.
    for (int i = 0; i < 30 && rc == KELTO_OK; i++)
        rc = Store(pDb, "rec" + std::to_string(i), std::string(size_t(10 + i * 5), char('a' + i)));
    // 900, 1300 and 1700 bytes, each more than the pair's 512-byte page.
    for (int i = 0; i < 3 && rc == KELTO_OK; i++)
        rc = Store(pDb, "long" + std::to_string(i), std::string(size_t(900 + i * 400), 'L'));
    if (rc == KELTO_OK)
        rc = kelto_exec_fmt(pDb, "HSET h f1 v1; SADD s a b; LPUSH l x y");
    return rc;
}

// The second, in two commits, so that the log holds more than one.
int WriteSecond(kelto *pDb) {
    int rc = KELTO_OK;
    // Changes the ten records rec0, rec3 and so on up to rec27.
    for (int i = 0; i < 30 && rc == KELTO_OK; i += 3)
        rc = Store(pDb, "rec" + std::to_string(i), "changed in the log");
    if (rc == KELTO_OK)
        rc = kelto_commit(pDb);
    // Deletes rec1, rec6, rec11, rec16, rec21 and rec26. Of these, rec6 and rec21 were changed by
    // the commit just before, so recovery must apply both commits in order.
    for (int i = 1; i < 30 && rc == KELTO_OK; i += 5)
        rc = kelto_kv_delete(pDb, ("rec" + std::to_string(i)).data(),
                             int(("rec" + std::to_string(i)).size()));
    for (int i = 0; i < 12 && rc == KELTO_OK; i++)
        rc = Store(pDb, "new" + std::to_string(i), std::string(size_t(30 + i), 'n'));
    // Grows the 1300-byte record to 1304 bytes.
    if (rc == KELTO_OK)
        rc = kelto_kv_append(pDb, "long1", 5, "tail", 4);
    if (rc == KELTO_OK)
        rc = kelto_commit(pDb);
    return rc;
}

FuzzWalPair Make(const std::string &zDir) {
    FuzzWalPair pair;
    FuzzMakeDir(zDir);
    const std::string zDb = FuzzPath(zDir, "wal.db");
    FuzzRemoveDatabase(zDb);
    kelto *pDb = nullptr;
    // The journal mode is accepted only before the handle's first access to the file, so it is set
    // right after the open.
    if (FuzzRestartLibrary(kFuzzWalPageSize) != KELTO_OK ||
        kelto_open(&pDb, zDb.c_str()) != KELTO_OK ||
        kelto_config(pDb, KELTO_CFG_JOURNAL_MODE, KELTO_JOURNAL_WAL) != KELTO_OK) {
        pair.zFinding = "the library does not start";
        return pair;
    }
    int rc = WriteFirst(pDb);
    if (rc == KELTO_OK)
        rc = kelto_commit(pDb);
    // Moves the first transaction into the database file, so that the file alone holds the records
    // of aBefore. The commit must come first: a checkpoint is refused while a transaction is open.
    if (rc == KELTO_OK)
        rc = kelto_checkpoint(pDb);
    const size_t nMax = 100000;
    FuzzWalk before = FuzzWalkForward(pDb, nMax, false);
    if (rc == KELTO_OK)
        rc = WriteSecond(pDb);
    FuzzWalk after = FuzzWalkForward(pDb, nMax, false);
    // The files as a crash now would leave them: the handle is still open.
    pair.zDb = FuzzReadFile(zDb);
    // Both files must be read before the close, since the last close checkpoints the log into the
    // database.
    pair.zLog = FuzzReadFile(zDb + "_kelto_wal");
    // The close is first in the condition, so the handle is given up whatever failed earlier. An
    // empty log is refused because it would hold neither of the later commits.
    if (kelto_close(pDb) != KELTO_OK || rc != KELTO_OK || before.rc != KELTO_OK ||
        after.rc != KELTO_OK || before.zFinding || after.zFinding || pair.zLog.empty()) {
        pair.zFinding = "a sound WAL-mode database cannot be written";
        return pair;
    }
    // Alters the copy in memory only, so that the image does not vary with the time it was made.
    FuzzZeroCreationTime(&pair.zDb);
    // Walk order follows the engine's buckets, not the keys; sorting lets KeltoFuzzWal compare
    // record lists directly.
    pair.aBefore = FuzzSorted(before.aRecord);
    pair.aAfter = FuzzSorted(after.aRecord);
    FuzzRemoveDatabase(zDb);
    return pair;
}

} // namespace

const FuzzWalPair &FuzzTheWalPair(const std::string &zDir) {
    // Only the first call's zDir counts; later calls get the same pair, including one whose making
    // failed.
    static const FuzzWalPair pair = Make(FuzzPath(zDir, "wal-pair"));
    return pair;
}
