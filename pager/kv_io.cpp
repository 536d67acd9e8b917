// The page services the pager hands to every engine instance (kelto_kv_io): getting, creating
// and releasing cached pages, page hints, and the pager-wide services.
#include "pager/pager_internal.h"

namespace {

Pager *PagerOf(void *pHandle) {
    return static_cast<Pager *>(pHandle);
}

// Fills a new page's bytes: zeros for an in-memory database, a page at or beyond the database
// size and the lock page; otherwise what the file holds (a page that runs past the known end
// of the file keeps zeros for the missing part).
int LoadContent(Pager *pPager, KeltoPage *pPage) {
    const kelto_uint64 iPage = pPage->sPage.iPage;
    if (pPager->bMem || iPage >= pPager->nDbSize || keltoPagerIsLockPage(pPager, iPage) ||
        !keltoPagerPageAddressable(pPager, iPage))
        return KELTO_OK;
    // In WAL mode the log's newest version within the snapshot comes first.
    if (pPager->pWal) {
        if (const uint32_t iFrame = keltoWalIndexFind(&pPager->pWal->sIndex, iPage); iFrame != 0)
            return keltoWalReadFrame(pPager, iFrame, pPage->sPage.zData);
    }
    const kelto_int64 iOfst = kelto_int64(iPage) * pPager->iPageSize;
    if (iOfst >= pPager->iFileEnd)
        return KELTO_OK;
    kelto_int64 nAmt = pPager->iFileEnd - iOfst;
    if (nAmt > pPager->iPageSize)
        nAmt = pPager->iPageSize;
    kelto_file *pFd = pPager->pFd;
    return pFd->pMethods->xRead(pFd, pPage->sPage.zData, nAmt, iOfst);
}

// The common path of get, lookup and new page, once the number is known.
int FetchPage(Pager *pPager, kelto_uint64 iPage, bool bLookupOnly, kelto_page **ppPage) {
    KeltoPage *pPage = keltoPageCacheFind(pPager, iPage);
    if (bLookupOnly) {
        *ppPage = pPage ? &pPage->sPage : nullptr;
        return pPage ? KELTO_OK : KELTO_NOTFOUND;
    }
    if (pPage) {
        pPage->nRef++;
        *ppPage = &pPage->sPage;
        return KELTO_OK;
    }
    pPage = keltoPageCacheNew(pPager, iPage);
    if (pPage == nullptr) {
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    const int rc = LoadContent(pPager, pPage);
    if (rc != KELTO_OK) {
        keltoPageCacheFreeNew(pPager, pPage);
        return rc;
    }
    keltoPageCacheLink(pPager, pPage);
    *ppPage = &pPage->sPage;
    return KELTO_OK;
}

// Get, lookup and new page: no page until found, the shared lock, then the page whose number
// xNumber gives (asked under the lock, which may have read the database size).
template <typename Number>
int LockedFetch(void *pHandle, bool bLookupOnly, kelto_page **ppPage, Number xNumber) {
    Pager *pPager = PagerOf(pHandle);
    *ppPage = nullptr;
    const int rc = pager_shared_lock(pPager);
    if (rc != KELTO_OK)
        return rc;
    // The lock was taken again in the middle of an engine operation (after a wait for the write
    // lock) and another handle had committed: what the operation read so far is out of date.
    if (pPager->bViewStale) {
        keltoPagerError(pPager, KELTO_PAGER_VIEW_CHANGED_MESSAGE);
        return KELTO_BUSY;
    }
    return FetchPage(pPager, xNumber(pPager), bLookupOnly, ppPage);
}

int keltoKvIoPageSize(void *pHandle) {
    return PagerOf(pHandle)->iPageSize;
}

int keltoKvIoReadOnly(void *) {
    return 0; // databases are always opened for reading and writing
}

unsigned char *keltoKvIoTempPage(void *pHandle) {
    return PagerOf(pHandle)->zTmpPage;
}

void keltoKvIoPageUnpin(void *pHandle, void (*xUnpin)(void *)) {
    PagerOf(pHandle)->xPageUnpin = xUnpin;
}

void keltoKvIoPageReload(void *pHandle, void (*xReload)(void *)) {
    PagerOf(pHandle)->xPageReload = xReload;
}

} // namespace

int keltoKvIoPageGet(void *pHandle, kelto_uint64 iPage, kelto_page **ppPage) {
    return LockedFetch(pHandle, false, ppPage, [iPage](Pager *) { return iPage; });
}

int keltoKvIoPageLookup(void *pHandle, kelto_uint64 iPage, kelto_page **ppPage) {
    return LockedFetch(pHandle, true, ppPage, [iPage](Pager *) { return iPage; });
}

int keltoKvIoNewPage(void *pHandle, kelto_page **ppPage) {
    return LockedFetch(pHandle, false, ppPage, [](Pager *pPager) {
        // Page 0 is the header page; the lock page is skipped and stays a hole in the file.
        kelto_uint64 iPage = pPager->nDbSize ? pPager->nDbSize : 1;
        while (keltoPagerIsLockPage(pPager, iPage))
            iPage++;
        return iPage;
    });
}

int keltoKvIoPageDontWrite(kelto_page *pPg) {
    if (pPg && pPg->iPage != 0)
        keltoPageOf(pPg)->iFlags |= PAGE_DONT_WRITE;
    return KELTO_OK;
}

int keltoKvIoPageDontJournal(kelto_page *pPg) {
    if (pPg == nullptr)
        return KELTO_OK;
    Pager *pPager = keltoPageOf(pPg)->pPager;
    // A failed addition only means that the page will be journaled after all.
    if (pPager->pVec && !pPager->bMem && !keltoBitvecTest(pPager->pVec, pPg->iPage))
        (void)keltoBitvecSet(pPager->pVec, pPg->iPage);
    return KELTO_OK;
}

int keltoKvIoPageDontMakeHot(kelto_page *pPg) {
    if (pPg)
        keltoPageOf(pPg)->iFlags |= PAGE_DONT_MAKE_HOT;
    return KELTO_OK;
}

int keltoKvIopage_ref(kelto_page *pPg) {
    if (pPg)
        keltoPageOf(pPg)->nRef++;
    return KELTO_OK;
}

int keltoKvIoPageUnRef(kelto_page *pPg) {
    if (pPg == nullptr)
        return KELTO_OK;
    KeltoPage *pPage = keltoPageOf(pPg);
    // A release without a reference to give back is ignored rather than freeing a page twice.
    if (pPage->nRef <= 0)
        return KELTO_OK;
    if (--pPage->nRef > 0)
        return KELTO_OK;
    if (pPage->iFlags & PAGE_DIRTY) {
        // Dirty pages stay cached until the transaction ends or the hot pages are written.
        if (!(pPage->iFlags & (PAGE_DONT_MAKE_HOT | PAGE_HOT)))
            keltoPageHotPush(pPage);
        return KELTO_OK;
    }
    keltoPageCacheDrop(pPage);
    return KELTO_OK;
}

int keltoKvIoErr(void *pPager, const char *zMsg) {
    keltoPagerError(PagerOf(pPager), zMsg);
    return KELTO_OK;
}

void keltoKvIoInit(kelto_kv_io *pIo, Pager *pPager, const kelto_kv_methods *pMethods) {
    memset(pIo, 0, sizeof(*pIo));
    pIo->pHandle = pPager;
    pIo->pMethods = pMethods;
    pIo->xPageGet = keltoKvIoPageGet;
    pIo->xPageLookup = keltoKvIoPageLookup;
    pIo->xNewPage = keltoKvIoNewPage;
    pIo->xPageWrite = keltoKvIopageWrite;
    pIo->xPageDontWrite = keltoKvIoPageDontWrite;
    pIo->xPageDontJournal = keltoKvIoPageDontJournal;
    pIo->xPageDontMakeHot = keltoKvIoPageDontMakeHot;
    pIo->xPageRef = keltoKvIopage_ref;
    pIo->xPageUnref = keltoKvIoPageUnRef;
    pIo->xPageSize = keltoKvIoPageSize;
    pIo->xReadOnly = keltoKvIoReadOnly;
    pIo->xTempPage = keltoKvIoTempPage;
    pIo->xPageUnpin = keltoKvIoPageUnpin;
    pIo->xPageReload = keltoKvIoPageReload;
    pIo->xErr = keltoKvIoErr;
    pIo->pMemParent = pPager->pEngineParent;
}
