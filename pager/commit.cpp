// Commit of a write transaction: the commit hook, the journal's finalisation, the dirty pages
// written in ascending order under the exclusive lock (adjacent ones in one call), the syncs
// and the journal's invalidation.
//
// The syncs of a commit, each needed for durability or for a crash to be undone:
// 1. the journal's records (only when there are any since the last finalisation), before the
//    record count that makes playback trust them: one sync for both could keep the new count and
//    lose a sector of the records, which the sampled record checksum would not notice;
// 2. the journal with its count, before any page of the database file is written;
// 3. the database file once every page is written (and, after an early write-out, once more
//    before the commit's own pages, for the pages a failed sync may have dropped);
// 4. the journal's invalidated header, once the database file is on disk: until it is, the
//    next open plays the transaction back.
// The journal file is created (and its directory synced) only by a handle's first transaction
// and removed when the handle closes, not at every commit.
#include "pager/pager_internal.h"

#include <string.h>

namespace {

constexpr char kSyncError[] = "IO error while syncing the database file, rollback your database";

// Whether the page goes to the database file with the one before it in a single write: it
// follows it in the file and is written at all.
bool Continues(const Pager *pPager, const KeltoPage *pPrev, const KeltoPage *pPage) {
    return pPage && pPage->sPage.iPage == pPrev->sPage.iPage + 1 &&
           !(pPage->iFlags & PAGE_DONT_WRITE) && !keltoPagerIsLockPage(pPager, pPage->sPage.iPage);
}

// Writes the dirty page pFirst and the ones after it on the sorted dirty list that follow it in
// the file, as many as the run buffer holds, in one call; *ppEnd receives the first page not
// written. Without a run buffer (out of memory) pages go one by one.
int WriteRun(Pager *pPager, KeltoPage *pFirst, KeltoPage **ppEnd) {
    const uint32_t nPage = uint32_t(pPager->iPageSize);
    uint32_t n = 1;
    KeltoPage *pEnd = pFirst->pNewer;
    if (keltoPagerRunBuffer(pPager) != nullptr) {
        const uint32_t nMax = pPager->nWriteRun / nPage;
        for (KeltoPage *pPrev = pFirst; n < nMax && Continues(pPager, pPrev, pEnd); n++) {
            pPrev = pEnd;
            pEnd = pEnd->pNewer;
        }
    }
    *ppEnd = pEnd;
    if (n == 1)
        return keltoPagerWritePage(pPager, pFirst);
    unsigned char *z = pPager->zWriteRun;
    for (KeltoPage *p = pFirst; p != pEnd; p = p->pNewer, z += nPage)
        memcpy(z, p->sPage.zData, nPage);
    return keltoPagerWriteBytes(pPager, pPager->zWriteRun, kelto_int64(n) * nPage,
                                kelto_int64(pFirst->sPage.iPage) * nPage);
}

// Under the exclusive lock: finalises the journal (kept open for its invalidation), then writes
// every dirty page to the database file, adjacent pages in one call each, and syncs it. The
// transaction stays open on failure, its journal closed; once a page may have reached the
// database file, PAGER_TXN_DB_WRITTEN makes the rollback play the journal back.
int WriteDirtyPages(Pager *pPager) {
    int rc = keltoFinalizeJournal(pPager, 0);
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
        KeltoPage *pEnd = pPage->pNewer;
        if (!(pPage->iFlags & PAGE_DONT_WRITE)) {
            rc = WriteRun(pPager, pPage, &pEnd);
            if (rc != KELTO_OK) {
                pPager->iFlags |= PAGER_TXN_WRITE_ERROR;
                keltoPagerError(pPager,
                                "IO error while writing dirty pages, rollback your database");
                return rc;
            }
        }
        while (pPage != pEnd) {
            KeltoPage *pNext = pPage->pNewer;
            if (pPage->nRef > 0)
                keltoPageMakeClean(pPage);
            else
                keltoPageCacheDrop(pPage);
            pPage = pNext;
        }
    }
    c.pHotHead = c.pHotTail = nullptr;
    c.nHot = 0;
    // The file must end where the database does and be on disk before the journal is
    // invalidated: the journal is what restores the pages should either fail.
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
    if (rc != KELTO_OK)
        keltoPagerError(pPager, kSyncError);
    return rc;
}

// The commit's writes, the journal closed should they fail: the transaction can then only be
// rolled back (its playback reopens the journal by name).
int WriteCommit(Pager *pPager) {
    const int rc = WriteDirtyPages(pPager);
    if (rc != KELTO_OK)
        (void)keltoPagerCloseFile(pPager, &pPager->pJfd); // on disk since the finalisation
    return rc;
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
    const bool bCreating = !pPager->pWal && pPager->bWalFile &&
                           pPager->eState == PAGER_WRITER_JOURNAL && pPager->nDbOrigSize == 0;
    if (pPager->pWal && pPager->eState == PAGER_WRITER_JOURNAL) {
        if (pPager->xCommit && pPager->xCommit(pPager->pCommitData) == KELTO_ABORT) {
            keltoPagerError(pPager, "User ommit callback request an operation abort");
            return Failed(KELTO_ABORT);
        }
        const int rc = keltoWalCommit(pPager);
        if (rc != KELTO_OK)
            return Failed(rc);
        keltoWalCheckpointIfDue(pPager);
    } else if (pPager->eState == PAGER_WRITER_JOURNAL || pPager->eState == PAGER_MEMORY) {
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
        rc = WriteCommit(pPager);
        if (rc != KELTO_OK)
            return Failed(rc);
    }
    if (!pPager->bMem &&
        (pPager->eState == PAGER_WRITER_LOCKED || pPager->eState == PAGER_WRITER_JOURNAL)) {
        if (pPager->eState == PAGER_WRITER_LOCKED) {
            // No page was written and no journal opened.
            keltoPagerDropUnwrittenHeader(pPager);
        } else if (pPager->pWal == nullptr) {
            // The journal's invalidation is what makes the transaction durable: while its header
            // is valid, the next open plays it back. So the commit fails should it not reach the
            // disk, and the transaction can only be rolled back (PAGER_TXN_DB_WRITTEN is set:
            // that plays the journal back).
            const int rc = keltoPagerRetireJournal(pPager, true);
            if (rc != KELTO_OK) {
                keltoPagerErrorFormat(pPager, "IO error while invalidating journal file: %s",
                                      pPager->zJournal);
                return Failed(rc);
            }
            pPager->iJournalOfst = 0;
            pPager->nRec = 0;
        }
        keltoBitvecDestroy(pPager->pVec);
        pPager->pVec = nullptr;
        keltoPagerLowerToShared(pPager);
        keltoPagerSetState(pPager, PAGER_READER);
        pPager->bStepAsideDue = true;
        // The snapshot of a WAL-mode writer is now its own commit; without a slot for it (or with
        // an index that could not take the commit in) the lock goes, and the next access takes
        // the lock and the snapshot afresh.
        if (pPager->pWal && (pPager->bViewStale || keltoWalMoveSlot(pPager) != KELTO_OK))
            (void)keltoPagerUnlock(pPager, PAGER_LOCK_NONE); // nothing claimed either way
        // A new database's first commit wrote a WAL-mode header: from now on the log is used.
        if (bCreating)
            keltoWalEnterAfterCreate(pPager);
    }
    pPager->iFlags &= ~(PAGER_TXN_WRITE_ERROR | PAGER_TXN_DB_WRITTEN);
    return KeltoPagerTxnResult{KELTO_OK, false};
}
