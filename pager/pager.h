// The pager's transaction door, as the handle and the raw-record layer see it: opening a
// database with what the handle gives it, the write and read transactions, the view a call
// reads, the busy settings and closing. What the pager does with its engine (install, reach,
// configure, hooks) is the engine-host door, pager/engine_host.h; what tools and tests may look
// at is pager/pager_inspect.h. Its internals stay in pager/pager_internal.h.
#ifndef KELTO_PAGER_PAGER_H
#define KELTO_PAGER_PAGER_H

#include "base/blob.h"
#include "base/random.h"

struct Pager;

inline constexpr char KELTO_PAGER_NOMEM_MESSAGE[] = "Kelto is running out of memory";

// What the owner of a pager gives it at open; the pager keeps what it needs and looks nowhere
// else. The engine table (xFindEngine with pEngineTable) and the log must outlive the pager.
struct KeltoPagerEnv {
    OvMemBackend *pAllocator; // every allocation of the pager
    const kelto_vfs *pVfs;    // the OS layer; null: no file can be opened
    // The engine table: the method table registered under a name (exact length, ASCII case
    // ignored), or null when there is none.
    const kelto_kv_methods *(*xFindEngine)(const void *pEngineTable, const char *zName,
                                           uint32_t nName);
    const void *pEngineTable;
    int iPageSize;               // page size of a new database
    OvBlob *pLog;                // the pager's messages, one line each ("\n" after every message)
    OvRandomState *pRandom;      // seeded; the journal's checksum nonce is drawn from it at open
    OvMemBackend *pEngineParent; // what engine instances derive their memory backends from
};

// What ending a transaction reports: its result code, and whether the transaction was left in a
// state that only a rollback ends, so that the handle must roll back when it closes.
struct [[nodiscard]] KeltoPagerTxnResult {
    int rc;
    bool bRollbackOnClose;
};

// Opens a pager for zPath (null, "", ":mem:" or ":memory:" in any case: in memory) and installs
// its default engine ("mem" in memory, "hash" for a file); the file itself is opened at the first
// access. On failure *ppPager is null and the messages are in the log.
[[nodiscard]] int keltoPagerOpen(const KeltoPagerEnv *pEnv, const char *zPath, unsigned int iFlags,
                                 Pager **ppPager);
// Releases the engine instance and its cursor and gives up the database file (a journal left by
// a failed rollback stays on disk). The pager itself stays allocated in the owner's memory.
[[nodiscard]] int keltoPagerClose(Pager *pPager);
// Starts a write transaction (nothing when one is open, or for an in-memory database). Waits
// for another writer as the busy settings allow; should that writer commit meanwhile, the
// operation under way, which read an older state, fails with KELTO_BUSY.
[[nodiscard]] int keltoPagerBegin(Pager *pPager);
// The same where nothing read earlier is in use (the start of a public call or of a command):
// another writer's commit during the wait is taken in (the view set up afresh) and the
// transaction starts.
[[nodiscard]] int keltoPagerBeginAtCallStart(Pager *pPager);
[[nodiscard]] KeltoPagerTxnResult keltoPagerCommit(Pager *pPager);
// Undoes the open write transaction; with bResetKvEngine the engine instance is set up afresh
// when pages were undone.
[[nodiscard]] KeltoPagerTxnResult keltoPagerRollback(Pager *pPager, int bResetKvEngine);
// Whether a rollback now would undo pages (a file database with a journal open), so that
// whatever holds engine state must let go of it first.
[[nodiscard]] bool keltoPagerRollbackUndoesPages(const Pager *pPager);
// True while a write transaction is open (the writer lock is held).
[[nodiscard]] bool keltoPagerInWriteTxn(const Pager *pPager);
// Brings a file database to the reader state (file open, shared lock, hot journal played back,
// header read); nothing when already there.
[[nodiscard]] int pager_shared_lock(Pager *pPager);
[[nodiscard]] bool keltoPagerIsInMemory(const Pager *pPager);

// ---- sharing the file with other handles
// The start of an access to the store from a public call: the shared lock (waiting as the busy
// settings allow), and, when another handle committed since this one last looked, the page cache,
// the engine's state and the owner's (through the view hook) dropped before anything uses them.
[[nodiscard]] int keltoPagerOpenView(Pager *pPager);
// The end of a public call: outside a write or read transaction the shared lock is given up (the
// file stays open). Nothing for an in-memory database.
void keltoPagerEndCall(Pager *pPager);
// Starts a read transaction: the view is opened and kept until the next commit or rollback.
[[nodiscard]] int keltoPagerBeginRead(Pager *pPager);
// How lock requests that meet another handle's lock wait: a handler (called with the attempts so
// far; 0 gives up), or, without one, a timeout in milliseconds (0: no wait).
void keltoPagerSetBusy(Pager *pPager, int nTimeoutMs, int (*xBusy)(void *, int), void *pBusyArg);

// ---- the journal mode
// Asks for a journal mode (KELTO_JOURNAL_ROLLBACK or KELTO_JOURNAL_WAL, else KELTO_INVALID)
// before the first access (KELTO_LOCKED after it); the first access brings the file to it.
// Nothing for an in-memory database.
[[nodiscard]] int keltoPagerSetJournalMode(Pager *pPager, int iMode);
// The log size in bytes that makes a commit checkpoint (0: never; negative: KELTO_INVALID).
[[nodiscard]] int keltoPagerSetWalCheckpointSize(Pager *pPager, int nBytes);
// The mode the pager uses the file in (KELTO_JOURNAL_WAL only once the file was accessed).
[[nodiscard]] int keltoPagerJournalMode(const Pager *pPager);
// Checkpoints the write-ahead log as far as readers allow, outside any transaction
// (KELTO_LOCKED inside one); nothing in rollback mode.
[[nodiscard]] int keltoPagerCheckpoint(Pager *pPager);

#endif
