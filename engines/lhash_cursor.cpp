// Cursors of the linear hash engine: exact lookup, iteration over every record (buckets in map
// order, newest cell first inside a bucket; backwards the exact reverse), delivery of keys and
// data, and deletion under the cursor.
#include "engines/lhash.h"

namespace {

LhEngine *EngineOf(const LhCursor *pCursor) {
    return lhEngineOf(pCursor->sBase.pStore);
}

// Moves the cursor's pin to another bucket (or none).
void Pin(LhCursor *pCursor, LhPage *pMaster) {
    if (pCursor->pBucket == pMaster)
        return;
    if (pCursor->pBucket)
        pCursor->pBucket->nPin--;
    pCursor->pBucket = pMaster;
    if (pMaster)
        pMaster->nPin++;
}

[[nodiscard]] int Done(LhCursor *pCursor, int rc) {
    Pin(pCursor, nullptr);
    pCursor->pCell = nullptr;
    pCursor->iState = LhCursorState::Ended;
    return rc;
}

[[nodiscard]] int FirstUse(LhCursor *pCursor) {
    if (pCursor->bFirstUse) {
        const int rc = lhEnsureOpen(EngineOf(pCursor));
        if (rc != KELTO_OK)
            return rc;
        pCursor->bFirstUse = 0;
    }
    return KELTO_OK;
}

// From the bucket of pMapEntry on, in direction iDir, to the first bucket with a cell.
[[nodiscard]] int BucketStep(LhCursor *pCursor) {
    LhEngine *pEngine = EngineOf(pCursor);
    for (;;) {
        LhMapEntry *pEntry = pCursor->pMapEntry;
        if (pEntry == nullptr)
            return Done(pCursor, KELTO_DONE);
        pCursor->pMapEntry = pCursor->iDir > 0 ? pEntry->pNewer : pEntry->pOlder;
        LhPage *pMaster = nullptr;
        const int rc = lhLoadBucket(pEngine, pEntry, &pMaster);
        if (rc != KELTO_OK)
            return Done(pCursor, rc);
        LhCell *pCell = pCursor->iDir > 0 ? pMaster->pCellLast : pMaster->pCellFirst;
        if (pCell) {
            Pin(pCursor, pMaster);
            pCursor->pCell = pCell;
            pCursor->iState = LhCursorState::OnCell;
            lhCacheTrim(pEngine);
            return KELTO_OK;
        }
    }
}

[[nodiscard]] int Start(LhCursor *pCursor, int iDir) {
    const int rc = FirstUse(pCursor);
    if (rc != KELTO_OK)
        return rc;
    LhEngine *pEngine = EngineOf(pCursor);
    Pin(pCursor, nullptr);
    pCursor->pCell = nullptr;
    pCursor->iDir = iDir;
    pCursor->pMapEntry = iDir > 0 ? pEngine->pMapFirst : pEngine->pMapLast;
    return BucketStep(pCursor);
}

// A cursor on a transient cell (a lookup that read the pages in place) moves onto the cell's
// object before it walks or deletes.
[[nodiscard]] int Resolve(LhCursor *pCursor) {
    if (pCursor->pCell != &pCursor->sTransient)
        return KELTO_OK;
    LhPage *pMaster = nullptr;
    const int rc = lhLoadBucket(EngineOf(pCursor), pCursor->pBucket->pEntry, &pMaster, true);
    if (rc != KELTO_OK)
        return Done(pCursor, rc);
    return pCursor->pCell == &pCursor->sTransient ? Done(pCursor, KELTO_CORRUPT) : KELTO_OK;
}

[[nodiscard]] int Step(LhCursor *pCursor, int iDir) {
    const int rc = Resolve(pCursor);
    if (rc != KELTO_OK)
        return rc;
    if (pCursor->iState == LhCursorState::NotPositioned)
        return Start(pCursor, iDir);
    if (pCursor->iState != LhCursorState::OnCell)
        return Done(pCursor, KELTO_DONE);
    if (pCursor->pCell) {
        LhCell *pNext = iDir > 0 ? pCursor->pCell->pOlder : pCursor->pCell->pNewer;
        if (pNext) {
            pCursor->pCell = pNext;
            pCursor->iDir = iDir;
            return KELTO_OK;
        }
    }
    // On to the map neighbour, in this direction, of the bucket just left.
    if (pCursor->pBucket && pCursor->pBucket->pEntry) {
        LhMapEntry *pEntry = pCursor->pBucket->pEntry;
        pCursor->pMapEntry = iDir > 0 ? pEntry->pNewer : pEntry->pOlder;
    }
    pCursor->pCell = nullptr;
    pCursor->iDir = iDir;
    return BucketStep(pCursor);
}

// The cell under the cursor, or KELTO_INVALID.
[[nodiscard]] int Current(const LhCursor *pCursor, LhCell **ppCell) {
    if (pCursor->iState != LhCursorState::OnCell || pCursor->pCell == nullptr)
        return KELTO_INVALID;
    *ppCell = pCursor->pCell;
    return KELTO_OK;
}

// Delivers the key or the data of the cell under the cursor with the engine marked busy, so
// that the consumer cannot write meanwhile.
[[nodiscard]] int Deliver(LhCursor *pCursor, int (*xRead)(LhCell *, kelto_kv_consumer, void *),
                          kelto_kv_consumer xConsumer, void *pUser) {
    LhCell *pCell = nullptr;
    int rc = Current(pCursor, &pCell);
    if (rc != KELTO_OK)
        return rc;
    LhEngine *pEngine = EngineOf(pCursor);
    pEngine->nDelivering++;
    rc = xRead(pCell, xConsumer, pUser);
    pEngine->nDelivering--;
    return rc;
}

// After entry i of pPage's directory left it: the cursor moves on in its direction to the cell
// before it in the bucket's order (forward) or after it (backward), none at the bucket's end.
[[nodiscard]] int DirNeighbour(LhCursor *pCursor, LhPage *pPage, uint32_t i) {
    LhPage *pMaster = pPage->pMaster;
    LhPage *pAt = pPage;
    int64_t k = pCursor->iDir > 0 ? int64_t(i) - 1 : int64_t(i);
    while (pAt && (k < 0 || k >= int64_t(pAt->nDir))) {
        if (pCursor->iDir > 0) {
            LhPage *pBefore = pAt == pMaster ? nullptr : pMaster;
            while (pBefore && pBefore->pNextSlave != pAt)
                pBefore = pBefore->pNextSlave;
            pAt = pBefore;
            k = pAt ? int64_t(pAt->nDir) - 1 : 0;
        } else {
            pAt = pAt->pNextSlave;
            k = 0;
        }
    }
    if (pAt == nullptr) {
        pCursor->pCell = nullptr;
        return KELTO_OK;
    }
    const int rc = lhDirCell(pAt, uint32_t(k), &pCursor->sTransient);
    if (rc != KELTO_OK)
        return Done(pCursor, rc);
    pCursor->pCell = &pCursor->sTransient;
    return KELTO_OK;
}

// Deletes the record under a cursor standing on a transient cell of a bucket that has its
// directories and no cell objects, through the directory: the bucket keeps its directories.
[[nodiscard]] int DeleteInPlace(LhCursor *pCursor) {
    LhEngine *pEngine = EngineOf(pCursor);
    LhPage *pPage = pCursor->sTransient.pPage;
    const uint64_t iOvfl = pCursor->sTransient.iOvfl;
    const uint32_t iStart = pCursor->sTransient.iStart;
    int rc = pEngine->sBase.pIo->xPageWrite(pPage->pRaw);
    if (rc == KELTO_OK)
        rc = lhMakeChainWritable(pEngine, iOvfl);
    uint32_t i = 0;
    if (rc == KELTO_OK)
        rc = lhDirUnlink(pPage, iStart, &i);
    if (rc != KELTO_OK)
        return rc;
    for (LhCursor *pOther = pEngine->pCursors; pOther; pOther = pOther->pNextCursor) {
        if (pOther != pCursor && pOther->pCell == &pOther->sTransient &&
            pOther->sTransient.pPage == pPage && pOther->sTransient.iStart == iStart)
            (void)Done(pOther, KELTO_OK);
    }
    rc = DirNeighbour(pCursor, pPage, i);
    if (iOvfl) {
        const int rcFree = lhFreeChain(pEngine, iOvfl);
        if (rc == KELTO_OK)
            rc = rcFree;
    }
    return rc;
}

// The cursor methods, on the engine's own cursor: the entry points below hand it on.
void Init(LhCursor *pCursor) {
    LhEngine *pEngine = EngineOf(pCursor);
    pCursor->iState = LhCursorState::NotPositioned;
    pCursor->bFirstUse = 1;
    pCursor->iDir = 1;
    pCursor->pCell = nullptr;
    pCursor->pBucket = nullptr;
    pCursor->pMapEntry = pEngine->pMapFirst;
    pCursor->pNextCursor = pEngine->pCursors;
    pEngine->pCursors = pCursor;
}

void Release(LhCursor *pCursor) {
    LhEngine *pEngine = EngineOf(pCursor);
    Pin(pCursor, nullptr);
    for (LhCursor **pp = &pEngine->pCursors; *pp; pp = &(*pp)->pNextCursor) {
        if (*pp == pCursor) {
            *pp = pCursor->pNextCursor;
            break;
        }
    }
}

bool Valid(const LhCursor *pCursor) {
    return pCursor->iState == LhCursorState::OnCell && pCursor->pCell != nullptr;
}

[[nodiscard]] int Seek(LhCursor *pCursor, const void *pKey, int nKey) {
    LhEngine *pEngine = EngineOf(pCursor);
    int rc = lhEnsureOpen(pEngine);
    if (rc != KELTO_OK)
        return Done(pCursor, rc);
    if (pKey == nullptr || nKey < 1)
        return Done(pCursor, KELTO_EMPTY);
    const uint32_t nHash = pEngine->xHash(pKey, uint32_t(nKey));
    LhMapEntry *pEntry = lhMapFind(pEngine, lhBucketOf(pEngine, nHash));
    // A sleeping bucket's directories answer for a key it does not hold without a page read.
    if (pEntry == nullptr || (pEntry->pAsleep && !lhDirHolds(pEntry->pAsleep, nHash)))
        return Done(pCursor, KELTO_NOTFOUND);
    // A bucket whose cell objects are not loaded is searched in its pages, without building
    // them: a lookup that misses the cache reads the pages and nothing more.
    LhPage *pMaster = nullptr;
    rc = lhLoadBucket(pEngine, pEntry, &pMaster, false);
    LhCell *pCell = nullptr;
    if (rc == KELTO_OK && pMaster->bCells) {
        rc = lhFindCell(pEngine, pMaster, pKey, uint32_t(nKey), nHash, &pCell);
    } else if (rc == KELTO_OK) {
        bool bFound = false;
        rc = lhScanBucket(pMaster, pKey, uint32_t(nKey), nHash, &pCursor->sTransient, &bFound);
        if (bFound)
            pCell = &pCursor->sTransient;
    }
    if (rc == KELTO_OK && pCell == nullptr)
        rc = KELTO_NOTFOUND;
    if (rc != KELTO_OK) {
        (void)Done(pCursor, rc);
        lhCacheTrim(pEngine);
        return rc;
    }
    Pin(pCursor, pMaster);
    pCursor->pCell = pCell;
    pCursor->iState = LhCursorState::OnCell;
    pCursor->iDir = 1;
    pCursor->pMapEntry = pEntry->pNewer;
    lhCacheTrim(pEngine);
    return KELTO_OK;
}

[[nodiscard]] int Delete(LhCursor *pCursor) {
    LhEngine *pEngine = EngineOf(pCursor);
    LhCell *pCell = nullptr;
    int rc = Current(pCursor, &pCell);
    if (rc != KELTO_OK)
        return rc;
    if (pEngine->nDelivering)
        return KELTO_LOCKED;
    if (pCell == &pCursor->sTransient && pCursor->pBucket && pCursor->pBucket->bDir &&
        !pCursor->pBucket->bCells) {
        rc = DeleteInPlace(pCursor);
        lhCacheTrim(pEngine);
        return rc;
    }
    rc = Resolve(pCursor);
    if (rc != KELTO_OK)
        return rc;
    pCell = pCursor->pCell;
    // The page and the overflow chain are made writable first (nothing changes when that fails),
    // then the cell leaves its page, and only then its overflow pages go to the free list.
    const uint64_t iOvfl = pCell->iOvfl;
    rc = pEngine->sBase.pIo->xPageWrite(pCell->pPage->pRaw);
    if (rc == KELTO_OK)
        rc = lhMakeChainWritable(pEngine, iOvfl);
    if (rc != KELTO_OK)
        return rc;
    pCursor->pCell = pCursor->iDir > 0 ? pCell->pOlder : pCell->pNewer;
    lhUnlinkCell(pCell);
    if (iOvfl)
        rc = lhFreeChain(pEngine, iOvfl);
    lhCacheTrim(pEngine);
    return rc;
}

} // namespace

void lhCursorsForgetCell(LhEngine *pEngine, LhCell *pCell) {
    for (LhCursor *pCursor = pEngine->pCursors; pCursor; pCursor = pCursor->pNextCursor) {
        if (pCursor->pCell == pCell)
            (void)Done(pCursor, KELTO_OK);
    }
}

void lhCursorsAdopt(LhEngine *pEngine, LhPage *pMaster) {
    for (LhCursor *pCursor = pEngine->pCursors; pCursor; pCursor = pCursor->pNextCursor) {
        if (pCursor->pCell != &pCursor->sTransient || pCursor->pBucket != pMaster)
            continue;
        LhPage *pPage = pCursor->sTransient.pPage;
        for (LhCell *pCell = pPage->pHeadCell; pCell && pCell->pPage == pPage;
             pCell = pCell->pNewer) {
            if (pCell->iStart == pCursor->sTransient.iStart) {
                pCursor->pCell = pCell;
                break;
            }
        }
    }
}

void lhCursorsDetach(LhEngine *pEngine, LhPage *pMaster) {
    for (LhCursor *pCursor = pEngine->pCursors; pCursor; pCursor = pCursor->pNextCursor) {
        const LhCell *pCell = pCursor->pCell;
        if (pCell == nullptr || pCell == &pCursor->sTransient || pCell->pPage->pMaster != pMaster)
            continue;
        LhCell &sCopy = pCursor->sTransient;
        sCopy = LhCell{};
        sCopy.nHash = pCell->nHash;
        sCopy.nKey = pCell->nKey;
        sCopy.nData = pCell->nData;
        sCopy.iOvfl = pCell->iOvfl;
        sCopy.pPage = pCell->pPage;
        sCopy.iStart = pCell->iStart;
        sCopy.bTransient = true;
        pCursor->pCell = &sCopy;
    }
}

void lhCursorsReread(LhEngine *pEngine, const LhPage *pPage, uint32_t iStart) {
    for (LhCursor *pCursor = pEngine->pCursors; pCursor; pCursor = pCursor->pNextCursor) {
        LhCell &sCell = pCursor->sTransient;
        if (pCursor->pCell == &sCell && sCell.pPage == pPage && sCell.iStart == iStart)
            sCell.nData = OvBigEndianGet64(pPage->zData + iStart + LH_CELL_NDATA);
    }
}

void lhCursorsRemap(LhEngine *pEngine, const LhPage *pPage, const uint16_t *aOld,
                    const uint16_t *aNew, uint32_t n) {
    for (LhCursor *pCursor = pEngine->pCursors; pCursor; pCursor = pCursor->pNextCursor) {
        if (pCursor->pCell != &pCursor->sTransient || pCursor->sTransient.pPage != pPage)
            continue;
        for (uint32_t i = 0; i < n; i++) {
            if (aOld[i] == pCursor->sTransient.iStart) {
                pCursor->sTransient.iStart = aNew[i];
                break;
            }
        }
    }
}

void lhCursorsForgetBucket(LhEngine *pEngine, LhPage *pMaster) {
    for (LhCursor *pCursor = pEngine->pCursors; pCursor; pCursor = pCursor->pNextCursor) {
        if (pCursor->pBucket == pMaster)
            (void)Done(pCursor, KELTO_OK);
        else if (pCursor->pCell && pCursor->pCell->pPage->pMaster == pMaster)
            (void)Done(pCursor, KELTO_OK);
    }
}

int lhFindCell(LhEngine *pEngine, LhPage *pMaster, const void *pKey, uint32_t nKey, uint32_t nHash,
               LhCell **ppCell) {
    *ppCell = nullptr;
    for (LhCell *pCell = pMaster->sCells.Head(lhCellSlot(nHash)); pCell;
         pCell = pCell->pNextCollide) {
        bool bEqual = false;
        const int rc = lhKeyEquals(pEngine, pCell, pKey, nKey, nHash, &bEqual);
        if (rc != KELTO_OK)
            return rc;
        if (bEqual) {
            *ppCell = pCell;
            return KELTO_OK;
        }
    }
    return KELTO_OK;
}

void lhash_cursor_init(kelto_kv_cursor *pCursor) {
    Init(lhCursorOf(pCursor));
}

void lhash_cursor_release(kelto_kv_cursor *pCursor) {
    Release(lhCursorOf(pCursor));
}

int lhash_cursor_first(kelto_kv_cursor *pCursor) {
    return Start(lhCursorOf(pCursor), 1);
}

int lhash_cursor_reset(kelto_kv_cursor *pCursor) {
    return Start(lhCursorOf(pCursor), 1);
}

int lhash_cursor_last(kelto_kv_cursor *pCursor) {
    return Start(lhCursorOf(pCursor), -1);
}

int lhash_cursor_next(kelto_kv_cursor *pCursor) {
    return Step(lhCursorOf(pCursor), 1);
}

int lhash_cursor_prev(kelto_kv_cursor *pCursor) {
    return Step(lhCursorOf(pCursor), -1);
}

int lhash_cursor_valid(kelto_kv_cursor *pCursor) {
    return Valid(lhCursorOf(pCursor));
}

int lhash_cursor_seek(kelto_kv_cursor *pCursor, const void *pKey, int nKey, int) {
    return Seek(lhCursorOf(pCursor), pKey, nKey);
}

int lhash_cursor_key_length(kelto_kv_cursor *pCursor, int *pLen) {
    LhCell *pCell = nullptr;
    const int rc = Current(lhCursorOf(pCursor), &pCell);
    if (rc == KELTO_OK)
        *pLen = int(pCell->nKey);
    return rc;
}

int lhash_cursor_data_length(kelto_kv_cursor *pCursor, kelto_int64 *pLen) {
    LhCell *pCell = nullptr;
    const int rc = Current(lhCursorOf(pCursor), &pCell);
    if (rc == KELTO_OK)
        *pLen = kelto_int64(pCell->nData);
    return rc;
}

int lhash_cursor_key(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer, void *pUser) {
    return Deliver(lhCursorOf(pCursor), lhReadKey, xConsumer, pUser);
}

int lhash_cursor_data(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer, void *pUser) {
    return Deliver(lhCursorOf(pCursor), lhReadData, xConsumer, pUser);
}

int lhash_cursor_delete(kelto_kv_cursor *pCursor) {
    return Delete(lhCursorOf(pCursor));
}
