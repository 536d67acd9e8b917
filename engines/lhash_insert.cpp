// Writing records in the linear hash engine: xReplace and xAppend, storing a new cell (local in
// the bucket's pages, or a 26-byte cell with an overflow chain), updating an existing record in
// place, by moving it or by converting it, and the split of bucket S that adds bucket S + M
// whenever the table's fill passes its split fill (lhSplitFill) per bucket.
//
// Every change first does what can fail (pages made writable, pages acquired, objects
// allocated, overflow chains written where nothing links them yet) and only then changes the
// bytes that link things together, so that a failure part-way leaves a consistent file (at
// worst with leaked pages or leaked bytes inside a page).
#include "engines/lhash.h"

namespace {

constexpr char kNoMemory[] = "KV store is running out of memory";
constexpr char kSizeLimit[] = "Record size limit reached";
constexpr uint64_t kMaxData = uint64_t(1) << 63;

const kelto_kv_io *Io(const LhEngine *pEngine) {
    return pEngine->sBase.pIo;
}

// Records under half a page are stored in the bucket's pages; larger ones in overflow pages.
bool FitsLocally(const LhEngine *pEngine, uint32_t nKey, uint64_t nData) {
    return uint64_t(LH_CELL_HEADER) + nKey + nData < pEngine->iPageSize / 2;
}

void CopyKey(LhEngine *pEngine, LhCell *pCell, const void *pKey) {
    if (pCell->nKey > LH_KEY_COPY_MAX || pCell->pKeyCopy)
        return;
    // Without a copy the key is read from its pages when needed.
    pCell->pKeyCopy =
        static_cast<unsigned char *>(OvMemBackendAlloc(&pEngine->sAllocator, pCell->nKey));
    if (pCell->pKeyCopy == nullptr)
        return;
    memcpy(pCell->pKeyCopy, pKey, pCell->nKey);
    // Cells not yet in a bucket say so when they are installed.
    if (pCell->pPage)
        pCell->pPage->pMaster->bKeyCopy = true;
}

// A new bucket that a failure leaves without a map record: its pages, all new and reached from
// nowhere, go back to the free list, and its bytes leave the table's fill.
void DiscardNew(LhEngine *pEngine, LhPage *pMaster) {
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave)
        lhReturnPage(pEngine, pPage->pRaw);
    const uint64_t n = lhBucketUsed(pMaster);
    pEngine->nUsed = pEngine->nUsed > n ? pEngine->nUsed - n : 0;
    lhBucketEvict(pMaster);
}

// A bucket the engine made: its pages are sound and its fill is counted.
void AttachNew(LhPage *pMaster, LhMapEntry *pEntry) {
    pEntry->bChecked = true;
    pEntry->bKnown = true;
    pMaster->pEngine->nKnown++;
    lhBucketAttach(pMaster, pEntry);
}

// Whether the table is to grow by a bucket before a new record: the buckets seen so far hold
// more cells each on average than the split fill of the table's S + M buckets (a fresh table is
// seen whole; after an open, the buckets loaded are a sample of it). A bucket S without a map
// entry (never in a file this engine wrote) cannot be split, so the table keeps its size.
bool NeedsSplit(const LhEngine *pEngine) {
    const uint64_t nPerBucket = uint64_t(pEngine->iPageSize - LH_PAGE_HEADER) *
                                lhSplitFill(pEngine->iSplitBucket + pEngine->iMaxSplitBucket);
    return pEngine->nKnown != 0 &&
           pEngine->nUsed * LH_SPLIT_BUCKETS_PER_PAGE > nPerBucket * pEngine->nKnown &&
           lhMapFind(pEngine, pEngine->iSplitBucket) != nullptr;
}

// Stores a record that is not in the bucket yet, in a new slave when no page has room.
[[nodiscard]] int StoreNew(LhEngine *pEngine, LhPage *pMaster, const void *pKey, uint32_t nKey,
                           const void *pData, uint64_t nData, uint32_t nHash) {
    const bool bLocal = FitsLocally(pEngine, nKey, nData);
    const uint32_t nSize = bLocal ? LH_CELL_HEADER + nKey + uint32_t(nData) : LH_CELL_HEADER;
    LhPage *pPage = nullptr;
    uint32_t iOfst = 0;
    int rc = lhFindRoom(pMaster, nSize, true, &pPage, &iOfst);
    if (rc != KELTO_OK)
        return rc;
    LhCell *pCell = lhCellNew(pMaster);
    if (pCell == nullptr) {
        lhFreeSpace(pPage, iOfst, nSize);
        return lhErr(pEngine, kNoMemory, KELTO_NOMEM);
    }
    pCell->nHash = nHash;
    pCell->nKey = nKey;
    pCell->nData = nData;
    if (bLocal) {
        pCell->pPage = pPage;
        pCell->iStart = iOfst;
        unsigned char *z = lhCellBytes(pCell);
        memcpy(z + LH_CELL_HEADER, pKey, nKey);
        if (nData)
            memcpy(z + LH_CELL_HEADER + nKey, pData, size_t(nData));
    } else {
        // The chain is complete before a cell links it.
        const LhPart sPart = {static_cast<const unsigned char *>(pData), nData};
        rc = lhWriteOvfl(pEngine, pKey, nKey, &sPart, 1, pCell);
        if (rc != KELTO_OK) {
            lhFreeSpace(pPage, iOfst, nSize);
            lhCellFree(pMaster, pCell);
            return rc;
        }
        pCell->pPage = pPage;
        pCell->iStart = iOfst;
        CopyKey(pEngine, pCell, pKey);
    }
    lhCellWriteHeader(pCell);
    lhInstallCell(pMaster, pCell);
    return KELTO_OK;
}

// A record for a bucket that has no page yet: its master page, the record, then the map record
// that makes the bucket reachable.
[[nodiscard]] int NewBucket(LhEngine *pEngine, uint64_t iBucket, const void *pKey, uint32_t nKey,
                            const void *pData, uint64_t nData, uint32_t nHash) {
    LhPage *pMaster = nullptr;
    int rc = lhNewBucketPage(pEngine, &pMaster);
    if (rc != KELTO_OK)
        return rc;
    rc = StoreNew(pEngine, pMaster, pKey, nKey, pData, nData, nHash);
    LhMapEntry *pEntry = nullptr;
    if (rc == KELTO_OK)
        rc = lhMapWriteRecord(pEngine, iBucket, pMaster->pRaw->iPage, &pEntry);
    if (rc != KELTO_OK) {
        DiscardNew(pEngine, pMaster);
        return rc;
    }
    AttachNew(pMaster, pEntry);
    return KELTO_OK;
}

// Rewrites a cell as a local cell at (pTo, iOfst), reserved by the caller: key, then the parts.
// The old place is freed; the cell's old overflow chain, if any, is returned for freeing.
uint64_t MoveToLocal(LhCell *pCell, LhPage *pTo, uint32_t iOfst, const void *pKey,
                     const LhPart *aPart, int nPart, uint64_t nNew) {
    LhEngine *pEngine = pTo->pEngine;
    unsigned char *z = pTo->pRaw->zData + iOfst;
    memcpy(z + LH_CELL_HEADER, pKey, pCell->nKey);
    unsigned char *pOut = z + LH_CELL_HEADER + pCell->nKey;
    for (int i = 0; i < nPart; i++) {
        if (aPart[i].n)
            memmove(pOut, aPart[i].p, size_t(aPart[i].n));
        pOut += aPart[i].n;
    }
    LhPage *pOld = pCell->pPage;
    const uint32_t iOldStart = pCell->iStart;
    const uint32_t nOldSize = lhCellSize(pCell);
    lhUnlinkFromChain(pCell);
    lhFreeSpace(pOld, iOldStart, nOldSize);
    const uint64_t iOldOvfl = pCell->iOvfl;
    pCell->pPage = pTo;
    pCell->iStart = iOfst;
    pCell->nData = nNew;
    pCell->iOvfl = 0;
    pCell->bDataLoc = false;
    if (pCell->pKeyCopy) {
        OvMemBackendFree(&pEngine->sAllocator, pCell->pKeyCopy);
        pCell->pKeyCopy = nullptr;
    }
    lhCellWriteHeader(pCell);
    return iOldOvfl;
}

// Finds room for a local record of the bucket: its own page first, then the other pages, then
// a new slave.
[[nodiscard]] int RoomForLocal(LhPage *pMaster, LhCell *pCell, uint32_t nSize, LhPage **ppTo,
                               uint32_t *pOff) {
    *ppTo = pCell->pPage;
    int rc = lhAllocateSpace(pCell->pPage, nSize, pOff);
    if (rc == KELTO_FULL)
        rc = lhFindRoom(pMaster, nSize, true, ppTo, pOff);
    return rc;
}

// Room for the record with nData bytes of data in the bucket's pages, when it fits there.
[[nodiscard]] int RoomForRecord(LhEngine *pEngine, LhPage *pMaster, LhCell *pCell, uint64_t nData,
                                LhPage **ppTo, uint32_t *pOff) {
    if (!FitsLocally(pEngine, pCell->nKey, nData))
        return KELTO_FULL;
    return RoomForLocal(pMaster, pCell, LH_CELL_HEADER + pCell->nKey + uint32_t(nData), ppTo, pOff);
}

// Points the cell at a complete new chain holding its key and nNew bytes of data.
void SwitchToChain(LhEngine *pEngine, LhCell *pCell, const LhCell &sChain, const void *pKey,
                   uint64_t nNew) {
    pCell->iOvfl = sChain.iOvfl;
    pCell->iDataPage = sChain.iDataPage;
    pCell->iDataOfft = sChain.iDataOfft;
    pCell->bDataLoc = true;
    pCell->nData = nNew;
    CopyKey(pEngine, pCell, pKey);
    unsigned char *z = lhCellBytes(pCell);
    OvBigEndianPack64(z + LH_CELL_NDATA, nNew);
    OvBigEndianPack64(z + LH_CELL_OVFL, pCell->iOvfl);
}

// Updates a local cell whose record grows or is appended to.
[[nodiscard]] int GrowLocal(LhEngine *pEngine, LhPage *pMaster, LhCell *pCell, const void *pKey,
                            const void *pData, uint64_t nData, uint64_t nNew, bool bAppend) {
    LhPage *pPage = pCell->pPage;
    LhPage *pTo = nullptr;
    uint32_t iOfst = 0;
    int rc = RoomForRecord(pEngine, pMaster, pCell, nNew, &pTo, &iOfst);
    if (rc == KELTO_OK) {
        // Read after the reservation: packing the page may have moved the cell.
        const unsigned char *pOld = lhCellBytes(pCell) + LH_CELL_HEADER + pCell->nKey;
        const LhPart aPart[2] = {{pOld, bAppend ? pCell->nData : 0},
                                 {static_cast<const unsigned char *>(pData), nData}};
        (void)MoveToLocal(pCell, pTo, iOfst, pKey, aPart, 2, nNew);
        return KELTO_OK;
    }
    if (rc != KELTO_FULL)
        return rc;
    // Too large for the bucket's pages: the cell keeps its place and becomes an overflow cell
    // once the chain holding key and data is complete.
    const unsigned char *pOld = lhCellBytes(pCell) + LH_CELL_HEADER + pCell->nKey;
    const LhPart aPart[2] = {{pOld, bAppend ? pCell->nData : 0},
                             {static_cast<const unsigned char *>(pData), nData}};
    LhCell sChain = {};
    rc = lhWriteOvfl(pEngine, pKey, pCell->nKey, aPart, 2, &sChain);
    if (rc != KELTO_OK)
        return rc;
    const uint32_t nOldSize = lhCellSize(pCell);
    SwitchToChain(pEngine, pCell, sChain, pKey, nNew);
    lhFreeSpace(pPage, pCell->iStart + LH_CELL_HEADER, nOldSize - LH_CELL_HEADER);
    return KELTO_OK;
}

// Replaces the data of an overflow cell: a record that now fits locally moves into the bucket's
// pages, else a new chain takes the place of the old one. The old chain is freed last.
[[nodiscard]] int ReplaceOverflow(LhEngine *pEngine, LhPage *pMaster, LhCell *pCell,
                                  const void *pKey, const void *pData, uint64_t nData) {
    const LhPart sPart = {static_cast<const unsigned char *>(pData), nData};
    uint64_t iOld = pCell->iOvfl;
    LhPage *pTo = nullptr;
    uint32_t iOfst = 0;
    int rc = lhMakeChainWritable(pEngine, iOld);
    if (rc == KELTO_OK)
        rc = RoomForRecord(pEngine, pMaster, pCell, nData, &pTo, &iOfst);
    if (rc == KELTO_OK) {
        iOld = MoveToLocal(pCell, pTo, iOfst, pKey, &sPart, 1, nData);
    } else if (rc == KELTO_FULL) {
        LhCell sChain = {};
        rc = lhWriteOvfl(pEngine, pKey, pCell->nKey, &sPart, 1, &sChain);
        if (rc != KELTO_OK)
            return rc;
        SwitchToChain(pEngine, pCell, sChain, pKey, nData);
    } else {
        return rc;
    }
    return lhFreeChain(pEngine, iOld);
}

int Update(LhEngine *pEngine, LhPage *pMaster, LhCell *pCell, const void *pKey, const void *pData,
           uint64_t nData, bool bAppend) {
    uint64_t nNew = nData;
    if (bAppend) {
        if (nData == 0)
            return KELTO_OK;
        nNew = pCell->nData + nData;
        if (nNew < pCell->nData || nNew >= kMaxData)
            return lhErr(pEngine, "Append operation will cause data overflow", KELTO_LIMIT);
    }
    LhPage *pPage = pCell->pPage;
    int rc = Io(pEngine)->xPageWrite(pPage->pRaw);
    if (rc != KELTO_OK)
        return rc;
    if (pCell->iOvfl) {
        if (!bAppend)
            return ReplaceOverflow(pEngine, pMaster, pCell, pKey, pData, nData);
        rc = lhAppendOvfl(pCell, pData, nData);
        if (rc != KELTO_OK)
            return rc;
        pCell->nData = nNew;
        OvBigEndianPack64(lhCellBytes(pCell) + LH_CELL_NDATA, nNew);
        return KELTO_OK;
    }
    unsigned char *z = lhCellBytes(pCell);
    if (!bAppend && nNew <= pCell->nData) {
        // In place; a shorter record gives its tail back to the page.
        if (nNew)
            memmove(z + LH_CELL_HEADER + pCell->nKey, pData, size_t(nNew));
        if (nNew < pCell->nData) {
            const uint32_t nTail = uint32_t(pCell->nData - nNew);
            OvBigEndianPack64(z + LH_CELL_NDATA, nNew);
            pCell->nData = nNew;
            lhFreeSpace(pPage, pCell->iStart + LH_CELL_HEADER + pCell->nKey + uint32_t(nNew),
                        nTail);
        }
        return KELTO_OK;
    }
    return GrowLocal(pEngine, pMaster, pCell, pKey, pData, nData, nNew, bAppend);
}

// Splits bucket S: its cells whose hash says S + M move to a new bucket S + M, then S advances
// (and M doubles once S reaches it).
[[nodiscard]] int Split(LhEngine *pEngine) {
    const uint64_t S = pEngine->iSplitBucket;
    const uint64_t M = pEngine->iMaxSplitBucket;
    const uint64_t nMask = pEngine->iMaxSplitNext - 1;
    if (S + 1 == M && (M << 2) == 0)
        return lhErr(pEngine, "Database page (64-bit integer) limit reached", KELTO_LIMIT);
    LhMapEntry *pEntry = lhMapFind(pEngine, S);
    if (pEntry == nullptr)
        return KELTO_CORRUPT;
    LhPage *pSplitMaster = nullptr;
    int rc = lhLoadBucket(pEngine, pEntry, &pSplitMaster);
    if (rc == KELTO_OK)
        rc = Io(pEngine)->xPageWrite(pEngine->pHeader);
    for (LhPage *pPage = pSplitMaster; rc == KELTO_OK && pPage; pPage = pPage->pNextSlave)
        rc = Io(pEngine)->xPageWrite(pPage->pRaw);
    LhPage *pNewMaster = nullptr;
    if (rc == KELTO_OK)
        rc = lhNewBucketPage(pEngine, &pNewMaster);
    if (rc != KELTO_OK)
        return rc;
    // Copies of the moving cells in the new bucket (an overflow cell moves as its 26 bytes).
    for (LhCell *pCell = pSplitMaster->pCellLast; rc == KELTO_OK && pCell; pCell = pCell->pOlder) {
        if ((pCell->nHash & nMask) == S)
            continue;
        const uint32_t nSize = lhCellSize(pCell);
        LhPage *pPage = nullptr;
        uint32_t iOfst = 0;
        rc = lhFindRoom(pNewMaster, nSize, true, &pPage, &iOfst);
        if (rc != KELTO_OK)
            break;
        LhCell *pCopy = lhCellNew(pNewMaster);
        if (pCopy == nullptr) {
            rc = lhErr(pEngine, kNoMemory, KELTO_NOMEM);
            break;
        }
        memcpy(pPage->pRaw->zData + iOfst, lhCellBytes(pCell), nSize);
        *pCopy = *pCell;
        pCopy->pKeyCopy = nullptr;
        pCopy->pOlder = pCopy->pNewer = pCopy->pNextCollide = pCopy->pPrevCollide = nullptr;
        pCopy->pPage = pPage;
        pCopy->iStart = iOfst;
        if (pCell->pKeyCopy)
            CopyKey(pEngine, pCopy, pCell->pKeyCopy);
        lhCellWriteHeader(pCopy);
        lhInstallCell(pNewMaster, pCopy);
    }
    LhMapEntry *pNewEntry = nullptr;
    if (rc == KELTO_OK)
        rc = lhMapWriteRecord(pEngine, S + M, pNewMaster->pRaw->iPage, &pNewEntry);
    if (rc != KELTO_OK) {
        DiscardNew(pEngine, pNewMaster);
        return rc;
    }
    AttachNew(pNewMaster, pNewEntry);
    if (S + 1 < M) {
        pEngine->iSplitBucket = S + 1;
    } else {
        pEngine->iSplitBucket = 0;
        pEngine->iMaxSplitBucket = 2 * M;
        pEngine->iMaxSplitNext = 4 * M;
        lhHeaderPut64(pEngine, LH_HDR_MAXSPLIT, pEngine->iMaxSplitBucket);
    }
    lhHeaderPut64(pEngine, LH_HDR_SPLIT, pEngine->iSplitBucket);
    // Only now do the moved cells leave bucket S, whose remaining cells then fill its first
    // pages again.
    LhCell *pCell = pSplitMaster->pCellLast;
    while (pCell) {
        LhCell *pOlder = pCell->pOlder;
        if ((pCell->nHash & nMask) != S)
            lhUnlinkCell(pCell);
        pCell = pOlder;
    }
    lhRepackBucket(pSplitMaster);
    // Both buckets go back to directories, so that the records that follow are written in place
    // (without memory for them a bucket keeps its cell objects, which serve as well).
    lhBucketDropCells(pSplitMaster);
    lhBucketDropCells(pNewMaster);
    return KELTO_OK;
}

// The directory of pPage with one more entry in front, for a cell about to be linked at the head
// of its chain; null when there is no memory for it. Nothing changes until WriteDirCell.
uint32_t *NewDirFront(LhEngine *pEngine, const LhPage *pPage) {
    const uint32_t n = pPage->nDir + 1;
    return static_cast<uint32_t *>(
        OvMemBackendAlloc(&pEngine->sAllocator, n * (sizeof(uint32_t) + sizeof(uint16_t))));
}

// Writes a new local cell at iOfst of a writable page of a bucket without cell objects, links it
// at the head of the page's chain and puts it in front of the page's directory (aHash, made by
// NewDirFront, replaces the old one).
void WriteDirCell(LhEngine *pEngine, LhPage *pPage, uint32_t iOfst, uint32_t *aHash,
                  const void *pKey, uint32_t nKey, const void *pData, uint64_t nData,
                  uint32_t nHash) {
    unsigned char *z = pPage->pRaw->zData;
    unsigned char *zCell = z + iOfst;
    OvBigEndianPack32(zCell + LH_CELL_HASH, nHash);
    OvBigEndianPack32(zCell + LH_CELL_NKEY, nKey);
    OvBigEndianPack64(zCell + LH_CELL_NDATA, nData);
    OvBigEndianPack16(zCell + LH_CELL_NEXT, pPage->iCell);
    OvBigEndianPack64(zCell + LH_CELL_OVFL, 0);
    memcpy(zCell + LH_CELL_HEADER, pKey, nKey);
    if (nData)
        memcpy(zCell + LH_CELL_HEADER + nKey, pData, size_t(nData));
    pPage->iCell = iOfst;
    OvBigEndianPack16(z + LH_PG_CELL, iOfst);
    const uint32_t n = pPage->nDir + 1;
    auto *aOff = reinterpret_cast<uint16_t *>(aHash + n);
    aHash[0] = nHash;
    aOff[0] = uint16_t(iOfst);
    if (pPage->aDirHash) {
        memcpy(aHash + 1, pPage->aDirHash, pPage->nDir * sizeof(uint32_t));
        memcpy(aOff + 1, lhDirOff(pPage), pPage->nDir * sizeof(uint16_t));
        OvMemBackendFree(&pEngine->sAllocator, pPage->aDirHash);
    }
    pPage->aDirHash = aHash;
    pPage->nDir = n;
    pPage->nChainCell++;
    lhDirFilterAdd(pPage, nHash);
}

// Stores a new local record in a bucket that has its directories and no cell objects: in the
// first page whose free blocks take it as they are, else in the first page with room enough in
// all (packed first), else in a new slave. The cell is linked at the head of its page's chain and
// the page's directory gains it in front. *pbDone tells whether it was done (not for a record
// too large for the bucket's pages, nor without memory for the directory).
[[nodiscard]] int StoreInPlace(LhEngine *pEngine, LhPage *pMaster, const void *pKey, uint32_t nKey,
                               const void *pData, uint64_t nData, uint32_t nHash, bool *pbDone) {
    if (!FitsLocally(pEngine, nKey, nData))
        return KELTO_OK;
    const uint32_t nSize = LH_CELL_HEADER + nKey + uint32_t(nData);
    LhPage *pRoomy = nullptr;
    LhPage *pTail = pMaster;
    for (LhPage *pPage = pMaster; pPage; pPage = pPage->pNextSlave) {
        pTail = pPage;
        if (pPage->nFree < nSize)
            continue;
        int rc = lhPageFetch(pPage);
        if (rc != KELTO_OK)
            return rc;
        // The longer directory is made before anything changes.
        uint32_t *aHash = NewDirFront(pEngine, pPage);
        if (aHash == nullptr)
            return KELTO_OK;
        uint32_t iOfst = 0;
        rc = lhAllocateSpace(pPage, nSize, &iOfst, false);
        if (rc == KELTO_OK) {
            WriteDirCell(pEngine, pPage, iOfst, aHash, pKey, nKey, pData, nData, nHash);
            *pbDone = true;
            return KELTO_OK;
        }
        OvMemBackendFree(&pEngine->sAllocator, aHash);
        if (rc != KELTO_FULL)
            return rc;
        if (pRoomy == nullptr)
            pRoomy = pPage;
    }
    // No free block takes the record: a page with room enough is packed, else the bucket gets
    // a slave (linked empty, so that a failure after it leaves the bucket sound).
    LhPage *pTo = pRoomy;
    if (pTo == nullptr) {
        int rc = lhPageFetch(pTail);
        if (rc == KELTO_OK)
            rc = lhAddSlave(pMaster, &pTo);
        if (rc != KELTO_OK)
            return rc;
    }
    uint32_t *aHash = NewDirFront(pEngine, pTo);
    if (aHash == nullptr)
        return KELTO_OK;
    uint32_t iOfst = 0;
    const int rc = lhAllocateSpace(pTo, nSize, &iOfst);
    if (rc != KELTO_OK) {
        OvMemBackendFree(&pEngine->sAllocator, aHash);
        return rc == KELTO_FULL ? KELTO_OK : rc;
    }
    WriteDirCell(pEngine, pTo, iOfst, aHash, pKey, nKey, pData, nData, nHash);
    *pbDone = true;
    return KELTO_OK;
}

// What WriteInPlace did: the write, nothing because the table is to grow first (the key may
// then belong to the new bucket), or nothing because the write needs the general path.
enum class InPlace { Done, GrowFirst, General };

// Writes a record without cell objects where that changes no page's structure beyond one new
// cell (and the page it is packed in or the slave it is put in), in a bucket that has its
// directories and no cell objects (a bucket only read since its load, resident or asleep, or not
// loaded yet, which is loaded so): data replaced by as many bytes or fewer is written where the
// record is, found through the directories; a new local record goes into the bucket's pages
// (StoreInPlace), unless the table is to grow first and bMayGrow allows it. The bucket keeps its
// directories.
[[nodiscard]] int WriteInPlace(LhEngine *pEngine, LhMapEntry *pEntry, const void *pKey,
                               uint32_t nKey, const void *pData, uint64_t nData, uint32_t nHash,
                               bool bMayGrow, InPlace *peOutcome) {
    *peOutcome = InPlace::General;
    const LhPage *pHeld = pEntry->pMaster ? pEntry->pMaster : pEntry->pAsleep;
    if (pHeld && !pHeld->bDir)
        return KELTO_OK;
    LhPage *pMaster = nullptr;
    int rc = lhLoadBucket(pEngine, pEntry, &pMaster, false);
    if (rc != KELTO_OK || !pMaster->bDir)
        return rc;
    LhCell sCell = {};
    bool bFound = false;
    rc = lhScanBucket(pMaster, pKey, nKey, nHash, &sCell, &bFound);
    if (rc != KELTO_OK)
        return rc;
    if (!bFound) {
        if (bMayGrow && NeedsSplit(pEngine)) {
            *peOutcome = InPlace::GrowFirst;
            return KELTO_OK;
        }
        bool bDone = false;
        rc = StoreInPlace(pEngine, pMaster, pKey, nKey, pData, nData, nHash, &bDone);
        if (bDone)
            *peOutcome = InPlace::Done;
        return rc;
    }
    if (sCell.iOvfl != 0 || sCell.nData < nData)
        return KELTO_OK;
    rc = Io(pEngine)->xPageWrite(sCell.pPage->pRaw);
    if (rc != KELTO_OK)
        return rc;
    unsigned char *zCell = lhCellBytes(&sCell);
    if (nData)
        memmove(zCell + LH_CELL_HEADER + nKey, pData, size_t(nData));
    if (nData < sCell.nData) {
        // A shorter record gives its tail back to its page: the cell keeps its place and its
        // directory entry, and cursors standing on it read the new length.
        OvBigEndianPack64(zCell + LH_CELL_NDATA, nData);
        lhFreeSpace(sCell.pPage, sCell.iStart + LH_CELL_HEADER + nKey + uint32_t(nData),
                    uint32_t(sCell.nData - nData));
        lhCursorsReread(pEngine, sCell.pPage, sCell.iStart);
    }
    *peOutcome = InPlace::Done;
    return KELTO_OK;
}

// Refuses what no record can be: an empty key, a negative or unaddressable data length.
[[nodiscard]] int CheckRecord(LhEngine *pEngine, const void *pKey, int nKey, const void *pData,
                              kelto_int64 nData) {
    if (pEngine->nDelivering)
        return KELTO_LOCKED;
    if (pKey == nullptr || nKey < 1)
        return KELTO_INVALID;
    if (nData < 0 || uint64_t(nData) >= kMaxData - LH_CELL_HEADER - uint64_t(nKey))
        return lhErr(pEngine, kSizeLimit, KELTO_LIMIT);
    if (pData == nullptr && nData != 0)
        return KELTO_INVALID;
    return KELTO_OK;
}

} // namespace

int lh_record_insert(LhEngine *pEngine, const void *pKey, int nKey, const void *pData,
                     kelto_int64 nData, bool bAppend) {
    int rc = lhEnsureOpen(pEngine);
    if (rc == KELTO_OK)
        rc = CheckRecord(pEngine, pKey, nKey, pData, nData);
    if (rc == KELTO_OK)
        rc = lhEnsureHeaderPage(pEngine);
    if (rc != KELTO_OK)
        return rc;
    const uint32_t nHash = pEngine->xHash(pKey, uint32_t(nKey));
    bool bGrown = false;
    for (;;) {
        const uint64_t iBucket = lhBucketOf(pEngine, nHash);
        LhMapEntry *pEntry = lhMapFind(pEngine, iBucket);
        if (pEntry == nullptr) {
            rc = NewBucket(pEngine, iBucket, pKey, uint32_t(nKey), pData, uint64_t(nData), nHash);
            break;
        }
        if (!bAppend) {
            InPlace eOutcome = InPlace::General;
            rc = WriteInPlace(pEngine, pEntry, pKey, uint32_t(nKey), pData, uint64_t(nData), nHash,
                              !bGrown, &eOutcome);
            if (rc != KELTO_OK || eOutcome == InPlace::Done)
                break;
            if (eOutcome == InPlace::GrowFirst) {
                // The split comes before the bucket's cell objects are built, which it may not
                // need once the key found its bucket again.
                bGrown = true;
                rc = Split(pEngine);
                if (rc != KELTO_OK)
                    break;
                continue;
            }
        }
        LhPage *pMaster = nullptr;
        rc = lhLoadBucket(pEngine, pEntry, &pMaster);
        LhCell *pCell = nullptr;
        if (rc == KELTO_OK)
            rc = lhFindCell(pEngine, pMaster, pKey, uint32_t(nKey), nHash, &pCell);
        if (rc != KELTO_OK)
            break;
        if (pCell) {
            rc = Update(pEngine, pMaster, pCell, pKey, pData, uint64_t(nData), bAppend);
            break;
        }
        // A new record: the table grows first when it is full enough, and the key may then
        // belong to the new bucket.
        if (!bGrown && NeedsSplit(pEngine)) {
            bGrown = true;
            rc = Split(pEngine);
            if (rc != KELTO_OK)
                break;
            continue;
        }
        rc = StoreNew(pEngine, pMaster, pKey, uint32_t(nKey), pData, uint64_t(nData), nHash);
        break;
    }
    lhCacheTrim(pEngine);
    return rc;
}

int lhash_kv_replace(kelto_kv_engine *pEngine, const void *pKey, int nKey, const void *pData,
                     kelto_int64 nData) {
    return lh_record_insert(lhEngineOf(pEngine), pKey, nKey, pData, nData, false);
}

int lhash_kv_append(kelto_kv_engine *pEngine, const void *pKey, int nKey, const void *pData,
                    kelto_int64 nData) {
    return lh_record_insert(lhEngineOf(pEngine), pKey, nKey, pData, nData, true);
}
