// kelto_config: the handle's configuration verbs (error log, result copies, output consumer, busy
// settings, journal mode).
#include "core/handle.h"

#include "core/call_guard.h"
#include "pager/engine_host.h"
#include "pager/pager.h"

#include <stdarg.h>

namespace {

// KELTO_CFG_READ_ERRORS: the log as one NUL-terminated text. Lengths 0 and 1 read as 0.
[[nodiscard]] int ReadErrors(kelto *pDb, const char **pzLog, int *pnLen) {
    if (pzLog == nullptr)
        return KELTO_CORRUPT;
    if (OvBlobNullTerminate(&pDb->sErr) != KELTO_OK) {
        // Without its terminator the log cannot be handed out safely.
        *pzLog = "";
        if (pnLen)
            *pnLen = 0;
        return KELTO_NOMEM;
    }
    *pzLog = reinterpret_cast<const char *>(OvBlobData(&pDb->sErr));
    if (pnLen) {
        const uint32_t n = OvBlobLength(&pDb->sErr);
        *pnLen = n <= 1 ? 0 : int(n);
    }
    return KELTO_OK;
}

// KELTO_CFG_COPY_RESULT: a copy of the current result in a value from the handle's pool.
[[nodiscard]] int CopyResult(kelto *pDb, kelto_value **ppCopy) {
    if (ppCopy == nullptr)
        return KELTO_OK;
    kelto_value *pCopy = OvPoolNew<kelto_value>(&pDb->sMem);
    if (pCopy == nullptr) {
        *ppCopy = nullptr;
        return KELTO_NOMEM;
    }
    keltoMemObjInit(pCopy, &pDb->sMem);
    if (keltoMemObjStore(&pDb->sResult, pCopy) != KELTO_OK) {
        // A partial copy would silently differ from the result.
        keltoMemObjRelease(pCopy);
        OvMemBackendPoolFree(&pDb->sMem, pCopy);
        *ppCopy = nullptr;
        return KELTO_NOMEM;
    }
    *ppCopy = pCopy;
    return KELTO_OK;
}

[[nodiscard]] int FreeResultCopy(kelto *pDb, kelto_value *pCopy) {
    if (pCopy == nullptr)
        return KELTO_OK;
    keltoMemObjRelease(pCopy);
    OvMemBackendPoolFree(&pDb->sMem, pCopy);
    return KELTO_OK;
}

[[nodiscard]] int ApplyConfig(kelto *pDb, int iVerb, va_list ap) {
    switch (iVerb) {
    case KELTO_CFG_READ_ERRORS: {
        const char **pzLog = va_arg(ap, const char **);
        int *pnLen = va_arg(ap, int *);
        return ReadErrors(pDb, pzLog, pnLen);
    }
    case KELTO_CFG_PAGE_CACHE_LIMIT: {
        int nLimit = va_arg(ap, int);
        if (nLimit <= 255)
            return KELTO_INVALID;
        keltoPagerSetCacheLimit(pDb->pPager, nLimit);
        return KELTO_OK;
    }
    case KELTO_CFG_ROLLBACK_ON_CLOSE:
        pDb->iFlags |= KELTO_HANDLE_ROLLBACK_ON_CLOSE;
        return KELTO_OK;
    case KELTO_CFG_ENGINE_NAME: {
        const char **pzName = va_arg(ap, const char **);
        if (pzName) {
            const kelto_kv_methods *pMethods = keltoPagerGetKvMethods(pDb);
            *pzName = pMethods ? pMethods->zName : nullptr;
        }
        return KELTO_OK;
    }
    case KELTO_CFG_COPY_RESULT: return CopyResult(pDb, va_arg(ap, kelto_value **));
    case KELTO_CFG_FREE_RESULT_COPY: return FreeResultCopy(pDb, va_arg(ap, kelto_value *));
    case KELTO_CFG_RESULT_CONSUMER: {
        kelto_result_consumer xConsumer = va_arg(ap, kelto_result_consumer);
        void *pUserData = va_arg(ap, void *);
        pDb->xResultConsumer = xConsumer;
        pDb->pConsumerData = pUserData;
        return KELTO_OK;
    }
    case KELTO_CFG_BUSY_TIMEOUT: {
        const int nMillis = va_arg(ap, int);
        if (nMillis < 0)
            return KELTO_INVALID;
        keltoPagerSetBusy(pDb->pPager, nMillis, nullptr, nullptr);
        return KELTO_OK;
    }
    case KELTO_CFG_BUSY_HANDLER: {
        kelto_busy_handler xBusy = va_arg(ap, kelto_busy_handler);
        void *pUserData = va_arg(ap, void *);
        keltoPagerSetBusy(pDb->pPager, 0, xBusy, pUserData);
        return KELTO_OK;
    }
    case KELTO_CFG_JOURNAL_MODE: return keltoPagerSetJournalMode(pDb->pPager, va_arg(ap, int));
    case KELTO_CFG_WAL_CHECKPOINT_SIZE:
        return keltoPagerSetWalCheckpointSize(pDb->pPager, va_arg(ap, int));
    default: return KELTO_UNKNOWN;
    }
}

} // namespace

int kelto_config(kelto *pDb, int iVerb, ...) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    va_list ap;
    va_start(ap, iVerb);
    int rc = ApplyConfig(pDb, iVerb, ap);
    va_end(ap);
    return rc;
}
