// LevelDB in the peer benchmark: default options (4 MiB write buffer, Snappy compression, no
// filter policy, its default block cache unless one is given); a batch is a
// WriteBatch written with sync=true, so that the log is synced before the commit returns.
// Deleting writes a tombstone without looking the key up, as LevelDB always does.
#include "bench/peer_store.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstring>

namespace {

class LeveldbStore final : public PeerStore {
  public:
    explicit LeveldbStore(const PeerConfig &cfg) : cfg(cfg) {}
    ~LeveldbStore() override { release(); }
    std::string Describe() const override {
        return "LevelDB " + std::to_string(leveldb::kMajorVersion) + "." +
               std::to_string(leveldb::kMinorVersion) +
               ", default options (4 MiB write buffer, Snappy, no bloom filter), block cache " +
               (cfg.nCacheMiB ? std::to_string(cfg.nCacheMiB) + " MiB" : std::string("default")) +
               ", WriteBatch per commit with sync=true";
    }

    void Open(const std::string &zDir) override {
        leveldb::Options options;
        options.create_if_missing = true;
        if (cfg.nCacheMiB) {
            pCache.reset(leveldb::NewLRUCache(size_t(cfg.nCacheMiB) << 20));
            options.block_cache = pCache.get();
        }
        leveldb::DB *p = nullptr;
        check(leveldb::DB::Open(options, zDir + "/db.leveldb", &p), "Open");
        pDb.reset(p);
    }
    void Close() override {
        if (bInBatch)
            benchFail("leveldb: closed inside a batch");
        release();
    }
    void Begin() override {
        batch.Clear();
        bInBatch = true;
    }
    void Commit() override {
        leveldb::WriteOptions options;
        options.sync = true;
        check(pDb->Write(options, &batch), "Write");
        batch.Clear();
        bInBatch = false;
    }
    void Store(const char *pKey, int nKey, const char *pData, int nData) override {
        const leveldb::Slice k(pKey, size_t(nKey)), d(pData, size_t(nData));
        if (bInBatch)
            batch.Put(k, d);
        else
            check(pDb->Put(leveldb::WriteOptions(), k, d), "Put");
    }
    bool Fetch(const char *pKey, int nKey, char *pBuf, int nBuf, int *pnData) override {
        leveldb::Status s =
            pDb->Get(leveldb::ReadOptions(), leveldb::Slice(pKey, size_t(nKey)), &zValue);
        if (s.IsNotFound())
            return false;
        check(s, "Get");
        *pnData = zValue.size() < size_t(nBuf) ? int(zValue.size()) : nBuf;
        memcpy(pBuf, zValue.data(), size_t(*pnData));
        return true;
    }
    void Delete(const char *pKey, int nKey) override {
        const leveldb::Slice k(pKey, size_t(nKey));
        if (bInBatch)
            batch.Delete(k);
        else
            check(pDb->Delete(leveldb::WriteOptions(), k), "Delete");
    }

  private:
    static void check(const leveldb::Status &s, const char *zWhat) {
        if (!s.ok())
            benchFail(std::string("leveldb: ") + zWhat + " failed: " + s.ToString());
    }
    void release() {
        pDb.reset(); // before the cache it uses
        pCache.reset();
    }

    const PeerConfig cfg;
    std::unique_ptr<leveldb::Cache> pCache;
    std::unique_ptr<leveldb::DB> pDb;
    leveldb::WriteBatch batch;
    bool bInBatch = false;
    std::string zValue; // reused by every fetch
};

std::unique_ptr<PeerStore> newStore(const PeerConfig &cfg) {
    return std::make_unique<LeveldbStore>(cfg);
}

const PeerStoreRegistration gStore({"leveldb", false, newStore});

} // namespace
