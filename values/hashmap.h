// kelto_hashmap, the insertion-ordered hash table of values behind every array value, and the
// JSON text an array becomes when it is printed.
#ifndef KELTO_VALUES_HASHMAP_H
#define KELTO_VALUES_HASHMAP_H

#include "base/hash_chains.h"
#include "base/key.h"
#include "values/value.h"

// One element, a cell of the map allocator's pool. sValue's string allocator is the map's; a
// byte key's bytes belong to the node.
struct kelto_hashmap_node {
    kelto_hashmap *pMap;
    OvKey sKey;
    uint32_t nHash;
    kelto_value sValue;
    kelto_hashmap_node *pOlder;
    kelto_hashmap_node *pNewer;
    kelto_hashmap_node *pNextCollide;
    kelto_hashmap_node *pPrevCollide;
};

using KeltoHashmapChains = OvHashChains<kelto_hashmap_node, &kelto_hashmap_node::pNextCollide,
                                        &kelto_hashmap_node::pPrevCollide>;

// Invariants: the nEntry nodes are linked oldest to newest from pFirst through pNewer (and back
// from pLast through pOlder) and each sits in the chain of its nHash in sChains; sChains has no
// buckets until the first insertion. pCursor is null or one of the nodes. Nodes are never
// removed, so keys are never reused: the next append gets key iNextIdx. nRef counts the values
// that hold the map; the map is freed when it falls to 0 or below.
struct kelto_hashmap {
    OvMemBackend *pAllocator;
    OvBuckets<kelto_hashmap_node> sChains; // 0, then 16 buckets, doubling (KeltoHashmapChains)
    kelto_hashmap_node *pFirst;
    kelto_hashmap_node *pLast;
    kelto_hashmap_node *pCursor;
    uint32_t nEntry;
    uint32_t (*xIntHash)(kelto_int64 iKey);
    uint32_t (*xBinHash)(const void *pData, uint32_t nByte);
    kelto_int64 iNextIdx;
    int32_t nRef;
};

// (k << 8) ^ (k >> 8) ^ k, multiplied by 2^64 / golden ratio; the high 32 bits of the product.
uint32_t IntHash(kelto_int64 iKey);
// The byte-string hash (OvBinHash).
uint32_t BinHash(const void *pData, uint32_t nByte);

// A new empty array (reference count 1) whose nodes come from pAllocator's pool; null when
// out of memory.
kelto_hashmap *keltoHashmapNew(OvMemBackend *pAllocator);
// Drops one reference; frees the map and its elements when the count falls to 0 or below.
void keltoHashmapUnref(kelto_hashmap *pMap);
void keltoHashmapRef(kelto_hashmap *pMap);
uint32_t keltoHashmapCount(const kelto_hashmap *pMap);
// Frees every element (contained arrays lose one reference), the buckets and the map itself.
void keltoHashmapRelease(kelto_hashmap *pMap);
// Appends a copy of pValue (null: a null element) under iKey. KELTO_NOMEM leaves the map as it
// was.
[[nodiscard]] int HashmapInsertIntKey(kelto_hashmap *pMap, kelto_int64 iKey, kelto_value *pValue);
// Makes the first buckets or doubles them at a load of 3 elements per bucket (before linking).
[[nodiscard]] int HashmapGrowBucket(kelto_hashmap *pMap);
// The element stored under the integer key, or null.
kelto_value *HashmapFetchIntKey(kelto_hashmap *pMap, kelto_int64 iKey);

// Appends the JSON text of pVal (an array or any scalar) to pOut. Elements of arrays nested
// deeper than KELTO_JSON_MAX_DEPTH are left out. Reading the elements does not change them.
inline constexpr uint32_t KELTO_JSON_MAX_DEPTH = 32;
[[nodiscard]] int VmJsonEncode(kelto_value *pVal, OvBlob *pOut);

#endif
