// Commit of a write transaction: the commit hook, the journal's finalisation, the dirty pages
// written in ascending order under the exclusive lock, the syncs and the journal's deletion.
#include "pager/pager.h"

namespace {

// Finalises and closes the journal, then writes every dirty page to the database file and
// syncs it. The transaction stays open on failure.
int WriteDirtyPages(Pager *pPager) {
    kelto *pDb = pPager->pDb;
    int bRetry = 0;
    int rc = keltoFinalizeJournal(pPager, &bRetry, 1);
    if (rc != KELTO_OK)
        return rc;
    keltoPageCacheSortDirty(pPager);
    if (bRetry) {
        rc = keltoPagerLock(pPager, KELTO_LOCK_EXCLUSIVE);
        if (rc != KELTO_OK) {
            keltoGenError(pDb, "Cannot obtain an Exclusive lock on the target database");
            return rc;
        }
    }
    kelto_file *pFd = pPager->pFd;
    if (pPager->iFlags & PAGER_TXN_DB_WRITTEN)
        (void)pFd->pMethods->xSync(pFd);
    KeltoPageCache &c = pPager->sCache;
    while (KeltoPage *pPage = c.pFirstDirty) {
        if (!(pPage->iFlags & PAGE_DONT_WRITE)) {
            rc = keltoPagerWritePage(pPager, pPage);
            if (rc != KELTO_OK) {
                pPager->iFlags |= PAGER_TXN_WRITE_ERROR;
                keltoGenError(pDb, "IO error while writing dirty pages, rollback your database");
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
    // Neither result stops the commit: the pages and the journal's deletion decide it.
    if (pPager->dbSize != pPager->dbOrigSize) {
        const kelto_int64 iEnd = kelto_int64(pPager->dbSize) * pPager->iPageSize;
        if (pFd->pMethods->xTruncate(pFd, iEnd) == KELTO_OK)
            pPager->iFileEnd = iEnd;
    }
    (void)pFd->pMethods->xSync(pFd);
    pPager->iJournalOfft = 0;
    pPager->nRec = 0;
    return KELTO_OK;
}

} // namespace

int keltoPagerCommit(Pager *pPager) {
    kelto *pDb = pPager->pDb;
    if (pPager->iState == PAGER_WRITER_JOURNAL || pPager->iState == PAGER_MEMORY) {
        // The journal was closed by a commit that failed afterwards: only a rollback can end
        // this transaction.
        if (!pPager->is_mem && pPager->pJfd == nullptr) {
            keltoGenError(pDb, "Please perform a rollback");
            pDb->iFlags |= KELTO_HANDLE_ROLLBACK_ON_CLOSE;
            return KELTO_ABORT;
        }
        if (pPager->xCommit && pPager->xCommit(pPager->pCommitData) == KELTO_ABORT) {
            keltoGenError(pDb, "User ommit callback request an operation abort");
            pDb->iFlags |= KELTO_HANDLE_ROLLBACK_ON_CLOSE;
            return KELTO_ABORT;
        }
        if (pPager->is_mem)
            return KELTO_OK;
        const int rc = WriteDirtyPages(pPager);
        if (rc != KELTO_OK) {
            pDb->iFlags |= KELTO_HANDLE_ROLLBACK_ON_CLOSE;
            return rc;
        }
    }
    if (!pPager->is_mem &&
        (pPager->iState == PAGER_WRITER_LOCKED || pPager->iState == PAGER_WRITER_JOURNAL)) {
        if (pPager->iState == PAGER_WRITER_LOCKED)
            keltoPagerDropUnwrittenHeader(pPager);
        kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
        (void)pVfs->xDelete(pVfs, pPager->zJournal, 0);
        keltoPagerUnlock(pPager, KELTO_LOCK_SHARED);
        pPager->iState = PAGER_READER;
        keltoBitvecDestroy(pPager->pVec);
        pPager->pVec = nullptr;
    }
    pPager->iFlags &= ~(PAGER_TXN_WRITE_ERROR | PAGER_TXN_DB_WRITTEN);
    return KELTO_OK;
}
