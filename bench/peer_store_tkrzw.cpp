// tkrzw in the peer benchmark: its file hash database HashDBM with default tuning (in-place
// updates, 1,048,583 buckets, memory-mapped file), synchronised to the disk (Synchronize with
// hard=true) at every commit, and its in-memory hash database TinyDBM. Neither has write
// transactions: a batch is the records stored since the last commit.
#include "bench/peer_store.h"

#include <tkrzw_dbm_hash.h>
#include <tkrzw_dbm_tiny.h>
#include <tkrzw_lib_common.h>

#include <cstring>

namespace {

// One class serves both kinds: bMemory, fixed at construction, decides which database Open
// creates, and every record call then goes through the common tkrzw::DBM pointer. That pointer is
// null before Open and after Close, so record calls belong between the two.
class TkrzwStore final : public PeerStore {
  public:
    explicit TkrzwStore(bool bMemory) : bMemory(bMemory) {}
    ~TkrzwStore() override {
        // Covers a file store destroyed while still open; after Close the pointer is null, so the
        // file is not closed twice.
        if (pDbm != nullptr && !bMemory)
            pDbm->Close();
    }
    std::string Describe() const override {
        std::string z = std::string("tkrzw ") + tkrzw::PACKAGE_VERSION;
        if (bMemory)
            return z + ", TinyDBM (in-memory hash), default buckets (1,048,583)";
        return z + ", HashDBM, default tuning (in-place updates, 1,048,583 buckets, "
                   "memory-mapped file), commit = Synchronize(hard=true), no atomic batches";
    }

    void Open(const std::string &zDir) override {
        if (bMemory) {
            pDbm = std::make_unique<tkrzw::TinyDBM>();
            return;
        }
        auto p = std::make_unique<tkrzw::HashDBM>();
        // Opened writable; OPEN_DEFAULT creates a missing file and keeps the records of an
        // existing one.
        check(p->Open(zDir + "/db.tkh", true, tkrzw::File::OPEN_DEFAULT), "Open");
        pDbm = std::move(p);
    }
    void Close() override {
        // The in-memory database was never opened on a file, so dropping the object is enough, and
        // its records go with it.
        if (!bMemory)
            check(pDbm->Close(), "Close");
        pDbm.reset();
    }
    void Begin() override {}
    void Commit() override {
        if (!bMemory)
            check(pDbm->Synchronize(true), "Synchronize");
    }
    void Store(const char *pKey, int nKey, const char *pData, int nData) override {
        // Set overwrites by default, which gives the insert-or-replace that the interface
        // requires.
        check(
            pDbm->Set(std::string_view(pKey, size_t(nKey)), std::string_view(pData, size_t(nData))),
            "Set");
    }
    bool Fetch(const char *pKey, int nKey, char *pBuf, int nBuf, int *pnData) override {
        tkrzw::Status s = pDbm->Get(std::string_view(pKey, size_t(nKey)), &zValue);
        // A missing key is a normal answer and must be sorted out before check, which would end
        // the process.
        if (s == tkrzw::Status::NOT_FOUND_ERROR)
            return false;
        check(s, "Get");
        *pnData = zValue.size() < size_t(nBuf) ? int(zValue.size()) : nBuf;
        // Copies only what fits: a 100-byte value with nBuf 64 yields 64 bytes and *pnData 64.
        memcpy(pBuf, zValue.data(), size_t(*pnData));
        return true;
    }
    void Delete(const char *pKey, int nKey) override {
        // Remove reports an absent key as an error, so deleting one is fatal here.
        check(pDbm->Remove(std::string_view(pKey, size_t(nKey))), "Remove");
    }

  private:
    static void check(const tkrzw::Status &s, const char *zWhat) {
        if (s != tkrzw::Status::SUCCESS)
            benchFail(std::string("tkrzw: ") + zWhat + " failed: " + tkrzw::ToString(s));
    }

    const bool bMemory;
    std::unique_ptr<tkrzw::DBM> pDbm;
    std::string zValue; // reused by every fetch
};

// The configuration is ignored because both databases run with default tuning.
std::unique_ptr<PeerStore> newFileStore(const PeerConfig &) {
    return std::make_unique<TkrzwStore>(false);
}

std::unique_ptr<PeerStore> newMemoryStore(const PeerConfig &) {
    return std::make_unique<TkrzwStore>(true);
}

const PeerStoreRegistration gFile({"tkrzw", false, newFileStore});
const PeerStoreRegistration gMemory({"tkrzw:tiny", true, newMemoryStore});

} // namespace
