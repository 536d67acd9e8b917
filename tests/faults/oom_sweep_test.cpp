// Out-of-memory sweep: the library runs on a host allocator (KELTO_LIBCFG_ALLOCATOR) that refuses
// the K-th request, either that one only or that one and every later one, while the workload of
// sweep_workload.h runs on ":mem:", on a file and on a file in WAL mode; K goes from 1 until the
// workload no longer makes K requests. At each K nothing may crash or trip a sanitizer, every call
// must return success or a documented code, what reported success must be there (in the handle
// before it closes for ":mem:", after reopening with a sound allocator for the file) and what
// reported a failure may only be done or not done, nothing may stay allocated after the shutdown,
// and the reopened file must walk soundly with no journal left.
//
// CI runs the compact workload. KELTO_SWEEP_FULL=1 runs a larger one;
// KELTO_SWEEP_KEEP_GOING=1 goes on past a failing point, to list every one.
#include "tests/support/sweep_workload.h"

#include <cstdio>

namespace {

using namespace sweep;

class AllocProbe : public FaultProbe {
  public:
    void Arm(int iK, bool bOnce) {
        FailingAlloc::bOnce = bOnce;
        FailingAlloc::bRefused = false;
        FailingAlloc::sAllowed = iK - 1;
        nBase_ = FailingAlloc::nRefused;
    }
    void Disarm() {
        FailingAlloc::sAllowed = -1;
        FailingAlloc::bOnce = false;
    }
    long Injected() const override { return FailingAlloc::nRefused - nBase_; }
    bool Surfaces(int rc) const override { return rc == KELTO_NOMEM; }
    std::string Call() const override { return "allocation"; }

  protected:
    void Hold() override {
        iSaved_ = FailingAlloc::sAllowed;
        FailingAlloc::sAllowed = -1;
    }
    void Release() override { FailingAlloc::sAllowed = iSaved_; }

  private:
    long nBase_ = 0;
    int iSaved_ = -1;
};

struct Target {
    const char *zName;
    bool bMem;
    int iJournalMode; // -1: the file's (rollback)
};
void PrintTo(const Target &t, std::ostream *os) {
    *os << t.zName;
}

class OomSweepTest : public ::testing::TestWithParam<Target> {
  protected:
    void TearDown() override {
        sProbe.Disarm();
        RestoreLibrary();
    }

    // One run with the K-th request refused; false when the workload made fewer requests.
    bool RunAt(int iK, bool bOnce, bool *pbFailed) {
        const bool bMem = GetParam().bMem;
        const std::string zPath = bMem ? ":mem:" : sDir.Path("oom.db");
        if (!bMem) {
            std::filesystem::remove(zPath);
            std::filesystem::remove(JournalOf(zPath));
            std::filesystem::remove(zPath + "_kelto_wal");
        }
        EXPECT_EQ(ConfigureLibrary(keltoDefaultVfs(), &FailingAlloc::kMethods), KELTO_OK);
        const long nLive = FailingAlloc::nLive;
        std::vector<std::string> aFailure;
        std::string zFaultStep;
        sProbe.Arm(iK, bOnce);
        {
            Runner r(RunConfig{zPath, bMem, GetParam().iJournalMode}, sProbe);
            Workload(r, FullSize() ? 4 : 1);
            sProbe.Disarm();
            if (sProbe.Injected() == 0)
                return false;
            zFaultStep = r.FaultStep();
            aFailure = RunFailures(r, nLive, bMem, zPath);
        }
        *pbFailed = !aFailure.empty();
        for (const std::string &z : aFailure)
            ADD_FAILURE() << "K=" << iK << (bOnce ? " (that request only)" : " (and every later)")
                          << ", first refused in " << zFaultStep << ": " << z;
        return true;
    }

    AllocProbe sProbe;
    SweepDir sDir;
};

TEST_P(OomSweepTest, EveryAllocationRefused) {
    for (const bool bOnce : {true, false}) {
        const SweepTally t =
            SweepAllPoints([&](int iK, bool *pbFailed) { return RunAt(iK, bOnce, pbFailed); });
        const std::string zMode = std::string(GetParam().zName) + (bOnce ? "_once" : "_from_k");
        RecordProperty("points_" + zMode, t.nPoints);
        std::printf("[ sweep    ] out of memory, %s: %d injection points, %d failing, %.1f s\n",
                    zMode.c_str(), t.nPoints, t.nFailing, t.rSeconds);
        if (t.nFailing == 0) {
            EXPECT_GT(t.nPoints, 100) << zMode;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, OomSweepTest,
                         ::testing::Values(Target{"mem", true, -1}, Target{"file", false, -1},
                                           Target{"wal", false, KELTO_JOURNAL_WAL}),
                         [](const auto &info) { return std::string(info.param.zName); });

} // namespace
