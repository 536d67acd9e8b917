// Growth rules of OvBlob and OvSet.
#include "base/blob.h"

void OvBlobInit(OvBlob *pBlob, OvMemBackend *pAllocator) {
    pBlob->pAllocator = pAllocator;
    pBlob->pData = nullptr;
    pBlob->nByte = 0;
    pBlob->nCapacity = 0;
    pBlob->iFlags = 0;
}

void OvBlobInitReadOnly(OvBlob *pBlob, OvMemBackend *pAllocator, const void *pData,
                        uint32_t nByte) {
    OvBlobInit(pBlob, pAllocator);
    pBlob->pData = static_cast<unsigned char *>(const_cast<void *>(pData));
    pBlob->nByte = nByte;
    pBlob->nCapacity = nByte;
    pBlob->iFlags = OVBLOB_RDONLY;
}

void OvBlobInitStatic(OvBlob *pBlob, void *pStorage, uint32_t nCapacity) {
    OvBlobInit(pBlob, nullptr);
    pBlob->pData = static_cast<unsigned char *>(pStorage);
    pBlob->nCapacity = nCapacity;
    pBlob->iFlags = OVBLOB_STATIC;
}

int BlobPrepareGrow(OvBlob *pBlob, uint32_t *pnByte) {
    uint32_t n = *pnByte;
    if (pBlob->iFlags & (OVBLOB_FIXED | OVBLOB_STATIC)) {
        uint32_t nFree = pBlob->nCapacity - pBlob->nByte;
        if (n <= nFree)
            return KELTO_OK;
        *pnByte = nFree;
        return nFree == 0 ? KELTO_NOROOM : KELTO_OK;
    }
    // Copying or growing needs an allocator; a blob without one (a static blob after release,
    // say) refuses and stays as it is.
    const bool bNeedMemory = (pBlob->iFlags & OVBLOB_RDONLY) || n > pBlob->nCapacity - pBlob->nByte;
    if (bNeedMemory && pBlob->pAllocator == nullptr)
        return KELTO_NOMEM;
    uint32_t nFree;
    if (pBlob->iFlags & OVBLOB_RDONLY) {
        // Take a private copy of the borrowed bytes before writing anything.
        if (pBlob->nByte) {
            void *pCopy = OvMemBackendAlloc(pBlob->pAllocator, pBlob->nByte);
            if (pCopy == nullptr)
                return KELTO_NOMEM;
            memcpy(pCopy, pBlob->pData, pBlob->nByte);
            pBlob->pData = static_cast<unsigned char *>(pCopy);
            pBlob->nCapacity = pBlob->nByte;
        } else {
            pBlob->pData = nullptr;
            pBlob->nCapacity = 0;
        }
        pBlob->iFlags &= ~OVBLOB_RDONLY;
        nFree = 0;
    } else {
        nFree = pBlob->nCapacity - pBlob->nByte;
    }
    if (n <= nFree)
        return KELTO_OK;
    uint64_t nNew;
    if (pBlob->nCapacity) {
        nNew = uint64_t(n) + 2 * uint64_t(pBlob->nCapacity) + 16;
    } else {
        nNew = n <= 15 ? 16 : n;
    }
    if (nNew > 0xFFFFFFFFu - 64) {
        // Past 4 GiB the doubling rule cannot hold; fall back to the exact need.
        nNew = uint64_t(pBlob->nByte) + n;
        if (nNew > 0xFFFFFFFFu - 64)
            return KELTO_NOMEM;
    }
    void *pNew = OvMemBackendRealloc(pBlob->pAllocator, pBlob->pData, uint32_t(nNew));
    if (pNew == nullptr)
        return KELTO_NOMEM;
    pBlob->pData = static_cast<unsigned char *>(pNew);
    pBlob->nCapacity = uint32_t(nNew);
    return KELTO_OK;
}

int OvBlobAppend(OvBlob *pBlob, const void *pData, uint32_t nByte) {
    if (nByte == 0)
        return KELTO_OK;
    // Bytes taken from the blob's own content must be found again when growth moves it.
    const uintptr_t iSrc = reinterpret_cast<uintptr_t>(pData);
    const uintptr_t iOwn = reinterpret_cast<uintptr_t>(pBlob->pData);
    const bool bOwn = pData && pBlob->pData && iSrc >= iOwn && iSrc < iOwn + pBlob->nByte;
    int rc = BlobPrepareGrow(pBlob, &nByte);
    if (rc != KELTO_OK || pData == nullptr)
        return rc;
    const unsigned char *zSrc = static_cast<const unsigned char *>(pData);
    if (bOwn)
        zSrc = pBlob->pData + (iSrc - iOwn);
    memmove(pBlob->pData + pBlob->nByte, zSrc, nByte);
    pBlob->nByte += nByte;
    return rc;
}

int OvBlobNullTerminate(OvBlob *pBlob) {
    uint32_t n = 1;
    int rc = BlobPrepareGrow(pBlob, &n);
    if (rc != KELTO_OK)
        return rc;
    pBlob->pData[pBlob->nByte] = 0;
    return KELTO_OK;
}

void OvBlobReset(OvBlob *pBlob) {
    if (pBlob->iFlags & OVBLOB_RDONLY) {
        pBlob->pData = nullptr;
        pBlob->nCapacity = 0;
        pBlob->iFlags &= ~OVBLOB_RDONLY;
    }
    pBlob->nByte = 0;
}

void OvBlobRelease(OvBlob *pBlob) {
    if ((pBlob->iFlags & (OVBLOB_STATIC | OVBLOB_RDONLY)) == 0 && pBlob->nCapacity != 0) {
        OvMemBackendFree(pBlob->pAllocator, pBlob->pData);
    }
    pBlob->pData = nullptr;
    pBlob->nByte = 0;
    pBlob->nCapacity = 0;
    pBlob->iFlags = 0;
}

void OvSetInit(OvSet *pSet, OvMemBackend *pAllocator, uint32_t nItemSize) {
    pSet->pAllocator = pAllocator;
    pSet->pBase = nullptr;
    pSet->nUsed = 0;
    pSet->nCapacity = 0;
    pSet->nItemSize = nItemSize;
    pSet->nCursor = 0;
    pSet->pUserData = nullptr;
}

int OvSetPut(OvSet *pSet, const void *pItem) {
    if (pSet->nUsed >= pSet->nCapacity) {
        if (pSet->pAllocator == nullptr)
            return KELTO_LOCKED;
        uint32_t nCap = pSet->nCapacity ? pSet->nCapacity : 4;
        uint64_t nBytes = uint64_t(pSet->nItemSize) * nCap * 2;
        if (nBytes > 0xFFFFFFF0u)
            return KELTO_NOMEM;
        void *pNew = OvMemBackendRealloc(pSet->pAllocator, pSet->pBase, uint32_t(nBytes));
        if (pNew == nullptr)
            return KELTO_NOMEM;
        pSet->pBase = pNew;
        pSet->nCapacity = nCap * 2;
    }
    memcpy(OvSetAt(pSet, pSet->nUsed), pItem, pSet->nItemSize);
    pSet->nUsed++;
    return KELTO_OK;
}

void OvSetRelease(OvSet *pSet) {
    if (pSet->pAllocator && pSet->pBase)
        OvMemBackendFree(pSet->pAllocator, pSet->pBase);
    pSet->pBase = nullptr;
    pSet->nUsed = 0;
    pSet->nCapacity = 0;
    pSet->nCursor = 0;
}
