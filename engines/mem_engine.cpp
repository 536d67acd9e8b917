// The in-memory hash engine "mem": records in process memory, each one pool cell holding its
// fields, key and data, found through chained hash buckets and kept in creation order in a
// doubly linked list.
#include "engines/mem_engine.h"

#include "base/intrusive_list.h"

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

MemHashStore *EngineOf(kelto_kv_engine *pEngine) {
    return reinterpret_cast<MemHashStore *>(pEngine);
}

MemHashCursor *Cursor(kelto_kv_cursor *pCursor) {
    return reinterpret_cast<MemHashCursor *>(pCursor);
}

MemHashStore *CursorEngine(kelto_kv_cursor *pCursor) {
    return EngineOf(pCursor->pStore);
}

void ReportError(MemHashStore *pEngine, const char *zMsg) {
    const kelto_kv_io *pIo = pEngine->sBase.pIo;
    if (pIo && pIo->xErr)
        pIo->xErr(pIo->pHandle, zMsg);
}

// Checks shared by xReplace and xAppend: the 32-bit data limit first (reported to the user),
// then arguments no caller can mean (KELTO_INVALID).
[[nodiscard]] int CheckWrite(MemHashStore *pEngine, const void *pKey, int nKeyLen,
                             const void *pData, kelto_int64 nDataLen) {
    // A negative length reads as a huge unsigned one and hits the limit too.
    if (uint64_t(nDataLen) >= kMaxDataLen) {
        ReportError(pEngine, "Record size limit reached");
        return KELTO_LIMIT;
    }
    if (pKey == nullptr || nKeyLen < 1 || (pData == nullptr && nDataLen != 0))
        return KELTO_INVALID;
    return KELTO_OK;
}

MemHashRecord *Lookup(MemHashStore *pEngine, const void *pKey, uint32_t nKeyLen, uint32_t nHash) {
    return MemHashChains(pEngine->sChains).Find(nHash, [&](MemHashRecord *p) {
        return p->nHash == nHash && p->nKeyLen == nKeyLen &&
               pEngine->xCmp(MemHashRecordKey(p), pKey, nKeyLen) == 0;
    });
}

// The cell for a record of these lengths, or null when out of memory (or past what one
// allocation can hold).
MemHashRecord *NewRecordCell(MemHashStore *pEngine, uint32_t nKeyLen, uint32_t nDataLen) {
    const uint64_t nByte = MemHashRecordBytes(nKeyLen, nDataLen);
    if (nByte > 0xFFFFFFFFu)
        return nullptr;
    return static_cast<MemHashRecord *>(
        OvMemBackendPoolAlloc(&pEngine->sAllocator, uint32_t(nByte)));
}

// Every cursor standing on pFrom now stands on pTo (a record or null).
void MoveCursors(MemHashStore *pEngine, const MemHashRecord *pFrom, MemHashRecord *pTo) {
    for (MemHashCursor *p = pEngine->pCursors; p; p = p->pNextCursor) {
        if (p->pCur == pFrom)
            p->pCur = pTo;
    }
}

// pNew is the record pOld copied to a new cell (links included): its chain, its neighbours in
// the list and the cursors on it now point at pNew. pOld is only compared, never read.
void Relocated(MemHashStore *pEngine, const MemHashRecord *pOld, MemHashRecord *pNew) {
    MemHashChains(pEngine->sChains).Moved(pOld, pNew, pNew->nHash);
    if (pNew->pPrev)
        pNew->pPrev->pNext = pNew;
    else
        pEngine->pFirst = pNew;
    if (pNew->pNext)
        pNew->pNext->pPrev = pNew;
    else
        pEngine->pLast = pNew;
    MoveCursors(pEngine, pOld, pNew);
}

// Doubles the buckets when the record count asks for it. Records are pushed onto their new
// chains newest first, so each chain ends up oldest first. A failed growth keeps the old
// buckets silently: lookups stay correct, chains just get longer.
void GrowIfNeeded(MemHashStore *pEngine) {
    MemHashChains chains(pEngine->sChains);
    int rc = chains.Grow(&pEngine->sAllocator, kGrowth, pEngine->nRecord, [&](auto relink) {
        for (MemHashRecord *p = pEngine->pLast; p; p = p->pPrev)
            relink(p, p->nHash);
    });
    (void)rc;
}

// Creates the record (key absent), links it into its chain and at the newest end of the list.
[[nodiscard]] int CreateRecord(MemHashStore *pEngine, const void *pKey, uint32_t nKeyLen,
                               uint32_t nHash, const void *pData, uint32_t nDataLen) {
    MemHashRecord *pRec = NewRecordCell(pEngine, nKeyLen, nDataLen);
    if (pRec == nullptr)
        return KELTO_NOMEM;
    pRec->nHash = nHash;
    pRec->nKeyLen = nKeyLen;
    pRec->nDataLen = nDataLen;
    memcpy(MemHashRecordKey(pRec), pKey, nKeyLen);
    if (nDataLen)
        memcpy(MemHashRecordData(pRec), pData, nDataLen);
    MemHashChains(pEngine->sChains).PushFront(pRec, nHash);
    OvListPushBack(pRec, &pEngine->pFirst, &pEngine->pLast);
    pEngine->nRecord++;
    GrowIfNeeded(pEngine);
    return KELTO_OK;
}

// Replaces the data of an existing record; it keeps its place in the list. The record stays in
// its cell while the new length keeps it in its size class, else it moves to a new cell (the old
// one is read, for the caller's bytes too, until the copy is done).
[[nodiscard]] int ReplaceData(MemHashStore *pEngine, MemHashRecord *pRec, const void *pData,
                              uint32_t nDataLen) {
    const uint64_t nByte = MemHashRecordBytes(pRec->nKeyLen, nDataLen);
    if (nDataLen == pRec->nDataLen ||
        (nByte <= 0xFFFFFFFFu && OvMemBackendPoolFits(pRec, uint32_t(nByte)))) {
        if (nDataLen)
            memmove(MemHashRecordData(pRec), pData, nDataLen); // the caller may pass our bytes
        pRec->nDataLen = nDataLen;
        return KELTO_OK;
    }
    MemHashRecord *pNew = NewRecordCell(pEngine, pRec->nKeyLen, nDataLen);
    if (pNew == nullptr)
        return KELTO_NOMEM;
    memcpy(pNew, pRec, kMemHashRecordHeader + pRec->nKeyLen);
    pNew->nDataLen = nDataLen;
    if (nDataLen)
        memcpy(MemHashRecordData(pNew), pData, nDataLen);
    Relocated(pEngine, pRec, pNew);
    (void)OvMemBackendPoolFree(&pEngine->sAllocator, pRec);
    return KELTO_OK;
}

// Appends to an existing record's data, which must stay below 2^32 bytes.
[[nodiscard]] int AppendData(MemHashStore *pEngine, MemHashRecord *pRec, const void *pData,
                             uint32_t nDataLen) {
    const uint64_t nNew = uint64_t(pRec->nDataLen) + nDataLen;
    if (nNew >= kMaxDataLen) {
        ReportError(pEngine, "Append operation will cause data overflow");
        return KELTO_LIMIT;
    }
    if (nDataLen == 0)
        return KELTO_OK;
    const uint64_t nByte = MemHashRecordBytes(pRec->nKeyLen, uint32_t(nNew));
    if (nByte > 0xFFFFFFFFu)
        return KELTO_NOMEM;
    // Bytes taken from the record itself must be read from where the resize leaves them.
    const uintptr_t iSrc = reinterpret_cast<uintptr_t>(pData);
    const uintptr_t iOld = reinterpret_cast<uintptr_t>(pRec);
    const uint64_t nOld = MemHashRecordBytes(pRec->nKeyLen, pRec->nDataLen);
    const bool bSelf = iSrc >= iOld && iSrc + nDataLen <= iOld + nOld;
    auto *pNew = static_cast<MemHashRecord *>(
        OvMemBackendPoolRealloc(&pEngine->sAllocator, pRec, uint32_t(nByte)));
    if (pNew == nullptr)
        return KELTO_NOMEM;
    if (pNew != pRec)
        Relocated(pEngine, pRec, pNew);
    const unsigned char *pSrc = bSelf ? reinterpret_cast<unsigned char *>(pNew) + (iSrc - iOld)
                                      : static_cast<const unsigned char *>(pData);
    memcpy(MemHashRecordData(pNew) + pNew->nDataLen, pSrc, nDataLen);
    pNew->nDataLen = uint32_t(nNew);
    return KELTO_OK;
}

// Shared body of xReplace and xAppend: change the record found, or create it.
[[nodiscard]] int WriteRecord(MemHashStore *pEngine, const void *pKey, int nKeyLen,
                              const void *pData, kelto_int64 nDataLen,
                              int (*xChange)(MemHashStore *, MemHashRecord *, const void *,
                                             uint32_t)) {
    int rc = CheckWrite(pEngine, pKey, nKeyLen, pData, nDataLen);
    if (rc != KELTO_OK)
        return rc;
    const uint32_t nKey = uint32_t(nKeyLen);
    const uint32_t nData = uint32_t(nDataLen);
    const uint32_t nHash = pEngine->xHash(pKey, nKey);
    MemHashRecord *pRec = Lookup(pEngine, pKey, nKey, nHash);
    if (pRec)
        return xChange(pEngine, pRec, pData, nData);
    return CreateRecord(pEngine, pKey, nKey, nHash, pData, nData);
}

// ---------------------------------------------------------------- instance methods

[[nodiscard]] int InitEngine(MemHashStore *pEngine) {
    memset(&pEngine->sAllocator, 0, sizeof(pEngine->sAllocator));
    int rc = OvMemBackendInitFromParent(
        &pEngine->sAllocator, static_cast<OvMemBackend *>(pEngine->sBase.pIo->pMemParent));
    if (rc != KELTO_OK)
        return rc;
    pEngine->xHash = MemHashFunc;
    pEngine->xCmp = OvMemcmp;
    pEngine->nRecord = 0;
    pEngine->pFirst = nullptr;
    pEngine->pLast = nullptr;
    pEngine->pCursors = nullptr;
    pEngine->sChains = {};
    if (pEngine->sChains.Allocate(&pEngine->sAllocator, MEMHASH_BUCKETS_INIT) != KELTO_OK) {
        // The pager frees a failed instance without releasing it.
        OvMemBackendRelease(&pEngine->sAllocator);
        return KELTO_NOMEM;
    }
    return KELTO_OK;
}

void ReleaseEngine(MemHashStore *pEngine) {
    OvMemBackendRelease(&pEngine->sAllocator);
    pEngine->sChains = {};
    pEngine->pFirst = nullptr;
    pEngine->pLast = nullptr;
    pEngine->pCursors = nullptr;
    pEngine->nRecord = 0;
}

[[nodiscard]] int ConfigureEngine(MemHashStore *pEngine, int iVerb, va_list ap) {
    switch (iVerb) {
    case KELTO_KV_CONFIG_HASH_FUNC: {
        // Records sit in chains chosen by the old hash: it cannot change under them.
        if (pEngine->nRecord != 0)
            return KELTO_LOCKED;
        HashFunc xHash = va_arg(ap, HashFunc);
        if (xHash)
            pEngine->xHash = xHash;
        return KELTO_OK;
    }
    case KELTO_KV_CONFIG_CMP_FUNC: {
        CmpFunc xCmp = va_arg(ap, CmpFunc);
        if (xCmp)
            pEngine->xCmp = xCmp;
        return KELTO_OK;
    }
    default: return KELTO_UNKNOWN;
    }
}

// The instance methods take the instance by its common header.
[[nodiscard]] int MemHashInit(kelto_kv_engine *pEngine, int /*iPageSize*/) {
    return InitEngine(EngineOf(pEngine));
}

void MemHashRelease(kelto_kv_engine *pEngine) {
    ReleaseEngine(EngineOf(pEngine));
}

[[nodiscard]] int MemHashConfig(kelto_kv_engine *pEngine, int iVerb, va_list ap) {
    return ConfigureEngine(EngineOf(pEngine), iVerb, ap);
}

[[nodiscard]] int MemHashReplace(kelto_kv_engine *pEngine, const void *pKey, int nKeyLen,
                                 const void *pData, kelto_int64 nDataLen) {
    return WriteRecord(EngineOf(pEngine), pKey, nKeyLen, pData, nDataLen, ReplaceData);
}

[[nodiscard]] int MemHashAppend(kelto_kv_engine *pEngine, const void *pKey, int nKeyLen,
                                const void *pData, kelto_int64 nDataLen) {
    return WriteRecord(EngineOf(pEngine), pKey, nKeyLen, pData, nDataLen, AppendData);
}

// ---------------------------------------------------------------- cursor methods

// Also enrols the cursor with its store (once), so that it follows records that move.
void MemHashCursorInit(kelto_kv_cursor *pCursor) {
    MemHashCursor *pCur = Cursor(pCursor);
    MemHashStore *pEngine = CursorEngine(pCursor);
    pCur->pCur = pEngine->pFirst;
    MemHashCursor *p = pEngine->pCursors;
    while (p && p != pCur)
        p = p->pNextCursor;
    if (p == nullptr) {
        pCur->pNextCursor = pEngine->pCursors;
        pEngine->pCursors = pCur;
    }
}

[[nodiscard]] int MemHashFirst(kelto_kv_cursor *pCursor) {
    Cursor(pCursor)->pCur = CursorEngine(pCursor)->pFirst;
    return KELTO_OK;
}

[[nodiscard]] int MemHashLast(kelto_kv_cursor *pCursor) {
    Cursor(pCursor)->pCur = CursorEngine(pCursor)->pLast;
    return KELTO_OK;
}

int MemHashValid(kelto_kv_cursor *pCursor) {
    return Cursor(pCursor)->pCur != nullptr ? 1 : 0;
}

// Moves the cursor one record along the link Step (pNext: newer, pPrev: older).
[[nodiscard]] int StepCursor(kelto_kv_cursor *pCursor, MemHashRecord *MemHashRecord::*Step) {
    MemHashCursor *pCur = Cursor(pCursor);
    if (pCur->pCur == nullptr)
        return KELTO_EOF;
    pCur->pCur = pCur->pCur->*Step;
    return KELTO_OK;
}

[[nodiscard]] int MemHashNext(kelto_kv_cursor *pCursor) {
    return StepCursor(pCursor, &MemHashRecord::pNext);
}

[[nodiscard]] int MemHashPrev(kelto_kv_cursor *pCursor) {
    return StepCursor(pCursor, &MemHashRecord::pPrev);
}

[[nodiscard]] int MemHashSeek(kelto_kv_cursor *pCursor, const void *pKey, int nKeyLen,
                              int /*iMatch*/) {
    MemHashCursor *pCur = Cursor(pCursor);
    MemHashStore *pEngine = CursorEngine(pCursor);
    pCur->pCur = nullptr;
    if (pKey == nullptr || nKeyLen < 1)
        return KELTO_NOTFOUND; // no record has such a key
    const uint32_t nKey = uint32_t(nKeyLen);
    pCur->pCur = Lookup(pEngine, pKey, nKey, pEngine->xHash(pKey, nKey));
    return pCur->pCur ? KELTO_OK : KELTO_NOTFOUND;
}

[[nodiscard]] int MemHashDelete(kelto_kv_cursor *pCursor) {
    MemHashCursor *pCur = Cursor(pCursor);
    MemHashStore *pEngine = CursorEngine(pCursor);
    MemHashRecord *pRec = pCur->pCur;
    if (pRec == nullptr)
        return KELTO_NOTFOUND;
    MemHashRecord *pNewer = pRec->pNext;
    MemHashChains(pEngine->sChains).Unlink(pRec, pRec->nHash);
    OvListUnlink(pRec, &pEngine->pFirst, &pEngine->pLast);
    pEngine->nRecord--;
    MoveCursors(pEngine, pRec, pNewer); // this cursor, and any other on the record
    pCur->pCur = pNewer;
    (void)OvMemBackendPoolFree(&pEngine->sAllocator, pRec);
    return KELTO_OK;
}

[[nodiscard]] int MemHashKeyLength(kelto_kv_cursor *pCursor, int *pLen) {
    const MemHashRecord *pRec = Cursor(pCursor)->pCur;
    if (pRec == nullptr)
        return KELTO_EOF;
    *pLen = int(pRec->nKeyLen);
    return KELTO_OK;
}

[[nodiscard]] int MemHashDataLength(kelto_kv_cursor *pCursor, kelto_int64 *pLen) {
    const MemHashRecord *pRec = Cursor(pCursor)->pCur;
    if (pRec == nullptr)
        return KELTO_EOF;
    *pLen = kelto_int64(pRec->nDataLen);
    return KELTO_OK;
}

// Delivers the bytes in one chunk (a valid pointer also for 0 bytes) and passes the consumer's
// answer through.
[[nodiscard]] int Deliver(const void *pBytes, uint32_t nByte, kelto_kv_consumer xConsumer,
                          void *pUserData) {
    if (xConsumer == nullptr)
        return KELTO_INVALID;
    return xConsumer(pBytes, nByte, pUserData);
}

[[nodiscard]] int MemHashKey(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer,
                             void *pUserData) {
    MemHashRecord *pRec = Cursor(pCursor)->pCur;
    if (pRec == nullptr)
        return KELTO_EOF;
    return Deliver(MemHashRecordKey(pRec), pRec->nKeyLen, xConsumer, pUserData);
}

[[nodiscard]] int MemHashData(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer,
                              void *pUserData) {
    MemHashRecord *pRec = Cursor(pCursor)->pCur;
    if (pRec == nullptr)
        return KELTO_EOF;
    return Deliver(MemHashRecordData(pRec), pRec->nDataLen, xConsumer, pUserData);
}

[[nodiscard]] int MemHashReset(kelto_kv_cursor *pCursor) {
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
