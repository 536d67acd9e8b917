// The linear hash engine's data pages and cells on disk: formatting an empty page, slave pages,
// space inside a page with first fit and compaction, the chain and header of cells, moving and
// removing cells, packing a bucket's slaves, and the free page list.
#include "engines/lhash.h"

namespace {

const kelto_kv_io *Io(const LhEngine *pEngine) {
    return pEngine->sBase.pIo;
}

// The nUsed of the engine follows a change of a page's free bytes.
void SetFree(LhPage *pPage, uint32_t nFree) {
    LhEngine *pEngine = pPage->pEngine;
    const uint64_t nUsed = pEngine->nUsed + pPage->nFree;
    pEngine->nUsed = nUsed > nFree ? nUsed - nFree : 0;
    pPage->nFree = nFree;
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
    LhPage *pPage = lhNewPageObject(pEngine, pRaw, pMaster);
    if (pPage == nullptr) {
        lhReturnPage(pEngine, pRaw);
        Io(pEngine)->xPageUnref(pRaw);
        return KELTO_NOMEM;
    }
    // A new bucket has all its cell objects (none) from the start.
    if (pMaster == nullptr && pPage->sCells.Allocate(&pEngine->sAllocator, 32) != KELTO_OK) {
        lhReturnPage(pEngine, pRaw);
        lhFreePageObject(pEngine, pPage);
        return KELTO_NOMEM;
    }
    pPage->bCells = pMaster == nullptr;
    pPage->iFree = LH_PAGE_HEADER;
    pPage->nFree = pEngine->iPageSize - LH_PAGE_HEADER;
    *ppPage = pPage;
    return KELTO_OK;
}

// Rewrites a page with the n cells at aOff, given in chain order, back to back from offset 12 and
// linked in the same order, and one free block at the end, through the pager's scratch page; aOff
// gets their new offsets. The page is writable. Sizes are checked before anything moves: cells
// that overlap cannot be packed.
[[nodiscard]] int PackPage(LhPage *pPage, uint16_t *aOff, uint32_t n) {
    LhEngine *pEngine = pPage->pEngine;
    const uint32_t P = pEngine->iPageSize;
    unsigned char *t = Io(pEngine)->xTempPage(Io(pEngine)->pHandle);
    unsigned char *z = pPage->pRaw->zData;
    if (t == nullptr)
        return KELTO_NOMEM;
    uint32_t nUsed = LH_PAGE_HEADER;
    for (uint32_t i = 0; i < n; i++)
        nUsed += lhCellSizeAt(z + aOff[i]);
    if (nUsed > P)
        return KELTO_CORRUPT;
    memset(t, 0, P);
    // The chain's last cell goes first, so that each cell links to the one written before it.
    uint32_t iPos = LH_PAGE_HEADER;
    uint32_t iHead = 0;
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t nSize = lhCellSizeAt(z + aOff[i]);
        memcpy(t + iPos, z + aOff[i], nSize);
        OvBigEndianPack16(t + iPos + LH_CELL_NEXT, iHead);
        iHead = iPos;
        aOff[i] = uint16_t(iPos);
        iPos += nSize;
    }
    pPage->iCell = iHead;
    const uint32_t nRest = P - iPos;
    if (nRest >= LH_MIN_FREE_BLOCK) {
        OvBigEndianPack16(t + iPos, 0);
        OvBigEndianPack16(t + iPos + 2, nRest);
        pPage->iFree = iPos;
        SetFree(pPage, nRest);
    } else {
        pPage->iFree = 0;
        SetFree(pPage, 0);
    }
    OvBigEndianPack16(t + LH_PG_CELL, pPage->iCell);
    OvBigEndianPack16(t + LH_PG_FREE, pPage->iFree);
    OvBigEndianPack64(t + LH_PG_SLAVE, pPage->iSlave);
    memcpy(z, t, P);
    return KELTO_OK;
}

// Packs a writable page (PackPage). With cell objects the page's cells are the run of the
// bucket's list from pHeadCell, in chain order, and follow their bytes; without them the page's
// directory lists its cells in chain order, and cursors standing on one of them follow it.
[[nodiscard]] int Compact(LhPage *pPage) {
    uint16_t aOff[LH_MAX_PAGE_CELLS];
    LhPage *pMaster = pPage->pMaster;
    if (!pMaster->bCells) {
        if (!pMaster->bDir)
            return KELTO_CORRUPT;
        const uint32_t n = pPage->nDir;
        memcpy(aOff, lhDirOff(pPage), n * sizeof(uint16_t));
        const int rc = PackPage(pPage, lhDirOff(pPage), n);
        if (rc == KELTO_OK)
            lhCursorsRemap(pPage->pEngine, pPage, aOff, lhDirOff(pPage), n);
        return rc;
    }
    uint32_t n = 0;
    for (LhCell *pCell = pPage->pHeadCell; pCell && pCell->pPage == pPage; pCell = pCell->pNewer) {
        if (n == LH_MAX_PAGE_CELLS)
            return KELTO_CORRUPT;
        aOff[n++] = uint16_t(pCell->iStart);
    }
    const int rc = PackPage(pPage, aOff, n);
    if (rc != KELTO_OK)
        return rc;
    uint32_t i = 0;
    for (LhCell *pCell = pPage->pHeadCell; i < n; pCell = pCell->pNewer)
        pCell->iStart = aOff[i++];
    return KELTO_OK;
}

} // namespace

int lhAddSlave(LhPage *pMaster, LhPage **ppSlave) {
    LhEngine *pEngine = pMaster->pEngine;
    LhPage *pTail = pMaster->pLastSlave ? pMaster->pLastSlave : pMaster;
    int rc = Io(pEngine)->xPageWrite(pTail->pRaw);
    if (rc != KELTO_OK)
        return rc;
    kelto_page *pRaw = nullptr;
    rc = lhAcquirePage(pEngine, &pRaw);
    if (rc != KELTO_OK)
        return rc;
    // Formatted before it is linked: a failure after the link leaves an empty slave.
    LhPage *pSlave = nullptr;
    rc = NewEmptyPage(pEngine, pRaw, pMaster, &pSlave);
    if (rc != KELTO_OK)
        return rc;
    OvBigEndianPack64(pTail->pRaw->zData + LH_PG_SLAVE, pRaw->iPage);
    pTail->iSlave = pRaw->iPage;
    *ppSlave = pSlave;
    return KELTO_OK;
}

int lhNewBucketPage(LhEngine *pEngine, LhPage **ppPage) {
    kelto_page *pRaw = nullptr;
    const int rc = lhAcquirePage(pEngine, &pRaw);
    return rc == KELTO_OK ? NewEmptyPage(pEngine, pRaw, nullptr, ppPage) : rc;
}

int lhAllocateSpace(LhPage *pPage, uint32_t n, uint32_t *piOfst, bool bCompact) {
    LhEngine *pEngine = pPage->pEngine;
    if (n > pPage->nFree)
        return KELTO_FULL;
    uint32_t iPrev = 0;
    uint32_t iOfst = pPage->iFree;
    while (iOfst != 0 && OvBigEndianGet16(pPage->zData + iOfst + 2) < n) {
        iPrev = iOfst;
        iOfst = OvBigEndianGet16(pPage->zData + iOfst);
    }
    if (iOfst == 0 && !bCompact)
        return KELTO_FULL;
    int rc = Io(pEngine)->xPageWrite(pPage->pRaw);
    if (rc != KELTO_OK)
        return rc;
    unsigned char *z = pPage->pRaw->zData;
    if (iOfst == 0) {
        // Enough space in all, but in pieces: pack the page.
        rc = Compact(pPage);
        if (rc != KELTO_OK)
            return rc;
        if (n > pPage->nFree)
            return KELTO_FULL;
        iPrev = 0;
        iOfst = pPage->iFree;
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
        pPage->iFree = iReplace;
        OvBigEndianPack16(z + LH_PG_FREE, iReplace);
    } else {
        OvBigEndianPack16(z + iPrev, iReplace);
    }
    SetFree(pPage, pPage->nFree - nTaken);
    *piOfst = iOfst;
    return KELTO_OK;
}

void lhMoveCell(LhCell *pCell, LhPage *pTo, uint32_t iOfst) {
    memcpy(pTo->pRaw->zData + iOfst, lhCellBytes(pCell), lhCellSize(pCell));
    LhPage *pFrom = pCell->pPage;
    const uint32_t iOld = pCell->iStart;
    lhUnlinkFromChain(pCell);
    lhFreeSpace(pFrom, iOld, lhCellSize(pCell));
    pCell->pPage = pTo;
    pCell->iStart = iOfst;
    lhCellWriteHeader(pCell);
}

void lhRepackBucket(LhPage *pMaster) {
    LhEngine *pEngine = pMaster->pEngine;
    while (LhPage *pTail = pMaster->pLastSlave) {
        LhPage *pPrev = pMaster;
        while (pPrev->pNextSlave != pTail)
            pPrev = pPrev->pNextSlave;
        // The tail's cells move into the pages before it while they have room.
        while (LhCell *pCell = pTail->pHeadCell) {
            uint32_t iOfst = 0;
            LhPage *pTo = pMaster;
            int rc = KELTO_FULL;
            for (; pTo != pTail && rc == KELTO_FULL; pTo = rc == KELTO_FULL ? pTo->pNextSlave : pTo)
                rc = lhAllocateSpace(pTo, lhCellSize(pCell), &iOfst);
            if (rc != KELTO_OK)
                return;
            lhMoveCell(pCell, pTo, iOfst);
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
        pMaster->pLastSlave = pPrev == pMaster ? nullptr : pPrev;
        pMaster->nSlave--;
        if (pMaster->pEntry)
            pEngine->nResident--;
        OvBigEndianPack64(pTail->pRaw->zData, pEngine->iFreeList);
        pEngine->iFreeList = pTail->pRaw->iPage;
        lhHeaderPut64(pEngine, LH_HDR_FREE, pEngine->iFreeList);
        // Slivers the moved cells left behind leave the table's fill with the page.
        SetFree(pTail, pEngine->iPageSize - LH_PAGE_HEADER);
        lhFreePageObject(pEngine, pTail);
    }
}

int lhFindRoom(LhPage *pMaster, uint32_t n, bool bNewSlave, LhPage **ppPage, uint32_t *piOfst) {
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave) {
        const int rc = lhAllocateSpace(pPage, n, piOfst);
        if (rc != KELTO_FULL) {
            *ppPage = pPage;
            return rc;
        }
    }
    if (!bNewSlave)
        return KELTO_FULL;
    LhPage *pSlave = nullptr;
    int rc = lhAddSlave(pMaster, &pSlave);
    if (rc == KELTO_OK)
        rc = lhAllocateSpace(pSlave, n, piOfst);
    *ppPage = pSlave;
    return rc;
}

void lhCellWriteHeader(LhCell *pCell) {
    LhPage *pPage = pCell->pPage;
    unsigned char *z = lhCellBytes(pCell);
    OvBigEndianPack32(z + LH_CELL_HASH, pCell->nHash);
    OvBigEndianPack32(z + LH_CELL_NKEY, pCell->nKey);
    OvBigEndianPack64(z + LH_CELL_NDATA, pCell->nData);
    OvBigEndianPack16(z + LH_CELL_NEXT, pPage->iCell);
    OvBigEndianPack64(z + LH_CELL_OVFL, pCell->iOvfl);
    pPage->iCell = pCell->iStart;
    OvBigEndianPack16(pPage->pRaw->zData + LH_PG_CELL, pCell->iStart);
    // In the bucket's list the cell goes in front of its page's run (or of the next page's run
    // when its page has none), so that the list follows the pages and chains on disk.
    LhPage *pMaster = pPage->pMaster;
    LhCell *pBefore = pPage->pHeadCell;
    for (LhPage *pNext = pPage->pNextSlave; pBefore == nullptr && pNext; pNext = pNext->pNextSlave)
        pBefore = pNext->pHeadCell;
    if (pBefore == nullptr) {
        OvListPushBack<LhCell, &LhCell::pNewer, &LhCell::pOlder>(pCell, &pMaster->pCellFirst,
                                                                 &pMaster->pCellLast);
    } else {
        pCell->pNewer = pBefore;
        pCell->pOlder = pBefore->pOlder;
        if (pBefore->pOlder)
            pBefore->pOlder->pNewer = pCell;
        else
            pMaster->pCellFirst = pCell;
        pBefore->pOlder = pCell;
    }
    pPage->pHeadCell = pCell;
}

void lhUnlinkFromChain(LhCell *pCell) {
    LhPage *pPage = pCell->pPage;
    LhPage *pMaster = pPage->pMaster;
    if (pPage->pHeadCell == pCell)
        pPage->pHeadCell = pCell->pNewer && pCell->pNewer->pPage == pPage ? pCell->pNewer : nullptr;
    OvListUnlink<LhCell, &LhCell::pNewer, &LhCell::pOlder>(pCell, &pMaster->pCellFirst,
                                                           &pMaster->pCellLast);
    unsigned char *z = pPage->pRaw->zData;
    const uint32_t iNext = OvBigEndianGet16(z + pCell->iStart + LH_CELL_NEXT);
    if (pPage->iCell == pCell->iStart) {
        pPage->iCell = iNext;
        OvBigEndianPack16(z + LH_PG_CELL, iNext);
        return;
    }
    // The chain was checked when the page was loaded and only changes through this file.
    uint32_t nStep = 0;
    for (uint32_t iOfst = pPage->iCell;
         iOfst != 0 && nStep++ < pPage->pEngine->iPageSize / LH_CELL_HEADER;
         iOfst = OvBigEndianGet16(z + iOfst + LH_CELL_NEXT)) {
        if (OvBigEndianGet16(z + iOfst + LH_CELL_NEXT) == pCell->iStart) {
            OvBigEndianPack16(z + iOfst + LH_CELL_NEXT, iNext);
            return;
        }
    }
}

void lhUnlinkCell(LhCell *pCell) {
    LhPage *pPage = pCell->pPage;
    const uint32_t iStart = pCell->iStart;
    const uint32_t nSize = lhCellSize(pCell);
    lhUnlinkFromChain(pCell);
    lhFreeSpace(pPage, iStart, nSize);
    lhCellDiscard(pCell);
}

void lhFreeSpace(LhPage *pPage, uint32_t iOfft, uint32_t n) {
    if (n < LH_MIN_FREE_BLOCK)
        return;
    unsigned char *z = pPage->pRaw->zData;
    OvBigEndianPack16(z + iOfft, pPage->iFree);
    OvBigEndianPack16(z + iOfft + 2, n);
    pPage->iFree = iOfft;
    OvBigEndianPack16(z + LH_PG_FREE, iOfft);
    SetFree(pPage, pPage->nFree + n);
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
