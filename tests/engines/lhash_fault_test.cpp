// Failures part-way through changes of the linear hash engine: one write of the OS layer, or one
// allocation, fails at every position in turn during a transaction of stores (with splits),
// replacements that shrink, grow and convert records, appends and deletions. Afterwards a
// rollback must give back the committed state exactly; a commit must give a sound file that
// holds every earlier change, the failed one done or not done, and nothing else changed.
#include "tests/support/lhash_fixture.h"
#include "tests/support/test_db.h"

#include "memory/mem_backend.h"
#include "tests/support/fault_os.h"
#include "tests/support/test_backend.h"
#include "core/handle.h"
#include "core/handle.h"

#include <algorithm>
#include <optional>

namespace {

constexpr int kPage = 512;

struct Op {
    enum Kind { Store, Append, Delete } eKind;
    std::string zKey;
    std::string zData;
};

std::string Filler(const std::string &zKey, size_t n) {
    std::string z(n, '\0');
    for (size_t i = 0; i < n; i++)
        z[i] = char('a' + (i * 7 + zKey.size() + uint8_t(zKey.back())) % 26);
    return z;
}

TestState BaseState() {
    TestState s = TestRecords("base", 120, "base value ");
    for (int i = 0; i < 6; i++)
        s["big" + std::to_string(i)] = Filler("big" + std::to_string(i), 1500);
    return s;
}

// New records (splits), replacements shorter, longer, to and from overflow, appends (local,
// growing out of the page, on overflow records) and deletions (local and overflow).
std::vector<Op> Workload() {
    std::vector<Op> a;
    for (int i = 0; i < 60; i++)
        a.push_back({Op::Store, "new" + std::to_string(i), "fresh " + std::to_string(i)});
    a.push_back({Op::Store, "base1", "s"});
    a.push_back({Op::Store, "base2", Filler("base2", 200)});
    a.push_back({Op::Store, "base3", Filler("base3", 900)});
    a.push_back({Op::Store, "big0", "small again"});
    a.push_back({Op::Store, "big1", Filler("big1", 3000)});
    a.push_back({Op::Append, "base4", Filler("base4", 30)});
    a.push_back({Op::Append, "base5", Filler("base5", 700)});
    a.push_back({Op::Append, "big2", Filler("big2", 800)});
    a.push_back({Op::Append, "absent", "created by append"});
    a.push_back({Op::Delete, "base6", ""});
    a.push_back({Op::Delete, "big3", ""});
    for (int i = 60; i < 90; i++)
        a.push_back({Op::Store, "new" + std::to_string(i), Filler("n", size_t(i))});
    return a;
}

int Apply(TestDb &db, const Op &op) {
    switch (op.eKind) {
    case Op::Store: return db.Store(op.zKey, op.zData);
    case Op::Append:
        return kelto_kv_append(db.pDb, op.zKey.data(), int(op.zKey.size()), op.zData.data(),
                               kelto_int64(op.zData.size()));
    case Op::Delete: return db.Delete(op.zKey);
    }
    return KELTO_INVALID;
}

void ApplyToModel(TestState &s, const Op &op) {
    switch (op.eKind) {
    case Op::Store: s[op.zKey] = op.zData; break;
    case Op::Append: s[op.zKey] += op.zData; break;
    case Op::Delete: s.erase(op.zKey); break;
    }
}

// Every record the states name, read back; the cursor walk must meet exactly those.
void ExpectSound(const std::string &zDb, const TestState &sWant,
                 const std::optional<std::pair<std::string, std::optional<std::string>>> &oAlt,
                 const std::vector<std::string> &aKeys) {
    TestDb db(zDb);
    size_t nFound = 0;
    for (const std::string &zKey : aKeys) {
        std::string z;
        const int rc = db.Fetch(zKey, &z);
        ASSERT_TRUE(rc == KELTO_OK || rc == KELTO_NOTFOUND) << zKey << " rc " << rc;
        nFound += rc == KELTO_OK;
        std::optional<std::string> oGot;
        if (rc == KELTO_OK)
            oGot = z;
        const auto it = sWant.find(zKey);
        const std::optional<std::string> oWant =
            it == sWant.end() ? std::nullopt : std::optional<std::string>(it->second);
        if (oAlt && oAlt->first == zKey && oGot == oAlt->second)
            continue; // the failed change was done after all
        ASSERT_EQ(oGot.has_value(), oWant.has_value()) << zKey;
        if (oWant) {
            ASSERT_EQ(*oGot, *oWant) << zKey;
        }
    }
    const kelto_kv_methods *m = keltoPagerGetKvMethods(db.pDb);
    size_t nWalk = 0;
    for (int rc = m->xFirst(keltoPagerGetKvCursor(db.pDb)); rc == KELTO_OK;
         rc = m->xNext(keltoPagerGetKvCursor(db.pDb)))
        nWalk++;
    EXPECT_EQ(nWalk, nFound);
}

enum class Inject { Write, Alloc };

class LhashFaultTest : public LhashTest, public ::testing::WithParamInterface<Inject> {
  protected:
    void TearDown() override {
        FailingAlloc::sAllowed = -1;
        FailingAlloc::bOnce = false;
        FaultOsReset();
        LhashTest::TearDown();
    }

    // Runs the workload with the K-th write or allocation failing, then rolls back (bCommit
    // false) or commits; returns false once the workload ran through without a failure.
    bool RunWithFailure(int iK, bool bCommit) {
        const TestState sBase = BaseState();
        const std::vector<Op> aOp = Workload();
        WriteFileBytes(zDb, zBase);
        std::filesystem::remove(JournalOf(zDb));
        TestState sModel = sBase;
        std::optional<std::pair<std::string, std::optional<std::string>>> oAlt;
        bool bFailed = false;
        {
            TestDb db(zDb);
            EXPECT_EQ(db.iOpenRc, KELTO_OK);
            std::string z;
            EXPECT_EQ(db.Fetch("base0", &z), KELTO_OK); // the file is open and loaded
            Arm(iK);
            for (const Op &op : aOp) {
                const int rc = Apply(db, op);
                if (rc != KELTO_OK) {
                    EXPECT_TRUE(rc == KELTO_IOERR || rc == KELTO_NOMEM) << rc;
                    TestState sDone = sModel;
                    ApplyToModel(sDone, op);
                    const auto it = sDone.find(op.zKey);
                    oAlt.emplace(op.zKey, it == sDone.end()
                                              ? std::nullopt
                                              : std::optional<std::string>(it->second));
                    bFailed = true;
                    break;
                }
                ApplyToModel(sModel, op);
            }
            const bool bFired = Fired();
            Disarm();
            if (!bFailed && !bFired)
                return false;
            int rc = bCommit ? kelto_commit(db.pDb) : kelto_rollback(db.pDb);
            if (rc != KELTO_OK || !bCommit) {
                if (rc != KELTO_OK)
                    (void)kelto_rollback(db.pDb);
                sModel = sBase;
                oAlt.reset();
            }
        }
        std::vector<std::string> aKeys = KeysOf(sBase, sModel);
        for (const Op &op : aOp)
            if (!sBase.count(op.zKey) && !sModel.count(op.zKey))
                aKeys.push_back(op.zKey);
        std::sort(aKeys.begin(), aKeys.end());
        aKeys.erase(std::unique(aKeys.begin(), aKeys.end()), aKeys.end());
        ExpectSound(zDb, sModel, oAlt, aKeys);
        EXPECT_FALSE(JournalIsPresent(zDb));
        return true;
    }

    void Arm(int iK) {
        if (GetParam() == Inject::Write) {
            FaultPlan sPlan;
            sPlan.eAction = FaultAction::Fail;
            sPlan.iK = iK;
            sPlan.mCalls = FaultSet(FaultCall::Write);
            FaultOsReset(sPlan);
        } else {
            FailingAlloc::bOnce = true;
            FailingAlloc::bRefused = false;
            FailingAlloc::sAllowed = iK - 1;
        }
    }
    bool Fired() const {
        return GetParam() == Inject::Write ? gFaultOs.nCounted >= gFaultOs.sPlan.iK
                                           : FailingAlloc::bRefused;
    }
    void Disarm() {
        FailingAlloc::sAllowed = -1;
        FaultOsReset();
    }

    std::string zBase;
};

TEST_P(LhashFaultTest, FailureAtEveryStepLeavesAConsistentFile) {
    const bool bAlloc = GetParam() == Inject::Alloc;
    ASSERT_EQ(LhashLibRestart(kPage, FaultOs(), bAlloc ? &FailingAlloc::kMethods : nullptr),
              KELTO_OK);
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store(BaseState()), KELTO_OK);
    }
    zBase = ReadFileBytes(zDb);
    int iK = 1;
    for (; iK < 100000; iK++) {
        SCOPED_TRACE("failure " + std::to_string(iK) +
                     (iK % 2 ? " then commit" : " then rollback"));
        if (!RunWithFailure(iK, iK % 2 == 1) || HasFailure())
            break;
    }
    EXPECT_GT(iK, 20);
}

// A rollback sets the engine up again in place; when that runs out of memory, the rollback
// reports it and the engine opens on its next use instead of answering from an empty state.
TEST_F(LhashTest, EngineSetUpAgainAfterARollbackThatRanOutOfMemory) {
    ASSERT_EQ(LhashLibRestart(kPage, nullptr, &FailingAlloc::kMethods), KELTO_OK);
    const TestState sBase = TestRecords("k", 40);
    {
        TestDb db(zDb);
        ASSERT_EQ(db.Store(sBase), KELTO_OK);
    }
    bool bRefused = true;
    for (int iK = 1; bRefused && iK < 1000; iK++) {
        SCOPED_TRACE("allocation " + std::to_string(iK) + " of the rollback refused");
        TestDb db(zDb);
        ASSERT_EQ(db.Store("k1", "changed"), KELTO_OK);
        FailingAlloc::bOnce = true;
        FailingAlloc::bRefused = false;
        FailingAlloc::sAllowed = iK - 1;
        const int rc = kelto_rollback(db.pDb);
        bRefused = FailingAlloc::bRefused;
        FailingAlloc::sAllowed = -1;
        FailingAlloc::bOnce = false;
        EXPECT_TRUE(rc == KELTO_OK || (bRefused && rc == KELTO_NOMEM)) << rc;
        TestState sGot;
        EXPECT_EQ(db.Read(KeysOf(sBase), &sGot), KELTO_OK);
        EXPECT_EQ(Describe(sGot), Describe(sBase));
        EXPECT_EQ(db.Store("k2", "after"), KELTO_OK);
        (void)kelto_rollback(db.pDb);
    }
    EXPECT_FALSE(bRefused);
}

INSTANTIATE_TEST_SUITE_P(Injected, LhashFaultTest, ::testing::Values(Inject::Write, Inject::Alloc),
                         [](const auto &info) {
                             return info.param == Inject::Write ? "Write" : "Allocation";
                         });

} // namespace
