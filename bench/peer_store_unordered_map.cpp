// The baseline of the in-memory workloads: std::unordered_map<std::string, std::string> with the
// standard library's default hash and load factor, grown as records arrive (no reserve).
#include "bench/peer_store.h"

#include <cstring>
#include <unordered_map>

namespace {

class UnorderedMapStore final : public PeerStore {
  public:
    std::string Describe() const override {
        return "std::unordered_map<std::string, std::string>, default hash and load factor, no "
               "reserve";
    }
    void Open(const std::string &) override {}
    void Close() override { map.clear(); }
    void Begin() override {}
    void Commit() override {}
    void Store(const char *pKey, int nKey, const char *pData, int nData) override {
        map.insert_or_assign(std::string(pKey, size_t(nKey)), std::string(pData, size_t(nData)));
    }
    bool Fetch(const char *pKey, int nKey, char *pBuf, int nBuf, int *pnData) override {
        // The lookup key is built the way a caller holding bytes would build it.
        auto it = map.find(std::string(pKey, size_t(nKey)));
        if (it == map.end())
            return false;
        *pnData = it->second.size() < size_t(nBuf) ? int(it->second.size()) : nBuf;
        memcpy(pBuf, it->second.data(), size_t(*pnData));
        return true;
    }
    void Delete(const char *pKey, int nKey) override {
        if (map.erase(std::string(pKey, size_t(nKey))) != 1)
            benchFail("unordered_map: deleted a key that was not there");
    }

  private:
    std::unordered_map<std::string, std::string> map;
};

std::unique_ptr<PeerStore> newStore(const PeerConfig &) {
    return std::make_unique<UnorderedMapStore>();
}

const PeerStoreRegistration gStore({"unordered_map", true, newStore});

} // namespace
