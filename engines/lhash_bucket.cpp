// The linear hash engine's resident buckets: loading a bucket's master and slave pages (checked
// the first time), their directories of cell hashes with a filter of each bucket's hashes, and
// lookups that read the pages in place, cell objects from each bucket's arena in the master's
// table, eviction under the page budget, and sleeping buckets that keep their directories after
// their pages went back to the pager.
#include "engines/lhash.h"

namespace {

constexpr OvChainGrowth kCellGrowth = {3, 32};
constexpr OvChainGrowth kAsleepGrowth = {2, 64};
// An arena block starts with the link to the next one (8 bytes keep the cells aligned).
constexpr uint32_t kArenaHeader = 8;
// Cells of an arena block made for cells stored after the load.
constexpr uint32_t kArenaCells = 16;

const kelto_kv_io *Io(const LhEngine *pEngine) {
    return pEngine->sBase.pIo;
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

// What a page's directory is built from while its chain is read.
struct DirBuilder {
    uint32_t aHash[LH_MAX_PAGE_CELLS + 1];
    uint16_t aOff[LH_MAX_PAGE_CELLS + 1];
};

// Reads a data page's header and free blocks and walks its cell chain, checking every offset
// against the page; with bCheck also every cell and free block against the others (a page that
// passed once in this instance only changes through the engine). The cells are counted, not
// loaded; with pDir their hashes and offsets are gathered.
[[nodiscard]] int ParseHeader(LhPage *pPage, bool bCheck, DirBuilder *pDir) {
    LhEngine *pEngine = pPage->pEngine;
    const uint32_t P = pEngine->iPageSize;
    const unsigned char *z = pPage->zData;
    PageClaims claims(bCheck ? P : 0);
    (void)claims.Claim(0, bCheck ? LH_PAGE_HEADER : 0);
    pPage->iCell = OvBigEndianGet16(z + LH_PG_CELL);
    pPage->iFree = OvBigEndianGet16(z + LH_PG_FREE);
    pPage->iSlave = OvBigEndianGet64(z + LH_PG_SLAVE);
    uint32_t nFree = 0;
    uint32_t nStep = 0;
    for (uint32_t iOfst = pPage->iFree; iOfst != 0; iOfst = OvBigEndianGet16(z + iOfst)) {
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
    pPage->nFree = nFree;
    uint32_t nCell = 0;
    for (uint32_t iOfst = pPage->iCell; iOfst != 0;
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
    pPage->nChainCell = nCell;
    return KELTO_OK;
}

// Keeps the directory gathered for a page; false when there is no memory for it.
bool KeepDir(LhPage *pPage, const DirBuilder &sDir) {
    const uint32_t n = pPage->nChainCell;
    pPage->nDir = n;
    if (n == 0)
        return true;
    auto *p = static_cast<uint32_t *>(
        OvMemBackendAlloc(&pPage->pEngine->sAllocator, n * (sizeof(uint32_t) + sizeof(uint16_t))));
    if (p == nullptr) {
        pPage->nDir = 0;
        return false;
    }
    pPage->aDirHash = p;
    memcpy(p, sDir.aHash, n * sizeof(uint32_t));
    memcpy(lhDirOff(pPage), sDir.aOff, n * sizeof(uint16_t));
    return true;
}

// The two bits of a hash in a filter of 2^(32 - nShift) bits.
uint32_t FilterBit(uint32_t nHash, uint32_t nShift, uint32_t nMul) {
    return (nHash * nMul) >> nShift;
}
constexpr uint32_t kFilterMul1 = 0x9E3779B1u;
constexpr uint32_t kFilterMul2 = 0x85EBCA77u;
// Bits of a bucket's filter per cell it is made for.
constexpr uint32_t kFilterBitsPerCell = 16;
// Pages a filter has room for beyond those of its bucket when it is made.
constexpr uint32_t kSigSpare = 4;

void SetFilterBits(LhPage *pMaster, uint32_t nHash) {
    const uint32_t i = FilterBit(nHash, pMaster->nFilterShift, kFilterMul1);
    const uint32_t j = FilterBit(nHash, pMaster->nFilterShift, kFilterMul2);
    pMaster->aFilter[i / 64] |= uint64_t(1) << (i % 64);
    pMaster->aFilter[j / 64] |= uint64_t(1) << (j % 64);
}

// The two bits of a hash in a page's signature.
uint32_t SigBit(uint32_t nHash, uint32_t nMul) {
    return (nHash * nMul) >> 25;
}

void SetSigBits(uint64_t *aSig, uint32_t nHash) {
    const uint32_t i = SigBit(nHash, kFilterMul1), j = SigBit(nHash, kFilterMul2);
    aSig[i / 64] |= uint64_t(1) << (i % 64);
    aSig[j / 64] |= uint64_t(1) << (j % 64);
}

bool SigHas(const uint64_t *aSig, uint32_t nHash) {
    const uint32_t i = SigBit(nHash, kFilterMul1), j = SigBit(nHash, kFilterMul2);
    return (aSig[i / 64] >> (i % 64) & 1) && (aSig[j / 64] >> (j % 64) & 1);
}

void DropFilter(LhPage *pMaster) {
    if (pMaster->aFilter)
        OvMemBackendFree(&pMaster->pEngine->sAllocator, pMaster->aFilter);
    pMaster->aFilter = nullptr;
    pMaster->aPageSig = nullptr;
    pMaster->apSigPage = nullptr;
    pMaster->nSigPage = pMaster->nSigRoom = 0;
    pMaster->nFilterCells = pMaster->nFilterRoom = pMaster->nFilterStale = 0;
}

// Makes the filter of a bucket with directories from them, with room for twice its cells (no
// filter without memory for it).
void MakeFilter(LhPage *pMaster) {
    KELTO_ASSERT(pMaster->bDir && pMaster->aFilter == nullptr);
    uint32_t nCell = 0, nPage = 0;
    for (const LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave) {
        nCell += pPage->nDir;
        nPage++;
    }
    uint32_t nShift = 32 - 6;
    while (nShift > 8 &&
           (uint64_t(1) << (32 - nShift)) < uint64_t(nCell + 1) * 2 * kFilterBitsPerCell)
        nShift--;
    // One block: the filter's words, two signature words a page, then the pages, with room for
    // the slaves that the bucket's next records may add.
    const uint32_t nWord = (uint32_t(1) << (32 - nShift)) / 64;
    const uint32_t nRoom = nPage + kSigSpare;
    const uint64_t nByte = (uint64_t(nWord) + 2 * uint64_t(nRoom)) * sizeof(uint64_t) +
                           uint64_t(nRoom) * sizeof(LhPage *);
    auto *a = static_cast<uint64_t *>(OvMemBackendAlloc(&pMaster->pEngine->sAllocator, nByte));
    if (a == nullptr)
        return;
    memset(a, 0, size_t(nByte));
    pMaster->aFilter = a;
    pMaster->aPageSig = a + nWord;
    pMaster->apSigPage = reinterpret_cast<LhPage **>(a + nWord + 2 * nRoom);
    pMaster->nSigPage = nPage;
    pMaster->nSigRoom = nRoom;
    pMaster->nFilterShift = nShift;
    pMaster->nFilterCells = nCell;
    pMaster->nFilterRoom = (uint32_t(1) << (32 - nShift)) / kFilterBitsPerCell;
    pMaster->nFilterStale = 0;
    uint32_t k = 0;
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave, k++) {
        pMaster->apSigPage[k] = pPage;
        for (uint32_t i = 0; i < pPage->nDir; i++) {
            SetFilterBits(pMaster, pPage->aDirHash[i]);
            SetSigBits(pMaster->aPageSig + 2 * k, pPage->aDirHash[i]);
        }
    }
}

// Whether the bucket's directories may hold a cell of this hash: false only when its filter
// says they do not. The filter is made when the bucket has none.
bool MayHold(LhPage *pMaster, uint32_t nHash) {
    if (pMaster->aFilter == nullptr)
        MakeFilter(pMaster);
    if (pMaster->aFilter == nullptr)
        return true;
    const uint32_t i = FilterBit(nHash, pMaster->nFilterShift, kFilterMul1);
    const uint32_t j = FilterBit(nHash, pMaster->nFilterShift, kFilterMul2);
    return (pMaster->aFilter[i / 64] >> (i % 64) & 1) && (pMaster->aFilter[j / 64] >> (j % 64) & 1);
}

// Frees the directories of a bucket's pages.
void DropDirs(LhPage *pMaster) {
    DropFilter(pMaster);
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave) {
        if (pPage->aDirHash)
            OvMemBackendFree(&pPage->pEngine->sAllocator, pPage->aDirHash);
        pPage->aDirHash = nullptr;
        pPage->nDir = 0;
    }
    pMaster->bDir = false;
}

// Fills a cell object from the cell at iOfst of a checked page.
void ReadCell(LhPage *pPage, uint32_t iOfst, LhCell *pCell) {
    const unsigned char *c = pPage->zData + iOfst;
    pCell->nHash = OvBigEndianGet32(c + LH_CELL_HASH);
    pCell->nKey = OvBigEndianGet32(c + LH_CELL_NKEY);
    pCell->nData = OvBigEndianGet64(c + LH_CELL_NDATA);
    pCell->iOvfl = OvBigEndianGet64(c + LH_CELL_OVFL);
    pCell->pPage = pPage;
    pCell->iStart = iOfst;
}

// The cell objects of a checked page, from one block, installed in the master's table.
[[nodiscard]] int LoadCells(LhPage *pPage) {
    LhEngine *pEngine = pPage->pEngine;
    if (pPage->nChainCell == 0)
        return KELTO_OK;
    LhPage *pMaster = pPage->pMaster;
    const uint32_t nByte = uint32_t(sizeof(LhCell)) * pPage->nChainCell + kArenaHeader;
    auto *pBlock = static_cast<unsigned char *>(OvMemBackendAlloc(&pEngine->sAllocator, nByte));
    if (pBlock == nullptr)
        return KELTO_NOMEM;
    memset(pBlock, 0, nByte);
    memcpy(pBlock, &pMaster->pArena, sizeof(void *));
    pMaster->pArena = pBlock;
    LhCell *pCell = reinterpret_cast<LhCell *>(pBlock + kArenaHeader);
    const unsigned char *z = pPage->zData;
    for (uint32_t iOfst = pPage->iCell; iOfst != 0;
         iOfst = OvBigEndianGet16(z + iOfst + LH_CELL_NEXT), pCell++) {
        ReadCell(pPage, iOfst, pCell);
        OvListPushBack<LhCell, &LhCell::pNewer, &LhCell::pOlder>(pCell, &pMaster->pCellFirst,
                                                                 &pMaster->pCellLast);
        if (pPage->pHeadCell == nullptr)
            pPage->pHeadCell = pCell;
        lhInstallCell(pMaster, pCell);
    }
    return KELTO_OK;
}

// Four hashes of a directory, compared at once where the processor has vector compares.
using DirLanes = uint32_t __attribute__((vector_size(16)));

// The first entry from i on of a directory's n hashes that is nHash, n when there is none.
uint32_t DirFind(const uint32_t *aHash, uint32_t n, uint32_t nHash, uint32_t i) {
    const DirLanes vWant = {nHash, nHash, nHash, nHash};
    for (; i + 8 <= n; i += 8) {
        DirLanes vLow, vHigh;
        memcpy(&vLow, aHash + i, sizeof(vLow));
        memcpy(&vHigh, aHash + i + 4, sizeof(vHigh));
        const DirLanes vHit = (vLow == vWant) | (vHigh == vWant);
        if ((vHit[0] | vHit[1] | vHit[2] | vHit[3]) != 0)
            break;
    }
    for (; i < n; i++) {
        if (aHash[i] == nHash)
            return i;
    }
    return n;
}

uint32_t AsleepSlot(uint64_t iPage) {
    return uint32_t(iPage) ^ uint32_t(iPage >> 32);
}

// The pages a bucket holds a reference on.
uint32_t FetchedPages(const LhPage *pMaster) {
    uint32_t n = 0;
    for (const LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave)
        n += pPage->pRaw != nullptr;
    return n;
}

// Whether the bucket is the resident one of its map entry (its fetched pages count against the
// budget).
bool IsResident(const LhPage *pMaster) {
    return pMaster->pEntry && pMaster->pEntry->pMaster == pMaster;
}

// Gives a page object's page back; the object goes into the table of pages without their page.
void Unfetch(LhEngine *pEngine, LhPage *pPage) {
    pPage->pRaw->pUserData = nullptr;
    Io(pEngine)->xPageUnref(pPage->pRaw);
    pPage->pRaw = nullptr;
    pPage->zData = nullptr;
    LhAsleepChains(pEngine->sAsleep).PushFront(pPage, AsleepSlot(pPage->iPage));
    pPage->bUnfetched = true;
    pEngine->nAsleep++;
}

// Gets the page of an object that gave it back; its structure is as the object and its
// directory say, since only the engine changes bucket pages and only while it holds them.
[[nodiscard]] int Fetch(LhEngine *pEngine, LhPage *pPage) {
    KELTO_ASSERT(pPage->bUnfetched && pPage->pRaw == nullptr);
    kelto_page *pRaw = nullptr;
    const int rc = lhGetPage(pEngine, pPage->iPage, &pRaw);
    if (rc != KELTO_OK)
        return rc;
    if (pRaw->pUserData) {
        Io(pEngine)->xPageUnref(pRaw);
        return KELTO_CORRUPT;
    }
    LhAsleepChains(pEngine->sAsleep).Unlink(pPage, AsleepSlot(pPage->iPage));
    pPage->bUnfetched = false;
    pEngine->nAsleep--;
    pPage->pRaw = pRaw;
    pPage->zData = pRaw->zData;
    pRaw->pUserData = pPage;
    if (IsResident(pPage->pMaster))
        pEngine->nResident++;
    return KELTO_OK;
}

// Gets every page of the bucket that it gave back.
[[nodiscard]] int FetchAll(LhPage *pMaster) {
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave) {
        if (pPage->bUnfetched) {
            const int rc = Fetch(pMaster->pEngine, pPage);
            if (rc != KELTO_OK)
                return rc;
        }
    }
    return KELTO_OK;
}

void LruUnlink(LhEngine *pEngine, LhPage *pMaster) {
    OvListUnlink<LhPage, &LhPage::pLruOlder, &LhPage::pLruNewer>(pMaster, &pEngine->pLruNewest,
                                                                 &pEngine->pLruOldest);
}

void LruPushNewest(LhEngine *pEngine, LhPage *pMaster) {
    OvListPushFront<LhPage, &LhPage::pLruOlder, &LhPage::pLruNewer>(pMaster, &pEngine->pLruNewest,
                                                                    &pEngine->pLruOldest);
}

// Frees a bucket's cell objects, their key copies and its cell table; the bucket has none
// afterwards.
void FreeCells(LhEngine *pEngine, LhPage *pMaster) {
    // Cells go with their arena blocks; the walk is only for their key copies.
    for (LhCell *pCell = pMaster->bKeyCopy ? pMaster->pCellFirst : nullptr; pCell;
         pCell = pCell->pNewer) {
        if (pCell->pKeyCopy)
            OvMemBackendFree(&pEngine->sAllocator, pCell->pKeyCopy);
    }
    pMaster->sCells.Release(&pEngine->sAllocator);
    void *pBlock = pMaster->pArena;
    while (pBlock) {
        void *pNext;
        memcpy(&pNext, pBlock, sizeof(pNext));
        OvMemBackendFree(&pEngine->sAllocator, pBlock);
        pBlock = pNext;
    }
    pMaster->pArena = nullptr;
    pMaster->pArenaNext = nullptr;
    pMaster->nArenaLeft = 0;
    pMaster->pFreeCell = nullptr;
    pMaster->pCellFirst = pMaster->pCellLast = nullptr;
    pMaster->nCell = 0;
    pMaster->bKeyCopy = false;
    pMaster->bCells = false;
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave)
        pPage->pHeadCell = nullptr;
}

// Frees a bucket's objects, which nothing links any more, and gives back its page references.
void FreeBucket(LhEngine *pEngine, LhPage *pMaster) {
    FreeCells(pEngine, pMaster);
    LhPage *pPage = pMaster->pNextSlave;
    while (pPage) {
        LhPage *pNext = pPage->pNextSlave;
        lhFreePageObject(pEngine, pPage);
        pPage = pNext;
    }
    lhFreePageObject(pEngine, pMaster);
}

void AsleepListUnlink(LhEngine *pEngine, LhPage *pMaster) {
    OvListUnlink<LhPage, &LhPage::pLruOlder, &LhPage::pLruNewer>(pMaster, &pEngine->pAsleepNewest,
                                                                 &pEngine->pAsleepOldest);
    pMaster->pEntry->pAsleep = nullptr;
}

// Puts a resident bucket read only since its load to sleep: its pages go back to the pager, its
// page objects and directories stay. False (nothing changed) when the table of pages without
// their page cannot be made.
bool Sleep(LhEngine *pEngine, LhPage *pMaster) {
    const uint32_t nFetched = FetchedPages(pMaster);
    if (LhAsleepChains(pEngine->sAsleep)
            .Grow(&pEngine->sAllocator, kAsleepGrowth, pEngine->nAsleep + nFetched,
                  [pEngine](auto relink) {
                      for (LhPage *pSleeper = pEngine->pAsleepOldest; pSleeper;
                           pSleeper = pSleeper->pLruNewer) {
                          for (LhPage *pPage = pSleeper; pPage; pPage = pPage->pNextSlave)
                              relink(pPage, AsleepSlot(pPage->iPage));
                      }
                      for (LhPage *pResident = pEngine->pLruOldest; pResident;
                           pResident = pResident->pLruNewer) {
                          for (LhPage *pPage = pResident; pPage; pPage = pPage->pNextSlave) {
                              if (pPage->bUnfetched)
                                  relink(pPage, AsleepSlot(pPage->iPage));
                          }
                      }
                  }) != KELTO_OK)
        return false;
    lhCursorsForgetBucket(pEngine, pMaster);
    LruUnlink(pEngine, pMaster);
    pEngine->nResident -= nFetched;
    pMaster->pEntry->pMaster = nullptr;
    pMaster->pEntry->pAsleep = pMaster;
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave) {
        if (pPage->pRaw)
            Unfetch(pEngine, pPage);
    }
    OvListPushFront<LhPage, &LhPage::pLruOlder, &LhPage::pLruNewer>(
        pMaster, &pEngine->pAsleepNewest, &pEngine->pAsleepOldest);
    // The oldest sleepers go once there are too many.
    while (pEngine->nAsleep > pEngine->nBudget * LH_ASLEEP_PER_RESIDENT &&
           pEngine->pAsleepOldest != pMaster)
        lhBucketEvict(pEngine->pAsleepOldest);
    return true;
}

// Wakes a sleeping bucket without getting its pages: a lookup gets the one its directory
// points at, anything else all of them.
void Wake(LhEngine *pEngine, LhMapEntry *pEntry, LhPage **ppMaster) {
    LhPage *pMaster = pEntry->pAsleep;
    AsleepListUnlink(pEngine, pMaster);
    lhBucketAttach(pMaster, pEntry);
    *ppMaster = pMaster;
}

// Loads the cell objects of a resident bucket whose pages were read without them; cursors
// standing on a cell read in place move onto its object.
[[nodiscard]] int EnsureCells(LhPage *pMaster) {
    if (pMaster->bCells)
        return KELTO_OK;
    LhEngine *pEngine = pMaster->pEngine;
    const int rcFetch = FetchAll(pMaster);
    if (rcFetch != KELTO_OK)
        return rcFetch;
    // The table is made large enough for the cells at once (two to a slot), so that loading
    // them never rehashes.
    uint32_t nCell = 0;
    for (const LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave)
        nCell += pPage->nChainCell;
    uint32_t nSlot = 32;
    while (nSlot < nCell / 2)
        nSlot *= 2;
    if (pMaster->sCells.nBucket == 0 &&
        pMaster->sCells.Allocate(&pEngine->sAllocator, nSlot) != KELTO_OK)
        return KELTO_NOMEM;
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave) {
        const int rc = LoadCells(pPage);
        if (rc != KELTO_OK)
            return rc;
    }
    // The cells may change from now on: the directories would go stale.
    pMaster->bCells = true;
    DropDirs(pMaster);
    lhCursorsAdopt(pEngine, pMaster);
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
    LhPage *pMaster = lhNewPageObject(pEngine, pRaw, nullptr);
    if (pMaster == nullptr) {
        Io(pEngine)->xPageUnref(pRaw);
        return KELTO_NOMEM;
    }
    const bool bCheck = !pEntry->bChecked;
    DirBuilder sDir;
    DirBuilder *pDir = bDir ? &sDir : nullptr;
    rc = ParseHeader(pMaster, bCheck, pDir);
    bool bDirOk = bDir;
    if (rc == KELTO_OK && pDir)
        bDirOk = KeepDir(pMaster, sDir);
    // The slaves in chain order, each once (a page met again already carries its object).
    LhLoopGuard sGuard(pEntry->iPage, pEngine->nPageEnd);
    for (uint64_t iNext = pMaster->iSlave; rc == KELTO_OK && iNext != 0;) {
        if (sGuard.Loops(iNext)) {
            rc = KELTO_CORRUPT;
            break;
        }
        rc = lhGetLoosePage(pEngine, iNext, &pRaw);
        if (rc != KELTO_OK)
            break;
        LhPage *pSlave = lhNewPageObject(pEngine, pRaw, pMaster);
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
        lhBucketEvict(pMaster);
        return rc;
    }
    pMaster->bDir = bDirOk;
    if (!bDirOk)
        DropDirs(pMaster);
    pEntry->bChecked = true;
    if (!pEntry->bKnown) {
        pEntry->bKnown = true;
        pEngine->nKnown++;
        pEngine->nUsed += lhBucketUsed(pMaster);
    }
    lhBucketAttach(pMaster, pEntry);
    *ppMaster = pMaster;
    return KELTO_OK;
}

} // namespace

LhPage *lhNewPageObject(LhEngine *pEngine, kelto_page *pRaw, LhPage *pMaster) {
    auto *pPage = OvPoolNew<LhPage>(&pEngine->sAllocator);
    if (pPage == nullptr)
        return nullptr;
    pPage->pEngine = pEngine;
    pPage->pRaw = pRaw;
    pPage->zData = pRaw->zData;
    pPage->iPage = pRaw->iPage;
    pPage->pMaster = pMaster ? pMaster : pPage;
    pRaw->pUserData = pPage;
    if (pMaster) {
        if (pMaster->pLastSlave)
            pMaster->pLastSlave->pNextSlave = pPage;
        else
            pMaster->pNextSlave = pPage;
        pMaster->pLastSlave = pPage;
        pMaster->nSlave++;
        if (pMaster->pEntry)
            pEngine->nResident++;
    }
    return pPage;
}

void lhFreePageObject(LhEngine *pEngine, LhPage *pPage) {
    if (pPage->pRaw) {
        pPage->pRaw->pUserData = nullptr;
        Io(pEngine)->xPageUnref(pPage->pRaw);
    }
    if (pPage->bUnfetched) {
        LhAsleepChains(pEngine->sAsleep).Unlink(pPage, AsleepSlot(pPage->iPage));
        pEngine->nAsleep--;
    }
    if (pPage->aDirHash)
        OvMemBackendFree(&pEngine->sAllocator, pPage->aDirHash);
    if (pPage->aFilter)
        OvMemBackendFree(&pEngine->sAllocator, pPage->aFilter);
    OvMemBackendPoolFree(&pEngine->sAllocator, pPage);
}

int lhLoadBucket(LhEngine *pEngine, LhMapEntry *pEntry, LhPage **ppMaster, bool bCells) {
    LhPage *pMaster = pEntry->pMaster;
    int rc = KELTO_OK;
    if (pMaster) {
        if (pEngine->pLruNewest != pMaster) {
            LruUnlink(pEngine, pMaster);
            LruPushNewest(pEngine, pMaster);
        }
    } else {
        if (pEntry->pAsleep)
            Wake(pEngine, pEntry, &pMaster);
        else
            rc = LoadPages(pEngine, pEntry, !bCells, &pMaster);
        if (rc != KELTO_OK)
            return rc;
    }
    if (bCells)
        rc = EnsureCells(pMaster);
    if (rc != KELTO_OK) {
        lhBucketEvict(pMaster);
        return rc;
    }
    *ppMaster = pMaster;
    return KELTO_OK;
}

int lhScanBucket(LhPage *pMaster, const void *pKey, uint32_t nKey, uint32_t nHash, LhCell *pOut,
                 bool *pbFound) {
    *pbFound = false;
    if (pMaster->bDir && !MayHold(pMaster, nHash))
        return KELTO_OK;
    // Compares the cell at iOfst of pPage, whose hash is nHash.
    auto xTry = [&](LhPage *pPage, uint32_t iOfst) {
        if (OvBigEndianGet32(pPage->zData + iOfst + LH_CELL_NKEY) != nKey)
            return KELTO_OK;
        *pOut = LhCell{};
        ReadCell(pPage, iOfst, pOut);
        pOut->bTransient = true;
        return lhKeyEquals(pMaster->pEngine, pOut, pKey, nKey, nHash, pbFound);
    };
    // Searches the directory of pPage.
    auto xScanDir = [&](LhPage *pPage) {
        const uint16_t *aOff = lhDirOff(pPage);
        const uint32_t n = pPage->nDir;
        for (uint32_t i = DirFind(pPage->aDirHash, n, nHash, 0); i < n;
             i = DirFind(pPage->aDirHash, n, nHash, i + 1)) {
            // Only a page whose directory names the hash is got again.
            int rc = pPage->bUnfetched ? Fetch(pMaster->pEngine, pPage) : KELTO_OK;
            if (rc == KELTO_OK)
                rc = xTry(pPage, aOff[i]);
            if (rc != KELTO_OK || *pbFound)
                return rc;
        }
        return KELTO_OK;
    };
    if (pMaster->bDir && pMaster->aFilter) {
        // Only the pages whose signatures have the hash are searched.
        for (uint32_t k = 0; k < pMaster->nSigPage; k++) {
            if (!SigHas(pMaster->aPageSig + 2 * k, nHash))
                continue;
            const int rc = xScanDir(pMaster->apSigPage[k]);
            if (rc != KELTO_OK || *pbFound)
                return rc;
        }
        return KELTO_OK;
    }
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave) {
        if (pMaster->bDir) {
            // The next page's object is on its way while this directory is searched.
            __builtin_prefetch(pPage->pNextSlave);
            const int rc = xScanDir(pPage);
            if (rc != KELTO_OK || *pbFound)
                return rc;
            continue;
        }
        const unsigned char *z = pPage->zData;
        for (uint32_t iOfst = pPage->iCell; iOfst != 0;
             iOfst = OvBigEndianGet16(z + iOfst + LH_CELL_NEXT)) {
            if (OvBigEndianGet32(z + iOfst + LH_CELL_HASH) != nHash)
                continue;
            const int rc = xTry(pPage, iOfst);
            if (rc != KELTO_OK || *pbFound)
                return rc;
        }
    }
    return KELTO_OK;
}

int lhPageFetch(LhPage *pPage) {
    return pPage->bUnfetched ? Fetch(pPage->pEngine, pPage) : KELTO_OK;
}

int lhDirCell(LhPage *pPage, uint32_t i, LhCell *pOut) {
    const int rc = lhPageFetch(pPage);
    if (rc != KELTO_OK)
        return rc;
    *pOut = LhCell{};
    ReadCell(pPage, lhDirOff(pPage)[i], pOut);
    pOut->bTransient = true;
    return KELTO_OK;
}

int lhDirUnlink(LhPage *pPage, uint32_t iStart, uint32_t *piDir) {
    const uint32_t n = pPage->nDir;
    uint16_t *aOff = lhDirOff(pPage);
    uint32_t i = 0;
    while (i < n && aOff[i] != iStart)
        i++;
    if (i == n)
        return KELTO_CORRUPT;
    // The directory runs in chain order: the cell before it in the chain is the entry before.
    unsigned char *z = pPage->pRaw->zData;
    const unsigned char *zCell = z + iStart;
    const uint32_t iNext = OvBigEndianGet16(zCell + LH_CELL_NEXT);
    const uint32_t nSize = lhCellSizeAt(zCell);
    if (i == 0) {
        pPage->iCell = iNext;
        OvBigEndianPack16(z + LH_PG_CELL, iNext);
    } else {
        OvBigEndianPack16(z + aOff[i - 1] + LH_CELL_NEXT, iNext);
    }
    lhFreeSpace(pPage, iStart, nSize);
    // Hashes close up, then the offsets move down to follow the shorter hash array.
    memmove(pPage->aDirHash + i, pPage->aDirHash + i + 1, (n - 1 - i) * sizeof(uint32_t));
    auto *aNewOff = reinterpret_cast<uint16_t *>(pPage->aDirHash + n - 1);
    memmove(aNewOff, aOff, i * sizeof(uint16_t));
    memmove(aNewOff + i, aOff + i + 1, (n - 1 - i) * sizeof(uint16_t));
    pPage->nDir = n - 1;
    pPage->nChainCell--;
    *piDir = i;
    // The cell's bits stay in the filter; one with many such is made again when next asked.
    LhPage *pMaster = pPage->pMaster;
    if (pMaster->aFilter && ++pMaster->nFilterStale * 2 > pMaster->nFilterCells)
        DropFilter(pMaster);
    return KELTO_OK;
}

void lhDirFilterAdd(LhPage *pPage, uint32_t nHash) {
    LhPage *pMaster = pPage->pMaster;
    if (pMaster->aFilter == nullptr)
        return;
    // New records go to the last pages mostly: the search starts there.
    uint32_t k = pMaster->nSigPage;
    while (k > 0 && pMaster->apSigPage[k - 1] != pPage)
        k--;
    if (k == 0 && pMaster->nSigPage < pMaster->nSigRoom) {
        pMaster->apSigPage[pMaster->nSigPage++] = pPage;
        k = pMaster->nSigPage;
    }
    // A filter full of cells, or without room for the page, is made again when next asked.
    if (++pMaster->nFilterCells > pMaster->nFilterRoom || k == 0) {
        DropFilter(pMaster);
        return;
    }
    k--;
    SetFilterBits(pMaster, nHash);
    SetSigBits(pMaster->aPageSig + 2 * k, nHash);
}

bool lhDirHolds(LhPage *pMaster, uint32_t nHash) {
    KELTO_ASSERT(pMaster->bDir);
    if (!MayHold(pMaster, nHash))
        return false;
    if (pMaster->aFilter) {
        for (uint32_t k = 0; k < pMaster->nSigPage; k++) {
            const LhPage *pPage = pMaster->apSigPage[k];
            if (SigHas(pMaster->aPageSig + 2 * k, nHash) &&
                DirFind(pPage->aDirHash, pPage->nDir, nHash, 0) < pPage->nDir)
                return true;
        }
        return false;
    }
    for (const LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave) {
        __builtin_prefetch(pPage->pNextSlave);
        if (DirFind(pPage->aDirHash, pPage->nDir, nHash, 0) < pPage->nDir)
            return true;
    }
    return false;
}

bool lhPageAsleep(const LhEngine *pEngine, uint64_t iPage) {
    return pEngine->nAsleep != 0 &&
           LhAsleepChains::Find(pEngine->sAsleep, AsleepSlot(iPage),
                                [iPage](const LhPage *pPage) { return pPage->iPage == iPage; });
}

uint64_t lhBucketUsed(const LhPage *pMaster) {
    uint64_t n = 0;
    for (const LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave)
        n += lhPageUsed(pPage, pMaster->pEngine->iPageSize);
    return n;
}

void lhBucketAttach(LhPage *pMaster, LhMapEntry *pEntry) {
    LhEngine *pEngine = pMaster->pEngine;
    pEntry->pMaster = pMaster;
    pMaster->pEntry = pEntry;
    LruPushNewest(pEngine, pMaster);
    pEngine->nResident += FetchedPages(pMaster);
}

void lhBucketEvict(LhPage *pMaster) {
    LhEngine *pEngine = pMaster->pEngine;
    LhMapEntry *pEntry = pMaster->pEntry;
    if (pEntry && pEntry->pAsleep == pMaster) {
        AsleepListUnlink(pEngine, pMaster);
    } else if (IsResident(pMaster)) {
        lhCursorsForgetBucket(pEngine, pMaster);
        LruUnlink(pEngine, pMaster);
        pEntry->pMaster = nullptr;
        pEngine->nResident -= FetchedPages(pMaster);
    } else {
        lhCursorsForgetBucket(pEngine, pMaster);
    }
    FreeBucket(pEngine, pMaster);
}

void lhCacheTrim(LhEngine *pEngine) {
    LhPage *pMaster = pEngine->pLruOldest;
    while (pMaster && pEngine->nResident > pEngine->nBudget) {
        LhPage *pNewer = pMaster->pLruNewer;
        // A bucket sleeps, keeping its directories (made from its cell objects when it has them),
        // so that it comes back without reading its pages' structure again.
        if (pMaster->nPin == 0 && !(lhBucketDropCells(pMaster) && Sleep(pEngine, pMaster)))
            lhBucketEvict(pMaster);
        pMaster = pNewer;
    }
}

bool lhBucketDropCells(LhPage *pMaster) {
    if (!pMaster->bCells)
        return pMaster->bDir;
    LhEngine *pEngine = pMaster->pEngine;
    // Every page's directory is made before anything changes. The bucket's list runs page by
    // page in chain order, each page's run in the order of its cell chain from pHeadCell.
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave) {
        KELTO_ASSERT(pPage->pRaw != nullptr && pPage->aDirHash == nullptr);
        uint32_t n = 0;
        for (const LhCell *pCell = pPage->pHeadCell; pCell && pCell->pPage == pPage;
             pCell = pCell->pNewer)
            n++;
        pPage->nDir = n;
        pPage->nChainCell = n;
        if (n == 0)
            continue;
        pPage->aDirHash = static_cast<uint32_t *>(
            OvMemBackendAlloc(&pEngine->sAllocator, n * (sizeof(uint32_t) + sizeof(uint16_t))));
        if (pPage->aDirHash == nullptr) {
            DropDirs(pMaster);
            return false;
        }
        uint16_t *aOff = lhDirOff(pPage);
        uint32_t i = 0;
        for (const LhCell *pCell = pPage->pHeadCell; i < n; pCell = pCell->pNewer, i++) {
            pPage->aDirHash[i] = pCell->nHash;
            aOff[i] = uint16_t(pCell->iStart);
        }
    }
    lhCursorsDetach(pEngine, pMaster);
    FreeCells(pEngine, pMaster);
    pMaster->bDir = true;
    return true;
}

LhCell *lhCellNew(LhPage *pMaster) {
    LhCell *pCell = pMaster->pFreeCell;
    if (pCell) {
        pMaster->pFreeCell = pCell->pNewer;
        *pCell = LhCell{};
        return pCell;
    }
    if (pMaster->nArenaLeft == 0) {
        const uint32_t nByte = uint32_t(sizeof(LhCell)) * kArenaCells + kArenaHeader;
        auto *pBlock =
            static_cast<unsigned char *>(OvMemBackendAlloc(&pMaster->pEngine->sAllocator, nByte));
        if (pBlock == nullptr)
            return nullptr;
        memcpy(pBlock, &pMaster->pArena, sizeof(void *));
        pMaster->pArena = pBlock;
        pMaster->pArenaNext = reinterpret_cast<LhCell *>(pBlock + kArenaHeader);
        pMaster->nArenaLeft = kArenaCells;
    }
    pCell = pMaster->pArenaNext++;
    pMaster->nArenaLeft--;
    *pCell = LhCell{};
    return pCell;
}

void lhCellFree(LhPage *pMaster, LhCell *pCell) {
    if (pCell->pKeyCopy)
        OvMemBackendFree(&pMaster->pEngine->sAllocator, pCell->pKeyCopy);
    pCell->pKeyCopy = nullptr;
    pCell->pNewer = pMaster->pFreeCell;
    pMaster->pFreeCell = pCell;
}

void lhInstallCell(LhPage *pMaster, LhCell *pCell) {
    if (pCell->pKeyCopy)
        pMaster->bKeyCopy = true;
    LhCellChains chains(pMaster->sCells);
    chains.PushFront(pCell, lhCellSlot(pCell->nHash));
    pMaster->nCell++;
    // A failed growth keeps the old slots: chains just get longer.
    (void)chains.Grow(&pMaster->pEngine->sAllocator, kCellGrowth, pMaster->nCell,
                      [pMaster](auto relink) {
                          for (LhCell *pCell = pMaster->pCellLast; pCell; pCell = pCell->pOlder)
                              relink(pCell, lhCellSlot(pCell->nHash));
                      });
}

void lhCellDiscard(LhCell *pCell) {
    LhPage *pMaster = pCell->pPage->pMaster;
    LhEngine *pEngine = pMaster->pEngine;
    lhCursorsForgetCell(pEngine, pCell);
    LhCellChains(pMaster->sCells).Unlink(pCell, lhCellSlot(pCell->nHash));
    pMaster->nCell--;
    lhCellFree(pMaster, pCell);
}
