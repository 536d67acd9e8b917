// The per-handle index of the write-ahead log: the page of every frame read or written, for
// each page its newest committed frame (an open-addressing hash of page numbers), built from
// the frames as the handle scans or appends them, and a second such hash for the frames a write
// transaction put in the log ahead of its commit.
#include "pager/pager_internal.h"

#include "base/assert.h"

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

// Keeps a hash (*paKey, *paValue, *pnSlot slots, *pnUsed entries) at most half full with nMore
// entries more: doubled (or made) as often as that needs.
int Reserve(OvMemBackend *pMem, kelto_uint64 **paKey, uint32_t **paValue, uint32_t *pnSlot,
            uint32_t *pnUsed, uint32_t nMore) {
    if (*pnSlot != 0 && (kelto_uint64(*pnUsed) + nMore) * 2 <= *pnSlot)
        return KELTO_OK;
    uint32_t nSlot = *pnSlot ? *pnSlot * 2 : kFirstSlots;
    while ((kelto_uint64(*pnUsed) + nMore) * 2 > nSlot && nSlot <= 0x10000000u)
        nSlot *= 2;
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
    for (uint32_t i = 0; i < *pnSlot; i++)
        if ((*paKey)[i] != 0)
            Place(aKey, aValue, nSlot, (*paKey)[i] - 1, (*paValue)[i], &nUsed);
    if (*paKey)
        OvMemBackendFree(pMem, *paKey);
    if (*paValue)
        OvMemBackendFree(pMem, *paValue);
    *paKey = aKey;
    *paValue = aValue;
    *pnSlot = nSlot;
    *pnUsed = nUsed;
    return KELTO_OK;
}

// The frame a hash maps the page to, or 0.
uint32_t Lookup(const kelto_uint64 *aKey, const uint32_t *aValue, uint32_t nSlot, uint32_t nUsed,
                kelto_uint64 iPage) {
    if (nUsed == 0)
        return 0;
    const uint32_t iMask = nSlot - 1;
    for (uint32_t i = HashOf(iPage) & iMask; aKey[i] != 0; i = (i + 1) & iMask)
        if (aKey[i] == iPage + 1)
            return aValue[i];
    return 0;
}

// Empties the hash of the pending frames.
void ClearPending(KeltoWalIndex *pIndex) {
    if (pIndex->nPendUsed != 0)
        memset(pIndex->aPendKey, 0, size_t(pIndex->nPendSlot) * 8);
    pIndex->nPendUsed = 0;
}

} // namespace

void keltoWalIndexClear(KeltoWalIndex *pIndex) {
    pIndex->nFrame = 0;
    pIndex->nCommitted = 0;
    pIndex->nUsed = 0;
    if (pIndex->aKey)
        memset(pIndex->aKey, 0, size_t(pIndex->nSlot) * 8);
    ClearPending(pIndex);
}

void keltoWalIndexFree(OvMemBackend *pMem, KeltoWalIndex *pIndex) {
    if (pIndex->aFramePage)
        OvMemBackendFree(pMem, pIndex->aFramePage);
    if (pIndex->aKey)
        OvMemBackendFree(pMem, pIndex->aKey);
    if (pIndex->aValue)
        OvMemBackendFree(pMem, pIndex->aValue);
    if (pIndex->aPendKey)
        OvMemBackendFree(pMem, pIndex->aPendKey);
    if (pIndex->aPendValue)
        OvMemBackendFree(pMem, pIndex->aPendValue);
    memset(pIndex, 0, sizeof(*pIndex));
}

namespace {

// Room in aFramePage for nMore frames more.
int ReserveFrames(OvMemBackend *pMem, KeltoWalIndex *pIndex, uint32_t nMore) {
    if (kelto_uint64(pIndex->nFrame) + nMore > pIndex->nFrameAlloc) {
        uint32_t nAlloc = pIndex->nFrameAlloc ? pIndex->nFrameAlloc * 2 : kFirstFrames;
        while (kelto_uint64(pIndex->nFrame) + nMore > nAlloc && nAlloc < 0x08000000u)
            nAlloc *= 2;
        if (kelto_uint64(pIndex->nFrame) + nMore > nAlloc || pIndex->nFrameAlloc >= 0x08000000u)
            return KELTO_LIMIT;
        auto *aNew = static_cast<kelto_uint64 *>(
            OvMemBackendRealloc(pMem, pIndex->aFramePage, nAlloc * uint32_t(sizeof(kelto_uint64))));
        if (aNew == nullptr)
            return KELTO_NOMEM;
        pIndex->aFramePage = aNew;
        pIndex->nFrameAlloc = nAlloc;
    }
    return KELTO_OK;
}

} // namespace

int keltoWalIndexAppend(OvMemBackend *pMem, KeltoWalIndex *pIndex, kelto_uint64 iPage) {
    const int rc = ReserveFrames(pMem, pIndex, 1);
    if (rc != KELTO_OK)
        return rc;
    pIndex->aFramePage[pIndex->nFrame++] = iPage;
    return KELTO_OK;
}

int keltoWalIndexReservePending(OvMemBackend *pMem, KeltoWalIndex *pIndex, uint32_t nMore) {
    const int rc = ReserveFrames(pMem, pIndex, nMore);
    if (rc != KELTO_OK)
        return rc;
    return Reserve(pMem, &pIndex->aPendKey, &pIndex->aPendValue, &pIndex->nPendSlot,
                   &pIndex->nPendUsed, nMore);
}

void keltoWalIndexAddPending(KeltoWalIndex *pIndex, kelto_uint64 iPage) {
    KELTO_ASSERT(pIndex->nFrame < pIndex->nFrameAlloc &&
                 (pIndex->nPendUsed + 1) * 2 <= pIndex->nPendSlot);
    pIndex->aFramePage[pIndex->nFrame++] = iPage;
    Place(pIndex->aPendKey, pIndex->aPendValue, pIndex->nPendSlot, iPage, pIndex->nFrame,
          &pIndex->nPendUsed);
}

int keltoWalIndexCommit(OvMemBackend *pMem, KeltoWalIndex *pIndex) {
    for (uint32_t f = pIndex->nCommitted; f < pIndex->nFrame; f++) {
        const int rc =
            Reserve(pMem, &pIndex->aKey, &pIndex->aValue, &pIndex->nSlot, &pIndex->nUsed, 1);
        if (rc != KELTO_OK)
            return rc; // the frames from f on stay pending: the caller starts the index afresh
        Place(pIndex->aKey, pIndex->aValue, pIndex->nSlot, pIndex->aFramePage[f], f + 1,
              &pIndex->nUsed);
        pIndex->nCommitted = f + 1;
    }
    ClearPending(pIndex);
    return KELTO_OK;
}

void keltoWalIndexDropPending(KeltoWalIndex *pIndex) {
    pIndex->nFrame = pIndex->nCommitted;
    ClearPending(pIndex);
}

uint32_t keltoWalIndexFind(const KeltoWalIndex *pIndex, kelto_uint64 iPage) {
    if (const uint32_t iFrame = Lookup(pIndex->aPendKey, pIndex->aPendValue, pIndex->nPendSlot,
                                       pIndex->nPendUsed, iPage);
        iFrame != 0)
        return iFrame;
    return Lookup(pIndex->aKey, pIndex->aValue, pIndex->nSlot, pIndex->nUsed, iPage);
}
