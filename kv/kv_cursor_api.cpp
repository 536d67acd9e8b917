// The host's record cursors: the walks of kelto_kv_cursor_* (core/kv_calls.cpp) over every
// record of a store, on a cursor of their own of the installed engine, in the engine's order,
// with the raw-record layer's checks and result codes. Engines differ at the edges (the end of a
// walk, the cursor after a delete); the functions here give them one behaviour, and keep a cursor
// from pointing into a record that was deleted through another cursor or an engine that a rollback
// set up afresh.
#include "kv/kv_cursor_api.h"

#include "kv/kv_api.h"
#include "pager/engine_host.h"
#include "pager/pager.h"

#include <string.h>

namespace {

constexpr char kLostPlace[] = "The record under the cursor was moved or removed: walk again";
constexpr char kRolledBack[] = "The walk was ended by a rollback: walk again";

uint32_t EngineCursorBytes(const kelto_kv_methods *pMethods) {
    const uint32_t n = pMethods->szCursor > 0 ? uint32_t(pMethods->szCursor) : 0;
    return n < sizeof(kelto_kv_cursor) ? uint32_t(sizeof(kelto_kv_cursor)) : n;
}

// The engine cursor over a fresh position (the instance may be a new one after a rollback).
void SetUpEngineCursor(kelto_record_cursor *c) {
    memset(c->pCursor, 0, EngineCursorBytes(c->pMethods));
    c->pCursor->pStore = keltoPagerKvEngine(c->pKv->pPager);
    if (c->pMethods->xCursorInit)
        c->pMethods->xCursorInit(c->pCursor);
    c->bStale = false;
}

void ReleaseEngineCursor(kelto_record_cursor *c) {
    if (c->pCursor == nullptr)
        return;
    if (!c->bStale && c->pMethods->xCursorRelease)
        c->pMethods->xCursorRelease(c->pCursor);
    OvMemBackendPoolFree(c->pKv->pMem, c->pCursor);
    c->pCursor = nullptr;
}

void Unlink(kelto_record_cursor *c) {
    KeltoKv *pKv = c->pKv;
    if (c->pPrev)
        c->pPrev->pNext = c->pNext;
    else
        pKv->pRecordCursors = c->pNext;
    if (c->pNext)
        c->pNext->pPrev = c->pPrev;
    c->pNext = c->pPrev = nullptr;
}

bool EngineOnRecord(const kelto_record_cursor *c) {
    return c->pMethods->xValid(c->pCursor) != 0;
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
        keltoKvError(c->pKv, kLostPlace);
        return KELTO_ABORT;
    case KeltoWalkState::Aborted: return KELTO_ABORT;
    case KeltoWalkState::Before:
    case KeltoWalkState::End: break;
    }
    return KELTO_DONE;
}

[[nodiscard]] int StepOn(kelto_record_cursor *c) {
    return Settle(c, c->pMethods->xNext(c->pCursor));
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
        c->pMethods->xKeyLength(c->pCursor, &nHere) != KELTO_OK || nHere != nKey)
        return false;
    KeyMatch m = {static_cast<const unsigned char *>(pKey), 0};
    return c->pMethods->xKey(c->pCursor, MatchChunk, &m) == KELTO_OK && m.nDone == uint32_t(nKey);
}

// The engine methods a walk needs; KELTO_NOTIMPLEMENTED (logged) for the first one missing.
[[nodiscard]] int CheckWalkMethods(KeltoKv *pKv, const kelto_kv_methods *p) {
    const struct {
        bool bHas;
        const char *zName;
    } aNeed[] = {{p->xFirst != nullptr, "xFirst"}, {p->xNext != nullptr, "xNext"},
                 {p->xValid != nullptr, "xValid"}, {p->xKeyLength != nullptr, "xKeyLength"},
                 {p->xKey != nullptr, "xKey"},     {p->xDataLength != nullptr, "xDataLength"},
                 {p->xData != nullptr, "xData"}};
    for (const auto &s : aNeed) {
        if (!s.bHas)
            return keltoKvMissingMethod(pKv, s.zName);
    }
    return KELTO_OK;
}

// The length query or the copy into the caller's buffer, for keys and data alike.
[[nodiscard]] int CopyOut(kelto_record_cursor *c,
                          int (*xRead)(kelto_kv_cursor *, kelto_kv_consumer, void *), void *pBuf,
                          kelto_int64 *pnLen, bool bKey) {
    if (pnLen == nullptr)
        return KELTO_INVALID;
    int rc = RequireRecord(c);
    if (rc != KELTO_OK)
        return rc;
    if (pBuf != nullptr)
        return keltoKvCopyOut(xRead, c->pCursor, pBuf, pnLen);
    if (!bKey)
        return c->pMethods->xDataLength(c->pCursor, pnLen);
    int nKey = 0;
    rc = c->pMethods->xKeyLength(c->pCursor, &nKey);
    if (rc == KELTO_OK)
        *pnLen = nKey;
    return rc;
}

[[nodiscard]] int Deliver(kelto_record_cursor *c,
                          int (*xRead)(kelto_kv_cursor *, kelto_kv_consumer, void *),
                          kelto_kv_consumer xConsumer, void *pUserData) {
    const int rc = RequireRecord(c);
    // No consumer: the caller only asks whether the cursor stands on a record.
    if (rc != KELTO_OK || xConsumer == nullptr)
        return rc;
    return xRead(c->pCursor, xConsumer, pUserData);
}

// Other cursors on the record under c move on before it goes.
[[nodiscard]] int OthersLeave(kelto_record_cursor *c) {
    KeltoKv *pKv = c->pKv;
    if (pKv->pRecordCursors == c && c->pNext == nullptr)
        return KELTO_OK;
    OvBlobGuard key(pKv->pMem);
    const int rc = c->pMethods->xKey(c->pCursor, keltoDataConsumer, key.Get());
    if (rc == KELTO_OK)
        keltoRecordCursorsLeaving(pKv, c, OvBlobData(key.Get()), int(OvBlobLength(key.Get())));
    return rc;
}

} // namespace

void keltoRecordCursorsLeaving(KeltoKv *pKv, const kelto_record_cursor *pExcept, const void *pKey,
                               int nKey) {
    for (kelto_record_cursor *c = pKv->pRecordCursors; c; c = c->pNext) {
        if (c != pExcept && StandsOnKey(c, pKey, nKey))
            // A cursor that cannot step on is left aborted or at the end; its next call says so.
            (void)StepOn(c);
    }
}

bool keltoRecordCursorsHoldView(const KeltoKv *pKv) {
    for (const kelto_record_cursor *c = pKv->pRecordCursors; c; c = c->pNext) {
        if (c->eState == KeltoWalkState::Before || c->eState == KeltoWalkState::On)
            return true;
    }
    return false;
}

void keltoRecordCursorsRelease(KeltoKv *pKv) {
    for (kelto_record_cursor *c = pKv->pRecordCursors; c; c = c->pNext) {
        if (!c->bStale && c->pMethods->xCursorRelease)
            c->pMethods->xCursorRelease(c->pCursor);
        c->bStale = true;
    }
}

void keltoRecordCursorsBeforeRollback(KeltoKv *pKv) {
    // Only a rollback that undoes pages sets the engine up afresh; an in-memory database keeps
    // its records.
    if (pKv->pPager == nullptr || !keltoPagerRollbackUndoesPages(pKv->pPager))
        return;
    for (kelto_record_cursor *c = pKv->pRecordCursors; c; c = c->pNext) {
        if (!c->bStale && c->pMethods->xCursorRelease)
            c->pMethods->xCursorRelease(c->pCursor);
        c->bStale = true;
        if (c->eState != KeltoWalkState::Before && c->eState != KeltoWalkState::End) {
            c->eState = KeltoWalkState::Aborted;
            keltoKvError(pKv, kRolledBack);
        }
    }
}

void keltoRecordCursorsDetach(KeltoKv *pKv) {
    while (kelto_record_cursor *c = pKv->pRecordCursors) {
        ReleaseEngineCursor(c);
        Unlink(c);
        c->pKv = nullptr;
    }
}

int keltoRecordCursorPrepare(KeltoKv *pKv, KeltoKvEngine *pEngine) {
    // A file is opened first: its header names the engine for good, so the cursor is made for
    // the engine that will serve it.
    int rc = pKv->pPager ? keltoPagerOpenView(pKv->pPager) : KELTO_OK;
    if (rc == KELTO_OK)
        rc = keltoKvFindEngine(pKv, pEngine);
    if (rc == KELTO_OK)
        rc = CheckWalkMethods(pKv, pEngine->pMethods);
    return rc;
}

int keltoRecordCursorAttach(KeltoKv *pKv, kelto *pDb, const KeltoKvEngine &engine,
                            kelto_record_cursor *c) {
    void *pCursor = OvMemBackendPoolAlloc(pKv->pMem, EngineCursorBytes(engine.pMethods));
    if (pCursor == nullptr)
        return KELTO_NOMEM;
    c->nMagic = KELTO_RECORD_CURSOR_MAGIC;
    c->pDb = pDb;
    c->pKv = pKv;
    c->pCursor = static_cast<kelto_kv_cursor *>(pCursor);
    c->pMethods = engine.pMethods;
    c->eState = KeltoWalkState::Before;
    SetUpEngineCursor(c);
    c->pNext = pKv->pRecordCursors;
    if (c->pNext)
        c->pNext->pPrev = c;
    pKv->pRecordCursors = c;
    return KELTO_OK;
}

int keltoRecordCursorFirst(kelto_record_cursor *c) {
    // A walk that starts again sees the latest commit: the view is opened (and the cursor set
    // up afresh when another handle changed the file) before the engine moves.
    KeltoKv *pKv = c->pKv;
    const int rcView = pKv->pPager ? keltoPagerOpenView(pKv->pPager) : KELTO_OK;
    if (rcView != KELTO_OK)
        return rcView;
    if (c->bStale)
        SetUpEngineCursor(c);
    return Settle(c, c->pMethods->xFirst(c->pCursor));
}

int keltoRecordCursorNext(kelto_record_cursor *c) {
    if (c->eState == KeltoWalkState::Before)
        return keltoRecordCursorFirst(c);
    const int rc = RequireRecord(c);
    return rc == KELTO_OK ? StepOn(c) : rc;
}

bool keltoRecordCursorValid(const kelto_record_cursor *c) {
    return c->eState == KeltoWalkState::On && EngineOnRecord(c);
}

int keltoRecordCursorKey(kelto_record_cursor *c, void *pBuf, kelto_int64 *pnLen) {
    return CopyOut(c, c->pMethods->xKey, pBuf, pnLen, true);
}

int keltoRecordCursorData(kelto_record_cursor *c, void *pBuf, kelto_int64 *pnLen) {
    return CopyOut(c, c->pMethods->xData, pBuf, pnLen, false);
}

int keltoRecordCursorDeliver(kelto_record_cursor *c, bool bKey, kelto_kv_consumer xConsumer,
                             void *pUserData) {
    return Deliver(c, bKey ? c->pMethods->xKey : c->pMethods->xData, xConsumer, pUserData);
}

int keltoRecordCursorDelete(kelto_record_cursor *c) {
    // The missing method is reported before anything about the cursor's place.
    if (c->pMethods->xDelete == nullptr)
        return keltoKvMissingMethod(c->pKv, "xDelete");
    int rc = RequireRecord(c);
    if (rc == KELTO_OK)
        rc = OthersLeave(c);
    if (rc == KELTO_OK)
        rc = c->pMethods->xDelete(c->pCursor);
    if (rc != KELTO_OK)
        return rc;
    // The engines leave the cursor on the following record; past the end of a bucket the file
    // engine has none under it yet, and one more step finds it.
    if (EngineOnRecord(c))
        return KELTO_OK;
    return StepOn(c);
}

void keltoRecordCursorDetach(kelto_record_cursor *c) {
    if (c->pKv == nullptr)
        return;
    ReleaseEngineCursor(c);
    Unlink(c);
    c->pKv = nullptr;
}
