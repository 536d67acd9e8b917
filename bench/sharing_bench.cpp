// What sharing a file costs. Reads per second of one handle on a database of --records=N
// records (1,000,000 by default) when it lets go of its shared lock after every call (the
// default) and when it keeps one view in a read transaction; and commits per second of 4
// writer processes while 4 reader processes keep their handles open and read without pause or
// every millisecond, against none. At the end the ratios are printed: held view over
// released reads, and commits with readers over commits without.
#include "bench/bench_dir.h"
#include "kelto.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr int kKeyBytes = 16;
constexpr int kValueBytes = 100;
constexpr int kBatch = 10000; // records per transaction while the database is made

long long nRecords = 1000000; // --records=N

BenchDir &Dir() {
    static BenchDir sDir("kelto_sharing_bench_");
    return sDir;
}

void Key(long long i, char *zKey) {
    snprintf(zKey, kKeyBytes + 1, "k%015lld", i);
}

// A fast repeatable sequence of record numbers.
struct Xorshift {
    unsigned long long iState = 88172645463325252ULL;
    unsigned long long Next() {
        iState ^= iState << 13;
        iState ^= iState >> 7;
        iState ^= iState << 17;
        return iState;
    }
};

// The error log of a failed call, for a skipped benchmark.
std::string Failure(kelto *pDb, const char *zCall, int rc) {
    const char *zLog = nullptr;
    if (pDb)
        (void)kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, nullptr);
    return std::string(zCall) + " failed with " + std::to_string(rc) + ": " + (zLog ? zLog : "");
}

// The database of nRecords records, made once: its path, or empty with the failure in *pError.
const std::string &ReadDb(std::string *pError) {
    static std::string sError;
    static const std::string sPath = [] {
        const std::string sDb = Dir().Path("read.db");
        kelto *pDb = nullptr;
        int rc = kelto_open(&pDb, sDb.c_str());
        if (rc != KELTO_OK) {
            sError = "kelto_open failed";
            return std::string();
        }
        char zKey[kKeyBytes + 1], aValue[kValueBytes];
        memset(aValue, 'v', sizeof(aValue));
        for (long long i = 0; i < nRecords && rc == KELTO_OK; i++) {
            if (i % kBatch == 0 && (rc = kelto_begin(pDb)) != KELTO_OK)
                sError = Failure(pDb, "kelto_begin", rc);
            Key(i, zKey);
            if (rc == KELTO_OK &&
                (rc = kelto_kv_store(pDb, zKey, kKeyBytes, aValue, kValueBytes)) != KELTO_OK)
                sError = Failure(pDb, "kelto_kv_store", rc);
            if (rc == KELTO_OK && (i % kBatch == kBatch - 1 || i == nRecords - 1) &&
                (rc = kelto_commit(pDb)) != KELTO_OK)
                sError = Failure(pDb, "kelto_commit", rc);
        }
        (void)kelto_close(pDb);
        return rc == KELTO_OK ? sDb : std::string();
    }();
    *pError = sError;
    return sPath;
}

// Random reads of existing records on one handle; with bHeld, inside one read transaction.
void RandomReads(benchmark::State &state, bool bHeld) {
    std::string sError;
    const std::string &sDb = ReadDb(&sError);
    if (sDb.empty()) {
        state.SkipWithError(sError.c_str());
        return;
    }
    kelto *pDb = nullptr;
    if (kelto_open(&pDb, sDb.c_str()) != KELTO_OK) {
        state.SkipWithError("kelto_open failed");
        return;
    }
    int rc = bHeld ? kelto_begin_read(pDb) : KELTO_OK;
    if (rc != KELTO_OK)
        state.SkipWithError(Failure(pDb, "kelto_begin_read", rc).c_str());
    Xorshift seq;
    char zKey[kKeyBytes + 1], aValue[kValueBytes];
    for (auto _ : state) {
        if (rc != KELTO_OK)
            break;
        Key((long long)(seq.Next() % (unsigned long long)nRecords), zKey);
        kelto_int64 nLen = sizeof(aValue);
        rc = kelto_kv_fetch(pDb, zKey, kKeyBytes, aValue, &nLen);
        if (rc != KELTO_OK || nLen != kValueBytes) {
            state.SkipWithError(Failure(pDb, "kelto_kv_fetch", rc).c_str());
            break;
        }
    }
    if (bHeld)
        (void)kelto_commit(pDb);
    (void)kelto_close(pDb);
    state.SetItemsProcessed(state.iterations());
    state.counters["records"] = double(nRecords);
}

void BM_ReadsReleasingTheLock(benchmark::State &state) {
    RandomReads(state, false);
}

void BM_ReadsInOneView(benchmark::State &state) {
    RandomReads(state, true);
}

BENCHMARK(BM_ReadsReleasingTheLock)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_ReadsInOneView)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

#ifndef _WIN32

constexpr int kWriters = 4;

// Counters the child processes share with this one.
struct SharedCounts {
    std::atomic<int> bStop;
    std::atomic<long long> aCommits[kWriters];
    std::atomic<long long> aReads[64];
    std::atomic<int> aFailed[64 + kWriters];
};
static_assert(std::atomic<long long>::is_always_lock_free, "shared between processes");

// One commit of a writer: INCR of the shared counter and of the writer's own key.
int OneCommit(kelto *pDb, const std::string &sOwn) {
    int rc;
    while ((rc = kelto_begin(pDb)) == KELTO_BUSY) {
    }
    if (rc == KELTO_OK)
        rc = kelto_exec(pDb, "INCR a", -1);
    if (rc == KELTO_OK)
        rc = kelto_exec(pDb, sOwn.c_str(), -1);
    if (rc == KELTO_OK)
        rc = kelto_commit(pDb);
    return rc;
}

kelto *OpenShared(const std::string &sDb) {
    kelto *pDb = nullptr;
    if (kelto_open(&pDb, sDb.c_str()) != KELTO_OK)
        return nullptr;
    (void)kelto_config(pDb, KELTO_CFG_BUSY_TIMEOUT, 10000);
    return pDb;
}

// A child writer: commits until told to stop.
[[noreturn]] void WriterChild(const std::string &sDb, int iId, SharedCounts *pShared) {
    kelto *pDb = OpenShared(sDb);
    const std::string sOwn = "INCR w" + std::to_string(iId);
    while (pDb && !pShared->bStop) {
        const int rc = OneCommit(pDb, sOwn);
        if (rc != KELTO_OK) {
            fprintf(stderr, "%s\n", Failure(pDb, "writer commit", rc).c_str());
            pShared->aFailed[iId] = 1;
            break;
        }
        pShared->aCommits[iId]++;
    }
    if (pDb)
        (void)kelto_close(pDb);
    _exit(0);
}

// A child reader: one handle for its whole life, a read of a every nPauseUs microseconds.
[[noreturn]] void ReaderChild(const std::string &sDb, int iId, int nPauseUs,
                              SharedCounts *pShared) {
    kelto *pDb = OpenShared(sDb);
    char aValue[32];
    while (pDb && !pShared->bStop) {
        kelto_int64 nLen = sizeof(aValue);
        const int rc = kelto_kv_fetch(pDb, "a", 1, aValue, &nLen);
        if (rc != KELTO_OK && rc != KELTO_NOTFOUND) {
            fprintf(stderr, "%s\n", Failure(pDb, "reader fetch", rc).c_str());
            pShared->aFailed[kWriters + iId] = 1;
            break;
        }
        pShared->aReads[iId]++;
        if (nPauseUs > 0)
            usleep(useconds_t(nPauseUs));
    }
    if (pDb)
        (void)kelto_close(pDb);
    _exit(0);
}

// Commits per second of kWriters writer processes while state.range(0) reader processes hold
// their handles open and read every state.range(1) microseconds (0: without pause). This
// process only watches: an iteration is 50 ms of the others running, and the items are the
// commits of all writers in that time. busiest_writer is the share of the commits made by the
// writer that made the most (25 % when the writers take turns evenly).
void BM_CommitsWithReaders(benchmark::State &state) {
    const int nReaders = int(state.range(0)), nPauseUs = int(state.range(1));
    const std::string sDb = Dir().Path(
        ("commit_" + std::to_string(nReaders) + "_" + std::to_string(nPauseUs) + ".db").c_str());
    std::filesystem::remove(sDb);
    {
        // The database exists before anyone reads it.
        kelto *pDb = OpenShared(sDb);
        if (pDb == nullptr || kelto_exec(pDb, "SET a 0", -1) != KELTO_OK) {
            state.SkipWithError("the database could not be made");
            return;
        }
        (void)kelto_close(pDb);
    }
    auto *pShared = static_cast<SharedCounts *>(mmap(
        nullptr, sizeof(SharedCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (pShared == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
    }
    new (pShared) SharedCounts();
    std::vector<pid_t> aChild;
    fflush(nullptr);
    for (int i = 0; i < kWriters; i++) {
        const pid_t pid = fork();
        if (pid == 0)
            WriterChild(sDb, i, pShared);
        aChild.push_back(pid);
    }
    for (int i = 0; i < nReaders; i++) {
        const pid_t pid = fork();
        if (pid == 0)
            ReaderChild(sDb, i, nPauseUs, pShared);
        aChild.push_back(pid);
    }
    auto counts = [&](long long *pnCommits, long long *pnReads, long long *pnBusiest) {
        *pnCommits = *pnReads = *pnBusiest = 0;
        for (int i = 0; i < kWriters; i++) {
            *pnCommits += pShared->aCommits[i];
            *pnBusiest = std::max(*pnBusiest, pShared->aCommits[i].load());
        }
        for (int i = 0; i < nReaders; i++)
            *pnReads += pShared->aReads[i];
    };
    long long nCommits0 = 0, nReads0 = 0, nBusiest0 = 0;
    bool bFirst = true;
    for (auto _ : state) {
        if (bFirst) {
            counts(&nCommits0, &nReads0, &nBusiest0);
            bFirst = false;
        }
        usleep(50000);
    }
    long long nCommits = 0, nReads = 0, nBusiest = 0;
    counts(&nCommits, &nReads, &nBusiest);
    pShared->bStop = 1;
    for (pid_t pid : aChild) {
        int iStatus = 0;
        waitpid(pid, &iStatus, 0);
    }
    bool bFailed = false;
    for (int i = 0; i < kWriters + nReaders; i++)
        bFailed = bFailed || pShared->aFailed[i];
    munmap(pShared, sizeof(SharedCounts));
    if (bFailed) {
        state.SkipWithError("a child process failed (see standard error)");
        return;
    }
    state.SetItemsProcessed(nCommits - nCommits0);
    state.counters["reader_reads"] =
        benchmark::Counter(double(nReads - nReads0), benchmark::Counter::kIsRate);
    state.counters["busiest_writer_pct"] =
        nCommits > 0 ? 100.0 * double(nBusiest) / double(nCommits) : 0.0;
}

BENCHMARK(BM_CommitsWithReaders)
    ->ArgNames({"readers", "pause_us"})
    ->Args({0, 0})
    ->Args({4, 1000})
    ->Args({4, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(3.0);

#endif

// The console output, and the figures the ratios are made of.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &aRuns) override {
        for (const Run &run : aRuns) {
            const auto items = run.counters.find("items_per_second");
            if (items != run.counters.end())
                aRate_[run.benchmark_name()] = items->second.value;
        }
        ConsoleReporter::ReportRuns(aRuns);
    }

    // Prints a / b of the rates of the first benchmarks whose names begin with sA and sB,
    // when both ran.
    void PrintRatio(const char *zWhat, const std::string &sA, const std::string &sB) const {
        const auto a = Find(sA), b = Find(sB);
        if (a != aRate_.end() && b != aRate_.end() && b->second > 0)
            printf("%s: %.2f (%.0f / %.0f per second)\n", zWhat, a->second / b->second, a->second,
                   b->second);
    }

  private:
    std::map<std::string, double>::const_iterator Find(const std::string &sPrefix) const {
        const auto it = aRate_.lower_bound(sPrefix);
        return it != aRate_.end() && it->first.starts_with(sPrefix) ? it : aRate_.end();
    }

    std::map<std::string, double> aRate_;
};

} // namespace

int main(int argc, char **argv) {
    // --records=N is ours; the rest goes to the benchmark library.
    std::vector<char *> aArg;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "--records=", 10) == 0)
            nRecords = std::max(1LL, atoll(argv[i] + 10));
        else
            aArg.push_back(argv[i]);
    }
    int nArg = int(aArg.size());
    benchmark::Initialize(&nArg, aArg.data());
    if (benchmark::ReportUnrecognizedArguments(nArg, aArg.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("records: %lld\n", nRecords);
    reporter.PrintRatio("reads in one view / reads releasing the lock", "BM_ReadsInOneView",
                        "BM_ReadsReleasingTheLock");
    reporter.PrintRatio("commits with 4 readers reading every ms / without readers",
                        "BM_CommitsWithReaders/readers:4/pause_us:1000/",
                        "BM_CommitsWithReaders/readers:0/");
    reporter.PrintRatio("commits with 4 readers reading without pause / without readers",
                        "BM_CommitsWithReaders/readers:4/pause_us:0/",
                        "BM_CommitsWithReaders/readers:0/");
    benchmark::Shutdown();
    return 0;
}
