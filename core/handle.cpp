// The database handle's life: open, close, running command text and the transaction calls.
#include "core/handle.h"

#include "core/call_guard.h"
#include "core/command.h"
#include "core/library.h"
#include "engines/engine_registry.h"
#include "kv/kv_cursor_api.h"
#include "kv/table_store.h"
#include "pager/engine_host.h"
#include "pager/pager.h"
#include "base/formatter.h"

#include <stdarg.h>
#include <string.h>

namespace {

// The first bucket arrays of the command and table registries, from the handle's memory.
[[nodiscard]] int AllocateRegistries(kelto *pStore) {
    if (pStore->sCmdBuckets.Allocate(&pStore->sMem, KELTO_CMD_BUCKETS_INIT) != KELTO_OK)
        return KELTO_NOMEM;
    return pStore->sKv.sTableBuckets.Allocate(&pStore->sMem, KELTO_TABLE_BUCKETS_INIT);
}

// The engine table the pager is given: the library's registry.
const kelto_kv_methods *FindEngine(const void *pTable, const char *zName, uint32_t nName) {
    return keltoFindKVStore(static_cast<const OvSet *>(pTable), zName, nName);
}

// Records what a transaction's end says about the rollback on close; its result code.
int Record(kelto *pStore, KeltoPagerTxnResult sResult) {
    if (sResult.bRollbackOnClose)
        pStore->iFlags |= KELTO_HANDLE_ROLLBACK_ON_CLOSE;
    return sResult.rc;
}

// Gives back everything a handle that never became live holds, and the handle block itself.
void DiscardUnopened(kelto *pStore) {
    if (pStore->pPager)
        (void)keltoPagerClose(pStore->pPager); // releases the engine's own memory
    OvMemBackendRelease(&pStore->sMem);
    if (pStore->pMutex)
        pStore->pMutexMethods->xRelease(pStore->pMutex);
    OvMemBackendPoolFree(keltoLibBackend(), pStore);
}

// The handle's own mutex, recursive, unless the library is in the single-thread mode.
[[nodiscard]] int CreateHandleMutex(kelto *pStore) {
    pStore->pMutexMethods = keltoLibMutexMethods();
    if (pStore->pMutexMethods == nullptr)
        return KELTO_OK;
    pStore->pMutex = pStore->pMutexMethods->xNew(OVMUTEX_RECURSIVE);
    return pStore->pMutex ? KELTO_OK : KELTO_NOMEM;
}

// Another handle committed: the record cursors give their engine cursors back before the engine
// is set up afresh, and the tables are dropped, so that both are read again from the store.
void OnViewChanged(void *pArg) {
    kelto *pStore = static_cast<kelto *>(pArg);
    keltoRecordCursorsRelease(&pStore->sKv);
    keltoOnRollback(&pStore->sKv);
}

} // namespace

int kelto_open(kelto **ppStore, const char *zPath) {
    if (ppStore == nullptr)
        return KELTO_INVALID;
    *ppStore = nullptr;
    int rc = keltoLibInitIfNeeded();
    if (rc != KELTO_OK)
        return rc;
    kelto *pStore = OvPoolNew<kelto>(keltoLibBackend());
    if (pStore == nullptr)
        return KELTO_NOMEM;
    rc = CreateHandleMutex(pStore);
    if (rc == KELTO_OK)
        rc = OvMemBackendInitFromParent(&pStore->sMem, keltoLibBackend());
    if (rc == KELTO_OK) {
        OvBlobInit(&pStore->sErr, &pStore->sMem);
        OvRandomSeedIfNeeded(&pStore->sPrng);
        const KeltoPagerEnv sEnv = {
            &pStore->sMem,      sKeltoMPGlobal.pVfs, FindEngine,     &sKeltoMPGlobal.aStorage,
            keltoLibPageSize(), &pStore->sErr,       &pStore->sPrng, keltoLibBackend()};
        rc =
            keltoPagerOpen(&sEnv, zPath, KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE, &pStore->pPager);
    }
    pStore->sKv.pMem = &pStore->sMem;
    pStore->sKv.pErr = &pStore->sErr;
    pStore->sKv.pPager = pStore->pPager;
    if (rc == KELTO_OK)
        rc = AllocateRegistries(pStore);
    if (rc != KELTO_OK) {
        // Messages written so far go with the handle.
        DiscardUnopened(pStore);
        return rc;
    }
    keltoMemObjInit(&pStore->sResult, &pStore->sMem);
    pStore->iFlags = 0;
    pStore->nMagic = KELTO_DB_MAGIC;
    // A handle that lacked some built-in commands would refuse commands it documents: running
    // out of memory here fails the open like anywhere before.
    rc = keltoRegisterBuiltinCommands(pStore);
    if (rc != KELTO_OK) {
        keltoReleaseCommands(pStore);
        pStore->nMagic = 0;
        DiscardUnopened(pStore);
        return rc;
    }
    // The table store writes its headers before every commit and drops its tables after a
    // rollback restored the store, so that they are loaded again.
    keltoPagerSetCommitHook(pStore->pPager, keltoOnCommit, &pStore->sKv);
    keltoPagerSetRollbackHook(pStore->pPager, keltoOnRollback, &pStore->sKv);
    keltoPagerSetViewHook(pStore->pPager, OnViewChanged, pStore);
    keltoLibLinkHandle(pStore);
    *ppStore = pStore;
    return KELTO_OK;
}

int keltoHandleFinish(kelto *pStore) {
    // The host's record cursors let go of the engine before it goes.
    keltoRecordCursorsDetach(&pStore->sKv);
    int rc;
    if (pStore->iFlags & KELTO_HANDLE_ROLLBACK_ON_CLOSE) {
        rc = keltoHandleRollback(pStore, 0);
    } else {
        rc = keltoHandleCommit(pStore);
        // A failed commit is undone; the caller still learns that its changes did not last.
        if (rc != KELTO_OK)
            (void)keltoHandleRollback(pStore, 0);
    }
    (void)keltoPagerClose(pStore->pPager); // gives up the file; nothing of it can fail
    return rc;
}

int kelto_close(kelto *pStore) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    // The call under way would go on with a handle that is gone.
    if (guard.IsNested())
        return KELTO_LOCKED;
    int rc = keltoHandleFinish(pStore);
    pStore->nMagic = KELTO_DB_DEAD;
    // Command records come from the library backend: return them now rather than at shutdown,
    // so that opening and closing handles does not make the library grow.
    keltoReleaseCommands(pStore);
    OvMemBackendRelease(&pStore->sMem);
    guard.CloseHandle();
    keltoLibUnlinkHandle(pStore);
    OvMemBackendPoolFree(keltoLibBackend(), pStore);
    return rc;
}

int kelto_exec(kelto *pStore, const char *zText, int nLen) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    if (zText == nullptr)
        return KELTO_INVALID;
    const uint32_t nByte = nLen < 0 ? uint32_t(strlen(zText)) : uint32_t(nLen);
    return keltoProcessInput(pStore, zText, nByte);
}

int kelto_exec_fmt(kelto *pStore, const char *zFormat, ...) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    if (zFormat == nullptr)
        return KELTO_INVALID;
    OvBlobGuard sText(&pStore->sMem);
    va_list ap;
    va_start(ap, zFormat);
    const int rc = OvBlobFormatAllV(sText.Get(), zFormat, ap);
    va_end(ap);
    // Never run a command text cut short.
    if (rc != KELTO_OK)
        return rc;
    const char *zText = reinterpret_cast<const char *>(OvBlobData(sText.Get()));
    return keltoProcessInput(pStore, zText ? zText : "", OvBlobLength(sText.Get()));
}

int kelto_exec_result(kelto *pStore, kelto_value **ppOut) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    if (ppOut)
        *ppOut = &pStore->sResult;
    return KELTO_OK;
}

int kelto_begin(kelto *pStore) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    return keltoPagerBeginAtCallStart(pStore->pPager);
}

int kelto_commit(kelto *pStore) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    return keltoHandleCommit(pStore);
}

int kelto_rollback(kelto *pStore) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    return keltoHandleHostRollback(pStore);
}

int keltoHandleHostRollback(kelto *pStore) {
    keltoRecordCursorsBeforeRollback(&pStore->sKv);
    const bool bWriter = keltoPagerInWriteTxn(pStore->pPager);
    const int rc = keltoHandleRollback(pStore, 1);
    // With no transaction open the store has nothing to undo, but the tables in memory may still
    // differ from it: an entry whose record could not be removed left memory all the same. They
    // are dropped as after any rollback, so that what the store holds is read again.
    if (rc == KELTO_OK && !bWriter)
        keltoOnRollback(&pStore->sKv);
    return rc;
}

int keltoHandleCommit(kelto *pStore) {
    return Record(pStore, keltoPagerCommit(pStore->pPager));
}

int keltoHandleRollback(kelto *pStore, int bResetKvEngine) {
    return Record(pStore, keltoPagerRollback(pStore->pPager, bResetKvEngine));
}

kelto_kv_engine *keltoPagerGetKvEngine(const kelto *pStore) {
    return keltoPagerKvEngine(pStore->pPager);
}

const kelto_kv_methods *keltoPagerGetKvMethods(const kelto *pStore) {
    return keltoPagerKvMethods(pStore->pPager);
}

kelto_kv_cursor *keltoPagerGetKvCursor(const kelto *pStore) {
    return keltoPagerKvCursor(pStore->pPager);
}

void keltoHandleEndCall(kelto *pStore) {
    if (pStore->pPager == nullptr || keltoRecordCursorsHoldView(&pStore->sKv))
        return;
    keltoPagerEndCall(pStore->pPager);
}

int kelto_begin_read(kelto *pStore) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    return keltoPagerBeginRead(pStore->pPager);
}
