// Commits per second of one-page transactions on a database file through the test engine,
// beside the syncs each commit asks the OS layer for and the measured cost of one write plus
// fsync on the same disk: a commit should cost little more than its syncs.
#include "tests/support/fault_os.h"
#include "tests/support/stand_in_engine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

TempDir &Dir() {
    static TempDir sDir;
    return sDir;
}

#ifndef _WIN32
// One 4096-byte write and fsync on a file in the benchmark's directory.
struct FsyncFile {
    FsyncFile() : fd(open(Dir().Path("fsync.bin").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644)) {}
    ~FsyncFile() { close(fd); }
    bool WriteAndSync() {
        return pwrite(fd, aBuf, sizeof(aBuf), 0) == ssize_t(sizeof(aBuf)) && fsync(fd) == 0;
    }
    int fd;
    char aBuf[4096] = {'x'};
};

// Seconds per write + fsync, measured once per run.
double FsyncSeconds() {
    static const double rSeconds = [] {
        FsyncFile f;
        for (int i = 0; i < 10; i++)
            (void)f.WriteAndSync();
        constexpr int kRounds = 200;
        const auto t0 = Clock::now();
        for (int i = 0; i < kRounds; i++)
            (void)f.WriteAndSync();
        return std::chrono::duration<double>(Clock::now() - t0).count() / kRounds;
    }();
    return rSeconds;
}

void BM_WriteAndFsync(benchmark::State &state) {
    FsyncFile f;
    for (auto _ : state) {
        if (!f.WriteAndSync()) {
            state.SkipWithError("write or fsync failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
#endif

// Store one record (one page) and commit, over and over.
void BM_OnePageCommit(benchmark::State &state) {
    if (TestLibRestart(FaultOs()) != KELTO_OK) {
        state.SkipWithError("library restart failed");
        return;
    }
    const std::string zDb = Dir().Path("commit.db");
    std::filesystem::remove(zDb);
    {
        TestDb db(zDb);
        if (db.Store("key", "v") != KELTO_OK || kelto_commit(db.pDb) != KELTO_OK) {
            state.SkipWithError("setup failed");
            return;
        }
        FaultOsReset();
        long long i = 0;
        const auto t0 = Clock::now();
        for (auto _ : state) {
            const std::string zData = "value " + std::to_string(i++);
            if (db.Store("key", zData) != KELTO_OK || kelto_commit(db.pDb) != KELTO_OK) {
                state.SkipWithError("commit failed");
                break;
            }
        }
        const double rCommit =
            std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
        const double rSyncs =
            double(FaultOsCount(FaultFile::Any, FaultCall::Sync)) / double(state.iterations());
        const double rInSync = gFaultOs.rSyncSeconds / double(state.iterations());
        const double rInOpenDelete =
            gFaultOs.rJournalOpenDeleteSeconds / double(state.iterations());
        state.SetItemsProcessed(state.iterations());
        state.counters["commit_us"] = rCommit * 1e6;
        state.counters["syncs_per_commit"] = rSyncs;
        // Time inside the OS layer's syncs, and inside its journal creation and removal (which
        // sync the directory), per commit.
        state.counters["in_sync_us"] = rInSync * 1e6;
        state.counters["in_journal_open_delete_us"] = rInOpenDelete * 1e6;
        state.counters["commit_per_os_flush_time"] = rCommit / (rInSync + rInOpenDelete);
#ifndef _WIN32
        // The target: a commit costs at most 1.2 times its syncs at the measured fsync cost.
        const double rFsync = FsyncSeconds();
        state.counters["fsync_us"] = rFsync * 1e6;
        state.counters["commit_per_syncs"] = rCommit / (rSyncs * rFsync);
#endif
    }
    TestLibStop();
}

} // namespace

#ifndef _WIN32
BENCHMARK(BM_WriteAndFsync)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif
BENCHMARK(BM_OnePageCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
