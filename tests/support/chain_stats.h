// What a lookup in an OvHashChains table costs, read from the chains themselves: a lookup walks
// its chain from the head, so finding an element visits as many nodes as its position in its
// chain, and a failing lookup visits the whole chain. The scale tests of every table built on
// the chains use it to show that lookups stay near the owner's load factor.
#ifndef KELTO_TESTS_SUPPORT_CHAIN_STATS_H
#define KELTO_TESTS_SUPPORT_CHAIN_STATS_H

#include "base/hash_chains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

struct ChainStats {
    uint32_t nBucket;
    uint64_t nNode;
    uint32_t nLongest;
    double fLoad;    // nodes per bucket: the nodes a failing lookup visits on average
    double fPerHit;  // nodes visited on average to find a node, over every node
    uint32_t nSlack; // nodes in chains whose bucket is not the one their hash selects
};

// apBucket[0 .. nBucket-1] heads chains linked through Next; hashOf(node) is the node's hash.
template <typename Node, typename HashOf>
ChainStats StatsOfChains(Node *const *apBucket, uint32_t nBucket, Node *Node::*Next,
                         HashOf &&hashOf) {
    ChainStats s{nBucket, 0, 0, 0.0, 0.0, 0};
    uint64_t nVisits = 0;
    for (uint32_t b = 0; b < nBucket; b++) {
        uint32_t nPos = 0;
        for (Node *p = apBucket[b]; p; p = p->*Next) {
            nPos++;
            nVisits += nPos;
            if ((hashOf(p) & (nBucket - 1)) != b)
                s.nSlack++;
        }
        s.nNode += nPos;
        s.nLongest = std::max(s.nLongest, nPos);
    }
    if (nBucket)
        s.fLoad = double(s.nNode) / nBucket;
    if (s.nNode)
        s.fPerHit = double(nVisits) / double(s.nNode);
    return s;
}

// The same for an owner's bucket array whose nodes link their chains through pNextCollide.
template <typename Node, typename HashOf>
ChainStats StatsOfChains(const OvBuckets<Node> &b, HashOf &&hashOf) {
    return StatsOfChains(b.apBucket, b.nBucket, &Node::pNextCollide, hashOf);
}

// The table holds all nNode nodes in the right chains; it doubled every time its load nLoad was
// reached, so there are between nLoad / 2 and nLoad nodes per bucket; and its hash spreads them
// so that a hit visits at most one node more than a chain holds on average (random placement
// gives 1 + load / 2; the byte hash of numbered keys clusters a little more; a table that stopped
// doubling, or a hash that leaves buckets empty, costs many times that).
inline void ExpectChainsNearTheLoad(const ChainStats &s, uint64_t nNode, uint32_t nLoad) {
    EXPECT_EQ(s.nNode, nNode);
    EXPECT_EQ(s.nSlack, 0u);
    EXPECT_LE(s.fLoad, double(nLoad)) << s.nBucket << " buckets";
    EXPECT_GE(s.fLoad, double(nLoad) / 2) << s.nBucket << " buckets";
    EXPECT_LE(s.fPerHit, 1.0 + s.fLoad) << s.nBucket << " buckets";
    // Random placement of a million nodes leaves no chain much longer than 3 * load + 6.
    EXPECT_LE(s.nLongest, 4 * nLoad + 8) << s.nBucket << " buckets";
}

#endif
