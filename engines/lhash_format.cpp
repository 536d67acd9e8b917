// The linear hash engine's file format and open: the hash and the bucket rule, page-number
// checks, the engine header on page 1, the bucket map (loading, lookup, new records), and the
// instance methods xInit, xOpen, xRelease and xConfig with the method table.
#include "engines/lhash.h"

namespace {

constexpr OvChainGrowth kMapGrowth = {3, 32};

// The file's byte-range locks live at 1 GiB; the pages holding them never carry data.
constexpr uint64_t kLockOffset = 0x40000000u;
constexpr uint64_t kLockBytes = 512;

const kelto_kv_io *Io(const LhEngine *pEngine) {
    return pEngine->sBase.pIo;
}

uint32_t Probe(const LhEngine *pEngine) {
    return pEngine->xHash(LH_PROBE_TEXT, LH_PROBE_LEN);
}

// Makes the direct index of the map cover bucket iBucket, doubling it; a failed allocation leaves
// the index as it was (lookups of buckets beyond it use the chains). Buckets come in order, so
// the index never needs to reach far past the entries there are: a bucket beyond twice their
// count (a damaged map naming a far bucket) stays out of it rather than have the index take
// gigabytes.
void GrowIndex(LhEngine *pEngine, uint64_t iBucket) {
    if (iBucket < pEngine->nIndex || iBucket >= 2 * (uint64_t(pEngine->nMap) + 64))
        return;
    uint32_t n = pEngine->nIndex ? pEngine->nIndex : 64;
    while (n <= iBucket)
        n *= 2;
    auto **ap = static_cast<LhMapEntry **>(
        OvMemBackendAlloc(&pEngine->sAllocator, uint64_t(n) * sizeof(LhMapEntry *)));
    if (ap == nullptr)
        return;
    memset(ap, 0, size_t(n) * sizeof(LhMapEntry *));
    // From the entries themselves: some may have come while the index could not grow.
    for (LhMapEntry *pEntry = pEngine->pMapFirst; pEntry; pEntry = pEntry->pNewer) {
        if (pEntry->iBucket < n)
            ap[pEntry->iBucket] = pEntry;
    }
    if (pEngine->apIndex)
        OvMemBackendFree(&pEngine->sAllocator, pEngine->apIndex);
    pEngine->apIndex = ap;
    pEngine->nIndex = n;
}

void MapInstall(LhEngine *pEngine, LhMapEntry *pEntry) {
    GrowIndex(pEngine, pEntry->iBucket);
    if (pEntry->iBucket < pEngine->nIndex)
        pEngine->apIndex[pEntry->iBucket] = pEntry;
    OvListPushBack<LhMapEntry, &LhMapEntry::pNewer, &LhMapEntry::pOlder>(
        pEntry, &pEngine->pMapFirst, &pEngine->pMapLast);
    LhMapChains chains(pEngine->sMap);
    chains.PushFront(pEntry, uint32_t(pEntry->iBucket));
    pEngine->nMap++;
    // A failed growth keeps the old slots: chains just get longer.
    (void)chains.Grow(&pEngine->sAllocator, kMapGrowth, pEngine->nMap, [pEngine](auto relink) {
        for (LhMapEntry *pOther = pEngine->pMapLast; pOther; pOther = pOther->pOlder)
            relink(pOther, uint32_t(pOther->iBucket));
    });
}

// Installs one record read from the file: its bucket must exist (below S + M) and be new, its
// page must be a page of the file.
[[nodiscard]] int InstallRecord(LhEngine *pEngine, const unsigned char *z) {
    const uint64_t iBucket = OvBigEndianGet64(z);
    const uint64_t iPage = OvBigEndianGet64(z + 8);
    if (iBucket >= pEngine->iSplitBucket + pEngine->iMaxSplitBucket ||
        !lhPageNumberOk(pEngine, iPage) || lhMapFind(pEngine, iBucket) != nullptr)
        return KELTO_CORRUPT;
    auto *pEntry = OvPoolNew<LhMapEntry>(&pEngine->sAllocator);
    if (pEntry == nullptr)
        return KELTO_NOMEM;
    pEntry->iBucket = iBucket;
    pEntry->iPage = iPage;
    MapInstall(pEngine, pEntry);
    return KELTO_OK;
}

// Loads the records of one map page from offset iFirst: the count must fit the page.
[[nodiscard]] int LoadMapPage(LhEngine *pEngine, const unsigned char *z, uint32_t iFirst,
                              uint32_t nRec) {
    if (uint64_t(nRec) > (pEngine->iPageSize - iFirst) / LH_MAP_RECORD)
        return KELTO_CORRUPT;
    for (uint32_t i = 0; i < nRec; i++) {
        const int rc = InstallRecord(pEngine, z + iFirst + i * LH_MAP_RECORD);
        if (rc != KELTO_OK)
            return rc;
    }
    pEngine->sMapPage.iOfft = iFirst + nRec * LH_MAP_RECORD;
    pEngine->sMapPage.nRec = nRec;
    return KELTO_OK;
}

// Gives back every page reference and frees every object: the instance holds no page and no
// map afterwards (settings are kept). Pages the pager already dropped are not touched.
void DropState(LhEngine *pEngine) {
    for (LhMapEntry *pEntry = pEngine->pMapFirst; pEntry; pEntry = pEntry->pNewer) {
        if (pEntry->pMaster)
            lhBucketEvict(pEntry->pMaster);
        if (pEntry->pAsleep)
            lhBucketEvict(pEntry->pAsleep);
    }
    if (pEngine->pHeader) {
        pEngine->pHeader->pUserData = nullptr;
        Io(pEngine)->xPageUnref(pEngine->pHeader);
    }
    pEngine->pHeader = nullptr;
    pEngine->sHeaderObj.pRaw = nullptr;
    for (LhCursor *pCursor = pEngine->pCursors; pCursor; pCursor = pCursor->pNextCursor) {
        pCursor->pBucket = nullptr;
        pCursor->pCell = nullptr;
        pCursor->pMapEntry = nullptr;
        pCursor->iState = LhCursorState::NotPositioned;
    }
    LhMapEntry *pEntry = pEngine->pMapFirst;
    while (pEntry) {
        LhMapEntry *pNext = pEntry->pNewer;
        OvMemBackendPoolFree(&pEngine->sAllocator, pEntry);
        pEntry = pNext;
    }
    pEngine->pMapFirst = pEngine->pMapLast = nullptr;
    pEngine->nMap = 0;
    pEngine->sMap.Clear();
    if (pEngine->apIndex)
        memset(pEngine->apIndex, 0, size_t(pEngine->nIndex) * sizeof(LhMapEntry *));
    pEngine->pLruNewest = pEngine->pLruOldest = nullptr;
    pEngine->nResident = 0;
    KELTO_ASSERT(pEngine->nAsleep == 0 && pEngine->pAsleepNewest == nullptr);
    pEngine->nUsed = 0;
    pEngine->nKnown = 0;
    pEngine->sMapPage = LhMapPosition{};
    pEngine->iFreeList = 0;
    pEngine->iSplitBucket = 0;
    pEngine->iMaxSplitBucket = 1;
    pEngine->iMaxSplitNext = 2;
}

void HoldHeader(LhEngine *pEngine, kelto_page *pPage) {
    pEngine->pHeader = pPage;
    pEngine->sHeaderObj.pEngine = pEngine;
    pEngine->sHeaderObj.pRaw = pPage;
    pPage->pUserData = &pEngine->sHeaderObj;
}

// Reads page 1 and the map of an existing database.
[[nodiscard]] int OpenExisting(LhEngine *pEngine) {
    kelto_page *pPage = nullptr;
    int rc = Io(pEngine)->xPageGet(Io(pEngine)->pHandle, 1, &pPage);
    if (rc != KELTO_OK)
        return rc;
    HoldHeader(pEngine, pPage);
    const unsigned char *z = pPage->zData;
    if (OvBigEndianGet32(z + LH_HDR_MAGIC) != LH_MAGIC)
        return KELTO_CORRUPT;
    if (OvBigEndianGet32(z + LH_HDR_PROBE) != Probe(pEngine))
        return lhErr(pEngine, "Invalid hash function", KELTO_INVALID);
    pEngine->iFreeList = OvBigEndianGet64(z + LH_HDR_FREE);
    pEngine->iSplitBucket = OvBigEndianGet64(z + LH_HDR_SPLIT);
    pEngine->iMaxSplitBucket = OvBigEndianGet64(z + LH_HDR_MAXSPLIT);
    const uint64_t M = pEngine->iMaxSplitBucket;
    if (M == 0 || (M & (M - 1)) != 0 || M > (uint64_t(1) << 62) || pEngine->iSplitBucket >= M ||
        (pEngine->iFreeList != 0 && !lhPageNumberOk(pEngine, pEngine->iFreeList)))
        return KELTO_CORRUPT;
    pEngine->iMaxSplitNext = 2 * M;
    pEngine->sMapPage = LhMapPosition{1, 0, 0, 0};
    uint64_t iNext = OvBigEndianGet64(z + LH_HDR_NEXTMAP);
    rc = LoadMapPage(pEngine, z, LH_HDR_RECORDS, OvBigEndianGet32(z + LH_HDR_NREC));
    // Each map page is visited once.
    LhLoopGuard sGuard(1, pEngine->nPageEnd);
    while (rc == KELTO_OK && iNext != 0) {
        if (sGuard.Loops(iNext))
            return KELTO_CORRUPT;
        LhPageRef sMap(pEngine);
        rc = lhGetPage(pEngine, iNext, &sMap.pPage);
        if (rc != KELTO_OK)
            return rc;
        const unsigned char *zMap = sMap.pPage->zData;
        pEngine->sMapPage = LhMapPosition{iNext, 0, 0, 0};
        iNext = OvBigEndianGet64(zMap + LH_MAP_NEXT);
        rc = LoadMapPage(pEngine, zMap, LH_MAP_RECORDS, OvBigEndianGet32(zMap + LH_MAP_NREC));
    }
    return rc;
}

// The settings that outlive a reset of the instance's state.
void SetBudget(LhEngine *pEngine) {
    uint32_t n = pEngine->nBudgetSet;
    if (n == 0)
        n = pEngine->iPageSize ? LH_CACHE_BYTES / pEngine->iPageSize : 16;
    pEngine->nBudget = n < 16 ? 16 : n;
}

void PageRelease(void *pUser) {
    auto *pObj = static_cast<LhPage *>(pUser);
    pObj->pRaw = nullptr;
    if (pObj == &pObj->pEngine->sHeaderObj)
        pObj->pEngine->pHeader = nullptr;
}

} // namespace

uint32_t lhash_bin_hash(const void *pKey, uint32_t nKey) {
    return OvBinHash(pKey, nKey < LH_HASH_PREFIX ? nKey : LH_HASH_PREFIX);
}

uint64_t lhBucketOf(const LhEngine *pEngine, uint32_t nHash) {
    uint64_t b = nHash & (pEngine->iMaxSplitNext - 1);
    if (b >= pEngine->iSplitBucket + pEngine->iMaxSplitBucket)
        b = nHash & (pEngine->iMaxSplitBucket - 1);
    return b;
}

bool lhPageNumberOk(const LhEngine *pEngine, uint64_t iPage) {
    if (iPage < 2 || iPage >= pEngine->nPageEnd)
        return false;
    const uint64_t P = pEngine->iPageSize;
    return iPage < kLockOffset / P || iPage > (kLockOffset + kLockBytes - 1) / P;
}

int lhGetPage(LhEngine *pEngine, uint64_t iPage, kelto_page **ppPage) {
    *ppPage = nullptr;
    if (!lhPageNumberOk(pEngine, iPage))
        return KELTO_CORRUPT;
    return Io(pEngine)->xPageGet(Io(pEngine)->pHandle, iPage, ppPage);
}

int lhGetLoosePage(LhEngine *pEngine, uint64_t iPage, kelto_page **ppPage) {
    if (lhPageAsleep(pEngine, iPage)) {
        *ppPage = nullptr;
        return KELTO_CORRUPT;
    }
    const int rc = lhGetPage(pEngine, iPage, ppPage);
    if (rc != KELTO_OK || (*ppPage)->pUserData == nullptr)
        return rc;
    Io(pEngine)->xPageUnref(*ppPage);
    *ppPage = nullptr;
    return KELTO_CORRUPT;
}

int lhErr(LhEngine *pEngine, const char *zMsg, int rc) {
    if (Io(pEngine) && Io(pEngine)->xErr)
        Io(pEngine)->xErr(Io(pEngine)->pHandle, zMsg);
    return rc;
}

int lhEnsureOpen(LhEngine *pEngine) {
    // Once open, the pager holds the shared lock until the handle closes (or its next open
    // sets the instance up again).
    if (pEngine->iOpenRc == KELTO_OK)
        return KELTO_OK;
    kelto_page *pPage = nullptr;
    const int rc = Io(pEngine)->xPageLookup(Io(pEngine)->pHandle, 1, &pPage);
    if (rc != KELTO_OK && rc != KELTO_NOTFOUND)
        return rc;
    // An open that failed for a passing reason (memory, I/O) is tried again under the lock the
    // pager holds: the pager opens an instance only as it takes that lock, so an instance it
    // set up again in place (at a rollback) would otherwise stay unusable.
    if (pEngine->iOpenRc != KELTO_OK && pEngine->iOpenRc != LH_NOT_OPEN &&
        pEngine->iOpenRc != KELTO_CORRUPT && pEngine->iOpenRc != KELTO_INVALID)
        (void)lhash_kv_open(&pEngine->sBase, pEngine->nPageEnd);
    return pEngine->iOpenRc == LH_NOT_OPEN ? KELTO_CORRUPT : pEngine->iOpenRc;
}

int lhEnsureHeaderPage(LhEngine *pEngine) {
    if (pEngine->pHeader)
        return KELTO_OK;
    LhPageRef sPage(pEngine);
    int rc = Io(pEngine)->xNewPage(Io(pEngine)->pHandle, &sPage.pPage);
    if (rc != KELTO_OK)
        return rc;
    if (sPage.pPage->iPage != 1)
        return KELTO_CORRUPT;
    rc = Io(pEngine)->xPageWrite(sPage.pPage);
    if (rc != KELTO_OK)
        return rc;
    unsigned char *z = sPage.pPage->zData;
    memset(z, 0, pEngine->iPageSize);
    OvBigEndianPack32(z + LH_HDR_MAGIC, LH_MAGIC);
    OvBigEndianPack32(z + LH_HDR_PROBE, Probe(pEngine));
    OvBigEndianPack64(z + LH_HDR_FREE, pEngine->iFreeList);
    OvBigEndianPack64(z + LH_HDR_SPLIT, pEngine->iSplitBucket);
    OvBigEndianPack64(z + LH_HDR_MAXSPLIT, pEngine->iMaxSplitBucket);
    HoldHeader(pEngine, sPage.Release());
    pEngine->sMapPage = LhMapPosition{1, LH_HDR_RECORDS, 0, 0};
    if (pEngine->nPageEnd < 2)
        pEngine->nPageEnd = 2;
    return KELTO_OK;
}

LhMapEntry *lhMapFind(const LhEngine *pEngine, uint64_t iBucket) {
    if (iBucket < pEngine->nIndex)
        return pEngine->apIndex[iBucket];
    if (pEngine->nMap == 0)
        return nullptr;
    return LhMapChains::Find(pEngine->sMap, uint32_t(iBucket), [iBucket](const LhMapEntry *pEntry) {
        return pEntry->iBucket == iBucket;
    });
}

int lhMapWriteRecord(LhEngine *pEngine, uint64_t iBucket, uint64_t iPage, LhMapEntry **ppEntry) {
    auto *pEntry = OvPoolNew<LhMapEntry>(&pEngine->sAllocator);
    if (pEntry == nullptr)
        return KELTO_NOMEM;
    pEntry->iBucket = iBucket;
    pEntry->iPage = iPage;
    LhMapPosition sPos = pEngine->sMapPage;
    LhPageRef sCur(pEngine);
    kelto_page *pCur = pEngine->pHeader;
    int rc = KELTO_OK;
    if (sPos.iPgno != 1) {
        rc = lhGetLoosePage(pEngine, sPos.iPgno, &sCur.pPage);
        pCur = sCur.pPage;
    }
    if (rc == KELTO_OK)
        rc = Io(pEngine)->xPageWrite(pCur);
    LhPageRef sNew(pEngine);
    if (rc == KELTO_OK && sPos.iOfft + LH_MAP_RECORD > pEngine->iPageSize) {
        // A new map page, initialised (and writable) before the current one links it.
        rc = lhAcquirePage(pEngine, &sNew.pPage);
        if (rc == KELTO_OK) {
            memset(sNew.pPage->zData, 0, LH_MAP_RECORDS);
            OvBigEndianPack64(pCur->zData + (sPos.iPgno == 1 ? LH_HDR_NEXTMAP : LH_MAP_NEXT),
                              sNew.pPage->iPage);
            sPos = LhMapPosition{sNew.pPage->iPage, LH_MAP_RECORDS, 0, 0};
            pCur = sNew.pPage;
        }
    }
    if (rc != KELTO_OK) {
        OvMemBackendPoolFree(&pEngine->sAllocator, pEntry);
        return rc;
    }
    unsigned char *z = pCur->zData;
    OvBigEndianPack64(z + sPos.iOfft, iBucket);
    OvBigEndianPack64(z + sPos.iOfft + 8, iPage);
    sPos.nRec++;
    OvBigEndianPack32(z + (sPos.iPgno == 1 ? LH_HDR_NREC : LH_MAP_NREC), sPos.nRec);
    sPos.iOfft += LH_MAP_RECORD;
    pEngine->sMapPage = sPos;
    MapInstall(pEngine, pEntry);
    *ppEntry = pEntry;
    return KELTO_OK;
}

void lhHeaderPut64(LhEngine *pEngine, uint32_t iOfst, uint64_t iValue) {
    OvBigEndianPack64(pEngine->pHeader->zData + iOfst, iValue);
}

namespace {

[[nodiscard]] int InitEngine(LhEngine *pEngine, int iPageSize) {
    int rc = OvMemBackendInitFromParent(&pEngine->sAllocator,
                                        static_cast<OvMemBackend *>(Io(pEngine)->pMemParent));
    if (rc != KELTO_OK)
        return rc;
    pEngine->iPageSize = uint32_t(iPageSize);
    pEngine->xHash = lhash_bin_hash;
    pEngine->xCmp = OvMemcmp;
    // The bucket map's slots come with the first open: setting an instance up cannot fail for
    // want of memory, so that an instance the pager sets up again in place is always sound.
    pEngine->iFreeList = 0;
    pEngine->iSplitBucket = 0;
    pEngine->iMaxSplitBucket = 1;
    pEngine->iMaxSplitNext = 2;
    pEngine->nMagic = LH_MAGIC;
    pEngine->iOpenRc = LH_NOT_OPEN;
    Io(pEngine)->xPageUnpin(Io(pEngine)->pHandle, PageRelease);
    Io(pEngine)->xPageReload(Io(pEngine)->pHandle, PageRelease);
    return KELTO_OK;
}

void ReleaseEngine(LhEngine *pEngine) {
    if (pEngine->nMagic != LH_MAGIC)
        return;
    // The pager frees its pages itself (close) or has discarded them (rollback): only the
    // pointers back into this instance are taken off the pages still cached.
    for (LhMapEntry *pEntry = pEngine->pMapFirst; pEntry; pEntry = pEntry->pNewer) {
        for (LhPage *pPage = pEntry->pMaster; pPage; pPage = pPage->pNextSlave) {
            if (pPage->pRaw)
                pPage->pRaw->pUserData = nullptr;
        }
    }
    if (pEngine->pHeader)
        pEngine->pHeader->pUserData = nullptr;
    OvMemBackendRelease(&pEngine->sAllocator);
    pEngine->nMagic = 0;
}

[[nodiscard]] int OpenEngine(LhEngine *pEngine, kelto_uint64 nPage) {
    // A retried open starts from nothing: whatever a failed attempt left is dropped first.
    DropState(pEngine);
    pEngine->iOpenRc = LH_NOT_OPEN;
    const int iPageSize = Io(pEngine)->xPageSize(Io(pEngine)->pHandle);
    if (iPageSize < 512 || iPageSize > 65536) {
        pEngine->iOpenRc = KELTO_CORRUPT;
        return KELTO_CORRUPT;
    }
    pEngine->iPageSize = uint32_t(iPageSize);
    SetBudget(pEngine);
    pEngine->nPageEnd = nPage;
    int rc = KELTO_OK;
    if (pEngine->sMap.apBucket == nullptr &&
        pEngine->sMap.Allocate(&pEngine->sAllocator, 32) != KELTO_OK)
        rc = KELTO_NOMEM;
    // A database without page 1 gets it with its first write, so that readers of a new file
    // never take the write lock.
    if (rc == KELTO_OK && nPage >= 2)
        rc = OpenExisting(pEngine);
    if (rc != KELTO_OK)
        DropState(pEngine);
    pEngine->iOpenRc = rc;
    return rc;
}

[[nodiscard]] int ConfigureEngine(LhEngine *pEngine, int iVerb, va_list ap) {
    switch (iVerb) {
    case KELTO_KV_CONFIG_HASH_FUNC: {
        auto xHash = va_arg(ap, uint32_t(*)(const void *, uint32_t));
        if (pEngine->nMap != 0)
            return KELTO_LOCKED;
        if (xHash == nullptr)
            return KELTO_OK;
        pEngine->xHash = xHash;
        // Page 1 of an empty database already carries the probe of the old function.
        if (pEngine->pHeader) {
            const int rc = Io(pEngine)->xPageWrite(pEngine->pHeader);
            if (rc != KELTO_OK)
                return rc;
            OvBigEndianPack32(pEngine->pHeader->zData + LH_HDR_PROBE, Probe(pEngine));
        }
        return KELTO_OK;
    }
    case KELTO_KV_CONFIG_CMP_FUNC: {
        auto xCmp = va_arg(ap, int (*)(const void *, const void *, uint32_t));
        if (xCmp)
            pEngine->xCmp = xCmp;
        return KELTO_OK;
    }
    case KELTO_KV_CONFIG_CACHE_PAGES: {
        const int n = va_arg(ap, int);
        pEngine->nBudgetSet = n > 0 ? uint32_t(n) : 0;
        SetBudget(pEngine);
        lhCacheTrim(pEngine);
        return KELTO_OK;
    }
    default: return KELTO_UNKNOWN;
    }
}

} // namespace

// The engine's entry points take the instance by its common header.
int lhash_kv_init(kelto_kv_engine *pEngine, int iPageSize) {
    return InitEngine(lhEngineOf(pEngine), iPageSize);
}

void lhash_kv_release(kelto_kv_engine *pEngine) {
    ReleaseEngine(lhEngineOf(pEngine));
}

int lhash_kv_open(kelto_kv_engine *pEngine, kelto_uint64 nPage) {
    return OpenEngine(lhEngineOf(pEngine), nPage);
}

int lhash_kv_config(kelto_kv_engine *pEngine, int iVerb, va_list ap) {
    return ConfigureEngine(lhEngineOf(pEngine), iVerb, ap);
}

const kelto_kv_methods sLhashStore = {
    "hash",
    int(sizeof(LhEngine)),
    int(sizeof(LhCursor)),
    1,
    lhash_kv_init,
    lhash_kv_release,
    lhash_kv_config,
    lhash_kv_open,
    lhash_kv_replace,
    lhash_kv_append,
    lhash_cursor_init,
    lhash_cursor_seek,
    lhash_cursor_first,
    lhash_cursor_last,
    lhash_cursor_valid,
    lhash_cursor_next,
    lhash_cursor_prev,
    lhash_cursor_delete,
    lhash_cursor_key_length,
    lhash_cursor_key,
    lhash_cursor_data_length,
    lhash_cursor_data,
    lhash_cursor_reset,
    lhash_cursor_release,
};
