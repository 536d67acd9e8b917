// The database header on page 0: written for a new database by its first write transaction,
// read and checked when the file is opened, and the engine it names installed.
#include "pager/pager_internal.h"

#include "base/bytes.h"

#include <string.h>

namespace {

constexpr char kMalformed[] = "Malformed database image";

// Database header on page 0 (big-endian integers).
constexpr char kHeaderText[] = "OrvaneKelto"; // 11 bytes, no NUL on disk
constexpr uint32_t kHeaderTextLen = 11;
constexpr uint32_t kHeaderMagic = 0xCA1DB634u;
constexpr uint32_t kOfstMagic = 11;
constexpr uint32_t kOfstTime = 15;
constexpr uint32_t kOfstSector = 19;
constexpr uint32_t kOfstPageSize = 23;
constexpr uint32_t kOfstNameLen = 27;
constexpr uint32_t kOfstName = 29;
constexpr uint32_t kHeaderRead = 512;                        // bytes read from an existing file
constexpr uint32_t kMaxEngineName = kHeaderRead - kOfstName; // 483
constexpr int kDefaultSectorSize = 512;
// The change counter: a tag and a 64-bit count at the end of the 512 header bytes, in the zero
// bytes after the engine name (a header whose name reaches them has no counter). A header
// written without one reads as zeros there: no tag, so every re-lock takes the file as changed.
constexpr uint32_t kOfstCounterTag = 500;
constexpr uint32_t kOfstCounter = 504;
constexpr uint32_t kCounterTag = 0x6B637472u; // "kctr"
// The journal mode: one byte just before the counter's tag, in the zero bytes after the engine
// name (0 rollback, what every header written without it holds; 1 the write-ahead log). A
// header whose name reaches it is in rollback mode. The whole tail from it to the counter's end
// goes to the file in one write when the mode changes.
constexpr uint32_t kOfstMode = 499;
constexpr uint32_t kModeTail = kOfstCounter + 8 - kOfstMode; // 13 bytes

// Whether the engine name of a header ends before the mode byte.
bool NameLeavesModeByte(const unsigned char *zPage) {
    uint16_t nName = 0;
    OvBigEndianUnpack16(zPage + kOfstNameLen, &nName);
    return kOfstName + uint32_t(nName) <= kOfstMode;
}

// The change counter in the 12 bytes from its tag (0 when the tag is not there).
kelto_uint64 CounterOf(const unsigned char *zTag) {
    uint32_t iTag = 0;
    OvBigEndianUnpack32(zTag, &iTag);
    if (iTag != kCounterTag)
        return 0;
    uint64_t iCounter = 0;
    OvBigEndianUnpack64(zTag + (kOfstCounter - kOfstCounterTag), &iCounter);
    return iCounter;
}

// Sector size of a new database: the file's when it is usable as a journal header size (a
// power of two from 32 to 65536; the header reader refuses anything else), else 512.
int NewDatabaseSectorSize(kelto_file *pFd) {
    const int iSector = pFd->pMethods->xSectorSize ? pFd->pMethods->xSectorSize(pFd) : 0;
    if (iSector > 31 && keltoPagerSectorSizeOk(uint32_t(iSector)))
        return iSector;
    return kDefaultSectorSize;
}

// ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | (second / 2)
uint32_t PackTime(const OvTime &t) {
    return (uint32_t(t.tm_year - 1980) << 25) | (uint32_t(t.tm_mon) << 21) |
           (uint32_t(t.tm_mday) << 16) | (uint32_t(t.tm_hour) << 11) | (uint32_t(t.tm_min) << 5) |
           (uint32_t(t.tm_sec) >> 1);
}

// The installed engine's name, as written to a new database's header.
OvString InstalledEngineName(const Pager *pPager) {
    if (pPager->pIo == nullptr)
        return OvString{"", 0};
    const char *zName = pPager->pIo->pMethods->zName;
    return OvString{zName, zName ? OvStrlen(zName) : 0};
}

// The fields of a database header that decide whether it is one.
struct HeaderFields {
    uint32_t iSector;
    uint32_t iPageSize;
    uint16_t nName;
};

// Whether the first 512 bytes of a database file are a header this pager accepts: the text, the
// magic, any page size from 512 to 65536 (not only powers of two) and a sector size that is a
// power of two from 32 to 65536 (it is the journal header's size).
bool ParseHeader(const unsigned char *aHdr, HeaderFields *pOut) {
    uint32_t iMagic = 0;
    OvBigEndianUnpack32(aHdr + kOfstMagic, &iMagic);
    OvBigEndianUnpack32(aHdr + kOfstSector, &pOut->iSector);
    OvBigEndianUnpack32(aHdr + kOfstPageSize, &pOut->iPageSize);
    OvBigEndianUnpack16(aHdr + kOfstNameLen, &pOut->nName);
    return memcmp(aHdr, kHeaderText, kHeaderTextLen) == 0 && iMagic == kHeaderMagic &&
           keltoPagerPageSizeOk(pOut->iPageSize) && keltoPagerSectorSizeOk(pOut->iSector);
}

// Reads and checks the header of a non-empty database file, and installs the engine it names.
int ReadExistingHeader(Pager *pPager, kelto_int64 iFileSize) {
    kelto_file *pFd = pPager->pFd;
    if (iFileSize < kelto_int64(kHeaderRead)) {
        keltoPagerError(pPager, kMalformed);
        return KELTO_CORRUPT;
    }
    unsigned char aHdr[kHeaderRead];
    int rc = pFd->pMethods->xRead(pFd, aHdr, kHeaderRead, 0);
    if (rc != KELTO_OK) {
        keltoPagerError(pPager, "IO error while reading database header");
        return rc;
    }
    HeaderFields sHdr = {};
    if (!ParseHeader(aHdr, &sHdr)) {
        keltoPagerError(pPager, kMalformed);
        return KELTO_CORRUPT;
    }
    const uint32_t iSector = sHdr.iSector;
    const uint32_t iPageSize = sHdr.iPageSize;
    const uint16_t nName = sHdr.nName;
    pPager->iSectorSize = int(iSector);
    pPager->iPageSize = int(iPageSize);

    const uint32_t nCopy = nName > kMaxEngineName ? kMaxEngineName : nName;
    auto *zName = static_cast<char *>(OvMemBackendAlloc(pPager->pAllocator, nCopy + 1));
    if (zName == nullptr) {
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    memcpy(zName, aHdr + kOfstName, nCopy);
    zName[nCopy] = 0;
    if (pPager->zKvName)
        OvMemBackendFree(pPager->pAllocator, pPager->zKvName);
    pPager->zKvName = zName;
    pPager->sKv = OvString{zName, nCopy};
    const int iMode = keltoPagerHeaderMode(aHdr);
    if (iMode != KELTO_JOURNAL_ROLLBACK && iMode != KELTO_JOURNAL_WAL) {
        keltoPagerError(pPager, kMalformed);
        return KELTO_CORRUPT;
    }
    pPager->bWalFile = iMode == KELTO_JOURNAL_WAL;
    // Commits here count from 1: a zero counter is none.
    pPager->iChangeCounter = keltoPagerHeaderHasCounter(aHdr) ? keltoPagerHeaderCounter(aHdr) : 0;
    pPager->bCounterKnown = pPager->iChangeCounter != 0;

    pPager->nDbSize = kelto_uint64(iFileSize) / iPageSize;
    if (pPager->nDbSize == 0)
        pPager->nDbSize = 1;
    pPager->iFileEnd = iFileSize;

    const kelto_kv_methods *pMethods = pPager->xFindEngine(pPager->pEngineTable, zName, nCopy);
    if (pMethods == nullptr) {
        keltoPagerErrorFormat(pPager, "No such Key/Value storage engine '%z'", &pPager->sKv);
        return KELTO_NOTIMPLEMENTED;
    }
    return keltoPagerRegisterKvEngine(pPager, pMethods);
}

} // namespace

int keltoPagerCreateHeaderPage(Pager *pPager) {
    KeltoPage *pPage = keltoPageCacheNew(pPager, 0);
    if (pPage == nullptr) {
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    unsigned char *z = pPage->sPage.zData;
    memcpy(z, kHeaderText, kHeaderTextLen);
    OvBigEndianPack32(z + kOfstMagic, kHeaderMagic);
    memset(&pPager->tmCreate, 0, sizeof(pPager->tmCreate));
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    if (pVfs && pVfs->xCurrentTime)
        // Without the time the header keeps the zero creation time set above.
        (void)pVfs->xCurrentTime(pVfs, &pPager->tmCreate);
    OvBigEndianPack32(z + kOfstTime, PackTime(pPager->tmCreate));
    OvBigEndianPack32(z + kOfstSector, uint32_t(pPager->iSectorSize));
    OvBigEndianPack32(z + kOfstPageSize, uint32_t(pPager->iPageSize));
    OvString sName = InstalledEngineName(pPager);
    // The reader takes at most this many bytes of name from the first 512 bytes.
    if (sName.nByte > kMaxEngineName)
        sName.nByte = kMaxEngineName;
    OvBigEndianPack16(z + kOfstNameLen, uint16_t(sName.nByte));
    if (sName.nByte)
        memcpy(z + kOfstName, sName.zString, sName.nByte);
    if (keltoPagerHeaderHasCounter(z))
        keltoPagerHeaderSetCounter(z, 0);
    // A new database asked to use the write-ahead log says so from its first commit on (which
    // goes through the rollback journal like any first commit).
    if (pPager->iWantMode == KELTO_JOURNAL_WAL && NameLeavesModeByte(z)) {
        z[kOfstMode] = KELTO_JOURNAL_WAL;
        pPager->bWalFile = true;
    }
    keltoPageCacheLink(pPager, pPage);
    keltoPageMakeDirty(pPage);
    pPager->pHeaderPage = pPage;
    pPager->nDbSize = 1;
    return KELTO_OK;
}

int pager_read_db_header(Pager *pPager) {
    const int iTmpPageSize = pPager->zTmpPage ? pPager->iPageSize : 0;
    kelto_file *pFd = pPager->pFd;
    kelto_int64 iFileSize = 0;
    int rc = pFd->pMethods->xFileSize(pFd, &iFileSize);
    if (rc != KELTO_OK)
        return rc;
    pPager->nDbByteSize = iFileSize;
    if (iFileSize <= 0) {
        // A new database: its header is written by the first write transaction.
        pPager->iSectorSize = NewDatabaseSectorSize(pFd);
        pPager->iPageSize = pPager->iNewPageSize;
        pPager->sKv = InstalledEngineName(pPager);
        pPager->nDbSize = 0;
        pPager->iFileEnd = 0;
        pPager->bCounterKnown = false;
        pPager->iChangeCounter = 0;
        pPager->bWalFile = false;
    } else {
        rc = ReadExistingHeader(pPager, iFileSize);
        if (rc != KELTO_OK)
            return rc;
    }
    // Read again after a lost lock, the header keeps the page size the engine works with: the
    // scratch page stays where it is.
    if (pPager->zTmpPage == nullptr || iTmpPageSize != pPager->iPageSize) {
        if (pPager->zTmpPage)
            OvMemBackendFree(pPager->pAllocator, pPager->zTmpPage);
        pPager->zTmpPage = static_cast<unsigned char *>(
            OvMemBackendAlloc(pPager->pAllocator, uint32_t(pPager->iPageSize)));
        if (pPager->zTmpPage == nullptr) {
            keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
            return KELTO_NOMEM;
        }
    }
    memset(pPager->zTmpPage, 0, size_t(pPager->iPageSize));
    return KELTO_OK;
}

int keltoPagerPeekPageSize(Pager *pPager, kelto_int64 iFileSize) {
    if (iFileSize < kelto_int64(kHeaderRead))
        return 0;
    unsigned char aHdr[kHeaderRead];
    kelto_file *pFd = pPager->pFd;
    HeaderFields sHdr = {};
    if (pFd->pMethods->xRead(pFd, aHdr, kHeaderRead, 0) != KELTO_OK || !ParseHeader(aHdr, &sHdr))
        return 0;
    return int(sHdr.iPageSize);
}

void keltoPagerDropUnwrittenHeader(Pager *pPager) {
    KeltoPage *pHeader = pPager->pHeaderPage;
    if (pPager->nDbOrigSize != 0 || pHeader == nullptr || !(pHeader->iFlags & PAGE_DIRTY) ||
        pHeader->nRef > 1) // an engine still holds it: leave it to the next transaction
        return;
    keltoPageCacheDrop(pHeader);
    pPager->nDbSize = pPager->nDbOrigSize;
    pPager->bWalFile = false;
}

bool keltoPagerHeaderImageOk(const unsigned char *zPage, int iPageSize) {
    HeaderFields sHdr = {};
    return iPageSize >= int(kHeaderRead) && ParseHeader(zPage, &sHdr) &&
           int(sHdr.iPageSize) == iPageSize;
}

bool keltoPagerHeaderHasCounter(const unsigned char *zPage) {
    uint16_t nName = 0;
    OvBigEndianUnpack16(zPage + kOfstNameLen, &nName);
    if (kOfstName + uint32_t(nName) > kOfstCounterTag)
        return false;
    uint32_t iTag = 0;
    OvBigEndianUnpack32(zPage + kOfstCounterTag, &iTag);
    // A header made here carries the tag from its creation; one written without it gains it
    // with its first commit here (until then every re-lock counts as a change).
    return iTag == kCounterTag || iTag == 0;
}

kelto_uint64 keltoPagerHeaderCounter(const unsigned char *zPage) {
    return CounterOf(zPage + kOfstCounterTag);
}

void keltoPagerHeaderSetCounter(unsigned char *zPage, kelto_uint64 iCounter) {
    OvBigEndianPack32(zPage + kOfstCounterTag, kCounterTag);
    OvBigEndianPack64(zPage + kOfstCounter, iCounter);
}

bool keltoPagerCounterUnchanged(Pager *pPager) {
    if (!pPager->bCounterKnown || pPager->pFd == nullptr)
        return false;
    unsigned char aCounter[kOfstCounter + 8 - kOfstCounterTag];
    kelto_file *pFd = pPager->pFd;
    if (pFd->pMethods->xRead(pFd, aCounter, sizeof(aCounter), kOfstCounterTag) != KELTO_OK)
        return false;
    // A known counter is never 0, which is what a missing tag reads as.
    return CounterOf(aCounter) == pPager->iChangeCounter;
}

int keltoPagerHeaderMode(const unsigned char *zPage) {
    return NameLeavesModeByte(zPage) ? int(zPage[kOfstMode]) : KELTO_JOURNAL_ROLLBACK;
}

int keltoPagerRecordJournalMode(Pager *pPager, int iMode) {
    kelto_file *pFd = pPager->pFd;
    unsigned char aHdr[kHeaderRead];
    int rc = pFd->pMethods->xRead(pFd, aHdr, kHeaderRead, 0);
    if (rc != KELTO_OK) {
        keltoPagerError(pPager, "IO error while reading database header");
        return rc;
    }
    if (!NameLeavesModeByte(aHdr)) {
        keltoPagerError(pPager, "The engine name fills the database header: no room for the "
                                "journal mode");
        return KELTO_LIMIT;
    }
    aHdr[kOfstMode] = static_cast<unsigned char>(iMode);
    // Other handles see the change by the counter and read the header again.
    kelto_uint64 iCounter = 0;
    if (keltoPagerHeaderHasCounter(aHdr)) {
        iCounter = keltoPagerHeaderCounter(aHdr) + 1;
        if (iCounter == 0)
            iCounter = 1;
        keltoPagerHeaderSetCounter(aHdr, iCounter);
    }
    // One write of the tail: whatever part of it a power cut keeps, the file holds either mode
    // with the same pages.
    rc = keltoPagerWriteBytes(pPager, aHdr + kOfstMode, kModeTail, kOfstMode);
    if (rc == KELTO_OK)
        rc = pFd->pMethods->xSync(pFd);
    if (rc != KELTO_OK) {
        keltoPagerError(pPager, "IO error while recording the journal mode");
        return rc;
    }
    pPager->bWalFile = iMode == KELTO_JOURNAL_WAL;
    if (iCounter != 0) {
        pPager->iChangeCounter = iCounter;
        pPager->bCounterKnown = true;
    }
    return KELTO_OK;
}
