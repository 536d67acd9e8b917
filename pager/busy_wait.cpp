// Waiting for other handles' locks: the busy settings (a handler, or a timeout of growing
// sleeps), a lock request that retries under them, and the turns that waiting handles and a
// writer committing again and again take.
#include "pager/pager_internal.h"

namespace {

// Milliseconds slept before attempt n + 1: short at first, so that a lock held for a moment
// costs little, then longer, so that a long wait does not spin.
constexpr int aDelayMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kDelays = int(sizeof(aDelayMs) / sizeof(aDelayMs[0]));

// A handle marked waiting looks again every quarter of a millisecond, so as not to miss the
// moment a committing handle steps aside for it: up to a millisecond, in slices after which it
// goes on as soon as another writer holds the write lock or nobody is marked waiting any more.
constexpr int kMarkedDelayMicros = 250;
constexpr int kStepAsideSlices = 10;
constexpr int kStepAsideSliceMicros = 100;

int DelayMicros(const Pager *pPager, int nAttempt) {
    if (pPager->bWaitMarked)
        return kMarkedDelayMicros;
    return 1000 * (nAttempt < kDelays ? aDelayMs[nAttempt] : aDelayMs[kDelays - 1]);
}

// Microseconds slept over the first nAttempt waits.
kelto_int64 SleptMicros(const Pager *pPager, int nAttempt) {
    if (pPager->bWaitMarked)
        return kelto_int64(nAttempt) * kMarkedDelayMicros;
    kelto_int64 nTotal = 0;
    for (int i = 0; i < nAttempt && i < kDelays; i++)
        nTotal += aDelayMs[i];
    if (nAttempt > kDelays)
        nTotal += kelto_int64(nAttempt - kDelays) * aDelayMs[kDelays - 1];
    return nTotal * 1000;
}

void SleepMicros(Pager *pPager, kelto_int64 nMicros) {
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    if (pVfs && pVfs->xSleep && nMicros > 0)
        // The time actually slept is not needed.
        (void)pVfs->xSleep(pVfs, int(nMicros));
}

bool BusyWaitAllowed(const Pager *pPager) {
    return pPager->xBusy != nullptr || pPager->nBusyTimeoutMs > 0;
}

// A writer refused the exclusive lock holds the pending lock, which keeps new readers out while
// those inside finish their calls, in microseconds as a rule: it looks again after short naps
// first (about a millisecond in all), so that readers are kept out no longer than needed.
constexpr int kQuickNaps = 10;
constexpr int kQuickNapMicros = 100;

int AwaitReadersLeaving(Pager *pPager) {
    int rc = KELTO_BUSY;
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    if (!BusyWaitAllowed(pPager) || pVfs == nullptr || pVfs->xSleep == nullptr)
        return rc;
    for (int i = 0; i < kQuickNaps && rc == KELTO_BUSY; i++) {
        // The time actually slept is not needed: the lock is tried again either way.
        (void)pVfs->xSleep(pVfs, kQuickNapMicros);
        rc = keltoPagerTryLock(pPager, PAGER_LOCK_EXCLUSIVE);
    }
    return rc;
}

// The turn-taking methods of the file's OS layer, or null where it has none.
const kelto_io_methods *TurnMethods(const Pager *pPager) {
    const kelto_file *pFd = pPager->pFd;
    if (pFd == nullptr || pFd->pMethods->iVersion < 2 || !pFd->pMethods->xMarkWaiting ||
        !pFd->pMethods->xOthersWaiting)
        return nullptr;
    return pFd->pMethods;
}

} // namespace

bool keltoPagerBusyWait(Pager *pPager, int nAttempt) {
    if (pPager->xBusy) {
        if (pPager->xBusy(pPager->pBusyArg, nAttempt + 1) == 0)
            return false;
        SleepMicros(pPager, DelayMicros(pPager, nAttempt));
        return true;
    }
    const kelto_int64 nLeft =
        kelto_int64(pPager->nBusyTimeoutMs) * 1000 - SleptMicros(pPager, nAttempt);
    if (nLeft <= 0)
        return false;
    const kelto_int64 nDelay = DelayMicros(pPager, nAttempt);
    SleepMicros(pPager, nLeft < nDelay ? nLeft : nDelay);
    return true;
}

bool keltoPagerWaitTurn(Pager *pPager, int nAttempt) {
    if (!pPager->bWaitMarked && BusyWaitAllowed(pPager)) {
        if (const kelto_io_methods *pMethods = TurnMethods(pPager))
            pPager->bWaitMarked = pMethods->xMarkWaiting(pPager->pFd, 1) == KELTO_OK;
    }
    return keltoPagerBusyWait(pPager, nAttempt);
}

void keltoPagerEndWait(Pager *pPager) {
    if (!pPager->bWaitMarked)
        return;
    pPager->bWaitMarked = false;
    if (const kelto_io_methods *pMethods = TurnMethods(pPager))
        (void)pMethods->xMarkWaiting(pPager->pFd, 0); // a mark left behind is only a hint
}

void keltoPagerStepAside(Pager *pPager) {
    if (!pPager->bStepAsideDue)
        return;
    pPager->bStepAsideDue = false;
    const kelto_io_methods *pMethods = TurnMethods(pPager);
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    if (pMethods == nullptr || pVfs == nullptr || pVfs->xSleep == nullptr)
        return;
    kelto_file *pFd = pPager->pFd;
    for (int i = 0; i < kStepAsideSlices; i++) {
        int bOthers = 0, bWriter = 0;
        if (pMethods->xOthersWaiting(pFd, &bOthers) != KELTO_OK || !bOthers)
            return;
        if (i > 0 && pMethods->xCheckReservedLock(pFd, &bWriter) == KELTO_OK && bWriter)
            return;
        // The time actually slept is not needed: the waiters are checked again either way.
        (void)pVfs->xSleep(pVfs, kStepAsideSliceMicros);
    }
}

int keltoPagerLockWait(Pager *pPager, PagerLock eLevel, bool bLog) {
    for (int nAttempt = 0;; nAttempt++) {
        int rc = keltoPagerTryLock(pPager, eLevel);
        if (rc == KELTO_BUSY && nAttempt == 0 && eLevel == PAGER_LOCK_EXCLUSIVE)
            rc = AwaitReadersLeaving(pPager);
        if (rc != KELTO_BUSY || !keltoPagerBusyWait(pPager, nAttempt)) {
            if (rc != KELTO_OK && bLog)
                keltoPagerLockError(pPager, rc);
            return rc;
        }
    }
}

void keltoPagerSetBusy(Pager *pPager, int nTimeoutMs, int (*xBusy)(void *, int), void *pBusyArg) {
    pPager->nBusyTimeoutMs = nTimeoutMs > 0 ? nTimeoutMs : 0;
    pPager->xBusy = xBusy;
    pPager->pBusyArg = pBusyArg;
}
