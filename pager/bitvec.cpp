// The journaled-page set: adding, testing and destroying, with the bucket array doubling at a
// load of 3 entries per bucket.
#include "pager/bitvec.h"

namespace {

constexpr uint32_t kInitialBuckets = 64;
constexpr OvChainGrowth kGrowth = {3, kInitialBuckets};

// Dropping the high half is harmless because lookups compare the full number: pages 5 and
// 4294967301 both hash to 5 and merely share a chain.
uint32_t HashOf(kelto_uint64 iPage) {
    return uint32_t(iPage);
}

} // namespace

keltoBitvec *keltoBitvecCreate(OvMemBackend *pAllocator) {
    auto *pVec = static_cast<keltoBitvec *>(OvMemBackendAlloc(pAllocator, sizeof(keltoBitvec)));
    if (pVec == nullptr)
        return nullptr;
    // Zeroing gives the null pList and zero nCount of an empty set, so it must come before the
    // fields set below.
    memset(pVec, 0, sizeof(*pVec));
    pVec->pAllocator = pAllocator;
    if (pVec->sChains.Allocate(pAllocator, kInitialBuckets) != KELTO_OK) {
        OvMemBackendFree(pAllocator, pVec);
        return nullptr;
    }
    return pVec;
}

int keltoBitvecSet(keltoBitvec *pVec, kelto_uint64 iPage) {
    auto *pEntry = OvPoolNew<keltoBitvecEntry>(pVec->pAllocator);
    // Nothing has been linked or counted yet, so a failure here leaves the set as it was.
    if (pEntry == nullptr)
        return KELTO_NOMEM;
    pEntry->iPage = iPage;
    keltoBitvecChains chains(pVec->sChains);
    chains.PushFront(pEntry, HashOf(iPage));
    // The entry must be on pList before Grow runs, since relinking walks that list and would miss
    // it otherwise.
    pEntry->pNextEntry = pVec->pList;
    pVec->pList = pEntry;
    pVec->nCount++;
    // A failed growth keeps the old array: chains just get longer.
    (void)chains.Grow(pVec->pAllocator, kGrowth, pVec->nCount, [pVec](auto relink) {
        for (keltoBitvecEntry *p = pVec->pList; p; p = p->pNextEntry)
            relink(p, HashOf(p->iPage));
    });
    return KELTO_OK;
}

bool keltoBitvecTest(const keltoBitvec *pVec, kelto_uint64 iPage) {
    return keltoBitvecChains::Find(
               pVec->sChains, HashOf(iPage),
               [iPage](const keltoBitvecEntry *p) { return p->iPage == iPage; }) != nullptr;
}

void keltoBitvecDestroy(keltoBitvec *pVec) {
    keltoBitvecEntry *pEntry = pVec->pList;
    while (pVec->nCount > 0 && pEntry) {
        // The link is read before the entry holding it is freed.
        keltoBitvecEntry *pNext = pEntry->pNextEntry;
        OvMemBackendPoolFree(pVec->pAllocator, pEntry);
        pEntry = pNext;
        pVec->nCount--;
    }
    pVec->sChains.Release(pVec->pAllocator);
    // The set goes last: the calls above still read pAllocator from it.
    OvMemBackendFree(pVec->pAllocator, pVec);
}
