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
// the index as it was (lookups of buckets beyond it use the chains).
void GrowIndex(LhEngine *e, uint64_t iBucket) {
    if (iBucket < e->nIndex || iBucket >= (uint64_t(1) << 30))
        return;
    uint32_t n = e->nIndex ? e->nIndex : 64;
    while (n <= iBucket)
        n *= 2;
    auto **ap = static_cast<LhMapEntry **>(
        OvMemBackendAlloc(&e->sAllocator, uint64_t(n) * sizeof(LhMapEntry *)));
    if (ap == nullptr)
        return;
    memset(ap, 0, size_t(n) * sizeof(LhMapEntry *));
    // From the entries themselves: some may have come while the index could not grow.
    for (LhMapEntry *p = e->pMapFirst; p; p = p->pNewer) {
        if (p->iBucket < n)
            ap[p->iBucket] = p;
    }
    if (e->apIndex)
        OvMemBackendFree(&e->sAllocator, e->apIndex);
    e->apIndex = ap;
    e->nIndex = n;
}

void MapInstall(LhEngine *e, LhMapEntry *pEntry) {
    GrowIndex(e, pEntry->iBucket);
    if (pEntry->iBucket < e->nIndex)
        e->apIndex[pEntry->iBucket] = pEntry;
    OvListPushBack<LhMapEntry, &LhMapEntry::pNewer, &LhMapEntry::pOlder>(pEntry, &e->pMapFirst,
                                                                         &e->pMapLast);
    LhMapChains chains(e->sMap);
    chains.PushFront(pEntry, uint32_t(pEntry->iBucket));
    e->nMap++;
    // A failed growth keeps the old slots: chains just get longer.
    (void)chains.Grow(&e->sAllocator, kMapGrowth, e->nMap, [e](auto relink) {
        for (LhMapEntry *p = e->pMapLast; p; p = p->pOlder)
            relink(p, uint32_t(p->iBucket));
    });
}

// Installs one record read from the file: its bucket must exist (below S + M) and be new, its
// page must be a page of the file.
[[nodiscard]] int InstallRecord(LhEngine *e, const unsigned char *z) {
    const uint64_t iBucket = OvBigEndianGet64(z);
    const uint64_t iPage = OvBigEndianGet64(z + 8);
    if (iBucket >= e->iSplitBucket + e->iMaxSplitBucket || !lhPageNumberOk(e, iPage) ||
        lhMapFind(e, iBucket) != nullptr)
        return KELTO_CORRUPT;
    auto *pEntry = OvPoolNew<LhMapEntry>(&e->sAllocator);
    if (pEntry == nullptr)
        return KELTO_NOMEM;
    pEntry->iBucket = iBucket;
    pEntry->iPage = iPage;
    MapInstall(e, pEntry);
    return KELTO_OK;
}

// Loads the records of one map page from offset iFirst: the count must fit the page.
[[nodiscard]] int LoadMapPage(LhEngine *e, const unsigned char *z, uint32_t iFirst, uint32_t nRec) {
    if (uint64_t(nRec) > (e->iPageSize - iFirst) / LH_MAP_RECORD)
        return KELTO_CORRUPT;
    for (uint32_t i = 0; i < nRec; i++) {
        const int rc = InstallRecord(e, z + iFirst + i * LH_MAP_RECORD);
        if (rc != KELTO_OK)
            return rc;
    }
    e->sMapPage.iOfft = iFirst + nRec * LH_MAP_RECORD;
    e->sMapPage.nRec = nRec;
    return KELTO_OK;
}

// Gives back every page reference and frees every object: the instance holds no page and no
// map afterwards (settings are kept). Pages the pager already dropped are not touched.
void DropState(LhEngine *e) {
    for (LhMapEntry *p = e->pMapFirst; p; p = p->pNewer) {
        if (p->pMaster)
            lhBucketEvict(p->pMaster);
        if (p->pAsleep)
            lhBucketEvict(p->pAsleep);
    }
    if (e->pHeader) {
        e->pHeader->pUserData = nullptr;
        Io(e)->xPageUnref(e->pHeader);
    }
    e->pHeader = nullptr;
    e->sHeaderObj.pRaw = nullptr;
    for (LhCursor *c = e->pCursors; c; c = c->pNextCursor) {
        c->pBucket = nullptr;
        c->pCell = nullptr;
        c->pMapEntry = nullptr;
        c->iState = 1;
    }
    LhMapEntry *p = e->pMapFirst;
    while (p) {
        LhMapEntry *pNext = p->pNewer;
        OvMemBackendPoolFree(&e->sAllocator, p);
        p = pNext;
    }
    e->pMapFirst = e->pMapLast = nullptr;
    e->nMap = 0;
    e->sMap.Clear();
    if (e->apIndex)
        memset(e->apIndex, 0, size_t(e->nIndex) * sizeof(LhMapEntry *));
    e->pLruNewest = e->pLruOldest = nullptr;
    e->nResident = 0;
    KELTO_ASSERT(e->nAsleep == 0 && e->pAsleepNewest == nullptr);
    e->nUsed = 0;
    e->nKnown = 0;
    e->sMapPage = LhMapPosition{};
    e->iFreeList = 0;
    e->iSplitBucket = 0;
    e->iMaxSplitBucket = 1;
    e->iMaxSplitNext = 2;
}

void HoldHeader(LhEngine *e, kelto_page *pPage) {
    e->pHeader = pPage;
    e->sHeaderObj.pEngine = e;
    e->sHeaderObj.pRaw = pPage;
    pPage->pUserData = &e->sHeaderObj;
}

// Reads page 1 and the map of an existing database.
[[nodiscard]] int OpenExisting(LhEngine *e) {
    kelto_page *pPage = nullptr;
    int rc = Io(e)->xPageGet(Io(e)->pHandle, 1, &pPage);
    if (rc != KELTO_OK)
        return rc;
    HoldHeader(e, pPage);
    const unsigned char *z = pPage->zData;
    if (OvBigEndianGet32(z + LH_HDR_MAGIC) != LH_MAGIC)
        return KELTO_CORRUPT;
    if (OvBigEndianGet32(z + LH_HDR_PROBE) != Probe(e))
        return lhErr(e, "Invalid hash function", KELTO_INVALID);
    e->iFreeList = OvBigEndianGet64(z + LH_HDR_FREE);
    e->iSplitBucket = OvBigEndianGet64(z + LH_HDR_SPLIT);
    e->iMaxSplitBucket = OvBigEndianGet64(z + LH_HDR_MAXSPLIT);
    const uint64_t M = e->iMaxSplitBucket;
    if (M == 0 || (M & (M - 1)) != 0 || M > (uint64_t(1) << 62) || e->iSplitBucket >= M ||
        (e->iFreeList != 0 && !lhPageNumberOk(e, e->iFreeList)))
        return KELTO_CORRUPT;
    e->iMaxSplitNext = 2 * M;
    e->sMapPage = LhMapPosition{1, 0, 0, 0};
    uint64_t iNext = OvBigEndianGet64(z + LH_HDR_NEXTMAP);
    rc = LoadMapPage(e, z, LH_HDR_RECORDS, OvBigEndianGet32(z + LH_HDR_NREC));
    // Each map page is visited once.
    LhLoopGuard sGuard(1, e->nPageEnd);
    while (rc == KELTO_OK && iNext != 0) {
        if (sGuard.Loops(iNext))
            return KELTO_CORRUPT;
        LhPageRef sMap(e);
        rc = lhGetPage(e, iNext, &sMap.pPage);
        if (rc != KELTO_OK)
            return rc;
        const unsigned char *zMap = sMap.pPage->zData;
        e->sMapPage = LhMapPosition{iNext, 0, 0, 0};
        iNext = OvBigEndianGet64(zMap + LH_MAP_NEXT);
        rc = LoadMapPage(e, zMap, LH_MAP_RECORDS, OvBigEndianGet32(zMap + LH_MAP_NREC));
    }
    return rc;
}

// The settings that outlive a reset of the instance's state.
void SetBudget(LhEngine *e) {
    uint32_t n = e->nBudgetSet;
    if (n == 0)
        n = e->iPageSize ? LH_CACHE_BYTES / e->iPageSize : 16;
    e->nBudget = n < 16 ? 16 : n;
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

uint64_t lhBucketOf(const LhEngine *e, uint32_t nHash) {
    uint64_t b = nHash & (e->iMaxSplitNext - 1);
    if (b >= e->iSplitBucket + e->iMaxSplitBucket)
        b = nHash & (e->iMaxSplitBucket - 1);
    return b;
}

bool lhPageNumberOk(const LhEngine *e, uint64_t iPage) {
    if (iPage < 2 || iPage >= e->nPageEnd)
        return false;
    const uint64_t P = e->iPageSize;
    return iPage < kLockOffset / P || iPage > (kLockOffset + kLockBytes - 1) / P;
}

int lhGetPage(LhEngine *e, uint64_t iPage, kelto_page **ppPage) {
    *ppPage = nullptr;
    if (!lhPageNumberOk(e, iPage))
        return KELTO_CORRUPT;
    return Io(e)->xPageGet(Io(e)->pHandle, iPage, ppPage);
}

int lhGetLoosePage(LhEngine *e, uint64_t iPage, kelto_page **ppPage) {
    if (lhPageAsleep(e, iPage)) {
        *ppPage = nullptr;
        return KELTO_CORRUPT;
    }
    const int rc = lhGetPage(e, iPage, ppPage);
    if (rc != KELTO_OK || (*ppPage)->pUserData == nullptr)
        return rc;
    Io(e)->xPageUnref(*ppPage);
    *ppPage = nullptr;
    return KELTO_CORRUPT;
}

int lhErr(LhEngine *e, const char *zMsg, int rc) {
    if (Io(e) && Io(e)->xErr)
        Io(e)->xErr(Io(e)->pHandle, zMsg);
    return rc;
}

int lhEnsureOpen(LhEngine *e) {
    // Once open, the pager holds the shared lock until the handle closes (or its next open
    // sets the instance up again).
    if (e->iOpenRc == KELTO_OK)
        return KELTO_OK;
    kelto_page *pPage = nullptr;
    const int rc = Io(e)->xPageLookup(Io(e)->pHandle, 1, &pPage);
    if (rc != KELTO_OK && rc != KELTO_NOTFOUND)
        return rc;
    // An open that failed for a passing reason (memory, I/O) is tried again under the lock the
    // pager holds: the pager opens an instance only as it takes that lock, so an instance it
    // set up again in place (at a rollback) would otherwise stay unusable.
    if (e->iOpenRc != KELTO_OK && e->iOpenRc != LH_NOT_OPEN && e->iOpenRc != KELTO_CORRUPT &&
        e->iOpenRc != KELTO_INVALID)
        (void)lhash_kv_open(&e->sBase, e->nPageEnd);
    return e->iOpenRc == LH_NOT_OPEN ? KELTO_CORRUPT : e->iOpenRc;
}

int lhEnsureHeaderPage(LhEngine *e) {
    if (e->pHeader)
        return KELTO_OK;
    LhPageRef sPage(e);
    int rc = Io(e)->xNewPage(Io(e)->pHandle, &sPage.pPage);
    if (rc != KELTO_OK)
        return rc;
    if (sPage.pPage->iPage != 1)
        return KELTO_CORRUPT;
    rc = Io(e)->xPageWrite(sPage.pPage);
    if (rc != KELTO_OK)
        return rc;
    unsigned char *z = sPage.pPage->zData;
    memset(z, 0, e->iPageSize);
    OvBigEndianPack32(z + LH_HDR_MAGIC, LH_MAGIC);
    OvBigEndianPack32(z + LH_HDR_PROBE, Probe(e));
    OvBigEndianPack64(z + LH_HDR_FREE, e->iFreeList);
    OvBigEndianPack64(z + LH_HDR_SPLIT, e->iSplitBucket);
    OvBigEndianPack64(z + LH_HDR_MAXSPLIT, e->iMaxSplitBucket);
    HoldHeader(e, sPage.Release());
    e->sMapPage = LhMapPosition{1, LH_HDR_RECORDS, 0, 0};
    if (e->nPageEnd < 2)
        e->nPageEnd = 2;
    return KELTO_OK;
}

LhMapEntry *lhMapFind(const LhEngine *e, uint64_t iBucket) {
    if (iBucket < e->nIndex)
        return e->apIndex[iBucket];
    if (e->nMap == 0)
        return nullptr;
    return LhMapChains::Find(e->sMap, uint32_t(iBucket),
                             [iBucket](const LhMapEntry *p) { return p->iBucket == iBucket; });
}

int lhMapWriteRecord(LhEngine *e, uint64_t iBucket, uint64_t iPage, LhMapEntry **ppEntry) {
    auto *pEntry = OvPoolNew<LhMapEntry>(&e->sAllocator);
    if (pEntry == nullptr)
        return KELTO_NOMEM;
    pEntry->iBucket = iBucket;
    pEntry->iPage = iPage;
    LhMapPosition sPos = e->sMapPage;
    LhPageRef sCur(e);
    kelto_page *pCur = e->pHeader;
    int rc = KELTO_OK;
    if (sPos.iPgno != 1) {
        rc = lhGetLoosePage(e, sPos.iPgno, &sCur.pPage);
        pCur = sCur.pPage;
    }
    if (rc == KELTO_OK)
        rc = Io(e)->xPageWrite(pCur);
    LhPageRef sNew(e);
    if (rc == KELTO_OK && sPos.iOfft + LH_MAP_RECORD > e->iPageSize) {
        // A new map page, initialised (and writable) before the current one links it.
        rc = lhAcquirePage(e, &sNew.pPage);
        if (rc == KELTO_OK) {
            memset(sNew.pPage->zData, 0, LH_MAP_RECORDS);
            OvBigEndianPack64(pCur->zData + (sPos.iPgno == 1 ? LH_HDR_NEXTMAP : LH_MAP_NEXT),
                              sNew.pPage->iPage);
            sPos = LhMapPosition{sNew.pPage->iPage, LH_MAP_RECORDS, 0, 0};
            pCur = sNew.pPage;
        }
    }
    if (rc != KELTO_OK) {
        OvMemBackendPoolFree(&e->sAllocator, pEntry);
        return rc;
    }
    unsigned char *z = pCur->zData;
    OvBigEndianPack64(z + sPos.iOfft, iBucket);
    OvBigEndianPack64(z + sPos.iOfft + 8, iPage);
    sPos.nRec++;
    OvBigEndianPack32(z + (sPos.iPgno == 1 ? LH_HDR_NREC : LH_MAP_NREC), sPos.nRec);
    sPos.iOfft += LH_MAP_RECORD;
    e->sMapPage = sPos;
    MapInstall(e, pEntry);
    *ppEntry = pEntry;
    return KELTO_OK;
}

void lhHeaderPut64(LhEngine *e, uint32_t iOfst, uint64_t iValue) {
    OvBigEndianPack64(e->pHeader->zData + iOfst, iValue);
}

int lhash_kv_init(kelto_kv_engine *pKv, int iPageSize) {
    LhEngine *e = lhEngineOf(pKv);
    int rc = OvMemBackendInitFromParent(&e->sAllocator,
                                        static_cast<OvMemBackend *>(pKv->pIo->pMemParent));
    if (rc != KELTO_OK)
        return rc;
    e->iPageSize = uint32_t(iPageSize);
    e->xHash = lhash_bin_hash;
    e->xCmp = OvMemcmp;
    // The bucket map's slots come with the first open: setting an instance up cannot fail for
    // want of memory, so that an instance the pager sets up again in place is always sound.
    e->iFreeList = 0;
    e->iSplitBucket = 0;
    e->iMaxSplitBucket = 1;
    e->iMaxSplitNext = 2;
    e->nMagic = LH_MAGIC;
    e->iOpenRc = LH_NOT_OPEN;
    Io(e)->xPageUnpin(Io(e)->pHandle, PageRelease);
    Io(e)->xPageReload(Io(e)->pHandle, PageRelease);
    return KELTO_OK;
}

void lhash_kv_release(kelto_kv_engine *pKv) {
    LhEngine *e = lhEngineOf(pKv);
    if (e->nMagic != LH_MAGIC)
        return;
    // The pager frees its pages itself (close) or has discarded them (rollback): only the
    // pointers back into this instance are taken off the pages still cached.
    for (LhMapEntry *p = e->pMapFirst; p; p = p->pNewer) {
        for (LhPage *pg = p->pMaster; pg; pg = pg->pNextSlave) {
            if (pg->pRaw)
                pg->pRaw->pUserData = nullptr;
        }
    }
    if (e->pHeader)
        e->pHeader->pUserData = nullptr;
    OvMemBackendRelease(&e->sAllocator);
    e->nMagic = 0;
}

int lhash_kv_open(kelto_kv_engine *pKv, kelto_uint64 nPage) {
    LhEngine *e = lhEngineOf(pKv);
    // A retried open starts from nothing: whatever a failed attempt left is dropped first.
    DropState(e);
    e->iOpenRc = LH_NOT_OPEN;
    const int iPageSize = Io(e)->xPageSize(Io(e)->pHandle);
    if (iPageSize < 512 || iPageSize > 65536) {
        e->iOpenRc = KELTO_CORRUPT;
        return KELTO_CORRUPT;
    }
    e->iPageSize = uint32_t(iPageSize);
    SetBudget(e);
    e->nPageEnd = nPage;
    int rc = KELTO_OK;
    if (e->sMap.apBucket == nullptr && e->sMap.Allocate(&e->sAllocator, 32) != KELTO_OK)
        rc = KELTO_NOMEM;
    // A database without page 1 gets it with its first write, so that readers of a new file
    // never take the write lock.
    if (rc == KELTO_OK && nPage >= 2)
        rc = OpenExisting(e);
    if (rc != KELTO_OK)
        DropState(e);
    e->iOpenRc = rc;
    return rc;
}

int lhash_kv_config(kelto_kv_engine *pKv, int iVerb, va_list ap) {
    LhEngine *e = lhEngineOf(pKv);
    switch (iVerb) {
    case KELTO_KV_CONFIG_HASH_FUNC: {
        auto xHash = va_arg(ap, uint32_t(*)(const void *, uint32_t));
        if (e->nMap != 0)
            return KELTO_LOCKED;
        if (xHash == nullptr)
            return KELTO_OK;
        e->xHash = xHash;
        // Page 1 of an empty database already carries the probe of the old function.
        if (e->pHeader) {
            const int rc = Io(e)->xPageWrite(e->pHeader);
            if (rc != KELTO_OK)
                return rc;
            OvBigEndianPack32(e->pHeader->zData + LH_HDR_PROBE, Probe(e));
        }
        return KELTO_OK;
    }
    case KELTO_KV_CONFIG_CMP_FUNC: {
        auto xCmp = va_arg(ap, int (*)(const void *, const void *, uint32_t));
        if (xCmp)
            e->xCmp = xCmp;
        return KELTO_OK;
    }
    case KELTO_KV_CONFIG_CACHE_PAGES: {
        const int n = va_arg(ap, int);
        e->nBudgetSet = n > 0 ? uint32_t(n) : 0;
        SetBudget(e);
        lhCacheTrim(e);
        return KELTO_OK;
    }
    default: return KELTO_UNKNOWN;
    }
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
