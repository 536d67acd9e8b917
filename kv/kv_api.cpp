// The raw-record layer: resolves key lengths, refuses empty keys, checks that the installed
// engine has the method a call needs and forwards the call to it. The public kelto_kv_*
// functions and their kelto_context_kv_* twins (core/kv_calls.cpp) come here.
#include "kv/kv_api.h"

#include "kv/kv_cursor_api.h"
#include "pager/engine_host.h"
#include "pager/pager.h"
#include "base/formatter.h"

namespace {

// A negative length means text up to its NUL; a length that resolves to 0 (or no key at all)
// is an empty key and is refused.
[[nodiscard]] int ResolveKey(KeltoKv *pKv, const void *pKey, int *pnKeyLen) {
    if (pKey == nullptr) {
        *pnKeyLen = 0;
    } else if (*pnKeyLen < 0) {
        size_t n = strlen(static_cast<const char *>(pKey));
        *pnKeyLen = n > size_t(INT32_MAX) ? INT32_MAX : int(n);
    }
    if (*pnKeyLen == 0) {
        keltoKvError(pKv, "Empty key");
        return KELTO_EMPTY;
    }
    return KELTO_OK;
}

// Exact-match seek of the handle's single cursor, after the key checks.
[[nodiscard]] int SeekKey(KeltoKv *pKv, const KeltoKvEngine &kv, const void *pKey, int nKeyLen) {
    int rc = ResolveKey(pKv, pKey, &nKeyLen);
    if (rc != KELTO_OK)
        return rc;
    return kv.pMethods->xSeek(kv.pCursor, pKey, nKeyLen, KELTO_CURSOR_MATCH_EXACT);
}

// The reads' first steps: the engine, then its cursor on the record of the key.
[[nodiscard]] int SeekRecord(KeltoKv *pKv, const void *pKey, int nKeyLen, KeltoKvEngine *pEngine) {
    int rc = keltoKvFindEngine(pKv, pEngine);
    if (rc != KELTO_OK)
        return rc;
    return SeekKey(pKv, *pEngine, pKey, nKeyLen);
}

} // namespace

int keltoKvWrite(KeltoKv *pKv, KeltoKvWriteOp eOp, const void *pKey, int nKeyLen, const void *pData,
                 kelto_int64 nDataLen) {
    KeltoKvEngine kv;
    int rc = keltoKvFindEngine(pKv, &kv);
    if (rc != KELTO_OK)
        return rc;
    auto xWrite = eOp == KeltoKvWriteOp::Replace ? kv.pMethods->xReplace : kv.pMethods->xAppend;
    if (xWrite == nullptr)
        return keltoKvMissingMethod(pKv, eOp == KeltoKvWriteOp::Replace ? "xReplace" : "xAppend");
    rc = ResolveKey(pKv, pKey, &nKeyLen);
    if (rc != KELTO_OK)
        return rc;
    // Engines copy nDataLen bytes from pData: a negative count or a missing buffer would have
    // them read out of bounds.
    if (nDataLen < 0 || (pData == nullptr && nDataLen > 0)) {
        keltoKvError(pKv, "Invalid record data");
        return KELTO_INVALID;
    }
    return xWrite(kv.pEngine, pKey, nKeyLen, pData, nDataLen);
}

// Formats the data into a temporary blob of the handle's memory, then writes it as keltoKvWrite.
// Output the formatter could not place (out of memory) fails the call instead of storing a
// truncated record.
int keltoKvWriteFormatV(KeltoKv *pKv, KeltoKvWriteOp eOp, const void *pKey, int nKeyLen,
                        const char *zFormat, va_list ap) {
    OvBlobGuard data(pKv->pMem);
    if (OvBlobFormatAllV(data.Get(), zFormat, ap) != KELTO_OK)
        return KELTO_NOMEM;
    return keltoKvWrite(pKv, eOp, pKey, nKeyLen, OvBlobData(data.Get()), OvBlobLength(data.Get()));
}

int keltoKvFetchCallback(KeltoKv *pKv, const void *pKey, int nKeyLen, kelto_kv_consumer xConsumer,
                         void *pUserData) {
    KeltoKvEngine kv;
    int rc = SeekRecord(pKv, pKey, nKeyLen, &kv);
    if (rc != KELTO_OK)
        return rc;
    // No consumer: the caller only asks whether the record exists.
    if (xConsumer == nullptr)
        return KELTO_OK;
    return kv.pMethods->xData(kv.pCursor, xConsumer, pUserData);
}

int keltoKvDelete(KeltoKv *pKv, const void *pKey, int nKeyLen) {
    KeltoKvEngine kv;
    int rc = keltoKvFindEngine(pKv, &kv);
    if (rc != KELTO_OK)
        return rc;
    // The missing method is reported before anything about the key.
    if (kv.pMethods->xDelete == nullptr)
        return keltoKvMissingMethod(pKv, "xDelete");
    rc = ResolveKey(pKv, pKey, &nKeyLen);
    if (rc != KELTO_OK)
        return rc;
    keltoRecordCursorsLeaving(pKv, nullptr, pKey, nKeyLen);
    rc = SeekKey(pKv, kv, pKey, nKeyLen);
    if (rc != KELTO_OK)
        return rc;
    return kv.pMethods->xDelete(kv.pCursor);
}

// The installed engine, its method table and the handle's cursor, without opening the file
// (settings made before the first access go to the engine as it is).
int keltoKvResolveEngine(KeltoKv *pKv, KeltoKvEngine *pOut) {
    pOut->pEngine = keltoPagerKvEngine(pKv->pPager);
    pOut->pMethods = pOut->pEngine && pOut->pEngine->pIo ? pOut->pEngine->pIo->pMethods : nullptr;
    pOut->pCursor = keltoPagerKvCursor(pKv->pPager);
    if (pOut->pMethods == nullptr || pOut->pCursor == nullptr) {
        keltoKvError(pKv, "No Key/Value storage engine is installed");
        return KELTO_NOTIMPLEMENTED;
    }
    return KELTO_OK;
}

int keltoKvFindEngine(KeltoKv *pKv, KeltoKvEngine *pOut) {
    // The view first: should another handle have committed since this one last looked, the
    // engine is set up afresh here, before anything below holds its state.
    if (pKv->pPager) {
        const int rc = keltoPagerOpenView(pKv->pPager);
        if (rc != KELTO_OK) {
            pOut->pEngine = nullptr;
            pOut->pMethods = nullptr;
            pOut->pCursor = nullptr;
            return rc;
        }
    }
    return keltoKvResolveEngine(pKv, pOut);
}

int keltoKvMissingMethod(KeltoKv *pKv, const char *zMethod) {
    keltoKvErrorFormat(pKv, "%s() method not implemented in the underlying storage engine",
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

int keltoKvFetch(KeltoKv *pKv, const void *pKey, int nKeyLen, void *pBuf, kelto_int64 *pBufLen) {
    if (pBufLen == nullptr)
        return KELTO_INVALID;
    KeltoKvEngine kv;
    int rc = SeekRecord(pKv, pKey, nKeyLen, &kv);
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

int keltoKvConfigV(KeltoKv *pKv, int iVerb, va_list ap) {
    KeltoKvEngine kv;
    int rc = keltoKvResolveEngine(pKv, &kv);
    if (rc != KELTO_OK)
        return rc;
    if (kv.pMethods->xConfig == nullptr)
        return keltoKvMissingMethod(pKv, "xConfig");
    void *pFunc = nullptr;
    if (iVerb == KELTO_KV_CONFIG_HASH_FUNC || iVerb == KELTO_KV_CONFIG_CMP_FUNC) {
        va_list aq;
        va_copy(aq, ap);
        pFunc = va_arg(aq, void *);
        va_end(aq);
    }
    rc = kv.pMethods->xConfig(kv.pEngine, iVerb, ap);
    // The pager sets the function again whenever it sets the engine up afresh.
    if (rc == KELTO_OK && pFunc)
        keltoPagerRecordKvConfig(pKv->pPager, iVerb, pFunc);
    return rc;
}
