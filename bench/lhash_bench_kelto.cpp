// The Kelto side of the file-database benchmark: a file database through the public raw-record
// and transaction functions. A failing call prints its result code and the handle's error log.
#include "bench/lhash_bench_store.h"

#include "kelto.h"

namespace {

// Adapts the Kelto C functions to BenchStore over one handle, pDb, which is null outside Open and
// Close. Calls on the open handle pass their result code to check, which ends the process on
// failure, so callers never handle errors. The page size is not set here but library-wide by
// newKeltoStore, which must run before Open.
class KeltoStore final : public BenchStore {
  public:
    KeltoStore(int iPageSize, int nCacheMiB) : iPageSize(iPageSize), nCacheMiB(nCacheMiB) {}
    ~KeltoStore() override {
        // Close resets pDb to null, so this closes only a handle that is still open.
        if (pDb != nullptr)
            kelto_close(pDb);
    }
    const char *Name() const override { return "kelto"; }
    std::string Describe() const override {
        return std::string("Kelto ") + kelto_lib_version() + ", page size " +
               std::to_string(iPageSize) + ", cache " + std::to_string(nCacheMiB) + " MiB";
    }

    void Open(const std::string &zPath) override {
        int rc = kelto_open(&pDb, zPath.c_str());
        if (rc != KELTO_OK)
            benchFail("kelto_open(" + zPath + ") failed with code " + std::to_string(rc));
        // The pages of recently used buckets the engine keeps loaded (at least 256).
        const long long nPages = (long long)nCacheMiB * 1048576 / iPageSize;
        // The limit counts pages, not bytes: 64 MiB of 4096-byte pages gives 16384, while 8 MiB of
        // 65536-byte pages gives 128 and is raised to 256.
        check(kelto_config(pDb, KELTO_CFG_PAGE_CACHE_LIMIT, int(nPages < 256 ? 256 : nPages)),
              "kelto_config(KELTO_CFG_PAGE_CACHE_LIMIT)");
    }
    void Close() override {
        int rc = kelto_close(pDb);
        // Cleared before the result is examined, so the destructor cannot close the handle twice.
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
        // Carries the buffer's capacity in and the record's length out.
        kelto_int64 nLen = nBuf;
        int rc = kelto_kv_fetch(pDb, pKey, nKey, pBuf, &nLen);
        // A miss is a normal answer, so it must be sorted out before check, which would treat it
        // as fatal; *pnData stays untouched.
        if (rc == KELTO_NOTFOUND)
            return false;
        check(rc, "kelto_kv_fetch");
        *pnData = int(nLen);
        return true;
    }
    void Delete(const char *pKey, int nKey) override {
        check(kelto_kv_delete(pDb, pKey, nKey), "kelto_kv_delete");
    }
    std::string FileName(const std::string &zBase) const override { return zBase + ".kelto"; }

  private:
    void check(int rc, const char *zCall) {
        if (rc == KELTO_OK)
            return;
        const char *zLog = nullptr;
        int nLog = 0;
        std::string zMsg = std::string(zCall) + " failed with code " + std::to_string(rc);
        // The length test also keeps a null zLog from reaching std::string.
        if (kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, &nLog) == KELTO_OK && nLog > 0)
            zMsg += "; error log:\n" + std::string(zLog);
        else
            zMsg += "; the error log is empty";
        benchFail(zMsg);
    }

    const int iPageSize;
    const int nCacheMiB;
    kelto *pDb = nullptr;
};

} // namespace

std::unique_ptr<BenchStore> newKeltoStore(int iPageSize, int nCacheMiB) {
    // No handle exists yet, so check and its error log cannot be used here.
    int rc = kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, iPageSize);
    if (rc != KELTO_OK)
        benchFail("kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, " + std::to_string(iPageSize) +
                  ") failed with code " + std::to_string(rc));
    return std::make_unique<KeltoStore>(iPageSize, nCacheMiB);
}
