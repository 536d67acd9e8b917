// OvHashChains, the view through which every hash table of the datastore works on the bucket
// array it embeds (OvBuckets): intrusive collision chains (doubly linked, or singly linked for
// owners that keep many small elements) over a power-of-two array that doubles at a load factor.
#ifndef KELTO_BASE_HASH_CHAINS_H
#define KELTO_BASE_HASH_CHAINS_H

#include "base/buckets.h"
#include "base/intrusive_list.h"

// When a table grows. The element count passed to Grow is compared as the owner's rule says
// (some owners check before linking a new element, others after).
struct OvChainGrowth {
    uint32_t nLoad;  // grow once count >= nLoad * bucket count
    uint32_t nFirst; // buckets of the first array (a power of two), made when there are none
                     // (0: never)
};

// The chains of an OvBuckets<Node> whose elements are Node objects linked into their chain
// through the members Next and Prev ("next/previous in bucket"). Without Prev (a null member
// pointer) the chains are singly linked: a node costs one pointer less, and unlinking walks its
// chain from the head, which the load factor keeps short. The owner keeps the bucket array, the
// elements, their hashes and any insertion-order list; the view only knows chains and is made
// afresh for each use.
//
// Invariants (besides the array's own): every node of apBucket[i]'s chain hashes to bucket i; a
// head has a null Prev (when there is one), the tail a null Next.
//
// Use:
//   using Chains = OvHashChains<Node, &Node::pNextCollide, &Node::pPrevCollide>;
//   using Singly = OvHashChains<Node, &Node::pNextCollide>;
//   OvBuckets<Node> sBuckets;                         // zeroed with its owner
//   int rc = sBuckets.Allocate(pMem, 64);              // or let Grow make the first array
//   Chains chains(sBuckets);
//   int rc = chains.Grow(pMem, kRule, nCount, [&](auto relink) {
//       for (Node *p = pFirst; p; p = p->pNewer) relink(p, p->iHash);
//   });                                               // before or after linking, as the rule says
//   chains.PushFront(pNode, pNode->iHash);
//   Node *pHit = chains.Find(iHash, [&](Node *p) { return p->iHash == iHash && ...; });
//   Node *pToo = Chains::Find(constBuckets, iHash, match); // read-only owners
//   chains.Unlink(pNode, pNode->iHash);
//   chains.Moved(pOld, pNode, pNode->iHash);          // pNode is pOld copied to a new address
//   sBuckets.Release(pMem);
template <typename Node, Node *Node::*Next, Node *Node::*Prev = nullptr> class OvHashChains {
  public:
    using Buckets = OvBuckets<Node>;

    explicit OvHashChains(Buckets &b) : sBuckets_(b) {}

    // First node of iHash's chain in b for which match(node) is true, or null.
    template <typename Match> static Node *Find(const Buckets &b, uint32_t iHash, Match &&match) {
        for (Node *p = b.Head(iHash); p; p = p->*Next) {
            if (match(p))
                return p;
        }
        return nullptr;
    }
    template <typename Match> Node *Find(uint32_t iHash, Match &&match) const {
        return Find(sBuckets_, iHash, match);
    }

    Node *Head(uint32_t iHash) const { return sBuckets_.Head(iHash); }

    // Links p at the head of its chain. The table must have buckets.
    void PushFront(Node *p, uint32_t iHash) {
        Node **ppHead = &sBuckets_.apBucket[sBuckets_.Index(iHash)];
        if constexpr (Prev != nullptr) {
            OvListPushFront<Node, Next, Prev>(p, ppHead);
        } else {
            p->*Next = *ppHead;
            *ppHead = p;
        }
    }

    // Takes p out of its chain (fixing the bucket head when p was first) and clears its links.
    void Unlink(Node *p, uint32_t iHash) {
        if constexpr (Prev != nullptr) {
            Node **ppHead = &sBuckets_.apBucket[sBuckets_.Index(iHash)];
            KELTO_ASSERT(p->*Prev != nullptr || *ppHead == p);
            OvListUnlink<Node, Next, Prev>(p, ppHead);
        } else {
            *LinkTo(p, iHash) = p->*Next;
            p->*Next = nullptr;
        }
    }

    // pNew is the node pOld, copied (links included) to another address; the chain now goes
    // through pNew. pOld is only compared, never read.
    void Moved(const Node *pOld, Node *pNew, uint32_t iHash) {
        if constexpr (Prev != nullptr) {
            if (pNew->*Prev) {
                (pNew->*Prev)->*Next = pNew;
            } else {
                Node **ppHead = &sBuckets_.apBucket[sBuckets_.Index(iHash)];
                KELTO_ASSERT(*ppHead == pOld);
                *ppHead = pNew;
            }
            if (pNew->*Next)
                (pNew->*Next)->*Prev = pNew;
        } else {
            *LinkTo(pOld, iHash) = pNew;
        }
    }

    // Doubles the array when rule asks for it at nCount elements (or makes the first one).
    // forEach(relink) must call relink(node, hash) once for every element, in the order the
    // owner wants them pushed onto their new chains. A failed allocation keeps the old array and
    // returns KELTO_OK (chains get longer); only a table without buckets reports KELTO_NOMEM.
    template <typename ForEach>
    [[nodiscard]] int Grow(OvMemBackend *pMem, const OvChainGrowth &rule, uint32_t nCount,
                           ForEach &&forEach) {
        KELTO_ASSERT(sBuckets_.IsValid());
        if (sBuckets_.nBucket == 0) {
            if (rule.nFirst == 0)
                return KELTO_OK;
        } else {
            if (uint64_t(nCount) < uint64_t(rule.nLoad) * sBuckets_.nBucket)
                return KELTO_OK;
        }
        const uint32_t nNew = sBuckets_.nBucket ? sBuckets_.nBucket * 2 : rule.nFirst;
        Buckets sNew{};
        if (nNew <= sBuckets_.nBucket || sNew.Allocate(pMem, nNew) != KELTO_OK)
            return sBuckets_.nBucket ? KELTO_OK : KELTO_NOMEM;
        Buckets sOld = sBuckets_;
        sBuckets_ = sNew;
        forEach([this](Node *p, uint32_t iHash) { PushFront(p, iHash); });
        sOld.Release(pMem);
        return KELTO_OK;
    }

  private:
    // The link that points at p in its chain: the bucket head or the Next of its predecessor.
    // p must be in the chain.
    Node **LinkTo(const Node *p, uint32_t iHash) {
        Node **pp = &sBuckets_.apBucket[sBuckets_.Index(iHash)];
        while (*pp != p) {
            KELTO_ASSERT(*pp != nullptr);
            pp = &((*pp)->*Next);
        }
        return pp;
    }

    Buckets &sBuckets_;
};

#endif
