// The process-wide library state: configuration before start, initialisation, shutdown of every
// handle still open, the identification texts and the random utilities of a handle.
#include "core/library.h"

#include "core/call_guard.h"
#include "base/random.h"
#include "engines/engine_registry.h"
#include "os/os_mutex.h"
#include "os/vfs.h"
#include "base/intrusive_list.h"

#include <stdarg.h>

KeltoGlobal sKeltoMPGlobal;

namespace {

KeltoGlobal &Lib() {
    return sKeltoMPGlobal;
}

// Holds the library mutex, the OS layer's static one, while it lives, unless the host chose the
// single-thread mode. The mutex is not recursive: nothing done under it takes it again.
class LibLock {
  public:
    LibLock()
        : pMutex_(Lib().bSingleThread.load(std::memory_order_acquire) ? nullptr
                                                                      : keltoStaticMutex()) {
        if (pMutex_)
            keltoDefaultMutexMethods()->xEnter(pMutex_);
    }
    ~LibLock() {
        if (pMutex_)
            keltoDefaultMutexMethods()->xLeave(pMutex_);
    }
    LibLock(const LibLock &) = delete;
    LibLock &operator=(const LibLock &) = delete;

  private:
    void *pMutex_;
};

// The engine registry keeps its storage in a backend of its own, set up from the library
// backend when the registry is created (the first engine registration or initialisation,
// whichever comes first). A host may thus register engines before initialisation and install an
// allocator afterwards: installing an allocator moves the registry into a backend of the new
// allocator and releases the old one, so the registry never refers to memory of a backend that
// was cleared. If the move cannot be made (the new allocator refuses), the registry stays in its
// old backend, whose allocator keeps working until shutdown releases it.
//
// Invariants: Lib().aStorage.pAllocator is &sRegistryMem while the registry exists and null
// otherwise; sRegistryMem holds the registry's storage and nothing else.
OvMemBackend sRegistryMem;

constexpr const char *kVersion = "1.2.6";
constexpr const char *kSignature = "kelto/1.2.6";
constexpr const char *kIdent = "kelto:7c3e91a45f08d26b1e9a4c7035bd82f6e41a9c5d";
constexpr const char *kCopyright = "Copyright (C) The Kelto developers. All rights reserved.";

constexpr int kMinPageSize = 512;
constexpr int kMaxPageSize = 65536;

bool PageSizeInRange(int n) {
    return n >= kMinPageSize && n <= kMaxPageSize;
}

bool RegistryExists() {
    return Lib().aStorage.pAllocator != nullptr;
}

void ReleaseRegistry() {
    if (!RegistryExists())
        return;
    OvMemBackendRelease(&sRegistryMem);
    memset(&Lib().aStorage, 0, sizeof(Lib().aStorage));
}

// Moves the registry's items into a backend of the library allocator. When that is not
// possible the registry stays where it is (see above).
void MoveRegistryToLibraryAllocator() {
    if (!RegistryExists() || sRegistryMem.pMethods == Lib().sAllocator.pMethods)
        return;
    OvMemBackend sNew;
    memset(&sNew, 0, sizeof(sNew));
    if (OvMemBackendInitFromParent(&sNew, &Lib().sAllocator) != KELTO_OK)
        return;
    OvSet sItems;
    OvSetInit(&sItems, &sNew, sizeof(const kelto_kv_methods *));
    for (uint32_t i = 0; i < OvSetUsed(&Lib().aStorage); i++) {
        if (OvSetPut(&sItems, OvSetAt(&Lib().aStorage, i)) != KELTO_OK) {
            OvMemBackendRelease(&sNew);
            return;
        }
    }
    OvMemBackendRelease(&sRegistryMem);
    // A backend holds no pointer to itself, so it may be moved by copying.
    sRegistryMem = sNew;
    Lib().aStorage = sItems;
    Lib().aStorage.pAllocator = &sRegistryMem;
}

// KELTO_LIBCFG_ALLOCATOR: clear the library backend (keeping its out-of-memory callback) and
// install the table; null installs the default allocator.
[[nodiscard]] int InstallAllocator(const OvMemMethods *pMethods) {
    if (pMethods == nullptr)
        pMethods = &sOSAllocMethods;
    if (pMethods->xAlloc == nullptr || pMethods->xRealloc == nullptr ||
        pMethods->xFree == nullptr || pMethods->xChunkSize == nullptr) {
        return KELTO_INVALID;
    }
    OvMemBackend *pLib = &Lib().sAllocator;
    int (*xMemError)(void *) = pLib->xMemError;
    void *pUserData = pLib->pUserData;
    OvMemBackendInit(pLib, pMethods);
    pLib->xMemError = xMemError;
    pLib->pUserData = pUserData;
    if (pMethods->xInit && pMethods->xInit(pMethods->pUserData) != 0)
        return KELTO_ABORT; // the table stays installed
    MoveRegistryToLibraryAllocator();
    return KELTO_OK;
}

// Creates the empty registry on first use; the library backend gets the default allocator
// when the host has not chosen one yet.
[[nodiscard]] int CreateRegistry() {
    if (RegistryExists())
        return KELTO_OK;
    if (Lib().sAllocator.pMethods == nullptr) {
        int rc = InstallAllocator(nullptr);
        if (rc != KELTO_OK)
            return rc;
    }
    memset(&sRegistryMem, 0, sizeof(sRegistryMem));
    int rc = OvMemBackendInitFromParent(&sRegistryMem, &Lib().sAllocator);
    if (rc != KELTO_OK)
        return rc;
    OvSetInit(&Lib().aStorage, &sRegistryMem, sizeof(const kelto_kv_methods *));
    return KELTO_OK;
}

// Registers a built-in engine unless the registry holds it already (an initialisation that
// failed part-way may have registered it).
[[nodiscard]] int RegisterBuiltinEngine(const kelto_kv_methods *pMethods) {
    for (uint32_t i = 0; i < OvSetUsed(&Lib().aStorage); i++) {
        const kelto_kv_methods *p;
        memcpy(&p, OvSetAt(&Lib().aStorage, i), sizeof(p));
        if (p == pMethods)
            return KELTO_OK;
    }
    return keltoRegisterKvStore(&Lib().aStorage, pMethods);
}

[[nodiscard]] int RegisterEngine(const kelto_kv_methods *pMethods) {
    int rc = CreateRegistry();
    if (rc != KELTO_OK)
        return rc;
    return keltoRegisterKvStore(&Lib().aStorage, pMethods);
}

[[nodiscard]] int ApplyConfig(int iVerb, va_list ap) {
    switch (iVerb) {
    case KELTO_LIBCFG_ALLOCATOR: return InstallAllocator(va_arg(ap, const OvMemMethods *));
    case KELTO_LIBCFG_OOM_CALLBACK: {
        int (*xMemError)(void *) = va_arg(ap, int (*)(void *));
        void *pUserData = va_arg(ap, void *);
        Lib().sAllocator.xMemError = xMemError;
        Lib().sAllocator.pUserData = pUserData;
        if (RegistryExists()) {
            sRegistryMem.xMemError = xMemError;
            sRegistryMem.pUserData = pUserData;
        }
        return KELTO_OK;
    }
    case KELTO_LIBCFG_SINGLE_THREAD:
        Lib().bSingleThread.store(true, std::memory_order_release);
        return KELTO_OK;
    case KELTO_LIBCFG_MULTI_THREAD:
        Lib().bSingleThread.store(false, std::memory_order_release);
        return KELTO_OK;
    case 5: return KELTO_OK; // reserved
    case KELTO_LIBCFG_VFS: {
        const kelto_vfs *pVfs = va_arg(ap, const kelto_vfs *);
        if (pVfs)
            Lib().pVfs = pVfs;
        return KELTO_OK;
    }
    case KELTO_LIBCFG_STORAGE_ENGINE: return RegisterEngine(va_arg(ap, const kelto_kv_methods *));
    case KELTO_LIBCFG_PAGE_SIZE: {
        int n = va_arg(ap, int);
        if (!PageSizeInRange(n) || (n & (n - 1)) != 0)
            return KELTO_INVALID;
        Lib().iPageSize = n;
        return KELTO_OK;
    }
    default: return KELTO_CORRUPT;
    }
}

// The library's mutex methods in its backend (and so in every backend and handle made from it
// from now on), unless the host promised one thread.
[[nodiscard]] int InstallMutexes() {
    OvMemBackend *pLib = &Lib().sAllocator;
    if (Lib().bSingleThread.load(std::memory_order_relaxed) || pLib->pMutex)
        return KELTO_OK;
    const OvMutexMethods *pMethods = keltoDefaultMutexMethods();
    pLib->pMutex = pMethods->xNew(OVMUTEX_FAST);
    if (pLib->pMutex == nullptr)
        return KELTO_NOMEM;
    pLib->pMutexMethods = pMethods;
    return KELTO_OK;
}

} // namespace

int kelto_lib_config(int iVerb, ...) {
    LibLock lock;
    if (Lib().nMagic == KELTO_LIB_MAGIC)
        return KELTO_LOCKED;
    va_list ap;
    va_start(ap, iVerb);
    int rc = ApplyConfig(iVerb, ap);
    va_end(ap);
    return rc;
}

int kelto_lib_init(void) {
    LibLock lock;
    if (Lib().nMagic == KELTO_LIB_MAGIC)
        return KELTO_OK;
    if (Lib().sAllocator.pMethods == nullptr) {
        int rc = InstallAllocator(nullptr);
        if (rc != KELTO_OK)
            return rc;
    }
    // The OS layer is the host's when it installed one, else the platform's own.
    if (Lib().pVfs == nullptr)
        Lib().pVfs = keltoDefaultVfs();
    // Engines the host registered stay in the registry, ahead of the built-in ones. A library
    // without them could open no database: when one cannot be registered (out of memory), the
    // library stays uninitialised and the next attempt registers what is missing.
    int rc = CreateRegistry();
    if (rc == KELTO_OK)
        rc = RegisterBuiltinEngine(&sMemStore);
    if (rc == KELTO_OK)
        rc = RegisterBuiltinEngine(&sLhashStore);
    if (rc != KELTO_OK)
        return rc;
    if (Lib().iPageSize < kMinPageSize)
        Lib().iPageSize = KELTO_DEFAULT_PAGE_SIZE;
    // Last, so that a failure before leaves no mutex behind in a backend a verb may clear.
    rc = InstallMutexes();
    if (rc != KELTO_OK)
        return rc;
    Lib().nMagic = KELTO_LIB_MAGIC;
    return KELTO_OK;
}

int kelto_lib_shutdown(void) {
    LibLock lock;
    if (Lib().nMagic != KELTO_LIB_MAGIC) {
        // Not running: only engines registered ahead of initialisation may hold memory.
        ReleaseRegistry();
        return KELTO_OK;
    }
    // The host ends every call on every handle before it shuts the library down: the handles'
    // mutexes are free, and go with them.
    for (kelto *pDb = Lib().pDbFirst; pDb; pDb = pDb->pNext) {
        (void)keltoHandleFinish(pDb);
        pDb->nMagic = KELTO_DB_DEAD;
        OvMemBackendRelease(&pDb->sMem);
        if (pDb->pMutex) {
            pDb->pMutexMethods->xRelease(pDb->pMutex);
            pDb->pMutex = nullptr;
        }
    }
    ReleaseRegistry();
    // Frees every handle block and every command record at once, then the backend's mutex; the
    // next initialisation installs the mutexes the mode then asks for.
    OvMemBackendRelease(&Lib().sAllocator);
    Lib().sAllocator.pMutexMethods = nullptr;
    Lib().pDbFirst = nullptr;
    Lib().nDb = 0;
    Lib().nMagic = KELTO_LIB_DEAD;
    return KELTO_OK;
}

int keltoLibInitIfNeeded() {
    return kelto_lib_init();
}

int keltoLibPageSize() {
    return PageSizeInRange(Lib().iPageSize) ? Lib().iPageSize : KELTO_DEFAULT_PAGE_SIZE;
}

void keltoLibLinkHandle(kelto *pDb) {
    LibLock lock;
    OvListPushFront(pDb, &Lib().pDbFirst);
    Lib().nDb++;
}

// Not OvListUnlink: a handle that is not the head and has no predecessor was never linked, and
// leaves the list alone.
void keltoLibUnlinkHandle(kelto *pDb) {
    LibLock lock;
    if (pDb->pPrev) {
        pDb->pPrev->pNext = pDb->pNext;
    } else if (Lib().pDbFirst == pDb) {
        Lib().pDbFirst = pDb->pNext;
    }
    if (pDb->pNext)
        pDb->pNext->pPrev = pDb->pPrev;
    pDb->pNext = nullptr;
    pDb->pPrev = nullptr;
    Lib().nDb--;
}

int kelto_lib_is_threadsafe(void) {
    return Lib().bSingleThread.load(std::memory_order_acquire) ? 0 : 1;
}

const char *kelto_lib_version(void) {
    return kVersion;
}

const char *kelto_lib_signature(void) {
    return kSignature;
}

const char *kelto_lib_ident(void) {
    return kIdent;
}

const char *kelto_lib_copyright(void) {
    return kCopyright;
}

int kelto_util_random_string(kelto *pDb, char *zBuf, unsigned int nLen) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    if (zBuf == nullptr || nLen < 3)
        return KELTO_INVALID;
    return OvRandomLetters(&pDb->sPrng, zBuf, nLen);
}

unsigned int kelto_util_random_num(kelto *pDb) {
    if (!keltoHandleIsLive(pDb))
        return 0;
    KeltoCallGuard guard(pDb);
    return OvRandomNumber(&pDb->sPrng);
}
