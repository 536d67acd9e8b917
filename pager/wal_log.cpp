// The write-ahead log's file format at work: the header of a generation, the frame checksums,
// the scan that brings a handle's index up to the last intact commit (the recovery of a log left
// by a crash is the same scan from frame 1), the append of a commit's frames and the read of a
// logged page image, and the spill of a large write transaction's pages ahead of its commit.
#include "pager/pager_internal.h"

#include "base/assert.h"
#include "base/bytes.h"

#include <string.h>

namespace {

// Frames put together for one write of the log reach at most this size.
constexpr uint32_t kBatchBytes = 256 * 1024;

// The running checksum over z (nByte bytes; a last partial word counts zero-padded): two sums
// of the big-endian words, the second summing the first.
void Checksum(const unsigned char *z, uint32_t nByte, uint32_t *aSum) {
    uint32_t s1 = aSum[0], s2 = aSum[1];
    uint32_t i = 0;
    for (; i + 4 <= nByte; i += 4) {
        const uint32_t w = (uint32_t(z[i]) << 24) | (uint32_t(z[i + 1]) << 16) |
                           (uint32_t(z[i + 2]) << 8) | uint32_t(z[i + 3]);
        s1 += w + s2;
        s2 += s1;
    }
    if (i < nByte) {
        uint32_t w = 0;
        for (uint32_t k = 0; i + k < nByte; k++)
            w |= uint32_t(z[i + k]) << (24 - 8 * k);
        s1 += w + s2;
        s2 += s1;
    }
    aSum[0] = s1;
    aSum[1] = s2;
}

// The checksum of a header's first 20 bytes.
uint32_t HeaderSum(const unsigned char *aHdr) {
    uint32_t aSum[2] = {0, 0};
    Checksum(aHdr, 20, aSum);
    return aSum[0] ^ aSum[1];
}

// A frame's checksum, chained from aSum (the sums after the frame before it): the frame's first
// 24 bytes and its page.
void FrameSum(const unsigned char *zFrame, int iPageSize, uint32_t *aSum) {
    Checksum(zFrame, 24, aSum);
    Checksum(zFrame + KELTO_WAL_FRAME_HEADER, uint32_t(iPageSize), aSum);
}

// Whether the first 24 bytes of the log are a header of this page size; its salt and seed.
bool HeaderOk(const unsigned char *aHdr, int iPageSize, uint32_t *piSalt, uint32_t *piSeed) {
    uint32_t iMagic = 0, iVersion = 0, iPage = 0, iSum = 0;
    OvBigEndianUnpack32(aHdr, &iMagic);
    OvBigEndianUnpack32(aHdr + 4, &iVersion);
    OvBigEndianUnpack32(aHdr + 8, &iPage);
    OvBigEndianUnpack32(aHdr + 12, piSalt);
    OvBigEndianUnpack32(aHdr + 16, piSeed);
    OvBigEndianUnpack32(aHdr + 20, &iSum);
    return iMagic == KELTO_WAL_MAGIC && iVersion == KELTO_WAL_VERSION &&
           iPage == uint32_t(iPageSize) && *piSalt != 0 && iSum == HeaderSum(aHdr);
}

// Forgets every frame: the index empty, the checksums started for the generation.
void StartGeneration(KeltoWal *pWal, uint32_t iSalt, uint32_t iSeed) {
    keltoWalIndexClear(&pWal->sIndex);
    pWal->iSalt = iSalt;
    pWal->iSeed = iSeed;
    pWal->aCksum[0] = iSeed;
    pWal->aCksum[1] = iSalt;
    pWal->nDbPages = 0;
}

// Reads the frame at iFrame into zFrame and checks it against the salt and the checksums
// chained so far (aSum is advanced past it when it is intact). *pbOk false for a frame that
// does not count.
int ReadFrame(Pager *pPager, uint32_t iFrame, uint32_t *aSum, bool *pbOk) {
    KeltoWal *pWal = pPager->pWal;
    const int P = pPager->iPageSize;
    kelto_file *pLog = pWal->pLog;
    *pbOk = false;
    const int rc = pLog->pMethods->xRead(pLog, pWal->zFrame, KELTO_WAL_FRAME_HEADER + P,
                                         keltoWalFrameOffset(P, iFrame));
    if (rc != KELTO_OK)
        return rc;
    const unsigned char *z = pWal->zFrame;
    uint32_t iSalt = 0, aStored[2] = {0, 0};
    OvBigEndianUnpack32(z + 16, &iSalt);
    OvBigEndianUnpack32(z + 24, &aStored[0]);
    OvBigEndianUnpack32(z + 28, &aStored[1]);
    if (iSalt != pWal->iSalt)
        return KELTO_OK;
    uint32_t aRun[2] = {aSum[0], aSum[1]};
    FrameSum(z, P, aRun);
    if (aRun[0] != aStored[0] || aRun[1] != aStored[1])
        return KELTO_OK;
    aSum[0] = aRun[0];
    aSum[1] = aRun[1];
    *pbOk = true;
    return KELTO_OK;
}

// Scans the frames after the last known commit up to the last intact commit frame. With bPeek
// the index stays as it is and only *pbChanged (a commit found) is told.
int ScanFrames(Pager *pPager, kelto_int64 iLogSize, bool bPeek, bool *pbChanged) {
    KeltoWal *pWal = pPager->pWal;
    KeltoWalIndex *pIndex = &pWal->sIndex;
    const int P = pPager->iPageSize;
    uint32_t aRun[2] = {pWal->aCksum[0], pWal->aCksum[1]};
    uint32_t iFrame = pIndex->nCommitted;
    // A handle whose write transaction spilled frames never scans: the scan would forget them.
    KELTO_ASSERT(pIndex->nFrame == pIndex->nCommitted && pIndex->nPendUsed == 0);
    while (keltoWalFrameOffset(P, iFrame + 2) <= iLogSize) {
        bool bOk = false;
        int rc = ReadFrame(pPager, iFrame + 1, aRun, &bOk);
        if (rc != KELTO_OK || !bOk) {
            keltoWalIndexDropPending(pIndex);
            return rc;
        }
        iFrame++;
        uint64_t iPage = 0, nCommitPages = 0;
        OvBigEndianUnpack64(pWal->zFrame, &iPage);
        OvBigEndianUnpack64(pWal->zFrame + 8, &nCommitPages);
        if (bPeek) {
            if (nCommitPages != 0) {
                *pbChanged = true;
                return KELTO_OK;
            }
            continue;
        }
        rc = keltoWalIndexAppend(pPager->pAllocator, pIndex, iPage);
        if (rc == KELTO_OK && nCommitPages != 0)
            rc = keltoWalIndexCommit(pPager->pAllocator, pIndex);
        if (rc != KELTO_OK) {
            // An index that misses a committed frame would read old pages: it starts afresh at
            // the next lock, and nothing read under it is trusted meanwhile.
            StartGeneration(pWal, pWal->iSalt, pWal->iSeed);
            *pbChanged = true;
            pPager->bViewStale = true;
            keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
            return rc;
        }
        if (nCommitPages != 0) {
            pWal->aCksum[0] = aRun[0];
            pWal->aCksum[1] = aRun[1];
            pWal->nDbPages = nCommitPages;
            *pbChanged = true;
        }
    }
    keltoWalIndexDropPending(pIndex);
    return KELTO_OK;
}

// Reads the log's header: *piSalt 0 when there is no valid one.
int ReadHeader(Pager *pPager, kelto_int64 *piSize, uint32_t *piSalt, uint32_t *piSeed) {
    kelto_file *pLog = pPager->pWal->pLog;
    *piSalt = 0;
    *piSeed = 0;
    int rc = pLog->pMethods->xFileSize(pLog, piSize);
    if (rc != KELTO_OK || *piSize < KELTO_WAL_HEADER_BYTES)
        return rc;
    unsigned char aHdr[KELTO_WAL_HEADER_BYTES];
    rc = pLog->pMethods->xRead(pLog, aHdr, sizeof(aHdr), 0);
    if (rc != KELTO_OK)
        return rc;
    if (!HeaderOk(aHdr, pPager->iPageSize, piSalt, piSeed)) {
        *piSalt = 0;
        *piSeed = 0;
    }
    return KELTO_OK;
}

// The buffer that frames go to the log from, made at the first append.
int BatchBuffer(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    if (pWal->zBatch != nullptr)
        return KELTO_OK;
    const uint32_t nFrameBytes = uint32_t(KELTO_WAL_FRAME_HEADER + pPager->iPageSize);
    const uint32_t nBatch =
        kBatchBytes / nFrameBytes > 0 ? kBatchBytes / nFrameBytes * nFrameBytes : nFrameBytes;
    pWal->zBatch = static_cast<unsigned char *>(OvMemBackendAlloc(pPager->pAllocator, nBatch));
    if (pWal->zBatch == nullptr)
        return KELTO_NOMEM;
    pWal->nBatch = nBatch;
    return KELTO_OK;
}

// Composes the frame of pPage at z (nCommitPages on a commit frame, else 0), chaining aRun.
void PackFrame(Pager *pPager, const KeltoPage *pPage, kelto_uint64 nCommitPages, unsigned char *z,
               uint32_t *aRun) {
    const int P = pPager->iPageSize;
    OvBigEndianPack64(z, pPage->sPage.iPage);
    OvBigEndianPack64(z + 8, nCommitPages);
    OvBigEndianPack32(z + 16, pPager->pWal->iSalt);
    OvBigEndianPack32(z + 20, 0);
    memcpy(z + KELTO_WAL_FRAME_HEADER, pPage->sPage.zData, size_t(P));
    FrameSum(z, P, aRun);
    OvBigEndianPack32(z + 24, aRun[0]);
    OvBigEndianPack32(z + 28, aRun[1]);
}

// Writes the frames of the sorted dirty list (pages never to be written left out), the last
// one with the commit mark, from frame pIndex->nFrame + 1 on; *piFirstOfst receives where they
// start. The index records them as pending.
int AppendFrames(Pager *pPager, KeltoPage *pLast, uint32_t *aRun, kelto_int64 *piFirstOfst) {
    KeltoWal *pWal = pPager->pWal;
    const int P = pPager->iPageSize;
    const uint32_t nFrameBytes = uint32_t(KELTO_WAL_FRAME_HEADER + P);
    if (const int rc = BatchBuffer(pPager); rc != KELTO_OK)
        return rc;
    kelto_file *pLog = pWal->pLog;
    *piFirstOfst = keltoWalFrameOffset(P, pWal->sIndex.nFrame + 1);
    kelto_int64 iBatchOfst = *piFirstOfst;
    uint32_t nInBatch = 0;
    for (KeltoPage *pPage = pPager->sCache.pFirstDirty; pPage; pPage = pPage->pNewer) {
        if ((pPage->iFlags & PAGE_DONT_WRITE) && pPage != pLast)
            continue;
        PackFrame(pPager, pPage, pPage == pLast ? pPager->nDbSize : 0, pWal->zBatch + nInBatch,
                  aRun);
        nInBatch += nFrameBytes;
        int rc = keltoWalIndexAppend(pPager->pAllocator, &pWal->sIndex, pPage->sPage.iPage);
        if (rc == KELTO_OK && (nInBatch + nFrameBytes > pWal->nBatch || pPage == pLast)) {
            rc = pLog->pMethods->xWrite(pLog, pWal->zBatch, nInBatch, iBatchOfst);
            iBatchOfst += nInBatch;
            nInBatch = 0;
        }
        if (rc != KELTO_OK)
            return rc;
        if (pPage == pLast)
            break;
    }
    return KELTO_OK;
}

// Whether a hot page stays in the cache at a spill: an engine holds it (or is about to change
// it) and may go on changing it, so it is logged at the commit or at a later spill.
bool StaysAtSpill(const KeltoPage *pPage, const KeltoPage *pTarget) {
    return pPage->nRef > 0 || pPage == pTarget;
}

// The last dirty page that goes to the log (it carries the commit mark); null when none does.
KeltoPage *LastWritten(Pager *pPager) {
    KeltoPage *pLast = nullptr;
    for (KeltoPage *p = pPager->sCache.pFirstDirty; p; p = p->pNewer)
        if (!(p->iFlags & PAGE_DONT_WRITE))
            pLast = p;
    return pLast;
}

// Every committed page made clean: dropped from the cache unless an engine still holds it.
void CleanCommitted(Pager *pPager) {
    KeltoPageCache &c = pPager->sCache;
    while (KeltoPage *pPage = c.pFirstDirty) {
        if (pPage->nRef > 0)
            keltoPageMakeClean(pPage);
        else
            keltoPageCacheDrop(pPage);
    }
    c.pHotHead = c.pHotTail = nullptr;
    c.nHot = 0;
}

} // namespace

kelto_int64 keltoWalFrameOffset(int iPageSize, uint32_t iFrame) {
    return KELTO_WAL_OFS_FRAMES +
           kelto_int64(iFrame - 1) * kelto_int64(KELTO_WAL_FRAME_HEADER + iPageSize);
}

int keltoWalRefresh(Pager *pPager, bool *pbChanged) {
    kelto_int64 iSize = 0;
    uint32_t iSalt = 0, iSeed = 0;
    const int rc = ReadHeader(pPager, &iSize, &iSalt, &iSeed);
    if (rc != KELTO_OK) {
        *pbChanged = false;
        keltoPagerError(pPager, "IO error while reading the write-ahead log");
        return rc;
    }
    return keltoWalRefreshFrom(pPager, iSize, iSalt, iSeed, pbChanged);
}

uint32_t keltoWalHeaderSalt(const unsigned char *aHdr, int iPageSize, uint32_t *piSeed) {
    uint32_t iSalt = 0;
    *piSeed = 0;
    return HeaderOk(aHdr, iPageSize, &iSalt, piSeed) ? iSalt : 0;
}

int keltoWalRefreshFrom(Pager *pPager, kelto_int64 iSize, uint32_t iSalt, uint32_t iSeed,
                        bool *pbChanged) {
    KeltoWal *pWal = pPager->pWal;
    *pbChanged = false;
    if (iSalt == 0)
        iSeed = 0;
    if (iSalt != pWal->iSalt || iSeed != pWal->iSeed) {
        if (pWal->sIndex.nCommitted > 0 || pWal->nDbPages != 0)
            *pbChanged = true;
        StartGeneration(pWal, iSalt, iSeed);
    }
    if (iSalt == 0)
        return KELTO_OK;
    const int rc = ScanFrames(pPager, iSize, false, pbChanged);
    if (rc != KELTO_OK)
        keltoPagerError(pPager, "IO error while reading the write-ahead log");
    return rc;
}

int keltoWalPeek(Pager *pPager, bool *pbChanged) {
    KeltoWal *pWal = pPager->pWal;
    *pbChanged = false;
    kelto_int64 iSize = 0;
    uint32_t iSalt = 0, iSeed = 0;
    int rc = ReadHeader(pPager, &iSize, &iSalt, &iSeed);
    if (rc == KELTO_OK && (iSalt != pWal->iSalt || iSeed != pWal->iSeed)) {
        // A new generation: it counts as a change when this handle knew frames of the old one
        // or the new one has a commit (the scan below tells).
        if (pWal->sIndex.nCommitted > 0 || pWal->nDbPages != 0) {
            *pbChanged = true;
            return KELTO_OK;
        }
        if (iSalt == 0)
            return KELTO_OK;
        // Nothing known yet: any commit of the new generation is new.
        *pbChanged = iSize >= keltoWalFrameOffset(pPager->iPageSize, 2);
        return KELTO_OK;
    }
    if (rc == KELTO_OK && iSalt != 0)
        rc = ScanFrames(pPager, iSize, true, pbChanged);
    if (rc != KELTO_OK)
        keltoPagerError(pPager, "IO error while reading the write-ahead log");
    return rc;
}

int keltoWalWriteHeader(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    // The next generation's salt follows the last; a log made afresh draws one.
    uint32_t iSalt = pWal->iSalt != 0 ? pWal->iSalt + 1 : (pPager->iCksumInit | 1u);
    if (iSalt == 0)
        iSalt = 1;
    const uint32_t iSeed = pPager->iCksumInit * 0x9E3779B9u + iSalt;
    pPager->iCksumInit += 0x6C8E9CF5u;
    unsigned char aHdr[KELTO_WAL_HEADER_BYTES];
    OvBigEndianPack32(aHdr, KELTO_WAL_MAGIC);
    OvBigEndianPack32(aHdr + 4, KELTO_WAL_VERSION);
    OvBigEndianPack32(aHdr + 8, uint32_t(pPager->iPageSize));
    OvBigEndianPack32(aHdr + 12, iSalt);
    OvBigEndianPack32(aHdr + 16, iSeed);
    OvBigEndianPack32(aHdr + 20, HeaderSum(aHdr));
    kelto_file *pLog = pWal->pLog;
    const int rc = pLog->pMethods->xWrite(pLog, aHdr, sizeof(aHdr), 0);
    if (rc != KELTO_OK) {
        keltoPagerError(pPager, "IO error while writing the write-ahead log header");
        return rc;
    }
    StartGeneration(pWal, iSalt, iSeed);
    return KELTO_OK;
}

int keltoWalCommit(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    // One writer at a time appends: the reserved lock keeps the others (and checkpoints) out.
    KELTO_ASSERT(pPager->eLock >= PAGER_LOCK_RESERVED && pPager->eState == PAGER_WRITER_JOURNAL);
    // Frames the transaction spilled stay where they are: the commit's frames follow them.
    const uint32_t nSpilled = pWal->sIndex.nFrame;
    const bool bSpilled = nSpilled > pWal->sIndex.nCommitted;
    KELTO_ASSERT(bSpilled || pWal->sIndex.nPendUsed == 0);
    int rc = KELTO_OK;
    if (pWal->iSalt == 0) {
        rc = keltoWalWriteHeader(pPager);
    } else {
        rc = keltoWalRestartIfDone(pPager); // nothing while frames are spilled
    }
    if (rc != KELTO_OK)
        return rc;
    keltoPageCacheSortDirty(pPager);
    KeltoPage *pLast = LastWritten(pPager);
    kelto_page *pHeader = nullptr;
    if (pLast == nullptr) {
        // No page to log, yet the commit needs its mark (the size may have changed): the header
        // page carries it.
        rc = keltoKvIoPageGet(pPager, 0, &pHeader);
        if (rc != KELTO_OK)
            return rc;
        pLast = keltoPageOf(pHeader);
        keltoPageMakeDirty(pLast);
        keltoPageCacheSortDirty(pPager);
    }
    const uint32_t *aFrom = bSpilled ? pWal->aPendCksum : pWal->aCksum;
    uint32_t aRun[2] = {aFrom[0], aFrom[1]};
    kelto_int64 iFirstOfst = 0;
    rc = AppendFrames(pPager, pLast, aRun, &iFirstOfst);
    kelto_file *pLog = pWal->pLog;
    if (rc == KELTO_OK) {
        rc = pLog->pMethods->xSync(pLog);
        if (rc != KELTO_OK) {
            // The commit frame may be in the log for readers to find although it is not known to
            // be on disk: its first frame is spoiled, so that nobody counts the commit.
            static constexpr unsigned char aZero[KELTO_WAL_FRAME_HEADER] = {};
            // Only an attempt: should it fail too, the transaction still ends in a rollback.
            (void)pLog->pMethods->xWrite(pLog, aZero, sizeof(aZero), iFirstOfst);
        }
    }
    if (pHeader)
        (void)keltoKvIoPageUnRef(pHeader); // giving back a reference always succeeds
    if (rc != KELTO_OK) {
        // The commit's own frames are forgotten; the spilled ones stay for a rollback (or a
        // commit that tries again).
        pWal->sIndex.nFrame = nSpilled;
        keltoPagerError(pPager, "IO error while writing the write-ahead log, rollback your "
                                "database");
        return rc;
    }
    rc = keltoWalIndexCommit(pPager->pAllocator, &pWal->sIndex);
    if (rc != KELTO_OK) {
        // The commit is durable; only this handle's index misses it: it is read afresh from the
        // first frame (a writer looks before it appends).
        StartGeneration(pWal, pWal->iSalt, pWal->iSeed);
        pPager->bViewStale = true;
    } else {
        pWal->aCksum[0] = aRun[0];
        pWal->aCksum[1] = aRun[1];
        pWal->nDbPages = pPager->nDbSize;
    }
    CleanCommitted(pPager);
    return KELTO_OK;
}

int keltoWalSpill(Pager *pPager, KeltoPage *pTarget) {
    KeltoWal *pWal = pPager->pWal;
    KeltoPageCache &c = pPager->sCache;
    KeltoWalIndex *pIndex = &pWal->sIndex;
    KELTO_ASSERT(pPager->eLock >= PAGER_LOCK_RESERVED && pPager->eState == PAGER_WRITER_JOURNAL);
    if (c.pHotHead == nullptr)
        return KELTO_OK;
    // Out of memory only skips the spill: the pages wait for the commit.
    if (BatchBuffer(pPager) != KELTO_OK)
        return KELTO_OK;
    const bool bFirst = pIndex->nFrame == pIndex->nCommitted;
    // A log without a generation gets its header first. The log never starts over here: a
    // restart is the commit's to make, and only while nothing is spilled.
    if (pWal->iSalt == 0) {
        KELTO_ASSERT(bFirst);
        if (const int rc = keltoWalWriteHeader(pPager); rc != KELTO_OK)
            return rc;
    }
    const uint32_t *aFrom = bFirst ? pWal->aCksum : pWal->aPendCksum;
    uint32_t aRun[2] = {aFrom[0], aFrom[1]};
    const int P = pPager->iPageSize;
    const uint32_t nFrameBytes = uint32_t(KELTO_WAL_FRAME_HEADER + P);
    const uint32_t nPerBatch = pWal->nBatch / nFrameBytes;
    kelto_file *pLog = pWal->pLog;
    keltoPageCacheSortHot(pPager);
    while (c.pHotHead != nullptr) {
        // The index has room for the batch before it is written: once the frames are in the
        // log, recording them cannot fail.
        if (keltoWalIndexReservePending(pPager->pAllocator, pIndex, nPerBatch) != KELTO_OK)
            break; // out of memory: the rest waits for the commit
        uint32_t aBatchRun[2] = {aRun[0], aRun[1]};
        uint32_t nIn = 0;
        KeltoPage *pStop = c.pHotHead;
        for (; pStop && nIn + nFrameBytes <= pWal->nBatch; pStop = pStop->pNextHot) {
            if (StaysAtSpill(pStop, pTarget) || (pStop->iFlags & PAGE_DONT_WRITE))
                continue;
            PackFrame(pPager, pStop, 0, pWal->zBatch + nIn, aBatchRun);
            nIn += nFrameBytes;
        }
        if (nIn > 0) {
            const int rc = pLog->pMethods->xWrite(pLog, pWal->zBatch, nIn,
                                                  keltoWalFrameOffset(P, pIndex->nFrame + 1));
            if (rc != KELTO_OK) {
                keltoPagerError(pPager, "IO error while writing hot dirty pages to the "
                                        "write-ahead log, rollback your database");
                return rc;
            }
        }
        // The same walk again: the frames are recorded in the order they were composed.
        for (KeltoPage *pPage = c.pHotHead; pPage != pStop;) {
            KeltoPage *pNext = pPage->pNextHot;
            if (StaysAtSpill(pPage, pTarget)) {
                // Back on the hot list when its last reference is released.
                keltoPageHotRemove(pPage);
            } else {
                if (!(pPage->iFlags & PAGE_DONT_WRITE))
                    keltoWalIndexAddPending(pIndex, pPage->sPage.iPage);
                keltoPageCacheDrop(pPage); // made clean, off both lists, unpinned and freed
            }
            pPage = pNext;
        }
        aRun[0] = aBatchRun[0];
        aRun[1] = aBatchRun[1];
        pWal->aPendCksum[0] = aRun[0];
        pWal->aPendCksum[1] = aRun[1];
    }
    c.nHot = 0;
    return KELTO_OK;
}

int keltoWalReadFrame(Pager *pPager, uint32_t iFrame, unsigned char *zPage) {
    kelto_file *pLog = pPager->pWal->pLog;
    const int P = pPager->iPageSize;
    return pLog->pMethods->xRead(pLog, zPage, P,
                                 keltoWalFrameOffset(P, iFrame) + KELTO_WAL_FRAME_HEADER);
}

kelto_int64 keltoWalLogSize(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    return keltoWalFrameOffset(pPager->iPageSize, pWal->sIndex.nCommitted + 1);
}
