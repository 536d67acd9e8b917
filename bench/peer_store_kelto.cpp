// Kelto in the peer benchmark: a file database (engine "hash") through the public raw-record and
// transaction functions, in rollback mode ("kelto") and in WAL mode ("kelto:wal"), and the
// in-memory database ":mem:" (engine "mem") through the same raw-record calls. A failing call
// prints its result code and the handle's error log.
#include "bench/peer_store.h"

#include "kelto.h"

namespace {

class KeltoStore final : public PeerStore {
  public:
    KeltoStore(const PeerConfig &cfg, bool bMemory, bool bWal = false)
        : cfg(cfg), bMemory(bMemory), bWal(bWal) {}
    ~KeltoStore() override {
        if (pDb != nullptr)
            kelto_close(pDb);
    }
    std::string Describe() const override {
        std::string z =
            std::string("Kelto ") + kelto_lib_version() + ", engine \"" + zEngine + "\"";
        if (bMemory)
            return z + ", in process memory";
        const std::string zCache = cfg.nCacheMiB ? std::to_string(cachePages()) + " pages (" +
                                                       std::to_string(cfg.nCacheMiB) + " MiB)"
                                                 : std::string("of the default size");
        return z + ", page size " + std::to_string(cfg.iPageSize) + ", page cache " + zCache +
               (bWal ? ", write-ahead log, commit syncs the log once, checkpoint at 64 MiB"
                     : ", rollback journal, commit syncs the journal and the file");
    }

    void Open(const std::string &zDir) override {
        const std::string zPath = bMemory ? std::string(":mem:") : zDir + "/db.kelto";
        int rc = kelto_open(&pDb, zPath.c_str());
        if (rc != KELTO_OK)
            benchFail("kelto_open(" + zPath + ") failed with code " + std::to_string(rc));
        if (bWal)
            check(kelto_config(pDb, KELTO_CFG_JOURNAL_MODE, KELTO_JOURNAL_WAL),
                  "kelto_config(KELTO_CFG_JOURNAL_MODE)");
        if (!bMemory && cfg.nCacheMiB)
            check(kelto_config(pDb, KELTO_CFG_PAGE_CACHE_LIMIT, cachePages()),
                  "kelto_config(KELTO_CFG_PAGE_CACHE_LIMIT)");
        // The engine is chosen at the first access; a lookup makes that happen.
        kelto_int64 nLen = 0;
        rc = kelto_kv_fetch(pDb, "?", 1, nullptr, &nLen);
        if (rc != KELTO_OK && rc != KELTO_NOTFOUND)
            check(rc, "kelto_kv_fetch");
        const char *z = nullptr;
        check(kelto_config(pDb, KELTO_CFG_ENGINE_NAME, &z), "kelto_config(KELTO_CFG_ENGINE_NAME)");
        zEngine = z ? z : "?";
    }
    void Close() override {
        int rc = kelto_close(pDb);
        pDb = nullptr;
        if (rc != KELTO_OK)
            benchFail("kelto_close failed with code " + std::to_string(rc));
    }
    void Begin() override { check(kelto_begin(pDb), "kelto_begin"); }
    void Commit() override { check(kelto_commit(pDb), "kelto_commit"); }
    void Store(const char *pKey, int nKey, const char *pData, int nData) override {
        check(kelto_kv_store(pDb, pKey, nKey, pData, nData), "kelto_kv_store");
    }
    bool Fetch(const char *pKey, int nKey, char *pBuf, int nBuf, int *pnData) override {
        kelto_int64 nLen = nBuf;
        int rc = kelto_kv_fetch(pDb, pKey, nKey, pBuf, &nLen);
        if (rc == KELTO_NOTFOUND)
            return false;
        check(rc, "kelto_kv_fetch");
        *pnData = int(nLen);
        return true;
    }
    void Delete(const char *pKey, int nKey) override {
        check(kelto_kv_delete(pDb, pKey, nKey), "kelto_kv_delete");
    }
    // One read transaction for a pass of reads, as the SQLite store takes one: the shared lock
    // and the look at the file are taken once instead of at every call.
    void BeginReads() override { check(kelto_begin_read(pDb), "kelto_begin_read"); }
    void EndReads() override { check(kelto_commit(pDb), "kelto_commit"); }

  private:
    // The pages of recently used buckets the engine keeps loaded (at least 256).
    int cachePages() const {
        const long long n = (long long)cfg.nCacheMiB * 1048576 / cfg.iPageSize;
        return int(n < 256 ? 256 : n);
    }
    void check(int rc, const char *zCall) {
        if (rc == KELTO_OK)
            return;
        const char *zLog = nullptr;
        int nLog = 0;
        std::string zMsg = std::string(zCall) + " failed with code " + std::to_string(rc);
        if (kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, &nLog) == KELTO_OK && nLog > 0)
            zMsg += "; error log:\n" + std::string(zLog);
        else
            zMsg += "; the error log is empty";
        benchFail(zMsg);
    }

    const PeerConfig cfg;
    const bool bMemory;
    const bool bWal;
    std::string zEngine = "?";
    kelto *pDb = nullptr;
};

// Kelto's page size counts only when set before the library starts, so the file stores set it
// when the driver makes the store, before any handle is open.
std::unique_ptr<PeerStore> newFileStoreOfMode(const PeerConfig &cfg, bool bWal) {
    int rc = kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, cfg.iPageSize);
    if (rc != KELTO_OK)
        benchFail("kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, " + std::to_string(cfg.iPageSize) +
                  ") failed with code " + std::to_string(rc));
    return std::make_unique<KeltoStore>(cfg, false, bWal);
}

std::unique_ptr<PeerStore> newFileStore(const PeerConfig &cfg) {
    return newFileStoreOfMode(cfg, false);
}

std::unique_ptr<PeerStore> newWalStore(const PeerConfig &cfg) {
    return newFileStoreOfMode(cfg, true);
}

std::unique_ptr<PeerStore> newMemoryStore(const PeerConfig &cfg) {
    return std::make_unique<KeltoStore>(cfg, true);
}

const PeerStoreRegistration gFile({"kelto", false, newFileStore});
const PeerStoreRegistration gWal({"kelto:wal", false, newWalStore});
const PeerStoreRegistration gMemory({"kelto:mem", true, newMemoryStore});

} // namespace
