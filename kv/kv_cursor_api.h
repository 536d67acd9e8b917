// The host's record cursors (kelto_kv_cursor_*): the cursor object and the hooks through which
// the handle and the raw-record layer keep open cursors safe while records go away, the engine
// is set up afresh by a rollback, or the handle closes.
#ifndef KELTO_KV_KV_CURSOR_API_H
#define KELTO_KV_KV_CURSOR_API_H

#include "core/handle.h"

inline constexpr uint32_t KELTO_RECORD_CURSOR_MAGIC = 0x6B637572u;
inline constexpr uint32_t KELTO_RECORD_CURSOR_DEAD = 0x6B630000u;

// Where a cursor stands. On: the engine cursor stands on a record (unless something outside
// the cursor took it away, which the next call notices).
enum class KeltoWalkState { Before, On, End, Aborted };

// One host cursor, a block of the library backend's pool, so that it outlives its handle: a
// closed handle leaves it without a database (pStore null) until the host closes it.
// Invariants: nMagic is KELTO_RECORD_CURSOR_MAGIC until it is closed. While pStore is set the
// cursor is in pStore's pRecordCursors list and pEngine is a cursor of the handle's engine
// instance, from the handle's pool, of pMethods's szCursor bytes (at least its header); with
// bStale set it was released before a rollback and must be set up again before any use.
struct kelto_record_cursor {
    uint32_t nMagic;
    kelto *pStore;
    kelto_kv_cursor *pEngine;
    const kelto_kv_methods *pMethods;
    KeltoWalkState eState;
    bool bStale;
    kelto_record_cursor *pNext;
    kelto_record_cursor *pPrev;
};

// A record with this key is about to be deleted: every cursor of the handle but pExcept that
// stands on it moves on to the following record first.
void keltoRecordCursorsLeaving(kelto *pStore, const kelto_record_cursor *pExcept, const void *pKey,
                               int nKey);
// A rollback is about to set the engine up afresh: every walk ends and gives its engine cursor
// back while the engine still knows it.
void keltoRecordCursorsBeforeRollback(kelto *pStore);
// Whether an open cursor is walking (opened and not yet past the end): the handle then keeps
// its view of the file between calls, so that the walk sees one state.
[[nodiscard]] bool keltoRecordCursorsHoldView(const kelto *pStore);
// The handle's view of the file changed (another handle committed): every cursor gives its
// engine cursor back before the engine is set up afresh, and is set up again at its next use.
void keltoRecordCursorsRelease(kelto *pStore);
// The handle closes: every cursor gives its engine cursor back and is left without a database.
void keltoRecordCursorsDetach(kelto *pStore);

#endif
