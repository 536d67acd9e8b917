// The linear hash engine's file check. Every page of the file is claimed by the first structure
// that reaches it (the map, a bucket's chain of data pages, an overflow chain, the free list);
// a page claimed twice, never, or from a chain that comes back to itself is a fault, and so is
// anything inside a page that does not add up: cells and free blocks that overlap or leave the
// page, a key that hashes elsewhere than its bucket, a key stored twice, an overflow chain that
// does not match its record's length, record counts that disagree with what they count.
#include "engines/lhash_check.h"

#include "engines/lhash.h"
#include "base/formatter.h"

#include <stdarg.h>
#include <string.h>

namespace {

// What a page was first reached as.
enum class Use : uint8_t { None, DbHeader, EngineHeader, Map, Master, Slave, Overflow, Free };

const char *UseName(Use e) {
    switch (e) {
    case Use::None: break;
    case Use::DbHeader: return "the database header";
    case Use::EngineHeader: return "the engine header";
    case Use::Map: return "a bucket map page";
    case Use::Master: return "the master page of a bucket";
    case Use::Slave: return "a slave page of a bucket";
    case Use::Overflow: return "an overflow page";
    case Use::Free: return "a free page";
    }
    return "unused";
}

// What each byte of the data page being checked holds, for the overlap test. The first byte of
// a cell or free block is marked apart, so that a chain coming back to it is told from an
// overlap.
enum : uint8_t { kByteNone, kByteHeader, kByteFreeHead, kByteFree, kByteCellHead, kByteCell };

const char *ByteName(uint8_t b) {
    switch (b) {
    case kByteHeader: return "the page header";
    case kByteFreeHead:
    case kByteFree: return "a free block";
    default: return "a cell";
    }
}

unsigned long long U(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// A map record as read: the bucket, its master page, and where the record lies.
struct MapRecord {
    uint64_t iBucket;
    uint64_t iPage;
    uint64_t iFromPage;
    uint32_t iFromOfft;
};

// A key met in the bucket being checked, for the duplicate test: its hash, length and a 64-bit
// digest of all its bytes.
struct KeySeen {
    uint64_t iDigest;
    uint64_t iPage;
    uint32_t nHash;
    uint32_t nKey;
    uint32_t iOfft;
    bool bUsed;
};

// The hash (over the first bytes, as the engine hashes) and the digest of a key read in pieces.
class KeyDigest {
  public:
    void Add(const unsigned char *p, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            iDigest_ = (iDigest_ ^ p[i]) * 0x100000001B3ull;
        const uint32_t nTake = n < LH_HASH_PREFIX - nPrefix_ ? n : LH_HASH_PREFIX - nPrefix_;
        memcpy(aPrefix_ + nPrefix_, p, nTake);
        nPrefix_ += nTake;
    }
    uint32_t Hash() const { return lhash_bin_hash(aPrefix_, nPrefix_); }
    uint64_t Digest() const { return iDigest_; }

  private:
    unsigned char aPrefix_[LH_HASH_PREFIX];
    uint32_t nPrefix_ = 0;
    uint64_t iDigest_ = 0xCBF29CE484222325ull;
};

// What the walk learnt of a record's key.
struct KeyRead {
    bool bOk;
    uint32_t nHash;
    uint64_t iDigest;
};

class Checker {
  public:
    Checker(OvMemBackend *pMem, const LhCheckSource &sSource, LhCheckReport xReport, void *pCtx,
            LhCheckStats *pStats)
        : pMem_(pMem), sSource_(sSource), xReport_(xReport), pCtx_(pCtx), sStats_(*pStats) {
        OvSetInit(&aMap_, pMem, uint32_t(sizeof(MapRecord)));
    }
    ~Checker() {
        OvSetRelease(&aMap_);
        Free(aUse_);
        Free(aChain_);
        Free(zHeader_);
        Free(zPage_);
        Free(zOvfl_);
        Free(aByte_);
        Free(aBucketSeen_);
        Free(aKeys_);
    }
    Checker(const Checker &) = delete;
    Checker &operator=(const Checker &) = delete;

    int Run();

  private:
    void Free(void *p) {
        if (p)
            OvMemBackendFree(pMem_, p);
    }
    void Fault(uint64_t iPage, uint32_t iOfft, const char *zFormat, ...);
    int Read(uint64_t iPage, unsigned char *z);
    bool Followable(uint64_t iPage, uint64_t iFrom, uint32_t iOfft, const char *zWhat);
    bool Claim(uint64_t iPage, Use eUse, uint32_t iChain, uint64_t iFrom, uint32_t iOfft,
               const char *zWhat);
    bool Allocate();
    bool CheckHeader();
    void AddMapRecord(uint64_t iBucket, uint64_t iPage, uint64_t iFrom, uint32_t iOfft);
    void WalkMap();
    void WalkBucket(const MapRecord &r);
    void CheckDataPage(uint64_t iPage, uint64_t iBucket);
    bool Cover(uint64_t iPage, uint32_t iOfft, uint64_t n, bool bCell);
    KeyRead ReadOverflow(uint64_t iCellPage, uint32_t iCellOfft, uint32_t nKey, uint64_t nData,
                         uint64_t iFirst);
    bool NextOverflow(uint64_t *piPage, uint32_t *piPos, uint32_t iChain, uint64_t nLeft);
    void CheckPlacement(uint64_t iPage, uint32_t iOfft, uint32_t nHash, uint32_t nKey,
                        const KeyRead &k, uint64_t iBucket);
    void RememberKey(uint64_t iPage, uint32_t iOfft, uint32_t nKey, const KeyRead &k,
                     uint64_t iBucket);
    void ForgetKeys();
    void WalkFreeList();
    void ReportUnreached();

    OvMemBackend *pMem_;
    LhCheckSource sSource_;
    LhCheckReport xReport_;
    void *pCtx_;
    LhCheckStats &sStats_;
    int rc_ = KELTO_OK; // a failed read stops the walk
    uint32_t iPageSize_ = 0;
    uint64_t nPage_ = 0;
    // The bucket rule and the page-number rule of the engine, over the header's S and M.
    LhEngine sRule_ = {};
    bool bBuckets_ = true; // S and M make sense: bucket numbers are checked
    bool bHash_ = true;    // and keys are hashed with the default function
    Use *aUse_ = nullptr;
    uint32_t *aChain_ = nullptr; // the chain (structure) that claimed each page
    uint32_t iChain_ = 0;
    unsigned char *zHeader_ = nullptr;
    unsigned char *zPage_ = nullptr;
    unsigned char *zOvfl_ = nullptr;
    uint8_t *aByte_ = nullptr;
    uint8_t *aBucketSeen_ = nullptr; // one bit per bucket below S + M
    OvSet aMap_;
    KeySeen *aKeys_ = nullptr; // open addressing, nKeySlot slots (a power of two)
    uint32_t nKeySlot_ = 0;
    uint32_t nKeyUsed_ = 0;
};

void Checker::Fault(uint64_t iPage, uint32_t iOfft, const char *zFormat, ...) {
    char zText[512];
    OvBlob sText;
    OvBlobInitStatic(&sText, zText, sizeof(zText) - 1);
    sText.iFlags |= OVBLOB_FIXED;
    va_list ap;
    va_start(ap, zFormat);
    (void)OvBlobFormatV(&sText, zFormat, ap);
    va_end(ap);
    zText[OvBlobLength(&sText)] = 0;
    sStats_.nFault++;
    xReport_(pCtx_, iPage, iOfft, zText);
}

int Checker::Read(uint64_t iPage, unsigned char *z) {
    if (rc_ == KELTO_OK)
        rc_ = sSource_.xRead(sSource_.pCtx, iPage, z);
    return rc_;
}

bool Checker::Followable(uint64_t iPage, uint64_t iFrom, uint32_t iOfft, const char *zWhat) {
    if (lhPageNumberOk(&sRule_, iPage))
        return true;
    if (iPage >= nPage_)
        Fault(iFrom, iOfft, "%s %llu lies past the end of the file (%llu pages)", zWhat, U(iPage),
              U(nPage_));
    else if (iPage < 2)
        Fault(iFrom, iOfft, "%s %llu is a header page", zWhat, U(iPage));
    else
        Fault(iFrom, iOfft, "%s %llu holds the file's lock bytes", zWhat, U(iPage));
    return false;
}

bool Checker::Claim(uint64_t iPage, Use eUse, uint32_t iChain, uint64_t iFrom, uint32_t iOfft,
                    const char *zWhat) {
    if (!Followable(iPage, iFrom, iOfft, zWhat))
        return false;
    const Use eOld = aUse_[iPage];
    if (eOld != Use::None) {
        if (aChain_[iPage] == iChain)
            Fault(iFrom, iOfft, "%s %llu was met before on the same chain: the chain loops", zWhat,
                  U(iPage));
        else
            Fault(iFrom, iOfft, "%s %llu is reached twice: it is %s already", zWhat, U(iPage),
                  UseName(eOld));
        return false;
    }
    aUse_[iPage] = eUse;
    aChain_[iPage] = iChain;
    switch (eUse) {
    case Use::Map: sStats_.nMapPage++; break;
    case Use::Slave: sStats_.nSlavePage++; [[fallthrough]];
    case Use::Master: sStats_.nDataPage++; break;
    case Use::Overflow: sStats_.nOverflowPage++; break;
    case Use::Free: sStats_.nFreePage++; break;
    default: break;
    }
    return true;
}

bool Checker::Allocate() {
    // A page's use and chain, and three page buffers plus the byte map of one page.
    if (nPage_ > UINT32_MAX / sizeof(uint32_t))
        return false;
    aUse_ = static_cast<Use *>(OvMemBackendAlloc(pMem_, uint32_t(nPage_)));
    aChain_ = static_cast<uint32_t *>(OvMemBackendAlloc(pMem_, uint32_t(nPage_ * 4)));
    zHeader_ = static_cast<unsigned char *>(OvMemBackendAlloc(pMem_, iPageSize_));
    zPage_ = static_cast<unsigned char *>(OvMemBackendAlloc(pMem_, iPageSize_));
    zOvfl_ = static_cast<unsigned char *>(OvMemBackendAlloc(pMem_, iPageSize_));
    aByte_ = static_cast<uint8_t *>(OvMemBackendAlloc(pMem_, iPageSize_));
    if (!aUse_ || !aChain_ || !zHeader_ || !zPage_ || !zOvfl_ || !aByte_)
        return false;
    memset(aUse_, 0, size_t(nPage_));
    memset(aChain_, 0, size_t(nPage_) * 4);
    aUse_[0] = Use::DbHeader;
    aUse_[1] = Use::EngineHeader;
    return true;
}

// The engine header: magic, probe hash, S and M. False when nothing else can be trusted.
bool Checker::CheckHeader() {
    const unsigned char *h = zHeader_;
    const uint32_t iMagic = OvBigEndianGet32(h + LH_HDR_MAGIC);
    if (iMagic != LH_MAGIC) {
        Fault(1, LH_HDR_MAGIC, "the engine header's magic is %08x, not %08x", iMagic, LH_MAGIC);
        return false;
    }
    const uint32_t iProbe = OvBigEndianGet32(h + LH_HDR_PROBE);
    if (iProbe != lhash_bin_hash(LH_PROBE_TEXT, LH_PROBE_LEN)) {
        Fault(1, LH_HDR_PROBE,
              "the probe hash %08x is not the default hash function's: keys were hashed by a "
              "function of the host, so where they lie is not checked",
              iProbe);
        bHash_ = false;
    }
    const uint64_t S = OvBigEndianGet64(h + LH_HDR_SPLIT);
    const uint64_t M = OvBigEndianGet64(h + LH_HDR_MAXSPLIT);
    sStats_.iSplit = S;
    sStats_.iMaxSplit = M;
    if (M == 0 || (M & (M - 1)) != 0 || M > (uint64_t(1) << 62)) {
        Fault(1, LH_HDR_MAXSPLIT, "the maximum split bucket M = %llu is not a power of two", U(M));
        bBuckets_ = false;
    } else if (S >= M) {
        Fault(1, LH_HDR_SPLIT, "the split bucket S = %llu is not below M = %llu", U(S), U(M));
        bBuckets_ = false;
    } else if (S + M > nPage_) {
        // Every bucket has a master page of its own.
        Fault(1, LH_HDR_SPLIT, "S + M = %llu buckets cannot have a master page each in %llu pages",
              U(S + M), U(nPage_));
        bBuckets_ = false;
    }
    if (bBuckets_) {
        sRule_.iSplitBucket = S;
        sRule_.iMaxSplitBucket = M;
        sRule_.iMaxSplitNext = 2 * M;
        const uint64_t nBytes = (S + M + 7) / 8;
        aBucketSeen_ = static_cast<uint8_t *>(OvMemBackendAlloc(pMem_, uint32_t(nBytes)));
        if (aBucketSeen_ == nullptr) {
            rc_ = KELTO_NOMEM;
            return false;
        }
        memset(aBucketSeen_, 0, size_t(nBytes));
    } else {
        bHash_ = false;
    }
    return true;
}

void Checker::AddMapRecord(uint64_t iBucket, uint64_t iPage, uint64_t iFrom, uint32_t iOfft) {
    if (bBuckets_) {
        const uint64_t nBucket = sRule_.iSplitBucket + sRule_.iMaxSplitBucket;
        if (iBucket >= nBucket) {
            Fault(iFrom, iOfft, "map record of bucket %llu, beyond the table's %llu buckets",
                  U(iBucket), U(nBucket));
            return;
        }
        uint8_t &b = aBucketSeen_[iBucket / 8];
        const uint8_t iBit = uint8_t(1u << (iBucket % 8));
        if (b & iBit) {
            Fault(iFrom, iOfft, "bucket %llu has a second map record", U(iBucket));
            return;
        }
        b |= iBit;
    }
    const MapRecord r = {iBucket, iPage, iFrom, iOfft + 8};
    if (OvSetPut(&aMap_, &r) != KELTO_OK)
        rc_ = KELTO_NOMEM;
}

void Checker::WalkMap() {
    const uint32_t iChain = ++iChain_;
    uint64_t iMap = 1;
    const unsigned char *z = zHeader_;
    uint32_t iFirst = LH_HDR_RECORDS, iCountOfft = LH_HDR_NREC, iNextOfft = LH_HDR_NEXTMAP;
    sStats_.nMapPage = 1;
    for (;;) {
        const uint32_t nRoom = (iPageSize_ - iFirst) / LH_MAP_RECORD;
        uint32_t nRec = OvBigEndianGet32(z + iCountOfft);
        if (nRec > nRoom) {
            Fault(iMap, iCountOfft, "the page counts %u map records; it has room for %u", nRec,
                  nRoom);
            nRec = nRoom;
        }
        for (uint32_t i = 0; i < nRec && rc_ == KELTO_OK; i++) {
            const uint32_t iOfst = iFirst + i * LH_MAP_RECORD;
            AddMapRecord(OvBigEndianGet64(z + iOfst), OvBigEndianGet64(z + iOfst + 8), iMap, iOfst);
        }
        const uint64_t iNext = OvBigEndianGet64(z + iNextOfft);
        if (iNext == 0 || rc_ != KELTO_OK)
            break;
        // A map page is filled before the next one is started.
        if (nRec != nRoom)
            Fault(iMap, iNextOfft,
                  "the map goes on at page %llu though this page holds %u of %u "
                  "records",
                  U(iNext), nRec, nRoom);
        if (!Claim(iNext, Use::Map, iChain, iMap, iNextOfft, "next map page") ||
            Read(iNext, zPage_) != KELTO_OK)
            break;
        iMap = iNext;
        z = zPage_;
        iFirst = LH_MAP_RECORDS;
        iCountOfft = LH_MAP_NREC;
        iNextOfft = LH_MAP_NEXT;
    }
    const uint64_t nMap = OvSetUsed(&aMap_);
    sStats_.nBucket = nMap;
    if (!bBuckets_ || rc_ != KELTO_OK)
        return;
    // Bucket 0 is mapped with the first record; every other bucket by the split that made it.
    const uint64_t S = sRule_.iSplitBucket, M = sRule_.iMaxSplitBucket;
    if (nMap == 0 && (S != 0 || M != 1))
        Fault(1, LH_HDR_SPLIT, "the table has split (S = %llu, M = %llu) but maps no bucket", U(S),
              U(M));
    else if (nMap != 0 && nMap != S + M)
        Fault(1, LH_HDR_NREC, "the map holds %llu buckets; the table has S + M = %llu", U(nMap),
              U(S + M));
}

void Checker::WalkBucket(const MapRecord &r) {
    const uint32_t iChain = ++iChain_;
    if (!Claim(r.iPage, Use::Master, iChain, r.iFromPage, r.iFromOfft, "master page"))
        return;
    ForgetKeys();
    for (uint64_t iPage = r.iPage; rc_ == KELTO_OK;) {
        if (Read(iPage, zPage_) != KELTO_OK)
            return;
        CheckDataPage(iPage, r.iBucket);
        const uint64_t iNext = OvBigEndianGet64(zPage_ + LH_PG_SLAVE);
        if (iNext == 0 || !Claim(iNext, Use::Slave, iChain, iPage, LH_PG_SLAVE, "slave page"))
            return;
        iPage = iNext;
    }
}

// Marks n bytes from iOfft as a cell's or a free block's; false (with a fault) when they overlap
// something already there.
bool Checker::Cover(uint64_t iPage, uint32_t iOfft, uint64_t n, bool bCell) {
    const uint8_t iHead = bCell ? kByteCellHead : kByteFreeHead;
    const char *zWhat = bCell ? "cell" : "free block";
    if (aByte_[iOfft] == iHead) {
        Fault(iPage, iOfft, "the %s chain comes back to offset %u: it loops",
              bCell ? "cell" : "free block", iOfft);
        return false;
    }
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t b = aByte_[iOfft + i];
        if (b != kByteNone) {
            Fault(iPage, iOfft, "%s of %llu bytes at offset %u overlaps %s at offset %llu", zWhat,
                  U(n), iOfft, ByteName(b), U(iOfft + i));
            return false;
        }
    }
    memset(aByte_ + iOfft, bCell ? kByteCell : kByteFree, size_t(n));
    aByte_[iOfft] = iHead;
    return true;
}

void Checker::CheckDataPage(uint64_t iPage, uint64_t iBucket) {
    const unsigned char *z = zPage_;
    memset(aByte_, kByteNone, iPageSize_);
    memset(aByte_, kByteHeader, LH_PAGE_HEADER);
    // Free blocks: each at least 4 bytes, inside the page, on nothing else.
    uint32_t iRef = LH_PG_FREE;
    for (uint32_t iOfst = OvBigEndianGet16(z + LH_PG_FREE); iOfst != 0;) {
        if (iOfst < LH_PAGE_HEADER || iOfst + LH_MIN_FREE_BLOCK > iPageSize_) {
            Fault(iPage, iRef, "free block offset %u lies outside the page's room", iOfst);
            break;
        }
        uint32_t nSize = OvBigEndianGet16(z + iOfst + 2);
        if (nSize < LH_MIN_FREE_BLOCK) {
            Fault(iPage, iOfst, "free block of %u bytes: blocks have at least %u", nSize,
                  LH_MIN_FREE_BLOCK);
            nSize = LH_MIN_FREE_BLOCK;
        }
        if (iOfst + nSize > iPageSize_) {
            Fault(iPage, iOfst, "free block of %u bytes runs past the end of the page", nSize);
            nSize = iPageSize_ - iOfst;
        }
        if (!Cover(iPage, iOfst, nSize, false))
            break;
        iRef = iOfst;
        iOfst = OvBigEndianGet16(z + iOfst);
    }
    // Cells: the header inside the page, a local cell's key and data too; none on another.
    iRef = LH_PG_CELL;
    for (uint32_t iOfst = OvBigEndianGet16(z + LH_PG_CELL); iOfst != 0 && rc_ == KELTO_OK;) {
        if (iOfst < LH_PAGE_HEADER || iOfst + LH_CELL_HEADER > iPageSize_) {
            Fault(iPage, iRef, "cell offset %u lies outside the page's room", iOfst);
            break;
        }
        const unsigned char *c = z + iOfst;
        const uint32_t nHash = OvBigEndianGet32(c + LH_CELL_HASH);
        const uint32_t nKey = OvBigEndianGet32(c + LH_CELL_NKEY);
        const uint64_t nData = OvBigEndianGet64(c + LH_CELL_NDATA);
        const uint64_t iOvfl = OvBigEndianGet64(c + LH_CELL_OVFL);
        uint64_t nSize = iOvfl ? LH_CELL_HEADER : uint64_t(LH_CELL_HEADER) + nKey + nData;
        bool bBody = true;
        if (nSize > iPageSize_ - iOfst) {
            Fault(iPage, iOfst, "cell of %llu bytes runs past the end of the page", U(nSize));
            nSize = LH_CELL_HEADER;
            bBody = false;
        }
        if (!Cover(iPage, iOfst, nSize, true)) {
            if (aByte_[iOfst] == kByteCellHead)
                break; // the chain loops
            bBody = false;
        }
        if (nKey == 0) {
            Fault(iPage, iOfst + LH_CELL_NKEY, "cell with an empty key");
            bBody = false;
        }
        if (nData >= (uint64_t(1) << 63)) {
            Fault(iPage, iOfst + LH_CELL_NDATA, "cell data length %llu is out of range", U(nData));
            bBody = false;
        }
        sStats_.nRecord++;
        sStats_.nKeyBytes += nKey;
        sStats_.nDataBytes += bBody ? nData : 0;
        sStats_.nCellBytes += nSize;
        if (bBody) {
            KeyRead k = {true, 0, 0};
            if (iOvfl) {
                k = ReadOverflow(iPage, iOfst, nKey, nData, iOvfl);
            } else {
                KeyDigest d;
                d.Add(c + LH_CELL_HEADER, nKey);
                k = {true, d.Hash(), d.Digest()};
            }
            if (k.bOk)
                CheckPlacement(iPage, iOfst, nHash, nKey, k, iBucket);
        }
        iRef = iOfst + LH_CELL_NEXT;
        iOfst = OvBigEndianGet16(c + LH_CELL_NEXT);
    }
}

// Follows an overflow chain to offset 8 of its next page; false (with a fault unless a read
// failed) when the chain cannot go on although nLeft bytes remain.
bool Checker::NextOverflow(uint64_t *piPage, uint32_t *piPos, uint32_t iChain, uint64_t nLeft) {
    const uint64_t iNext = OvBigEndianGet64(zOvfl_ + LH_OVFL_NEXT);
    if (iNext == 0) {
        Fault(*piPage, LH_OVFL_NEXT, "the overflow chain ends %llu bytes before its record does",
              U(nLeft));
        return false;
    }
    if (!Claim(iNext, Use::Overflow, iChain, *piPage, LH_OVFL_NEXT, "overflow page") ||
        Read(iNext, zOvfl_) != KELTO_OK)
        return false;
    *piPage = iNext;
    *piPos = LH_OVFL_PAYLOAD;
    return true;
}

// Walks a record's overflow chain: the key from offset 18 of the first page, the data right
// after it (where the first page says it begins), and exactly as many pages as they take.
KeyRead Checker::ReadOverflow(uint64_t iCellPage, uint32_t iCellOfft, uint32_t nKey, uint64_t nData,
                              uint64_t iFirst) {
    KeyRead k = {false, 0, 0};
    const uint32_t iChain = ++iChain_;
    sStats_.nOverflowRecord++;
    if (!Claim(iFirst, Use::Overflow, iChain, iCellPage, iCellOfft + LH_CELL_OVFL,
               "overflow page") ||
        Read(iFirst, zOvfl_) != KELTO_OK)
        return k;
    const uint64_t iDataPage = OvBigEndianGet64(zOvfl_ + LH_OVFL_DATA_PAGE);
    const uint32_t iDataOfft = OvBigEndianGet16(zOvfl_ + LH_OVFL_DATA_OFFT);
    uint64_t iPage = iFirst;
    uint32_t iPos = LH_OVFL_KEY;
    KeyDigest d;
    for (uint64_t nLeft = nKey; nLeft > 0;) {
        if (iPos == iPageSize_ && !NextOverflow(&iPage, &iPos, iChain, nLeft + nData))
            return k;
        const uint32_t n = uint32_t(nLeft < iPageSize_ - iPos ? nLeft : iPageSize_ - iPos);
        d.Add(zOvfl_ + iPos, n);
        iPos += n;
        nLeft -= n;
    }
    k = {true, d.Hash(), d.Digest()};
    // The data begins where the key ends (an offset of the page size wraps to 0 in 16 bits); a
    // key that fills its last page puts data that was there from the start at offset 8 of the
    // next page instead.
    const bool bHere = iDataPage == iPage && iDataOfft == (iPos & 0xFFFF);
    const bool bNext = iPos == iPageSize_ && nData > 0 && iDataOfft == LH_OVFL_PAYLOAD &&
                       iDataPage == OvBigEndianGet64(zOvfl_ + LH_OVFL_NEXT);
    if (!bHere && !bNext)
        Fault(iFirst, LH_OVFL_DATA_PAGE,
              "the data is said to begin at page %llu offset %u; the key ends at page %llu offset "
              "%u",
              U(iDataPage), iDataOfft, U(iPage), iPos);
    for (uint64_t nLeft = nData; nLeft > 0;) {
        if (iPos == iPageSize_ && !NextOverflow(&iPage, &iPos, iChain, nLeft))
            return k;
        const uint32_t n = uint32_t(nLeft < iPageSize_ - iPos ? nLeft : iPageSize_ - iPos);
        iPos += n;
        nLeft -= n;
    }
    uint64_t iNext = OvBigEndianGet64(zOvfl_ + LH_OVFL_NEXT);
    if (iNext != 0) {
        Fault(iPage, LH_OVFL_NEXT, "the overflow chain goes on at page %llu past its record's end",
              U(iNext));
        // The rest of the chain is the record's all the same.
        while (iNext != 0 && Claim(iNext, Use::Overflow, iChain, iPage, 0, "overflow page") &&
               Read(iNext, zOvfl_) == KELTO_OK) {
            iPage = iNext;
            iNext = OvBigEndianGet64(zOvfl_ + LH_OVFL_NEXT);
        }
    }
    return k;
}

void Checker::CheckPlacement(uint64_t iPage, uint32_t iOfft, uint32_t nHash, uint32_t nKey,
                             const KeyRead &k, uint64_t iBucket) {
    if (bHash_) {
        if (k.nHash != nHash)
            Fault(iPage, iOfft + LH_CELL_HASH, "the cell's hash %08x is not its key's hash %08x",
                  nHash, k.nHash);
        const uint64_t iWant = lhBucketOf(&sRule_, k.nHash);
        if (iWant != iBucket)
            Fault(iPage, iOfft, "the key hashes to bucket %llu but lies in bucket %llu", U(iWant),
                  U(iBucket));
    }
    RememberKey(iPage, iOfft, nKey, k, iBucket);
}

void Checker::ForgetKeys() {
    if (nKeyUsed_ != 0)
        memset(aKeys_, 0, size_t(nKeySlot_) * sizeof(KeySeen));
    nKeyUsed_ = 0;
}

void Checker::RememberKey(uint64_t iPage, uint32_t iOfft, uint32_t nKey, const KeyRead &k,
                          uint64_t iBucket) {
    if (2 * (nKeyUsed_ + 1) > nKeySlot_) {
        // Twice the slots, the keys of this bucket placed again.
        const uint32_t nNew = nKeySlot_ ? 2 * nKeySlot_ : 64;
        auto *aNew = static_cast<KeySeen *>(nNew <= UINT32_MAX / sizeof(KeySeen)
                                                ? OvMemBackendAlloc(pMem_, nNew * sizeof(KeySeen))
                                                : nullptr);
        if (aNew == nullptr) {
            rc_ = KELTO_NOMEM;
            return;
        }
        memset(aNew, 0, size_t(nNew) * sizeof(KeySeen));
        for (uint32_t i = 0; i < nKeySlot_; i++) {
            if (!aKeys_[i].bUsed)
                continue;
            uint32_t j = uint32_t(aKeys_[i].iDigest) & (nNew - 1);
            while (aNew[j].bUsed)
                j = (j + 1) & (nNew - 1);
            aNew[j] = aKeys_[i];
        }
        if (aKeys_)
            OvMemBackendFree(pMem_, aKeys_);
        aKeys_ = aNew;
        nKeySlot_ = nNew;
    }
    uint32_t j = uint32_t(k.iDigest) & (nKeySlot_ - 1);
    for (; aKeys_[j].bUsed; j = (j + 1) & (nKeySlot_ - 1)) {
        const KeySeen &o = aKeys_[j];
        if (o.iDigest == k.iDigest && o.nHash == k.nHash && o.nKey == nKey) {
            Fault(iPage, iOfft,
                  "the key is stored twice in bucket %llu: also at page %llu offset %u", U(iBucket),
                  U(o.iPage), o.iOfft);
            return;
        }
    }
    aKeys_[j] = KeySeen{k.iDigest, iPage, k.nHash, nKey, iOfft, true};
    nKeyUsed_++;
}

void Checker::WalkFreeList() {
    const uint32_t iChain = ++iChain_;
    uint64_t iFrom = 1;
    uint32_t iOfft = LH_HDR_FREE;
    for (uint64_t iPage = OvBigEndianGet64(zHeader_ + LH_HDR_FREE); iPage != 0;) {
        if (!Claim(iPage, Use::Free, iChain, iFrom, iOfft, "free page") ||
            Read(iPage, zPage_) != KELTO_OK)
            return;
        iFrom = iPage;
        iOfft = 0;
        iPage = OvBigEndianGet64(zPage_);
    }
}

void Checker::ReportUnreached() {
    for (uint64_t i = 2; i < nPage_;) {
        // Pages that can carry nothing (those of the lock bytes) are reached by nothing.
        if (aUse_[i] != Use::None || !lhPageNumberOk(&sRule_, i)) {
            i++;
            continue;
        }
        uint64_t j = i + 1;
        while (j < nPage_ && aUse_[j] == Use::None && lhPageNumberOk(&sRule_, j))
            j++;
        if (j == i + 1)
            Fault(i, 0, "page %llu is reached from nowhere", U(i));
        else
            Fault(i, 0, "pages %llu to %llu are reached from nowhere", U(i), U(j - 1));
        i = j;
    }
}

int Checker::Run() {
    iPageSize_ = sSource_.iPageSize;
    if (iPageSize_ < 512 || iPageSize_ > 65536)
        return KELTO_INVALID;
    nPage_ = sSource_.nFileBytes / iPageSize_;
    sStats_.nPage = nPage_;
    if (sSource_.nFileBytes % iPageSize_ != 0)
        Fault(nPage_, 0, "the file ends %llu bytes into page %llu",
              U(sSource_.nFileBytes % iPageSize_), U(nPage_));
    // A file of the database header alone holds no record yet.
    if (nPage_ < 2)
        return KELTO_OK;
    sRule_.iPageSize = iPageSize_;
    sRule_.nPageEnd = nPage_;
    sRule_.iSplitBucket = 0;
    sRule_.iMaxSplitBucket = 1;
    sRule_.iMaxSplitNext = 2;
    if (!Allocate())
        return KELTO_NOMEM;
    if (Read(1, zHeader_) != KELTO_OK || !CheckHeader())
        return rc_;
    WalkMap();
    for (uint32_t i = 0; i < OvSetUsed(&aMap_) && rc_ == KELTO_OK; i++)
        WalkBucket(*static_cast<const MapRecord *>(OvSetAt(&aMap_, i)));
    if (rc_ == KELTO_OK)
        WalkFreeList();
    if (rc_ == KELTO_OK)
        ReportUnreached();
    return rc_;
}

} // namespace

int lhCheckFile(OvMemBackend *pMem, const LhCheckSource &sSource, LhCheckReport xReport,
                void *pReportCtx, LhCheckStats *pStats) {
    *pStats = LhCheckStats{};
    Checker sCheck(pMem, sSource, xReport, pReportCtx, pStats);
    return sCheck.Run();
}
