// Sharing the file with other handles: the view a handle reads (the shared lock taken at the
// first access of a call and given up at its end, or kept by a read transaction), the change
// counter that tells at the next lock whether what is cached still holds, and the setting-up
// afresh of everything read under an older view.
#include "pager/pager_internal.h"

int keltoPagerRelockReader(Pager *pPager) {
    const kelto_uint64 iOld = pPager->iChangeCounter;
    const bool bOldKnown = pPager->bCounterKnown;
    const bool bWasEmpty = pPager->nDbByteSize <= 0;
    const bool bWasWal = pPager->pWal != nullptr;
    pPager->bWalChanged = false;
    bool bPlayed = false;
    // A view of an empty file has no counter to compare.
    const int rc = keltoPagerLockAndValidate(pPager, bOldKnown && !bWasEmpty, &bPlayed);
    if (rc != KELTO_OK) {
        // Nothing is claimed, so that the next access tries again (and the view counts as
        // changed: the header may have been read in part).
        (void)keltoPagerUnlock(pPager, PAGER_LOCK_NONE); // no lock is recorded either way
        pPager->bViewStale = true;
        return rc;
    }
    // In WAL mode the log tells (see keltoWalBeginRead); a change of mode changes everything.
    if (bWasWal || pPager->pWal) {
        if (!bWasWal || pPager->pWal == nullptr || pPager->bWalChanged)
            pPager->bViewStale = true;
        return KELTO_OK;
    }
    // A header without a counter (or a journal played back) cannot vouch for anything cached;
    // a file that was empty and still is holds nothing that could have changed.
    if (bWasEmpty && pPager->nDbByteSize <= 0 && !bPlayed)
        return KELTO_OK;
    if (bPlayed || !bOldKnown || !pPager->bCounterKnown || iOld != pPager->iChangeCounter)
        pPager->bViewStale = true;
    return KELTO_OK;
}

int keltoPagerResetView(Pager *pPager) {
    if (pPager->xViewChanged)
        pPager->xViewChanged(pPager->pViewData);
    // Pages that the engine still references go too: that is why the engine is reset below.
    keltoPageCacheDiscard(pPager);
    // The engine reads its pages again under this view while it opens.
    pPager->bViewStale = false;
    const int rc = keltoPagerResetKvEngine(pPager);
    if (rc != KELTO_OK) {
        pPager->bViewStale = true;
        keltoPagerError(pPager, "Error while reseting pager to its initial state");
    }
    return rc;
}

int keltoPagerOpenView(Pager *pPager) {
    if (pPager->bMem)
        return KELTO_OK;
    const int rc = pager_shared_lock(pPager);
    if (rc != KELTO_OK)
        return rc;
    return pPager->bViewStale ? keltoPagerResetView(pPager) : KELTO_OK;
}

void keltoPagerEndCall(Pager *pPager) {
    if (pPager->bMem || pPager->eState != PAGER_READER || pPager->bReadTxn ||
        pPager->eLock != PAGER_LOCK_SHARED) {
        pPager->bStepAsideDue = false; // a view that stays keeps writers out anyway
        return;
    }
    // A failed unlock records no lock: the next access takes it again either way.
    (void)keltoPagerUnlock(pPager, PAGER_LOCK_NONE);
    keltoPagerStepAside(pPager);
}

int keltoPagerBeginRead(Pager *pPager) {
    const int rc = keltoPagerOpenView(pPager);
    if (rc == KELTO_OK && !pPager->bMem)
        pPager->bReadTxn = true;
    return rc;
}

void keltoPagerSetViewHook(Pager *pPager, void (*xViewChanged)(void *), void *pUserData) {
    pPager->xViewChanged = xViewChanged;
    pPager->pViewData = pUserData;
}
