// The rollback journal: its creation, the record written before a page that existed when the
// transaction began is first changed, the early write-out of hot pages, finalisation and the
// record checksum. Making a page writable (keltoKvIopageWrite) ties them together.
#include "pager/pager_internal.h"

#include "base/assert.h"
#include "base/bytes.h"

#include <string.h>

namespace {

constexpr char kPerformRollback[] = "Please perform a rollback";

// More hot pages than this start an early write-out; a handle with a page cache limit lets a
// quarter of it gather first.
constexpr int kHotWriteOutAfter = 127;

uint32_t HotWriteOutAfter(const Pager *pPager) {
    const int n = pPager->nCacheMax / 4;
    return uint32_t(n > kHotWriteOutAfter ? n : kHotWriteOutAfter);
}
constexpr uint32_t kMaxRecords = 0xFFFFFFFFu;

// The nonce of each new journal header steps by this odd constant: records a kept journal still
// holds from an earlier transaction past the count carry another nonce, so their checksums fail.
constexpr uint32_t kNonceStep = 0x9E3779B9u;

// The header's fields for this transaction's journal with a record count of nRec.
void PackHeader(const Pager *pPager, uint32_t nRec, unsigned char *zHeader) {
    memcpy(zHeader, KELTO_JOURNAL_MAGIC, sizeof(KELTO_JOURNAL_MAGIC));
    OvBigEndianPack32(zHeader + KELTO_JOURNAL_OFS_COUNT, nRec);
    OvBigEndianPack32(zHeader + KELTO_JOURNAL_OFS_NONCE, pPager->iCksumInit);
    OvBigEndianPack64(zHeader + KELTO_JOURNAL_OFS_START, pPager->nDbOrigSize);
    OvBigEndianPack32(zHeader + KELTO_JOURNAL_OFS_SECTOR, uint32_t(pPager->iSectorSize));
    OvBigEndianPack32(zHeader + KELTO_JOURNAL_OFS_PAGE_SIZE, uint32_t(pPager->iPageSize));
}

// Opens the journal file (created at the first transaction of this name, kept since) and writes
// this transaction's header over whatever header it holds, the bytes after it left as they
// are. The state stays PAGER_WRITER_LOCKED on failure.
//
// Writing in place is safe: the header holds a record count of 0 until the finalisation, whose
// sync puts it (and the records) on disk before any page of the database file is written. Until
// then the file on disk holds either an invalidated header, or a header (the old one, or this
// one torn or not) that restores nothing the database file does not hold: a header left valid
// by a failed invalidation or deletion belongs to the last transaction that wrote the database,
// whose pages the database file has; one written but not finalised counts no record and starts
// at the database's present size.
int OpenJournal(Pager *pPager) {
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    kelto_file *pJfd = nullptr;
    int rc = keltoPagerOpenFile(pPager, pPager->zJournal, KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE,
                                "IO error while opening journal file: %s", &pJfd);
    if (rc != KELTO_OK)
        return rc;
    const uint32_t nSector = uint32_t(pPager->iSectorSize);
    pPager->iCksumInit += kNonceStep;
    // The header fills the first sector, as the format has it.
    auto *zHeader = static_cast<unsigned char *>(OvMemBackendAlloc(pPager->pAllocator, nSector));
    if (zHeader == nullptr) {
        rc = KELTO_NOMEM;
    } else {
        memset(zHeader, 0, nSector);
        PackHeader(pPager, 0, zHeader);
        rc = pJfd->pMethods->xWrite(pJfd, zHeader, nSector, 0);
        OvMemBackendFree(pPager->pAllocator, zHeader);
    }
    if (rc != KELTO_OK) {
        // What the file holds restores nothing the database file lacks (see above); a removal
        // that fails leaves just that.
        (void)keltoPagerCloseFile(pPager, &pJfd);
        (void)pVfs->xDelete(pVfs, pPager->zJournal, 0);
        return rc;
    }
    pPager->pJfd = pJfd;
    pPager->bJournalKept = true;
    pPager->nRecSynced = -1;
    pPager->iJournalOfst = nSector;
    keltoPagerSetState(pPager, PAGER_WRITER_JOURNAL);
    return KELTO_OK;
}

// One page of the early write-out; a failure leaves a transaction that only a rollback ends.
int WriteHotPage(Pager *pPager, KeltoPage *pPage) {
    const int rc = keltoPagerWritePage(pPager, pPage);
    if (rc != KELTO_OK) {
        pPager->iFlags |= PAGER_TXN_WRITE_ERROR;
        keltoPagerError(pPager, "IO error while writing hot dirty pages, rollback your database");
        keltoPagerError(pPager, kPerformRollback);
    }
    return rc;
}

// Writes the hot pages to the database file in ascending page order once more than 127 have
// gathered, after the journal's record count reached the disk. Failures other than a page write
// only skip the write-out. pTarget, the page being made writable, is never written out here.
int WriteOutHotPages(Pager *pPager, KeltoPage *pTarget) {
    KeltoPageCache &c = pPager->sCache;
    if (c.pHotHead == nullptr)
        return KELTO_OK;
    // Readers leave at the end of their calls: wait for them as at commit. Should they stay,
    // the pages wait for the commit, and the pending lock is given up so that readers come in.
    if (pPager->eLock < PAGER_LOCK_EXCLUSIVE &&
        keltoPagerLockWait(pPager, PAGER_LOCK_EXCLUSIVE, false) != KELTO_OK) {
        // A failed drop records no pending lock; the pages wait for the commit either way.
        (void)keltoPagerDropPending(pPager);
        return KELTO_OK;
    }
    // The header page with this transaction's change counter goes first (see
    // keltoPagerCounterUnchanged), so it is journaled before the record count is synced.
    if (keltoPagerBumpChangeCounter(pPager) != KELTO_OK)
        return KELTO_OK;
    if (pPager->nRecSynced != int64_t(pPager->nRec) && keltoFinalizeJournal(pPager, 0) != KELTO_OK)
        return KELTO_OK;
    keltoPageCacheSortHot(pPager);
    pPager->iFlags |= PAGER_TXN_DB_WRITTEN;
    if (KeltoPage *pHeader = keltoPageCacheFind(pPager, 0);
        pHeader && (pHeader->iFlags & PAGE_DIRTY) && !(pHeader->iFlags & PAGE_DONT_WRITE)) {
        if (const int rc = WriteHotPage(pPager, pHeader); rc != KELTO_OK)
            return rc;
        // A new database's header page stays referenced and dirty: the commit writes it again.
        if (pHeader->nRef == 0)
            keltoPageCacheDrop(pHeader);
    }
    while (KeltoPage *pPage = c.pHotHead) {
        if (pPage->nRef > 0 || pPage == pTarget) {
            // An engine holds this page (or is about to change it) and may go on changing it: it
            // stays dirty (and is written at commit) so that no change made after this point is
            // lost. It goes back on the hot list when its last reference is released.
            keltoPageHotRemove(pPage);
            continue;
        }
        if (!(pPage->iFlags & PAGE_DONT_WRITE)) {
            if (const int rc = WriteHotPage(pPager, pPage); rc != KELTO_OK)
                return rc;
        }
        keltoPageCacheDrop(pPage); // made clean, off both lists, unpinned and freed
    }
    c.nHot = 0;
    return KELTO_OK;
}

// Appends the page's old content to the journal and records its number as journaled.
int JournalPage(Pager *pPager, KeltoPage *pPage) {
    if (pPager->nRec == kMaxRecords) {
        keltoPagerError(pPager, "Journal record limit reached, commit your changes");
        return KELTO_LIMIT;
    }
    kelto_file *pJfd = pPager->pJfd;
    const int nPageSize = pPager->iPageSize;
    const kelto_int64 iOfst = pPager->iJournalOfst;
    // The record (page number, page image, checksum) goes to the file in one write.
    const uint32_t nRecord = uint32_t(nPageSize) + KELTO_JOURNAL_RECORD_EXTRA;
    if (pPager->nJournalRecord != nRecord) {
        if (pPager->zJournalRecord)
            OvMemBackendFree(pPager->pAllocator, pPager->zJournalRecord);
        pPager->zJournalRecord =
            static_cast<unsigned char *>(OvMemBackendAlloc(pPager->pAllocator, nRecord));
        pPager->nJournalRecord = pPager->zJournalRecord ? nRecord : 0;
        if (pPager->zJournalRecord == nullptr) {
            keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
            return KELTO_NOMEM;
        }
    }
    unsigned char *z = pPager->zJournalRecord;
    OvBigEndianPack64(z, pPage->sPage.iPage);
    memcpy(z + 8, pPage->sPage.zData, size_t(nPageSize));
    OvBigEndianPack32(z + 8 + nPageSize,
                      keltoJournalChecksum(pPager->iCksumInit, pPage->sPage.zData, nPageSize));
    const int rc = pJfd->pMethods->xWrite(pJfd, z, nRecord, iOfst);
    if (rc != KELTO_OK)
        return rc;
    pPager->iJournalOfst += nPageSize + KELTO_JOURNAL_RECORD_EXTRA;
    pPager->nRec++;
    // Without the mark the page would be journaled again after its first change, and playback
    // would then restore that changed copy: refuse the write instead (the page is unchanged, so
    // the record written just now is harmless).
    if (keltoBitvecSet(pPager->pVec, pPage->sPage.iPage) != KELTO_OK) {
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    return KELTO_OK;
}

} // namespace

int keltoPagerBumpChangeCounter(Pager *pPager) {
    if (pPager->bCounterBumped)
        return KELTO_OK;
    kelto_page *pPg = nullptr;
    int rc = keltoKvIoPageGet(pPager, 0, &pPg);
    if (rc != KELTO_OK)
        return rc;
    KeltoPage *pPage = keltoPageOf(pPg);
    unsigned char *z = pPg->zData;
    if (!keltoPagerHeaderHasCounter(z)) {
        // An engine name that fills the header leaves no room: every re-lock counts as a change.
        pPager->bCounterKnown = false;
        pPager->bCounterBumped = true;
    } else {
        // Journaled like any page, so that a rollback or a crash restores the counter with the
        // pages it counts (a new database's header page needs no journal).
        if (pPager->nDbOrigSize > 0 && !keltoBitvecTest(pPager->pVec, 0))
            rc = JournalPage(pPager, pPage);
        if (rc == KELTO_OK) {
            kelto_uint64 iCounter = keltoPagerHeaderCounter(z) + 1;
            if (iCounter == 0)
                iCounter = 1; // 0 reads as no counter
            keltoPagerHeaderSetCounter(z, iCounter);
            keltoPageMakeDirty(pPage);
            pPager->iChangeCounter = iCounter;
            pPager->bCounterKnown = true;
            pPager->bCounterBumped = true;
        }
    }
    // Giving back a page reference always succeeds.
    (void)keltoKvIoPageUnRef(pPg);
    return rc;
}

uint32_t keltoJournalChecksum(uint32_t iNonce, const unsigned char *zPage, int iPageSize) {
    uint32_t iSum = iNonce;
    for (int k = iPageSize - 200; k > 0; k -= 200)
        iSum += zPage[k];
    return iSum;
}

bool keltoJournalMagicInvalidated(const unsigned char *aMagic) {
    for (size_t i = 0; i < sizeof(KELTO_JOURNAL_MAGIC); i++)
        if (aMagic[i] != 0)
            return false;
    return true;
}

bool keltoPagerJournalInvalidated(Pager *pPager) {
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    kelto_file *pJfd = keltoPagerNewFile(pPager);
    if (pJfd == nullptr || pVfs->xOpen(pVfs, pPager->zJournal, pJfd, 0) != KELTO_OK) {
        if (pJfd)
            OvMemBackendFree(pPager->pAllocator, pJfd); // a failed open is not closed
        return false;
    }
    unsigned char aMagic[sizeof(KELTO_JOURNAL_MAGIC)];
    const bool bInvalidated = pJfd->pMethods->xRead(pJfd, aMagic, sizeof(aMagic), 0) == KELTO_OK &&
                              keltoJournalMagicInvalidated(aMagic);
    (void)keltoPagerCloseFile(pPager, &pJfd); // only read
    return bInvalidated;
}

int keltoPagerRetireJournal(Pager *pPager, bool bDurable) {
    kelto_file *pJfd = pPager->pJfd;
    KELTO_ASSERT(pJfd != nullptr);
    // The header's fields go, the magic first among them: neither this code nor a reader of the
    // plain format takes the file for a journal to play back. The records stay for the next
    // transaction to write over.
    static constexpr unsigned char aZero[KELTO_JOURNAL_HEADER_BYTES] = {};
    int rc = pJfd->pMethods->xWrite(pJfd, aZero, sizeof(aZero), 0);
    if (rc == KELTO_OK && bDurable) {
        rc = pJfd->pMethods->xSync(pJfd);
        if (rc != KELTO_OK) {
            // Not known to be on disk, so the commit is not durable and must end in a rollback,
            // whose playback needs the header back (should the removal below fail).
            unsigned char aHeader[KELTO_JOURNAL_HEADER_BYTES] = {};
            PackHeader(pPager, pPager->nRec, aHeader);
            // Only an attempt: should it fail too, the removal below still ends the journal.
            (void)pJfd->pMethods->xWrite(pJfd, aHeader, sizeof(aHeader), 0);
        }
    }
    (void)keltoPagerCloseFile(pPager, &pPager->pJfd); // on disk, or removed below
    if (rc == KELTO_OK)
        return KELTO_OK;
    // The file may still hold the valid header: it goes the old way, removed (and its directory
    // synced by the OS layer).
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    rc = pVfs->xDelete(pVfs, pPager->zJournal, 0);
    if (rc == KELTO_OK)
        pPager->bJournalKept = false;
    return bDurable ? rc : KELTO_OK;
}

int keltoFinalizeJournal(Pager *pPager, int bClose) {
    KELTO_ASSERT(pPager->eLock == PAGER_LOCK_EXCLUSIVE);
    kelto_file *pJfd = pPager->pJfd;
    // The records reach the disk before the count that makes playback trust them: a power loss
    // during one sync could otherwise keep the new count while a sector of the records kept
    // its old bytes, and the record checksum (a sample of the page image) would not notice.
    int rc = KELTO_OK;
    if (pPager->nRec > 0 && pPager->nRecSynced != int64_t(pPager->nRec)) {
        rc = pJfd->pMethods->xSync(pJfd);
        if (rc != KELTO_OK)
            return rc;
    }
    unsigned char aCount[4];
    OvBigEndianPack32(aCount, pPager->nRec);
    rc = pJfd->pMethods->xWrite(pJfd, aCount, sizeof(aCount), KELTO_JOURNAL_OFS_COUNT);
    if (rc != KELTO_OK && pPager->nRec != 0)
        return rc;
    // The database file is written only after this sync: a journal that did not reach the disk
    // could not undo those writes, so a failed sync fails the finalisation (journal kept open).
    rc = pJfd->pMethods->xSync(pJfd);
    if (rc != KELTO_OK)
        return rc;
    pPager->nRecSynced = pPager->nRec;
    // The journal is on disk: a failed close loses nothing.
    if (bClose)
        (void)keltoPagerCloseFile(pPager, &pPager->pJfd);
    return KELTO_OK;
}

int keltoKvIopageWrite(kelto_page *pPg) {
    if (pPg == nullptr)
        return KELTO_OK;
    KeltoPage *pPage = keltoPageOf(pPg);
    Pager *pPager = pPage->pPager;
    int rc = keltoPagerBegin(pPager);
    if (rc != KELTO_OK)
        return rc;
    const kelto_uint64 iPage = pPg->iPage;
    if (!pPager->bMem) {
        // A commit that failed after closing the journal leaves a transaction that can only be
        // rolled back: nothing more may change without a journal to undo it.
        if (pPager->eState == PAGER_WRITER_JOURNAL && pPager->pJfd == nullptr && !pPager->pWal) {
            keltoPagerError(pPager, kPerformRollback);
            return KELTO_ABORT;
        }
        // The lock page is never handed out as a new page, and page 0 (the pager's header) is
        // no engine's: an engine that reaches either through a page number it read has a
        // damaged image. Journals thus never hold page 0, and playback refuses it.
        if (iPage == 0 || keltoPagerIsLockPage(pPager, iPage)) {
            keltoPagerError(pPager, "Malformed database image");
            return KELTO_CORRUPT;
        }
        if (!keltoPagerPageAddressable(pPager, iPage)) {
            keltoPagerError(pPager, "Database maximum page limit (64-bit) reached");
            return KELTO_LIMIT;
        }
        if (pPager->pWal) {
            // The write-ahead log needs no journal: the page stays in the cache until the commit
            // or a spill.
            if (pPager->eState == PAGER_WRITER_LOCKED)
                keltoPagerSetState(pPager, PAGER_WRITER_JOURNAL);
        } else if (pPager->eState == PAGER_WRITER_LOCKED) {
            rc = OpenJournal(pPager);
            if (rc != KELTO_OK)
                return rc;
        }
        // In WAL mode the hot pages are spilled to the log instead of the database file.
        if (pPager->sCache.nHot > HotWriteOutAfter(pPager)) {
            rc = pPager->pWal ? keltoWalSpill(pPager, pPage) : WriteOutHotPages(pPager, pPage);
            if (rc != KELTO_OK)
                return rc;
        }
        if (!pPager->pWal && iPage < pPager->nDbOrigSize && !keltoBitvecTest(pPager->pVec, iPage)) {
            rc = JournalPage(pPager, pPage);
            if (rc != KELTO_OK)
                return rc;
        }
    }
    keltoPageMakeDirty(pPage);
    if (iPage + 1 > pPager->nDbSize) {
        pPager->nDbSize = iPage + 1;
        if (pPager->nDbSize == ~kelto_uint64(0)) {
            keltoPagerError(pPager, "Database maximum page limit (64-bit) reached");
            return KELTO_LIMIT;
        }
    }
    return KELTO_OK;
}
