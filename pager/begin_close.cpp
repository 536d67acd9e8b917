// The start of a write transaction and the pager's closing, the hooks its owner installs, and
// the check of the pager's invariants at every change of state.
#include "pager/pager_internal.h"

#include "base/assert.h"

void keltoPagerCheckState(const Pager *pPager) {
    const bool bWriter =
        pPager->eState == PAGER_WRITER_LOCKED || pPager->eState == PAGER_WRITER_JOURNAL;
    KELTO_ASSERT((pPager->eState == PAGER_MEMORY) == (pPager->bMem != 0));
    KELTO_ASSERT(bWriter == (pPager->pVec != nullptr));
    switch (pPager->eState) {
    case PAGER_MEMORY:
        KELTO_ASSERT(pPager->eLock == PAGER_LOCK_EXCLUSIVE && pPager->pFd == nullptr &&
                     pPager->pJfd == nullptr);
        break;
    case PAGER_OPEN:
        KELTO_ASSERT(pPager->pFd == nullptr && pPager->eLock == PAGER_LOCK_NONE &&
                     pPager->pJfd == nullptr);
        break;
    case PAGER_READER:
        // No lock only after a failed unlock; the next access takes the shared lock again.
        KELTO_ASSERT(pPager->pWal == nullptr || pPager->pFd != nullptr);
        KELTO_ASSERT(pPager->pFd != nullptr && pPager->pJfd == nullptr);
        break;
    case PAGER_WRITER_LOCKED:
        KELTO_ASSERT(pPager->pFd != nullptr && pPager->eLock >= PAGER_LOCK_RESERVED &&
                     pPager->pJfd == nullptr);
        break;
    case PAGER_WRITER_JOURNAL:
        KELTO_ASSERT(pPager->pFd != nullptr && pPager->eLock >= PAGER_LOCK_RESERVED);
        // The write-ahead log needs no journal.
        KELTO_ASSERT(pPager->pWal == nullptr || pPager->pJfd == nullptr);
        break;
    }
}

namespace {

// Sleeps, holding no lock, until the reserved lock looks free (true) or the busy settings give
// up (false). A look takes no lock: one that took the shared lock could keep the writer waited
// for from its commit.
bool WaitForWriter(Pager *pPager, int *pnAttempt) {
    kelto_file *pFd = pPager->pFd;
    for (;; ++*pnAttempt) {
        if (!keltoPagerWaitTurn(pPager, *pnAttempt))
            return false;
        int bReserved = 0;
        if (pFd->pMethods->xCheckReservedLock == nullptr ||
            pFd->pMethods->xCheckReservedLock(pFd, &bReserved) != KELTO_OK || !bReserved)
            return true;
    }
}

// The reserved lock for a transaction that starts. While another writer holds it, this handle
// waits as the busy settings allow, holding no lock while it sleeps so that it never keeps that
// writer from committing. At the start of a call (bCallStart) whatever the other writer changed
// is simply taken in; in the middle of an operation it makes the operation fail, since what it
// read is out of date. Inside a read transaction the view is promised and cannot be let go:
// the request fails at once.
int AcquireReserved(Pager *pPager, bool bCallStart) {
    KeltoWaitMarkGuard sMark(pPager);
    for (int nAttempt = 0;; nAttempt++) {
        int rc = bCallStart ? keltoPagerOpenView(pPager) : pager_shared_lock(pPager);
        if (rc != KELTO_OK)
            return rc;
        if (pPager->bViewStale) {
            keltoPagerError(pPager, KELTO_PAGER_VIEW_CHANGED_MESSAGE);
            return KELTO_BUSY;
        }
        // Already in a writer state (an in-memory database always is): nothing to start.
        if (pPager->eState > PAGER_READER || pPager->eLock >= PAGER_LOCK_RESERVED)
            return KELTO_OK;
        rc = keltoPagerTryLock(pPager, PAGER_LOCK_RESERVED);
        // In WAL mode another writer may have committed while this handle held the shared lock:
        // its snapshot must be the newest before it writes.
        if (rc == KELTO_OK && pPager->pWal)
            return keltoWalWriterCheck(pPager, bCallStart && !pPager->bReadTxn);
        if (rc == KELTO_OK)
            return KELTO_OK;
        if (rc == KELTO_BUSY && !pPager->bReadTxn) {
            // A failed unlock records no lock: the retry takes the locks afresh.
            (void)keltoPagerUnlock(pPager, PAGER_LOCK_NONE);
            if (WaitForWriter(pPager, &nAttempt))
                continue;
        }
        keltoPagerLockError(pPager, rc);
        if (rc == KELTO_BUSY)
            keltoPagerError(pPager, "Another process or thread have a reserved lock on this "
                                    "database");
        return rc;
    }
}

int Begin(Pager *pPager, bool bCallStart) {
    int rc = AcquireReserved(pPager, bCallStart);
    if (rc != KELTO_OK || pPager->eState > PAGER_READER)
        return rc;
    pPager->pVec = keltoBitvecCreate(pPager->pAllocator);
    if (pPager->pVec == nullptr) {
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        keltoPagerLowerToShared(pPager);
        return KELTO_NOMEM;
    }
    keltoPagerSetState(pPager, PAGER_WRITER_LOCKED);
    pPager->bCounterBumped = false;
    pPager->iCounterAtBegin = pPager->iChangeCounter;
    pPager->bCounterKnownAtBegin = pPager->bCounterKnown;
    pPager->nDbOrigSize = pPager->nDbSize;
    pPager->iJournalOfst = 0;
    pPager->nRec = 0;
    if (pPager->nDbSize == 0) {
        rc = keltoPagerCreateHeaderPage(pPager);
        if (rc != KELTO_OK) {
            keltoBitvecDestroy(pPager->pVec);
            pPager->pVec = nullptr;
            keltoPagerLowerToShared(pPager);
            keltoPagerSetState(pPager, PAGER_READER);
            return rc;
        }
    }
    return KELTO_OK;
}

// At close: the journal file this pager kept between its transactions goes, when no writer
// holds the reserved lock (one that does may be using it) and its header is invalidated (a
// valid one is a crashed writer's, for the next opener to play back). One attempt at each lock,
// no wait: should another handle stand in the way, the file stays for a later close.
void RemoveKeptJournal(Pager *pPager) {
    if (!pPager->bJournalKept || pPager->eState != PAGER_READER || pPager->pFd == nullptr)
        return;
    if (pPager->eLock < PAGER_LOCK_SHARED &&
        keltoPagerTryLock(pPager, PAGER_LOCK_SHARED) != KELTO_OK)
        return;
    if (keltoPagerTryLock(pPager, PAGER_LOCK_RESERVED) != KELTO_OK)
        return;
    if (keltoPagerJournalInvalidated(pPager)) {
        kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
        // A journal that stays is an invalidated one, for a later close to remove.
        (void)pVfs->xDelete(pVfs, pPager->zJournal, 0);
    }
    pPager->bJournalKept = false;
}

} // namespace

int keltoPagerBegin(Pager *pPager) {
    return Begin(pPager, false);
}

int keltoPagerBeginAtCallStart(Pager *pPager) {
    return Begin(pPager, true);
}

int keltoPagerClose(Pager *pPager) {
    keltoPagerTearDownEngine(pPager);
    if (pPager->pVec) {
        keltoBitvecDestroy(pPager->pVec);
        pPager->pVec = nullptr;
    }
    if (!pPager->bMem) {
        // A journal still open here belongs to a transaction whose rollback failed: it stays on
        // disk for the next opener to play back. Its close loses nothing of it.
        (void)keltoPagerCloseFile(pPager, &pPager->pJfd);
        keltoWalCloseCheckpoint(pPager);
        RemoveKeptJournal(pPager);
        keltoPagerReleaseDatabaseFile(pPager); // every lock given up with the file
        keltoPagerSetState(pPager, PAGER_OPEN);
    }
    return KELTO_OK;
}

bool keltoPagerIsInMemory(const Pager *pPager) {
    return pPager->bMem != 0;
}

bool keltoPagerRollbackUndoesPages(const Pager *pPager) {
    return !pPager->bMem && pPager->eState == PAGER_WRITER_JOURNAL;
}

bool keltoPagerInWriteTxn(const Pager *pPager) {
    return pPager->eState == PAGER_WRITER_LOCKED || pPager->eState == PAGER_WRITER_JOURNAL;
}

void keltoPagerSetCommitHook(Pager *pPager, int (*xCommit)(void *), void *pUserData) {
    pPager->xCommit = xCommit;
    pPager->pCommitData = pUserData;
}

void keltoPagerSetRollbackHook(Pager *pPager, void (*xRollback)(void *), void *pUserData) {
    pPager->xRollback = xRollback;
    pPager->pRollbackData = pUserData;
}
