// The peer benchmark's driver: runs one workload on one store and prints its figures, so that a
// runner (run_peers.py) can give every (store, workload) a fresh process. Every store sees the
// same 16-byte keys, the same values (100 bytes, or 100,000 for fill100K) and the same orders,
// and commits a batch of records at a time; every read checks the bytes it got.
//
//   peer_bench --list
//   peer_bench --store=NAME --workload=NAME [--dir=PATH] [--n=N] [--batch=B] [--sync-n=M]
//              [--big-n=K] [--page-size=P] [--cache-mib=C] [--seed=S]
//
// File workloads (the database lives in a subdirectory of PATH, which must exist):
//   fillseq       N records in key order into a new database "seq"
//   fillrandom    N records in random order into a new database "random"
//   readrandom    N lookups of keys drawn at random, on "random" reopened after fillrandom
//   readmissing   N lookups of absent keys, on "random" after fillrandom
//   overwrite     N records in another random order replaced by new data, on "random"
//   deleterandom  every record of "random" deleted in a third random order
//   fillsync      M records into a new database "sync", one commit after every record
//   fill100K      K records of 100,000-byte values into a new database "big"
// In-memory workloads (stores that keep their records in process memory):
//   memset        N records in random order
//   memget        N lookups of keys drawn at random, after an untimed memset
// N defaults to 1,000,000, B to 1,000, M to max(100, N/1000), K to max(10, N/1000), P to 4096
// and C (the page or block cache of the stores that keep one, in MiB) to 0, which leaves every
// store at its own default. Writes commit every B records (B = N: one transaction); a commit
// returns once its batch is on the disk in every store.
//
// Output: "config: ..." with the store's settings, then one line
//   result store=NAME workload=NAME ops=N seconds=S us_per_op=U mb_per_s=R file_bytes=F
//          payload_bytes=L max_rss_kib=K
// where the MB/s count keys and values moved (keys only for readmissing and deleterandom),
// file_bytes is the size of the database's files after the workload (0 in memory), payload_bytes
// the keys and values it then holds, and max_rss_kib the process's peak resident memory.
#include "bench/peer_store.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace {

constexpr int kKeyLen = 16;
constexpr int kValueLen = 100;
constexpr int kBigValueLen = 100000;
constexpr int kMaxRecords = 100000000;
constexpr int kSampleChecks = 1000;

std::vector<PeerStoreKind> &storeKinds() {
    static std::vector<PeerStoreKind> a;
    return a;
}

// ------------------------------------------------------------------ options

struct Options {
    std::string zStore;
    std::string zWorkload;
    std::string zDir;
    int nRecords = 1000000;
    int nBatch = 1000;
    int nSync = -1; // defaults follow N
    int nBig = -1;
    unsigned long long iSeed = 20240601;
    bool bList = false;
    PeerConfig cfg;
};

long long parseNumber(const char *zName, const char *zText, long long iMin, long long iMax) {
    char *zEnd = nullptr;
    long long i = strtoll(zText, &zEnd, 10);
    if (zEnd == zText || *zEnd != '\0' || i < iMin || i > iMax)
        benchFail(std::string(zName) + " must be a number from " + std::to_string(iMin) + " to " +
                  std::to_string(iMax) + ", not \"" + zText + "\"");
    return i;
}

// The value of "--name=value" when zArg is that option, else null.
const char *optionValue(const char *zArg, const char *zName) {
    size_t n = strlen(zName);
    if (strncmp(zArg, zName, n) != 0 || zArg[n] != '=')
        return nullptr;
    return zArg + n + 1;
}

Options parseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const char *zArg = argv[i];
        const char *z;
        auto number = [&](const char *zName, long long iMin, long long iMax) {
            return int(parseNumber(zName, z, iMin, iMax));
        };
        if ((z = optionValue(zArg, "--store")))
            o.zStore = z;
        else if ((z = optionValue(zArg, "--workload")))
            o.zWorkload = z;
        else if ((z = optionValue(zArg, "--dir")))
            o.zDir = z;
        else if ((z = optionValue(zArg, "--n")))
            o.nRecords = number("--n", 1, kMaxRecords);
        else if ((z = optionValue(zArg, "--batch")))
            o.nBatch = number("--batch", 1, kMaxRecords);
        else if ((z = optionValue(zArg, "--sync-n")))
            o.nSync = number("--sync-n", 1, kMaxRecords);
        else if ((z = optionValue(zArg, "--big-n")))
            o.nBig = number("--big-n", 1, kMaxRecords / 1000);
        else if ((z = optionValue(zArg, "--page-size")))
            o.cfg.iPageSize = number("--page-size", 512, 65536);
        else if ((z = optionValue(zArg, "--cache-mib")))
            o.cfg.nCacheMiB = number("--cache-mib", 0, 1 << 20);
        else if ((z = optionValue(zArg, "--seed")))
            o.iSeed = (unsigned long long)parseNumber("--seed", z, 0, INT64_MAX);
        else if (strcmp(zArg, "--list") == 0)
            o.bList = true;
        else
            benchFail(std::string("unknown argument \"") + zArg +
                      "\"; options: --list --store= --workload= --dir= --n= --batch= --sync-n= "
                      "--big-n= --page-size= --cache-mib= --seed=");
    }
    if (o.nSync < 0)
        o.nSync = std::max(100, o.nRecords / 1000);
    if (o.nBig < 0)
        o.nBig = std::max(10, o.nRecords / 1000);
    return o;
}

// ------------------------------------------------------------------ records and orders

// Key i is "key:" and the twelve digits of 2i; absent key i those of 2i + 1, so that absent
// keys fall between present ones in key order.
void formatKey(char *pOut, long long i) {
    memcpy(pOut, "key:", 4);
    for (int k = kKeyLen - 1; k >= 4; k--, i /= 10)
        pOut[k] = char('0' + i % 10);
}

struct Key {
    explicit Key(long long i) { formatKey(a, i); }
    char a[kKeyLen];
};
Key presentKey(int i) {
    return Key(2LL * i);
}
Key absentKey(int i) {
    return Key(2LL * i + 1);
}

// A 64-bit mix of x whose outputs look independent for neighbouring inputs.
unsigned long long mix64(unsigned long long z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The data of record i in generation iGen: n bytes of a pseudo-random stream that starts at a
// point drawn from both, so that no two records share a run of bytes, no store can shrink the
// data by compression, and an overwrite changes every byte.
void formatValue(int i, int iGen, char *pOut, int n) {
    unsigned long long x = mix64(((unsigned long long)i << 8 | unsigned(iGen)) + 1);
    for (int k = 0; k < n; k += 8) {
        x += 0x9E3779B97F4A7C15ULL;
        const unsigned long long z = mix64(x);
        memcpy(pOut + k, &z, size_t(std::min(8, n - k)));
    }
}

// The orders, drawn from the seed and the purpose, so that every store and every process sees
// the same sequence.
enum OrderKind { kFillOrder = 1, kOverwriteOrder, kDeleteOrder, kReadOrder, kMissingOrder };

std::vector<int> shuffled(int n, unsigned long long iSeed, OrderKind e) {
    std::mt19937_64 rng(iSeed * 31 + unsigned(e));
    std::vector<int> a(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        a[size_t(i)] = i;
    std::shuffle(a.begin(), a.end(), rng);
    return a;
}

std::vector<int> drawn(int n, unsigned long long iSeed, OrderKind e) {
    std::mt19937_64 rng(iSeed * 31 + unsigned(e));
    std::uniform_int_distribution<int> pick(0, n - 1);
    std::vector<int> a(static_cast<size_t>(n));
    for (int &i : a)
        i = pick(rng);
    return a;
}

std::vector<int> inOrder(int n) {
    std::vector<int> a(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        a[size_t(i)] = i;
    return a;
}

// ------------------------------------------------------------------ files

unsigned long long directoryBytes(const std::string &zDir) {
    unsigned long long n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(zDir, ec))
        if (e.is_regular_file())
            n += e.file_size();
    if (ec)
        benchFail("cannot list " + zDir + ": " + ec.message());
    return n;
}

// ------------------------------------------------------------------ workloads

using Clock = std::chrono::steady_clock;

struct Figures {
    long long nOps = 0;
    double rSeconds = 0;
    long long nBytesMoved = 0;
    long long nPayload = 0; // keys and data the database holds afterwards
};

template <typename Body> double seconds(Body xBody) {
    const auto t0 = Clock::now();
    xBody();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class Workloads {
  public:
    Workloads(PeerStore &s, const Options &o) : s(s), o(o), aBuf(kBigValueLen + 64) {}

    // Runs the named workload; false when there is none of that name.
    bool Run(const std::string &zName, Figures *p) {
        const int n = o.nRecords;
        if (zName == "fillseq")
            fill("seq", inOrder(n), o.nBatch, kValueLen, p);
        else if (zName == "fillrandom")
            fill("random", shuffled(n, o.iSeed, kFillOrder), o.nBatch, kValueLen, p);
        else if (zName == "fillsync")
            fill("sync", prefix(shuffled(n, o.iSeed, kFillOrder), o.nSync), 1, kValueLen, p);
        else if (zName == "fill100K")
            fill("big", shuffled(o.nBig, o.iSeed, kFillOrder), o.nBatch, kBigValueLen, p);
        else if (zName == "overwrite")
            overwrite(p);
        else if (zName == "readrandom")
            readPresent(p);
        else if (zName == "readmissing")
            readAbsent(p);
        else if (zName == "deleterandom")
            deleteAll(p);
        else if (zName == "memset")
            memSet(p);
        else if (zName == "memget")
            memGet(p);
        else
            return false;
        return true;
    }
    unsigned long long FileBytes() const { return zDb.empty() ? 0 : directoryBytes(zDb); }

  private:
    static std::vector<int> prefix(std::vector<int> a, int n) {
        a.resize(size_t(std::min<size_t>(a.size(), size_t(n))));
        return a;
    }
    // Opens the database zName under --dir: a new one for a fill, else one a fill left there.
    void openDb(const char *zName, bool bNew) {
        if (o.zDir.empty())
            benchFail("file workloads need --dir=PATH");
        zDb = o.zDir + "/" + zName;
        std::error_code ec;
        if (bNew) {
            if (std::filesystem::exists(zDb, ec))
                benchFail(zDb + " exists already: a fill starts on a new database");
            if (!std::filesystem::create_directory(zDb, ec))
                benchFail("cannot make " + zDb + ": " + ec.message());
        } else if (!std::filesystem::is_directory(zDb, ec)) {
            benchFail(zDb + " does not exist: run fillrandom on --dir first");
        }
        s.Open(zDb);
    }

    // Runs xOp(j) for every j below nOps, nBatch of them to a write batch.
    template <typename Op> void inBatches(size_t nOps, int nBatch, Op xOp) {
        for (size_t j = 0; j < nOps; j++) {
            if (j % size_t(nBatch) == 0)
                s.Begin();
            xOp(j);
            if ((j + 1) % size_t(nBatch) == 0 || j + 1 == nOps)
                s.Commit();
        }
    }
    // Stores the records of aOrder with values of nValue bytes, nBatch to a commit.
    void writeBatches(const std::vector<int> &aOrder, int iGen, int nBatch, int nValue) {
        inBatches(aOrder.size(), nBatch, [&](size_t j) {
            const int i = aOrder[j];
            formatValue(i, iGen, aBuf.data(), nValue);
            s.Store(presentKey(i).a, kKeyLen, aBuf.data(), nValue);
        });
    }
    void fill(const char *zName, const std::vector<int> &aOrder, int nBatch, int nValue,
              Figures *p) {
        openDb(zName, true);
        p->rSeconds = seconds([&] { writeBatches(aOrder, 0, nBatch, nValue); });
        s.Close();
        count(p, (long long)aOrder.size(), kKeyLen + nValue);
        p->nPayload = p->nBytesMoved;
        // Untimed: what was committed is there after a reopen.
        s.Open(zDb);
        checkSample(aOrder, 0, nValue);
        s.Close();
    }
    // Opens the database fillrandom left, times xBody (N operations of nBytesPerOp bytes each),
    // runs xCheck untimed and closes it; nHeld records remain in it.
    template <typename Body, typename Check>
    void onFilled(Figures *p, int nBytesPerOp, long long nHeld, Body xBody, Check xCheck) {
        openDb("random", false);
        p->rSeconds = seconds(xBody);
        xCheck();
        s.Close();
        count(p, o.nRecords, nBytesPerOp);
        p->nPayload = nHeld * (kKeyLen + kValueLen);
    }
    void overwrite(Figures *p) {
        const std::vector<int> aOrder = shuffled(o.nRecords, o.iSeed, kOverwriteOrder);
        onFilled(
            p, kKeyLen + kValueLen, o.nRecords,
            [&] { writeBatches(aOrder, 1, o.nBatch, kValueLen); },
            [&] { checkSample(aOrder, 1, kValueLen); });
    }
    void readPresent(Figures *p) {
        const std::vector<int> aOrder = drawn(o.nRecords, o.iSeed, kReadOrder);
        onFilled(
            p, kKeyLen + kValueLen, o.nRecords, [&] { readAll(aOrder, 0, kValueLen); }, [] {});
    }
    void readAbsent(Figures *p) {
        const std::vector<int> aOrder = drawn(o.nRecords, o.iSeed, kMissingOrder);
        onFilled(
            p, kKeyLen, o.nRecords, [&] { readMissing(aOrder); }, [] {});
    }
    void deleteAll(Figures *p) {
        const std::vector<int> aOrder = shuffled(o.nRecords, o.iSeed, kDeleteOrder);
        onFilled(
            p, kKeyLen, 0,
            [&] {
                inBatches(aOrder.size(), o.nBatch,
                          [&](size_t j) { s.Delete(presentKey(aOrder[j]).a, kKeyLen); });
            },
            [&] { checkSampleGone(aOrder); });
    }
    void memSet(Figures *p) {
        const std::vector<int> aOrder = shuffled(o.nRecords, o.iSeed, kFillOrder);
        s.Open(o.zDir);
        p->rSeconds = seconds([&] { storeAll(aOrder); });
        checkSample(aOrder, 0, kValueLen);
        count(p, o.nRecords, kKeyLen + kValueLen);
        p->nPayload = p->nBytesMoved;
    }
    void memGet(Figures *p) {
        const std::vector<int> aOrder = drawn(o.nRecords, o.iSeed, kReadOrder);
        s.Open(o.zDir);
        storeAll(shuffled(o.nRecords, o.iSeed, kFillOrder));
        p->rSeconds = seconds([&] { readAll(aOrder, 0, kValueLen); });
        count(p, o.nRecords, kKeyLen + kValueLen);
        p->nPayload = p->nBytesMoved;
    }

    // In memory, without batches: nothing to commit.
    void storeAll(const std::vector<int> &aOrder) {
        for (int i : aOrder) {
            formatValue(i, 0, aBuf.data(), kValueLen);
            s.Store(presentKey(i).a, kKeyLen, aBuf.data(), kValueLen);
        }
    }
    // Every fetch must return exactly the data of generation iGen.
    void readAll(const std::vector<int> &aOrder, int iGen, int nValue) {
        std::vector<char> aWant(size_t(nValue) + 8);
        s.BeginReads();
        for (int i : aOrder) {
            int nData = 0;
            if (!s.Fetch(presentKey(i).a, kKeyLen, aBuf.data(), int(aBuf.size()), &nData))
                benchFail("a stored key was not found");
            formatValue(i, iGen, aWant.data(), nValue);
            if (nData != nValue || memcmp(aBuf.data(), aWant.data(), size_t(nValue)) != 0)
                benchFail("a fetch returned the wrong data");
        }
        s.EndReads();
    }
    void readMissing(const std::vector<int> &aOrder) {
        s.BeginReads();
        for (int i : aOrder) {
            int nData = 0;
            if (s.Fetch(absentKey(i).a, kKeyLen, aBuf.data(), int(aBuf.size()), &nData))
                benchFail("a key never stored was found");
        }
        s.EndReads();
    }
    // Untimed: an even sample of the records just written reads back right.
    void checkSample(const std::vector<int> &aOrder, int iGen, int nValue) {
        std::vector<int> aSample;
        const size_t nStep = std::max<size_t>(1, aOrder.size() / kSampleChecks);
        for (size_t j = 0; j < aOrder.size(); j += nStep)
            aSample.push_back(aOrder[j]);
        readAll(aSample, iGen, nValue);
    }
    void checkSampleGone(const std::vector<int> &aOrder) {
        const size_t nStep = std::max<size_t>(1, aOrder.size() / kSampleChecks);
        s.BeginReads();
        for (size_t j = 0; j < aOrder.size(); j += nStep) {
            int nData = 0;
            if (s.Fetch(presentKey(aOrder[j]).a, kKeyLen, aBuf.data(), int(aBuf.size()), &nData))
                benchFail("a deleted key was still found");
        }
        s.EndReads();
    }
    static void count(Figures *p, long long nOps, int nBytesPerOp) {
        p->nOps = nOps;
        p->nBytesMoved = nOps * nBytesPerOp;
    }

    PeerStore &s;
    const Options &o;
    std::vector<char> aBuf;
    std::string zDb;
};

const PeerStoreKind *findKind(const std::string &zName) {
    for (const PeerStoreKind &k : storeKinds())
        if (zName == k.zName)
            return &k;
    return nullptr;
}

bool isMemoryWorkload(const std::string &z) {
    return z == "memset" || z == "memget";
}

// The stores the build could not find, named by the build.
#ifndef KELTO_PEER_MISSING
#define KELTO_PEER_MISSING ""
#endif

void listStores() {
    for (const PeerStoreKind &k : storeKinds())
        printf("store %s %s\n", k.zName, k.bMemory ? "memory" : "file");
    std::string z = KELTO_PEER_MISSING;
    for (size_t i = 0; i < z.size();) {
        size_t j = z.find(' ', i);
        if (j == std::string::npos)
            j = z.size();
        if (j > i)
            printf("missing %s\n", z.substr(i, j - i).c_str());
        i = j + 1;
    }
}

} // namespace

void peerRegisterStore(const PeerStoreKind &kind) {
    storeKinds().push_back(kind);
}

void benchFail(const std::string &zMsg) {
    fflush(stdout);
    fprintf(stderr, "peer_bench: %s\n", zMsg.c_str());
    exit(1);
}

int main(int argc, char **argv) {
    const Options opt = parseOptions(argc, argv);
    if (opt.bList) {
        listStores();
        return 0;
    }
    const PeerStoreKind *pKind = findKind(opt.zStore);
    if (pKind == nullptr)
        benchFail("no store \"" + opt.zStore + "\" in this build (--list names them)");
    if (pKind->bMemory != isMemoryWorkload(opt.zWorkload))
        benchFail(std::string("store ") + pKind->zName + " keeps its records " +
                  (pKind->bMemory ? "in memory: it runs memset and memget"
                                  : "in files: it runs the file workloads"));
    std::unique_ptr<PeerStore> pStore = pKind->xNew(opt.cfg);
    Workloads w(*pStore, opt);
    Figures f;
    if (!w.Run(opt.zWorkload, &f))
        benchFail("no workload \"" + opt.zWorkload + "\"");
    printf("config: %s\n", pStore->Describe().c_str());

    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    printf("result store=%s workload=%s ops=%lld seconds=%.6f us_per_op=%.4f mb_per_s=%.3f "
           "file_bytes=%llu payload_bytes=%lld max_rss_kib=%ld\n",
           pKind->zName, opt.zWorkload.c_str(), f.nOps, f.rSeconds,
           f.rSeconds * 1e6 / double(f.nOps), double(f.nBytesMoved) / 1e6 / f.rSeconds,
           pKind->bMemory ? 0ULL : w.FileBytes(), f.nPayload, ru.ru_maxrss);
    return 0;
}
