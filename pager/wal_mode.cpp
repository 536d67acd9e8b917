// The journal mode of a file database: the owner's choice, the WAL state a pager sets up for a
// WAL-mode file (users byte, log file, recovery scan) and lets go of, the conversions between
// the modes, the database size a snapshot gives, and the check a writer makes when it takes the
// writer lock.
#include "pager/pager_internal.h"

#include <string.h>

namespace {

constexpr char kUnsupported[] =
    "The OS layer cannot lock byte ranges (file methods of version 3): no write-ahead log";

// From rollback to WAL mode, under the shared lock with the header read and any hot journal
// played back: the writer lock and the exclusive lock (so that no reader is inside a call), the
// mode recorded in the header, back to shared.
int ConvertToWal(Pager *pPager) {
    int rc = keltoPagerTryLock(pPager, PAGER_LOCK_RESERVED);
    if (rc == KELTO_OK)
        rc = keltoPagerTryLock(pPager, PAGER_LOCK_EXCLUSIVE);
    if (rc == KELTO_OK)
        rc = keltoPagerRecordJournalMode(pPager, KELTO_JOURNAL_WAL);
    if (rc == KELTO_OK)
        rc = keltoPagerUnlock(pPager, PAGER_LOCK_SHARED);
    return rc;
}

// From WAL to rollback mode, for the file's last user: everything checkpointed, the log
// removed, the mode recorded in the header (after the removal: a power cut in between leaves a
// WAL-mode file without a log, which holds the same pages), and the header read again.
int ConvertToRollback(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    int rc = keltoWalLockUsers(pPager, KELTO_RANGE_UNLOCK);
    if (rc == KELTO_OK)
        rc = keltoWalLockUsers(pPager, KELTO_RANGE_EXCLUSIVE);
    if (rc != KELTO_OK) {
        // Still a user: should the shared lock not come back, the file goes at the caller's
        // failure path anyway.
        (void)keltoWalLockUsers(pPager, KELTO_RANGE_SHARED);
        return rc;
    }
    rc = keltoPagerTryLock(pPager, PAGER_LOCK_RESERVED);
    if (rc == KELTO_OK)
        rc = keltoPagerTryLock(pPager, PAGER_LOCK_EXCLUSIVE);
    bool bChanged = false;
    if (rc == KELTO_OK)
        rc = keltoWalRefresh(pPager, &bChanged);
    if (rc == KELTO_OK)
        rc = keltoWalCheckpoint(pPager);
    if (rc == KELTO_OK) {
        keltoWalEndRead(pPager);
        // Checkpointed and synced: the log holds nothing the file lacks.
        (void)keltoPagerCloseFile(pPager, &pWal->pLog);
        kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
        rc = pVfs->xDelete(pVfs, pWal->zLog, 0);
    }
    if (rc == KELTO_OK)
        rc = keltoPagerRecordJournalMode(pPager, KELTO_JOURNAL_ROLLBACK);
    if (rc != KELTO_OK) {
        // The file stays in WAL mode; the caller's failure path lets go of it and the next
        // access starts afresh (its log, if removed, is made again, empty).
        (void)keltoWalLockUsers(pPager, KELTO_RANGE_SHARED);
        return rc;
    }
    keltoWalClose(pPager);
    rc = keltoPagerUnlock(pPager, PAGER_LOCK_SHARED);
    if (rc == KELTO_OK)
        rc = pager_read_db_header(pPager);
    return rc;
}

// Sets up the WAL state and takes the first snapshot (the recovery scan of the log).
int EnterWal(Pager *pPager) {
    int rc = keltoWalOpen(pPager);
    bool bChanged = false;
    if (rc == KELTO_OK)
        rc = keltoWalBeginRead(pPager, &bChanged);
    if (rc == KELTO_OK)
        rc = keltoWalSetDbSize(pPager);
    return rc;
}

} // namespace

bool keltoWalSupported(const Pager *pPager) {
    const kelto_file *pFd = pPager->pFd;
    return pFd && pFd->pMethods && pFd->pMethods->iVersion >= 3 &&
           pFd->pMethods->xLockRange != nullptr;
}

int keltoWalOpen(Pager *pPager) {
    if (pPager->pWal)
        return KELTO_OK;
    if (!keltoWalSupported(pPager)) {
        keltoPagerError(pPager, kUnsupported);
        return KELTO_NOTIMPLEMENTED;
    }
    OvMemBackend *pMem = pPager->pAllocator;
    auto *pWal = static_cast<KeltoWal *>(OvMemBackendAlloc(pMem, sizeof(KeltoWal)));
    if (pWal == nullptr) {
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    memset(pWal, 0, sizeof(*pWal));
    pWal->iSlot = -1;
    const uint32_t nName = OvStrlen(pPager->zFilename);
    pWal->zLog = static_cast<char *>(OvMemBackendAlloc(pMem, nName + sizeof(KELTO_WAL_SUFFIX)));
    pWal->zFrame = static_cast<unsigned char *>(
        OvMemBackendAlloc(pMem, uint32_t(KELTO_WAL_FRAME_HEADER + pPager->iPageSize)));
    pPager->pWal = pWal;
    if (pWal->zLog == nullptr || pWal->zFrame == nullptr) {
        keltoWalClose(pPager);
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    memcpy(pWal->zLog, pPager->zFilename, nName);
    memcpy(pWal->zLog + nName, KELTO_WAL_SUFFIX, sizeof(KELTO_WAL_SUFFIX));
    // The users byte before the log: the last user removes the log only while nobody holds it,
    // so a log file open here is the one named.
    int rc = keltoWalLockUsers(pPager, KELTO_RANGE_SHARED);
    if (rc == KELTO_OK)
        rc = keltoPagerOpenFile(pPager, pWal->zLog, KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE,
                                "IO error while opening the write-ahead log: %s", &pWal->pLog);
    if (rc != KELTO_OK)
        keltoWalClose(pPager);
    return rc;
}

void keltoWalClose(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    if (pWal == nullptr)
        return;
    keltoWalEndRead(pPager);
    if (pWal->bUsers)
        // The byte goes with the database file at the latest.
        (void)keltoWalLockUsers(pPager, KELTO_RANGE_UNLOCK);
    // The log was synced by every commit that counts: its close loses nothing.
    (void)keltoPagerCloseFile(pPager, &pWal->pLog);
    OvMemBackend *pMem = pPager->pAllocator;
    keltoWalIndexFree(pMem, &pWal->sIndex);
    if (pWal->zLog)
        OvMemBackendFree(pMem, pWal->zLog);
    if (pWal->zFrame)
        OvMemBackendFree(pMem, pWal->zFrame);
    if (pWal->zBatch)
        OvMemBackendFree(pMem, pWal->zBatch);
    OvMemBackendFree(pMem, pWal);
    pPager->pWal = nullptr;
}

int keltoWalSetDbSize(Pager *pPager) {
    kelto_file *pFd = pPager->pFd;
    kelto_int64 iSize = 0;
    const int rc = pFd->pMethods->xFileSize(pFd, &iSize);
    if (rc != KELTO_OK)
        return rc;
    pPager->nDbByteSize = iSize;
    pPager->iFileEnd = iSize;
    const kelto_uint64 nLogged = pPager->pWal->nDbPages;
    if (nLogged != 0) {
        pPager->nDbSize = nLogged;
    } else {
        pPager->nDbSize = kelto_uint64(iSize) / kelto_uint64(pPager->iPageSize);
        if (pPager->nDbSize == 0 && iSize > 0)
            pPager->nDbSize = 1;
    }
    return KELTO_OK;
}

int keltoWalApplyMode(Pager *pPager) {
    if (pPager->bMem)
        return KELTO_OK;
    int rc = KELTO_OK;
    if (pPager->pWal == nullptr && !pPager->bWalFile && pPager->iWantMode == KELTO_JOURNAL_WAL) {
        if (!keltoWalSupported(pPager)) {
            keltoPagerError(pPager, kUnsupported);
            return KELTO_NOTIMPLEMENTED;
        }
        // A new database records the mode with its first commit (see the header's creation).
        if (pPager->nDbByteSize <= 0)
            return KELTO_OK;
        rc = ConvertToWal(pPager);
        if (rc != KELTO_OK)
            return rc;
    }
    if (pPager->bWalFile && pPager->pWal == nullptr) {
        rc = EnterWal(pPager);
        if (rc != KELTO_OK)
            return rc;
    }
    if (pPager->pWal && pPager->iWantMode == KELTO_JOURNAL_ROLLBACK)
        rc = ConvertToRollback(pPager);
    return rc;
}

int keltoWalWriterCheck(Pager *pPager, bool bMayReset) {
    bool bChanged = false;
    int rc = keltoWalPeek(pPager, &bChanged);
    if (rc == KELTO_OK && !bChanged)
        return KELTO_OK;
    if (rc == KELTO_OK && !bMayReset) {
        keltoPagerError(pPager, KELTO_PAGER_VIEW_CHANGED_MESSAGE);
        rc = KELTO_BUSY;
    }
    if (rc == KELTO_OK)
        rc = keltoWalRefresh(pPager, &bChanged);
    if (rc == KELTO_OK)
        rc = keltoWalSetDbSize(pPager);
    if (rc == KELTO_OK)
        rc = keltoWalMoveSlot(pPager);
    if (rc == KELTO_OK)
        rc = keltoPagerResetView(pPager);
    if (rc != KELTO_OK)
        keltoPagerLowerToShared(pPager);
    return rc;
}

void keltoWalEnterAfterCreate(Pager *pPager) {
    if (EnterWal(pPager) == KELTO_OK)
        return;
    keltoWalClose(pPager);
    // The next access takes the lock again and, finding the header changed, enters WAL mode.
    (void)keltoPagerUnlock(pPager, PAGER_LOCK_NONE);
    pPager->bCounterKnown = false;
}

int keltoPagerSetJournalMode(Pager *pPager, int iMode) {
    if (iMode != KELTO_JOURNAL_ROLLBACK && iMode != KELTO_JOURNAL_WAL)
        return KELTO_INVALID;
    if (pPager->bMem)
        return KELTO_OK;
    if (pPager->eState != PAGER_OPEN)
        return KELTO_LOCKED;
    pPager->iWantMode = iMode;
    return KELTO_OK;
}

int keltoPagerSetWalCheckpointSize(Pager *pPager, int nBytes) {
    if (nBytes < 0)
        return KELTO_INVALID;
    pPager->nWalCheckpointBytes = nBytes;
    return KELTO_OK;
}

int keltoPagerJournalMode(const Pager *pPager) {
    return pPager->pWal ? KELTO_JOURNAL_WAL : KELTO_JOURNAL_ROLLBACK;
}
