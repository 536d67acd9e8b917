// Pager open and engine installation, the database file's opening, locks and header, the start
// of a write transaction and closing.
#include "pager/pager.h"

#include "core/library.h"
#include "engines/engine_registry.h"
#include "values/bytes.h"

#include <stdint.h>
#include <string.h>

namespace {

constexpr char kMalformed[] = "Malformed database image";
constexpr char kJournalSuffix[] = "_kelto_journal";

// Database header on page 0 (big-endian integers).
constexpr char kHeaderText[] = "OrvaneKelto"; // 11 bytes, no NUL on disk
constexpr uint32_t kHeaderTextLen = 11;
constexpr uint32_t kHeaderMagic = 0xCA1DB634u;
constexpr uint32_t kOfsMagic = 11;
constexpr uint32_t kOfsTime = 15;
constexpr uint32_t kOfsSector = 19;
constexpr uint32_t kOfsPageSize = 23;
constexpr uint32_t kOfsNameLen = 27;
constexpr uint32_t kOfsName = 29;
constexpr uint32_t kHeaderRead = 512;                       // bytes read from an existing file
constexpr uint32_t kMaxEngineName = kHeaderRead - kOfsName; // 483
constexpr int kDefaultSectorSize = 512;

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

// The engine instance follows its service table in one block: [kelto_kv_io][instance].
kelto_kv_engine *EngineOfIo(kelto_kv_io *pIo) {
    return reinterpret_cast<kelto_kv_engine *>(pIo + 1);
}

// Bytes of an engine instance: at least its header, whatever the engine declares.
uint32_t InstanceBytes(const kelto_kv_methods *pMethods) {
    const uint32_t nKv = pMethods->szKv > 0 ? uint32_t(pMethods->szKv) : 0;
    return nKv < sizeof(kelto_kv_engine) ? uint32_t(sizeof(kelto_kv_engine)) : nKv;
}

// Bytes of the handle's cursor (szCursor is at least 1): 4 more when the engine declares fewer
// than 4, and at least the cursor header.
uint32_t CursorBytes(const kelto_kv_methods *pMethods) {
    uint32_t nCursor =
        uint32_t(pMethods->szCursor < 4 ? pMethods->szCursor + 4 : pMethods->szCursor);
    if (nCursor < sizeof(kelto_kv_cursor))
        nCursor = sizeof(kelto_kv_cursor);
    return nCursor;
}

// The engine's name for messages: the one recorded by the pager, else the method table's.
OvString EngineName(const Pager *pPager, const kelto_kv_methods *pMethods) {
    if (pPager->sKv.nByte > 0)
        return pPager->sKv;
    return OvString{pMethods->zName, OvStrlen(pMethods->zName)};
}

// Releases the handle's cursor and the engine instance; the pager has no engine afterwards.
void TearDownEngine(Pager *pPager) {
    kelto *pStore = pPager->pDb;
    if (pPager->pEngine == nullptr)
        return;
    const kelto_kv_methods *pMethods = pPager->pIo->pMethods;
    if (pStore->pCursor) {
        if (pMethods->xCursorRelease)
            pMethods->xCursorRelease(pStore->pCursor);
        OvMemBackendPoolFree(pPager->pAllocator, pStore->pCursor);
        pStore->pCursor = nullptr;
    }
    if (pMethods->xRelease)
        pMethods->xRelease(pPager->pEngine);
    OvMemBackendFree(pPager->pAllocator, pPager->pIo);
    pPager->pEngine = nullptr;
    pPager->pIo = nullptr;
}

// The handle's single cursor over the installed engine.
int CreateCursor(Pager *pPager, const kelto_kv_methods *pMethods) {
    kelto *pStore = pPager->pDb;
    if (pMethods->szCursor < 1) {
        keltoGenErrorFormat(pStore, "Storage engine '%s' does not support cursors",
                            pMethods->zName);
        return KELTO_NOTIMPLEMENTED;
    }
    const uint32_t nCursor = CursorBytes(pMethods);
    auto *pCursor =
        static_cast<kelto_kv_cursor *>(OvMemBackendPoolAlloc(pPager->pAllocator, nCursor));
    if (pCursor == nullptr) {
        keltoGenError(pStore, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    memset(pCursor, 0, nCursor);
    pCursor->pStore = pPager->pEngine;
    if (pMethods->xCursorInit)
        pMethods->xCursorInit(pCursor);
    pStore->pCursor = pCursor;
    return KELTO_OK;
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
    kelto *pStore = pPager->pDb;
    pPager->sCache.sHash.Release(pPager->pAllocator);
    if (pPager->zJournal)
        OvMemBackendFree(pPager->pAllocator, pPager->zJournal);
    OvMemBackendFree(pPager->pAllocator, pPager);
    pStore->pPager = nullptr;
}

// Gives up the database file: its lock, then the file object (back to PAGER_OPEN's rule that no
// file is open).
void ReleaseDatabaseFile(Pager *pPager) {
    if (pPager->pFd == nullptr)
        return;
    if (pPager->iLock > KELTO_LOCK_NONE)
        keltoPagerUnlock(pPager, KELTO_LOCK_NONE);
    (void)keltoPagerCloseFile(pPager, &pPager->pFd);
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

// Page 0 of a new database: the header, dirty and held by the pager, never journaled.
int CreateHeaderPage(Pager *pPager) {
    KeltoPage *pPage = keltoPageCacheNew(pPager, 0);
    if (pPage == nullptr) {
        keltoGenError(pPager->pDb, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    unsigned char *z = pPage->sPage.zData;
    memcpy(z, kHeaderText, kHeaderTextLen);
    OvBigEndianPack32(z + kOfsMagic, kHeaderMagic);
    memset(&pPager->tmCreate, 0, sizeof(pPager->tmCreate));
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    if (pVfs && pVfs->xCurrentTime)
        (void)pVfs->xCurrentTime(pVfs, &pPager->tmCreate);
    OvBigEndianPack32(z + kOfsTime, PackTime(pPager->tmCreate));
    OvBigEndianPack32(z + kOfsSector, uint32_t(pPager->iSectorSize));
    OvBigEndianPack32(z + kOfsPageSize, uint32_t(pPager->iPageSize));
    OvString sName = InstalledEngineName(pPager);
    // The reader takes at most this many bytes of name from the first 512 bytes.
    if (sName.nByte > kMaxEngineName)
        sName.nByte = kMaxEngineName;
    OvBigEndianPack16(z + kOfsNameLen, uint16_t(sName.nByte));
    if (sName.nByte)
        memcpy(z + kOfsName, sName.zString, sName.nByte);
    keltoPageCacheLink(pPager, pPage);
    keltoPageMakeDirty(pPage);
    pPager->pHeaderPage = pPage;
    pPager->dbSize = 1;
    return KELTO_OK;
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
    OvBigEndianUnpack32(aHdr + kOfsMagic, &iMagic);
    OvBigEndianUnpack32(aHdr + kOfsSector, &pOut->iSector);
    OvBigEndianUnpack32(aHdr + kOfsPageSize, &pOut->iPageSize);
    OvBigEndianUnpack16(aHdr + kOfsNameLen, &pOut->nName);
    return memcmp(aHdr, kHeaderText, kHeaderTextLen) == 0 && iMagic == kHeaderMagic &&
           keltoPagerPageSizeOk(pOut->iPageSize) && keltoPagerSectorSizeOk(pOut->iSector);
}

// Reads and checks the header of a non-empty database file, and installs the engine it names.
int ReadExistingHeader(Pager *pPager, kelto_int64 iFileSize) {
    kelto *pDb = pPager->pDb;
    kelto_file *pFd = pPager->pFd;
    if (iFileSize < kelto_int64(kHeaderRead)) {
        keltoGenError(pDb, kMalformed);
        return KELTO_CORRUPT;
    }
    unsigned char aHdr[kHeaderRead];
    int rc = pFd->pMethods->xRead(pFd, aHdr, kHeaderRead, 0);
    if (rc != KELTO_OK) {
        keltoGenError(pDb, "IO error while reading database header");
        return rc;
    }
    HeaderFields sHdr = {};
    if (!ParseHeader(aHdr, &sHdr)) {
        keltoGenError(pDb, kMalformed);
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
        keltoGenError(pDb, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    memcpy(zName, aHdr + kOfsName, nCopy);
    zName[nCopy] = 0;
    if (pPager->zKvName)
        OvMemBackendFree(pPager->pAllocator, pPager->zKvName);
    pPager->zKvName = zName;
    pPager->sKv = OvString{zName, nCopy};

    pPager->dbSize = kelto_uint64(iFileSize) / iPageSize;
    if (pPager->dbSize == 0)
        pPager->dbSize = 1;
    pPager->iFileEnd = iFileSize;

    const kelto_kv_methods *pMethods = keltoFindKVStore(&sKeltoMPGlobal.aStorage, zName, nCopy);
    if (pMethods == nullptr) {
        keltoGenErrorFormat(pDb, "No such Key/Value storage engine '%z'", &pPager->sKv);
        return KELTO_NOTIMPLEMENTED;
    }
    return keltoPagerRegisterKvEngine(pPager, pMethods);
}

int CallKvConfig(Pager *pPager, int iVerb, ...) {
    const kelto_kv_methods *pMethods = pPager->pIo ? pPager->pIo->pMethods : nullptr;
    if (pMethods == nullptr || pMethods->xConfig == nullptr)
        return KELTO_OK;
    va_list ap;
    va_start(ap, iVerb);
    const int rc = pMethods->xConfig(pPager->pEngine, iVerb, ap);
    va_end(ap);
    return rc;
}

// The settings recorded from the handle, on a freshly set up instance (before its xOpen, so
// that a database written with another hash function opens again).
void ApplyKvConfig(Pager *pPager) {
    if (pPager->xKvHash)
        (void)CallKvConfig(pPager, KELTO_KV_CONFIG_HASH_FUNC, pPager->xKvHash);
    if (pPager->xKvCmp)
        (void)CallKvConfig(pPager, KELTO_KV_CONFIG_CMP_FUNC, pPager->xKvCmp);
    keltoPagerConfigureKvCache(pPager);
}

} // namespace

void keltoPagerRecordKvConfig(Pager *pPager, int iVerb, void *pFunc) {
    if (iVerb == KELTO_KV_CONFIG_HASH_FUNC)
        pPager->xKvHash = reinterpret_cast<uint32_t (*)(const void *, uint32_t)>(pFunc);
    else if (iVerb == KELTO_KV_CONFIG_CMP_FUNC)
        pPager->xKvCmp = reinterpret_cast<int (*)(const void *, const void *, uint32_t)>(pFunc);
}

void keltoPagerConfigureKvCache(Pager *pPager) {
    if (pPager->nCacheMax > 0)
        (void)CallKvConfig(pPager, KELTO_KV_CONFIG_CACHE_PAGES, pPager->nCacheMax);
}

int keltoPagerOpen(const kelto_vfs *pVfs, kelto *pStore, const char *zPath, unsigned int iFlags) {
    const bool bMem = IsInMemoryPath(zPath, iFlags);
    const char *zEngine = bMem ? "mem" : "hash";
    if (bMem)
        iFlags |= KELTO_OPEN_IN_MEMORY;
    const kelto_kv_methods *pMethods =
        keltoFindKVStore(&sKeltoMPGlobal.aStorage, zEngine, OvStrlen(zEngine));
    if (pMethods == nullptr) {
        keltoGenError(pStore, "Cannot install a default Key/Value storage engine");
        return KELTO_NOTIMPLEMENTED;
    }

    uint32_t nName = 0; // bytes of the database name buffer after the pager
    if (!bMem) {
        const int mxPathname = (pVfs && pVfs->mxPathname > 0) ? pVfs->mxPathname : 0;
        nName = OvStrlen(zPath) + uint32_t(mxPathname) + 1;
    }
    auto *pPager = static_cast<Pager *>(OvMemBackendAlloc(&pStore->sMem, sizeof(Pager) + nName));
    if (pPager == nullptr)
        return KELTO_NOMEM;
    memset(pPager, 0, sizeof(Pager) + nName);
    pPager->pAllocator = &pStore->sMem;
    pPager->pDb = pStore;
    pStore->pPager = pPager;
    if (keltoPageCacheInit(pPager) != KELTO_OK) {
        FreePager(pPager);
        return KELTO_NOMEM;
    }
    pPager->is_mem = bMem;
    pPager->iOpenFlags = iFlags;
    pPager->pVfs = pVfs;

    OvRandomSeedIfNeeded(&pPager->sPrng);
    (void)OvRandomness(&pPager->sPrng, sizeof(pPager->cksumInit), &pPager->cksumInit);
    pPager->nCacheMax = -1;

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
        pPager->iState = PAGER_MEMORY;
        pPager->iLock = KELTO_LOCK_EXCLUSIVE;
    } else {
        pPager->iState = PAGER_OPEN;
        pPager->iLock = KELTO_LOCK_NONE;
    }
    return KELTO_OK;
}

int keltoPagerRegisterKvEngine(Pager *pPager, const kelto_kv_methods *pMethods) {
    if (pPager->pEngine && pPager->pIo->pMethods == pMethods)
        return KELTO_OK;
    TearDownEngine(pPager);

    kelto *pStore = pPager->pDb;
    const uint32_t nBlock = uint32_t(sizeof(kelto_kv_io)) + InstanceBytes(pMethods);
    auto *pIo = static_cast<kelto_kv_io *>(OvMemBackendAlloc(pPager->pAllocator, nBlock));
    if (pIo == nullptr) {
        keltoGenError(pStore, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    memset(pIo, 0, nBlock);
    keltoKvIoInit(pIo, pPager, pMethods);
    kelto_kv_engine *pEngine = EngineOfIo(pIo);
    pEngine->pIo = pIo;
    if (pMethods->xInit) {
        int rc = pMethods->xInit(pEngine, keltoLibPageSize());
        if (rc != KELTO_OK) {
            OvString sName = EngineName(pPager, pMethods);
            keltoGenErrorFormat(pStore, "xInit() method of the underlying KV engine '%z' failed",
                                &sName);
            OvMemBackendFree(pPager->pAllocator, pIo);
            return rc;
        }
    }
    pPager->pEngine = pEngine;
    pPager->pIo = pIo;
    int rc = CreateCursor(pPager, pMethods);
    if (rc != KELTO_OK) {
        // The instance was set up: let the engine free what it owns before it goes.
        TearDownEngine(pPager);
        return rc;
    }
    return KELTO_OK;
}

int keltoPagerResetKvEngine(Pager *pPager) {
    if (pPager->pEngine == nullptr)
        return KELTO_OK;
    kelto_kv_io *pIo = pPager->pIo;
    const kelto_kv_methods *pMethods = pIo->pMethods;
    kelto_kv_engine *pEngine = pPager->pEngine;
    if (pMethods->xRelease)
        pMethods->xRelease(pEngine);
    memset(pEngine, 0, InstanceBytes(pMethods));
    pEngine->pIo = pIo;
    int rc = KELTO_OK;
    if (pMethods->xInit)
        rc = pMethods->xInit(pEngine, pPager->iPageSize);
    // The cursor pointed into the released state: set it up afresh over the same instance.
    kelto_kv_cursor *pCursor = pPager->pDb->pCursor;
    if (pCursor) {
        memset(pCursor, 0, CursorBytes(pMethods));
        pCursor->pStore = pEngine;
        if (rc == KELTO_OK && pMethods->xCursorInit)
            pMethods->xCursorInit(pCursor);
    }
    if (rc == KELTO_OK)
        ApplyKvConfig(pPager);
    if (rc == KELTO_OK && pMethods->xOpen)
        rc = pMethods->xOpen(pEngine, pPager->dbSize);
    return rc;
}

void keltoPagerDropUnwrittenHeader(Pager *pPager) {
    KeltoPage *pHeader = pPager->pHeaderPage;
    if (pPager->dbOrigSize != 0 || pHeader == nullptr || !(pHeader->iFlags & PAGE_DIRTY) ||
        pHeader->nRef > 1) // an engine still holds it: leave it to the next transaction
        return;
    keltoPageCacheDrop(pHeader);
    pPager->dbSize = pPager->dbOrigSize;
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

int keltoPagerLock(Pager *pPager, int iLevel) {
    kelto_file *pFd = pPager->pFd;
    const int rc = pFd->pMethods->xLock(pFd, iLevel);
    if (rc == KELTO_OK) {
        pPager->iLock = iLevel;
        return KELTO_OK;
    }
    keltoGenError(pPager->pDb, rc == KELTO_BUSY
                                   ? "Another process or thread hold the requested lock"
                                   : "Error while requesting database lock");
    return rc;
}

void keltoPagerUnlock(Pager *pPager, int iLevel) {
    kelto_file *pFd = pPager->pFd;
    if (pFd == nullptr)
        return;
    (void)pFd->pMethods->xUnlock(pFd, iLevel);
    pPager->iLock = iLevel;
}

int keltoPagerWritePage(Pager *pPager, KeltoPage *pPage) {
    const kelto_uint64 iPage = pPage->sPage.iPage;
    // Never reached (such pages are never made writable); the lock bytes are not to be written.
    if (keltoPagerIsLockPage(pPager, iPage))
        return KELTO_OK;
    kelto_file *pFd = pPager->pFd;
    const kelto_int64 iOfst = kelto_int64(iPage) * pPager->iPageSize;
    const int rc = pFd->pMethods->xWrite(pFd, pPage->sPage.zData, pPager->iPageSize, iOfst);
    if (rc == KELTO_OK && iOfst + pPager->iPageSize > pPager->iFileEnd)
        pPager->iFileEnd = iOfst + pPager->iPageSize;
    return rc;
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

bool keltoPagerIsLockPage(const Pager *pPager, kelto_uint64 iPage) {
    if (pPager->is_mem || pPager->iPageSize <= 0)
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

int pager_read_db_header(Pager *pPager) {
    kelto_file *pFd = pPager->pFd;
    kelto_int64 iFileSize = 0;
    int rc = pFd->pMethods->xFileSize(pFd, &iFileSize);
    if (rc != KELTO_OK)
        return rc;
    pPager->dbByteSize = iFileSize;
    if (iFileSize <= 0) {
        // A new database: its header is written by the first write transaction.
        pPager->iSectorSize = NewDatabaseSectorSize(pFd);
        pPager->iPageSize = keltoLibPageSize();
        pPager->sKv = InstalledEngineName(pPager);
        pPager->dbSize = 0;
        pPager->iFileEnd = 0;
    } else {
        rc = ReadExistingHeader(pPager, iFileSize);
        if (rc != KELTO_OK)
            return rc;
    }
    if (pPager->zTmpPage)
        OvMemBackendFree(pPager->pAllocator, pPager->zTmpPage);
    pPager->zTmpPage = static_cast<unsigned char *>(
        OvMemBackendAlloc(pPager->pAllocator, uint32_t(pPager->iPageSize)));
    if (pPager->zTmpPage == nullptr) {
        keltoGenError(pPager->pDb, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    memset(pPager->zTmpPage, 0, size_t(pPager->iPageSize));
    return KELTO_OK;
}

int pager_shared_lock(Pager *pPager) {
    if (pPager->iState != PAGER_OPEN)
        return KELTO_OK;
    kelto *pDb = pPager->pDb;
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    int rc = KELTO_IOERR; // no OS layer installed: the file cannot be opened
    kelto_file *pFd = nullptr;
    if (pVfs && pVfs->xOpen) {
        pFd = keltoPagerNewFile(pPager);
        rc = pFd ? pVfs->xOpen(pVfs, pPager->zFilename, pFd, pPager->iOpenFlags) : KELTO_NOMEM;
    }
    if (rc != KELTO_OK) {
        keltoGenErrorFormat(pDb, "IO error while opening the target database file: %s",
                            pPager->zFilename);
        if (pFd)
            OvMemBackendFree(pPager->pAllocator, pFd); // a failed open is not closed
        return rc;
    }
    pPager->pFd = pFd;

    rc = keltoPagerLock(pPager, KELTO_LOCK_SHARED);
    if (rc != KELTO_OK) {
        if (rc == KELTO_BUSY)
            keltoGenError(pDb, "Another process or thread have a reserved or exclusive lock on "
                               "this database");
        ReleaseDatabaseFile(pPager);
        return rc;
    }
    rc = pager_journal_rollback(pPager, 1);
    if (rc == KELTO_OK)
        rc = pager_read_db_header(pPager);
    if (rc != KELTO_OK) {
        ReleaseDatabaseFile(pPager);
        return rc;
    }
    pPager->iState = PAGER_READER;

    const kelto_kv_methods *pMethods = pPager->pIo ? pPager->pIo->pMethods : nullptr;
    if (pMethods && pMethods->xOpen) {
        rc = pMethods->xOpen(pPager->pEngine, pPager->dbSize);
        if (rc != KELTO_OK) {
            OvString sName = EngineName(pPager, pMethods);
            keltoGenErrorFormat(pDb, "xOpen() method of the underlying KV engine '%z' failed",
                                &sName);
            // Pages read for the failed open are not kept: the next attempt starts afresh.
            keltoPageCacheDiscard(pPager);
            ReleaseDatabaseFile(pPager);
            pPager->iState = PAGER_OPEN;
            return rc;
        }
    }
    return KELTO_OK;
}

int keltoPagerBegin(Pager *pPager) {
    int rc = pager_shared_lock(pPager);
    if (rc != KELTO_OK)
        return rc;
    // Already in a writer state (an in-memory database always is): nothing to start.
    if (pPager->iState > PAGER_READER)
        return KELTO_OK;
    kelto *pDb = pPager->pDb;
    if (pPager->iLock < KELTO_LOCK_RESERVED) {
        rc = keltoPagerLock(pPager, KELTO_LOCK_RESERVED);
        if (rc != KELTO_OK) {
            if (rc == KELTO_BUSY)
                keltoGenError(pDb, "Another process or thread have a reserved lock on this "
                                   "database");
            return rc;
        }
    }
    pPager->pVec = keltoBitvecCreate(pPager->pAllocator);
    if (pPager->pVec == nullptr) {
        keltoGenError(pDb, KELTO_PAGER_NOMEM_MESSAGE);
        keltoPagerUnlock(pPager, KELTO_LOCK_SHARED);
        return KELTO_NOMEM;
    }
    pPager->iState = PAGER_WRITER_LOCKED;
    pPager->dbOrigSize = pPager->dbSize;
    pPager->iJournalOfft = 0;
    pPager->nRec = 0;
    if (pPager->dbSize == 0) {
        rc = CreateHeaderPage(pPager);
        if (rc != KELTO_OK) {
            keltoBitvecDestroy(pPager->pVec);
            pPager->pVec = nullptr;
            keltoPagerUnlock(pPager, KELTO_LOCK_SHARED);
            pPager->iState = PAGER_READER;
            return rc;
        }
    }
    return KELTO_OK;
}

int keltoPagerClose(Pager *pPager) {
    TearDownEngine(pPager);
    if (!pPager->is_mem) {
        // A journal still open here belongs to a transaction whose rollback failed: it stays on
        // disk for the next opener to play back.
        (void)keltoPagerCloseFile(pPager, &pPager->pJfd);
        ReleaseDatabaseFile(pPager);
        pPager->iState = PAGER_OPEN;
    }
    if (pPager->pVec) {
        keltoBitvecDestroy(pPager->pVec);
        pPager->pVec = nullptr;
    }
    return KELTO_OK;
}

void keltoPagerSetCommitHook(Pager *pPager, int (*xCommit)(void *), void *pUserData) {
    pPager->xCommit = xCommit;
    pPager->pCommitData = pUserData;
}

void keltoPagerSetRollbackHook(Pager *pPager, void (*xRollback)(void *), void *pUserData) {
    pPager->xRollback = xRollback;
    pPager->pRollbackData = pUserData;
}
