// Opening a pager with what its owner gives it, the database file's opening at the first access
// and its locks, and the file objects and page writes of the database file.
#include "pager/pager_internal.h"

#include <stdint.h>
#include <string.h>

namespace {

constexpr char kJournalSuffix[] = "_kelto_journal";
// The largest write of adjacent pages a commit makes: the copy into the run buffer costs far
// less than a call per page, and the buffer stays small next to the page cache.
constexpr uint32_t kWriteRunBytes = 256 * 1024;

// The whole path compared without regard to ASCII case.
bool PathIs(const char *zPath, uint32_t nPath, const char *zName) {
    const uint32_t nName = OvStrlen(zName);
    return nPath == nName && OvStrnicmp(zPath, zName, nName) == 0;
}

bool IsInMemoryPath(const char *zPath, unsigned int iFlags) {
    if ((iFlags & KELTO_OPEN_IN_MEMORY) || zPath == nullptr || zPath[0] == 0)
        return true;
    const uint32_t nPath = OvStrlen(zPath);
    return PathIs(zPath, nPath, ":mem:") || PathIs(zPath, nPath, ":memory:");
}

// Records the absolute database name in the buffer after the pager and derives the journal
// name from it.
int SetFileNames(Pager *pPager, const kelto_vfs *pVfs, const char *zPath, uint32_t nBuffer) {
    const uint32_t nPath = OvStrlen(zPath);
    pPager->zFilename = reinterpret_cast<char *>(pPager + 1);
    kelto_vfs *pOs = const_cast<kelto_vfs *>(pVfs);
    if (pOs && pOs->xFullPathname &&
        pOs->xFullPathname(pOs, zPath, int(nBuffer - 1), pPager->zFilename) == KELTO_OK) {
        pPager->zFilename[nBuffer - 1] = 0;
    } else {
        memcpy(pPager->zFilename, zPath, nPath + 1);
    }
    const uint32_t nName = OvStrlen(pPager->zFilename);
    pPager->zJournal = static_cast<char *>(OvMemBackendAlloc(pPager->pAllocator, nName + 16));
    if (pPager->zJournal == nullptr)
        return KELTO_NOMEM;
    memcpy(pPager->zJournal, pPager->zFilename, nName);
    memcpy(pPager->zJournal + nName, kJournalSuffix, sizeof(kJournalSuffix));
    return KELTO_OK;
}

void FreePager(Pager *pPager) {
    pPager->sCache.sHash.Release(pPager->pAllocator);
    if (pPager->zJournal)
        OvMemBackendFree(pPager->pAllocator, pPager->zJournal);
    if (pPager->zJournalRecord)
        OvMemBackendFree(pPager->pAllocator, pPager->zJournalRecord);
    if (pPager->zWriteRun)
        OvMemBackendFree(pPager->pAllocator, pPager->zWriteRun);
    OvMemBackendFree(pPager->pAllocator, pPager);
}

// One attempt at the shared lock and what it lets the pager trust: a hot journal played back
// and the header read, unless bTrustCounter and the change counter vouch for the view already.
// KELTO_BUSY (with *pzBusy, the message should the waiting end) when another handle's lock stood
// in the way. On failure the pager may still hold the shared lock.
int TryLockAndValidate(Pager *pPager, bool bTrustCounter, bool *pbPlayed, const char **pzBusy) {
    int rc = keltoPagerTryLock(pPager, PAGER_LOCK_SHARED);
    if (rc != KELTO_OK) {
        *pzBusy = "Another process or thread have a reserved or exclusive lock on this database";
        if (rc != KELTO_BUSY)
            keltoPagerLockError(pPager, rc);
        return rc;
    }
    if (pPager->pWal) {
        // In WAL mode what changed is the log's: its commits past the snapshot, or a new
        // generation.
        bool bChanged = false;
        rc = keltoWalBeginRead(pPager, &bChanged);
        if (rc == KELTO_OK && bChanged) {
            pPager->bWalChanged = true;
            rc = keltoWalSetDbSize(pPager);
        }
        if (rc == KELTO_BUSY)
            *pzBusy = "Every reader slot of the write-ahead log is busy";
        return rc;
    }
    if (bTrustCounter && keltoPagerCounterUnchanged(pPager))
        return KELTO_OK;
    rc = keltoPagerRecoverHotJournal(pPager, pbPlayed);
    if (rc == KELTO_BUSY) {
        *pzBusy = "Cannot acquire an exclusive lock on the database while journal rollback";
        return rc;
    }
    if (rc == KELTO_OK)
        rc = pager_read_db_header(pPager);
    if (rc == KELTO_OK) {
        rc = keltoWalApplyMode(pPager);
        if (rc == KELTO_BUSY)
            *pzBusy = "Another process or thread uses the database: its journal mode cannot change";
    }
    // The playback's unlock failed and took the shared lock with it.
    if (rc == KELTO_OK && pPager->eLock < PAGER_LOCK_SHARED)
        rc = KELTO_IOERR;
    return rc;
}

} // namespace

int keltoPagerLockAndValidate(Pager *pPager, bool bTrustCounter, bool *pbPlayed) {
    *pbPlayed = false;
    KeltoWaitMarkGuard sMark(pPager);
    for (int nAttempt = 0;; nAttempt++) {
        const char *zBusy = nullptr;
        bool bPlayed = false;
        const int rc = TryLockAndValidate(pPager, bTrustCounter, &bPlayed, &zBusy);
        *pbPlayed = *pbPlayed || bPlayed;
        if (rc != KELTO_BUSY)
            return rc;
        // Nothing is held while waiting: a handle that plays a journal back, or a writer that
        // waits for readers to leave, needs this one out of its way.
        (void)keltoPagerUnlock(pPager, PAGER_LOCK_NONE);
        if (!keltoPagerWaitTurn(pPager, nAttempt)) {
            keltoPagerLockError(pPager, KELTO_BUSY);
            keltoPagerError(pPager, zBusy);
            return KELTO_BUSY;
        }
    }
}

int pager_shared_lock(Pager *pPager) {
    if (pPager->eState == PAGER_READER && pPager->eLock < PAGER_LOCK_SHARED)
        return keltoPagerRelockReader(pPager);
    if (pPager->eState != PAGER_OPEN)
        return KELTO_OK;
    kelto_file *pFd = nullptr;
    int rc = keltoPagerOpenFile(pPager, pPager->zFilename, pPager->iOpenFlags,
                                "IO error while opening the target database file: %s", &pFd);
    if (rc != KELTO_OK)
        return rc;
    pPager->pFd = pFd;

    bool bPlayed = false;
    rc = keltoPagerLockAndValidate(pPager, false, &bPlayed);
    if (rc != KELTO_OK) {
        keltoPagerReleaseDatabaseFile(pPager);
        return rc;
    }
    keltoPagerSetState(pPager, PAGER_READER);

    const kelto_kv_methods *pMethods = pPager->pIo ? pPager->pIo->pMethods : nullptr;
    if (pMethods && pMethods->xOpen) {
        rc = pMethods->xOpen(pPager->pEngine, pPager->nDbSize);
        if (rc != KELTO_OK) {
            OvString sName = keltoPagerEngineName(pPager, pMethods);
            keltoPagerErrorFormat(pPager, "xOpen() method of the underlying KV engine '%z' failed",
                                  &sName);
            // Pages read for the failed open are not kept: the next attempt starts afresh.
            keltoPageCacheDiscard(pPager);
            keltoPagerReleaseDatabaseFile(pPager);
            keltoPagerSetState(pPager, PAGER_OPEN);
            return rc;
        }
    }
    return KELTO_OK;
}

int keltoPagerOpen(const KeltoPagerEnv *pEnv, const char *zPath, unsigned int iFlags,
                   Pager **ppPager) {
    *ppPager = nullptr;
    const bool bMem = IsInMemoryPath(zPath, iFlags);
    const char *zEngine = bMem ? "mem" : "hash";
    if (bMem)
        iFlags |= KELTO_OPEN_IN_MEMORY;
    const kelto_kv_methods *pMethods =
        pEnv->xFindEngine(pEnv->pEngineTable, zEngine, OvStrlen(zEngine));
    if (pMethods == nullptr) {
        keltoPagerLogLine(pEnv->pLog, "Cannot install a default Key/Value storage engine");
        return KELTO_NOTIMPLEMENTED;
    }

    const kelto_vfs *pVfs = pEnv->pVfs;
    uint32_t nName = 0; // bytes of the database name buffer after the pager
    if (!bMem) {
        const int mxPathname = (pVfs && pVfs->mxPathname > 0) ? pVfs->mxPathname : 0;
        nName = OvStrlen(zPath) + uint32_t(mxPathname) + 1;
    }
    auto *pPager = static_cast<Pager *>(OvMemBackendAlloc(pEnv->pAllocator, sizeof(Pager) + nName));
    if (pPager == nullptr)
        return KELTO_NOMEM;
    memset(pPager, 0, sizeof(Pager) + nName);
    pPager->pAllocator = pEnv->pAllocator;
    pPager->pEngineParent = pEnv->pEngineParent;
    pPager->pLog = pEnv->pLog;
    pPager->xFindEngine = pEnv->xFindEngine;
    pPager->pEngineTable = pEnv->pEngineTable;
    pPager->iNewPageSize = pEnv->iPageSize;
    if (keltoPageCacheInit(pPager) != KELTO_OK) {
        FreePager(pPager);
        return KELTO_NOMEM;
    }
    pPager->bMem = bMem;
    pPager->iOpenFlags = iFlags;
    pPager->pVfs = pVfs;

    // An unseeded generator writes nothing: the checksum seed stays 0.
    (void)OvRandomness(pEnv->pRandom, sizeof(pPager->iCksumInit), &pPager->iCksumInit);
    pPager->nCacheMax = -1;
    pPager->iWantMode = -1;
    pPager->nWalCheckpointBytes = KELTO_WAL_DEFAULT_CHECKPOINT_BYTES;

    if (!bMem && SetFileNames(pPager, pVfs, zPath, nName) != KELTO_OK) {
        FreePager(pPager);
        return KELTO_NOMEM;
    }
    int rc = keltoPagerRegisterKvEngine(pPager, pMethods);
    if (rc != KELTO_OK) {
        FreePager(pPager);
        return rc;
    }
    if (bMem) {
        pPager->eLock = PAGER_LOCK_EXCLUSIVE;
        keltoPagerSetState(pPager, PAGER_MEMORY);
    } else {
        pPager->eLock = PAGER_LOCK_NONE;
        keltoPagerSetState(pPager, PAGER_OPEN);
    }
    *ppPager = pPager;
    return KELTO_OK;
}

kelto_file *keltoPagerNewFile(Pager *pPager) {
    const int szOsFile = pPager->pVfs && pPager->pVfs->szOsFile > 0 ? pPager->pVfs->szOsFile : 0;
    uint32_t nByte = uint32_t(szOsFile) + 4;
    if (nByte < sizeof(kelto_file))
        nByte = sizeof(kelto_file);
    void *p = OvMemBackendAlloc(pPager->pAllocator, nByte);
    if (p)
        memset(p, 0, nByte);
    return static_cast<kelto_file *>(p);
}

int keltoPagerOpenFile(Pager *pPager, const char *zName, unsigned int iFlags,
                       const char *zFailFormat, kelto_file **ppFile) {
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    int rc = KELTO_IOERR; // no OS layer installed: the file cannot be opened
    kelto_file *pFile = nullptr;
    if (pVfs && pVfs->xOpen) {
        pFile = keltoPagerNewFile(pPager);
        rc = pFile ? pVfs->xOpen(pVfs, zName, pFile, iFlags) : KELTO_NOMEM;
    }
    if (rc != KELTO_OK) {
        keltoPagerErrorFormat(pPager, zFailFormat, zName);
        if (pFile)
            OvMemBackendFree(pPager->pAllocator, pFile); // a failed open is not closed
        return rc;
    }
    *ppFile = pFile;
    return KELTO_OK;
}

int keltoPagerCloseFile(Pager *pPager, kelto_file **ppFile) {
    kelto_file *pFile = *ppFile;
    if (pFile == nullptr)
        return KELTO_OK;
    int rc = KELTO_OK;
    if (pFile->pMethods && pFile->pMethods->xClose)
        rc = pFile->pMethods->xClose(pFile);
    OvMemBackendFree(pPager->pAllocator, pFile);
    *ppFile = nullptr;
    return rc;
}

int keltoPagerTryLock(Pager *pPager, PagerLock eLevel) {
    kelto_file *pFd = pPager->pFd;
    const int rc = pFd->pMethods->xLock(pFd, eLevel);
    if (rc == KELTO_OK)
        pPager->eLock = eLevel;
    return rc;
}

void keltoPagerLockError(Pager *pPager, int rc) {
    keltoPagerError(pPager, rc == KELTO_BUSY ? "Another process or thread hold the requested lock"
                                             : "Error while requesting database lock");
}

int keltoPagerLock(Pager *pPager, PagerLock eLevel) {
    const int rc = keltoPagerTryLock(pPager, eLevel);
    if (rc != KELTO_OK)
        keltoPagerLockError(pPager, rc);
    return rc;
}

int keltoPagerUnlock(Pager *pPager, PagerLock eLevel) {
    // A reader slot belongs to the shared lock: no snapshot is read without it.
    if (eLevel < PAGER_LOCK_SHARED)
        keltoWalEndRead(pPager);
    kelto_file *pFd = pPager->pFd;
    if (pFd == nullptr || pPager->eLock <= eLevel)
        return KELTO_OK;
    const int rc = pFd->pMethods->xUnlock(pFd, eLevel);
    // A layer that fails may hold less than asked for, or nothing (the Unix layer releases every
    // lock when it cannot go back from exclusive to shared): the pager claims nothing then.
    pPager->eLock = rc == KELTO_OK ? eLevel : PAGER_LOCK_NONE;
    return rc;
}

int keltoPagerDropPending(Pager *pPager) {
    kelto_file *pFd = pPager->pFd;
    // Asked of the OS layer whatever the pager records: a refused exclusive request leaves the
    // layer at pending while the pager still records reserved.
    const int rc = pFd->pMethods->xUnlock(pFd, PAGER_LOCK_RESERVED);
    if (rc != KELTO_OK)
        pPager->eLock = PAGER_LOCK_NONE;
    else if (pPager->eLock > PAGER_LOCK_RESERVED)
        pPager->eLock = PAGER_LOCK_RESERVED;
    return rc;
}

void keltoPagerReleaseDatabaseFile(Pager *pPager) {
    if (pPager->pFd == nullptr)
        return;
    keltoWalClose(pPager);
    // The file goes: its locks go with it whatever the unlock says.
    (void)keltoPagerUnlock(pPager, PAGER_LOCK_NONE);
    pPager->eLock = PAGER_LOCK_NONE;
    // The file object goes whatever its close says.
    (void)keltoPagerCloseFile(pPager, &pPager->pFd);
}

int keltoPagerWriteBytes(Pager *pPager, const unsigned char *z, kelto_int64 nByte,
                         kelto_int64 iOfst) {
    kelto_file *pFd = pPager->pFd;
    const int rc = pFd->pMethods->xWrite(pFd, z, nByte, iOfst);
    if (rc == KELTO_OK && iOfst + nByte > pPager->iFileEnd)
        pPager->iFileEnd = iOfst + nByte;
    return rc;
}

int keltoPagerWritePage(Pager *pPager, KeltoPage *pPage) {
    const kelto_uint64 iPage = pPage->sPage.iPage;
    // Never reached (such pages are never made writable); the lock bytes are not to be written.
    if (keltoPagerIsLockPage(pPager, iPage))
        return KELTO_OK;
    return keltoPagerWriteBytes(pPager, pPage->sPage.zData, pPager->iPageSize,
                                kelto_int64(iPage) * pPager->iPageSize);
}

unsigned char *keltoPagerRunBuffer(Pager *pPager) {
    const uint32_t nPage = uint32_t(pPager->iPageSize);
    uint32_t nWant = kWriteRunBytes / nPage * nPage;
    if (nWant < 2 * nPage)
        return nullptr; // pages this large gain nothing from a copy
    if (pPager->zWriteRun && pPager->nWriteRun == nWant)
        return pPager->zWriteRun;
    if (pPager->zWriteRun)
        OvMemBackendFree(pPager->pAllocator, pPager->zWriteRun);
    pPager->zWriteRun = static_cast<unsigned char *>(OvMemBackendAlloc(pPager->pAllocator, nWant));
    pPager->nWriteRun = pPager->zWriteRun ? nWant : 0;
    return pPager->zWriteRun;
}

bool keltoPagerIsLockPage(const Pager *pPager, kelto_uint64 iPage) {
    if (pPager->bMem || pPager->iPageSize <= 0)
        return false;
    const kelto_uint64 nPageSize = kelto_uint64(pPager->iPageSize);
    const kelto_uint64 iFirst = kelto_uint64(KELTO_LOCK_BYTES_OFFSET) / nPageSize;
    const kelto_uint64 iLast =
        kelto_uint64(KELTO_LOCK_BYTES_OFFSET + KELTO_LOCK_BYTES_SIZE - 1) / nPageSize;
    return iPage >= iFirst && iPage <= iLast;
}

bool keltoPagerPageAddressable(const Pager *pPager, kelto_uint64 iPage) {
    if (pPager->iPageSize <= 0)
        return true;
    return iPage < kelto_uint64(INT64_MAX) / kelto_uint64(pPager->iPageSize);
}
