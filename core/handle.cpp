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
[[nodiscard]] int AllocateRegistries(kelto *pDb) {
    if (pDb->sCmdBuckets.Allocate(&pDb->sMem, KELTO_CMD_BUCKETS_INIT) != KELTO_OK)
        return KELTO_NOMEM;
    return pDb->sKv.sTableBuckets.Allocate(&pDb->sMem, KELTO_TABLE_BUCKETS_INIT);
}

// The engine table the pager is given: the library's registry.
const kelto_kv_methods *FindEngine(const void *pTable, const char *zName, uint32_t nName) {
    return keltoFindKVStore(static_cast<const OvSet *>(pTable), zName, nName);
}

// Records what a transaction's end says about the rollback on close; its result code.
int Record(kelto *pDb, KeltoPagerTxnResult sResult) {
    if (sResult.bRollbackOnClose)
        pDb->iFlags |= KELTO_HANDLE_ROLLBACK_ON_CLOSE;
    return sResult.rc;
}

// Gives back everything a handle that never became live holds, and the handle block itself.
void DiscardUnopened(kelto *pDb) {
    if (pDb->pPager)
        (void)keltoPagerClose(pDb->pPager); // releases the engine's own memory
    OvMemBackendRelease(&pDb->sMem);
    if (pDb->pMutex)
        pDb->pMutexMethods->xRelease(pDb->pMutex);
    OvMemBackendPoolFree(keltoLibBackend(), pDb);
}

// The handle's own mutex, recursive, unless the library is in the single-thread mode.
[[nodiscard]] int CreateHandleMutex(kelto *pDb) {
    pDb->pMutexMethods = keltoLibMutexMethods();
    if (pDb->pMutexMethods == nullptr)
        return KELTO_OK;
    pDb->pMutex = pDb->pMutexMethods->xNew(OVMUTEX_RECURSIVE);
    return pDb->pMutex ? KELTO_OK : KELTO_NOMEM;
}

// Another handle committed: the record cursors give their engine cursors back before the engine
// is set up afresh, and the tables are dropped, so that both are read again from the store.
void OnViewChanged(void *pArg) {
    kelto *pDb = static_cast<kelto *>(pArg);
    keltoRecordCursorsRelease(&pDb->sKv);
    keltoOnRollback(&pDb->sKv);
}

} // namespace

int kelto_open(kelto **ppDb, const char *zPath) {
    if (ppDb == nullptr)
        return KELTO_INVALID;
    *ppDb = nullptr;
    int rc = keltoLibInitIfNeeded();
    if (rc != KELTO_OK)
        return rc;
    kelto *pDb = OvPoolNew<kelto>(keltoLibBackend());
    if (pDb == nullptr)
        return KELTO_NOMEM;
    rc = CreateHandleMutex(pDb);
    if (rc == KELTO_OK)
        rc = OvMemBackendInitFromParent(&pDb->sMem, keltoLibBackend());
    if (rc == KELTO_OK) {
        OvBlobInit(&pDb->sErr, &pDb->sMem);
        OvRandomSeedIfNeeded(&pDb->sPrng);
        const KeltoPagerEnv sEnv = {
            &pDb->sMem,         sKeltoMPGlobal.pVfs, FindEngine,  &sKeltoMPGlobal.aStorage,
            keltoLibPageSize(), &pDb->sErr,          &pDb->sPrng, keltoLibBackend()};
        rc = keltoPagerOpen(&sEnv, zPath, KELTO_OPEN_READWRITE | KELTO_OPEN_CREATE, &pDb->pPager);
    }
    pDb->sKv.pMem = &pDb->sMem;
    pDb->sKv.pErr = &pDb->sErr;
    pDb->sKv.pPager = pDb->pPager;
    if (rc == KELTO_OK)
        rc = AllocateRegistries(pDb);
    if (rc != KELTO_OK) {
        // Messages written so far go with the handle.
        DiscardUnopened(pDb);
        return rc;
    }
    keltoMemObjInit(&pDb->sResult, &pDb->sMem);
    pDb->iFlags = 0;
    pDb->nMagic = KELTO_DB_MAGIC;
    // A handle that lacked some built-in commands would refuse commands it documents: running
    // out of memory here fails the open like anywhere before.
    rc = keltoRegisterBuiltinCommands(pDb);
    if (rc != KELTO_OK) {
        keltoReleaseCommands(pDb);
        pDb->nMagic = 0;
        DiscardUnopened(pDb);
        return rc;
    }
    // The table store writes its headers before every commit and drops its tables after a
    // rollback restored the store, so that they are loaded again.
    keltoPagerSetCommitHook(pDb->pPager, keltoOnCommit, &pDb->sKv);
    keltoPagerSetRollbackHook(pDb->pPager, keltoOnRollback, &pDb->sKv);
    keltoPagerSetViewHook(pDb->pPager, OnViewChanged, pDb);
    keltoLibLinkHandle(pDb);
    *ppDb = pDb;
    return KELTO_OK;
}

int keltoHandleFinish(kelto *pDb) {
    // The host's record cursors let go of the engine before it goes.
    keltoRecordCursorsDetach(&pDb->sKv);
    int rc;
    if (pDb->iFlags & KELTO_HANDLE_ROLLBACK_ON_CLOSE) {
        rc = keltoHandleRollback(pDb, 0);
    } else {
        rc = keltoHandleCommit(pDb);
        // A failed commit is undone; the caller still learns that its changes did not last.
        if (rc != KELTO_OK)
            (void)keltoHandleRollback(pDb, 0);
    }
    (void)keltoPagerClose(pDb->pPager); // gives up the file; nothing of it can fail
    return rc;
}

int kelto_close(kelto *pDb) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    // The call under way would go on with a handle that is gone.
    if (guard.IsNested())
        return KELTO_LOCKED;
    int rc = keltoHandleFinish(pDb);
    pDb->nMagic = KELTO_DB_DEAD;
    // Command records come from the library backend: return them now rather than at shutdown,
    // so that opening and closing handles does not make the library grow.
    keltoReleaseCommands(pDb);
    OvMemBackendRelease(&pDb->sMem);
    guard.CloseHandle();
    keltoLibUnlinkHandle(pDb);
    OvMemBackendPoolFree(keltoLibBackend(), pDb);
    return rc;
}

int kelto_exec(kelto *pDb, const char *zText, int nLen) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    if (zText == nullptr)
        return KELTO_INVALID;
    const uint32_t nByte = nLen < 0 ? uint32_t(strlen(zText)) : uint32_t(nLen);
    return keltoProcessInput(pDb, zText, nByte);
}

int kelto_exec_fmt(kelto *pDb, const char *zFormat, ...) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    if (zFormat == nullptr)
        return KELTO_INVALID;
    OvBlobGuard sText(&pDb->sMem);
    va_list ap;
    va_start(ap, zFormat);
    const int rc = OvBlobFormatAllV(sText.Get(), zFormat, ap);
    va_end(ap);
    // Never run a command text cut short.
    if (rc != KELTO_OK)
        return rc;
    const char *zText = reinterpret_cast<const char *>(OvBlobData(sText.Get()));
    return keltoProcessInput(pDb, zText ? zText : "", OvBlobLength(sText.Get()));
}

int kelto_exec_result(kelto *pDb, kelto_value **ppOut) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    if (ppOut)
        *ppOut = &pDb->sResult;
    return KELTO_OK;
}

int kelto_begin(kelto *pDb) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    return keltoPagerBeginAtCallStart(pDb->pPager);
}

int kelto_checkpoint(kelto *pDb) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    return keltoPagerCheckpoint(pDb->pPager);
}

int kelto_commit(kelto *pDb) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    return keltoHandleCommit(pDb);
}

int kelto_rollback(kelto *pDb) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    return keltoHandleHostRollback(pDb);
}

int keltoHandleHostRollback(kelto *pDb) {
    keltoRecordCursorsBeforeRollback(&pDb->sKv);
    const bool bWriter = keltoPagerInWriteTxn(pDb->pPager);
    const int rc = keltoHandleRollback(pDb, 1);
    // With no transaction open the store has nothing to undo, but the tables in memory may still
    // differ from it: an entry whose record could not be removed left memory all the same. They
    // are dropped as after any rollback, so that what the store holds is read again.
    if (rc == KELTO_OK && !bWriter)
        keltoOnRollback(&pDb->sKv);
    return rc;
}

int keltoHandleCommit(kelto *pDb) {
    return Record(pDb, keltoPagerCommit(pDb->pPager));
}

int keltoHandleRollback(kelto *pDb, int bResetKvEngine) {
    return Record(pDb, keltoPagerRollback(pDb->pPager, bResetKvEngine));
}

kelto_kv_engine *keltoPagerGetKvEngine(const kelto *pDb) {
    return keltoPagerKvEngine(pDb->pPager);
}

const kelto_kv_methods *keltoPagerGetKvMethods(const kelto *pDb) {
    return keltoPagerKvMethods(pDb->pPager);
}

kelto_kv_cursor *keltoPagerGetKvCursor(const kelto *pDb) {
    return keltoPagerKvCursor(pDb->pPager);
}

void keltoHandleEndCall(kelto *pDb) {
    if (pDb->pPager == nullptr || keltoRecordCursorsHoldView(&pDb->sKv))
        return;
    keltoPagerEndCall(pDb->pPager);
}

int kelto_begin_read(kelto *pDb) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    return keltoPagerBeginRead(pDb->pPager);
}
