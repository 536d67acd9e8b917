// The per-handle index of the write-ahead log: the page of every frame read or written, and for
// each page its newest committed frame (an open-addressing hash of page numbers), built from
// the frames as the handle scans or appends them.
#include "pager/pager_internal.h"

#include <string.h>

namespace {

constexpr uint32_t kFirstFrames = 64;
constexpr uint32_t kFirstSlots = 128;

uint32_t HashOf(kelto_uint64 iPage) {
    const kelto_uint64 h = iPage * 0x9E3779B97F4A7C15ull;
    return uint32_t(h >> 32);
}

// Puts page -> frame into a table of nSlot slots (a power of two) with room for it.
void Place(kelto_uint64 *aKey, uint32_t *aValue, uint32_t nSlot, kelto_uint64 iPage,
           uint32_t iFrame, uint32_t *pnUsed) {
    const uint32_t iMask = nSlot - 1;
    for (uint32_t i = HashOf(iPage) & iMask;; i = (i + 1) & iMask) {
        if (aKey[i] == 0) {
            aKey[i] = iPage + 1;
            aValue[i] = iFrame;
            ++*pnUsed;
            return;
        }
        if (aKey[i] == iPage + 1) {
            aValue[i] = iFrame;
            return;
        }
    }
}

// Keeps the hash at most half full: doubled (or made) when one more entry would pass that.
int Reserve(OvMemBackend *pMem, KeltoWalIndex *pIndex) {
    if (pIndex->nSlot != 0 && (pIndex->nUsed + 1) * 2 <= pIndex->nSlot)
        return KELTO_OK;
    const uint32_t nSlot = pIndex->nSlot ? pIndex->nSlot * 2 : kFirstSlots;
    if (nSlot > 0x10000000u)
        return KELTO_NOMEM;
    auto *aKey = static_cast<kelto_uint64 *>(OvMemBackendAlloc(pMem, nSlot * 8));
    auto *aValue = static_cast<uint32_t *>(OvMemBackendAlloc(pMem, nSlot * 4));
    if (aKey == nullptr || aValue == nullptr) {
        if (aKey)
            OvMemBackendFree(pMem, aKey);
        if (aValue)
            OvMemBackendFree(pMem, aValue);
        return KELTO_NOMEM;
    }
    memset(aKey, 0, size_t(nSlot) * 8);
    uint32_t nUsed = 0;
    for (uint32_t i = 0; i < pIndex->nSlot; i++)
        if (pIndex->aKey[i] != 0)
            Place(aKey, aValue, nSlot, pIndex->aKey[i] - 1, pIndex->aValue[i], &nUsed);
    if (pIndex->aKey)
        OvMemBackendFree(pMem, pIndex->aKey);
    if (pIndex->aValue)
        OvMemBackendFree(pMem, pIndex->aValue);
    pIndex->aKey = aKey;
    pIndex->aValue = aValue;
    pIndex->nSlot = nSlot;
    pIndex->nUsed = nUsed;
    return KELTO_OK;
}

} // namespace

void keltoWalIndexClear(KeltoWalIndex *pIndex) {
    pIndex->nFrame = 0;
    pIndex->nCommitted = 0;
    pIndex->nUsed = 0;
    if (pIndex->aKey)
        memset(pIndex->aKey, 0, size_t(pIndex->nSlot) * 8);
}

void keltoWalIndexFree(OvMemBackend *pMem, KeltoWalIndex *pIndex) {
    if (pIndex->aFramePage)
        OvMemBackendFree(pMem, pIndex->aFramePage);
    if (pIndex->aKey)
        OvMemBackendFree(pMem, pIndex->aKey);
    if (pIndex->aValue)
        OvMemBackendFree(pMem, pIndex->aValue);
    memset(pIndex, 0, sizeof(*pIndex));
}

int keltoWalIndexAppend(OvMemBackend *pMem, KeltoWalIndex *pIndex, kelto_uint64 iPage) {
    if (pIndex->nFrame == pIndex->nFrameAlloc) {
        if (pIndex->nFrameAlloc >= 0x08000000u)
            return KELTO_LIMIT;
        const uint32_t nAlloc = pIndex->nFrameAlloc ? pIndex->nFrameAlloc * 2 : kFirstFrames;
        auto *aNew = static_cast<kelto_uint64 *>(
            OvMemBackendRealloc(pMem, pIndex->aFramePage, nAlloc * uint32_t(sizeof(kelto_uint64))));
        if (aNew == nullptr)
            return KELTO_NOMEM;
        pIndex->aFramePage = aNew;
        pIndex->nFrameAlloc = nAlloc;
    }
    pIndex->aFramePage[pIndex->nFrame++] = iPage;
    return KELTO_OK;
}

int keltoWalIndexCommit(OvMemBackend *pMem, KeltoWalIndex *pIndex) {
    for (uint32_t f = pIndex->nCommitted; f < pIndex->nFrame; f++) {
        const int rc = Reserve(pMem, pIndex);
        if (rc != KELTO_OK)
            return rc; // the frames from f on stay pending: the caller starts the index afresh
        Place(pIndex->aKey, pIndex->aValue, pIndex->nSlot, pIndex->aFramePage[f], f + 1,
              &pIndex->nUsed);
        pIndex->nCommitted = f + 1;
    }
    return KELTO_OK;
}

void keltoWalIndexDropPending(KeltoWalIndex *pIndex) {
    pIndex->nFrame = pIndex->nCommitted;
}

uint32_t keltoWalIndexFind(const KeltoWalIndex *pIndex, kelto_uint64 iPage) {
    if (pIndex->nUsed == 0)
        return 0;
    const uint32_t iMask = pIndex->nSlot - 1;
    for (uint32_t i = HashOf(iPage) & iMask; pIndex->aKey[i] != 0; i = (i + 1) & iMask)
        if (pIndex->aKey[i] == iPage + 1)
            return pIndex->aValue[i];
    return 0;
}
