// The in-memory hash engine "mem": its instance, record and cursor structures (the method
// table itself, sMemStore, is declared with the registry).
#ifndef KELTO_ENGINES_MEM_ENGINE_H
#define KELTO_ENGINES_MEM_ENGINE_H

#include "engines/engine_registry.h"
#include "base/hash_chains.h"

#include <stddef.h>

struct MemHashStore;
struct MemHashCursor;

// One record: a single pool cell of the engine's allocator holding these fields, then the key
// bytes, then the data bytes (MemHashRecordKey, MemHashRecordData), MemHashRecordBytes in all.
// Invariants: the cell is the one the pool chooses for MemHashRecordBytes (so a record that
// shrinks or grows into another size class moves, and every link to it is repointed);
// pPrev/pNext link the store's records oldest to newest; pNextCollide links the chain of bucket
// nHash & (nBucket - 1). Key and data pointers stay valid until the record changes size or goes.
struct MemHashRecord {
    MemHashRecord *pPrev; // next older record (towards pFirst)
    MemHashRecord *pNext; // next newer record (towards pLast)
    MemHashRecord *pNextCollide;
    uint32_t nHash;
    uint32_t nKeyLen;
    uint32_t nDataLen;
    unsigned char aBytes[4]; // where the key starts; key and data run on past the structure
};

// Bytes of a record's fields before its key (36 on 64-bit builds, 24 on 32-bit ones).
inline constexpr uint32_t kMemHashRecordHeader = uint32_t(offsetof(MemHashRecord, aBytes));

inline unsigned char *MemHashRecordKey(MemHashRecord *p) {
    return reinterpret_cast<unsigned char *>(p) + kMemHashRecordHeader;
}
inline unsigned char *MemHashRecordData(MemHashRecord *p) {
    return MemHashRecordKey(p) + p->nKeyLen;
}
inline uint64_t MemHashRecordBytes(uint32_t nKeyLen, uint32_t nDataLen) {
    return uint64_t(kMemHashRecordHeader) + nKeyLen + nDataLen;
}

using MemHashChains = OvHashChains<MemHashRecord, &MemHashRecord::pNextCollide>;

// The engine instance (szKv bytes, zero-filled by the pager before xInit).
// Invariants: every record and the bucket array come from sAllocator, so releasing it frees the
// whole store. sChains has 64 buckets after xInit, doubling when nRecord reaches the bucket
// count (a doubling that fails is tried again at the next new record). The list pFirst..pLast
// through pNext visits all nRecord records once, in creation order; no two records have equal
// keys (by xCmp over keys of equal length and hash). pCursors lists every cursor set up by
// xCursorInit since xInit, linked through pNextCursor; a cursor lives no longer than the
// records it may stand on (the pager frees its cursor only right before xRelease, and sets it up
// again after xInit).
struct MemHashStore {
    kelto_kv_engine sBase; // pIo: only its xErr is used
    OvMemBackend sAllocator;
    uint32_t (*xHash)(const void *pKey, uint32_t nKeyLen);
    int (*xCmp)(const void *pLeft, const void *pRight, uint32_t nByte);
    uint32_t nRecord;
    OvBuckets<MemHashRecord> sChains; // worked on through MemHashChains
    MemHashRecord *pFirst;
    MemHashRecord *pLast;
    MemHashCursor *pCursors;
};

// The cursor (szCursor bytes, zero-filled, pStore set). pCur is a record of the store or null;
// when a record moves or goes, every cursor on it follows (to the new place, or to the newer
// neighbour).
struct MemHashCursor {
    kelto_kv_cursor sBase;
    MemHashRecord *pCur;
    MemHashCursor *pNextCursor;
};

inline constexpr uint32_t MEMHASH_BUCKETS_INIT = 64;

// The default key hash: h = 5381, then h = h * 33 + byte, in wrapping 32-bit arithmetic.
uint32_t MemHashFunc(const void *pKey, uint32_t nKeyLen);

#endif
