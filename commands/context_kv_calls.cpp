// The public raw-record calls a command makes through its call context (kelto_context_kv_*):
// each takes the calling handle's turn and hands the call to the raw-record layer with that
// handle's store.
#include "commands/command_context.h"
#include "kv/kv_api.h"

#include <stdarg.h>

namespace {

// A raw-record call from a running command, on the calling handle's store.
template <typename Call> int FromCommand(kelto_context *pCtx, Call xCall) {
    // The turn is a local object, so it lasts until the template returns and covers both the store
    // lookup and the whole of xCall.
    KeltoContextTurn turn(pCtx);
    // The store is looked up on each call, once the turn is taken, and the code from xCall goes
    // back to the command unchanged.
    return xCall(pCtx->pServices->xStore(pCtx->pDb));
}

} // namespace

// Takes the same path as the append call below and differs from it only in the write operation,
// Replace instead of Append.
int kelto_context_kv_store(kelto_context *pCtx, const void *pKey, int nKeyLen, const void *pData,
                           kelto_int64 nDataLen) {
    return FromCommand(pCtx, [&](KeltoKv *pKv) {
        return keltoKvWrite(pKv, KeltoKvWriteOp::Replace, pKey, nKeyLen, pData, nDataLen);
    });
}

int kelto_context_kv_append(kelto_context *pCtx, const void *pKey, int nKeyLen, const void *pData,
                            kelto_int64 nDataLen) {
    return FromCommand(pCtx, [&](KeltoKv *pKv) {
        return keltoKvWrite(pKv, KeltoKvWriteOp::Append, pKey, nKeyLen, pData, nDataLen);
    });
}

int kelto_context_kv_store_fmt(kelto_context *pCtx, const void *pKey, int nKeyLen,
                               const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    // The lambda captures ap by reference, which works because FromCommand runs it before
    // returning, while ap is still open. It may run only once: after the formatter has read ap,
    // another pass would need its own va_copy.
    const int rc = FromCommand(pCtx, [&](KeltoKv *pKv) {
        return keltoKvWriteFormatV(pKv, KeltoKvWriteOp::Replace, pKey, nKeyLen, zFormat, ap);
    });
    // The code is kept in rc so that va_end runs before the function returns.
    va_end(ap);
    return rc;
}

int kelto_context_kv_append_fmt(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                const char *zFormat, ...) {
    va_list ap;
    va_start(ap, zFormat);
    // As in the store variant, the arguments are formatted while the turn is held, and ap is good
    // for one pass.
    const int rc = FromCommand(pCtx, [&](KeltoKv *pKv) {
        return keltoKvWriteFormatV(pKv, KeltoKvWriteOp::Append, pKey, nKeyLen, zFormat, ap);
    });
    va_end(ap);
    return rc;
}

// pBufLen goes down as a pointer, so the raw-record layer works on the caller's own length
// variable.
int kelto_context_kv_fetch(kelto_context *pCtx, const void *pKey, int nKeyLen, void *pBuf,
                           kelto_int64 *pBufLen) {
    return FromCommand(
        pCtx, [&](KeltoKv *pKv) { return keltoKvFetch(pKv, pKey, nKeyLen, pBuf, pBufLen); });
}

int kelto_context_kv_fetch_callback(kelto_context *pCtx, const void *pKey, int nKeyLen,
                                    kelto_kv_consumer xConsumer, void *pUserData) {
    // Any call to xConsumer made before keltoKvFetchCallback returns happens with this handle's
    // turn still held.
    return FromCommand(pCtx, [&](KeltoKv *pKv) {
        return keltoKvFetchCallback(pKv, pKey, nKeyLen, xConsumer, pUserData);
    });
}

int kelto_context_kv_delete(kelto_context *pCtx, const void *pKey, int nKeyLen) {
    return FromCommand(pCtx, [&](KeltoKv *pKv) { return keltoKvDelete(pKv, pKey, nKeyLen); });
}
