// What a command reports back: the kelto_result_* setters of the call's result value and the
// error lines a command appends to the handle's error log.
#include "commands/command_context.h"
#include "base/formatter.h"

#include <stdarg.h>

namespace {

// "-Warning-" for KELTO_MSG_WARNING, "-Notice-" for KELTO_MSG_NOTICE, "-Error-" for any other.
const char *MessagePrefix(int iKind) {
    switch (iKind) {
    case KELTO_MSG_WARNING: return "-Warning-";
    case KELTO_MSG_NOTICE: return "-Notice-";
    default: return "-Error-";
    }
}

// A result that cannot come out shorter than asked (a number, a boolean, null): set under the
// handle's turn, and any earlier cut string forgotten.
template <typename Set> int SetResult(kelto_context *pCtx, Set xSet) {
    KeltoContextTurn turn(pCtx);
    pCtx->bResultCut = false;
    xSet(pCtx->pRet);
    return KELTO_OK;
}

} // namespace

int kelto_context_throw_error(kelto_context *pCtx, int iKind, const char *zMsg) {
    KeltoContextTurn turn(pCtx);
    if (zMsg == nullptr)
        return KELTO_OK;
    OvBlobFormat(pCtx->pErrLog, "%z: %s %s\n", &pCtx->sName, MessagePrefix(iKind), zMsg);
    return KELTO_OK;
}

int kelto_context_throw_error_format(kelto_context *pCtx, int iKind, const char *zFormat, ...) {
    KeltoContextTurn turn(pCtx);
    if (zFormat == nullptr)
        return KELTO_OK;
    OvBlob *pLog = pCtx->pErrLog;
    // The caller's text follows the prefix directly, as the caller wrote it.
    OvBlobFormat(pLog, "%z: %s", &pCtx->sName, MessagePrefix(iKind));
    va_list ap;
    va_start(ap, zFormat);
    OvBlobFormatV(pLog, zFormat, ap);
    va_end(ap);
    // The log cannot report its own failure to grow: the message is cut, the call goes on.
    (void)OvBlobAppend(pLog, "\n", 1);
    return KELTO_OK;
}

int kelto_result_int(kelto_context *pCtx, int iValue) {
    return SetResult(pCtx, [&](kelto_value *pRet) { kelto_value_int(pRet, iValue); });
}

int kelto_result_int64(kelto_context *pCtx, kelto_int64 iValue) {
    return SetResult(pCtx, [&](kelto_value *pRet) { kelto_value_int64(pRet, iValue); });
}

int kelto_result_bool(kelto_context *pCtx, int iBool) {
    return SetResult(pCtx, [&](kelto_value *pRet) { kelto_value_bool(pRet, iBool); });
}

int kelto_result_double(kelto_context *pCtx, double rValue) {
    return SetResult(pCtx, [&](kelto_value *pRet) { kelto_value_double(pRet, rValue); });
}

int kelto_result_null(kelto_context *pCtx) {
    return SetResult(pCtx, [](kelto_value *pRet) { kelto_value_null(pRet); });
}

int kelto_result_string(kelto_context *pCtx, const char *zString, int nLen) {
    KeltoContextTurn turn(pCtx);
    // The value setter keeps what fitted when memory runs out: the length tells.
    kelto_value_string(pCtx->pRet, nullptr, 0);
    const uint32_t nBefore = OvBlobLength(&pCtx->pRet->sBlob);
    kelto_value_string(pCtx->pRet, zString, nLen);
    const uint32_t nAdd = zString == nullptr ? 0 : nLen < 0 ? OvStrlen(zString) : uint32_t(nLen);
    if (OvBlobLength(&pCtx->pRet->sBlob) != nBefore + nAdd)
        pCtx->bResultCut = true;
    return KELTO_OK;
}

int kelto_result_string_format(kelto_context *pCtx, const char *zFormat, ...) {
    KeltoContextTurn turn(pCtx);
    // Make the result a string (an existing string is appended to), then format after it.
    kelto_value_string(pCtx->pRet, nullptr, 0);
    if (zFormat == nullptr)
        return 0;
    const uint32_t nBefore = OvBlobLength(&pCtx->pRet->sBlob);
    va_list ap;
    va_start(ap, zFormat);
    const int nByte = OvBlobFormatV(&pCtx->pRet->sBlob, zFormat, ap);
    va_end(ap);
    // The formatter counts the bytes it handed over, also those the blob refused.
    if (OvBlobLength(&pCtx->pRet->sBlob) - nBefore != uint32_t(nByte))
        pCtx->bResultCut = true;
    return nByte;
}

int kelto_result_value(kelto_context *pCtx, kelto_value *pValue) {
    KeltoContextTurn turn(pCtx);
    pCtx->bResultCut = false;
    if (pValue == nullptr) {
        kelto_value_null(pCtx->pRet);
        return KELTO_OK;
    }
    const int rc = keltoMemObjStore(pValue, pCtx->pRet);
    pCtx->bResultCut = rc != KELTO_OK; // a string copied in part
    return rc;
}
