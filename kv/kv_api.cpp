// The raw-record layer: the public kelto_kv_* functions and their kelto_context_kv_* twins
// resolve key lengths, refuse empty keys, check that the installed engine has the method they
// need and forward the call to it.
#include "kv/kv_api.h"

#include "core/call_guard.h"
#include "core/command.h"
#include "kv/kv_cursor_api.h"
#include "pager/engine_host.h"
#include "pager/pager.h"
#include "base/formatter.h"

namespace {

// Which engine method a write goes to.
enum class KvWriteOp { Replace, Append };

// A negative length means text up to its NUL; a length that resolves to 0 (or no key at all)
// is an empty key and is refused.
[[nodiscard]] int ResolveKey(kelto *pStore, const void *pKey, int *pnKeyLen) {
    if (pKey == nullptr) {
        *pnKeyLen = 0;
    } else if (*pnKeyLen < 0) {
        size_t n = strlen(static_cast<const char *>(pKey));
        *pnKeyLen = n > size_t(INT32_MAX) ? INT32_MAX : int(n);
    }
    if (*pnKeyLen == 0) {
        keltoGenError(pStore, "Empty key");
        return KELTO_EMPTY;
    }
    return KELTO_OK;
}

// Exact-match seek of the handle's single cursor, after the key checks.
[[nodiscard]] int SeekKey(kelto *pStore, const KeltoKvEngine &kv, const void *pKey, int nKeyLen) {
    int rc = ResolveKey(pStore, pKey, &nKeyLen);
    if (rc != KELTO_OK)
        return rc;
    return kv.pMethods->xSeek(kv.pCursor, pKey, nKeyLen, KELTO_CURSOR_MATCH_EXACT);
}

// The reads' first steps: the engine, then its cursor on the record of the key.
[[nodiscard]] int SeekRecord(kelto *pStore, const void *pKey, int nKeyLen, KeltoKvEngine *pKv) {
    int rc = keltoKvFindEngine(pStore, pKv);
    if (rc != KELTO_OK)
        return rc;
    return SeekKey(pStore, *pKv, pKey, nKeyLen);
}

[[nodiscard]] int KvWrite(kelto *pStore, KvWriteOp eOp, const void *pKey, int nKeyLen,
                          const void *pData, kelto_int64 nDataLen) {
    KeltoKvEngine kv;
    int rc = keltoKvFindEngine(pStore, &kv);
    if (rc != KELTO_OK)
        return rc;
    auto xWrite = eOp == KvWriteOp::Replace ? kv.pMethods->xReplace : kv.pMethods->xAppend;
    if (xWrite == nullptr)
        return keltoKvMissingMethod(pStore, eOp == KvWriteOp::Replace ? "xReplace" : "xAppend");
    rc = ResolveKey(pStore, pKey, &nKeyLen);
    if (rc != KELTO_OK)
        return rc;
    // Engines copy nDataLen bytes from pData: a negative count or a missing buffer would have
    // them read out of bounds.
    if (nDataLen < 0 || (pData == nullptr && nDataLen > 0)) {
        keltoGenError(pStore, "Invalid record data");
        return KELTO_INVALID;
    }
    return xWrite(kv.pEngine, pKey, nKeyLen, pData, nDataLen);
}

// Formats the data into a temporary blob of the handle's memory, then writes it as KvWrite.
// Output the formatter could not place (out of memory) fails the call instead of storing a
// truncated record.
[[nodiscard]] int KvWriteFormatV(kelto *pStore, KvWriteOp eOp, const void *pKey, int nKeyLen,
                                 const char *zFormat, va_list ap) {
    OvBlobGuard data(&pStore->sMem);
    if (OvBlobFormatAllV(data.Get(), zFormat, ap) != KELTO_OK)
        return KELTO_NOMEM;
    return KvWrite(pStore, eOp, pKey, nKeyLen, OvBlobData(data.Get()), OvBlobLength(data.Get()));
}

[[nodiscard]] int KvFetchCallback(kelto *pStore, const void *pKey, int nKeyLen,
                                  kelto_kv_consumer xConsumer, void *pUserData) {
    KeltoKvEngine kv;
    int rc = SeekRecord(pStore, pKey, nKeyLen, &kv);
    if (rc != KELTO_OK)
        return rc;
    // No consumer: the caller only asks whether the record exists.
    if (xConsumer == nullptr)
        return KELTO_OK;
    return kv.pMethods->xData(kv.pCursor, xConsumer, pUserData);
}

[[nodiscard]] int KvDelete(kelto *pStore, const void *pKey, int nKeyLen) {
    KeltoKvEngine kv;
    int rc = keltoKvFindEngine(pStore, &kv);
    if (rc != KELTO_OK)
        return rc;
    // The missing method is reported before anything about the key.
    if (kv.pMethods->xDelete == nullptr)
        return keltoKvMissingMethod(pStore, "xDelete");
    rc = ResolveKey(pStore, pKey, &nKeyLen);
    if (rc != KELTO_OK)
        return rc;
    keltoRecordCursorsLeaving(pStore, nullptr, pKey, nKeyLen);
    rc = SeekKey(pStore, kv, pKey, nKeyLen);
    if (rc != KELTO_OK)
        return rc;
    return kv.pMethods->xDelete(kv.pCursor);
}

// The installed engine, its method table and the handle's cursor, without opening the file
// (settings made before the first access go to the engine as it is).
int ResolveEngine(kelto *pStore, KeltoKvEngine *pOut) {
    pOut->pEngine = keltoPagerGetKvEngine(pStore);
    pOut->pMethods = pOut->pEngine && pOut->pEngine->pIo ? pOut->pEngine->pIo->pMethods : nullptr;
    pOut->pCursor = keltoPagerGetKvCursor(pStore);
    if (pOut->pMethods == nullptr || pOut->pCursor == nullptr) {
        keltoGenError(pStore, "No Key/Value storage engine is installed");
        return KELTO_NOTIMPLEMENTED;
    }
    return KELTO_OK;
}

} // namespace

int keltoKvFindEngine(kelto *pStore, KeltoKvEngine *pOut) {
    // The view first: should another handle have committed since this one last looked, the
    // engine is set up afresh here, before anything below holds its state.
    if (pStore->pPager) {
        const int rc = keltoPagerOpenView(pStore->pPager);
        if (rc != KELTO_OK) {
            pOut->pEngine = nullptr;
            pOut->pMethods = nullptr;
            pOut->pCursor = nullptr;
            return rc;
        }
    }
    return ResolveEngine(pStore, pOut);
}

int keltoKvMissingMethod(kelto *pStore, const char *zMethod) {
    keltoGenErrorFormat(pStore, "%s() method not implemented in the underlying storage engine",
                        zMethod);
    return KELTO_NOTIMPLEMENTED;
}

int keltoDataConsumer(const void *pData, unsigned int nLen, void *pUserData) {
    if (nLen == 0)
        return KELTO_OK;
    OvBlob *pBlob = static_cast<OvBlob *>(pUserData);
    uint32_t nGrant = nLen;
    int rc = BlobPrepareGrow(pBlob, &nGrant);
    if (rc != KELTO_OK || pData == nullptr)
        return rc;
    memcpy(pBlob->pData + pBlob->nByte, pData, nGrant);
    pBlob->nByte += nGrant;
    return KELTO_OK;
}

int keltoKvFetch(kelto *pStore, const void *pKey, int nKeyLen, void *pBuf, kelto_int64 *pBufLen) {
    if (pBufLen == nullptr)
        return KELTO_INVALID;
    KeltoKvEngine kv;
    int rc = SeekRecord(pStore, pKey, nKeyLen, &kv);
    if (rc != KELTO_OK)
        return rc;
    if (pBuf == nullptr)
        return kv.pMethods->xDataLength(kv.pCursor, pBufLen);
    return keltoKvCopyOut(kv.pMethods->xData, kv.pCursor, pBuf, pBufLen);
}

int keltoKvCopyOut(int (*xRead)(kelto_kv_cursor *, kelto_kv_consumer, void *),
                   kelto_kv_cursor *pCursor, void *pBuf, kelto_int64 *pBufLen) {
    // The caller's buffer as a fixed blob: nothing is ever freed from it. A capacity beyond 32
    // bits is held at the largest 32-bit count and a negative one gives no room, so the copy
    // never runs past the memory the caller described.
    const kelto_int64 nCap = *pBufLen;
    uint32_t nCapacity = nCap < 0                         ? 0
                         : nCap > kelto_int64(UINT32_MAX) ? UINT32_MAX
                                                          : uint32_t(nCap);
    OvBlob sBuf;
    OvBlobInitStatic(&sBuf, pBuf, nCapacity);
    sBuf.iFlags |= OVBLOB_FIXED;
    const int rc = xRead(pCursor, keltoDataConsumer, &sBuf);
    *pBufLen = kelto_int64(OvBlobLength(&sBuf));
    return rc;
}

// ---------------------------------------------------------------- public forms

int kelto_kv_store(kelto *pStore, const void *pKey, int nKeyLen, const void *pData,
                   kelto_int64 nDataLen) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    return KvWrite(pStore, KvWriteOp::Replace, pKey, nKeyLen, pData, nDataLen);
}

int kelto_kv_append(kelto *pStore, const void *pKey, int nKeyLen, const void *pData,
                    kelto_int64 nDataLen) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    return KvWrite(pStore, KvWriteOp::Append, pKey, nKeyLen, pData, nDataLen);
}

int kelto_kv_store_fmt(kelto *pStore, const void *pKey, int nKeyLen, const char *zFormat, ...) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    va_list ap;
    va_start(ap, zFormat);
    int rc = KvWriteFormatV(pStore, KvWriteOp::Replace, pKey, nKeyLen, zFormat, ap);
    va_end(ap);
    return rc;
}

int kelto_kv_append_fmt(kelto *pStore, const void *pKey, int nKeyLen, const char *zFormat, ...) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    va_list ap;
    va_start(ap, zFormat);
    int rc = KvWriteFormatV(pStore, KvWriteOp::Append, pKey, nKeyLen, zFormat, ap);
    va_end(ap);
    return rc;
}

int kelto_kv_fetch(kelto *pStore, const void *pKey, int nKeyLen, void *pBuf, kelto_int64 *pBufLen) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    return keltoKvFetch(pStore, pKey, nKeyLen, pBuf, pBufLen);
}

int kelto_kv_fetch_callback(kelto *pStore, const void *pKey, int nKeyLen,
                            kelto_kv_consumer xConsumer, void *pUserData) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    return KvFetchCallback(pStore, pKey, nKeyLen, xConsumer, pUserData);
}

int kelto_kv_delete(kelto *pStore, const void *pKey, int nKeyLen) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    return KvDelete(pStore, pKey, nKeyLen);
}

int kelto_kv_config(kelto *pStore, int iVerb, ...) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    KeltoKvEngine kv;
    int rc = ResolveEngine(pStore, &kv);
    if (rc != KELTO_OK)
        return rc;
    if (kv.pMethods->xConfig == nullptr)
        return keltoKvMissingMethod(pStore, "xConfig");
    va_list ap;
    va_start(ap, iVerb);
    void *pFunc = nullptr;
    if (iVerb == KELTO_KV_CONFIG_HASH_FUNC || iVerb == KELTO_KV_CONFIG_CMP_FUNC) {
        va_list aq;
        va_copy(aq, ap);
        pFunc = va_arg(aq, void *);
        va_end(aq);
    }
    rc = kv.pMethods->xConfig(kv.pEngine, iVerb, ap);
    va_end(ap);
    // The pager sets the function again whenever it sets the engine up afresh.
    if (rc == KELTO_OK && pFunc)
        keltoPagerRecordKvConfig(pStore->pPager, iVerb, pFunc);
    return rc;
}

// ---------------------------------------------------------------- context forms

int kelto_context_kv_store(kelto_context *pCtx, const void *pKey, int nKeyLen, const void *pData,
                           kelto_int64 nDataLen) {
    KeltoCallGuard guard(pCtx->pStore);
    return KvWrite(pCtx->pStore, KvWriteOp::Replace, pKey, nKeyLen, pData, nDataLen);
}

int kelto_context_kv_append(kelto_context *pCtx, const void *pKey, int nKeyLen, const void *pData,
                            kelto_int64 nDataLen) {
    KeltoCallGuard guard(pCtx->pStore);
    return KvWrite(pCtx->pStore, KvWriteOp::Append, pKey, nKeyLen, pData, nDataLen);
}

int kelto_context_kv_store_fmt(kelto_context *pCtx, const void *pKey, int nKeyLen,
                               const char *zFormat, ...) {
    KeltoCallGuard guard(pCtx->pStore);
    va_list ap;
    va_start(ap, zFormat);
    int rc = KvWriteFormatV(pCtx->pStore, KvWriteOp::Replace, pKey, nKeyLen, zFormat, ap);
    va_end(ap);
    return rc;
}

int kelto_context_kv_append_fmt(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                const char *zFormat, ...) {
    KeltoCallGuard guard(pCtx->pStore);
    va_list ap;
    va_start(ap, zFormat);
    int rc = KvWriteFormatV(pCtx->pStore, KvWriteOp::Append, pKey, nKeyLen, zFormat, ap);
    va_end(ap);
    return rc;
}

int kelto_context_kv_fetch(kelto_context *pCtx, const void *pKey, int nKeyLen, void *pBuf,
                           kelto_int64 *pBufLen) {
    KeltoCallGuard guard(pCtx->pStore);
    return keltoKvFetch(pCtx->pStore, pKey, nKeyLen, pBuf, pBufLen);
}

int kelto_context_kv_fetch_callback(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                    kelto_kv_consumer xConsumer, void *pUserData) {
    KeltoCallGuard guard(pCtx->pStore);
    return KvFetchCallback(pCtx->pStore, pKey, nKeyLen, xConsumer, pUserData);
}

int kelto_context_kv_delete(kelto_context *pCtx, const void *pKey, int nKeyLen) {
    KeltoCallGuard guard(pCtx->pStore);
    return KvDelete(pCtx->pStore, pKey, nKeyLen);
}
