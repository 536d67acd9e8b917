// OvHashChains, the bucket array shared by every hash table of the datastore: a power-of-two
// array of intrusive collision chains (doubly linked, or singly linked for owners that keep many
// small elements) that doubles at a fixed load factor.
#ifndef KELTO_VALUES_HASH_CHAINS_H
#define KELTO_VALUES_HASH_CHAINS_H

#include "os/mem_backend.h"
#include "values/intrusive_list.h"

// When a table grows. The element count passed to Grow is compared as the owner's rule says
// (some owners check before linking a new element, others after).
struct OvChainGrowth {
    uint32_t nLoad;  // grow once count >= nLoad * bucket count
    uint32_t nFirst; // buckets of the first array, made when there are none (0: never)
};

// Bucket heads of a hash table whose elements are Node objects linked into their chain through
// the members Next and Prev ("next/previous in bucket"). Without Prev (a null member pointer)
// the chains are singly linked: a node costs one pointer less, and unlinking walks its chain
// from the head, which the load factor keeps short. The owner keeps the elements, their hashes
// and any insertion-order list; this part only knows chains.
//
// Invariants: nBucket is 0 (apBucket null) or a power of two; apBucket[i] heads the chain of
// every node whose hash AND (nBucket - 1) is i; a head has a null Prev (when there is one), the
// tail a null Next.
// A zero-filled object is a valid empty table, so owners embed it in structures they zero.
//
// Use:
//   using Chains = OvHashChains<Node, &Node::pNextCollide, &Node::pPrevCollide>;
//   using Singly = OvHashChains<Node, &Node::pNextCollide>;
//   Chains sChains;                                   // zeroed with its owner
//   int rc = sChains.Grow(pMem, kRule, nCount, [&](auto relink) {
//       for (Node *p = pFirst; p; p = p->pNewer) relink(p, p->iHash);
//   });                                               // before or after linking, as the rule says
//   sChains.PushFront(pNode, pNode->iHash);
//   Node *pHit = sChains.Find(iHash, [&](Node *p) { return p->iHash == iHash && ...; });
//   sChains.Unlink(pNode, pNode->iHash);
//   sChains.Moved(pOld, pNode, pNode->iHash);         // pNode is pOld copied to a new address
//   sChains.Release(pMem);
template <typename Node, Node *Node::*Next, Node *Node::*Prev = nullptr> struct OvHashChains {
    Node **apBucket;
    uint32_t nBucket;

    uint32_t Index(uint32_t iHash) const { return iHash & (nBucket - 1); }

    // Head of the chain for iHash (null for an empty table).
    Node *Head(uint32_t iHash) const { return nBucket ? apBucket[Index(iHash)] : nullptr; }

    // First node of iHash's chain for which match(node) is true, or null.
    template <typename Match> Node *Find(uint32_t iHash, Match &&match) const {
        for (Node *p = Head(iHash); p; p = p->*Next) {
            if (match(p))
                return p;
        }
        return nullptr;
    }

    // Links p at the head of its chain. The table must have buckets.
    void PushFront(Node *p, uint32_t iHash) {
        if constexpr (Prev != nullptr) {
            OvListPushFront<Node, Next, Prev>(p, &apBucket[Index(iHash)]);
        } else {
            p->*Next = apBucket[Index(iHash)];
            apBucket[Index(iHash)] = p;
        }
    }

    // Takes p out of its chain (fixing the bucket head when p was first) and clears its links.
    void Unlink(Node *p, uint32_t iHash) {
        if constexpr (Prev != nullptr) {
            OvListUnlink<Node, Next, Prev>(p, &apBucket[Index(iHash)]);
        } else {
            *LinkTo(p, iHash) = p->*Next;
            p->*Next = nullptr;
        }
    }

    // pNew is the node pOld, copied (links included) to another address; the chain now goes
    // through pNew. pOld is only compared, never read.
    void Moved(const Node *pOld, Node *pNew, uint32_t iHash) {
        if constexpr (Prev != nullptr) {
            if (pNew->*Prev)
                (pNew->*Prev)->*Next = pNew;
            else
                apBucket[Index(iHash)] = pNew;
            if (pNew->*Next)
                (pNew->*Next)->*Prev = pNew;
        } else {
            *LinkTo(pOld, iHash) = pNew;
        }
    }

    // Installs a zeroed array of n buckets (a power of two) in an empty table.
    [[nodiscard]] int Allocate(OvMemBackend *pMem, uint32_t n) {
        Node **ap = NewArray(pMem, n);
        if (ap == nullptr)
            return KELTO_NOMEM;
        apBucket = ap;
        nBucket = n;
        return KELTO_OK;
    }

    // Doubles the array when rule asks for it at nCount elements (or makes the first one).
    // forEach(relink) must call relink(node, hash) once for every element, in the order the
    // owner wants them pushed onto their new chains. A failed allocation keeps the old array and
    // returns KELTO_OK (chains get longer); only a table without buckets reports KELTO_NOMEM.
    template <typename ForEach>
    [[nodiscard]] int Grow(OvMemBackend *pMem, const OvChainGrowth &rule, uint32_t nCount,
                           ForEach &&forEach) {
        if (nBucket == 0) {
            if (rule.nFirst == 0)
                return KELTO_OK;
        } else {
            if (uint64_t(nCount) < uint64_t(rule.nLoad) * nBucket)
                return KELTO_OK;
        }
        const uint32_t nNew = nBucket ? nBucket * 2 : rule.nFirst;
        Node **ap = nNew > nBucket ? NewArray(pMem, nNew) : nullptr;
        if (ap == nullptr)
            return nBucket ? KELTO_OK : KELTO_NOMEM;
        Node **apOld = apBucket;
        apBucket = ap;
        nBucket = nNew;
        forEach([this](Node *p, uint32_t iHash) { PushFront(p, iHash); });
        if (apOld)
            OvMemBackendFree(pMem, apOld);
        return KELTO_OK;
    }

    // Frees the array; the table is empty again.
    void Release(OvMemBackend *pMem) {
        if (apBucket)
            OvMemBackendFree(pMem, apBucket);
        apBucket = nullptr;
        nBucket = 0;
    }

  private:
    // The link that points at p in its chain: the bucket head or the Next of its predecessor.
    // p must be in the chain.
    Node **LinkTo(const Node *p, uint32_t iHash) {
        Node **pp = &apBucket[Index(iHash)];
        while (*pp != p)
            pp = &((*pp)->*Next);
        return pp;
    }

    static Node **NewArray(OvMemBackend *pMem, uint32_t n) {
        const uint64_t nByte = uint64_t(n) * sizeof(Node *);
        if (nByte > 0x7FFFFFFFu)
            return nullptr;
        void *p = OvMemBackendAlloc(pMem, uint32_t(nByte));
        if (p)
            memset(p, 0, size_t(nByte));
        return static_cast<Node **>(p);
    }
};

#endif
