// Memory backends: every allocation of the datastore goes through one. A backend links each
// block it hands out into one list so that releasing it frees everything at once, and keeps a
// pool of cells in fine size classes for small objects.
#ifndef KELTO_MEMORY_MEM_BACKEND_H
#define KELTO_MEMORY_MEM_BACKEND_H

#include "kelto.h"

#include <bit>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Kinds of mutex OvMutexMethods::xNew makes. A fast mutex may not be entered again by the
// thread that holds it; a recursive one may, and is free again once every enter was left.
inline constexpr int OVMUTEX_FAST = 1;
inline constexpr int OVMUTEX_RECURSIVE = 2;

// Mutex methods (os/os_mutex.h has the platform's). A backend with them serialises each of its
// public operations on a fast mutex of its own; the library installs them in its backend, and
// so in every backend made from it, unless the host chose the single-thread mode.
//   xNew      a new mutex of the kind, not held; null when the OS has none to give.
//   xRelease  destroys a mutex that no thread holds.
//   xEnter    waits until the calling thread holds the mutex.
//   xLeave    gives up one enter of the calling thread, which holds the mutex.
struct OvMutexMethods {
    void *(*xNew)(int iKind);
    void (*xRelease)(void *pMutex);
    void (*xEnter)(void *pMutex);
    void (*xLeave)(void *pMutex);
};

// Pool size classes, counted in bytes of a whole cell (header included): 8, 16, ..., 128, then
// sixteen classes in every doubling from 128 to 32,768 (136, 144, ..., 256, 272, ..., 32,768).
// Every class is a multiple of 8, and the cell a request takes exceeds the request with its
// header by less than 8 bytes up to 128 and by less than a sixteenth of the cell above: records
// of any length, and page images with their page record, fill their cells.
inline constexpr int kOvPoolFine = 16;        // 8 to 128 bytes in steps of 8
inline constexpr int kOvPoolPerDoubling = 16; // classes in each doubling above 128
inline constexpr int kOvPoolLists = kOvPoolFine + 8 * kOvPoolPerDoubling; // 144, up to 32 KiB
inline constexpr unsigned kOvPoolChunk = 32768;         // the most bytes of one block of cells
inline constexpr uint32_t kOvPoolTagBase = 0xDEAD0000u; // plus the class index
inline constexpr uint32_t kOvPoolTagLarge = 0xDEADFFFFu;

// Bytes of a cell of class i (0 <= i < kOvPoolLists).
constexpr uint32_t OvPoolCellSize(int i) {
    if (i < kOvPoolFine)
        return 8u * uint32_t(i + 1);
    const int iGroup = (i - kOvPoolFine) / kOvPoolPerDoubling; // 0 for 136..256
    const int iStep = (i - kOvPoolFine) % kOvPoolPerDoubling;
    return uint32_t(kOvPoolPerDoubling + iStep + 1) << (iGroup + 3);
}

// The smallest class whose cells hold m bytes (header included; 0 < m <= kOvPoolChunk).
constexpr int OvPoolIndex(uint32_t m) {
    if (m <= 8u * kOvPoolFine)
        return m <= 8 ? 0 : int((m - 1) >> 3);
    // m - 1 has its top bit at 7 + iGroup: the four bits below it choose the step.
    const int iGroup = int(std::bit_width(m - 1)) - 8;
    return kOvPoolFine + iGroup * kOvPoolPerDoubling + int((m - 1) >> (iGroup + 3)) -
           kOvPoolPerDoubling;
}

// Cells of class i cut from one OS block: as many as 32 KiB holds (at least one), so that the
// block holds whole cells and no bytes are left over.
constexpr uint32_t OvPoolChunkCells(int i) {
    return kOvPoolChunk / OvPoolCellSize(i);
}

// Header in front of every block: links to the blocks allocated before and after it (8 bytes
// on 32-bit builds, 16 on 64-bit ones, so the caller's bytes keep the OS allocator's 8-byte
// alignment).
struct OvMemBlock {
    OvMemBlock *pPrev; // allocated before this one (towards the tail of the list)
    OvMemBlock *pNext; // allocated after this one (towards pBlocks)
};

// A pool cell carries a 32-bit tag in front of the caller's bytes; the header is eight bytes so
// that the caller's address is 8-aligned. While a cell sits on its free list its header holds
// the link to the next free cell (so a cell of 8 bytes, header only, still fits the link).
inline constexpr unsigned kOvPoolHeader = 8;

// Invariants: pBlocks is the most recently allocated block and following pPrev reaches every
// block exactly once, nBlock of them. Each apPool[i] lists free cells of OvPoolCellSize(i) bytes,
// all carved from blocks of this backend that hold cells of that class only. pMutex, when
// pMutexMethods is set, is the backend's own fast mutex from its set-up until its release; every
// public operation holds it throughout. A released backend must be zero-filled and set up again.
struct OvMemBackend {
    const OvMutexMethods *pMutexMethods;
    const OvMemMethods *pMethods;
    OvMemBlock *pBlocks;
    uint32_t nBlock;
    int (*xMemError)(void *);
    void *pUserData;
    void *pMutex;
    void *apPool[kOvPoolLists];
};

extern const OvMemMethods sOSAllocMethods;

void OvMemBackendInit(OvMemBackend *pBackend, const OvMemMethods *pMethods);
[[nodiscard]] int OvMemBackendInitFromParent(OvMemBackend *pBackend, const OvMemBackend *pParent);
void OvMemBackendRelease(OvMemBackend *pBackend);

[[nodiscard]] void *OvMemBackendAlloc(OvMemBackend *pBackend, uint32_t nByte);
[[nodiscard]] void *OvMemBackendRealloc(OvMemBackend *pBackend, void *pOld, uint32_t nByte);
void OvMemBackendFree(OvMemBackend *pBackend, void *p);

[[nodiscard]] void *OvMemBackendPoolAlloc(OvMemBackend *pBackend, uint32_t nByte);
int OvMemBackendPoolFree(OvMemBackend *pBackend, void *p);
// Resizes a pool cell (a null p allocates). The cell stays where it is while nByte still selects
// its class; a large cell is resized as a block; otherwise the bytes move to a cell of the new
// class and the old cell is freed. Null when out of memory or p carries no pool tag (p is then
// unchanged).
[[nodiscard]] void *OvMemBackendPoolRealloc(OvMemBackend *pBackend, void *p, uint32_t nByte);
// True when p, a pool cell, is the cell a request of nByte bytes would resize to in place: its
// class is the one nByte selects. A large cell answers false.
bool OvMemBackendPoolFits(const void *p, uint32_t nByte);

// Typed helpers over the pool: zero-filled object of type T, or null.
template <typename T> T *OvPoolNew(OvMemBackend *pBackend) {
    void *p = OvMemBackendPoolAlloc(pBackend, sizeof(T));
    if (p)
        memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

#endif
