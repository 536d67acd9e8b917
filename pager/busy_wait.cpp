// Waiting for other handles' locks: the busy settings (a handler, or a timeout of growing
// sleeps) and a lock request that retries under them.
#include "pager/pager_internal.h"

namespace {

// Milliseconds slept before attempt n + 1: short at first, so that a lock held for a moment
// costs little, then longer, so that a long wait does not spin.
constexpr int aDelayMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kDelays = int(sizeof(aDelayMs) / sizeof(aDelayMs[0]));

int DelayMs(int nAttempt) {
    return nAttempt < kDelays ? aDelayMs[nAttempt] : aDelayMs[kDelays - 1];
}

// Milliseconds slept over the first nAttempt waits.
kelto_int64 SleptMs(int nAttempt) {
    kelto_int64 nTotal = 0;
    for (int i = 0; i < nAttempt && i < kDelays; i++)
        nTotal += aDelayMs[i];
    if (nAttempt > kDelays)
        nTotal += kelto_int64(nAttempt - kDelays) * aDelayMs[kDelays - 1];
    return nTotal;
}

void SleepMs(Pager *pPager, int nMs) {
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    if (pVfs && pVfs->xSleep && nMs > 0)
        (void)pVfs->xSleep(pVfs, nMs * 1000);
}

} // namespace

bool keltoPagerBusyWait(Pager *pPager, int nAttempt) {
    if (pPager->xBusy) {
        if (pPager->xBusy(pPager->pBusyArg, nAttempt + 1) == 0)
            return false;
        SleepMs(pPager, DelayMs(nAttempt));
        return true;
    }
    const kelto_int64 nLeft = kelto_int64(pPager->nBusyTimeoutMs) - SleptMs(nAttempt);
    if (nLeft <= 0)
        return false;
    const int nDelay = DelayMs(nAttempt);
    SleepMs(pPager, nLeft < nDelay ? int(nLeft) : nDelay);
    return true;
}

int keltoPagerLockWait(Pager *pPager, PagerLock eLevel, bool bLog) {
    for (int nAttempt = 0;; nAttempt++) {
        const int rc = keltoPagerTryLock(pPager, eLevel);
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
