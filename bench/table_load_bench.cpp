// What loading a table from a file costs after reopening, when its ids are dense and when most
// of them are gone. The first LPOP of a list that has seen 1,000,000 pushes and pops and holds
// 10 elements, against a fresh list of 10 (the ratio is printed at the end); the first HLEN of a
// hash of 100 fields whose ids are spread over 2,000 and of one of 100 dense ids, in a store of
// 100,000 other records, and of a hash of 3 fields whose header was damaged to claim four
// billion ids and records (a load walked over the whole store); and, through the public calls,
// the two costs the loader weighs against each other: looking up a key that is not there, and
// one step of a walk over the records.
#include "bench/bench_dir.h"
#include "kelto.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

constexpr int kQueueRounds = 1000000; // pushes and pops of the queue
constexpr int kHeld = 10;             // elements both lists hold
constexpr int kRoundsPerCommit = 10000;
constexpr int kOtherRecords = 100000; // plain records beside the hashes
constexpr int kFields = 100;
constexpr int kSparseIds = 2000; // ids the sparse hash has used

BenchDir &Dir() {
    static BenchDir sDir("kelto_table_load_bench_");
    return sDir;
}

std::string Failure(kelto *pDb, const std::string &zWhat) {
    const char *zLog = nullptr;
    if (pDb)
        (void)kelto_config(pDb, KELTO_CFG_READ_ERRORS, &zLog, nullptr);
    return zWhat + " failed: " + (zLog ? zLog : "");
}

// Runs command texts on one handle while the database is made; the first failure is kept.
class Maker {
  public:
    explicit Maker(const std::string &sPath) {
        if (kelto_open(&pDb_, sPath.c_str()) != KELTO_OK)
            sError_ = "kelto_open failed";
    }
    ~Maker() { (void)kelto_close(pDb_); }
    void Exec(const std::string &zText) {
        if (sError_.empty() && kelto_exec(pDb_, zText.c_str(), int(zText.size())) != KELTO_OK)
            sError_ = Failure(pDb_, zText);
    }
    void Commit() {
        if (sError_.empty() && kelto_commit(pDb_) != KELTO_OK)
            sError_ = Failure(pDb_, "kelto_commit");
    }
    void Store(const std::string &zKey, const std::string &zData) {
        if (sError_.empty() && kelto_kv_store(pDb_, zKey.data(), int(zKey.size()), zData.data(),
                                              kelto_int64(zData.size())) != KELTO_OK)
            sError_ = Failure(pDb_, "kelto_kv_store");
    }
    const std::string &Error() const { return sError_; }

  private:
    kelto *pDb_ = nullptr;
    std::string sError_;
};

// A database made once by xMake: its path, or empty with the failure in *pError.
struct MadeDb {
    std::string sPath;
    std::string sError;
};

MadeDb Make(const char *zName, void (*xMake)(Maker &)) {
    MadeDb d;
    d.sPath = Dir().Path(zName);
    Maker m(d.sPath);
    xMake(m);
    m.Commit();
    d.sError = m.Error();
    return d;
}

void PushHeld(Maker &m) {
    for (int i = 0; i < kHeld; i++)
        m.Exec("LPUSH q element" + std::to_string(i));
}

const MadeDb &FreshList() {
    static const MadeDb d = Make("fresh.db", PushHeld);
    return d;
}

const MadeDb &QueueList() {
    static const MadeDb d = Make("queue.db", [](Maker &m) {
        PushHeld(m);
        for (int i = 0; i < kQueueRounds; i++) {
            m.Exec("LPUSH q element; LPOP q");
            if (i % kRoundsPerCommit == kRoundsPerCommit - 1)
                m.Commit();
        }
    });
    return d;
}

void MakeHashes(Maker &m);

// Hash "s": kFields fields left of kSparseIds (every twentieth kept); hash "d": kFields fields
// never removed; hash "w": 3 fields under a header damaged to claim 4,294,967,280 ids and
// records; kOtherRecords plain records beside them.
const MadeDb &Hashes() {
    static const MadeDb d = [] {
        MadeDb db = Make("hashes.db", MakeHashes);
        // Written by a handle that never loads the hash, whose commit would write it again.
        Maker m(db.sPath);
        m.Store("kt1w", std::string("\xCA\x10\xFF\xFF\xFF\xF0\xFF\xFF\xFF\xF0", 10));
        m.Commit();
        if (db.sError.empty())
            db.sError = m.Error();
        return db;
    }();
    return d;
}

void MakeHashes(Maker &m) {
    for (int i = 0; i < kOtherRecords; i++) {
        m.Store("record" + std::to_string(i), std::string(40, 'r'));
        if (i % kRoundsPerCommit == kRoundsPerCommit - 1)
            m.Commit();
    }
    const int nStep = kSparseIds / kFields;
    for (int i = 0; i < kSparseIds; i++)
        m.Exec("HSET s f" + std::to_string(i) + " value");
    for (int i = 0; i < kSparseIds; i++) {
        if (i % nStep != 0)
            m.Exec("HDEL s f" + std::to_string(i));
    }
    for (int i = 0; i < kFields; i++)
        m.Exec("HSET d f" + std::to_string(i) + " value");
    m.Exec("HSET w a 1 b 2 c 3");
}

// Timed: opening the database and the first command on the table (which loads it); the
// command's changes are rolled back, so that every iteration sees the same file.
void FirstCommand(benchmark::State &state, const MadeDb &db, const char *zCommand,
                  long long iExpected) {
    if (!db.sError.empty()) {
        state.SkipWithError(db.sError.c_str());
        return;
    }
    for (auto _ : state) {
        kelto *pDb = nullptr;
        kelto_value *pResult = nullptr;
        if (kelto_open(&pDb, db.sPath.c_str()) != KELTO_OK ||
            kelto_exec(pDb, zCommand, -1) != KELTO_OK ||
            kelto_exec_result(pDb, &pResult) != KELTO_OK) {
            state.SkipWithError(Failure(pDb, zCommand).c_str());
            break;
        }
        state.PauseTiming();
        const bool bOk = iExpected < 0 ? kelto_value_is_string(pResult)
                                       : kelto_value_to_int64(pResult) == iExpected;
        (void)kelto_rollback(pDb);
        (void)kelto_close(pDb);
        state.ResumeTiming();
        if (!bOk) {
            state.SkipWithError("unexpected result");
            break;
        }
    }
}

void BM_FirstLpopFreshList(benchmark::State &state) {
    FirstCommand(state, FreshList(), "LPOP q", -1);
}

void BM_FirstLpopAfterAMillionPushesAndPops(benchmark::State &state) {
    FirstCommand(state, QueueList(), "LPOP q", -1);
}

void BM_FirstHlenDenseIds(benchmark::State &state) {
    FirstCommand(state, Hashes(), "HLEN d", kFields);
}

void BM_FirstHlenSparseIds(benchmark::State &state) {
    FirstCommand(state, Hashes(), "HLEN s", kFields);
}

void BM_FirstHlenDamagedHeader(benchmark::State &state) {
    FirstCommand(state, Hashes(), "HLEN w", 3);
}

// Per item: a lookup of a key the store does not hold (what probing a gap costs).
void BM_LookupOfAMissingKey(benchmark::State &state) {
    const MadeDb &db = Hashes();
    kelto *pDb = nullptr;
    if (!db.sError.empty() || kelto_open(&pDb, db.sPath.c_str()) != KELTO_OK ||
        kelto_begin_read(pDb) != KELTO_OK) {
        state.SkipWithError(db.sError.empty() ? "kelto_open failed" : db.sError.c_str());
        (void)kelto_close(pDb);
        return;
    }
    unsigned i = 0;
    char zKey[32];
    for (auto _ : state) {
        const int n = snprintf(zKey, sizeof(zKey), "kts1%u", 1000000 + i++ % 1000000);
        kelto_int64 nLen = 0;
        if (kelto_kv_fetch(pDb, zKey, n, nullptr, &nLen) != KELTO_NOTFOUND) {
            state.SkipWithError("a missing key was found");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    (void)kelto_close(pDb);
}

// Per item: one step of a walk over the records, reading the key's length (what the walk that
// collects a table's ids costs per record).
void BM_WalkStep(benchmark::State &state) {
    const MadeDb &db = Hashes();
    kelto *pDb = nullptr;
    kelto_record_cursor *pCursor = nullptr;
    if (!db.sError.empty() || kelto_open(&pDb, db.sPath.c_str()) != KELTO_OK ||
        kelto_kv_cursor_open(pDb, &pCursor) != KELTO_OK ||
        kelto_kv_cursor_first(pCursor) != KELTO_OK) {
        state.SkipWithError(db.sError.empty() ? "kelto_kv_cursor_open failed" : db.sError.c_str());
        (void)kelto_kv_cursor_close(pCursor);
        (void)kelto_close(pDb);
        return;
    }
    for (auto _ : state) {
        int nKey = 0;
        if (kelto_kv_cursor_key(pCursor, nullptr, &nKey) != KELTO_OK) {
            state.SkipWithError("no key");
            break;
        }
        if (kelto_kv_cursor_next(pCursor) != KELTO_OK &&
            kelto_kv_cursor_first(pCursor) != KELTO_OK) {
            state.SkipWithError("the walk stopped");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    (void)kelto_kv_cursor_close(pCursor);
    (void)kelto_close(pDb);
}

BENCHMARK(BM_FirstLpopFreshList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstLpopAfterAMillionPushesAndPops)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstHlenDenseIds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstHlenSparseIds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstHlenDamagedHeader)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupOfAMissingKey);
BENCHMARK(BM_WalkStep);

// The console output, and the times the ratios are made of.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
#ifdef _WIN32
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
#else
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
#endif

    void ReportRuns(const std::vector<Run> &aRuns) override {
        for (const Run &run : aRuns)
            aTime_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(aRuns);
    }

    // Prints the time of benchmark a over that of b, when both ran.
    void PrintRatio(const char *zWhat, const std::string &sA, const std::string &sB) const {
        const auto a = aTime_.find(sA), b = aTime_.find(sB);
        if (a != aTime_.end() && b != aTime_.end() && b->second > 0)
            printf("%s: %.2f\n", zWhat, a->second / b->second);
    }

  private:
    std::map<std::string, double> aTime_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("first LPOP, list after 1,000,000 pushes and pops / fresh list",
                        "BM_FirstLpopAfterAMillionPushesAndPops", "BM_FirstLpopFreshList");
    reporter.PrintRatio("first HLEN, sparse ids / dense ids", "BM_FirstHlenSparseIds",
                        "BM_FirstHlenDenseIds");
    benchmark::Shutdown();
    return 0;
}
