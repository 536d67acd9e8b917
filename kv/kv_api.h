// The raw-record layer: what the public kelto_kv_* functions, their kelto_context_kv_* twins
// (core/kv_calls.cpp) and the table store call to store, fetch and delete records through the
// installed engine.
#ifndef KELTO_KV_KV_API_H
#define KELTO_KV_KV_API_H

#include "kv/kv_state.h"

#include <stdarg.h>

// Which engine method a write goes to.
enum class KeltoKvWriteOp { Replace, Append };

// Writes a record (replaces it, or appends to its data); a negative key length means text up to
// its NUL. KELTO_EMPTY for an empty key, KELTO_INVALID for a negative data length or missing
// data, KELTO_NOTIMPLEMENTED when the engine lacks the method, else the engine's result.
[[nodiscard]] int keltoKvWrite(KeltoKv *pKv, KeltoKvWriteOp eOp, const void *pKey, int nKeyLen,
                               const void *pData, kelto_int64 nDataLen);
// The same with the data made by the formatter from zFormat and ap (KELTO_NOMEM when it could
// not be made whole).
[[nodiscard]] int keltoKvWriteFormatV(KeltoKv *pKv, KeltoKvWriteOp eOp, const void *pKey,
                                      int nKeyLen, const char *zFormat, va_list ap);
// Fetch into pBuf (capacity *pBufLen, low 32 bits) or, with a null buffer, store the data
// length in *pBufLen. On return from a fetch *pBufLen holds the bytes copied.
[[nodiscard]] int keltoKvFetch(KeltoKv *pKv, const void *pKey, int nKeyLen, void *pBuf,
                               kelto_int64 *pBufLen);
// Delivers the record's data to xConsumer; without a consumer only whether the record exists.
[[nodiscard]] int keltoKvFetchCallback(KeltoKv *pKv, const void *pKey, int nKeyLen,
                                       kelto_kv_consumer xConsumer, void *pUserData);
// Deletes the record (record cursors standing on it move on first).
[[nodiscard]] int keltoKvDelete(KeltoKv *pKv, const void *pKey, int nKeyLen);
// An engine setting (KELTO_KV_CONFIG_*), without opening the file: settings made before the
// first access go to the engine as it is. Hash and comparison functions are recorded with the
// pager, which sets them again whenever it sets the engine up afresh.
[[nodiscard]] int keltoKvConfigV(KeltoKv *pKv, int iVerb, va_list ap);
// kelto_kv_consumer appending the delivered bytes to the OvBlob given as user data.
[[nodiscard]] int keltoDataConsumer(const void *pData, unsigned int nLen, void *pUserData);
// Copies what xRead (an engine's xKey or xData) delivers from pCursor into the caller's buffer
// pBuf of capacity *pBufLen (low 32 bits; a negative capacity gives no room); *pBufLen then
// holds the bytes copied. xRead's result.
[[nodiscard]] int keltoKvCopyOut(int (*xRead)(kelto_kv_cursor *, kelto_kv_consumer, void *),
                                 kelto_kv_cursor *pCursor, void *pBuf, kelto_int64 *pBufLen);

// The installed engine of a store with its method table and the store's cursor. The pager
// installs all three together; an install that failed leaves none, and the callers then fail
// with KELTO_NOTIMPLEMENTED instead of reaching through a null pointer.
struct KeltoKvEngine {
    kelto_kv_engine *pEngine;
    const kelto_kv_methods *pMethods;
    kelto_kv_cursor *pCursor;
};

// KELTO_OK with the engine, the view opened first (should another handle have committed, the
// engine is set up afresh here); else the view's failure or KELTO_NOTIMPLEMENTED ("No Key/Value
// storage engine is installed" logged).
[[nodiscard]] int keltoKvFindEngine(KeltoKv *pKv, KeltoKvEngine *pOut);
// The same without opening the view.
[[nodiscard]] int keltoKvResolveEngine(KeltoKv *pKv, KeltoKvEngine *pOut);
// Logs "<zMethod>() method not implemented in the underlying storage engine" and returns
// KELTO_NOTIMPLEMENTED.
[[nodiscard]] int keltoKvMissingMethod(KeltoKv *pKv, const char *zMethod);

#endif
