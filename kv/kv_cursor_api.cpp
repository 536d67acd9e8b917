// The host's record cursors: kelto_kv_cursor_* walk every record of a handle over a cursor of
// its own on the installed engine, in the engine's order, with the raw-record layer's checks and
// result codes. Engines differ at the edges (the end of a walk, the cursor after a delete); the
// functions here give them one behaviour, and keep a cursor from pointing into a record that
// was deleted through another cursor or an engine that a rollback set up afresh.
#include "kv/kv_cursor_api.h"

#include "core/call_guard.h"
#include "core/library.h"
#include "kv/kv_api.h"
#include "pager/pager.h"

#include <string.h>

namespace {

constexpr char kLostPlace[] = "The record under the cursor was moved or removed: walk again";
constexpr char kRolledBack[] = "The walk was ended by a rollback: walk again";

// (Cursors live in the library's memory: once the library is shut down there is nothing to
// look at.)
bool IsOpen(const kelto_record_cursor *c) {
    return sKeltoMPGlobal.nMagic == KELTO_LIB_MAGIC && c != nullptr &&
           c->nMagic == KELTO_RECORD_CURSOR_MAGIC;
}

// A cursor whose handle is open.
bool IsLive(const kelto_record_cursor *c) {
    return IsOpen(c) && keltoHandleIsLive(c->pStore);
}

// The handle a call on the cursor guards: its own while it is open, else none.
kelto *GuardedStore(const kelto_record_cursor *c) {
    return IsLive(c) ? c->pStore : nullptr;
}

uint32_t EngineCursorBytes(const kelto_kv_methods *pMethods) {
    const uint32_t n = pMethods->szCursor > 0 ? uint32_t(pMethods->szCursor) : 0;
    return n < sizeof(kelto_kv_cursor) ? uint32_t(sizeof(kelto_kv_cursor)) : n;
}

// The engine cursor over a fresh position (the instance may be a new one after a rollback).
void SetUpEngineCursor(kelto_record_cursor *c) {
    memset(c->pEngine, 0, EngineCursorBytes(c->pMethods));
    c->pEngine->pStore = keltoPagerGetKvEngine(c->pStore);
    if (c->pMethods->xCursorInit)
        c->pMethods->xCursorInit(c->pEngine);
    c->bStale = false;
}

void ReleaseEngineCursor(kelto_record_cursor *c) {
    if (c->pEngine == nullptr)
        return;
    if (!c->bStale && c->pMethods->xCursorRelease)
        c->pMethods->xCursorRelease(c->pEngine);
    OvMemBackendPoolFree(&c->pStore->sMem, c->pEngine);
    c->pEngine = nullptr;
}

void Unlink(kelto_record_cursor *c) {
    kelto *pStore = c->pStore;
    if (c->pPrev)
        c->pPrev->pNext = c->pNext;
    else
        pStore->pRecordCursors = c->pNext;
    if (c->pNext)
        c->pNext->pPrev = c->pPrev;
    c->pNext = c->pPrev = nullptr;
}

bool EngineOnRecord(const kelto_record_cursor *c) {
    return c->pMethods->xValid(c->pEngine) != 0;
}

// After the engine moved the cursor (xFirst, xNext): on a record, at the end, or a failure
// that ends the walk.
[[nodiscard]] int Settle(kelto_record_cursor *c, int rc) {
    const bool bOn = EngineOnRecord(c);
    if (bOn && rc == KELTO_OK) {
        c->eState = KeltoWalkState::On;
        return KELTO_OK;
    }
    // Engines end a walk with KELTO_OK and no record, KELTO_DONE or KELTO_EOF.
    if (!bOn && (rc == KELTO_OK || rc == KELTO_DONE || rc == KELTO_EOF)) {
        c->eState = KeltoWalkState::End;
        return KELTO_DONE;
    }
    c->eState = KeltoWalkState::Aborted;
    return rc == KELTO_OK ? KELTO_ABORT : rc;
}

// KELTO_OK when the cursor stands on a record; else the code its state answers with.
[[nodiscard]] int RequireRecord(kelto_record_cursor *c) {
    switch (c->eState) {
    case KeltoWalkState::On:
        if (EngineOnRecord(c))
            return KELTO_OK;
        // The engine dropped the position: a store moved the record (or it went some way this
        // layer does not see).
        c->eState = KeltoWalkState::Aborted;
        keltoGenError(c->pStore, kLostPlace);
        return KELTO_ABORT;
    case KeltoWalkState::Aborted: return KELTO_ABORT;
    case KeltoWalkState::Before:
    case KeltoWalkState::End: break;
    }
    return KELTO_DONE;
}

[[nodiscard]] int StepOn(kelto_record_cursor *c) {
    return Settle(c, c->pMethods->xNext(c->pEngine));
}

// Whether the record under the cursor has this key.
struct KeyMatch {
    const unsigned char *pWant;
    uint32_t nDone;
};

[[nodiscard]] int MatchChunk(const void *pData, unsigned int nLen, void *pUser) {
    auto *m = static_cast<KeyMatch *>(pUser);
    if (nLen && memcmp(pData, m->pWant + m->nDone, nLen) != 0)
        return KELTO_ABORT;
    m->nDone += nLen;
    return KELTO_OK;
}

bool StandsOnKey(kelto_record_cursor *c, const void *pKey, int nKey) {
    int nHere = 0;
    if (c->eState != KeltoWalkState::On || !EngineOnRecord(c) ||
        c->pMethods->xKeyLength(c->pEngine, &nHere) != KELTO_OK || nHere != nKey)
        return false;
    KeyMatch m = {static_cast<const unsigned char *>(pKey), 0};
    return c->pMethods->xKey(c->pEngine, MatchChunk, &m) == KELTO_OK && m.nDone == uint32_t(nKey);
}

// The engine methods a walk needs; KELTO_NOTIMPLEMENTED (logged) for the first one missing.
[[nodiscard]] int CheckWalkMethods(kelto *pStore, const kelto_kv_methods *p) {
    const struct {
        bool bHas;
        const char *zName;
    } aNeed[] = {{p->xFirst != nullptr, "xFirst"}, {p->xNext != nullptr, "xNext"},
                 {p->xValid != nullptr, "xValid"}, {p->xKeyLength != nullptr, "xKeyLength"},
                 {p->xKey != nullptr, "xKey"},     {p->xDataLength != nullptr, "xDataLength"},
                 {p->xData != nullptr, "xData"}};
    for (const auto &s : aNeed) {
        if (!s.bHas)
            return keltoKvMissingMethod(pStore, s.zName);
    }
    return KELTO_OK;
}

// The length query or the copy into the caller's buffer, for keys and data alike.
[[nodiscard]] int CopyOut(kelto_record_cursor *c,
                          int (*xRead)(kelto_kv_cursor *, kelto_kv_consumer, void *), void *pBuf,
                          kelto_int64 *pnLen, bool bKey) {
    if (!IsLive(c))
        return KELTO_CORRUPT;
    if (pnLen == nullptr)
        return KELTO_INVALID;
    int rc = RequireRecord(c);
    if (rc != KELTO_OK)
        return rc;
    if (pBuf != nullptr)
        return keltoKvCopyOut(xRead, c->pEngine, pBuf, pnLen);
    if (!bKey)
        return c->pMethods->xDataLength(c->pEngine, pnLen);
    int nKey = 0;
    rc = c->pMethods->xKeyLength(c->pEngine, &nKey);
    if (rc == KELTO_OK)
        *pnLen = nKey;
    return rc;
}

[[nodiscard]] int Deliver(kelto_record_cursor *c,
                          int (*xRead)(kelto_kv_cursor *, kelto_kv_consumer, void *),
                          kelto_kv_consumer xConsumer, void *pUserData) {
    if (!IsLive(c))
        return KELTO_CORRUPT;
    const int rc = RequireRecord(c);
    // No consumer: the caller only asks whether the cursor stands on a record.
    if (rc != KELTO_OK || xConsumer == nullptr)
        return rc;
    return xRead(c->pEngine, xConsumer, pUserData);
}

} // namespace

void keltoRecordCursorsLeaving(kelto *pStore, const kelto_record_cursor *pExcept, const void *pKey,
                               int nKey) {
    for (kelto_record_cursor *c = pStore->pRecordCursors; c; c = c->pNext) {
        if (c != pExcept && StandsOnKey(c, pKey, nKey))
            (void)StepOn(c);
    }
}

bool keltoRecordCursorsHoldView(const kelto *pStore) {
    for (const kelto_record_cursor *c = pStore->pRecordCursors; c; c = c->pNext) {
        if (c->eState == KeltoWalkState::Before || c->eState == KeltoWalkState::On)
            return true;
    }
    return false;
}

void keltoRecordCursorsRelease(kelto *pStore) {
    for (kelto_record_cursor *c = pStore->pRecordCursors; c; c = c->pNext) {
        if (!c->bStale && c->pMethods->xCursorRelease)
            c->pMethods->xCursorRelease(c->pEngine);
        c->bStale = true;
    }
}

void keltoRecordCursorsBeforeRollback(kelto *pStore) {
    // Only a rollback that undoes pages sets the engine up afresh; an in-memory database keeps
    // its records.
    if (pStore->pPager == nullptr || !keltoPagerRollbackUndoesPages(pStore->pPager))
        return;
    for (kelto_record_cursor *c = pStore->pRecordCursors; c; c = c->pNext) {
        if (!c->bStale && c->pMethods->xCursorRelease)
            c->pMethods->xCursorRelease(c->pEngine);
        c->bStale = true;
        if (c->eState != KeltoWalkState::Before && c->eState != KeltoWalkState::End) {
            c->eState = KeltoWalkState::Aborted;
            keltoGenError(pStore, kRolledBack);
        }
    }
}

void keltoRecordCursorsDetach(kelto *pStore) {
    while (kelto_record_cursor *c = pStore->pRecordCursors) {
        ReleaseEngineCursor(c);
        Unlink(c);
        c->pStore = nullptr;
    }
}

int kelto_kv_cursor_open(kelto *pStore, kelto_record_cursor **ppCursor) {
    if (!keltoHandleIsLive(pStore))
        return KELTO_CORRUPT;
    KeltoCallGuard guard(pStore);
    if (ppCursor == nullptr)
        return KELTO_INVALID;
    *ppCursor = nullptr;
    // A file is opened first: its header names the engine for good, so the cursor is made for
    // the engine that will serve it.
    int rc = pStore->pPager ? keltoPagerOpenView(pStore->pPager) : KELTO_OK;
    if (rc != KELTO_OK)
        return rc;
    KeltoKvEngine kv;
    rc = keltoKvFindEngine(pStore, &kv);
    if (rc == KELTO_OK)
        rc = CheckWalkMethods(pStore, kv.pMethods);
    if (rc != KELTO_OK)
        return rc;
    auto *c = OvPoolNew<kelto_record_cursor>(keltoLibBackend());
    void *pEngine =
        c ? OvMemBackendPoolAlloc(&pStore->sMem, EngineCursorBytes(kv.pMethods)) : nullptr;
    if (pEngine == nullptr) {
        if (c)
            (void)OvMemBackendPoolFree(keltoLibBackend(), c);
        keltoGenError(pStore, KELTO_PAGER_NOMEM_MESSAGE);
        return KELTO_NOMEM;
    }
    c->nMagic = KELTO_RECORD_CURSOR_MAGIC;
    c->pStore = pStore;
    c->pEngine = static_cast<kelto_kv_cursor *>(pEngine);
    c->pMethods = kv.pMethods;
    c->eState = KeltoWalkState::Before;
    SetUpEngineCursor(c);
    c->pNext = pStore->pRecordCursors;
    if (c->pNext)
        c->pNext->pPrev = c;
    pStore->pRecordCursors = c;
    *ppCursor = c;
    return KELTO_OK;
}

int kelto_kv_cursor_first(kelto_record_cursor *pCursor) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    if (!IsLive(pCursor))
        return KELTO_CORRUPT;
    // A walk that starts again sees the latest commit: the view is opened (and the cursor set
    // up afresh when another handle changed the file) before the engine moves.
    kelto *pStore = pCursor->pStore;
    const int rcView = pStore->pPager ? keltoPagerOpenView(pStore->pPager) : KELTO_OK;
    if (rcView != KELTO_OK)
        return rcView;
    if (pCursor->bStale)
        SetUpEngineCursor(pCursor);
    return Settle(pCursor, pCursor->pMethods->xFirst(pCursor->pEngine));
}

int kelto_kv_cursor_next(kelto_record_cursor *pCursor) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    if (!IsLive(pCursor))
        return KELTO_CORRUPT;
    if (pCursor->eState == KeltoWalkState::Before)
        return kelto_kv_cursor_first(pCursor);
    const int rc = RequireRecord(pCursor);
    return rc == KELTO_OK ? StepOn(pCursor) : rc;
}

int kelto_kv_cursor_valid(kelto_record_cursor *pCursor) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    return IsLive(pCursor) && pCursor->eState == KeltoWalkState::On && EngineOnRecord(pCursor);
}

int kelto_kv_cursor_key(kelto_record_cursor *pCursor, void *pBuf, int *pnLen) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    if (pnLen == nullptr)
        return IsLive(pCursor) ? KELTO_INVALID : KELTO_CORRUPT;
    kelto_int64 n = *pnLen;
    const int rc =
        CopyOut(pCursor, IsOpen(pCursor) ? pCursor->pMethods->xKey : nullptr, pBuf, &n, true);
    *pnLen = int(n);
    return rc;
}

int kelto_kv_cursor_key_callback(kelto_record_cursor *pCursor, kelto_kv_consumer xConsumer,
                                 void *pUserData) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    return Deliver(pCursor, IsOpen(pCursor) ? pCursor->pMethods->xKey : nullptr, xConsumer,
                   pUserData);
}

int kelto_kv_cursor_data(kelto_record_cursor *pCursor, void *pBuf, kelto_int64 *pnLen) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    return CopyOut(pCursor, IsOpen(pCursor) ? pCursor->pMethods->xData : nullptr, pBuf, pnLen,
                   false);
}

int kelto_kv_cursor_data_callback(kelto_record_cursor *pCursor, kelto_kv_consumer xConsumer,
                                  void *pUserData) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    return Deliver(pCursor, IsOpen(pCursor) ? pCursor->pMethods->xData : nullptr, xConsumer,
                   pUserData);
}

int kelto_kv_cursor_delete(kelto_record_cursor *pCursor) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    if (!IsLive(pCursor))
        return KELTO_CORRUPT;
    kelto_record_cursor *c = pCursor;
    kelto *pStore = c->pStore;
    // The missing method is reported before anything about the cursor's place.
    if (c->pMethods->xDelete == nullptr)
        return keltoKvMissingMethod(pStore, "xDelete");
    int rc = RequireRecord(c);
    if (rc != KELTO_OK)
        return rc;
    // Other cursors on this record move on before it goes.
    if (pStore->pRecordCursors != c || c->pNext != nullptr) {
        OvBlobGuard key(&pStore->sMem);
        rc = c->pMethods->xKey(c->pEngine, keltoDataConsumer, key.Get());
        if (rc != KELTO_OK)
            return rc;
        keltoRecordCursorsLeaving(pStore, c, OvBlobData(key.Get()), int(OvBlobLength(key.Get())));
    }
    rc = c->pMethods->xDelete(c->pEngine);
    if (rc != KELTO_OK)
        return rc;
    // The engines leave the cursor on the following record; past the end of a bucket the file
    // engine has none under it yet, and one more step finds it.
    if (EngineOnRecord(c))
        return KELTO_OK;
    return StepOn(c);
}

int kelto_kv_cursor_close(kelto_record_cursor *pCursor) {
    KeltoCallGuard guard(GuardedStore(pCursor));
    if (!IsOpen(pCursor))
        return KELTO_CORRUPT;
    if (pCursor->pStore) {
        ReleaseEngineCursor(pCursor);
        Unlink(pCursor);
        pCursor->pStore = nullptr;
    }
    pCursor->nMagic = KELTO_RECORD_CURSOR_DEAD;
    (void)OvMemBackendPoolFree(keltoLibBackend(), pCursor);
    return KELTO_OK;
}
