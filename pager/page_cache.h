// The page cache of a pager: the private page record behind every kelto_page, the hash table
// that finds cached pages by number, and the all-pages, dirty and hot lists.
#ifndef KELTO_PAGER_PAGE_CACHE_H
#define KELTO_PAGER_PAGE_CACHE_H

#include "base/hash_chains.h"

struct Pager;

// Page flags.
inline constexpr uint32_t PAGE_DIRTY = 0x02;         // changed in the current transaction
inline constexpr uint32_t PAGE_DONT_WRITE = 0x08;    // never written to the database file
inline constexpr uint32_t PAGE_HOT = 0x40;           // on the hot list
inline constexpr uint32_t PAGE_DONT_MAKE_HOT = 0x80; // kept off the hot list

// One cached page: the record and its page bytes are one pool allocation, the bytes right after
// the record, so the pool's size classes make a page cost its bytes, this record and less than a
// sixteenth more (a block of its own from 32 KiB pages on). Engines see only sPage (data, user
// data, number).
//
// Invariants: sPage.zData points just past the record and holds the pager's page size bytes.
// The page is in exactly one hash chain and in the all-pages list while it is cached. PAGE_DIRTY
// is set exactly when the page is on the dirty list, PAGE_HOT exactly when it is on the hot
// list (every hot page is dirty). nRef counts the references held by engines (and the pager's
// own on the header page); it never goes below 0.
struct KeltoPage {
    kelto_page sPage; // first, so that a kelto_page pointer converts back to its record
    Pager *pPager;
    uint32_t iFlags;
    int32_t nRef;
    KeltoPage *pNext; // all cached pages, newest first
    KeltoPage *pPrev;
    KeltoPage *pOlder; // dirty list, first dirtied first: towards the pager's pFirstDirty
    KeltoPage *pNewer;
    KeltoPage *pNextCollide; // hash chain
    KeltoPage *pPrevCollide;
    KeltoPage *pNextHot; // hot list, most recently released first: towards the tail
    KeltoPage *pPrevHot;
};

using KeltoPageChains = OvHashChains<KeltoPage, &KeltoPage::pNextCollide, &KeltoPage::pPrevCollide>;

// The cache state embedded in a pager.
//
// Invariants: sHash has a power-of-two bucket count (128 at open, doubling once there are as
// many pages as buckets); each page lives in bucket (low 32 bits of its number) AND (bucket count
// - 1). pAll lists all nPage cached pages, newest first. pFirstDirty..pLastDirty lists the dirty
// pages in the order they first became dirty (linked through pNewer from first to last).
// pHotHead..pHotTail lists the hot pages, most recently released first (linked through
// pNextHot); nHot counts the pages put on the hot list since it was last emptied.
struct KeltoPageCache {
    OvBuckets<KeltoPage> sHash; // worked on through KeltoPageChains
    KeltoPage *pAll;
    uint32_t nPage;
    KeltoPage *pFirstDirty;
    KeltoPage *pLastDirty;
    KeltoPage *pHotHead;
    KeltoPage *pHotTail;
    uint32_t nHot;
};

inline KeltoPage *keltoPageOf(kelto_page *pPage) {
    return reinterpret_cast<KeltoPage *>(pPage);
}

// The first bucket array (128 buckets); KELTO_NOMEM when it cannot be allocated.
[[nodiscard]] int keltoPageCacheInit(Pager *pPager);
// The cached page of that number, or null.
[[nodiscard]] KeltoPage *keltoPageCacheFind(const Pager *pPager, kelto_uint64 iPage);
// A zero-filled page of that number with one reference, not yet cached; null when out of memory.
[[nodiscard]] KeltoPage *keltoPageCacheNew(Pager *pPager, kelto_uint64 iPage);
// Frees a page that keltoPageCacheNew made and that never entered the cache.
void keltoPageCacheFreeNew(Pager *pPager, KeltoPage *pPage);
// Caches a new page: head of its chain and of the all-pages list; grows the table as due.
void keltoPageCacheLink(Pager *pPager, KeltoPage *pPage);
// Takes a page out of the cache for good: out of every list, unpin callback with its user data,
// freed.
void keltoPageCacheDrop(KeltoPage *pPage);
// Discards every cached page (flags cleared, unpin callback, freed) and empties every list.
void keltoPageCacheDiscard(Pager *pPager);

// Marks the page dirty and appends it to the dirty list, unless it is dirty already.
void keltoPageMakeDirty(KeltoPage *pPage);
// Clears PAGE_DIRTY, PAGE_DONT_WRITE and PAGE_HOT and takes the page off the dirty and hot lists.
void keltoPageMakeClean(KeltoPage *pPage);
// Pushes the page at the head of the hot list, marks it PAGE_HOT and counts it.
void keltoPageHotPush(KeltoPage *pPage);
// Takes the page off the hot list and clears PAGE_HOT (it stays dirty).
void keltoPageHotRemove(KeltoPage *pPage);
// Reorders the dirty list / the hot list by ascending page number.
void keltoPageCacheSortDirty(Pager *pPager);
void keltoPageCacheSortHot(Pager *pPager);

#endif
