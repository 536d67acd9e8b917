// I/O-error sweep: the library runs on the fault OS layer (tests/support/fault_os.h) failing the
// K-th call of
// open, read, write, truncate, sync, file size, lock, unlock, delete and access, while the
// workload of sweep_workload.h runs its transactions on a file; K goes from 1 until the workload
// no longer makes K calls, on a rollback-mode file and on a WAL-mode one. Three modes: the K-th
// call fails with KELTO_IOERR; the K-th write or lock fails with the code of a full disk
// (KELTO_FULL) or a lock held elsewhere (KELTO_BUSY); the K-th call and every later one fail with
// KELTO_IOERR. At each K nothing may crash or trip a sanitizer, every call must return success or a
// documented code, the handle must either go on working or ask to be rolled back, what reported
// success must be there after reopening with the sound layer and what reported a failure may only
// be done or not done: the reopened file holds the last committed state, or (after a commit that
// failed) the one it tried to commit, walks soundly and has no journal left; nothing may stay
// allocated after the shutdown.
//
// CI runs the compact workload. KELTO_SWEEP_FULL=1 runs a larger one;
// KELTO_SWEEP_KEEP_GOING=1 goes on past a failing point, to list every one.
#include "tests/support/sweep_workload.h"
#include "tests/support/fault_os.h"

#include <cstdio>

namespace {

using namespace sweep;

class VfsProbe : public FaultProbe {
  public:
    long Injected() const override { return gFaultOs.nInjected; }
    bool Surfaces(int rc) const override {
        return rc == KELTO_IOERR || rc == KELTO_FULL || rc == KELTO_BUSY;
    }
    std::string Call() const override { return gFaultOs.zFirstCall; }

  protected:
    void Hold() override { gFaultOs.bPaused = true; }
    void Release() override { gFaultOs.bPaused = false; }
};

struct Mode {
    const char *zName;
    bool bPersistent;
    bool bSpecific;   // KELTO_FULL for writes, KELTO_BUSY for locks, and only those calls counted
    int iJournalMode; // -1: the file's (rollback)
};
void PrintTo(const Mode &m, std::ostream *os) {
    *os << m.zName;
}

class IoErrorSweepTest : public ::testing::TestWithParam<Mode> {
  protected:
    void TearDown() override {
        FaultOsReset();
        RestoreLibrary();
    }

    // One run with the K-th call failing; false when the workload made fewer calls.
    bool RunAt(int iK, bool *pbFailed) {
        const Mode &m = GetParam();
        const std::string zPath = sDir.Path("io.db");
        std::filesystem::remove(zPath);
        std::filesystem::remove(JournalOf(zPath));
        std::filesystem::remove(zPath + "_kelto_wal");
        EXPECT_EQ(ConfigureLibrary(FaultOs(), &FailingAlloc::kMethods), KELTO_OK);
        const long nLive = FailingAlloc::nLive;
        std::vector<std::string> aFailure;
        std::string zFaultStep, zCall;
        FaultPlan sPlan;
        sPlan.eAction = FaultAction::Fail;
        sPlan.iK = iK;
        sPlan.bPersistent = m.bPersistent;
        sPlan.bNaturalCodes = m.bSpecific;
        if (m.bSpecific)
            sPlan.mCalls = FaultSet(FaultCall::Write) | FaultSet(FaultCall::Lock);
        FaultOsReset(sPlan);
        {
            Runner r(RunConfig{zPath, false, m.iJournalMode}, sProbe);
            Workload(r, FullSize() ? 4 : 1);
            const long nInjected = sProbe.Injected();
            zCall = sProbe.Call();
            FaultOsReset();
            if (nInjected == 0)
                return false;
            zFaultStep = r.FaultStep();
            aFailure = RunFailures(r, nLive, false, zPath);
        }
        *pbFailed = !aFailure.empty();
        for (const std::string &z : aFailure)
            ADD_FAILURE() << "K=" << iK << " (" << m.zName << "), " << zCall << " failed first in "
                          << zFaultStep << ": " << z;
        return true;
    }

    VfsProbe sProbe;
    SweepDir sDir;
};

TEST_P(IoErrorSweepTest, EveryCallFails) {
    const SweepTally t =
        SweepAllPoints([&](int iK, bool *pbFailed) { return RunAt(iK, pbFailed); });
    RecordProperty(std::string("points_") + GetParam().zName, t.nPoints);
    std::printf("[ sweep    ] I/O errors, %s: %d injection points, %d failing, %.1f s\n",
                GetParam().zName, t.nPoints, t.nFailing, t.rSeconds);
    if (t.nFailing == 0) {
        EXPECT_GT(t.nPoints, 100);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IoErrorSweepTest,
    ::testing::Values(Mode{"once", false, false, -1}, Mode{"once_full_busy", false, true, -1},
                      Mode{"from_k", true, false, -1},
                      Mode{"wal_once", false, false, KELTO_JOURNAL_WAL},
                      Mode{"wal_once_full_busy", false, true, KELTO_JOURNAL_WAL},
                      Mode{"wal_from_k", true, false, KELTO_JOURNAL_WAL}),
    [](const auto &info) { return std::string(info.param.zName); });

} // namespace
