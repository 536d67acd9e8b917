// The in-memory hash engine "mem": records in process memory, found through chained hash
// buckets and kept in creation order in a doubly linked list.
#include "engines/mem_engine.h"

#include "core/library.h"
#include "values/intrusive_list.h"

#include <stdint.h>
#include <string.h>

namespace {

using HashFunc = uint32_t (*)(const void *, uint32_t);
using CmpFunc = int (*)(const void *, const void *, uint32_t);

// Buckets start at 64 and double, at any size, once there are as many records as buckets: every
// record a lookup passes is a cache miss, and a bucket (one pointer) is small next to a record.
constexpr OvChainGrowth kGrowth = {1, MEMHASH_BUCKETS_INIT};
// Data lengths must fit the record's 32-bit length.
constexpr uint64_t kMaxDataLen = uint64_t(1) << 32;

// What the consumer sees for a record with no data: a valid pointer and a count of 0.
constexpr unsigned char kNoData[1] = {0};

MemHashStore *Store(kelto_kv_engine *pEngine) {
    return reinterpret_cast<MemHashStore *>(pEngine);
}

MemHashCursor *Cursor(kelto_kv_cursor *pCursor) {
    return reinterpret_cast<MemHashCursor *>(pCursor);
}

MemHashStore *CursorStore(kelto_kv_cursor *pCursor) {
    return Store(pCursor->pStore);
}

void ReportError(MemHashStore *pStore, const char *zMsg) {
    const kelto_kv_io *pIo = pStore->base.pIo;
    if (pIo && pIo->xErr)
        pIo->xErr(pIo->pHandle, zMsg);
}

// Checks shared by xReplace and xAppend: the 32-bit data limit first (reported to the user),
// then arguments no caller can mean (KELTO_INVALID).
int CheckWrite(MemHashStore *pStore, const void *pKey, int nKeyLen, const void *pData,
               kelto_int64 nDataLen) {
    // A negative length reads as a huge unsigned one and hits the limit too.
    if (uint64_t(nDataLen) >= kMaxDataLen) {
        ReportError(pStore, "Record size limit reached");
        return KELTO_LIMIT;
    }
    if (pKey == nullptr || nKeyLen < 1 || (pData == nullptr && nDataLen != 0))
        return KELTO_INVALID;
    return KELTO_OK;
}

MemHashRecord *Lookup(MemHashStore *pStore, const void *pKey, uint32_t nKeyLen, uint32_t nHash) {
    return pStore->sChains.Find(nHash, [&](MemHashRecord *p) {
        return p->nHash == nHash && p->nKeyLen == nKeyLen &&
               pStore->xCmp(p->pKey, pKey, nKeyLen) == 0;
    });
}

// A buffer of exactly nByte bytes; no allocation for 0 bytes (the record then has no buffer).
// Sets *ppOut and returns false when out of memory.
bool NewDataBuffer(MemHashStore *pStore, uint32_t nByte, unsigned char **ppOut) {
    *ppOut = nullptr;
    if (nByte == 0)
        return true;
    *ppOut = static_cast<unsigned char *>(OvMemBackendAlloc(&pStore->sAllocator, nByte));
    return *ppOut != nullptr;
}

void FreeDataBuffer(MemHashStore *pStore, unsigned char *pData) {
    if (pData)
        OvMemBackendFree(&pStore->sAllocator, pData);
}

// Doubles the buckets when the record count asks for it. Records are pushed onto their new
// chains newest first, so each chain ends up oldest first. A failed growth keeps the old
// buckets silently: lookups stay correct, chains just get longer.
void GrowIfNeeded(MemHashStore *pStore) {
    int rc = pStore->sChains.Grow(&pStore->sAllocator, kGrowth, pStore->nRecord, [&](auto relink) {
        for (MemHashRecord *p = pStore->pLast; p; p = p->pPrev)
            relink(p, p->nHash);
    });
    (void)rc;
}

// Creates the record (key absent), links it into its chain and at the newest end of the list.
int CreateRecord(MemHashStore *pStore, const void *pKey, uint32_t nKeyLen, uint32_t nHash,
                 const void *pData, uint32_t nDataLen) {
    MemHashRecord *pRec = static_cast<MemHashRecord *>(
        OvMemBackendAlloc(&pStore->sAllocator, uint32_t(sizeof(MemHashRecord)) + nKeyLen));
    if (pRec == nullptr)
        return KELTO_NOMEM;
    unsigned char *pBuf;
    if (!NewDataBuffer(pStore, nDataLen, &pBuf)) {
        OvMemBackendFree(&pStore->sAllocator, pRec);
        return KELTO_NOMEM;
    }
    unsigned char *pKeyCopy = reinterpret_cast<unsigned char *>(pRec + 1);
    memcpy(pKeyCopy, pKey, nKeyLen);
    if (nDataLen)
        memcpy(pBuf, pData, nDataLen);
    pRec->pEngine = pStore;
    pRec->nHash = nHash;
    pRec->pKey = pKeyCopy;
    pRec->nKeyLen = nKeyLen;
    pRec->pData = pBuf;
    pRec->nDataLen = nDataLen;
    pStore->sChains.PushFront(pRec, nHash);
    OvListPushBack(pRec, &pStore->pFirst, &pStore->pLast);
    pStore->nRecord++;
    GrowIfNeeded(pStore);
    return KELTO_OK;
}

// Replaces the data of an existing record; it keeps its place in the list.
int ReplaceData(MemHashStore *pStore, MemHashRecord *pRec, const void *pData, uint32_t nDataLen) {
    if (nDataLen == pRec->nDataLen) {
        if (nDataLen)
            memmove(pRec->pData, pData, nDataLen); // the caller may pass the record's own bytes
        return KELTO_OK;
    }
    unsigned char *pBuf;
    if (!NewDataBuffer(pStore, nDataLen, &pBuf))
        return KELTO_NOMEM;
    if (nDataLen)
        memcpy(pBuf, pData, nDataLen);
    FreeDataBuffer(pStore, pRec->pData);
    pRec->pData = pBuf;
    pRec->nDataLen = nDataLen;
    return KELTO_OK;
}

// Appends to an existing record's data, which must stay below 2^32 bytes.
int AppendData(MemHashStore *pStore, MemHashRecord *pRec, const void *pData, uint32_t nDataLen) {
    const uint64_t nNew = uint64_t(pRec->nDataLen) + nDataLen;
    if (nNew >= kMaxDataLen) {
        ReportError(pStore, "Append operation will cause data overflow");
        return KELTO_LIMIT;
    }
    if (nDataLen == 0)
        return KELTO_OK;
    // Bytes taken from the record itself must be read from where the resize leaves them.
    const uintptr_t iSrc = reinterpret_cast<uintptr_t>(pData);
    const uintptr_t iOld = reinterpret_cast<uintptr_t>(pRec->pData);
    const bool bSelf = pRec->pData && iSrc >= iOld && iSrc + nDataLen <= iOld + pRec->nDataLen;
    void *pBuf = OvMemBackendRealloc(&pStore->sAllocator, pRec->pData, uint32_t(nNew));
    if (pBuf == nullptr)
        return KELTO_NOMEM;
    unsigned char *z = static_cast<unsigned char *>(pBuf);
    const void *pSrc = bSelf ? z + (iSrc - iOld) : pData;
    memcpy(z + pRec->nDataLen, pSrc, nDataLen);
    pRec->pData = z;
    pRec->nDataLen = uint32_t(nNew);
    return KELTO_OK;
}

// Shared body of xReplace and xAppend: change the record found, or create it.
int WriteRecord(kelto_kv_engine *pEngine, const void *pKey, int nKeyLen, const void *pData,
                kelto_int64 nDataLen,
                int (*xChange)(MemHashStore *, MemHashRecord *, const void *, uint32_t)) {
    MemHashStore *pStore = Store(pEngine);
    int rc = CheckWrite(pStore, pKey, nKeyLen, pData, nDataLen);
    if (rc != KELTO_OK)
        return rc;
    const uint32_t nKey = uint32_t(nKeyLen);
    const uint32_t nData = uint32_t(nDataLen);
    const uint32_t nHash = pStore->xHash(pKey, nKey);
    MemHashRecord *pRec = Lookup(pStore, pKey, nKey, nHash);
    if (pRec)
        return xChange(pStore, pRec, pData, nData);
    return CreateRecord(pStore, pKey, nKey, nHash, pData, nData);
}

// ---------------------------------------------------------------- instance methods

int MemHashInit(kelto_kv_engine *pEngine, int /*iPageSize*/) {
    MemHashStore *pStore = Store(pEngine);
    memset(&pStore->sAllocator, 0, sizeof(pStore->sAllocator));
    int rc = OvMemBackendInitFromParent(&pStore->sAllocator, keltoLibBackend());
    if (rc != KELTO_OK)
        return rc;
    pStore->xHash = MemHashFunc;
    pStore->xCmp = OvMemcmp;
    pStore->nRecord = 0;
    pStore->pFirst = nullptr;
    pStore->pLast = nullptr;
    pStore->sChains = MemHashChains{};
    if (pStore->sChains.Allocate(&pStore->sAllocator, MEMHASH_BUCKETS_INIT) != KELTO_OK) {
        // The pager frees a failed instance without releasing it.
        OvMemBackendRelease(&pStore->sAllocator);
        return KELTO_NOMEM;
    }
    return KELTO_OK;
}

void MemHashRelease(kelto_kv_engine *pEngine) {
    MemHashStore *pStore = Store(pEngine);
    OvMemBackendRelease(&pStore->sAllocator);
    pStore->sChains = MemHashChains{};
    pStore->pFirst = nullptr;
    pStore->pLast = nullptr;
    pStore->nRecord = 0;
}

int MemHashConfig(kelto_kv_engine *pEngine, int iVerb, va_list ap) {
    MemHashStore *pStore = Store(pEngine);
    switch (iVerb) {
    case KELTO_KV_CONFIG_HASH_FUNC: {
        // Records sit in chains chosen by the old hash: it cannot change under them.
        if (pStore->nRecord != 0)
            return KELTO_LOCKED;
        HashFunc xHash = va_arg(ap, HashFunc);
        if (xHash)
            pStore->xHash = xHash;
        return KELTO_OK;
    }
    case KELTO_KV_CONFIG_CMP_FUNC: {
        CmpFunc xCmp = va_arg(ap, CmpFunc);
        if (xCmp)
            pStore->xCmp = xCmp;
        return KELTO_OK;
    }
    default: return KELTO_UNKNOWN;
    }
}

int MemHashReplace(kelto_kv_engine *pEngine, const void *pKey, int nKeyLen, const void *pData,
                   kelto_int64 nDataLen) {
    return WriteRecord(pEngine, pKey, nKeyLen, pData, nDataLen, ReplaceData);
}

int MemHashAppend(kelto_kv_engine *pEngine, const void *pKey, int nKeyLen, const void *pData,
                  kelto_int64 nDataLen) {
    return WriteRecord(pEngine, pKey, nKeyLen, pData, nDataLen, AppendData);
}

// ---------------------------------------------------------------- cursor methods

void MemHashCursorInit(kelto_kv_cursor *pCursor) {
    Cursor(pCursor)->pCur = CursorStore(pCursor)->pFirst;
}

int MemHashFirst(kelto_kv_cursor *pCursor) {
    Cursor(pCursor)->pCur = CursorStore(pCursor)->pFirst;
    return KELTO_OK;
}

int MemHashLast(kelto_kv_cursor *pCursor) {
    Cursor(pCursor)->pCur = CursorStore(pCursor)->pLast;
    return KELTO_OK;
}

int MemHashValid(kelto_kv_cursor *pCursor) {
    return Cursor(pCursor)->pCur != nullptr ? 1 : 0;
}

// Moves the cursor one record along the link Step (pNext: newer, pPrev: older).
int StepCursor(kelto_kv_cursor *pCursor, MemHashRecord *MemHashRecord::*Step) {
    MemHashCursor *pCur = Cursor(pCursor);
    if (pCur->pCur == nullptr)
        return KELTO_EOF;
    pCur->pCur = pCur->pCur->*Step;
    return KELTO_OK;
}

int MemHashNext(kelto_kv_cursor *pCursor) {
    return StepCursor(pCursor, &MemHashRecord::pNext);
}

int MemHashPrev(kelto_kv_cursor *pCursor) {
    return StepCursor(pCursor, &MemHashRecord::pPrev);
}

int MemHashSeek(kelto_kv_cursor *pCursor, const void *pKey, int nKeyLen, int /*iMatch*/) {
    MemHashCursor *pCur = Cursor(pCursor);
    MemHashStore *pStore = CursorStore(pCursor);
    pCur->pCur = nullptr;
    if (pKey == nullptr || nKeyLen < 1)
        return KELTO_NOTFOUND; // no record has such a key
    const uint32_t nKey = uint32_t(nKeyLen);
    pCur->pCur = Lookup(pStore, pKey, nKey, pStore->xHash(pKey, nKey));
    return pCur->pCur ? KELTO_OK : KELTO_NOTFOUND;
}

int MemHashDelete(kelto_kv_cursor *pCursor) {
    MemHashCursor *pCur = Cursor(pCursor);
    MemHashStore *pStore = CursorStore(pCursor);
    MemHashRecord *pRec = pCur->pCur;
    if (pRec == nullptr)
        return KELTO_NOTFOUND;
    MemHashRecord *pNewer = pRec->pNext;
    pStore->sChains.Unlink(pRec, pRec->nHash);
    OvListUnlink(pRec, &pStore->pFirst, &pStore->pLast);
    pStore->nRecord--;
    FreeDataBuffer(pStore, pRec->pData);
    OvMemBackendFree(&pStore->sAllocator, pRec);
    pCur->pCur = pNewer;
    return KELTO_OK;
}

int MemHashKeyLength(kelto_kv_cursor *pCursor, int *pLen) {
    const MemHashRecord *pRec = Cursor(pCursor)->pCur;
    if (pRec == nullptr)
        return KELTO_EOF;
    *pLen = int(pRec->nKeyLen);
    return KELTO_OK;
}

int MemHashDataLength(kelto_kv_cursor *pCursor, kelto_int64 *pLen) {
    const MemHashRecord *pRec = Cursor(pCursor)->pCur;
    if (pRec == nullptr)
        return KELTO_EOF;
    *pLen = kelto_int64(pRec->nDataLen);
    return KELTO_OK;
}

// Delivers the bytes in one chunk and passes the consumer's answer through.
int Deliver(const void *pBytes, uint32_t nByte, kelto_kv_consumer xConsumer, void *pUserData) {
    if (xConsumer == nullptr)
        return KELTO_INVALID;
    return xConsumer(pBytes ? pBytes : kNoData, nByte, pUserData);
}

int MemHashKey(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer, void *pUserData) {
    const MemHashRecord *pRec = Cursor(pCursor)->pCur;
    if (pRec == nullptr)
        return KELTO_EOF;
    return Deliver(pRec->pKey, pRec->nKeyLen, xConsumer, pUserData);
}

int MemHashData(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer, void *pUserData) {
    const MemHashRecord *pRec = Cursor(pCursor)->pCur;
    if (pRec == nullptr)
        return KELTO_EOF;
    return Deliver(pRec->pData, pRec->nDataLen, xConsumer, pUserData);
}

int MemHashReset(kelto_kv_cursor *pCursor) {
    return MemHashFirst(pCursor);
}

} // namespace

uint32_t MemHashFunc(const void *pKey, uint32_t nKeyLen) {
    return OvBinHash(pKey, nKeyLen);
}

// The "mem" engine: every method but xOpen and xCursorRelease, which it does not need.
const kelto_kv_methods sMemStore = {
    "mem",
    int(sizeof(MemHashStore)),
    int(sizeof(MemHashCursor)),
    1,
    MemHashInit,
    MemHashRelease,
    MemHashConfig,
    nullptr, // xOpen
    MemHashReplace,
    MemHashAppend,
    MemHashCursorInit,
    MemHashSeek,
    MemHashFirst,
    MemHashLast,
    MemHashValid,
    MemHashNext,
    MemHashPrev,
    MemHashDelete,
    MemHashKeyLength,
    MemHashKey,
    MemHashDataLength,
    MemHashData,
    MemHashReset,
    nullptr, // xCursorRelease
};
