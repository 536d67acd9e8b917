// kelto_hashmap: appends, lookups, walks and release of the insertion-ordered table behind array
// values, and the public kelto_array_* functions over it.
#include "values/hashmap.h"

#include "base/intrusive_list.h"

namespace {

// Buckets start at 16 and double once the count reaches 3 per bucket, checked before linking.
constexpr OvChainGrowth kArrayGrowth = {3, 16};

// The map behind an array value, or null for a null pointer or any other type.
kelto_hashmap *MapOf(kelto_value *pVal) {
    if (pVal == nullptr || (pVal->iFlags & KELTO_VAL_TYPE_MASK) != KELTO_VAL_ARRAY)
        return nullptr;
    return pVal->x.pMap;
}

// Frees a node that was never linked, with the copy of the value it may have taken.
void DiscardNode(kelto_hashmap *pMap, kelto_hashmap_node *pNode) {
    keltoMemObjRelease(&pNode->sValue);
    OvMemBackendPoolFree(pMap->pAllocator, pNode);
}

} // namespace

uint32_t IntHash(kelto_int64 iKey) {
    uint64_t k = uint64_t(iKey);
    k ^= (k << 8) ^ (k >> 8);
    // The shifts alone leave the low bits of keys below 2^16 depending on only eight bits of
    // the key (256 chains for any number of buckets); the multiply spreads every key bit over
    // the high half, which becomes the hash.
    return uint32_t((k * 0x9E3779B97F4A7C15ull) >> 32);
}

uint32_t BinHash(const void *pData, uint32_t nByte) {
    return OvBinHash(pData, nByte);
}

kelto_hashmap *keltoHashmapNew(OvMemBackend *pAllocator) {
    kelto_hashmap *pMap = OvPoolNew<kelto_hashmap>(pAllocator);
    if (pMap == nullptr)
        return nullptr;
    pMap->pAllocator = pAllocator;
    pMap->xIntHash = IntHash;
    pMap->xBinHash = BinHash;
    pMap->iNextIdx = 0;
    pMap->nRef = 1;
    return pMap;
}

void keltoHashmapRef(kelto_hashmap *pMap) {
    pMap->nRef++;
}

void keltoHashmapUnref(kelto_hashmap *pMap) {
    if (--pMap->nRef <= 0)
        keltoHashmapRelease(pMap);
}

uint32_t keltoHashmapCount(const kelto_hashmap *pMap) {
    return pMap->nEntry;
}

void keltoHashmapRelease(kelto_hashmap *pMap) {
    OvMemBackend *pMem = pMap->pAllocator;
    kelto_hashmap_node *pNext;
    for (kelto_hashmap_node *p = pMap->pFirst; p; p = pNext) {
        pNext = p->pNewer;
        keltoMemObjRelease(&p->sValue);
        OvKeyRelease(&p->sKey);
        OvMemBackendPoolFree(pMem, p);
    }
    pMap->sChains.Release(pMem);
    OvMemBackendPoolFree(pMem, pMap);
}

int HashmapGrowBucket(kelto_hashmap *pMap) {
    return KeltoHashmapChains(pMap->sChains)
        .Grow(pMap->pAllocator, kArrayGrowth, pMap->nEntry, [pMap](auto relink) {
            for (kelto_hashmap_node *p = pMap->pFirst; p; p = p->pNewer)
                relink(p, p->nHash);
        });
}

int HashmapInsertIntKey(kelto_hashmap *pMap, kelto_int64 iKey, kelto_value *pValue) {
    const uint32_t nHash = pMap->xIntHash(iKey);
    kelto_hashmap_node *pNode = OvPoolNew<kelto_hashmap_node>(pMap->pAllocator);
    if (pNode == nullptr)
        return KELTO_NOMEM;
    pNode->pMap = pMap;
    OvKeySetInt(&pNode->sKey, iKey);
    pNode->nHash = nHash;
    keltoMemObjInit(&pNode->sValue, pMap->pAllocator);
    if (pValue) {
        // An element whose bytes could not be copied is not appended half made.
        int rc = keltoMemObjStore(pValue, &pNode->sValue);
        if (rc != KELTO_OK) {
            DiscardNode(pMap, pNode);
            return rc;
        }
    }
    int rc = HashmapGrowBucket(pMap);
    if (rc != KELTO_OK) {
        DiscardNode(pMap, pNode);
        return rc;
    }
    KeltoHashmapChains(pMap->sChains).PushFront(pNode, nHash);
    // The cursor of an empty array starts at its first element.
    if (pMap->pLast == nullptr)
        pMap->pCursor = pNode;
    OvListPushBack<kelto_hashmap_node, &kelto_hashmap_node::pNewer, &kelto_hashmap_node::pOlder>(
        pNode, &pMap->pFirst, &pMap->pLast);
    pMap->nEntry++;
    return KELTO_OK;
}

kelto_value *HashmapFetchIntKey(kelto_hashmap *pMap, kelto_int64 iKey) {
    if (pMap->nEntry == 0)
        return nullptr;
    const uint32_t nHash = pMap->xIntHash(iKey);
    kelto_hashmap_node *pNode =
        KeltoHashmapChains(pMap->sChains).Find(nHash, [&](const kelto_hashmap_node *p) {
            return p->nHash == nHash && OvKeyEqualsInt(&p->sKey, iKey);
        });
    return pNode ? &pNode->sValue : nullptr;
}

// ---------------------------------------------------------------- public array functions

int kelto_array_insert(kelto_value *pArray, kelto_value *pValue) {
    kelto_hashmap *pMap = MapOf(pArray);
    if (pMap == nullptr)
        return KELTO_CORRUPT;
    int rc = HashmapInsertIntKey(pMap, pMap->iNextIdx, pValue);
    if (rc != KELTO_OK)
        return rc;
    pMap->iNextIdx++;
    return KELTO_OK;
}

kelto_value *kelto_array_fetch(kelto_value *pArray, unsigned int iIndex) {
    kelto_hashmap *pMap = MapOf(pArray);
    return pMap ? HashmapFetchIntKey(pMap, kelto_int64(iIndex)) : nullptr;
}

int kelto_array_walk(kelto_value *pArray, int (*xWalk)(kelto_value *, void *), void *pUserData) {
    kelto_hashmap *pMap = MapOf(pArray);
    if (pMap == nullptr || xWalk == nullptr)
        return KELTO_CORRUPT;
    kelto_hashmap_node *p = pMap->pFirst;
    for (uint32_t n = pMap->nEntry; n > 0 && p; n--, p = p->pNewer) {
        if (xWalk(&p->sValue, pUserData))
            return KELTO_ABORT;
    }
    return KELTO_OK;
}

unsigned int kelto_array_count(kelto_value *pArray) {
    kelto_hashmap *pMap = MapOf(pArray);
    return pMap ? pMap->nEntry : 0;
}

int kelto_array_reset(kelto_value *pArray) {
    kelto_hashmap *pMap = MapOf(pArray);
    if (pMap)
        pMap->pCursor = pMap->pFirst;
    return KELTO_OK;
}

kelto_value *kelto_array_next_elem(kelto_value *pArray) {
    kelto_hashmap *pMap = MapOf(pArray);
    if (pMap == nullptr || pMap->pCursor == nullptr)
        return nullptr;
    kelto_hashmap_node *p = pMap->pCursor;
    pMap->pCursor = p->pNewer;
    return &p->sValue;
}
