// Randomized model test of the on-disk linear hash engine: a long, seeded run of stores,
// replaces, appends, deletes and fetches on a database file, with commits, rollbacks and
// reopenings at random points, checked call by call against an in-memory model of the committed
// and the working state. Every so often (and at the end) every record is compared with the model
// and the whole store is walked with the engine's cursor forward and backward.
//
// KELTO_MODEL_OPS overrides the operation count, KELTO_MODEL_SEED the seed (both printed when a
// run fails, with the last operations).
#include "core/handle.h"
#include "tests/support/lib_fixture.h"
#include "engines/engine_registry.h"
#include "core/handle.h"
#include "pager/pager_inspect.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
#define KELTO_MODEL_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_MODEL_SLOW_BUILD 1
#endif
#endif

#ifdef KELTO_MODEL_SLOW_BUILD
constexpr long kDefaultOps = 20000;
#else
constexpr long kDefaultOps = 100000;
#endif

// Key and data bytes of the working state are kept below this, so that the file stays small.
constexpr size_t kByteBudget = size_t(3) << 20;

long EnvNumber(const char *zName, long iDefault) {
    const char *z = std::getenv(zName);
    if (z == nullptr || *z == '\0')
        return iDefault;
    char *zEnd = nullptr;
    const long v = std::strtol(z, &zEnd, 0);
    return (zEnd && *zEnd == '\0' && v > 0) ? v : iDefault;
}

// splitmix64: the same sequence on every platform, unlike the standard distributions.
struct Rng {
    uint64_t s;
    uint64_t Next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t Below(size_t n) { return size_t(Next() % n); }
    size_t Range(size_t lo, size_t hi) { return lo + Below(hi - lo + 1); }
    // True with probability n / 10000.
    bool Chance(int n) { return int(Below(10000)) < n; }
};

// n pseudo-random bytes derived from a tag: every write gets its own tag, so stale bytes of an
// earlier version of a record never look right.
std::string Bytes(uint64_t iTag, size_t n) {
    std::string z(n, '\0');
    Rng r{iTag * 0xD1B54A32D192ED03ull + 1};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = r.Next();
        std::memcpy(&z[i], &v, 8);
    }
    if (i < n) {
        const uint64_t v = r.Next();
        std::memcpy(&z[i], &v, n - i);
    }
    return z;
}

// The keys a run draws from: many short ones, some of medium length and a few long ones, among
// them a family sharing their first 2,048 bytes (which the engine's hash treats alike), two of
// the same length differing only in the last byte, and one past 256 KiB.
struct KeyPool {
    std::vector<std::string> aKey;
    std::vector<size_t> aSmall, aMedium, aLarge;
    std::unordered_map<std::string, size_t> mIndex;

    bool Add(std::string z, std::vector<size_t> &aClass) {
        if (mIndex.count(z))
            return false;
        mIndex.emplace(z, aKey.size());
        aClass.push_back(aKey.size());
        aKey.push_back(std::move(z));
        return true;
    }

    void Build(size_t nPage, Rng &r) {
        // Large pages need many records before a bucket fills and splits.
        while (aSmall.size() < 700 + nPage / 32) {
            const size_t n = r.Chance(500) ? 1 : r.Range(2, 12);
            Add(Bytes(r.Next(), n), aSmall);
        }
        while (aMedium.size() < 120)
            Add(Bytes(r.Next(), r.Range(13, 400)), aMedium);
        for (size_t n :
             {nPage / 4, nPage / 2 - 26, nPage - 30, nPage, nPage + 1, nPage + nPage / 2})
            Add(Bytes(r.Next(), n), aLarge);
        const std::string zPrefix = Bytes(r.Next(), 2048);
        std::string zTail = Bytes(r.Next(), nPage + 7);
        Add(zPrefix, aLarge);
        Add(zPrefix + "a", aLarge);
        Add(zPrefix + "b", aLarge);
        Add(zPrefix + Bytes(r.Next(), 52), aLarge);
        Add(zPrefix + zTail, aLarge);
        zTail.back() = char(zTail.back() ^ 0x5A);
        Add(zPrefix + zTail, aLarge);
        Add(zPrefix + Bytes(r.Next(), 262144 + 77 - 2048), aLarge);
    }
};

using Data = std::shared_ptr<const std::string>;

int Collect(const void *pData, unsigned int nLen, void *pUser) {
    if (nLen > 0 && pData == nullptr)
        return 1;
    static_cast<std::string *>(pUser)->append(static_cast<const char *>(pData), nLen);
    return 0;
}

// The lengths and the first differing offset of two byte strings, for messages that must not
// dump megabytes.
std::string Diff(const std::string &zGot, const std::string &zWant) {
    std::ostringstream s;
    s << "got " << zGot.size() << " bytes, want " << zWant.size();
    size_t i = 0;
    while (i < zGot.size() && i < zWant.size() && zGot[i] == zWant[i])
        i++;
    if (zGot != zWant)
        s << ", first difference at " << i;
    return s.str();
}

struct WalkEntry {
    std::string zKey;
    std::string zData;
};

class LhashModel : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        ResetLibrary();
        ASSERT_EQ(kelto_lib_config(KELTO_LIBCFG_PAGE_SIZE, GetParam()), KELTO_OK);
        zPath = dir.Path("model.db");
    }
    void TearDown() override {
        if (pDb)
            (void)kelto_close(pDb);
        pDb = nullptr;
        ResetLibrary();
    }

    // ---------------------------------------------------------------- failure reports

    std::string Context() const {
        std::ostringstream s;
        s << "page size " << GetParam() << ", cache setting " << iCacheMode << ", seed " << iSeed
          << ", operation " << iOp << " of " << nOps << " (KELTO_MODEL_SEED=" << iSeed
          << " KELTO_MODEL_OPS=" << nOps << " repeat the run)\nlast operations:\n";
        for (const std::string &z : aRecent)
            s << "  " << z << "\n";
        return s.str();
    }
    bool Fail(const std::string &zWhat) {
        ADD_FAILURE() << zWhat << "\n" << Context();
        return false;
    }
    void Log(const std::string &z) {
        aRecent.push_back("#" + std::to_string(iOp) + " " + z);
        if (aRecent.size() > 40)
            aRecent.pop_front();
    }
    std::string Name(size_t iKey) const {
        return "key#" + std::to_string(iKey) + "(" + std::to_string(pool.aKey[iKey].size()) + ")";
    }

    // ---------------------------------------------------------------- the handle

    bool Open() {
        int rc = kelto_open(&pDb, zPath.c_str());
        if (rc != KELTO_OK)
            return Fail("kelto_open: " + std::to_string(rc));
        const kelto_kv_methods *m = keltoPagerGetKvMethods(pDb);
        if (m == nullptr || keltoPagerGetKvCursor(pDb) == nullptr)
            return Fail("the file database has no storage engine");
        if (m != &sLhashStore)
            return Fail(std::string("unexpected engine ") + m->zName);
        iCacheMode = int(rng.Below(3));
        Log("open, cache setting " + std::to_string(iCacheMode));
        return ApplyCacheSetting();
    }
    // How many pages of buckets the engine keeps loaded, chosen at each opening: its default
    // (the whole database in these runs), the handle's smallest page cache limit, or the
    // engine's own minimum, so that buckets are dropped and read back all the time. A rollback
    // sets the engine up afresh, so the engine's own setting is applied again after one.
    bool ApplyCacheSetting() {
        int rc = KELTO_OK;
        if (iCacheMode == 1)
            rc = kelto_config(pDb, KELTO_CFG_PAGE_CACHE_LIMIT, 256);
        else if (iCacheMode == 2)
            rc = kelto_kv_config(pDb, KELTO_KV_CONFIG_CACHE_PAGES, 16);
        if (rc != KELTO_OK)
            return Fail("cache setting " + std::to_string(iCacheMode) + ": rc " +
                        std::to_string(rc));
        return true;
    }
    bool Reopen() {
        int rc = kelto_close(pDb);
        pDb = nullptr;
        if (rc != KELTO_OK)
            return Fail("kelto_close: " + std::to_string(rc));
        aCommitted = aWork;
        return Open();
    }

    // ---------------------------------------------------------------- model bookkeeping

    size_t Present() const {
        size_t n = 0;
        for (const Data &p : aWork)
            n += p != nullptr;
        return n;
    }
    void Put(size_t iKey, Data p) {
        if (aWork[iKey])
            nLiveBytes -= aWork[iKey]->size() + pool.aKey[iKey].size();
        if (p)
            nLiveBytes += p->size() + pool.aKey[iKey].size();
        aWork[iKey] = std::move(p);
    }
    void Restore(const std::vector<Data> &aFrom) {
        for (size_t i = 0; i < aWork.size(); i++)
            Put(i, aFrom[i]);
    }

    size_t PickKey() {
        const int r = int(rng.Below(1000));
        const std::vector<size_t> &a =
            r < 880 ? pool.aSmall : (r < 980 ? pool.aMedium : pool.aLarge);
        return a[rng.Below(a.size())];
    }
    // A present key when there is one (several tries), else any key.
    size_t PickPresentKey() {
        for (int i = 0; i < 16; i++) {
            size_t iKey = PickKey();
            if (aWork[iKey])
                return iKey;
        }
        return PickKey();
    }
    // Data lengths from empty to several pages, kept within the byte budget.
    size_t PickLength(size_t nPage, size_t nOld) {
        const int r = int(rng.Below(1000));
        size_t n;
        if (r < 60)
            n = 0;
        else if (r < 300)
            n = rng.Range(1, 16);
        else if (r < 550)
            n = rng.Range(17, 200);
        else if (r < 750)
            n = rng.Range(201, nPage < 2000 ? nPage : 2000);
        else if (r < 850)
            n = rng.Range(nPage - 48, nPage + 48);
        else if (r < 950)
            n = rng.Range(nPage + 49, 3 * nPage);
        else
            n = rng.Range(3 * nPage, 6 * nPage);
        if (n > 2048 && nLiveBytes + n > kByteBudget + nOld)
            n = rng.Below(64);
        return n;
    }
    Data NewData(size_t n) { return std::make_shared<const std::string>(Bytes(++iTag, n)); }

    // ---------------------------------------------------------------- checked calls

    // The record must be there with exactly this data, or be missing when pWant is null.
    bool CheckFetch(const std::string &zKey, const Data &pWant, const std::string &zName) {
        kelto_int64 n = -1;
        int rc = kelto_kv_fetch(pDb, zKey.data(), int(zKey.size()), nullptr, &n);
        if (!pWant) {
            if (rc != KELTO_NOTFOUND || n != -1)
                return Fail("length query of missing " + zName + ": rc " + std::to_string(rc) +
                            ", length " + std::to_string(n));
        } else if (rc != KELTO_OK || n != kelto_int64(pWant->size())) {
            return Fail("length query of " + zName + ": rc " + std::to_string(rc) + ", length " +
                        std::to_string(n) + ", want " + std::to_string(pWant->size()));
        }
        std::string zGot;
        rc = kelto_kv_fetch_callback(pDb, zKey.data(), int(zKey.size()), Collect, &zGot);
        if (!pWant) {
            if (rc != KELTO_NOTFOUND || !zGot.empty())
                return Fail("fetch of missing " + zName + ": rc " + std::to_string(rc));
        } else if (rc != KELTO_OK || zGot != *pWant) {
            return Fail("fetch of " + zName + ": rc " + std::to_string(rc) + ", " +
                        Diff(zGot, *pWant));
        }
        return true;
    }

    bool Store(size_t iKey, size_t nLen, const char *zWhat) {
        Data p = NewData(nLen);
        const std::string &zKey = pool.aKey[iKey];
        Log(std::string(zWhat) + " " + Name(iKey) + " old " +
            (aWork[iKey] ? std::to_string(aWork[iKey]->size()) : std::string("-")) + " new " +
            std::to_string(nLen));
        int rc =
            kelto_kv_store(pDb, zKey.data(), int(zKey.size()), p->data(), kelto_int64(p->size()));
        if (rc != KELTO_OK)
            return Fail(std::string(zWhat) + " of " + Name(iKey) + ": rc " + std::to_string(rc));
        Put(iKey, std::move(p));
        return true;
    }

    bool Append(size_t iKey, size_t nLen) {
        const std::string zMore = Bytes(++iTag, nLen);
        const std::string &zKey = pool.aKey[iKey];
        Log("append " + Name(iKey) + " old " +
            (aWork[iKey] ? std::to_string(aWork[iKey]->size()) : std::string("-")) + " +" +
            std::to_string(nLen));
        int rc = kelto_kv_append(pDb, zKey.data(), int(zKey.size()), zMore.data(),
                                 kelto_int64(zMore.size()));
        if (rc != KELTO_OK)
            return Fail("append to " + Name(iKey) + ": rc " + std::to_string(rc));
        Put(iKey, std::make_shared<const std::string>((aWork[iKey] ? *aWork[iKey] : "") + zMore));
        return true;
    }

    bool Delete(size_t iKey) {
        const std::string &zKey = pool.aKey[iKey];
        Log("delete " + Name(iKey) + (aWork[iKey] ? "" : " (missing)"));
        int rc = kelto_kv_delete(pDb, zKey.data(), int(zKey.size()));
        const int want = aWork[iKey] ? KELTO_OK : KELTO_NOTFOUND;
        if (rc != want)
            return Fail("delete of " + Name(iKey) + ": rc " + std::to_string(rc) + ", want " +
                        std::to_string(want));
        Put(iKey, nullptr);
        return true;
    }

    // A key the model does not hold: an absent pool key, or a near miss of a pool key (one byte
    // more, one byte less, one byte changed) that no operation ever stores.
    bool FetchMissing() {
        std::string zKey = pool.aKey[PickKey()];
        switch (rng.Below(4)) {
        case 0: zKey.push_back(char(rng.Next())); break;
        case 1:
            if (zKey.size() > 1)
                zKey.pop_back();
            break;
        case 2: zKey[rng.Below(zKey.size())] ^= char(1 + rng.Below(255)); break;
        default: break;
        }
        auto it = pool.mIndex.find(zKey);
        Data pWant = it == pool.mIndex.end() ? nullptr : aWork[it->second];
        Log("fetch near miss (" + std::to_string(zKey.size()) + ")" +
            (it == pool.mIndex.end() ? "" : " = " + Name(it->second)));
        return CheckFetch(zKey, pWant, "near miss (" + std::to_string(zKey.size()) + ")");
    }

    // ---------------------------------------------------------------- whole-store checks

    // Every record of the pool against the model.
    bool CheckAllRecords() {
        for (size_t i = 0; i < pool.aKey.size(); i++)
            if (!CheckFetch(pool.aKey[i], aWork[i], Name(i)))
                return false;
        return true;
    }

    // The whole store through the handle's cursor. No other call may use the cursor meanwhile.
    bool Walk(bool bForward, size_t nLimit, std::vector<WalkEntry> *pOut) {
        const char *zDir = bForward ? "forward" : "backward";
        const kelto_kv_methods *m = keltoPagerGetKvMethods(pDb);
        kelto_kv_cursor *c = keltoPagerGetKvCursor(pDb);
        int rc = bForward ? m->xFirst(c) : m->xLast(c);
        for (;;) {
            if (rc != KELTO_OK && rc != KELTO_DONE)
                return Fail(std::string(zDir) + " walk step " + std::to_string(pOut->size()) +
                            ": rc " + std::to_string(rc));
            if (!m->xValid(c))
                break;
            if (rc == KELTO_DONE)
                return Fail(std::string(zDir) + " walk: KELTO_DONE on a valid cursor");
            if (pOut->size() == nLimit)
                return Fail(std::string(zDir) + " walk visits more than the model's " +
                            std::to_string(nLimit) + " records");
            WalkEntry e;
            int nKey = -1;
            kelto_int64 nData = -1;
            if (m->xKeyLength(c, &nKey) != KELTO_OK || m->xKey(c, Collect, &e.zKey) != KELTO_OK ||
                m->xDataLength(c, &nData) != KELTO_OK || m->xData(c, Collect, &e.zData) != KELTO_OK)
                return Fail(std::string(zDir) + " walk: reading record " +
                            std::to_string(pOut->size()) + " failed");
            if (size_t(nKey) != e.zKey.size() || nData != kelto_int64(e.zData.size()))
                return Fail(std::string(zDir) + " walk: record " + std::to_string(pOut->size()) +
                            " has key length " + std::to_string(nKey) + " for " +
                            std::to_string(e.zKey.size()) + " bytes, data length " +
                            std::to_string(nData) + " for " + std::to_string(e.zData.size()));
            pOut->push_back(std::move(e));
            rc = bForward ? m->xNext(c) : m->xPrev(c);
        }
        return true;
    }

    bool CheckWalks() {
        const size_t nWant = Present();
        std::vector<WalkEntry> aFwd, aBack;
        if (!Walk(true, nWant, &aFwd))
            return false;
        std::vector<bool> aSeen(pool.aKey.size(), false);
        for (size_t i = 0; i < aFwd.size(); i++) {
            auto it = pool.mIndex.find(aFwd[i].zKey);
            if (it == pool.mIndex.end())
                return Fail("forward walk position " + std::to_string(i) +
                            ": a key never stored, length " + std::to_string(aFwd[i].zKey.size()));
            const size_t iKey = it->second;
            if (aSeen[iKey])
                return Fail("forward walk visits " + Name(iKey) + " twice");
            aSeen[iKey] = true;
            if (!aWork[iKey])
                return Fail("forward walk visits deleted " + Name(iKey));
            if (aFwd[i].zData != *aWork[iKey])
                return Fail("forward walk data of " + Name(iKey) + ": " +
                            Diff(aFwd[i].zData, *aWork[iKey]));
        }
        if (aFwd.size() != nWant) {
            std::string zMissing;
            for (size_t i = 0, n = 0; i < aWork.size() && n < 8; i++)
                if (aWork[i] && !aSeen[i]) {
                    zMissing += " " + Name(i);
                    n++;
                }
            return Fail("forward walk visits " + std::to_string(aFwd.size()) + " of " +
                        std::to_string(nWant) + " records; not visited:" + zMissing);
        }
        if (!Walk(false, nWant, &aBack))
            return false;
        if (aBack.size() != aFwd.size())
            return Fail("backward walk visits " + std::to_string(aBack.size()) + " records, " +
                        "forward " + std::to_string(aFwd.size()));
        for (size_t i = 0; i < aBack.size(); i++) {
            const WalkEntry &f = aFwd[aFwd.size() - 1 - i];
            if (aBack[i].zKey != f.zKey || aBack[i].zData != f.zData) {
                auto it = pool.mIndex.find(aBack[i].zKey);
                return Fail(
                    "backward walk position " + std::to_string(i) + " is " +
                    (it == pool.mIndex.end() ? std::string("an unknown key") : Name(it->second)) +
                    ", not the reverse of the forward walk (" + Name(pool.mIndex.at(f.zKey)) + ")");
            }
        }
        return true;
    }

    bool FullCheck(const char *zWhy) {
        Log(std::string("full check (") + zWhy + "), " + std::to_string(Present()) + " records");
        // The walks come first: with a small bucket cache, lookups of every key would leave every
        // bucket freshly read from its pages, and the walks must also see buckets as the
        // operations left them.
        if (!CheckWalks())
            return false;
        // The pager learns the page size from the file once it holds a lock: by now it does.
        if (keltoPagerInspect(pDb->pPager).iPageSize != GetParam())
            return Fail("the database has pages of " +
                        std::to_string(keltoPagerInspect(pDb->pPager).iPageSize) + " bytes");
        return CheckAllRecords();
    }

    // ---------------------------------------------------------------- one operation

    bool Step() {
        const size_t nPage = size_t(GetParam());
        const int r = int(rng.Below(10000));
        if (r < 2800) { // store under any key: a new record or a replacement
            size_t iKey = PickKey();
            return Store(iKey, PickLength(nPage, aWork[iKey] ? aWork[iKey]->size() : 0), "store");
        }
        if (r < 4000) { // replace with data of the same length or shorter
            size_t iKey = PickPresentKey();
            const size_t nOld = aWork[iKey] ? aWork[iKey]->size() : 0;
            return Store(iKey, rng.Chance(2500) ? nOld : rng.Below(nOld + 1), "shorten");
        }
        if (r < 5000) { // replace with longer data
            size_t iKey = PickPresentKey();
            const size_t nOld = aWork[iKey] ? aWork[iKey]->size() : 0;
            size_t n = rng.Chance(6000) ? nOld + rng.Range(1, 64) : PickLength(nPage, nOld);
            if (n <= nOld)
                n = nOld + 1;
            if (n > 2048 && nLiveBytes + n > kByteBudget + nOld)
                n = nOld + 1;
            return Store(iKey, n, "lengthen");
        }
        if (r < 6300) { // append, mostly to an existing record
            size_t iKey = rng.Chance(8000) ? PickPresentKey() : PickKey();
            size_t n = rng.Chance(7000) ? rng.Below(100) : PickLength(nPage, 0);
            if (n > 0 && nLiveBytes + n > kByteBudget)
                n = rng.Below(8);
            return Append(iKey, n);
        }
        if (r < 7500) // delete, mostly an existing record
            return Delete(rng.Chance(8000) ? PickPresentKey() : PickKey());
        if (r < 9000) { // fetch, mostly an existing record
            size_t iKey = rng.Chance(8500) ? PickPresentKey() : PickKey();
            Log("fetch " + Name(iKey));
            return CheckFetch(pool.aKey[iKey], aWork[iKey], Name(iKey));
        }
        if (r < 9500)
            return FetchMissing();
        if (r < 9520) {
            Log("commit");
            int rc = kelto_commit(pDb);
            if (rc != KELTO_OK)
                return Fail("kelto_commit: " + std::to_string(rc));
            aCommitted = aWork;
            return true;
        }
        if (r < 9530) {
            Log("rollback");
            int rc = kelto_rollback(pDb);
            if (rc != KELTO_OK)
                return Fail("kelto_rollback: " + std::to_string(rc));
            Restore(aCommitted);
            return ApplyCacheSetting();
        }
        if (r < 9534) {
            Log("close and reopen");
            return Reopen() && FullCheck("after reopening");
        }
        if (r < 9537)
            return FullCheck("random point");
        // The rest: a fetch of an existing record, which keeps most of the work on the
        // operations above.
        size_t iKey = PickPresentKey();
        Log("fetch " + Name(iKey));
        return CheckFetch(pool.aKey[iKey], aWork[iKey], Name(iKey));
    }

    void Run() {
        nOps = EnvNumber("KELTO_MODEL_OPS", kDefaultOps);
        iSeed = uint64_t(EnvNumber("KELTO_MODEL_SEED", 0x4C48 + GetParam()));
        rng = Rng{iSeed};
        pool.Build(size_t(GetParam()), rng);
        aWork.assign(pool.aKey.size(), nullptr);
        aCommitted = aWork;
        if (!Open())
            return;
        for (iOp = 0; iOp < nOps; iOp++)
            if (!Step())
                return;
        if (!FullCheck("end of run"))
            return;
        Log("close and reopen at the end");
        if (!Reopen())
            return;
        (void)FullCheck("end of run, reopened");
    }

    TempDir dir;
    std::string zPath;
    kelto *pDb = nullptr;
    Rng rng{0};
    uint64_t iSeed = 0;
    long nOps = 0;
    long iOp = 0;
    int iCacheMode = 0;
    uint64_t iTag = 0;
    KeyPool pool;
    std::vector<Data> aWork;      // by key index; null when absent
    std::vector<Data> aCommitted; // the state the last commit left
    size_t nLiveBytes = 0;        // key and data bytes of aWork's records
    std::deque<std::string> aRecent;
};

TEST_P(LhashModel, RandomOperationsMatchTheModel) {
    Run();
}

INSTANTIATE_TEST_SUITE_P(PageSizes, LhashModel, ::testing::Values(512, 4096, 65536),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "Page" + std::to_string(info.param);
                         });

} // namespace
