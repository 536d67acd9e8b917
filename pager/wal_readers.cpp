// The reader slots of the write-ahead log and the users byte: how a reader publishes the
// snapshot it reads so that no checkpoint overwrites a page it needs, and how a checkpoint
// finds the oldest snapshot still read.
//
// A reader (holding the database file's shared lock) reads the checkpoint sequence, brings its
// index up to the last commit, holds a slot shared whose value is its snapshot (one that holds
// it already, or a free one it takes exclusive, writes and then holds shared, checking the value
// once held), then reads the sequence again: a change means a checkpoint or a restart began in
// between, which may not have seen the slot, and the reader starts over. A checkpoint steps the
// sequence before it looks at the slots, so every reader it does not see has read the log after
// the step and holds a snapshot at least as new as anything it copies. A restart holds every
// slot exclusive while it writes the new header and steps the sequence.
#include "pager/pager_internal.h"

#include "base/bytes.h"

namespace {

// A reader that finds every slot busy (a restart holds them all for a moment, or every slot
// holds another snapshot) tries again this many times, 100 microseconds apart.
constexpr int kSlotAttempts = 2000;
constexpr int kSlotRetryMicros = 100;

int LockByte(Pager *pPager, kelto_int64 iOfst, int iOp) {
    kelto_file *pFd = pPager->pFd;
    return pFd->pMethods->xLockRange(pFd, iOfst, 1, iOp);
}

kelto_int64 SlotByte(int iSlot) {
    return KELTO_WAL_LOCK_SLOT0 + iSlot;
}

// Reads nByte bytes at iOfst of the log; bytes past its end read as zeros.
int ReadShared(Pager *pPager, unsigned char *z, int nByte, kelto_int64 iOfst) {
    kelto_file *pLog = pPager->pWal->pLog;
    kelto_int64 iSize = 0;
    int rc = pLog->pMethods->xFileSize(pLog, &iSize);
    memset(z, 0, size_t(nByte));
    if (rc != KELTO_OK || iSize <= iOfst)
        return rc;
    const kelto_int64 nHave = iSize - iOfst < nByte ? iSize - iOfst : nByte;
    return pLog->pMethods->xRead(pLog, z, nHave, iOfst);
}

int ReadSequence(Pager *pPager, kelto_uint64 *piSeq) {
    unsigned char a[8];
    const int rc = ReadShared(pPager, a, 8, KELTO_WAL_OFS_SEQUENCE);
    uint64_t i = 0;
    OvBigEndianUnpack64(a, &i);
    *piSeq = i;
    return rc;
}

int ReadSlot(Pager *pPager, int iSlot, uint32_t *piSalt, uint32_t *piFrames) {
    unsigned char a[8];
    const int rc = ReadShared(pPager, a, 8, KELTO_WAL_OFS_SLOTS + 8 * iSlot);
    OvBigEndianUnpack32(a, piSalt);
    OvBigEndianUnpack32(a + 4, piFrames);
    return rc;
}

int WriteSlot(Pager *pPager, int iSlot, uint32_t iSalt, uint32_t iFrames) {
    unsigned char a[8];
    OvBigEndianPack32(a, iSalt);
    OvBigEndianPack32(a + 4, iFrames);
    kelto_file *pLog = pPager->pWal->pLog;
    return pLog->pMethods->xWrite(pLog, a, 8, KELTO_WAL_OFS_SLOTS + 8 * iSlot);
}

// The log's shared bytes as one read: its header, the checkpoint sequence and the reader slots
// (zeros past the log's end), and the log's size, which the size already known spares asking
// for again when it covers them.
struct SharedArea {
    kelto_int64 iSize = 0;
    unsigned char a[KELTO_WAL_OFS_SLOTS + 8 * KELTO_WAL_SLOTS] = {};

    kelto_uint64 Sequence() const {
        uint64_t i = 0;
        OvBigEndianUnpack64(a + KELTO_WAL_OFS_SEQUENCE, &i);
        return i;
    }
    void Slot(int iSlot, uint32_t *piSalt, uint32_t *piFrames) const {
        OvBigEndianUnpack32(a + KELTO_WAL_OFS_SLOTS + 8 * iSlot, piSalt);
        OvBigEndianUnpack32(a + KELTO_WAL_OFS_SLOTS + 8 * iSlot + 4, piFrames);
    }
};

// Reads the area's bytes from iFrom on.
int ReadArea(Pager *pPager, kelto_int64 iFrom, SharedArea *p) {
    kelto_file *pLog = pPager->pWal->pLog;
    const kelto_int64 nArea = kelto_int64(sizeof(p->a));
    int rc = KELTO_OK;
    if (p->iSize < nArea)
        rc = pLog->pMethods->xFileSize(pLog, &p->iSize);
    memset(p->a + iFrom, 0, size_t(nArea - iFrom));
    if (rc != KELTO_OK || p->iSize <= iFrom)
        return rc;
    const kelto_int64 nHave = (p->iSize < nArea ? p->iSize : nArea) - iFrom;
    return pLog->pMethods->xRead(pLog, p->a + iFrom, nHave, iFrom);
}

// Holds slot iSlot shared when, once locked, it holds (iSalt, iFrames) (*pbHeld); with
// pSeq, also only while the checkpoint sequence is still *pSeq (else *pbSeqMoved).
int HoldIfValue(Pager *pPager, int iSlot, uint32_t iSalt, uint32_t iFrames, SharedArea *pArea,
                const kelto_uint64 *pSeq, bool *pbHeld, bool *pbSeqMoved) {
    *pbHeld = false;
    int rc = LockByte(pPager, SlotByte(iSlot), KELTO_RANGE_SHARED);
    if (rc == KELTO_BUSY)
        return KELTO_OK;
    if (rc != KELTO_OK)
        return rc;
    rc = ReadArea(pPager, KELTO_WAL_OFS_SEQUENCE, pArea);
    uint32_t iHasSalt = 0, iHasFrames = 0;
    pArea->Slot(iSlot, &iHasSalt, &iHasFrames);
    if (rc == KELTO_OK && pSeq && pArea->Sequence() != *pSeq) {
        *pbSeqMoved = true;
    } else if (rc == KELTO_OK && iHasSalt == iSalt && iHasFrames == iFrames) {
        KeltoWal *pWal = pPager->pWal;
        pWal->iSlot = iSlot;
        pWal->iSlotSalt = iSalt;
        pWal->iSlotFrames = iFrames;
        *pbHeld = true;
        return KELTO_OK;
    }
    // Not this snapshot's slot after all: let go (an unlock of a held byte loses nothing).
    (void)LockByte(pPager, SlotByte(iSlot), KELTO_RANGE_UNLOCK);
    return rc;
}

// One pass over the slots (as pArea holds them) for the snapshot: a slot that holds it, else a
// free one. KELTO_BUSY when neither was found; with pSeq, KELTO_OK with *pbSeqMoved when the
// checkpoint sequence moved from *pSeq meanwhile (no slot held then).
int AcquireSlot(Pager *pPager, SharedArea *pArea, const kelto_uint64 *pSeq, bool *pbSeqMoved) {
    KeltoWal *pWal = pPager->pWal;
    const uint32_t iSalt = pWal->iSalt;
    const uint32_t iFrames = pWal->sIndex.nCommitted;
    *pbSeqMoved = false;
    unsigned char aSlots[8 * KELTO_WAL_SLOTS];
    memcpy(aSlots, pArea->a + KELTO_WAL_OFS_SLOTS, sizeof(aSlots));
    for (int i = 0; i < KELTO_WAL_SLOTS; i++) {
        uint32_t iHasSalt = 0, iHasFrames = 0;
        OvBigEndianUnpack32(aSlots + 8 * i, &iHasSalt);
        OvBigEndianUnpack32(aSlots + 8 * i + 4, &iHasFrames);
        if (iHasSalt != iSalt || iHasFrames != iFrames)
            continue;
        bool bHeld = false;
        const int rc = HoldIfValue(pPager, i, iSalt, iFrames, pArea, pSeq, &bHeld, pbSeqMoved);
        if (rc != KELTO_OK || bHeld || *pbSeqMoved)
            return rc;
    }
    for (int i = 0; i < KELTO_WAL_SLOTS; i++) {
        int rc = LockByte(pPager, SlotByte(i), KELTO_RANGE_EXCLUSIVE);
        if (rc == KELTO_BUSY)
            continue;
        if (rc != KELTO_OK)
            return rc;
        rc = WriteSlot(pPager, i, iSalt, iFrames);
        // Released whatever the write did: the value is checked once the slot is held shared.
        (void)LockByte(pPager, SlotByte(i), KELTO_RANGE_UNLOCK);
        if (rc != KELTO_OK)
            return rc;
        // The write may have made the log longer than the area read so far.
        if (pArea->iSize < KELTO_WAL_OFS_SLOTS + 8 * (i + 1))
            pArea->iSize = 0;
        bool bHeld = false;
        rc = HoldIfValue(pPager, i, iSalt, iFrames, pArea, pSeq, &bHeld, pbSeqMoved);
        if (rc != KELTO_OK || bHeld || *pbSeqMoved)
            return rc;
    }
    return KELTO_BUSY;
}

void Pause(Pager *pPager) {
    kelto_vfs *pVfs = const_cast<kelto_vfs *>(pPager->pVfs);
    if (pVfs && pVfs->xSleep)
        // The time slept does not matter: the slots are looked at again either way.
        (void)pVfs->xSleep(pVfs, kSlotRetryMicros);
}

} // namespace

int keltoWalBeginRead(Pager *pPager, bool *pbChanged) {
    *pbChanged = false;
    keltoWalEndRead(pPager);
    for (int nAttempt = 0; nAttempt < kSlotAttempts; nAttempt++) {
        SharedArea sArea;
        int rc = ReadArea(pPager, 0, &sArea);
        const kelto_uint64 iSeq = sArea.Sequence();
        bool bChanged = false, bSeqMoved = false;
        if (rc == KELTO_OK) {
            uint32_t iSeed = 0;
            const uint32_t iSalt = sArea.iSize >= KELTO_WAL_HEADER_BYTES
                                       ? keltoWalHeaderSalt(sArea.a, pPager->iPageSize, &iSeed)
                                       : 0;
            rc = keltoWalRefreshFrom(pPager, sArea.iSize, iSalt, iSeed, &bChanged);
        }
        *pbChanged = *pbChanged || bChanged;
        if (rc == KELTO_OK)
            rc = AcquireSlot(pPager, &sArea, &iSeq, &bSeqMoved);
        if (rc == KELTO_BUSY) {
            Pause(pPager);
            continue;
        }
        if (rc != KELTO_OK) {
            keltoWalEndRead(pPager);
            keltoPagerError(pPager, "IO error while taking a reader slot of the write-ahead log");
            return rc;
        }
        // A checkpoint or a restart that began in between may not have seen the slot.
        if (!bSeqMoved)
            return KELTO_OK;
    }
    keltoPagerError(pPager, "Every reader slot of the write-ahead log is busy");
    return KELTO_BUSY;
}

void keltoWalEndRead(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    if (pWal == nullptr || pWal->iSlot < 0)
        return;
    // The lock goes with the file at the latest; nothing is lost should the unlock fail.
    (void)LockByte(pPager, SlotByte(pWal->iSlot), KELTO_RANGE_UNLOCK);
    pWal->iSlot = -1;
}

int keltoWalMoveSlot(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    if (pWal->iSlot >= 0 && pWal->iSlotSalt == pWal->iSalt &&
        pWal->iSlotFrames == pWal->sIndex.nCommitted)
        return KELTO_OK;
    keltoWalEndRead(pPager);
    for (int nAttempt = 0; nAttempt < kSlotAttempts; nAttempt++) {
        SharedArea sArea;
        bool bSeqMoved = false;
        int rc = ReadArea(pPager, 0, &sArea);
        if (rc == KELTO_OK)
            rc = AcquireSlot(pPager, &sArea, nullptr, &bSeqMoved);
        if (rc != KELTO_BUSY)
            return rc;
        Pause(pPager);
    }
    return KELTO_BUSY;
}

int keltoWalStepSequence(Pager *pPager) {
    kelto_uint64 iSeq = 0;
    int rc = ReadSequence(pPager, &iSeq);
    if (rc != KELTO_OK)
        return rc;
    unsigned char a[8];
    OvBigEndianPack64(a, iSeq + 1);
    kelto_file *pLog = pPager->pWal->pLog;
    return pLog->pMethods->xWrite(pLog, a, 8, KELTO_WAL_OFS_SEQUENCE);
}

int keltoWalOldestReader(Pager *pPager, uint32_t iMax, uint32_t *piOldest) {
    KeltoWal *pWal = pPager->pWal;
    uint32_t iOldest = iMax;
    for (int i = 0; i < KELTO_WAL_SLOTS; i++) {
        if (i == pWal->iSlot)
            continue;
        int rc = LockByte(pPager, SlotByte(i), KELTO_RANGE_EXCLUSIVE);
        if (rc == KELTO_OK) {
            // Nobody reads through this slot. The unlock of a byte just locked does not fail.
            (void)LockByte(pPager, SlotByte(i), KELTO_RANGE_UNLOCK);
            continue;
        }
        if (rc != KELTO_BUSY)
            return rc;
        uint32_t iSalt = 0, iFrames = 0;
        rc = ReadSlot(pPager, i, &iSalt, &iFrames);
        if (rc != KELTO_OK)
            return rc;
        // A reader of the database file alone (no frame, whatever the generation) keeps every
        // page of the file as it is; one of another generation is about to start over.
        if (iFrames == 0)
            iOldest = 0;
        else if (iSalt == pWal->iSalt && iFrames < iOldest)
            iOldest = iFrames;
    }
    *piOldest = iOldest;
    return KELTO_OK;
}

bool keltoWalLockAllSlots(Pager *pPager) {
    for (int i = 0; i < KELTO_WAL_SLOTS; i++) {
        if (LockByte(pPager, SlotByte(i), KELTO_RANGE_EXCLUSIVE) != KELTO_OK) {
            for (int k = 0; k < i; k++)
                // Bytes this file just locked: their unlock does not fail.
                (void)LockByte(pPager, SlotByte(k), KELTO_RANGE_UNLOCK);
            return false;
        }
    }
    return true;
}

void keltoWalUnlockAllSlots(Pager *pPager) {
    for (int i = 0; i < KELTO_WAL_SLOTS; i++)
        // Bytes this file locked: their unlock does not fail.
        (void)LockByte(pPager, SlotByte(i), KELTO_RANGE_UNLOCK);
}

int keltoWalLockUsers(Pager *pPager, int iOp) {
    const int rc = LockByte(pPager, KELTO_WAL_LOCK_USERS, iOp);
    if (rc == KELTO_OK)
        pPager->pWal->bUsers = iOp != KELTO_RANGE_UNLOCK;
    return rc;
}

int keltoWalRestartIfDone(Pager *pPager) {
    KeltoWal *pWal = pPager->pWal;
    // Frames spilled by the transaction follow the last commit: the log keeps its generation.
    if (pWal->sIndex.nCommitted == 0 || pWal->sIndex.nFrame != pWal->sIndex.nCommitted)
        return KELTO_OK;
    unsigned char a[8];
    int rc = ReadShared(pPager, a, 8, KELTO_WAL_OFS_BACKFILL);
    if (rc != KELTO_OK)
        return rc;
    uint32_t iSalt = 0, iDone = 0;
    OvBigEndianUnpack32(a, &iSalt);
    OvBigEndianUnpack32(a + 4, &iDone);
    if (iSalt != pWal->iSalt || iDone != pWal->sIndex.nCommitted)
        return KELTO_OK;
    // This handle's own slot counts as a reader too: it is given up (the writer's snapshot is
    // the newest, which no checkpoint can pass while it holds the writer lock) and taken again
    // after the commit.
    keltoWalEndRead(pPager);
    if (!keltoWalLockAllSlots(pPager))
        return KELTO_OK;
    rc = keltoWalWriteHeader(pPager);
    if (rc == KELTO_OK)
        rc = keltoWalStepSequence(pPager);
    keltoWalUnlockAllSlots(pPager);
    return rc;
}
