// Pager open and engine installation, the transaction entry points and closing, for the
// in-memory database and the path handling of a database on disk.
#include "pager/pager.h"

#include "core/library.h"
#include "engines/engine_registry.h"
#include "values/bytes.h"

#include <string.h>

namespace {

constexpr char kOutOfMemory[] = "Kelto is running out of memory";
constexpr char kJournalSuffix[] = "_kelto_journal";

// The whole path compared without regard to ASCII case.
bool PathIs(const char *zPath, uint32_t nPath, const char *zName) {
    const uint32_t nName = OvStrlen(zName);
    return nPath == nName && OvStrnicmp(zPath, zName, nName) == 0;
}

bool IsInMemoryPath(const char *zPath, unsigned int iFlags) {
    if ((iFlags & KELTO_OPEN_IN_MEMORY) || zPath == nullptr || zPath[0] == 0)
        return true;
    const uint32_t nPath = OvStrlen(zPath);
    return PathIs(zPath, nPath, ":mem:") || PathIs(zPath, nPath, ":memory:");
}

// The engine instance follows its service table in one block: [kelto_kv_io][instance].
kelto_kv_engine *EngineOfIo(kelto_kv_io *pIo) {
    return reinterpret_cast<kelto_kv_engine *>(pIo + 1);
}

// The engine's name for messages: the one recorded by the pager, else the method table's.
OvString EngineName(const Pager *pPager, const kelto_kv_methods *pMethods) {
    if (pPager->sKv.nByte > 0)
        return pPager->sKv;
    return OvString{pMethods->zName, OvStrlen(pMethods->zName)};
}

// Releases the handle's cursor and the engine instance; the pager has no engine afterwards.
void TearDownEngine(Pager *pPager) {
    kelto *pStore = pPager->pDb;
    if (pPager->pEngine == nullptr)
        return;
    const kelto_kv_methods *pMethods = pPager->pIo->pMethods;
    if (pStore->pCursor) {
        if (pMethods->xCursorRelease)
            pMethods->xCursorRelease(pStore->pCursor);
        OvMemBackendPoolFree(pPager->pAllocator, pStore->pCursor);
        pStore->pCursor = nullptr;
    }
    if (pMethods->xRelease)
        pMethods->xRelease(pPager->pEngine);
    OvMemBackendFree(pPager->pAllocator, pPager->pIo);
    pPager->pEngine = nullptr;
    pPager->pIo = nullptr;
}

// The handle's single cursor over the installed engine.
int CreateCursor(Pager *pPager, const kelto_kv_methods *pMethods) {
    kelto *pStore = pPager->pDb;
    if (pMethods->szCursor < 1) {
        keltoGenErrorFormat(pStore, "Storage engine '%s' does not support cursors",
                            pMethods->zName);
        return KELTO_NOTIMPLEMENTED;
    }
    // Room for at least the cursor header, whatever the engine declares.
    uint32_t nCursor =
        uint32_t(pMethods->szCursor < 4 ? pMethods->szCursor + 4 : pMethods->szCursor);
    if (nCursor < sizeof(kelto_kv_cursor))
        nCursor = sizeof(kelto_kv_cursor);
    auto *pCursor =
        static_cast<kelto_kv_cursor *>(OvMemBackendPoolAlloc(pPager->pAllocator, nCursor));
    if (pCursor == nullptr) {
        keltoGenError(pStore, kOutOfMemory);
        return KELTO_NOMEM;
    }
    memset(pCursor, 0, nCursor);
    pCursor->pStore = pPager->pEngine;
    if (pMethods->xCursorInit)
        pMethods->xCursorInit(pCursor);
    pStore->pCursor = pCursor;
    return KELTO_OK;
}

// Records the absolute database name in the buffer after the pager and derives the journal
// name from it.
int SetFileNames(Pager *pPager, const kelto_vfs *pVfs, const char *zPath, uint32_t nBuffer) {
    const uint32_t nPath = OvStrlen(zPath);
    pPager->zFilename = reinterpret_cast<char *>(pPager + 1);
    kelto_vfs *pOs = const_cast<kelto_vfs *>(pVfs);
    if (pOs && pOs->xFullPathname &&
        pOs->xFullPathname(pOs, zPath, int(nBuffer - 1), pPager->zFilename) == KELTO_OK) {
        pPager->zFilename[nBuffer - 1] = 0;
    } else {
        memcpy(pPager->zFilename, zPath, nPath + 1);
    }
    const uint32_t nName = OvStrlen(pPager->zFilename);
    pPager->zJournal = static_cast<char *>(OvMemBackendAlloc(pPager->pAllocator, nName + 16));
    if (pPager->zJournal == nullptr)
        return KELTO_NOMEM;
    memcpy(pPager->zJournal, pPager->zFilename, nName);
    memcpy(pPager->zJournal + nName, kJournalSuffix, sizeof(kJournalSuffix));
    return KELTO_OK;
}

void FreePager(Pager *pPager) {
    kelto *pStore = pPager->pDb;
    if (pPager->zJournal)
        OvMemBackendFree(pPager->pAllocator, pPager->zJournal);
    OvMemBackendFree(pPager->pAllocator, pPager);
    pStore->pPager = nullptr;
}

} // namespace

int keltoPagerOpen(const kelto_vfs *pVfs, kelto *pStore, const char *zPath, unsigned int iFlags) {
    const bool bMem = IsInMemoryPath(zPath, iFlags);
    const char *zEngine = bMem ? "mem" : "hash";
    if (bMem)
        iFlags |= KELTO_OPEN_IN_MEMORY;
    const kelto_kv_methods *pMethods =
        keltoFindKVStore(&sKeltoMPGlobal.aStorage, zEngine, OvStrlen(zEngine));
    if (pMethods == nullptr) {
        keltoGenError(pStore, "Cannot install a default Key/Value storage engine");
        return KELTO_NOTIMPLEMENTED;
    }

    uint32_t nName = 0; // bytes of the database name buffer after the pager
    if (!bMem) {
        const int mxPathname = (pVfs && pVfs->mxPathname > 0) ? pVfs->mxPathname : 0;
        nName = OvStrlen(zPath) + uint32_t(mxPathname) + 1;
    }
    auto *pPager = static_cast<Pager *>(OvMemBackendAlloc(&pStore->sMem, sizeof(Pager) + nName));
    if (pPager == nullptr)
        return KELTO_NOMEM;
    memset(pPager, 0, sizeof(Pager) + nName);
    pPager->pAllocator = &pStore->sMem;
    pPager->pDb = pStore;
    pStore->pPager = pPager;
    pPager->is_mem = bMem;
    pPager->iOpenFlags = iFlags;
    pPager->pVfs = pVfs;

    OvRandomSeedIfNeeded(&pPager->sPrng);
    (void)OvRandomness(&pPager->sPrng, sizeof(pPager->cksumInit), &pPager->cksumInit);
    pPager->nCacheMax = -1;

    if (!bMem && SetFileNames(pPager, pVfs, zPath, nName) != KELTO_OK) {
        FreePager(pPager);
        return KELTO_NOMEM;
    }
    int rc = keltoPagerRegisterKvEngine(pPager, pMethods);
    if (rc != KELTO_OK) {
        FreePager(pPager);
        return rc;
    }
    if (bMem) {
        pPager->iState = PAGER_MEMORY;
        pPager->iLock = KELTO_LOCK_EXCLUSIVE;
    } else {
        pPager->iState = PAGER_OPEN;
        pPager->iLock = KELTO_LOCK_NONE;
    }
    return KELTO_OK;
}

int keltoPagerRegisterKvEngine(Pager *pPager, const kelto_kv_methods *pMethods) {
    if (pPager->pEngine && pPager->pIo->pMethods == pMethods)
        return KELTO_OK;
    TearDownEngine(pPager);

    kelto *pStore = pPager->pDb;
    // The instance is at least its header, whatever the engine declares.
    uint32_t nKv = uint32_t(pMethods->szKv);
    if (nKv < sizeof(kelto_kv_engine))
        nKv = sizeof(kelto_kv_engine);
    const uint32_t nBlock = uint32_t(sizeof(kelto_kv_io)) + nKv;
    auto *pIo = static_cast<kelto_kv_io *>(OvMemBackendAlloc(pPager->pAllocator, nBlock));
    if (pIo == nullptr) {
        keltoGenError(pStore, kOutOfMemory);
        return KELTO_NOMEM;
    }
    memset(pIo, 0, nBlock);
    keltoKvIoInit(pIo, pPager, pMethods);
    kelto_kv_engine *pEngine = EngineOfIo(pIo);
    pEngine->pIo = pIo;
    if (pMethods->xInit) {
        int rc = pMethods->xInit(pEngine, keltoLibPageSize());
        if (rc != KELTO_OK) {
            OvString sName = EngineName(pPager, pMethods);
            keltoGenErrorFormat(pStore, "xInit() method of the underlying KV engine '%z' failed",
                                &sName);
            OvMemBackendFree(pPager->pAllocator, pIo);
            return rc;
        }
    }
    pPager->pEngine = pEngine;
    pPager->pIo = pIo;
    int rc = CreateCursor(pPager, pMethods);
    if (rc != KELTO_OK) {
        // The instance was set up: let the engine free what it owns before it goes.
        TearDownEngine(pPager);
        return rc;
    }
    return KELTO_OK;
}

int keltoPagerBegin(Pager *pPager) {
    // An in-memory database is always in its writer state; there is nothing to start.
    if (pPager->iState == PAGER_MEMORY || pPager->iState > PAGER_READER)
        return KELTO_OK;
    // The shared and reserved locks of a database on disk are the file layer's.
    return KELTO_NOTIMPLEMENTED;
}

int keltoPagerCommit(Pager *pPager) {
    if (pPager->iState == PAGER_WRITER_JOURNAL || pPager->iState == PAGER_MEMORY) {
        if (pPager->xCommit && pPager->xCommit(pPager->pCommitData) == KELTO_ABORT) {
            keltoGenError(pPager->pDb, "User ommit callback request an operation abort");
            pPager->pDb->iFlags |= KELTO_HANDLE_ROLLBACK_ON_CLOSE;
            return KELTO_ABORT;
        }
        if (pPager->is_mem)
            return KELTO_OK;
    }
    pPager->iFlags &= ~(PAGER_TXN_WRITE_ERROR | PAGER_TXN_DB_WRITTEN);
    return KELTO_OK;
}

int keltoPagerRollback(Pager *pPager, int bResetKvEngine) {
    (void)pPager;
    (void)bResetKvEngine;
    // An in-memory database keeps its changes (it has no journal to undo them from), and a
    // database on disk outside a writer state has nothing to undo.
    return KELTO_OK;
}

int keltoPagerClose(Pager *pPager) {
    TearDownEngine(pPager);
    return KELTO_OK;
}

void keltoPagerSetCommitHook(Pager *pPager, int (*xCommit)(void *), void *pUserData) {
    pPager->xCommit = xCommit;
    pPager->pCommitData = pUserData;
}
