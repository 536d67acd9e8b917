// Raw allocation methods over the default ones that count the bytes the library holds from them,
// now and at most: what a structure costs in memory, read at the allocator a host would install.
#ifndef KELTO_TESTS_SUPPORT_COUNTING_ALLOC_H
#define KELTO_TESTS_SUPPORT_COUNTING_ALLOC_H

#include "memory/mem_backend.h"

#include <cstdint>

// The default methods' xChunkSize gives back the size asked for, so frees and reallocations of
// blocks made before the count began subtract what they added then (the count may go below 0).
struct CountingAlloc {
    static inline int64_t nLive = 0;
    static inline int64_t nPeak = 0;

    static void Reset() { nLive = nPeak = 0; }
    static void Add(int64_t n) {
        nLive += n;
        if (nLive > nPeak)
            nPeak = nLive;
    }
    static void *Alloc(unsigned int n) {
        void *p = sOSAllocMethods.xAlloc(n);
        if (p)
            Add(n);
        return p;
    }
    static void *Realloc(void *p, unsigned int n) {
        const int64_t nOld = p ? sOSAllocMethods.xChunkSize(p) : 0;
        void *pNew = sOSAllocMethods.xRealloc(p, n);
        if (pNew)
            Add(int64_t(sOSAllocMethods.xChunkSize(pNew)) - nOld);
        return pNew;
    }
    static void Free(void *p) {
        if (p)
            nLive -= sOSAllocMethods.xChunkSize(p);
        sOSAllocMethods.xFree(p);
    }
    static unsigned int ChunkSize(void *p) { return sOSAllocMethods.xChunkSize(p); }
    static inline const OvMemMethods kMethods = {
        Alloc, Realloc, Free, ChunkSize, nullptr, nullptr, nullptr,
    };
};

#endif
