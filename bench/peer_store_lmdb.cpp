// LMDB in the peer benchmark: one unnamed database in a single memory-mapped file, written in
// write transactions that sync the data and the meta page at commit (no MDB_NOSYNC, no
// MDB_NOMETASYNC, no MDB_WRITEMAP), read in one read transaction per pass of reads.
#include "bench/peer_store.h"

#include <lmdb.h>

#include <cstring>

namespace {

class LmdbStore final : public PeerStore {
  public:
    explicit LmdbStore(const PeerConfig &) {}
    ~LmdbStore() override {
        if (pTxn != nullptr)
            mdb_txn_abort(pTxn);
        if (pEnv != nullptr)
            mdb_env_close(pEnv);
    }
    std::string Describe() const override {
        return std::string(mdb_version(nullptr, nullptr, nullptr)) +
               ", one file (MDB_NOSUBDIR), map size " + std::to_string(kMapSize >> 30) +
               " GiB, durable commits (default flags: data and meta page synced), one read "
               "transaction per pass of reads";
    }

    void Open(const std::string &zDir) override {
        check(mdb_env_create(&pEnv), "mdb_env_create");
        // The map only reserves address space; the file grows with the pages written.
        check(mdb_env_set_mapsize(pEnv, kMapSize), "mdb_env_set_mapsize");
        const std::string zPath = zDir + "/db.lmdb";
        check(mdb_env_open(pEnv, zPath.c_str(), MDB_NOSUBDIR, 0644), "mdb_env_open");
        // The handle of the main database, opened once in a transaction of its own.
        begin(0);
        check(mdb_dbi_open(pTxn, nullptr, 0, &dbi), "mdb_dbi_open");
        commit();
    }
    void Close() override {
        if (pTxn != nullptr)
            benchFail("lmdb: closed inside a transaction");
        mdb_env_close(pEnv);
        pEnv = nullptr;
    }
    void Begin() override { begin(0); }
    void Commit() override { commit(); }
    void Store(const char *pKey, int nKey, const char *pData, int nData) override {
        MDB_val k = val(pKey, nKey);
        MDB_val d = val(pData, nData);
        check(mdb_put(pTxn, dbi, &k, &d, 0), "mdb_put");
    }
    bool Fetch(const char *pKey, int nKey, char *pBuf, int nBuf, int *pnData) override {
        MDB_val k = val(pKey, nKey);
        MDB_val d;
        int rc = mdb_get(pTxn, dbi, &k, &d);
        if (rc == MDB_NOTFOUND)
            return false;
        check(rc, "mdb_get");
        *pnData = d.mv_size < size_t(nBuf) ? int(d.mv_size) : nBuf;
        memcpy(pBuf, d.mv_data, size_t(*pnData));
        return true;
    }
    void Delete(const char *pKey, int nKey) override {
        MDB_val k = val(pKey, nKey);
        check(mdb_del(pTxn, dbi, &k, nullptr), "mdb_del");
    }
    void BeginReads() override { begin(MDB_RDONLY); }
    void EndReads() override {
        mdb_txn_abort(pTxn);
        pTxn = nullptr;
    }

  private:
    static constexpr size_t kMapSize = size_t(64) << 30;

    static MDB_val val(const char *p, int n) {
        MDB_val v;
        v.mv_size = size_t(n);
        v.mv_data = const_cast<char *>(p);
        return v;
    }
    void begin(unsigned iFlags) { check(mdb_txn_begin(pEnv, nullptr, iFlags, &pTxn), "begin"); }
    void commit() {
        int rc = mdb_txn_commit(pTxn);
        pTxn = nullptr;
        check(rc, "mdb_txn_commit");
    }
    static void check(int rc, const char *zWhat) {
        if (rc != MDB_SUCCESS)
            benchFail(std::string("lmdb: ") + zWhat + " failed: " + mdb_strerror(rc));
    }

    MDB_env *pEnv = nullptr;
    MDB_txn *pTxn = nullptr;
    MDB_dbi dbi = 0;
};

std::unique_ptr<PeerStore> newStore(const PeerConfig &cfg) {
    return std::make_unique<LmdbStore>(cfg);
}

const PeerStoreRegistration gStore({"lmdb", false, newStore});

} // namespace
