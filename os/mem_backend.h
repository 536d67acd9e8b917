// Memory backends: every allocation of the datastore goes through one. A backend links each
// block it hands out into one list so that releasing it frees everything at once, and keeps a
// pool of power-of-two cells for small objects.
#ifndef KELTO_OS_MEM_BACKEND_H
#define KELTO_OS_MEM_BACKEND_H

#include "kelto.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Mutex hooks a backend would use to serialise its public operations. The library never
// installs any (it declares itself not thread-safe); the slots exist so that a backend built
// with them behaves correctly.
struct OvMutexMethods {
    void *(*xNew)(int iKind);
    void (*xRelease)(void *pMutex);
    void (*xEnter)(void *pMutex);
    void (*xLeave)(void *pMutex);
};

inline constexpr int kOvPoolLists = 13;         // cells of 8 << i bytes, i = 0..12
inline constexpr unsigned kOvPoolChunk = 32768; // one OS block cut into cells
inline constexpr uint32_t kOvPoolTagBase = 0xDEAD0000u;
inline constexpr uint32_t kOvPoolTagLarge = 0xDEADFFFFu;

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
// block exactly once, nBlock of them. Each apPool[i] lists free cells of 8 << i bytes, all
// carved from blocks of this backend. A released backend must be zero-filled and set up again.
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
int OvMemBackendInitFromParent(OvMemBackend *pBackend, const OvMemBackend *pParent);
void OvMemBackendRelease(OvMemBackend *pBackend);

[[nodiscard]] void *OvMemBackendAlloc(OvMemBackend *pBackend, uint32_t nByte);
[[nodiscard]] void *OvMemBackendRealloc(OvMemBackend *pBackend, void *pOld, uint32_t nByte);
void OvMemBackendFree(OvMemBackend *pBackend, void *p);

[[nodiscard]] void *OvMemBackendPoolAlloc(OvMemBackend *pBackend, uint32_t nByte);
int OvMemBackendPoolFree(OvMemBackend *pBackend, void *p);

// Typed helpers over the pool: zero-filled object of type T, or null.
template <typename T> T *OvPoolNew(OvMemBackend *pBackend) {
    void *p = OvMemBackendPoolAlloc(pBackend, sizeof(T));
    if (p)
        memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

#endif
