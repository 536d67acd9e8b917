// The page cache: finding, creating, linking and dropping cached pages, and keeping the dirty
// and hot lists in order.
#include "pager/page_cache.h"

#include "pager/pager_internal.h"
#include "base/intrusive_list.h"

namespace {

// Keeps each linked page in two places at once: a hash chain for lookup by number and the pAll
// list for walking everything. A miss goes through find, new, the caller's load of the bytes, then
// link, so a page whose load failed was never visible to a lookup. Changed pages also join the
// dirty list, and some of them the hot list, both threaded through the pages themselves. A page
// therefore has to leave every list before its memory is freed, which drop does one page at a time
// and discard does by resetting all the heads.
constexpr uint32_t kInitialBuckets = 128;
// Doubling, at any size, once there are as many pages as buckets: a bucket (one pointer) is
// small next to a page, and the dense page numbers of a database then sit one to a chain.
constexpr OvChainGrowth kGrowth = {1, kInitialBuckets};

// Keeps the low 32 bits only, so pages 5 and 4294967301 hash alike; the lookup compares the full
// number to tell them apart.
uint32_t HashOf(kelto_uint64 iPage) {
    return uint32_t(iPage);
}

KeltoPageCache &CacheOf(KeltoPage *pPage) {
    return pPage->pPager->sCache;
}

// Clearing pUserData means a second call for the same page does not invoke the callback again.
void CallUnpin(Pager *pPager, KeltoPage *pPage) {
    if (pPager->xPageUnpin && pPage->sPage.pUserData)
        pPager->xPageUnpin(pPage->sPage.pUserData);
    pPage->sPage.pUserData = nullptr;
}

// Merges two lists sorted by page number, linked through Next.
template <KeltoPage *KeltoPage::*Next> KeltoPage *Merge(KeltoPage *pA, KeltoPage *pB) {
    // A stack dummy head spares the special case of an empty result; only its Next link is used.
    KeltoPage sHead = {};
    KeltoPage *pTail = &sHead;
    while (pA && pB) {
        if (pA->sPage.iPage < pB->sPage.iPage) {
            pTail->*Next = pA;
            pTail = pA;
            pA = pA->*Next;
        } else {
            pTail->*Next = pB;
            pTail = pB;
            pB = pB->*Next;
        }
    }
    pTail->*Next = pA ? pA : pB;
    return sHead.*Next;
}

// Sorts a list linked through Next by ascending page number (bottom-up merge sort: slot i holds
// a sorted run of 2^i pages), then rebuilds the Prev links. Returns the new head; *ppTail
// receives the new tail.
template <KeltoPage *KeltoPage::*Next, KeltoPage *KeltoPage::*Prev>
KeltoPage *SortList(KeltoPage *pList, KeltoPage **ppTail) {
    constexpr int kSlots = 64;
    KeltoPage *aSlot[kSlots] = {};
    while (pList) {
        KeltoPage *pRun = pList;
        pList = pList->*Next;
        // Cut off only after pList has moved on, so the page becomes a run of one.
        pRun->*Next = nullptr;
        int i = 0;
        // Works like a binary counter. For pages 5, 3, 9, 1: 5 waits in slot 0, 3 merges with it
        // into slot 1 as 3-5, 9 waits in slot 0, and 1 merges with 9 and then with 3-5 into slot 2
        // as 1-3-5-9.
        for (; i < kSlots - 1 && aSlot[i]; i++) {
            pRun = Merge<Next>(aSlot[i], pRun);
            aSlot[i] = nullptr;
        }
        // The slot is empty here, and the merge just stores the run, unless the carry reached the
        // last slot.
        aSlot[i] = Merge<Next>(aSlot[i], pRun);
    }
    KeltoPage *pSorted = nullptr;
    for (KeltoPage *pRun : aSlot)
        pSorted = Merge<Next>(pRun, pSorted);
    // Merging maintained Next alone, so the old Prev links are stale until this pass. An empty
    // list leaves both head and tail null.
    KeltoPage *pBefore = nullptr;
    for (KeltoPage *p = pSorted; p; p = p->*Next) {
        p->*Prev = pBefore;
        pBefore = p;
    }
    *ppTail = pBefore;
    return pSorted;
}

} // namespace

int keltoPageCacheInit(Pager *pPager) {
    return pPager->sCache.sHash.Allocate(pPager->pAllocator, kInitialBuckets);
}

// Takes no reference: a caller that keeps the page raises nRef itself.
KeltoPage *keltoPageCacheFind(const Pager *pPager, kelto_uint64 iPage) {
    const KeltoPageCache &c = pPager->sCache;
    if (c.nPage == 0)
        return nullptr;
    return KeltoPageChains::Find(c.sHash, HashOf(iPage),
                                 [iPage](const KeltoPage *p) { return p->sPage.iPage == iPage; });
}

// Header and page bytes share one zeroed allocation, so one free releases both and a short load
// leaves zeros behind. The page starts with the caller's reference and is in no list yet.
KeltoPage *keltoPageCacheNew(Pager *pPager, kelto_uint64 iPage) {
    const uint32_t nPageSize = pPager->iPageSize > 0 ? uint32_t(pPager->iPageSize) : 0;
    const uint32_t nByte = uint32_t(sizeof(KeltoPage)) + nPageSize;
    auto *pPage = static_cast<KeltoPage *>(OvMemBackendPoolAlloc(pPager->pAllocator, nByte));
    if (pPage == nullptr)
        return nullptr;
    memset(pPage, 0, nByte);
    pPage->sPage.zData = reinterpret_cast<unsigned char *>(pPage + 1);
    pPage->sPage.iPage = iPage;
    pPage->pPager = pPager;
    pPage->nRef = 1;
    return pPage;
}

// Only for a page that was never linked: nothing is unlinked and no unpin callback runs.
void keltoPageCacheFreeNew(Pager *pPager, KeltoPage *pPage) {
    OvMemBackendPoolFree(pPager->pAllocator, pPage);
}

// The number must not be cached already, as no duplicate check is made here.
void keltoPageCacheLink(Pager *pPager, KeltoPage *pPage) {
    KeltoPageCache &c = pPager->sCache;
    KeltoPageChains chains(c.sHash);
    chains.PushFront(pPage, HashOf(pPage->sPage.iPage));
    // Has to come before the growth, which refills the buckets by walking pAll and would otherwise
    // lose the new page.
    OvListPushFront(pPage, &c.pAll);
    c.nPage++;
    // A failed growth keeps the old array: chains just get longer.
    (void)chains.Grow(pPager->pAllocator, kGrowth, c.nPage, [&c](auto relink) {
        for (KeltoPage *p = c.pAll; p; p = p->pNext)
            relink(p, HashOf(p->sPage.iPage));
    });
}

// Does not look at nRef; the caller makes sure nobody still uses the page.
void keltoPageCacheDrop(KeltoPage *pPage) {
    Pager *pPager = pPage->pPager;
    KeltoPageCache &c = pPager->sCache;
    // Takes the page off the hot and dirty lists while its links are still valid.
    keltoPageMakeClean(pPage);
    KeltoPageChains(c.sHash).Unlink(pPage, HashOf(pPage->sPage.iPage));
    OvListUnlink(pPage, &c.pAll);
    c.nPage--;
    if (pPager->pHeaderPage == pPage)
        pPager->pHeaderPage = nullptr;
    CallUnpin(pPager, pPage);
    OvMemBackendPoolFree(pPager->pAllocator, pPage);
}

// Frees every page whatever its reference count or unsaved changes, so no page pointer survives
// this call.
void keltoPageCacheDiscard(Pager *pPager) {
    KeltoPageCache &c = pPager->sCache;
    KeltoPage *pPage = c.pAll;
    while (pPage) {
        // Read before the free, since the link lives inside the page.
        KeltoPage *pNext = pPage->pNext;
        pPage->iFlags = 0;
        CallUnpin(pPager, pPage);
        OvMemBackendPoolFree(pPager->pAllocator, pPage);
        pPage = pNext;
    }
    c.pAll = nullptr;
    c.nPage = 0;
    c.pFirstDirty = c.pLastDirty = nullptr;
    c.pHotHead = c.pHotTail = nullptr;
    c.nHot = 0;
    c.sHash.Clear();
    pPager->pHeaderPage = nullptr;
}

void keltoPageMakeDirty(KeltoPage *pPage) {
    // A page joins the dirty list once; a second insertion would corrupt its links.
    if (pPage->iFlags & PAGE_DIRTY)
        return;
    KeltoPageCache &c = CacheOf(pPage);
    pPage->iFlags |= PAGE_DIRTY;
    // Appending keeps the list in the order pages were first changed, until a sort reorders it.
    OvListPushBack<KeltoPage, &KeltoPage::pNewer, &KeltoPage::pOlder>(pPage, &c.pFirstDirty,
                                                                      &c.pLastDirty);
}

void keltoPageMakeClean(KeltoPage *pPage) {
    if (pPage->iFlags & PAGE_HOT)
        keltoPageHotRemove(pPage);
    if (pPage->iFlags & PAGE_DIRTY) {
        KeltoPageCache &c = CacheOf(pPage);
        OvListUnlink<KeltoPage, &KeltoPage::pNewer, &KeltoPage::pOlder>(pPage, &c.pFirstDirty,
                                                                        &c.pLastDirty);
    }
    // PAGE_DONT_MAKE_HOT is left set, while the don't-write hint ends with the dirty state.
    pPage->iFlags &= ~(PAGE_DIRTY | PAGE_DONT_WRITE | PAGE_HOT);
}

// The page must not be hot already; the release path tests PAGE_HOT before calling.
void keltoPageHotPush(KeltoPage *pPage) {
    KeltoPageCache &c = CacheOf(pPage);
    OvListPushFront<KeltoPage, &KeltoPage::pNextHot, &KeltoPage::pPrevHot>(pPage, &c.pHotHead,
                                                                           &c.pHotTail);
    c.nHot++;
    pPage->iFlags |= PAGE_HOT;
}

void keltoPageHotRemove(KeltoPage *pPage) {
    KeltoPageCache &c = CacheOf(pPage);
    OvListUnlink<KeltoPage, &KeltoPage::pNextHot, &KeltoPage::pPrevHot>(pPage, &c.pHotHead,
                                                                        &c.pHotTail);
    pPage->iFlags &= ~PAGE_HOT;
}

// Puts neighbouring page numbers next to each other. Pages dirtied later are appended at the end,
// so the order holds only until then.
void keltoPageCacheSortDirty(Pager *pPager) {
    KeltoPageCache &c = pPager->sCache;
    c.pFirstDirty = SortList<&KeltoPage::pNewer, &KeltoPage::pOlder>(c.pFirstDirty, &c.pLastDirty);
}

void keltoPageCacheSortHot(Pager *pPager) {
    KeltoPageCache &c = pPager->sCache;
    c.pHotHead = SortList<&KeltoPage::pNextHot, &KeltoPage::pPrevHot>(c.pHotHead, &c.pHotTail);
}
