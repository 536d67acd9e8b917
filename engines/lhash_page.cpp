// The linear hash engine's pages and cells: resident buckets (loading a bucket with its slaves,
// eviction under the page budget, sleeping buckets that keep their directories), cell objects
// from each bucket's arena, space inside a page with first fit and compaction, slave pages, the
// chain and header of cells on disk, and the free page list.
#include "engines/lhash.h"

namespace {

constexpr OvChainGrowth kCellGrowth = {3, 32};
constexpr OvChainGrowth kAsleepGrowth = {2, 64};
// An arena block starts with the link to the next one (8 bytes keep the cells aligned).
constexpr uint32_t kArenaHeader = 8;
// Cells of an arena block made for cells stored after the load.
constexpr uint32_t kArenaCells = 16;
// The most cells a page can hold.
constexpr uint32_t kMaxPageCells = 65536 / LH_CELL_HEADER;

const kelto_kv_io *Io(const LhEngine *pEngine) {
    return pEngine->sBase.pIo;
}

// A page object for a page the caller holds a reference on; a master gets its cell table.
LhPage *NewPageObject(LhEngine *pEngine, kelto_page *pRaw, LhPage *pMaster) {
    auto *pg = OvPoolNew<LhPage>(&pEngine->sAllocator);
    if (pg == nullptr)
        return nullptr;
    pg->pEngine = pEngine;
    pg->pRaw = pRaw;
    pg->zData = pRaw->zData;
    pg->iPage = pRaw->iPage;
    pg->pMaster = pMaster ? pMaster : pg;
    pRaw->pUserData = pg;
    if (pMaster) {
        if (pMaster->pLastSlave)
            pMaster->pLastSlave->pNextSlave = pg;
        else
            pMaster->pNextSlave = pg;
        pMaster->pLastSlave = pg;
        pMaster->nSlave++;
        if (pMaster->pEntry)
            pEngine->nResident++;
    }
    return pg;
}

// The bytes of one page that its header, cells and free blocks occupy, one bit per byte: a byte
// claimed twice means that the page is damaged (space handed out later would overwrite a cell).
struct PageClaims {
    uint64_t a[65536 / 64];
    explicit PageClaims(uint32_t nPage) { memset(a, 0, (nPage + 63) / 64 * sizeof(uint64_t)); }
    // False when a byte of [iOfst, iOfst + n) was claimed before. The range lies inside the page.
    bool Claim(uint32_t iOfst, uint32_t n) {
        for (uint32_t i = iOfst, iEnd = iOfst + n; i < iEnd;) {
            const uint32_t nBits = iEnd - i < 64 - i % 64 ? iEnd - i : 64 - i % 64;
            const uint64_t m = (nBits == 64 ? ~uint64_t(0) : (uint64_t(1) << nBits) - 1)
                               << (i % 64);
            if (a[i / 64] & m)
                return false;
            a[i / 64] |= m;
            i += nBits;
        }
        return true;
    }
};

// The nUsed of the engine follows a change of a page's free bytes.
void SetFree(LhPage *pg, uint32_t nFree) {
    LhEngine *pEngine = pg->pEngine;
    const uint64_t nUsed = pEngine->nUsed + pg->nFree;
    pEngine->nUsed = nUsed > nFree ? nUsed - nFree : 0;
    pg->nFree = nFree;
}

// What a page's directory is built from while its chain is read.
struct DirBuilder {
    uint32_t aHash[kMaxPageCells + 1];
    uint16_t aOff[kMaxPageCells + 1];
};

// Reads a data page's header and free blocks and walks its cell chain, checking every offset
// against the page; with bCheck also every cell and free block against the others (a page that
// passed once in this instance only changes through the engine). The cells are counted, not
// loaded; with pDir their hashes and offsets are gathered.
[[nodiscard]] int ParseHeader(LhPage *pg, bool bCheck, DirBuilder *pDir) {
    LhEngine *pEngine = pg->pEngine;
    const uint32_t P = pEngine->iPageSize;
    const unsigned char *z = pg->zData;
    PageClaims claims(bCheck ? P : 0);
    (void)claims.Claim(0, bCheck ? LH_PAGE_HEADER : 0);
    pg->iCell = OvBigEndianGet16(z + LH_PG_CELL);
    pg->iFree = OvBigEndianGet16(z + LH_PG_FREE);
    pg->iSlave = OvBigEndianGet64(z + LH_PG_SLAVE);
    uint32_t nFree = 0;
    uint32_t nStep = 0;
    for (uint32_t iOfst = pg->iFree; iOfst != 0; iOfst = OvBigEndianGet16(z + iOfst)) {
        if (iOfst < LH_PAGE_HEADER || iOfst + LH_MIN_FREE_BLOCK > P || ++nStep > P / 4)
            return KELTO_CORRUPT;
        const uint32_t nSize = OvBigEndianGet16(z + iOfst + 2);
        if (nSize < LH_MIN_FREE_BLOCK || iOfst + nSize > P ||
            (bCheck && !claims.Claim(iOfst, nSize)))
            return KELTO_CORRUPT;
        nFree += nSize;
    }
    if (nFree > P - LH_PAGE_HEADER)
        return KELTO_CORRUPT;
    pg->nFree = nFree;
    uint32_t nCell = 0;
    for (uint32_t iOfst = pg->iCell; iOfst != 0;
         iOfst = OvBigEndianGet16(z + iOfst + LH_CELL_NEXT)) {
        if (iOfst < LH_PAGE_HEADER || iOfst + LH_CELL_HEADER > P || nCell >= P / LH_CELL_HEADER)
            return KELTO_CORRUPT;
        const unsigned char *c = z + iOfst;
        if (pDir) {
            pDir->aHash[nCell] = OvBigEndianGet32(c + LH_CELL_HASH);
            pDir->aOff[nCell] = uint16_t(iOfst);
        }
        nCell++;
        const uint32_t nKey = OvBigEndianGet32(c + LH_CELL_NKEY);
        const uint64_t nData = OvBigEndianGet64(c + LH_CELL_NDATA);
        const uint64_t iOvfl = OvBigEndianGet64(c + LH_CELL_OVFL);
        if (nKey == 0 || nData >= (uint64_t(1) << 63))
            return KELTO_CORRUPT;
        if (iOvfl == 0 ? uint64_t(iOfst) + LH_CELL_HEADER + nKey + nData > P
                       : !lhPageNumberOk(pEngine, iOvfl))
            return KELTO_CORRUPT;
        if (bCheck &&
            !claims.Claim(iOfst, iOvfl ? LH_CELL_HEADER : LH_CELL_HEADER + nKey + uint32_t(nData)))
            return KELTO_CORRUPT;
    }
    pg->nChainCell = nCell;
    return KELTO_OK;
}

// Keeps the directory gathered for a page; false when there is no memory for it.
bool KeepDir(LhPage *pg, const DirBuilder &sDir) {
    const uint32_t n = pg->nChainCell;
    pg->nDir = n;
    if (n == 0)
        return true;
    auto *p = static_cast<uint32_t *>(
        OvMemBackendAlloc(&pg->pEngine->sAllocator, n * (sizeof(uint32_t) + sizeof(uint16_t))));
    if (p == nullptr) {
        pg->nDir = 0;
        return false;
    }
    pg->aDirHash = p;
    memcpy(p, sDir.aHash, n * sizeof(uint32_t));
    memcpy(lhDirOff(pg), sDir.aOff, n * sizeof(uint16_t));
    return true;
}

// Frees the directories of a bucket's pages.
void DropDirs(LhPage *m) {
    for (LhPage *pg = m; pg; pg = pg->pNextSlave) {
        if (pg->aDirHash)
            OvMemBackendFree(&pg->pEngine->sAllocator, pg->aDirHash);
        pg->aDirHash = nullptr;
        pg->nDir = 0;
    }
    m->bDir = false;
}

// Fills a cell object from the cell at iOfst of a checked page.
void ReadCell(LhPage *pg, uint32_t iOfst, LhCell *pCell) {
    const unsigned char *c = pg->zData + iOfst;
    pCell->nHash = OvBigEndianGet32(c + LH_CELL_HASH);
    pCell->nKey = OvBigEndianGet32(c + LH_CELL_NKEY);
    pCell->nData = OvBigEndianGet64(c + LH_CELL_NDATA);
    pCell->iOvfl = OvBigEndianGet64(c + LH_CELL_OVFL);
    pCell->pPage = pg;
    pCell->iStart = iOfst;
}

// The cell objects of a checked page, from one block, installed in the master's table.
[[nodiscard]] int LoadCells(LhPage *pg) {
    LhEngine *pEngine = pg->pEngine;
    if (pg->nChainCell == 0)
        return KELTO_OK;
    LhPage *m = pg->pMaster;
    const uint32_t nByte = uint32_t(sizeof(LhCell)) * pg->nChainCell + kArenaHeader;
    auto *pBlock = static_cast<unsigned char *>(OvMemBackendAlloc(&pEngine->sAllocator, nByte));
    if (pBlock == nullptr)
        return KELTO_NOMEM;
    memset(pBlock, 0, nByte);
    memcpy(pBlock, &m->pArena, sizeof(void *));
    m->pArena = pBlock;
    LhCell *pCell = reinterpret_cast<LhCell *>(pBlock + kArenaHeader);
    const unsigned char *z = pg->zData;
    for (uint32_t iOfst = pg->iCell; iOfst != 0;
         iOfst = OvBigEndianGet16(z + iOfst + LH_CELL_NEXT), pCell++) {
        ReadCell(pg, iOfst, pCell);
        OvListPushBack<LhCell, &LhCell::pNewer, &LhCell::pOlder>(pCell, &m->pCellFirst,
                                                                 &m->pCellLast);
        if (pg->pHeadCell == nullptr)
            pg->pHeadCell = pCell;
        lhInstallCell(m, pCell);
    }
    return KELTO_OK;
}

uint32_t AsleepSlot(uint64_t iPage) {
    return uint32_t(iPage) ^ uint32_t(iPage >> 32);
}

// The pages a bucket holds a reference on.
uint32_t FetchedPages(const LhPage *m) {
    uint32_t n = 0;
    for (const LhPage *pg = m; pg; pg = pg->pNextSlave)
        n += pg->pRaw != nullptr;
    return n;
}

// Whether the bucket is the resident one of its map entry (its fetched pages count against the
// budget).
bool IsResident(const LhPage *m) {
    return m->pEntry && m->pEntry->pMaster == m;
}

// Gives a page object's page back; the object goes into the table of pages without their page.
void Unfetch(LhEngine *pEngine, LhPage *pg) {
    pg->pRaw->pUserData = nullptr;
    Io(pEngine)->xPageUnref(pg->pRaw);
    pg->pRaw = nullptr;
    pg->zData = nullptr;
    LhAsleepChains(pEngine->sAsleep).PushFront(pg, AsleepSlot(pg->iPage));
    pg->bUnfetched = true;
    pEngine->nAsleep++;
}

// Gets the page of an object that gave it back; its structure is as the object and its
// directory say, since only the engine changes bucket pages and only while it holds them.
[[nodiscard]] int Fetch(LhEngine *pEngine, LhPage *pg) {
    KELTO_ASSERT(pg->bUnfetched && pg->pRaw == nullptr);
    kelto_page *pRaw = nullptr;
    const int rc = lhGetPage(pEngine, pg->iPage, &pRaw);
    if (rc != KELTO_OK)
        return rc;
    if (pRaw->pUserData) {
        Io(pEngine)->xPageUnref(pRaw);
        return KELTO_CORRUPT;
    }
    LhAsleepChains(pEngine->sAsleep).Unlink(pg, AsleepSlot(pg->iPage));
    pg->bUnfetched = false;
    pEngine->nAsleep--;
    pg->pRaw = pRaw;
    pg->zData = pRaw->zData;
    pRaw->pUserData = pg;
    if (IsResident(pg->pMaster))
        pEngine->nResident++;
    return KELTO_OK;
}

// Gets every page of the bucket that it gave back.
[[nodiscard]] int FetchAll(LhPage *m) {
    for (LhPage *pg = m; pg; pg = pg->pNextSlave) {
        if (pg->bUnfetched) {
            const int rc = Fetch(m->pEngine, pg);
            if (rc != KELTO_OK)
                return rc;
        }
    }
    return KELTO_OK;
}

// Takes a page object off its page (user data cleared, reference given back), or out of the
// table of pages without their page, and frees it.
void FreePageObject(LhEngine *pEngine, LhPage *pg) {
    if (pg->pRaw) {
        pg->pRaw->pUserData = nullptr;
        Io(pEngine)->xPageUnref(pg->pRaw);
    }
    if (pg->bUnfetched) {
        LhAsleepChains(pEngine->sAsleep).Unlink(pg, AsleepSlot(pg->iPage));
        pEngine->nAsleep--;
    }
    if (pg->aDirHash)
        OvMemBackendFree(&pEngine->sAllocator, pg->aDirHash);
    OvMemBackendPoolFree(&pEngine->sAllocator, pg);
}

void LruUnlink(LhEngine *pEngine, LhPage *m) {
    OvListUnlink<LhPage, &LhPage::pLruOlder, &LhPage::pLruNewer>(m, &pEngine->pLruNewest,
                                                                 &pEngine->pLruOldest);
}

void LruPushNewest(LhEngine *pEngine, LhPage *m) {
    OvListPushFront<LhPage, &LhPage::pLruOlder, &LhPage::pLruNewer>(m, &pEngine->pLruNewest,
                                                                    &pEngine->pLruOldest);
}

// Frees a bucket's objects, which nothing links any more, and gives back its page references.
void FreeBucket(LhEngine *pEngine, LhPage *m) {
    // Cells go with their arena blocks; the walk is only for their key copies.
    for (LhCell *c = m->bKeyCopy ? m->pCellFirst : nullptr; c; c = c->pNewer) {
        if (c->pKeyCopy)
            OvMemBackendFree(&pEngine->sAllocator, c->pKeyCopy);
    }
    m->sCells.Release(&pEngine->sAllocator);
    void *pBlock = m->pArena;
    while (pBlock) {
        void *pNext;
        memcpy(&pNext, pBlock, sizeof(pNext));
        OvMemBackendFree(&pEngine->sAllocator, pBlock);
        pBlock = pNext;
    }
    LhPage *pg = m->pNextSlave;
    while (pg) {
        LhPage *pNext = pg->pNextSlave;
        FreePageObject(pEngine, pg);
        pg = pNext;
    }
    FreePageObject(pEngine, m);
}

void AsleepListUnlink(LhEngine *pEngine, LhPage *m) {
    OvListUnlink<LhPage, &LhPage::pLruOlder, &LhPage::pLruNewer>(m, &pEngine->pAsleepNewest,
                                                                 &pEngine->pAsleepOldest);
    m->pEntry->pAsleep = nullptr;
}

// Puts a resident bucket read only since its load to sleep: its pages go back to the pager, its
// page objects and directories stay. False (nothing changed) when the table of pages without
// their page cannot be made.
bool Sleep(LhEngine *pEngine, LhPage *m) {
    const uint32_t nFetched = FetchedPages(m);
    if (LhAsleepChains(pEngine->sAsleep)
            .Grow(&pEngine->sAllocator, kAsleepGrowth, pEngine->nAsleep + nFetched,
                  [pEngine](auto relink) {
                      for (LhPage *b = pEngine->pAsleepOldest; b; b = b->pLruNewer) {
                          for (LhPage *pg = b; pg; pg = pg->pNextSlave)
                              relink(pg, AsleepSlot(pg->iPage));
                      }
                      for (LhPage *b = pEngine->pLruOldest; b; b = b->pLruNewer) {
                          for (LhPage *pg = b; pg; pg = pg->pNextSlave) {
                              if (pg->bUnfetched)
                                  relink(pg, AsleepSlot(pg->iPage));
                          }
                      }
                  }) != KELTO_OK)
        return false;
    lhCursorsForgetBucket(pEngine, m);
    LruUnlink(pEngine, m);
    pEngine->nResident -= nFetched;
    m->pEntry->pMaster = nullptr;
    m->pEntry->pAsleep = m;
    for (LhPage *pg = m; pg; pg = pg->pNextSlave) {
        if (pg->pRaw)
            Unfetch(pEngine, pg);
    }
    OvListPushFront<LhPage, &LhPage::pLruOlder, &LhPage::pLruNewer>(m, &pEngine->pAsleepNewest,
                                                                    &pEngine->pAsleepOldest);
    // The oldest sleepers go once there are too many.
    while (pEngine->nAsleep > pEngine->nBudget * LH_ASLEEP_PER_RESIDENT &&
           pEngine->pAsleepOldest != m)
        lhBucketEvict(pEngine->pAsleepOldest);
    return true;
}

// Wakes a sleeping bucket without getting its pages: a lookup gets the one its directory
// points at, anything else all of them.
void Wake(LhEngine *pEngine, LhMapEntry *pEntry, LhPage **ppMaster) {
    LhPage *m = pEntry->pAsleep;
    AsleepListUnlink(pEngine, m);
    lhBucketAttach(m, pEntry);
    *ppMaster = m;
}

// Loads the cell objects of a resident bucket whose pages were read without them; cursors
// standing on a cell read in place move onto its object.
[[nodiscard]] int EnsureCells(LhPage *m) {
    if (m->bCells)
        return KELTO_OK;
    LhEngine *pEngine = m->pEngine;
    const int rcFetch = FetchAll(m);
    if (rcFetch != KELTO_OK)
        return rcFetch;
    // The table is made large enough for the cells at once (two to a slot), so that loading
    // them never rehashes.
    uint32_t nCell = 0;
    for (const LhPage *pg = m; pg; pg = pg->pNextSlave)
        nCell += pg->nChainCell;
    uint32_t nSlot = 32;
    while (nSlot < nCell / 2)
        nSlot *= 2;
    if (m->sCells.nBucket == 0 && m->sCells.Allocate(&pEngine->sAllocator, nSlot) != KELTO_OK)
        return KELTO_NOMEM;
    for (LhPage *pg = m; pg; pg = pg->pNextSlave) {
        const int rc = LoadCells(pg);
        if (rc != KELTO_OK)
            return rc;
    }
    // The cells may change from now on: the directories would go stale.
    m->bCells = true;
    DropDirs(m);
    lhCursorsAdopt(pEngine, m);
    return KELTO_OK;
}

// Formats an acquired page as an empty data page (one free block after the header) and gives it
// its object, as a slave of pMaster or as a master; the page's reference goes with the object,
// or is given back when the object cannot be made.
[[nodiscard]] int NewEmptyPage(LhEngine *pEngine, kelto_page *pRaw, LhPage *pMaster,
                               LhPage **ppPage) {
    unsigned char *z = pRaw->zData;
    memset(z, 0, LH_PAGE_HEADER);
    OvBigEndianPack16(z + LH_PG_FREE, LH_PAGE_HEADER);
    OvBigEndianPack16(z + LH_PAGE_HEADER, 0);
    OvBigEndianPack16(z + LH_PAGE_HEADER + 2, pEngine->iPageSize - LH_PAGE_HEADER);
    LhPage *pg = NewPageObject(pEngine, pRaw, pMaster);
    if (pg == nullptr) {
        lhReturnPage(pEngine, pRaw);
        Io(pEngine)->xPageUnref(pRaw);
        return KELTO_NOMEM;
    }
    // A new bucket has all its cell objects (none) from the start.
    if (pMaster == nullptr && pg->sCells.Allocate(&pEngine->sAllocator, 32) != KELTO_OK) {
        lhReturnPage(pEngine, pRaw);
        FreePageObject(pEngine, pg);
        return KELTO_NOMEM;
    }
    pg->bCells = pMaster == nullptr;
    pg->iFree = LH_PAGE_HEADER;
    pg->nFree = pEngine->iPageSize - LH_PAGE_HEADER;
    *ppPage = pg;
    return KELTO_OK;
}

// Links a new, empty slave page behind the last page of the bucket's chain. The chain's last
// page is made writable before anything changes, and the slave is linked before it is used.
[[nodiscard]] int AddSlave(LhPage *m, LhPage **ppSlave) {
    LhEngine *pEngine = m->pEngine;
    LhPage *pTail = m->pLastSlave ? m->pLastSlave : m;
    int rc = Io(pEngine)->xPageWrite(pTail->pRaw);
    if (rc != KELTO_OK)
        return rc;
    kelto_page *pRaw = nullptr;
    rc = lhAcquirePage(pEngine, &pRaw);
    if (rc != KELTO_OK)
        return rc;
    // Formatted before it is linked: a failure after the link leaves an empty slave.
    LhPage *s = nullptr;
    rc = NewEmptyPage(pEngine, pRaw, m, &s);
    if (rc != KELTO_OK)
        return rc;
    OvBigEndianPack64(pTail->pRaw->zData + LH_PG_SLAVE, pRaw->iPage);
    pTail->iSlave = pRaw->iPage;
    *ppSlave = s;
    return KELTO_OK;
}

// Rewrites a page with its cells back to back from offset 12 and one free block at the end,
// through the pager's scratch page. The page is writable.
[[nodiscard]] int Compact(LhPage *pg) {
    LhEngine *pEngine = pg->pEngine;
    const uint32_t P = pEngine->iPageSize;
    unsigned char *t = Io(pEngine)->xTempPage(Io(pEngine)->pHandle);
    unsigned char *z = pg->pRaw->zData;
    if (t == nullptr)
        return KELTO_NOMEM;
    // The page's cells are the run of the bucket's list from pHeadCell, in chain order; they
    // are written back to back and linked so that the chain keeps that order. Offsets are
    // checked before anything moves: cells that overlap cannot be packed.
    uint32_t nUsed = LH_PAGE_HEADER;
    LhCell *pLast = nullptr;
    for (LhCell *c = pg->pHeadCell; c && c->pPage == pg; c = c->pNewer) {
        nUsed += lhCellSize(c);
        pLast = c;
    }
    if (nUsed > P)
        return KELTO_CORRUPT;
    memset(t, 0, P);
    uint32_t iPos = LH_PAGE_HEADER;
    uint32_t iHead = 0;
    for (LhCell *c = pLast; c; c = c == pg->pHeadCell ? nullptr : c->pOlder) {
        const uint32_t n = lhCellSize(c);
        memcpy(t + iPos, z + c->iStart, n);
        OvBigEndianPack16(t + iPos + LH_CELL_NEXT, iHead);
        iHead = iPos;
        c->iStart = iPos;
        iPos += n;
    }
    pg->iCell = iHead;
    const uint32_t nRest = P - iPos;
    if (nRest >= LH_MIN_FREE_BLOCK) {
        OvBigEndianPack16(t + iPos, 0);
        OvBigEndianPack16(t + iPos + 2, nRest);
        pg->iFree = iPos;
        SetFree(pg, nRest);
    } else {
        pg->iFree = 0;
        SetFree(pg, 0);
    }
    OvBigEndianPack16(t + LH_PG_CELL, pg->iCell);
    OvBigEndianPack16(t + LH_PG_FREE, pg->iFree);
    OvBigEndianPack64(t + LH_PG_SLAVE, pg->iSlave);
    memcpy(z, t, P);
    return KELTO_OK;
}

// Reads a bucket's master and slave pages (headers, free blocks, cell chains, checked fully the
// first time) and makes it resident, without cell objects; with bDir each page gets its
// directory.
[[nodiscard]] int LoadPages(LhEngine *pEngine, LhMapEntry *pEntry, bool bDir, LhPage **ppMaster) {
    kelto_page *pRaw = nullptr;
    int rc = lhGetLoosePage(pEngine, pEntry->iPage, &pRaw);
    if (rc != KELTO_OK)
        return rc;
    LhPage *m = NewPageObject(pEngine, pRaw, nullptr);
    if (m == nullptr) {
        Io(pEngine)->xPageUnref(pRaw);
        return KELTO_NOMEM;
    }
    const bool bCheck = !pEntry->bChecked;
    DirBuilder sDir;
    DirBuilder *pDir = bDir ? &sDir : nullptr;
    rc = ParseHeader(m, bCheck, pDir);
    bool bDirOk = bDir;
    if (rc == KELTO_OK && pDir)
        bDirOk = KeepDir(m, sDir);
    // The slaves in chain order, each once (a page met again already carries its object).
    LhLoopGuard sGuard(pEntry->iPage, pEngine->nPageEnd);
    for (uint64_t iNext = m->iSlave; rc == KELTO_OK && iNext != 0;) {
        if (sGuard.Loops(iNext)) {
            rc = KELTO_CORRUPT;
            break;
        }
        rc = lhGetLoosePage(pEngine, iNext, &pRaw);
        if (rc != KELTO_OK)
            break;
        LhPage *pSlave = NewPageObject(pEngine, pRaw, m);
        if (pSlave == nullptr) {
            Io(pEngine)->xPageUnref(pRaw);
            rc = KELTO_NOMEM;
            break;
        }
        rc = ParseHeader(pSlave, bCheck, pDir);
        if (rc == KELTO_OK && pDir && bDirOk)
            bDirOk = KeepDir(pSlave, sDir);
        iNext = pSlave->iSlave;
    }
    if (rc != KELTO_OK) {
        lhBucketEvict(m);
        return rc;
    }
    m->bDir = bDirOk;
    if (!bDirOk)
        DropDirs(m);
    pEntry->bChecked = true;
    if (!pEntry->bKnown) {
        pEntry->bKnown = true;
        pEngine->nKnown++;
        pEngine->nUsed += lhBucketUsed(m);
    }
    lhBucketAttach(m, pEntry);
    *ppMaster = m;
    return KELTO_OK;
}

} // namespace

int lhLoadBucket(LhEngine *pEngine, LhMapEntry *pEntry, LhPage **ppMaster, bool bCells) {
    LhPage *m = pEntry->pMaster;
    int rc = KELTO_OK;
    if (m) {
        if (pEngine->pLruNewest != m) {
            LruUnlink(pEngine, m);
            LruPushNewest(pEngine, m);
        }
    } else {
        if (pEntry->pAsleep)
            Wake(pEngine, pEntry, &m);
        else
            rc = LoadPages(pEngine, pEntry, !bCells, &m);
        if (rc != KELTO_OK)
            return rc;
    }
    if (bCells)
        rc = EnsureCells(m);
    if (rc != KELTO_OK) {
        lhBucketEvict(m);
        return rc;
    }
    *ppMaster = m;
    return KELTO_OK;
}

int lhScanBucket(LhPage *m, const void *pKey, uint32_t nKey, uint32_t nHash, LhCell *pOut,
                 bool *pbFound) {
    *pbFound = false;
    // Compares the cell at iOfst of pg, whose hash is nHash.
    auto xTry = [&](LhPage *pg, uint32_t iOfst) {
        if (OvBigEndianGet32(pg->zData + iOfst + LH_CELL_NKEY) != nKey)
            return KELTO_OK;
        *pOut = LhCell{};
        ReadCell(pg, iOfst, pOut);
        pOut->bTransient = true;
        return lhKeyEquals(m->pEngine, pOut, pKey, nKey, nHash, pbFound);
    };
    for (LhPage *pg = m; pg; pg = pg->pNextSlave) {
        if (m->bDir) {
            const uint16_t *aOff = lhDirOff(pg);
            for (uint32_t i = 0; i < pg->nDir; i++) {
                if (pg->aDirHash[i] != nHash)
                    continue;
                // Only a page whose directory names the hash is got again.
                int rc = pg->bUnfetched ? Fetch(m->pEngine, pg) : KELTO_OK;
                if (rc == KELTO_OK)
                    rc = xTry(pg, aOff[i]);
                if (rc != KELTO_OK || *pbFound)
                    return rc;
            }
            continue;
        }
        const unsigned char *z = pg->zData;
        for (uint32_t iOfst = pg->iCell; iOfst != 0;
             iOfst = OvBigEndianGet16(z + iOfst + LH_CELL_NEXT)) {
            if (OvBigEndianGet32(z + iOfst + LH_CELL_HASH) != nHash)
                continue;
            const int rc = xTry(pg, iOfst);
            if (rc != KELTO_OK || *pbFound)
                return rc;
        }
    }
    return KELTO_OK;
}

int lhPageFetch(LhPage *pg) {
    return pg->bUnfetched ? Fetch(pg->pEngine, pg) : KELTO_OK;
}

int lhDirCell(LhPage *pg, uint32_t i, LhCell *pOut) {
    const int rc = lhPageFetch(pg);
    if (rc != KELTO_OK)
        return rc;
    *pOut = LhCell{};
    ReadCell(pg, lhDirOff(pg)[i], pOut);
    pOut->bTransient = true;
    return KELTO_OK;
}

int lhDirUnlink(LhPage *pg, uint32_t iStart, uint32_t *piDir) {
    const uint32_t n = pg->nDir;
    uint16_t *aOff = lhDirOff(pg);
    uint32_t i = 0;
    while (i < n && aOff[i] != iStart)
        i++;
    if (i == n)
        return KELTO_CORRUPT;
    // The directory runs in chain order: the cell before it in the chain is the entry before.
    unsigned char *z = pg->pRaw->zData;
    const unsigned char *c = z + iStart;
    const uint32_t iNext = OvBigEndianGet16(c + LH_CELL_NEXT);
    const uint32_t nSize = OvBigEndianGet64(c + LH_CELL_OVFL)
                               ? LH_CELL_HEADER
                               : LH_CELL_HEADER + OvBigEndianGet32(c + LH_CELL_NKEY) +
                                     uint32_t(OvBigEndianGet64(c + LH_CELL_NDATA));
    if (i == 0) {
        pg->iCell = iNext;
        OvBigEndianPack16(z + LH_PG_CELL, iNext);
    } else {
        OvBigEndianPack16(z + aOff[i - 1] + LH_CELL_NEXT, iNext);
    }
    lhFreeSpace(pg, iStart, nSize);
    // Hashes close up, then the offsets move down to follow the shorter hash array.
    memmove(pg->aDirHash + i, pg->aDirHash + i + 1, (n - 1 - i) * sizeof(uint32_t));
    auto *aNewOff = reinterpret_cast<uint16_t *>(pg->aDirHash + n - 1);
    memmove(aNewOff, aOff, i * sizeof(uint16_t));
    memmove(aNewOff + i, aOff + i + 1, (n - 1 - i) * sizeof(uint16_t));
    pg->nDir = n - 1;
    pg->nChainCell--;
    *piDir = i;
    return KELTO_OK;
}

bool lhDirHolds(const LhPage *m, uint32_t nHash) {
    KELTO_ASSERT(m->bDir);
    for (const LhPage *pg = m; pg; pg = pg->pNextSlave) {
        for (uint32_t i = 0; i < pg->nDir; i++) {
            if (pg->aDirHash[i] == nHash)
                return true;
        }
    }
    return false;
}

bool lhPageAsleep(const LhEngine *pEngine, uint64_t iPage) {
    return pEngine->nAsleep != 0 &&
           LhAsleepChains::Find(pEngine->sAsleep, AsleepSlot(iPage),
                                [iPage](const LhPage *p) { return p->iPage == iPage; });
}

uint64_t lhBucketUsed(const LhPage *m) {
    uint64_t n = 0;
    for (const LhPage *pg = m; pg; pg = pg->pNextSlave)
        n += lhPageUsed(pg, m->pEngine->iPageSize);
    return n;
}

void lhBucketAttach(LhPage *m, LhMapEntry *pEntry) {
    LhEngine *pEngine = m->pEngine;
    pEntry->pMaster = m;
    m->pEntry = pEntry;
    LruPushNewest(pEngine, m);
    pEngine->nResident += FetchedPages(m);
}

void lhBucketEvict(LhPage *m) {
    LhEngine *pEngine = m->pEngine;
    LhMapEntry *pEntry = m->pEntry;
    if (pEntry && pEntry->pAsleep == m) {
        AsleepListUnlink(pEngine, m);
    } else if (IsResident(m)) {
        lhCursorsForgetBucket(pEngine, m);
        LruUnlink(pEngine, m);
        pEntry->pMaster = nullptr;
        pEngine->nResident -= FetchedPages(m);
    } else {
        lhCursorsForgetBucket(pEngine, m);
    }
    FreeBucket(pEngine, m);
}

void lhCacheTrim(LhEngine *pEngine) {
    LhPage *m = pEngine->pLruOldest;
    while (m && pEngine->nResident > pEngine->nBudget) {
        LhPage *pNewer = m->pLruNewer;
        // A bucket only read since its load sleeps, keeping its directories.
        if (m->nPin == 0 && !(m->bDir && !m->bCells && Sleep(pEngine, m)))
            lhBucketEvict(m);
        m = pNewer;
    }
}

int lhNewBucketPage(LhEngine *pEngine, LhPage **ppPage) {
    kelto_page *pRaw = nullptr;
    const int rc = lhAcquirePage(pEngine, &pRaw);
    return rc == KELTO_OK ? NewEmptyPage(pEngine, pRaw, nullptr, ppPage) : rc;
}

int lhAllocateSpace(LhPage *pg, uint32_t n, uint32_t *pOfft, bool bCompact) {
    LhEngine *pEngine = pg->pEngine;
    if (n > pg->nFree)
        return KELTO_FULL;
    uint32_t iPrev = 0;
    uint32_t iOfst = pg->iFree;
    while (iOfst != 0 && OvBigEndianGet16(pg->zData + iOfst + 2) < n) {
        iPrev = iOfst;
        iOfst = OvBigEndianGet16(pg->zData + iOfst);
    }
    if (iOfst == 0 && !bCompact)
        return KELTO_FULL;
    int rc = Io(pEngine)->xPageWrite(pg->pRaw);
    if (rc != KELTO_OK)
        return rc;
    unsigned char *z = pg->pRaw->zData;
    if (iOfst == 0) {
        // Enough space in all, but in pieces: pack the page.
        rc = Compact(pg);
        if (rc != KELTO_OK)
            return rc;
        if (n > pg->nFree)
            return KELTO_FULL;
        iPrev = 0;
        iOfst = pg->iFree;
    }
    const uint32_t iNext = OvBigEndianGet16(z + iOfst);
    const uint32_t nSize = OvBigEndianGet16(z + iOfst + 2);
    uint32_t iReplace = iNext;
    uint32_t nTaken = nSize;
    if (nSize - n >= LH_MIN_FREE_BLOCK) {
        iReplace = iOfst + n;
        OvBigEndianPack16(z + iReplace, iNext);
        OvBigEndianPack16(z + iReplace + 2, nSize - n);
        nTaken = n;
    }
    if (iPrev == 0) {
        pg->iFree = iReplace;
        OvBigEndianPack16(z + LH_PG_FREE, iReplace);
    } else {
        OvBigEndianPack16(z + iPrev, iReplace);
    }
    SetFree(pg, pg->nFree - nTaken);
    *pOfft = iOfst;
    return KELTO_OK;
}

void lhMoveCell(LhCell *c, LhPage *pTo, uint32_t iOfst) {
    memcpy(pTo->pRaw->zData + iOfst, lhCellBytes(c), lhCellSize(c));
    LhPage *pFrom = c->pPage;
    const uint32_t iOld = c->iStart;
    lhUnlinkFromChain(c);
    lhFreeSpace(pFrom, iOld, lhCellSize(c));
    c->pPage = pTo;
    c->iStart = iOfst;
    lhCellWriteHeader(c);
}

void lhRepackBucket(LhPage *m) {
    LhEngine *pEngine = m->pEngine;
    while (LhPage *pTail = m->pLastSlave) {
        LhPage *pPrev = m;
        while (pPrev->pNextSlave != pTail)
            pPrev = pPrev->pNextSlave;
        // The tail's cells move into the pages before it while they have room.
        while (LhCell *c = pTail->pHeadCell) {
            uint32_t iOfst = 0;
            LhPage *pTo = m;
            int rc = KELTO_FULL;
            for (; pTo != pTail && rc == KELTO_FULL; pTo = rc == KELTO_FULL ? pTo->pNextSlave : pTo)
                rc = lhAllocateSpace(pTo, lhCellSize(c), &iOfst);
            if (rc != KELTO_OK)
                return;
            lhMoveCell(c, pTo, iOfst);
        }
        // The empty tail leaves the chain (the page before it is writable: the split made every
        // page of the bucket writable) and goes to the free list.
        if (Io(pEngine)->xPageWrite(pTail->pRaw) != KELTO_OK ||
            Io(pEngine)->xPageWrite(pPrev->pRaw) != KELTO_OK ||
            Io(pEngine)->xPageWrite(pEngine->pHeader) != KELTO_OK)
            return;
        OvBigEndianPack64(pPrev->pRaw->zData + LH_PG_SLAVE, 0);
        pPrev->iSlave = 0;
        pPrev->pNextSlave = nullptr;
        m->pLastSlave = pPrev == m ? nullptr : pPrev;
        m->nSlave--;
        if (m->pEntry)
            pEngine->nResident--;
        OvBigEndianPack64(pTail->pRaw->zData, pEngine->iFreeList);
        pEngine->iFreeList = pTail->pRaw->iPage;
        lhHeaderPut64(pEngine, LH_HDR_FREE, pEngine->iFreeList);
        // Slivers the moved cells left behind leave the table's fill with the page.
        SetFree(pTail, pEngine->iPageSize - LH_PAGE_HEADER);
        FreePageObject(pEngine, pTail);
    }
}

int lhFindRoom(LhPage *m, uint32_t n, bool bNewSlave, LhPage **ppPage, uint32_t *pOfft) {
    for (LhPage *pg = m; pg; pg = pg->pNextSlave) {
        const int rc = lhAllocateSpace(pg, n, pOfft);
        if (rc != KELTO_FULL) {
            *ppPage = pg;
            return rc;
        }
    }
    if (!bNewSlave)
        return KELTO_FULL;
    LhPage *s = nullptr;
    int rc = AddSlave(m, &s);
    if (rc == KELTO_OK)
        rc = lhAllocateSpace(s, n, pOfft);
    *ppPage = s;
    return rc;
}

LhCell *lhCellNew(LhPage *m) {
    LhCell *c = m->pFreeCell;
    if (c) {
        m->pFreeCell = c->pNewer;
        *c = LhCell{};
        return c;
    }
    if (m->nArenaLeft == 0) {
        const uint32_t nByte = uint32_t(sizeof(LhCell)) * kArenaCells + kArenaHeader;
        auto *pBlock =
            static_cast<unsigned char *>(OvMemBackendAlloc(&m->pEngine->sAllocator, nByte));
        if (pBlock == nullptr)
            return nullptr;
        memcpy(pBlock, &m->pArena, sizeof(void *));
        m->pArena = pBlock;
        m->pArenaNext = reinterpret_cast<LhCell *>(pBlock + kArenaHeader);
        m->nArenaLeft = kArenaCells;
    }
    c = m->pArenaNext++;
    m->nArenaLeft--;
    *c = LhCell{};
    return c;
}

void lhCellFree(LhPage *m, LhCell *c) {
    if (c->pKeyCopy)
        OvMemBackendFree(&m->pEngine->sAllocator, c->pKeyCopy);
    c->pKeyCopy = nullptr;
    c->pNewer = m->pFreeCell;
    m->pFreeCell = c;
}

void lhInstallCell(LhPage *m, LhCell *c) {
    if (c->pKeyCopy)
        m->bKeyCopy = true;
    LhCellChains chains(m->sCells);
    chains.PushFront(c, lhCellSlot(c->nHash));
    m->nCell++;
    // A failed growth keeps the old slots: chains just get longer.
    (void)chains.Grow(&m->pEngine->sAllocator, kCellGrowth, m->nCell, [m](auto relink) {
        for (LhCell *p = m->pCellLast; p; p = p->pOlder)
            relink(p, lhCellSlot(p->nHash));
    });
}

void lhCellDiscard(LhCell *c) {
    LhPage *m = c->pPage->pMaster;
    LhEngine *pEngine = m->pEngine;
    lhCursorsForgetCell(pEngine, c);
    LhCellChains(m->sCells).Unlink(c, lhCellSlot(c->nHash));
    m->nCell--;
    lhCellFree(m, c);
}

void lhCellWriteHeader(LhCell *c) {
    LhPage *pg = c->pPage;
    unsigned char *z = lhCellBytes(c);
    OvBigEndianPack32(z + LH_CELL_HASH, c->nHash);
    OvBigEndianPack32(z + LH_CELL_NKEY, c->nKey);
    OvBigEndianPack64(z + LH_CELL_NDATA, c->nData);
    OvBigEndianPack16(z + LH_CELL_NEXT, pg->iCell);
    OvBigEndianPack64(z + LH_CELL_OVFL, c->iOvfl);
    pg->iCell = c->iStart;
    OvBigEndianPack16(pg->pRaw->zData + LH_PG_CELL, c->iStart);
    // In the bucket's list the cell goes in front of its page's run (or of the next page's run
    // when its page has none), so that the list follows the pages and chains on disk.
    LhPage *m = pg->pMaster;
    LhCell *pBefore = pg->pHeadCell;
    for (LhPage *q = pg->pNextSlave; pBefore == nullptr && q; q = q->pNextSlave)
        pBefore = q->pHeadCell;
    if (pBefore == nullptr) {
        OvListPushBack<LhCell, &LhCell::pNewer, &LhCell::pOlder>(c, &m->pCellFirst, &m->pCellLast);
    } else {
        c->pNewer = pBefore;
        c->pOlder = pBefore->pOlder;
        if (pBefore->pOlder)
            pBefore->pOlder->pNewer = c;
        else
            m->pCellFirst = c;
        pBefore->pOlder = c;
    }
    pg->pHeadCell = c;
}

void lhUnlinkFromChain(LhCell *c) {
    LhPage *pg = c->pPage;
    LhPage *m = pg->pMaster;
    if (pg->pHeadCell == c)
        pg->pHeadCell = c->pNewer && c->pNewer->pPage == pg ? c->pNewer : nullptr;
    OvListUnlink<LhCell, &LhCell::pNewer, &LhCell::pOlder>(c, &m->pCellFirst, &m->pCellLast);
    unsigned char *z = pg->pRaw->zData;
    const uint32_t iNext = OvBigEndianGet16(z + c->iStart + LH_CELL_NEXT);
    if (pg->iCell == c->iStart) {
        pg->iCell = iNext;
        OvBigEndianPack16(z + LH_PG_CELL, iNext);
        return;
    }
    // The chain was checked when the page was loaded and only changes through this file.
    uint32_t nStep = 0;
    for (uint32_t iOfst = pg->iCell;
         iOfst != 0 && nStep++ < pg->pEngine->iPageSize / LH_CELL_HEADER;
         iOfst = OvBigEndianGet16(z + iOfst + LH_CELL_NEXT)) {
        if (OvBigEndianGet16(z + iOfst + LH_CELL_NEXT) == c->iStart) {
            OvBigEndianPack16(z + iOfst + LH_CELL_NEXT, iNext);
            return;
        }
    }
}

void lhUnlinkCell(LhCell *c) {
    LhPage *pg = c->pPage;
    const uint32_t iStart = c->iStart;
    const uint32_t nSize = lhCellSize(c);
    lhUnlinkFromChain(c);
    lhFreeSpace(pg, iStart, nSize);
    lhCellDiscard(c);
}

void lhFreeSpace(LhPage *pg, uint32_t iOfft, uint32_t n) {
    if (n < LH_MIN_FREE_BLOCK)
        return;
    unsigned char *z = pg->pRaw->zData;
    OvBigEndianPack16(z + iOfft, pg->iFree);
    OvBigEndianPack16(z + iOfft + 2, n);
    pg->iFree = iOfft;
    OvBigEndianPack16(z + LH_PG_FREE, iOfft);
    SetFree(pg, pg->nFree + n);
}

int lhAcquirePage(LhEngine *pEngine, kelto_page **ppPage) {
    *ppPage = nullptr;
    const kelto_kv_io *pIo = Io(pEngine);
    kelto_page *pPage = nullptr;
    int rc;
    if (pEngine->iFreeList == 0) {
        // Page 1 is made writable first in this case too, so that a page left unused can go
        // back to the free list without a step that could fail (lhReturnPage).
        rc = pIo->xPageWrite(pEngine->pHeader);
        if (rc != KELTO_OK)
            return rc;
        rc = pIo->xNewPage(pIo->pHandle, &pPage);
        if (rc == KELTO_OK)
            rc = pIo->xPageWrite(pPage);
        if (rc != KELTO_OK) {
            pIo->xPageUnref(pPage);
            return rc;
        }
        if (pPage->iPage + 1 > pEngine->nPageEnd)
            pEngine->nPageEnd = pPage->iPage + 1;
        *ppPage = pPage;
        return KELTO_OK;
    }
    rc = lhGetLoosePage(pEngine, pEngine->iFreeList, &pPage);
    if (rc != KELTO_OK)
        return rc;
    const uint64_t iNext = OvBigEndianGet64(pPage->zData);
    if (iNext == pEngine->iFreeList || (iNext != 0 && !lhPageNumberOk(pEngine, iNext)))
        rc = KELTO_CORRUPT;
    // The head moves only once page 1 is writable; the page itself is journaled like any other
    // (its first bytes are the list's link, which a rollback must restore).
    if (rc == KELTO_OK)
        rc = pIo->xPageWrite(pEngine->pHeader);
    if (rc == KELTO_OK)
        rc = pIo->xPageWrite(pPage);
    if (rc != KELTO_OK) {
        pIo->xPageUnref(pPage);
        return rc;
    }
    pEngine->iFreeList = iNext;
    lhHeaderPut64(pEngine, LH_HDR_FREE, iNext);
    *ppPage = pPage;
    return KELTO_OK;
}

void lhReturnPage(LhEngine *pEngine, kelto_page *pPage) {
    OvBigEndianPack64(pPage->zData, pEngine->iFreeList);
    pEngine->iFreeList = pPage->iPage;
    lhHeaderPut64(pEngine, LH_HDR_FREE, pEngine->iFreeList);
}

int lhMakeChainWritable(LhEngine *pEngine, uint64_t iFirst) {
    const kelto_kv_io *pIo = Io(pEngine);
    int rc = iFirst ? pIo->xPageWrite(pEngine->pHeader) : KELTO_OK;
    LhLoopGuard sGuard(iFirst, pEngine->nPageEnd);
    for (uint64_t iPage = iFirst; iPage != 0 && rc == KELTO_OK;) {
        LhPageRef sPage(pEngine);
        rc = lhGetLoosePage(pEngine, iPage, &sPage.pPage);
        if (rc == KELTO_OK)
            rc = pIo->xPageWrite(sPage.pPage);
        if (rc != KELTO_OK)
            break;
        const uint64_t iNext = OvBigEndianGet64(sPage.pPage->zData + LH_OVFL_NEXT);
        if (iNext != 0 && sGuard.Loops(iNext))
            rc = KELTO_CORRUPT;
        iPage = iNext;
    }
    return rc;
}

int lhFreeChain(LhEngine *pEngine, uint64_t iFirst) {
    const kelto_kv_io *pIo = Io(pEngine);
    LhLoopGuard sGuard(iFirst, pEngine->nPageEnd);
    for (uint64_t iPage = iFirst; iPage != 0;) {
        LhPageRef sPage(pEngine);
        int rc = lhGetLoosePage(pEngine, iPage, &sPage.pPage);
        if (rc == KELTO_OK)
            rc = pIo->xPageWrite(pEngine->pHeader);
        if (rc == KELTO_OK)
            rc = pIo->xPageWrite(sPage.pPage);
        if (rc != KELTO_OK)
            return rc;
        unsigned char *z = sPage.pPage->zData;
        const uint64_t iNext = OvBigEndianGet64(z + LH_OVFL_NEXT);
        OvBigEndianPack64(z, pEngine->iFreeList);
        pEngine->iFreeList = iPage;
        lhHeaderPut64(pEngine, LH_HDR_FREE, iPage);
        if (iNext != 0 && sGuard.Loops(iNext))
            return KELTO_CORRUPT;
        iPage = iNext;
    }
    return KELTO_OK;
}
