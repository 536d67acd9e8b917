// Rollback of the open write transaction and playback of a journal, both for a rollback that
// must undo writes to the database file and for the recovery from a hot journal.
#include "pager/pager_internal.h"

#include "base/bytes.h"

namespace {

constexpr char kPlaybackError[] = "Page playback error";

// Calls the pager's rollback hook when it goes out of scope.
class RollbackHookCall {
  public:
    explicit RollbackHookCall(Pager *pPager) : pPager_(pPager) {}
    ~RollbackHookCall() {
        if (pPager_->xRollback)
            pPager_->xRollback(pPager_->pRollbackData);
    }
    RollbackHookCall(const RollbackHookCall &) = delete;
    RollbackHookCall &operator=(const RollbackHookCall &) = delete;

  private:
    Pager *pPager_;
};

// What the journal header says, once checked.
struct JournalHeader {
    uint32_t nRec;
    uint32_t iNonce;
    kelto_uint64 nStart;
    uint32_t iSector;
    uint32_t iPageSize;
};

// Reads the header fields after the magic. *pbValid is cleared for a journal that is too short,
// has another magic or sizes out of range (it is then deleted without touching the database).
int ReadJournalHeader(Pager *pPager, kelto_file *pJfd, kelto_int64 iSize, JournalHeader *pHdr,
                      bool *pbValid) {
    *pbValid = false;
    if (iSize <= 31)
        return KELTO_OK;
    unsigned char aMagic[sizeof(KELTO_JOURNAL_MAGIC)];
    uint32_t iStartHigh = 0, iStartLow = 0;
    int rc = pJfd->pMethods->xRead(pJfd, aMagic, sizeof(aMagic), 0);
    if (rc == KELTO_OK && memcmp(aMagic, KELTO_JOURNAL_MAGIC, sizeof(aMagic)) != 0)
        return KELTO_OK;
    if (rc == KELTO_OK)
        rc = ReadInt32(pJfd, &pHdr->nRec, KELTO_JOURNAL_OFS_COUNT);
    if (rc == KELTO_OK)
        rc = ReadInt32(pJfd, &pHdr->iNonce, KELTO_JOURNAL_OFS_NONCE);
    if (rc == KELTO_OK)
        rc = ReadInt32(pJfd, &iStartHigh, KELTO_JOURNAL_OFS_START);
    if (rc == KELTO_OK)
        rc = ReadInt32(pJfd, &iStartLow, KELTO_JOURNAL_OFS_START + 4);
    if (rc == KELTO_OK)
        rc = ReadInt32(pJfd, &pHdr->iSector, KELTO_JOURNAL_OFS_SECTOR);
    if (rc == KELTO_OK)
        rc = ReadInt32(pJfd, &pHdr->iPageSize, KELTO_JOURNAL_OFS_PAGE_SIZE);
    if (rc != KELTO_OK) {
        keltoPagerErrorFormat(pPager, "IO error while reading journal file '%s' header",
                              pPager->zJournal);
        return rc;
    }
    pHdr->nStart = (kelto_uint64(iStartHigh) << 32) | iStartLow;
    // The page sizes the database header accepts (512 to 65536, not only powers of two); the
    // sector size is a power of two.
    *pbValid = keltoPagerPageSizeOk(pHdr->iPageSize) && keltoPagerSectorSizeOk(pHdr->iSector);
    return KELTO_OK;
}

// Whether the journal belongs to this database file (of iDbSize bytes): its page size is the
// database's (the pager's during a rollback, the header's for a hot journal beside a file that
// has one), and the database had its starting size when the transaction began. A transaction
// only ever grows the file, so a starting size beyond the file's pages (or beyond page 1 for a
// file shorter than a page) cannot be this file's.
bool JournalFitsDatabase(Pager *pPager, const JournalHeader &sHdr, kelto_int64 iDbSize, bool bHot) {
    const int iExpected = bHot ? keltoPagerPeekPageSize(pPager, iDbSize) : pPager->iPageSize;
    if (iExpected != 0 && iExpected != int(sHdr.iPageSize))
        return false;
    kelto_uint64 nMaxStart = kelto_uint64(iDbSize > 0 ? iDbSize : 0) / sHdr.iPageSize;
    if (nMaxStart < 1)
        nMaxStart = 1;
    return sHdr.nStart <= nMaxStart;
}

constexpr kelto_uint64 kNoPage = ~kelto_uint64(0);

// Reads the journal record at iOfst into zRecord and gives its page number, or kNoPage for a
// record that is not played back: a wrong checksum (wherever it stands), a page outside what the
// journal restores (beyond its starting size, or the lock page), or a header page that does not
// hold a header of this page size (page 0 is journaled only for its change counter; a page
// number that lost its bytes reads as 0).
int ReadRecord(Pager *pPager, kelto_file *pJfd, const JournalHeader &sHdr, unsigned char *zRecord,
               kelto_int64 iOfst, kelto_uint64 *piPage) {
    const kelto_int64 P = sHdr.iPageSize;
    const int rc = pJfd->pMethods->xRead(pJfd, zRecord, P + KELTO_JOURNAL_RECORD_EXTRA, iOfst);
    if (rc != KELTO_OK)
        return rc;
    uint64_t iNumber = 0;
    uint32_t iSum = 0;
    OvBigEndianUnpack64(zRecord, &iNumber);
    OvBigEndianUnpack32(zRecord + 8 + P, &iSum);
    *piPage = iNumber;
    if (iSum != keltoJournalChecksum(sHdr.iNonce, zRecord + 8, int(P)) || iNumber >= sHdr.nStart ||
        keltoPagerIsLockPage(pPager, iNumber) ||
        (iNumber == 0 && !keltoPagerHeaderImageOk(zRecord + 8, int(P))))
        *piPage = kNoPage;
    return KELTO_OK;
}

// Writes a record's page image back to the database file, and over the cached copy when the
// cache holds pages of this size.
int RestorePage(Pager *pPager, const unsigned char *zRecord, kelto_uint64 iPage, int iPageSize,
                int iCachedPageSize) {
    kelto_file *pFd = pPager->pFd;
    const int rc =
        pFd->pMethods->xWrite(pFd, zRecord + 8, iPageSize, kelto_int64(iPage) * iPageSize);
    if (rc != KELTO_OK)
        return rc;
    KeltoPage *pPage = keltoPageCacheFind(pPager, iPage);
    if (pPage && iCachedPageSize == iPageSize)
        memcpy(pPage->sPage.zData, zRecord + 8, size_t(iPageSize));
    return KELTO_OK;
}

// Steps of the playback between the exclusive lock and the final unlock: restores every whole
// record with a good checksum. A journal that is not valid leaves the database untouched.
int ReplayJournal(Pager *pPager, kelto_file *pJfd, bool bHot) {
    kelto_file *pFd = pPager->pFd;
    // Whatever this reads is either on disk already or restores what the database file holds;
    // the database's own sync below decides whether the journal may go.
    (void)pJfd->pMethods->xSync(pJfd);
    // A journal whose size cannot be had is not known to be invalid: it stays for the next try.
    kelto_int64 iSize = 0;
    int rc = pJfd->pMethods->xFileSize(pJfd, &iSize);
    if (rc != KELTO_OK) {
        keltoPagerError(pPager, kPlaybackError);
        return rc;
    }
    JournalHeader sHdr = {};
    bool bValid = false;
    rc = ReadJournalHeader(pPager, pJfd, iSize, &sHdr, &bValid);
    if (rc != KELTO_OK || !bValid)
        return rc;
    kelto_int64 iDbSize = 0;
    rc = pFd->pMethods->xFileSize(pFd, &iDbSize);
    if (rc != KELTO_OK)
        return rc;
    if (!JournalFitsDatabase(pPager, sHdr, iDbSize, bHot))
        return KELTO_OK; // not this database's journal: deleted, the file left as it is
    const int iCachedPageSize = pPager->iPageSize;
    pPager->iCksumInit = sHdr.iNonce;
    pPager->iPageSize = int(sHdr.iPageSize);
    pPager->iSectorSize = int(sHdr.iSector);
    pPager->nDbSize = sHdr.nStart;
    const kelto_int64 P = sHdr.iPageSize;

    const kelto_int64 iEnd = kelto_int64(sHdr.nStart) * P;
    rc = pFd->pMethods->xTruncate(pFd, iEnd);
    if (rc != KELTO_OK) {
        keltoPagerError(pPager, "IO error while truncating database file");
        return rc;
    }
    pPager->iFileEnd = iEnd;

    const uint32_t nRecord = uint32_t(P) + KELTO_JOURNAL_RECORD_EXTRA;
    auto *zRecord = static_cast<unsigned char *>(OvMemBackendAlloc(pPager->pAllocator, nRecord));
    if (zRecord == nullptr) {
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    // A power loss during the journal's sync can leave a count larger than the records that
    // reached the disk, or a torn last record: only whole records are read. (The database file
    // is written only after that sync returned, so what is missing was never needed.)
    const kelto_int64 nWhole =
        iSize > kelto_int64(sHdr.iSector) ? (iSize - kelto_int64(sHdr.iSector)) / nRecord : 0;
    const kelto_int64 nPlay = nWhole < kelto_int64(sHdr.nRec) ? nWhole : kelto_int64(sHdr.nRec);
    // The header page goes back last: until then its change counter still differs from the one
    // the restored pages were committed under (see keltoPagerCounterUnchanged).
    kelto_int64 iHeaderOfst = -1;
    kelto_int64 iOfst = sHdr.iSector;
    for (kelto_int64 i = 0; i < nPlay && rc == KELTO_OK; i++, iOfst += nRecord) {
        kelto_uint64 iPage = 0;
        rc = ReadRecord(pPager, pJfd, sHdr, zRecord, iOfst, &iPage);
        if (rc == KELTO_OK && iPage == kNoPage)
            continue;
        if (rc == KELTO_OK && iPage == 0)
            iHeaderOfst = iOfst;
        else if (rc == KELTO_OK)
            rc = RestorePage(pPager, zRecord, iPage, int(P), iCachedPageSize);
    }
    if (rc == KELTO_OK && iHeaderOfst >= 0) {
        kelto_uint64 iPage = 0;
        rc = ReadRecord(pPager, pJfd, sHdr, zRecord, iHeaderOfst, &iPage);
        if (rc == KELTO_OK)
            rc = RestorePage(pPager, zRecord, 0, int(P), iCachedPageSize);
    }
    OvMemBackendFree(pPager->pAllocator, zRecord);
    if (rc != KELTO_OK) {
        keltoPagerError(pPager, kPlaybackError);
        return rc;
    }
    // Only a database file on disk lets the journal go: without the sync the next open must
    // play it back again.
    rc = pFd->pMethods->xSync(pFd);
    if (rc != KELTO_OK)
        keltoPagerError(pPager, kPlaybackError);
    return rc;
}

// Opens the journal, takes the exclusive lock (held already for a hot journal) and replays it;
// then the journal is closed and, unless the playback failed, deleted while the exclusive lock
// still keeps every other handle out (no other writer can have a journal of that name yet), and
// the lock goes back to shared.
int PlayBack(Pager *pPager, bool bHot) {
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    kelto_file *pJfd = nullptr;
    int rc = keltoPagerOpenFile(pPager, pPager->zJournal, KELTO_OPEN_READWRITE,
                                "IO error while opening journal file: '%s'", &pJfd);
    if (rc != KELTO_OK)
        return rc;
    if (pPager->eLock < PAGER_LOCK_EXCLUSIVE) {
        rc = keltoPagerLock(pPager, PAGER_LOCK_EXCLUSIVE);
        if (rc != KELTO_OK) {
            keltoPagerError(
                pPager, "Cannot acquire an exclusive lock on the database while journal rollback");
            // The lock's failure is the one reported; the journal was only read.
            (void)keltoPagerCloseFile(pPager, &pJfd);
            return rc;
        }
    }
    rc = ReplayJournal(pPager, pJfd, bHot);
    (void)keltoPagerCloseFile(pPager, &pJfd); // only read: its close loses nothing
    // A journal that outlives a failed deletion restores what the database file now holds, so
    // playing it again is harmless; and no transaction starts while it is there (the journal's
    // creation must delete it first).
    if (rc == KELTO_OK)
        (void)pVfs->xDelete(pVfs, pPager->zJournal, 0);
    // A failed unlock records no lock: the caller sees that and starts afresh.
    (void)keltoPagerUnlock(pPager, PAGER_LOCK_SHARED);
    return rc; // on failure the journal stays for the next attempt
}

int JournalExists(Pager *pPager, int *pbExists) {
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    *pbExists = 0;
    return pVfs->xAccess ? pVfs->xAccess(pVfs, pPager->zJournal, 0, pbExists) : KELTO_OK;
}

} // namespace

int ReadInt32(kelto_file *pFile, uint32_t *pValue, kelto_int64 iOfst) {
    unsigned char aBuf[4];
    const int rc = pFile->pMethods->xRead(pFile, aBuf, sizeof(aBuf), iOfst);
    if (rc == KELTO_OK)
        OvBigEndianUnpack32(aBuf, pValue);
    return rc;
}

int keltoPagerRecoverHotJournal(Pager *pPager, bool *pbPlayed) {
    *pbPlayed = false;
    int bExists = 0;
    int rc = JournalExists(pPager, &bExists);
    if (rc != KELTO_OK || !bExists)
        return rc;
    // A journal whose writer still holds the reserved lock is that writer's: it writes the
    // database file only under the exclusive lock, which the shared lock held here keeps out.
    // (Whoever plays a hot journal back climbs to exclusive without the reserved byte, so that
    // it is never taken for such a writer while the file still holds the dead one's pages.)
    kelto_file *pFd = pPager->pFd;
    int bReserved = 0;
    if (pFd->pMethods->xCheckReservedLock) {
        rc = pFd->pMethods->xCheckReservedLock(pFd, &bReserved);
        if (rc != KELTO_OK || bReserved)
            return rc;
    }
    // A journal whose header an ended transaction invalidated is no journal to play back: read
    // under the shared lock, with no exclusive lock asked for, so that readers which find the
    // kept journal of the last commit pass it by.
    if (keltoPagerJournalInvalidated(pPager))
        return KELTO_OK;
    // Hot. Another handle that found it too may be playing it back: the exclusive lock decides
    // who does, and the loser, told busy, lets go of its lock and looks again later.
    rc = keltoPagerTryLock(pPager, PAGER_LOCK_EXCLUSIVE);
    if (rc != KELTO_OK) {
        if (rc != KELTO_BUSY)
            keltoPagerLockError(pPager, rc);
        return rc;
    }
    // Under the exclusive lock nobody else plays it back or removes it: gone means played back.
    rc = JournalExists(pPager, &bExists);
    kelto_int64 iSize = 0;
    if (rc == KELTO_OK && bExists)
        rc = pFd->pMethods->xFileSize(pFd, &iSize);
    if (rc != KELTO_OK || !bExists || iSize <= 0) {
        // An empty database file: nothing of it reached the file, so the journal has nothing to
        // restore (and one that cannot be deleted stops the first transaction instead).
        if (rc == KELTO_OK && bExists) {
            kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
            // A journal that stays stops the first transaction, which reports it.
            (void)pVfs->xDelete(pVfs, pPager->zJournal, 0);
        }
        // A failed unlock records no lock: the next access starts afresh.
        (void)keltoPagerUnlock(pPager, PAGER_LOCK_SHARED);
        return rc;
    }
    *pbPlayed = true;
    return PlayBack(pPager, true);
}

KeltoPagerTxnResult keltoPagerRollback(Pager *pPager, int bResetKvEngine) {
    pPager->bReadTxn = false;
    // An in-memory database keeps its changes (it has no journal to undo them from), and a
    // database on disk outside a writer state has nothing to undo.
    if (pPager->bMem ||
        (pPager->eState != PAGER_WRITER_LOCKED && pPager->eState != PAGER_WRITER_JOURNAL))
        return KeltoPagerTxnResult{KELTO_OK, false};
    RollbackHookCall sHook(pPager);
    // The header's counter goes back with the pages it counted.
    pPager->iChangeCounter = pPager->iCounterAtBegin;
    pPager->bCounterKnown = pPager->bCounterKnownAtBegin;
    if (pPager->eState == PAGER_WRITER_LOCKED) {
        keltoPagerDropUnwrittenHeader(pPager);
        keltoBitvecDestroy(pPager->pVec);
        pPager->pVec = nullptr;
        keltoPagerLowerToShared(pPager);
        keltoPagerSetState(pPager, PAGER_READER);
        return KeltoPagerTxnResult{KELTO_OK, false};
    }
    if (pPager->pWal) {
        // Nothing of a WAL-mode transaction counts before its commit: its pages are only dropped,
        // and the frames it spilled (or a failed commit left) past the last commit are forgotten:
        // the next append writes over them, its checksums chained from the last commit.
        keltoWalIndexDropPending(&pPager->pWal->sIndex);
    } else if (pPager->iFlags & (PAGER_TXN_WRITE_ERROR | PAGER_TXN_DB_WRITTEN)) {
        if (pPager->pJfd) {
            // Playback reads the journal back through the same file system; the database
            // file's sync at its end is what counts.
            (void)pPager->pJfd->pMethods->xSync(pPager->pJfd);
            (void)keltoPagerCloseFile(pPager, &pPager->pJfd);
        }
        // Playback deletes the journal itself and leaves only the shared lock: from then on the
        // name may already be another writer's journal, so it is not touched again here.
        const int rc = PlayBack(pPager, false);
        if (rc != KELTO_OK)
            return KeltoPagerTxnResult{rc, true};
    } else if (pPager->pJfd) {
        // The database file never lost the transaction's start: the journal's header, should
        // its invalidation not reach the disk, counts no record (the count is written only with
        // the database file's first write) and restores just that start.
        (void)keltoPagerRetireJournal(pPager, false);
    } else {
        // Closed by a commit that failed after the finalisation: the file may hold this
        // transaction's valid header. It goes, as the reserved lock keeps other writers out.
        kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
        // A journal that cannot be deleted stays for the next opener to judge by its header.
        (void)pVfs->xDelete(pVfs, pPager->zJournal, 0);
    }
    pPager->iFlags &= ~(PAGER_TXN_WRITE_ERROR | PAGER_TXN_DB_WRITTEN);
    pPager->iJournalOfst = 0;
    pPager->nRec = 0;
    pPager->nDbSize = pPager->nDbOrigSize;
    if (pPager->nDbOrigSize == 0)
        pPager->bWalFile = false; // the header page that said so is gone
    // Pages that engines still reference go too: that is why the engine is reset below.
    keltoPageCacheDiscard(pPager);
    keltoBitvecDestroy(pPager->pVec);
    pPager->pVec = nullptr;
    keltoPagerLowerToShared(pPager);
    keltoPagerSetState(pPager, PAGER_READER);
    if (bResetKvEngine) {
        const int rc = keltoPagerResetKvEngine(pPager);
        if (rc != KELTO_OK) {
            keltoPagerError(pPager, "Error while reseting pager to its initial state");
            return KeltoPagerTxnResult{rc, true};
        }
    }
    return KeltoPagerTxnResult{KELTO_OK, false};
}
