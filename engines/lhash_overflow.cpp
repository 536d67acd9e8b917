// Overflow chains of the linear hash engine: writing a record's key and data into new overflow
// pages, reading the key, the data location and the data back chunk by chunk, comparing an
// overflow key, and appending after a record's data.
#include "engines/lhash.h"

namespace {

const kelto_kv_io *Io(const LhEngine *pEngine) {
    return pEngine->sBase.pIo;
}

// A walk along an overflow chain: the page held and the offset in it. An offset equal to the
// page size stands at the end of the page: the next byte is at offset 8 of the next page.
struct ChainWalk {
    LhEngine *pEngine;
    LhPageRef sPage;
    uint32_t iOfft = 0;
    LhLoopGuard sGuard;

    explicit ChainWalk(LhEngine *pEngine) : pEngine(pEngine), sPage(pEngine), sGuard(0, 0) {}

    int Start(uint64_t iPage, uint32_t iOfft0) {
        iOfft = (iOfft0 == 0 || iOfft0 > pEngine->iPageSize) ? pEngine->iPageSize : iOfft0;
        sGuard = LhLoopGuard(iPage, pEngine->nPageEnd);
        return lhGetLoosePage(pEngine, iPage, &sPage.pPage);
    }
    // To offset 8 of the next page; a chain that ends here is shorter than its record, and one
    // that comes back to a page loops.
    int Next() {
        const uint64_t iNext = OvBigEndianGet64(sPage.pPage->zData + LH_OVFL_NEXT);
        if (iNext == 0 || sGuard.Loops(iNext))
            return KELTO_CORRUPT;
        sPage.Reset();
        iOfft = LH_OVFL_PAYLOAD;
        return lhGetLoosePage(pEngine, iNext, &sPage.pPage);
    }
    // Hands n bytes from the walk's position on to xChunk(bytes, count), page by page.
    template <typename Chunk> int Deliver(uint64_t n, Chunk &&xChunk) {
        while (n > 0) {
            if (iOfft >= pEngine->iPageSize) {
                const int rc = Next();
                if (rc != KELTO_OK)
                    return rc;
            }
            const uint64_t nRoom = pEngine->iPageSize - iOfft;
            const uint32_t k = uint32_t(n < nRoom ? n : nRoom);
            const int rc = xChunk(sPage.pPage->zData + iOfft, k);
            if (rc != KELTO_OK)
                return rc;
            iOfft += k;
            n -= k;
        }
        return KELTO_OK;
    }
};

// Compares a key delivered in chunks with the wanted one, filling a copy on the way.
struct KeyCompare {
    const unsigned char *pWant;
    uint32_t nDone;
    int (*xCmp)(const void *, const void *, uint32_t);
    unsigned char *pCopy;
};

[[nodiscard]] int KeyCompareChunk(const void *pData, unsigned int n, void *pUser) {
    auto *s = static_cast<KeyCompare *>(pUser);
    if (s->xCmp(pData, s->pWant + s->nDone, n) != 0)
        return KELTO_ABORT;
    if (s->pCopy)
        memcpy(s->pCopy + s->nDone, pData, n);
    s->nDone += n;
    return KELTO_OK;
}

} // namespace

int lhWriteOvfl(LhEngine *pEngine, const void *pKey, uint32_t nKey, const LhPart *aPart, int nPart,
                LhCell *pOut) {
    const uint32_t P = pEngine->iPageSize;
    kelto_page *pFirst = nullptr;
    int rc = lhAcquirePage(pEngine, &pFirst);
    if (rc != KELTO_OK)
        return rc;
    memset(pFirst->zData, 0, LH_OVFL_KEY);
    kelto_page *pCur = pFirst;
    uint32_t iPos = LH_OVFL_KEY;
    // Every page is writable from its acquisition; the first stays referenced until the data
    // location is written into it.
    auto advance = [&]() {
        kelto_page *pNext = nullptr;
        const int rc2 = lhAcquirePage(pEngine, &pNext);
        if (rc2 != KELTO_OK)
            return rc2;
        memset(pNext->zData, 0, LH_OVFL_PAYLOAD);
        OvBigEndianPack64(pCur->zData + LH_OVFL_NEXT, pNext->iPage);
        if (pCur != pFirst)
            Io(pEngine)->xPageUnref(pCur);
        pCur = pNext;
        iPos = LH_OVFL_PAYLOAD;
        return KELTO_OK;
    };
    auto write = [&](const unsigned char *p, uint64_t n) {
        while (n > 0) {
            if (iPos == P) {
                const int rc2 = advance();
                if (rc2 != KELTO_OK)
                    return rc2;
            }
            const uint32_t k = uint32_t(n < P - iPos ? n : P - iPos);
            memcpy(pCur->zData + iPos, p, k);
            iPos += k;
            p += k;
            n -= k;
        }
        return KELTO_OK;
    };
    uint64_t nData = 0;
    for (int i = 0; i < nPart; i++)
        nData += aPart[i].n;
    rc = write(static_cast<const unsigned char *>(pKey), nKey);
    // A key that ends exactly at a page end: the data begins at offset 8 of the next page (an
    // offset of 65,536 would not fit its 16-bit field).
    if (rc == KELTO_OK && iPos == P && nData > 0)
        rc = advance();
    const uint64_t iDataPage = pCur->iPage;
    const uint32_t iDataOfft = iPos;
    for (int i = 0; rc == KELTO_OK && i < nPart; i++)
        rc = write(aPart[i].p, aPart[i].n);
    if (rc == KELTO_OK) {
        OvBigEndianPack64(pFirst->zData + LH_OVFL_DATA_PAGE, iDataPage);
        OvBigEndianPack16(pFirst->zData + LH_OVFL_DATA_OFFT, iDataOfft & 0xFFFF);
        pOut->iOvfl = pFirst->iPage;
        pOut->iDataPage = iDataPage;
        pOut->iDataOfft = iDataOfft;
        pOut->bDataLoc = true;
    }
    if (pCur != pFirst)
        Io(pEngine)->xPageUnref(pCur);
    const uint64_t iFirst = pFirst->iPage;
    Io(pEngine)->xPageUnref(pFirst);
    // A chain that could not be finished is reached from nowhere: its pages (writable, as is page
    // 1) go back to the free list. Should that fail too, they are only lost space.
    if (rc != KELTO_OK)
        (void)lhFreeChain(pEngine, iFirst);
    return rc;
}

int lhLoadDataLoc(LhCell *pCell) {
    if (pCell->bDataLoc)
        return KELTO_OK;
    LhEngine *pEngine = pCell->pPage->pEngine;
    LhPageRef sPage(pEngine);
    const int rc = lhGetLoosePage(pEngine, pCell->iOvfl, &sPage.pPage);
    if (rc != KELTO_OK)
        return rc;
    const unsigned char *z = sPage.pPage->zData;
    const uint64_t iPage = OvBigEndianGet64(z + LH_OVFL_DATA_PAGE);
    const uint32_t iOfft = OvBigEndianGet16(z + LH_OVFL_DATA_OFFT);
    // Offset 0 is what a 65,536-byte page's end wraps to; anything else lies inside a page.
    if (!lhPageNumberOk(pEngine, iPage) || (iOfft != 0 && iOfft < LH_OVFL_PAYLOAD))
        return KELTO_CORRUPT;
    pCell->iDataPage = iPage;
    pCell->iDataOfft = iOfft;
    pCell->bDataLoc = true;
    return KELTO_OK;
}

int lhReadKey(LhCell *pCell, kelto_kv_consumer xConsumer, void *pUser) {
    const unsigned char *pKey = lhCellKey(pCell);
    if (pKey) {
        const int rc = xConsumer(pKey, pCell->nKey, pUser);
        // A key held in memory passes the consumer's own code on; pages give KELTO_ABORT.
        return pCell->iOvfl ? rc : (rc ? KELTO_ABORT : KELTO_OK);
    }
    ChainWalk w(pCell->pPage->pEngine);
    int rc = w.Start(pCell->iOvfl, LH_OVFL_KEY);
    if (rc != KELTO_OK)
        return rc;
    return w.Deliver(pCell->nKey, [&](const unsigned char *p, uint32_t n) {
        return xConsumer(p, n, pUser) ? KELTO_ABORT : KELTO_OK;
    });
}

int lhReadData(LhCell *pCell, kelto_kv_consumer xConsumer, void *pUser) {
    if (pCell->iOvfl == 0) {
        const unsigned char *z = lhCellBytes(pCell) + LH_CELL_HEADER + pCell->nKey;
        return xConsumer(z, uint32_t(pCell->nData), pUser) ? KELTO_ABORT : KELTO_OK;
    }
    if (pCell->nData == 0)
        return KELTO_OK;
    int rc = lhLoadDataLoc(pCell);
    if (rc != KELTO_OK)
        return rc;
    ChainWalk w(pCell->pPage->pEngine);
    rc = w.Start(pCell->iDataPage, pCell->iDataOfft);
    if (rc != KELTO_OK)
        return rc;
    return w.Deliver(pCell->nData, [&](const unsigned char *p, uint32_t n) {
        return xConsumer(p, n, pUser) ? KELTO_ABORT : KELTO_OK;
    });
}

int lhKeyEquals(LhEngine *pEngine, LhCell *pCell, const void *pKey, uint32_t nKey, uint32_t nHash,
                bool *pbEqual) {
    *pbEqual = false;
    if (pCell->nHash != nHash || pCell->nKey != nKey)
        return KELTO_OK;
    if (const unsigned char *pHeld = lhCellKey(pCell)) {
        *pbEqual = pEngine->xCmp(pHeld, pKey, nKey) == 0;
        return KELTO_OK;
    }
    KeyCompare s = {static_cast<const unsigned char *>(pKey), 0, pEngine->xCmp, nullptr};
    if (nKey <= LH_KEY_COPY_MAX && !pCell->bTransient)
        s.pCopy = static_cast<unsigned char *>(OvMemBackendAlloc(&pEngine->sAllocator, nKey));
    ChainWalk w(pEngine);
    int rc = w.Start(pCell->iOvfl, LH_OVFL_KEY);
    if (rc == KELTO_OK)
        rc = w.Deliver(
            nKey, [&](const unsigned char *p, uint32_t n) { return KeyCompareChunk(p, n, &s); });
    if (rc == KELTO_OK) {
        *pbEqual = true;
        if (pCell->bTransient) {
            if (s.pCopy)
                OvMemBackendFree(&pEngine->sAllocator, s.pCopy);
            return KELTO_OK;
        }
        pCell->pKeyCopy = s.pCopy;
        if (s.pCopy)
            pCell->pPage->pMaster->bKeyCopy = true;
        return KELTO_OK;
    }
    if (s.pCopy)
        OvMemBackendFree(&pEngine->sAllocator, s.pCopy);
    // A mismatch stops the comparison; every other code is a failure to read the key.
    return rc == KELTO_ABORT ? KELTO_OK : rc;
}

int lhAppendOvfl(LhCell *pCell, const void *pData, uint64_t nData) {
    LhEngine *pEngine = pCell->pPage->pEngine;
    int rc = lhLoadDataLoc(pCell);
    if (rc != KELTO_OK)
        return rc;
    ChainWalk w(pEngine);
    rc = w.Start(pCell->iDataPage, pCell->iDataOfft);
    if (rc == KELTO_OK)
        rc = w.Deliver(pCell->nData, [](const unsigned char *, uint32_t) { return KELTO_OK; });
    if (rc == KELTO_CORRUPT)
        return lhErr(pEngine, "Corrupt overflow page", KELTO_CORRUPT);
    if (rc != KELTO_OK)
        return rc;
    rc = Io(pEngine)->xPageWrite(w.sPage.pPage);
    const auto *p = static_cast<const unsigned char *>(pData);
    while (rc == KELTO_OK && nData > 0) {
        if (w.iOfft >= pEngine->iPageSize) {
            // Pages already linked past the data's end (an append that failed part-way) are
            // reused; otherwise a new page is linked.
            unsigned char *z = w.sPage.pPage->zData;
            const uint64_t iNext = OvBigEndianGet64(z + LH_OVFL_NEXT);
            kelto_page *pNext = nullptr;
            rc = iNext ? lhGetLoosePage(pEngine, iNext, &pNext) : lhAcquirePage(pEngine, &pNext);
            if (rc == KELTO_OK && iNext)
                rc = Io(pEngine)->xPageWrite(pNext);
            if (rc != KELTO_OK) {
                Io(pEngine)->xPageUnref(pNext);
                break;
            }
            if (iNext == 0) {
                memset(pNext->zData, 0, LH_OVFL_PAYLOAD);
                OvBigEndianPack64(z + LH_OVFL_NEXT, pNext->iPage);
            }
            w.sPage.Reset(pNext);
            w.iOfft = LH_OVFL_PAYLOAD;
        }
        const uint64_t nRoom = pEngine->iPageSize - w.iOfft;
        const uint32_t k = uint32_t(nData < nRoom ? nData : nRoom);
        memcpy(w.sPage.pPage->zData + w.iOfft, p, k);
        w.iOfft += k;
        p += k;
        nData -= k;
    }
    return rc;
}
