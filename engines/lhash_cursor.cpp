// Cursors of the linear hash engine: exact lookup, iteration over every record (buckets in map
// order, newest cell first inside a bucket; backwards the exact reverse), delivery of keys and
// data, and deletion under the cursor.
#include "engines/lhash.h"

namespace {

LhEngine *EngineOf(LhCursor *c) {
    return lhEngineOf(c->sBase.pStore);
}

// Moves the cursor's pin to another bucket (or none).
void Pin(LhCursor *c, LhPage *pMaster) {
    if (c->pBucket == pMaster)
        return;
    if (c->pBucket)
        c->pBucket->nPin--;
    c->pBucket = pMaster;
    if (pMaster)
        pMaster->nPin++;
}

[[nodiscard]] int Done(LhCursor *c, int rc) {
    Pin(c, nullptr);
    c->pCell = nullptr;
    c->iState = LhCursorState::Ended;
    return rc;
}

[[nodiscard]] int FirstUse(LhCursor *c) {
    if (c->bFirstUse) {
        const int rc = lhEnsureOpen(EngineOf(c));
        if (rc != KELTO_OK)
            return rc;
        c->bFirstUse = 0;
    }
    return KELTO_OK;
}

// From the bucket of pMapEntry on, in direction iDir, to the first bucket with a cell.
[[nodiscard]] int BucketStep(LhCursor *c) {
    LhEngine *pEngine = EngineOf(c);
    for (;;) {
        LhMapEntry *pEntry = c->pMapEntry;
        if (pEntry == nullptr)
            return Done(c, KELTO_DONE);
        c->pMapEntry = c->iDir > 0 ? pEntry->pNewer : pEntry->pOlder;
        LhPage *pMaster = nullptr;
        const int rc = lhLoadBucket(pEngine, pEntry, &pMaster);
        if (rc != KELTO_OK)
            return Done(c, rc);
        LhCell *pCell = c->iDir > 0 ? pMaster->pCellLast : pMaster->pCellFirst;
        if (pCell) {
            Pin(c, pMaster);
            c->pCell = pCell;
            c->iState = LhCursorState::OnCell;
            lhCacheTrim(pEngine);
            return KELTO_OK;
        }
    }
}

[[nodiscard]] int Start(kelto_kv_cursor *pCursor, int iDir) {
    LhCursor *c = lhCursorOf(pCursor);
    const int rc = FirstUse(c);
    if (rc != KELTO_OK)
        return rc;
    LhEngine *pEngine = EngineOf(c);
    Pin(c, nullptr);
    c->pCell = nullptr;
    c->iDir = iDir;
    c->pMapEntry = iDir > 0 ? pEngine->pMapFirst : pEngine->pMapLast;
    return BucketStep(c);
}

// A cursor on a transient cell (a lookup that read the pages in place) moves onto the cell's
// object before it walks or deletes.
[[nodiscard]] int Resolve(LhCursor *c) {
    if (c->pCell != &c->sTransient)
        return KELTO_OK;
    LhPage *pMaster = nullptr;
    const int rc = lhLoadBucket(EngineOf(c), c->pBucket->pEntry, &pMaster, true);
    if (rc != KELTO_OK)
        return Done(c, rc);
    return c->pCell == &c->sTransient ? Done(c, KELTO_CORRUPT) : KELTO_OK;
}

[[nodiscard]] int Step(kelto_kv_cursor *pCursor, int iDir) {
    LhCursor *c = lhCursorOf(pCursor);
    const int rc = Resolve(c);
    if (rc != KELTO_OK)
        return rc;
    if (c->iState == LhCursorState::NotPositioned)
        return Start(pCursor, iDir);
    if (c->iState != LhCursorState::OnCell)
        return Done(c, KELTO_DONE);
    if (c->pCell) {
        LhCell *pNext = iDir > 0 ? c->pCell->pOlder : c->pCell->pNewer;
        if (pNext) {
            c->pCell = pNext;
            c->iDir = iDir;
            return KELTO_OK;
        }
    }
    // On to the map neighbour, in this direction, of the bucket just left.
    if (c->pBucket && c->pBucket->pEntry) {
        LhMapEntry *pEntry = c->pBucket->pEntry;
        c->pMapEntry = iDir > 0 ? pEntry->pNewer : pEntry->pOlder;
    }
    c->pCell = nullptr;
    c->iDir = iDir;
    return BucketStep(c);
}

// The cell under the cursor, or KELTO_INVALID.
[[nodiscard]] int Current(kelto_kv_cursor *pCursor, LhCell **ppCell) {
    LhCursor *c = lhCursorOf(pCursor);
    if (c->iState != LhCursorState::OnCell || c->pCell == nullptr)
        return KELTO_INVALID;
    *ppCell = c->pCell;
    return KELTO_OK;
}

// Delivers the key or the data of the cell under the cursor with the engine marked busy, so
// that the consumer cannot write meanwhile.
[[nodiscard]] int Deliver(kelto_kv_cursor *pCursor,
                          int (*xRead)(LhCell *, kelto_kv_consumer, void *),
                          kelto_kv_consumer xConsumer, void *pUser) {
    LhCell *pCell = nullptr;
    int rc = Current(pCursor, &pCell);
    if (rc != KELTO_OK)
        return rc;
    LhEngine *pEngine = EngineOf(lhCursorOf(pCursor));
    pEngine->nDelivering++;
    rc = xRead(pCell, xConsumer, pUser);
    pEngine->nDelivering--;
    return rc;
}

// After entry i of pPage's directory left it: the cursor moves on in its direction to the cell
// before it in the bucket's order (forward) or after it (backward), none at the bucket's end.
[[nodiscard]] int DirNeighbour(LhCursor *c, LhPage *pPage, uint32_t i) {
    LhPage *pMaster = pPage->pMaster;
    LhPage *q = pPage;
    int64_t k = c->iDir > 0 ? int64_t(i) - 1 : int64_t(i);
    while (q && (k < 0 || k >= int64_t(q->nDir))) {
        if (c->iDir > 0) {
            LhPage *p = q == pMaster ? nullptr : pMaster;
            while (p && p->pNextSlave != q)
                p = p->pNextSlave;
            q = p;
            k = q ? int64_t(q->nDir) - 1 : 0;
        } else {
            q = q->pNextSlave;
            k = 0;
        }
    }
    if (q == nullptr) {
        c->pCell = nullptr;
        return KELTO_OK;
    }
    const int rc = lhDirCell(q, uint32_t(k), &c->sTransient);
    if (rc != KELTO_OK)
        return Done(c, rc);
    c->pCell = &c->sTransient;
    return KELTO_OK;
}

// Deletes the record under a cursor standing on a transient cell of a bucket that has its
// directories and no cell objects, through the directory: the bucket keeps its directories.
[[nodiscard]] int DeleteInPlace(LhCursor *c) {
    LhEngine *pEngine = EngineOf(c);
    LhPage *pPage = c->sTransient.pPage;
    const uint64_t iOvfl = c->sTransient.iOvfl;
    const uint32_t iStart = c->sTransient.iStart;
    int rc = pEngine->sBase.pIo->xPageWrite(pPage->pRaw);
    if (rc == KELTO_OK)
        rc = lhMakeChainWritable(pEngine, iOvfl);
    uint32_t i = 0;
    if (rc == KELTO_OK)
        rc = lhDirUnlink(pPage, iStart, &i);
    if (rc != KELTO_OK)
        return rc;
    for (LhCursor *o = pEngine->pCursors; o; o = o->pNextCursor) {
        if (o != c && o->pCell == &o->sTransient && o->sTransient.pPage == pPage &&
            o->sTransient.iStart == iStart)
            (void)Done(o, KELTO_OK);
    }
    rc = DirNeighbour(c, pPage, i);
    if (iOvfl) {
        const int rcFree = lhFreeChain(pEngine, iOvfl);
        if (rc == KELTO_OK)
            rc = rcFree;
    }
    return rc;
}

} // namespace

void lhCursorsForgetCell(LhEngine *pEngine, LhCell *pCell) {
    for (LhCursor *c = pEngine->pCursors; c; c = c->pNextCursor) {
        if (c->pCell == pCell)
            (void)Done(c, KELTO_OK);
    }
}

void lhCursorsAdopt(LhEngine *pEngine, LhPage *pMaster) {
    for (LhCursor *c = pEngine->pCursors; c; c = c->pNextCursor) {
        if (c->pCell != &c->sTransient || c->pBucket != pMaster)
            continue;
        LhPage *pPage = c->sTransient.pPage;
        for (LhCell *p = pPage->pHeadCell; p && p->pPage == pPage; p = p->pNewer) {
            if (p->iStart == c->sTransient.iStart) {
                c->pCell = p;
                break;
            }
        }
    }
}

void lhCursorsForgetBucket(LhEngine *pEngine, LhPage *pMaster) {
    for (LhCursor *c = pEngine->pCursors; c; c = c->pNextCursor) {
        if (c->pBucket == pMaster)
            (void)Done(c, KELTO_OK);
        else if (c->pCell && c->pCell->pPage->pMaster == pMaster)
            (void)Done(c, KELTO_OK);
    }
}

int lhFindCell(LhEngine *pEngine, LhPage *pMaster, const void *pKey, uint32_t nKey, uint32_t nHash,
               LhCell **ppCell) {
    *ppCell = nullptr;
    for (LhCell *c = pMaster->sCells.Head(lhCellSlot(nHash)); c; c = c->pNextCollide) {
        bool bEqual = false;
        const int rc = lhKeyEquals(pEngine, c, pKey, nKey, nHash, &bEqual);
        if (rc != KELTO_OK)
            return rc;
        if (bEqual) {
            *ppCell = c;
            return KELTO_OK;
        }
    }
    return KELTO_OK;
}

void lhash_cursor_init(kelto_kv_cursor *pCursor) {
    LhCursor *c = lhCursorOf(pCursor);
    LhEngine *pEngine = EngineOf(c);
    c->iState = LhCursorState::NotPositioned;
    c->bFirstUse = 1;
    c->iDir = 1;
    c->pCell = nullptr;
    c->pBucket = nullptr;
    c->pMapEntry = pEngine->pMapFirst;
    c->pNextCursor = pEngine->pCursors;
    pEngine->pCursors = c;
}

void lhash_cursor_release(kelto_kv_cursor *pCursor) {
    LhCursor *c = lhCursorOf(pCursor);
    LhEngine *pEngine = EngineOf(c);
    Pin(c, nullptr);
    for (LhCursor **pp = &pEngine->pCursors; *pp; pp = &(*pp)->pNextCursor) {
        if (*pp == c) {
            *pp = c->pNextCursor;
            break;
        }
    }
}

int lhash_cursor_first(kelto_kv_cursor *pCursor) {
    return Start(pCursor, 1);
}

int lhash_cursor_reset(kelto_kv_cursor *pCursor) {
    return Start(pCursor, 1);
}

int lhash_cursor_last(kelto_kv_cursor *pCursor) {
    return Start(pCursor, -1);
}

int lhash_cursor_next(kelto_kv_cursor *pCursor) {
    return Step(pCursor, 1);
}

int lhash_cursor_prev(kelto_kv_cursor *pCursor) {
    return Step(pCursor, -1);
}

int lhash_cursor_valid(kelto_kv_cursor *pCursor) {
    LhCursor *c = lhCursorOf(pCursor);
    return c->iState == LhCursorState::OnCell && c->pCell != nullptr;
}

int lhash_cursor_seek(kelto_kv_cursor *pCursor, const void *pKey, int nKey, int) {
    LhCursor *c = lhCursorOf(pCursor);
    LhEngine *pEngine = EngineOf(c);
    int rc = lhEnsureOpen(pEngine);
    if (rc != KELTO_OK)
        return Done(c, rc);
    if (pKey == nullptr || nKey < 1)
        return Done(c, KELTO_EMPTY);
    const uint32_t nHash = pEngine->xHash(pKey, uint32_t(nKey));
    LhMapEntry *pEntry = lhMapFind(pEngine, lhBucketOf(pEngine, nHash));
    // A sleeping bucket's directories answer for a key it does not hold without a page read.
    if (pEntry == nullptr || (pEntry->pAsleep && !lhDirHolds(pEntry->pAsleep, nHash)))
        return Done(c, KELTO_NOTFOUND);
    // A bucket whose cell objects are not loaded is searched in its pages, without building
    // them: a lookup that misses the cache reads the pages and nothing more.
    LhPage *pMaster = nullptr;
    rc = lhLoadBucket(pEngine, pEntry, &pMaster, false);
    LhCell *pCell = nullptr;
    if (rc == KELTO_OK && pMaster->bCells) {
        rc = lhFindCell(pEngine, pMaster, pKey, uint32_t(nKey), nHash, &pCell);
    } else if (rc == KELTO_OK) {
        bool bFound = false;
        rc = lhScanBucket(pMaster, pKey, uint32_t(nKey), nHash, &c->sTransient, &bFound);
        if (bFound)
            pCell = &c->sTransient;
    }
    if (rc == KELTO_OK && pCell == nullptr)
        rc = KELTO_NOTFOUND;
    if (rc != KELTO_OK) {
        (void)Done(c, rc);
        lhCacheTrim(pEngine);
        return rc;
    }
    Pin(c, pMaster);
    c->pCell = pCell;
    c->iState = LhCursorState::OnCell;
    c->iDir = 1;
    c->pMapEntry = pEntry->pNewer;
    lhCacheTrim(pEngine);
    return KELTO_OK;
}

int lhash_cursor_key_length(kelto_kv_cursor *pCursor, int *pLen) {
    LhCell *pCell = nullptr;
    const int rc = Current(pCursor, &pCell);
    if (rc == KELTO_OK)
        *pLen = int(pCell->nKey);
    return rc;
}

int lhash_cursor_data_length(kelto_kv_cursor *pCursor, kelto_int64 *pLen) {
    LhCell *pCell = nullptr;
    const int rc = Current(pCursor, &pCell);
    if (rc == KELTO_OK)
        *pLen = kelto_int64(pCell->nData);
    return rc;
}

int lhash_cursor_key(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer, void *pUser) {
    return Deliver(pCursor, lhReadKey, xConsumer, pUser);
}

int lhash_cursor_data(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer, void *pUser) {
    return Deliver(pCursor, lhReadData, xConsumer, pUser);
}

int lhash_cursor_delete(kelto_kv_cursor *pCursor) {
    LhCursor *c = lhCursorOf(pCursor);
    LhEngine *pEngine = EngineOf(c);
    LhCell *pCell = nullptr;
    int rc = Current(pCursor, &pCell);
    if (rc != KELTO_OK)
        return rc;
    if (pEngine->nDelivering)
        return KELTO_LOCKED;
    if (pCell == &c->sTransient && c->pBucket && c->pBucket->bDir && !c->pBucket->bCells) {
        rc = DeleteInPlace(c);
        lhCacheTrim(pEngine);
        return rc;
    }
    rc = Resolve(c);
    if (rc != KELTO_OK)
        return rc;
    pCell = c->pCell;
    // The page and the overflow chain are made writable first (nothing changes when that fails),
    // then the cell leaves its page, and only then its overflow pages go to the free list.
    const uint64_t iOvfl = pCell->iOvfl;
    rc = pEngine->sBase.pIo->xPageWrite(pCell->pPage->pRaw);
    if (rc == KELTO_OK)
        rc = lhMakeChainWritable(pEngine, iOvfl);
    if (rc != KELTO_OK)
        return rc;
    c->pCell = c->iDir > 0 ? pCell->pOlder : pCell->pNewer;
    lhUnlinkCell(pCell);
    if (iOvfl)
        rc = lhFreeChain(pEngine, iOvfl);
    lhCacheTrim(pEngine);
    return rc;
}
