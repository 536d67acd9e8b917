// SQLite in the peer benchmark, set up like a Kelto file database: one table of blob keys and
// values clustered on the key (WITHOUT ROWID), a rollback journal that is deleted at commit, a
// sync at every commit step (synchronous=FULL), the same page size, and prepared statements for
// every call. "sqlite:wal" is the same file in journal_mode=WAL, still synchronous=FULL. The
// in-memory form is the same table in a ":memory:" database.
#include "bench/peer_store.h"

#include <sqlite3.h>

#include <cstring>

namespace {

class SqliteStore final : public PeerStore {
  public:
    SqliteStore(const PeerConfig &cfg, bool bMemory, bool bWal = false)
        : cfg(cfg), bMemory(bMemory), bWal(bWal) {}
    ~SqliteStore() override { release(); }
    std::string Describe() const override {
        std::string z = std::string("SQLite ") + sqlite3_libversion() + ", WITHOUT ROWID table";
        if (bMemory)
            return z + ", \":memory:\" database";
        return z + ", page size " + std::to_string(cfg.iPageSize) +
               (bWal ? ", journal_mode=WAL" : ", journal_mode=DELETE") +
               ", synchronous=FULL, cache " +
               (cfg.nCacheMiB ? std::to_string(cfg.nCacheMiB) + " MiB" : std::string("default"));
    }

    void Open(const std::string &zDir) override {
        const std::string zPath = bMemory ? std::string(":memory:") : zDir + "/db.sqlite";
        int rc = sqlite3_open_v2(zPath.c_str(), &pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
        check(rc, "sqlite3_open_v2");
        // The page size counts only while the file is still empty.
        exec("PRAGMA page_size=" + std::to_string(cfg.iPageSize));
        if (!bMemory) {
            if (bWal)
                expectPragma("PRAGMA journal_mode=WAL", "wal");
            else
                expectPragma("PRAGMA journal_mode=DELETE", "delete");
            exec("PRAGMA synchronous=FULL");
        }
        // A negative cache size is in KiB.
        if (cfg.nCacheMiB)
            exec("PRAGMA cache_size=-" + std::to_string(cfg.nCacheMiB * 1024LL));
        exec("CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
        pStore = prepare("INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)");
        pFetch = prepare("SELECT v FROM kv WHERE k=?1");
        pDelete = prepare("DELETE FROM kv WHERE k=?1");
        pBegin = prepare("BEGIN");
        pCommit = prepare("COMMIT");
    }
    void Close() override {
        finalizeStatements();
        int rc = sqlite3_close(pDb);
        if (rc != SQLITE_OK)
            check(rc, "sqlite3_close");
        pDb = nullptr;
    }
    void Begin() override { run(pBegin, "BEGIN"); }
    void Commit() override { run(pCommit, "COMMIT"); }
    void Store(const char *pKey, int nKey, const char *pData, int nData) override {
        check(sqlite3_bind_blob(pStore, 1, pKey, nKey, SQLITE_STATIC), "bind");
        check(sqlite3_bind_blob(pStore, 2, pData, nData, SQLITE_STATIC), "bind");
        run(pStore, "INSERT");
    }
    bool Fetch(const char *pKey, int nKey, char *pBuf, int nBuf, int *pnData) override {
        check(sqlite3_bind_blob(pFetch, 1, pKey, nKey, SQLITE_STATIC), "bind");
        int rc = sqlite3_step(pFetch);
        bool bFound = rc == SQLITE_ROW;
        if (bFound) {
            int n = sqlite3_column_bytes(pFetch, 0);
            const void *p = sqlite3_column_blob(pFetch, 0);
            *pnData = n < nBuf ? n : nBuf;
            if (*pnData > 0)
                memcpy(pBuf, p, size_t(*pnData));
        } else if (rc != SQLITE_DONE) {
            check(rc, "SELECT");
        }
        check(sqlite3_reset(pFetch), "SELECT");
        return bFound;
    }
    void Delete(const char *pKey, int nKey) override {
        check(sqlite3_bind_blob(pDelete, 1, pKey, nKey, SQLITE_STATIC), "bind");
        run(pDelete, "DELETE");
        if (sqlite3_changes(pDb) != 1)
            benchFail("sqlite: DELETE found no record to delete");
    }
    // One read transaction for the pass instead of locking and checking the file again for
    // every statement, as the Kelto store takes one too.
    void BeginReads() override { Begin(); }
    void EndReads() override { Commit(); }

  private:
    void check(int rc, const char *zWhat) {
        if (rc == SQLITE_OK)
            return;
        std::string zMsg = std::string("sqlite: ") + zWhat + " failed with code " +
                           std::to_string(rc) + ": " +
                           (pDb != nullptr ? sqlite3_errmsg(pDb) : sqlite3_errstr(rc));
        benchFail(zMsg);
    }
    void exec(const std::string &zSql) {
        char *zErr = nullptr;
        if (sqlite3_exec(pDb, zSql.c_str(), nullptr, nullptr, &zErr) != SQLITE_OK) {
            std::string zMsg = "sqlite: " + zSql + ": " + (zErr ? zErr : "error");
            sqlite3_free(zErr);
            benchFail(zMsg);
        }
    }
    // Runs a pragma that answers with one text and checks the answer.
    void expectPragma(const std::string &zSql, const std::string &zWant) {
        sqlite3_stmt *p = prepare(zSql);
        std::string zGot;
        if (sqlite3_step(p) == SQLITE_ROW) {
            const unsigned char *z = sqlite3_column_text(p, 0);
            zGot = z ? reinterpret_cast<const char *>(z) : "";
        }
        sqlite3_finalize(p);
        if (zGot != zWant)
            benchFail("sqlite: " + zSql + " answered \"" + zGot + "\"");
    }
    sqlite3_stmt *prepare(const std::string &zSql) {
        sqlite3_stmt *p = nullptr;
        int rc = sqlite3_prepare_v2(pDb, zSql.c_str(), int(zSql.size()), &p, nullptr);
        check(rc, zSql.c_str());
        return p;
    }
    // Steps a statement that returns no rows, then resets it for the next call.
    void run(sqlite3_stmt *p, const char *zWhat) {
        int rc = sqlite3_step(p);
        if (rc != SQLITE_DONE)
            check(rc == SQLITE_ROW ? SQLITE_MISUSE : rc, zWhat);
        check(sqlite3_reset(p), zWhat);
    }
    void finalizeStatements() {
        for (sqlite3_stmt **pp : {&pStore, &pFetch, &pDelete, &pBegin, &pCommit}) {
            sqlite3_finalize(*pp);
            *pp = nullptr;
        }
    }
    void release() {
        finalizeStatements();
        if (pDb != nullptr)
            sqlite3_close(pDb);
        pDb = nullptr;
    }

    const PeerConfig cfg;
    const bool bMemory;
    const bool bWal;
    sqlite3 *pDb = nullptr;
    sqlite3_stmt *pStore = nullptr;
    sqlite3_stmt *pFetch = nullptr;
    sqlite3_stmt *pDelete = nullptr;
    sqlite3_stmt *pBegin = nullptr;
    sqlite3_stmt *pCommit = nullptr;
};

std::unique_ptr<PeerStore> newFileStore(const PeerConfig &cfg) {
    return std::make_unique<SqliteStore>(cfg, false);
}

std::unique_ptr<PeerStore> newWalStore(const PeerConfig &cfg) {
    return std::make_unique<SqliteStore>(cfg, false, true);
}

std::unique_ptr<PeerStore> newMemoryStore(const PeerConfig &cfg) {
    return std::make_unique<SqliteStore>(cfg, true);
}

const PeerStoreRegistration gFile({"sqlite", false, newFileStore});
const PeerStoreRegistration gWal({"sqlite:wal", false, newWalStore});
const PeerStoreRegistration gMemory({"sqlite:memory", true, newMemoryStore});

} // namespace
