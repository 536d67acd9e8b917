// Internal side of the raw-record layer shared by the public kelto_kv_* functions, their
// kelto_context_kv_* twins and the commands built on them.
#ifndef KELTO_KV_KV_API_H
#define KELTO_KV_KV_API_H

#include "core/handle.h"

// Fetch into pBuf (capacity *pBufLen, low 32 bits) or, with a null buffer, store the data
// length in *pBufLen. On return from a fetch *pBufLen holds the bytes copied.
[[nodiscard]] int keltoKvFetch(kelto *pStore, const void *pKey, int nKeyLen, void *pBuf,
                               kelto_int64 *pBufLen);
// kelto_kv_consumer appending the delivered bytes to the OvBlob given as user data.
[[nodiscard]] int keltoDataConsumer(const void *pData, unsigned int nLen, void *pUserData);
// Copies what xRead (an engine's xKey or xData) delivers from pCursor into the caller's buffer
// pBuf of capacity *pBufLen (low 32 bits; a negative capacity gives no room); *pBufLen then
// holds the bytes copied. xRead's result.
[[nodiscard]] int keltoKvCopyOut(int (*xRead)(kelto_kv_cursor *, kelto_kv_consumer, void *),
                                 kelto_kv_cursor *pCursor, void *pBuf, kelto_int64 *pBufLen);

// The installed engine of a handle with its method table and the handle's cursor. The pager
// installs all three together; an install that failed leaves none, and the callers then fail
// with KELTO_NOTIMPLEMENTED instead of reaching through a null pointer.
struct KeltoKvEngine {
    kelto_kv_engine *pEngine;
    const kelto_kv_methods *pMethods;
    kelto_kv_cursor *pCursor;
};

// KELTO_OK with the engine, else KELTO_NOTIMPLEMENTED ("No Key/Value storage engine is
// installed" logged).
[[nodiscard]] int keltoKvFindEngine(kelto *pStore, KeltoKvEngine *pOut);
// Logs "<zMethod>() method not implemented in the underlying storage engine" and returns
// KELTO_NOTIMPLEMENTED.
[[nodiscard]] int keltoKvMissingMethod(kelto *pStore, const char *zMethod);

#endif
