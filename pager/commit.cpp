// Commit of a write transaction: the commit hook, the journal's finalisation, the dirty pages
// written in ascending order under the exclusive lock, the syncs and the journal's deletion.
#include "pager/pager_internal.h"

namespace {

constexpr char kSyncError[] = "IO error while syncing the database file, rollback your database";

// Under the exclusive lock: finalises and closes the journal, then writes every dirty page to
// the database file and syncs it. The transaction stays open on failure; once a page may have
// reached the database file, PAGER_TXN_DB_WRITTEN makes the rollback play the journal back.
int WriteDirtyPages(Pager *pPager) {
    int rc = keltoFinalizeJournal(pPager, 1);
    if (rc != KELTO_OK)
        return rc;
    keltoPageCacheSortDirty(pPager);
    kelto_file *pFd = pPager->pFd;
    // A failed sync may have dropped the pages it could not write (the next sync would then
    // succeed without them): nothing written so far can be vouched for.
    if ((pPager->iFlags & PAGER_TXN_DB_WRITTEN) && (rc = pFd->pMethods->xSync(pFd)) != KELTO_OK) {
        keltoPagerError(pPager, kSyncError);
        return rc;
    }
    pPager->iFlags |= PAGER_TXN_DB_WRITTEN;
    KeltoPageCache &c = pPager->sCache;
    while (KeltoPage *pPage = c.pFirstDirty) {
        if (!(pPage->iFlags & PAGE_DONT_WRITE)) {
            rc = keltoPagerWritePage(pPager, pPage);
            if (rc != KELTO_OK) {
                pPager->iFlags |= PAGER_TXN_WRITE_ERROR;
                keltoPagerError(pPager,
                                "IO error while writing dirty pages, rollback your database");
                return rc;
            }
        }
        if (pPage->nRef > 0)
            keltoPageMakeClean(pPage);
        else
            keltoPageCacheDrop(pPage);
    }
    c.pHotHead = c.pHotTail = nullptr;
    c.nHot = 0;
    // The file must end where the database does and be on disk before the journal goes: the
    // journal is what restores the pages should either fail.
    if (pPager->nDbSize != pPager->nDbOrigSize) {
        const kelto_int64 iEnd = kelto_int64(pPager->nDbSize) * pPager->iPageSize;
        rc = pFd->pMethods->xTruncate(pFd, iEnd);
        if (rc != KELTO_OK) {
            keltoPagerError(pPager, "IO error while truncating database file");
            return rc;
        }
        pPager->iFileEnd = iEnd;
    }
    rc = pFd->pMethods->xSync(pFd);
    if (rc != KELTO_OK) {
        keltoPagerError(pPager, kSyncError);
        return rc;
    }
    pPager->iJournalOfft = 0;
    pPager->nRec = 0;
    return KELTO_OK;
}

// The exclusive lock for writing the database file: readers leave at the end of their calls,
// and the pending lock keeps new ones out meanwhile.
int AcquireExclusive(Pager *pPager) {
    const int rc = keltoPagerLockWait(pPager, PAGER_LOCK_EXCLUSIVE, true);
    if (rc != KELTO_OK)
        keltoPagerError(pPager, "Cannot obtain an Exclusive lock on the target database");
    return rc;
}

// A commit refused because readers stayed: nothing reached the database file, so the
// transaction stays open and a later commit may succeed. The lock goes back to reserved, so
// that readers come in again meanwhile; should that fail, the writer lock may be lost and only
// a rollback ends the transaction.
KeltoPagerTxnResult Refused(Pager *pPager) {
    if (keltoPagerDropPending(pPager) != KELTO_OK || pPager->eLock < PAGER_LOCK_RESERVED)
        return KeltoPagerTxnResult{KELTO_BUSY, true};
    return KeltoPagerTxnResult{KELTO_BUSY, false};
}

// A commit that failed: the transaction stays open, and only a rollback ends it.
KeltoPagerTxnResult Failed(int rc) {
    return KeltoPagerTxnResult{rc, true};
}

} // namespace

KeltoPagerTxnResult keltoPagerCommit(Pager *pPager) {
    pPager->bReadTxn = false;
    if (pPager->eState == PAGER_WRITER_JOURNAL || pPager->eState == PAGER_MEMORY) {
        // The journal was closed by a commit that failed afterwards: only a rollback can end
        // this transaction.
        if (!pPager->bMem && pPager->pJfd == nullptr) {
            keltoPagerError(pPager, "Please perform a rollback");
            return Failed(KELTO_ABORT);
        }
        if (pPager->xCommit && pPager->xCommit(pPager->pCommitData) == KELTO_ABORT) {
            keltoPagerError(pPager, "User ommit callback request an operation abort");
            return Failed(KELTO_ABORT);
        }
        if (pPager->bMem)
            return KeltoPagerTxnResult{KELTO_OK, false};
        int rc = keltoPagerBumpChangeCounter(pPager);
        if (rc != KELTO_OK)
            return Failed(rc);
        if (pPager->eLock < PAGER_LOCK_EXCLUSIVE) {
            rc = AcquireExclusive(pPager);
            if (rc != KELTO_OK)
                return rc == KELTO_BUSY ? Refused(pPager) : Failed(rc);
        }
        rc = WriteDirtyPages(pPager);
        if (rc != KELTO_OK)
            return Failed(rc);
    }
    if (!pPager->bMem &&
        (pPager->eState == PAGER_WRITER_LOCKED || pPager->eState == PAGER_WRITER_JOURNAL)) {
        kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
        if (pPager->eState == PAGER_WRITER_LOCKED) {
            // No page was written and no journal created: a file of that name left by a failed
            // deletion only restores what the database file holds (see CreateJournal).
            keltoPagerDropUnwrittenHeader(pPager);
            (void)pVfs->xDelete(pVfs, pPager->zJournal, 0);
        } else {
            // The journal's removal is what makes the transaction durable: while it is there,
            // the next open plays it back. So the commit fails, and the transaction can only be
            // rolled back (PAGER_TXN_DB_WRITTEN is set: that plays the journal back).
            const int rc = pVfs->xDelete(pVfs, pPager->zJournal, 0);
            if (rc != KELTO_OK) {
                keltoPagerErrorFormat(pPager, "IO error while deleting journal file: %s",
                                      pPager->zJournal);
                return Failed(rc);
            }
        }
        keltoBitvecDestroy(pPager->pVec);
        pPager->pVec = nullptr;
        keltoPagerLowerToShared(pPager);
        keltoPagerSetState(pPager, PAGER_READER);
        pPager->bStepAsideDue = true;
    }
    pPager->iFlags &= ~(PAGER_TXN_WRITE_ERROR | PAGER_TXN_DB_WRITTEN);
    return KeltoPagerTxnResult{KELTO_OK, false};
}
