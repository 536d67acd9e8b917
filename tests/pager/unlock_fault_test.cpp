// A database file whose OS layer fails to lower the lock from exclusive to shared and, as the
// Unix layer does then, releases every lock: the pager claims no lock afterwards, takes the shared
// lock again at its next access, and keeps another handle's commit out from then on.
#include "core/handle.h"
#include "tests/support/db_fixture.h"
#include "tests/support/test_db.h"
#include "pager/pager_internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

const kelto_io_methods *gpRealMethods = nullptr;
kelto_io_methods gFailingMethods;
int gnUnlockFailures = 0; // lowerings to shared still to fail

int FailingUnlock(kelto_file *pFile, int iLevel) {
    if (iLevel == KELTO_LOCK_SHARED && gnUnlockFailures > 0) {
        gnUnlockFailures--;
        (void)gpRealMethods->xUnlock(pFile, KELTO_LOCK_NONE);
        return KELTO_IOERR;
    }
    return gpRealMethods->xUnlock(pFile, iLevel);
}

// The database file of an open pager gets the failing unlock (everything else as before).
void FailNextUnlocks(Pager *pPager, int nFailures) {
    ASSERT_NE(pPager->pFd, nullptr);
    gpRealMethods = pPager->pFd->pMethods;
    gFailingMethods = *gpRealMethods;
    gFailingMethods.xUnlock = FailingUnlock;
    pPager->pFd->pMethods = &gFailingMethods;
    gnUnlockFailures = nFailures;
}

class UnlockFaultTest : public TestDbFixture<> {};

TEST_F(UnlockFaultTest, LostLockIsTakenAgainAtTheNextAccess) {
    const struct {
        const char *zEnd;
        int (*xEnd)(kelto *);
        const char *zAfter; // the record once the transaction ended
    } aCase[] = {
        {"commit", kelto_commit, "changed"},
        {"rollback", kelto_rollback, "first"},
    };
    for (const auto &c : aCase) {
        SCOPED_TRACE(c.zEnd);
        std::remove(zDb.c_str());
        TestDb a(zDb);
        ASSERT_EQ(a.iOpenRc, KELTO_OK);
        ASSERT_EQ(a.Store("k", "first"), KELTO_OK);
        ASSERT_EQ(kelto_commit(a.pDb), KELTO_OK);
        Pager *pPager = a.pDb->pPager;
        FailNextUnlocks(pPager, 1);

        ASSERT_EQ(a.Store("k", "changed"), KELTO_OK);
        EXPECT_EQ(c.xEnd(a.pDb), KELTO_OK);
        EXPECT_EQ(gnUnlockFailures, 0);
        EXPECT_EQ(pPager->eState, PAGER_READER);
        EXPECT_EQ(pPager->eLock, KELTO_LOCK_NONE);

        // A read transaction keeps the lock taken again past the end of the call.
        std::string zData;
        ASSERT_EQ(kelto_begin_read(a.pDb), KELTO_OK);
        EXPECT_EQ(a.Fetch("k", &zData), KELTO_OK);
        EXPECT_EQ(zData, c.zAfter);
        EXPECT_EQ(pPager->eLock, KELTO_LOCK_SHARED);

        // The shared lock is held for real again: a writer cannot get the exclusive lock.
        TestDb b(zDb);
        ASSERT_EQ(b.Store("k", "other"), KELTO_OK);
        EXPECT_EQ(kelto_commit(b.pDb), KELTO_BUSY);
        EXPECT_EQ(kelto_rollback(b.pDb), KELTO_OK);
        EXPECT_EQ(b.Close(), KELTO_OK);
        EXPECT_EQ(a.Fetch("k", &zData), KELTO_OK);
        EXPECT_EQ(zData, c.zAfter);
        EXPECT_EQ(a.Close(), KELTO_OK);
    }
}

} // namespace
