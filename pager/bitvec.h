// The set of page numbers journaled in the current write transaction: a chained hash set of
// 64-bit numbers, sized for sparse sets of large numbers despite its historical name.
#ifndef KELTO_PAGER_BITVEC_H
#define KELTO_PAGER_BITVEC_H

#include "base/hash_chains.h"

// One member of the set, from the allocator's pool.
struct keltoBitvecEntry {
    kelto_uint64 iPage;
    keltoBitvecEntry *pNextEntry;   // list of all entries, newest to oldest
    keltoBitvecEntry *pNextCollide; // same bucket
    keltoBitvecEntry *pPrevCollide;
};

using keltoBitvecChains = OvHashChains<keltoBitvecEntry, &keltoBitvecEntry::pNextCollide,
                                       &keltoBitvecEntry::pPrevCollide>;

// Invariants: pList reaches every one of nCount entries exactly once, newest first; each entry
// sits in bucket (low 32 bits of iPage) AND (bucket count - 1) of sChains, whose bucket count is
// a power of two, 64 at creation. A number is present at most once (callers test before they
// add). Entries are never removed one by one; everything comes from pAllocator.
struct keltoBitvec {
    OvMemBackend *pAllocator;
    uint32_t nCount;
    OvBuckets<keltoBitvecEntry> sChains;
    keltoBitvecEntry *pList;
};

// An empty set with 64 buckets, or null when an allocation fails.
[[nodiscard]] keltoBitvec *keltoBitvecCreate(OvMemBackend *pAllocator);
// Adds iPage without looking for it first: KELTO_OK or KELTO_NOMEM.
[[nodiscard]] int keltoBitvecSet(keltoBitvec *pVec, kelto_uint64 iPage);
// Whether iPage is in the set.
[[nodiscard]] bool keltoBitvecTest(const keltoBitvec *pVec, kelto_uint64 iPage);
// Frees every entry, the bucket array and the set.
void keltoBitvecDestroy(keltoBitvec *pVec);

#endif
