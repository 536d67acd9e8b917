// The linear hash engine "hash": the on-disk layout of its pages, its in-memory objects (bucket
// map, resident buckets with their page and cell objects, cursors) and the operations its files
// share. Everything of pages goes through the pager's kelto_kv_io services.
#ifndef KELTO_ENGINES_LHASH_H
#define KELTO_ENGINES_LHASH_H

#include "engines/engine_registry.h"
#include "base/bytes.h"
#include "base/hash_chains.h"

// ---------------------------------------------------------------- file layout (big-endian)
//
// Page 1, the engine header and first bucket map page:
//   0 magic (4), 4 probe hash of "kx7:orvane" (4), 8 first free page (8), 16 split bucket S (8),
//   24 maximum split bucket M (8, a power of two), 32 next map page (8), 40 map records here (4),
//   44 map records of 16 bytes (bucket, master page) up to the end of the page.
// Further map pages: 0 next map page (8), 8 records here (4), 12 records.
// Free pages: 0 next free page (8); the rest is garbage.
// Data pages: 0 first cell offset (2), 2 first free block offset (2), 4 next page of the bucket
//   chain (8); cells and free blocks from offset 12 on.
// Cell: 0 hash (4), 4 key length (4), 8 data length (8), 16 next cell offset (2), 18 first
//   overflow page (8, 0 for a local cell), 26 key and data (local cells only).
// Free block: 0 next free block offset (2), 2 block size (2); never smaller than 4 bytes.
// Overflow chain: every page 0 next page (8). First page: 8 page where the data begins (8),
//   16 offset there (2), 18 key bytes; later pages: payload from 8. Data follows the key. A data
//   offset of 0 or of the page size means "offset 8 of the next page".

inline constexpr uint32_t LH_MAGIC = 0xDE671CEFu;
inline constexpr char LH_PROBE_TEXT[] = "kx7:orvane";
inline constexpr uint32_t LH_PROBE_LEN = 10;

inline constexpr uint32_t LH_HDR_MAGIC = 0;
inline constexpr uint32_t LH_HDR_PROBE = 4;
inline constexpr uint32_t LH_HDR_FREE = 8;
inline constexpr uint32_t LH_HDR_SPLIT = 16;
inline constexpr uint32_t LH_HDR_MAXSPLIT = 24;
inline constexpr uint32_t LH_HDR_NEXTMAP = 32;
inline constexpr uint32_t LH_HDR_NREC = 40;
inline constexpr uint32_t LH_HDR_RECORDS = 44;
inline constexpr uint32_t LH_MAP_NEXT = 0;
inline constexpr uint32_t LH_MAP_NREC = 8;
inline constexpr uint32_t LH_MAP_RECORDS = 12;
inline constexpr uint32_t LH_MAP_RECORD = 16;

inline constexpr uint32_t LH_PG_CELL = 0;
inline constexpr uint32_t LH_PG_FREE = 2;
inline constexpr uint32_t LH_PG_SLAVE = 4;
inline constexpr uint32_t LH_PAGE_HEADER = 12;

inline constexpr uint32_t LH_CELL_HASH = 0;
inline constexpr uint32_t LH_CELL_NKEY = 4;
inline constexpr uint32_t LH_CELL_NDATA = 8;
inline constexpr uint32_t LH_CELL_NEXT = 16;
inline constexpr uint32_t LH_CELL_OVFL = 18;
inline constexpr uint32_t LH_CELL_HEADER = 26;

inline constexpr uint32_t LH_OVFL_NEXT = 0;
inline constexpr uint32_t LH_OVFL_DATA_PAGE = 8;
inline constexpr uint32_t LH_OVFL_DATA_OFFT = 16;
inline constexpr uint32_t LH_OVFL_KEY = 18;
inline constexpr uint32_t LH_OVFL_PAYLOAD = 8;

inline constexpr uint32_t LH_MIN_FREE_BLOCK = 4;
// The most cells a page can hold.
inline constexpr uint32_t LH_MAX_PAGE_CELLS = 65536 / LH_CELL_HEADER;
// Keys of overflow cells are kept in memory, once read, up to this length.
inline constexpr uint32_t LH_KEY_COPY_MAX = 262144;
// Only the first bytes of a key feed the hash.
inline constexpr uint32_t LH_HASH_PREFIX = 2048;
// Resident buckets are trimmed to this many bytes of pages unless the handle sets a limit: 64 MiB,
// a small share of today's memory that keeps a database of about 50 MB of records resident.
inline constexpr uint32_t LH_CACHE_BYTES = 64u << 20;
// Buckets whose directories stay in memory after their pages were given back (asleep), counted
// in pages, as a multiple of the resident budget: a sleeping page costs its directory (6 bytes a
// cell) and its page object, about a tenth of a page.
inline constexpr uint32_t LH_ASLEEP_PER_RESIDENT = 3;
// The table grows by one bucket whenever the bytes that cells take in the buckets known so far
// exceed, on average, the split fill of the table's bucket count (lhSplitFill): a small table
// splits at 2 pages' worth of cells per bucket, and every 8 buckets more add a page to that, up
// to 24. The last page of a bucket is half empty on average, so long buckets keep that loss to a
// small share of a large file (about 2% at 24 pages), while a small table keeps short buckets.
inline constexpr uint32_t LH_SPLIT_PAGES_FIRST = 2;
inline constexpr uint32_t LH_SPLIT_PAGES_MAX = 24;
inline constexpr uint32_t LH_SPLIT_BUCKETS_PER_PAGE = 8;
// The split fill of a table of nBucket buckets, in 1/LH_SPLIT_BUCKETS_PER_PAGE of a page's cell
// space per bucket.
inline uint64_t lhSplitFill(uint64_t nBucket) {
    const uint64_t nMax = uint64_t(LH_SPLIT_PAGES_MAX) * LH_SPLIT_BUCKETS_PER_PAGE;
    const uint64_t nFill = uint64_t(LH_SPLIT_PAGES_FIRST) * LH_SPLIT_BUCKETS_PER_PAGE + nBucket;
    return nFill < nMax ? nFill : nMax;
}

// Marks the state of an instance between xInit and its first xOpen.
inline constexpr int LH_NOT_OPEN = 1;

struct LhEngine;
struct LhPage;
struct LhCell;

// One bucket of the in-memory map. Invariants: at most one of pMaster (the bucket's resident
// master page object) and pAsleep (its master object kept with its directory while its pages
// are given back) is set. bChecked: every page of the bucket passed the full check of its
// header, free blocks and cells in this instance (the engine's own writes keep them sound, and
// a reset of the instance forgets it). bKnown: the bucket's used bytes are in the engine's
// nUsed.
struct LhMapEntry {
    uint64_t iBucket;
    uint64_t iPage;
    LhMapEntry *pOlder; // entries in the order of installation (the order of the file's records)
    LhMapEntry *pNewer;
    LhMapEntry *pNextCollide;
    LhMapEntry *pPrevCollide;
    LhPage *pMaster;
    LhPage *pAsleep;
    bool bChecked;
    bool bKnown;
};
using LhMapChains = OvHashChains<LhMapEntry, &LhMapEntry::pNextCollide, &LhMapEntry::pPrevCollide>;

// One cell of a resident bucket. A local cell's key and data are read from its page's bytes at
// iStart + 26 (the page is referenced while the bucket is resident, so the bytes stay put);
// an overflow cell keeps its key in pKeyCopy once read (keys up to 262,144 bytes), and its
// data location once read (bDataLoc).
struct LhCell {
    // What a lookup reads first, together.
    uint32_t nHash;
    uint32_t nKey;
    LhCell *pNextCollide; // chain of the master's table slot
    LhPage *pPage;        // the page holding the cell
    uint32_t iStart;
    bool bDataLoc;
    bool bTransient; // a cursor's copy of a cell read in place: keeps no key copy
    uint64_t nData;
    uint64_t iOvfl; // first overflow page, 0 for a local cell
    unsigned char *pKeyCopy;
    uint64_t iDataPage;
    uint32_t iDataOfft;
    LhCell *pPrevCollide;
    LhCell *pOlder; // the bucket's cells in order (see LhPage)
    LhCell *pNewer;
};
using LhCellChains = OvHashChains<LhCell, &LhCell::pNextCollide, &LhCell::pPrevCollide>;

// The slot of a cell in its bucket's table. The cells of one bucket share the low bits of their
// hash (the bucket number), so the table is indexed by a mix in which the high bits count.
inline uint32_t lhCellSlot(uint32_t nHash) {
    const uint32_t x = nHash * 0x9E3779B1u;
    return x ^ (x >> 15);
}

// A data page in memory. A bucket is resident as a unit: its master object owns the slave
// objects, every cell object (from the bucket's arena), and one pager reference on each of its
// pages; releasing the master frees all of it (lhBucketEvict). A bucket read only since it was
// loaded may instead fall asleep: its pages are given back, its page objects and directories
// stay (pRaw and zData null, bUnfetched) and it wakes without reading its pages' structure
// again; a lookup then gets only the page its directory points at, anything else every page
// (a bucket with cell objects has all its pages). The
// directory (aDirHash, aDirOff, nDir) lists the hash and offset of each cell of the page's chain
// in chain order, so that a lookup compares hashes in one array; it is valid while the master's
// bDir is set, which only a bucket without cell objects has (writes need them). Invariants: every
// cell of the bucket, whichever page holds it, is in the master's sCells and list
// (pCellFirst..pCellLast through pNewer), and the list runs page by page in chain order (master
// first), each page's cells in the order of its cell chain from pHeadCell, so that iteration does
// not depend on what was loaded when; pRaw's pUserData points back at the object while it lives
// (the pager's unpin callback only clears pRaw when it discards pages); iCell, iFree, iSlave mirror
// the page header; nFree is the sum of the page's free blocks. Slaves run in chain order from the
// master's pNextSlave to pLastSlave.
struct LhPage {
    LhEngine *pEngine;
    kelto_page *pRaw;
    unsigned char *zData; // pRaw's bytes (they stay put while the page is cached)
    uint64_t iPage;       // the page's number
    uint32_t *aDirHash;   // nDir hashes, then nDir 16-bit offsets, in one block
    uint32_t nDir;
    uint32_t iCell;
    uint32_t iFree;
    uint64_t iSlave;
    uint32_t nFree;
    LhPage *pMaster;     // itself for a master page
    LhPage *pNextSlave;  // next page of the chain that is loaded (all of them are)
    LhCell *pHeadCell;   // the cell at the head of this page's chain, null when it has none
    uint32_t nChainCell; // cells of the page's chain when it was read
    // Master pages only.
    LhPage *pLastSlave;
    uint32_t nSlave;
    OvBuckets<LhCell> sCells; // worked on through LhCellChains
    uint32_t nCell;
    LhCell *pCellFirst;
    LhCell *pCellLast;
    LhMapEntry *pEntry;
    void *pArena;        // blocks of the bucket's cells, each linked by its first word
    LhCell *pArenaNext;  // cells of the newest block not handed out yet
    uint32_t nArenaLeft; // how many
    LhCell *pFreeCell;   // discarded cells for reuse, linked through pNewer
    bool bCells;         // the cell objects are loaded (a lookup alone reads the pages in place)
    bool bDir;           // every page of the bucket has its directory
    // A filter of the hashes in the bucket's directories (master, with bDir, when it could be
    // made): two bits set for every cell, 16 bits a cell (nFilterCells at most, then it is made
    // again). A hash whose bits are not both set is in no directory. Removed cells leave their
    // bits (nFilterStale of them). With it, for each of the nSigPage pages the bucket had when it
    // was made (apSigPage, chain order), a signature of 128 bits, two set for each of the
    // page's cells (aPageSig, two words a page): a page whose signature lacks a hash's bits
    // holds no cell of it. A cell added to a page not among them makes it one of them while
    // there is room for nSigRoom pages, else drops the filter.
    uint64_t *aFilter;
    uint64_t *aPageSig;
    LhPage **apSigPage;
    uint32_t nSigPage;
    uint32_t nSigRoom;
    uint32_t nFilterShift; // 32 minus the log2 of the filter's bits
    uint32_t nFilterCells;
    uint32_t nFilterRoom;
    uint32_t nFilterStale;
    bool bKeyCopy;     // some cell holds a key copy: eviction walks the cells to free them
    LhPage *pLruNewer; // resident (or asleep) buckets, most recently used first
    LhPage *pLruOlder;
    LhPage *pNextAsleep; // the engine's table of page objects without their page, by number
    LhPage *pPrevAsleep;
    bool bUnfetched; // the object gave its page back (pRaw null) and is in that table
    uint32_t nPin;   // cursors standing on the bucket: never evicted while pinned
};
using LhAsleepChains = OvHashChains<LhPage, &LhPage::pNextAsleep, &LhPage::pPrevAsleep>;
// The directory's offsets follow its hashes.
inline uint16_t *lhDirOff(const LhPage *pPage) {
    return reinterpret_cast<uint16_t *>(pPage->aDirHash + pPage->nDir);
}

struct LhCursor;

// Where the next map record goes.
struct LhMapPosition {
    uint64_t iPgno;
    uint32_t iOfft;
    uint32_t nRec;
    uint64_t iNext;
};

// The engine instance (szKv bytes, zero-filled by the pager before xInit, pIo set).
// Invariants: every object comes from sAllocator. pHeader is page 1 (referenced) once it
// exists; S (iSplitBucket) < M (iMaxSplitBucket), M a power of two, iMaxSplitNext = 2M, and
// the three and iFreeList mirror page 1. Buckets 0..S+M-1 exist; nMap entries, unique bucket
// numbers, each in sMap's chains and, when its number is below nIndex, at apIndex[bucket] (the
// map's direct index, which a failed growth leaves shorter). nResident counts the pages the
// resident buckets (pLruNewest..pLruOldest) hold; sleeping buckets are listed
// pAsleepNewest..pAsleepOldest; nAsleep counts the page objects without their page (bUnfetched),
// each in sAsleep by its number. nUsed is the sum, over the nKnown buckets whose map entry has
// bKnown, of the bytes of their pages that free blocks do not cover (the table's fill as far as it
// was seen). Every page number the engine follows is checked against nPageEnd (the pages of the
// file).
struct LhEngine {
    kelto_kv_engine sBase;
    OvMemBackend sAllocator;
    uint32_t (*xHash)(const void *, uint32_t);
    int (*xCmp)(const void *, const void *, uint32_t);
    kelto_page *pHeader;
    LhPage sHeaderObj; // page 1's user data, so that the engine learns when the pager drops it
    OvBuckets<LhMapEntry> sMap; // worked on through LhMapChains
    LhMapEntry **apIndex;       // the entry of each bucket below nIndex (null: none), or null
    uint32_t nIndex;
    uint32_t nMap;
    LhMapEntry *pMapFirst;
    LhMapEntry *pMapLast;
    LhMapPosition sMapPage;
    uint32_t iPageSize;
    uint64_t iFreeList;
    uint64_t iSplitBucket;
    uint64_t iMaxSplitBucket;
    uint64_t iMaxSplitNext;
    uint32_t nMagic;
    int iOpenRc; // LH_NOT_OPEN until xOpen ran, then its result
    uint64_t nPageEnd;
    LhPage *pLruNewest;
    LhPage *pLruOldest;
    uint32_t nResident;
    uint32_t nBudget;    // pages of resident buckets kept after an operation
    uint32_t nBudgetSet; // the budget configured (0: from LH_CACHE_BYTES)
    LhPage *pAsleepNewest;
    LhPage *pAsleepOldest;
    uint32_t nAsleep;
    OvBuckets<LhPage> sAsleep; // worked on through LhAsleepChains
    uint64_t nUsed;
    uint64_t nKnown;
    LhCursor *pCursors;
    uint32_t nDelivering; // consumers running inside xKey/xData: no writes meanwhile
};

// Where a cursor stands: not positioned yet (after xCursorInit, or when the engine drops its
// state), on a cell (pCell may be null after deleting the last cell of a bucket), or at the end
// (it ran out or a seek failed), numbered 1 to 3 as the state always was.
enum class LhCursorState : int { NotPositioned = 1, OnCell = 2, Ended = 3 };

// The cursor. iState keeps its name though it holds an LhCursorState. The cursor pins the bucket it
// stands on (pBucket) and nothing else.
struct LhCursor {
    kelto_kv_cursor sBase;
    LhCursorState iState;
    int bFirstUse;
    int iDir; // +1 after xFirst/xNext/xSeek, -1 after xLast/xPrev
    LhCell *pCell;
    LhPage *pBucket;
    LhMapEntry *pMapEntry; // bucket to visit next
    LhCursor *pNextCursor;
    LhCell sTransient; // the cell a lookup found by reading the pages in place
};

// Follows a chain of pages (overflow, slave, map or free pages) and tells when it comes back to
// a page it visited, or runs longer than the file has pages. The page remembered is replaced
// at every power of two steps, so a loop is caught within twice its length.
struct LhLoopGuard {
    uint64_t iSaved;
    uint64_t nMax;
    uint64_t nPower = 1;
    uint64_t nLam = 0;
    uint64_t nStep = 0;
    LhLoopGuard(uint64_t iFirst, uint64_t nPages) : iSaved(iFirst), nMax(nPages) {}
    bool Loops(uint64_t iNext) {
        if (iNext == iSaved || ++nStep >= nMax)
            return true;
        if (++nLam == nPower) {
            iSaved = iNext;
            nPower <<= 1;
            nLam = 0;
        }
        return false;
    }
};

// A piece of data to write.
struct LhPart {
    const unsigned char *p;
    uint64_t n;
};

// Releases a page reference when the scope ends.
struct LhPageRef {
    const kelto_kv_io *pIo;
    kelto_page *pPage = nullptr;
    explicit LhPageRef(const LhEngine *pEngine) : pIo(pEngine->sBase.pIo) {}
    ~LhPageRef() { Reset(); }
    LhPageRef(const LhPageRef &) = delete;
    LhPageRef &operator=(const LhPageRef &) = delete;
    void Reset(kelto_page *p = nullptr) {
        if (pPage)
            pIo->xPageUnref(pPage);
        pPage = p;
    }
    kelto_page *Release() {
        kelto_page *p = pPage;
        pPage = nullptr;
        return p;
    }
};

// ---------------------------------------------------------------- lhash_format.cpp
uint32_t lhash_bin_hash(const void *pKey, uint32_t nKey);
uint64_t lhBucketOf(const LhEngine *pEngine, uint32_t nHash);
// 2 <= page < nPageEnd and not a page holding the file's lock bytes.
bool lhPageNumberOk(const LhEngine *pEngine, uint64_t iPage);
// A page by a number read from the file: KELTO_CORRUPT for a number that cannot be a page.
[[nodiscard]] int lhGetPage(LhEngine *pEngine, uint64_t iPage, kelto_page **ppPage);
// The same for a page that no bucket holds yet (an overflow, free or map page, or a bucket's page
// about to be loaded): KELTO_CORRUPT also when a resident or sleeping bucket holds the page (the
// file names it twice, and writing it would change cells that bucket checked when it loaded).
[[nodiscard]] int lhGetLoosePage(LhEngine *pEngine, uint64_t iPage, kelto_page **ppPage);
// The shared lock (through a lookup of page 1), then the instance's open result.
[[nodiscard]] int lhEnsureOpen(LhEngine *pEngine);
// Page 1 of a database that has none yet (the first write).
[[nodiscard]] int lhEnsureHeaderPage(LhEngine *pEngine);
LhMapEntry *lhMapFind(const LhEngine *pEngine, uint64_t iBucket);
// Adds the map record (bucket, page) to the file and the in-memory map. Every fallible step
// runs before the first byte changes, so a failure leaves the map as it was.
[[nodiscard]] int lhMapWriteRecord(LhEngine *pEngine, uint64_t iBucket, uint64_t iPage,
                                   LhMapEntry **ppEntry);
void lhHeaderPut64(LhEngine *pEngine, uint32_t iOfst, uint64_t iValue);
[[nodiscard]] int lhErr(LhEngine *pEngine, const char *zMsg, int rc);

// ---------------------------------------------------------------- lhash_bucket.cpp
// The resident bucket of a map entry, loaded with all its slaves when needed; with bCells its
// cell objects too (every caller but a lookup needs them).
[[nodiscard]] int lhLoadBucket(LhEngine *pEngine, LhMapEntry *pEntry, LhPage **ppMaster,
                               bool bCells = true);
// Looks a key up in a resident bucket by reading its pages in place; a match is filled into
// *pOut as a transient cell.
[[nodiscard]] int lhScanBucket(LhPage *pMaster, const void *pKey, uint32_t nKey, uint32_t nHash,
                               LhCell *pOut, bool *pbFound);
// Frees a resident or sleeping bucket's objects and gives back its page references.
void lhBucketEvict(LhPage *pMaster);
// Whether a page of the file belongs to a bucket that gave it back (asleep, or awake but
// without that page yet).
bool lhPageAsleep(const LhEngine *pEngine, uint64_t iPage);
// Gets the page of a page object that gave it back (nothing when it has it).
[[nodiscard]] int lhPageFetch(LhPage *pPage);
// The cell of entry i of a page's directory, as a transient cell (the page got when needed).
[[nodiscard]] int lhDirCell(LhPage *pPage, uint32_t i, LhCell *pOut);
// Removes the cell at iStart from a writable page of a bucket that has its directories and no
// cell objects: out of the page's chain and directory, its bytes free space. *piDir is the
// entry it had. KELTO_CORRUPT when the directory does not hold it.
[[nodiscard]] int lhDirUnlink(LhPage *pPage, uint32_t iStart, uint32_t *piDir);
// Whether a bucket's directory holds a cell of this hash (the bucket resident without cell
// objects, or asleep).
bool lhDirHolds(LhPage *pMaster, uint32_t nHash);
// A cell of this hash joined the directory of pPage: its bucket's filter learns it.
void lhDirFilterAdd(LhPage *pPage, uint32_t nHash);
// Puts unpinned buckets to sleep (or evicts them), least recently used first, down to the budget.
void lhCacheTrim(LhEngine *pEngine);
// Gives a resident bucket's cell objects up for directories of its pages made from them, so that
// it can sleep and takes writes in place; cursors standing on a cell go on from a copy of it.
// Whether the bucket has its directories and no cell objects now (false without memory for the
// directories: it keeps its cell objects).
bool lhBucketDropCells(LhPage *pMaster);
// Attaches a loaded master to its map entry and the resident list.
void lhBucketAttach(LhPage *pMaster, LhMapEntry *pEntry);
// A page object for a page the caller holds a reference on, attached to it as its user data;
// with a master it joins the end of the master's slaves. Null when there is no memory.
[[nodiscard]] LhPage *lhNewPageObject(LhEngine *pEngine, kelto_page *pRaw, LhPage *pMaster);
// Takes a page object off its page (user data cleared, reference given back), or out of the
// table of pages without their page, and frees it.
void lhFreePageObject(LhEngine *pEngine, LhPage *pPage);
// A zero-filled cell object from the bucket's arena.
[[nodiscard]] LhCell *lhCellNew(LhPage *pMaster);
// Frees a cell's key copy and gives the object back to its bucket's arena for reuse.
void lhCellFree(LhPage *pMaster, LhCell *pCell);
// The bytes of a page that free blocks do not cover, and of all the pages of a bucket.
inline uint32_t lhPageUsed(const LhPage *pPage, uint32_t iPageSize) {
    return iPageSize - LH_PAGE_HEADER - pPage->nFree;
}
uint64_t lhBucketUsed(const LhPage *pMaster);
// Adds a cell to its bucket's table (the list is kept by the chain operations below).
void lhInstallCell(LhPage *pMaster, LhCell *pCell);
// Takes a cell that left its page's chain out of its bucket's table and frees it (cursors on it
// are reset).
void lhCellDiscard(LhCell *pCell);

// ---------------------------------------------------------------- lhash_page.cpp
// The master page of a new bucket: an empty data page, acquired and writable, with its object
// (not yet attached to a map entry).
[[nodiscard]] int lhNewBucketPage(LhEngine *pEngine, LhPage **ppPage);
// Reserves n bytes in one page (made writable once room is found; with bCompact a page whose
// free blocks are too small is packed first); KELTO_FULL, nothing changed, when it has no room.
[[nodiscard]] int lhAllocateSpace(LhPage *pPage, uint32_t n, uint32_t *piOfst,
                                  bool bCompact = true);
// Links a new, empty slave page behind the last page of the bucket's chain, which must have its
// page. The chain's last page is made writable before anything changes, and the slave is linked
// before it is used.
[[nodiscard]] int lhAddSlave(LhPage *pMaster, LhPage **ppSlave);
// Room for n bytes in the bucket: master, then slaves; with bNewSlave a new slave when none has
// room. The page returned is writable.
[[nodiscard]] int lhFindRoom(LhPage *pMaster, uint32_t n, bool bNewSlave, LhPage **ppPage,
                             uint32_t *piOfst);
// Moves a cell's bytes to (pTo, iOfst), reserved by the caller in a writable page of its bucket.
void lhMoveCell(LhCell *pCell, LhPage *pTo, uint32_t iOfst);
// Moves the cells of the bucket's last slaves into the pages before them while they have room;
// slaves left empty leave the chain for the free list. Stops, consistent, at the first failure.
void lhRepackBucket(LhPage *pMaster);
// Writes the cell's header at iStart and links it at the head of its page's chain (and at the
// matching place of the bucket's list).
void lhCellWriteHeader(LhCell *pCell);
// Removes a cell from its page (its bytes become free space) and discards its object; its
// overflow chain is left to the caller.
void lhUnlinkCell(LhCell *pCell);
// Takes the cell out of its page's chain on disk and out of the bucket's list.
void lhUnlinkFromChain(LhCell *pCell);
// Returns n bytes at iOfft to the page's free list (blocks under 4 bytes stay slivers).
void lhFreeSpace(LhPage *pPage, uint32_t iOfft, uint32_t n);
// Bytes a cell occupies in its page.
inline uint32_t lhCellSize(const LhCell *pCell) {
    return pCell->iOvfl ? LH_CELL_HEADER : LH_CELL_HEADER + pCell->nKey + uint32_t(pCell->nData);
}
// Bytes the cell at zCell occupies in its page, read from its header.
inline uint32_t lhCellSizeAt(const unsigned char *zCell) {
    return OvBigEndianGet64(zCell + LH_CELL_OVFL)
               ? LH_CELL_HEADER
               : LH_CELL_HEADER + OvBigEndianGet32(zCell + LH_CELL_NKEY) +
                     uint32_t(OvBigEndianGet64(zCell + LH_CELL_NDATA));
}
inline unsigned char *lhCellBytes(const LhCell *pCell) {
    return pCell->pPage->zData + pCell->iStart;
}
// The key bytes when they are in memory (local cells, and overflow keys already read).
inline const unsigned char *lhCellKey(const LhCell *pCell) {
    return pCell->iOvfl ? pCell->pKeyCopy : lhCellBytes(pCell) + LH_CELL_HEADER;
}
// A page for new content: the head of the free list, else a new page. The page is writable.
[[nodiscard]] int lhAcquirePage(LhEngine *pEngine, kelto_page **ppPage);
// Makes page 1 and every page of the chain from iFirst writable, so that freeing the chain
// afterwards does not fail half-way for want of a journal write (0: no chain, nothing to do).
[[nodiscard]] int lhMakeChainWritable(LhEngine *pEngine, uint64_t iFirst);
// Puts every page of an overflow chain on the free list.
[[nodiscard]] int lhFreeChain(LhEngine *pEngine, uint64_t iFirst);
// Puts a page that lhAcquirePage gave and that was left unused back on the free list. It cannot
// fail: the acquisition made the page and page 1 writable. The caller keeps its reference.
void lhReturnPage(LhEngine *pEngine, kelto_page *pPage);

// ---------------------------------------------------------------- lhash_overflow.cpp
// Writes the key and the data parts into a new overflow chain; its first page and the data
// location come back. Pages acquired before a failure are leaked, nothing else changes.
[[nodiscard]] int lhWriteOvfl(LhEngine *pEngine, const void *pKey, uint32_t nKey,
                              const LhPart *aPart, int nPart, LhCell *pOut);
// Reads the data location of an overflow cell (offsets 8 and 16 of its first page).
[[nodiscard]] int lhLoadDataLoc(LhCell *pCell);
[[nodiscard]] int lhReadKey(LhCell *pCell, kelto_kv_consumer xConsumer, void *pUser);
[[nodiscard]] int lhReadData(LhCell *pCell, kelto_kv_consumer xConsumer, void *pUser);
// Whether the cell's key is these bytes (hash and length compared first); read failures are
// returned, never taken as a mismatch.
[[nodiscard]] int lhKeyEquals(LhEngine *pEngine, LhCell *pCell, const void *pKey, uint32_t nKey,
                              uint32_t nHash, bool *pbEqual);
// Appends bytes after an overflow cell's data, adding pages as needed (the cell's length is
// left to the caller).
[[nodiscard]] int lhAppendOvfl(LhCell *pCell, const void *pData, uint64_t nData);

// ---------------------------------------------------------------- lhash_cursor.cpp
void lhCursorsForgetCell(LhEngine *pEngine, LhCell *pCell);
void lhCursorsForgetBucket(LhEngine *pEngine, LhPage *pMaster);
// Cursors standing on a transient cell of the bucket move onto its cell object.
void lhCursorsAdopt(LhEngine *pEngine, LhPage *pMaster);
// Cursors standing on a cell object of the bucket stand on a transient copy of it instead.
void lhCursorsDetach(LhEngine *pEngine, LhPage *pMaster);
// Cursors standing on a transient cell of pPage at iStart read its data length again.
void lhCursorsReread(LhEngine *pEngine, const LhPage *pPage, uint32_t iStart);
// Cursors standing on a transient cell of pPage at aOld[i] follow it to aNew[i] (n of each).
void lhCursorsRemap(LhEngine *pEngine, const LhPage *pPage, const uint16_t *aOld,
                    const uint16_t *aNew, uint32_t n);
// Finds the cell of a key in a resident bucket (null when absent).
[[nodiscard]] int lhFindCell(LhEngine *pEngine, LhPage *pMaster, const void *pKey, uint32_t nKey,
                             uint32_t nHash, LhCell **ppCell);

// ---------------------------------------------------------------- lhash_insert.cpp
[[nodiscard]] int lh_record_insert(LhEngine *pEngine, const void *pKey, int nKey, const void *pData,
                                   kelto_int64 nData, bool bAppend);

// Method slots, spread over the files by concern.
[[nodiscard]] int lhash_kv_init(kelto_kv_engine *pEngine, int iPageSize);
void lhash_kv_release(kelto_kv_engine *pEngine);
[[nodiscard]] int lhash_kv_config(kelto_kv_engine *pEngine, int iVerb, va_list ap);
[[nodiscard]] int lhash_kv_open(kelto_kv_engine *pEngine, kelto_uint64 nPage);
[[nodiscard]] int lhash_kv_replace(kelto_kv_engine *pEngine, const void *pKey, int nKey,
                                   const void *pData, kelto_int64 nData);
[[nodiscard]] int lhash_kv_append(kelto_kv_engine *pEngine, const void *pKey, int nKey,
                                  const void *pData, kelto_int64 nData);
void lhash_cursor_init(kelto_kv_cursor *pCursor);
[[nodiscard]] int lhash_cursor_seek(kelto_kv_cursor *pCursor, const void *pKey, int nKey,
                                    int iMatch);
[[nodiscard]] int lhash_cursor_first(kelto_kv_cursor *pCursor);
[[nodiscard]] int lhash_cursor_last(kelto_kv_cursor *pCursor);
int lhash_cursor_valid(kelto_kv_cursor *pCursor);
[[nodiscard]] int lhash_cursor_next(kelto_kv_cursor *pCursor);
[[nodiscard]] int lhash_cursor_prev(kelto_kv_cursor *pCursor);
[[nodiscard]] int lhash_cursor_delete(kelto_kv_cursor *pCursor);
[[nodiscard]] int lhash_cursor_key_length(kelto_kv_cursor *pCursor, int *pLen);
[[nodiscard]] int lhash_cursor_key(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer,
                                   void *pUser);
[[nodiscard]] int lhash_cursor_data_length(kelto_kv_cursor *pCursor, kelto_int64 *pLen);
[[nodiscard]] int lhash_cursor_data(kelto_kv_cursor *pCursor, kelto_kv_consumer xConsumer,
                                    void *pUser);
[[nodiscard]] int lhash_cursor_reset(kelto_kv_cursor *pCursor);
void lhash_cursor_release(kelto_kv_cursor *pCursor);

inline LhEngine *lhEngineOf(kelto_kv_engine *pEngine) {
    return reinterpret_cast<LhEngine *>(pEngine);
}
inline LhCursor *lhCursorOf(kelto_kv_cursor *pCursor) {
    return reinterpret_cast<LhCursor *>(pCursor);
}

#endif
