// The write-ahead log of a WAL-mode database, private to pager/: its file layout, the state a
// pager keeps of it (the per-handle index of logged pages, the snapshot and the reader slot it
// holds) and the calls the pager's read, commit, rollback, view and close paths make.
//
// The log "<path>_kelto_wal" (big-endian integers):
//   0    header: magic, version, page size, salt (the generation: a new one whenever the log
//        starts again from its beginning), checksum seed, checksum of these 20 bytes; written by
//        the writer that starts a generation, synced with the generation's first commit
//   32   checkpoint sequence (8 bytes): stepped by every checkpoint before it looks at the
//        readers, and by every restart of the log (see wal_readers.cpp)
//   40   how far the checkpoints got: salt and frame count (4 + 4 bytes)
//   64   the reader slots: for slot i, at 64 + 8 i, the salt and frame count of the snapshot
//        its holders read
//   4096 frames, one after the other: page number (8), database size in pages after the
//        commit on a commit frame or 0 (8), salt (4), zero (4), two checksums (4 + 4), then the
//        page image. The checksums run over every frame from the first of the generation (the
//        seed and salt start them), so a frame counts only when it and every one before it are
//        intact; only frames up to the last intact commit frame are committed. The frames
//        without the mark before it are its transaction's: one larger than the page cache
//        spills pages to the log ahead of its commit, and after a rollback the next append
//        writes over them.
// Bytes 32 to 4095 are shared bookkeeping that no reader of the log needs after a crash: they
// are written without a sync.
//
// The locks, on the database file, from 2^62 + 256 (where no file has data, as Windows locks
// keep others from the bytes they cover), through the file methods' xLockRange:
//   users byte   held shared by every pager that uses the file in WAL mode; whoever gets it
//                exclusive is the last user (its close checkpoints and removes the log, and it
//                alone may switch the file back to rollback mode)
//   slot bytes   one per reader slot, held shared by the readers of its snapshot
#ifndef KELTO_PAGER_WAL_H
#define KELTO_PAGER_WAL_H

#include "kelto.h"

#include <stdint.h>

struct Pager;
struct KeltoPage;

inline constexpr uint32_t KELTO_WAL_MAGIC = 0x4B57414Cu; // "KWAL"
inline constexpr uint32_t KELTO_WAL_VERSION = 1;
inline constexpr int KELTO_WAL_HEADER_BYTES = 24; // the header's fields and their checksum
inline constexpr kelto_int64 KELTO_WAL_OFS_SEQUENCE = 32;
inline constexpr kelto_int64 KELTO_WAL_OFS_BACKFILL = 40;
inline constexpr kelto_int64 KELTO_WAL_OFS_SLOTS = 64;
inline constexpr int KELTO_WAL_SLOTS = 32;
inline constexpr kelto_int64 KELTO_WAL_OFS_FRAMES = 4096;
inline constexpr int KELTO_WAL_FRAME_HEADER = 32;
inline constexpr char KELTO_WAL_SUFFIX[] = "_kelto_wal";
// The lock bytes on the database file.
inline constexpr kelto_int64 KELTO_WAL_LOCK_USERS = (kelto_int64(1) << 62) + 256;
inline constexpr kelto_int64 KELTO_WAL_LOCK_SLOT0 = KELTO_WAL_LOCK_USERS + 1;
// The default size of the log that makes a commit checkpoint it: as large as the default page
// cache. Measured on batches of 1,000 random records, 4 MiB made nearly every commit checkpoint
// (fillrandom 6.0, overwrite 14.3 us a record), 64 MiB one in sixteen (3.0 and 9.5 us).
inline constexpr kelto_int64 KELTO_WAL_DEFAULT_CHECKPOINT_BYTES = kelto_int64(64) << 20;

// The page -> newest frame index of one handle (wal_index.cpp).
//
// Invariants: aFramePage[f - 1] is the page of frame f for every frame 1..nFrame the handle has
// read or written; the hash (aKey, aValue, nSlot a power of two or 0, nUsed entries, keys stored
// as page + 1 so that 0 marks an empty slot) maps every page of frames 1..nCommitted to its
// newest frame among them; nCommitted <= nFrame, and frames past nCommitted await their commit
// frame. The pending hash (aPendKey, aPendValue, nPendSlot, nPendUsed, the same form) maps every
// page of the frames past nCommitted that this handle's own write transaction wrote ahead of
// its commit (a spill) to its newest such frame; it is empty whenever nFrame == nCommitted, and
// it is never filled from a scan of frames other handles wrote. Everything is allocated from the
// pager's backend.
struct KeltoWalIndex {
    kelto_uint64 *aFramePage;
    uint32_t nFrame;
    uint32_t nFrameAlloc;
    uint32_t nCommitted;
    kelto_uint64 *aKey;
    uint32_t *aValue;
    uint32_t nSlot;
    uint32_t nUsed;
    kelto_uint64 *aPendKey;
    uint32_t *aPendValue;
    uint32_t nPendSlot;
    uint32_t nPendUsed;
};

// What a pager in WAL mode keeps of the log.
//
// Invariants: pLog is open from keltoWalOpen to keltoWalClose, and the users byte is held shared
// meanwhile (bUsers); iSalt and iSeed are those of the header as last read or written (iSalt 0:
// the log has no valid header yet, and no frame); aCksum is the running checksum after frame
// sIndex.nCommitted, and nDbPages the database size the last commit frame among them gave (0
// when none: the database file's size counts); aPendCksum is the running checksum after frame
// sIndex.nFrame while the handle's write transaction has spilled frames past nCommitted. The
// snapshot the handle reads is frames 1..sIndex.nCommitted; while it reads (holding the database
// file's shared lock) it holds reader slot iSlot (-1: none) shared with that snapshot's value, so
// no checkpoint copies past it.
struct KeltoWal {
    kelto_file *pLog;
    char *zLog;
    uint32_t iSalt;
    uint32_t iSeed;
    uint32_t aCksum[2];
    uint32_t aPendCksum[2];
    kelto_uint64 nDbPages;
    KeltoWalIndex sIndex;
    int iSlot;
    uint32_t iSlotSalt; // the value slot iSlot holds
    uint32_t iSlotFrames;
    bool bUsers;
    unsigned char *zFrame; // one frame (header and page) is read or composed here
    unsigned char *zBatch; // frames going to the log in one write: nBatch bytes
    uint32_t nBatch;
};

// ---- the index (wal_index.cpp)
void keltoWalIndexClear(KeltoWalIndex *pIndex);
void keltoWalIndexFree(OvMemBackend *pMem, KeltoWalIndex *pIndex);
// Records frame nFrame + 1 of page iPage, not yet committed.
[[nodiscard]] int keltoWalIndexAppend(OvMemBackend *pMem, KeltoWalIndex *pIndex,
                                      kelto_uint64 iPage);
// Room for nMore frames of this handle's write transaction ahead of its commit: once it is made,
// as many keltoWalIndexAddPending calls cannot fail.
[[nodiscard]] int keltoWalIndexReservePending(OvMemBackend *pMem, KeltoWalIndex *pIndex,
                                              uint32_t nMore);
// Records frame nFrame + 1 of page iPage as a spilled frame of this handle's write transaction:
// the handle's own reads find it (keltoWalIndexFind) until the commit or the rollback.
void keltoWalIndexAddPending(KeltoWalIndex *pIndex, kelto_uint64 iPage);
// Commits every frame recorded so far: their pages map to them (the pending hash emptied).
[[nodiscard]] int keltoWalIndexCommit(OvMemBackend *pMem, KeltoWalIndex *pIndex);
// Forgets the frames past the last commit (spilled ones too).
void keltoWalIndexDropPending(KeltoWalIndex *pIndex);
// The newest frame of the page in the handle's view, or 0: its own spilled frames first, then
// the committed ones.
[[nodiscard]] uint32_t keltoWalIndexFind(const KeltoWalIndex *pIndex, kelto_uint64 iPage);

// ---- the log file (wal_log.cpp)
// The offset of frame iFrame (1-based) for the page size.
[[nodiscard]] kelto_int64 keltoWalFrameOffset(int iPageSize, uint32_t iFrame);
// Brings the handle's view of the log up to the last commit in it: the header read again (a new
// generation, or none, starts the index afresh) and the frames past the known end scanned.
// *pbChanged tells whether the committed end moved (or the generation changed with frames
// known).
[[nodiscard]] int keltoWalRefresh(Pager *pPager, bool *pbChanged);
// The same with the log's size and header as the caller read them (salt 0: no valid header).
[[nodiscard]] int keltoWalRefreshFrom(Pager *pPager, kelto_int64 iSize, uint32_t iSalt,
                                      uint32_t iSeed, bool *pbChanged);
// The salt of a header image (KELTO_WAL_HEADER_BYTES bytes) of this page size and its seed, or
// 0 when it is not a valid header.
[[nodiscard]] uint32_t keltoWalHeaderSalt(const unsigned char *aHdr, int iPageSize,
                                          uint32_t *piSeed);
// Whether a commit was made since the handle's snapshot (or the log restarted under it), the
// index left as it is: what a writer that must keep its snapshot asks.
[[nodiscard]] int keltoWalPeek(Pager *pPager, bool *pbChanged);
// Appends the transaction's dirty pages as frames after those it spilled, the last with the
// commit mark, and syncs the log once; the index and the snapshot then include them all, and
// the pages are clean. Starts a new generation first when nothing is spilled, every committed
// frame is in the database file and no reader uses the log. On failure nothing of the
// transaction counts as committed, its pages stay dirty and its spilled frames pending.
[[nodiscard]] int keltoWalCommit(Pager *pPager);
// During a write transaction whose hot pages passed their limit: the hot pages that no engine
// holds (pTarget, the page being made writable, excepted) go to the log as frames without the
// commit mark, continuing the checksum chain after the last commit or the last spill, are
// recorded as pending in the index and leave the cache. Nothing is synced; other handles count
// none of these frames, and a rollback forgets them. A failed write leaves the pages of the
// frames it carried dirty in the cache (the transaction may go on or roll back).
[[nodiscard]] int keltoWalSpill(Pager *pPager, KeltoPage *pTarget);
// Reads the page image of frame iFrame into zPage.
[[nodiscard]] int keltoWalReadFrame(Pager *pPager, uint32_t iFrame, unsigned char *zPage);
// The bytes of the log up to the end of the handle's last commit.
[[nodiscard]] kelto_int64 keltoWalLogSize(Pager *pPager);
// Writes a fresh header: salt stepped, new seed, index emptied. The log restarts from frame 1.
[[nodiscard]] int keltoWalWriteHeader(Pager *pPager);

// ---- the reader slots and the users byte (wal_readers.cpp)
// Under the database file's shared lock: the log brought up to date and a slot held for the
// snapshot, checked against checkpoints that began meanwhile. *pbChanged as keltoWalRefresh.
[[nodiscard]] int keltoWalBeginRead(Pager *pPager, bool *pbChanged);
// Gives the reader slot up (nothing when none is held).
void keltoWalEndRead(Pager *pPager);
// Moves the held slot to the snapshot as it now stands (after a commit or a refresh).
[[nodiscard]] int keltoWalMoveSlot(Pager *pPager);
// Steps the checkpoint sequence (see the layout above).
[[nodiscard]] int keltoWalStepSequence(Pager *pPager);
// The oldest snapshot (frame count) a reader other than this handle holds in this generation,
// capped at iMax; 0 for a reader of the database file alone.
[[nodiscard]] int keltoWalOldestReader(Pager *pPager, uint32_t iMax, uint32_t *piOldest);
// Before a commit appends: when the transaction has no spilled frames, every committed frame is in
// the database file and no reader holds a slot, the log starts a new generation from frame 1 (the
// header written, the sequence stepped, while every slot is held exclusive).
[[nodiscard]] int keltoWalRestartIfDone(Pager *pPager);
// Every reader slot locked exclusive (true), or none when one is held by a reader (false).
[[nodiscard]] bool keltoWalLockAllSlots(Pager *pPager);
void keltoWalUnlockAllSlots(Pager *pPager);
// The users byte: shared (the pager uses the file), or exclusive (true only for the last user);
// one attempt each.
[[nodiscard]] int keltoWalLockUsers(Pager *pPager, int iOp);

// ---- checkpoints (wal_checkpoint.cpp)
// Holding the writer lock: copies the newest version of each page logged since the last
// checkpoint, up to the oldest reader's snapshot, into the database file, syncs it and records
// how far it got.
[[nodiscard]] int keltoWalCheckpoint(Pager *pPager);
// After a commit: a checkpoint when the log passed the configured size. Its failure fails
// nothing: the log keeps every page.
void keltoWalCheckpointIfDue(Pager *pPager);
// At close: when this pager is the last user, everything checkpointed and the log removed.
void keltoWalCloseCheckpoint(Pager *pPager);

// ---- the mode (wal_mode.cpp)
// After the header was read under the shared lock: the file's mode applied (the log opened for a
// WAL-mode file) and the mode the owner asked for brought about (a conversion either way).
[[nodiscard]] int keltoWalApplyMode(Pager *pPager);
// Opens the WAL state of a WAL-mode file: users byte, log file, recovery scan.
[[nodiscard]] int keltoWalOpen(Pager *pPager);
// Releases the WAL state (log closed, locks given up with the database file).
void keltoWalClose(Pager *pPager);
// Whether the file's methods can take range locks (version 3 with xLockRange).
[[nodiscard]] bool keltoWalSupported(const Pager *pPager);
// The pager's database size from the snapshot: the last commit's, else the database file's.
[[nodiscard]] int keltoWalSetDbSize(Pager *pPager);
// A writer that just took the reserved lock: should another handle have committed since this
// one's snapshot, the view is set up afresh when bMayReset (the start of a call outside a read
// transaction), else the request fails with KELTO_BUSY (the reserved lock given back).
[[nodiscard]] int keltoWalWriterCheck(Pager *pPager, bool bMayReset);
// A new database whose first commit wrote a WAL-mode header: the pager enters WAL mode. Should
// that fail, the lock is given up and the header read again at the next access.
void keltoWalEnterAfterCreate(Pager *pPager);

#endif
