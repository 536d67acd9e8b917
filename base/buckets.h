// OvBuckets, the bucket array every hash table of the datastore embeds: a power-of-two array of
// chain heads and their memory. How the chains are linked and when the array grows is
// OvHashChains' part.
#ifndef KELTO_BASE_BUCKETS_H
#define KELTO_BASE_BUCKETS_H

#include "memory/mem_backend.h"
#include "base/assert.h"

#include <string.h>

// Chain heads of a hash table of Node objects: apBucket[i] heads the chain of every node whose
// hash AND (nBucket - 1) is i.
//
// Invariants: nBucket is 0 exactly when apBucket is null, otherwise a power of two; the array
// comes from the owner's memory backend. A zero-filled object is a valid empty table, so owners
// embed it in structures they zero.
template <typename Node> struct OvBuckets {
    Node **apBucket;
    uint32_t nBucket;

    // True when the invariants on the array itself hold.
    bool IsValid() const {
        return (nBucket == 0) == (apBucket == nullptr) && (nBucket & (nBucket - 1)) == 0;
    }

    // The bucket of iHash. The table must have buckets.
    uint32_t Index(uint32_t iHash) const {
        KELTO_ASSERT(nBucket != 0 && IsValid());
        return iHash & (nBucket - 1);
    }

    // Head of the chain for iHash (null for an empty table).
    Node *Head(uint32_t iHash) const { return nBucket ? apBucket[Index(iHash)] : nullptr; }

    // Installs a zeroed array of n buckets (a power of two) from pMem in an empty table:
    // KELTO_OK, or KELTO_NOMEM with the table left empty.
    [[nodiscard]] int Allocate(OvMemBackend *pMem, uint32_t n) {
        KELTO_ASSERT(nBucket == 0 && apBucket == nullptr);
        KELTO_ASSERT(n != 0 && (n & (n - 1)) == 0);
        const uint64_t nByte = uint64_t(n) * sizeof(Node *);
        if (nByte > 0x7FFFFFFFu)
            return KELTO_NOMEM;
        void *p = OvMemBackendAlloc(pMem, uint32_t(nByte));
        if (p == nullptr)
            return KELTO_NOMEM;
        memset(p, 0, size_t(nByte));
        apBucket = static_cast<Node **>(p);
        nBucket = n;
        return KELTO_OK;
    }

    // Empties every chain and keeps the array (the owner drops or frees the nodes).
    void Clear() {
        KELTO_ASSERT(IsValid());
        if (apBucket)
            memset(apBucket, 0, size_t(nBucket) * sizeof(Node *));
    }

    // Gives the array back to pMem (the one it came from); the table is empty again.
    void Release(OvMemBackend *pMem) {
        KELTO_ASSERT(IsValid());
        if (apBucket)
            OvMemBackendFree(pMem, apBucket);
        apBucket = nullptr;
        nBucket = 0;
    }
};

#endif
