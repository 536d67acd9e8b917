// The fault OS layer's plans do what the fault tests rely on: a child process writes and syncs
// one file through the layer, and the file it leaves must hold exactly what the plan allows: the
// chosen writes failed with the plan's code, the writes before a crash, the first half of a torn
// write, and after a power cut only what the last sync made durable (or that and the first half
// of the first write after it).
#include "tests/support/fault_os.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

#include "os/vfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The child's script: writes of n bytes of one letter, and syncs (n = 0).
struct Op {
    kelto_int64 iOfst;
    char c;
    kelto_int64 n;
};
const std::vector<Op> aScript = {
    {0, 'a', 1024}, {0, 0, 0},       {512, 'b', 1024}, {2048, 'c', 512},
    {0, 0, 0},      {100, 'd', 256}, {4000, 'e', 300},
};

struct Case {
    const char *zName;
    FaultAction eAction;
    int iK; // among the writes
    bool bPersistent;
    FaultLoss eLoss;
};
const Case aCase[] = {
    {"fail_once", FaultAction::Fail, 3, false, FaultLoss::None},
    {"fail_from_k", FaultAction::Fail, 3, true, FaultLoss::None},
    {"crash", FaultAction::Crash, 4, false, FaultLoss::None},
    {"torn_crash", FaultAction::TornCrash, 2, false, FaultLoss::None},
    {"crash_loses_unsynced", FaultAction::Crash, 5, false, FaultLoss::Unsynced},
    {"crash_tears_unsynced", FaultAction::Crash, 3, false, FaultLoss::TornUnsynced},
};

void WriteAt(std::string &z, kelto_int64 iOfst, const std::string &zBytes) {
    if (z.size() < size_t(iOfst) + zBytes.size())
        z.resize(size_t(iOfst) + zBytes.size(), '\0');
    z.replace(size_t(iOfst), zBytes.size(), zBytes);
}

// What the file holds once the child ended under the case's plan.
std::string Expected(const Case &c) {
    std::string z, zSynced;
    int iWrite = 0;
    const Op *pFirstUnsynced = nullptr;
    for (const Op &op : aScript) {
        if (op.n == 0) {
            zSynced = z;
            pFirstUnsynced = nullptr;
            continue;
        }
        iWrite++;
        const std::string zBytes(size_t(op.n), op.c);
        if (c.eAction == FaultAction::Fail) {
            if (iWrite == c.iK || (c.bPersistent && iWrite > c.iK))
                continue;
        } else if (iWrite == c.iK) {
            if (c.eAction == FaultAction::TornCrash)
                WriteAt(z, op.iOfst, zBytes.substr(0, zBytes.size() / 2));
            if (c.eLoss == FaultLoss::None)
                return z;
            z = zSynced;
            if (c.eLoss == FaultLoss::TornUnsynced && pFirstUnsynced)
                WriteAt(z, pFirstUnsynced->iOfst,
                        std::string(size_t(pFirstUnsynced->n / 2), pFirstUnsynced->c));
            return z;
        }
        if (!pFirstUnsynced)
            pFirstUnsynced = &op;
        WriteAt(z, op.iOfst, zBytes);
    }
    return z;
}

constexpr int kBadCode = 99;

// Arguments: the file, the case. Exits with the number of failed writes (each must fail with
// KELTO_FULL), or kBadCode.
int ScriptChild(TestChannel &, const std::vector<std::string> &aArg) {
    const Case &c = aCase[std::atoi(aArg[1].c_str())];
    kelto_vfs *pVfs = FaultOs();
    std::vector<char> aFile(size_t(pVfs->szOsFile) + 8, 0);
    auto *pFile = reinterpret_cast<kelto_file *>(aFile.data());
    if (pVfs->xOpen(pVfs, aArg[0].c_str(), pFile, KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE) !=
        KELTO_OK)
        return kBadCode;
    FaultPlan sPlan;
    sPlan.eAction = c.eAction;
    sPlan.iK = c.iK;
    sPlan.bPersistent = c.bPersistent;
    sPlan.mCalls = FaultSet(FaultCall::Write);
    sPlan.iCode = KELTO_FULL;
    sPlan.eLoss = c.eLoss;
    FaultOsReset(sPlan);
    int nFailed = 0;
    for (const Op &op : aScript) {
        const std::string zBytes(size_t(op.n), op.c);
        const int rc = op.n == 0 ? pFile->pMethods->xSync(pFile)
                                 : pFile->pMethods->xWrite(pFile, zBytes.data(), op.n, op.iOfst);
        if (rc == KELTO_FULL)
            nFailed++;
        else if (rc != KELTO_OK)
            return kBadCode;
    }
    return pFile->pMethods->xClose(pFile) == KELTO_OK ? nFailed : kBadCode;
}

const TestChildRole kScriptChild = RegisterTestChild("fault_os.script", ScriptChild);

class FaultOsPlanTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FaultOsPlanTest, FileHoldsWhatThePlanAllows) {
    const Case &c = aCase[GetParam()];
    TempDir sDir;
    const std::string zPath = sDir.Path("script.bin");
    const int iStatus = RunInChild(kScriptChild, {zPath, std::to_string(GetParam())});
    if (c.eAction == FaultAction::Fail) {
        const long nWrite =
            std::count_if(aScript.begin(), aScript.end(), [](const Op &op) { return op.n > 0; });
        EXPECT_TRUE(ExitedWith(iStatus, c.bPersistent ? int(nWrite) - c.iK + 1 : 1)) << iStatus;
    } else {
        EXPECT_TRUE(KilledByCrash(iStatus)) << iStatus;
    }
    EXPECT_EQ(ReadFileBytes(zPath), Expected(c));
}

INSTANTIATE_TEST_SUITE_P(Plans, FaultOsPlanTest, ::testing::Range(size_t(0), std::size(aCase)),
                         [](const auto &info) { return std::string(aCase[info.param].zName); });

} // namespace
