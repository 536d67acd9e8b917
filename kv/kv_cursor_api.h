// The host's record cursors (kelto_kv_cursor_*, whose public forms are in core/kv_calls.cpp):
// the cursor object, its walk, and the hooks through which the handle and the raw-record layer
// keep open cursors safe while records go away, the engine is set up afresh by a rollback, or
// the handle closes.
#ifndef KELTO_KV_KV_CURSOR_API_H
#define KELTO_KV_KV_CURSOR_API_H

#include "kv/kv_api.h"

inline constexpr uint32_t KELTO_RECORD_CURSOR_MAGIC = 0x6B637572u;
inline constexpr uint32_t KELTO_RECORD_CURSOR_DEAD = 0x6B630000u;

// Where a cursor stands. On: the engine cursor stands on a record (unless something outside
// the cursor took it away, which the next call notices).
enum class KeltoWalkState { Before, On, End, Aborted };

// One host cursor, a block of the library backend's pool, so that it outlives its handle: a
// closed handle leaves it without a store (pKv null) until the host closes it.
// Invariants: nMagic is KELTO_RECORD_CURSOR_MAGIC until it is closed. pDb is the handle it
// was opened on (the calls on the cursor take turns on that handle). While pKv is set the
// cursor is in pKv's pRecordCursors list and pCursor is a cursor of the store's engine
// instance, from the store's memory, of pMethods's szCursor bytes (at least its header); with
// bStale set it was released before a rollback and must be set up again before any use.
struct kelto_record_cursor {
    uint32_t nMagic;
    kelto *pDb;
    KeltoKv *pKv;
    kelto_kv_cursor *pCursor;
    const kelto_kv_methods *pMethods;
    KeltoWalkState eState;
    bool bStale;
    kelto_record_cursor *pNext;
    kelto_record_cursor *pPrev;
};

// The steps of opening a cursor, around its allocation by the caller: the view opened, the
// engine found and checked for the methods a walk needs (KELTO_NOTIMPLEMENTED, logged, for the
// first missing); then the engine cursor made (KELTO_NOMEM when it cannot be) and the cursor
// linked into the store's list, before its first record.
[[nodiscard]] int keltoRecordCursorPrepare(KeltoKv *pKv, KeltoKvEngine *pEngine);
[[nodiscard]] int keltoRecordCursorAttach(KeltoKv *pKv, kelto *pDb, const KeltoKvEngine &engine,
                                          kelto_record_cursor *c);
// The walk of an attached cursor: to the first record (KELTO_DONE past the end), to the next,
// whether it stands on a record, its key and data copied out or delivered (KELTO_DONE when it
// stands on none, KELTO_ABORT once the walk was ended), and the record under it deleted (the
// cursor then stands on the following one).
[[nodiscard]] int keltoRecordCursorFirst(kelto_record_cursor *c);
[[nodiscard]] int keltoRecordCursorNext(kelto_record_cursor *c);
[[nodiscard]] bool keltoRecordCursorValid(const kelto_record_cursor *c);
[[nodiscard]] int keltoRecordCursorKey(kelto_record_cursor *c, void *pBuf, kelto_int64 *pnLen);
[[nodiscard]] int keltoRecordCursorData(kelto_record_cursor *c, void *pBuf, kelto_int64 *pnLen);
[[nodiscard]] int keltoRecordCursorDeliver(kelto_record_cursor *c, bool bKey,
                                           kelto_kv_consumer xConsumer, void *pUserData);
[[nodiscard]] int keltoRecordCursorDelete(kelto_record_cursor *c);
// Gives the engine cursor back and takes the cursor off its store's list (nothing when it has
// no store any more).
void keltoRecordCursorDetach(kelto_record_cursor *c);

// A record with this key is about to be deleted: every cursor of the store but pExcept that
// stands on it moves on to the following record first.
void keltoRecordCursorsLeaving(KeltoKv *pKv, const kelto_record_cursor *pExcept, const void *pKey,
                               int nKey);
// A rollback is about to set the engine up afresh: every walk ends and gives its engine cursor
// back while the engine still knows it.
void keltoRecordCursorsBeforeRollback(KeltoKv *pKv);
// Whether an open cursor is walking (opened and not yet past the end): the handle then keeps
// its view of the file between calls, so that the walk sees one state.
[[nodiscard]] bool keltoRecordCursorsHoldView(const KeltoKv *pKv);
// The handle's view of the file changed (another handle committed): every cursor gives its
// engine cursor back before the engine is set up afresh, and is set up again at its next use.
void keltoRecordCursorsRelease(KeltoKv *pKv);
// The handle closes: every cursor gives its engine cursor back and is left without a store.
void keltoRecordCursorsDetach(KeltoKv *pKv);

#endif
