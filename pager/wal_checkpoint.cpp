// Checkpoints of the write-ahead log: the newest version of each page logged since the last
// checkpoint, up to the oldest snapshot a reader holds, copied into the database file in page
// order (adjacent pages in one write), the file synced and how far it got recorded; the
// checkpoint a commit makes when the log passed its size, the one asked for by the owner, and
// the last user's at close, which removes the log.
#include "pager/pager_internal.h"

#include "base/assert.h"
#include "base/bytes.h"

#include <string.h>

namespace {

// A page and the frame that holds its version to copy.
struct PageFrame {
    kelto_uint64 iPage;
    uint32_t iFrame;
};

// Orders by page, the newest frame first within a page.
bool Before(const PageFrame &a, const PageFrame &b) {
    return a.iPage != b.iPage ? a.iPage < b.iPage : a.iFrame > b.iFrame;
}

void SiftDown(PageFrame *a, uint32_t iRoot, uint32_t n) {
    for (;;) {
        uint32_t iChild = 2 * iRoot + 1;
        if (iChild >= n)
            return;
        if (iChild + 1 < n && Before(a[iChild], a[iChild + 1]))
            iChild++;
        if (!Before(a[iRoot], a[iChild]))
            return;
        const PageFrame t = a[iRoot];
        a[iRoot] = a[iChild];
        a[iChild] = t;
        iRoot = iChild;
    }
}

// Heap sort into the order of Before.
void SortFrames(PageFrame *a, uint32_t n) {
    for (uint32_t i = n / 2; i-- > 0;)
        SiftDown(a, i, n);
    for (uint32_t nLeft = n; nLeft > 1; nLeft--) {
        const PageFrame t = a[0];
        a[0] = a[nLeft - 1];
        a[nLeft - 1] = t;
        SiftDown(a, 0, nLeft - 1);
    }
}

int ReadBackfill(Pager *pPager, uint32_t *piDone) {
    KeltoWal *pWal = pPager->pWal;
    kelto_file *pLog = pWal->pLog;
    kelto_int64 iSize = 0;
    *piDone = 0;
    int rc = pLog->pMethods->xFileSize(pLog, &iSize);
    if (rc != KELTO_OK || iSize < KELTO_WAL_OFS_BACKFILL + 8)
        return rc;
    unsigned char a[8];
    rc = pLog->pMethods->xRead(pLog, a, 8, KELTO_WAL_OFS_BACKFILL);
    uint32_t iSalt = 0, iDone = 0;
    OvBigEndianUnpack32(a, &iSalt);
    OvBigEndianUnpack32(a + 4, &iDone);
    if (rc == KELTO_OK && iSalt == pWal->iSalt && iDone <= pWal->sIndex.nCommitted)
        *piDone = iDone;
    return rc;
}

int WriteBackfill(Pager *pPager, uint32_t iDone) {
    KeltoWal *pWal = pPager->pWal;
    unsigned char a[8];
    OvBigEndianPack32(a, pWal->iSalt);
    OvBigEndianPack32(a + 4, iDone);
    return pWal->pLog->pMethods->xWrite(pWal->pLog, a, 8, KELTO_WAL_OFS_BACKFILL);
}

// The database size the commit frame iFrame gave.
int CommitSize(Pager *pPager, uint32_t iFrame, kelto_uint64 *pnPages) {
    kelto_file *pLog = pPager->pWal->pLog;
    unsigned char a[8];
    const int rc =
        pLog->pMethods->xRead(pLog, a, 8, keltoWalFrameOffset(pPager->iPageSize, iFrame) + 8);
    uint64_t n = 0;
    OvBigEndianUnpack64(a, &n);
    *pnPages = n;
    return rc;
}

// Copies the sorted, distinct pages of a into the database file, adjacent ones in one write.
int CopyPages(Pager *pPager, const PageFrame *a, uint32_t n) {
    const int P = pPager->iPageSize;
    unsigned char *zRun = keltoPagerRunBuffer(pPager);
    const uint32_t nRunMax = zRun ? pPager->nWriteRun / uint32_t(P) : 1;
    if (zRun == nullptr)
        zRun = pPager->pWal->zFrame; // one page at a time
    for (uint32_t i = 0; i < n;) {
        uint32_t nRun = 0;
        while (i + nRun < n && nRun < nRunMax &&
               (nRun == 0 || a[i + nRun].iPage == a[i].iPage + nRun)) {
            const int rc =
                keltoWalReadFrame(pPager, a[i + nRun].iFrame, zRun + size_t(nRun) * size_t(P));
            if (rc != KELTO_OK)
                return rc;
            nRun++;
        }
        const int rc =
            keltoPagerWriteBytes(pPager, zRun, kelto_int64(nRun) * P, kelto_int64(a[i].iPage) * P);
        if (rc != KELTO_OK)
            return rc;
        i += nRun;
    }
    return KELTO_OK;
}

// The pages of frames iFrom + 1 .. iTo, each with its newest frame among them, in page order:
// an array from the pager's backend (*pn entries), or null with KELTO_NOMEM.
int CollectPages(Pager *pPager, uint32_t iFrom, uint32_t iTo, PageFrame **pa, uint32_t *pn) {
    const KeltoWalIndex *pIndex = &pPager->pWal->sIndex;
    const uint32_t n = iTo - iFrom;
    auto *a = static_cast<PageFrame *>(
        OvMemBackendAlloc(pPager->pAllocator, n * uint32_t(sizeof(PageFrame))));
    if (a == nullptr)
        return KELTO_NOMEM;
    for (uint32_t i = 0; i < n; i++)
        a[i] = PageFrame{pIndex->aFramePage[iFrom + i], iFrom + i + 1};
    SortFrames(a, n);
    uint32_t nOut = 0;
    for (uint32_t i = 0; i < n; i++)
        if (nOut == 0 || a[nOut - 1].iPage != a[i].iPage)
            a[nOut++] = a[i];
    *pa = a;
    *pn = nOut;
    return KELTO_OK;
}

// The copy from frame iDone + 1 up to iUpTo (a commit frame), the database file then ending
// where that commit's database does when no older snapshot remains (bAll), and synced.
int CopyFrames(Pager *pPager, uint32_t iDone, uint32_t iUpTo, bool bAll) {
    PageFrame *a = nullptr;
    uint32_t n = 0;
    int rc = CollectPages(pPager, iDone, iUpTo, &a, &n);
    if (rc != KELTO_OK) {
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        return rc;
    }
    rc = CopyPages(pPager, a, n);
    OvMemBackendFree(pPager->pAllocator, a);
    kelto_file *pFd = pPager->pFd;
    if (rc == KELTO_OK && bAll) {
        kelto_uint64 nPages = 0;
        rc = CommitSize(pPager, iUpTo, &nPages);
        const kelto_int64 iEnd = kelto_int64(nPages) * pPager->iPageSize;
        kelto_int64 iSize = 0;
        if (rc == KELTO_OK && nPages != 0)
            rc = pFd->pMethods->xFileSize(pFd, &iSize);
        if (rc == KELTO_OK && nPages != 0 && iSize > iEnd) {
            rc = pFd->pMethods->xTruncate(pFd, iEnd);
            if (rc == KELTO_OK)
                pPager->iFileEnd = iEnd;
        }
    }
    if (rc == KELTO_OK)
        rc = pFd->pMethods->xSync(pFd);
    if (rc != KELTO_OK)
        keltoPagerError(pPager, "IO error while checkpointing the write-ahead log");
    return rc;
}

} // namespace

int keltoWalCheckpoint(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    // Checkpoints take turns with commits on the reserved lock: the snapshot is the newest.
    KELTO_ASSERT(pPager->eLock >= PAGER_LOCK_RESERVED);
    // No transaction of this handle has frames ahead of its commit: only committed ones count.
    KELTO_ASSERT(pWal->sIndex.nFrame == pWal->sIndex.nCommitted);
    const uint32_t nCommitted = pWal->sIndex.nCommitted;
    if (nCommitted == 0)
        return KELTO_OK;
    // This handle's own snapshot is the newest (it holds the writer lock): its slot does not
    // hold the copy back. It is taken again at the end.
    keltoWalEndRead(pPager);
    int rc = keltoWalStepSequence(pPager);
    uint32_t iUpTo = 0, iDone = 0;
    if (rc == KELTO_OK)
        rc = keltoWalOldestReader(pPager, nCommitted, &iUpTo);
    if (rc == KELTO_OK)
        rc = ReadBackfill(pPager, &iDone);
    if (rc == KELTO_OK && iUpTo > iDone) {
        rc = CopyFrames(pPager, iDone, iUpTo, iUpTo == nCommitted);
        if (rc == KELTO_OK)
            rc = WriteBackfill(pPager, iUpTo);
    }
    if (rc != KELTO_OK && rc != KELTO_NOMEM)
        keltoPagerError(pPager, "IO error while checkpointing the write-ahead log");
    const int rcSlot = keltoWalMoveSlot(pPager);
    return rc != KELTO_OK ? rc : rcSlot;
}

void keltoWalCheckpointIfDue(Pager *pPager) {
    if (pPager->nWalCheckpointBytes <= 0 || keltoWalLogSize(pPager) < pPager->nWalCheckpointBytes)
        return;
    if (keltoWalCheckpoint(pPager) != KELTO_OK)
        keltoPagerError(pPager, "The checkpoint after the commit failed: the write-ahead log "
                                "keeps every page");
}

void keltoWalCloseCheckpoint(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    if (pWal == nullptr || pPager->pFd == nullptr || pPager->eState != PAGER_READER)
        return;
    // One attempt at each lock, no wait: should another handle stand in the way, the log stays
    // for a later close.
    if (pPager->eLock < PAGER_LOCK_SHARED &&
        keltoPagerTryLock(pPager, PAGER_LOCK_SHARED) != KELTO_OK)
        return;
    if (keltoWalLockUsers(pPager, KELTO_RANGE_UNLOCK) != KELTO_OK ||
        keltoWalLockUsers(pPager, KELTO_RANGE_EXCLUSIVE) != KELTO_OK)
        return;
    if (keltoPagerTryLock(pPager, PAGER_LOCK_RESERVED) != KELTO_OK)
        return;
    bool bChanged = false;
    if (keltoWalRefresh(pPager, &bChanged) != KELTO_OK || keltoWalCheckpoint(pPager) != KELTO_OK)
        return;
    uint32_t iDone = 0;
    if (ReadBackfill(pPager, &iDone) != KELTO_OK || iDone != pWal->sIndex.nCommitted)
        return;
    keltoWalEndRead(pPager);
    // Only read since the checkpoint: closing it loses nothing.
    (void)keltoPagerCloseFile(pPager, &pWal->pLog);
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    // A log that stays holds only checkpointed frames: the next opener reads it again.
    (void)pVfs->xDelete(pVfs, pWal->zLog, 0);
}

int keltoPagerCheckpoint(Pager *pPager) {
    if (pPager->bMem)
        return KELTO_OK;
    if (keltoPagerInWriteTxn(pPager) || pPager->bReadTxn) {
        // Inside a transaction the file is open and its mode known: a rollback-mode file has
        // nothing to checkpoint, as outside one.
        if (pPager->pWal == nullptr)
            return KELTO_OK;
        keltoPagerError(pPager, "A checkpoint needs the transaction to end first");
        return KELTO_LOCKED;
    }
    int rc = keltoPagerOpenView(pPager);
    if (rc != KELTO_OK || pPager->pWal == nullptr)
        return rc;
    rc = keltoPagerLockWait(pPager, PAGER_LOCK_RESERVED, true);
    if (rc != KELTO_OK)
        return rc;
    bool bChanged = false;
    rc = keltoWalRefresh(pPager, &bChanged);
    if (rc == KELTO_OK && bChanged) {
        rc = keltoWalSetDbSize(pPager);
        if (rc == KELTO_OK)
            rc = keltoPagerResetView(pPager);
    }
    if (rc == KELTO_OK)
        rc = keltoWalCheckpoint(pPager);
    keltoPagerLowerToShared(pPager);
    return rc;
}
