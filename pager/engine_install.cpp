// Engine installation: the engine instance and its cursor set up over the page services, reset
// in place after a rollback, configured with the settings made through the handle, torn down.
#include "pager/pager_internal.h"

// The configuration verb of the built-in file engine's page cache limit, defined by that engine.
#include "base/engine_verbs.h"

#include <stdarg.h>
#include <string.h>

namespace {

// The engine instance follows its service table in one block: [kelto_kv_io][instance].
kelto_kv_engine *EngineOfIo(kelto_kv_io *pIo) {
    return reinterpret_cast<kelto_kv_engine *>(pIo + 1);
}

// Bytes of an engine instance: at least its header, whatever the engine declares.
uint32_t InstanceBytes(const kelto_kv_methods *pMethods) {
    const uint32_t nKv = pMethods->szKv > 0 ? uint32_t(pMethods->szKv) : 0;
    return nKv < sizeof(kelto_kv_engine) ? uint32_t(sizeof(kelto_kv_engine)) : nKv;
}

// Bytes of the cursor (szCursor is at least 1): 4 more when the engine declares fewer
// than 4, and at least the cursor header.
uint32_t CursorBytes(const kelto_kv_methods *pMethods) {
    uint32_t nCursor =
        uint32_t(pMethods->szCursor < 4 ? pMethods->szCursor + 4 : pMethods->szCursor);
    if (nCursor < sizeof(kelto_kv_cursor))
        nCursor = sizeof(kelto_kv_cursor);
    return nCursor;
}

// The single cursor over the installed engine.
int CreateCursor(Pager *pPager, const kelto_kv_methods *pMethods) {
    if (pMethods->szCursor < 1) {
        keltoPagerErrorFormat(pPager, "Storage engine '%s' does not support cursors",
                              pMethods->zName);
        return KELTO_NOTIMPLEMENTED;
    }
    const uint32_t nCursor = CursorBytes(pMethods);
    auto *pCursor =
        static_cast<kelto_kv_cursor *>(OvMemBackendPoolAlloc(pPager->pAllocator, nCursor));
    if (pCursor == nullptr) {
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    memset(pCursor, 0, nCursor);
    pCursor->pStore = pPager->pEngine;
    if (pMethods->xCursorInit)
        pMethods->xCursorInit(pCursor);
    pPager->pCursor = pCursor;
    return KELTO_OK;
}

int CallKvConfig(Pager *pPager, int iVerb, ...) {
    const kelto_kv_methods *pMethods = pPager->pIo ? pPager->pIo->pMethods : nullptr;
    if (pMethods == nullptr || pMethods->xConfig == nullptr)
        return KELTO_OK;
    va_list ap;
    va_start(ap, iVerb);
    const int rc = pMethods->xConfig(pPager->pEngine, iVerb, ap);
    va_end(ap);
    return rc;
}

// The settings recorded from the handle, on a freshly set up instance (before its xOpen, so
// that a database written with another hash function opens again).
void ApplyKvConfig(Pager *pPager) {
    if (pPager->xKvHash)
        // An engine that refuses the setting keeps its own, as it did when the handle gave it.
        (void)CallKvConfig(pPager, KELTO_KV_CONFIG_HASH_FUNC, pPager->xKvHash);
    if (pPager->xKvCmp)
        // An engine that refuses the setting keeps its own, as it did when the handle gave it.
        (void)CallKvConfig(pPager, KELTO_KV_CONFIG_CMP_FUNC, pPager->xKvCmp);
    keltoPagerConfigureKvCache(pPager);
}

} // namespace

// ---- installation

int keltoPagerRegisterKvEngine(Pager *pPager, const kelto_kv_methods *pMethods) {
    if (pPager->pEngine && pPager->pIo->pMethods == pMethods)
        return KELTO_OK;
    keltoPagerTearDownEngine(pPager);

    const uint32_t nBlock = uint32_t(sizeof(kelto_kv_io)) + InstanceBytes(pMethods);
    auto *pIo = static_cast<kelto_kv_io *>(OvMemBackendAlloc(pPager->pAllocator, nBlock));
    if (pIo == nullptr) {
        keltoPagerError(pPager, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    memset(pIo, 0, nBlock);
    keltoKvIoInit(pIo, pPager, pMethods);
    kelto_kv_engine *pEngine = EngineOfIo(pIo);
    pEngine->pIo = pIo;
    if (pMethods->xInit) {
        int rc = pMethods->xInit(pEngine, pPager->iNewPageSize);
        if (rc != KELTO_OK) {
            OvString sName = keltoPagerEngineName(pPager, pMethods);
            keltoPagerErrorFormat(pPager, "xInit() method of the underlying KV engine '%z' failed",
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
        keltoPagerTearDownEngine(pPager);
        return rc;
    }
    return KELTO_OK;
}

int keltoPagerResetKvEngine(Pager *pPager) {
    if (pPager->pEngine == nullptr)
        return KELTO_OK;
    kelto_kv_io *pIo = pPager->pIo;
    const kelto_kv_methods *pMethods = pIo->pMethods;
    kelto_kv_engine *pEngine = pPager->pEngine;
    if (pMethods->xRelease)
        pMethods->xRelease(pEngine);
    memset(pEngine, 0, InstanceBytes(pMethods));
    pEngine->pIo = pIo;
    int rc = KELTO_OK;
    if (pMethods->xInit)
        rc = pMethods->xInit(pEngine, pPager->iPageSize);
    // The cursor pointed into the released state: set it up afresh over the same instance.
    kelto_kv_cursor *pCursor = pPager->pCursor;
    if (pCursor) {
        memset(pCursor, 0, CursorBytes(pMethods));
        pCursor->pStore = pEngine;
        if (rc == KELTO_OK && pMethods->xCursorInit)
            pMethods->xCursorInit(pCursor);
    }
    if (rc == KELTO_OK)
        ApplyKvConfig(pPager);
    if (rc == KELTO_OK && pMethods->xOpen)
        rc = pMethods->xOpen(pEngine, pPager->nDbSize);
    return rc;
}

void keltoPagerTearDownEngine(Pager *pPager) {
    if (pPager->pEngine == nullptr)
        return;
    const kelto_kv_methods *pMethods = pPager->pIo->pMethods;
    if (pPager->pCursor) {
        if (pMethods->xCursorRelease)
            pMethods->xCursorRelease(pPager->pCursor);
        OvMemBackendPoolFree(pPager->pAllocator, pPager->pCursor);
        pPager->pCursor = nullptr;
    }
    if (pMethods->xRelease)
        pMethods->xRelease(pPager->pEngine);
    OvMemBackendFree(pPager->pAllocator, pPager->pIo);
    pPager->pEngine = nullptr;
    pPager->pIo = nullptr;
}

OvString keltoPagerEngineName(const Pager *pPager, const kelto_kv_methods *pMethods) {
    if (pPager->sKv.nByte > 0)
        return pPager->sKv;
    return OvString{pMethods->zName, OvStrlen(pMethods->zName)};
}

kelto_kv_engine *keltoPagerKvEngine(const Pager *pPager) {
    return pPager ? pPager->pEngine : nullptr;
}

const kelto_kv_methods *keltoPagerKvMethods(const Pager *pPager) {
    return pPager && pPager->pIo ? pPager->pIo->pMethods : nullptr;
}

kelto_kv_cursor *keltoPagerKvCursor(const Pager *pPager) {
    return pPager ? pPager->pCursor : nullptr;
}

// ---- settings made through the handle

void keltoPagerRecordKvConfig(Pager *pPager, int iVerb, void *pFunc) {
    if (iVerb == KELTO_KV_CONFIG_HASH_FUNC)
        pPager->xKvHash = reinterpret_cast<uint32_t (*)(const void *, uint32_t)>(pFunc);
    else if (iVerb == KELTO_KV_CONFIG_CMP_FUNC)
        pPager->xKvCmp = reinterpret_cast<int (*)(const void *, const void *, uint32_t)>(pFunc);
}

void keltoPagerConfigureKvCache(Pager *pPager) {
    if (pPager->nCacheMax > 0)
        // An engine that takes no cache limit keeps its own.
        (void)CallKvConfig(pPager, KELTO_KV_CONFIG_CACHE_PAGES, pPager->nCacheMax);
}

void keltoPagerSetCacheLimit(Pager *pPager, int nCacheMax) {
    pPager->nCacheMax = nCacheMax;
    keltoPagerConfigureKvCache(pPager);
}
