// The public raw-record calls: kelto_kv_* on a handle and kelto_kv_cursor_* on a host cursor
// (a command's kelto_context_kv_* are in commands/). Each checks what it is given, takes its
// turn on the handle and hands the call to the raw-record layer (kv/) with the handle's store.
#include "core/call_guard.h"
#include "core/command.h"
#include "core/library.h"
#include "kv/kv_cursor_api.h"
#include "pager/pager.h"

#include <stdarg.h>

namespace {

// (Cursors live in the library's memory: once the library is shut down there is nothing to
// look at.)
bool IsOpen(const kelto_record_cursor *c) {
    return sKeltoMPGlobal.nMagic == KELTO_LIB_MAGIC && c != nullptr &&
           c->nMagic == KELTO_RECORD_CURSOR_MAGIC;
}

// A cursor whose handle is open.
bool IsLive(const kelto_record_cursor *c) {
    return IsOpen(c) && c->pKv != nullptr && keltoHandleIsLive(c->pDb);
}

// The handle a call on the cursor guards: its own while it is open, else none.
kelto *GuardedStore(const kelto_record_cursor *c) {
    return IsLive(c) ? c->pDb : nullptr;
}

// A raw-record call on a handle: KELTO_CORRUPT unless it is open, else xCall on its store while
// the call has the handle's turn.
template <typename Call> int OnHandle(kelto *pDb, Call xCall) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    return xCall(&pDb->sKv);
}

} // namespace

// ---------------------------------------------------------------- on a handle

int kelto_kv_store(kelto *pDb, const void *pKey, int nKeyLen, const void *pData,
                   kelto_int64 nDataLen) {
    return OnHandle(pDb, [&](KeltoKv *pKv) {
        return keltoKvWrite(pKv, KeltoKvWriteOp::Replace, pKey, nKeyLen, pData, nDataLen);
    });
}

int kelto_kv_append(kelto *pDb, const void *pKey, int nKeyLen, const void *pData,
                    kelto_int64 nDataLen) {
    return OnHandle(pDb, [&](KeltoKv *pKv) {
        return keltoKvWrite(pKv, KeltoKvWriteOp::Append, pKey, nKeyLen, pData, nDataLen);
    });
}

int kelto_kv_store_fmt(kelto *pDb, const void *pKey, int nKeyLen, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    const int rc = OnHandle(pDb, [&](KeltoKv *pKv) {
        return keltoKvWriteFormatV(pKv, KeltoKvWriteOp::Replace, pKey, nKeyLen, zFormat, ap);
    });
    va_end(ap);
    return rc;
}

int kelto_kv_append_fmt(kelto *pDb, const void *pKey, int nKeyLen, const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    const int rc = OnHandle(pDb, [&](KeltoKv *pKv) {
        return keltoKvWriteFormatV(pKv, KeltoKvWriteOp::Append, pKey, nKeyLen, zFormat, ap);
    });
    va_end(ap);
    return rc;
}

int kelto_kv_fetch(kelto *pDb, const void *pKey, int nKeyLen, void *pBuf, kelto_int64 *pBufLen) {
    return OnHandle(pDb,
                    [&](KeltoKv *pKv) { return keltoKvFetch(pKv, pKey, nKeyLen, pBuf, pBufLen); });
}

int kelto_kv_fetch_callback(kelto *pDb, const void *pKey, int nKeyLen, kelto_kv_consumer xConsumer,
                            void *pUserData) {
    return OnHandle(pDb, [&](KeltoKv *pKv) {
        return keltoKvFetchCallback(pKv, pKey, nKeyLen, xConsumer, pUserData);
    });
}

int kelto_kv_delete(kelto *pDb, const void *pKey, int nKeyLen) {
    return OnHandle(pDb, [&](KeltoKv *pKv) { return keltoKvDelete(pKv, pKey, nKeyLen); });
}

int kelto_kv_config(kelto *pDb, int iVerb, ...) {
    va_list ap;
    va_start(ap, iVerb);
    const int rc = OnHandle(pDb, [&](KeltoKv *pKv) { return keltoKvConfigV(pKv, iVerb, ap); });
    va_end(ap);
    return rc;
}

// ---------------------------------------------------------------- on a host cursor

int kelto_kv_cursor_open(kelto *pDb, kelto_record_cursor **ppCursor) {
    if (!keltoHandleIsLive(pDb))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pDb);
    if (ppCursor == nullptr)
        return KELTO_INVALID;
    *ppCursor = nullptr;
    KeltoKvEngine engine;
    int rc = keltoRecordCursorPrepare(&pDb->sKv, &engine);
    if (rc != KELTO_OK)
        return rc;
    auto *c = OvPoolNew<kelto_record_cursor>(keltoLibBackend());
    rc = c ? keltoRecordCursorAttach(&pDb->sKv, pDb, engine, c) : KELTO_NOMEM;
    if (rc != KELTO_OK) {
        if (c)
            (void)OvMemBackendPoolFree(keltoLibBackend(), c); // never reached an engine
        keltoGenError(pDb, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    *ppCursor = c;
    return KELTO_OK;
}

int kelto_kv_cursor_first(kelto_record_cursor *pCursor) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    return IsLive(pCursor) ? keltoRecordCursorFirst(pCursor) : KELTO_CORRUPT;
}

int kelto_kv_cursor_next(kelto_record_cursor *pCursor) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    return IsLive(pCursor) ? keltoRecordCursorNext(pCursor) : KELTO_CORRUPT;
}

int kelto_kv_cursor_valid(kelto_record_cursor *pCursor) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    return IsLive(pCursor) && keltoRecordCursorValid(pCursor);
}

int kelto_kv_cursor_key(kelto_record_cursor *pCursor, void *pBuf, int *pnLen) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    if (!IsLive(pCursor))
        return KELTO_CORRUPT;
    if (pnLen == nullptr)
        return KELTO_INVALID;
    kelto_int64 n = *pnLen;
    const int rc = keltoRecordCursorKey(pCursor, pBuf, &n);
    *pnLen = int(n);
    return rc;
}

int kelto_kv_cursor_key_callback(kelto_record_cursor *pCursor, kelto_kv_consumer xConsumer,
                                 void *pUserData) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    if (!IsLive(pCursor))
        return KELTO_CORRUPT;
    return keltoRecordCursorDeliver(pCursor, true, xConsumer, pUserData);
}

int kelto_kv_cursor_data(kelto_record_cursor *pCursor, void *pBuf, kelto_int64 *pnLen) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    return IsLive(pCursor) ? keltoRecordCursorData(pCursor, pBuf, pnLen) : KELTO_CORRUPT;
}

int kelto_kv_cursor_data_callback(kelto_record_cursor *pCursor, kelto_kv_consumer xConsumer,
                                  void *pUserData) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    if (!IsLive(pCursor))
        return KELTO_CORRUPT;
    return keltoRecordCursorDeliver(pCursor, false, xConsumer, pUserData);
}

int kelto_kv_cursor_delete(kelto_record_cursor *pCursor) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    return IsLive(pCursor) ? keltoRecordCursorDelete(pCursor) : KELTO_CORRUPT;
}

int kelto_kv_cursor_close(kelto_record_cursor *pCursor) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    if (!IsOpen(pCursor))
        return KELTO_CORRUPT;
    keltoRecordCursorDetach(pCursor);
    pCursor->nMagic = KELTO_RECORD_CURSOR_DEAD;
    // The cursor is a cell of this pool: giving it back cannot fail.
    (void)OvMemBackendPoolFree(keltoLibBackend(), pCursor);
    return KELTO_OK;
}
