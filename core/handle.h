// The database handle: everything one open database owns, and its error log.
#ifndef KELTO_CORE_HANDLE_H
#define KELTO_CORE_HANDLE_H

#include "base/buckets.h"
#include "base/random.h"
#include "kv/kv_state.h"
#include "values/value.h"

struct kelto_cmd;
struct kelto_table;
struct Pager;

inline constexpr uint32_t KELTO_DB_MAGIC = 0xCA1DB634u;
inline constexpr uint32_t KELTO_DB_DEAD = 0x7250u;

// Set by KELTO_CFG_ROLLBACK_ON_CLOSE and whenever the pager reports that a failed commit or
// rollback left a transaction only a rollback ends; nothing clears it.
inline constexpr uint32_t KELTO_HANDLE_ROLLBACK_ON_CLOSE = 0x01;

inline constexpr uint32_t KELTO_CMD_BUCKETS_INIT = 64;

// Invariants: every allocation of the database comes from sMem and is returned with it at close.
// sErr only grows while the handle is open (lines ending in "\n", no NUL of its own). The
// command registry: sCmdBuckets holds the chains of its commands; pCmdList links all nCmd
// records, most recently registered first. nMagic is KELTO_DB_MAGIC exactly while open.
// sKv is what the raw-record layer and the table store work with: it points at sMem, sErr and
// pPager, and holds the record cursors and the tables.
// pMutex, a recursive mutex of pMutexMethods, is held by the thread running a public call on the
// handle (both null in the single-thread mode); nCallDepth counts the calls that thread is in,
// nested ones included, and is changed only under the mutex (core/call_guard.h).
struct kelto {
    OvMemBackend sMem;
    OvBlob sErr;
    Pager *pPager;
    OvRandomState sPrng; // the handle's random generator, seeded at open
    KeltoKv sKv;
    OvBuckets<kelto_cmd> sCmdBuckets;
    uint32_t nCmd;
    kelto_cmd *pCmdList;
    kelto_result_consumer xResultConsumer;
    void *pConsumerData;
    kelto_value sResult;
    uint32_t iFlags;
    const OvMutexMethods *pMutexMethods;
    void *pMutex;
    uint32_t nCallDepth;
    kelto *pNext;
    kelto *pPrev;
    uint32_t nMagic;
};

inline bool keltoHandleIsLive(const kelto *pDb) {
    return pDb != nullptr && pDb->nMagic == KELTO_DB_MAGIC;
}

// Append a line (the message and "\n") to the handle's error log. The result carries no meaning.
int keltoGenError(kelto *pDb, const char *zMsg);
int keltoGenErrorFormat(kelto *pDb, const char *zFormat, ...);

// The transaction calls of the handle: the pager's, with what their results say about a rollback
// on close recorded in iFlags; the result code.
[[nodiscard]] int keltoHandleCommit(kelto *pDb);
[[nodiscard]] int keltoHandleRollback(kelto *pDb, int bResetKvEngine);

// The engine instance of the handle's pager, its method table and its cursor (null when none).
[[nodiscard]] kelto_kv_engine *keltoPagerGetKvEngine(const kelto *pDb);
[[nodiscard]] const kelto_kv_methods *keltoPagerGetKvMethods(const kelto *pDb);
[[nodiscard]] kelto_kv_cursor *keltoPagerGetKvCursor(const kelto *pDb);

// The end of a public call on the handle: a handle outside a write or read transaction whose
// record cursors hold no walk lets go of the database file's lock, so that other handles can
// commit; its next call takes the lock again and sees their commits.
void keltoHandleEndCall(kelto *pDb);

// Commit, or roll back when the handle asks for it or the commit fails, then close the pager.
// Shared by kelto_close and the library shutdown; returns the commit's or rollback's result.
[[nodiscard]] int keltoHandleFinish(kelto *pDb);

// The host's rollback, shared by kelto_rollback and the command "ROLLBACK": the open transaction
// rolled back (the engine set up again, record cursors ended) and the tables dropped, so that
// they are read again from the store.
[[nodiscard]] int keltoHandleHostRollback(kelto *pDb);

#endif
