// The memory backend: a list of OS blocks released as a whole, plus a pool of cells in fine size
// classes, each class cut from OS blocks of its own of up to 32 KiB, for small objects.
#include "memory/mem_backend.h"

namespace {

// Unlocked cores; the public entry points wrap them in the optional mutex.
struct BackendLock {
    OvMemBackend *p;
    explicit BackendLock(OvMemBackend *pBackend) : p(pBackend) {
        if (p->pMutexMethods && p->pMutex)
            p->pMutexMethods->xEnter(p->pMutex);
    }
    ~BackendLock() {
        if (p->pMutexMethods && p->pMutex)
            p->pMutexMethods->xLeave(p->pMutex);
    }
    BackendLock(const BackendLock &) = delete;
    BackendLock &operator=(const BackendLock &) = delete;
};

// At most this many extra attempts when the out-of-memory callback asks for a retry.
constexpr int kMaxRetry = 4;

bool RetryAfterFailure(OvMemBackend *pBackend, int *pnRetry) {
    if (pBackend->xMemError == nullptr || *pnRetry >= kMaxRetry)
        return false;
    (*pnRetry)++;
    return pBackend->xMemError(pBackend->pUserData) == KELTO_RETRY;
}

void LinkBlock(OvMemBackend *pBackend, OvMemBlock *pBlock) {
    pBlock->pPrev = pBackend->pBlocks;
    pBlock->pNext = nullptr;
    if (pBackend->pBlocks)
        pBackend->pBlocks->pNext = pBlock;
    pBackend->pBlocks = pBlock;
    pBackend->nBlock++;
}

void UnlinkBlock(OvMemBackend *pBackend, OvMemBlock *pBlock) {
    if (pBlock->pPrev)
        pBlock->pPrev->pNext = pBlock->pNext;
    if (pBlock->pNext)
        pBlock->pNext->pPrev = pBlock->pPrev;
    if (pBackend->pBlocks == pBlock)
        pBackend->pBlocks = pBlock->pPrev;
    pBackend->nBlock--;
}

void *MemBackendAlloc(OvMemBackend *pBackend, uint32_t nByte) {
    if (pBackend->pMethods == nullptr)
        return nullptr;
    uint64_t nTotal = uint64_t(nByte) + sizeof(OvMemBlock);
    if (nTotal > 0xFFFFFFFFu)
        return nullptr;
    int nRetry = 0;
    void *p;
    while ((p = pBackend->pMethods->xAlloc(uint32_t(nTotal))) == nullptr) {
        if (!RetryAfterFailure(pBackend, &nRetry))
            return nullptr;
    }
    OvMemBlock *pBlock = static_cast<OvMemBlock *>(p);
    LinkBlock(pBackend, pBlock);
    return pBlock + 1;
}

void *MemBackendRealloc(OvMemBackend *pBackend, void *pOld, uint32_t nByte) {
    if (pOld == nullptr)
        return MemBackendAlloc(pBackend, nByte);
    if (pBackend->pMethods == nullptr)
        return nullptr;
    uint64_t nTotal = uint64_t(nByte) + sizeof(OvMemBlock);
    if (nTotal > 0xFFFFFFFFu)
        return nullptr;
    OvMemBlock *pBlock = static_cast<OvMemBlock *>(pOld) - 1;
    int nRetry = 0;
    void *pNew;
    while ((pNew = pBackend->pMethods->xRealloc(pBlock, uint32_t(nTotal))) == nullptr) {
        if (!RetryAfterFailure(pBackend, &nRetry))
            return nullptr;
    }
    OvMemBlock *pMoved = static_cast<OvMemBlock *>(pNew);
    if (pMoved != pBlock) {
        // The links were copied with the block; repoint the neighbours at the new address.
        if (pMoved->pPrev)
            pMoved->pPrev->pNext = pMoved;
        if (pMoved->pNext)
            pMoved->pNext->pPrev = pMoved;
        if (pBackend->pBlocks == pBlock)
            pBackend->pBlocks = pMoved;
    }
    return pMoved + 1;
}

void MemBackendFree(OvMemBackend *pBackend, void *p) {
    if (p == nullptr || pBackend->nBlock == 0)
        return;
    OvMemBlock *pBlock = static_cast<OvMemBlock *>(p) - 1;
    UnlinkBlock(pBackend, pBlock);
    pBackend->pMethods->xFree(pBlock);
}

void MemBackendRelease(OvMemBackend *pBackend) {
    if (pBackend->pMethods == nullptr)
        return;
    OvMemBlock *pBlock = pBackend->pBlocks;
    while (pBlock && pBackend->nBlock > 0) {
        OvMemBlock *pPrev = pBlock->pPrev;
        pBackend->pMethods->xFree(pBlock);
        pBackend->nBlock--;
        pBlock = pPrev;
    }
    if (pBackend->pMethods->xRelease)
        pBackend->pMethods->xRelease(pBackend->pMethods->pUserData);
    pBackend->pMethods = nullptr;
    pBackend->pBlocks = nullptr;
    // The free lists point into the blocks just freed: forget them so that a released backend
    // hands out nothing instead of freed memory.
    memset(pBackend->apPool, 0, sizeof(pBackend->apPool));
}

void *PoolTag(void *pCell, uint32_t iTag) {
    *static_cast<uint32_t *>(pCell) = iTag;
    return static_cast<unsigned char *>(pCell) + kOvPoolHeader;
}

void *CellOf(const void *p) {
    return const_cast<unsigned char *>(static_cast<const unsigned char *>(p)) - kOvPoolHeader;
}

uint32_t TagOf(const void *p) {
    uint32_t iTag;
    memcpy(&iTag, CellOf(p), sizeof(iTag));
    return iTag;
}

// True for the tag of a cell of one of the classes.
bool IsClassTag(uint32_t iTag) {
    return (iTag & 0xFFFF0000u) == kOvPoolTagBase && (iTag & 0xFFFFu) < uint32_t(kOvPoolLists);
}

// Cuts a block of OvPoolChunkCells(i) cells of class i, with no bytes left over, and chains them
// in address order as list i.
bool PoolRefill(OvMemBackend *pBackend, int i) {
    const uint32_t nCell = OvPoolCellSize(i);
    const uint32_t nCount = OvPoolChunkCells(i);
    unsigned char *zChunk = static_cast<unsigned char *>(MemBackendAlloc(pBackend, nCount * nCell));
    if (zChunk == nullptr)
        return false;
    // The link sits in the tag slot while a cell is free.
    for (uint32_t k = 0; k < nCount; k++) {
        void *pNext = (k + 1 < nCount) ? zChunk + (k + 1) * nCell : nullptr;
        memcpy(zChunk + k * nCell, &pNext, sizeof(pNext));
    }
    pBackend->apPool[i] = zChunk;
    return true;
}

// Unlocked cores of the pool operations. A request of m bytes with its header takes a block of
// its own from kOvPoolChunk bytes on. The common cases (a free cell to take, a cell to give back)
// stay small enough to be inlined; refills, blocks and bad tags go the slow way.
void *PoolAllocSlow(OvMemBackend *pBackend, uint32_t nByte) {
    uint64_t m = uint64_t(nByte) + kOvPoolHeader;
    if (m >= kOvPoolChunk) {
        if (m > 0xFFFFFFFFu)
            return nullptr;
        void *pCell = MemBackendAlloc(pBackend, uint32_t(m));
        return pCell ? PoolTag(pCell, kOvPoolTagLarge) : nullptr;
    }
    const int i = OvPoolIndex(uint32_t(m));
    if (!PoolRefill(pBackend, i))
        return nullptr;
    void *pCell = pBackend->apPool[i];
    void *pNext;
    memcpy(&pNext, pCell, sizeof(pNext));
    pBackend->apPool[i] = pNext;
    return PoolTag(pCell, kOvPoolTagBase + uint32_t(i));
}

inline void *PoolAlloc(OvMemBackend *pBackend, uint32_t nByte) {
    if (nByte < kOvPoolChunk - kOvPoolHeader) {
        const int i = OvPoolIndex(nByte + kOvPoolHeader);
        if (void *pCell = pBackend->apPool[i]) {
            void *pNext;
            memcpy(&pNext, pCell, sizeof(pNext));
            pBackend->apPool[i] = pNext;
            return PoolTag(pCell, kOvPoolTagBase + uint32_t(i));
        }
    }
    return PoolAllocSlow(pBackend, nByte);
}

[[nodiscard]] int PoolFreeSlow(OvMemBackend *pBackend, void *p, uint32_t iTag) {
    if (iTag != kOvPoolTagLarge)
        return KELTO_CORRUPT;
    MemBackendFree(pBackend, CellOf(p));
    return KELTO_OK;
}

[[nodiscard]] inline int PoolFree(OvMemBackend *pBackend, void *p) {
    const uint32_t iTag = TagOf(p);
    if (!IsClassTag(iTag))
        return PoolFreeSlow(pBackend, p, iTag);
    void *pCell = CellOf(p);
    const int i = int(iTag & 0xFFFFu);
    memcpy(pCell, &pBackend->apPool[i], sizeof(void *));
    pBackend->apPool[i] = pCell;
    return KELTO_OK;
}

} // namespace

void OvMemBackendInit(OvMemBackend *pBackend, const OvMemMethods *pMethods) {
    memset(pBackend, 0, sizeof(*pBackend));
    pBackend->pMethods = pMethods;
}

int OvMemBackendInitFromParent(OvMemBackend *pBackend, const OvMemBackend *pParent) {
    pBackend->pMethods = pParent->pMethods;
    pBackend->xMemError = pParent->xMemError;
    pBackend->pUserData = pParent->pUserData;
    if (pParent->pMutexMethods) {
        pBackend->pMutexMethods = pParent->pMutexMethods;
        pBackend->pMutex = pParent->pMutexMethods->xNew(OVMUTEX_FAST);
        if (pBackend->pMutex == nullptr)
            return KELTO_NOMEM;
    }
    return KELTO_OK;
}

void OvMemBackendRelease(OvMemBackend *pBackend) {
    {
        BackendLock lock(pBackend);
        MemBackendRelease(pBackend);
    }
    if (pBackend->pMutexMethods && pBackend->pMutex) {
        pBackend->pMutexMethods->xRelease(pBackend->pMutex);
        pBackend->pMutex = nullptr;
    }
}

void *OvMemBackendAlloc(OvMemBackend *pBackend, uint32_t nByte) {
    BackendLock lock(pBackend);
    return MemBackendAlloc(pBackend, nByte);
}

void *OvMemBackendRealloc(OvMemBackend *pBackend, void *pOld, uint32_t nByte) {
    BackendLock lock(pBackend);
    return MemBackendRealloc(pBackend, pOld, nByte);
}

void OvMemBackendFree(OvMemBackend *pBackend, void *p) {
    BackendLock lock(pBackend);
    MemBackendFree(pBackend, p);
}

void *OvMemBackendPoolAlloc(OvMemBackend *pBackend, uint32_t nByte) {
    BackendLock lock(pBackend);
    return PoolAlloc(pBackend, nByte);
}

int OvMemBackendPoolFree(OvMemBackend *pBackend, void *p) {
    if (p == nullptr)
        return KELTO_OK;
    BackendLock lock(pBackend);
    return PoolFree(pBackend, p);
}

bool OvMemBackendPoolFits(const void *p, uint32_t nByte) {
    const uint64_t m = uint64_t(nByte) + kOvPoolHeader;
    const uint32_t iTag = TagOf(p);
    return m < kOvPoolChunk && IsClassTag(iTag) && int(iTag & 0xFFFFu) == OvPoolIndex(uint32_t(m));
}

void *OvMemBackendPoolRealloc(OvMemBackend *pBackend, void *p, uint32_t nByte) {
    BackendLock lock(pBackend);
    if (p == nullptr)
        return PoolAlloc(pBackend, nByte);
    if (OvMemBackendPoolFits(p, nByte))
        return p;
    const uint32_t iTag = TagOf(p);
    const uint64_t m = uint64_t(nByte) + kOvPoolHeader;
    if (iTag == kOvPoolTagLarge && m >= kOvPoolChunk) {
        if (m > 0xFFFFFFFFu)
            return nullptr;
        void *pCell = MemBackendRealloc(pBackend, CellOf(p), uint32_t(m));
        return pCell ? static_cast<unsigned char *>(pCell) + kOvPoolHeader : nullptr;
    }
    if (iTag != kOvPoolTagLarge && !IsClassTag(iTag))
        return nullptr;
    void *pNew = PoolAlloc(pBackend, nByte);
    if (pNew == nullptr)
        return nullptr;
    // A large cell that moves into a class is longer than the new request.
    const uint32_t nOld =
        iTag == kOvPoolTagLarge ? nByte : OvPoolCellSize(int(iTag & 0xFFFFu)) - kOvPoolHeader;
    memcpy(pNew, p, nOld < nByte ? nOld : nByte);
    // p's tag was checked above: a cell of this pool goes back without fail.
    (void)PoolFree(pBackend, p);
    return pNew;
}
