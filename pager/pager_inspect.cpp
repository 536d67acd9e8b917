// The snapshot of an open pager that tools and tests read (see pager_inspect.h).
#include "pager/pager_inspect.h"

#include "pager/pager_internal.h"

namespace {

KeltoPagerPhase PhaseOf(PagerState eState) {
    switch (eState) {
    case PAGER_OPEN: return KeltoPagerPhase::Open;
    case PAGER_READER: return KeltoPagerPhase::Reader;
    case PAGER_WRITER_LOCKED: return KeltoPagerPhase::WriterLocked;
    case PAGER_WRITER_JOURNAL: return KeltoPagerPhase::WriterJournal;
    case PAGER_MEMORY: break;
    }
    return KeltoPagerPhase::Memory;
}

} // namespace

KeltoPagerInfo keltoPagerInspect(const Pager *pPager) {
    KeltoPagerInfo sInfo = {};
    sInfo.ePhase = PhaseOf(pPager->eState);
    sInfo.eLock = pPager->eLock;
    sInfo.bMem = pPager->bMem;
    sInfo.iOpenFlags = pPager->iOpenFlags;
    sInfo.iPageSize = pPager->iPageSize;
    sInfo.nCacheMax = pPager->nCacheMax;
    sInfo.zFilename = pPager->bMem ? nullptr : pPager->zFilename;
    sInfo.zJournal = pPager->bMem ? nullptr : pPager->zJournal;
    sInfo.pFd = pPager->pFd;
    sInfo.sEngineName = pPager->zKvName ? pPager->sKv : OvString{nullptr, 0};
    sInfo.pIo = pPager->pIo;
    sInfo.eJournalMode = keltoPagerJournalMode(pPager);
    return sInfo;
}
