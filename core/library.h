// The process-wide library state: the library memory backend, the engine registry, the OS
// layer, the page size for new databases and the list of open handles.
#ifndef KELTO_CORE_LIBRARY_H
#define KELTO_CORE_LIBRARY_H

#include "core/handle.h"

#include <atomic>

inline constexpr uint32_t KELTO_LIB_MAGIC = 0xAB1495DBu;
inline constexpr uint32_t KELTO_LIB_DEAD = 0x1764u;
inline constexpr int KELTO_DEFAULT_PAGE_SIZE = 4096;

// Invariants: nMagic is 0 before the first initialisation, KELTO_LIB_MAGIC while initialised and
// KELTO_LIB_DEAD after shutdown. aStorage holds const kelto_kv_methods pointers in registration
// order. pDbFirst heads the list of nDb open handles (linked through kelto::pNext/pPrev).
// bSingleThread is the host's promise of one thread (KELTO_LIBCFG_SINGLE_THREAD). Unless it is
// set, every field is written under the library mutex (core/library.cpp), and sAllocator has
// mutex methods from initialisation to shutdown; all but the handle list change only before
// initialisation, during it and at shutdown, so that the calls of open handles read them freely.
struct KeltoGlobal {
    OvMemBackend sAllocator;
    OvSet aStorage;
    int iPageSize;
    const kelto_vfs *pVfs;
    int nDb;
    kelto *pDbFirst;
    uint32_t nMagic;
    std::atomic<bool> bSingleThread;
};

extern KeltoGlobal sKeltoMPGlobal;

// Initialise when needed (kelto_open calls it); same result as kelto_lib_init.
[[nodiscard]] int keltoLibInitIfNeeded();
// The page size for new databases, falling back to 4096 outside 512..65536.
int keltoLibPageSize();
// The library memory backend: parent of every handle's and engine instance's backend.
inline OvMemBackend *keltoLibBackend() {
    return &sKeltoMPGlobal.sAllocator;
}
// The mutex methods of handles: the library backend's, null in the single-thread mode.
inline const OvMutexMethods *keltoLibMutexMethods() {
    return sKeltoMPGlobal.sAllocator.pMutexMethods;
}
// Link a freshly opened handle into the open-handle list / unlink a closed one.
void keltoLibLinkHandle(kelto *pDb);
void keltoLibUnlinkHandle(kelto *pDb);

#endif
