// The in-memory hash engine "mem": its instance, record and cursor structures (the method
// table itself, sMemStore, is declared with the registry).
#ifndef KELTO_ENGINES_MEM_ENGINE_H
#define KELTO_ENGINES_MEM_ENGINE_H

#include "engines/engine_registry.h"
#include "values/hash_chains.h"

struct MemHashStore;

// One record: a single allocation holding these fields followed by the key bytes (pKey points
// just past the structure). Invariants: pData is a separate allocation of exactly nDataLen
// bytes, or null when nDataLen is 0; pPrev/pNext link the store's records oldest to newest;
// pNextCollide/pPrevCollide link the chain of bucket nHash & (nBucket - 1). Records never move
// while they live, so pKey and pData stay valid.
struct MemHashRecord {
    MemHashStore *pEngine;
    uint32_t nHash;
    const unsigned char *pKey;
    uint32_t nKeyLen;
    unsigned char *pData;
    uint32_t nDataLen;
    MemHashRecord *pPrev; // next older record (towards pFirst)
    MemHashRecord *pNext; // next newer record (towards pLast)
    MemHashRecord *pNextCollide;
    MemHashRecord *pPrevCollide;
};

using MemHashChains =
    OvHashChains<MemHashRecord, &MemHashRecord::pNextCollide, &MemHashRecord::pPrevCollide>;

// The engine instance (szKv bytes, zero-filled by the pager before xInit).
// Invariants: every record, data buffer and the bucket array come from sAllocator, so
// releasing it frees the whole store. sChains has 64 buckets after xInit, doubling when
// nRecord reaches the bucket count (a doubling that fails is tried again at the next new
// record). The list pFirst..pLast through pNext visits all nRecord records once, in creation
// order; no two records have equal keys (by xCmp over keys of equal length and hash).
struct MemHashStore {
    kelto_kv_engine base; // pIo: only its xErr is used
    OvMemBackend sAllocator;
    uint32_t (*xHash)(const void *pKey, uint32_t nKeyLen);
    int (*xCmp)(const void *pLeft, const void *pRight, uint32_t nByte);
    uint32_t nRecord;
    MemHashChains sChains; // apBucket and nBucket
    MemHashRecord *pFirst;
    MemHashRecord *pLast;
};

// The cursor (szCursor bytes, zero-filled, pStore set). pCur is a record of the store or null.
struct MemHashCursor {
    kelto_kv_cursor base;
    MemHashRecord *pCur;
};

inline constexpr uint32_t MEMHASH_BUCKETS_INIT = 64;

// The default key hash: h = 5381, then h = h * 33 + byte, in wrapping 32-bit arithmetic.
uint32_t MemHashFunc(const void *pKey, uint32_t nKeyLen);

#endif
